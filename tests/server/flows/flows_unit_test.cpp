// The flows' plain pieces in process: the guard timer's arithmetic, the
// verification levels, the merchant-information answers and rules, the
// entry mask and the small helpers, the Kalvex clean-up and the passthrough
// reply.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kstd/common.h"
#include "kstd/fs.h"
#include "kstd/time.h"
#include "pravine/config.h"
#include "pravine/flow.h"
#include "pravine/flows_admin.h"
#include "pravine/kalvex_link.h"
#include "pravine/merchinfo.h"
#include "pravine/names.h"
#include "pravine/route.h"

namespace {

// Calls the server's payment-flow helpers directly and compares what they return, mostly through
// tables of named cases, with SCOPED_TRACE putting the row into a failure message. dict builds a
// dictionary that frees itself, and Record wraps a transaction made from one, so a test sets the
// fields a helper reads, calls it and looks at the fields it leaves. get and members turn
// dictionaries into strings that compare without null checks or a fixed order. The merchant cache,
// the sub-flow registry and g_steps are process-wide, so the tests using them prepare them first,
// and the cache and the registry are emptied again at the end.
struct DictFree {
    void operator()(K_hash_dict_t *d) const { K_hash_dict_destroy(d); }
};
using dict_ptr = std::unique_ptr<K_hash_dict_t, DictFree>;

// The caller owns the dictionary. A test that hands it to a record's raw pointer calls release()
// first, as the declined passthrough case does, or it would be destroyed twice.
dict_ptr dict(std::initializer_list<std::pair<const char *, const char *>> kv)
{
    dict_ptr d(K_hash_dict_create(K_HASH_DICT_ICASE));
    for (const auto &p : kv)
        K_hash_dict_insert(d.get(), p.first, p.second);
    return d;
}

// A record of a request, without a loop (no timers, nothing queued).
class Record {
public:
    // With no arguments the request is an empty dictionary, not a null one.
    explicit Record(std::initializer_list<std::pair<const char *, const char *>> kv = {})
    {
        // Set before the transaction exists, since the tests hang merchant information on
        // flow.merchinfo and leave its end to the record. Repeating the call for each Record just
        // sets the same operations again.
        flows_set_merch_ops(merchinfo_ops());
        // The dictionary is destroyed when the constructor returns, so the transaction must not go
        // on pointing at it. Tests that need more request keys later insert them into pos.request.
        dict_ptr req = dict(kv);
        txn_ = txn_create(req.get(), route_create());
    }
    // Whatever a test stores in the transaction has to be fit for txn_destroy at this point. That
    // is why strings and dictionaries are put there as heap copies, and a borrowed pointer is set
    // back to null before the scope ends.
    ~Record() { txn_destroy(txn_); }
    txn_t *operator->() const { return txn_; }
    txn_t *get() const { return txn_; }

private:
    // Owned by this object and destroyed once with it, so a Record is handed on through get() and
    // not copied.
    txn_t *txn_ = nullptr;
};

// A missing key and a null dictionary both read as "<absent>", which keeps a null pointer out of
// std::string and tells a missing key from one with an empty value.
std::string get(const K_hash_dict_t *d, const char *key)
{
    const char *v = d ? K_hash_dict_get(d, key) : nullptr;
    return v ? v : "<absent>";
}

// Gives the keys of a dictionary used as a set, joined by "|"; the values are ignored. An empty
// set gives an empty string.
std::string members(const K_hash_dict_t *set)
{
    std::string out;
    // The cursor of K_hash_dict_next; it has to start at 0 for a full walk.
    size_t pos = 0;
    const char *k, *v;
    std::vector<std::string> names;
    while (K_hash_dict_next(set, &pos, &k, &v))
        names.push_back(k);
    // The order of a hash walk is not something to compare against, so the names are sorted and
    // the expected strings in the tables must be in byte order, such as "EBT|VISA".
    std::sort(names.begin(), names.end());
    for (const std::string &n : names)
        out += (out.empty() ? "" : "|") + n;
    return out;
}

} // namespace

TEST(KalvexGuard, ArithmeticOfTheGuardTimer)
{
    // The expected times are the time-out plus 45 seconds, and 20 more when the link is not up: 10
    // gives 55000 ms with the link up and 75000 ms without. With no time-out given, sale counts as
    // 30, so 75000 ms, while chkpwd, CardType, admin and emvcomplete come to 5000 ms, or 25000 ms
    // when the link is down. A given time-out overrides that short default, as chkpwd with 30
    // shows.
    struct Case {
        const char *name, *timeout, *action;
        int up, passthrough;
        uint64_t ms;
    } cases[] = {
        {"given 10, link up", "10", "sale", 1, 0, 55000},
        {"given 10, link not up", "10", "sale", 0, 0, 75000},
        {"chkpwd defaulted, up", nullptr, "chkpwd", 1, 0, 5000},
        {"chkpwd defaulted, not up", nullptr, "chkpwd", 0, 0, 25000},
        {"CardType any case", nullptr, "CardType", 1, 0, 5000},
        {"admin", nullptr, "admin", 1, 0, 5000},
        {"emvcomplete", nullptr, "EMVCOMPLETE", 1, 0, 5000},
        {"sale defaulted", nullptr, "sale", 1, 0, 75000},
        {"no action", nullptr, nullptr, 1, 0, 75000},
        {"chkpwd with a given time-out", "30", "chkpwd", 1, 0, 75000},
        {"zero", "0", "sale", 1, 0, 0},
        {"not a number", "abc", "sale", 1, 0, 0},
        {"negative", "-5", "sale", 1, 0, 0},
        {"number and text", "10s", "sale", 1, 0, 0},
        {"blanks around", " 10 ", "sale", 1, 0, 55000},
        {"passthrough", "10", "sale", 1, 1, 0},
        {"passthrough defaulted", nullptr, "chkpwd", 0, 1, 0},
        {"a day", "86354", "sale", 1, 0, 86399000},
        {"just over a day", "86356", "sale", 1, 0, KALVEX_GUARD_MAX_MS},
        {"huge", "4294967296", "sale", 0, 0, KALVEX_GUARD_MAX_MS},
        {"beyond 64 bits", "99999999999999999999999999", "sale", 0, 0, KALVEX_GUARD_MAX_MS},
    };
    // Text that is not a plain positive number gives 0, and so does a passthrough whatever its
    // time-out. Large values stop at KALVEX_GUARD_MAX_MS: 86354 + 45 is 86399 seconds and still
    // fits, 86356 + 45 is 86401 and is capped. 4294967296 is 2 to the 32nd, which would wrap to 0
    // in 32 bits, so that row proves the cap comes before any such loss.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kalvex_guard_ms(c.timeout, c.action, c.up, c.passthrough), c.ms);
    }
}

