// What an ID TECH answer means for the receive state waiting for it: the
// answer is ACK (0x06, then the reply data) or NAK (0x15, a big-endian
// status, maybe data), or a keep-waiting message (62 46 A3) that is no
// answer at all. The checks here pass, fail with a result code and a text,
// wait (for a resend's answer or a further message) or ask for a new poll.
//
// Invariant: a NAK is never taken for success unless the caller lists its
// status as expected; every failure goes through idtech_set_error, so the
// operation's result and its "error" text always agree.
#include <cstring>

#include "idtech.h"
#include "idtech_tables.h"

namespace {

// idtech_check_response compares this with the start of the input, so one or two bytes of it are
// not yet recognised as a keep-waiting message.
constexpr uint8_t keep_waiting[] = {0x62, 0x46, 0xA3};

// A null parser counts as empty, so a check that returns on this never peeks through a null
// pointer.
bool no_data(K_parser_t *p)
{
    return !p || K_parser_empty(p);
}

// Looks without taking the byte. Callers must have ruled out no_data first, since index 0 is read
// unconditionally.
uint8_t first_byte(K_parser_t *p)
{
    return K_parser_peek(p)[0];
}

// Takes the NAK byte and the status after it.
uint16_t read_nak(K_parser_t *p)
{
    // The status starts right after the NAK byte, so that byte has to go first or it would be read
    // as half of the status.
    K_parser_skip(p, 1);
    return idtech_read_status(p);
}

} // namespace

// Sorts a NAK status by what a caller may do about it: wait for the card, give up, or try again.
// Statuses not listed count as retryable, so 0x7400 (device busy) gives IDTECH_CLASS_RETRY while
// 0x8100 (timeout) gives IDTECH_CLASS_FINAL.
int idtech_status_class(uint16_t status)
{
    switch (status) {
    case 0x8500:
    case 0x904B:
        return IDTECH_CLASS_WAIT;
    case 0x7300:
    case 0x8100:
    case 0x8200:
    case 0x8300:
    case 0x9041:
    case 0x9042:
    case 0x9043:
    case 0x9046:
    case 0x9047:
    case 0x9048:
        return IDTECH_CLASS_FINAL;
    default:
        return IDTECH_CLASS_RETRY;
    }
}

// Independent of idtech_status_class: 0x9041 is final there yet falls to KD_RESULT_GENERICFAIL
// here, and 0x8500 has the result KD_RESULT_BADREAD although it normally means waiting. A new
// status may need an entry in both switches.
KD_result_t idtech_status_to_result(uint16_t status)
{
    switch (status) {
    case 0x1900:
        return KD_RESULT_CANCEL;
    case 0x2C02:
    case 0x8031:
    case 0x8B10:
    case 0x9070:
    case 0x9071:
    case 0x9072:
    case 0xE313:
    case 0xF002:
    case 0xF003:
    case 0xF005:
        return KD_RESULT_FAILURE_ICC;
    case 0x7300:
    case 0xF203:
    case 0xF207:
        return KD_RESULT_DEVICE_ERROR;
    case 0x8100:
        return KD_RESULT_TIMEOUT;
    case 0x8200:
    case 0xF211:
        return KD_RESULT_CANNOTRUN;
    case 0x8300:
    case 0x8500:
    case 0x904B:
        return KD_RESULT_BADREAD;
    case 0xF200:
    case 0xF201:
    case 0xF204:
        return KD_RESULT_DEVICENOTLOADED;
    default:
        return KD_RESULT_GENERICFAIL;
    }
}

// Scans the status table for the first row with this status. The result is always a constant
// string, never null, and must not be freed. For 0x9042 KD_DEV_IDTECH_AUGUSTA gets its own text;
// for 0x9041, whose augusta_text is null, both readers share one.
const char *err_code_to_string(uint16_t status, int dev_type)
{
    if (dev_type != KD_DEV_IDTECH_SPECTRUM_PRO && dev_type != KD_DEV_IDTECH_AUGUSTA)
        return "unknown device, err_code_to_string() only supports ID TECH Spectrum Pro and Augusta";
    size_t count = 0;
    const idtech_status_row *rows = idtech_status_rows(&count);
    for (size_t i = 0; i < count; ++i)
        if (rows[i].status == status)
            return dev_type == KD_DEV_IDTECH_AUGUSTA && rows[i].augusta_text ? rows[i].augusta_text : rows[i].text;
    return "unrecognized NAK error code";
}

