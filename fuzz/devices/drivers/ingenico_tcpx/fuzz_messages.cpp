// The TCPX driver's receive path: arbitrary bytes from a terminal, cut
// into arbitrary reads, through the STX layer into the readers the states
// use (a text reply, a card reply, the VEGA acknowledgement and message
// waits, the reader that queues VEGA's packets). Invariants: no crash; a
// reader that reports a bad message has recorded a failure; the queue of
// VEGA packets stays within its bound; a message delivered is of the kind
// asked for.
//
// Input: byte 0 picks the reader run after each read, byte 1 the sequence
// id of the next EMV command, byte 2 the last request's id (bit 7: none),
// byte 3 seeds the chunk sizes; the rest is what the terminal sends.
#include <cstdlib>

#include "tcpx_fuzz_device.h"

namespace {

void check_failed(KD_t *dev)
{
    if (dev->result == KD_RESULT_SUCCESS || !dev->result_dict || !K_hash_dict_get(dev->result_dict, "error"))
        std::abort();
    dev->result = KD_RESULT_SUCCESS;
}

void take(KD_t *dev, int reader)
{
    for (int guard = 0; guard < 1000; ++guard) {
        int ok = 1;
        K_parser_t *msg = nullptr;
        switch (reader) {
        case 0: {
            std::string id;
            char status = 0;
            msg = get_basic_message(dev, &id, &status, &ok, "fuzz");
            if (msg && id.size() > 2)
                std::abort();
            break;
        }
        case 1: {
            uint8_t command = 0, status = 0;
            msg = get_card_message(dev, &command, &status, &ok, "fuzz");
            break;
        }
        case 2: {
            const int rc = tcpx_emv_ack_wait(dev, "fuzz");
            if (rc == SM_ERROR)
                check_failed(dev);
            // A wait that ran out resends; the timer is the caller's.
            K_event_timer_stop(tcpx_data(dev)->ack_timer);
            if (rc != SM_NEXT)
                return;
            continue;
        }
        default: {
            uint8_t scode = 0, reason = 0;
            uint32_t closed = 0;
            const int rc = tcpx_async_msg_wait(dev, "fuzz", &scode, &reason, &msg, &closed);
            if (rc == SM_ERROR)
                check_failed(dev);
            if (rc != SM_NEXT)
                return;
            K_parser_destroy(msg);
            continue;
        }
        }
        if (!ok)
            check_failed(dev);
        if (tcpx_data(dev)->async_queue.size() > TCPX_ASYNC_QUEUE_MAX)
            std::abort();
        if (!msg && ok)
            return;
        K_parser_destroy(msg);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    KD_t *const dev = tcpx_fuzz_device();
    if (size < 4)
        return 0;
    tcpx_data_t *tcpx = tcpx_data(dev);
    const int reader = data[0] % 4;
    tcpx->in_seq_id = data[1];
    tcpx->out_seq_known = (data[2] & 0x80) == 0;
    tcpx->out_seq_id = data[2] & 0x7F;
    K_buf_clear(tcpx->saved_packet);
    K_buf_add_str(tcpx->saved_packet, "F1.@");
    unsigned seed = data[3];
    data += 4;
    size -= 4;

    for (size_t at = 0; at < size;) {
        seed = seed * 1103515245u + 12345u;
        const size_t chunk = 1 + (seed >> 16) % 64;
        const size_t n = chunk < size - at ? chunk : size - at;
        K_parser_append(dev->rx_parser, data + at, n);
        framing_on_read(dev);
        take(dev, reader);
        at += n;
    }
    tcpx_drain_input(dev);
    if (framing_has_message(dev))
        std::abort();
    tcpx_fuzz_reset(dev);
    return 0;
}
