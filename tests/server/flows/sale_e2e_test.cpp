// Payments end to end: pravine (its test build with the real flows),
// kalvex-sim and a device as processes: the scripted test device of
// kdevices, or the RBA terminal simulator on a pseudo-terminal. Requests go
// through kvx; the assertions read the replies and what the payment-server
// simulator and the device recorded.
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <sstream>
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
        ASSERT_TRUE(rig.start(R"({"rules": [{"match": {"action": "sale"}, "hold": true})" + c.rules + "]}"))
            << rig.pv.log();
        Client pos("127.0.0.1", rig.pv.port(), rig.pv.cert()), ctl("127.0.0.1", rig.pv.port(), rig.pv.cert());
        ASSERT_TRUE(pos.wait_connected());
        ASSERT_TRUE(ctl.wait_connected());
        pos.send("S", rig.creds(with(sale("7.00", {{"p_id", "C1"}}), kDevice), false));
        ASSERT_TRUE(rig.sim.wait_count("sale", 1));
        expect_answer(ctl.call("X", rig.creds({{"p_action", "cancel"}, {"p_id", "C1"}}, false)), "SUCCESS",
                      "Canceling transaction");
        Reply st = ctl.call("Q", rig.creds({{"p_action", "status"}, {"p_id", "C1"}}, false));
        EXPECT_EQ(st.get("p_status"), "CANCEL") << st.body;
        EXPECT_EQ(rig.sim.release({{"op", "sale"}}), 1);
        std::optional<Reply> r = pos.next(30);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->get("p_errorcode"), "CANCELED") << r->body;
        EXPECT_EQ(r->get("p_flowflags"), "REVERSED") << r->body;
        EXPECT_NE(r->get("code"), "AUTH");
        // The ttid that was undone.
        EXPECT_EQ(r->get("ttid"), "1000001") << r->body;
        const std::string ops = rig.ops();
        EXPECT_EQ(ops.substr(ops.find("sale")), "sale " + c.undo);
        const std::string undo_op = c.undo.substr(c.undo.rfind(' ') + 1);
        EXPECT_EQ(rig.last(undo_op).key("reversal_reason"), "CLERKCANCEL");
        EXPECT_NE(rig.last(undo_op).key("ttid"), "<absent>");
        EXPECT_EQ(rig.pv.stop(), 0);
    }
}

