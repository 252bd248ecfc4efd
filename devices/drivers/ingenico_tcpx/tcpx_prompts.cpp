// The TCPX driver's customer prompts: the generic menu ("6C"), the yes/no
// confirmation ("58" awaiting a key), the card class menu and online PIN
// entry ("69").
//
// Every text a caller gives reaches the terminal cleaned: control bytes
// (STX, ETX, FS, RS among them) become blanks, so a text can neither end a
// frame early nor add a menu entry or a screen line of its own.
#include <cstring>

#include "kstd/str.h"
#include "tcpx.h"

namespace {

KD_t *dev_of(void *data)
{
    return tcpx_dev(data);
}

constexpr char RS = 0x1E;
constexpr int PROMPT_PAYMENT_TYPE = 38;
constexpr int PROMPT_ENTER_PIN = 67;

// The cancel clean-up of a prompt: it runs after a failure or a cancel
// and leaves the operation's result as it is.
K_state_machine_t *prompt_cleanup()
{
    return tcpx_sm_build("cleanup", {
        {.id = 3, .name = "cancel", .sub = tcpx_sm_cancel_quiet},
    });
}

} // namespace

// ---------------------------------------------------------------- menu

int tcpx_menu_data(KD_t *dev, std::string &data)
{
    // Works in two halves: the checks come first and leave data untouched when one of them returns
    // 0 with the error set, then the text is built and takes the place of whatever data held.
    // menu_send relies on this and sends only after a 1.
    const auto *entries = static_cast<const K_list_str_t *>(op_param_ptr(dev, TCPX_PARAM_MENU_ENTRIES));
    const auto *tags = static_cast<const K_list_u64_t *>(op_param_ptr(dev, TCPX_PARAM_MENU_TAGS));
    // A missing list and an empty one both count as 0 entries and are refused alike.
    const size_t n = entries ? K_list_str_count(entries) : 0;
    if (n == 0) {
        tcpx_set_error(dev, KD_RESULT_INVALIDUSE, "%s", "Menu called with no entries given.");
        return 0;
    }
    if (n > TCPX_MENU_MAX) {
        tcpx_set_error(dev, KD_RESULT_INVALIDUSE, "Menu called with two many entries, max is 20 (given %llu).",
                       static_cast<unsigned long long>(n));
        return 0;
    }
    const size_t ntags = tags ? K_list_u64_count(tags) : 0;
    // Tags are optional, but a tag list that is given must pair with the entries one to one, so an
    // empty list is refused here while a null one is not.
    if (tags && ntags != n) {
        tcpx_set_error(dev, KD_RESULT_INVALIDUSE, "Menu called with %llu entries, but %llu tags - these must match.",
                       static_cast<unsigned long long>(n), static_cast<unsigned long long>(ntags));
        return 0;
    }
    // Each tag travels as exactly four hex digits and tcpx_menu_answer reads back four, so a
    // larger value would spill out of its field.
    for (size_t i = 0; i < ntags; ++i) {
        const uint64_t tag = K_list_u64_get(tags, i);
        if (tag > 0xFFFF) {
            tcpx_set_error(dev, KD_RESULT_INVALIDUSE, "Tag %d in menu (%llu) exceeds max value of %d (K_UINT16_MAX)",
                           static_cast<int>(i), static_cast<unsigned long long>(tag), 0xFFFF);
            return 0;
        }
    }
    const char *title = op_param_str(dev, TCPX_PARAM_MENU_TITLE);
    std::string head = tcpx_model_is_iup250(dev) ? "021" : "031";
    head.append("10101");
    head.append(tcpx_text_clean(title ? title : "", false));
    // These three RS stand between title and entries, and each entry then brings one of its own.
    // On a terminal other than the IUP250, title "Pay" with entries "A" and "B" tagged 1 and 2
    // gives 03110101Pay RS RS RS RS A FS 0001 RS B FS 0002 RS.
    head.append(3, RS);
    data.swap(head);
    for (size_t i = 0; i < n; ++i) {
        data += RS;
        data += tcpx_text_clean(K_list_str_get(entries, i), false);
        if (tags) {
            char hex[8];
            // The tag was checked against 0xFFFF above, so four digits and the closing NUL fit in
            // hex.
            K_snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(K_list_u64_get(tags, i)));
            data += TCPX_FS;
            data += hex;
        }
    }
    data += RS;
    return 1;
}

