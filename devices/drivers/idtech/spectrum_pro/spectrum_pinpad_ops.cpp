// The operations that talk to the card holder through the L100 PIN pad:
// the yes/no confirmation, the card class and tip/cashback menus, PIN
// entry and free display text.
#include <cstring>
#include <vector>

#include "spectrum_pro.h"

namespace {

KD_t *D(void *data)
{
    return static_cast<KD_t *>(data);
}

// Every slot below returns before installing a machine when this record is missing, so the state
// handlers dereference the result without a check.
spectrum_data_t *R(void *data)
{
    return spectrum_data(D(data));
}

// Text fitted to width characters: cut, or filled with blanks on the right.
std::string fit(const char *text, size_t width)
{
    // A null text counts as empty and so becomes width blanks. The cut comes before the fill, so
    // width - s.size() can't wrap below zero. For example, "UP" fitted to 6 gets four blanks.
    std::string s = text ? text : "";
    if (s.size() > width)
        s.resize(width);
    s.append(width - s.size(), ' ');
    return s;
}

// Menu entries and their values live in op parameters as text lists
// joined by a separator that never occurs in a prompt.
constexpr char kSep = '\x1F';

// Splits the parameter at each separator, so n separators give n + 1 entries. An absent or empty
// parameter gives an empty list, which callers treat as "nothing to choose from".
std::vector<std::string> list_param(KD_t *dev, uint64_t id)
{
    std::vector<std::string> out;
    const char *s = op_param_str(dev, id);
    if (!s || !*s)
        return out;
    std::string cur;
    for (const char *c = s; *c; ++c) {
        if (*c == kSep) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += *c;
        }
    }
    // The last entry has no separator after it, so it is added here.
    out.push_back(cur);
    return out;
}

// The inverse of list_param for lists of non-empty items. A list holding one empty string is
// stored as empty text and reads back as no entries.
void set_list_param(KD_t *dev, uint64_t id, const std::vector<std::string> &items)
{
    std::string s;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i)
            s += kSep;
        s += items[i];
    }
    op_param_set_str(dev, id, s);
}

// ---- the cleanup shared by the menus and the confirmation

K_state_machine_t *interaction_cleanup()
{
    // The order matters: the PIN pad is reached through passthrough, so the steps that talk to it
    // run first and passthrough goes off last. The screen is cleared in the non-standalone form
    // because this runs within a machine that switched passthrough on itself.
    return spectrum_machine(
        "Cleanup",
        {sp_sub(0, "Cleanup button press delay", spectrum_fkey_pause_sm),
         sp_sub(1, "Cleanup stop listening", spectrum_stop_listening_sm),
         sp_sub(2, "Cleanup clear screen", +[] { return spectrum_clear_display_sm(false); }),
         sp_sub(3, "Cleanup disable pinpad command passthrough", spectrum_passthrough_off_sm)});
}

// ---- menu

// The menu's states: a key that moves the selection shows the menu again.
enum { MENU_TIMER = 0, MENU_PASSTHROUGH_ON, MENU_BEEP, MENU_PAUSE, MENU_BUILD, MENU_LINES, MENU_LISTEN, MENU_WAIT };

// Checks for the PIN pad here because the card class and amount slots install their machines
// without checking. It runs once per menu, before passthrough is switched on, and puts both the
// selection and the display window at the first entry.
int menu_timer(void *data, uint32_t *)
{
    KD_t *dev = D(data);
    if (!spectrum_pinpad_connected(dev))
        return idtech_fail(dev, KD_RESULT_FUNCNOTSUPPORTED, "can't request user menu selection, no pinpad connected");
    const uint64_t ms = op_param_u64(dev, SP_MENU_TIMEOUT, 0);
    // An absent or zero time-out means 150000 ms. The amount menu leaves it unset; cc_entries sets
    // 20000 ms.
    K_event_timer_reset(R(data)->overall_timer, ms ? ms : 150000);
    op_param_set_u64(dev, SP_MENU_SEL, 0);
    op_param_set_u64(dev, SP_MENU_FIRST, 0);
    return SM_NEXT;
}