// The POS goes away while the sale is at the payment server: the approval
// is reversed as not delivered, and nothing later changes that reason. A
// POS that resets its connection is gone at once; one that closes it (its
// FIN, having read all it was sent) looks like one that only ended its
// sending, until the approval's answer meets its machine's reset.
TEST(Sale, ADroppedPosConnectionReversesTheSale)
{
    for (bool reset : {true, false}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        Rig rig(swipe_script(kVisa));
        ASSERT_TRUE(rig.start(R"({"rules": [{"match": {"action": "sale"}, "hold": true}]})")) << rig.pv.log();
        {
            Client pos("127.0.0.1", rig.pv.port(), rig.pv.cert());
            ASSERT_TRUE(pos.wait_connected());
            pos.send("S", rig.creds(with(sale("8.00", {{"p_id", "D1"}}), kDevice), false));
            ASSERT_TRUE(rig.sim.wait_count("sale", 1));
            if (reset) {
                pos.reset();
            } else {
                ASSERT_TRUE(pos.shutdown_write());
                ASSERT_TRUE(rig.pv.wait_log("The peer ended its sending")) << rig.pv.log();
                ASSERT_TRUE(pos.wait_nothing_unread());
                pos.close();
            }
        }
        // pravine saw the POS go (or end its sending); only then does the
        // approval come.
        ASSERT_TRUE(rig.pv.wait_log(reset ? "Client disconnect" : "The peer ended its sending")) << rig.pv.log();
        EXPECT_EQ(rig.sim.release(), 1);
        ASSERT_TRUE(rig.sim.wait_count("reversal", 1));
        EXPECT_EQ(rig.last("reversal").key("reversal_reason"), "DELIVERYFAILURE");
        ASSERT_TRUE(rig.dev.wait_ends("close", 1));
        EXPECT_EQ(rig.pv.stop(), 0);
        EXPECT_EQ(rig.sim.count("reversal") + rig.sim.count("void"), 1) << rig.sim_ops();
        // A closed POS's approval is taken back by what its answer met.
        if (!reset) {
            EXPECT_NE(rig.pv.log().find("Approval ttid 1000001 not delivered (the connection ended: "), std::string::npos)
                << rig.pv.log();
        }
    }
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
    // A reversal and voids the payment server never answers (it processes
    // them, the answers are lost) leave nobody knowing whether the approval
    // stands: the answer keeps its cause and says the outcome is unknown,
    // with the ttid to look up; the log names the ttid.
    {
        Rig rig(swipe_script(kVisa));
        ASSERT_TRUE(rig.start(R"({"rules": [{"match": {"action": "sale"}, "hold": true},
                                            {"match": {"action": "reversal"}, "outcome": "drop"},
                                            {"match": {"action": "void"}, "outcome": "drop"}]})"))
            << rig.pv.log();
        Client pos("127.0.0.1", rig.pv.port(), rig.pv.cert()), ctl("127.0.0.1", rig.pv.port(), rig.pv.cert());
        ASSERT_TRUE(pos.wait_connected());
        ASSERT_TRUE(ctl.wait_connected());
        pos.send("S", rig.creds(with(sale("9.00", {{"p_id", "R1"}}), kDevice), false));
        ASSERT_TRUE(rig.sim.wait_count("sale", 1));
        expect_answer(ctl.call("X", rig.creds({{"p_action", "cancel"}, {"p_id", "R1"}}, false)), "SUCCESS",
                      "Canceling transaction");
        EXPECT_EQ(rig.sim.release({{"op", "sale"}}), 1);
        std::optional<Reply> r = pos.next(60);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->get("p_errorcode"), "CANCELED");
        EXPECT_EQ(r->get("p_flowflags"), "<absent>");
        EXPECT_EQ(r->get("code"), "TIMEOUT") << r->body;
        EXPECT_EQ(r->get("ttid"), "1000001") << r->body;
        // A full approval: the payment server gave no authamount.
        EXPECT_EQ(r->get("authamount"), "<absent>") << r->body;
        EXPECT_EQ(r->get("p_kalvex_outcome"), "unknown") << r->body;
        EXPECT_NE(r->get("verbiage").find("reversal unanswered (void not answered"), std::string::npos) << r->body;
        // The void was asked again.
        EXPECT_EQ(rig.sim.count("reversal"), 1);
        EXPECT_EQ(rig.sim.count("void"), 2);
        EXPECT_EQ(rig.pv.stop(), 0);
        EXPECT_NE(rig.pv.log().find("Undo of ttid 1000001 (CLERKCANCEL): void not answered: "), std::string::npos)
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
        expect_answer(rig.ask(with({{"p_action", "txnstart"}, {"p_id", "Q2"}, {"action", "sale"}}, kDevice), false),
                      "SUCCESS", "Transaction started");
        EXPECT_EQ(rig.dev.count("payment_complete"), 1) << "tried once, refused, not waited for";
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
    // An answer without a card type (the payment server dropped the
    // request, or could not read the track) says nothing of the card: it is
    // reported as the payment server's failure, never as "financial card".
    const std::string dropped = R"({"rules": [{"match": {"action": "cardtype"}, "outcome": "drop"}]})";
    struct Case {
        const char *name;
        std::string ini, pan, errorcode, verbiage;
        bool card_back;
        std::string scenario;
    } cases[] = {
        {"not enabled", "", "9999000011112222", "INVALID_PARAM", "request not enabled", false, ""},
        {"a loyalty card", "unsupportedcard=cardreq\n", "9999000011112222", "NONFINANCIAL",
         "non-financial data returned", true, ""},
        {"a payment card", "unsupportedcard=cardreq\n", kVisa, "CARD_NOT_SUPPORTED", "financial card", false, ""},
        {"a track the payment server cannot read", "unsupportedcard=cardreq\n", "NOTDIGITS", "KALVEX_ERROR",
         "Track data could not be read", false, ""},
        {"no answer from the payment server", "unsupportedcard=cardreq\n", kVisa, "KALVEX_ERROR", "", false,
         dropped},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(R"({"capabilities": [16384], "serialnum": "SN-R", "ops": {
          "nonfinancial_swipe": {"default": {"dict": {"trackdata": ";)" + c.pan + R"(=2812101000?"}}}, "*": {}}})");
        ASSERT_TRUE(rig.start(c.scenario, c.ini)) << rig.pv.log();
        if (c.verbiage.empty()) {
            Reply r = rig.ask(with({{"p_action", "cardrequest"}}, kDevice));
            EXPECT_EQ(r.get("p_errorcode"), c.errorcode) << r.body;
            EXPECT_NE(r.get("verbiage"), "financial card") << r.body;
            EXPECT_EQ(r.get("trackdata"), "<absent>");
            EXPECT_EQ(rig.pv.stop(), 0);
            continue;
        }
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
    ASSERT_TRUE(rig.dev.wait_calls("payment_start", 1));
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
          {"until_file": "inserted", "dict": {"icc": "5A0841111111111111115F24032812319F34031E0300", "needcontinue": "yes"}}]},
      "payment_continue": {"default": {"dict": {"goonline": "yes", "needcomplete": "yes"}}},
      "*": {}}})");
    ASSERT_TRUE(rig.start()) << rig.pv.log();
    // The status is asked while the second card entry waits; then the card
    // goes in.
    Client pos("127.0.0.1", rig.pv.port(), rig.pv.cert()), other("127.0.0.1", rig.pv.port(), rig.pv.cert());
    ASSERT_TRUE(pos.wait_connected());
    ASSERT_TRUE(other.wait_connected());
    pos.send("S", rig.creds(with(sale("11.00", {{"p_id", "I1"}}), kDevice)));
    ASSERT_TRUE(rig.dev.wait_calls("payment_start", 2));
    Reply st = other.call("st", rig.creds({{"p_action", "status"}, {"p_id", "I1"}}, false));
    EXPECT_EQ(st.get("p_represent"), "CHIP_CARD_SWIPED") << st.body;
    rig.dev.release("inserted");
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