// Turns a "6C" reply into TCPX_PARAM_MENU_SELECTION: the tag if the terminal sent one back,
// otherwise the position of the entry counted from 0. On a 0 return the error is set and the
// parameter has not been written.
int tcpx_menu_answer(KD_t *dev, const tcpx_reply_t &r)
{
    if (r.id != "6C") {
        tcpx_set_error(dev, KD_RESULT_DEVICE_ERROR, "%s", "menu selection failed, received response to wrong command");
        return 0;
    }
    switch (r.status) {
    case '0':
        break;
    case '1':
    case '2':
        tcpx_set_error(dev, KD_RESULT_INVALIDUSE, "%s", "menu selection failed - invalid command");
        return 0;
    case '3':
    case '4':
        tcpx_set_error(dev, KD_RESULT_CANCEL, "%s", "canceled");
        return 0;
    case '5':
        tcpx_set_error(dev, KD_RESULT_TIMEOUT, "%s", "timeout");
        return 0;
    default:
        // A status that is not printable ASCII is shown as "?", so the message stays readable.
        tcpx_set_error(dev, KD_RESULT_DEVICE_ERROR, "menu selection failed - unknown error (%c)",
                       r.status >= 0x20 && r.status < 0x7F ? r.status : '?');
        return 0;
    }
    // Reads exactly n digits starting at offset at, and fails if the text is too short or holds
    // another character. Hex letters count only with base 16, in either case. After a false return
    // v may hold a partial value and must not be used.
    auto digits = [](const std::string &s, size_t at, size_t n, unsigned base, uint64_t &v) {
        if (s.size() < at + n)
            return false;
        v = 0;
        for (size_t i = at; i < at + n; ++i) {
            const char c = s[i];
            unsigned d;
            if (c >= '0' && c <= '9')
                d = static_cast<unsigned>(c - '0');
            else if (base == 16 && c >= 'A' && c <= 'F')
                d = static_cast<unsigned>(c - 'A' + 10);
            else if (base == 16 && c >= 'a' && c <= 'f')
                d = static_cast<unsigned>(c - 'a' + 10);
            else
                return false;
            v = v * base + d;
        }
        return true;
    };
    uint64_t chosen = 0;
    // The answer starts with two decimal digits counting entries from 1. Refusing "00" also keeps
    // the subtraction below from wrapping round to a huge unsigned value.
    if (!digits(r.data, 0, 2, 10, chosen) || chosen == 0) {
        tcpx_set_error(dev, KD_RESULT_DEVICE_ERROR, "%s", "menu selection failed - invalid selection in response");
        return 0;
    }
    uint64_t value = chosen - 1;
    // Two or three characters carry the position alone; anything longer must hold a four-digit hex
    // tag at offset 2, so four or five characters fail. "02" gives 1, while "020010" gives 16, the
    // tag replacing the position.
    if (r.data.size() > 3) {
        uint64_t tag = 0;
        if (!digits(r.data, 2, 4, 16, tag)) {
            tcpx_set_error(dev, KD_RESULT_DEVICE_ERROR, "%s", "menu selection failed - invalid value in response");
            return 0;
        }
        value = tag;
    }
    op_param_set_u64(dev, TCPX_PARAM_MENU_SELECTION, value);
    return 1;
}