bool idtech_card_data_type_ok(uint8_t type)
{
    return type == 0x00 || type == 0x01 || type == 0x80 || type == 0x81;
}

// A null list matches nothing, whatever the count, which lets idtech_check_ack pass none.
bool idtech_status_in_list(uint16_t status, const uint16_t *list, size_t count)
{
    for (size_t i = 0; list && i < count; ++i)
        if (list[i] == status)
            return true;
    return false;
}

// On SM_NEXT the ACK, or the expected NAK with its status, has been taken and the parser stands at
// whatever follows. A caller that lists expected statuses tells the two apart by out_status, which
// stays 0 for an ACK.
int idtech_check_response(K_parser_t *p, KD_t *dev, const char *label, idtech_messenger_t *m,
                          const uint16_t *expected, size_t nexpected, const uint16_t *no_resend,
                          size_t nno_resend, uint16_t *out_status)
{
    if (out_status)
        *out_status = 0;
    if (no_data(p))
        return SM_WAIT;
    if (K_parser_remaining(p) >= sizeof keep_waiting &&
        memcmp(K_parser_peek(p), keep_waiting, sizeof keep_waiting) == 0) {
        // Dropped so that the next call looks at later input instead of finding the same message
        // again.
        K_parser_clear(p);
        return SM_WAIT;
    }
    const uint8_t first = first_byte(p);
    if (first == IDTECH_NAK) {
        const uint16_t status = read_nak(p);
        const char *text = err_code_to_string(status, dev ? dev->dev_type : KD_DEV_NONE);
        if (out_status)
            *out_status = status;
        // Tested before any resend, so an expected status costs no resend and raises no error.
        if (idtech_status_in_list(status, expected, nexpected))
            return SM_NEXT;
        // The order matters: a status in no_resend must stop the test before
        // idtech_messenger_resend_now, which writes the command again. That call returns false
        // once the resends are used up, or for a null messenger, and the NAK then becomes a
        // failure.
        if (!idtech_status_in_list(status, no_resend, nno_resend) && idtech_messenger_resend_now(m))
            return SM_WAIT;
        return idtech_fail(dev, idtech_status_to_result(status), "%s failed: %s", label, text);
    }
    if (first == IDTECH_ACK) {
        K_parser_skip(p, 1);
        return SM_NEXT;
    }
    return idtech_fail(dev, KD_RESULT_DEVICE_ERROR, "%s failed: could not interpret response message", label);
}

int idtech_check_ack(K_parser_t *p, KD_t *dev, const char *label, idtech_messenger_t *m)
{
    // With both lists empty, each NAK leads to a resend while one is left, and to a failure after
    // that.
    return idtech_check_response(p, dev, label, m, nullptr, 0, nullptr, 0, nullptr);
}

int idtech_check_resend(K_parser_t *p, KD_t *dev, const char *label, idtech_messenger_t *m)
{
    if (no_data(p))
        return SM_WAIT;
    // The byte stays in the parser, so the next state still sees the whole answer.
    if (first_byte(p) != IDTECH_NAK)
        return SM_NEXT;
    const uint16_t status = read_nak(p);
    if (idtech_status_class(status) != IDTECH_CLASS_RETRY)
        return SM_NEXT;
    if (idtech_messenger_resend_now(m))
        return SM_WAIT;
    return idtech_fail(dev, idtech_status_to_result(status), "%s failed: %s", label,
                       err_code_to_string(status, dev ? dev->dev_type : KD_DEV_NONE));
}

