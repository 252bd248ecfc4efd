/* TIFF object, writer and reader (TIFF 6.0 Sections 2 and 3). */
#include "tiff.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <unordered_set>

namespace {

// The attribute lets the compiler check each call's arguments against its format string; 2 and 3
// are the positions of fmt and of the first variable argument.
void set_error(std::string &err, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Replaces the earlier text in err. Messages longer than 255 characters are cut, since vsnprintf
// stays within the buffer and terminates it.
void set_error(std::string &err, const char *fmt, ...)
{
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    err = text;
}

/* Element width used when converting between byte orders: RATIONAL and
 * SRATIONAL are two 32-bit halves, the one-byte types are copied as they are. */
size_t swap_unit(uint16_t type)
{
    switch (type) {
    case TIFF_SHORT:
    case TIFF_SSHORT:
        return 2;
    case TIFF_LONG:
    case TIFF_SLONG:
    case TIFF_RATIONAL:
    case TIFF_SRATIONAL:
    case TIFF_FLOAT:
        return 4;
    case TIFF_DOUBLE:
        return 8;
    default:
        return 1;
    }
}

// Entry values are kept in host order in memory; only file bytes are in the file's order.
// tiff_parse and tiff_serialize convert at that border, and tiff_entry_int relies on it when it
// copies numbers straight out of a value.
constexpr bool host_is_big_endian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

/* Converts value bytes between the file's byte order and the host's in place. */
void convert_order(std::vector<uint8_t> &value, uint16_t type, bool file_big_endian)
{
    // Reversing each unit is its own inverse, so the same call serves reading and writing. A LONG
    // of 1 from an "MM" file, 00 00 00 01, becomes 01 00 00 00 on a little-endian host; a RATIONAL
    // is turned as two separate halves, keeping the numerator first.
    const size_t unit = swap_unit(type);
    if (unit == 1 || file_big_endian == host_is_big_endian)
        return;
    for (size_t i = 0; i + unit <= value.size(); i += unit)
        std::reverse(value.begin() + ptrdiff_t(i), value.begin() + ptrdiff_t(i + unit));
}

/* Reads and writes 16- and 32-bit numbers in a file's byte order. */
struct file_order {
    // True for "MM" files, false for "II". The accessors below work byte by byte, so they need no
    // alignment and give the same result on any host; bounds are the caller's duty.
    bool big;

    uint16_t get16(const uint8_t *p) const
    {
        return big ? uint16_t(p[0] << 8 | p[1]) : uint16_t(p[1] << 8 | p[0]);
    }
    uint32_t get32(const uint8_t *p) const
    {
        return big ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]
                   : uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
    }
    void put16(uint8_t *p, uint16_t v) const
    {
        if (big) {
            p[0] = uint8_t(v >> 8);
            p[1] = uint8_t(v);
        } else {
            p[0] = uint8_t(v);
            p[1] = uint8_t(v >> 8);
        }
    }
    void put32(uint8_t *p, uint32_t v) const
    {
        // i counts from the most significant byte. For 0x01020304, the byte 01 goes to p[0] in a
        // big-endian file and to p[3] in a little-endian one.
        for (int i = 0; i < 4; ++i)
            p[big ? i : 3 - i] = uint8_t(v >> (24 - 8 * i));
    }
};

// The pointer leads into dir.entries and is invalid once an entry is added or removed.
tiff_entry *find_mutable(tiff_dir &dir, uint16_t tag)
{
    for (auto &e : dir.entries)
        if (e.tag == tag)
            return &e;
    return nullptr;
}

bool set_elements(tiff_dir &dir, uint16_t tag, uint16_t type, const void *data, uint32_t count,
                  tiff_set_mode mode, std::string &err)
{
    // data must hold size * count bytes in host order. When the tag is absent, all modes create
    // it; when present, add fails, append extends an entry of the same type, and replace
    // overwrites type, count and value together. A refused call leaves the directory as it was.
    const size_t size = tiff_type_size(type);
    if (size == 0) {
        set_error(err, "unknown size for type %d specified for IFD 0x%04x", type, tag);
        return false;
    }
    const auto *bytes = static_cast<const uint8_t *>(data);
    tiff_entry *e = find_mutable(dir, tag);
    if (e && mode == tiff_set_mode::add) {
        set_error(err, "duplicate IFD Entry 0x%04x exists", tag);
        return false;
    }
    if (e && mode == tiff_set_mode::append) {
        if (e->type != type) {
            set_error(err, "cannot append different type to IFD 0x%04x entry", tag);
            return false;
        }
        // The sum is taken in 64 bits because count is a 32-bit field in the file and a 32-bit sum
        // could wrap unnoticed.
        if (uint64_t(e->count) + count > UINT32_MAX) {
            set_error(err, "IFD 0x%04x entry has too many values", tag);
            return false;
        }
        e->value.insert(e->value.end(), bytes, bytes + size * count);
        e->count += count;
        return true;
    }
    if (!e) {
        dir.entries.push_back(tiff_entry{tag, type, 0, {}});
        e = &dir.entries.back();
    }
    e->type = type;
    e->count = count;
    e->value.assign(bytes, bytes + size * count);
    return true;
}

} // namespace

