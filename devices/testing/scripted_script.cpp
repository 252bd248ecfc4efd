// The scripted test device's script reader: JSON (kstd's reader) to the
// script model of scripted.h. Strict: an unknown key, a wrong type, a value
// out of range or a combination that cannot happen is an error naming where
// it is, so that a mistyped script fails at once instead of answering
// differently from what its author meant.
#include <cstring>
#include <memory>

#include "kdevices.h"
#include "kstd/json.h"
#include "kstd/str.h"
#include "scripted.h"

namespace kdscript {

// The names that may stand as keys under "ops". They are the strings the driver's slots pass to
// accept, or count for update_pole, so a name changed on one side only would make its script entry
// either refused here or never found by pick.
const char *const operation_names[] = {
    "set_language", "open", "open_ipclient", "open_reboot", "heartbeat", "close", "reboot",
    "payment_begin", "payment_start", "payment_start_cancel", "payment_continue", "payment_complete",
    "nonfinancial_swipe", "keyed", "pin", "signature", "input", "cardclass", "select_amount", "confirm",
    "load_e2e_keys", "load_ms_keys", "macgen", "macverify", "display_string", "upload_file", "print", "info",
    "loas", "set_datetime", "get_loadidentifier", "load", "remove_card", "update_pole",
};
const size_t operation_count = sizeof operation_names / sizeof operation_names[0];

namespace {

// Owns the parsed tree, so that parse can return from any point without freeing it by hand. What
// the script keeps is copied into strings, so nothing in it depends on the tree afterwards.
struct json_root {
    K_json_t *value = nullptr;
    ~json_root() { K_json_destroy(value); }
};

// Names are compared without regard to case, and the bits of several entries are combined by
// capability().
const struct {
    const char *name;
    uint32_t bit;
} capability_names[] = {
    {"EMV", KD_CAP_EMV}, {"CONTACTLESS", KD_CAP_CONTACTLESS}, {"MAC", KD_CAP_MAC}, {"E2E", KD_CAP_E2E},
    {"SIGNATURE", KD_CAP_SIGNATURE}, {"KEY", KD_CAP_KEY}, {"PIN", KD_CAP_PIN}, {"GIFTPIN", KD_CAP_GIFTPIN},
    {"AMOUNT_SELECT", KD_CAP_AMOUNT_SELECT}, {"AMOUNT_ENTRY", KD_CAP_AMOUNT_ENTRY}, {"CONFIRM", KD_CAP_CONFIRM},
    {"FREEFORM", KD_CAP_FREEFORM}, {"UPLOAD", KD_CAP_UPLOAD}, {"PRINT", KD_CAP_PRINT}, {"REBOOT", KD_CAP_REBOOT},
    {"POLEDISPLAY", KD_CAP_POLEDISPLAY},
};

// status() uses the KD_STATUS code itself as the index, so the order must follow the codes: a name
// moved or inserted would make a script report another status than it names, with no error. The
// search starts at KD_STATUS_PIN, which leaves "NONE" out of the names a script can use.
const char *const status_names[] = {"NONE", "PIN", "REMOVE_CARD", "ACCOUNT_SELECT", "LANGUAGE_SELECT", "APP_SELECT"};

// Operations that report statuses (their entries take a status callback).
const char *const payment_ops[] = {"payment_begin", "payment_start", "payment_continue", "payment_complete"};

// Operations that cannot carry a reboot of their own: the opens and the
// close run inside the framework's own steps, reboot is one already, and
// update_pole is no operation; "*" may stand for reboot and update_pole.
const char *const no_reboot_ops[] = {"open", "open_ipclient", "open_reboot", "close", "heartbeat", "reboot",
                                     "update_pole", "*"};

template <size_t N> bool listed(const char *const (&names)[N], const std::string &name)
{
    for (const char *n : names)
        if (name == n)
            return true;
    return false;
}

// The match is exact, case included, unlike that of result, status and capability names: "Open" is
// refused. "*" is not in the table, so parse_ops has to handle it before it asks here.
bool known_operation(const std::string &name)
{
    for (size_t i = 0; i < operation_count; ++i)
        if (name == operation_names[i])
            return true;
    return false;
}

// The error is set once, by the innermost failing check.
class reader {
public:
    // Keeps a reference, so the caller's string must outlive the reader.
    explicit reader(std::string &error) : error_(error) {}

    // Answers false so that a check can report and give up in one return statement. A delay given
    // as a string, for example, yields "ops.open.calls[0].delay_ms: must be an integer, not a
    // string"; an empty where drops the prefix, for errors about the script as a whole.
    bool fail(const std::string &where, const std::string &what)
    {
        error_ = where.empty() ? what : where + ": " + what;
        return false;
    }

