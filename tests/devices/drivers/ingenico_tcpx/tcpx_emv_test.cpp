// The TCPX driver's chip payments through KD_* against kdsim's TCPX terminal
// on a pty: what each transaction type sets in EMV start and in the
// callback answer, the language the customer picks from the menu or the
// card asks for, the account type of Interac cards, how every way VEGA
// ends a stage is reported (start, continue, complete), VEGA's requests
// answered on the way (amount, previous amount, application list and
// confirmation, offline PIN), and the time-outs each stage arms, read from
// the timer seam rather than waited for.
#include "tcpx_fixture.h"

namespace tcpxtest {
namespace {

const Bytes kStartTags = hexb("9F3600020001");
const Bytes kEndTags = hexb("9F27000140");
const std::string kVisa = "A0000000031010";

class TcpxEmv : public TcpxTest {
protected:
    cb_rec start(KD_t *dev, KD_txn_type_t type = KD_TXN_PURCHASE, uint64_t amount = 1234,
                 KD_interface_t ifaces = KD_IFACE_MSR | KD_IFACE_CONTACT, int64_t timeout = 30000)
    {
        return run([&](KD_op_cb cb, void *arg) {
            return KD_dev_payment_start(dev, type, amount, ifaces, timeout, cb, cb_rec::status, arg);
        }, 20000);
    }
    cb_rec cont(KD_t *dev, uint64_t amount = 1234, int debit = 0)
    {
        return run([&](KD_op_cb cb, void *arg) {
            return KD_dev_payment_continue(dev, amount, debit, cb, cb_rec::status, arg);
        }, 20000);
    }
    cb_rec complete(KD_t *dev, const char *host)
    {
        return run([&](KD_op_cb cb, void *arg) { return KD_dev_payment_complete(dev, host, cb, cb_rec::status, arg); },
                   20000);
    }
    // VEGA's answers for a new row; the record starts afresh.
    void vega(std::vector<tsim::VegaAnswer> answers)
    {
        term->update([&](tsim::Scenario &s) { s.vega = std::move(answers); });
        term->clear_record();
    }
    std::vector<emv_command> commands(int service = -1, bool resends = false) const
    {
        return emv_commands(term->received(), service, resends);
    }
};

// A chip start that ends with the card's data: one application, then the
// callback with the start's tags.
std::vector<tsim::VegaAnswer> plain_start()
{
    return {answer(2, {vmsg(3, 255, app("VISA", kVisa))}), answer(3, {vmsg(18, 3, kStartTags)})};
}

template <typename T>
std::vector<T> plus(std::vector<T> a, const std::vector<T> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ------------------------------------------------------ transaction types

// EMV start carries 3 for a refund (else 0) and 5; the callback answer of
// a credit refund, activation, reload, cash-out or administrative
// transaction carries VEGA tag FF15 with 03; debit and the others none.
TEST_F(TcpxEmv, TransactionTypesSetTheStartAndCallbackFlags)
{
    const std::string ff15("\xFF\x15\x00\x01\x03", 5);
    const struct {
        KD_txn_type_t type;
        int debit;
        char start_flag;
        std::string callback;
    } rows[] = {
        {KD_TXN_PURCHASE, 0, 0, ""},
        {KD_TXN_REFUND, 0, 3, ff15},
        {KD_TXN_REFUND, 1, 3, ""},
        {KD_TXN_ACTIVATION, 0, 0, ff15},
        {KD_TXN_RELOAD, 0, 0, ff15},
        {KD_TXN_CASHOUT, 0, 0, ff15},
        {KD_TXN_ADMINISTRATIVE, 0, 0, ff15},
        {KD_TXN_BALANCE_INQUIRY, 0, 0, ""},
        {KD_TXN_VERIFICATION, 0, 0, ""},
    };
    KD_t *dev = open_on_pty(chip_card());
    for (const auto &r : rows) {
        SCOPED_TRACE(std::to_string(r.type) + (r.debit ? " debit" : " credit"));
        vega(plus(plain_start(), {answer(18, {vmsg(17, 2, kEndTags)})}));
        cb_rec rec = start(dev, r.type);
        ASSERT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error") << "\n" << term->transcript();
        rec = cont(dev, 1234, r.debit);
        ASSERT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error") << "\n" << term->transcript();
        const std::vector<emv_command> st = commands(2);
        ASSERT_EQ(st.size(), 1u);
        EXPECT_EQ(st[0].sub, 255);
        EXPECT_EQ(st[0].data, std::string({r.start_flag, 5}));
        const std::vector<emv_command> cb = commands(18);
        ASSERT_EQ(cb.size(), 1u);
        EXPECT_EQ(cb[0].sub, 1);
        EXPECT_EQ(cb[0].data, r.callback);
        if (HasFailure())
            break;
    }
}

// ------------------------------------------------------------ languages

// VEGA asks without a language: the customer picks one from a menu whose
// entries carry the languages' numbers; the code goes back to VEGA and the
// device speaks it.
TEST_F(TcpxEmv, LanguageChosenByTheCustomer)
{
    const struct {
        unsigned choice;
        KD_result_t rc;
        std::string sent;
        std::string result;
        KD_language_t language;
    } rows[] = {
        {2, KD_RESULT_SUCCESS, "fr", "FR", KD_LANG_FR},
        {3, KD_RESULT_SUCCESS, "es", "ES", KD_LANG_ES},
        {1, KD_RESULT_SUCCESS, "en", "<absent>", KD_LANG_EN},
        // No such entry: the answer carries no value, its index 3 is no language.
        {4, KD_RESULT_GENERICFAIL, "", "<absent>", KD_LANG_EN},
    };
    KD_t *dev = open_on_pty(chip_card());
    for (const auto &r : rows) {
        SCOPED_TRACE(r.choice);
        dev->language = KD_LANG_EN;
        term->update([&](tsim::Scenario &s) { s.customer.menu_choices = {r.choice}; });
        vega({answer(2, {vmsg(5, 255)}), answer(5, {vmsg(3, 255, app("VISA", kVisa))}),
              answer(3, {vmsg(18, 3, kStartTags)})});
        const cb_rec rec = start(dev);
        EXPECT_EQ(rec.result, r.rc) << rec.get("error") << "\n" << term->transcript();
        EXPECT_EQ(rec.get("language"), r.result);
        EXPECT_EQ(dev->language, r.language);
        EXPECT_TRUE(term->wait_event("menu: SELECT LANGUAGE: [ENGLISH] [FRANCAIS] [ESPANOL]", Ms(5000)));
        const std::vector<std::string> menus = received_with("6C.");
        ASSERT_EQ(menus.size(), 1u);
        EXPECT_NE(menus[0].find("\x1e" "ENGLISH\x1c" "0000\x1e" "FRANCAIS\x1c" "0002\x1e" "ESPANOL\x1c" "0001\x1e"),
                  std::string::npos)
            << kdsim::printable(kdsim::bytes(menus[0]));
        const std::vector<emv_command> lang = commands(5);
        if (r.rc == KD_RESULT_SUCCESS) {
            ASSERT_EQ(lang.size(), 1u);
            EXPECT_EQ(lang[0].sub, 1);
            EXPECT_EQ(lang[0].data, r.sent);
            // Language selection reported, then its end.
            const auto at = std::find(rec.statuses.begin(), rec.statuses.end(), KD_STATUS_LANGUAGE_SELECT);
            ASSERT_NE(at, rec.statuses.end());
            EXPECT_NE(std::find(at, rec.statuses.end(), KD_STATUS_NONE), rec.statuses.end());
        } else {
            EXPECT_TRUE(lang.empty());
            EXPECT_EQ(rec.get("error"), "unhandled language was selected from menu");
        }
        if (HasFailure())
            break;
    }
    dev->language = KD_LANG_EN;
}

// The card names its language through VEGA: a known one in any case is
// taken, another keeps the device's; VEGA's question is answered without
// data either way.
TEST_F(TcpxEmv, LanguageAskedByTheCard)
{
    const struct {
        std::string code;
        KD_language_t language;
        std::string result;
        std::string logged;
    } rows[] = {
        {"FR", KD_LANG_FR, "FR", "Changing language from \"EN\" to \"FR\" due to card or user request."},
        {"es", KD_LANG_ES, "ES", "Changing language from \"EN\" to \"ES\" due to card or user request."},
        {"En", KD_LANG_EN, "<absent>", "Current language \"EN\" was chosen"},
        {"de", KD_LANG_EN, "<absent>", "Requested language \"de\" is unsupported, keeping current language setting \"EN\"."},
    };
    KD_t *dev = open_on_pty(chip_card());
    for (const auto &r : rows) {
        SCOPED_TRACE(r.code);
        dev->language = KD_LANG_EN;
        vega({answer(2, {vmsg(5, 255, kdsim::bytes(r.code))}), answer(5, {vmsg(3, 255, app("VISA", kVisa))}),
              answer(3, {vmsg(18, 3, kStartTags)})});
        take_log(dev);
        const cb_rec rec = start(dev);
        ASSERT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error") << "\n" << term->transcript();
        EXPECT_EQ(rec.get("language"), r.result);
        EXPECT_EQ(dev->language, r.language);
        EXPECT_TRUE(has(take_log(dev), r.logged));
        const std::vector<emv_command> lang = commands(5);
        ASSERT_EQ(lang.size(), 1u);
        EXPECT_EQ(lang[0].sub, 1);
        EXPECT_EQ(lang[0].data, "");
        EXPECT_TRUE(received_with("6C.").empty());
        if (HasFailure())
            break;
    }
    dev->language = KD_LANG_EN;
}

// --------------------------------------------------------- account types

// An Interac AID (A000000277..., any case) asks chequing or savings before
// the callback answer; other AIDs do not.
TEST_F(TcpxEmv, AccountTypeOfInteracCards)
{
    const struct {
        std::string aid;
        unsigned choice;
        KD_result_t rc;
        std::string type;
    } rows[] = {
        {"A0000002771010", 1, KD_RESULT_SUCCESS, "checking"},
        {"a0000002771010", 2, KD_RESULT_SUCCESS, "savings"},
        {"A0000002781010", 1, KD_RESULT_SUCCESS, "<absent>"},
        {"A0000002771010", 3, KD_RESULT_GENERICFAIL, "<absent>"},
    };
    KD_t *dev = open_on_pty(chip_card());
    for (const auto &r : rows) {
        SCOPED_TRACE(r.aid + " " + std::to_string(r.choice));
        term->update([&](tsim::Scenario &s) { s.customer.menu_choices = {r.choice}; });
        vega({answer(2, {vmsg(3, 255, app("INTERAC", r.aid))}), answer(3, {vmsg(18, 3, kStartTags)}),
              answer(18, {vmsg(17, 2, kEndTags)})});
        cb_rec rec = start(dev);
        ASSERT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error") << "\n" << term->transcript();
        rec = cont(dev);
        EXPECT_EQ(rec.result, r.rc) << rec.get("error") << "\n" << term->transcript();
        EXPECT_EQ(rec.get("accounttype"), r.type);
        const bool asked = r.aid.compare(0, 10, "A000000278") != 0;
        EXPECT_EQ(received_with("6C.").size(), asked ? 1u : 0u);
        if (!asked)
            continue;
        EXPECT_TRUE(term->wait_event("menu: SELECT ACCOUNT: [CHEQUING] [SAVINGS]", Ms(5000)));
        const auto at = std::find(rec.statuses.begin(), rec.statuses.end(), KD_STATUS_ACCOUNT_SELECT);
        EXPECT_NE(at, rec.statuses.end());
        if (r.rc != KD_RESULT_SUCCESS) {
            EXPECT_EQ(rec.get("error"), "unhandled account type was selected from menu");
            EXPECT_TRUE(commands(18).empty());
        }
        if (HasFailure())
            break;
    }
}

// ------------------------------------------------------------ continue

// How each way VEGA ends the continue is reported; an approval or decline
// carries the card's data of the start and of this stage.
TEST_F(TcpxEmv, ContinueEndsAsVegaStops)
{
    const struct {
        uint8_t service;
        uint8_t reason;
        KD_result_t rc;
        std::string error;
        std::string icc;
    } rows[] = {
        {17, 2, KD_RESULT_SUCCESS, "", "9F360200019F270140"},
        {17, 4, KD_RESULT_SUCCESS, "", "9F360200019F270140"},
        {17, 3, KD_RESULT_CARDDECLINE, "card declined", "9F360200019F270140"},
        {17, 0, KD_RESULT_CANCEL, "canceled", ""},
        {17, 156, KD_RESULT_FAILURE_ICC, "error communicating with chip", ""},
        {17, 161, KD_RESULT_FAILURE_ICC, "error communicating with chip", ""},
        {17, 169, KD_RESULT_FAILURE_ICC, "error communicating with chip", ""},
        {17, 170, KD_RESULT_FAILURE_ICC, "error communicating with chip", ""},
        {17, 159, KD_RESULT_CARDREMOVED, "chip card removed prematurely", ""},
        {17, 160, KD_RESULT_TIMEOUT, "timeout (offline pin entry)", ""},
        {17, 163, KD_RESULT_DEVICE_ERROR, "EMV continue exited early (rcode 0xA3)", ""},
        {3, 255, KD_RESULT_DEVICE_ERROR, "Received message with unexpected service code: EMV_SELECT_APPLICATION (0x03)", ""},
    };
    KD_t *dev = open_on_pty(chip_card());
    for (const auto &r : rows) {
        SCOPED_TRACE(r.error.empty() ? std::to_string(r.reason) : r.error);
        // The card's CVM list on the way is passed over.
        vega(plus(plain_start(), {answer(18, {vmsg(20, 255, hexb("008E00020000")), vmsg(r.service, r.reason, kEndTags)})}));
        cb_rec rec = start(dev);
        ASSERT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error") << "\n" << term->transcript();
        rec = cont(dev);
        EXPECT_EQ(rec.result, r.rc) << rec.get("error") << "\n" << term->transcript();
        EXPECT_EQ(rec.get("error"), r.error.empty() ? "<absent>" : r.error);
        EXPECT_EQ(rec.get("icc"), r.icc.empty() ? "<absent>" : r.icc);
        EXPECT_EQ(rec.get("needcomplete"), "<absent>");
        EXPECT_FALSE(tcpx_payment_active(dev));
        EXPECT_EQ(KD_dev_payment_complete(dev, "8A023030", cb_rec::cb, nullptr, nullptr), KD_RESULT_CANNOTRUN);
        if (HasFailure())
            break;
    }
}

// VEGA asks for the amount (the continue's), then the previous amount, and
// goes online: the host's answer is awaited, the transaction stays open.
TEST_F(TcpxEmv, ContinueAnswersAmountsAndGoesOnline)
{
    KD_t *dev = open_on_pty(chip_card());
    vega(plus(plain_start(), {answer(18, {vmsg(6, 255)}), answer(6, {vmsg(10, 255)}),
                              answer(10, {vmsg(14, 255, hexb("9F27000180"))})}));
    cb_rec rec = start(dev, KD_TXN_PURCHASE, 1234);
    ASSERT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error") << "\n" << term->transcript();
    timer_arms_clear();
    rec = cont(dev, 5000);
    ASSERT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error") << "\n" << term->transcript();
    EXPECT_EQ(rec.get("needcomplete"), "yes");
    EXPECT_EQ(rec.get("goonline"), "yes");
    EXPECT_EQ(rec.get("icc"), "9F360200019F270180");
    EXPECT_TRUE(tcpx_payment_active(dev));
    const std::vector<emv_command> amount = commands(6);
    ASSERT_EQ(amount.size(), 1u);
    EXPECT_EQ(amount[0].sub, 1);
    EXPECT_EQ(amount[0].data, std::string("\x04\x00" "5000" "\x01\x00" "0", 9));
    const std::vector<emv_command> previous = commands(10);
    ASSERT_EQ(previous.size(), 1u);
    EXPECT_EQ(previous[0].sub, 1);
    EXPECT_EQ(previous[0].data, "0");
    // Each acknowledged command gives VEGA 150000 ms for its next message.
    EXPECT_EQ(timer_arms_of(dev->timeout_timer), (std::vector<uint64_t>{150000, 150000, 150000}));

    // The previous amount asked with a reason code: refused.
    vega(plus(plain_start(), {answer(18, {vmsg(10, 7)})}));
    ASSERT_EQ(start(dev).result, KD_RESULT_SUCCESS);
    rec = cont(dev);
    EXPECT_EQ(rec.result, KD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(rec.get("error"), "unexpected response code (0x07)");
}

// Offline PIN: the setup is released with sub-code 22 and reported; a PIN
// accepted is confirmed with 1; a wrong one shows its message for 2000 ms
// ("LAST PIN TRY" for 167) and is confirmed with 1; another reason fails.
class TcpxOfflinePin : public TcpxEmv, public ::testing::WithParamInterface<int> {};

TEST_P(TcpxOfflinePin, Result)
{
    const int reason = GetParam();
    KD_t *dev = open_on_pty(chip_card());
    vega(plus(plain_start(), {answer(18, {vmsg(9, 255)}), answer(9, {vmsg(7, static_cast<uint8_t>(reason))}),
                              answer(7, {vmsg(17, 2, kEndTags)})}));
    ASSERT_EQ(start(dev).result, KD_RESULT_SUCCESS);
    term->clear_record();
    timer_arms_clear();
    const cb_rec rec = cont(dev);
    const std::vector<emv_command> setup = commands(9);
    ASSERT_EQ(setup.size(), 1u);
    EXPECT_EQ(setup[0].sub, 22);
    EXPECT_NE(std::find(rec.statuses.begin(), rec.statuses.end(), KD_STATUS_PIN), rec.statuses.end());
    const std::vector<emv_command> confirm = commands(7);
    const std::vector<uint64_t> delays = timer_arms_of(tcpx_data(dev)->delay_timer);
    if (reason == 99) {
        EXPECT_EQ(rec.result, KD_RESULT_DEVICE_ERROR);
        EXPECT_EQ(rec.get("error"), "unexpected response code (0x63)");
        EXPECT_TRUE(confirm.empty());
        return;
    }
    ASSERT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error") << "\n" << term->transcript();
    ASSERT_EQ(confirm.size(), 1u);
    EXPECT_EQ(confirm[0].sub, 1);
    const std::vector<std::string> shown = received_with("58.0040");
    if (reason == 12) {
        EXPECT_TRUE(shown.empty());
        EXPECT_TRUE(delays.empty());
        return;
    }
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE(shown[0].find(reason == 167 ? "LAST PIN TRY" : "PIN ERROR -"), std::string::npos) << shown[0];
    ASSERT_FALSE(delays.empty());
    EXPECT_EQ(delays[0], 2000u);
}

INSTANTIATE_TEST_SUITE_P(Reasons, TcpxOfflinePin, ::testing::Values(12, 165, 167, 168, 99));

// ------------------------------------------------------------ complete

// The host's answer goes to VEGA as tags (sub-code 1); no answer from the
// host (or the payment server's "not reached") as sub-code 162 without
// data; VEGA's end is reported as for the continue.
class TcpxComplete : public TcpxEmv {
protected:
    cb_rec online_then_complete(KD_t *dev, const char *host, uint8_t service, uint8_t reason)
    {
        vega(plus(plain_start(), {answer(18, {vmsg(14, 255, hexb("9F27000180"))}),
                                  answer(14, {vmsg(service, reason, kEndTags)})}));
        cb_rec rec = start(dev);
        EXPECT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error");
        rec = cont(dev);
        EXPECT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error");
        timer_arms_clear();
        return complete(dev, host);
    }
};

TEST_F(TcpxComplete, HostAnswersAndVegaEnds)
{
    const struct {
        const char *host;
        uint8_t service, reason;
        KD_result_t rc;
        std::string error;
        int sub;          // -1: no GO ONLINE answer sent
        std::string data; // of the answer
    } rows[] = {
        {"8A023030", 17, 2, KD_RESULT_SUCCESS, "", 1, std::string("\x00\x8A\x00\x02" "00", 6)},
        {"8A0230309F02060000000010009108A1A2A3A4A5A6A7A8", 17, 4, KD_RESULT_SUCCESS, "", 1,
         std::string("\x00\x8A\x00\x02" "00\x9F\x02\x00\x06\x00\x00\x00\x00\x10\x00"
                     "\x00\x91\x00\x08\xA1\xA2\xA3\xA4\xA5\xA6\xA7\xA8", 28)},
        {"8A025A33", 17, 2, KD_RESULT_SUCCESS, "", 162, ""},
        {"", 17, 2, KD_RESULT_SUCCESS, "", 162, ""},
        {"8A023035", 17, 3, KD_RESULT_CARDDECLINE, "card declined", 1, std::string("\x00\x8A\x00\x02" "05", 6)},
        {"8A023030", 17, 0, KD_RESULT_CANCEL, "canceled", 1, std::string("\x00\x8A\x00\x02" "00", 6)},
        {"8A023030", 17, 161, KD_RESULT_FAILURE_ICC, "error communicating with chip", 1, std::string("\x00\x8A\x00\x02" "00", 6)},
        {"8A023030", 17, 159, KD_RESULT_CARDREMOVED, "chip card removed prematurely", 1, std::string("\x00\x8A\x00\x02" "00", 6)},
        {"8A023030", 17, 160, KD_RESULT_DEVICE_ERROR, "EMV complete exited early (rcode 0xA0)", 1, std::string("\x00\x8A\x00\x02" "00", 6)},
        {"8A023030", 18, 3, KD_RESULT_DEVICE_ERROR, "Received message with unexpected service code: EMV_CALL_BACK (0x12)", 1,
         std::string("\x00\x8A\x00\x02" "00", 6)},
        {"9F02", 17, 2, KD_RESULT_GENERICFAIL,
         "error reading tags returned in GO ONLINE response from host: the host's answer is not TLV data", -1, ""},
    };
    KD_t *dev = open_on_pty(chip_card());
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.host) + " " + std::to_string(r.reason));
        const cb_rec rec = online_then_complete(dev, r.host, r.service, r.reason);
        EXPECT_EQ(rec.result, r.rc) << rec.get("error") << "\n" << term->transcript();
        EXPECT_EQ(rec.get("error"), r.error.empty() ? "<absent>" : r.error);
        const std::vector<emv_command> online = commands(14);
        if (r.sub < 0) {
            EXPECT_TRUE(online.empty());
        } else {
            ASSERT_EQ(online.size(), 1u);
            EXPECT_EQ(online[0].sub, r.sub);
            EXPECT_EQ(online[0].data, r.data);
        }
        if (r.rc == KD_RESULT_SUCCESS || r.rc == KD_RESULT_CARDDECLINE) {
            EXPECT_EQ(rec.get("icc"), "9F270140");
            // The answer acknowledged, VEGA's end is awaited 5000 ms.
            const std::vector<uint64_t> arms = timer_arms_of(dev->timeout_timer);
            ASSERT_FALSE(arms.empty());
            EXPECT_EQ(arms[0], 5000u);
        }
        EXPECT_FALSE(tcpx_payment_active(dev));
        if (HasFailure())
            break;
    }
}

// ---------------------------------------------------------------- start

// VEGA's requests during the start and what they are answered with, and
// how its other answers end it.
TEST_F(TcpxEmv, StartAnswersVegasRequests)
{
    const struct {
        const char *name;
        std::vector<tsim::VegaAnswer> vega;
        uint64_t amount;
        KD_result_t rc;
        std::string error;
        int service;      // a command to look at (-1: none)
        std::string data; // its data
    } rows[] = {
        {"the amount", {answer(2, {vmsg(6, 255)}), answer(6, {vmsg(3, 255, app("VISA", kVisa))}), answer(3, {vmsg(18, 3, kStartTags)})},
         1234, KD_RESULT_SUCCESS, "", 6, std::string("\x04\x00" "1234" "\x01\x00" "0", 9)},
        {"an amount of 0", {answer(2, {vmsg(6, 255)}), answer(6, {vmsg(3, 255, app("VISA", kVisa))}), answer(3, {vmsg(18, 3, kStartTags)})},
         0, KD_RESULT_SUCCESS, "", 6, std::string("\x03\x00" "123" "\x01\x00" "0", 8)},
        {"the amount with a reason", {answer(2, {vmsg(6, 5)})}, 1234, KD_RESULT_DEVICE_ERROR,
         "unexpected response code (0x05)", -1, ""},
        {"a language with a reason", {answer(2, {vmsg(5, 3, kdsim::bytes("en"))})}, 1234, KD_RESULT_DEVICE_ERROR,
         "unexpected response code (0x03)", -1, ""},
        {"applications with a reason", {answer(2, {vmsg(3, 9, app("VISA", kVisa))})}, 1234, KD_RESULT_DEVICE_ERROR,
         "unexpected response code (0x09)", -1, ""},
        {"an empty entry and one application", {answer(2, {vmsg(3, 255, plus(Bytes{0}, app("VISA", kVisa)))}), answer(3, {vmsg(18, 3, kStartTags)})},
         1234, KD_RESULT_SUCCESS, "", 3, "VISA\n" + kVisa},
        {"an application list that does not read", {answer(2, {vmsg(3, 255, Bytes{5, 'V', 'I'})})}, 1234,
         KD_RESULT_DEVICE_ERROR, "couldn't parse AID list from VEGA, invalid format", -1, ""},
        {"an entry without its AID", {answer(2, {vmsg(3, 255, plus(app("VISA", kVisa), Bytes{4, 'V', 'I', 'S', 'A'}))})}, 1234,
         KD_RESULT_DEVICE_ERROR, "AID list entry had invalid format (VISA)", -1, ""},
        {"an AID of 9 characters", {answer(2, {vmsg(3, 255, app("VISA", "A00000000"))})}, 1234, KD_RESULT_DEVICE_ERROR,
         "AID list entry had invalid format (VISA A00000000)", -1, ""},
        {"an AID of 10 characters", {answer(2, {vmsg(3, 255, app("VISA", "A000000003"))}), answer(3, {vmsg(18, 3, kStartTags)})},
         1234, KD_RESULT_SUCCESS, "", 3, "VISA\nA000000003"},
        {"a confirmation without a name", {answer(2, {vmsg(7, 255)})}, 1234, KD_RESULT_DEVICE_ERROR,
         "VEGA requested confirmation of empty application name", -1, ""},
        {"a confirmation with a reason", {answer(2, {vmsg(7, 7, kdsim::bytes("VISA"))})}, 1234, KD_RESULT_DEVICE_ERROR,
         "unexpected confirmation type (response code 0x07)", -1, ""},
        {"start going on (reason 1), the CVM list passed over",
         {answer(2, {vmsg(2, 1), vmsg(20, 255, hexb("008E00020000")), vmsg(3, 255, app("VISA", kVisa))}), answer(3, {vmsg(18, 3, kStartTags)})},
         1234, KD_RESULT_SUCCESS, "", 3, "VISA\n" + kVisa},
        {"the callback at another step", {answer(2, {vmsg(18, 2, kStartTags)})}, 1234, KD_RESULT_DEVICE_ERROR,
         "received callback at wrong step (step code 0x02)", -1, ""},
        {"the callback without tags", {answer(2, {vmsg(18, 3)})}, 1234, KD_RESULT_DEVICE_ERROR,
         "EMV start results contain no tags", -1, ""},
        {"the callback with a cut tag", {answer(2, {vmsg(18, 3, hexb("9F360002000F9F27"))})}, 1234, KD_RESULT_DEVICE_ERROR,
         "error parsing TLV tag from EMV start results", -1, ""},
    };
    KD_t *dev = open_on_pty(chip_card());
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        vega(r.vega);
        const cb_rec rec = start(dev, KD_TXN_PURCHASE, r.amount);
        EXPECT_EQ(rec.result, r.rc) << rec.get("error") << "\n" << term->transcript();
        EXPECT_EQ(rec.get("error"), r.error.empty() ? "<absent>" : r.error);
        EXPECT_EQ(rec.get("needcontinue"), r.rc == KD_RESULT_SUCCESS ? "yes" : "<absent>");
        if (r.rc == KD_RESULT_SUCCESS) {
            EXPECT_EQ(rec.get("icc"), "9F36020001");
        }
        if (r.service >= 0) {
            const std::vector<emv_command> c = commands(r.service);
            ASSERT_EQ(c.size(), 1u);
            EXPECT_EQ(c[0].sub, 1);
            EXPECT_EQ(c[0].data, r.data);
        }
        EXPECT_TRUE(received_with("6C.").empty()) << "a menu for one application";
        EXPECT_EQ(tcpx_payment_active(dev), r.rc == KD_RESULT_SUCCESS);
        if (HasFailure())
            break;
    }
}

