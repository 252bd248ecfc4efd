// Payments end to end: pravine (its test build with the real flows),
// kalvex-sim and a device as processes: the scripted test device of
// kdevices, or the RBA terminal simulator on a pseudo-terminal. Requests go
// through kvx; the assertions read the replies and what the payment-server
// simulator and the device recorded.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kstd/time.h"
#include "pravine_harness.h"

using namespace ptest;

namespace {

const Pairs kDevice = {{"p_device", "SER:/dev/scripted0"}, {"p_devicetype", "scripted_test"}};

Pairs sale(const std::string &amount, const Pairs &more = {})
{
    return with({{"p_action", "txnrequest"}, {"action", "sale"}, {"amount", amount}}, more);
}

// A chip card's data as a terminal hands it over: the card number (5A), the
// expiry (5F24), the cardholder verification result (9F34, signature) and
// the track 2 equivalent (57).
const std::string kVisaIcc = "5A0841111111111111115F24032812319F34031E0300570C4111111111111111D2812201";

// The flows' rig with a device: the scripted test device (script given) or
// any device named by the request. Every request waits for its answer until
// the device is closed (delayresponse) unless told not to, so the next one
// never finds the device still held.
struct Rig : FlowRig {
    explicit Rig(const std::string &script = R"({"ops": {"*": {}}})") : FlowRig(KALVEX_SIM_BIN, KVX_BIN, script) {}

    bool start(const std::string &scenario = "", const std::string &pravine_lines = "",
               const std::vector<std::string> &env = {})
    {
        return FlowRig::start(scenario, pravine_lines, "", env);
    }
    Pairs creds(const Pairs &p, bool delay = true) const { return FlowRig::creds(p, "acme:clerk", delay); }
    Reply ask(const Pairs &p, bool delay = true) const { return FlowRig::ask(p, "acme:clerk", delay); }
    // What the payment server was asked, without the terminal's loading.
    std::string ops() const
    {
        std::string out;
        for (const Sim::Record &r : sim.records())
            if (r.op.rfind("termload/", 0) != 0)
                out += (out.empty() ? "" : " ") + r.op;
        return out;
    }
    // The payment server's record of the last request of op.
    Sim::Record last(const std::string &op) const
    {
        const std::vector<Sim::Record> recs = sim_records(op);
        return recs.empty() ? Sim::Record{} : recs.back();
    }
};

void expect_answer(const Reply &r, const std::string &errorcode, const std::string &verbiage)
{
    EXPECT_TRUE(r.ok) << r.body;
    EXPECT_EQ(r.get("p_errorcode"), errorcode) << r.body;
    EXPECT_EQ(r.get("verbiage"), verbiage) << r.body;
}

// Keys that never reach a reply.
void expect_no_secrets(const Reply &r)
{
    for (const char *k : {"tpk", "tak", "mac", "macdata", "icc", "trackdata", "pin", "ksn"})
        EXPECT_EQ(r.get(k), "<absent>") << k << " in " << r.body;
    EXPECT_EQ(r.body.find("4111111111111111"), std::string::npos) << r.body;
}

const char kChipScript[] = R"({"capabilities": ["EMV", "CONTACTLESS", "SIGNATURE", "PIN", 16384], "serialnum": "SN-C1",
  "ops": {
    "payment_start": {"default": {"dict": {"icc": "5A0841111111111111115F24032812319F34031E0300570C4111111111111111D2812201",
                                          "needcontinue": "yes"}}},
    "payment_continue": {"default": {"dict": {"goonline": "yes", "needcomplete": "yes"}}},
    "*": {}}})";

// The first message the terminal got that begins with prefix.
std::string first(const RbaTerminal &term, const std::string &prefix)
{
    for (const std::string &m : term.received())
        if (m.rfind(prefix, 0) == 0)
            return m;
    return "<none>";
}

// An RBA unit set up before (forms and contactless file on it), with cards;
// more are further members (JSON, each after a comma).
std::string rba_scenario(const std::string &cards, const std::string &more = "")
{
    return rba_prepared_unit(R"("cards": )" + cards + more + ",",
                             R"("kernel_delay_ms": 20, "removal_delay_ms": 100, "reboot_drop_ms": 20, "reboot_down_ms": 100)");
}

} // namespace

// ------------------------------------------------------------- the road

TEST(Sale, ChipSaleOnTheScriptedDevice)
{
    Rig rig(kChipScript);
    ASSERT_TRUE(rig.start()) << rig.pv.log();
    Reply r = rig.ask(with(sale("10.00"), kDevice));
    expect_answer(r, "SUCCESS", "Approved");
    EXPECT_EQ(r.get("code"), "AUTH");
    EXPECT_NE(r.get("ttid"), "<absent>");
    expect_no_secrets(r);
    EXPECT_EQ(rig.ops(), "chkpwd admin/getperms admin/merchinfo/cardparams admin/merchinfo/termparams cardtype sale "
                         "emvcomplete");
    const Sim::Record s = rig.last("sale");
    EXPECT_EQ(s.key("amount"), "10.00");
    EXPECT_EQ(s.key("icc"), kVisaIcc);
    const Sim::Record c = rig.last("emvcomplete");
    EXPECT_EQ(c.key("ttid"), r.get("ttid"));
    EXPECT_EQ(c.key("icc"), kVisaIcc);

    ASSERT_TRUE(rig.dev.wait_ends("close", 1));
    ASSERT_EQ(rig.dev.count("payment_start"), 1);
    EXPECT_EQ(field(rig.dev.calls("payment_start")[0], "args.amount"), "1000");
    ASSERT_EQ(rig.dev.count("payment_complete"), 1);
    // The card gets the payment server's own EMV data: its 8A "00" and 91.
    const std::string host_icc = field(rig.dev.calls("payment_complete")[0], "args.host_tlv");
    EXPECT_EQ(host_icc.rfind("8A023030", 0), 0u) << host_icc;
    EXPECT_NE(host_icc.find("91"), std::string::npos) << host_icc;
    // In order: the card, the continue, the completion, the outcome, the
    // card taken out, the device closed.
    const std::string ops = rig.dev.ops();
    size_t at = 0;
    for (const char *op : {"payment_start", "payment_continue", "payment_complete", "display_string", "remove_card",
                           "close"}) {
        at = ops.find(op, at);
        ASSERT_NE(at, std::string::npos) << op << " in " << ops;
    }
    std::vector<std::string> shown;
    for (const auto &l : rig.dev.calls("display_string"))
        shown.push_back(field(l, "args.text"));
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), "APPROVED");
    EXPECT_EQ(rig.dev.count("remove_card"), 1);
    EXPECT_EQ(rig.pv.stop(), 0);
}

