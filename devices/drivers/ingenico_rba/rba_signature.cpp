// Signature capture on the RBA terminal: the cardholder signs (20.), the
// driver reads the pen data back from the terminal's variables (000712
// holds the number of blocks, 000700 + n block n), joins the blocks in
// order and converts the pen stream into a Group 4 TIFF image, returned as
// Base64 under "image".
//
// A capture without data, or whose data the converter rejects, ends with
// SUCCESS and no "image": the caller treats that as no signature. Any
// failure or cancel resets the terminal (the clean-up of the first state).
#include <cstring>

#include "kstd/codec.h"
#include "kstd/str.h"
#include "rba.h"
#include "sigimage.h"

namespace {

enum { SG_REQUEST = 1, SG_SIGNED, SG_COUNT_REQUEST, SG_COUNT_REPLY, SG_BLOCK_REQUEST, SG_BLOCK_REPLY, SG_CONVERT };

// Variable of the block count and of block n.
constexpr unsigned count_variable = 712;
constexpr unsigned block_variable = 700;

void destroy_buf(void *buf)
{
    K_buf_destroy(static_cast<K_buf_t *>(buf));
}

K_buf_t *sig_data(KD_t *dev)
{
    return static_cast<K_buf_t *>(rba_param_ptr(dev, RBA_PARAM_SIG_DATA));
}

// "2" + "0" + the six-digit variable number: the start of the answer that
// holds the variable.
std::string variable_answer(unsigned variable)
{
    char text[16];
    K_snprintf(text, sizeof text, "20%06u", variable);
    return text;
}

int sg_request(void *data, uint32_t *)
{
    KD_t *dev = rba_dev(data);
    rba_param_set_i64(dev, RBA_PARAM_SIG_BLOCKS, 0);
    rba_param_set_u64(dev, RBA_PARAM_SIG_BLOCK_NO, 0);
    K_buf_t *buf = K_buf_create(1024);
    if (!buf)
        return rba_fail(dev, KD_RESULT_GENERICFAIL, "%s", "Out of memory");
    rba_param_set_ptr(dev, RBA_PARAM_SIG_DATA, buf, destroy_buf);
    const char *prompt = KD_msg_to_string(dev->language, 75);
    rba_send(dev, "20." + rba_text_clean(prompt ? prompt : ""), 150000);
    return SM_NEXT;
}

int sg_signed(void *data, uint32_t *)
{
    KD_t *dev = rba_dev(data);
    std::string reply;
    if (!rba_reply(dev, 20, reply))
        return SM_WAIT;
    if (reply.empty())
        return rba_fail(dev, KD_RESULT_DEVICE_ERROR, "%s", "Status not returned");
    if (reply[0] == '1')
        return rba_fail(dev, KD_RESULT_CANCEL, "%s", "Canceled");
    if (reply[0] != '0')
        return rba_fail(dev, KD_RESULT_DEVICE_ERROR, "%s", "Device error");
    return SM_NEXT;
}

int sg_count_request(void *data, uint32_t *)
{
    char msg[16];
    K_snprintf(msg, sizeof msg, "29.10%06u", count_variable);
    rba_send(rba_dev(data), msg, 5000);
    return SM_NEXT;
}

int sg_count_reply(void *data, uint32_t *)
{
    KD_t *dev = rba_dev(data);
    std::string reply;
    if (!rba_reply(dev, 29, reply))
        return SM_WAIT;
    const std::string head = variable_answer(count_variable);
    if (reply.size() <= 8 || reply.compare(0, head.size(), head) != 0 || reply[8] < '0' || reply[8] > '9')
    {
        rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "");
        return SM_ERROR;
    }
    const int64_t blocks = reply[8] - '0';
    rba_param_set_i64(dev, RBA_PARAM_SIG_BLOCKS, blocks);
    return blocks == 0 ? SM_DONE : SM_NEXT;
}