// An undo goes on as each answer of the payment server says: a reversal not
// taken is followed by a void; a void whose answer was lost is asked once
// more while its guard time lasts; "already reversed/voided" is taken back;
// once an exchange may have arrived unanswered, nothing but an answer that
// the approval is taken back ends it otherwise than unknown, also an undo
// cut short because its next exchange cannot be sent.
TEST(UndoJudge, EachAnswerLeadsWhereItSays)
{
    // time_left matters for an exchange that may have arrived without a usable answer: it decides
    // whether a void is asked again or ends as unknown. A reversal goes on to the void in either
    // case, as the lost and timed-out rows show.
    struct Answer {
        enum undo_answer answer;
        bool time_left;
    };
    const Answer accepted{UNDO_ACCEPTED, true}, already{UNDO_ALREADY, true}, refused{UNDO_REFUSED, true},
        lost{UNDO_UNANSWERED, true}, timed_out{UNDO_UNANSWERED, false}, not_sent{UNDO_NOT_SENT, true},
        unread{UNDO_UNREAD, true};
    // credit chooses the start: true begins with a reversal and falls back to a void, false begins
    // with the void. steps lists what undo_next returned after each answer, in order.
    struct Case {
        const char *name;
        bool credit;
        std::vector<Answer> answers;
        const char *steps;
        const char *cut_short; // the verdict when the next exchange cannot be sent at all
    } cases[] = {
        {"reversal accepted", true, {accepted}, "taken back", "stands"},
        {"reversal refused, void accepted", true, {refused, accepted}, "void, taken back", "stands"},
        {"reversal refused, void refused", true, {refused, refused}, "void, stands", "stands"},
        {"reversal lost, void answered already reversed", true, {lost, already}, "void, taken back", "unknown"},
        {"reversal timed out, void answered already reversed", true, {timed_out, already}, "void, taken back",
         "unknown"},
        {"reversal lost, void refused", true, {lost, refused}, "void, unknown", "unknown"},
        {"reversal lost, void not sent", true, {lost, not_sent}, "void, unknown", "unknown"},
        {"reversal not sent, void not sent", true, {not_sent, not_sent}, "void, stands", "stands"},
        {"reversal refused, void lost, asked again: already voided", true, {refused, lost, already},
         "void, ask again, taken back", "unknown"},
        {"reversal refused, void lost, asked again: refused", true, {refused, lost, refused},
         "void, ask again, unknown", "unknown"},
        {"reversal lost, void lost, asked again: lost", true, {lost, lost, lost}, "void, ask again, unknown",
         "unknown"},
        {"reversal refused, void timed out", true, {refused, timed_out}, "void, unknown", "unknown"},
        {"void accepted", false, {accepted}, "taken back", "stands"},
        {"void refused", false, {refused}, "stands", "stands"},
        {"void not sent", false, {not_sent}, "stands", "stands"},
        {"void lost, asked again: already voided", false, {lost, already}, "ask again, taken back", "unknown"},
        {"void lost, asked again: not sent", false, {lost, not_sent}, "ask again, unknown", "unknown"},
        {"void timed out", false, {timed_out}, "unknown", "unknown"},
        // An answer that does not say what became of the undo is no answer.
        {"reversal unread, void answered already reversed", true, {unread, already}, "void, taken back", "unknown"},
        {"reversal refused, void unread, asked again: already voided", true, {refused, unread, already},
         "void, ask again, taken back", "unknown"},
        {"void unread, asked again: unread", false, {unread, unread}, "ask again, unknown", "unknown"},
        {"void unread, asked again: refused", false, {unread, refused}, "ask again, unknown", "unknown"},
    };
    // Indexed by the value of enum undo_step, so the order here must follow that enum; a new step
    // in its middle would shift the names and fail rows that are otherwise right.
    const char *const names[] = {"void", "ask again", "taken back", "stands", "unknown"};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The first field is 0 while the reversal is under way and 1 from the void on. The other
        // two start at 0, meaning that nothing has been left unanswered or asked again yet.
        undo_progress_t p = {c.credit ? 0u : 1u, 0, 0};
        std::string steps;
        for (const Answer &a : c.answers) {
            // Each call updates p, so the answers must be fed in order. For "refused, lost,
            // already" the refusal leads to the void, the lost void is asked again, and the last
            // answer takes the approval back. Had that last answer been a refusal, the result
            // would be unknown, because the first void may have arrived.
            const enum undo_step step = undo_next(&p, a.answer, a.time_left);
            steps += (steps.empty() ? "" : ", ") + std::string(names[step]);
        }
        EXPECT_EQ(steps, c.steps);
        // undo_end judges by the exchanges still open in p and not by the last step. So "reversal
        // accepted" expects "taken back" from undo_next and yet "stands" here: no exchange of that
        // row went unanswered.
        EXPECT_STREQ(names[undo_end(&p)], c.cut_short);
    }
}