TEST(Sale, ChipSaleOnTheRbaTerminal)
{
    RbaTerminal term(KDSIM_BIN);
    ASSERT_TRUE(term.start(rba_scenario(R"([{"kind": "chip", "pan": "4761739001010010", "expiry": "2512",
        "name": "CARDHOLDER/VISA", "emv": {"aid": "A0000000031010", "label": "VISA CREDIT", "decision": "online",
        "card_decision": "host", "cvm": "signature"}}])")))
        << term.err();
    Rig rig;
    ASSERT_TRUE(rig.start()) << rig.pv.log();
    Reply r = rig.ask(with(sale("10.00"), term.device()));
    expect_answer(r, "SUCCESS", "Approved");
    EXPECT_EQ(r.get("code"), "AUTH");
    expect_no_secrets(r);
    EXPECT_EQ(r.body.find("4761739001010010"), std::string::npos) << r.body;
    EXPECT_EQ(rig.ops(), "chkpwd admin/getperms admin/merchinfo/cardparams admin/merchinfo/termparams cardtype sale "
                         "emvcomplete");
    EXPECT_EQ(rig.last("sale").key("amount"), "10.00");
    EXPECT_NE(rig.last("sale").key("icc").find("5A084761739001010010"), std::string::npos);
    EXPECT_EQ(rig.last("emvcomplete").key("ttid"), r.get("ttid"));
    EXPECT_NE(rig.last("emvcomplete").key("icc"), "");
    // The terminal: card request, the kernel, the host's answer (33.04 with
    // the server's 8A "00"), the outcome shown.
    EXPECT_EQ(term.count_prefix("23."), 1);
    EXPECT_EQ(term.count_prefix("33.00"), 1);
    EXPECT_NE(first(term, "33.04").find("T8A:02:h3030"), std::string::npos) << first(term, "33.04");
    EXPECT_EQ(rig.pv.stop(), 0);
}

TEST(Sale, SwipedSaleOnTheRbaTerminal)
{
    RbaTerminal term(KDSIM_BIN);
    ASSERT_TRUE(term.start(rba_scenario(R"([{"kind": "swipe", "pan": "4111111111111111", "expiry": "2812",
        "name": "DOE/JANE", "service_code": "101"}])",
                                        R"(, "keys": [{"form": "PVCSEL.K3Z", "key": "B"}])")))
        << term.err();
    Rig rig;
    ASSERT_TRUE(rig.start()) << rig.pv.log();
    Reply r = rig.ask(with(sale("12.34"), term.device()));
    expect_answer(r, "SUCCESS", "Approved");
    EXPECT_EQ(r.get("code"), "AUTH");
    expect_no_secrets(r);
    EXPECT_EQ(rig.ops(), "chkpwd admin/getperms admin/merchinfo/cardparams admin/merchinfo/termparams cardtype sale");
    EXPECT_EQ(rig.last("sale").key("amount"), "12.34");
    EXPECT_NE(rig.last("sale").key("trackdata"), "");
    EXPECT_EQ(rig.last("sale").key("icc"), "<absent>");
    // The cardholder chose credit on the terminal.
    EXPECT_EQ(term.count_prefix("24.PVCSEL"), 1);
    EXPECT_EQ(r.get("p_cardclass"), "CREDIT");
    EXPECT_EQ(rig.pv.stop(), 0);
}

namespace {

// A terminal that reads a swiped card (track 2 only) and shows messages.
std::string swipe_script(const std::string &pan, const std::string &caps = R"("PIN", 16384)")
{
    return R"({"capabilities": [)" + caps + R"(], "serialnum": "SN-S1", "ops": {
      "payment_start": {"default": {"dict": {"trackdata": ";)" + pan + R"(=2812101000?"}}}, "*": {}}})";
}

const std::string kVisa = "4111111111111111", kVisaDebit = "4000056655665556";

std::vector<std::string> shown(const ScriptedDevice &dev)
{
    std::vector<std::string> out;
    for (const auto &l : dev.calls("display_string"))
        out.push_back(field(l, "args.text"));
    return out;
}

} // namespace

TEST(Sale, OutcomesOfAScriptedSwipe)
{
    struct Case {
        const char *name;
        std::string script, scenario, ini;
        Pairs request;
        std::string errorcode, verbiage, code, message;
        std::string server_ops;
    } cases[] = {
        {"approved", swipe_script(kVisa), "", "", sale("5.00"), "SUCCESS", "Approved", "AUTH", "APPROVED",
         "cardtype sale"},
        {"declined", swipe_script(kVisa), R"({"rules": [{"match": {"action": "sale"}, "outcome": "decline",
            "verbiage": "Do not honor"}]})", "", sale("5.00"), "KALVEX_ERROR", "Do not honor", "DENY", "DECLINED",
         "cardtype sale"},
        {"encrypted data only, a clear swipe", swipe_script(kVisa), "", "", sale("5.00", {{"p_flags", "encryptedonly"}}),
         "DEVICE_ERROR", "Encrypted card data requested, but unencrypted output received", "DENY",
         "TRANSACTION NOT COMPLETED", ""},
        {"three bad reads", R"({"capabilities": [16384], "serialnum": "SN-S1", "ops": {
            "payment_start": {"default": {"result": "BADREAD"}}, "*": {}}})", "", "", sale("5.00"), "BAD_READ",
         "Max card entry attempts reached", "DENY", "BAD READ", ""},
        {"a card the merchant does not take", swipe_script("378282246310005"),
         R"({"merchant": {"cardtypes": "VISA|MC"}})", "", sale("5.00"), "CARD_NOT_SUPPORTED",
         "Merchant not set up for card type AMEX", "DENY", "CARD NOT SUPPORTED", "cardtype"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.script);
        ASSERT_TRUE(rig.start(c.scenario, c.ini)) << rig.pv.log();
        Reply r = rig.ask(with(c.request, kDevice));
        expect_answer(r, c.errorcode, c.verbiage);
        EXPECT_EQ(r.get("code"), c.code);
        expect_no_secrets(r);
        const std::string verify = "chkpwd admin/getperms admin/merchinfo/cardparams admin/merchinfo/termparams";
        const std::string ops = rig.ops();
        EXPECT_EQ(ops.substr(std::min(ops.size(), verify.size() + 1)), c.server_ops);
        ASSERT_TRUE(rig.dev.wait_ends("close", 1));
        const std::vector<std::string> msgs = shown(rig.dev);
        ASSERT_FALSE(msgs.empty());
        EXPECT_EQ(msgs.back(), c.message);
        EXPECT_EQ(rig.dev.count("signature"), 0);
        EXPECT_EQ(rig.sim.count("reversal") + rig.sim.count("void"), 0);
        if (c.errorcode == "BAD_READ") {
            EXPECT_EQ(rig.dev.count("payment_start"), 3);
        }
        EXPECT_EQ(rig.pv.stop(), 0);
        EXPECT_EQ(rig.pv.log().find(kVisa), std::string::npos);
    }
}