// ----------------------------------------------------- request hygiene

namespace {

// The pairs as they are, in order, in one STX frame (the harness's client
// writes a dictionary, which would fold a repeated key into one).
std::string raw_frame(const std::string &id, const Pairs &pairs)
{
    std::string body;
    for (const auto &[k, v] : pairs)
        body += k + "=" + v + "\r\n";
    return "\x02" + id + "\x1c" + body + "\x03";
}

std::string xml_request(const std::string &id, const Pairs &pairs)
{
    std::string x = "<KalvexTrans><Trans identifier=\"" + id + "\">";
    for (const auto &[k, v] : pairs)
        x += "<" + k + ">" + v + "</" + k + ">";
    return x + "</Trans></KalvexTrans>";
}

} // namespace

// A sale that names a key twice (in any letter case, in either framing), or
// whose amount holds a NUL byte, is refused before anything reaches the
// payment server or the device: it is never charged on one of its values.
TEST(Sale, AKeyGivenTwiceOrANulByteIsNeverCharged)
{
    Rig rig(swipe_script(kVisa));
    ASSERT_TRUE(rig.start()) << rig.pv.log();
    const Pairs sale_1 = rig.creds(with(sale("1.00"), kDevice));
    Pairs nul = sale_1;
    for (auto &[k, v] : nul)
        if (k == "amount")
            v = std::string("1.08\0" "999", 8);
    struct Case {
        const char *name;
        Pairs request;
        bool stx;
        std::string errorcode, verbiage;
    } cases[] = {
        {"stx: the amount again in capitals", with(sale_1, {{"AMOUNT", "1000.00"}}), true, "INVALID_PARAM",
         "Invalid parameter: AMOUNT given more than once"},
        {"stx: p_action again", with(sale_1, {{"P_Action", "ping"}}), true, "INVALID_PARAM",
         "Invalid parameter: P_Action given more than once"},
        {"stx: a NUL byte in the amount", nul, true, "INVALID_PARAM", "Invalid parameter: amount holds a NUL byte"},
        {"xml: the amount again", with(sale_1, {{"Amount", "1000.00"}}), false, "INVALID_PARAM",
         "Invalid parameter: Amount given more than once"},
        {"xml: a reference to NUL in the amount", with(sale("1.08&#0;999"), {}), false, "INVALID_USE",
         "Could not parse XML data"},
    };
    Client pos("127.0.0.1", rig.pv.port(), rig.pv.cert());
    ASSERT_TRUE(pos.wait_connected());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string errorcode, verbiage;
        if (c.stx) {
            pos.send_bytes(raw_frame("h", c.request));
            std::optional<Reply> r = pos.next(30);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->id, "h");
            errorcode = r->get("p_errorcode");
            verbiage = r->get("verbiage");
            EXPECT_EQ(r->get("code"), "DENY");
        } else {
            const std::string xml = http_body(curl_post("https://127.0.0.1:" + std::to_string(rig.pv.port()) + "/",
                                                        xml_request("x", c.request), rig.pv.cert()));
            errorcode = xpath(xml, "/KalvexResp/Resp/p_errorcode");
            verbiage = xpath(xml, "/KalvexResp/Resp/verbiage");
        }
        EXPECT_EQ(errorcode, c.errorcode);
        EXPECT_EQ(verbiage, c.verbiage);
    }
    EXPECT_EQ(rig.sim.records().size(), 0u) << rig.sim_ops();
    EXPECT_EQ(rig.dev.lines().size(), 0u);
    // The same connection's next sale, once, is charged what it says.
    pos.send_bytes(raw_frame("ok", sale_1));
    std::optional<Reply> r = pos.next(60);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get("p_errorcode"), "SUCCESS") << r->body;
    EXPECT_EQ(rig.sim.count("sale"), 1);
    EXPECT_EQ(rig.last("sale").key("amount"), "1.00");
    EXPECT_EQ(rig.pv.stop(), 0);
}

