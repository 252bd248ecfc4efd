// The receive path of the STX/ETX/LRC layer: arbitrary bytes in arbitrary
// chunks. Invariants: no crash; memory stays within the layer's limits;
// every complete frame is answered by exactly one ACK (good LRC) or NAK
// (bad LRC), and how the bytes were cut into reads changes nothing.
//
// Input: byte 0 picks the settings (bit 0: EOT also starts a frame), byte
// 1 seeds the chunk sizes; the rest is what the device sends.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kd_framework.h"

namespace {

constexpr uint8_t STX = 0x02, EOT = 0x04, ACK = 0x06, NAK = 0x15;

struct setup {
    K_event_t *loop = nullptr;
    KD_t *plain = nullptr; // framing kind 3 with the default settings
    KD_t *alt = nullptr;   // the same with EOT as a frame start
    setup()
    {
        KD_init();
        loop = K_event_create(0);
        // Types without a driver in this program: the layer alone.
        plain = KD_create(loop, KD_CONN_SERIAL, KD_DEV_INGENICO_RBA, "", nullptr, 0);
        alt = KD_create(loop, KD_CONN_SERIAL, KD_DEV_INGENICO_RBA, "", nullptr, 0);
        if (!plain || !alt || !framing_stx_get(plain))
            std::abort();
        framing_configure(alt, 1, 1);
    }
};

// What the whole input must give, read in one piece: the answers, in order.
std::vector<uint8_t> expected_answers(const uint8_t *data, size_t size, bool alt)
{
    std::vector<uint8_t> answers;
    K_parser_t *in = K_parser_create_copy(data, size);
    while (!K_parser_empty(in)) {
        K_parser_skip_byte_run(in, NAK);
        K_parser_skip_byte_run(in, ACK);
        const uint8_t *p = K_parser_peek(in);
        size_t n = K_parser_remaining(in), i = 0;
        while (i < n && p[i] != STX && !(alt && p[i] == EOT) && p[i] != NAK && p[i] != ACK)
            ++i;
        // Noise stops only at a frame start; a NAK or ACK inside noise is
        // noise too.
        while (i < n && p[i] != STX && !(alt && p[i] == EOT))
            ++i;
        K_parser_skip(in, i);
        if (K_parser_empty(in))
            break;
        if (K_parser_peek(in)[0] == EOT) {
            K_parser_skip_byte_run(in, EOT);
            continue;
        }
        K_parser_t *msg = nullptr;
        const int rc = K_parser_read_stx_frame(in, &msg, 2);
        K_parser_destroy(msg);
        if (rc == K_OK)
            answers.push_back(ACK);
        else if (rc == K_ECHECKSUM)
            answers.push_back(NAK);
        else
            break;
    }
    K_parser_destroy(in);
    return answers;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static setup s;
    if (size < 2)
        return 0;
    const bool alt = data[0] & 1;
    unsigned seed = data[1];
    data += 2;
    size -= 2;
    KD_t *dev = alt ? s.alt : s.plain;
    framing_reset(dev);
    const framing_stx_counts before = framing_stx_get_counts(dev);

    size_t at = 0;
    while (at < size) {
        seed = seed * 1103515245u + 12345u;
        const size_t chunk = 1 + (seed >> 16) % 64;
        const size_t n = chunk < size - at ? chunk : size - at;
        K_parser_append(dev->rx_parser, data + at, n);
        framing_on_read(dev);
        at += n;
        if (K_parser_remaining(dev->rx_parser) > FRAMING_STX_MAX_FRAME + 64)
            std::abort();
    }
    // What a NAK left for the next read.
    for (size_t left = K_parser_remaining(dev->rx_parser), guard = 0; left && guard < size + 1; ++guard) {
        framing_on_read(dev);
        const size_t now = K_parser_remaining(dev->rx_parser);
        if (now == left)
            break;
        left = now;
    }

    const framing_stx_counts c = framing_stx_get_counts(dev);
    if (c.queued > FRAMING_STX_MAX_QUEUED || c.queued_bytes > FRAMING_STX_MAX_QUEUED_BYTES)
        std::abort();
    if (c.acks_sent - before.acks_sent != c.messages - before.messages ||
        c.naks_sent - before.naks_sent != c.lrc_failures - before.lrc_failures)
        std::abort();
    // The answers written (no io: they stay in tx_buf), against the model.
    std::vector<uint8_t> written(K_buf_data(dev->tx_buf), K_buf_data(dev->tx_buf) + K_buf_len(dev->tx_buf));
    if (written != expected_answers(data, size, alt))
        std::abort();
    // Takes until empty end.
    while (framing_has_message(dev))
        K_parser_destroy(framing_read_message(dev));
    framing_reset(dev);
    return 0;
}