// The clerk cancels while the payment server holds the approval: the
// approval is taken back (a reversal for credit, a void for debit; a
// refused reversal is voided), and status meanwhile says CANCEL.
TEST(Sale, ClerkCancelWhileTheServerHoldsTheSale)
{
    struct Case {
        const char *name;
        std::string pan, rules, undo;
    } cases[] = {
        {"credit: reversed", kVisa, "", "reversal"},
        {"debit: voided", kVisaDebit, "", "void"},
        {"credit, reversal refused: voided", kVisa,
         R"(, {"match": {"action": "reversal"}, "outcome": "decline", "verbiage": "Reversal not allowed"})",
         "reversal void"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(swipe_script(c.pan));
        ASSERT_TRUE(rig.start(R"({"rules": [{"match": {"action": "sale"}, "hold_ms": 5000})" + c.rules + "]}"))
            << rig.pv.log();
        Client pos("127.0.0.1", rig.pv.port(), rig.pv.cert());
        ASSERT_TRUE(pos.wait_connected());
        pos.send("S", rig.creds(with(sale("7.00", {{"p_id", "C1"}}), kDevice), false));
        ASSERT_TRUE(rig.sim.wait_count("sale", 1));
        expect_answer(rig.ask({{"p_action", "cancel"}, {"p_id", "C1"}}, false), "SUCCESS", "Canceling transaction");
        Reply st = rig.ask({{"p_action", "status"}, {"p_id", "C1"}}, false);
        EXPECT_EQ(st.get("p_status"), "CANCEL") << st.body;
        std::optional<Reply> r = pos.next(30);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->get("p_errorcode"), "CANCELED") << r->body;
        EXPECT_EQ(r->get("p_flowflags"), "REVERSED") << r->body;
        EXPECT_NE(r->get("code"), "AUTH");
        EXPECT_EQ(r->get("ttid"), "<absent>") << r->body;
        const std::string ops = rig.ops();
        EXPECT_EQ(ops.substr(ops.find("sale")), "sale " + c.undo);
        const std::string undo_op = c.undo.substr(c.undo.rfind(' ') + 1);
        EXPECT_EQ(rig.last(undo_op).key("reversal_reason"), "CLERKCANCEL");
        EXPECT_NE(rig.last(undo_op).key("ttid"), "<absent>");
        EXPECT_EQ(rig.pv.stop(), 0);
    }
}

// The POS goes away while the sale is at the payment server: the approval
// is reversed as not delivered, and nothing later changes that reason.
TEST(Sale, ADroppedPosConnectionReversesTheSale)
{
    Rig rig(swipe_script(kVisa));
    ASSERT_TRUE(rig.start(R"({"rules": [{"match": {"action": "sale"}, "hold_ms": 3000}]})")) << rig.pv.log();
    {
        Client pos("127.0.0.1", rig.pv.port(), rig.pv.cert());
        ASSERT_TRUE(pos.wait_connected());
        pos.send("S", rig.creds(with(sale("8.00", {{"p_id", "D1"}}), kDevice), false));
        ASSERT_TRUE(rig.sim.wait_count("sale", 1));
        pos.close();
    }
    ASSERT_TRUE(rig.sim.wait_count("reversal", 1));
    EXPECT_EQ(rig.last("reversal").key("reversal_reason"), "DELIVERYFAILURE");
    ASSERT_TRUE(rig.dev.wait_ends("close", 1));
    EXPECT_EQ(rig.pv.stop(), 0);
}

TEST(Sale, TxnstartThenTxnfinishWithTheAmount)
{
    Rig rig(kChipScript);
    ASSERT_TRUE(rig.start("", "returnbin=true\n")) << rig.pv.log();
    expect_answer(rig.ask(with({{"p_action", "txnstart"}, {"p_id", "Q0"}, {"action", "sale"}, {"amount", "1.00"}},
                               kDevice), false),
                  "INVALID_PARAM", "Amount cannot be specified with txnstart");
    Reply started = rig.ask(with({{"p_action", "txnstart"}, {"p_id", "Q1"}, {"action", "sale"}}, kDevice), false);
    expect_answer(started, "SUCCESS", "Transaction started");
    // The card's number, masked (pravine/returnbin).
    EXPECT_EQ(started.get("account"), "411111XXXXXX1111") << started.body;
    expect_no_secrets(started);
    EXPECT_EQ(rig.sim.count("sale"), 0);
    Reply r = rig.ask({{"p_action", "txnfinish"}, {"p_id", "Q1"}, {"amount", "10.00"}}, false);
    expect_answer(r, "SUCCESS", "Approved");
    EXPECT_EQ(r.get("code"), "AUTH");
    EXPECT_NE(r.get("ttid"), "<absent>");
    expect_no_secrets(r);
    EXPECT_EQ(rig.last("sale").key("amount"), "10.00");
    ASSERT_TRUE(rig.dev.wait_ends("close", 1));
    // The card was completed before the amount came (quick chip): one
    // completion, before the sale.
    EXPECT_EQ(rig.dev.count("payment_complete"), 1);
    EXPECT_EQ(rig.pv.stop(), 0);
}

