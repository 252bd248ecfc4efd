// kalvex-sim's parts in process: the scenario parser and its rules, the
// wildcard patterns, card data and EMV TLV reading, and the bank's
// bookkeeping of batches and settlement.
#include <gtest/gtest.h>

#include "bank.h"
#include "cards.h"
#include "kstd/csv.h"
#include "record.h"
#include "scenario.h"

using namespace ksim;

namespace {

// Adds the pairs in the order written, so a test decides the order in which the keys appear in the
// list. Values have to be C strings, which is why callers holding a std::string pass c_str().
KvList kv(std::initializer_list<std::pair<const char *, const char *>> pairs)
{
    KvList l;
    for (const auto &[k, v] : pairs)
        l.set(k, v);
    return l;
}

// Builds the request a client would have sent, without a connection: the caller's pairs first,
// then the login. The user carries merchant and subuser in one text, split by a colon, so passing
// "other:clerk" puts the request under another merchant. A test that needs a wrong password sets
// it on the returned request.
Request req(std::initializer_list<std::pair<const char *, const char *>> pairs, const char *user = "acme:clerk")
{
    Request r;
    r.conn = 1;
    r.id = "1";
    r.keys = kv(pairs);
    r.keys.set("username", user);
    r.keys.set("password", "pw");
    return r;
}

// Turns scenario text into a bank with default options. A gtest ASSERT cannot be used in a
// function that returns a value, so a parse error is reported by EXPECT and an empty scenario
// stands in; the test then runs on, already marked as failed, instead of dereferencing an empty
// optional.
Bank bank_of(const char *scenario)
{
    std::string err;
    auto s = Scenario::parse(scenario, &err);
    EXPECT_TRUE(s) << err;
    return Bank(s ? std::move(*s) : Scenario(), BankOptions());
}

}  // namespace

// ---------------------------------------------------------------- scenario