// Three applications: the third is picked from the menu, its whole entry
// goes back; a menu answer beyond the list fails.
TEST_F(TcpxEmv, ApplicationMenuBounds)
{
    const Bytes three = plus(plus(app("ONE", "A0000000031010"), app("TWO", "A0000000032010")), app("THREE", "A0000000033010"));
    const struct {
        unsigned choice;
        KD_result_t rc;
        std::string error;
    } rows[] = {
        {3, KD_RESULT_SUCCESS, ""},
        {4, KD_RESULT_GENERICFAIL, "index of application selected from menu is invalid"},
    };
    KD_t *dev = open_on_pty(chip_card());
    for (const auto &r : rows) {
        SCOPED_TRACE(r.choice);
        term->update([&](tsim::Scenario &s) { s.customer.menu_choices = {r.choice}; });
        vega({answer(2, {vmsg(3, 255, three)}), answer(3, {vmsg(18, 3, kStartTags)})});
        const cb_rec rec = start(dev);
        EXPECT_EQ(rec.result, r.rc) << rec.get("error") << "\n" << term->transcript();
        EXPECT_EQ(rec.get("error"), r.error.empty() ? "<absent>" : r.error);
        EXPECT_TRUE(term->wait_event("menu: SELECT APP.: [ONE] [TWO] [THREE]", Ms(5000)));
        const std::vector<emv_command> chosen = commands(3);
        if (r.rc == KD_RESULT_SUCCESS) {
            ASSERT_EQ(chosen.size(), 1u);
            EXPECT_EQ(chosen[0].data, "THREE\nA0000000033010");
            EXPECT_NE(std::find(rec.statuses.begin(), rec.statuses.end(), KD_STATUS_APP_SELECT), rec.statuses.end());
        } else {
            EXPECT_TRUE(chosen.empty());
        }
        if (HasFailure())
            break;
    }
}

