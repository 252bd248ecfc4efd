/* TIFF reader: any bytes as a TIFF file, through the parser and the
 * bitstring reader (Group 4 and deflate strips). What parses must also
 * survive being written again and re-read, and so must its directories
 * copied and moved into another image. */
#include "sigimage.h"
#include "tiff.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    uint32_t w = 0, h = 0;
    size_t n = 0;
    std::string err;
    sig_k_bytes bits = sig_tiff_to_bitstring(data, size, w, h, n, err);
    if (bits && (w == 0 || h == 0 || n != size_t(h) * ((w + 7) / 8)))
        std::abort();
    if (!bits && (w || h || n))
        std::abort();

    std::unique_ptr<tiff_image> image = tiff_parse(data, size, err);
    if (image) {
        std::vector<uint8_t> again;
        if (tiff_serialize(*image, again, err) && !tiff_parse(again.data(), again.size(), err))
            std::abort(); /* what we write, we must read */

        /* Directories read from the file, named, copied and moved into
         * another image, which must write and read back as well. */
        tiff_image other;
        other.byte_order[0] = other.byte_order[1] = 'I';
        for (const tiff_dir &dir : image->dirs) {
            for (const tiff_entry &e : dir.entries)
                if (!*tiff_tag_name(e.tag) || !*tiff_type_name(e.type))
                    std::abort(); /* every tag and type has a name, if only "N/A" or "Unknown" */
            if (!tiff_copy_dir(other, dir, err))
                std::abort();
        }
        const size_t dirs = image->dirs.size();
        while (!image->dirs.empty())
            if (!tiff_move_dir(other, *image, image->dirs.size() - 1, err))
                std::abort();
        if (other.dirs.size() != 2 * dirs || tiff_move_dir(other, other, 0, err))
            std::abort();
        std::vector<uint8_t> moved;
        if (tiff_serialize(other, moved, err) && !tiff_parse(moved.data(), moved.size(), err))
            std::abort();
    }
    return 0;
}