// Turns the selection and window start into four display line parameters, which the next state
// shows: three entries and one line of key labels. With five entries, first 1 and selection 3, the
// lines hold entries 1, 2 and 3, and the third carries the star.
int menu_build(void *data, uint32_t *)
{
    KD_t *dev = D(data);
    const std::vector<std::string> entries = list_param(dev, SP_MENU_TEXTS);
    if (entries.empty())
        return idtech_fail(dev, KD_RESULT_INVALIDUSE, "List of menu entries empty / not found");
    const uint64_t sel = op_param_u64(dev, SP_MENU_SEL, 0);
    const uint64_t first = op_param_u64(dev, SP_MENU_FIRST, 0);
    if (sel >= entries.size())
        return idtech_fail(dev, KD_RESULT_INVALIDUSE, "Selected index is not in current list of menu entries");
    if (first >= entries.size())
        return idtech_fail(dev, KD_RESULT_INVALIDUSE, "Display start index is not in current list of menu entries");
    // An entry line is 20 characters, a 2 character marker plus 18 of text, so longer entries are
    // cut. Lines past the end of the list are removed, so that a two-entry menu has no third line
    // parameter.
    for (uint64_t i = 0; i < 3; ++i) {
        const uint64_t e = first + i;
        if (e < entries.size())
            op_param_set_str(dev, SP_LINE0 + i, (e == sel ? "* " : "  ") + fit(entries[e].c_str(), 18));
        else
            op_param_remove(dev, SP_LINE0 + i);
    }
    // A label is blanked when its key would do nothing: up on the first entry, down on the last.
    // These tests mirror the ones for F1 and F2 in menu_wait and must change together with them.
    const std::string up = sel == 0 ? fit("", 6) : fit(KD_msg_to_string(dev->language, 88), 6);
    const std::string down = sel + 1 >= entries.size() ? fit("", 5) : fit(KD_msg_to_string(dev->language, 89), 5);
    // The widths add up to one full line: 6 + 1 + 5 + 1 + 7 = 20.
    op_param_set_str(dev, SP_LINE0 + 3, up + " " + down + " " + fit(KD_msg_to_string(dev->language, 90), 7));
    return SM_NEXT;
}

// Handles all waiting frames in one pass on a local copy of the selection, so several key presses
// can add up before the menu is drawn again. Select and Cancel return at once and leave later
// frames in the queue; otherwise the handler waits for more input or goes back to redraw.
int menu_wait(void *data, uint32_t *next)
{
    KD_t *dev = D(data);
    spectrum_data_t *d = R(data);
    const size_t count = list_param(dev, SP_MENU_TEXTS).size();
    uint64_t sel = op_param_u64(dev, SP_MENU_SEL, 0);
    bool key = false;
    while (K_parser_t *f = idtech_frame_take(dev)) {
        const int cls = spectrum_classify_message(f);
        // The frame is owned here once taken. Only its class number is used from now on, so it can
        // go before the switch.
        K_parser_destroy(f);
        // key stays set once a key event was seen in this pass. The listening mark is dropped
        // because a key event ends listening, and MENU_LISTEN has to start it anew.
        if (key || spectrum_is_key_event(cls)) {
            key = key || spectrum_is_key_event(cls);
            op_param_remove(dev, SP_LISTENING);
        }
        const char *name = spectrum_key_name(cls);
        switch (cls) {
        case SP_MSG_OTHER:
            dev_log(dev, KD_LOG_WARN, "Unexpected message received while waiting for button press");
            break;
        case SP_MSG_PRESS_HEADER:
            dev_log(dev, KD_LOG_DEBUG, "Button press header received (<ACK><W><F><P>)");
            break;
        case SP_MSG_KEY_TIMEOUT:
            dev_log(dev, KD_LOG_DEBUG, "Button press timeout received, restarting fkey listening.");
            break;
        case SP_KEY_F1:
            // The selection is unsigned, so this test also keeps it from wrapping below zero.
            if (sel > 0) {
                dev_log(dev, KD_LOG_INFO, "Received %s press (\"UP\")", name);
                --sel;
            } else {
                dev_log(dev, KD_LOG_DEBUG, "Ignoring button press (\"%s\")", name);
            }
            break;
        case SP_KEY_F2:
            // Written as sel + 1 < count so that an empty list can't wrap, as count - 1 would.
            // With three entries and selection 0, two F2 presses lead to 2 and a third is ignored.
            if (sel + 1 < count) {
                dev_log(dev, KD_LOG_INFO, "Received %s press (\"DOWN\")", name);
                ++sel;
            } else {
                dev_log(dev, KD_LOG_DEBUG, "Ignoring button press (\"%s\")", name);
            }
            break;
        case SP_KEY_CLEAR:
            dev_log(dev, KD_LOG_INFO, "Received %s press (\"RESET\")", name);
            // Only the selection goes back to 0 here; the window follows in the scroll step below.
            sel = 0;
            break;
        case SP_KEY_CANCEL:
            dev_log(dev, KD_LOG_INFO, "Received %s press (\"CANCEL\")", name);
            K_event_timer_stop(d->overall_timer);
            return idtech_fail(dev, KD_RESULT_CANCEL, "Canceled");
        case SP_KEY_F3:
        case SP_KEY_ENTER:
            dev_log(dev, KD_LOG_INFO, "Received %s press (\"SELECT\")", name);
            K_event_timer_stop(d->overall_timer);
            // The local selection must be stored before leaving, because cc_result and am_result
            // read it from this parameter after the menu has ended.
            op_param_set_u64(dev, SP_MENU_SEL, sel);
            return SM_DONE;
        default:
            dev_log(dev, KD_LOG_DEBUG, "Ignoring button press (\"%s\")", name);
            break;
        }
    }
    // Saved before any of the exits below, so that the next call or the next menu_build starts
    // from the moves made in this pass.
    op_param_set_u64(dev, SP_MENU_SEL, sel);
    // Tested after the frames, so a Select that is already waiting wins over a time-out in the
    // same pass.
    if (!K_event_timer_get_status(d->overall_timer)) {
        dev_log(dev, KD_LOG_INFO, "TIME OUT!");
        return idtech_fail(dev, KD_RESULT_TIMEOUT, "timeout");
    }
    if (!key)
        return SM_WAIT;
    // Moves the three-line window just far enough to hold the selection. With first 0 and
    // selection 3, 3 - 0 + 1 = 4 is over 3, so first becomes 1 and entries 1 to 3 show. The upward
    // case comes first, which keeps sel - first from wrapping.
    uint64_t first = op_param_u64(dev, SP_MENU_FIRST, 0);
    if (sel < first)
        first = sel;
    if (sel - first + 1 > 3)
        first = sel - 2;
    op_param_set_u64(dev, SP_MENU_FIRST, first);
    *next = MENU_PAUSE;
    // Resuming at the pause skips the timer, passthrough and beep states. The overall limit
    // therefore runs across all key presses instead of starting again with each one.
    return SM_NEXT;
}

