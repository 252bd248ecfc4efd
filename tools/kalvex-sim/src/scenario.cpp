// Scenario file parser and rule matching.
#include "scenario.h"

#include <cmath>
#include <cstdio>
#include <memory>

#include "kstd/fs.h"
#include "kstd/json.h"
#include "kstd/str.h"

namespace ksim {

namespace {

const uint64_t max_hold_ms = 86400000; // a day
// Scenario::load spells this limit out as "16 MiB" in its error text, so the two must change
// together.
const size_t max_file = 16u << 20;

// Owns the parsed tree so that every return path of Scenario::parse frees it. A copy would destroy
// the same tree twice, so it stays a local variable.
struct JsonRoot {
    K_json_t *root = nullptr;
    ~JsonRoot() { K_json_destroy(root); }
};

// Collects the first error with the path of the value it concerns.
class Errors {
public:
    explicit Errors(std::string *out) : out_(out) {}
    // Each call overwrites the stored message; the first error survives because the parsers stop
    // as soon as one is reported. The false result lets them write return e.fail(...). With a null
    // out_ the text is dropped, so Scenario::parse can be called without err.
    bool fail(const std::string &where, const std::string &what)
    {
        if (out_)
            *out_ = where + ": " + what;
        return false;
    }

private:
    std::string *out_;
};

std::string type_name(const K_json_t *v)
{
    switch (K_json_type(v)) {
    case K_JSON_NULL: return "null";
    case K_JSON_BOOL: return "a boolean";
    case K_JSON_INT:
    case K_JSON_REAL: return "a number";
    case K_JSON_STRING: return "a string";
    case K_JSON_OBJECT: return "an object";
    case K_JSON_ARRAY: return "an array";
    default: return "nothing";
    }
}

// Lets a scenario file carry notes. It is consulted for the top level, rules, users, merchant and
// settings, but not inside "match" or "set", where "comment" is an ordinary key name.
bool ignorable(const char *name) { return std::string_view(name) == "comment"; }

// A text value: a string, or an integer written in decimal.
bool get_text(const K_json_t *v, const std::string &where, std::string *out, Errors &e)
{
    if (K_json_type(v) == K_JSON_STRING) {
        *out = K_json_str(v);
        return true;
    }
    // A value with a leading zero, such as 05, has to be quoted in the file because JSON numbers
    // cannot start that way. Numbers of type K_JSON_REAL are refused.
    if (K_json_type(v) == K_JSON_INT) {
        *out = std::to_string(K_json_int(v));
        return true;
    }
    return e.fail(where, "must be a string, not " + type_name(v));
}

bool get_uint(const K_json_t *v, const std::string &where, uint64_t max, uint64_t *out, Errors &e)
{
    // The sign is tested before the cast: -1 as uint64_t would become a huge number and be
    // reported as exceeding max.
    if (K_json_type(v) != K_JSON_INT || K_json_int(v) < 0)
        return e.fail(where, "must be a whole number of at least 0");
    if (static_cast<uint64_t>(K_json_int(v)) > max)
        return e.fail(where, "must not exceed " + std::to_string(max));
    *out = static_cast<uint64_t>(K_json_int(v));
    return true;
}

bool parse_uint_text(std::string_view s, uint64_t *out)
{
    // Eighteen digits give at most 999999999999999999, well below the uint64_t limit, so the loop
    // needs no overflow check.
    if (s.empty() || s.size() > 18)
        return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    *out = v;
    return true;
}

// "N", "N-" or "N-M" (N at least 1).
bool parse_count_range(std::string_view s, std::pair<uint64_t, uint64_t> *range)
{
    // "3" gives {3, 3}, "2-4" gives {2, 4}, and "3-" gives {3, UINT64_MAX}, an open end. "-4"
    // fails because the text before the dash is empty, and "2-4-6" because "4-6" is not a number.
    size_t dash = s.find('-');
    uint64_t lo = 0, hi = 0;
    if (dash == std::string_view::npos) {
        if (!parse_uint_text(s, &lo))
            return false;
        hi = lo;
    } else {
        if (!parse_uint_text(s.substr(0, dash), &lo))
            return false;
        if (dash + 1 == s.size())
            hi = UINT64_MAX;
        else if (!parse_uint_text(s.substr(dash + 1), &hi))
            return false;
    }
    // Refusing zero and reversed ranges such as "4-2" keeps every stored pair at 1 <= first <=
    // second.
    if (lo == 0 || hi < lo)
        return false;
    *range = {lo, hi};
    return true;
}

bool parse_counts(const K_json_t *v, const std::string &where, Rule *rule, Errors &e)
{
    const char *what = "must be a call number (1 or more), a list of them, or a text \"N-\" or \"N-M\"";
    // Parses one entry and appends it to rule->counts; the list form calls it for each element,
    // with the index added to the path. [1, "3-4"] stores {1, 1} and {3, 4}, which fit calls 1, 3
    // and 4.
    auto one = [&](const K_json_t *item, const std::string &at) {
        std::pair<uint64_t, uint64_t> r;
        if (K_json_type(item) == K_JSON_INT && K_json_int(item) >= 1) {
            r = {static_cast<uint64_t>(K_json_int(item)), static_cast<uint64_t>(K_json_int(item))};
        } else if (K_json_type(item) != K_JSON_STRING || !parse_count_range(K_json_str(item), &r)) {
            return e.fail(at, what);
        }
        rule->counts.push_back(r);
        return true;
    };
    if (K_json_type(v) == K_JSON_ARRAY) {
        // An empty list must be refused: rule_matches reads empty counts as no restriction, so the
        // rule would fit every call number.
        if (K_json_count(v) == 0)
            return e.fail(where, what);
        for (size_t i = 0; i < K_json_count(v); i++)
            if (!one(K_json_at(v, i), where + "[" + std::to_string(i) + "]"))
                return false;
        return true;
    }
    return one(v, where);
}

bool parse_match(const K_json_t *v, const std::string &where, Rule *rule, Errors &e)
{
    if (K_json_type(v) != K_JSON_OBJECT)
        return e.fail(where, "must be an object of key conditions");
    const char *name;
    K_json_t *cv;
    for (size_t i = 0; K_json_member_at(v, i, &name, &cv); i++) {
        Condition c;
        c.key = name;
        const std::string at = where + "." + name;
        if (c.key.empty())
            return e.fail(at, "an empty key name");
        // The JSON type selects the kind of condition: a string is a pattern, a number an amount,
        // true asks for a non-empty value, and false or null for a missing or empty one.
        switch (K_json_type(cv)) {
        case K_JSON_STRING:
            c.kind = Condition::PATTERN;
            c.pattern = K_json_str(cv);
            break;
        case K_JSON_INT:
        case K_JSON_REAL: {
            // Amounts are kept as whole cents so that rule_matches can compare them exactly.
            // Rounding is needed because 0.29 * 100.0 comes out just under 29, and a plain cast
            // would give 28. The limit of 1e15 cents equals the 10000000000000 in the message.
            double d = K_json_real(cv) * 100.0;
            if (!std::isfinite(d) || d < 0 || d > 1e15)
                return e.fail(at, "an amount must lie between 0 and 10000000000000");
            c.kind = Condition::AMOUNT;
            c.cents = static_cast<int64_t>(std::llround(d));
            break;
        }
        case K_JSON_BOOL:
            c.kind = K_json_bool(cv) ? Condition::PRESENT : Condition::ABSENT;
            break;
        case K_JSON_NULL:
            c.kind = Condition::ABSENT;
            break;
        default:
            return e.fail(at, "must be a pattern text, an amount, true, false or null, not " + type_name(cv));
        }
        rule->conditions.push_back(std::move(c));
    }
    return true;
}

// Compares exactly, case included, and leaves *out alone when the name is unknown. A name added to
// this table also belongs in the outcome message of parse_rule.
bool parse_verdict(const std::string &s, Verdict *out)
{
    static const struct {
        const char *name;
        Verdict verdict;
    } names[] = {
        {"answer", Verdict::ANSWER}, {"approve", Verdict::APPROVE}, {"decline", Verdict::DECLINE},
        {"never", Verdict::NEVER},   {"drop", Verdict::DROP},       {"malformed", Verdict::MALFORMED},
        {"raw", Verdict::RAW},
    };
    for (const auto &n : names)
        if (s == n.name) {
            *out = n.verdict;
            return true;
        }
    return false;
}

bool parse_rule(const K_json_t *v, size_t index, Rule *rule, Errors &e)
{
    // Paths use the zero-based index of the JSON list while default names count from 1: the first
    // rule is reported as rules[0] but is called "rule 1" unless it has a "name" member.
    const std::string where = "rules[" + std::to_string(index) + "]";
    if (K_json_type(v) != K_JSON_OBJECT)
        return e.fail(where, "must be an object");
    rule->name = "rule " + std::to_string(index + 1);
    // Stays empty only when no "outcome" member was seen, since parse_verdict refuses an empty
    // text. The checks after the loop rely on this.
    std::string outcome;
    // A separate flag, because rule->raw may be empty even though "raw" was given.
    bool have_raw = false;
    const char *name;
    K_json_t *m;
    for (size_t i = 0; K_json_member_at(v, i, &name, &m); i++) {
        const std::string key = name;
        const std::string at = where + "." + key;
        if (ignorable(name)) {
            continue;
        } else if (key == "name") {
            if (!get_text(m, at, &rule->name, e))
                return false;
        } else if (key == "match") {
            if (!parse_match(m, at, rule, e))
                return false;
        } else if (key == "count") {
            if (!parse_counts(m, at, rule, e))
                return false;
        } else if (key == "times") {
            if (!get_uint(m, at, UINT32_MAX, &rule->times, e))
                return false;
        } else if (key == "outcome") {
            if (!get_text(m, at, &outcome, e))
                return false;
            if (!parse_verdict(outcome, &rule->verdict))
                return e.fail(at, "unknown outcome \"" + outcome +
                                      "\" (answer, approve, decline, never, drop, malformed, raw)");
        } else if (key == "code" || key == "verbiage" || key == "phard_code" || key == "ksoft_code") {
            // These four members are shorthand for entries of "set": both forms end up in
            // rule->set, here under the member's own name.
            std::string text;
            if (!get_text(m, at, &text, e))
                return false;
            rule->set.set(key, text);
        } else if (key == "set") {
            if (K_json_type(m) != K_JSON_OBJECT)
                return e.fail(at, "must be an object of keys and values");
            const char *k;
            K_json_t *sv;
            for (size_t j = 0; K_json_member_at(m, j, &k, &sv); j++) {
                std::string text;
                if (!*k)
                    return e.fail(at, "an empty key name");
                if (!get_text(sv, at + "." + k, &text, e))
                    return false;
                rule->set.set(k, text);
            }
        } else if (key == "remove") {
            // Only the plain string "*" sets remove_all; inside a list it is stored in
            // rule->remove like any key name.
            if (K_json_type(m) == K_JSON_STRING && std::string_view(K_json_str(m)) == "*") {
                rule->remove_all = true;
            } else if (K_json_type(m) == K_JSON_ARRAY) {
                for (size_t j = 0; j < K_json_count(m); j++) {
                    std::string text;
                    if (!get_text(K_json_at(m, j), at + "[" + std::to_string(j) + "]", &text, e))
                        return false;
                    rule->remove.push_back(text);
                }
            } else {
                return e.fail(at, "must be a list of key names or \"*\"");
            }
        } else if (key == "raw") {
            have_raw = true;
            // ["a,b", "1,2"] becomes "a,b\r\n1,2\r\n", while a single string is taken as it
            // stands, with no line end added.
            if (K_json_type(m) == K_JSON_ARRAY) {
                // Lines of a CSV text, each ended by CR LF.
                for (size_t j = 0; j < K_json_count(m); j++) {
                    std::string line;
                    if (!get_text(K_json_at(m, j), at + "[" + std::to_string(j) + "]", &line, e))
                        return false;
                    rule->raw += line + "\r\n";
                }
            } else if (!get_text(m, at, &rule->raw, e)) {
                return false;
            }
        } else if (key == "hold_ms") {
            if (!get_uint(m, at, max_hold_ms, &rule->hold_ms, e))
                return false;
        } else if (key == "hold") {
            if (K_json_type(m) != K_JSON_BOOL)
                return e.fail(at, "must be true or false");
            rule->hold = K_json_bool(m) != 0;
        } else if (key == "malformed") {
            if (!get_text(m, at, &rule->malformed, e))
                return false;
            if (rule->malformed != "no_fs" && rule->malformed != "no_etx" && rule->malformed != "garbage")
                return e.fail(at, "unknown kind \"" + rule->malformed + "\" (no_fs, no_etx, garbage)");
        } else {
            return e.fail(at, "unknown rule key (name, match, count, times, outcome, code, verbiage, phard_code, "
                              "ksoft_code, set, remove, raw, hold, hold_ms, malformed)");
        }
    }
    // These checks wait for the end of the loop because members may come in any order. A "raw"
    // text without an outcome selects Verdict::RAW; with a different outcome it is an error, and
    // so is RAW without a text.
    if (outcome.empty() && have_raw)
        rule->verdict = Verdict::RAW;
    if (rule->verdict == Verdict::RAW && !have_raw)
        return e.fail(where, "outcome \"raw\" needs a \"raw\" text");
    if (have_raw && rule->verdict != Verdict::RAW)
        return e.fail(where + ".raw", "only goes with outcome \"raw\"");
    return true;
}

bool parse_users(const K_json_t *v, Scenario *s, Errors &e)
{
    if (K_json_type(v) != K_JSON_ARRAY)
        return e.fail("users", "must be a list of users");
    for (size_t i = 0; i < K_json_count(v); i++) {
        const K_json_t *u = K_json_at(v, i);
        const std::string where = "users[" + std::to_string(i) + "]";
        if (K_json_type(u) != K_JSON_OBJECT)
            return e.fail(where, "must be an object");
        User user;
        bool have_name = false, have_password = false;
        const char *name;
        K_json_t *m;
        for (size_t j = 0; K_json_member_at(u, j, &name, &m); j++) {
            const std::string key = name;
            const std::string at = where + "." + key;
            std::string text;
            if (ignorable(name))
                continue;
            // Unknown names are refused before get_text runs, so a misspelt key is reported as
            // unknown and not for the type of its value. The comment test comes early too, so a
            // note may be any JSON value.
            if (key != "username" && key != "password" && key != "trantypes" && key != "admintypes" && key != "obscure")
                return e.fail(at, "unknown user key (username, password, trantypes, admintypes, obscure)");
            if (!get_text(m, at, &text, e))
                return false;
            if (key == "username") {
                size_t colon = text.find(':');
                // Both halves must be non-empty: "shop:till1" passes, while "shop:" and ":till1"
                // are refused.
                if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
                    return e.fail(at, "must name a subuser: \"merchant:subuser\"");
                user.username = text;
                have_name = true;
            } else if (key == "password") {
                if (text.empty())
                    return e.fail(at, "must not be empty");
                user.password = text;
                have_password = true;
            } else if (key == "trantypes") {
                user.trantypes = text;
            } else if (key == "admintypes") {
                user.admintypes = text;
            } else {
                user.obscure = text;
            }
        }
        if (!have_name || !have_password)
            return e.fail(where, "needs a username and a password");
        // Each user is compared, using iequals, with those stored before it, so the later entry of
        // a pair gets the error.
        for (const User &other : s->users)
            if (iequals(other.username, user.username))
                return e.fail(where + ".username", "\"" + user.username + "\" is listed twice");
        s->users.push_back(std::move(user));
    }
    return true;
}

bool parse_merchant(const K_json_t *v, Scenario *s, Errors &e)
{
    if (K_json_type(v) != K_JSON_OBJECT)
        return e.fail("merchant", "must be an object");
    const char *name;
    K_json_t *m;
    for (size_t j = 0; K_json_member_at(v, j, &name, &m); j++) {
        const std::string key = name;
        const std::string at = "merchant." + key;
        if (ignorable(name))
            continue;
        if (key == "cardtypes") {
            std::vector<std::string> list;
            if (K_json_type(m) == K_JSON_ARRAY) {
                for (size_t i = 0; i < K_json_count(m); i++) {
                    std::string t;
                    if (!get_text(K_json_at(m, i), at + "[" + std::to_string(i) + "]", &t, e))
                        return false;
                    list.push_back(upper(t));
                }
            } else if (K_json_type(m) == K_JSON_STRING) {
                std::string all = K_json_str(m);
                size_t start = 0;
                // With <= the loop also yields the empty piece after a trailing bar: "VISA|"
                // becomes "VISA" and "", and is refused below. An empty text gives one empty piece
                // and is refused the same way.
                while (start <= all.size()) {
                    size_t bar = all.find('|', start);
                    if (bar == std::string::npos)
                        bar = all.size();
                    list.push_back(upper(all.substr(start, bar - start)));
                    start = bar + 1;
                }
            } else {
                return e.fail(at, "must be a list of card types or a '|' list");
            }
            for (const std::string &t : list)
                if (t.empty())
                    return e.fail(at, "holds an empty card type");
            // Only the array form can arrive here empty, since splitting a string yields at least
            // one piece.
            if (list.empty())
                return e.fail(at, "must name at least one card type");
            s->merchant.cardtypes = list;
        } else if (key == "indcode") {
            if (!get_text(m, at, &s->merchant.indcode, e))
                return false;
        } else if (key == "e2ekeys") {
            // true and false are stored as "yes" and "no"; a text is stored unchanged, whatever it
            // says.
            if (K_json_type(m) == K_JSON_BOOL)
                s->merchant.e2ekeys = K_json_bool(m) ? "yes" : "no";
            else if (!get_text(m, at, &s->merchant.e2ekeys, e))
                return false;
        } else if (key == "name") {
            if (!get_text(m, at, &s->merchant.name, e))
                return false;
        } else {
            return e.fail(at, "unknown merchant key (cardtypes, indcode, e2ekeys, name)");
        }
    }
    return true;
}

bool parse_settings(const K_json_t *v, Scenario *s, Errors &e)
{
    if (K_json_type(v) != K_JSON_OBJECT)
        return e.fail("settings", "must be an object");
    const char *name;
    K_json_t *m;
    for (size_t j = 0; K_json_member_at(v, j, &name, &m); j++) {
        const std::string key = name;
        const std::string at = "settings." + key;
        if (ignorable(name))
            continue;
        if (key == "idle_close_ms") {
            if (!get_uint(m, at, max_hold_ms, &s->settings.idle_close_ms, e))
                return false;
        } else if (key == "ttid_start") {
            if (!get_uint(m, at, 999999999999ull, &s->settings.ttid_start, e))
                return false;
            // Zero passes get_uint, so it needs its own check. It is already stored by then, but
            // Scenario::parse drops the whole scenario on an error.
            if (s->settings.ttid_start == 0)
                return e.fail(at, "must be at least 1");
        } else {
            return e.fail(at, "unknown setting (idle_close_ms, ttid_start)");
        }
    }
    return true;
}

// Looks up the values that are matched beside the request's own keys. The result points into f and
// is valid only as long as f; null means the name is not one of these six.
const std::string *fact(const MatchFacts &f, std::string_view key)
{
    if (key == "op")
        return &f.op;
    if (key == "card_last4")
        return &f.card_last4;
    if (key == "card_type")
        return &f.card_type;
    if (key == "merchant")
        return &f.merchant;
    if (key == "subuser")
        return &f.subuser;
    if (key == "conn")
        return &f.conn;
    return nullptr;
}

}  // namespace

std::optional<Scenario> Scenario::parse(std::string_view text, std::string *err)
{
    Errors e(err);
    JsonRoot doc;
    char jerr[256] = "";
    if (K_json_parse(text.data(), text.size(), &doc.root, jerr, sizeof jerr) != K_OK) {
        e.fail("scenario", std::string("not valid JSON: ") + jerr);
        return std::nullopt;
    }
    if (K_json_type(doc.root) != K_JSON_OBJECT) {
        e.fail("scenario", "must be a JSON object");
        return std::nullopt;
    }
    // Sections missing from the file keep the defaults of Scenario, so {} is accepted. After an
    // error the partly filled object is dropped and nullopt is returned.
    Scenario s;
    const char *name;
    K_json_t *m;
    for (size_t i = 0; K_json_member_at(doc.root, i, &name, &m); i++) {
        const std::string key = name;
        bool ok = true;
        if (ignorable(name)) {
            continue;
        } else if (key == "users") {
            ok = parse_users(m, &s, e);
        } else if (key == "merchant") {
            ok = parse_merchant(m, &s, e);
        } else if (key == "settings") {
            ok = parse_settings(m, &s, e);
        } else if (key == "rules") {
            if (K_json_type(m) != K_JSON_ARRAY) {
                ok = e.fail("rules", "must be a list of rules");
            } else {
                // Testing ok in the loop condition stops at the first bad rule, so a later one
                // cannot overwrite its message. Rules are stored in file order.
                for (size_t r = 0; ok && r < K_json_count(m); r++) {
                    Rule rule;
                    ok = parse_rule(K_json_at(m, r), r, &rule, e);
                    if (ok)
                        s.rules.push_back(std::move(rule));
                }
            }
        } else {
            ok = e.fail(key, "unknown scenario key (users, merchant, settings, rules)");
        }
        if (!ok)
            return std::nullopt;
    }
    return s;
}

std::optional<Scenario> Scenario::load(const std::string &path, std::string *err)
{
    char *data = nullptr;
    size_t len = 0;
    int rc = K_fs_file_read_bytes(path.c_str(), max_file, &data, &len);
    if (rc != K_OK) {
        if (err)
            *err = path + ": " + (rc == K_ETOOBIG ? std::string("larger than 16 MiB") : std::string(K_strerror(rc)));
        return std::nullopt;
    }
    // Frees the buffer on each later return. parse gets only a view of it, so owner must live
    // until parse is done.
    std::unique_ptr<char, void (*)(void *)> owner(data, K_free);
    std::string why;
    // parse reports into why so that the path can be put in front, which gives messages such as
    // "sim.json: rules[0]: must be an object".
    auto s = parse(std::string_view(data, len), &why);
    if (!s && err)
        *err = path + ": " + why;
    return s;
}

bool rule_matches(const Rule &rule, const KvList &keys, const MatchFacts &facts, uint64_t count)
{
    // All conditions must hold, so the first failing one ends the check; a rule without conditions
    // depends on its counts alone.
    for (const Condition &c : rule.conditions) {
        // Facts come first and hide a request key of the same name. fact returns non-null even for
        // an empty value, so keys is not searched for those names.
        const std::string *value = fact(facts, c.key);
        if (!value)
            value = keys.find(c.key);
        // PRESENT and ABSENT both treat an empty value like a missing key, so exactly one of them
        // holds for a given key.
        switch (c.kind) {
        case Condition::PRESENT:
            if (!value || value->empty())
                return false;
            break;
        case Condition::ABSENT:
            if (value && !value->empty())
                return false;
            break;
        case Condition::AMOUNT: {
            int64_t cents = 0;
            // A missing key, or a text that parse_cents refuses, fails the condition; it is not
            // taken as an amount of 0.
            if (!value || !parse_cents(*value, &cents) || cents != c.cents)
                return false;
            break;
        }
        case Condition::PATTERN:
            // A missing key is matched as an empty text, so a pattern that accepts the empty text
            // also accepts a missing key.
            if (!glob_match(c.pattern, value ? *value : std::string()))
                return false;
            break;
        }
    }
    // No counts means no restriction on the call number. Otherwise one fitting range is enough,
    // both ends included: {2, 4} fits calls 2, 3 and 4. rule.times is not looked at here.
    if (rule.counts.empty())
        return true;
    for (const auto &r : rule.counts)
        if (count >= r.first && count <= r.second)
            return true;
    return false;
}

}  // namespace ksim