namespace {

int menu_send(void *data, uint32_t *)
{
    KD_t *dev = dev_of(data);
    // An earlier menu's choice is dropped before anything can fail, so that cardclass_result,
    // which tests whether the parameter exists, cannot take an old answer for a new one.
    op_param_remove(dev, TCPX_PARAM_MENU_SELECTION);
    std::string text;
    if (!tcpx_menu_data(dev, text))
        return SM_ERROR;
    tcpx_request(dev, "6C", text, 150000);
    return SM_NEXT;
}

int menu_reply(void *data, uint32_t *)
{
    KD_t *dev = dev_of(data);
    tcpx_reply_t reply;
    const int got = tcpx_reply(dev, "menu selection", reply);
    // 0 keeps this step waiting and a negative value ends it; only after a positive one does reply
    // hold something to judge.
    if (got == 0)
        return SM_WAIT;
    if (got < 0)
        return SM_ERROR;
    return tcpx_menu_answer(dev, reply) ? SM_NEXT : SM_ERROR;
}

} // namespace

K_state_machine_t *tcpx_sm_menu()
{
    return tcpx_sm_build("menu", {
        {.id = 1, .name = "Requesting user menu selection", .handler = menu_send, .cleanup = prompt_cleanup},
        {.id = 2, .name = "Receiving user menu selection", .handler = menu_reply},
    });
}

// Stores the parameters that tcpx_menu_data reads later, so it must run before the menu's first
// step. Pass null for tags to get positions back; a pointer to an empty vector stores an empty
// list, which does not match the entries and is refused.
void tcpx_menu_set(KD_t *dev, const std::string &title, const std::vector<std::string> &entries,
                   const std::vector<uint64_t> *tags)
{
    op_param_set_str(dev, TCPX_PARAM_MENU_TITLE, title);
    K_list_str_t *l = K_list_str_create(0);
    for (const std::string &e : entries)
        K_list_str_append(l, e.c_str());
    // The list is handed over together with its destroy function, so it is not freed here.
    op_param_set_ptr(dev, TCPX_PARAM_MENU_ENTRIES, l, reinterpret_cast<K_destroy_cb>(K_list_str_destroy));
    if (tags) {
        K_list_u64_t *t = K_list_u64_create(0);
        for (uint64_t v : *tags)
            K_list_u64_append(t, v);
        op_param_set_ptr(dev, TCPX_PARAM_MENU_TAGS, t, reinterpret_cast<K_destroy_cb>(K_list_u64_destroy));
    } else {
        // Tags left from an earlier menu would otherwise be matched against the new entries: a
        // different count fails the menu, an equal one attaches the wrong values.
        op_param_remove(dev, TCPX_PARAM_MENU_TAGS);
    }
}

// ---------------------------------------------------------------- confirm

namespace {

// The customer has one time-out for the answer, armed before the question
// is first shown: the question shown again after another key does not
// lengthen it, so a key pressed now and then cannot hold the device for
// ever (as the payment prompt's card entry time-out).
int confirm_timer(void *data, uint32_t *)
{
    KD_t *dev = dev_of(data);
    const char *text = op_param_str(dev, TCPX_PARAM_PROMPT_TEXT);
    // Checked before the timer is armed, and on behalf of confirm_send, which passes the text on
    // without a test of its own.
    if (!text || !*text) {
        tcpx_set_error(dev, KD_RESULT_INVALIDUSE, "%s", "No confirmation prompt specified");
        return SM_ERROR;
    }
    tcpx_timer_start(dev, 600000);
    return SM_NEXT;
}

int confirm_send(void *data, uint32_t *)
{
    KD_t *dev = dev_of(data);
    tcpx_send_display(dev, "A0", op_param_str(dev, TCPX_PARAM_PROMPT_TEXT), 0);
    return SM_NEXT;
}

int confirm_reply(void *data, uint32_t *next)
{
    KD_t *dev = dev_of(data);
    tcpx_reply_t reply;
    const int got = tcpx_reply(dev, "confirmation", reply);
    if (got == 0)
        return SM_WAIT;
    if (got < 0)
        return SM_ERROR;
    // The empty test matters: key would otherwise read as NUL, fall outside D to F and show the
    // question again instead of failing.
    if (reply.id != "58" || reply.status != '0' || reply.data.empty())
        return tcpx_fail(dev, "%s", "confirmation failed");
    const char key = reply.data[0];
    // The 1 written to *next is the id of the confirm_send step in tcpx_sm_confirm, so the two
    // must change together.
    if (key < 'D' || key > 'F') {
        *next = 1; // another key: the question again, the time-out running on
        return SM_NEXT;
    }
    // Only F confirms. D and E both give "no", which is a finished answer and not a cancel or an
    // error.
    tcpx_result_set(dev, "confirmed", key == 'F' ? "yes" : "no");
    return SM_NEXT;
}

} // namespace

