// Sales end to end on a Verifone XPI terminal: pravine (its test build with
// the real flows), kalvex-sim and kdsim's XPI terminal on a pseudo-terminal
// as processes. The terminal reports no load identifier, so pravine keeps
// the identifier of the EMV configuration it loaded in its INI file: the
// first chip sale loads the configuration, the second does not.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "pravine_harness.h"

using namespace ptest;

namespace {

struct Rig : FlowRig {
    Rig() : FlowRig(KALVEX_SIM_BIN, KVX_BIN, R"({"ops": {"*": {}}})") {}
    Reply ask(const Pairs &p) const { return FlowRig::ask(p, "acme:clerk", true); }
    std::string termload(const std::string &serial) const { return ini_get(ini(), "termload", serial); }
    // The payment server's record of the last request of op.
    Sim::Record last(const std::string &op) const
    {
        const std::vector<Sim::Record> recs = sim_records(op);
        return recs.empty() ? Sim::Record{} : recs.back();
    }
};

Pairs sale(const std::string &amount)
{
    return {{"p_action", "txnrequest"}, {"action", "sale"}, {"amount", amount}};
}

// The commands the terminal received, in order: the payload's first 3
// characters of each message line of its record. (Read line by line as
// text: the binary records of the load and the card entry carry NUL bytes.)
std::vector<std::string> commands(const SimTerminal &term)
{
    std::vector<std::string> out;
    std::istringstream in(read_file(term.record_path()));
    const std::string marker = "\"dir\":\"in\",\"kind\":\"msg\",\"data\":\"";
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find(marker);
        if (at != std::string::npos)
            out.push_back(line.substr(at + marker.size(), 3));
    }
    return out;
}

int count(const std::vector<std::string> &cmds, const std::string &id)
{
    return static_cast<int>(std::count(cmds.begin(), cmds.end(), id));
}

const char kTerminal[] = R"({
  "info": {"model": "MX915 P", "serial": "804-777-001"},
  "cards": [{"kind": "chip", "pan": "4761739001010010", "expiry": "2512", "name": "CARDHOLDER/VISA",
             "emv": {"aid": "A0000000031010", "label": "VISA CREDIT"}}]
})";

TEST(XpiSale, FirstChipSaleLoadsTheConfigurationTheSecondDoesNot)
{
    SimTerminal term(KDSIM_BIN, "xpi", "verifone_vx");
    ASSERT_TRUE(term.start(kTerminal)) << term.err();
    Rig rig;
    ASSERT_TRUE(rig.start()) << rig.pv.log();

    Reply r = rig.ask(with(sale("10.00"), term.device()));
    EXPECT_TRUE(r.ok) << r.body;
    EXPECT_EQ(r.get("p_errorcode"), "SUCCESS") << r.body;
    EXPECT_EQ(r.get("verbiage"), "Approved") << r.body;
    EXPECT_EQ(r.body.find("4761739001010010"), std::string::npos) << r.body;
    // The EMV configuration went to the terminal before the card was asked for.
    std::vector<std::string> got = commands(term);
    EXPECT_EQ(count(got, "D12"), 1);
    EXPECT_EQ(count(got, "D16"), 4);
    EXPECT_GE(count(got, "D13"), 1);
    EXPECT_GE(count(got, "D17"), 1);
    EXPECT_EQ(count(got, "C30"), 1);
    const auto d18 = std::find(got.begin(), got.end(), "D18");
    EXPECT_LT(d18 - got.begin(), std::find(got.begin(), got.end(), "C30") - got.begin());
    const std::string id = rig.termload("804-777-001");
    EXPECT_NE(id, "<absent>");
    EXPECT_EQ(rig.last("sale").key("amount"), "10.00");
    EXPECT_NE(rig.last("sale").key("icc").find("5A084761739001010010"), std::string::npos);

    // The second sale finds the load id in the INI file: nothing is loaded.
    r = rig.ask(with(sale("5.00"), term.device()));
    EXPECT_EQ(r.get("p_errorcode"), "SUCCESS") << r.body;
    EXPECT_EQ(r.get("verbiage"), "Approved") << r.body;
    got = commands(term);
    EXPECT_EQ(count(got, "D12"), 1);
    EXPECT_EQ(count(got, "C30"), 2);
    EXPECT_EQ(rig.termload("804-777-001"), id);
    EXPECT_EQ(rig.last("sale").key("amount"), "5.00");
    EXPECT_EQ(rig.pv.stop(), 0);
}

} // namespace