    static const char *type_name(const K_json_t *v)
    {
        switch (K_json_type(v)) {
        case K_JSON_NULL: return "null";
        case K_JSON_BOOL: return "a boolean";
        case K_JSON_INT: return "an integer";
        case K_JSON_REAL: return "a number";
        case K_JSON_STRING: return "a string";
        case K_JSON_OBJECT: return "an object";
        case K_JSON_ARRAY: return "an array";
        default: return "nothing";
        }
    }

    // Nothing is converted: the string "5" does not pass for an integer, nor 1 for true.
    bool want(const std::string &where, const K_json_t *v, int type, const char *what)
    {
        if (K_json_type(v) == type)
            return true;
        return fail(where, std::string("must be ") + what + ", not " + type_name(v));
    }

    bool text(const std::string &where, const K_json_t *v, std::string &out)
    {
        if (!want(where, v, K_JSON_STRING, "a string"))
            return false;
        out = K_json_str(v);
        return true;
    }

    bool flag(const std::string &where, const K_json_t *v, bool &out)
    {
        if (!want(where, v, K_JSON_BOOL, "true or false"))
            return false;
        out = K_json_bool(v) != 0;
        return true;
    }

    // Both bounds are inclusive, and out is written only on success. The comparison is made on the
    // signed value, before the cast: with a low of 0, -1 is refused here instead of turning into a
    // huge unsigned number.
    bool number(const std::string &where, const K_json_t *v, int64_t low, int64_t high, uint64_t &out)
    {
        if (!want(where, v, K_JSON_INT, "an integer"))
            return false;
        const int64_t n = K_json_int(v);
        if (n < low || n > high)
            return fail(where, std::to_string(n) + " is out of range " + std::to_string(low) + ".." +
                                   std::to_string(high));
        out = static_cast<uint64_t>(n);
        return true;
    }

    // A named value: its name (any case; lookup answers -1 for none) or a
    // number in low..high. what: "result", "status", "capability".
    template <typename Lookup>
    bool named(const std::string &where, const K_json_t *v, const char *what, Lookup lookup, int64_t low,
               int64_t high, uint64_t &out)
    {
        // A string is taken as a name only, so digits in quotes are looked up like any other name
        // and not read as a number. The lookup limits what it can find by itself; low and high
        // apply to the numeric form.
        if (K_json_type(v) == K_JSON_STRING) {
            const int64_t found = lookup(K_json_str(v));
            if (found < 0)
                return fail(where, std::string("unknown ") + what + " \"" + K_json_str(v) + "\"");
            out = static_cast<uint64_t>(found);
            return true;
        }
        if (K_json_type(v) != K_JSON_INT)
            return fail(where, std::string("must be a ") + what + " name or number, not " + type_name(v));
        return number(where, v, low, high, out);
    }

    // A result code, named as KD_result_to_str names it; low: the smallest
    // code allowed.
    bool code(const std::string &where, const K_json_t *v, int low, int &out)
    {
        // Tries the codes from low to KD_RESULT_DEVICENOTLOADED against the framework's own names,
        // so there is no second table to keep in step. That code is also the upper bound for
        // numbers below; a result code placed after it would be refused in both forms until both
        // bounds move.
        auto lookup = [low](const char *name) -> int64_t {
            for (int c = low; c <= KD_RESULT_DEVICENOTLOADED; ++c)
                if (K_str_icmp(name, KD_result_to_str(static_cast<KD_result_t>(c))) == 0)
                    return c;
            return -1;
        };
        uint64_t n = 0;
        if (!named(where, v, "result", lookup, low, KD_RESULT_DEVICENOTLOADED, n))
            return false;
        out = static_cast<int>(n);
        return true;
    }

    bool status(const std::string &where, const K_json_t *v, int &out)
    {
        auto lookup = [](const char *name) -> int64_t {
            for (int s = KD_STATUS_PIN; s <= KD_STATUS_APP_SELECT; ++s)
                if (K_str_icmp(name, status_names[s]) == 0)
                    return s;
            return -1;
        };
        uint64_t n = 0;
        if (!named(where, v, "status", lookup, KD_STATUS_PIN, KD_STATUS_APP_SELECT, n))
            return false;
        out = static_cast<int>(n);
        return true;
    }

