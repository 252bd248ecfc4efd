// Hexadecimal decoding of any text: a decoded text encodes back to the same
// digits (ignoring case), and any bytes survive encode and decode.
#include <cstdlib>
#include <cstring>

#include "kstd/codec.h"
#include "kstd/str.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *text = reinterpret_cast<const char *>(data);
    size_t n = 0;
    int err = -1;
    uint8_t *bytes = K_bincodec_decode_alloc(K_BINCODEC_HEX, text, size, &n, &err);
    if (bytes) {
        if (err != K_OK || n * 2 != size)
            abort();
        char *again = K_bincodec_encode_alloc(K_BINCODEC_HEX, bytes, n, 0, nullptr);
        if (!again || K_str_nicmp(again, text, size) != 0)
            abort();
        K_free(again);
        K_free(bytes);
    } else if (err != K_EPARSE) {
        abort();
    }

    size_t tlen = 0;
    char *hex = K_bincodec_encode_alloc(K_BINCODEC_HEX, data, size, K_BINCODEC_LOWER, &tlen);
    uint8_t *back = K_bincodec_decode_alloc(K_BINCODEC_HEX, hex, tlen, &n, &err);
    if (!back || n != size || (size && std::memcmp(back, data, size) != 0))
        abort();
    K_free(back);
    K_free(hex);
    return 0;
}
