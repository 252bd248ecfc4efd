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

// The RBA terminal simulator (kdsim --protocol rba) on a pseudo-terminal.
struct RbaSim {
    TempDir dir;
    Proc proc;
    std::string path;

    bool start(const std::string &scenario)
    {
        write_file(dir.sub("scenario.json"), scenario);
        if (!proc.start({KDSIM_BIN, "--protocol", "rba", "--scenario", dir.sub("scenario.json"), "--record",
                         dir.sub("record.jsonl"), "pty", "--link", dir.sub("tty"), "--quiet"},
                        {}))
            return false;
        if (!proc.read_until(20000, [](const std::string &out) { return out.find('\n') != std::string::npos; }))
            return false;
        path = dir.sub("tty");
        return proc.out().rfind("pty ", 0) == 0;
    }
    Pairs device() const { return {{"p_device", "SER:" + path}, {"p_devicetype", "ingenico_rba"}}; }
    // The messages the terminal received, in order.
    std::vector<std::string> received() const
    {
        std::vector<std::string> out;
        std::istringstream in(read_file(dir.sub("record.jsonl")));
        for (std::string line; std::getline(in, line);) {
            K_json_t *j = nullptr;
            if (K_json_parse(line.data(), line.size(), &j, nullptr, 0) != K_OK)
                continue;
            const char *d = nullptr, *kind = nullptr, *data = nullptr;
            if (K_json_get_str(j, "dir", &d) == K_OK && K_json_get_str(j, "kind", &kind) == K_OK &&
                K_json_get_str(j, "data", &data) == K_OK && std::string(d) == "in" && std::string(kind) == "msg")
                out.push_back(data);
            K_json_destroy(j);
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
    std::string first(const std::string &prefix) const
    {
        for (const std::string &m : received())
            if (m.rfind(prefix, 0) == 0)
                return m;
        return "<none>";
    }
};

// An RBA unit set up before (forms and contactless file on it), with cards.
std::string rba_scenario(const std::string &cards, const std::string &more = "")
{
    return R"({"unit": {"manufacturer": "INGENICO", "model": "iSC250", "serial": "80012345", "app_version": "2100",
           "kernel": "526", "stored_serial": "80012345"},
  "settings": {"kernel_delay_ms": 20, "removal_delay_ms": 100, "reboot_drop_ms": 20, "reboot_down_ms": 100},
  "config": {"91.1": "0", "14.3": "KV1A2B3C4D"},
  "files": [
    {"name": "PVCSEL.K3Z", "text": "<Form x=0 y=0/>"},
    {"name": "PVASEL.K3Z", "text": "<Form x=0 y=0/>"},
    {"name": "PVCCOD.K3Z", "text": "<Form x=0 y=0/>"},
    {"name": "PVAD.K3Z", "text": "<Form x=0 y=0/>"},
    {"name": "PVAD.PNG", "hex": "89504E470D0A1A0A"},
    {"name": "EMVCLESS.XML", "text": "<tlvtree ver=\"1.0\"/>", "crc": "698BA27C"}
  ],
  "cards": )" + cards + more + "}";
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

TEST(Sale, ChipSaleOnTheRbaTerminal)
{
    RbaSim term;
    ASSERT_TRUE(term.start(rba_scenario(R"([{"kind": "chip", "pan": "4761739001010010", "expiry": "2512",
        "name": "CARDHOLDER/VISA", "emv": {"aid": "A0000000031010", "label": "VISA CREDIT", "decision": "online",
        "card_decision": "host", "cvm": "signature"}}])")))
        << term.proc.err();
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
    EXPECT_NE(term.first("33.04").find("T8A:02:h3030"), std::string::npos) << term.first("33.04");
    EXPECT_EQ(rig.pv.stop(), 0);
}

TEST(Sale, SwipedSaleOnTheRbaTerminal)
{
    RbaSim term;
    ASSERT_TRUE(term.start(rba_scenario(R"([{"kind": "swipe", "pan": "4111111111111111", "expiry": "2812",
        "name": "DOE/JANE", "service_code": "101"}])")))
        << term.proc.err();
    Rig rig;
    ASSERT_TRUE(rig.start()) << rig.pv.log();
    Reply r = rig.ask(with(sale("12.34"), term.device()));
    expect_answer(r, "SUCCESS", "Approved");
    EXPECT_EQ(r.get("code"), "AUTH");
    expect_no_secrets(r);
    EXPECT_EQ(rig.ops(), "chkpwd admin/getperms admin/merchinfo/cardparams admin/merchinfo/termparams cardtype sale");
    EXPECT_EQ(rig.last("sale").key("amount"), "12.34");
    EXPECT_NE(rig.last("sale").key("trackdata"), "");
    EXPECT_EQ(rig.last("sale").key("icc"), "");
    EXPECT_EQ(rig.pv.stop(), 0);
}