// What an exchange of the undo of ttid 1000002 got: a refusal that says in
// its own words that this ttid is undone already takes the approval back;
// other refusals do not; an answer that does not say what became of the
// undo (no code, an empty one, raw text, an acceptance of another ttid) is
// read as no answer.
TEST(UndoJudge, EachAnswerIsReadForWhatItSaysOfThisTtid)
{
    // answered and raw describe the reply as a whole, and may_have_arrived parts a lost answer
    // from a request that was not sent at all. A null text skips the wording check for that row.
    struct Case {
        int answered, raw;
        const char *code, *verbiage, *ttid;
        int may_have_arrived;
        enum undo_answer answer;
        const char *text; // undo_answer_text of a void
    } cases[] = {
        {1, 0, "AUTH", "Transaction voided", "1000002", 1, UNDO_ACCEPTED, "void accepted"},
        {1, 0, "success", "Transaction voided", nullptr, 1, UNDO_ACCEPTED, "void accepted"},
        {1, 0, "DENY", "Transaction 1000002 is already reversed", nullptr, 1, UNDO_ALREADY,
         "void answered: Transaction 1000002 is already reversed"},
        {1, 0, "DENY", " TRANSACTION 1000002 IS ALREADY VOIDED. ", nullptr, 1, UNDO_ALREADY, nullptr},
        {1, 0, "DENY", "transaction 1000002 is already voided", nullptr, 1, UNDO_ALREADY, nullptr},
        {1, 0, "DENY", "Transaction 1000002 is not already reversed", nullptr, 1, UNDO_REFUSED,
         "void not accepted: Transaction 1000002 is not already reversed"},
        {1, 0, "DENY", "Transaction 1000003 is already voided", nullptr, 1, UNDO_REFUSED, nullptr},
        {1, 0, "DENY", "Transaction 10000021 is already voided", nullptr, 1, UNDO_REFUSED, nullptr},
        {1, 0, "DENY", "Transaction 1000002 is already voided twice", nullptr, 1, UNDO_REFUSED, nullptr},
        {1, 0, "DENY", "already voided", nullptr, 1, UNDO_REFUSED, nullptr},
        {1, 0, "DENY", "Transaction 1000002 is already settled", nullptr, 1, UNDO_REFUSED, nullptr},
        {1, 0, "DENY", "Void not allowed", nullptr, 1, UNDO_REFUSED, nullptr},
        {1, 0, "DENY", nullptr, nullptr, 1, UNDO_REFUSED, "void not accepted: no reason given"},
        {1, 0, nullptr, "Transaction voided", "1000002", 1, UNDO_UNREAD,
         "void answered without saying what became of it: no code"},
        {1, 0, "", "Transaction voided", nullptr, 1, UNDO_UNREAD, nullptr},
        {1, 0, nullptr, nullptr, nullptr, 1, UNDO_UNREAD, nullptr},
        {1, 1, nullptr, nullptr, nullptr, 1, UNDO_UNREAD, "void answered without saying what became of it: not key=value"},
        {1, 0, "AUTH", "Transaction voided", "1000009", 1, UNDO_UNREAD,
         "void answered without saying what became of it: AUTH for ttid 1000009"},
        {0, 0, nullptr, "Connection closed by peer", nullptr, 1, UNDO_UNANSWERED,
         "void not answered: Connection closed by peer"},
        {0, 0, nullptr, "Connection refused", nullptr, 0, UNDO_NOT_SENT, "void could not be sent: Connection refused"},
    };
    // The already-undone sentence must match as a whole, apart from case, blanks around it and a
    // closing full stop. So 10000021, which merely begins with the ttid, an added "twice" or a
    // "not" in the middle all count as refusals. An acceptance may leave the ttid out, but one
    // that names 1000009 is unread, since it speaks of another transaction.
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.code ? c.code : "(no code)") + " " + (c.verbiage ? c.verbiage : "(none)"));
        const undo_reply_t got = {c.answered, c.raw, c.code, c.verbiage, c.ttid, c.may_have_arrived};
        EXPECT_EQ(undo_answer_of(&got, "1000002"), c.answer);
        if (c.text) {
            // The 1 puts the progress at the void, which is why the expected texts begin with
            // "void" and not with the reversal.
            const undo_progress_t p = {1, 0, 0};
            char text[256];
            undo_answer_text(text, sizeof text, &p, c.answer, &got);
            EXPECT_STREQ(text, c.text);
        }
    }
}