// A store-and-forward approval: the card is told "Z3" (8A025A33) whatever
// EMV data the answer carried.
TEST(Sale, StoreAndForwardApprovalCompletesTheCardWithZ3)
{
    Rig rig(kChipScript);
    ASSERT_TRUE(rig.start(R"({"rules": [{"match": {"action": "sale"}, "set": {"ksoft_code": "saf_approved"}}]})"))
        << rig.pv.log();
    // The payment server's link in store-and-forward mode.
    Reply r = rig.ask(with(sale("3.00"), kDevice));
    expect_answer(r, "SUCCESS", "Approved");
    ASSERT_TRUE(rig.dev.wait_ends("close", 1));
    ASSERT_EQ(rig.dev.count("payment_complete"), 1);
    EXPECT_NE(field(rig.dev.calls("payment_complete")[0], "args.host_tlv"), "8A025A33");
    EXPECT_EQ(rig.pv.stop(), 0);

    Rig saf(kChipScript);
    ASSERT_TRUE(saf.start(R"({"rules": [{"match": {"action": "sale"}, "set": {"ksoft_code": "saf_approved"}}]})"))
        << saf.pv.log();
    saf.pv.stop();
    std::string ini = read_file(saf.pv.ini_path());
    ini.replace(ini.find("[kalvex]\n"), 9, "[kalvex]\nsafd_comm=true\n");
    saf.pv.set_ini(ini);
    std::vector<std::string> env = saf.dev.env();
    env.push_back("PRAVINE_TEST_FLOWS=real");
    ASSERT_TRUE(saf.pv.start({}, true, true, env)) << saf.pv.log();
    r = saf.ask(with(sale("3.00"), kDevice));
    expect_answer(r, "SUCCESS", "Approved");
    ASSERT_TRUE(saf.dev.wait_ends("close", 1));
    ASSERT_EQ(saf.dev.count("payment_complete"), 1);
    EXPECT_EQ(field(saf.dev.calls("payment_complete")[0], "args.host_tlv"), "8A025A33");
    EXPECT_EQ(saf.pv.stop(), 0);
}

TEST(Sale, ContactlessSaleNeverAsksTheCardClass)
{
    Rig rig(R"({"capabilities": ["EMV", "CONTACTLESS", "PIN", 16384, 512], "serialnum": "SN-T1", "ops": {
      "payment_start": {"default": {"dict": {"icc": "5A0841111111111111115F24032812319F34031E0300570C4111111111111111D2812201", "rfid": "yes",
                                             "goonline": "yes"}}}, "*": {}}})");
    ASSERT_TRUE(rig.start()) << rig.pv.log();
    Reply r = rig.ask(with(sale("4.00"), kDevice));
    expect_answer(r, "SUCCESS", "Approved");
    EXPECT_EQ(r.get("p_cardclass"), "CREDIT");
    EXPECT_EQ(rig.last("sale").key("rfid"), "yes");
    ASSERT_TRUE(rig.dev.wait_ends("close", 1));
    EXPECT_EQ(rig.dev.count("cardclass"), 0);
    EXPECT_EQ(rig.dev.count("payment_continue"), 0);
    EXPECT_EQ(rig.dev.count("remove_card"), 0);
    EXPECT_EQ(rig.pv.stop(), 0);
}

TEST(Sale, WhatAnOperatorAndThePosCanRelyOn)
{
    // An approval whose amount does not read as one is no approval: it is
    // taken back and answered as a failure.
    {
        Rig rig(swipe_script(kVisa));
        ASSERT_TRUE(rig.start(R"({"rules": [{"match": {"action": "sale"}, "set": {"authamount": "12,00"}}]})"))
            << rig.pv.log();
        Reply r = rig.ask(with(sale("12.00"), kDevice));
        expect_answer(r, "KALVEX_ERROR", "Invalid amount in Kalvex response");
        EXPECT_EQ(r.get("code"), "DENY");
        ASSERT_TRUE(rig.sim.wait_count("reversal", 1));
        EXPECT_EQ(rig.pv.stop(), 0);
    }
    // A reversal and a void the payment server never answers leave the
    // approval standing: the answer keeps its cause and says the approval
    // stands, with its code, ttid and amount; the log names the ttid.
    {
        Rig rig(swipe_script(kVisa));
        ASSERT_TRUE(rig.start(R"({"rules": [{"match": {"action": "sale"}, "hold_ms": 5000},
                                            {"match": {"action": "reversal"}, "outcome": "drop"},
                                            {"match": {"action": "void"}, "outcome": "drop"}]})"))
            << rig.pv.log();
        Client pos("127.0.0.1", rig.pv.port(), rig.pv.cert());
        ASSERT_TRUE(pos.wait_connected());
        pos.send("S", rig.creds(with(sale("9.00", {{"p_id", "R1"}}), kDevice), false));
        ASSERT_TRUE(rig.sim.wait_count("sale", 1));
        expect_answer(rig.ask({{"p_action", "cancel"}, {"p_id", "R1"}}, false), "SUCCESS", "Canceling transaction");
        std::optional<Reply> r = pos.next(60);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->get("p_errorcode"), "CANCELED");
        EXPECT_EQ(r->get("p_flowflags"), "<absent>");
        EXPECT_EQ(r->get("code"), "AUTH") << r->body;
        EXPECT_EQ(r->get("ttid"), "1000001") << r->body;
        EXPECT_EQ(r->get("authamount"), "9.00") << r->body;
        EXPECT_EQ(r->get("p_kalvex_outcome"), "approved") << r->body;
        EXPECT_NE(r->get("verbiage").find("reversal failed (void not answered"), std::string::npos) << r->body;
        EXPECT_EQ(rig.sim.count("reversal"), 1);
        EXPECT_EQ(rig.sim.count("void"), 1);
        EXPECT_EQ(rig.pv.stop(), 0);
        EXPECT_NE(rig.pv.log().find("Void of ttid 1000001 (CLERKCANCEL) was not accepted; the approval stands"), std::string::npos)
            << rig.pv.log();
    }
    // A txnstart whose completion on the card cannot start goes on at once.
    {
        Rig rig(R"({"capabilities": ["EMV", "PIN", 16384], "serialnum": "SN-Q", "ops": {
          "payment_start": {"default": {"dict": {"icc": "5A0841111111111111115F24032812319F34031E0300570C4111111111111111D2812201",
                                                 "needcontinue": "yes"}}},
          "payment_continue": {"default": {"dict": {"needcomplete": "yes"}}},
          "payment_complete": {"default": {"start": "CANNOTRUN"}}, "*": {}}})");
        ASSERT_TRUE(rig.start()) << rig.pv.log();
        const uint64_t t0 = K_time_monotonic_ms();
        expect_answer(rig.ask(with({{"p_action", "txnstart"}, {"p_id", "Q2"}, {"action", "sale"}}, kDevice), false),
                      "SUCCESS", "Transaction started");
        EXPECT_LT(K_time_monotonic_ms() - t0, 20000u);
        Reply r = rig.ask({{"p_action", "txnfinish"}, {"p_id", "Q2"}, {"amount", "2.50"}}, false);
        expect_answer(r, "SUCCESS", "Approved");
        EXPECT_EQ(rig.last("sale").key("amount"), "2.50");
        EXPECT_EQ(rig.pv.stop(), 0);
    }
}