// EMV start's other ends: VEGA not initialised (start again for 1, 9 and
// 10; the init data reloaded for a stop with 164), and its failures.
TEST_F(TcpxEmv, StartEndsAsVegaSays)
{
    const struct {
        uint8_t service, reason;
        KD_result_t rc;
        std::string error;
    } rows[] = {
        {0, 1, KD_RESULT_SUCCESS, ""},
        {0, 9, KD_RESULT_SUCCESS, ""},
        {0, 10, KD_RESULT_SUCCESS, ""},
        {0, 161, KD_RESULT_DEVICENOTLOADED, "device not loaded (init file invalid)"},
        {0, 77, KD_RESULT_DEVICENOTLOADED, "device not loaded (rcode: 0x4D)"},
        {2, 156, KD_RESULT_FAILURE_ICC, "error communicating with chip"},
        {2, 161, KD_RESULT_FAILURE_ICC, "error communicating with chip"},
        {2, 159, KD_RESULT_CARDREMOVED, "chip card removed prematurely"},
        {17, 161, KD_RESULT_FAILURE_ICC, "error communicating with chip"},
        {17, 169, KD_RESULT_FAILURE_ICC, "error communicating with chip"},
        {17, 163, KD_RESULT_CARDAPPBLOCKED, "chip card AID's blocked"},
        {17, 164, KD_RESULT_SUCCESS, ""},
    };
    KD_t *dev = open_on_pty(chip_card());
    for (const auto &r : rows) {
        SCOPED_TRACE(std::to_string(r.service) + "/" + std::to_string(r.reason));
        // The first start gets the row's answer; after a reload VEGA is
        // ready and the next start goes through.
        vega({answer(2, {vmsg(r.service, r.reason)}, 1), answer(0, {vmsg(0, 1)}, -1, 8),
              answer(2, {vmsg(3, 255, app("VISA", kVisa))}), answer(3, {vmsg(18, 3, kStartTags)})});
        const cb_rec rec = start(dev);
        EXPECT_EQ(rec.result, r.rc) << rec.get("error") << "\n" << term->transcript();
        EXPECT_EQ(rec.get("error"), r.error.empty() ? "<absent>" : r.error);
        const std::vector<emv_command> st = commands(2);
        const std::vector<emv_command> reload = commands(0);
        if (r.rc != KD_RESULT_SUCCESS) {
            EXPECT_EQ(st.size(), 1u);
            EXPECT_TRUE(reload.empty());
            EXPECT_FALSE(tcpx_payment_active(dev));
            continue;
        }
        EXPECT_EQ(st.size(), 2u);
        if (r.reason == 164) {
            ASSERT_EQ(reload.size(), 1u);
            EXPECT_EQ(reload[0].sub, 8);
            EXPECT_EQ(reload[0].data, "");
        } else {
            EXPECT_TRUE(reload.empty());
        }
        if (HasFailure())
            break;
    }
}

