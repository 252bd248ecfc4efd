// The flows end to end: pravine and kalvex-sim as processes on loopback,
// requests through the project's TLS client, curl and kvx, and what reached
// the payment server read from the simulator's record.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kstd/time.h"
#include "pravine_harness.h"

using namespace ptest;

namespace {

const std::string kSecret = "Sh4red";
const std::string STX = "\x02", FS = "\x1c", ETX = "\x03";

Pairs req(Pairs p, const std::string &user = "acme:clerk", const std::string &password = "pw")
{
    p.emplace_back("username", user);
    p.emplace_back("password", password);
    p.emplace_back("p_sharedsecret", kSecret);
    return p;
}

// One STX frame of simple key=value pairs.
std::string frame(const std::string &id, const Pairs &pairs)
{
    std::string body;
    for (const auto &[k, v] : pairs)
        body += k + "=" + v + "\r\n";
    return STX + id + FS + body + ETX;
}

// One HTTP request carrying a KalvexTrans document of the same pairs (no
// value holds markup).
std::string xml_post(const std::string &id, const Pairs &pairs)
{
    std::string doc = "<KalvexTrans><Trans identifier=\"" + id + "\">";
    for (const auto &[k, v] : pairs)
        doc += "<" + k + ">" + v + "</" + k + ">";
    doc += "</Trans></KalvexTrans>";
    return "POST / HTTP/1.1\r\nHost: pravine\r\nContent-Length: " + std::to_string(doc.size()) + "\r\n\r\n" + doc;
}

const Pairs kSale = {{"p_action", "passthrough"}, {"action", "sale"}, {"amount", "10.00"},
                     {"account", "4111111111111111"}, {"expdate", "1230"}};
const Pairs kBatch = {{"p_action", "passthrough"}, {"action", "admin"}, {"admin", "bt"}};

// The simulator and a pravine pointed at it, with a shared secret and the
// debug log.
struct Rig {
    Sim sim{KALVEX_SIM_BIN};
    Server pv;
    std::map<std::string, std::string> kalvex; // overrides of the [kalvex] keys ("" removes)

    bool start(const std::string &scenario = "", const std::string &pravine_lines = "", bool seam = false,
               const std::vector<std::string> &env = {}, const std::vector<std::string> &sim_args = {})
    {
        if (!sim.start(scenario, sim_args))
            return false;
        return start_pravine(pravine_lines, seam, env);
    }
    bool start_pravine(const std::string &pravine_lines = "", bool seam = false,
                       const std::vector<std::string> &env = {})
    {
        std::map<std::string, std::string> k = {{"host", "localhost"},
                                                {"port", std::to_string(sim.port())},
                                                {"ssl_cert_validate", "full"},
                                                {"ssl_cadir", sim.ca_dir()}};
        for (const auto &[key, v] : kalvex)
            k[key] = v;
        std::string ini = "[pravine]\nport={port}\nsharedsecret=" + kSecret + "\ndebug=true\n" + pravine_lines +
                          "[kalvex]\n";
        for (const auto &[key, v] : k)
            if (!v.empty())
                ini += key + "=" + v + "\n";
        pv.set_ini(ini);
        return pv.start({}, seam, true, env);
    }
    Client client() { return Client("127.0.0.1", pv.port(), pv.cert()); }
};

// Waits until pravine has read the request with this p_id (its debug log
// shows the request) and has handled what it read with it (a ping on
// another connection is answered after that).
bool read_by_server(Rig &rig, const std::string &p_id)
{
    if (!rig.pv.wait_log("p_id=" + p_id))
        return false;
    return rig.client().call("ping", {{"p_action", "ping"}}).get("verbiage") == "PONG";
}

// The value of section/key in the INI text ("<absent>" when missing).
std::string ini_value(const std::string &text, const std::string &section, const std::string &key)
{
    std::istringstream in(text);
    std::string current;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] == '[')
            current = line.substr(1, line.find(']') - 1);
        else if (current == section && line.rfind(key + "=", 0) == 0)
            return line.substr(key.size() + 1);
    }
    return "<absent>";
}

// The names in a directory, sorted.
std::string listing(const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    std::string out;
    for (const std::string &n : names)
        out += (out.empty() ? "" : " ") + n;
    return out;
}

ino_t inode(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Openssl-made certificates: a CA, leaves it signed, and a CA directory.
struct Pki {
    TempDir dir;
    std::string run(const std::string &cmd)
    {
        int st = 0;
        std::string out = run_command("cd " + dir.path() + " && " + cmd, &st);
        EXPECT_EQ(st, 0) << cmd << "\n" << out;
        return out;
    }
    void ca(const std::string &name)
    {
        run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + name +
            ".key -out " + name + ".pem -days 2 -subj /CN=" + name);
        std::filesystem::create_directories(dir.sub(name + ".d"));
        std::filesystem::copy_file(dir.sub(name + ".pem"), dir.sub(name + ".d/" + name + ".pem"));
        run("openssl rehash " + name + ".d");
    }
    // A leaf for cn with the subject alternative names san, signed by ca.
    void leaf(const std::string &name, const std::string &ca, const std::string &cn, const std::string &san,
              const std::string &usage = "serverAuth")
    {
        write_file(dir.sub(name + ".ext"), "subjectAltName=" + san + "\nextendedKeyUsage=" + usage + "\n");
        run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + name + ".key -out " +
            name + ".csr -subj /CN=" + cn);
        run("openssl x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca + ".key -CAcreateserial -out " +
            name + ".pem -days 2 -extfile " + name + ".ext");
    }
    std::string key(const std::string &name) const { return dir.sub(name + ".key"); }
    std::string pem(const std::string &name) const { return dir.sub(name + ".pem"); }
    std::string cadir(const std::string &name) const { return dir.sub(name + ".d"); }
};

}  // namespace

