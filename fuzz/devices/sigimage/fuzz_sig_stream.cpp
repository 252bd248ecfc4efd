/* Device pen data: any bytes as a point stream. A stream that converts must
 * give a TIFF file that reads back within 1024 x 768. */
#include "sigimage.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    uint8_t *tiff = nullptr;
    size_t len = 0;
    const int ok = sig_device_to_tiff(0, data, size, 0, &tiff, &len);
    if (!ok) {
        if (tiff || len)
            std::abort();
        return 0;
    }
    uint32_t w = 0, h = 0;
    size_t n = 0;
    std::string err;
    sig_k_bytes bits = sig_tiff_to_bitstring(tiff, len, w, h, n, err);
    K_free(tiff);
    if (!bits || w == 0 || w > 1024 || w % 8 || h == 0 || h > 768)
        std::abort();
    return 0;
}