// ------------------------------------------------------------- the log

namespace {

// The server's log without each line's time stamp ("2026-12-12
// 22:26:31.737 "): a short secret would otherwise turn up in the
// milliseconds of a line now and then.
std::string log_without_stamps(const std::string &raw)
{
    std::string log;
    std::istringstream lines(raw);
    for (std::string line; std::getline(lines, line);) {
        const bool stamped = line.size() > 24 && std::isdigit(static_cast<unsigned char>(line[0])) &&
                             line[4] == '-' && line[10] == ' ' && line[19] == '.' && line[23] == ' ';
        log += (stamped ? line.substr(24) : line) + "\n";
    }
    return log;
}

// No secret is in the log, neither as "key=value" nor, for a value long
// enough not to turn up by chance, anywhere.
void expect_not_logged(const std::string &log, const Pairs &secrets)
{
    for (const auto &[k, v] : secrets) {
        EXPECT_EQ(log.find(k + "=" + v), std::string::npos) << k << " leaked into the log";
        if (v.size() >= 6) {
            EXPECT_EQ(log.find(v), std::string::npos) << k << " leaked into the log";
        }
    }
}

} // namespace

// With pravine/debug the log holds every request, reply and payment-server
// exchange of the real flows, and still no password, secret, card number,
// track, PIN block, CVV, key or MAC data: neither from the request, nor
// from the entry dialog, nor from a device (the scripted test device
// handing over every key a driver uses for card data, and the RBA driver
// against the terminal simulator).
TEST(PravineLog, SaleRequestLogsNoSecretOrCardData)
{
    // The request's own keys, sent on to the payment server with the sale
    // swiped on the dialog; a malformed request and a refused one carrying
    // a card number come first.
    {
        const Pairs secrets = {{"password", "Pa55wordX"},       {"account", "4111111111111111"},
                               {"trackdata", "%B4000300020001000^X^2512?"},
                               {"pin", "1234ABCD5678EF90"},     {"ksn", "FFFF9876543210E00001"},
                               {"cvv", "737"},                  {"cvv2", "8642"},
                               {"cv", "7391"},                  {"expdate", "1225"},
                               {"tpk", "0123456789ABCDEFFEDCBA9876543210"},
                               {"tak", "00112233445566778899AABBCCDDEEFF"},
                               {"mac", "A1B2C3D4"},             {"macdata", "DEADBEEFCAFE"},
                               {"image", "SUkqAAgAAAA"},        {"p_b64data", "QmFzZTY0RmlsZQ=="},
                               {"notes", "card 5500 0000 0000 0004 used"}};
        Rig rig;
        ASSERT_TRUE(rig.start("", "debug=true\n", {"PRAVINE_TEST_GUI_SWIPE=;4761739001010010=2812101000?"}))
            << rig.pv.log();
        Client pos("127.0.0.1", rig.pv.port(), rig.pv.cert());
        ASSERT_TRUE(pos.wait_connected());
        pos.send_bytes("\x02" "m\x1c" "account=5105105105105100\r\n\x02" "r\x1c" "account=5105105105105100\r\n"
                       "ACCOUNT=5105105105105100\r\n\x03");
        for (const char *want : {"Missing ETX", "Invalid parameter: ACCOUNT given more than once"}) {
            std::optional<Reply> r = pos.next(30);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->get("verbiage"), want);
        }
        Pairs req = sale("1.00");
        for (const auto &[k, v] : secrets)
            if (k != "password")
                req.emplace_back(k, v);
        Reply r = rig.ask(req, true);
        EXPECT_TRUE(r.ok) << r.body;
        EXPECT_EQ(rig.sim.count("sale"), 1) << rig.sim_ops();
        EXPECT_EQ(rig.last("sale").key("cv"), "7391");
        EXPECT_EQ(rig.pv.stop(), 0);
        const std::string log = log_without_stamps(rig.pv.log());
        EXPECT_NE(log.find("Request:"), std::string::npos) << "request contents are logged at debug level";
        EXPECT_NE(log.find("Kalvex request:"), std::string::npos) << "the payment-server exchange too";
        EXPECT_NE(log.find("action=sale"), std::string::npos);
        EXPECT_NE(log.find("cv=<redacted>"), std::string::npos);
        EXPECT_NE(log.find("Failed to parse TRANSACTION request data\n"), std::string::npos);
        EXPECT_NE(log.find("Parse error: Missing ETX"), std::string::npos) << "the reason follows at debug level";
        EXPECT_NE(log.find("Request refused: Invalid parameter: ACCOUNT given more than once"), std::string::npos);
        expect_not_logged(log, with(secrets, {{"p_sharedsecret", FlowRig::kSecret}, {"password", "pw"}}));
        for (const char *pan : {"4111111111111111", "5500 0000 0000 0004", "4761739001010010", "5105105105105100"})
            EXPECT_EQ(log.find(pan), std::string::npos) << pan;
    }
    // Keyed on the dialog: account, expiry, CVV (the dialog's "cv") and
    // zip code.
    {
        Rig rig;
        ASSERT_TRUE(rig.start("", "debug=true\n", {"PRAVINE_TEST_GUI_KEYED=4111111111111111|2812|7391|60601"}))
            << rig.pv.log();
        expect_answer(rig.ask(sale("16.00", {{"p_flags", "key|cvv|avs"}})), "SUCCESS", "Approved");
        const Sim::Record s = rig.last("sale");
        EXPECT_EQ(s.key("account"), "4111111111111111");
        EXPECT_EQ(s.key("cv"), "7391");
        EXPECT_EQ(s.key("zip"), "60601");
        EXPECT_EQ(rig.pv.stop(), 0);
        const std::string log = log_without_stamps(rig.pv.log());
        EXPECT_NE(log.find("cv=<redacted>"), std::string::npos) << log;
        expect_not_logged(log, {{"account", "4111111111111111"}, {"expdate", "2812"}, {"cv", "7391"},
                                {"zip", "60601"}});
    }
    // A device handing over every key a driver uses for card data.
    {
        const Pairs card = {{"trackdata", ";4111111111111111=2812101000?"},
                            {"e_trackdata", "E7RACKD4TA0123456789ABCDEF"},
                            {"e_account", "E4CC0UNT0123456789"},
                            {"e_datafield", "ED4T4F1ELD0123456789"},
                            {"e_datafieldmasked", "411111ZZZZZZ1111"},
                            {"e_id", "CardShield|90123456789A"},
                            {"icc_nonemv", "5A0841111111111111119F1F0A3132333435363738"},
                            {"pin", "8B3C2F1E0A9D4C57"},
                            {"ksn", "FFFF9876543210E00009"},
                            {"cv", "7391"},
                            {"zip", "60601-4242"},
                            {"street", "100 Hidden Street"},
                            {"cardholdername", "CARDHOLDER/SECRET"},
                            {"expdate", "2812"}};
        std::string dict;
        for (const auto &[k, v] : card)
            dict += (dict.empty() ? "" : ", ") + ("\"" + k + "\": \"" + v + "\"");
        Rig rig(R"({"capabilities": ["PIN", 16384], "serialnum": "SN-LOG", "ops": {
          "payment_start": {"default": {"dict": {)" + dict + R"(}}}, "*": {}}})");
        ASSERT_TRUE(rig.start("", "debug=true\n")) << rig.pv.log();
        expect_answer(rig.ask(with(sale("3.00"), kDevice)), "SUCCESS", "Approved");
        const Sim::Record s = rig.last("sale");
        for (const auto &[k, v] : card)
            EXPECT_EQ(s.key(k), v) << k << " reached the payment server";
        EXPECT_EQ(rig.pv.stop(), 0);
        const std::string log = log_without_stamps(rig.pv.log());
        for (const auto &[k, v] : card)
            EXPECT_NE(log.find(k + "=<redacted>"), std::string::npos) << k << " was logged, redacted";
        expect_not_logged(log, card);
        EXPECT_EQ(log.find("4111111111111111"), std::string::npos);
    }
    // The RBA driver against the terminal simulator: a debit card swiped,
    // its PIN entered on the terminal.
    {
        RbaTerminal term(KDSIM_BIN);
        ASSERT_TRUE(term.start(rba_prepared_unit(
            R"("cards": [{"kind": "swipe", "pan": "4000056655665556", "expiry": "2712", "name": "DEBIT/SECRET"}],
               "pin": {"status": "0", "block": "8B3C2F1E0A9D4C57", "ksn": "FFFF9876543210E00007"},)")))
            << term.err();
        Rig rig;
        ASSERT_TRUE(rig.start("", "debug=true\n")) << rig.pv.log();
        expect_answer(rig.ask(with(sale("20.00"), term.device())), "SUCCESS", "Approved");
        EXPECT_EQ(rig.last("sale").key("pin"), "8B3C2F1E0A9D4C57");
        EXPECT_EQ(rig.pv.stop(), 0);
        const std::string log = log_without_stamps(rig.pv.log());
        EXPECT_NE(log.find("pin=<redacted>"), std::string::npos) << log;
        expect_not_logged(log, {{"account", "4000056655665556"}, {"pin", "8B3C2F1E0A9D4C57"},
                                {"ksn", "9876543210E00007"}, {"name", "DEBIT/SECRET"}});
    }
}

// ------------------------------------------------------- the dialog's entries

// Sales in a row whose card is keyed or swiped on the on-screen dialog, one
// connection: every entry is taken and every sale approved. The dialog's
// thread sleeps until it has work, so it acts on what the event loop sends
// it at once; an entry the transaction's run has not read yet must survive
// whatever the loop sends the dialog beside that run (a status switch that
// overtook the run left its entry step waiting for good: the sale went
// unanswered now and then under load). Run it with the machine loaded, or
// pinned to one core (taskset -c 3), to make those overtakings likely.
TEST(DialogEntrySales, EveryEntryInARowIsTaken)
{
    struct Case {
        const char *name;
        std::string env;
        Pairs extra;
        int sales;
        const char *sent_key, *sent_value;
    } cases[] = {
        {"keyed", "PRAVINE_TEST_GUI_KEYED=4111111111111111|2812|7391|60601", {{"p_flags", "key|cvv|avs"}}, 150,
         "account", "4111111111111111"},
        // The swipe page reads the card once two polls 600 ms apart see the
        // same text: fewer of them.
        {"swiped", "PRAVINE_TEST_GUI_SWIPE=;4761739001010010=2812101000?", {}, 10, "trackdata",
         ";4761739001010010=2812101000?"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        ASSERT_TRUE(rig.start("", "", {c.env})) << rig.pv.log();
        Client pos("127.0.0.1", rig.pv.port(), rig.pv.cert());
        ASSERT_TRUE(pos.wait_connected());
        const Pairs request = rig.creds(sale("3.00", c.extra));
        int approved = 0;
        for (int i = 0; i < c.sales; i++) {
            const Reply r = pos.call(std::to_string(i), request, 60);
            if (!r.ok || r.get("p_errorcode") != "SUCCESS") {
                ADD_FAILURE() << "sale " << i << ": " << (r.ok ? r.body : "no answer") << "\n" << rig.pv.log();
                break;
            }
            approved++;
        }
        EXPECT_EQ(approved, c.sales);
        EXPECT_EQ(rig.sim.count("sale"), approved);
        const std::vector<Sim::Record> sent = rig.sim_records("sale");
        int with_card = 0;
        for (const Sim::Record &s : sent)
            with_card += s.key(c.sent_key) == c.sent_value;
        EXPECT_EQ(with_card, approved) << "a sale went out without the card entered on the dialog";
        pos.close();
        EXPECT_EQ(rig.pv.stop(), 0);
    }
}

// The cardholder presses the correction key at the card class question:
// the transaction starts again from the card entry, and the sale that
// follows is answered on its own, with nothing of the abandoned question
// (no "Unknown card selected", no INTERNAL_ERROR) in its answer.
TEST(Sale, ACorrectionAtTheCardClassStartsAgain)
{
    Rig rig(R"({"capabilities": ["PIN", 16384, 512], "serialnum": "SN-CO", "ops": {
      "payment_start": {"default": {"dict": {"trackdata": ";)" + kVisa + R"(=2812101000?"}}},
      "cardclass": {"calls": [{"result": "CORRECTION"}, {"dict": {"cardclass": "1"}}]}, "*": {}}})");
    ASSERT_TRUE(rig.start(R"({"merchant": {"cardtypes": "VISA|MC|VISADEBIT|MCDEBIT"}})")) << rig.pv.log();
    Reply r = rig.ask(with(sale("4.00"), kDevice));
    expect_answer(r, "SUCCESS", "Approved");
    EXPECT_EQ(r.get("p_cardclass"), "CREDIT");
    EXPECT_EQ(r.body.find("Unknown card selected"), std::string::npos) << r.body;
    EXPECT_EQ(rig.dev.count("payment_start"), 2);
    EXPECT_EQ(rig.dev.count("cardclass"), 2);
    EXPECT_EQ(rig.sim.count("sale"), 1);
    EXPECT_EQ(rig.pv.stop(), 0);
}
