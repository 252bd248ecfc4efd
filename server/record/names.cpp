// Lookups over the request protocol's name tables.
#include "pravine/names.h"

#include <string>
#include <string_view>

#include "kstd/common.h"
#include "kstd/str.h"

namespace {

// Translates between the protocol's words and their numeric values by scanning the name tables
// from the first row on. Tables that pair a name with a value go through find_name and find_value,
// while index_of serves those where the position is the value. The functions below choose the
// table and decide what a miss returns: 0, -1, null or a default. Names compare ignoring case.
// Lookups return pointers into the tables, which must not be freed, but flowflags_to_str and
// card_type_name return a new string that the caller must free.
const name_row_t *find_name(const name_row_t *rows, size_t count, std::string_view name)
{
    if (name.empty())
        return nullptr;
    for (size_t i = 0; i < count; i++) {
        std::string_view n = rows[i].name;
        // The size test makes the match whole: without it "passthroughmac" would match the earlier
        // row "passthrough". The length-bound compare is needed because name may be a slice of a
        // longer list, with no terminator after it.
        if (n.size() == name.size() && K_str_nicmp(n.data(), name.data(), n.size()) == 0)
            return &rows[i];
    }
    return nullptr;
}

const char *find_value(const name_row_t *rows, size_t count, uint32_t value)
{
    for (size_t i = 0; i < count; i++)
        if (rows[i].value == value)
            return rows[i].name;
    return nullptr;
}

int index_of(const char *const *names, size_t count, const char *name)
{
    if (!name || !*name)
        return -1;
    // Null entries are skipped and the lowest index wins, so "FAILURE", which stands at 0 and 22
    // in the error code table, gives 0.
    for (size_t i = 0; i < count; i++)
        if (names[i] && K_str_icmp(names[i], name) == 0)
            return static_cast<int>(i);
    return -1;
}

// Or of the bits of the names of a "|"-list; unknown names are skipped.
uint32_t list_bits(const name_row_t *rows, size_t count, const char *text)
{
    uint32_t bits = 0;
    std::string_view rest = text ? text : "";
    while (!rest.empty()) {
        size_t bar = rest.find('|');
        if (const name_row_t *r = find_name(rows, count, rest.substr(0, bar)))
            bits |= r->value;
        if (bar == std::string_view::npos)
            break;
        rest.remove_prefix(bar + 1);
    }
    return bits;
}

// v & (v - 1) clears the lowest set bit, so zero is left only when there was one bit: 8 & 7 is 0
// and passes, 12 & 11 is 8 and fails.
bool is_single_bit(uint32_t v) { return v && !(v & (v - 1)); }

} // namespace

