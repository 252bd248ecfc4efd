// A swiped credit sale end to end on an ID TECH Augusta reader: pravine
// (its test build with the real flows, started with the fake HID directory),
// kalvex-sim and kdsim playing the reader in that directory, as processes.
// The reader has no EMV capability bit, so pravine asks for a swipe and
// loads no EMV configuration on it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "pravine_harness.h"

using namespace ptest;

namespace {

// kdsim playing the Augusta reader in dir until stopped; what it received
// is in its record file.
class AugustaReader {
public:
    AugustaReader(const TempDir &tmp, const std::string &hid, const std::string &serial)
        : record_(tmp.sub("augusta.jsonl"))
    {
        std::vector<std::string> argv = {KDSIM_BIN, "--protocol", "augusta", "--record", record_,   "hid",
                                         "--dir",   hid,          "--vendor", "0acd",   "--product", "3820",
                                         "--serial", serial,      "--quiet"};
        started_ = proc_.start(argv, {}) &&
                   proc_.read_until(20000, [](const std::string &out) { return out.find('\n') != std::string::npos; });
    }
    ~AugustaReader()
    {
        ::kill(proc_.pid(), SIGTERM);
        proc_.wait_exit(20000);
    }
    bool started() const { return started_; }
    std::string err() const { return proc_.err(); }
    // The commands received (hexadecimal), in order.
    std::vector<std::string> received() const
    {
        std::vector<std::string> out;
        const std::string text = read_file(record_);
        const std::string mark = R"("dir":"in","kind":"msg","data":")";
        for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
            const size_t from = at + mark.size();
            out.push_back(text.substr(from, text.find('"', from) - from));
        }
        return out;
    }
    int count_prefix(const std::string &prefix) const
    {
        int n = 0;
        for (const std::string &m : received())
            n += m.rfind(prefix, 0) == 0;
        return n;
    }

private:
    std::string record_;
    Proc proc_;
    bool started_ = false;
};

} // namespace

TEST(AugustaSale, SwipedCreditSaleIsApproved)
{
    TempDir tmp;
    const std::string hid = tmp.sub("hid");
    ASSERT_EQ(::mkdir(hid.c_str(), 0700), 0);
    AugustaReader reader(tmp, hid, "AUG77");
    ASSERT_TRUE(reader.started()) << reader.err();

    FlowRig rig(KALVEX_SIM_BIN, KVX_BIN);
    ASSERT_TRUE(rig.start("", "", "", {"KSTD_FAKEHID_DIR=" + hid})) << rig.pv.log();
    Reply r = rig.ask({{"p_action", "txnrequest"},
                       {"action", "sale"},
                       {"amount", "12.34"},
                       {"p_device", "HID:AUG77"},
                       {"p_devicetype", "idtech_augusta"}});
    EXPECT_TRUE(r.ok) << r.body;
    EXPECT_EQ(r.get("p_errorcode"), "SUCCESS") << r.body << rig.pv.log();
    EXPECT_EQ(r.get("verbiage"), "Approved") << r.body;
    EXPECT_EQ(r.get("code"), "AUTH") << r.body;
    for (const char *k : {"icc", "trackdata", "e_trackdata", "ksn", "pin"})
        EXPECT_EQ(r.get(k), "<absent>") << k << " in " << r.body;
    EXPECT_EQ(r.body.find("0119^CARDHOLDER"), std::string::npos) << r.body;

    // A sale without EMV: no completion, and the card's stripe went to the
    // payment server.
    const std::vector<Sim::Record> sales = rig.sim_records("sale");
    ASSERT_EQ(sales.size(), 1u) << rig.sim_ops();
    EXPECT_EQ(sales[0].key("amount"), "12.34");
    EXPECT_EQ(sales[0].key("icc"), "<absent>");
    EXPECT_EQ(rig.sim_ops().find("emvcomplete"), std::string::npos) << rig.sim_ops();

    // The reader was opened, armed for a swipe and polled until the card
    // came; no chip transaction and no EMV configuration reached it.
    EXPECT_GE(reader.count_prefix("7831"), 1);
    EXPECT_EQ(reader.count_prefix("7346500130"), 1);
    EXPECT_GE(reader.count_prefix("7346510130"), 1);
    for (const char *p : {"72460501", "72460404", "72460202", "72460104", "72460203"})
        EXPECT_EQ(reader.count_prefix(p), 0) << p;
    EXPECT_EQ(rig.pv.stop(), 0);
}