// Used as the middle state of both the card class and the amount machines. The clean-up hangs on
// the state that switches passthrough on, and the flag makes it run after a successful choice too,
// so the enclosing machines need no clean-up of their own.
K_state_machine_t *menu_sm()
{
    return spectrum_machine(
        "menu selection",
        {sp_st(MENU_TIMER, "Starting overall menu selection timer", menu_timer),
         sp_sub(MENU_PASSTHROUGH_ON, "Enable pinpad command passthrough", spectrum_passthrough_on_sm, nullptr, nullptr,
                interaction_cleanup),
         sp_sub(MENU_BEEP, "Playing one beep", +[] { return spectrum_single_beep_sm(false); }),
         sp_sub(MENU_PAUSE, "Delaying until device ready to display menu", spectrum_fkey_pause_sm),
         sp_st(MENU_BUILD, "Displaying menu", menu_build),
         sp_sub(MENU_LINES, "Displaying menu lines", +[] { return spectrum_display_sm(false); }),
         sp_sub(MENU_LISTEN, "Start listening for function key", spectrum_start_listening_sm),
         sp_st(MENU_WAIT, "Waiting for function key press", menu_wait)},
        K_SM_FLAG_CLEANUP_ON_DONE);
}

// ---- card class menu

const struct {
    // One bit of the caller's class mask, and also the number reported as "cardclass". The order
    // of the rows is the order of the menu entries.
    uint32_t cls;
    // Message number for the menu text, looked up in the device's language.
    int prompt;
    // Used in the log, and as the menu text when the message lookup gives none.
    const char *name;
} kClasses[] = {{1, 22, "CREDIT"}, {2, 23, "DEBIT"}, {4, 28, "EBTCB"}, {8, 26, "EBTFS"}, {16, 24, "GIFT"}};

// Matches a single class bit only; a combination such as 3 gives "UNKNOWN".
const char *class_name(uint64_t cls)
{
    for (const auto &c : kClasses)
        if (c.cls == cls)
            return c.name;
    return "UNKNOWN";
}