K_state_machine_t *tcpx_sm_confirm()
{
    // Steps 1 and 2 form a loop through confirm_reply. The timer has a step of its own before
    // them, so going back to 1 does not arm it again.
    return tcpx_sm_build("confirm", {
        {.id = 0, .name = "Starting confirmation timer", .handler = confirm_timer},
        {.id = 1, .name = "Requesting user confirmation", .handler = confirm_send, .cleanup = prompt_cleanup},
        {.id = 2, .name = "Receiving user confirmation", .handler = confirm_reply},
    }, K_SM_FLAG_SELF_NEXT);
}

// ---------------------------------------------------------------- card class

namespace {

// One card class: its bit in TCPX_PARAM_CARD_CLASSES, which also serves as menu tag and as result,
// and the number of its text for tcpx_prompt.
struct class_row {
    uint32_t bit;
    int prompt;
};
// The order of the rows is the order of the menu. The bits add up to 31, the upper limit in
// cardclass_result, so a row with a new bit needs that limit raised too.
const class_row class_rows[] = {{1, 22}, {2, 23}, {4, 28}, {8, 26}, {16, 24}};

int cardclass_setup(void *data, uint32_t *)
{
    KD_t *dev = dev_of(data);
    const uint64_t classes = op_param_u64(dev, TCPX_PARAM_CARD_CLASSES);
    if (classes == 0) {
        tcpx_set_error(dev, KD_RESULT_INVALIDUSE, "%s", "no card classes specified");
        return SM_ERROR;
    }
    if (classes > 0xFFFF) {
        tcpx_set_error(dev, KD_RESULT_INVALIDUSE, "%s", "too many cardclasses to fit, can only pick 16");
        return SM_ERROR;
    }
    // Clearing the lowest set bit leaves 0 when just one was set: 4 & 3 is 0, but 6 & 5 is 4. Zero
    // would pass as well, which is why it is refused earlier. With a single class there is nothing
    // to ask, so the result is set at once and no menu is prepared.
    if ((classes & (classes - 1)) == 0) {
        std::string name;
        // The name serves the log line only; the result is the bit as decimal text, such as "4".
        for (const class_row &row : class_rows)
            if (row.bit == classes)
                name = tcpx_prompt(dev, row.prompt);
        tcpx_result_set(dev, "cardclass", std::to_string(classes));
        dev_log(dev, KD_LOG_INFO, "selected cardclass: %s", name.c_str());
        return SM_DONE;
    }
    std::vector<std::string> entries;
    std::vector<uint64_t> tags;
    for (const class_row &row : class_rows) {
        // A bit without a row adds no entry. If none of the bits has one, as with 96, the list
        // stays empty and tcpx_menu_data refuses it.
        if (!(classes & row.bit))
            continue;
        entries.push_back(tcpx_prompt(dev, row.prompt));
        // Using the bit as tag makes the choice independent of the position. Classes 5 offers two
        // entries tagged 1 and 4, and a reply carrying the second tag selects 4, not 1.
        tags.push_back(row.bit);
        dev_log(dev, KD_LOG_INFO, "Adding cardclass menu entry '%s'", entries.back().c_str());
    }
    tcpx_menu_set(dev, tcpx_prompt(dev, PROMPT_PAYMENT_TYPE), entries, &tags);
    return SM_NEXT;
}

int cardclass_result(void *data, uint32_t *)
{
    KD_t *dev = dev_of(data);
    if (!op_param_has(dev, TCPX_PARAM_MENU_SELECTION)) {
        tcpx_set_error(dev, KD_RESULT_GENERICFAIL, "%s", "final menu selection value missing");
        return SM_ERROR;
    }
    const uint64_t v = op_param_u64(dev, TCPX_PARAM_MENU_SELECTION);
    if (v < 1 || v > 31) {
        tcpx_set_error(dev, KD_RESULT_GENERICFAIL, "%s", "final menu selection value invalid");
        return SM_ERROR;
    }
    tcpx_result_set(dev, "cardclass", std::to_string(v));
    return SM_NEXT;
}

} // namespace

