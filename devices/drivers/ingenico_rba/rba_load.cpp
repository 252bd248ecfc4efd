// Loading the RBA terminal: the block-transfer machine that puts a file on
// the terminal ("Upload file": 62. blocks, an ACK for each, then the final
// 62 answer), used by the upload operation and by every load step.
//
// The device load itself (settings, forms, the default contactless
// configuration, the load identifier, the EMV configuration files and the
// IngenicoRSA E2E package) joins here: each of the builders below that
// still answers NULL makes the step that runs it skip it (the first open's
// set-up) or answer FUNCNOTSUPPORTED (the E2E package load).
#include "rba.h"

namespace {

KD_t *D(void *data)
{
    return static_cast<KD_t *>(data);
}

enum { UP_VERIFY = 1, UP_SEND, UP_ACK, UP_FINAL };

int up_verify(void *data, uint32_t *)
{
    KD_t *dev = D(data);
    auto *out = static_cast<K_parser_t *>(rba_param_ptr(dev, RBA_PARAM_OUT_DATA));
    if (out && !K_parser_empty(out))
        return SM_NEXT;
    rba_param_remove(dev, RBA_PARAM_OUT_DATA);
    return SM_DONE; // nothing to send
}

int up_send(void *data, uint32_t *next)
{
    KD_t *dev = D(data);
    const bool ogz = rba_param_flag(dev, RBA_PARAM_FILE_OGZ);
    if (rba_file_write_send_block(dev)) {
        // A package is checked and installed before the terminal answers.
        *next = UP_FINAL;
        rba_timer_start(dev, ogz ? 200000 : 5000);
    } else {
        rba_timer_start(dev, 5000);
    }
    return SM_NEXT;
}

int up_ack(void *data, uint32_t *next)
{
    const int status = rba_state_ack_wait(D(data));
    if (status == SM_NEXT)
        *next = UP_SEND;
    return status;
}

int up_final(void *data, uint32_t *)
{
    std::string reply;
    if (!rba_reply(D(data), 62, reply))
        return SM_WAIT;
    // The caller records the failure.
    return !reply.empty() && reply[0] == '0' ? SM_DONE : SM_ERROR;
}

} // namespace

K_state_machine_t *rba_sm_upload_file()
{
    return rba_sm("Upload file")
        .state(UP_VERIFY, "Verifying data", up_verify)
        .state(UP_SEND, "Sending data", up_send)
        .state(UP_ACK, "Parsing fast response", up_ack)
        .state(UP_FINAL, "Parsing final response", up_final)
        .release();
}

K_state_machine_t *rba_sm_device_settings()
{
    return nullptr;
}

K_state_machine_t *rba_sm_upload_forms()
{
    return nullptr;
}

K_state_machine_t *rba_sm_upload_msd()
{
    return nullptr;
}

K_state_machine_t *rba_sm_e2e_package_load()
{
    return nullptr;
}
