// Sales end to end with an ID TECH Spectrum Pro: pravine (its test build
// with the real flows), kalvex-sim and kdsim's Spectrum Pro reader on a
// pseudo-terminal as processes. The assertions read the replies and what
// the payment-server simulator and the reader recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pravine_harness.h"

using namespace ptest;

namespace {

Pairs sale(const std::string &amount, const Pairs &more = {})
{
    return with({{"p_action", "txnrequest"}, {"action", "sale"}, {"amount", amount}}, more);
}

struct Rig : FlowRig {
    Rig() : FlowRig(KALVEX_SIM_BIN, KVX_BIN, "{}") {}
    Reply ask(const Pairs &p) const { return FlowRig::ask(p, "acme:clerk", true); }
    Sim::Record last(const std::string &op) const
    {
        const std::vector<Sim::Record> recs = sim_records(op);
        return recs.empty() ? Sim::Record{} : recs.back();
    }
};

// A Visa debit card as the reader's masked tracks show it.
const char kDebitSwipe[] = R"({"track1": "%B400005******5556^DEBIT/SECRET^2712?", "track2": ";400005******5556=2712?"})";

// What the reader recorded: its state changes, in order.
std::vector<std::string> events(const SimTerminal &term)
{
    std::vector<std::string> out;
    const std::string text = read_file(term.record_path());
    const std::string key = "\"dir\":\"event\",\"kind\":\"";
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        const size_t from = at + key.size();
        out.push_back(text.substr(from, text.find('"', from) - from));
    }
    return out;
}

} // namespace

