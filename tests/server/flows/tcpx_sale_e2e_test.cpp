// A chip credit sale through pravine on an Ingenico TCPX terminal: pravine
// (its test build with the real flows), kalvex-sim and kdsim's TCPX
// terminal on a pseudo-terminal as processes. The first sale finds the
// terminal without a load id and loads VEGA's EMV data (the payment
// server's load id then stored in the terminal); the second sale reads that
// id back from the terminal and loads nothing. Requests go through kvx; the
// assertions read the replies and what the simulators recorded.
#include <gtest/gtest.h>

#include <string>

#include "pravine_harness.h"

using namespace ptest;

namespace {

// A Visa chip card the customer inserts at the prompt; VEGA offers its one
// application, asks the amount, hands over the card's data, asks to go
// online and approves with the host's answer.
const char kScenario[] = R"({"identity": {"serial": "123456 00000078", "model": "iPP320"}, "loadid": "", "card": {"kind": "insert", "delay_ms": 50}, "settings": {"removal_delay_ms": 50}, "vega": [{"service": 2, "send": [{"service": 3, "reason": 255, "data": "1A56495341204352454449540A4130303030303030303331303130"}]}, {"service": 3, "send": [{"service": 6, "reason": 255}]}, {"service": 6, "send": [{"service": 18, "reason": 3, "data": "005A000847617390010100105F2400032512310057000C4761739001010010D2512201004F0007A00000000310109F3400031E0300"}]}, {"service": 18, "send": [{"service": 14, "reason": 255, "data": "9F26000811223344556677889F27000180009500050000008000"}]}, {"service": 14, "send": [{"service": 17, "reason": 2, "data": "9F27000140009500050000008000009B0002E800"}]}]})";

Pairs sale(const std::string &amount)
{
    return {{"p_action", "txnrequest"}, {"action", "sale"}, {"amount", amount}};
}

} // namespace

TEST(TcpxSale, ChipSaleLoadsTheTerminalOnceAndIsApproved)
{
    SimTerminal term(KDSIM_BIN, "tcpx", "ingenico_tcpx");
    ASSERT_TRUE(term.start(kScenario)) << term.err();
    FlowRig rig(KALVEX_SIM_BIN, KVX_BIN);
    ASSERT_TRUE(rig.start()) << rig.pv.log();

    Reply r = rig.ask(with(sale("12.34"), term.device()));
    EXPECT_TRUE(r.ok) << r.body;
    EXPECT_EQ(r.get("p_errorcode"), "SUCCESS") << r.body;
    EXPECT_EQ(r.get("verbiage"), "Approved") << r.body;
    EXPECT_EQ(r.get("icc"), "<absent>") << r.body;
    EXPECT_EQ(r.body.find("4761739001010010"), std::string::npos) << r.body;

    // The payment server got the card's chip data and the completion.
    const std::vector<Sim::Record> sales = rig.sim_records("sale");
    ASSERT_EQ(sales.size(), 1u) << rig.sim_ops();
    EXPECT_EQ(sales[0].key("amount"), "12.34");
    EXPECT_NE(sales[0].key("icc").find("5A084761739001010010"), std::string::npos) << sales[0].key("icc");
    EXPECT_EQ(rig.sim_records("emvcomplete").size(), 1u) << rig.sim_ops();

    // The terminal was loaded: VEGA took its init data in chunks, the
    // payment server's load id went into the terminal's table, automatic
    // initialisation on.
    const std::vector<Sim::Record> ids = rig.sim_records("termload/loadid");
    ASSERT_FALSE(ids.empty()) << rig.sim_ops();
    const std::string first = read_file(term.record_path());
    EXPECT_GE(count_of(first, "\"EMV command: service 0 sub-code 255\""), 2);
    EXPECT_EQ(count_of(first, "\"init data loaded: "), 1);
    EXPECT_EQ(count_of(first, "\"load id stored: "), 1);
    EXPECT_EQ(count_of(first, "\"automatic initialisation on\""), 1);
    EXPECT_EQ(count_of(first, "\"load id stored: \""), 0); // not an empty one
    // The amount reached VEGA as its digits, and the prompt showed it.
    EXPECT_EQ(count_of(first, "\"data\":\"58.A040 PURCHASE $12.34 "), 1);
    const std::string mark = "\"load id stored: ";
    const size_t at = first.find(mark);
    ASSERT_NE(at, std::string::npos);
    const std::string loadid = first.substr(at + mark.size(), first.find('"', at + mark.size()) - at - mark.size());

    // The second sale: the terminal's load id (read by the open) matches
    // the payment server's; nothing is loaded.
    r = rig.ask(with(sale("5.00"), term.device()));
    EXPECT_EQ(r.get("p_errorcode"), "SUCCESS") << r.body;
    EXPECT_EQ(r.get("verbiage"), "Approved") << r.body;
    const std::string all = read_file(term.record_path());
    ASSERT_GT(all.size(), first.size());
    const std::string second = all.substr(first.size());
    EXPECT_EQ(count_of(second, "\"EMV command: service 0 sub-code 255\""), 0);
    EXPECT_EQ(count_of(second, "\"load id stored: "), 0);
    EXPECT_EQ(count_of(second, "\"data\":\"60.2FF\""), 0);
    // The open read the id back from the terminal.
    EXPECT_EQ(count_of(second, "\"data\":\"60.0\""), 1);
    EXPECT_EQ(count_of(second, "\"data\":\"60.0" + loadid + "\\u0000"), 1);
    EXPECT_EQ(count_of(second, "\"data\":\"58.A040 PURCHASE $5.00 "), 1);
    EXPECT_EQ(count_of(second, "\"EMV command: service 14 sub-code 1\""), 1);
    EXPECT_EQ(rig.sim_records("sale").size(), 2u);
    EXPECT_EQ(rig.sim_records("emvcomplete").size(), 2u);
    EXPECT_EQ(rig.pv.stop(), 0);
}