TEST(FlowsPassword, RefusedPasswordIsAnsweredWithTheServersVerbiage)
{
    Rig rig;
    ASSERT_TRUE(rig.start(R"({"users":[{"username":"acme:clerk","password":"pw"}]})")) << rig.pv.log();
    Client c = rig.client();
    struct Case {
        const char *name;
        Pairs request;
        std::string errorcode, code, verbiage, last_op;
    } cases[] = {
        {"passthrough sale, wrong password", req(kSale, "acme:clerk", "bad"), "KALVEX_ERROR", "DENY",
         "Invalid username or password", "chkpwd"},
        {"shutdown, wrong password", req({{"p_action", "shutdown"}}, "acme:clerk", "bad"), "KALVEX_ERROR", "DENY",
         "Invalid username or password", "chkpwd"},
        {"modifyconfig, wrong password", req({{"p_action", "modifyconfig"}, {"pravine.idle_message", "x"}}, "acme:clerk", "bad"),
         "KALVEX_ERROR", "DENY", "Invalid username or password", "chkpwd"},
        {"passthrough sale, right password", req(kSale), "SUCCESS", "AUTH", "Approved", "sale"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Reply r = c.call("1", k.request);
        EXPECT_EQ(r.get("p_errorcode"), k.errorcode);
        EXPECT_EQ(r.get("code"), k.code);
        EXPECT_EQ(r.get("verbiage"), k.verbiage);
        std::vector<Sim::Record> recs = rig.sim.records();
        ASSERT_FALSE(recs.empty());
        EXPECT_EQ(recs.back().op, k.last_op);
    }
    EXPECT_EQ(ini_value(read_file(rig.pv.ini_path()), "pravine", "idle_message"), "<absent>");
    EXPECT_EQ(rig.sim.count("chkpwd"), 4);
    EXPECT_EQ(rig.pv.stop(), 0);
}

TEST(FlowsMerchantInfo, FetchedOncePerUserAndKeptForTheDay)
{
    Rig rig;
    ASSERT_TRUE(rig.start()) << rig.pv.log();
    Client c = rig.client();
    const Pairs balance = {{"p_action", "passthrough"}, {"action", "balanceinq"}, {"account", "4111111111111111"},
                           {"expdate", "1230"}};
    for (const char *user : {"acme:clerk", "acme:clerk", "ACME:clerk", "acme:boss"}) {
        SCOPED_TRACE(user);
        Reply r = c.call("1", req(balance, user));
        EXPECT_EQ(r.get("p_errorcode"), "SUCCESS");
        EXPECT_EQ(r.get("balance"), "250.00");
    }
    EXPECT_EQ(rig.sim.count("chkpwd"), 4);
    EXPECT_EQ(rig.sim.count("balanceinq"), 4);
    for (const char *op : {"admin/getperms", "admin/merchinfo/cardparams", "admin/merchinfo/termparams"}) {
        EXPECT_EQ(rig.sim.count(op), 2) << op << ": once for acme:clerk, once for acme:boss";
    }
    EXPECT_EQ(rig.pv.stop(), 0);
}

TEST(FlowsMerchantInfo, RefusedPermissionsFailTheRequest)
{
    Rig rig;
    ASSERT_TRUE(rig.start(R"({"users":[{"username":"acme:clerk","password":"pw","obscure":""}]})")) << rig.pv.log();
    Client c = rig.client();
    Reply r = c.call("1", req(kSale));
    EXPECT_EQ(r.get("p_errorcode"), "KALVEX_ERROR");
    EXPECT_EQ(r.get("verbiage"), "Only subusers with the obscure sensitive data flag set are allowed");
    EXPECT_EQ(rig.sim.count("sale"), 0);
    EXPECT_EQ(rig.pv.stop(), 0);
}

TEST(FlowsPassthrough, BatchTotalsComeBackAsTheServersCsv)
{
    Rig rig;
    ASSERT_TRUE(rig.start()) << rig.pv.log();
    Client c = rig.client();
    ASSERT_EQ(c.call("s", req(kSale)).get("p_errorcode"), "SUCCESS");
    const size_t before = rig.sim.records().size();
    Reply r = c.call("B", req(with(kBatch, {{"p_id", "batch-1"}})));
    ASSERT_TRUE(r.ok);
    ASSERT_TRUE(r.raw) << r.body;
    // The same question asked of the payment server directly (kvx).
    const std::string direct = run_command(std::string(KVX_BIN) + " --cafile " + rig.sim.cert() + " localhost:" +
                                           std::to_string(rig.sim.port()) +
                                           " action=admin admin=bt username=acme:clerk password=pw");
    EXPECT_EQ(r.body, direct);
    EXPECT_EQ(r.body.rfind("batchnum,sub,status,totaltransnum,totaltransamount\r\n", 0), 0u) << r.body;
    EXPECT_NE(r.body.find(",clerk,open,1,10.00"), std::string::npos) << r.body;

    std::vector<Sim::Record> recs = rig.sim.records();
    ASSERT_EQ(recs.size(), before + 2);
    const Sim::Record &sent = recs[before];
    EXPECT_EQ(sent.op, "admin/bt") << "no password check before a passthrough that is no payment";
    EXPECT_EQ(sent.key("timeout"), "30");
    EXPECT_EQ(sent.key("username"), "acme:clerk");
    EXPECT_EQ(sent.key("password"), "pw");
    for (const auto &[k, v] : sent.keys)
        if (k.rfind("p_", 0) == 0) {
            EXPECT_TRUE(k == "p_groupid" || k == "p_version") << k << " reached the payment server";
        }
    EXPECT_EQ(sent.key("p_version"), "8.4.1 BUILD 51439 (linux x64)");

    // The XML framing carries the text in a DataBlock.
    const std::string xml = http_body(curl_post(
        "https://localhost:" + std::to_string(rig.pv.port()) + "/",
        "<KalvexTrans><Trans identifier=\"x\"><p_action>passthrough</p_action><action>admin</action>"
        "<admin>bt</admin><timeout>7</timeout><username>acme:clerk</username><password>pw</password>"
        "<p_sharedsecret>" + kSecret + "</p_sharedsecret></Trans></KalvexTrans>",
        rig.pv.cert()));
    EXPECT_EQ(xpath(xml, "/KalvexResp/Resp/code"), "SUCCESS") << xml;
    EXPECT_EQ(xpath(xml, "/KalvexResp/Resp/DataBlock"), direct) << xml;
    EXPECT_EQ(rig.sim.records().back().key("timeout"), "7");
    EXPECT_EQ(rig.pv.stop(), 0);
}

TEST(FlowsPassthrough, AnswerKeysComeBackButNoKeyMaterial)
{
    Rig rig;
    ASSERT_TRUE(rig.start(R"({"merchant":{"cardtypes":"VISA|INTERAC"},
                             "rules":[{"match":{"action":"balanceinq"},"remove":"*"}]})"))
        << rig.pv.log();
    Client c = rig.client();
    // An Interac chip card: the answer carries new keys, a MAC and host chip data.
    Reply r = c.call("1", req({{"p_action", "passthrough"}, {"action", "sale"}, {"amount", "5.00"},
                               {"icc", "5A085892000000000008"}}));
    EXPECT_EQ(r.get("p_errorcode"), "SUCCESS");
    EXPECT_EQ(r.get("code"), "AUTH");
    EXPECT_NE(r.get("ttid"), "<absent>");
    EXPECT_EQ(r.get("cardtype"), "INTERAC");
    EXPECT_EQ(r.get("rcpt_resp_code"), "00");
    for (const char *k : {"tpk", "tak", "mac", "macdata", "icc"})
        EXPECT_EQ(r.get(k), "<absent>") << k << " left the server";
    // A declined answer keeps its keys too, as a KALVEX_ERROR.
    Reply d = c.call("2", req({{"p_action", "passthrough"}, {"action", "sale"}, {"amount", "5.00"}}));
    EXPECT_EQ(d.get("p_errorcode"), "KALVEX_ERROR");
    EXPECT_EQ(d.get("code"), "DENY");
    EXPECT_EQ(d.get("ksoft_code"), "DATA_BADTRANS");
    // An empty answer is no success, and the reply has nothing of its own.
    Reply e = c.call("3", req({{"p_action", "passthrough"}, {"action", "balanceinq"}}));
    EXPECT_EQ(e.get("p_errorcode"), "KALVEX_ERROR");
    EXPECT_EQ(e.get("code"), "DENY");
    EXPECT_EQ(e.get("verbiage"), "<absent>");
    EXPECT_EQ(rig.pv.stop(), 0);
    // The debug log traces the flow's states and shows the exchange with
    // its secrets left out.
    const std::string log = rig.pv.log();
    for (const char *line : {"State Sending data to Kalvex", "State Waiting for response from Kalvex",
                             "State Processing response", "Kalvex request: username=acme:clerk, password=<redacted>",
                             "icc=<redacted>", "RESP: code=AUTH"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    for (const char *secret : {"5892000000000008", "password=pw", kSecret.c_str()})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in the log";
}

// A password check's guard is 5 s: a test that holds the check while it
// acts on other lanes gives it one that a loaded machine cannot outlast.
const std::vector<std::string> kLongPasswordGuard = {"PRAVINE_TEST_FLOWS=real",
                                                     "PRAVINE_TEST_KALVEX_GUARD=chkpwd=600000"};

// A request the payment server holds: its status shows the wait, a cancel
// waits for the answer and ends the request as canceled; the payment is
// never sent.
TEST(FlowsHeld, StatusAndCancelOfARequestThePaymentServerHolds)
{
    Rig rig;
    ASSERT_TRUE(rig.start(R"({"rules":[{"match":{"action":"chkpwd"},"count":1,"hold":true}]})", "", true,
                          kLongPasswordGuard))
        << rig.pv.log();
    Client a = rig.client(), b = rig.client();
    a.send("H", req(with(kSale, {{"p_id", "H1"}})));
    ASSERT_TRUE(rig.sim.wait_count("chkpwd", 1));
    Reply st = b.call("s", req({{"p_action", "status"}, {"p_id", "H1"}}));
    EXPECT_EQ(st.get("p_errorcode"), "SUCCESS");
    EXPECT_EQ(st.get("code"), "AUTH");
    EXPECT_EQ(st.get("p_status"), "KALVEX");
    EXPECT_EQ(st.get("verbiage"), "Waiting for response from Kalvex");
    EXPECT_EQ(st.get("p_cancelable"), "yes");
    EXPECT_EQ(b.call("c", req({{"p_action", "cancel"}, {"p_id", "H1"}})).get("verbiage"), "Canceling transaction");
    Reply st2 = b.call("s", req({{"p_action", "status"}, {"p_id", "H1"}}));
    EXPECT_EQ(st2.get("p_status"), "CANCEL");
    EXPECT_EQ(st2.get("verbiage"), "Canceling...");
    EXPECT_EQ(st2.get("p_cancelable"), "no");
    EXPECT_EQ(rig.sim.release(), 1);
    std::optional<Reply> done = a.next(30);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->get("p_errorcode"), "CANCELED");
    EXPECT_EQ(done->get("code"), "CANCEL");
    EXPECT_EQ(done->get("verbiage"), "Transaction canceled");
    EXPECT_EQ(rig.sim.count("sale"), 0);
    EXPECT_EQ(b.call("s", req({{"p_action", "status"}, {"p_id", "H1"}})).get("p_errorcode"), "PID_NOT_FOUND");
    EXPECT_EQ(rig.pv.stop(), 0);
}

// A request after which pravine cannot read on (it answers it and closes
// the connection), pipelined behind a sale in the same write: the sale is
// still answered, and first, though the payment server holds it a while;
// then that request's refusal; then the close. The sale reached the
// payment server and stands. A request that passes the input budget is
// such a request too: what the connection holds of it is given back at
// once, while the sale is still held. So is the preface of an HTTP/2
// client, behind a sale of either framing: nothing of it is answered as
// stray STX bytes before the sale's answer (an HTTP client would read
// them as its answer).
TEST(FlowsPipelined, ARequestThatEndsTheConnectionIsAnsweredAfterTheSaleBeforeIt)
{
    Rig rig;
    ASSERT_TRUE(rig.start(
        R"({"rules":[{"match":{"op":"sale"},"hold":true}]})", "", true,
        {"PRAVINE_TEST_FLOWS=real", "PRAVINE_TEST_KALVEX_GUARD=sale=600000", "PRAVINE_TEST_INPUT_BUDGET=100000"}))
        << rig.pv.log();
    const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    const struct {
        const char *name;
        std::string ending; // sent right after the sale, in the same write
        std::string status; // the status line of its answer ("": an STX answer)
        std::string text;   // what its answer says
        bool ping;          // a ping comes between them (answered at once, while the sale waits)
        bool xml = false;   // the sale is an HTTP request
    } cases[] = {
        {"a ping, then a GET", frame("P", {{"p_action", "ping"}}) + "GET / HTTP/1.0\r\n\r\n",
         "HTTP/1.0 405 Method Not Allowed\r\n", "HTTP method not allowed: send requests with POST", true},
        {"a request whose end cannot be told", "POST / HTTP/2\r\n\r\n", "HTTP/1.0 200 OK\r\n",
         "Could not parse HTTP request", false},
        {"a request past the input budget",
         STX + "B" + FS + "p_action=ping\r\nfill=" + std::string((256 << 10) + 150000, 'x'), "",
         "Server busy, try again later", false},
        {"the HTTP/2 preface", preface, "HTTP/1.0 200 OK\r\n", "Could not parse HTTP request", false},
        {"an HTTP sale, then the HTTP/2 preface", preface, "HTTP/1.0 200 OK\r\n", "Could not parse HTTP request",
         false, true},
    };
    int sales = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Client pos = rig.client();
        ASSERT_TRUE(pos.wait_connected());
        pos.send_bytes((c.xml ? xml_post("S", req(kSale)) : frame("S", req(kSale))) + c.ending);
        ASSERT_TRUE(rig.sim.wait_count("sale", ++sales)) << rig.pv.log();
        EXPECT_EQ(rig.sim.records().back().key("amount"), "10.00");
        if (c.status.empty()) {
            // The budget the refused request held is free again: another
            // connection's request that needs most of it gets in.
            ASSERT_TRUE(rig.pv.wait_log("Input budget of 100000 bytes exhausted; refusing"));
            Client other = rig.client();
            other.send_bytes(STX + "O" + FS + "p_action=ping\r\nfill=" + std::string((256 << 10) + 90000, 'y') +
                             "\r\n" + ETX);
            std::optional<Reply> r = other.next(120);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->get("verbiage"), "PONG");
        }
        EXPECT_EQ(rig.sim.release(), 1);
        ASSERT_TRUE(pos.wait_closed(120)) << pos.received();
        const std::string &got = pos.received();
        const size_t refusal = c.status.empty() ? got.size() : got.rfind(c.status);
        ASSERT_NE(refusal, std::string::npos) << got;
        if (c.xml) {
            // Before the refusal the sale's HTTP answer, and nothing else.
            const std::string sale = got.substr(0, refusal);
            EXPECT_EQ(sale.find('\x02'), std::string::npos) << "an STX answer on the HTTP connection: " << got;
            ASSERT_EQ(sale.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << got;
            const std::string doc = http_body(sale);
            EXPECT_EQ(xpath(doc, "/KalvexResp/Resp/@identifier"), "S") << got;
            EXPECT_EQ(xpath(doc, "/KalvexResp/Resp/code"), "AUTH") << got;
            EXPECT_NE(xpath(doc, "/KalvexResp/Resp/ttid"), "") << got;
        } else {
            std::vector<Reply> frames = parse_frames(got.substr(0, refusal));
            if (c.status.empty()) {
                // The refusal is the last STX answer.
                ASSERT_FALSE(frames.empty()) << got;
                EXPECT_EQ(frames.back().get("p_errorcode"), "INVALID_USE");
                EXPECT_EQ(frames.back().get("verbiage"), c.text);
                frames.pop_back();
            }
            // Before it, the sale's answer (and the ping's).
            std::map<std::string, Reply> before;
            for (const Reply &r : frames)
                before[r.id] = r;
            ASSERT_EQ(before.size(), frames.size()) << got;
            ASSERT_EQ(before.count("S"), 1u) << got;
            EXPECT_EQ(before["S"].get("p_errorcode"), "SUCCESS");
            EXPECT_EQ(before["S"].get("code"), "AUTH");
            EXPECT_NE(before["S"].get("ttid"), "<absent>");
            EXPECT_EQ(before.size(), c.ping ? 2u : 1u) << got;
            if (c.ping) {
                EXPECT_EQ(before["P"].get("verbiage"), "PONG");
            }
        }
        if (c.status.empty())
            continue;
        const std::string after = got.substr(refusal);
        EXPECT_NE(after.find("<p_errorcode>INVALID_USE</p_errorcode>"), std::string::npos) << after;
        EXPECT_NE(after.find("<verbiage>" + c.text + "</verbiage>"), std::string::npos) << after;
        EXPECT_EQ(after.find('\x03'), std::string::npos) << "an answer after the refusal: " << after;
    }
    EXPECT_EQ(rig.pv.stop(), 0);
    // No sale was taken back.
    EXPECT_EQ(rig.sim.count("sale"), 5);
    EXPECT_EQ(rig.sim.count("void"), 0);
    EXPECT_EQ(rig.sim.count("reversal"), 0);
}

// The guard timer of a held password check: 25 s while the link is not up
// yet, 5 s once it is (divided by 20 in the test build); the answers that
// come later are dropped.
// Peers that send without end and read none of their answers (each stray
// byte draws one): once a connection's reading is held, what it sends stays
// in its socket, where TCP's window stops it. pravine's memory stays where it
// was, for one such peer or twenty; another connection is served meanwhile;
// pravine takes nothing more from the peers' sockets; and what it held for
// them is given back once they go.
class FlowsHeldInput : public ::testing::TestWithParam<int> {};

TEST_P(FlowsHeldInput, APeerThatSendsWithoutEndAndReadsNothingIsStoppedAtItsSocket)
{
    const size_t peers = static_cast<size_t>(GetParam());
    Sim sim(KALVEX_SIM_BIN);
    ASSERT_TRUE(sim.start());
    Server pv;
    pv.set_ini("[pravine]\nport={port}\n" + kalvex_ini(sim));
    // Under the address sanitizer freed memory waits in a quarantine of up
    // to 256 MiB before it is used again: kept small here, the resident
    // memory is what pravine holds. A held connection whose peer takes
    // none of its answers is closed after the request time (tested on its
    // own): here that time is longer than the test, however slow the machine.
    const char *asan = std::getenv("ASAN_OPTIONS");
    ASSERT_TRUE(pv.start({}, true, true,
                         {std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":quarantine_size_mb=1",
                          "PRAVINE_TEST_FLOWS=real", "PRAVINE_TEST_REQUEST_TIMEOUT_MS=3600000"}))
        << pv.log();
    const Pairs creds = {{"username", "acme:clerk"}, {"password", "pw"}};
    Client other("127.0.0.1", pv.port(), pv.cert());
    ASSERT_EQ(other.call("1", {{"p_action", "ping"}}).get("verbiage"), "PONG");
    const pid_t pid = pv.proc().pid();
    const size_t before = rss_kib(pid);
    ASSERT_GT(before, 0u);
    const size_t bound = (peers == 1 ? 32u : 64u) << 10; // KiB

    struct Flood {
        std::unique_ptr<Client> c;
        size_t pushed = 0;
        size_t unsent = 0; // its own output after the last round
        bool stalled = false;
        unsigned long sending = 0, received = 0; // the sockets' queues when last looked at
        unsigned long untaken = 0; // in both sockets' queues when it stalled
    };
    std::vector<Flood> floods(peers);
    for (Flood &f : floods) {
        f.c = std::make_unique<Client>("127.0.0.1", pv.port(), pv.cert());
        ASSERT_TRUE(f.c->wait_connected());
        f.c->reading(false);
    }
    // Each peer would send 512 MiB. A peer is stopped once pravine holds its
    // connection and leaves what it sends in its socket: bytes wait both in
    // the peer's send queue and in pravine's receive queue, and the peer's
    // own output waits too. Before that pravine's memory must never pass the
    // bound, however much the peers got through.
    const size_t kEach = (size_t)512 << 20, kChunk = (size_t)1 << 20;
    const std::string chunk(kChunk, 'x');
    size_t stalled = 0, round = 0;
    int held_lines = 0;
    const uint64_t deadline = K_time_monotonic_ms() + 150000;
    while (stalled < peers && K_time_monotonic_ms() < deadline) {
        // The log is read every few rounds only: it grows with the peers.
        // The sockets' queues are read once all are held, of a peer whose
        // socket took nothing in the last round (a read takes a while).
        if (++round % 8 == 0)
            held_lines = count_of(pv.log(), "reading stops until they are taken");
        for (Flood &f : floods) {
            if (f.stalled)
                continue;
            if (f.pushed < kEach && f.c->unsent() < kChunk) {
                f.c->push(chunk);
                f.pushed += kChunk;
            }
            f.c->pump();
            const size_t unsent = f.c->unsent();
            const bool blocked = unsent > 0 && unsent == f.unsent;
            f.unsent = unsent;
            if (held_lines < static_cast<int>(peers) || !blocked)
                continue;
            if (!f.c->unread_by_server(&f.sending, &f.received))
                f.sending = f.received = 0;
            if (f.sending > 0 && f.received > 0) {
                f.stalled = true;
                f.untaken = f.sending + f.received;
                stalled++;
            }
        }
        const size_t now = rss_kib(pid);
        ASSERT_LT(now, before + bound) << before << " KiB before; the peers sent " << floods[0].pushed
                                       << " bytes each at most";
    }
    if (stalled < peers) {
        std::string seen;
        for (const Flood &f : floods)
            seen += "\n  sent " + std::to_string(f.pushed) + ", unsent " + std::to_string(f.c->unsent()) + ", queued " +
                    std::to_string(f.sending) + " + " + std::to_string(f.received) + (f.stalled ? ", stopped" : "");
        FAIL() << stalled << " of " << peers << " peers stopped after " << round << " rounds; " << held_lines
               << " holds in the log; the peers:" << seen << "\n"
               << pv.log().substr(0, 3000);
    }
    const size_t held = rss_kib(pid);
    std::printf("pravine resident, %zu peer(s): %zu KiB before, %zu KiB held\n", peers, before, held);
    EXPECT_LT(held, before + bound);

    // The other connection is served: a ping, and a sale the payment
    // server approves.
    EXPECT_EQ(other.call("2", {{"p_action", "ping"}}).get("verbiage"), "PONG");
    const Reply sale = other.call("3", with(kSale, creds), 60);
    EXPECT_EQ(sale.get("code"), "AUTH") << sale.body;
    EXPECT_EQ(sim.count("sale"), 1);
    // pravine took nothing more from the peers' sockets meanwhile than its
    // buffers of a held connection hold: the hold is seen (its log line)
    // while they may still be filling. Those are the io's input limit
    // (64 KiB), and as much again of records and of plaintext in the TLS
    // layer, with a read's chunk each.
    const unsigned long kBuffered = 3 * (64ul << 10) + 3 * (16ul << 10);
    for (Flood &f : floods) {
        unsigned long sending = 0, received = 0;
        ASSERT_TRUE(f.c->unread_by_server(&sending, &received));
        EXPECT_GE(sending + received + kBuffered, f.untaken) << sending << " + " << received << " bytes queued now";
    }
    for (Flood &f : floods)
        f.c->close();
    ASSERT_TRUE(pv.wait_log("Client disconnect", static_cast<int>(peers), 60000)) << pv.log().substr(0, 3000);
    EXPECT_EQ(other.call("4", {{"p_action", "ping"}}).get("verbiage"), "PONG");
#if !defined(__SANITIZE_ADDRESS__)
    // Once they have gone, what pravine held for them goes back to the
    // system (a moment later). The address sanitizer's allocator keeps what
    // it has mapped, with its shadow, so this is seen in the release build
    // (and by the release check of the flood benchmark, bench/server/load.sh).
    size_t after = 0;
    EXPECT_TRUE(poll_until(60000, [&] { return (after = rss_kib(pid)) < before + (8u << 10); }))
        << after << " KiB after they closed, " << before << " KiB before";
    std::printf("pravine resident after they closed: %zu KiB\n", after);
#endif
    EXPECT_EQ(pv.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Peers, FlowsHeldInput, ::testing::Values(1, 20),
                         [](const auto &info) { return std::to_string(info.param) + (info.param == 1 ? "_peer" : "_peers"); });

TEST(FlowsGuard, HeldPasswordCheckTimesOutAndTheLateAnswerIsDropped)
{
    Rig rig;
    ASSERT_TRUE(rig.start(R"({"rules":[{"match":{"action":"chkpwd"},"count":"1-2","hold":true}]})", "", true,
                          {"PRAVINE_TEST_FLOWS=real", "PRAVINE_TEST_KALVEX_GUARD_DIV=20"}))
        << rig.pv.log();
    Client c = rig.client();
    for (const char *guard : {"Kalvex guard timer 25000 ms", "Kalvex guard timer 5000 ms"}) {
        SCOPED_TRACE(guard);
        Reply r = c.call("1", req({{"p_action", "shutdown"}}));
        EXPECT_EQ(r.get("p_errorcode"), "KALVEX_ERROR");
        EXPECT_EQ(r.get("verbiage"), "Transaction timeout");
        EXPECT_EQ(r.get("code"), "DENY");
        EXPECT_TRUE(rig.pv.wait_log(guard)) << rig.pv.log();
    }
    EXPECT_TRUE(rig.pv.wait_log("Kalvex transaction timeout"));
    // The held answers arrive late, on the link the next check goes out on:
    // by its answer they have been read (and dropped), and the server
    // still works.
    EXPECT_EQ(rig.sim.release(), 2);
    Reply ok = c.call("2", req({{"p_action", "shutdown"}}));
    EXPECT_EQ(ok.get("verbiage"), "Shutdown");
    EXPECT_EQ(ok.get("p_errorcode"), "SUCCESS");
    EXPECT_EQ(ok.get("code"), "AUTH") << "after two timed-out checks";
    EXPECT_EQ(rig.pv.wait_exit(), 0);
    const std::vector<Sim::Record> checks = rig.sim.records();
    ASSERT_EQ(checks.size(), 3u);
    for (const Sim::Record &r : checks) {
        EXPECT_EQ(r.op, "chkpwd");
        EXPECT_EQ(r.conn, checks[0].conn) << "one link";
    }
}

TEST(FlowsModifyConfig, RefusalsAndChangesWrittenToTheIni)
{
    Rig rig;
    ASSERT_TRUE(rig.start(R"({"users":[{"username":"acme:clerk","password":"pw"}]})")) << rig.pv.log();
    Client c = rig.client();
    const std::string ini0 = read_file(rig.pv.ini_path());
    struct Refusal {
        const char *name;
        Pairs request;
        std::string errorcode, verbiage;
    } refusals[] = {
        {"port out of range", req({{"p_action", "modifyconfig"}, {"kalvex/port", "70000"}}), "INVALID_USE",
         "Kalvex port (70000) is invalid"},
        {"port zero", req({{"p_action", "modifyconfig"}, {"kalvex.port", "0"}}), "INVALID_USE",
         "Kalvex port (0) is invalid"},
        {"line break in the host", req({{"p_action", "modifyconfig"}, {"kalvex.host", "evil\r\n[pravine]\r\nlocalonly=false"}}),
         "INVALID_PARAM", "Invalid parameter: kalvex/host"},
        {"control character in the idle message", req({{"p_action", "modifyconfig"}, {"pravine/idle_message", "a\tb"}}),
         "INVALID_PARAM", "Invalid parameter: pravine/idle_message"},
        {"wrong password", req({{"p_action", "modifyconfig"}, {"kalvex/port", "1"}}, "acme:clerk", "bad"),
         "KALVEX_ERROR", "Invalid username or password"},
    };
    for (const Refusal &k : refusals) {
        SCOPED_TRACE(k.name);
        Reply r = c.call("1", k.request);
        EXPECT_EQ(r.get("p_errorcode"), k.errorcode);
        EXPECT_EQ(r.get("verbiage"), k.verbiage);
        EXPECT_EQ(read_file(rig.pv.ini_path()), ini0) << "nothing written";
    }
    ASSERT_EQ(c.call("s", req(kSale)).get("p_errorcode"), "SUCCESS");
    EXPECT_EQ(rig.sim.count("admin/getperms"), 1);

    // The idle message alone (dot form): written; the link and the merchant
    // cache stay as they are. The file is replaced, never rewritten in place.
    const ino_t before = inode(rig.pv.ini_path());
    Reply idle = c.call("2", req({{"p_action", "modifyconfig"}, {"pravine.idle_message", "Welcome"}}));
    EXPECT_EQ(idle.get("p_errorcode"), "SUCCESS");
    EXPECT_EQ(idle.get("verbiage"), "Configuration modified");
    const std::string ini1 = read_file(rig.pv.ini_path());
    EXPECT_EQ(ini_value(ini1, "pravine", "idle_message"), "Welcome");
    EXPECT_NE(inode(rig.pv.ini_path()), before);
    EXPECT_EQ(listing(rig.pv.dir().path()), "cfg pravine.ini run") << "no temporary file is left behind";
    ASSERT_EQ(c.call("s", req(kSale)).get("p_errorcode"), "SUCCESS");
    EXPECT_EQ(rig.sim.count("admin/getperms"), 1);

    // The port alone: the configured host stays, the live link follows.
    const DeadPort nobody;
    const int dead = nobody.port();
    Reply port = c.call("3", req({{"p_action", "modifyconfig"}, {"kalvex/port", std::to_string(dead)}}));
    EXPECT_EQ(port.get("verbiage"), "Configuration modified");
    const std::string ini2 = read_file(rig.pv.ini_path());
    EXPECT_EQ(ini_value(ini2, "kalvex", "port"), std::to_string(dead)) << ini2;
    EXPECT_EQ(ini_value(ini2, "kalvex", "host"), "localhost");
    EXPECT_EQ(ini_value(ini2, "pravine", "idle_message"), "Welcome");
    Reply lost = c.call("4", req(kBatch));
    EXPECT_EQ(lost.get("p_errorcode"), "KALVEX_ERROR") << "nothing listens on the new port";
    EXPECT_NE(lost.get("verbiage").find(std::to_string(dead)), std::string::npos) << lost.get("verbiage");

    // A password the payment server cannot judge lets the change go ahead.
    Reply back = c.call("5", req({{"p_action", "modifyconfig"}, {"kalvex.port", std::to_string(rig.sim.port())}},
                                 "acme:clerk", "bad"));
    EXPECT_EQ(back.get("p_errorcode"), "SUCCESS");
    EXPECT_EQ(back.get("verbiage"), "Configuration modified");
    ASSERT_EQ(c.call("s", req(kSale)).get("p_errorcode"), "SUCCESS");
    EXPECT_EQ(rig.sim.count("admin/getperms"), 2) << "the merchant cache was emptied";
    EXPECT_EQ(rig.pv.stop(), 0);
}

TEST(FlowsModifyConfig, OnlyWithASharedSecretAndWhenListeningLocally)
{
    Sim sim(KALVEX_SIM_BIN);
    ASSERT_TRUE(sim.start());
    struct Case {
        const char *name, *pravine;
        std::string verbiage;
    } cases[] = {
        {"no shared secret", "", "Modify config operation only allowed when shared secret is set"},
        {"not local", "sharedsecret=s\nlocalonly=false\n",
         "Modify config operation only allowed when listening locally"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Server s;
        s.set_ini(std::string("[pravine]\nport={port}\n") + k.pravine + kalvex_ini(sim));
        ASSERT_TRUE(s.start()) << s.log();
        Pairs r = {{"p_action", "modifyconfig"}, {"username", "acme:clerk"}, {"password", "pw"}};
        if (*k.pravine)
            r.emplace_back("p_sharedsecret", "s");
        Client c("127.0.0.1", s.port(), s.cert());
        Reply rep = c.call("1", r);
        EXPECT_EQ(rep.get("p_errorcode"), "INVALID_USE");
        EXPECT_EQ(rep.get("verbiage"), k.verbiage);
        EXPECT_EQ(s.stop(), 0);
    }
    EXPECT_EQ(sim.count("chkpwd"), 0);
}

// modifyconfig waits until the transactions already running have ended;
// requests that come meanwhile wait for it. A second one in the same breath
// is refused; one refused by the payment server lets the waiting ones go.
TEST(FlowsModifyConfig, WaitsForRunningWorkAndParksNewWork)
{
    Rig rig;
    ASSERT_TRUE(rig.start(R"({"users":[{"username":"acme:clerk","password":"pw"}],
                             "rules":[{"match":{"op":"admin/bt"},"count":"1-2","hold":true},
                                        {"match":{"action":"chkpwd"},"count":2,"hold":true}]})",
                          "", true, kLongPasswordGuard))
        << rig.pv.log();
    Client a = rig.client(), b = rig.client(), m = rig.client(), p = rig.client();
    a.send("A", req(kBatch));
    b.send("B", req(kBatch));
    ASSERT_TRUE(rig.sim.wait_count("admin/bt", 2));
    // Two modifyconfigs in one write: the second finds the first pending.
    m.send_bytes(frame("M1", req({{"p_action", "modifyconfig"}, {"pravine.idle_message", "One"}})) +
                 frame("M2", req({{"p_action", "modifyconfig"}, {"pravine.idle_message", "Two"}})));
    std::optional<Reply> m2 = m.next();
    ASSERT_TRUE(m2);
    EXPECT_EQ(m2->id, "M2");
    EXPECT_EQ(m2->get("p_errorcode"), "PENDING_TRAN");
    EXPECT_EQ(m2->get("verbiage"), "Modify config operation already pending.");
    ASSERT_TRUE(rig.sim.wait_count("chkpwd", 1));
    p.send("P", req(with(kBatch, {{"p_id", "parked"}})));
    ASSERT_TRUE(read_by_server(rig, "parked"));
    EXPECT_FALSE(m.next(0)) << "answered while two transactions still ran";
    EXPECT_EQ(rig.sim.count("admin/bt"), 2) << "the request sent meanwhile is parked";
    EXPECT_EQ(rig.sim.release({{"op", "admin/bt"}}), 2);
    std::optional<Reply> m1 = m.next(30);
    ASSERT_TRUE(m1);
    EXPECT_EQ(m1->id, "M1");
    EXPECT_EQ(m1->get("verbiage"), "Configuration modified");
    for (Client *cl : {&a, &b, &p}) {
        std::optional<Reply> r = cl->next(30);
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->raw) << r->body;
    }
    EXPECT_EQ(ini_value(read_file(rig.pv.ini_path()), "pravine", "idle_message"), "One");

    // Refused while a request waits behind it: the request still runs.
    m.send("M3", req({{"p_action", "modifyconfig"}, {"pravine.idle_message", "Three"}}, "acme:clerk", "bad"));
    ASSERT_TRUE(rig.sim.wait_count("chkpwd", 2));
    p.send("Q", req(with(kBatch, {{"p_id", "behind"}})));
    ASSERT_TRUE(read_by_server(rig, "behind"));
    EXPECT_EQ(rig.sim.count("admin/bt"), 3) << "parked behind the refused modifyconfig";
    EXPECT_EQ(rig.sim.release({{"op", "chkpwd"}}), 1);
    std::optional<Reply> m3 = m.next(30);
    ASSERT_TRUE(m3);
    EXPECT_EQ(m3->get("p_errorcode"), "KALVEX_ERROR");
    std::optional<Reply> q = p.next(30);
    ASSERT_TRUE(q);
    EXPECT_TRUE(q->raw);
    EXPECT_EQ(ini_value(read_file(rig.pv.ini_path()), "pravine", "idle_message"), "One");
    EXPECT_EQ(rig.pv.stop(), 0);
}