// Reduces the requested mask to the classes that can be offered, then either answers directly or
// stores two parallel lists for menu_sm and cc_result.
int cc_entries(void *data, uint32_t *)
{
    KD_t *dev = D(data);
    // Read later by menu_timer, so it has to be set before the menu state starts.
    op_param_set_u64(dev, SP_MENU_TIMEOUT, 20000);
    uint32_t classes = static_cast<uint32_t>(op_param_u64(dev, SP_CARDCLASSES, 0));
    if (!classes)
        return idtech_fail(dev, KD_RESULT_INVALIDUSE, "No card classes specified");
    // Without a paired PIN pad, debit and both EBT classes are dropped; spectrum_pin refuses to
    // run in that case as well. A mask of 31 becomes 17, leaving credit and gift.
    if (!spectrum_pinpad_paired(dev))
        classes &= ~uint32_t(2 | 4 | 8);
    // Falls back to credit when no known class is left. For example, a mask of 2 without a paired
    // pad becomes 0 and then 1. This also guarantees at least one entry below.
    if (!(classes & 31))
        classes = 1;
    std::vector<std::string> texts, values;
    for (const auto &c : kClasses) {
        if (!(classes & c.cls))
            continue;
        const char *t = KD_msg_to_string(dev->language, c.prompt);
        texts.push_back(t ? t : c.name);
        values.push_back(std::to_string(c.cls));
    }
    // A single class needs no question, so the result is stored and the machine ends before the
    // menu state. That is why this case works with no PIN pad connected, while a real choice fails
    // in menu_timer.
    if (texts.size() == 1) {
        dev_log(dev, KD_LOG_INFO, "selected cardclass: %s", class_name(std::stoul(values[0])));
        K_hash_dict_insert(dev->result_dict, "cardclass", values[0].c_str());
        return SM_DONE;
    }
    for (const std::string &t : texts)
        dev_log(dev, KD_LOG_DEBUG, "Adding cardclass menu entry '%s'", t.c_str());
    // Both lists are filled in the same loop, so an index chosen from the texts picks the matching
    // class from the values.
    set_list_param(dev, SP_MENU_TEXTS, texts);
    set_list_param(dev, SP_MENU_VALUES, values);
    return SM_NEXT;
}

// Maps the menu index back to a class value and checks it again before reporting it, since both
// come from stored parameters.
int cc_result(void *data, uint32_t *)
{
    KD_t *dev = D(data);
    if (!op_param_has(dev, SP_MENU_SEL))
        return idtech_fail(dev, KD_RESULT_GENERICFAIL, "final menu index selection missing");
    if (!op_param_has(dev, SP_MENU_VALUES))
        return idtech_fail(dev, KD_RESULT_GENERICFAIL, "menu cardclass entry list missing");
    const std::vector<std::string> values = list_param(dev, SP_MENU_VALUES);
    const uint64_t sel = op_param_u64(dev, SP_MENU_SEL, 0);
    if (sel >= values.size())
        return idtech_fail(dev, KD_RESULT_GENERICFAIL, "selected index out of bounds (menu entry list corrupted?)");
    const unsigned long v = std::stoul(values[sel]);
    // Accepts exactly one of the five class bits. v & (v - 1) clears the lowest set bit: 4 & 3 is
    // 0 and passes, while 6 & 5 is 4 and is refused.
    if (v == 0 || v >= 32 || (v & (v - 1)))
        return idtech_fail(dev, KD_RESULT_GENERICFAIL, "invalid cardclass selected (menu entry list corrupted?)");
    dev_log(dev, KD_LOG_INFO, "selected cardclass: %s", class_name(v));
    K_hash_dict_insert(dev->result_dict, "cardclass", values[sel].c_str());
    return SM_NEXT;
}

// ---- amount menu

int am_entries(void *data, uint32_t *)
{
    KD_t *dev = D(data);
    if (!op_param_has(dev, SP_AMOUNT_TYPE))
        return idtech_fail(dev, KD_RESULT_INVALIDUSE, "No amount selection type specified");
    // An amount list that was null or empty in spectrum_select_amount is never stored, so it shows
    // up here as an empty list and fails the operation.
    const std::vector<std::string> amounts = list_param(dev, SP_AMOUNTS);
    if (amounts.empty())
        return idtech_fail(dev, KD_RESULT_INVALIDUSE, "No amount list specified");
    const uint64_t type = op_param_u64(dev, SP_AMOUNT_TYPE, 0);
    if (type != KD_AMOUNT_TIP && type != KD_AMOUNT_CASHBACK)
        return idtech_fail(dev, KD_RESULT_FUNCNOTSUPPORTED,
                           "Invalid amount selection type (only cashback or tip allowed)");
    std::vector<std::string> texts;
    // One text per amount in the same order, so am_result can use the menu index on the amounts
    // directly. An entry reads "TIP: 15 %" or "CASHBACK: $20". menu_build cuts entries to 18
    // characters, which leaves room for 7 digits after "CASHBACK: $".
    for (const std::string &a : amounts)
        texts.push_back(type == KD_AMOUNT_TIP ? "TIP: " + a + " %" : "CASHBACK: $" + a);
    set_list_param(dev, SP_MENU_TEXTS, texts);
    return SM_NEXT;
}