TEST(kalvex_sim_scenario, errors_name_the_place_of_the_fault)
{
    // Each row holds one fault, and the expected text starts with the path to it, counted from 0:
    // the second rule is rules[1]. The limit rows sit right at the edge: 86400000 ms is 24 * 60 *
    // 60 * 1000, one day, so 86400001 is the first value refused. The "A:B" row shows that user
    // names are compared without regard to case.
    const struct {
        const char *text;
        const char *error;
    } cases[] = {
        {"", "scenario: not valid JSON"},
        {"[]", "scenario: must be a JSON object"},
        {R"({"rule": []})", "rule: unknown scenario key"},
        {R"({"rules": {}})", "rules: must be a list of rules"},
        {R"({"rules": [1]})", "rules[0]: must be an object"},
        {R"({"rules": [{"outcome": "maybe"}]})", "rules[0].outcome: unknown outcome \"maybe\""},
        {R"({"rules": [{"outcome": "raw"}]})", "rules[0]: outcome \"raw\" needs a \"raw\" text"},
        {R"({"rules": [{"outcome": "decline", "raw": "a,b"}]})", "rules[0].raw: only goes with outcome \"raw\""},
        {R"({"rules": [{"hold_ms": -1}]})", "rules[0].hold_ms: must be a whole number of at least 0"},
        {R"({"rules": [{"hold_ms": 86400001}]})", "rules[0].hold_ms: must not exceed 86400000"},
        {R"({"rules": [{"hold": 1}]})", "rules[0].hold: must be true or false"},
        {R"({"rules": [{"count": 0}]})", "rules[0].count: must be a call number"},
        {R"({"rules": [{"count": "3-2"}]})", "rules[0].count: must be a call number"},
        {R"({"rules": [{"count": []}]})", "rules[0].count: must be a call number"},
        {R"({"rules": [{"count": [1, "x"]}]})", "rules[0].count[1]: must be a call number"},
        {R"({"rules": [{"match": []}]})", "rules[0].match: must be an object"},
        {R"({"rules": [{"match": {"a": [1]}}]})", "rules[0].match.a: must be a pattern text"},
        {R"({"rules": [{"match": {"amount": -1}}]})", "rules[0].match.amount: an amount must lie"},
        {R"({"rules": [{"set": {"a": true}}]})", "rules[0].set.a: must be a string"},
        {R"({"rules": [{"remove": "a"}]})", "rules[0].remove: must be a list of key names or \"*\""},
        {R"({"rules": [{"malformed": "half"}]})", "rules[0].malformed: unknown kind \"half\""},
        {R"({"rules": [{}, {"colour": 1}]})", "rules[1].colour: unknown rule key"},
        {R"({"users": [{"username": "acme", "password": "x"}]})", "users[0].username: must name a subuser"},
        {R"({"users": [{"username": "a:b"}]})", "users[0]: needs a username and a password"},
        {R"({"users": [{"username": "a:b", "password": ""}]})", "users[0].password: must not be empty"},
        {R"({"users": [{"username": "a:b", "password": "x"}, {"username": "A:B", "password": "y"}]})",
         "users[1].username: \"A:B\" is listed twice"},
        {R"({"merchant": {"cardtypes": []}})", "merchant.cardtypes: must name at least one card type"},
        {R"({"merchant": {"cardtypes": "VISA||MC"}})", "merchant.cardtypes: holds an empty card type"},
        {R"({"settings": {"ttid_start": 0}})", "settings.ttid_start: must be at least 1"},
        {R"({"settings": {"linger": 1}})", "settings.linger: unknown setting"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // A fresh string per case, so that a message left from the case before cannot satisfy the
        // check.
        std::string err;
        EXPECT_FALSE(Scenario::parse(c.text, &err));
        // Position 0 means the message has to begin with the expected text; whatever follows is
        // free. That lets the rows stop after the part that matters, such as "must be a call
        // number", while a wrong path in front still fails.
        EXPECT_EQ(0u, err.find(c.error)) << err;
    }
}

TEST(kalvex_sim_scenario, a_full_scenario_is_read)
{
    std::string err;
    // One scenario that uses many of the keys at once, with several written in their less usual
    // form: a bar-separated card type list in mixed case, a JSON true for e2ekeys, a number as a
    // value to set, and rules without a name or an outcome. The checks below show what each form
    // is turned into.
    auto s = Scenario::parse(R"({
      "comment": "all features",
      "users": [{"username": "acme:clerk", "password": "pw", "trantypes": "sale", "admintypes": "bt", "obscure": ""}],
      "merchant": {"cardtypes": "visa|Interac", "indcode": "e", "e2ekeys": true, "name": "Shop"},
      "settings": {"idle_close_ms": 1500, "ttid_start": 77},
      "rules": [
        {"name": "x", "match": {"action": "sale", "amount": 12.34, "icc": true, "trackdata": null},
         "count": [1, "3-4", "9-"], "times": 2, "outcome": "decline", "code": "DENY", "phard_code": "RETRY",
         "set": {"n": 5}, "remove": ["auth"], "hold": true, "hold_ms": 10},
        {"raw": ["a,b", "1,2"]},
        {"outcome": "malformed", "malformed": "garbage"}
      ]})",
                             &err);
    ASSERT_TRUE(s) << err;
    ASSERT_EQ(1u, s->users.size());
    EXPECT_EQ("sale", s->users[0].trantypes.value());
    // An empty text is kept as a value of its own and is not taken for a missing key; value()
    // would throw if the optional were empty.
    EXPECT_EQ("", s->users[0].obscure.value());
    // The list text is split at the bar and put in upper case: "visa|Interac" gives VISA and
    // INTERAC.
    EXPECT_EQ((std::vector<std::string>{"VISA", "INTERAC"}), s->merchant.cardtypes);
    EXPECT_EQ("yes", s->merchant.e2ekeys);
    EXPECT_EQ(1500u, s->settings.idle_close_ms);
    EXPECT_EQ(77u, s->settings.ttid_start);
    ASSERT_EQ(3u, s->rules.size());
    // A reference into the scenario's rule list, valid as long as s lives and the list is not
    // changed.
    const Rule &r = s->rules[0];
    EXPECT_EQ("x", r.name);
    EXPECT_EQ(Verdict::DECLINE, r.verdict);
    EXPECT_TRUE(r.hold);
    EXPECT_FALSE(s->rules[1].hold);
    // The conditions keep the order of the match object: action, amount, icc, trackdata. The index
    // checks below rely on it.
    ASSERT_EQ(4u, r.conditions.size());
    EXPECT_EQ(Condition::AMOUNT, r.conditions[1].kind);
    // Amounts are held as whole cents, so 12.34 becomes 1234 and later comparisons need no
    // floating point.
    EXPECT_EQ(1234, r.conditions[1].cents);
    // In a match, true asks that the key be there and null that it be missing, whatever value it
    // would have.
    EXPECT_EQ(Condition::PRESENT, r.conditions[2].kind);
    EXPECT_EQ(Condition::ABSENT, r.conditions[3].kind);
    // The phard_code shorthand ends up in the same list as the keys under "set", so there is one
    // place to look for what a rule changes.
    EXPECT_EQ("RETRY", r.set.get("phard_code"));
    EXPECT_EQ("5", r.set.get("n"));
    // One entry for each element of the count list: the single call 1, the range 3 to 4, and the
    // range from 9 without an end.
    EXPECT_EQ(3u, r.counts.size());
    // This rule names no outcome; giving a "raw" text is enough to make it a raw one.
    EXPECT_EQ(Verdict::RAW, s->rules[1].verdict);
    // A list of lines is joined with CR LF after each line, the last one included.
    EXPECT_EQ("a,b\r\n1,2\r\n", s->rules[1].raw);
    // A rule without a name is called by its position counted from 1, unlike the error paths,
    // which count from 0. So rules[1] is "rule 2".
    EXPECT_EQ("rule 2", s->rules[1].name);
    EXPECT_EQ("garbage", s->rules[2].malformed);
}

