// What a terminal sends in download mode: the download frame parser fed any
// bytes in two reads. Invariants: the result is one of the parser's; a
// frame taken is what lies between STX and ETX and its CRC was checked;
// nothing is consumed while a frame is incomplete; a bad CRC consumes the
// frame.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "xpi_fuzz_device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t cut = data[0] % (size);
    K_parser_t *in = K_parser_create_copy(data + 1, cut > 0 ? cut - 1 : 0);
    if (!in)
        return 0;
    for (int read = 0; read < 2; ++read) {
        if (read == 1)
            K_parser_append(in, data + (cut > 0 ? cut : 1), size - (cut > 0 ? cut : 1));
        for (;;) {
            const size_t before = K_parser_remaining(in);
            std::string front(reinterpret_cast<const char *>(K_parser_peek(in)), before);
            K_parser_t *msg = nullptr;
            const int rc = xpi_dl_frame_parse(nullptr, in, &msg, 0);
            const size_t after = K_parser_remaining(in);
            if (rc < XPI_DL_FRAME_OK || rc > XPI_DL_FRAME_BAD_CRC)
                std::abort();
            if ((rc == XPI_DL_FRAME_OK) != (msg != nullptr))
                std::abort();
            if (rc == XPI_DL_FRAME_OK) {
                const std::string m(reinterpret_cast<const char *>(K_parser_peek(msg)), K_parser_remaining(msg));
                if (front[0] == 0x04) {
                    if (m != "\x04" || after != before - 1)
                        std::abort();
                } else {
                    const size_t etx = 1 + m.size();
                    if (front[0] != 0x02 || front.size() < etx + 3 || front[etx] != 0x03 ||
                        front.compare(1, m.size(), m) != 0 || m.find('\x03') != std::string::npos ||
                        after != before - (etx + 3))
                        std::abort();
                    const uint16_t crc = xpi_crc16(reinterpret_cast<const uint8_t *>(front.data() + 1), etx);
                    if (crc != ((uint8_t(front[etx + 1]) << 8) | uint8_t(front[etx + 2])))
                        std::abort();
                }
                K_parser_destroy(msg);
                continue;
            }
            if (rc == XPI_DL_FRAME_BAD_CRC) {
                if (after >= before)
                    std::abort();
                continue;
            }
            if (after != before)
                std::abort();
            if (rc == XPI_DL_FRAME_NOT_START)
                K_parser_skip(in, 1);  // the layer drops the junk byte
            else
                break;
        }
    }
    K_parser_destroy(in);
    return 0;
}
