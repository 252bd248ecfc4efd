// Base64 decoding of any text: a decoded text is canonical (encoding the
// bytes gives the text back without its blanks and line breaks), and any
// bytes survive encode and decode, wrapped or not.
#include <cstdlib>
#include <cstring>
#include <string>

#include "kstd/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *text = reinterpret_cast<const char *>(data);
    size_t n = 0;
    int err = -1;
    uint8_t *bytes = K_bincodec_decode_alloc(K_BINCODEC_BASE64, text, size, &n, &err);
    if (bytes) {
        std::string stripped;
        for (size_t i = 0; i < size; i++)
            if (!std::strchr(" \t\r\n", text[i]) || text[i] == '\0')
                stripped += text[i];
        size_t elen = 0;
        char *again = K_bincodec_encode_alloc(K_BINCODEC_BASE64, bytes, n, 0, &elen);
        if (err != K_OK || !again || stripped != std::string(again, elen))
            abort();
        K_free(again);
        K_free(bytes);
    } else if (err != K_EPARSE) {
        abort();
    }

    for (unsigned flags : {0u, unsigned{K_BINCODEC_WRAP72}}) {
        size_t tlen = 0;
        char *b64 = K_bincodec_encode_alloc(K_BINCODEC_BASE64, data, size, flags, &tlen);
        uint8_t *back = K_bincodec_decode_alloc(K_BINCODEC_BASE64, b64, tlen, &n, &err);
        if (!back || n != size || (size && std::memcmp(back, data, size) != 0))
            abort();
        K_free(back);
        K_free(b64);
    }
    return 0;
}
