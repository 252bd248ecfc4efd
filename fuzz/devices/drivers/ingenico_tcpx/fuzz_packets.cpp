// F0 and F1 packets (and text replies) as the classification sees them
// once their P1.6 text is decoded, with and without queueing, against any
// sequence ids; a VEGA request delivered has its data turned into TLV.
// Invariants: no crash; a refused message has recorded a failure and is
// gone; a delivered VEGA request's data is what its length field said; the
// queue stays within its bound.
//
// Input: byte 0 the id (0 text, 1 F0, 2 F1) and whether to queue (bit 2),
// byte 1 the next command's sequence id, byte 2 the last request's id
// (bit 7: none); the rest is the message after its id and full stop.
#include <cstdlib>
#include <string>

#include "tcpx_fuzz_device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    KD_t *const dev = tcpx_fuzz_device();
    if (size < 3)
        return 0;
    tcpx_data_t *tcpx = tcpx_data(dev);
    static const char *const ids[] = {"58", "F0", "F1", "F1"};
    tcpx_message_t rec;
    rec.id[0] = ids[data[0] & 3][0];
    rec.id[1] = ids[data[0] & 3][1];
    const int queue = (data[0] >> 2) & 1;
    tcpx->in_seq_id = data[1];
    tcpx->out_seq_known = (data[2] & 0x80) == 0;
    tcpx->out_seq_id = data[2] & 0x7F;
    K_parser_t *msg = K_parser_create_copy(data + 3, size - 3);
    const int rc = parse_message_int(dev, &msg, &rec, "fuzz", queue);
    if (rc == 0) {
        if (msg || dev->result != KD_RESULT_DEVICE_ERROR)
            std::abort();
    } else if (msg && rec.kind == TCPX_MSG_VEGA_ASYNC && !rec.requeued) {
        // Delivered directly: its data is all that followed the header,
        // whose length field said how much.
        const size_t n = K_parser_remaining(msg);
        if (size < 3 + 34 || static_cast<size_t>(data[3 + 32] | (data[3 + 33] << 8)) != n)
            std::abort();
        std::string tlv;
        tcpx_vega_tags_to_tlv_str(msg, tlv);
        if (tlv.size() % 2)
            std::abort();
    }
    K_parser_destroy(msg);
    if (tcpx->async_queue.size() > TCPX_ASYNC_QUEUE_MAX)
        std::abort();
    tcpx_fuzz_reset(dev);
    return 0;
}