int sg_block_request(void *data, uint32_t *)
{
    KD_t *dev = rba_dev(data);
    char msg[16];
    const uint64_t n = rba_param_u64(dev, RBA_PARAM_SIG_BLOCK_NO, 0);
    K_snprintf(msg, sizeof msg, "29.10%06u", block_variable + static_cast<unsigned>(n));
    rba_send(dev, msg, 5000);
    return SM_NEXT;
}

int sg_block_reply(void *data, uint32_t *next)
{
    KD_t *dev = rba_dev(data);
    const uint64_t n = rba_param_u64(dev, RBA_PARAM_SIG_BLOCK_NO, 0);
    const std::string head = variable_answer(block_variable + static_cast<unsigned>(n));
    for (;;) {
        K_parser_t *msg = rba_msg_wait(dev, 29);
        if (!msg)
            return SM_WAIT;
        const std::string reply = rba_msg_rest(msg);
        K_parser_destroy(msg);
        if (reply.empty())
            return rba_fail(dev, KD_RESULT_DEVICE_ERROR, "%s", "Error reading response");
        if (reply[0] == '6') {
            // The terminal holds no (more) data: no image.
            rba_timer_stop(dev);
            return SM_DONE;
        }
        if (reply[0] != '2')
            return rba_fail(dev, KD_RESULT_DEVICE_ERROR, "%s", "Error getting signature data");
        if (reply.compare(0, head.size(), head) != 0) {
            // The answer for another variable: the op timer keeps running.
            rba_log_unexpected(dev, 29, reply.size() + 3, false);
            continue;
        }
        rba_timer_stop(dev);
        K_buf_add_bytes(sig_data(dev), reply.data() + head.size(), reply.size() - head.size());
        rba_param_set_u64(dev, RBA_PARAM_SIG_BLOCK_NO, n + 1);
        if (static_cast<int64_t>(n + 1) < rba_param_i64(dev, RBA_PARAM_SIG_BLOCKS, 0))
            *next = SG_BLOCK_REQUEST;
        return SM_NEXT;
    }
}

int sg_convert(void *data, uint32_t *)
{
    KD_t *dev = rba_dev(data);
    K_buf_t *buf = sig_data(dev);
    if (!buf || K_buf_len(buf) == 0)
        return SM_DONE;
    uint8_t *tiff = nullptr;
    size_t tiff_len = 0;
    const int ok = sig_device_to_tiff(0, K_buf_data(buf), K_buf_len(buf), 0, &tiff, &tiff_len);
    rba_param_remove(dev, RBA_PARAM_SIG_DATA);
    if (!ok) {
        dev_log(dev, KD_LOG_WARN, "%s", "Signature data could not be converted: no image");
        return SM_DONE;
    }
    char *b64 = K_bincodec_encode_alloc(K_BINCODEC_BASE64, tiff, tiff_len, K_BINCODEC_WRAP72, nullptr);
    K_free(tiff);
    if (b64)
        rba_result_set(dev, "image", b64);
    K_free(b64);
    return SM_DONE;
}

} // namespace

K_state_machine_t *rba_sm_signature()
{
    return rba_machine("Signature", {
        kd_sm_st(SG_REQUEST, "Requesting signature", sg_request, rba_cleanup_reset_on_failure),
        kd_sm_st(SG_SIGNED, "Waiting for signature data", sg_signed),
        kd_sm_st(SG_COUNT_REQUEST, "Requesting the number of signature data blocks", sg_count_request),
        kd_sm_st(SG_COUNT_REPLY, "Waiting for the number of signature data blocks", sg_count_reply),
        kd_sm_st(SG_BLOCK_REQUEST, "Requesting signature data block", sg_block_request),
        kd_sm_st(SG_BLOCK_REPLY, "Waiting for signature data block", sg_block_reply),
        kd_sm_st(SG_CONVERT, "Processing signature data", sg_convert),
    }, K_SM_FLAG_CLEANUP_ON_DONE);
}
