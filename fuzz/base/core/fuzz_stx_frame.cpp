// The STX/ETX/LRC frame reader on arbitrary input arriving in pieces: it
// never reads past the input, consumes exactly one frame per frame result,
// and every frame it accepts carries a matching LRC.
#include <cstdlib>
#include <cstring>
#include <string>

#include "kstd/buf.h"

// Feeds a byte stream to the frame reader piece by piece and keeps the expected unread bytes in
// pending. The first two input bytes choose the LRC option and the piece size, and the rest is the
// stream. After each append the inner loop reads until the reader wants more data; every other
// result removes bytes from both sides, so the loop ends.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    int option = (data[0] & 1) + 1;
    size_t piece = data[1] % 16 + 1;
    data += 2;
    size -= 2;
    K_parser_t *in = K_parser_create();
    std::string pending; // what the parser should hold unread
    for (size_t at = 0; at < size; at += piece) {
        size_t n = size - at < piece ? size - at : piece;
        if (K_parser_append(in, data + at, n) != K_OK)
            abort();
        pending.append(reinterpret_cast<const char *>(data + at), n);
        for (;;) {
            K_parser_t *msg = nullptr;
            int rc = K_parser_read_stx_frame(in, &msg, option);
            if (rc == K_EINCOMPLETE) {
                // An incomplete frame must consume nothing, since its bytes are needed again once
                // the next piece arrives.
                if (msg || K_parser_remaining(in) != pending.size())
                    abort();
                break;
            }
            if (rc == K_EPARSE) {
                if (msg || pending.empty() || pending[0] == '\x02')
                    abort();
                // The reader leaves the bad byte in place; without this skip the loop would see
                // the same error forever.
                K_parser_skip(in, 1); // resynchronise on the next byte
                pending.erase(0, 1);
                continue;
            }
            size_t etx = pending.find('\x03', 1);
            if (pending[0] != '\x02' || etx == std::string::npos || etx + 1 >= pending.size())
                abort();
            // Option 1 sums from STX through ETX, option 2 leaves STX out. With two body bytes etx
            // is 3, so they cover 4 and 3 bytes.
            uint8_t lrc = option == 1 ? K_mem_calc_lrc(pending.data(), etx + 1) : K_mem_calc_lrc(pending.data() + 1, etx);
            bool good = lrc == static_cast<uint8_t>(pending[etx + 1]);
            if (rc == K_OK) {
                if (!good || !msg)
                    abort();
                std::string body(reinterpret_cast<const char *>(K_parser_peek(msg)), K_parser_remaining(msg));
                if (body != pending.substr(1, etx - 1))
                    abort();
                K_parser_destroy(msg);
            } else if (rc != K_ECHECKSUM || good || msg) {
                abort();
            }
            // STX, body, ETX and LRC go together, even after a checksum error.
            pending.erase(0, etx + 2);
            if (K_parser_remaining(in) != pending.size() ||
                (pending.size() && std::memcmp(K_parser_peek(in), pending.data(), pending.size()) != 0))
                abort();
        }
    }
    K_parser_destroy(in);
    return 0;
}