TEST(kalvex_sim_scenario, rule_conditions)
{
    std::string err;
    // All four conditions and the count have to hold together. The count list lets through call 2
    // and every call from 4 on, which leaves 1 and 3 outside.
    auto s = Scenario::parse(R"({"rules": [
        {"match": {"action": "SALE", "amount": 10, "card_last4": "1?11", "tip": null}, "count": [2, "4-"]}]})",
                             &err);
    ASSERT_TRUE(s) << err;
    const Rule &rule = s->rules[0];
    MatchFacts f;
    f.card_last4 = "1111";
    // The first rows satisfy the rule in different spellings; the failing rows each break one part
    // of it, so a failure points at the condition concerned. An amount is compared by value: "10",
    // "10.0" and "10.00" all equal the rule's 10, while "ten" does not match and is no error.
    const struct {
        const char *what;
        KvList keys;
        std::string last4;
        uint64_t count;
        bool match;
    } cases[] = {
        {"all hold", kv({{"action", "sale"}, {"amount", "10.00"}}), "1111", 2, true},
        {"amount as 10", kv({{"action", "Sale"}, {"amount", "10"}}), "1111", 4, true},
        {"later calls", kv({{"action", "sale"}, {"amount", "10.0"}}), "1911", 100, true},
        {"call 3 is outside", kv({{"action", "sale"}, {"amount", "10.00"}}), "1111", 3, false},
        {"call 1 is outside", kv({{"action", "sale"}, {"amount", "10.00"}}), "1111", 1, false},
        {"other amount", kv({{"action", "sale"}, {"amount", "10.01"}}), "1111", 2, false},
        {"no amount", kv({{"action", "sale"}}), "1111", 2, false},
        {"bad amount", kv({{"action", "sale"}, {"amount", "ten"}}), "1111", 2, false},
        {"other card", kv({{"action", "sale"}, {"amount", "10"}}), "2222", 2, false},
        {"tip present", kv({{"action", "sale"}, {"amount", "10"}, {"tip", "1"}}), "1111", 2, false},
        {"empty tip counts as absent", kv({{"action", "sale"}, {"amount", "10"}, {"tip", ""}}), "1111", 2, true},
        {"other action", kv({{"action", "return"}, {"amount", "10"}}), "1111", 2, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The card's last four digits come in through the facts and not through the request keys,
        // so they are set for each case. The pattern "1?11" takes 1111 and 1911 but not 2222.
        f.card_last4 = c.last4;
        // The call number is passed in as an argument, which lets a row ask about call 100 without
        // making 99 calls first.
        EXPECT_EQ(c.match, rule_matches(rule, c.keys, f, c.count));
    }
}