// The reloaded init data's command is sent again every 600 ms until VEGA
// acknowledges it, the others every 300 ms.
TEST_F(TcpxEmv, ReloadIsResentEvery600Ms)
{
    tsim::Scenario s = chip_card();
    s.faults = {fault("F1:emv:0", tsim::Fault::Action::no_vega_ack)};
    KD_t *dev = open_on_pty(s);
    vega({answer(2, {vmsg(17, 164)}, 1), answer(0, {vmsg(0, 1)}, -1, 8), answer(2, {vmsg(3, 255, app("VISA", kVisa))}),
          answer(3, {vmsg(18, 3, kStartTags)})});
    timer_arms_clear();
    const cb_rec rec = start(dev);
    ASSERT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error") << "\n" << term->transcript();
    const std::vector<uint64_t> ack = timer_arms_of(tcpx_data(dev)->ack_timer);
    EXPECT_NE(std::find(ack.begin(), ack.end(), 600u), ack.end()) << ::testing::PrintToString(ack);
    for (uint64_t ms : ack)
        EXPECT_TRUE(ms == 25 || ms == 300 || ms == 600) << ms;
    EXPECT_EQ(ack.front(), 25u);
    EXPECT_EQ(tcpx_data(dev)->resend_period, 300u); // the last command's
}