// A modifyconfig whose caller goes away (resets its connection) while it
// waits is canceled; the requests parked behind it run.
TEST(FlowsModifyConfig, CallerThatLeavesReleasesTheParkedRequests)
{
    Rig rig;
    // The held batch keeps the modifyconfig waiting while its caller
    // connects, is checked and leaves.
    ASSERT_TRUE(rig.start(R"({"rules":[{"match":{"op":"admin/bt"},"count":1,"hold":true}]})")) << rig.pv.log();
    Client a = rig.client(), p = rig.client();
    a.send("A", req(kBatch));
    ASSERT_TRUE(rig.sim.wait_count("admin/bt", 1));
    {
        Client m = rig.client();
        m.send("M", req({{"p_action", "modifyconfig"}, {"pravine.idle_message", "Gone"}}));
        ASSERT_TRUE(rig.sim.wait_count("chkpwd", 1));
        p.send("P", req(with(kBatch, {{"p_id", "parked"}})));
        ASSERT_TRUE(read_by_server(rig, "parked"));
        EXPECT_FALSE(p.next(0)) << "parked behind the modifyconfig";
        EXPECT_EQ(rig.sim.count("admin/bt"), 1) << "parked behind the modifyconfig";
        m.reset();
    }
    std::optional<Reply> parked = p.next(30);
    ASSERT_TRUE(parked);
    EXPECT_TRUE(parked->raw) << parked->body;
    EXPECT_EQ(rig.sim.release(), 1);
    std::optional<Reply> held = a.next(30);
    ASSERT_TRUE(held);
    EXPECT_EQ(ini_value(read_file(rig.pv.ini_path()), "pravine", "idle_message"), "<absent>");
    // New work is not parked any more.
    EXPECT_TRUE(p.call("Q", req(kBatch)).raw);
    EXPECT_EQ(rig.pv.stop(), 0);
}