TEST(kalvex_sim_scenario, wildcard_patterns)
{
    // A pattern has to cover the whole text, ignoring case. A star may stand for nothing, as in
    // "4*1" against "41", while a question mark needs exactly one character, so "a?c" refuses
    // "ac". A backslash takes the next character literally; it is doubled here for the C++
    // literal.
    const struct {
        const char *pattern;
        const char *text;
        bool match;
    } cases[] = {
        {"", "", true},
        {"", "a", false},
        {"*", "", true},
        {"*", "anything", true},
        {"abc", "ABC", true},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"*1111", "4111111111111111", true},
        {"4*1", "41", true},
        {"4*1*1", "4111", true},
        {"*a*b*c*", "xxaxxbxxcxx", true},
        {"*a*b*c*", "xxaxxcxxbxx", false},
        {"13.*", "13.13", true},
        {"\\*", "*", true},
        {"\\*", "a", false},
        {"a\\?", "a?", true},
        {"**x", "x", true},
    };
    // The pattern is the first argument and the text the second; swapping them would still
    // compile, since both are strings.
    for (const auto &c : cases)
        EXPECT_EQ(c.match, glob_match(c.pattern, c.text)) << c.pattern << " / " << c.text;
    // Many stars against a long text that does not match end quickly.
    EXPECT_FALSE(glob_match(std::string(50, '*') + "b", std::string(5000, 'a')));
}

// ------------------------------------------------------------------- cards