// Financial actions other than a sale run the same road; each reaches the
// payment server as its own action with the device's transaction type.
TEST(Sale, OtherFinancialActions)
{
    struct Case {
        const char *action;
        Pairs more;
        std::string txn_type; // KD_txn_type_t the device was given
    } cases[] = {
        {"return", {{"amount", "6.00"}}, "2"},
        {"preauth", {{"amount", "6.00"}}, "1"},
        {"balanceinq", {}, "4"},
    };
    Rig rig(swipe_script(kVisa));
    ASSERT_TRUE(rig.start()) << rig.pv.log();
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.action);
        Reply r = rig.ask(with(with({{"p_action", "txnrequest"}, {"action", c.action}}, c.more), kDevice));
        expect_answer(r, "SUCCESS", "Approved");
        EXPECT_EQ(r.get("code"), "AUTH");
        EXPECT_NE(r.get("ttid"), "<absent>");
        EXPECT_EQ(rig.sim.count(c.action), 1);
        ASSERT_TRUE(rig.dev.wait_ends("close", ++n));
        EXPECT_EQ(field(rig.dev.calls("payment_start").back(), "args.txn_type"), c.txn_type);
    }
    EXPECT_EQ(rig.pv.stop(), 0);
}

// A swiping terminal that can put the retry question and whose customer
// says yes: without the question only a plain retry and a forced insert
// are retried.
std::string confirming(const std::string &pan)
{
    return R"({"capabilities": ["PIN", "CONFIRM", 16384], "serialnum": "SN-S1", "ops": {
      "confirm": {"default": {"dict": {"confirmed": "yes"}}},
      "payment_start": {"default": {"dict": {"trackdata": ";)" + pan + R"(=2812101000?"}}}, "*": {}}})";
}

// How a refused payment is retried: the PIN again (twice at most), sending
// again, inserting the card.
TEST(Sale, RetryKindsOfARefusedPayment)
{
    struct Case {
        const char *name;
        std::string script, rules;
        std::string errorcode;
        int sales, starts;
    } cases[] = {
        {"bad PIN once: the PIN again, approved", confirming(kVisaDebit),
         R"({"match": {"action": "sale"}, "count": 1, "outcome": "decline", "phard_code": "BAD_PIN"})", "SUCCESS", 2, 1},
        {"bad PIN three times: retried twice", confirming(kVisaDebit),
         R"({"match": {"action": "sale"}, "outcome": "decline", "phard_code": "BAD_PIN", "verbiage": "PIN ERROR"})",
         "KALVEX_ERROR", 3, 1},
        {"the server asks to send again", swipe_script(kVisa),
         R"({"match": {"action": "sale"}, "count": 1, "outcome": "decline", "phard_code": "RETRY"})", "SUCCESS", 2, 1},
        {"insufficient funds on a swipe: start again", confirming(kVisa),
         R"({"match": {"action": "sale"}, "count": 1, "outcome": "decline", "phard_code": "INSUFFICIENT_FUNDS"})",
         "SUCCESS", 2, 2},
        {"a key-entered card is never retried",
         R"({"capabilities": ["KEY", 16384], "serialnum": "SN-K", "ops": {
           "keyed": {"default": {"dict": {"account": "4111111111111111", "expdate": "2812"}}}, "*": {}}})",
         R"({"match": {"action": "sale"}, "outcome": "decline", "phard_code": "RETRY", "verbiage": "Retry"})",
         "KALVEX_ERROR", 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.script);
        ASSERT_TRUE(rig.start(R"({"rules": [)" + c.rules + "]}")) << rig.pv.log();
        Pairs req = with(sale("20.00"), kDevice);
        if (std::string(c.name).find("key-entered") != std::string::npos)
            req.emplace_back("p_flags", "key");
        Reply r = rig.ask(req);
        EXPECT_EQ(r.get("p_errorcode"), c.errorcode) << r.body;
        EXPECT_EQ(rig.sim.count("sale"), c.sales);
        EXPECT_EQ(rig.dev.count("payment_start"), c.starts);
        EXPECT_EQ(rig.pv.stop(), 0);
    }
}

// The card type is refused after the chip started its EMV transaction:
// the transaction is cancelled on the card.
TEST(Sale, ARefusedChipCardCancelsTheEmvStart)
{
    Rig rig(kChipScript);
    ASSERT_TRUE(rig.start(R"({"merchant": {"cardtypes": "MC|AMEX"}})")) << rig.pv.log();
    Reply r = rig.ask(with(sale("10.00"), kDevice));
    EXPECT_EQ(r.get("p_errorcode"), "CARD_NOT_SUPPORTED") << r.body;
    EXPECT_EQ(r.get("code"), "DENY");
    EXPECT_EQ(rig.sim.count("sale"), 0);
    ASSERT_TRUE(rig.dev.wait_ends("close", 1));
    EXPECT_EQ(rig.dev.count("payment_start_cancel"), 1);
    EXPECT_EQ(rig.dev.count("payment_continue"), 0);
    EXPECT_EQ(rig.pv.stop(), 0);
}