size_t tiff_type_size(uint16_t type)
{
    // The index is the TIFF type code, and 0 means the size is unknown. set_elements refuses such
    // a type, while tiff_parse keeps the entry with an empty value.
    static constexpr uint8_t sizes[13] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
    return type < 13 ? sizes[type] : 0;
}

bool tiff_is_integer_type(uint16_t type)
{
    switch (type) {
    case TIFF_BYTE:
    case TIFF_SBYTE:
    case TIFF_SHORT:
    case TIFF_SSHORT:
    case TIFF_LONG:
    case TIFF_SLONG:
        return true;
    default:
        return false;
    }
}

bool tiff_set_entry(tiff_dir &dir, uint16_t tag, uint16_t type, const void *element, tiff_set_mode mode,
                    std::string &err)
{
    return set_elements(dir, tag, type, element, 1, mode, err);
}

bool tiff_set_int(tiff_dir &dir, uint16_t tag, uint16_t type, uint32_t value, tiff_set_mode mode,
                  std::string &err)
{
    // The element handed on must have exactly the width of its type; passing the address of value
    // itself would pick up the wrong bytes on a big-endian host. Larger numbers lose their high
    // bits: 70000 stored as a SHORT becomes 4464.
    uint8_t u8 = uint8_t(value);
    uint16_t u16 = uint16_t(value);
    switch (type) {
    case TIFF_BYTE:
    case TIFF_SBYTE:
        return tiff_set_entry(dir, tag, type, &u8, mode, err);
    case TIFF_SHORT:
    case TIFF_SSHORT:
        return tiff_set_entry(dir, tag, type, &u16, mode, err);
    case TIFF_LONG:
    case TIFF_SLONG:
        return tiff_set_entry(dir, tag, type, &value, mode, err);
    default:
        set_error(err, "type %d of IFD 0x%04x is not an integer type", type, tag);
        return false;
    }
}

bool tiff_set_rational(tiff_dir &dir, uint16_t tag, uint32_t numerator, uint32_t denominator,
                       tiff_set_mode mode, std::string &err)
{
    // One RATIONAL element is 8 bytes, which the two adjacent 32-bit numbers fill exactly,
    // numerator first.
    const uint32_t v[2] = {numerator, denominator};
    return tiff_set_entry(dir, tag, TIFF_RATIONAL, v, mode, err);
}

