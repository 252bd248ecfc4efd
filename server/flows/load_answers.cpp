// The payment server's device-loading answers read into an EMV load object.
//
// Invariant: an answer is read into a scratch object and merged into the
// caller's only when every row passed its checks, so a refused answer
// leaves the caller's object untouched.
#include "pravine/load_answers.h"

#include <cstring>
#include <memory>
#include <string>

#include "kstd/common.h"
#include "kstd/csv.h"
#include "kstd/str.h"

namespace {

// The forms a value may take.
enum kind {
    TEXT,    // printable ASCII
    HEX,     // hexadecimal digits
    DIGITS,  // decimal digits
    AMOUNT,  // decimal units, optionally "." and one or two decimals
    FLAG,    // a short truth word ("yes", "no", "1", "true"...)
    HEXLIST, // hexadecimal numbers separated by "|"
};

struct rule {
    const char *name; // column or key
    uint64_t id;      // KD_emvfield_t
    kind k;
    size_t min, max;  // length of the text
};

// One row per column, easy to set beside the terminal's field sizes: TACs
// are five bytes, terminal capabilities three, additional capabilities
// five, data object lists at most 252 bytes' worth of hex.
const rule kAidColumns[] = {
    {"description", KD_EMVFIELD_DESCRIPTION, TEXT, 1, 64},
    {"aid_version", KD_EMVFIELD_AID_VERSION, HEX, 1, 16},
    {"partial_matching", KD_EMVFIELD_PARTIAL_MATCHING, FLAG, 1, 8},
};

const rule kCardColumns[] = {
    {"offline_floor_limit", KD_EMVFIELD_OFFLINE_FLOOR_LIMIT, AMOUNT, 1, 16},
    {"threshold_value_biased", KD_EMVFIELD_THRESHOLD_VALUE_BIASED, AMOUNT, 1, 16},
    {"max_percent_biased", KD_EMVFIELD_MAX_PERCENT_BIASED, DIGITS, 1, 2},
    {"target_percent_random", KD_EMVFIELD_TARGET_PERCENT_RANDOM, DIGITS, 1, 2},
    {"tac_default", KD_EMVFIELD_TAC_DEFAULT, HEX, 10, 10},
    {"tac_deny", KD_EMVFIELD_TAC_DENY, HEX, 10, 10},
    {"tac_online", KD_EMVFIELD_TAC_ONLINE, HEX, 10, 10},
    {"default_ddol", KD_EMVFIELD_DEFAULT_DDOL, HEX, 1, 504},
    {"default_tdol", KD_EMVFIELD_DEFAULT_TDOL, HEX, 1, 504},
    {"term_ctls_rcpt_req", KD_EMVFIELD_TERM_CTLS_RCPT_REQ, TEXT, 1, 32},
    {"term_option_status", KD_EMVFIELD_TERM_OPTION_STATUS, TEXT, 1, 32},
    {"term_trans_info", KD_EMVFIELD_TERM_TRANS_INFO, HEX, 1, 16},
    {"merch_type_ind", KD_EMVFIELD_MERCH_TYPE_IND, TEXT, 1, 16},
    {"ctls_floor_limit", KD_EMVFIELD_CTLS_FLOOR_LIMIT, AMOUNT, 1, 16},
    {"ctls_nocvm_limit", KD_EMVFIELD_CTLS_NOCVM_LIMIT, AMOUNT, 1, 16},
    {"ctls_msr_aid_version", KD_EMVFIELD_CTLS_MSR_AID_VERSION, HEX, 1, 32},
    {"ctls_aid_version_list", KD_EMVFIELD_CTLS_AID_VERSION_LIST, HEXLIST, 1, 256},
    {"ctls_default_udol", KD_EMVFIELD_CTLS_DEFAULT_UDOL, HEX, 1, 504},
    {"termcaps", KD_EMVFIELD_TERMCAPS, HEX, 6, 6},
    {"pinbypass_allowed", KD_EMVFIELD_PINBYPASS_ALLOWED, FLAG, 1, 8},
};

const rule kTermKeys[] = {
    {"countrycode", KD_EMVFIELD_COUNTRYCODE, DIGITS, 1, 4},
    {"currencycode", KD_EMVFIELD_CURRENCYCODE, DIGITS, 1, 4},
    {"currencyexp", KD_EMVFIELD_CURRENCYEXP, DIGITS, 1, 2},
    {"termcaps", KD_EMVFIELD_TERMCAPS, HEX, 6, 6},
    {"addltermcaps", KD_EMVFIELD_ADDLTERMCAPS, HEX, 10, 10},
    {"termtype", KD_EMVFIELD_TERMTYPE, DIGITS, 2, 2},
    {"loa_id", KD_EMVFIELD_LOA_ID, TEXT, 1, 32},
};

// Keys of rows: a RID is five bytes, an AID five to sixteen.
const rule kRid = {"rid", 0, HEX, 10, 10};
const rule kCapkIndex = {"key_index", 0, HEX, 2, 2};
const rule kModulus = {"modulus", 0, HEX, 2, 496};
const rule kExponent = {"exponent", 0, HEX, 2, 6};
const rule kChecksum = {"checksum", 0, HEX, 40, 40};
const rule kAid = {"aid", 0, HEX, 10, 32};
const rule kRidOrAid = {"rid_or_aid", 0, HEX, 10, 32};
const rule kIsContactless = {"is_contactless", 0, FLAG, 1, 8};

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_print(char c) { return c >= 0x20 && c <= 0x7e; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Why value does not have the rule's form; NULL when it has.
const char *form_fault(const rule &r, const char *value, size_t len)
{
    if (std::strlen(value) != len)
        return "holds a NUL byte";
    for (size_t i = 0; i < len; i++)
        if (!is_print(value[i]))
            return "holds control characters";
    if (len < r.min || len > r.max)
        return "has a length out of range";
    switch (r.k) {
    case TEXT:
        if (value[0] == ' ' || value[len - 1] == ' ')
            return "has blanks at its ends";
        return nullptr;
    case HEX:
        for (size_t i = 0; i < len; i++)
            if (!is_hex(value[i]))
                return "is not hexadecimal";
        return nullptr;
    case DIGITS:
        for (size_t i = 0; i < len; i++)
            if (!is_digit(value[i]))
                return "is not a number";
        return nullptr;
    case FLAG:
        for (size_t i = 0; i < len; i++)
            if (!is_alnum(value[i]))
                return "is not a yes/no value";
        return nullptr;
    case AMOUNT: {
        size_t units = 0, decimals = 0;
        bool dot = false;
        for (size_t i = 0; i < len; i++) {
            if (value[i] == '.' && !dot) {
                dot = true;
            } else if (!is_digit(value[i])) {
                return "is not an amount";
            } else if (dot) {
                decimals++;
            } else {
                units++;
            }
        }
        if (units == 0 || units > 12 || decimals > 2 || (dot && decimals == 0))
            return "is not an amount";
        return nullptr;
    }
    case HEXLIST: {
        size_t run = 0;
        for (size_t i = 0; i <= len; i++) {
            if (i == len || value[i] == '|') {
                if (run == 0)
                    return "is not a list of hexadecimal numbers";
                run = 0;
            } else if (!is_hex(value[i])) {
                return "is not a list of hexadecimal numbers";
            } else {
                run++;
            }
        }
        return nullptr;
    }
    }
    return nullptr;
}

struct load_free {
    void operator()(KD_load_t *l) const { KD_load_destroy(l); }
};
using load_ptr = std::unique_ptr<KD_load_t, load_free>;

struct csv_free {
    void operator()(K_csv_t *t) const { K_csv_destroy(t); }
};
using csv_ptr = std::unique_ptr<K_csv_t, csv_free>;

// A table of an answer: NULL with the reason in err when the text is not
// CSV or lacks a required column.
csv_ptr parse_table(const char *what, const char *csv, size_t len, const rule *const *required, size_t nrequired,
                    char *err, size_t errlen)
{
    K_csv_t *t = nullptr;
    char why[160] = "";
    if (K_csv_parse_ex(csv ? csv : "", csv ? len : 0, ',', '"', K_CSV_HEADER, &t, why, sizeof why) != K_OK) {
        if (err && errlen)
            K_snprintf(err, errlen, "Invalid %s data: %s", what, why);
        return nullptr;
    }
    csv_ptr table(t);
    for (size_t i = 0; i < nrequired; i++)
        if (K_csv_column(t, required[i]->name) < 0) {
            if (err && errlen)
                K_snprintf(err, errlen, "Invalid %s data: no column %s", what, required[i]->name);
            return nullptr;
        }
    return table;
}

// The cell of a row by column name; NULL when the column is absent, empty
// text when the row is short.
const char *cell(const K_csv_t *t, size_t row, const char *name, size_t *len)
{
    const long long col = K_csv_column(t, name);
    *len = 0;
    if (col < 0)
        return nullptr;
    const char *v = K_csv_cell_len(t, row, static_cast<size_t>(col), len);
    if (!v) {
        *len = 0;
        return "";
    }
    return v;
}

// Checks a required cell: non-empty and of its form.
bool required_ok(const char *what, const K_csv_t *t, size_t row, const rule &r, char *err, size_t errlen)
{
    size_t len = 0;
    const char *v = cell(t, row, r.name, &len);
    const char *fault = !v || len == 0 ? "is empty" : form_fault(r, v, len);
    if (!fault)
        return true;
    if (err && errlen)
        K_snprintf(err, errlen, "Invalid %s row %zu: %s %s", what, row + 1, r.name, fault);
    return false;
}

// Checks the optional cells of a row against their rules; on success sets
// the non-empty ones on key in the scratch object.
bool optional_cells(const char *what, const K_csv_t *t, size_t row, const rule *rules, size_t n, KD_load_t *scratch,
                    const char *key, uint32_t iface, char *err, size_t errlen)
{
    for (size_t i = 0; i < n; i++) {
        size_t len = 0;
        const char *v = cell(t, row, rules[i].name, &len);
        if (!v || len == 0)
            continue;
        if (const char *fault = form_fault(rules[i], v, len)) {
            if (err && errlen)
                K_snprintf(err, errlen, "Invalid %s row %zu: %s %s", what, row + 1, rules[i].name, fault);
            return false;
        }
        KD_load_set_emvfield(scratch, key, rules[i].id, v, iface);
    }
    return true;
}

int merge_into(KD_load_t *load, const load_ptr &scratch)
{
    KD_load_merge(&load, scratch.get());
    return 1;
}

// Reads a CSV answer row by row into a scratch object: every row's
// required cells are checked first, then take_row adds the row (false with
// the reason in err refuses the whole answer). The scratch object is
// merged into load only when every row was taken.
typedef bool (*row_taker_t)(const K_csv_t *t, size_t row, KD_load_t *scratch, char *err, size_t errlen);

int take_table(KD_load_t *load, const char *what, const char *csv, size_t len, const rule *const *required,
               size_t nrequired, row_taker_t take_row, char *err, size_t errlen)
{
    if (!load)
        return 0;
    csv_ptr t = parse_table(what, csv, len, required, nrequired, err, errlen);
    if (!t)
        return 0;
    load_ptr scratch(KD_load_create());
    if (!scratch)
        return 0;
    for (size_t row = 0; row < K_csv_rows(t.get()); row++) {
        for (size_t i = 0; i < nrequired; i++)
            if (!required_ok(what, t.get(), row, *required[i], err, errlen))
                return 0;
        if (!take_row(t.get(), row, scratch.get(), err, errlen))
            return 0;
    }
    return merge_into(load, scratch);
}

} // namespace

extern "C" {

int load_take_capks(KD_load_t *load, const char *csv, size_t len, char *err, size_t errlen)
{
    static const rule *const required[] = {&kRid, &kCapkIndex, &kModulus, &kExponent, &kChecksum};
    return take_table(load, "capks", csv, len, required, std::size(required),
                      [](const K_csv_t *t, size_t row, KD_load_t *scratch, char *e, size_t elen) {
                          size_t n = 0;
                          if (KD_load_add_capk(scratch, cell(t, row, "rid", &n), cell(t, row, "key_index", &n),
                                               cell(t, row, "modulus", &n), cell(t, row, "exponent", &n),
                                               cell(t, row, "checksum", &n)))
                              return true;
                          if (e && elen)
                              K_snprintf(e, elen, "Failed to set capks");
                          return false;
                      },
                      err, errlen);
}

int load_take_aidlist(KD_load_t *load, const char *csv, size_t len, char *err, size_t errlen)
{
    static const rule *const required[] = {&kAid};
    return take_table(load, "AIDs", csv, len, required, std::size(required),
                      [](const K_csv_t *t, size_t row, KD_load_t *scratch, char *e, size_t elen) {
                          size_t n = 0;
                          return optional_cells("AIDs", t, row, kAidColumns, std::size(kAidColumns), scratch,
                                                cell(t, row, "aid", &n), KD_LOAD_CONTACT, e, elen);
                      },
                      err, errlen);
}

int load_take_cardparams(KD_load_t *load, const char *csv, size_t len, char *err, size_t errlen)
{
    static const rule *const required[] = {&kRidOrAid};
    return take_table(load, "cardparams", csv, len, required, std::size(required),
                      [](const K_csv_t *t, size_t row, KD_load_t *scratch, char *e, size_t elen) {
                          size_t n = 0;
                          const char *key = cell(t, row, "rid_or_aid", &n);
                          const char *ctls = cell(t, row, "is_contactless", &n);
                          if (ctls && n > 0) {
                              if (const char *fault = form_fault(kIsContactless, ctls, n)) {
                                  if (e && elen)
                                      K_snprintf(e, elen, "Invalid cardparams row %zu: is_contactless %s", row + 1,
                                                 fault);
                                  return false;
                              }
                          }
                          const uint32_t iface = ctls && K_str_istrue(ctls) ? KD_LOAD_CONTACTLESS : KD_LOAD_CONTACT;
                          return optional_cells("cardparams", t, row, kCardColumns, std::size(kCardColumns), scratch,
                                                key, iface, e, elen);
                      },
                      err, errlen);
}

int load_take_termparams(KD_load_t *load, const K_hash_dict_t *answer, char *err, size_t errlen)
{
    if (!load)
        return 0;
    load_ptr scratch(KD_load_create());
    if (!scratch)
        return 0;
    for (const rule &r : kTermKeys) {
        const char *v = answer ? K_hash_dict_get(answer, r.name) : nullptr;
        if (!v || !*v)
            continue;
        const size_t len = K_hash_dict_get_len(answer, r.name);
        if (const char *fault = form_fault(r, v, len)) {
            if (err && errlen)
                K_snprintf(err, errlen, "Invalid termparams: %s %s", r.name, fault);
            return 0;
        }
        KD_load_set_emvfield(scratch.get(), nullptr, r.id, v, KD_LOAD_CONTACT);
    }
    return merge_into(load, scratch);
}

int load_id_valid(const char *text)
{
    static const rule r = {"id", 0, TEXT, 1, 64};
    return text && !form_fault(r, text, std::strlen(text));
}

int load_key_valid(const char *text)
{
    static const rule r = {"key", 0, HEX, 16, 96};
    return text && !form_fault(r, text, std::strlen(text));
}

int load_keyblock_valid(const char *text)
{
    static const rule r = {"keyblock", 0, TEXT, 1, 4096};
    return text && !form_fault(r, text, std::strlen(text));
}

} // extern "C"
