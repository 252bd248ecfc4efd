// The XPI frame parser: any bytes, in two reads cut where byte 0 says.
// Invariants: only the six results; a result that takes nothing (1 to 4)
// leaves every byte; 0 and 5 take at least a byte, 0 with a message (a lone
// EOT, or the bytes between STX and ETX), 5 without; a read ends on the
// first result that takes nothing. Then the same bytes through the STX
// layer of the fuzz device: no crash, what it queues stays bounded.
#include <cstdint>
#include <cstdlib>

#include "kd_framework.h"
#include "xpi_fuzz_device.h"

namespace {

void drain(K_parser_t *in)
{
    for (;;) {
        const size_t before = K_parser_remaining(in);
        K_parser_t *msg = nullptr;
        const int rc = xpi_frame_parse(nullptr, in, &msg, 2);
        const size_t taken = before - K_parser_remaining(in);
        if (rc < XPI_FRAME_OK || rc > XPI_FRAME_BAD_LRC)
            std::abort();
        if (rc == XPI_FRAME_OK || rc == XPI_FRAME_BAD_LRC) {
            if (taken == 0)
                std::abort();
            if ((rc == XPI_FRAME_OK) != (msg != nullptr))
                std::abort();
            if (msg) {
                const size_t n = K_parser_remaining(msg);
                // A lone EOT is one byte; a frame's message is its bytes
                // between STX and ETX (two more and the LRC).
                if (!(n == 1 && taken == 1 && K_parser_peek(msg)[0] == XPI_EOT) && n + 3 != taken)
                    std::abort();
            }
            K_parser_destroy(msg);
            continue;
        }
        if (msg || taken)
            std::abort();
        return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t split = data[0] % size;
    ++data;
    --size;
    K_parser_t *in = K_parser_create();
    K_parser_append(in, data, std::min(split, size));
    drain(in);
    K_parser_append(in, data + std::min(split, size), size - std::min(split, size));
    drain(in);
    K_parser_destroy(in);

    KD_t *dev = xpi_fuzz_device();
    xpi_fuzz_reset(dev);
    K_parser_append(dev->rx_parser, data, size);
    framing_on_read(dev);
    if (framing_stx_get_counts(dev).queued_bytes > size)
        std::abort();
    std::string msg;
    while (xpi_msg_next(dev, msg))
        if (msg.size() > size)
            std::abort();
    return 0;
}
