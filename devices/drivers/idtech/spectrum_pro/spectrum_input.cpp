// Numeric input on the PIN pad (phone number, invoice number, ZIP code)
// with the PIN pad's own prompts.
//
// The prompts are data prepared for and encrypted to the PIN pad by its
// maker; the driver sends them as they are. The table here holds
// placeholders of their shape (one per row and language, "50" then the
// row and language digits, then zero bytes): a PIN pad shows the maker's
// prompts only when the table carries the maker's data.
#include <cstring>
#include <string>

#include "spectrum_pro.h"

namespace {

// Asks the user for a number on the PIN pad and puts the digits into the result dictionary under
// "input". The machine installed at the end turns passthrough on, beeps, sends the request, waits
// for its ACK and then for the entry, and turns passthrough off again. Two time limits apply: one
// for the ACK, and an overall timer, started with the request, for the entry. SP_LISTENING records
// that the PIN pad has accepted the request, which tells the clean-up whether there is input to
// stop.
KD_t *D(void *data)
{
    return static_cast<KD_t *>(data);
}

// The rows are addressed by position, both here and through the accessors below, so the order of
// the table is part of its contract.
struct prompt_row {
    const char *name;
    const char *blob[3]; // EN, ES, FR
};

// The preprocessor joins the row and language digits into the text, so row 1 with language 2
// begins "5012". Each argument must be a bare digit, because it is turned into text as written.
#define SP_PLACEHOLDER(r, l) "50" #r #l "000000000000000000000000000000000000000000000000000000000000"
const prompt_row kPrompts[] = {
    {"INVOICE NUMBER", {SP_PLACEHOLDER(0, 0), SP_PLACEHOLDER(0, 1), SP_PLACEHOLDER(0, 2)}},
    {"PHONE NUMBER", {SP_PLACEHOLDER(1, 0), SP_PLACEHOLDER(1, 1), SP_PLACEHOLDER(1, 2)}},
    {"AMOUNT", {SP_PLACEHOLDER(2, 0), SP_PLACEHOLDER(2, 1), SP_PLACEHOLDER(2, 2)}},
    {"TIP AMOUNT", {SP_PLACEHOLDER(3, 0), SP_PLACEHOLDER(3, 1), SP_PLACEHOLDER(3, 2)}},
    {"TIP PERCENT", {SP_PLACEHOLDER(4, 0), SP_PLACEHOLDER(4, 1), SP_PLACEHOLDER(4, 2)}},
    {"CASHBACK AMOUNT", {SP_PLACEHOLDER(5, 0), SP_PLACEHOLDER(5, 1), SP_PLACEHOLDER(5, 2)}},
    {"ZIP CODE", {SP_PLACEHOLDER(6, 0), SP_PLACEHOLDER(6, 1), SP_PLACEHOLDER(6, 2)}},
};
#undef SP_PLACEHOLDER
constexpr size_t kPromptRows = sizeof kPrompts / sizeof kPrompts[0];

// Maps the input type to a prompt row and a pair of length bytes, then sends both in one command.
// Only phone, invoice and ZIP are accepted; the other rows have no input type here. Nothing is
// sent until every check has passed.
int input_request(void *data, uint32_t *)
{
    KD_t *dev = D(data);
    if (!op_param_has(dev, SP_INPUT_TYPE))
        return idtech_fail(dev, KD_RESULT_INVALIDUSE, "Input type missing.");
    const uint64_t type = op_param_u64(dev, SP_INPUT_TYPE, 0);
    if (type == KD_INPUT_NONE)
        return idtech_fail(dev, KD_RESULT_INVALIDUSE, "Input type set to \"NONE\"");
    size_t row = 0;
    const char *lengths = nullptr;
    switch (type) {
    case KD_INPUT_PHONENUM:
        row = 1;
        lengths = "0A01";
        break;
    case KD_INPUT_INVOICENUM:
        row = 0;
        lengths = "1001";
        break;
    case KD_INPUT_ZIP:
        row = 6;
        lengths = "0905";
        break;
    default:
        return idtech_fail(dev, KD_RESULT_INVALIDUSE, "Input type not supported.");
    }
    dev_log(dev, KD_LOG_INFO, "Requesting user input on pinpad: %s", spectrum_prompt_name(row));
    // Null comes back for a language outside 0 to 2, which would otherwise index past the three
    // blobs of the row.
    const char *blob = spectrum_prompt_blob(row, dev->language);
    if (!blob)
        return idtech_fail(dev, KD_RESULT_GENERICFAIL, "Couldn't get encrypted version of prompt message");
    // The command is plain hexadecimal text joined in order. For a phone number it is "75462200",
    // then "0A01", then the blob of row 1 in the device's language.
    const std::string cmd = std::string("75462200") + lengths + blob;
    // The ACK first; the entry follows later, in an answer of its own.
    spectrum_send_raw(dev, cmd.c_str(), SP_ANSWER_ALONE, 3, 500, 2000);
    // This limit covers the user's typing and is watched by input_receive. It is separate from the
    // short limits passed with the command, which concern the ACK.
    K_event_timer_reset(spectrum_data(dev)->overall_timer, 150000);
    return SM_NEXT;
}

int input_ack(void *data, uint32_t *)
{
    KD_t *dev = D(data);
    K_parser_t *f = spectrum_take_response(dev, nullptr);
    const int rc = idtech_check_ack(f, dev, "receiving user input request ack", spectrum_messenger(dev));
    K_parser_destroy(f);
    if (rc == SM_NEXT) {
        // From here the PIN pad is waiting for the user, so the request must not be repeated while
        // nothing comes back. The listening flag makes the clean-up send its stop command if a
        // later step fails.
        idtech_messenger_set_max_resends(spectrum_messenger(dev), 0);
        op_param_set_flag(dev, SP_LISTENING, true);
    }
    if (rc != SM_WAIT)
        spectrum_stop_timers(dev);
    return rc;
}

// The timer is looked at before the frame: once it has run out, the operation fails with a
// time-out. While it runs, a missing frame or a SM_WAIT from the check returns early, so that the
// timer is stopped only when the entry is over.
int input_receive(void *data, uint32_t *)
{
    KD_t *dev = D(data);
    spectrum_data_t *d = spectrum_data(dev);
    int rc = SM_WAIT;
    if (K_event_timer_get_status(d->overall_timer)) {
        K_parser_t *f = spectrum_take_response(dev, nullptr);
        if (!f)
            return SM_WAIT;
        rc = idtech_check_ack(f, dev, "receiving user input", spectrum_messenger(dev));
        if (rc == SM_NEXT) {
            std::string digits;
            if (!idtech_read_bcd_digits(f, &digits))
                idtech_set_error(dev, KD_RESULT_GENERICFAIL, "error parsing user input response");
            else
                K_hash_dict_insert(dev->result_dict, "input", digits.c_str());
        }
        K_parser_destroy(f);
        if (rc == SM_WAIT)
            return SM_WAIT;
    } else {
        dev_log(dev, KD_LOG_INFO, "TIME OUT!");
        rc = idtech_fail(dev, KD_RESULT_TIMEOUT, "timeout");
    }
    K_event_timer_stop(d->overall_timer);
    return rc;
}

} // namespace

