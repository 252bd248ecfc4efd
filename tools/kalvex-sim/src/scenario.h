// Scenario files: the users the simulator accepts, the merchant it plays,
// connection settings, and the rules that pick the outcome of a request by
// its action, its key values and how often it came (format in README.md).
#ifndef KALVEX_SIM_SCENARIO_H
#define KALVEX_SIM_SCENARIO_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text.h"

namespace ksim {

// A user of a scenario's "users" list. Unset lists fall back to the
// simulator's defaults.
struct User {
    std::string username;                 // "merchant:subuser"
    std::string password;
    std::optional<std::string> trantypes; // '|' list for getperms
    std::optional<std::string> admintypes;
    std::optional<std::string> obscure;
};

// The merchant every user belongs to.
struct Merchant {
    std::vector<std::string> cardtypes;   // card types taken (upper case); empty: the defaults
    std::string indcode = "r";            // industry letter
    std::string e2ekeys = "no";           // termparams "e2ekeys"
    std::string name = "Kalvex Test Store";
};

// One condition of a rule: a request key (or a derived name, see README)
// and what its value must be.
struct Condition {
    enum Kind {
        PATTERN, // the value matches a wildcard pattern (absent counts as "")
        AMOUNT,  // the value is an amount equal to cents
        PRESENT, // the key is present
        ABSENT,  // the key is absent
    } kind = PATTERN;
    std::string key;
    std::string pattern;
    int64_t cents = 0;
};

enum class Verdict {
    ANSWER,    // the simulator's own answer
    APPROVE,   // the own answer, with the simulator's refusals skipped
    DECLINE,   // a refusal (code DENY)
    NEVER,     // no answer at all
    DROP,      // the connection is closed
    MALFORMED, // a broken frame
    RAW,       // the given raw text as the answer body
};

struct Rule {
    std::string name;                    // label in the record ("rule N" by default)
    std::vector<Condition> conditions;
    std::vector<std::pair<uint64_t, uint64_t>> counts; // call-count ranges; empty: any
    uint64_t times = 0;                  // applies at most this often (0: always)
    Verdict verdict = Verdict::ANSWER;
    KvList set;                          // keys added to or replaced in a key/value answer
    std::vector<std::string> remove;     // keys removed from it
    bool remove_all = false;             // "remove": "*"
    std::string raw;                     // body of a RAW answer
    uint64_t hold_ms = 0;                // delay before the answer, drop or broken frame
    bool hold = false;                   // held until released (by hold_ms at the latest when set)
    std::string malformed = "no_fs";     // kind of broken frame: no_fs, no_etx, garbage
};

struct Settings {
    uint64_t idle_close_ms = 0;          // close connections idle this long (0: never)
    uint64_t ttid_start = 1000001;       // first transaction id handed out
};

class Scenario {
public:
    // Parses a scenario text (JSON). On failure returns nothing and sets
    // *err to a text naming the place of the fault.
    static std::optional<Scenario> parse(std::string_view text, std::string *err);
    // Reads and parses a file (at most 16 MiB).
    static std::optional<Scenario> load(const std::string &path, std::string *err);

    std::vector<User> users;   // empty: any "merchant:subuser" with a non-empty password
    Merchant merchant;
    Settings settings;
    std::vector<Rule> rules;
};

// The value a condition reads for key: the derived names of the README
// (op, card_last4, card_type, merchant, subuser, conn) come from facts,
// everything else from the request's keys. nullptr when absent.
struct MatchFacts {
    std::string op;
    std::string card_last4;
    std::string card_type;
    std::string merchant;
    std::string subuser;
    std::string conn;
};

// True when every condition holds and count (the request's call count for
// its operation, from 1) lies in one of the rule's ranges.
bool rule_matches(const Rule &rule, const KvList &keys, const MatchFacts &facts, uint64_t count);

}  // namespace ksim

#endif