TEST(KalvexLink, VerificationLevels)
{
    // Absent, empty and "none" give level 0. A value that is not recognised gives 3, the same as
    // "full", with unknown set, so a typing error such as "fulll" leads to the strictest check and
    // not to none. Case is ignored but blanks are not: " full" counts as unknown.
    struct Case {
        const char *value;
        int level, unknown;
    } cases[] = {
        {nullptr, 0, 0}, {"", 0, 0},     {"none", 0, 0},   {"cert", 1, 0},  {"FUZZY", 2, 0},
        {"Full", 3, 0},  {"fulll", 3, 1}, {"true", 3, 1},  {"0", 3, 1},     {" full", 3, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(absent)");
        // Starts at a value the parser does not give, so a row expecting 0 fails if the parser
        // leaves the flag unwritten.
        int unknown = -1;
        EXPECT_EQ(kalvex_verify_level_parse(c.value, &unknown), c.level);
        EXPECT_EQ(unknown, c.unknown);
    }
}

TEST(MerchantInfo, GetpermsAnswers)
{
    // Some permissions bring others along. "sale" alone gives redemption and sale, as the cache
    // test below shows, so in the first row credit, merchreturn and reload come from return. In
    // the second row issue brings activate. Columns are found by their header names, and both line
    // endings are accepted.
    struct Case {
        const char *name, *csv;
        int ok;
        const char *trantypes, *admintypes, *err;
    } cases[] = {
        {"sale and return bring their partners", "obscure,trantypes,admintypes\r\n1,sale|return,bt|settle\r\n", 1,
         "credit|merchreturn|redemption|reload|return|sale", "bt|settle", ""},
        {"activate brings issue", "obscure,trantypes,admintypes\n1,issue|balanceinq,\n", 1,
         "activate|balanceinq|issue", "", ""},
        {"columns in another order", "admintypes,trantypes,obscure\nbt,avsonly,yes\n", 1, "avsonly", "bt", ""},
        {"obscure empty", "obscure,trantypes,admintypes\n,sale,bt\n", 0, "", "",
         "Only subusers with the obscure sensitive data flag set are allowed"},
        {"obscure missing", "trantypes,admintypes\nsale,bt\n", 0, "", "",
         "Only subusers with the obscure sensitive data flag set are allowed"},
        {"header only", "obscure,trantypes,admintypes\n", 0, "", "", "Invalid getperms response"},
        {"broken quoting", "obscure,trantypes\n\"1,sale\n", 0, "", "", "Invalid getperms response"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        merchinfo_t *m = merchinfo_new();
        char err[256] = "";
        EXPECT_EQ(merchinfo_take_getperms(m, c.csv, std::strlen(c.csv), err, sizeof err), c.ok);
        // A refused answer must leave perms_loaded at 0, or an account without the obscure flag
        // would pass for one whose permissions are known.
        EXPECT_EQ(m->perms_loaded, static_cast<uint32_t>(c.ok));
        if (c.ok) {
            EXPECT_EQ(members(m->trantypes), c.trantypes);
            EXPECT_EQ(members(m->admintypes), c.admintypes);
        } else {
            EXPECT_STREQ(err, c.err);
        }
        merchinfo_free(m);
    }
}

TEST(MerchantInfo, CardparamsAnswers)
{
    // For a row with ok 0 just name, csv and ok count; the remaining columns are fillers, because
    // the loop ends that row early.
    struct Case {
        const char *name, *csv;
        int ok;
        uint32_t classes, features, industry, contact, contactless;
        const char *cardtypes, *default_id, *visa_id, *visa_emv;
    } cases[] = {
        {"visa and ebt", "cardtype,auth_merchid,auth_proc,indcode,emv\nVISA,123456789,proc1,r,\nEBT,123,proc2,m,\n", 1,
         CARDCLASS_CREDIT | CARDCLASS_EBTFS | CARDCLASS_EBTCB, 0, 1, 0, 0, "EBT|VISA", "6789", "6789", "0"},
        {"interac alone", "cardtype,auth_merchid,auth_proc,indcode,emv\nINTERAC,1234,p,,\n", 1, CARDCLASS_INTERAC,
         MERCH_FEATURE_INTERAC, 0, 0, 0, "INTERAC", "1234", "1234", "0"},
        {"contact and contactless", "cardtype,auth_merchid,emv\nVISA,99,CONTACT|CONTACTLESS\n", 1, CARDCLASS_CREDIT,
         MERCH_FEATURE_EMV | MERCH_FEATURE_CONTACTLESS, 0, 1, 1, "VISA", "99", "99", "3"},
        {"contact only, lower case", "cardtype,emv\nVISA,contact\nMC,\n", 1, CARDCLASS_CREDIT, MERCH_FEATURE_EMV, 0, 1,
         0, "MC|VISA", "<none>", "<none>", "1"},
        {"debit kinds and gift; an unknown industry does not count", "cardtype,indcode\nVISADEBIT,x\nOTHERDEBIT,e\nGIFT,\n", 1,
         CARDCLASS_DEBIT | CARDCLASS_OTHERDEBIT | CARDCLASS_GIFT, 0, 4, 0, 0, "GIFT|OTHERDEBIT|VISADEBIT", "<none>",
         "<none>", "0"},
        {"rows without a card type only", "cardtype,auth_merchid\n,1234\n", 1, CARDCLASS_CREDIT, 0, 0, 0, 0, "",
         "<none>", "<none>", "0"},
        {"the first industry stands", "cardtype,indcode\nVISA,h\nMC,r\n", 1, CARDCLASS_CREDIT, 0, 16, 0, 0, "MC|VISA",
         "<none>", "<none>", "0"},
        {"no rows", "cardtype,auth_merchid\n", 0, 0, 0, 0, 0, 0, "", "", "", ""},
        {"not CSV", "cardtype\n\"VISA", 0, 0, 0, 0, 0, 0, "", "", "", ""},
    };
    // Merchant ids are cut to their last four characters, so 123456789 becomes 6789 while 99 stays
    // as it is. An industry letter sets one value, r giving 1, e giving 4 and h giving 16, and the
    // first known letter wins: h followed by r stays 16, and x followed by e gives 4. An answer
    // with rows but no card type still counts as credit.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        merchinfo_t *m = merchinfo_new();
        char err[256] = "";
        ASSERT_EQ(merchinfo_take_cardparams(m, c.csv, std::strlen(c.csv), err, sizeof err), c.ok);
        if (!c.ok) {
            EXPECT_STREQ(err, "Invalid cardparams response");
            EXPECT_EQ(m->cardparams_loaded, 0u);
            merchinfo_free(m);
            continue;
        }
        EXPECT_EQ(m->cardparams_loaded, 1u);
        EXPECT_EQ(m->card_classes, c.classes);
        EXPECT_EQ(m->features, c.features);
        EXPECT_EQ(m->industry, c.industry);
        EXPECT_EQ(m->emv_contact, c.contact);
        EXPECT_EQ(m->emv_contactless, c.contactless);
        EXPECT_EQ(members(m->cardtypes), c.cardtypes);
        // Building a std::string on one side makes this compare the text; two char pointers would
        // be compared by address.
        EXPECT_EQ(m->default_merch_id ? m->default_merch_id : "<none>", std::string(c.default_id));
        Record r;
        // m is freed at the end of the loop body while r still exists, so the record gets a
        // duplicate of its own.
        r->flow.merchinfo = merchinfo_dup(m);
        // Asked in lower case to show that card types match in any case. The Interac row has no
        // VISA line, and the expected 1234 there is the default id standing in.
        const char *visa = merchinfo_merch_id(r.get(), "visa");
        EXPECT_EQ(visa ? visa : "<none>", std::string(c.visa_id));
        // Contact counts 1 and contactless 2, so a card type with both gives "3". A card type
        // without an emv entry gives "0".
        EXPECT_EQ(std::to_string(merchinfo_cardtype_emv(r.get(), "VISA")), c.visa_emv);
        merchinfo_free(m);
    }
}

TEST(MerchantInfo, TermparamsAddressTakesLaterLinesOnlyAfterTheFirst)
{
    // answer owns its dictionary, which makes the rows movable but not copyable, so the loop has
    // to take them by reference.
    struct Case {
        const char *name;
        dict_ptr answer;
        const char *address;
        uint32_t e2e;
    };
    Case cases[] = {
        {"full address", dict({{"merch_name", "Acme"}, {"merch_addr1", "1 Main"}, {"merch_addr2", "Suite 2"},
                               {"merch_addr3", "Town"}, {"merch_phone", "555"}, {"merch_url", ""}, {"e2ekeys", "yes"}}),
         "merch_addr1|merch_addr2|merch_addr3|merch_name|merch_phone", 1},
        {"no first line", dict({{"merch_name", "Acme"}, {"merch_addr2", "Suite 2"}, {"merch_addr3", "Town"},
                                {"merch_email", "a@b"}, {"e2ekeys", "no"}}),
         "merch_email|merch_name", 0},
        {"empty first line", dict({{"merch_addr1", ""}, {"merch_addr2", "Suite 2"}}), "", 0},
    };
    // The second and third lines are dropped when the first is missing or empty, so "Suite 2" does
    // not stand without a street. Other fields are kept on their own, and an empty one, such as
    // merch_url in the first row, is left out of the set.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        merchinfo_t *m = merchinfo_new();
        merchinfo_take_termparams(m, c.answer.get());
        EXPECT_EQ(members(m->address), c.address);
        EXPECT_EQ(m->e2ekeys, c.e2e);
        EXPECT_EQ(m->termparams_loaded, 1u);
        merchinfo_free(m);
    }
}