TEST(Sale, CardRequestAnswersOnlyForACardThatIsNoPaymentCard)
{
    struct Case {
        const char *name;
        std::string ini, pan, errorcode, verbiage;
        bool card_back;
    } cases[] = {
        {"not enabled", "", "9999000011112222", "INVALID_PARAM", "request not enabled", false},
        {"a loyalty card", "unsupportedcard=cardreq\n", "9999000011112222", "NONFINANCIAL",
         "non-financial data returned", true},
        {"a payment card", "unsupportedcard=cardreq\n", kVisa, "CARD_NOT_SUPPORTED", "financial card", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(R"({"capabilities": [16384], "serialnum": "SN-R", "ops": {
          "nonfinancial_swipe": {"default": {"dict": {"trackdata": ";)" + c.pan + R"(=2812101000?"}}}, "*": {}}})");
        ASSERT_TRUE(rig.start("", c.ini)) << rig.pv.log();
        Reply r = rig.ask(with({{"p_action", "cardrequest"}}, kDevice));
        expect_answer(r, c.errorcode, c.verbiage);
        EXPECT_EQ(r.get("trackdata"), c.card_back ? ";" + c.pan + "=2812101000?" : "<absent>");
        EXPECT_EQ(rig.sim.count("sale"), 0);
        EXPECT_EQ(rig.dev.count("nonfinancial_swipe"), c.errorcode == "INVALID_PARAM" ? 0 : 1);
        EXPECT_EQ(rig.pv.stop(), 0);
    }
}

// Without a device the card is swiped on the server's dialog; at a merchant
// that takes chip cards the payment server is told the swipe is a fallback
// where no chip reader was offered.
TEST(Sale, SwipedSaleOnTheDialog)
{
    Rig rig;
    ASSERT_TRUE(rig.start("", "", {"PRAVINE_TEST_GUI_SWIPE=;4111111111111111=2812101000?"})) << rig.pv.log();
    Reply r = rig.ask(sale("15.00"));
    expect_answer(r, "SUCCESS", "Approved");
    EXPECT_EQ(r.get("code"), "AUTH");
    expect_no_secrets(r);
    EXPECT_EQ(rig.ops(), "chkpwd admin/getperms admin/merchinfo/cardparams admin/merchinfo/termparams cardtype sale");
    const Sim::Record s = rig.last("sale");
    EXPECT_EQ(s.key("trackdata"), ";4111111111111111=2812101000?");
    EXPECT_EQ(s.key("amount"), "15.00");
    EXPECT_EQ(s.key("emv_fallback"), "nochipterm");
    EXPECT_EQ(rig.dev.lines().size(), 0u);
    EXPECT_EQ(rig.pv.stop(), 0);
}

// The clerk cancels while the terminal waits for the card; status says what
// the terminal asks for until then. The card wait of the INI reaches the
// terminal.
TEST(Sale, ClerkCancelWhileTheTerminalWaitsForTheCard)
{
    Rig rig(R"({"capabilities": ["EMV", 16384], "serialnum": "SN-W", "ops": {
      "payment_start": {"default": {"until_cancel": true}}, "*": {}}})");
    ASSERT_TRUE(rig.start("", "cardwait=45\n")) << rig.pv.log();
    Client pos("127.0.0.1", rig.pv.port(), rig.pv.cert());
    ASSERT_TRUE(pos.wait_connected());
    pos.send("S", rig.creds(with(sale("7.00", {{"p_id", "W1"}}), kDevice), false));
    const uint64_t deadline = K_time_monotonic_ms() + 20000;
    while (rig.dev.count("payment_start") == 0 && K_time_monotonic_ms() < deadline)
        K_time_sleep_ms(10);
    Reply st = rig.ask({{"p_action", "status"}, {"p_id", "W1"}}, false);
    EXPECT_EQ(st.get("p_status"), "CARD_IS") << st.body;
    EXPECT_EQ(st.get("verbiage"), "Requesting card insert or swipe") << st.body;
    expect_answer(rig.ask({{"p_action", "cancel"}, {"p_id", "W1"}}, false), "SUCCESS", "Canceling transaction");
    std::optional<Reply> r = pos.next(30);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get("p_errorcode"), "CANCELED") << r->body;
    EXPECT_EQ(r->get("verbiage"), "Transaction canceled") << r->body;
    EXPECT_EQ(rig.sim.count("cardtype") + rig.sim.count("sale") + rig.sim.count("reversal"), 0);
    ASSERT_EQ(rig.dev.count("payment_start"), 1);
    EXPECT_EQ(field(rig.dev.calls("payment_start")[0], "args.timeout_ms"), "45000");
    ASSERT_TRUE(rig.dev.wait_ends("close", 1));
    EXPECT_EQ(shown(rig.dev).back(), "CANCELED");
    EXPECT_EQ(rig.pv.stop(), 0);
}

// A chip card declined by the payment server: the card hears the decline,
// the final EMV data go to the payment server, no signature, "DECLINED".
TEST(Sale, ChipSaleDeclinedByThePaymentServer)
{
    Rig rig(kChipScript);
    ASSERT_TRUE(rig.start(R"({"rules": [{"match": {"action": "sale"}, "outcome": "decline",
                                         "verbiage": "Do not honor"}]})"))
        << rig.pv.log();
    Reply r = rig.ask(with(sale("10.00"), kDevice));
    expect_answer(r, "KALVEX_ERROR", "Do not honor");
    EXPECT_EQ(r.get("code"), "DENY");
    expect_no_secrets(r);
    EXPECT_EQ(rig.ops(), "chkpwd admin/getperms admin/merchinfo/cardparams admin/merchinfo/termparams cardtype sale "
                         "emvcomplete");
    ASSERT_TRUE(rig.dev.wait_ends("close", 1));
    ASSERT_EQ(rig.dev.count("payment_complete"), 1);
    EXPECT_EQ(field(rig.dev.calls("payment_complete")[0], "args.host_tlv").rfind("8A023035", 0), 0u);
    EXPECT_EQ(rig.dev.count("signature"), 0);
    EXPECT_EQ(shown(rig.dev).back(), "DECLINED");
    EXPECT_EQ(rig.sim.count("reversal") + rig.sim.count("void"), 0);
    EXPECT_EQ(rig.pv.stop(), 0);
}

