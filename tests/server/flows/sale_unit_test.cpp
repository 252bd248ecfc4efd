// The payment road's plain pieces in process: the retry kind of a refused
// payment, a card's refusal, the non-financial answer, the reversal reason
// and the reply of a transaction that is no longer approved, and the
// largest total a card's amount holds.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kstd/common.h"
#include "pravine/flow.h"
#include "pravine/flows_txn.h"
#include "pravine/merchinfo.h"
#include "pravine/names.h"
#include "pravine/route.h"

namespace {

// A record of a request, without a loop.
class Record {
public:
    Record()
    {
        flows_set_merch_ops(merchinfo_ops());
        K_hash_dict_t *req = K_hash_dict_create(K_HASH_DICT_ICASE);
        K_hash_dict_insert(req, "action", "sale");
        txn_ = txn_create(req, route_create());
        K_hash_dict_destroy(req);
    }
    ~Record() { txn_destroy(txn_); }
    txn_t *operator->() const { return txn_; }
    txn_t *get() const { return txn_; }
    // The payment server's answer.
    void answer(std::initializer_list<std::pair<const char *, const char *>> kv)
    {
        K_hash_dict_destroy(txn_->exchange.server_response);
        txn_->exchange.server_response = K_hash_dict_create(K_HASH_DICT_ICASE);
        for (const auto &p : kv)
            K_hash_dict_insert(txn_->exchange.server_response, p.first, p.second);
    }

private:
    txn_t *txn_ = nullptr;
};

std::string get(const K_hash_dict_t *d, const char *key)
{
    const char *v = d ? K_hash_dict_get(d, key) : nullptr;
    return v ? v : "<absent>";
}

} // namespace