TEST(MerchantInfo, RecordsExpireAfterADayOrWhenForcedAndCopiesStayApart)
{
    merchinfo_cache_init();
    // The username ties this record to the cache entry: merchinfo_expire gets the record and acts
    // on the entry of acme:clerk.
    Record r({{"username", "acme:clerk"}});
    merchinfo_t *e = merchinfo_entry("ACME:clerk");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(merchinfo_entry("acme:clerk"), e) << "usernames compare ignoring case";
    const char *perms = "obscure,trantypes\n1,sale\n";
    char err[128];
    ASSERT_EQ(merchinfo_take_getperms(e, perms, std::strlen(perms), err, sizeof err), 1);

    // The copy belongs to the test and is freed with merchinfo_free below, while the entries stay
    // with the cache.
    merchinfo_t *copy = merchinfo_copy("acme:clerk");
    ASSERT_NE(copy, nullptr);
    // After the reset the old e must not be used any more, so the entry is fetched again below
    // before e is touched. The copy is read in between to show that it shares nothing with the
    // entry.
    merchinfo_cache_reset();
    EXPECT_EQ(merchinfo_cache_count(), 0u);
    EXPECT_EQ(copy->perms_loaded, 1u);
    EXPECT_EQ(members(copy->trantypes), "redemption|sale");

    e = merchinfo_entry("acme:clerk");
    ASSERT_EQ(merchinfo_take_getperms(e, perms, std::strlen(perms), err, sizeof err), 1);
    // The limit is 86400 seconds and an entry has to be older than that to go, so this age is
    // kept, and 86402 further down is emptied. The 0 passed to merchinfo_expire leaves the
    // decision to the age.
    e->created = K_time_unix() - 86400;
    merchinfo_expire(r.get(), 0);
    EXPECT_EQ(e->perms_loaded, 1u) << "exactly a day old is kept";
    e->created = K_time_unix() - 86402;
    merchinfo_expire(r.get(), 0);
    EXPECT_EQ(e->perms_loaded, 0u) << "older than a day is emptied";
    EXPECT_EQ(members(e->trantypes), "");
    // Expiry empties the entry in place, so e stays valid and can be filled again. The refilled
    // entry then goes at once with 1 as the second argument, whatever its age.
    ASSERT_EQ(merchinfo_take_getperms(e, perms, std::strlen(perms), err, sizeof err), 1);
    merchinfo_expire(r.get(), 1);
    EXPECT_EQ(e->perms_loaded, 0u) << "forced";
    merchinfo_free(copy);
    merchinfo_cache_free();
}