TEST(FlowsShutdown, AnswersShutdownOnceAloneAndExits0)
{
    Rig rig;
    ASSERT_TRUE(rig.start(R"({"rules":[{"match":{"op":"admin/bt"},"count":1,"hold":true}]})")) << rig.pv.log();
    Client a = rig.client(), s = rig.client(), n = rig.client();
    a.send("A", req(kBatch));
    ASSERT_TRUE(rig.sim.wait_count("admin/bt", 1));
    // Two shutdowns that pass the checks together: the second finds the
    // first under way.
    s.send_bytes(frame("S1", req({{"p_action", "shutdown"}})) + frame("S2", req({{"p_action", "shutdown"}})));
    std::optional<Reply> s2 = s.next();
    ASSERT_TRUE(s2);
    EXPECT_EQ(s2->id, "S2");
    EXPECT_EQ(s2->get("p_errorcode"), "PENDING_TRAN");
    EXPECT_EQ(s2->get("verbiage"), "Shutdown in progress");
    Reply refused = n.call("N", req(kBatch));
    EXPECT_EQ(refused.get("p_errorcode"), "INVALID_USE");
    EXPECT_EQ(refused.get("verbiage"), "Pravine is shutting down");
    EXPECT_TRUE(rig.pv.proc().running());
    EXPECT_EQ(rig.sim.release(), 1);
    std::optional<Reply> held = a.next(30);
    ASSERT_TRUE(held);
    EXPECT_TRUE(held->raw);
    std::optional<Reply> s1 = s.next(30);
    ASSERT_TRUE(s1);
    EXPECT_EQ(s1->id, "S1");
    EXPECT_EQ(s1->get("p_errorcode"), "SUCCESS");
    EXPECT_EQ(s1->get("verbiage"), "Shutdown");
    EXPECT_EQ(s1->get("code"), "AUTH");
    EXPECT_EQ(rig.pv.wait_exit(), 0);
}

