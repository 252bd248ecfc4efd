// The RBA driver's receive path: arbitrary bytes from a terminal, cut into
// arbitrary reads, through the STX layer into rba_msg_read, rba_msg_wait and
// rba_msg_drain_ack. Invariants: no crash; a message read has a two-digit
// id; a wait that finds nothing has left nothing queued (it never stops in
// front of a reply), and so has a drain that found no ACK.
//
// Input: byte 0 the id waited for (200 and above: -1), byte 1 which reader
// runs after each read (0 read, 1 wait, 2 drain), byte 2 seeds the chunk
// sizes; the rest is what the terminal sends.
#include <cstdlib>

#include "rba_fuzz_device.h"

namespace {

void take(KD_t *dev, int reader, long long wanted)
{
    switch (reader) {
    case 0:
        for (;;) {
            long long id = -2;
            int ack = 0;
            K_parser_t *msg = rba_msg_read(dev, &id, &ack);
            if (!msg) {
                if (id != -1)
                    std::abort();
                if (!framing_has_message(dev))
                    return;
                continue;
            }
            if (id < 0 || id > 99)
                std::abort();
            K_parser_destroy(msg);
        }
    case 1:
        while (K_parser_t *msg = rba_msg_wait(dev, wanted))
            K_parser_destroy(msg);
        if (framing_has_message(dev))
            std::abort();
        return;
    default:
        // What came behind the ACK stays queued for the states that follow;
        // without an ACK everything read was dropped.
        if (!rba_msg_drain_ack(dev) && framing_has_message(dev))
            std::abort();
        return;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    KD_t *const dev = rba_fuzz_device();
    if (size < 3)
        return 0;
    const long long wanted = data[0] >= 200 ? -1 : data[0] % 100;
    const int reader = data[1] % 3;
    unsigned seed = data[2];
    data += 3;
    size -= 3;

    for (size_t at = 0; at < size;) {
        seed = seed * 1103515245u + 12345u;
        const size_t chunk = 1 + (seed >> 16) % 64;
        const size_t n = chunk < size - at ? chunk : size - at;
        K_parser_append(dev->rx_parser, data + at, n);
        framing_on_read(dev);
        take(dev, reader, wanted);
        at += n;
    }
    take(dev, 2, -1);
    framing_reset(dev);
    K_buf_clear(dev->tx_buf);
    return 0;
}
