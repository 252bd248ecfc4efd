// The second half of a chip payment on an RBA terminal. Continue resumes
// the EMV kernel after the card was read: it sets the terminal data the
// kernel still needs (required tags, payment type, amount) and follows its
// 33.xx replies until it asks for online authorisation ("needcomplete",
// "goonline"), gives its own result, or fails. Complete hands the kernel
// the host's answer (33.04) and waits for its result and for the card to
// leave. A payment started without an amount is continued and completed in
// one operation (quick remove).
//
// Invariants: every wait of these machines runs under the op timer, so a
// silent terminal ends the operation with TIMEOUT; a card that leaves
// before the kernel gave its result ends the operation with CARDREMOVED,
// never with SUCCESS.
#include <cstring>

#include "kstd/str.h"
#include "ktlv.h"
#include "rba.h"

namespace {

// What a reply handler decided; "go on" takes the calling state's default.
struct outcome {
    enum kind { wait, go_on, next, done, error } k = wait;
    uint32_t state = 0;
};

// ------------------------------------------------------------ EMV continue

enum {
    EC_START = 1,
    EC_WAIT_CONTINUE,
    EC_RESUME,
    EC_RESUME_REPLY,
    EC_TAGS,
    EC_TAGS_REPLY,
    EC_PAYMENT_TYPE,
    EC_PAYMENT_TYPE_REPLY,
    EC_AMOUNT,
    EC_RESUME2,
    EC_EMV_RESPONSE,
    EC_STOP,
    EC_REMOVE_WAIT,
};

// The kernel's result (33.05): merged into "icc", the payment's chip
// transaction over, its code recorded. Done for a contactless success.
outcome continue_result(KD_t *dev, std::string_view body)
{
    const bool contactless = rba_param_flag(dev, RBA_PARAM_CONTACTLESS);
    if (rba_emv_result_record(dev, body) == KD_RESULT_SUCCESS && contactless)
        return {outcome::done};
    return {outcome::go_on};
}

outcome continue_dispatch(KD_t *dev, const std::string &text)
{
    std::string_view body;
    const int subtype = rba_emv_subtype(text, &body);
    switch (subtype) {
    case -1:
        return {outcome::wait};
    case 1: {
        char step = 0;
        if (!rba_emv_status_step(dev, body, &step))
            return {outcome::error};
        const uint64_t type = rba_param_u64(dev, RBA_PARAM_TXN_TYPE, 0);
        if (step == 'H') {
            // Types that the kernel must not approve on its own are stopped.
            const bool stop = (type >= KD_TXN_ACTIVATION && type <= KD_TXN_ADMINISTRATIVE) ||
                              (type == KD_TXN_REFUND && !rba_param_flag(dev, RBA_PARAM_IS_DEBIT));
            return {outcome::next, stop ? uint32_t(EC_STOP) : uint32_t(EC_RESUME)};
        }
        if (step == 'N' || step == 'O')
            op_notify_status(dev, KD_STATUS_PIN);
        else if (step == 'P')
            op_notify_status(dev, KD_STATUS_NONE);
        else
            rba_emv_log_step(dev, step);
        return {outcome::next, EC_RESUME2};
    }
    case 3: {
        if (!rba_emv_status_ok(body)) {
            rba_set_error(dev, KD_RESULT_DEVICE_ERROR, "%s", "Could not get EMV transaction data");
            return {outcome::error};
        }
        KD_result_t code = KD_RESULT_SUCCESS;
        std::string err;
        rba_emv_list_merge(dev, rba_emv_list(body), &code, err);
        if (code != KD_RESULT_SUCCESS) {
            rba_set_result(dev, code, err);
            return {outcome::go_on};
        }
        rba_result_set(dev, "needcomplete", "yes");
        rba_result_set(dev, "goonline", "yes");
        return {outcome::done};
    }
    case 5:
        return continue_result(dev, body);
    case 9:
        return {outcome::go_on};
    default:
        dev_log(dev, KD_LOG_TRACE, "Unexpected 33 sub type %lld", static_cast<long long>(subtype));
        return {outcome::wait};
    }
}

int to_status(const outcome &o, uint32_t default_next, uint32_t *next)
{
    switch (o.k) {
    case outcome::wait:
        return SM_WAIT;
    case outcome::go_on:
        *next = default_next;
        return SM_NEXT;
    case outcome::next:
        *next = o.state;
        return SM_NEXT;
    case outcome::done:
        return SM_DONE;
    case outcome::error:
        return SM_ERROR;
    }
    return SM_ERROR;
}

int ec_start(void *data, uint32_t *next)
{
    KD_t *dev = rba_dev(data);
    const char *icc = rba_param_str(dev, RBA_PARAM_ICC_DEVICE);
    op_result_set_icc(dev, icc ? icc : "", 0);
    // The whole continue runs under the op timer: a terminal that never
    // answers ends it, whatever state waits.
    rba_timer_start(dev, 90000);
    const uint32_t go_on = rba_version(dev) < RBA_V_PAYMENT_SETUP ? uint32_t(EC_TAGS) : uint32_t(EC_WAIT_CONTINUE);
    rba_message m;
    bool any = false;
    outcome last{outcome::go_on};
    while (rba_msg_next(dev, m)) {
        any = true;
        if (m.id == 9)
            return rba_card_gone(dev);
        if (m.id == 33) {
            last = continue_dispatch(dev, m.text);
            if (last.k == outcome::done || last.k == outcome::error) {
                rba_timer_stop(dev);
                return last.k == outcome::done ? SM_DONE : SM_ERROR;
            }
        } else {
            rba_log_unexpected(dev, m.id, m.len, false);
            last = {outcome::wait};
        }
    }
    if (!any)
        last = {outcome::go_on};
    return to_status(last, go_on, next);
}

// States that wait for a 33 reply: the card leaving ends the payment, other
// messages are logged.
int wait_33(KD_t *dev, rba_message &m)
{
    while (rba_msg_next(dev, m)) {
        if (m.id == 9)
            return rba_card_gone(dev);
        if (m.id == 33)
            return SM_NEXT;
        rba_log_unexpected(dev, m.id, m.len, false);
    }
    return SM_WAIT;
}

int ec_wait_continue(void *data, uint32_t *next)
{
    KD_t *dev = rba_dev(data);
    rba_message m;
    for (;;) {
        const int st = wait_33(dev, m);
        if (st != SM_NEXT)
            return st;
        const outcome o = continue_dispatch(dev, m.text);
        if (o.k != outcome::wait) {
            if (o.k == outcome::done || o.k == outcome::error)
                rba_timer_stop(dev);
            return to_status(o, EC_RESUME, next);
        }
    }
}

int ec_resume(void *data, uint32_t *)
{
    rba_send(rba_dev(data), rba_emv_resume_msg('R', true), 5000);
    return SM_NEXT;
}

int ec_reply_ignored(void *data, uint32_t *)
{
    rba_message m;
    const int st = wait_33(rba_dev(data), m);
    if (st == SM_NEXT)
        rba_timer_stop(rba_dev(data));
    return st;
}

int ec_tags(void *data, uint32_t *next)
{
    KD_t *dev = rba_dev(data);
    if (rba_param_flag(dev, RBA_PARAM_IS_DEBIT)) {
        *next = EC_PAYMENT_TYPE;
        return SM_NEXT;
    }
    const uint64_t type = rba_param_u64(dev, RBA_PARAM_TXN_TYPE, 0);
    const uint64_t amount = rba_param_u64(dev, RBA_PARAM_AMOUNT, 0);
    const char *floor_text = load_get_configfield(dev->load_config, KD_CONFIGFIELD_NOCVM_FLOOR);
    const int64_t floor = floor_text ? K_atofi100(floor_text) : 0;
    std::string fields;
    // Below the no-CVM floor a contact purchase needs no cardholder
    // verification: the terminal capabilities say so.
    if (!rba_param_flag(dev, RBA_PARAM_CONTACTLESS) && type == KD_TXN_PURCHASE && floor >= 1 &&
        amount < static_cast<uint64_t>(floor)) {
        fields += "T9F33:03:h6008C8";
        fields += RBA_FS;
    }
    if (type == KD_TXN_BALANCE_INQUIRY) {
        fields += "T9C:01:h30";
        fields += RBA_FS;
    } else if (type == KD_TXN_REFUND || (type >= KD_TXN_RELOAD && type <= KD_TXN_NON_FINANCIAL)) {
        fields += "T9C:01:h20";
        fields += RBA_FS;
    }
    if (fields.empty()) {
        *next = EC_PAYMENT_TYPE;
        return SM_NEXT;
    }
    rba_send(dev, rba_emv_data_msg('T', fields), 5000);
    return SM_NEXT;
}

int ec_payment_type(void *data, uint32_t *)
{
    KD_t *dev = rba_dev(data);
    char msg[48];
    K_snprintf(msg, sizeof msg, "04.1%c%09llu", rba_param_flag(dev, RBA_PARAM_IS_DEBIT) ? 'A' : 'B',
               static_cast<unsigned long long>(rba_param_u64(dev, RBA_PARAM_AMOUNT, 0)));
    rba_send(dev, msg, 5000);
    return SM_NEXT;
}

int ec_payment_type_reply(void *data, uint32_t *next)
{
    KD_t *dev = rba_dev(data);
    rba_message m;
    while (rba_msg_next(dev, m)) {
        if (m.id == 4) {
            rba_timer_stop(dev);
            if (!m.text.empty() && m.text[0] == '0')
                return SM_NEXT;
            if (!m.text.empty() && m.text[0] >= '1' && m.text[0] <= '9')
                return rba_fail(dev, KD_RESULT_DEVICE_ERROR, "Setting payment type failure: %llu",
                                static_cast<unsigned long long>(m.text[0] - '0'));
            return rba_fail(dev, KD_RESULT_DEVICE_ERROR, "Setting payment type failure: %c",
                            m.text.empty() ? '?' : rba_char_shown(m.text[0]));
        }
        if (m.id == 9)
            return rba_card_gone(dev);
        std::string_view body;
        if (m.id == 33 && rba_emv_subtype(m.text, &body) == 5) {
            const outcome o = continue_result(dev, body);
            if (o.k == outcome::done) {
                rba_timer_stop(dev);
                return SM_DONE;
            }
            op_notify_status(dev, KD_STATUS_REMOVE_CARD);
            *next = EC_REMOVE_WAIT;
            return SM_NEXT;
        }
        rba_log_unexpected(dev, m.id, m.len, m.id == 33);
        rba_timer_start(dev, 90000);
    }
    return SM_WAIT;
}

int post_amount(void *data, int status, uint32_t *next)
{
    if (status != SM_DONE)
        return SM_ERROR;
    rba_timer_start(rba_dev(data), 150000);
    *next = EC_EMV_RESPONSE;
    return SM_NEXT;
}

int ec_emv_response(void *data, uint32_t *next)
{
    KD_t *dev = rba_dev(data);
    rba_message m;
    while (rba_msg_next(dev, m)) {
        rba_timer_stop(dev);
        if (m.id == 9) {
            // After the kernel's result (the chip transaction is over) this
            // is the card leaving at the end; before it, the card was pulled.
            if (!rba_emv_active(dev))
                return rba_result_unset(dev) ? SM_DONE : SM_ERROR;
            return rba_card_gone(dev);
        }
        if (m.id != 33) {
            rba_log_unexpected(dev, m.id, m.len, false);
            rba_timer_start(dev, 150000);
            continue;
        }
        const outcome o = continue_dispatch(dev, m.text);
        switch (o.k) {
        case outcome::wait:
            rba_timer_start(dev, 150000);
            continue;
        case outcome::go_on:
            rba_timer_start(dev, 90000);
            continue;
        case outcome::next:
            rba_timer_start(dev, 90000);
            if (o.state == EC_EMV_RESPONSE)
                continue;
            *next = o.state;
            return SM_NEXT;
        case outcome::done:
            return SM_DONE;
        case outcome::error:
            return SM_ERROR;
        }
    }
    return SM_WAIT;
}

int ec_stop(void *data, uint32_t *next)
{
    rba_send(rba_dev(data), rba_emv_resume_msg('A', true), 5000);
    *next = EC_EMV_RESPONSE;
    return SM_NEXT;
}

// ------------------------------------------------------------ EMV complete

enum { EX_CHECK = 1, EX_SEND, EX_RESPONSE, EX_RESUME, EX_QUICK_REMOVE };

outcome complete_dispatch(KD_t *dev, const std::string &text)
{
    std::string_view body;
    const int subtype = rba_emv_subtype(text, &body);
    switch (subtype) {
    case -1:
        return {outcome::wait};
    case 1: {
        char step = 0;
        if (!rba_emv_status_step(dev, body, &step))
            return {outcome::error};
        if (step == 'U') {
            if (!rba_param_flag(dev, RBA_PARAM_CONTACTLESS))
                op_notify_status(dev, KD_STATUS_REMOVE_CARD);
            return {outcome::next,
                    rba_param_flag(dev, RBA_PARAM_NO_AMOUNT) ? uint32_t(EX_QUICK_REMOVE) : uint32_t(EX_RESUME)};
        }
        rba_emv_log_step(dev, step);
        return {outcome::next, EX_RESUME};
    }
    case 5: {
        // A payment without an amount takes no result from the kernel.
        if (rba_param_flag(dev, RBA_PARAM_NO_AMOUNT))
            return {outcome::wait};
        std::string tlv, err;
        const KD_result_t code = rba_tlv_parse(dev, rba_emv_list(body), tlv, nullptr, err);
        if (!tlv.empty())
            op_result_set_icc(dev, tlv.c_str(), 0);
        if (code != KD_RESULT_SUCCESS)
            rba_set_result(dev, code, err);
        return {outcome::go_on};
    }
    case 9:
        if (!rba_emv_status_ok(body)) {
            rba_set_error(dev, KD_RESULT_DEVICE_ERROR, "%s", "Could not get resume transaction");
            return {outcome::error};
        }
        return {outcome::next, EX_RESPONSE};
    default:
        dev_log(dev, KD_LOG_TRACE, "Unexpected 33 sub type %lld", static_cast<long long>(subtype));
        return {outcome::wait};
    }
}

// Messages during complete, in turn; the last decides. self: the state
// that reads them (the check before the answer goes out, or the wait for
// the kernel after it).
int complete_messages(KD_t *dev, uint32_t *next, uint32_t self)
{
    rba_message m;
    bool any = false;
    int status = SM_WAIT;
    while (rba_msg_next(dev, m)) {
        any = true;
        rba_timer_stop(dev);
        if (m.id == 9) {
            // The card left: after the kernel's result that ends the
            // payment; before it, the card was pulled.
            if (rba_result_get(dev, "icc"))
                return SM_DONE;
            rba_set_error(dev, KD_RESULT_CARDREMOVED, "%s", "Card removed");
            return SM_ERROR;
        }
        if (m.id != 33) {
            rba_log_unexpected(dev, m.id, m.len, false);
            rba_timer_start(dev, 90000);
            status = SM_WAIT;
            continue;
        }
        outcome o = complete_dispatch(dev, m.text);
        // A contactless card has left already: the kernel's first 33
        // message that does not fail ends the completion, whatever step it
        // names, also one that came before the host's answer went out.
        if (rba_param_flag(dev, RBA_PARAM_CONTACTLESS) && o.k != outcome::error)
            o.k = outcome::done;
        if (o.k == outcome::done)
            return SM_DONE;
        if (o.k == outcome::error)
            return SM_ERROR;
        rba_timer_start(dev, 90000);
        if (o.k == outcome::go_on && self == EX_CHECK) {
            *next = EX_SEND;
            status = SM_NEXT;
        } else if (o.k == outcome::next && o.state != self) {
            *next = o.state;
            status = SM_NEXT;
        } else {
            status = SM_WAIT;
        }
    }
    if (!any && self == EX_CHECK) {
        *next = EX_SEND;
        return SM_NEXT;
    }
    return status;
}

int ex_check(void *data, uint32_t *next)
{
    KD_t *dev = rba_dev(data);
    // As continue: every wait of the completion runs under the op timer.
    rba_timer_start(dev, 90000);
    return complete_messages(dev, next, EX_CHECK);
}

int ex_send(void *data, uint32_t *)
{
    KD_t *dev = rba_dev(data);
    std::string msg = "33.04.0000";
    msg += RBA_FS;
    msg += "D1004:01:a";
    msg += rba_param_flag(dev, RBA_PARAM_COMPLETE_FLAG) ? "0" : "1";
    const char *host = rba_param_str(dev, RBA_PARAM_ICC_HOST);
    if (host && *host) {
        char why[128] = "";
        K_hash_dict_t *tags = K_tlv_parse_tlv(host, why, sizeof why);
        if (!tags)
            return rba_fail(dev, KD_RESULT_GENERICFAIL, "%s", why);
        // "55" (unable to go online after a PIN try) is sent as "05".
        const char *code = K_hash_dict_get(tags, "8A");
        if (code && K_str_icmp(code, "3535") == 0)
            K_hash_dict_insert(tags, "8A", "3035");
        char *text = K_tlv_output_tlv(nullptr, tags, why, sizeof why);
        K_hash_dict_destroy(tags);
        if (!text)
            return rba_fail(dev, KD_RESULT_GENERICFAIL, "%s", why);
        std::string list, err;
        const bool built = rba_tlv_request_build(text, "*8A|91|71|72", list, err);
        K_free(text);
        if (!built)
            return rba_fail(dev, KD_RESULT_GENERICFAIL, "%s", err.c_str());
        if (!list.empty()) {
            msg += RBA_FS;
            msg += list;
        }
    }
    msg += RBA_FS;
    rba_send(dev, msg, 5000);
    return SM_NEXT;
}

int ex_response(void *data, uint32_t *next)
{
    return complete_messages(rba_dev(data), next, EX_RESPONSE);
}

int ex_resume(void *data, uint32_t *next)
{
    rba_send(rba_dev(data), rba_emv_resume_msg('R', false), 5000);
    *next = EX_RESPONSE;
    return SM_NEXT;
}

int ex_quick_remove(void *data, uint32_t *next)
{
    rba_send(rba_dev(data), rba_emv_resume_msg('J', false), 5000);
    *next = EX_RESPONSE;
    return SM_NEXT;
}

// ------------------------------------------------------------ composite steps

int pre_quick_complete(void *data, int *, uint32_t *)
{
    KD_t *dev = rba_dev(data);
    rba_result_remove(dev, "needcomplete");
    // A continue that ended with the kernel's own result (an offline
    // decision, the card out already) has nothing left to complete: a host
    // answer sent then reaches a kernel without a transaction, which never
    // gives the result the completion waits for.
    return rba_emv_active(dev) ? 1 : 0;
}

} // namespace

