// ID TECH frames from a reader: the frame parser on any input, and frames
// reassembled from 65-byte USB HID reports by the IDTECH_HID layer.
// Invariants: no crash; a parsed frame is consumed exactly, its data is
// what its length field says and nothing after it is touched, any other
// result empties the input; the layer hands up only frames whose size
// matches their length field and whose data is at most 6000 bytes.
//
// Input: byte 0 picks the target (even: parser, odd: HID layer); the rest
// is the input, for the layer a stream of reports (the id byte, the
// control byte, 63 data bytes).
#include <cstring>

#include "idtech_fuzz_device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 16384)
        return 0;
    const bool hid = data[0] & 1;
    data += 1;
    size -= 1;
    if (!hid) {
        K_parser_t *in = K_parser_create_copy(data, size);
        K_parser_t *out = K_parser_create();
        const int code = idtech_frame_parse(in, out);
        if (code == IDTECH_FRAME_OK) {
            const size_t n = size >= 3 ? (data[1] | static_cast<size_t>(data[2]) << 8) : 0;
            if (size < n + 6 || K_parser_remaining(out) != n || K_parser_remaining(in) != size - n - 6 ||
                memcmp(K_parser_peek(out), data + 3, n) != 0)
                std::abort();
        } else if (!K_parser_empty(in) || !K_parser_empty(out)) {
            std::abort();
        }
        K_parser_destroy(in);
        K_parser_destroy(out);
        // And through a device's rx_parser: the same frame, or nothing.
        KD_t *dev = idtech_fuzz().augusta;
        K_parser_clear(dev->rx_parser);
        K_parser_append(dev->rx_parser, data, size);
        K_parser_t *f = idtech_frame_take(dev);
        if ((f != nullptr) != (code == IDTECH_FRAME_OK))
            std::abort();
        K_parser_destroy(f);
        K_parser_clear(dev->rx_parser);
        return 0;
    }
    idtech_fuzz_link link(true);
    // Cut the stream at report boundaries and inside them.
    for (size_t at = 0; at < size;) {
        const size_t n = std::min<size_t>(size - at, 1 + (at * 7 + size) % 97);
        link.send(data + at, n);
        at += n;
    }
    for (const std::vector<uint8_t> &f : link.frames) {
        if (f.size() < 6 || f.size() > IDTECH_MAX_RX_DATA + 6)
            std::abort();
        if ((f[1] | static_cast<size_t>(f[2]) << 8) + 6 != f.size())
            std::abort();
    }
    return 0;
}