// A debit card swiped on the reader, its PIN entered on the paired L100:
// approved, with the PIN pad's PIN block sent to the payment server, and
// passthrough switched off at the end.
TEST(SpectrumSale, SwipedPinDebitWithAPairedPinPadIsApproved)
{
    SimTerminal term(KDSIM_BIN, "spectrum", "idtech_spectrum_pro");
    ASSERT_TRUE(term.start(std::string(R"({"serial": "SPSALE0001", "pinpad": "paired",
        "pin_ksn": "FFFF9876543210E00007", "pin_block": "8B3C2F1E0A9D4C57", "cards": [)") +
                           kDebitSwipe + "]}"))
        << term.err();
    Rig rig;
    ASSERT_TRUE(rig.start(R"({"merchant": {"cardtypes": "VISA|MC|VISADEBIT|MCDEBIT"}})", "debug=true\n"))
        << rig.pv.log();
    const Reply r = rig.ask(with(sale("20.00"), term.device()));
    EXPECT_TRUE(r.ok) << r.body;
    EXPECT_EQ(r.get("p_errorcode"), "SUCCESS") << r.body;
    EXPECT_EQ(r.get("verbiage"), "Approved") << r.body;
    EXPECT_EQ(r.get("p_cardclass"), "DEBIT") << r.body;
    const Sim::Record s = rig.last("sale");
    EXPECT_EQ(s.key("pin"), "8B3C2F1E0A9D4C57");
    EXPECT_EQ(s.key("ksn"), "FFFF9876543210E00007");
    EXPECT_NE(s.key("e_trackdata").find("400005******5556"), std::string::npos) << s.key("e_trackdata");
    EXPECT_EQ(rig.pv.stop(), 0);
    const std::string log = rig.pv.log();
    EXPECT_EQ(log.find("8B3C2F1E0A9D4C57"), std::string::npos) << "the PIN block was logged";
    const std::vector<std::string> ev = events(term);
    EXPECT_NE(std::find(ev.begin(), ev.end(), "card read"), ev.end());
    EXPECT_NE(std::find(ev.begin(), ev.end(), "pin entry"), ev.end());
    std::string last_switch;
    for (const std::string &e : ev)
        if (e.rfind("passthrough ", 0) == 0)
            last_switch = e;
    EXPECT_EQ(last_switch, "passthrough off");
}

// Without a paired PIN pad the reader cannot take a PIN: a debit sale is
// refused before any card is asked for.
TEST(SpectrumSale, DebitWithoutAPairedPinPadIsRefused)
{
    for (const char *pinpad : {"none", "unpaired"}) {
        SCOPED_TRACE(pinpad);
        SimTerminal term(KDSIM_BIN, "spectrum", "idtech_spectrum_pro");
        ASSERT_TRUE(term.start(std::string(R"({"pinpad": ")") + pinpad + R"(", "cards": [)" + kDebitSwipe + "]}"))
            << term.err();
        Rig rig;
        ASSERT_TRUE(rig.start()) << rig.pv.log();
        const Reply r = rig.ask(with(sale("20.00", {{"p_cardclass", "debit"}}), term.device()));
        EXPECT_TRUE(r.ok) << r.body;
        EXPECT_NE(r.get("p_errorcode"), "SUCCESS") << r.body;
        EXPECT_EQ(r.get("verbiage"), "p_devicetype provided does not support PIN entry") << r.body;
        EXPECT_EQ(rig.sim_records("sale").size(), 0u);
        const std::vector<std::string> ev = events(term);
        EXPECT_EQ(std::find(ev.begin(), ev.end(), "card read"), ev.end());
        EXPECT_EQ(rig.pv.stop(), 0);
    }
}

// run.sh's reader (no PIN pad, a Visa swiped for each sale) and the
// requests its README shows, in any order: a card read and a signature the
// reader does not offer take no card and leave none in the reader for the
// close to wait on, so each request finds the reader free. Every answer
// waits for the reader's close (delayresponse).
TEST(SpectrumSale, RequestsThatTakeNoCardLeaveTheReaderFree)
{
    const std::string visa =
        R"({"track1": "%B476173******0010^CARDHOLDER/VISA^2812?", "track2": ";476173******0010=2812?"})";
    SimTerminal term(KDSIM_BIN, "spectrum", "idtech_spectrum_pro");
    ASSERT_TRUE(term.start(R"({"serial": "SP00012345", "pinpad": "none", "cards": [)" + visa + ", " + visa + "]}"))
        << term.err();
    Rig rig;
    ASSERT_TRUE(rig.start("", "unsupportedcard=cardreq\n")) << rig.pv.log();
    const Pairs creds = {{"username", "acme:clerk"}, {"password", "pw"}};
    const Pairs card = {{"p_action", "cardrequest"}};
    const Pairs signature = {{"p_action", "reqsignature"}};
    struct Step {
        const char *name;
        Pairs request;
        const char *errorcode, *verbiage;
    } steps[] = {
        {"a card read", card, "DEVICE_ERROR", "Swipe failed, FUNCNOTSUPPORTED"},
        {"a second card read", card, "DEVICE_ERROR", "Swipe failed, FUNCNOTSUPPORTED"},
        {"a signature", signature, "DEVICE_ERROR", "Device is not signature capable"},
        {"a card read after the signature", card, "DEVICE_ERROR", "Swipe failed, FUNCNOTSUPPORTED"},
        {"a sale", sale("10.00"), "SUCCESS", "Approved"},
        {"a card read after the sale", card, "DEVICE_ERROR", "Swipe failed, FUNCNOTSUPPORTED"},
        {"a second sale", sale("11.00"), "SUCCESS", "Approved"},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        const Reply r = rig.ask(with(with(step.request, creds), term.device()));
        EXPECT_TRUE(r.ok) << r.body << "\n" << read_file(term.record_path()).substr(0, 4000);
        EXPECT_EQ(r.get("p_errorcode"), step.errorcode) << r.body;
        EXPECT_EQ(r.get("verbiage"), step.verbiage) << r.body;
    }
    EXPECT_EQ(rig.sim_records("sale").size(), 2u);
    EXPECT_EQ(rig.pv.stop(), 0);
    const std::vector<std::string> ev = events(term);
    EXPECT_EQ(std::count(ev.begin(), ev.end(), "card read"), 2);
}