TEST(kalvex_sim_cards, card_facts_from_each_kind_of_card_data)
{
    // Shows which source wins and what is taken from it. On a track the four digits after the
    // separator are the expiry and the next three the service code: "=2512201" gives 201. In the
    // template row, 70 has length 0E (14 bytes) and holds 57 with length 0C (12 bytes); the card
    // number ends at the D, and the service code behind it is not reported.
    const struct {
        const char *what;
        KvList keys;
        const char *pan;
        const char *last4;
        const char *mode;
        const char *name;
        const char *service;
        bool chip;
        bool bad;
        bool assumed;
    } cases[] = {
        {"track 1 and 2", kv({{"trackdata", "%B5555555555554444^SMITH/J   ^2512201?;5555555555554444=2512201?"}}),
         "5555555555554444", "4444", "swiped", "SMITH/J", "201", false, false, false},
        {"track 2 without sentinels", kv({{"trackdata", "4111111111111111=25121010000"}}), "4111111111111111", "1111",
         "swiped", "", "101", false, false, false},
        {"unreadable track", kv({{"trackdata", "%Bnope"}}), "", "", "swiped", "", "", false, true, false},
        {"keyed", kv({{"account", "378282246310005"}, {"expdate", "1230"}}), "378282246310005", "0005", "keyed", "", "",
         false, false, false},
        {"masked e_account", kv({{"e_account", "411111******1111|ABCDEF"}}), "411111******1111", "1111", "keyed", "", "",
         false, false, false},
        {"encrypted track only", kv({{"e_trackdata", "0011AABB"}, {"e_id", "CardShield|1"}}), "4111111111111111", "1111",
         "swiped", "", "", false, false, true},
        {"chip with 5A", kv({{"icc", "5A0847617300000000109F3403420300"}}), "4761730000000010", "0010", "chip", "", "",
         true, false, false},
        {"chip with 57 in a template", kv({{"icc", "700E570C4761730000000010D2512201"}}), "4761730000000010", "0010",
         "chip", "", "", true, false, false},
        {"contactless", kv({{"icc", "5A084761730000000010"}, {"rfid", "yes"}}), "4761730000000010", "0010",
         "contactless", "", "", true, false, false},
        {"icc flag is not chip data", kv({{"icc", "yes"}, {"account", "4111111111111111"}}), "4111111111111111", "1111",
         "keyed", "", "", false, false, false},
        {"broken TLV falls back to track", kv({{"icc", "5A10"}, {"trackdata", ";4111111111111111=2512101?"}}),
         "4111111111111111", "1111", "swiped", "", "101", false, false, false},
        {"nothing", kv({{"amount", "1.00"}}), "", "", "", "", "", false, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CardFacts f = card_facts(c.keys);
        EXPECT_EQ(c.pan, f.pan);
        EXPECT_EQ(c.last4, f.last4);
        EXPECT_EQ(c.mode, f.entry_mode);
        EXPECT_EQ(c.name, f.cardholder);
        EXPECT_EQ(c.service, f.service_code);
        EXPECT_EQ(c.chip, f.chip);
        // An unreadable track still counts as swiped, but leaves the number empty and sets this
        // flag, so a bad read can be told from a request without a card.
        EXPECT_EQ(c.bad, f.track_bad);
        // With nothing but an encrypted track there is no number to read; a stock Visa test number
        // is assumed, and this flag says that it did not come from the card data.
        EXPECT_EQ(c.assumed, f.encrypted_only);
    }
}

TEST(kalvex_sim_cards, tlv_scan_rejects_what_runs_past_the_end)
{
    // Sizes traced: in "9F3404420300" the tag 9F34 announces 4 bytes but 3 follow, so it is
    // refused. In "5A8102AABB" the 81 says that one length byte follows, 02, and two bytes of
    // value remain. The nested templates count as one tag, since the map receives the 5A inside
    // and not the 70s around it.
    const struct {
        const char *hex;
        bool ok;
        size_t tags;
    } cases[] = {
        {"", true, 0},
        {"9F3403420300", true, 1},
        {"9F340342030", false, 0},   // odd length
        {"9F3404420300", false, 0},  // value past the end
        {"9F", false, 0},            // tag without length
        {"9F34", false, 0},
        {"DF81010100", true, 1},     // three-byte tag
        {"DF8181818101", false, 0},  // tag longer than four bytes
        {"5A8102AABB", true, 1},     // long-form length
        {"5A80", false, 0},          // indefinite length
        {"5A84FFFFFFFF", false, 0},  // four-byte length
        {"00FF5A01AA", true, 1},     // padding bytes
        {"ZZ", false, 0},
        {"7005" "7003" "5A01AA", true, 1}, // nested templates
    };
    for (const auto &c : cases) {
        std::map<std::string, std::string> tags;
        EXPECT_EQ(c.ok, tlv_scan(c.hex, &tags)) << c.hex;
        // The number of tags is compared for accepted input alone; what a refused scan leaves in
        // the map is not laid down here.
        if (c.ok) {
            EXPECT_EQ(c.tags, tags.size()) << c.hex;
        }
    }
    // Templates nested deeper than eight levels are refused.
    std::string deep = "5A01AA";
    // Each round puts two bytes in front, the tag 70 and a length, so the data grows from 3 bytes
    // to 23 in ten rounds. The largest length written is 21 (hex 15), below 80, so the one-byte
    // form stays correct throughout and the depth is the one reason left for refusing it.
    for (int i = 0; i < 10; i++) {
        char len[3];
        // The string holds two hex digits per byte, hence the division by two. The buffer has room
        // for two digits and the closing NUL.
        std::snprintf(len, sizeof len, "%02X", static_cast<unsigned>(deep.size() / 2));
        deep = std::string("70") + len + deep;
    }
    std::map<std::string, std::string> tags;
    EXPECT_FALSE(tlv_scan(deep, &tags));
}

TEST(kalvex_sim_cards, card_types_by_prefix)
{
    // The prefixes overlap: 400005 is a debit card although other numbers starting with 4 are
    // plain VISA, and 520082 likewise within the Mastercard range. The masked number at the end
    // still works, because its first six digits are readable.
    const struct {
        const char *pan;
        const char *type;
    } cases[] = {
        {"4111111111111111", "VISA"},   {"4000056655665556", "VISADEBIT"}, {"5555555555554444", "MC"},
        {"2223000048400011", "MC"},     {"5200828282828210", "MCDEBIT"},   {"378282246310005", "AMEX"},
        {"6011111111111117", "DISC"},   {"5077000000000006", "EBT"},       {"6277000000000004", "GIFT"},
        {"6390000000000003", "OTHERDEBIT"}, {"5892000000000008", "INTERAC"}, {"411111******1111", "VISA"},
    };
    for (const auto &c : cases) {
        const BinRow *row = bin_lookup(c.pan);
        // Stops the test on a missing row, as the next line reads through the pointer.
        ASSERT_NE(nullptr, row) << c.pan;
        EXPECT_STREQ(c.type, row->cardtype) << c.pan;
    }
    // No row for an unknown prefix, and none for a number whose first digits are masked: the
    // caller gets a null pointer and has to check for it.
    EXPECT_EQ(nullptr, bin_lookup("9999999999999995"));
    EXPECT_EQ(nullptr, bin_lookup("****1111"));
    // Read without a null check, because the loop above has already asserted that this same number
    // has a row.
    EXPECT_TRUE(bin_lookup("5892000000000008")->mac_required);
}

// -------------------------------------------------------------------- bank

TEST(kalvex_sim_bank, batch_totals_follow_sales_returns_voids_and_settlement)
{
    // A start value of its own makes the first transaction number predictable, and shows that the
    // setting reaches the bank.
    Bank bank = bank_of(R"({"settings": {"ttid_start": 500}})");
    // Asks for the batch totals as the given user and returns the CSV text. The answer must be
    // raw, meaning a body of text and not a list of keys.
    auto bt = [&](const char *user = "acme:clerk") {
        Answer a = bank.handle(req({{"action", "admin"}, {"admin", "bt"}}, user));
        EXPECT_TRUE(a.raw);
        return a.body;
    };
    const char header[] = "batchnum,sub,status,totaltransnum,totaltransamount\r\n";
    EXPECT_EQ(header, bt()) << "no open batch before the first transaction";
    // Runs one transaction on a fixed Visa number and returns its ttid, which later requests use
    // to refer to it.
    auto txn = [&](const char *action, const char *amount, const char *user = "acme:clerk") {
        return bank.handle(req({{"action", action}, {"amount", amount}, {"account", "4111111111111111"}}, user))
            .kv.get("ttid");
    };
    // The batch query before this took no number: the first sale gets exactly the configured 500.
    EXPECT_EQ("500", txn("sale", "10.00"));
    const std::string t2 = txn("sale", "5.00");
    txn("return", "3.00");
    txn("balanceinq", "");
    txn("sale", "1.00", "acme:night");
    txn("sale", "99.00", "other:clerk");
    // Clerk's batch: 10.00 + 5.00 - 3.00 = 12.00 over three transactions, so a return counts as
    // one and lowers the total, while the balance inquiry is not counted. The night subuser has a
    // batch of its own with the next number.
    EXPECT_EQ(std::string(header) + "1,clerk,open,3,12.00\r\n2,night,open,1,1.00\r\n", bt());
    EXPECT_EQ(std::string(header) + "1,clerk,open,1,99.00\r\n", bt("other:clerk")) << "batches belong to a merchant";
    EXPECT_EQ("AUTH", bank.handle(req({{"action", "void"}, {"ttid", t2.c_str()}})).kv.get("code"));
    // The void takes the 5.00 sale out of both columns: 12.00 - 5.00 = 7.00, and three
    // transactions become two.
    EXPECT_EQ(std::string(header) + "1,clerk,open,2,7.00\r\n2,night,open,1,1.00\r\n", bt());

    // Clerk settles the batch of another subuser of the same merchant by naming its number and
    // sub.
    Answer settle = bank.handle(req({{"action", "settle"}, {"batch", "2"}, {"sub", "night"}}));
    EXPECT_EQ("AUTH", settle.kv.get("code"));
    EXPECT_EQ("2", settle.kv.get("batchnum"));
    EXPECT_EQ("1.00", settle.kv.get("totaltransamount"));
    Answer force = bank.handle(req({{"action", "admin"}, {"admin", "forcesettle"}, {"batch", "1"}, {"sub", "clerk"}}));
    EXPECT_EQ("Batch force settled", force.kv.get("verbiage"));
    EXPECT_EQ("2", force.kv.get("totaltransnum"));
    // Settled batches drop out of the list, so it is back to the bare header.
    EXPECT_EQ(header, bt());
    EXPECT_EQ("DENY", bank.handle(req({{"action", "settle"}, {"batch", "1"}})).kv.get("code")) << "settled already";
    // The next transaction opens a new batch.
    txn("sale", "2.00");
    // Batch numbers are not used again: 1 and 2 are settled, so the new one is 3.
    EXPECT_EQ(std::string(header) + "3,clerk,open,1,2.00\r\n", bt());
}

TEST(kalvex_sim_bank, verdicts_shape_the_answer)
{
    // Rules may match on the request's keys, on the operation written as "action/subaction", or on
    // facts worked out from the card, such as card_type.
    Bank bank = bank_of(R"({"users": [{"username": "acme:clerk", "password": "pw"}], "rules": [
        {"match": {"op": "admin/getperms"}, "outcome": "decline", "verbiage": "No perms"},
        {"match": {"action": "void"}, "outcome": "approve"},
        {"match": {"op": "termload/capks"}, "outcome": "never", "hold_ms": 5},
        {"match": {"action": "sale", "card_type": "AMEX"}, "outcome": "drop"}]})");
    Answer perms = bank.handle(req({{"action", "admin"}, {"admin", "getperms"}}));
    // Permissions are normally answered as CSV; a decline replaces that by keys, which is the form
    // that can carry a code and a verbiage.
    EXPECT_FALSE(perms.raw);
    EXPECT_EQ("DENY", perms.kv.get("code"));
    EXPECT_EQ("No perms", perms.kv.get("verbiage"));
    EXPECT_EQ("rule 1", perms.rule);

    // Both things that would fail a void are wrong here, an unknown ttid and a wrong password, so
    // an AUTH can come from the rule alone.
    Request v = req({{"action", "void"}, {"ttid", "12345"}});
    v.keys.set("password", "wrong");
    Answer voided = bank.handle(v);
    EXPECT_EQ("AUTH", voided.kv.get("code")) << "approve skips the checks";

    Answer capks = bank.handle(req({{"action", "termload"}, {"termload", "capks"}}));
    // The bank does not wait or send anything itself: it returns how the answer is to be sent and
    // the delay as data, which makes the outcomes testable without a connection.
    EXPECT_EQ(Answer::Send::NONE, capks.send);
    EXPECT_EQ(5u, capks.hold_ms);
    EXPECT_STREQ("never", capks.outcome());

    // The rule asks for card type AMEX, which the request does not name; it follows from the
    // prefix of the account number.
    Answer amex = bank.handle(req({{"action", "sale"}, {"amount", "1"}, {"account", "378282246310005"}}));
    EXPECT_EQ(Answer::Send::DROP, amex.send);
    // The dropped sale was processed all the same: its ttid can be reversed.
    EXPECT_EQ("AUTH", bank.handle(req({{"action", "reversal"}, {"ttid", amex.kv.get("ttid").c_str()}})).kv.get("code"));
    EXPECT_EQ("termload/capks", capks.op);
}