// The chip fails: the card's EMV transaction is completed (the payment
// server hears the offline result), the card is asked for again and the
// swipe that follows goes out as a chip-malfunction fallback.
TEST(Sale, ChipMalfunctionThenASwipedFallback)
{
    Rig rig(R"({"capabilities": ["EMV", "PIN", 16384], "serialnum": "SN-F", "ops": {
      "payment_start": {"calls": [
          {"dict": {"icc": "5A0841111111111111115F24032812319F34031E0300", "emv_fallback": "chipmalfunction"}},
          {"dict": {"trackdata": ";4111111111111111=2812201000?"}}]},
      "*": {}}})");
    ASSERT_TRUE(rig.start()) << rig.pv.log();
    Reply r = rig.ask(with(sale("11.00"), kDevice));
    expect_answer(r, "SUCCESS", "Approved");
    EXPECT_EQ(rig.ops(), "chkpwd admin/getperms admin/merchinfo/cardparams admin/merchinfo/termparams emvcomplete "
                         "cardtype sale");
    EXPECT_EQ(rig.last("emvcomplete").key("offline_decline"), "chipmalfunction");
    EXPECT_EQ(rig.last("sale").key("emv_fallback"), "chipmalfunction");
    EXPECT_EQ(rig.last("sale").key("trackdata"), ";4111111111111111=2812201000?");
    EXPECT_EQ(rig.last("sale").key("icc"), "<absent>");
    ASSERT_TRUE(rig.dev.wait_ends("close", 1));
    EXPECT_EQ(rig.dev.count("payment_start"), 2);
    EXPECT_EQ(rig.pv.stop(), 0);
}

// A chip card swiped without a chip attempt is asked for again, chip reader
// only, with p_represent CHIP_CARD_SWIPED on the way.
TEST(Sale, AChipCardSwipedIsAskedIntoTheChipReader)
{
    Rig rig(R"({"capabilities": ["EMV", "PIN", 16384], "serialnum": "SN-I", "ops": {
      "payment_start": {"calls": [
          {"dict": {"trackdata": ";4111111111111111=2812201000?"}},
          {"delay_ms": 3000, "dict": {"icc": "5A0841111111111111115F24032812319F34031E0300", "needcontinue": "yes"}}]},
      "payment_continue": {"default": {"dict": {"goonline": "yes", "needcomplete": "yes"}}},
      "*": {}}})");
    ASSERT_TRUE(rig.start()) << rig.pv.log();
    Client pos("127.0.0.1", rig.pv.port(), rig.pv.cert());
    ASSERT_TRUE(pos.wait_connected());
    pos.send("S", rig.creds(with(sale("11.00", {{"p_id", "I1"}}), kDevice)));
    const uint64_t deadline = K_time_monotonic_ms() + 20000;
    while (rig.dev.count("payment_start") < 2 && K_time_monotonic_ms() < deadline)
        K_time_sleep_ms(5);
    Reply st = rig.ask({{"p_action", "status"}, {"p_id", "I1"}}, false);
    EXPECT_EQ(st.get("p_represent"), "CHIP_CARD_SWIPED") << st.body;
    std::optional<Reply> r = pos.next(30);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get("p_errorcode"), "SUCCESS") << r->body;
    EXPECT_EQ(rig.sim.count("cardtype"), 2);
    EXPECT_EQ(rig.sim.count("sale"), 1);
    EXPECT_NE(rig.last("sale").key("icc"), "<absent>");
    ASSERT_EQ(rig.dev.count("payment_start"), 2);
    EXPECT_EQ(field(rig.dev.calls("payment_start")[0], "args.interfaces"), "3");
    EXPECT_EQ(field(rig.dev.calls("payment_start")[1], "args.interfaces"), "2");
    EXPECT_EQ(rig.pv.stop(), 0);
}

// A terminal that says it is not loaded is loaded once in the middle of
// the payment; a second time the payment fails and the device is destroyed.
TEST(Sale, ATerminalNotLoadedIsLoadedOnce)
{
    struct Case {
        const char *name;
        std::string calls, errorcode, verbiage;
    } cases[] = {
        {"loaded, then read", R"([{"result": "DEVICENOTLOADED"}, {"dict": {"trackdata": ";4111111111111111=2812101000?"}}])",
         "SUCCESS", "Approved"},
        {"not loaded twice", R"([{"result": "DEVICENOTLOADED"}, {"result": "DEVICENOTLOADED", "dict": {"error": "No EMV data"}}])",
         "DEVICE_NOT_LOADED", "No EMV data"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(R"({"capabilities": ["EMV", 16384], "serialnum": "SN-L", "ops": {"payment_start": {"calls": )" +
                c.calls + R"(}, "*": {}}})");
        ASSERT_TRUE(rig.start()) << rig.pv.log();
        expect_answer(rig.ask(with(sale("2.00"), kDevice)), c.errorcode, c.verbiage);
        ASSERT_TRUE(rig.dev.wait_ends("close", 1));
        EXPECT_EQ(rig.dev.count("payment_start"), 2);
        // The first request loads the terminal at its start and again after
        // the terminal's complaint.
        EXPECT_EQ(rig.dev.count("load"), 2);
        EXPECT_EQ(rig.dev.ops().find("destroy") != std::string::npos, c.errorcode != "SUCCESS");
        EXPECT_EQ(rig.pv.stop(), 0);
    }
}

TEST(Sale, ContactlessAndDeclinedChipOnTheRbaTerminal)
{
    struct Case {
        const char *name;
        std::string cards, scenario, errorcode, code, server_ops;
    } cases[] = {
        {"contactless chip", R"([{"kind": "contactless_chip", "pan": "4761739001010010", "expiry": "2512",
            "emv": {"aid": "A0000000031010", "label": "VISA CREDIT", "decision": "online", "cvm": "none"}}])", "",
         "SUCCESS", "AUTH", "cardtype sale"},
        {"chip declined by the payment server", R"([{"kind": "chip", "pan": "4761739001010010", "expiry": "2512",
            "emv": {"aid": "A0000000031010", "label": "VISA CREDIT", "decision": "online", "card_decision": "host",
                    "cvm": "signature"}}])",
         R"({"rules": [{"match": {"action": "sale"}, "outcome": "decline"}]})", "KALVEX_ERROR", "DENY",
         "cardtype sale emvcomplete"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RbaTerminal term(KDSIM_BIN);
        ASSERT_TRUE(term.start(rba_scenario(c.cards))) << term.err();
        Rig rig;
        ASSERT_TRUE(rig.start(c.scenario)) << rig.pv.log();
        Reply r = rig.ask(with(sale("10.00"), term.device()));
        EXPECT_EQ(r.get("p_errorcode"), c.errorcode) << r.body;
        EXPECT_EQ(r.get("code"), c.code);
        expect_no_secrets(r);
        EXPECT_EQ(r.body.find("4761739001010010"), std::string::npos) << r.body;
        const std::string ops = rig.ops();
        EXPECT_EQ(ops.substr(ops.find("cardtype")), c.server_ops);
        EXPECT_EQ(term.count_prefix("24.PVCSEL"), 0) << "no card class question";
        EXPECT_EQ(rig.last("sale").key("rfid"), c.code == "AUTH" ? "yes" : "<absent>");
        EXPECT_EQ(rig.pv.stop(), 0);
    }
}

