/* A small in-memory TIFF (TIFF 6.0) object for bilevel images: directories
 * of tagged entries with their strip data, written as one big-endian file
 * and read back from files of either byte order.
 *
 * Errors are returned as false (or an empty result) with an English text in
 * the caller's err string. Nothing is kept between calls. */
#ifndef KD_SIGIMAGE_TIFF_H
#define KD_SIGIMAGE_TIFF_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

/* Tags this library reads or writes (TIFF 6.0 Section 8 and Appendix A). */
enum : uint16_t {
    TIFF_TAG_IMAGE_WIDTH = 256,
    TIFF_TAG_IMAGE_LENGTH = 257,
    TIFF_TAG_BITS_PER_SAMPLE = 258,
    TIFF_TAG_COMPRESSION = 259,
    TIFF_TAG_PHOTOMETRIC = 262,
    TIFF_TAG_FILL_ORDER = 266,
    TIFF_TAG_STRIP_OFFSETS = 273,
    TIFF_TAG_SAMPLES_PER_PIXEL = 277,
    TIFF_TAG_ROWS_PER_STRIP = 278,
    TIFF_TAG_STRIP_BYTE_COUNTS = 279,
    TIFF_TAG_X_RESOLUTION = 282,
    TIFF_TAG_Y_RESOLUTION = 283,
    TIFF_TAG_PREDICTOR = 317,
};

/* Field types (TIFF 6.0 Section 2 and Appendix A). */
enum : uint16_t {
    TIFF_BYTE = 1,
    TIFF_ASCII = 2,
    TIFF_SHORT = 3,
    TIFF_LONG = 4,
    TIFF_RATIONAL = 5,
    TIFF_SBYTE = 6,
    TIFF_UNDEFINED = 7,
    TIFF_SSHORT = 8,
    TIFF_SLONG = 9,
    TIFF_SRATIONAL = 10,
    TIFF_FLOAT = 11,
    TIFF_DOUBLE = 12,
};

/* Compression values this library knows. */
enum : uint16_t {
    TIFF_COMPRESSION_NONE = 1,
    TIFF_COMPRESSION_CCITT_G4 = 4,
    TIFF_COMPRESSION_DEFLATE = 8,
};

/* Size of one element of a type; 0 for types without a size. */
size_t tiff_type_size(uint16_t type);

struct tiff_entry {
    uint16_t tag;               /* tag number */
    uint16_t type;              /* field type */
    uint32_t count;             /* number of elements */
    std::vector<uint8_t> value; /* count elements in host byte order; empty for a type without size */
};

struct tiff_dir {
    std::vector<tiff_entry> entries;     /* at most one per tag; written sorted by tag */
    uint32_t next = 0;                   /* file offset of the next directory, 0 for the last */
    std::vector<uint8_t> strips;         /* all strips of the directory, joined in order */
    std::vector<size_t> strip_lengths;   /* length of each strip within strips (set by the reader) */
};

struct tiff_image {
    char byte_order[2] = {'M', 'M'};     /* "MM" big-endian or "II" little-endian */
    uint16_t version = 42;
    uint32_t first_dir = 8;              /* offset of the first directory in the file */
    std::vector<tiff_dir> dirs;
};

/* How tiff_set_entry treats an entry that already has the tag. */
enum class tiff_set_mode {
    add,     /* an existing entry is an error */
    replace, /* the new value becomes the only element */
    append,  /* the new value is added after the existing ones (same type only) */
};

/* Sets an entry from one element in host byte order (for RATIONAL and
 * SRATIONAL two 32-bit words, numerator first). */
bool tiff_set_entry(tiff_dir &dir, uint16_t tag, uint16_t type, const void *element, tiff_set_mode mode,
                    std::string &err);
/* Integer convenience: stores value as one element of type (BYTE, SHORT,
 * LONG or their signed forms). */
bool tiff_set_int(tiff_dir &dir, uint16_t tag, uint16_t type, uint32_t value, tiff_set_mode mode,
                  std::string &err);
bool tiff_set_rational(tiff_dir &dir, uint16_t tag, uint32_t numerator, uint32_t denominator,
                       tiff_set_mode mode, std::string &err);
/* ASCII: the text plus its terminating zero. */
bool tiff_set_ascii(tiff_dir &dir, uint16_t tag, const char *text, tiff_set_mode mode, std::string &err);

bool tiff_remove_entry(tiff_dir &dir, uint16_t tag, std::string &err);
/* The entry with the tag, or nullptr. Owned by the directory. */
const tiff_entry *tiff_find_entry(const tiff_dir &dir, uint16_t tag);
/* Element n of an integer entry (BYTE, SBYTE, SHORT, SSHORT, LONG, SLONG) as
 * a signed number; 0 for other types or n out of range. */
int64_t tiff_entry_int(const tiff_entry &entry, size_t n);
bool tiff_is_integer_type(uint16_t type);

/* Moves directory `index` of `from` to the end of `to`'s directories; the
 * directories after it in `from` move up by one. Both images stay unchanged
 * on failure: an index `from` does not have ("Invalid params"), `to` and
 * `from` the same image ("Directory already belongs to tiff"), no memory. */
bool tiff_move_dir(tiff_image &to, tiff_image &from, size_t index, std::string &err);

/* Appends a copy of `dir`, its entries and strip data, to `to`'s directories
 * (`dir` may be one of them). `to` stays unchanged on failure (no memory). */
bool tiff_copy_dir(tiff_image &to, const tiff_dir &dir, std::string &err);

/* The TIFF 6.0 name of a tag ("ImageWidth"), "N/A" for a tag TIFF 6.0 does
 * not define. */
const char *tiff_tag_name(uint16_t tag);
/* The name of a field type ("SHORT"), "Unknown" for a type TIFF 6.0 does not
 * define. */
const char *tiff_type_name(uint16_t type);

/* Writes the image as a TIFF file: header, then each directory with its
 * out-of-line values and its strip data as a single strip (StripOffsets and
 * StripByteCounts are set here). Entries without a value are dropped. */
bool tiff_serialize(tiff_image &image, std::vector<uint8_t> &file, std::string &err);

/* Reads a TIFF file of either byte order: every directory of the chain, its
 * entries, and its strips (joined into strips, with strip_lengths). Returns
 * nullptr with err set on malformed input. */
std::unique_ptr<tiff_image> tiff_parse(const uint8_t *data, size_t len, std::string &err);

#endif