    // Adds its bits to out instead of replacing them, which lets capabilities() call it once per
    // array element; out must therefore hold a meaningful value beforehand.
    bool capability(const std::string &where, const K_json_t *v, uint32_t &out)
    {
        auto lookup = [](const char *name) -> int64_t {
            for (const auto &c : capability_names)
                if (K_str_icmp(name, c.name) == 0)
                    return c.bit;
            return -1;
        };
        uint64_t n = 0;
        // The upper bound is the largest 32-bit value, so the narrowing cast below loses nothing.
        // A number may carry several bits at once: ["EMV", 6] gives KD_CAP_EMV | 6.
        if (!named(where, v, "capability", lookup, 0, 0xFFFFFFFFLL, n))
            return false;
        out |= static_cast<uint32_t>(n);
        return true;
    }

    bool capabilities(const std::string &where, const K_json_t *v, uint32_t &out)
    {
        // Drops the default that out came with, since capability() only adds bits. An empty array
        // thus means a device with no capabilities, which differs from leaving the key out.
        out = 0;
        // A lone name or number is accepted without an array around it.
        if (K_json_type(v) != K_JSON_ARRAY)
            return capability(where, v, out);
        for (size_t i = 0; i < K_json_count(v); ++i)
            if (!capability(where + "[" + std::to_string(i) + "]", K_json_at(v, i), out))
                return false;
        return true;
    }

    // An object of string values, in order.
    bool strings(const std::string &where, const K_json_t *v, key_values &out)
    {
        if (!want(where, v, K_JSON_OBJECT, "an object"))
            return false;
        const char *name = nullptr;
        K_json_t *value = nullptr;
        for (size_t i = 0; K_json_member_at(v, i, &name, &value); ++i) {
            std::string text_value;
            if (!*name)
                return fail(where, "a key must not be empty");
            if (!text(where + "." + name, value, text_value))
                return false;
            out.emplace_back(name, text_value);
        }
        return true;
    }

    // The list is consumed by opens across the whole process, and its last entry repeats: with
    // ["A", "B"] the first open sees A, the second B and the third B again. An object whose own
    // last open saw A and now gets B ends that open with KD_RESULT_DEVICE_SWAPPED, if the open was
    // to succeed.
    bool serials(const std::string &where, const K_json_t *v, std::vector<std::string> &out)
    {
        std::string one;
        if (K_json_type(v) == K_JSON_STRING) {
            out.assign(1, K_json_str(v));
            return true;
        }
        if (K_json_type(v) != K_JSON_ARRAY)
            return fail(where, std::string("must be a string or an array of strings, not ") + type_name(v));
        // accept reads an empty list as "no serial number scripted", so an empty array would be
        // ignored without a word if it were let through.
        if (K_json_count(v) == 0)
            return fail(where, "must name at least one serial number");
        for (size_t i = 0; i < K_json_count(v); ++i) {
            if (!text(where + "[" + std::to_string(i) + "]", K_json_at(v, i), one))
                return false;
            out.push_back(one);
        }
        return true;
    }