// Gives null for a row past the end, so the valid range is 0 to 6 for the present seven rows.
const char *spectrum_prompt_name(size_t row)
{
    return row < kPromptRows ? kPrompts[row].name : nullptr;
}

// The language is signed, so negative values are refused as well as those above 2. The returned
// text belongs to the static table and must not be freed.
const char *spectrum_prompt_blob(size_t row, int language)
{
    if (row >= kPromptRows || language < 0 || language > 2)
        return nullptr;
    return kPrompts[row].blob[language];
}

namespace {

// Stopping comes before passthrough off because the stop command itself travels through the
// passthrough. If the PIN pad never accepted the request, SP_LISTENING is not set and the first
// step ends at once.
K_state_machine_t *input_cleanup()
{
    return spectrum_machine("Cleanup user input",
                            {sp_sub(0, "Cleanup stop listening", spectrum_stop_listening_sm),
                             sp_sub(1, "Cleanup disable pinpad command passthrough", spectrum_passthrough_off_sm)});
}

} // namespace

// Refused while a payment is active. The type is stored after the clear, so it cannot be wiped by
// it, and is only checked later by input_request.
int spectrum_input(KD_t *dev, uint32_t input_type)
{
    if (!spectrum_data(dev))
        return KD_RESULT_INVALIDUSE;
    if (spectrum_payment_active(dev))
        return KD_RESULT_CANNOTRUN;
    spectrum_op_params_clear(dev, true);
    op_param_set_u64(dev, SP_INPUT_TYPE, input_type);
    // The clean-up hangs on the first step, where passthrough is switched on. The beep is built
    // with false because passthrough is already on and must stay on for the request; the lambda
    // only fixes that argument, since a step takes a function without parameters.
    return op_install(
        dev, idtech_guard, spectrum_machine("request user input",
                              {sp_sub(0, "Enable pinpad command passthrough", spectrum_passthrough_on_sm, nullptr,
                                      nullptr, input_cleanup),
                               sp_sub(1, "Playing one beep", +[] { return spectrum_single_beep_sm(false); }),
                               sp_st(2, "requesting user input on pinpad", input_request),
                               sp_st(3, "receiving user input request ack", input_ack),
                               sp_st(4, "receiving user input from pinpad", input_receive),
                               sp_sub(5, "Disable pinpad command passthrough", spectrum_passthrough_off_sm)}));
}