// -------------------------------------------------------- the time-outs

// What a chip payment arms on the way, read from the timer seam: the card
// entry time-out given (150000 ms when none is given, none at all for 0),
// 5000 ms for
// each request to the terminal, 150000 ms for VEGA after each acknowledged
// command of the start; EMV commands are checked for their
// acknowledgement 25 ms after they went out.
TEST_F(TcpxEmv, TimeOutsOfAChipStart)
{
    const struct {
        int64_t given;
        uint64_t armed;
    } rows[] = {{30000, 30000}, {-1, 150000}, {0, 0}, {700000, 700000}};
    KD_t *dev = open_on_pty(chip_card());
    for (const auto &r : rows) {
        SCOPED_TRACE(r.given);
        vega(plain_start());
        take_log(dev);
        timer_arms_clear();
        const cb_rec rec = start(dev, KD_TXN_PURCHASE, 1234, KD_IFACE_MSR | KD_IFACE_CONTACT, r.given);
        ASSERT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error") << "\n" << term->transcript();
        // Entry, the prompt's cancel ("50"), "PLEASE WAIT", then VEGA after
        // EMV start and after the application.
        std::vector<uint64_t> armed{5000, 5000, 150000, 150000};
        if (r.armed)
            armed.insert(armed.begin(), r.armed);
        EXPECT_EQ(timer_arms_of(dev->timeout_timer), armed);
        const std::vector<uint64_t> ack = timer_arms_of(tcpx_data(dev)->ack_timer);
        ASSERT_FALSE(ack.empty());
        EXPECT_EQ(ack.front(), 25u);
        if (HasFailure())
            break;
    }
    // The EMV start began with PLEASE WAIT on the screen.
    K_buf_t *b = K_buf_create(0);
    tcpx_text_lines_fs(dev, b, "PLEASE WAIT");
    EXPECT_EQ(received_with("58.0040"), std::vector<std::string>{"58.0040" + std::string(K_buf_str(b), K_buf_len(b))});
    K_buf_destroy(b);
}