// Takes the chosen amount from the plain amounts list rather than parsing it out of the menu text.
int am_result(void *data, uint32_t *)
{
    KD_t *dev = D(data);
    if (!op_param_has(dev, SP_MENU_SEL))
        return idtech_fail(dev, KD_RESULT_GENERICFAIL, "final menu index selection missing");
    if (!op_param_has(dev, SP_AMOUNT_TYPE))
        return idtech_fail(dev, KD_RESULT_INVALIDUSE, "amount selection type specified");
    if (!op_param_has(dev, SP_AMOUNTS))
        return idtech_fail(dev, KD_RESULT_GENERICFAIL, "amounts list missing");
    const std::vector<std::string> amounts = list_param(dev, SP_AMOUNTS);
    const uint64_t sel = op_param_u64(dev, SP_MENU_SEL, 0);
    if (sel >= amounts.size())
        return idtech_fail(dev, KD_RESULT_GENERICFAIL, "selected index out of bounds (amounts list corrupted?)");
    // am_entries let only tip and cashback through, so the other branch is cashback. A tip is
    // reported as the percentage itself, not as a sum of money.
    if (op_param_u64(dev, SP_AMOUNT_TYPE, 0) == KD_AMOUNT_TIP) {
        K_hash_dict_insert(dev->result_dict, "percent", amounts[sel].c_str());
    } else {
        // The menu offers whole dollars; the caller gets cents, as from
        // every other driver.
        const uint64_t dollars = std::stoull(amounts[sel]);
        // For example, a choice of 20 is reported as "2000".
        K_hash_dict_insert(dev->result_dict, "amount", std::to_string(dollars * 100).c_str());
    }
    return SM_NEXT;
}

// ---- confirmation

// The confirmation's states: a key other than Enter or Cancel listens again.
enum { CF_TIMER = 0, CF_PASSTHROUGH_ON, CF_BEEP, CF_PROMPT, CF_LINES, CF_PAUSE, CF_LISTEN, CF_WAIT };

int cf_timer(void *data, uint32_t *)
{
    KD_t *dev = D(data);
    if (!spectrum_pinpad_connected(dev))
        return idtech_fail(dev, KD_RESULT_FUNCNOTSUPPORTED, "can't request user confirmation, no pinpad connected");
    // A fixed limit of ten minutes for the whole confirmation. The loop back from cf_wait starts
    // after this state, so key presses don't extend it.
    K_event_timer_reset(R(data)->overall_timer, 600000);
    return SM_NEXT;
}

// Puts the message on up to three lines and keeps the fourth for the two key labels.
int cf_prompt(void *data, uint32_t *)
{
    KD_t *dev = D(data);
    const char *text = op_param_str(dev, SP_CONFIRM_TEXT);
    if (!spectrum_set_lines(dev, text, 3, true))
        return idtech_fail(dev, KD_RESULT_INVALIDUSE, "Confirmation message (\"%s\") is empty or doesn't fit on screen",
                           text ? text : "");
    const std::string left = std::string("F1-") + KD_msg_to_string(dev->language, 12);
    const std::string right = std::string(KD_msg_to_string(dev->language, 13)) + "-F3";
    // Requires at least one blank between the labels, and keeps the unsigned subtraction below
    // from wrapping. Labels of 3 and 2 characters give 6 + 5 = 11, so 9 blanks fill the line to
    // 20.
    if (left.size() + right.size() >= 20)
        return idtech_fail(dev, KD_RESULT_INVALIDUSE, "Confirmation prompt doesn't fit on screen");
    op_param_set_str(dev, SP_LINE0 + 3, left + std::string(20 - left.size() - right.size(), ' ') + right);
    return SM_NEXT;
}