extern "C" {

uint32_t action_from_name(const char *name)
{
    const name_row_t *r = find_name(action_rows, action_row_count, name ? name : "");
    return r ? r->value : 0;
}

const char *action_name(uint32_t action)
{
    return is_single_bit(action) ? find_value(action_rows, action_row_count, action) : nullptr;
}

uint32_t flag_from_name(const char *name)
{
    const name_row_t *r = find_name(flag_rows, flag_row_count, name ? name : "");
    return r ? r->value : 0;
}

const char *flag_name(uint32_t flag) { return is_single_bit(flag) ? find_value(flag_rows, flag_row_count, flag) : nullptr; }

// Strict where list_bits is lenient: one unknown or empty item refuses the whole text, so "key|"
// fails on the empty name after the bar. A refusal returns 0 and writes the name to err if there
// is room; empty text is valid and gives FLAGS_NONE.
uint32_t flags_parse(const char *text, char *err, size_t errlen)
{
    if (err && errlen)
        err[0] = 0;
    if (!text || !*text)
        return FLAGS_NONE;
    uint32_t bits = 0;
    std::string_view rest = text;
    for (;;) {
        size_t bar = rest.find('|');
        std::string_view name = rest.substr(0, bar);
        const name_row_t *r = find_name(flag_rows, flag_row_count, name);
        if (!r) {
            if (err && errlen)
                K_snprintf(err, errlen, "unrecognized flag: %s", std::string(name).c_str());
            return 0;
        }
        bits |= r->value;
        if (bar == std::string_view::npos)
            break;
        rest.remove_prefix(bar + 1);
    }
    return bits ? bits : static_cast<uint32_t>(FLAGS_NONE);
}

const char *errorcode_name(uint32_t value) { return value < errorcode_name_count ? errorcode_names[value] : nullptr; }

int errorcode_from_name(const char *name) { return index_of(errorcode_names, errorcode_name_count, name); }

const char *errorcode_text(uint32_t value)
{
    for (size_t i = 0; i < errorcode_text_row_count; i++)
        if (errorcode_text_rows[i].value == value)
            return errorcode_text_rows[i].text;
    return nullptr;
}

// A value past the table reads as entry 0, "WORKING", so the result is never null, unlike
// errorcode_name.
const char *status_name(uint32_t value) { return value < status_name_count ? status_names[value] : status_names[0]; }

int status_from_name(const char *name) { return index_of(status_names, status_name_count, name); }

const char *represent_name(uint32_t value) { return value < represent_name_count ? represent_names[value] : nullptr; }

int represent_from_name(const char *name) { return index_of(represent_names, represent_name_count, name); }

// The mask must equal a row's mask exactly; an empty mask or one with further bits gets the
// general STATUS_CARD.
uint32_t entry_mask_status(uint32_t mask)
{
    for (size_t i = 0; i < card_prompt_row_count; i++)
        if (card_prompt_rows[i].mask == mask)
            return card_prompt_rows[i].status;
    return STATUS_CARD;
}

const char *status_prompt_text(uint32_t status)
{
    for (size_t i = 0; i < card_prompt_row_count; i++)
        if (card_prompt_rows[i].status == status)
            return card_prompt_rows[i].text;
    return "Working...";
}

const char *cardclass_name(uint32_t bits)
{
    if (bits == 0)
        return "UNKNOWN";
    // An undetermined class has no name, whatever else is set beside it.
    if (bits & CARDCLASS_UNDETERMINED)
        return nullptr;
    // The order of the tests is the precedence when several bits are set: credit with debit gives
    // "CREDIT".
    if (bits & CARDCLASS_CREDIT)
        return "CREDIT";
    if (bits & (CARDCLASS_DEBIT | CARDCLASS_OTHERDEBIT))
        return "DEBIT";
    if (bits & CARDCLASS_EBTFS)
        return "EBTFS";
    if (bits & CARDCLASS_EBTCB)
        return "EBTCB";
    if (bits & CARDCLASS_GIFT)
        return "GIFT";
    if (bits & CARDCLASS_INTERAC)
        return "INTERAC";
    return nullptr;
}

char *flowflags_to_str(uint32_t bits)
{
    std::string s;
    if (bits & FLOWFLAG_SIGCAPTURED)
        s += "SIGCAPTURED";
    if (bits & FLOWFLAG_REVERSED)
        s += s.empty() ? "REVERSED" : "|REVERSED";
    return s.empty() ? nullptr : K_strdup(s.c_str());
}

uint32_t language_from_text(const char *text)
{
    if (K_str_icmp(text ? text : "", "fr") == 0)
        return LANGUAGE_FR;
    if (K_str_icmp(text ? text : "", "es") == 0)
        return LANGUAGE_ES;
    return LANGUAGE_EN;
}

// Takes the first non-empty text of reply, server and record, then lets the class bits complete
// it. With the debit bit "VISA" becomes "VISADEBIT", while "Visa Debit" already ends in the word
// and stays as it is. With no text the class alone names the card, or the result is null.
char *card_type_name(const char *reply_cardtype, const char *server_cardtype, const char *record_cardtype,
                     uint32_t card_class)
{
    const char *text = reply_cardtype && *reply_cardtype     ? reply_cardtype
                       : server_cardtype && *server_cardtype ? server_cardtype
                       : record_cardtype                     ? record_cardtype
                                                             : "";
    if (*text && K_str_iendswith(text, "debit"))
        return K_strdup(text);
    if (card_class & CARDCLASS_DEBIT)
        return K_str_printf("%sDEBIT", text);
    if (!*text) {
        if (card_class & CARDCLASS_OTHERDEBIT)
            return K_strdup("OTHERDEBIT");
        if (card_class & CARDCLASS_GIFT)
            return K_strdup("GIFT");
        if (card_class & CARDCLASS_INTERAC)
            return K_strdup("INTERAC");
        if (card_class & (CARDCLASS_EBTFS | CARDCLASS_EBTCB))
            return K_strdup("EBT");
        return nullptr;
    }
    return K_strdup(text);
}

int action_cancelable(uint32_t action, int canceling)
{
    // Once a cancel is under way a further one is refused, whatever the action.
    if (canceling)
        return 0;
    const uint32_t cancelable = ACTION_TXNREQUEST | ACTION_TXNSTART | ACTION_TXNFINISH | ACTION_CARDREQUEST |
                                ACTION_PASSTHROUGH | ACTION_PASSTHROUGHMAC | ACTION_DEVICELOAD | ACTION_DEVICEINFO |
                                ACTION_DEVICEUPLOAD | ACTION_DEVICEPRINT | ACTION_DEVICEREBOOT | ACTION_REQSIGNATURE |
                                ACTION_REQCONFIRM | ACTION_REQINPUT;
    // A combination of actions is refused even if each of its bits could be canceled alone.
    return is_single_bit(action) && (action & cancelable) ? 1 : 0;
}

uint32_t serial_quirks_parse(const char *text) { return list_bits(serial_quirk_rows, serial_quirk_row_count, text); }

uint32_t gui_mode_parse(const char *text) { return list_bits(gui_mode_rows, gui_mode_row_count, text); }

} // extern "C"