// Each session's EMV commands are counted from 0.
TEST_F(TcpxEmv, ANewSessionCountsCommandsFromZero)
{
    KD_t *dev = open_on_pty(chip_card());
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        vega(plain_start());
        ASSERT_EQ(start(dev).result, KD_RESULT_SUCCESS);
        const std::vector<emv_command> c = commands();
        ASSERT_EQ(c.size(), 2u);
        EXPECT_EQ(c[0].seq, 0);
        EXPECT_EQ(c[1].seq, 1);
        ASSERT_EQ(closed_seen(dev).result, KD_RESULT_SUCCESS);
        ASSERT_EQ(opened(dev).result, KD_RESULT_SUCCESS);
    }
}

// A card left in the reader after a failed stage is asked for with the
// removal prompt, reported to the payment's caller (then its end).
TEST_F(TcpxEmv, RemovalAfterAFailureIsReported)
{
    tsim::Scenario s = chip_card();
    s.settings.removal_delay = Ms(2500);
    KD_t *dev = open_on_pty(s);
    vega(plus(plain_start(), {answer(18, {vmsg(17, 156)})}));
    ASSERT_EQ(start(dev).result, KD_RESULT_SUCCESS);
    const cb_rec rec = cont(dev);
    EXPECT_EQ(rec.result, KD_RESULT_FAILURE_ICC);
    const auto at = std::find(rec.statuses.begin(), rec.statuses.end(), KD_STATUS_REMOVE_CARD);
    ASSERT_NE(at, rec.statuses.end()) << ::testing::PrintToString(rec.statuses);
    EXPECT_NE(std::find(at, rec.statuses.end(), KD_STATUS_NONE), rec.statuses.end());
    EXPECT_EQ(received_with("58.0040  PLEASE REMOVE ").size(), 1u);
}

