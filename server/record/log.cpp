// Logging of the server to standard error, with the redaction of every value
// that may carry a secret or card data.
#include "pravine/log.h"

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <string>

#include "kstd/common.h"
#include "kstd/log.h"
#include "kstd/str.h"

namespace {

std::atomic<K_log_t *> g_log{nullptr};
K_log_module_t *g_mod = nullptr;
std::atomic<unsigned> g_mask{0};

constexpr unsigned kDefaultMask = LOG_FAIL | LOG_WARN | LOG_INFO;
constexpr unsigned kDebugMask = kDefaultMask | LOG_STATE | LOG_DATA | LOG_KALVEX;

// Keys whose values are never written, whole names (compared ignoring case).
// The card data the entry dialog and the device drivers hand over come under
// these names: account, expdate, cv (the keyed CVV), zip, street, pin
// (a PIN block or a gift card's PIN), ksn, trackdata, icc and icc_nonemv,
// the encrypted e_trackdata, e_account, e_datafield, e_datafieldmasked and
// the key identification e_id, and cardholdername.
const char *const kSecretKeys[] = {
    "password", "p_sharedsecret", "sharedsecret", "account", "e_account", "trackdata", "e_trackdata",
    "track1", "track2", "track3", "icc", "pin", "pinblock", "ksn", "cv", "cvv", "cvv2", "cvc", "cid", "expdate",
    "exp", "expiry", "zip", "street", "tpk", "tak", "mac", "macdata", "image", "signature", "p_b64data",
    "e_datafield", "e_datafieldmasked", "e_id", "emv_response", "cardholdername", "name", "p_lkdlog",
};
// Parts of key names that mark a secret wherever they occur.
const char *const kSecretParts[] = {"password", "secret", "track", "pin", "cvv", "cvc", "key", "mac", "icc",
                                    "account", "acct", "image", "b64", "signature", "ksn", "pan", "cardholder",
                                    "datafield"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Keys whose values are identifiers an operator matches the log against:
// the point of sale's p_id (or the internal "p_int_id:..." that stands for
// it), the request identifier, the group id and the payment server's ttid.
// They are never masked, whatever digits they hold.
const char *const kIdKeys[] = {"p_id", "identifier", "p_groupid", "ttid"};

bool is_id_key(const char *key)
{
    if (!key)
        return false;
    for (const char *k : kIdKeys)
        if (K_str_icmp(key, k) == 0)
            return true;
    return false;
}

// A card number: 12 to 19 digits whose Luhn check holds.
bool looks_like_pan(const std::string &digits)
{
    if (digits.size() < 12 || digits.size() > 19)
        return false;
    int sum = 0;
    bool twice = false;
    for (size_t k = digits.size(); k-- > 0; twice = !twice) {
        int d = digits[k] - '0';
        if (twice && (d *= 2) > 9)
            d -= 9;
        sum += d;
    }
    return sum % 10 == 0;
}

// Masks every run of digits that is a card number (blanks and dashes
// inside the run count with it) but its last four, so a card number typed
// into a field of another name never reaches the log; other numbers (ids,
// amounts, times) stay as they are.
std::string mask_digit_runs(const char *value)
{
    std::string out(value);
    size_t i = 0;
    while (i < out.size()) {
        if (!is_digit(out[i])) {
            i++;
            continue;
        }
        size_t j = i, last = i;
        std::string digits;
        while (j < out.size() && (is_digit(out[j]) || out[j] == ' ' || out[j] == '-')) {
            if (is_digit(out[j])) {
                digits += out[j];
                last = j;
            }
            j++;
        }
        if (looks_like_pan(digits)) {
            size_t keep = 0;
            for (size_t k = last + 1; k-- > i;) {
                if (!is_digit(out[k]))
                    continue;
                if (keep < 4)
                    keep++;
                else
                    out[k] = 'X';
            }
        }
        i = last + 1;
    }
    return out;
}

// "[CATEGORY] " before the text.
size_t put_category(char *out, size_t size, unsigned category)
{
    const char *cat = log_category_name(category);
    return static_cast<size_t>(K_snprintf(out, size, "[%s] ", *cat ? cat : "NONE"));
}

void write_line(unsigned level, unsigned category, const char *text)
{
    K_log_t *log = g_log.load(std::memory_order_acquire);
    if (!log)
        return;
    char head[32];
    put_category(head, sizeof head, category);
    std::string line = head;
    line += text;
    K_log_write(log, level, nullptr, line.c_str());
}

} // namespace

extern "C" {

void log_init(void)
{
    if (g_log.load())
        return;
    K_log_t *log = K_log_create();
    if (!log)
        return;
    static const char *const names[] = {"FAIL", "WARN", "INFO", "STATE", "DATA", "KALVEX"};
    K_log_set_level_names(log, names, 6);
    g_mod = K_log_add_stream(log, K_LOG_STDERR, 0, 0);
    g_log.store(log, std::memory_order_release);
    log_set_debug(0);
}

void log_set_debug(int on)
{
    g_mask.store(on ? kDebugMask : kDefaultMask);
    K_log_t *log = g_log.load();
    if (log && g_mod)
        K_log_module_set_mask(log, g_mod, g_mask.load());
}

void log_deinit(void)
{
    K_log_t *log = g_log.exchange(nullptr);
    g_mask.store(0);
    if (!log)
        return;
    K_log_flush(log);
    K_log_destroy(log);
    g_mod = nullptr;
}

void log_flush(void)
{
    if (K_log_t *log = g_log.load())
        K_log_flush(log);
}

int log_enabled(unsigned level) { return g_log.load() && (g_mask.load() & level) ? 1 : 0; }

void log_msg(unsigned level, const void *, unsigned category, const char *fmt, ...)
{
    if (!log_enabled(level) || !fmt)
        return;
    K_log_t *log = g_log.load(std::memory_order_acquire);
    if (!log)
        return;
    // The category and the message (cut at 2047 characters) side by side on
    // the stack: no allocation for a line.
    constexpr size_t kText = 2048;
    char line[32 + kText];
    const size_t head = put_category(line, 32, category);
    va_list ap;
    va_start(ap, fmt);
    K_vsnprintf(line + head, kText, fmt, ap);
    va_end(ap);
    K_log_write(log, level, nullptr, line);
}

void log_text(unsigned level, const void *, unsigned category, const char *text)
{
    if (log_enabled(level) && text)
        write_line(level, category, text);
}

int log_key_is_secret(const char *key)
{
    if (!key)
        return 0;
    for (const char *k : kSecretKeys)
        if (K_str_icmp(key, k) == 0)
            return 1;
    for (const char *p : kSecretParts)
        if (K_str_icontains(key, p))
            return 1;
    return 0;
}

char *log_redact_value(const char *key, const char *value)
{
    if (!value)
        return K_strdup("");
    if (log_key_is_secret(key))
        return K_strdup(*value ? "<redacted>" : "");
    if (is_id_key(key))
        return K_strdup(value);
    return K_strdup(mask_digit_runs(value).c_str());
}

void log_dict(unsigned level, unsigned category, const char *what, const K_hash_dict_t *dict)
{
    if (!log_enabled(level) || !dict)
        return;
    std::string line = what ? what : "";
    line += ":";
    size_t pos = 0;
    const char *k, *v;
    bool first = true;
    while (K_hash_dict_next(dict, &pos, &k, &v)) {
        char *r = log_redact_value(k, v);
        line += first ? " " : ", ";
        line += k;
        line += "=";
        // Line ends inside a value would start lines of their own.
        for (const char *p = r; p && *p; p++)
            line += (*p == '\r' || *p == '\n') ? ' ' : *p;
        K_free(r);
        first = false;
    }
    write_line(level, category, line.c_str());
}

void log_io_trace(K_io_t *, int, const uint8_t *, size_t, void *) {}

const char *log_category_name(unsigned category)
{
    switch (category) {
    case LOG_CAT_NONE: return "NONE";
    case LOG_CAT_SYS: return "SYS";
    case LOG_CAT_CONN: return "CONN";
    case LOG_CAT_K_CONN: return "K_CONN";
    case LOG_CAT_TRAN: return "TRAN";
    default: return "";
    }
}

} // extern "C"