// ---------------------------------------------------------------- builders

K_state_machine_t *rba_sm_emv_continue()
{
    return rba_machine("EMV continue", {
        kd_sm_st(EC_START, "Continuing payment", ec_start, rba_cleanup_emv_state),
        kd_sm_st(EC_WAIT_CONTINUE, "Waiting for EMV processing to continue", ec_wait_continue),
        kd_sm_st(EC_RESUME, "Resuming EMV processing", ec_resume),
        kd_sm_st(EC_RESUME_REPLY, "Processing EMV resume response", ec_reply_ignored),
        kd_sm_st(EC_TAGS, "Setting required tags", ec_tags),
        kd_sm_st(EC_TAGS_REPLY, "Processing set tag response", ec_reply_ignored),
        kd_sm_st(EC_PAYMENT_TYPE, "Setting payment type", ec_payment_type),
        kd_sm_st(EC_PAYMENT_TYPE_REPLY, "Processing payment type response", ec_payment_type_reply),
        kd_sm_sub(EC_AMOUNT, "Setting amount", rba_sm_set_amount, nullptr, post_amount),
        kd_sm_st(EC_RESUME2, "Resuming EMV processing", ec_resume),
        kd_sm_st(EC_EMV_RESPONSE, "Processing EMV response", ec_emv_response),
        kd_sm_st(EC_STOP, "Stopping EMV processing", ec_stop),
        kd_sm_sub(EC_REMOVE_WAIT, "Waiting for card removal", rba_sm_remove_card_wait, nullptr, rba_post_done),
    }, K_SM_FLAG_SELF_NEXT);
}