TEST(MerchantInfo, TermloadPermissions)
{
    // caps are the bits of the device, 0x1 for EMV and 0x4 for MAC, and features are those of the
    // merchant. termload is asked for when the two meet, as with 0x4 and an Interac merchant; with
    // neither, deviceload needs no permission at all.
    struct Case {
        const char *name;
        uint32_t action, caps, features;
        const char *trantypes;
        int ok;
        const char *err;
    } cases[] = {
        {"deviceload on a MAC device of an Interac merchant", ACTION_DEVICELOAD, 0x4, MERCH_FEATURE_INTERAC, "sale",
         0, "Missing termload permission"},
        {"deviceload with termload", ACTION_DEVICELOAD, 0x5, MERCH_FEATURE_INTERAC | MERCH_FEATURE_EMV, "termload", 1,
         ""},
        {"deviceload without EMV or MAC needs nothing", ACTION_DEVICELOAD, 0x0, 0, "", 1, ""},
        {"txnrequest needs admin", ACTION_TXNREQUEST, 0x0, 0, "sale", 0, "Missing admin permission"},
        {"txnrequest needs cardtype", ACTION_TXNREQUEST, 0x0, 0, "admin", 0, "Missing cardtype permission"},
        {"txnrequest on EMV needs emvcomplete", ACTION_TXNREQUEST, 0x1, MERCH_FEATURE_EMV, "admin|cardtype|termload",
         0, "Missing emvcomplete permission"},
        {"txnrequest of an Interac merchant needs interacmac", ACTION_TXNREQUEST, 0x4, MERCH_FEATURE_INTERAC,
         "admin|cardtype|termload", 0, "Missing interacmac permission"},
        {"txnrequest with everything", ACTION_TXNREQUEST, 0x5, MERCH_FEATURE_INTERAC,
         "admin|cardtype|termload|emvcomplete|interacmac|reversal|void", 1, ""},
        {"txnfinish needs reversal", ACTION_TXNFINISH, 0x0, 0, "void", 0, "Missing reversal permission"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Record r;
        r->pos.action = c.action;
        r->dev.caps = c.caps;
        r->flow.merchinfo = merchinfo_new();
        r->flow.merchinfo->features = c.features;
        // An empty trantypes string can still give one empty name, so empty names are skipped and
        // the set stays empty for those rows.
        K_list_str_t *names = K_list_str_split(c.trantypes, "|");
        for (size_t i = 0; i < K_list_str_count(names); i++)
            if (*K_list_str_get(names, i))
                K_hash_dict_insert(r->flow.merchinfo->trantypes, K_list_str_get(names, i), "1");
        K_list_str_destroy(names);
        // Filled with "x" so that the rows that pass also prove that the check empties the message
        // on success.
        char err[128] = "x";
        // The message names the first permission found missing. With "sale" alone a txnrequest
        // lacks both admin and cardtype, and admin is the one reported, so reordering the checks
        // changes the expected texts.
        EXPECT_EQ(merchinfo_check_termload_perms(r.get(), err, sizeof err), c.ok);
        EXPECT_STREQ(err, c.err);
    }
}

TEST(FlowHelpers, EntryMask)
{
    const uint32_t ALL = KD_IFACE_MSR | KD_IFACE_CONTACT | KD_IFACE_CONTACTLESS;
    // caps 0x1 stands for contact and 0x2 for contactless; the magnetic stripe needs no bit.
    // merchant_contact is the merchant's side of contact EMV, and contact is offered when both
    // sides have it.
    struct Case {
        const char *name;
        uint32_t caps;
        int merchant_contact;
        uint64_t insert, tap, swipe;
        uint32_t retry, excluded, mask;
    } cases[] = {
        {"all three", 0x3, 1, 0, 0, 0, 0, 0, ALL},
        {"contact counter at 3", 0x3, 1, 3, 0, 0, 0, 0, KD_IFACE_MSR | KD_IFACE_CONTACTLESS},
        {"tap counter at 3", 0x3, 1, 0, 3, 0, 0, 0, KD_IFACE_MSR | KD_IFACE_CONTACT},
        {"swipe counter at 3", 0x3, 1, 0, 0, 3, 0, 0, 0},
        {"retry: contact alone", 0x3, 1, 0, 0, 0, 1, 0, KD_IFACE_CONTACT},
        {"retry with the contact counter at 3", 0x3, 1, 3, 0, 0, 1, 0, KD_IFACE_MSR | KD_IFACE_CONTACTLESS},
        {"retry, merchant without contact EMV", 0x3, 0, 0, 0, 0, 1, 0, KD_IFACE_MSR | KD_IFACE_CONTACTLESS},
        {"device without EMV", 0x2, 1, 0, 0, 0, 0, 0, KD_IFACE_MSR | KD_IFACE_CONTACTLESS},
        {"device without chip or tap", 0x0, 1, 0, 0, 0, 0, 0, KD_IFACE_MSR},
        {"merchant without contact EMV", 0x3, 0, 0, 0, 0, 0, 0, KD_IFACE_MSR | KD_IFACE_CONTACTLESS},
        {"excluded contactless", 0x3, 1, 0, 0, 0, 0, KD_IFACE_CONTACTLESS, KD_IFACE_MSR | KD_IFACE_CONTACT},
    };
    // A counter at 3 removes its own way of entry, but the swipe counter at 3 closes all of them
    // and the mask is 0. A retry asks for contact alone, unless contact is used up or the merchant
    // lacks it; then the mask falls back to stripe and contactless, so the customer still has a
    // way to go on.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Record r;
        r->dev.caps = c.caps;
        r->flow.merchinfo = merchinfo_new();
        r->flow.merchinfo->emv_contact = static_cast<uint32_t>(c.merchant_contact);
        r->card.entry_attempts_insert = c.insert;
        r->card.entry_attempts_tap = c.tap;
        r->card.entry_attempts_swipe = c.swipe;
        r->card.retry = c.retry;
        r->card.excluded_ifaces = c.excluded;
        EXPECT_EQ(txn_entry_mask(r.get()), c.mask);
    }
    // merchinfo is left unset here, unlike in the loop: missing information must not switch
    // contact off the way a known emv_contact of 0 does.
    Record none;
    none->dev.caps = 0x3;
    EXPECT_EQ(txn_entry_mask(none.get()), ALL) << "without merchant information contact EMV stays";
}