TEST(kalvex_sim_bank, merchant_card_types_decide_the_parameters)
{
    // Here the card types come as a JSON list, the other form besides the bar-separated text.
    Bank bank = bank_of(R"({"merchant": {"cardtypes": ["VISA", "INTERAC"], "indcode": "g", "e2ekeys": "yes"}})");
    Answer cp = bank.handle(req({{"action", "admin"}, {"admin", "merchinfo"}, {"merchinfo", "cardparams"}}));
    // The parsed table belongs to the test until K_csv_destroy, so the cells are compared before
    // that call.
    K_csv_t *t = K_csv_parse(cp.body.data(), cp.body.size(), ',', '"', K_CSV_HEADER);
    ASSERT_NE(nullptr, t);
    // One row for each card type of the merchant, in the scenario's order: row 0 is VISA and row 1
    // INTERAC.
    ASSERT_EQ(2u, K_csv_rows(t));
    EXPECT_STREQ("INTERAC", K_csv_cell_by_name(t, 1, "cardtype"));
    EXPECT_STREQ("g", K_csv_cell_by_name(t, 0, "indcode"));
    K_csv_destroy(t);
    EXPECT_EQ("yes", bank.handle(req({{"action", "admin"}, {"admin", "merchinfo"}, {"merchinfo", "termparams"}}))
                         .kv.get("e2ekeys"));
    Answer aids = bank.handle(req({{"action", "termload"}, {"termload", "aidlist"}}));
    EXPECT_NE(std::string::npos, aids.body.find("A0000002771010"));
    EXPECT_EQ(std::string::npos, aids.body.find("A0000000041010")) << "no Mastercard AIDs";
    // An Interac card now passes and must be MACed; its sale carries keys and MAC data.
    Answer ct = bank.handle(req({{"action", "cardtype"}, {"account", "5892000000000008"}}));
    EXPECT_EQ("AUTH", ct.kv.get("code"));
    EXPECT_EQ("yes", ct.kv.get("mac_required"));
    EXPECT_EQ("en", ct.kv.get("language"));
    Answer sale = bank.handle(req({{"action", "sale"}, {"amount", "4.00"}, {"account", "5892000000000008"}}));
    // Each key is checked for being non-empty; the values themselves are left open.
    for (const char *k : {"tpk", "tak", "mac", "macdata"})
        EXPECT_FALSE(sale.kv.get(k).empty()) << k;
    // The merchant takes VISA and INTERAC, so a Mastercard number is denied even though the login
    // and the amount are in order.
    EXPECT_EQ("DENY", bank.handle(req({{"action", "sale"}, {"amount", "4.00"}, {"account", "5555555555554444"}}))
                          .kv.get("code"));
}