K_state_machine_t *rba_sm_emv_complete()
{
    return rba_machine("EMV complete", {
        kd_sm_st(EX_CHECK, "Checking if authorization response needs to be sent", ex_check, rba_cleanup_emv_state),
        kd_sm_st(EX_SEND, "Sending authorization response request", ex_send),
        kd_sm_st(EX_RESPONSE, "Processing response", ex_response),
        kd_sm_st(EX_RESUME, "Resuming processing", ex_resume),
        kd_sm_st(EX_QUICK_REMOVE, "Sending quick remove request", ex_quick_remove),
    }, K_SM_FLAG_SELF_NEXT | K_SM_FLAG_CLEANUP_ON_DONE);
}

K_state_machine_t *rba_sm_continue_payment()
{
    return rba_machine("Continue payment", {
        kd_sm_sub(1, "Updating card data", rba_sm_emv_continue),
        kd_sm_sub(2, "Setting language", rba_sm_set_language, rba_pre_language_changed),
    });
}

K_state_machine_t *rba_sm_complete_payment()
{
    return rba_machine("Complete payment", {
        kd_sm_sub(1, "Completing payment", rba_sm_emv_complete),
        kd_sm_sub(2, "Setting language", rba_sm_set_language, rba_pre_language_changed),
    });
}

K_state_machine_t *rba_sm_continue_quick_remove()
{
    return rba_machine("Continuing payment - quick remove", {
        kd_sm_sub(1, "Continuing payment", rba_sm_continue_payment),
        kd_sm_sub(2, "Completing payment", rba_sm_complete_payment, pre_quick_complete),
    });
}