bool tiff_set_ascii(tiff_dir &dir, uint16_t tag, const char *text, tiff_set_mode mode, std::string &err)
{
    // The terminating NUL belongs to the value and is counted, so "abc" has a count of 4.
    // Appending keeps the earlier NUL, leaving the strings separated.
    const size_t n = std::strlen(text) + 1;
    if (n > UINT32_MAX) {
        set_error(err, "IFD 0x%04x entry has too many values", tag);
        return false;
    }
    return set_elements(dir, tag, TIFF_ASCII, text, uint32_t(n), mode, err);
}

bool tiff_remove_entry(tiff_dir &dir, uint16_t tag, std::string &err)
{
    auto it = std::find_if(dir.entries.begin(), dir.entries.end(), [tag](const tiff_entry &e) { return e.tag == tag; });
    if (it == dir.entries.end()) {
        set_error(err, "IFD Entry matching 0x%04x not found", tag);
        return false;
    }
    dir.entries.erase(it);
    return true;
}

// Returns the first match, or nullptr. The pointer stays valid only until the directory's entries
// change.
const tiff_entry *tiff_find_entry(const tiff_dir &dir, uint16_t tag)
{
    for (const auto &e : dir.entries)
        if (e.tag == tag)
            return &e;
    return nullptr;
}