    // Works in two passes: the loop checks each key by itself, and the checks after it compare
    // keys with one another. They have to wait for the loop because the keys may come in any
    // order. Keys that are absent keep the defaults out was given.
    bool parse_call(const std::string &where, const std::string &op, const K_json_t *v, call &out)
    {
        if (!want(where, v, K_JSON_OBJECT, "an object"))
            return false;
        const char *name = nullptr;
        K_json_t *value = nullptr;
        // Remembers that the key was there, not its value, so that "delay_ms": 0 beside
        // "until_cancel" is still reported.
        bool has_delay = false;
        bool has_more = false; // anything beyond "start"
        for (size_t i = 0; K_json_member_at(v, i, &name, &value); ++i) {
            const std::string key = name;
            const std::string at = where + "." + key;
            uint64_t n = 0;
            bool ok = true;
            if (key != "start")
                has_more = true;
            if (key == "start") {
                ok = code(at, value, KD_RESULT_SUCCESS, out.start);
            } else if (key == "status") {
                // "*" is not in the list either, so a catch-all answer cannot report statuses even
                // though it may end up answering a payment operation.
                if (!listed(payment_ops, op))
                    return fail(at, "only payment_begin, payment_start, payment_continue and payment_complete "
                                    "report statuses");
                if (!want(at, value, K_JSON_ARRAY, "an array"))
                    return false;
                // Stops at the first bad entry. The 0 pushed for that entry does no harm, because
                // parse throws the whole script away on an error.
                for (size_t s = 0; ok && s < K_json_count(value); ++s) {
                    int code_value = 0;
                    ok = status(at + "[" + std::to_string(s) + "]", K_json_at(value, s), code_value);
                    out.statuses.push_back(code_value);
                }
            } else if (key == "delay_ms") {
                ok = number(at, value, 0, 3600000, out.delay_ms);
                has_delay = true;
            } else if (key == "until_cancel") {
                ok = flag(at, value, out.until_cancel);
            } else if (key == "until_file") {
                if (!want(at, value, K_JSON_STRING, "a file name"))
                    return false;
                // Kept as written; accept resolves a relative name against the script's directory
                // when the call is made. Whether the file exists is not checked here, since
                // waiting for it is the point. With a delay as well, the delay runs first.
                out.until_file = K_json_str(value);
                // accept takes an empty name as "no file to wait for", so the call would end at
                // once instead of waiting.
                if (out.until_file.empty())
                    return fail(at, "an empty file name");
            } else if (key == "result") {
                ok = code(at, value, KD_RESULT_SUCCESS, out.result);
            } else if (key == "dict") {
                ok = strings(at, value, out.dict);
            } else if (key == "reboot") {
                // The key itself is refused for these operations, even as "reboot": false.
                if (listed(no_reboot_ops, op))
                    return fail(at, op + " cannot request a reboot");
                ok = flag(at, value, out.reboot);
            } else if (key == "reconnect_failures") {
                // Read through n because the field is narrower than what number() writes; the
                // bound of 1000 makes the cast exact.
                ok = number(at, value, 0, 1000, n);
                out.reconnect_failures = static_cast<uint32_t>(n);
            } else if (key == "needs_reboot") {
                // Three states are needed: 1 and 0 set the device's flag when the operation ends,
                // while the negative default leaves it as it is. An explicit false therefore
                // differs from no key at all.
                bool b = false;
                ok = flag(at, value, b);
                out.needs_reboot = b ? 1 : 0;
            } else {
                return fail(where, "unknown key \"" + key + "\"");
            }
            if (!ok)
                return false;
        }
        // s_update_pole uses nothing but the start code. This catches only entries under the
        // operation's own name: a "*" entry that comes to answer update_pole may hold more, and
        // the rest is then ignored.
        if (op == "update_pole" && has_more)
            return fail(where, "update_pole is no operation: it takes \"start\" only");
        // accept returns a refusal before it builds any step, so the other keys could have no
        // effect. Their presence is enough to fail, whatever their values.
        if (out.start != KD_RESULT_SUCCESS && has_more)
            return fail(where, std::string("a call refused with ") + KD_result_to_str(static_cast<KD_result_t>(out.start)) +
                                   " has no callback: it takes \"start\" only");
        if (has_delay && out.until_cancel)
            return fail(where, "\"delay_ms\" and \"until_cancel\" exclude each other");
        if (!out.until_file.empty() && out.until_cancel)
            return fail(where, "\"until_file\" and \"until_cancel\" exclude each other");
        if (!out.until_file.empty() && op == "close")
            return fail(where, "a close cannot wait for a file");
        // The wait comes before the steps that apply needs_reboot and start the reboot, and a
        // cancel ends the operation without them. A needs_reboot of false is refused too, as it
        // would be lost in the same way.
        if (out.until_cancel && (out.reboot || out.needs_reboot >= 0))
            return fail(where, "a call that waits until cancelled never reaches its reboot");
        // The count is armed when the operation ends, and scripted_conn_create refuses that many
        // attempts: with 2, two reconnects fail and the third connects. The reboot operation needs
        // no extra key, being a reboot already. A "*" entry cannot carry a count above 0, because
        // it may not have "reboot".
        if (out.reconnect_failures && !out.reboot && op != "reboot")
            return fail(where, "\"reconnect_failures\" needs \"reboot\": true");
        if (out.until_cancel && op == "close")
            return fail(where, "nothing can cancel a close: it cannot wait until cancelled");
        if (out.reboot && out.result != KD_RESULT_SUCCESS)
            return fail(where, "only a call that ends with SUCCESS reboots the device");
        return true;
    }