// Works like menu_wait, but with no selection to carry along: the first deciding key ends the
// state and later frames stay in the queue. Clear cancels here, whereas in the menu it returns to
// the first entry.
int cf_wait(void *data, uint32_t *next)
{
    KD_t *dev = D(data);
    spectrum_data_t *d = R(data);
    bool key = false;
    while (K_parser_t *f = idtech_frame_take(dev)) {
        const int cls = spectrum_classify_message(f);
        K_parser_destroy(f);
        if (key || spectrum_is_key_event(cls)) {
            key = true;
            op_param_remove(dev, SP_LISTENING);
        }
        const char *name = spectrum_key_name(cls);
        switch (cls) {
        case SP_KEY_F1:
        case SP_KEY_ENTER:
        case SP_KEY_F3: {
            // Answering no is still a successful operation: the machine ends with "confirmed" set
            // to "no". Only Cancel, Clear and the time-out make it fail.
            const bool yes = cls != SP_KEY_F3;
            dev_log(dev, KD_LOG_INFO, yes ? "Received %s press (\"yes\")" : "Received %s press (\"no\")", name);
            K_hash_dict_insert(dev->result_dict, "confirmed", yes ? "yes" : "no");
            K_event_timer_stop(d->overall_timer);
            return SM_DONE;
        }
        case SP_KEY_CANCEL:
        case SP_KEY_CLEAR:
            dev_log(dev, KD_LOG_INFO, "Received %s press (\"cancel\")", name);
            K_event_timer_stop(d->overall_timer);
            return idtech_fail(dev, KD_RESULT_CANCEL, "Canceled");
        case SP_MSG_OTHER:
            dev_log(dev, KD_LOG_WARN, "Unexpected message received while waiting for button press");
            break;
        case SP_MSG_PRESS_HEADER:
            dev_log(dev, KD_LOG_DEBUG, "Button press header received (<ACK><W><F><P>)");
            break;
        case SP_MSG_KEY_TIMEOUT:
            dev_log(dev, KD_LOG_DEBUG, "Button press timeout received, restarting fkey listening.");
            break;
        default:
            dev_log(dev, KD_LOG_DEBUG, "Ignoring button press (\"%s\")", name);
            break;
        }
    }
    // Reached only when no waiting frame decided the question, so an answer that is already there
    // beats the time-out.
    if (!K_event_timer_get_status(d->overall_timer)) {
        dev_log(dev, KD_LOG_INFO, "TIME OUT!");
        return idtech_fail(dev, KD_RESULT_TIMEOUT, "timeout");
    }
    if (!key)
        return SM_WAIT;
    *next = CF_PAUSE;
    // The prompt on the screen hasn't changed, so the machine resumes at the pause before
    // listening and doesn't draw it again.
    return SM_NEXT;
}

// ---- PIN entry

int pin_request(void *data, uint32_t *)
{
    KD_t *dev = D(data);
    // Languages other than Spanish and French use the last code.
    const char *lang = dev->language == KD_LANG_ES ? "4553" : dev->language == KD_LANG_FR ? "4652" : "454E";
    std::string body = std::string("0101") + "02009600" + "02001400" + "0200" + lang;
    // Sent without resends and with a limit of 150000 ms, which has to cover the time the card
    // holder takes to type.
    return spectrum_send_ex(dev, "7646AE", body.c_str(), 0, 0, 150000);
}