TEST(FlowHelpers, InputTypeAndDeviceTransactionType)
{
    struct InputCase {
        const char *value;
        KD_input_type_t type;
    } inputs[] = {{"PHONENUM", KD_INPUT_PHONENUM}, {"invoicenum", KD_INPUT_INVOICENUM}, {"Zip", KD_INPUT_ZIP},
                  {"", KD_INPUT_NONE},             {"phone", KD_INPUT_NONE},            {nullptr, KD_INPUT_NONE}};
    // The key is inserted when the row has a value, so the null row tests a request without
    // p_inputtype. Names match whole and in any case: "Zip" is found, while "phone" is not taken
    // as a short form of PHONENUM.
    for (const InputCase &c : inputs) {
        SCOPED_TRACE(c.value ? c.value : "(absent)");
        Record r;
        if (c.value)
            K_hash_dict_insert(r->pos.request, "p_inputtype", c.value);
        EXPECT_EQ(txn_input_type(r.get()), c.type);
    }
    // The card class matters for return: on a gift card it becomes a reload instead of a refund.
    // An action that is not known, such as "bogus", also gives the refund type, so a new action
    // needs its own entry to be shown differently.
    struct TypeCase {
        const char *action;
        uint32_t card_class;
        KD_txn_type_t type;
    } types[] = {
        {"sale", 0, KD_TXN_PURCHASE},       {"return", 0, KD_TXN_REFUND},        {"return", CARDCLASS_GIFT, KD_TXN_RELOAD},
        {"activate", 0, KD_TXN_ACTIVATION}, {"balanceinq", 0, KD_TXN_BALANCE_INQUIRY}, {"avsonly", 0, KD_TXN_VERIFICATION},
        {"admin", 0, KD_TXN_ADMINISTRATIVE}, {"cashout", 0, KD_TXN_CASHOUT},     {"bogus", 0, KD_TXN_REFUND},
    };
    for (const TypeCase &c : types) {
        SCOPED_TRACE(c.action);
        Record r({{"action", c.action}});
        r->card.card_class = c.card_class;
        EXPECT_EQ(txn_device_txn_type(r.get()), c.type);
    }
}