    bool parse_operation(const std::string &where, const std::string &op, const K_json_t *v, operation &out)
    {
        if (!want(where, v, K_JSON_OBJECT, "an object with \"calls\" and/or \"default\""))
            return false;
        const char *name = nullptr;
        K_json_t *value = nullptr;
        bool any = false;
        for (size_t i = 0; K_json_member_at(v, i, &name, &value); ++i) {
            const std::string key = name;
            const std::string at = where + "." + key;
            // Set for any member, so only an empty object fails below. "calls": [] passes and
            // scripts no answer, which leaves the operation to its default, the built-in answer or
            // "*".
            any = true;
            if (key == "calls") {
                if (!want(at, value, K_JSON_ARRAY, "an array"))
                    return false;
                // Each entry starts from the defaults, and its position is the call it answers.
                // With two entries, calls 1 and 2 take them and call 3 takes "default"; without
                // one, pick goes on to the built-in answer, then to "*", and otherwise the
                // operation is refused as not supported.
                out.calls.assign(K_json_count(value), call{});
                for (size_t c = 0; c < out.calls.size(); ++c)
                    if (!parse_call(at + "[" + std::to_string(c) + "]", op, K_json_at(value, c), out.calls[c]))
                        return false;
            } else if (key == "default") {
                out.has_default = true;
                if (!parse_call(at, op, value, out.fallback))
                    return false;
            } else {
                return fail(where, "unknown key \"" + key + "\" (an operation has \"calls\" and \"default\")");
            }
        }
        if (!any)
            return fail(where, "needs \"calls\" or \"default\"");
        return true;
    }

    bool parse_ops(const K_json_t *v, script &out)
    {
        if (!want("ops", v, K_JSON_OBJECT, "an object"))
            return false;
        const char *name = nullptr;
        K_json_t *value = nullptr;
        for (size_t i = 0; K_json_member_at(v, i, &name, &value); ++i) {
            const std::string op = name;
            // The catch-all is a single call object, without "calls" or "default" around it. pick
            // reaches it only after the operation's own entry and the built-in answers, so it does
            // not change a plain open or close.
            if (op == "*") {
                out.has_any = true;
                if (!parse_call("ops.*", op, value, out.any))
                    return false;
                continue;
            }
            if (!known_operation(op))
                return fail("ops", "unknown operation \"" + op + "\"");
            if (!parse_operation("ops." + op, op, value, out.ops[op]))
                return false;
        }
        return true;
    }

    bool parse_script(const K_json_t *root, script &out)
    {
        if (!want("", root, K_JSON_OBJECT, "a JSON object"))
            return false;
        const char *name = nullptr;
        K_json_t *value = nullptr;
        for (size_t i = 0; K_json_member_at(root, i, &name, &value); ++i) {
            const std::string key = name;
            bool ok = true;
            // For "loa" and "load_id" the has_ flag takes the outcome of reading the text, so it
            // records that the key was given, even with an empty value. pick depends on the flag,
            // not the text, to decide whether loas and get_loadidentifier have a built-in answer.
            if (key == "model")
                ok = text(key, value, out.model);
            else if (key == "manufacturer")
                ok = text(key, value, out.manufacturer);
            else if (key == "capabilities")
                ok = capabilities(key, value, out.capabilities);
            else if (key == "serialnum")
                ok = serials(key, value, out.serials);
            else if (key == "info")
                ok = strings(key, value, out.info);
            else if (key == "loa")
                ok = out.has_loa = text(key, value, out.loa);
            else if (key == "load_id")
                ok = out.has_load_id = text(key, value, out.load_id);
            else if (key == "needs_reboot")
                ok = flag(key, value, out.needs_reboot);
            else if (key == "record")
                ok = text(key, value, out.record);
            else if (key == "reconnect_interval_ms")
                ok = number(key, value, 1, 60000, out.reconnect_interval_ms);
            else if (key == "reconnect_max")
                ok = number(key, value, 0, 1000, out.reconnect_max);
            else if (key == "ops")
                ok = parse_ops(value, out);
            else
                return fail("", "unknown key \"" + key + "\"");
            if (!ok)
                return false;
        }
        // accept puts the serial number of the current open first and the info entries after it,
        // and later keys win. A "serialnum" among them would hide the real one, and with it a swap
        // of the device.
        for (const auto &[key, value] : out.info)
            if (key == "serialnum")
                return fail("info.serialnum", "the serial number is \"serialnum\" at the top of the script");
        return true;
    }

private:
    std::string &error_;
};

} // namespace

// Neither out nor error needs to be prepared by the caller, and text may be freed as soon as this
// returns. On failure error says why and out holds only defaults.
bool parse(const char *text, size_t len, script &out, std::string &error)
{
    out = script{};
    error.clear();
    json_root root;
    char why[256] = "";
    // A syntax error is reported in the JSON reader's own words, cut to the size of the buffer;
    // the checks of the script's content have not begun by then.
    if (K_json_parse(text, len, &root.value, why, sizeof why) != K_OK) {
        error = why;
        return false;
    }
    reader r(error);
    if (r.parse_script(root.value, out))
        return true;
    // Discards what was read before the error. load still takes the model, manufacturer,
    // capabilities and needs_reboot from a script that failed, and these must not be half of a
    // broken one.
    out = script{};
    return false;
}

} // namespace kdscript