// Keyed entry on the dialog: a gift card's page asks no expiry, and an
// expiry the request brought is then not sent.
TEST(Sale, KeyedSaleOnTheDialog)
{
    struct Case {
        const char *name;
        std::string account, typed;
        Pairs more;
        std::string expdate;
    } cases[] = {
        {"typed", "4111111111111111", "4111111111111111|2812", {}, "2812"},
        {"a gift card", "6277000000000004", "6277000000000004|1299", {{"p_cardclass", "gift"}, {"expdate", "1299"}},
         "<absent>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        ASSERT_TRUE(rig.start("", "", {"PRAVINE_TEST_GUI_KEYED=" + c.typed})) << rig.pv.log();
        Reply r = rig.ask(sale("16.00", with({{"p_flags", "key"}}, c.more)));
        expect_answer(r, "SUCCESS", "Approved");
        expect_no_secrets(r);
        const Sim::Record s = rig.last("sale");
        EXPECT_EQ(s.key("account"), c.account);
        EXPECT_EQ(s.key("expdate"), c.expdate);
        EXPECT_EQ(s.key("amount"), "16.00");
        EXPECT_EQ(rig.pv.stop(), 0);
        EXPECT_EQ(rig.pv.log().find(c.account), std::string::npos);
    }
}

// A txnstart canceled while it waits for its txnfinish lets its device go:
// the card's EMV transaction is ended, nothing reaches the payment server,
// and the next sale uses the device.
TEST(Sale, ACanceledTxnstartLetsItsDeviceGo)
{
    Rig rig(kChipScript);
    ASSERT_TRUE(rig.start()) << rig.pv.log();
    expect_answer(rig.ask(with({{"p_action", "txnstart"}, {"p_id", "Q3"}, {"action", "sale"}}, kDevice), false),
                  "SUCCESS", "Transaction started");
    expect_answer(rig.ask({{"p_action", "cancel"}, {"p_id", "Q3"}}, false), "SUCCESS", "Canceling transaction");
    ASSERT_TRUE(rig.dev.wait_ends("close", 1));
    EXPECT_EQ(rig.sim.count("sale") + rig.sim.count("reversal") + rig.sim.count("void"), 0);
    Reply gone = rig.ask({{"p_action", "txnfinish"}, {"p_id", "Q3"}, {"amount", "1.00"}}, false);
    EXPECT_NE(gone.get("p_errorcode"), "SUCCESS") << gone.body;
    expect_answer(rig.ask(with(sale("1.00"), kDevice)), "SUCCESS", "Approved");
    EXPECT_EQ(rig.pv.stop(), 0);
}

// The card class: asked on the terminal only when the card type leaves it
// open and more than one class is possible.
TEST(Sale, CardClassAskedOnlyWhenOpen)
{
    struct Case {
        const char *name;
        std::string pan, merchant, chosen; // chosen: the terminal's answer, "" when never asked
        std::string cardclass;
        int asked;
    } cases[] = {
        {"visa, credit chosen", kVisa, "VISA|MC|VISADEBIT|MCDEBIT", "1", "CREDIT", 1},
        {"visa, debit chosen", kVisa, "VISA|MC|VISADEBIT|MCDEBIT", "2", "DEBIT", 1},
        {"mastercard where Mastercard debit is not taken: credit", "5555555555554444", "VISA|MC|VISADEBIT", "",
         "CREDIT", 0},
        {"visa at a merchant without debit: credit", kVisa, "VISA|MC", "", "CREDIT", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(R"({"capabilities": ["PIN", 16384, 512], "serialnum": "SN-CC", "ops": {
          "payment_start": {"default": {"dict": {"trackdata": ";)" + c.pan + R"(=2812101000?"}}},
          "cardclass": {"default": {"dict": {"cardclass": ")" + c.chosen + R"("}}}, "*": {}}})");
        ASSERT_TRUE(rig.start(R"({"merchant": {"cardtypes": ")" + c.merchant + R"("}})")) << rig.pv.log();
        Reply r = rig.ask(with(sale("4.00"), kDevice));
        expect_answer(r, "SUCCESS", "Approved");
        EXPECT_EQ(r.get("p_cardclass"), c.cardclass);
        EXPECT_EQ(rig.dev.count("cardclass"), c.asked);
        if (c.asked) {
            EXPECT_EQ(field(rig.dev.calls("cardclass")[0], "args.classes"), "3");
        }
        EXPECT_EQ(rig.pv.stop(), 0);
    }
}