// Behind a txnstart that waits for its txnfinish (the test build's stand-in
// transaction on the dialog): the answer and the exit wait for it.
TEST(FlowsShutdown, WaitsBehindAPendingTxnstart)
{
    Rig rig;
    // A txnstart names its device (the scripted test device).
    ScriptedDevice dev(R"({"serialnum": "S-1", "ops": {"*": {}}})");
    std::vector<std::string> env = dev.env();
    env.push_back("PRAVINE_TEST_FLOWS=real");
    env.push_back("PRAVINE_TEST_HOLD_TXN=1");
    ASSERT_TRUE(rig.start("", "", true, env)) << rig.pv.log();
    Client t = rig.client(), s = rig.client(), q = rig.client();
    Reply started = t.call("T", req({{"p_action", "txnstart"}, {"p_id", "T1"}, {"action", "sale"},
                                     {"p_device", "SER:/dev/scripted0"}, {"p_devicetype", "scripted_test"}}));
    ASSERT_EQ(started.get("verbiage"), "Transaction started") << rig.pv.log();
    s.send("S", req({{"p_action", "shutdown"}}));
    ASSERT_TRUE(rig.pv.wait_log("State Shutting down: WAIT")) << rig.pv.log();
    EXPECT_FALSE(s.next(0)) << "answered while the txnstart waited";
    EXPECT_TRUE(rig.pv.proc().running());
    EXPECT_EQ(q.call("c", req({{"p_action", "cancel"}, {"p_id", "T1"}})).get("verbiage"), "Canceling transaction");
    std::optional<Reply> r = s.next(30);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get("verbiage"), "Shutdown");
    EXPECT_EQ(rig.pv.wait_exit(), 0);
}

