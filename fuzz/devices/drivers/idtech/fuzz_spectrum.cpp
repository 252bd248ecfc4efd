// What a Spectrum Pro reader and its PIN pad send, through the Spectrum
// Pro driver's readers: the reader status, the session and extended
// version reports, the PIN pad's key messages, the reply header and
// length-prefixed fields, and whole answer frames through the driver's
// receive checks. Invariants: no crash; a refused report says why; the
// key classes stay within their table; the checks answer a state result.
//
// Input: byte 0 picks the reader, the rest is the reply data (after the
// ACK byte where the reader expects that).
#include <cstring>

#include "idtech_fuzz_device.h"
#include "spectrum_pro.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 16384)
        return 0;
    const uint8_t pick = data[0] % 6;
    data += 1;
    size -= 1;
    KD_t *dev = idtech_fuzz_fresh(idtech_fuzz().spectrum);
    K_parser_t *p = K_parser_create_copy(data, size);
    switch (pick) {
    case 0: {
        KD_result_t code = KD_RESULT_SUCCESS;
        const char *msg = nullptr;
        if (!spectrum_parse_reader_status(dev, p, &code, &msg) && (!msg || code != KD_RESULT_DEVICE_ERROR))
            std::abort();
        break;
    }
    case 1:
    case 2: {
        KD_result_t code = KD_RESULT_SUCCESS;
        std::string msg;
        if (!spectrum_parse_version_fields(dev, p, pick == 1, &code, &msg) && msg.empty())
            std::abort();
        break;
    }
    case 3: {
        const int cls = spectrum_classify_message(p);
        if (cls < SP_MSG_OTHER || cls > SP_KEY_QUESTION || !spectrum_key_name(cls))
            std::abort();
        break;
    }
    case 4: {
        K_parser_t *body = K_parser_create();
        const size_t before = K_parser_remaining(p);
        const bool header = size >= 2 && spectrum_check_header(p, data[0], data[1]);
        (void)header;
        const size_t mid = K_parser_remaining(p);
        if (spectrum_read_body(p, body) && K_parser_remaining(body) + 2 != mid - K_parser_remaining(p))
            std::abort();
        if (K_parser_remaining(p) > before)
            std::abort();
        K_parser_destroy(body);
        break;
    }
    default: {
        // A whole frame in the receive buffer, through the two checks.
        K_parser_clear(dev->rx_parser);
        K_buf_t *frame = K_buf_create(size + 8);
        K_buf_add_byte(frame, IDTECH_STX);
        K_buf_add_int_le(frame, size, 2);
        K_buf_add_bytes(frame, data, size);
        uint8_t lrc = 0, sum = 0;
        idtech_lrc_cksum(data, size, &lrc, &sum);
        K_buf_add_byte(frame, lrc);
        K_buf_add_byte(frame, sum);
        K_buf_add_byte(frame, IDTECH_ETX);
        K_parser_append(dev->rx_parser, K_buf_data(frame), K_buf_len(frame));
        K_buf_destroy(frame);
        static const uint16_t expected[] = {0xF201};
        const int rc = size & 1 ? spectrum_recv_ack_empty(dev, 0x27, 0x0201, "fuzz", expected, 1)
                                : spectrum_recv_ack(dev, 0x67, 0x25, "fuzz", nullptr, 0, nullptr);
        if (rc != SM_NEXT && rc != SM_ERROR && rc != SM_WAIT)
            std::abort();
        K_parser_clear(dev->rx_parser);
        break;
    }
    }
    K_parser_destroy(p);
    return 0;
}
