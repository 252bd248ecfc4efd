/* TIFF reader: any bytes as a TIFF file, through the parser and the
 * bitstring reader (Group 4 and deflate strips). What parses must also
 * survive being written again and re-read. */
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
    }
    return 0;
}