// ------------------------------------------------------------ begin

// Begin runs the start and, for a chip, the continue: no "needcontinue"
// is left; a swipe ends with the start.
TEST_F(TcpxEmv, BeginRunsTheContinueForAChipOnly)
{
    KD_t *dev = open_on_pty(chip_card());
    vega(plus(plain_start(), {answer(18, {vmsg(14, 255, kEndTags)})}));
    cb_rec rec = run([&](KD_op_cb cb, void *arg) {
        return KD_dev_payment_begin(dev, KD_TXN_PURCHASE, 1234, KD_IFACE_CONTACT, cb, cb_rec::status, arg);
    }, 20000);
    ASSERT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error") << "\n" << term->transcript();
    EXPECT_EQ(rec.get("needcontinue"), "<absent>");
    EXPECT_EQ(rec.get("needcomplete"), "yes");
    EXPECT_EQ(commands(18).size(), 1u);

    term->update([](tsim::Scenario &s) {
        s.card.kind = tsim::Card::Kind::swipe;
        s.card.track2 = "4111111111111111=2812";
    });
    vega({});
    rec = run([&](KD_op_cb cb, void *arg) {
        return KD_dev_payment_begin(dev, KD_TXN_PURCHASE, 1234, KD_IFACE_MSR, cb, cb_rec::status, arg);
    }, 20000);
    ASSERT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error") << "\n" << term->transcript();
    EXPECT_EQ(rec.get("trackdata"), ";4111111111111111=2812?");
    EXPECT_TRUE(commands().empty());
}