TEST(FlowsTls, VerificationLevelsAgainstACertificateFromAForeignCa)
{
    Pki pki;
    pki.ca("foreign");
    pki.ca("other");
    pki.leaf("named", "foreign", "localhost", "DNS:localhost,IP:127.0.0.1");
    pki.leaf("misnamed", "foreign", "wrong.example", "DNS:wrong.example");
    Sim named(KALVEX_SIM_BIN), misnamed(KALVEX_SIM_BIN);
    ASSERT_TRUE(named.start("", {"--key", pki.key("named"), "--cert", pki.pem("named")}));
    ASSERT_TRUE(misnamed.start("", {"--key", pki.key("misnamed"), "--cert", pki.pem("misnamed")}));
    struct Case {
        const char *name, *validate, *cadir;
        Sim *sim;
        bool ok;
        const char *warning;
    } cases[] = {
        {"no check configured", nullptr, nullptr, &named, true, "certificate is not verified"},
        {"full, CA not trusted", "full", "other", &named, false, nullptr},
        {"cert, CA not trusted", "cert", "other", &named, false, nullptr},
        {"full, CA trusted", "FULL", "foreign", &named, true, nullptr},
        {"cert ignores the name", "cert", "foreign", &misnamed, true, nullptr},
        {"fuzzy checks the name", "fuzzy", "foreign", &misnamed, false, nullptr},
        {"full checks the name", "full", "foreign", &misnamed, false, nullptr},
        {"misspelt level means full", "fulll", "other", &named, false, "is checked in full"},
        {"misspelt level, CA trusted", "yes", "foreign", &named, true, "is checked in full"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Server s;
        std::string ini = "[pravine]\nport={port}\n[kalvex]\nhost=localhost\nport=" + std::to_string(k.sim->port()) + "\n";
        if (k.validate)
            ini += std::string("ssl_cert_validate=") + k.validate + "\n";
        if (k.cadir)
            ini += "ssl_cadir=" + pki.cadir(k.cadir) + "\n";
        s.set_ini(ini);
        ASSERT_TRUE(s.start()) << s.log();
        Client c("127.0.0.1", s.port(), s.cert());
        Reply r = c.call("1", {{"p_action", "passthrough"}, {"action", "admin"}, {"admin", "bt"},
                               {"username", "acme:clerk"}, {"password", "pw"}});
        if (k.ok) {
            EXPECT_TRUE(r.raw) << r.body;
        } else {
            EXPECT_EQ(r.get("p_errorcode"), "KALVEX_ERROR") << r.body;
            EXPECT_NE(r.get("verbiage").find("localhost:" + std::to_string(k.sim->port())), std::string::npos)
                << r.get("verbiage");
        }
        // The log's own thread may write a line a moment after the answer:
        // read it once the server has stopped.
        EXPECT_EQ(s.stop(), 0);
        if (k.warning) {
            EXPECT_NE(s.log().find(k.warning), std::string::npos) << s.log();
        } else {
            EXPECT_EQ(s.log().find("certificate is not verified"), std::string::npos);
        }
    }
}

TEST(FlowsTls, ClientCertificateNeedsItsKey)
{
    Pki pki;
    pki.ca("clients");
    pki.leaf("pos", "clients", "pos", "DNS:pos", "clientAuth");
    Rig rig;
    ASSERT_TRUE(rig.sim.start("", {"--ca-dir", pki.cadir("clients")}));
    struct Case {
        const char *name;
        bool cert, key, ok;
        const char *verbiage, *log;
    } cases[] = {
        {"certificate and key", true, true, true, nullptr, nullptr},
        {"certificate alone", true, false, false, "Failed to create Kalvex connection",
         "Kalvex auth cert and key must both be set to use SSL cert authentication"},
        {"key alone", false, true, false, "Failed to create Kalvex connection",
         "Kalvex auth cert and key must both be set to use SSL cert authentication"},
        {"neither: the server refuses", false, false, false, nullptr, nullptr},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        rig.kalvex["ssl_auth_cert"] = k.cert ? pki.pem("pos") : "";
        rig.kalvex["ssl_auth_key"] = k.key ? pki.key("pos") : "";
        ASSERT_TRUE(rig.start_pravine()) << rig.pv.log();
        Client c = rig.client();
        for (int i = 0; i < 2; i++) {
            Reply r = c.call("1", req(kSale));
            if (k.ok) {
                EXPECT_EQ(r.get("p_errorcode"), "SUCCESS");
                continue;
            }
            EXPECT_EQ(r.get("p_errorcode"), "KALVEX_ERROR");
            if (k.verbiage) {
                EXPECT_EQ(r.get("verbiage"), k.verbiage);
            }
        }
        // A passthrough that needs no password check meets the failure in
        // its own send: KALVEX_ERROR with the link's reason as well.
        Reply batch = c.call("b", req(kBatch));
        if (k.ok) {
            EXPECT_TRUE(batch.raw) << batch.body;
        } else {
            // Without a connection it never left pravine and may be sent
            // again; a server that drops the link after the handshake may
            // have read it.
            EXPECT_EQ(batch.get("p_errorcode"), "KALVEX_ERROR") << batch.body;
            EXPECT_EQ(batch.get("p_kalvex_outcome"), k.verbiage ? "notsent" : "unknown") << batch.body;
            EXPECT_NE(batch.get("verbiage"), "<absent>") << batch.body;
            if (k.verbiage) {
                EXPECT_EQ(batch.get("verbiage"), std::string(k.verbiage) + ": not sent to Kalvex; it can be sent again");
            }
        }
        if (k.log) {
            EXPECT_TRUE(rig.pv.wait_log(std::string("Kalvex Connection Failure to: localhost:") +
                                             std::to_string(rig.sim.port()) + ":  " + k.log))
                << rig.pv.log();
        }
        EXPECT_EQ(rig.pv.stop(), 0);
    }
}