int idtech_check_card_data(K_parser_t *p, KD_t *dev, const char *label, idtech_messenger_t *m)
{
    if (no_data(p))
        return SM_WAIT;
    const uint8_t first = first_byte(p);
    if (first == IDTECH_NAK) {
        const uint16_t status = read_nak(p);
        const char *text = err_code_to_string(status, dev ? dev->dev_type : KD_DEV_NONE);
        switch (idtech_status_class(status)) {
        case IDTECH_CLASS_WAIT:
            // Nothing is sent here; the messenger's timer does the resending. With max_resends 2,
            // a resend_count of 0 or 1 waits and a count of 2 fails.
            if (idtech_messenger_can_resend(m))
                return SM_WAIT;
            return idtech_fail(dev, idtech_status_to_result(status), "%s failed: %s", label,
                               "card removed prematurely");
        case IDTECH_CLASS_RETRY:
            if (idtech_messenger_resend_now(m))
                return SM_WAIT;
            return idtech_fail(dev, idtech_status_to_result(status), "%s failed: %s", label, text);
        default:
            return idtech_fail(dev, idtech_status_to_result(status), "%s failed: %s", label, text);
        }
    }
    // Takes the type byte only; the card data after it is left for the next state.
    K_parser_skip(p, 1);
    if (!idtech_card_data_type_ok(first))
        return idtech_fail(dev, KD_RESULT_UNSUPPORTEDCARD, "%s failed: card data type unsupported (0x%02X)", label,
                           first);
    return SM_NEXT;
}

// SM_DONE means card data has arrived, SM_NEXT asks for another poll, and SM_WAIT leaves the
// current one running. The count covers consecutive bad polls: with limit 2, two silent ones are
// polled again and the third fails.
int idtech_poll_card_data(K_parser_t *p, KD_t *dev, const char *label, K_event_timer_t *poll_timer,
                          uint64_t *poll_count, uint64_t limit)
{
    // Without a poll_count the count starts at 0 on each call, so nothing adds up between polls.
    uint64_t spare = 0;
    uint64_t &count = poll_count ? *poll_count : spare;
    if (no_data(p)) {
        // Silence is a missed poll only once the timer is no longer active; with no timer, an
        // empty parser counts at once.
        if (poll_timer && K_event_timer_get_status(poll_timer))
            return SM_WAIT;
        ++count;
        if (count <= limit) {
            dev_log(dev, KD_LOG_WARN, "%s repolling due to lack of response from device", label);
            return SM_NEXT;
        }
        return idtech_fail(dev, KD_RESULT_DEVICE_ERROR, "%s failed: no response from device", label);
    }
    const uint8_t first = first_byte(p);
    if (first != IDTECH_NAK) {
        K_parser_skip(p, 1);
        if (!idtech_card_data_type_ok(first))
            return idtech_fail(dev, KD_RESULT_UNSUPPORTEDCARD, "%s failed: card data type unsupported (0x%02X)",
                               label, first);
        count = 0;
        return SM_DONE;
    }
    const uint16_t status = read_nak(p);
    const char *text = err_code_to_string(status, dev ? dev->dev_type : KD_DEV_NONE);
    switch (idtech_status_class(status)) {
    case IDTECH_CLASS_WAIT:
        // The reader did answer, so a cardholder who is slow to swipe does not use up the limit.
        count = 0;
        dev_log(dev, KD_LOG_DEBUG, "%s wait: card not swiped yet", label);
        return SM_NEXT;
    case IDTECH_CLASS_FINAL:
        // Pushes the count past the limit so that the shared test below fails at once.
        count = limit + 1;
        break;
    default:
        ++count;
        break;
    }
    if (count > limit)
        return idtech_fail(dev, idtech_status_to_result(status), "%s failed: %s (code 0x%04X)", label, text, status);
    dev_log(dev, KD_LOG_WARN, "%s repolling due to unexpected error: %s (code 0x%04X)", label, text, status);
    return SM_NEXT;
}

const char *idtech_status_text(K_parser_t *p, int dev_type)
{
    // The parser must already stand at the status, with the NAK byte taken.
    return err_code_to_string(idtech_read_status(p), dev_type);
}