int64_t tiff_entry_int(const tiff_entry &entry, size_t n)
{
    // Returns 0 for an index past the end, a type that is not an integer, or a value shorter than
    // its count claims. That cannot be told from a stored 0, so a caller that cares checks type
    // and count first, as gather_strips does.
    if (n >= entry.count || !tiff_is_integer_type(entry.type))
        return 0;
    const size_t size = tiff_type_size(entry.type);
    if (entry.value.size() < (n + 1) * size)
        return 0;
    const uint8_t *p = entry.value.data() + n * size;
    switch (entry.type) {
    case TIFF_BYTE:
        return *p;
    case TIFF_SBYTE:
        return int8_t(*p);
    case TIFF_SHORT: {
        uint16_t v;
        // The value is a plain byte vector, so the number is copied out rather than read through a
        // cast pointer, which would break alignment and aliasing rules.
        std::memcpy(&v, p, 2);
        return v;
    }
    case TIFF_SSHORT: {
        int16_t v;
        std::memcpy(&v, p, 2);
        return v;
    }
    case TIFF_LONG: {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    // Only TIFF_SLONG can arrive here, because the integer check above has turned away the
    // remaining types.
    default: {
        int32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    }
}

/* ------------------------------------------------------------- directories */

bool tiff_move_dir(tiff_image &to, tiff_image &from, size_t index, std::string &err)
{
    if (index >= from.dirs.size()) {
        set_error(err, "Invalid params");
        return false;
    }
    // Within one image, the push_back and erase below would act on the same vector, so this case
    // is refused.
    if (&to == &from) {
        set_error(err, "Directory already belongs to tiff");
        return false;
    }
    /* Room first: once it is there, moving the directory over cannot fail
     * and neither image is left half changed. */
    if (to.dirs.size() == to.dirs.capacity()) {
        try {
            to.dirs.reserve(std::max<size_t>(4, 2 * to.dirs.size()));
        } catch (const std::bad_alloc &) {
            set_error(err, "Out of memory (move directory)");
            return false;
        }
    }
    // The push_back cannot reallocate after the reserve above. The erase then removes the emptied
    // directory, and those behind it in from move down one index.
    to.dirs.push_back(std::move(from.dirs[index]));
    from.dirs.erase(from.dirs.begin() + ptrdiff_t(index));
    // The old offset referred to the file the directory came from. tiff_serialize works out a new
    // one.
    to.dirs.back().next = 0;
    return true;
}

bool tiff_copy_dir(tiff_image &to, const tiff_dir &dir, std::string &err)
{
    /* The copy is whole before it joins `to`: dir may be one of to's own
     * directories, which growing to.dirs would move. */
    tiff_dir copy;
    // Each step has its own try block so that the message names what ran out of memory. next is
    // not copied, since tiff_serialize sets it for the position the copy ends up in.
    try {
        copy.strips = dir.strips;
        copy.strip_lengths = dir.strip_lengths;
    } catch (const std::bad_alloc &) {
        set_error(err, "Out of memory (copy directory, alloc strips)");
        return false;
    }
    try {
        copy.entries = dir.entries;
    } catch (const std::bad_alloc &) {
        set_error(err, "Out of memory (copy directory, alloc ifd value)");
        return false;
    }
    try {
        to.dirs.push_back(std::move(copy));
    } catch (const std::bad_alloc &) {
        set_error(err, "Out of memory (copy directory)");
        return false;
    }
    return true;
}

/* ------------------------------------------------------------------ writer */

bool tiff_serialize(tiff_image &image, std::vector<uint8_t> &file, std::string &err)
{
    // Works in two passes: the first fixes every offset, the second writes the bytes. The image
    // itself changes on the way: empty entries go, the rest are sorted, and the strip tags,
    // version and directory links are set anew. On failure file is empty, but such changes may
    // remain.
    file.clear();
    try {
        file_order fo{};
        if (image.byte_order[0] == 'M' && image.byte_order[1] == 'M')
            fo.big = true;
        else if (image.byte_order[0] == 'I' && image.byte_order[1] == 'I')
            fo.big = false;
        else {
            set_error(err, "unknown tiff endian specified");
            return false;
        }
        image.version = 42;
        if (image.dirs.empty()) {
            set_error(err, "No directories in tiff image");
            return false;
        }
        // Entries without value bytes, such as those tiff_parse kept for an unknown type, have
        // nothing to write. They must go before the layout, which counts the entries and records
        // one offset for each.
        for (auto &dir : image.dirs)
            std::erase_if(dir.entries, [](const tiff_entry &e) { return e.value.empty(); });

        /* Layout: each directory, then its larger values, then its strip,
         * every piece at an even offset. */
        auto even = [](uint64_t v) { return (v + 1) & ~uint64_t(1); };
        // The header takes the first 8 bytes: byte order, version and the offset of the first
        // directory.
        uint64_t offset = 8;
        std::vector<std::vector<uint32_t>> value_offsets(image.dirs.size());
        std::vector<uint32_t> dir_offsets(image.dirs.size());
        image.first_dir = 8;
        for (size_t d = 0; d < image.dirs.size(); ++d) {
            tiff_dir &dir = image.dirs[d];
            if (dir.strips.size() > UINT32_MAX) {
                set_error(err, "strip data too large for a tiff image");
                return false;
            }
            // Both strip tags are set before the sort and the count, because adding one later
            // would shift the entries behind it. The offset is still unknown and goes in as 0.
            // Strips that were read separately are written as one.
            if (!tiff_set_int(dir, TIFF_TAG_STRIP_BYTE_COUNTS, TIFF_LONG, uint32_t(dir.strips.size()),
                              tiff_set_mode::replace, err) ||
                !tiff_set_int(dir, TIFF_TAG_STRIP_OFFSETS, TIFF_LONG, 0, tiff_set_mode::replace, err))
                return false;
            // TIFF requires the entries of a directory in ascending tag order. From here on the
            // order must not change, since value_offsets is matched to the entries by index.
            std::stable_sort(dir.entries.begin(), dir.entries.end(),
                             [](const tiff_entry &a, const tiff_entry &b) { return a.tag < b.tag; });
            if (dir.entries.size() > 0xFFFF) {
                set_error(err, "too many IFD Entries in directory");
                return false;
            }
            dir_offsets[d] = uint32_t(offset);
            // A directory is a 2-byte count, 12 bytes for each entry and the 4-byte offset of the
            // next directory. With 10 entries that is 126 bytes, so the first directory ends at
            // 134.
            offset += 2 + 12 * uint64_t(dir.entries.size()) + 4;
            for (const auto &e : dir.entries) {
                uint32_t at = 0;
                // A value of up to 4 bytes sits inside its entry and keeps the offset 0 here.
                // Larger ones get a place behind the directory; the cast to 32 bits is covered by
                // the size check after the loop, which rejects the image if offset has grown too
                // far.
                if (e.value.size() > 4) {
                    offset = even(offset);
                    at = uint32_t(offset);
                    offset += e.value.size();
                }
                value_offsets[d].push_back(at);
            }
            offset = even(offset);
            if (offset > UINT32_MAX) {
                set_error(err, "tiff image too large");
                return false;
            }
            // Replaces the 0 from above with one LONG again, so neither the number of entries nor
            // the layout changes.
            tiff_set_int(dir, TIFF_TAG_STRIP_OFFSETS, TIFF_LONG, uint32_t(offset), tiff_set_mode::replace, err);
            offset += dir.strips.size();
            // Padding is added only when another directory follows; the last strip ends the file.
            if (d + 1 < image.dirs.size())
                offset = even(offset);
            if (offset > UINT32_MAX) {
                set_error(err, "tiff image too large");
                return false;
            }
            dir.next = d + 1 < image.dirs.size() ? uint32_t(offset) : 0;
        }

        // The zero fill supplies the padding between pieces and the unused bytes of short values,
        // which are never written separately.
        file.assign(size_t(offset), 0);
        uint8_t *out = file.data();
        out[0] = out[1] = fo.big ? 'M' : 'I';
        fo.put16(out + 2, 42);
        fo.put32(out + 4, 8);
        for (size_t d = 0; d < image.dirs.size(); ++d) {
            const tiff_dir &dir = image.dirs[d];
            if (dir.entries.empty()) {
                set_error(err, "No IFD Entries in directory");
                file.clear();
                return false;
            }
            const tiff_entry *so = tiff_find_entry(dir, TIFF_TAG_STRIP_OFFSETS);
            if (!so) {
                set_error(err, "no ifd entry for StripOffsets found");
                file.clear();
                return false;
            }
            if (so->count != 1) {
                set_error(err, "StripOffsets must only have 1 entry");
                file.clear();
                return false;
            }
            const uint32_t strip_at = uint32_t(tiff_entry_int(*so, 0));
            if (strip_at == 0) {
                set_error(err, "Invalid strip offset");
                file.clear();
                return false;
            }
            uint8_t *p = out + dir_offsets[d];
            fo.put16(p, uint16_t(dir.entries.size()));
            p += 2;
            // p moves on with each entry, so after the loop it points at the field for the next
            // directory's offset.
            for (size_t i = 0; i < dir.entries.size(); ++i, p += 12) {
                const tiff_entry &e = dir.entries[i];
                fo.put16(p, e.tag);
                fo.put16(p + 2, e.type);
                fo.put32(p + 4, e.count);
                // The conversion is done on a copy so that the image stays in host order and can
                // still be read or written again.
                std::vector<uint8_t> v = e.value;
                convert_order(v, e.type, fo.big);
                if (v.size() > 4) {
                    fo.put32(p + 8, value_offsets[d][i]);
                    std::memcpy(out + value_offsets[d][i], v.data(), v.size());
                } else {
                    // Short values are left-justified in the 4-byte field: a SHORT of 1 in an "MM"
                    // file is stored as 00 01 00 00.
                    std::memcpy(p + 8, v.data(), v.size());
                }
            }
            fo.put32(p, dir.next);
            if (!dir.strips.empty())
                std::memcpy(out + strip_at, dir.strips.data(), dir.strips.size());
        }
        return true;
    } catch (const std::bad_alloc &) {
        set_error(err, "out of memory (serialize)");
        file.clear();
        return false;
    }
}

/* ------------------------------------------------------------------ reader */

namespace {

/* Reads the strips of a directory: each strip's bytes, joined in order.
 * strips_total carries the strip bytes of the directories read before. */
bool gather_strips(tiff_dir &dir, const uint8_t *data, size_t len, uint64_t &strips_total, std::string &err)
{
    const tiff_entry *so = tiff_find_entry(dir, TIFF_TAG_STRIP_OFFSETS);
    if (!so) {
        set_error(err, "no ifd entry for StripOffsets found");
        return false;
    }
    if (so->count == 0) {
        set_error(err, "StripOffsets must not have a count of 0");
        return false;
    }
    if (!tiff_is_integer_type(so->type)) {
        set_error(err, "StripOffsets must be an integer datatype");
        return false;
    }
    const tiff_entry *sc = tiff_find_entry(dir, TIFF_TAG_STRIP_BYTE_COUNTS);
    if (!sc) {
        set_error(err, "no ifd entry for StripByteCounts found");
        return false;
    }
    // Offsets and lengths are paired by index, so the two entries must have equally many values.
    if (sc->count != so->count) {
        set_error(err, "ifd entry StripByteCounts has different count than StripOffsets");
        return false;
    }
    if (!tiff_is_integer_type(sc->type)) {
        set_error(err, "StripByteCounts must be an integer datatype");
        return false;
    }
    // Adds up the lengths before anything is copied, so that the limits below apply before memory
    // is reserved. Negative lengths from signed types are left out here and rejected in the
    // copying loop.
    uint64_t total = 0;
    for (uint32_t i = 0; i < sc->count; ++i) {
        const int64_t n = tiff_entry_int(*sc, i);
        if (n > 0)
            total += uint64_t(n);
    }
    if (total == 0) {
        set_error(err, "calculated strip size is 0");
        return false;
    }
    /* Strips of a real file do not overlap, not even across directories, so
     * together they are never larger than the file; more means a crafted file
     * (many directories sharing one large strip would otherwise cost memory
     * and time that grow with the square of the file's size). */
    strips_total += total;
    if (strips_total > len) {
        set_error(err, "strips are larger than the file (%llu bytes)", (unsigned long long)strips_total);
        return false;
    }
    dir.strips.reserve(size_t(total));
    dir.strip_lengths.reserve(so->count);
    for (uint32_t i = 0; i < so->count; ++i) {
        const int64_t off = tiff_entry_int(*so, i);
        const int64_t size = tiff_entry_int(*sc, i);
        // Offset 0 is where the header lies, so no strip can start there. An entry with a bad
        // offset or length fails the whole directory, not just its strip.
        if (off <= 0 || size <= 0) {
            set_error(err, "strip %d has a zero offset or size", int(i));
            return false;
        }
        // Both numbers are positive by now and fit in 32 bits, so the 64-bit sum cannot wrap.
        if (uint64_t(off) + uint64_t(size) > len) {
            set_error(err, "strip %d would read past end of data (offset: %u size: %u)", int(i), uint32_t(off),
                      uint32_t(size));
            return false;
        }
        // The strips lie back to back in dir.strips, and strip_lengths keeps the boundaries a
        // caller needs to take them apart again.
        dir.strips.insert(dir.strips.end(), data + off, data + off + size);
        dir.strip_lengths.push_back(size_t(size));
    }
    return true;
}

} // namespace

std::unique_ptr<tiff_image> tiff_parse(const uint8_t *data, size_t len, std::string &err)
{
    try {
        // These 8 bytes cover all header reads below. Any error returns nullptr with its reason in
        // err; directories read before it are dropped with the image.
        if (!data || len < 8) {
            set_error(err, "Not a TIFF. Image data not long enough");
            return nullptr;
        }
        auto image = std::make_unique<tiff_image>();
        file_order fo{};
        if (data[0] == 'M' && data[1] == 'M')
            fo.big = true;
        else if (data[0] == 'I' && data[1] == 'I')
            fo.big = false;
        else {
            set_error(err, "Not a TIFF. Unknown endian format");
            return nullptr;
        }
        image->byte_order[0] = image->byte_order[1] = char(data[0]);
        image->version = fo.get16(data + 2);
        if (image->version != 42) {
            set_error(err, "Not a Tiff. Invalid tiff version (%d != 42)", int(image->version));
            return nullptr;
        }
        image->first_dir = fo.get32(data + 4);

        /* Limits against crafted files: directories, entries and values of a
         * real file do not overlap, so none of them adds up to more than the
         * file itself. A directory seen before ends the chain. */
        std::unordered_set<uint32_t> seen;
        uint64_t entries_total = 0;
        uint64_t values_total = 0;
        uint64_t strips_total = 0;
        uint32_t offset = image->first_dir;
        while (offset != 0) {
            // A chain that loops back ends quietly here, keeping the directories read so far.
            // Without this test it would never reach an offset of 0.
            if (!seen.insert(offset).second)
                break;
            // The count field must lie inside the file before it is read; the test after it then
            // covers the entries and the link to the next directory.
            if (uint64_t(offset) + 2 > len) {
                set_error(err, "dir offset (%u) past end of file", offset);
                return nullptr;
            }
            const uint32_t count = fo.get16(data + offset);
            if (uint64_t(offset) + 2 + 12 * uint64_t(count) + 4 > len) {
                set_error(err, "ifd count (%u) would exceed file size", count);
                return nullptr;
            }
            entries_total += count;
            // The test above bounds one directory; this one bounds their sum, because directories
            // at slightly different offsets could overlap and reuse the same bytes many times.
            if (entries_total * 12 > len) {
                set_error(err, "directories hold more entries than the file has room for");
                return nullptr;
            }
            tiff_dir dir;
            dir.entries.reserve(count);
            // One bit for each possible 16-bit tag, so finding a duplicate takes the same time
            // however many entries there are. Tag 0x0111, 273, is bit 17 of word 4.
            std::vector<uint64_t> tags_seen(65536 / 64, 0);
            const uint8_t *p = data + offset + 2;
            for (uint32_t i = 0; i < count; ++i, p += 12) {
                tiff_entry e{fo.get16(p), fo.get16(p + 2), fo.get32(p + 4), {}};
                uint64_t &seen_word = tags_seen[e.tag >> 6];
                const uint64_t seen_bit = uint64_t(1) << (e.tag & 63);
                if (seen_word & seen_bit) {
                    set_error(err, "duplicate tag 0x%04x found", e.tag);
                    return nullptr;
                }
                seen_word |= seen_bit;
                // The product is taken in 64 bits: 8 bytes times the largest count does not fit in
                // 32. It is 0 for an unknown type or a count of 0, and the entry is then kept with
                // its count but no value.
                const uint64_t size = uint64_t(tiff_type_size(e.type)) * e.count;
                if (size > 0) {
                    const uint8_t *src = p + 8;
                    if (size > 4) {
                        const uint32_t at = fo.get32(p + 8);
                        if (uint64_t(at) + size > len) {
                            set_error(err, "ifd 0x%04x value offset would extend past size of file", e.tag);
                            return nullptr;
                        }
                        // Only values stored outside their entry count here; the short ones are
                        // already covered by the limit on entries.
                        values_total += size;
                        if (values_total > len) {
                            set_error(err, "ifd values are larger than the file");
                            return nullptr;
                        }
                        src = data + at;
                    }
                    e.value.assign(src, src + size);
                    convert_order(e.value, e.type, fo.big);
                }
                dir.entries.push_back(std::move(e));
            }
            // The loop has left p just behind the last entry, where the offset of the next
            // directory is stored; 0 ends the chain.
            dir.next = fo.get32(p);
            if (!gather_strips(dir, data, len, strips_total, err))
                return nullptr;
            offset = dir.next;
            image->dirs.push_back(std::move(dir));
        }
        return image;
    } catch (const std::bad_alloc &) {
        set_error(err, "out of memory (parse)");
        return nullptr;
    }
}