TEST(CardSend, RetryKindOfARefusedPayment)
{
    struct Case {
        const char *name;
        const char *phard_code;
        uint32_t prior, card_class, card_data, flags;
        const char *encrypted; // an e_trackdata in the card store
        uint32_t kind;
    } cases[] = {
        {"no code", nullptr, 0, 2, 0, 0, nullptr, 1},
        {"empty code", "", 0, 2, 0, 0, nullptr, 1},
        {"send again", "RETRY", 0, 2, 0, 0, nullptr, 4},
        {"send again, any case", "retry", 0, 2, 0, 0, nullptr, 4},
        {"insert the card", "RETRY_FORCE_INSERT", 0, 2, 0, 0, nullptr, 7},
        {"bad PIN, clear data", "BAD_PIN", 0, 4, 0, 0, nullptr, 2},
        {"bad PIN the second time", "BAD_PIN", 2, 4, 0, 0, nullptr, 3},
        {"encryption error, Interac", "ENCRYPTION_ERROR", 0, 128, 0, 0, nullptr, 3},
        {"bad PIN with chip", "BAD_PIN", 0, 4, 1, 0, nullptr, 5},
        {"bad PIN contactless, second time", "BAD_PIN", 5, 4, 8, 0, nullptr, 6},
        {"bad PIN with encrypted data", "BAD_PIN", 0, 4, 0, 0, "ABCDEF", 5},
        {"correctable, clear", "INSUFFICIENT_FUNDS", 0, 2, 0, 0, nullptr, 6},
        {"correctable, chip", "CALL", 0, 2, 1, 0, nullptr, 6},
        {"after a PIN retry only PIN errors go on", "INSUFFICIENT_FUNDS", 2, 4, 0, 0, nullptr, 1},
        {"one retry only", "RETRY", 4, 2, 0, 0, nullptr, 1},
        {"keyed never", "RETRY", 0, 2, 0, FLAG_KEY, nullptr, 1},
        {"unknown code", "DECLINE", 0, 2, 0, 0, nullptr, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Record r;
        if (c.phard_code)
            r.answer({{"code", "DENY"}, {"phard_code", c.phard_code}});
        else
            r.answer({{"code", "DENY"}});
        r->exchange.retry_kind = c.prior;
        r->card.card_class = c.card_class;
        r->card.card_data = c.card_data;
        r->pos.flags = c.flags;
        if (c.encrypted)
            card_put(r.get(), "e_trackdata", c.encrypted);
        EXPECT_EQ(card_send_classify(r.get()), c.kind);
    }
}

TEST(CardSend, AuthOutcomeOfAnAnswer)
{
    Record r;
    for (const auto &[code, outcome] : {std::pair<const char *, uint32_t>{"AUTH", 2}, {"auth", 2}, {"TimeOut", 3},
                                         {"DENY", 1}, {"", 1}}) {
        r.answer({{"code", code}});
        EXPECT_EQ(card_send_auth_outcome(r.get()), outcome) << code;
    }
}

TEST(CardType, RefusalsSayDenyWithTheServersCode)
{
    Record r;
    card_type_deny(r.get(), RESULT_KALVEX_ERROR, "INT_SUCCESS", "100% sure %s");
    EXPECT_EQ(r->answer.result, static_cast<uint32_t>(RESULT_KALVEX_ERROR));
    EXPECT_EQ(get(r->answer.reply, "verbiage"), "100% sure %s");
    EXPECT_EQ(get(r->answer.reply, "code"), "DENY");
    EXPECT_EQ(get(r->answer.reply, "ksoft_code"), "UNKNOWN");
    card_type_deny(r.get(), RESULT_CARD_NOT_SUPPORTED, "SETUP_CARDTYPE", "no");
    EXPECT_EQ(get(r->answer.reply, "ksoft_code"), "SETUP_CARDTYPE");

    Record m;
    m->pos.requested_class = CARDCLASS_DEBIT;
    EXPECT_FALSE(card_class_match(m.get(), 0));
    EXPECT_EQ(m->card.card_class, static_cast<uint32_t>(CARDCLASS_CREDIT));
    EXPECT_EQ(get(m->answer.reply, "verbiage"), "Required card class does not match card");
    EXPECT_TRUE(card_class_match(m.get(), CARDCLASS_DEBIT));
}

TEST(CardType, NonFinancialAnswerCarriesTheCardButNeverWhatProvesTheCardholder)
{
    Record r;
    card_put(r.get(), "trackdata", ";9999000011112222=2812?");
    card_put(r.get(), "pin", "1234ABCD1234ABCD");
    card_put(r.get(), "ksn", "FFFF0000");
    card_put(r.get(), "cv", "123");
    card_nonfinancial_reply(r.get());
    EXPECT_EQ(r->answer.result, static_cast<uint32_t>(RESULT_NONFINANCIAL));
    EXPECT_EQ(r->exchange.auth_outcome, 4u);
    EXPECT_EQ(get(r->answer.reply, "verbiage"), "non-financial data returned");
    EXPECT_EQ(get(r->answer.reply, "trackdata"), ";9999000011112222=2812?");
    for (const char *k : {"pin", "ksn", "cv"})
        EXPECT_EQ(get(r->answer.reply, k), "<absent>") << k;
}

TEST(Reversal, TheFirstReasonStandsAndAnUndoneReplyIsNoApproval)
{
    Record r;
    txn_set_reversal_reason(r.get(), "DELIVERYFAILURE");
    txn_set_reversal_reason(r.get(), "CUSTOMERCANCEL");
    EXPECT_STREQ(r->exchange.reversal_reason, "DELIVERYFAILURE");

    r.answer({{"code", "AUTH"}, {"ttid", "77"}, {"rcpt_emv_aid", "A0000000031010"}, {"RCPT_resp_code", "00"}});
    K_hash_dict_insert(r->answer.reply, "code", "AUTH");
    K_hash_dict_insert(r->answer.reply, "rcpt_resp_code", "00");
    K_hash_dict_insert(r->answer.reply, "issuer_decline", "no");
    r->exchange.ttid = K_strdup("77");
    r->exchange.auth_outcome = 2;
    reversal_clear_reply(r.get());
    EXPECT_EQ(r->exchange.auth_outcome, 1u);
    EXPECT_EQ(r->exchange.reversal_reason, nullptr);
    EXPECT_EQ(r->exchange.ttid, nullptr);
    EXPECT_EQ(get(r->answer.reply, "code"), "DENY");
    for (const char *k : {"rcpt_resp_code", "issuer_decline"})
        EXPECT_EQ(get(r->answer.reply, k), "<absent>") << k;
    // No receipt field of the answer can reach the reply afterwards.
    txn_response_add_fields(r.get());
    EXPECT_EQ(get(r->answer.reply, "rcpt_emv_aid"), "<absent>");
}

TEST(CardData, WhatSaysChip)
{
    for (const char *yes : {"yes", "true", "5A08411111", "abcdef"})
        EXPECT_TRUE(value_says_chip(yes)) << yes;
    for (const char *no : {"", "no", "5A0G", "4111 1111"})
        EXPECT_FALSE(value_says_chip(no)) << no;
    EXPECT_FALSE(value_says_chip(nullptr));
}

// A total is amount, tip and cashback together; it never passes what EMV's
// 12-digit amount holds, whichever part takes it there.
TEST(Amounts, TheTotalStopsAtTwelveDigits)
{
    struct Case {
        const char *amount, *tip, *cashback;
        bool ok;
        const char *problem; // the start of the refusal, "" when none
    } cases[] = {
        {"9999999999.99", nullptr, nullptr, true, ""},
        {"9999999999.00", "0.99", nullptr, true, ""},
        {"9999999999.00", "0.99", "0.01", false, "Invalid parameter: total amount cannot be more than 9999999999.99"},
        {"10000000000.00", nullptr, nullptr, false, "Invalid parameter: total amount cannot be more than 9999999999.99"},
        {"9000000000.00", "1000000000.00", nullptr, false,
         "Invalid parameter: total amount cannot be more than 9999999999.99"},
        {"92233720368547758.07", "1.00", nullptr, false,
         "Invalid parameter: total amount cannot be more than 9999999999.99"},
        {"abc", nullptr, nullptr, false, "Invalid parameter: amount could not be determined"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.amount);
        Record r;
        K_hash_dict_insert(r->pos.request, "amount", c.amount);
        r->card.tip = c.tip ? K_strdup(c.tip) : nullptr;
        r->card.cashback = c.cashback ? K_strdup(c.cashback) : nullptr;
        int ok = -1;
        const int64_t total = txn_total_cents(r.get(), &ok);
        EXPECT_EQ(ok, c.ok ? 1 : 0);
        EXPECT_EQ(total, c.ok ? TXN_MAX_TOTAL_CENTS : 0);
        const char *problem = txn_total_problem(r.get());
        EXPECT_EQ(std::string(problem ? problem : ""), c.problem);
        char text[48];
        EXPECT_EQ(txn_amount_text(r.get(), text, sizeof text), c.ok ? 1 : 0);
        EXPECT_STREQ(text, c.ok ? "9999999999.99" : "");
    }
}