// A transaction canceled while the payment server works learns the outcome
// from a real answer only: after a time-out it stays a time-out.
TEST(FlowCleanup, KalvexCleanUpNeverTurnsATimeoutIntoAnApproval)
{
    // send_status is what the exchange came to, and outcome is auth_outcome afterwards. On a
    // cancel a status of 1 gives outcome 2 and a status of 2 gives outcome 1, both with
    // RESULT_SUCCESS, because a decline is a real answer too. In the other rows outcome and result
    // stay as they were set.
    struct Case {
        const char *name;
        int reason;
        uint32_t send_status;
        bool in_flight;
        const char *code, *ttid;
        int status;
        uint32_t outcome, result;
        const char *want_ttid;
    } cases[] = {
        {"approved answer", SM_REASON_CANCEL, 1, false, "AUTH", "1000007", SM_NEXT, 2, RESULT_SUCCESS, "1000007"},
        {"declined answer", SM_REASON_CANCEL, 2, false, "DENY", "1000008", SM_NEXT, 1, RESULT_SUCCESS, "1000008"},
        {"time-out", SM_REASON_CANCEL, 3, false, "timeout", nullptr, SM_NEXT, 3, RESULT_KALVEX_ERROR, "<none>"},
        {"lost connection", SM_REASON_CANCEL, 3, false, nullptr, nullptr, SM_NEXT, 3, RESULT_KALVEX_ERROR, "<none>"},
        {"still in flight", SM_REASON_CANCEL, 0, true, nullptr, nullptr, SM_WAIT, 3, RESULT_KALVEX_ERROR, "<none>"},
        {"nothing in flight", SM_REASON_CANCEL, 0, false, nullptr, nullptr, SM_NEXT, 3, RESULT_KALVEX_ERROR, "<none>"},
        {"an error is no cancel", SM_REASON_ERROR, 1, false, "AUTH", "1000009", SM_NEXT, 3, RESULT_KALVEX_ERROR,
         "<none>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Record r;
        r->exchange.send_status = c.send_status;
        // Outcome 3 and the error result are set beforehand, so the rows without a real answer
        // show that the call leaves both alone.
        r->exchange.auth_outcome = 3;
        r->answer.result = RESULT_KALVEX_ERROR;
        K_hash_dict_insert(r->exchange.server_params, "action", "sale");
        // Stands for an exchange under way: server_txn just has to be other than null for the call
        // to answer SM_WAIT.
        int token = 0;
        if (c.in_flight)
            r->exchange.server_txn = &token;
        if (c.code || c.ttid) {
            r->exchange.server_response = K_hash_dict_create(K_HASH_DICT_ICASE);
            if (c.code)
                K_hash_dict_insert(r->exchange.server_response, "code", c.code);
            if (c.ttid)
                K_hash_dict_insert(r->exchange.server_response, "ttid", c.ttid);
        }
        uint32_t next = K_SM_ID_NONE;
        EXPECT_EQ(kalvex_cleanup_wait(r.get(), c.reason, &next), c.status);
        // The pointer leads to a local variable, so it is taken back before the record is
        // destroyed at the end of the loop body.
        r->exchange.server_txn = nullptr;
        EXPECT_EQ(r->exchange.auth_outcome, c.outcome);
        EXPECT_EQ(r->answer.result, c.result);
        EXPECT_EQ(r->exchange.ttid ? r->exchange.ttid : "<none>", std::string(c.want_ttid));
        // Once a canceled exchange is over, its parameters must be gone, or the "action" of the
        // sale would still be there for the next exchange to send. While it waits, or on an error,
        // nothing is asked of them.
        if (c.status == SM_NEXT && c.reason == SM_REASON_CANCEL) {
            EXPECT_EQ(K_hash_dict_count(r->exchange.server_params), 0u);
        }
    }
}

TEST(Passthrough, RepliesCarryTheAnswerWithoutKeyMaterial)
{
    Record r;
    r->exchange.send_status = 1;
    r->exchange.server_response = K_hash_dict_create(K_HASH_DICT_ICASE);
    for (const char *k : {"code", "verbiage", "ttid", "tpk", "TAK", "mac", "macdata", "icc", "rcpt_resp_code"})
        K_hash_dict_insert(r->exchange.server_response, k, "v");
    // Inserting the key again replaces the "v" from the loop, as the check for "AUTH" below
    // confirms.
    K_hash_dict_insert(r->exchange.server_response, "code", "AUTH");
    passthrough_result(r.get());
    EXPECT_EQ(r->answer.result, static_cast<uint32_t>(RESULT_SUCCESS));
    // The answer was filled with "TAK" in capitals and is asked for here as "tak", so the removal
    // has to work in any case. rcpt_resp_code below shows that ordinary fields get through.
    for (const char *gone : {"tpk", "tak", "mac", "macdata", "icc"})
        EXPECT_EQ(get(r->answer.reply, gone), "<absent>") << gone;
    EXPECT_EQ(get(r->answer.reply, "ttid"), "v");
    EXPECT_EQ(get(r->answer.reply, "rcpt_resp_code"), "v");
    EXPECT_EQ(get(r->answer.reply, "code"), "AUTH");
    EXPECT_EQ(get(r->answer.reply, "p_errorcode"), "SUCCESS");

    Record deny;
    deny->exchange.send_status = 2;
    // release() gives the dictionary to the record; without it the temporary would destroy it at
    // the end of the statement and leave server_response dangling.
    deny->exchange.server_response = dict({{"code", "DENY"}, {"verbiage", "Declined"}}).release();
    passthrough_result(deny.get());
    // A decline is reported as KALVEX_ERROR, yet the server's own fields are still passed on, so
    // the caller can read the reason from verbiage.
    EXPECT_EQ(get(deny->answer.reply, "p_errorcode"), "KALVEX_ERROR");
    EXPECT_EQ(get(deny->answer.reply, "verbiage"), "Declined");

    Record raw;
    raw->exchange.send_status = 1;
    raw->exchange.server_raw = K_strdup("batchnum,sub\r\n1,clerk\r\n");
    passthrough_result(raw.get());
    EXPECT_STREQ(raw->answer.reply_raw, "batchnum,sub\r\n1,clerk\r\n");
    // The raw text is moved and not copied: reply_raw holds it now, and server_raw must be null so
    // that the string has a single owner.
    EXPECT_EQ(raw->exchange.server_raw, nullptr);
}

// A passthrough sends the caller's keys but the p_* ones and "error", and
// "timeout" 30 when it names none.
TEST(Passthrough, ParametersLeaveThePrefixedKeysOut)
{
    // P_ID in capitals shows that the prefix matches in any case. The password is not in the
    // expected set either, although it has no prefix, so it does not travel with the caller's
    // other keys.
    Record r({{"p_action", "passthrough"}, {"P_ID", "x"}, {"action", "admin"}, {"admin", "bt"}, {"error", "e"},
              {"password", "pw"}});
    passthrough_params(r.get());
    EXPECT_EQ(members(r->exchange.server_params), "action|admin|timeout");
    EXPECT_EQ(get(r->exchange.server_params, "timeout"), "30");
    Record t({{"action", "settle"}, {"timeout", "90"}});
    passthrough_params(t.get());
    EXPECT_EQ(get(t->exchange.server_params, "timeout"), "90");
}

namespace {

// Global because the step handlers are plain functions without captures; the test clears it before
// each run.
std::vector<std::string> g_steps;

// Notes its turn and then fails, which lets the test see whether the steps after it still run.
int step_fails(void *, uint32_t *)
{
    g_steps.push_back("mac keys");
    return SM_ERROR;
}
int step_emv(void *, uint32_t *)
{
    g_steps.push_back("emv complete");
    return SM_NEXT;
}
// Reads the reason through flow_txn, so it sees the transaction of the outer flow. The reason must
// be set before this step runs, since a std::string cannot be built from a null pointer.
int step_reversal(void *data, uint32_t *)
{
    g_steps.push_back(std::string("reversal ") + flow_txn(data)->exchange.reversal_reason);
    return SM_NEXT;
}
// Builds a machine with a single state, so the result of fn is the result of the whole sub-flow.
// The caller owns the machine.
K_state_machine_t *one_step(K_state_handler_t fn)
{
    K_state_machine_t *m = K_state_machine_create(0, "step", 0);
    K_state_machine_insert_state(m, 1, 0, "step", fn, nullptr, nullptr);
    return m;
}

} // namespace

// "Canceling transaction" runs every step even when one fails, and keeps a
// reversal reason set before it.
TEST(FlowCancel, EveryStepRunsAndTheReasonDefaultsToClerkCancel)
{
    // Registered before flow_cancel is called, replacing the real sub-flows with steps that record
    // their order.
    flow_sub_register(FLOW_SUB_LOAD_MAC_KEYS_MINI, [] { return one_step(step_fails); });
    flow_sub_register(FLOW_SUB_EMV_COMPLETE, [] { return one_step(step_emv); });
    flow_sub_register(FLOW_SUB_REVERSAL, [] { return one_step(step_reversal); });
    struct Case {
        const char *name, *reason;
        std::vector<std::string> steps;
    } cases[] = {
        {"no reason yet", nullptr, {"mac keys", "emv complete", "reversal CLERKCANCEL"}},
        {"the connection went away", "DELIVERYFAILURE", {"mac keys", "emv complete", "reversal DELIVERYFAILURE"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_steps.clear();
        Record r;
        r->exchange.reversal_reason = c.reason;
        K_state_machine_t *m = flow_cancel();
        // The first step returns SM_ERROR in each of these runs, and the flow must still end in
        // SM_DONE: a failure to load the MAC keys may not keep the reversal from being tried.
        EXPECT_EQ(K_state_machine_run(m, r.get()), SM_DONE);
        EXPECT_EQ(g_steps, c.steps);
        K_state_machine_destroy(m);
    }
    for (enum flow_sub s : {FLOW_SUB_LOAD_MAC_KEYS_MINI, FLOW_SUB_EMV_COMPLETE, FLOW_SUB_REVERSAL})
        flow_sub_register(s, nullptr);
    // Without the sub-flows each step passes.
    Record bare;
    K_state_machine_t *m = flow_cancel();
    EXPECT_EQ(K_state_machine_run(m, bare.get()), SM_DONE);
    // No reversal step ran here, so the default reason is set by the cancel flow itself and not by
    // the sub-flow.
    EXPECT_STREQ(bare->exchange.reversal_reason, "CLERKCANCEL");
    K_state_machine_destroy(m);
}