K_state_machine_t *tcpx_sm_cardclass()
{
    // The steps talk through the operation's parameters: the first stores title, entries and tags,
    // the menu reads them and leaves its selection, and the last turns that into the "cardclass"
    // result.
    return tcpx_sm_build("request user card class selection", {
        {.id = 1, .name = "setting up menu", .handler = cardclass_setup},
        {.id = 2, .name = "display menu and get user selection", .sub = tcpx_sm_menu},
        {.id = 3, .name = "handle user cardclass selection result", .handler = cardclass_result},
    });
}

// ---------------------------------------------------------------- PIN

std::string tcpx_pin_data(KD_t *dev, const char *account)
{
    // Characters other than digits are skipped, so an account with blanks works too.
    // "1234567890123456" is cut to "4567890123456" and becomes "456789012345"; "12345" becomes
    // "000000001234"; a null or empty account gives twelve zeros.
    std::string acct;
    for (const char *p = account ? account : ""; *p; ++p)
        if (*p >= '0' && *p <= '9')
            acct += *p;
    // Right-aligned in 13 with "0" fill (the rightmost 13 of a longer
    // one), then the last digit (the check digit) dropped.
    if (acct.size() > 13)
        acct = acct.substr(acct.size() - 13);
    // After the cut above the size is at most 13, so the subtraction cannot wrap. The fill leaves
    // exactly 13 digits, hence pop_back has one to remove and twelve always remain, which the
    // message needs as no separator follows them.
    acct.insert(0, 13 - acct.size(), '0');
    acct.pop_back();
    K_buf_t *lines = K_buf_create(64);
    tcpx_text_lines(dev, lines, tcpx_prompt(dev, PROMPT_ENTER_PIN).c_str(), 3, TCPX_FS);
    std::string data = "040";
    data += "0000";
    data += acct;
    data += "0PIN=31FF";
    // Copied by length into data, which has to happen before the buffer is destroyed below.
    data.append(K_buf_str(lines), K_buf_len(lines));
    data += "1";
    K_buf_destroy(lines);
    return data;
}

