// Payments end to end: pravine (its test build with the real flows),
// kalvex-sim and a device as processes: the scripted test device of
// kdevices, or the RBA terminal simulator on a pseudo-terminal. Requests go
// through kvx; the assertions read the replies and what the payment-server
// simulator and the device recorded.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kstd/json.h"
#include "kstd/time.h"
#include "pravine_harness.h"

using namespace ptest;

namespace {

const std::string kSecret = "Sh4red";
const Pairs kDevice = {{"p_device", "SER:/dev/scripted0"}, {"p_devicetype", "scripted_test"}};

Pairs with(Pairs p, const Pairs &more)
{
    p.insert(p.end(), more.begin(), more.end());
    return p;
}

Pairs sale(const std::string &amount, const Pairs &more = {})
{
    return with({{"p_action", "txnrequest"}, {"action", "sale"}, {"amount", amount}}, more);
}

// A chip card's data as a terminal hands it over: the card number (5A), the
// expiry (5F24) and the cardholder verification result (9F34, signature).
const std::string kVisaIcc = "5A0841111111111111115F24032812319F34031E0300";

// pravine with the real flows, kalvex-sim, and a device: the scripted test
// device (script given) or any device named by the request.
struct Rig {
    Sim sim{KALVEX_SIM_BIN};
    Server pv;
    ScriptedDevice dev;

    explicit Rig(const std::string &script = R"({"ops": {"*": {}}})") : dev(script) {}

    bool start(const std::string &scenario = "", const std::string &pravine_lines = "",
               std::vector<std::string> env = {})
    {
        if (!sim.start(scenario))
            return false;
        pv.set_ini("[pravine]\nport={port}\nsharedsecret=" + kSecret + "\ndebug=true\n" + pravine_lines +
                   "[kalvex]\nhost=localhost\nport=" + std::to_string(sim.port()) +
                   "\nssl_cert_validate=full\nssl_cadir=" + sim.ca_dir() + "\n");
        std::vector<std::string> e = dev.env();
        e.push_back("PRAVINE_TEST_FLOWS=real");
        e.insert(e.end(), env.begin(), env.end());
        return pv.start({}, true, true, e);
    }
    Pairs creds(Pairs p, bool delay = true) const
    {
        if (delay) {
            bool flagged = false;
            for (auto &[k, v] : p)
                if (k == "p_flags") {
                    v += "|delayresponse";
                    flagged = true;
                }
            if (!flagged)
                p.emplace_back("p_flags", "delayresponse");
        }
        p.emplace_back("username", "acme:clerk");
        p.emplace_back("password", "pw");
        p.emplace_back("p_sharedsecret", kSecret);
        return p;
    }
    // Every request waits for its answer until the device is closed
    // (delayresponse), so the next one never finds the device still held.
    Reply ask(const Pairs &p, bool delay = true) { return kvx(KVX_BIN, pv.port(), pv.cert(), creds(p, delay)); }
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
        Sim::Record found;
        for (const Sim::Record &r : sim.records())
            if (r.op == op)
                found = r;
        return found;
    }
};

std::string field(const ScriptedDevice::Line &l, const std::string &key)
{
    auto it = l.find(key);
    return it == l.end() ? "<absent>" : it->second;
}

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
    "payment_start": {"default": {"dict": {"icc": "5A0841111111111111115F24032812319F34031E0300",
                                          "needcontinue": "yes"}}},
    "payment_continue": {"default": {"dict": {"goonline": "yes", "needcomplete": "yes"}}},
    "*": {}}})";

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
    const std::string host_icc = field(rig.dev.calls("payment_complete")[0], "args.host_tlv");
    EXPECT_EQ(host_icc.rfind("8A02", 0), 0u) << host_icc;
    std::vector<std::string> shown;
    for (const auto &l : rig.dev.calls("display_string"))
        shown.push_back(field(l, "args.text"));
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), "APPROVED");
    EXPECT_EQ(rig.dev.count("remove_card"), 1);
    EXPECT_EQ(rig.pv.stop(), 0);
}