// ------------------------------------------------------------ cancel

// Cancelling a running transaction: EMV stop (sub-code 0) sent again every
// 600 ms until acknowledged, 5000 ms for its acknowledgement, a 10 ms pause,
// then the card's removal (90000 ms, 300 ms once it is out).
TEST_F(TcpxEmv, CancelStopsVegaAndWaitsForTheCard)
{
    tsim::Scenario s = chip_card();
    s.faults = {fault("F1:emv:17", tsim::Fault::Action::no_vega_ack)};
    KD_t *dev = open_on_pty(s);
    vega(plain_start());
    ASSERT_EQ(start(dev).result, KD_RESULT_SUCCESS);
    ASSERT_TRUE(tcpx_payment_active(dev));
    term->clear_record();
    timer_arms_clear();
    const cb_rec rec = run([&](KD_op_cb cb, void *arg) { return KD_dev_payment_start_cancel(dev, cb, arg); });
    ASSERT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error") << "\n" << term->transcript();
    const std::vector<emv_command> stop = commands(17, true);
    ASSERT_GE(stop.size(), 2u); // the first was not acknowledged
    EXPECT_EQ(stop[0].sub, 0);
    EXPECT_EQ(stop[0].data, "");
    EXPECT_EQ(tcpx_data(dev)->resend_period, 600u);
    const std::vector<uint64_t> ack = timer_arms_of(tcpx_data(dev)->ack_timer);
    ASSERT_GE(ack.size(), 2u);
    EXPECT_EQ(ack[0], 25u);
    for (size_t i = 1; i < ack.size(); ++i)
        EXPECT_EQ(ack[i], 600u) << i;
    const std::vector<uint64_t> op = timer_arms_of(dev->timeout_timer);
    ASSERT_GE(op.size(), 3u);
    EXPECT_EQ(op[0], 5000u);
    EXPECT_EQ(op[1], 90000u);
    EXPECT_EQ(op[2], 300u);
    EXPECT_EQ(timer_arms_of(dev->delay_timer), std::vector<uint64_t>{10});
    const std::string removal = std::string("F0.") + '\0' + '\x04' + '\x07' + '\0' + '\0' + '\x0c';
    EXPECT_EQ(received_with(removal).size(), 1u);
    EXPECT_FALSE(term->card_in_reader());
    EXPECT_FALSE(tcpx_payment_active(dev));
}

} // namespace
} // namespace tcpxtest