// Reads the ACK and the PIN result from one frame. Unless the ACK check returns SM_NEXT, its
// result is passed on unparsed. The checks below consume the frame as they go, so their order is
// the layout of the reply: header, two skipped bytes, mode, KSN, PIN block.
int pin_receive(void *data, uint32_t *)
{
    KD_t *dev = D(data);
    const char *n = "receive pin response";
    K_parser_t *f = spectrum_take_response(dev, nullptr);
    int rc = idtech_check_ack(f, dev, n, spectrum_messenger(dev));
    if (rc == SM_NEXT) {
        uint8_t mode = 0;
        uint16_t len = 0;
        std::vector<uint8_t> ksn, block;
        // Reads a field with a two-byte length, low byte first: 0A 00 announces 10 bytes. An empty
        // field counts as missing, and the length is compared with what is left in the frame
        // before the vector is sized from it.
        auto read_field = [&](std::vector<uint8_t> &out) {
            if (!idtech_read_u16le(f, &len) || len == 0 || K_parser_remaining(f) < len)
                return false;
            out.resize(len);
            K_parser_read_bytes(f, out.data(), len);
            return true;
        };
        if (!spectrum_check_header(f, 0x67, 0xAE) || K_parser_skip(f, 2) != K_OK)
            rc = idtech_fail(dev, KD_RESULT_DEVICE_ERROR, "%s failed: unexpected/malformed response message header", n);
        else if (K_parser_read_byte(f, &mode) != K_OK)
            rc = idtech_fail(dev, KD_RESULT_DEVICE_ERROR, "%s failed: no mode byte", n);
        else if (mode > 1)
            rc = idtech_fail(dev, KD_RESULT_DEVICE_ERROR, "%s failed: invalid mode byte", n);
        else if (mode == 0)
            rc = idtech_fail(dev, KD_RESULT_CANCEL, "Cancelled");
        else if (!read_field(ksn))
            rc = idtech_fail(dev, KD_RESULT_DEVICE_ERROR, "%s failed: KSN missing", n);
        else if (!read_field(block))
            rc = idtech_fail(dev, KD_RESULT_DEVICE_ERROR, "%s failed: PIN block missing", n);
        else {
            // Both fields are returned as hexadecimal text built in the same buffer. Without the
            // clear in between, the PIN block's text would begin with the KSN.
            K_buf_t *b = K_buf_create(64);
            K_buf_add_hex(b, ksn.data(), ksn.size(), 1);
            K_hash_dict_insert(dev->result_dict, "ksn", K_buf_str(b));
            K_buf_clear(b);
            K_buf_add_hex(b, block.data(), block.size(), 1);
            K_hash_dict_insert(dev->result_dict, "pin", K_buf_str(b));
            K_buf_destroy(b);
        }
    }
    K_parser_destroy(f);
    // While the answer is still due, the timers must keep running, as they bound the wait. Any
    // other outcome, success or failure, stops them.
    if (rc != SM_WAIT)
        spectrum_stop_timers(dev);
    return rc;
}

// Tells the reader to give up the PIN request only when the operation was cancelled. For any other
// reason it ends the clean-up at once, so the state that waits for the ACK isn't entered.
int pin_cancel_request(void *data, int reason, uint32_t *)
{
    if (reason != SM_REASON_CANCEL)
        return SM_DONE;
    return spectrum_send(D(data), "7646AE", "00");
}

// Takes the ACK of the cancel command so that it isn't left over for the next operation.
int pin_cancel_receive(void *data, int, uint32_t *)
{
    return spectrum_recv_ack(D(data), 0x67, 0xAE, "receive pin cancel ack", nullptr, 0, nullptr);
}

} // namespace

// ------------------------------------------------------------ slots

int spectrum_confirm(KD_t *dev, const char *text)
{
    // All refusals come before the parameters are cleared, so a refused call leaves the stored
    // ones as they were.
    if (!spectrum_data(dev))
        return KD_RESULT_INVALIDUSE;
    if (!text || !*text)
        return KD_RESULT_INVALIDUSE;
    if (!spectrum_pinpad_connected(dev))
        return KD_RESULT_FUNCNOTSUPPORTED;
    if (spectrum_payment_active(dev))
        return KD_RESULT_CANNOTRUN;
    // Clearing has to come before the text is stored, or cf_prompt would find no message.
    spectrum_op_params_clear(dev, true);
    op_param_set_str(dev, SP_CONFIRM_TEXT, text);
    // The clean-up is attached to the passthrough state and runs on success as well, so the screen
    // is cleared and passthrough switched off after a yes or no too.
    return op_install(
        dev, idtech_guard, spectrum_machine(
                 "request user confirmation",
                 {sp_st(CF_TIMER, "Starting confirmation timer", cf_timer),
                  sp_sub(CF_PASSTHROUGH_ON, "Enable pinpad command passthrough", spectrum_passthrough_on_sm, nullptr, nullptr,
                         interaction_cleanup),
                  sp_sub(CF_BEEP, "Playing one beep", +[] { return spectrum_single_beep_sm(false); }),
                  sp_st(CF_PROMPT, "Displaying confirmation prompt message", cf_prompt),
                  sp_sub(CF_LINES, "Displaying confirmation lines", +[] { return spectrum_display_sm(false); }),
                  sp_sub(CF_PAUSE, "Delaying until device ready to start listening", spectrum_fkey_pause_sm),
                  sp_sub(CF_LISTEN, "Start listening for function key", spectrum_start_listening_sm),
                  sp_st(CF_WAIT, "Waiting for function key press", cf_wait)},
                 K_SM_FLAG_CLEANUP_ON_DONE));
}