// The time is passed in as milliseconds since 1970, so the whole line can be compared as text:
// 1234 ms is written as 00:00:01.234. Keys stand in the order in which they were set.
TEST(kalvex_sim_record, request_line_holds_every_key)
{
    Request r;
    r.conn = 7;
    r.id = "abc";
    r.keys.set("action", "sale");
    r.keys.set("password", "pw");
    Answer a;
    a.op = "sale";
    a.rule = "slow";
    a.hold_ms = 250;
    EXPECT_EQ("{\"time\":\"1970-01-01T00:00:01.234Z\",\"conn\":7,\"id\":\"abc\",\"keys\":{\"action\":\"sale\","
              "\"password\":\"pw\"},\"op\":\"sale\",\"outcome\":\"answer\",\"rule\":\"slow\",\"hold_ms\":250}",
              Recorder::request_line(1234, r, a));
    // With the flag set, "hold" appears between the rule and the delay; while it was false the key
    // was left out altogether.
    a.hold = true;
    EXPECT_NE(std::string::npos, Recorder::request_line(1234, r, a).find("\"rule\":\"slow\",\"hold\":true,\"hold_ms\":250}"));

    // NUL bytes in the identifier, a key or a value are kept, escaped.
    Request z;
    // The length is given because a C string would end at the NUL. The literal is cut in two so
    // that the digit 2 is not read as part of the octal escape.
    z.id = std::string("1\0" "2", 3);
    z.keys.set(std::string("k\0" "ey", 4), std::string("\0v\xe9\0", 4));
    Answer b;
    b.op = "chkpwd";
    EXPECT_EQ("{\"time\":\"1970-01-01T00:00:01.234Z\",\"conn\":0,\"id\":\"1\\u00002\",\"keys\":{"
              "\"k\\u0000ey\":\"\\u0000v\xc3\xa9\\u0000\"},\"op\":\"chkpwd\",\"outcome\":\"answer\"}",
              Recorder::request_line(1234, z, b));
}