int tcpx_pin_answer(KD_t *dev, const tcpx_reply_t &r)
{
    if (r.id != "69") {
        tcpx_set_error(dev, KD_RESULT_DEVICE_ERROR, "%s", "received response to wrong command");
        return 0;
    }
    // The digits do not mean the same as in tcpx_menu_answer: there both '3' and '4' are a cancel,
    // here '4' is an incomplete PIN. The two switches cannot share one table.
    switch (r.status) {
    case '0':
        // Two characters are skipped and sixteen taken, so 18 is the least that will do. Without
        // this test substr would quietly return a shorter value, or throw if fewer than two
        // characters came.
        if (r.data.size() <= 17) {
            tcpx_set_error(dev, KD_RESULT_DEVICE_ERROR, "%s", "pin entry response truncated or incomplete");
            return 0;
        }
        tcpx_result_set(dev, "pin", r.data.substr(2, 16));
        return 1;
    case '1':
        tcpx_set_error(dev, KD_RESULT_DEVICE_ERROR, "%s", "invalid command or key mgmt mode");
        return 0;
    case '2':
        tcpx_set_error(dev, KD_RESULT_DEVICE_ERROR, "%s", "KEK (key encrypting key) not loaded");
        return 0;
    case '3':
        tcpx_set_error(dev, KD_RESULT_CANCEL, "%s", "canceled");
        return 0;
    case '4':
        tcpx_set_error(dev, KD_RESULT_BADPIN, "%s", "incomplete pin entry");
        return 0;
    case '5':
        tcpx_set_error(dev, KD_RESULT_TIMEOUT, "%s", "timeout");
        return 0;
    case '6':
        tcpx_set_error(dev, KD_RESULT_FUNCNOTSUPPORTED, "%s", "pin bypass not supported yet (UNDER CONSTRUCTION)");
        return 0;
    // The cast through unsigned char keeps a status of 0x80 or above at two hex digits where char
    // is signed, instead of printing FFFFFF80.
    default:
        // Never a success: an unknown answer is a failure with its status.
        tcpx_set_error(dev, KD_RESULT_DEVICE_ERROR, "pin entry failed (status 0x%02X)",
                       static_cast<unsigned>(static_cast<unsigned char>(r.status)));
        return 0;
    }
}

namespace {

int pin_send(void *data, uint32_t *)
{
    KD_t *dev = dev_of(data);
    tcpx_request(dev, "69", tcpx_pin_data(dev, op_param_str(dev, TCPX_PARAM_PIN_ACCOUNT)), 150000);
    return SM_NEXT;
}

int pin_reply(void *data, uint32_t *)
{
    KD_t *dev = dev_of(data);
    tcpx_reply_t reply;
    const int got = tcpx_reply(dev, "pin entry", reply);
    if (got == 0)
        return SM_WAIT;
    if (got < 0)
        return SM_ERROR;
    return tcpx_pin_answer(dev, reply) ? SM_NEXT : SM_ERROR;
}

// First half of the PIN clean-up: sends the cancel and arms a timer, so that the wait in
// pin_cancel_reply has an end.
int pin_cancel_send(void *data, int, uint32_t *)
{
    KD_t *dev = dev_of(data);
    framing_send_message(dev, "72", 2);
    tcpx_timer_start(dev, 5000);
    return SM_NEXT;
}

int pin_cancel_reply(void *data, int, uint32_t *)
{
    KD_t *dev = dev_of(data);
    // Whatever message arrives ends the wait; its content is thrown away and not checked to be the
    // answer to the cancel.
    if (!framing_discard_received(dev))
        return SM_WAIT;
    // Stops the timer that pin_cancel_send armed, so it does not run on after the clean-up.
    tcpx_timer_stop(dev);
    return SM_NEXT;
}

// PIN entry has its own cancel message, "72", and so does not use prompt_cleanup as the menu and
// the confirmation do. The steps are cleanup handlers, which take one more argument than the
// ordinary ones.
K_state_machine_t *pin_cleanup()
{
    return tcpx_sm_build("pin entry cleanup", {
        {.id = 1, .name = "requesting pin entry cancel", .cleanup_handler = pin_cancel_send},
        {.id = 2, .name = "receiving pin entry ack", .cleanup_handler = pin_cancel_reply},
    });
}

} // namespace

K_state_machine_t *tcpx_sm_pin()
{
    return tcpx_sm_build("pin entry", {
        {.id = 3, .name = "requesting pin entry", .handler = pin_send, .cleanup = pin_cleanup},
        {.id = 4, .name = "receiving pin entry", .handler = pin_reply},
    });
}