// Doesn't ask for a PIN pad up front, because a request that comes down to one class is answered
// without it. An empty mask isn't refused here either; it fails in cc_entries once the machine
// runs.
int spectrum_cardclass(KD_t *dev, uint32_t classes)
{
    if (!spectrum_data(dev))
        return KD_RESULT_INVALIDUSE;
    if (spectrum_payment_active(dev))
        return KD_RESULT_CANNOTRUN;
    spectrum_op_params_clear(dev, true);
    op_param_set_u64(dev, SP_CARDCLASSES, classes);
    return op_install(dev, idtech_guard, spectrum_machine("request user selection from card class menu",
                                            {sp_st(0, "create menu entries", cc_entries),
                                             sp_sub(1, "display menu and get user selection", menu_sm),
                                             sp_st(2, "handle user cardclass selection result", cc_result)}));
}

int spectrum_select_amount(KD_t *dev, uint32_t amount_type, uint32_t txn_type, uint64_t amount,
                           const K_list_u64_t *amounts, uint32_t)
{
    if (!spectrum_data(dev))
        return KD_RESULT_INVALIDUSE;
    if (spectrum_payment_active(dev))
        return KD_RESULT_CANNOTRUN;
    spectrum_op_params_clear(dev, true);
    op_param_set_u64(dev, SP_AMOUNT_TYPE, amount_type);
    op_param_set_u64(dev, SP_TXN_TYPE, txn_type);
    op_param_set_u64(dev, SP_AMOUNT, amount);
    std::vector<std::string> values;
    // A null list adds no values. The amounts are kept as decimal text, which am_entries puts into
    // the menu and am_result converts back.
    for (size_t i = 0; amounts && i < K_list_u64_count(amounts); ++i)
        values.push_back(std::to_string(K_list_u64_get(amounts, i)));
    if (!values.empty())
        set_list_param(dev, SP_AMOUNTS, values);
    return op_install(dev, idtech_guard, spectrum_machine("request user selection from cashback/tip menu",
                                            {sp_st(0, "create menu entries", am_entries),
                                             sp_sub(1, "display menu and get user selection", menu_sm),
                                             sp_st(2, "handle user cashback/top selection result", am_result)}));
}

namespace {

// Belongs to the first state of spectrum_pin's machine. The send must come first, since the second
// state only waits for its answer.
K_state_machine_t *pin_cleanup()
{
    return spectrum_machine("Cleanup pin request",
                            {sp_cst(0, "Cancelling PIN request (cleanup)", pin_cancel_request),
                             sp_cst(1, "Receiving cancel PIN ack (cleanup)", pin_cancel_receive)});
}

} // namespace

int spectrum_pin(KD_t *dev, const char *, uint32_t key_type)
{
    if (!spectrum_data(dev))
        return KD_RESULT_INVALIDUSE;
    if (spectrum_payment_active(dev))
        return KD_RESULT_CANNOTRUN;
    // Only DUKPT keys are supported, and the pad must be paired, not merely connected as for a
    // confirmation.
    if (key_type != KD_PIN_KEY_DUKPT || !spectrum_pinpad_paired(dev))
        return KD_RESULT_FUNCNOTSUPPORTED;
    spectrum_op_params_clear(dev, true);
    // The PIN request goes out as a reader command, so unlike the menus this machine has no
    // passthrough states.
    return op_install(dev, idtech_guard, spectrum_machine("request user pin entry",
                                            {sp_st(0, "Requesting pin from user", pin_request, pin_cleanup),
                                             sp_st(1, "Receiving pin from user", pin_receive)}));
}

int spectrum_display_string(KD_t *dev, const char *text)
{
    if (!spectrum_data(dev))
        return KD_RESULT_INVALIDUSE;
    if (spectrum_payment_active(dev))
        return KD_RESULT_CANNOTRUN;
    // Must come before spectrum_set_lines, which writes the display lines into these parameters.
    spectrum_op_params_clear(dev, false);
    // All four lines are open to the text, as no key labels are needed. When no line could be
    // written, because the text is empty or doesn't fit, the screen is cleared instead of the call
    // failing. Both machines are built in their standalone form, since no surrounding machine
    // handles passthrough for them.
    if (spectrum_set_lines(dev, text, 4, true))
        return op_install(dev, idtech_guard, spectrum_display_sm(true));
    return op_install(dev, idtech_guard, spectrum_clear_display_sm(true));
}
