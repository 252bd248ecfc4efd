// Both faces of the client library and kvx against the payment-server
// simulator (tools/kalvex-sim), written apart from this library: answers
// held back and so out of order, a dropped connection, a broken frame, the
// simulator's own idle close, CSV batch totals read by header name from
// several threads at once.
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "kalvex/kclassic.h"
#include "kalvex_test_util.h"
#include "kstd/common.h"

using namespace kvxtest;

namespace {

// The simulator as a child process on a free loopback port.
class Sim {
public:
    Sim(const TempDir &dir, const CertFiles &files, const std::string &scenario)
        : record_(dir.file("record.jsonl"))
    {
        const std::string sc = dir.write("scenario.json", scenario);
        const std::string cmd = "echo $$; exec '" KALVEX_SIM_PATH "' --listen 127.0.0.1:0 --key '" + files.key +
                                "' --cert '" + files.cert + "' --scenario '" + sc + "' --record '" + record_ + "'";
        pipe_ = ::popen(cmd.c_str(), "r");
        char line[512];
        while (pipe_ && std::fgets(line, sizeof line, pipe_)) {
            std::string l(line);
            if (pid_ == 0) {
                pid_ = std::stoi(l);
            } else if (l.rfind("port ", 0) == 0) {
                port_ = static_cast<uint32_t>(std::stoul(l.substr(5)));
                break;
            }
        }
    }
    ~Sim()
    {
        if (pid_ > 0)
            ::kill(pid_, SIGTERM);
        if (pipe_)
            ::pclose(pipe_);
    }
    uint32_t port() const { return port_; }
    // Sends every answer the simulator holds back (its "hold" rules).
    void release() const { ::kill(pid_, SIGUSR1); }
    // The request lines recorded so far.
    std::vector<std::string> records() const
    {
        std::ifstream f(record_);
        std::vector<std::string> lines;
        for (std::string l; std::getline(f, l);)
            lines.push_back(l);
        return lines;
    }

private:
    std::string record_;
    FILE *pipe_ = nullptr;
    int pid_ = 0;
    uint32_t port_ = 0;
};

struct SimSetup {
    TempDir dir;
    CertFiles files = make_cert(dir, "sim", "localhost", {"localhost"}, {"127.0.0.1"});
    Sim sim;
    explicit SimSetup(const std::string &scenario) : sim(dir, files, scenario) {}
};

LK_trans_t *chkpwd(LK_conn_t *c, const std::string &n)
{
    LK_trans_t *t = LK_trans_new(c);
    LK_trans_set_param(t, "username", "merchant:clerk");
    LK_trans_set_param(t, "password", "secret");
    LK_trans_set_param(t, "action", "chkpwd");
    LK_trans_set_param(t, "n", n.c_str());
    return t;
}

const char *kScenario = R"({
  "settings": {"idle_close_ms": 1500},
  "rules": [
    {"name": "slow", "match": {"n": "slow"}, "hold": true},
    {"name": "drop", "match": {"n": "drop"}, "outcome": "drop"},
    {"name": "broken", "match": {"n": "broken"}, "outcome": "malformed", "malformed": "no_etx"}
  ]
})";

} // namespace

TEST(KalvexSim, EventFace)
{
    SimSetup s(kScenario);
    ASSERT_NE(s.sim.port(), 0u) << "the simulator did not start";
    Loop loop;
    Recorder rec;
    conn_ptr c(connect_to(loop, rec, s.sim.port()));

    // Held answer: the later ones overtake it, each matched by identifier.
    std::vector<LK_trans_t *> ts = {chkpwd(c.get(), "slow"), chkpwd(c.get(), "a"), chkpwd(c.get(), "b")};
    for (LK_trans_t *t : ts)
        ASSERT_EQ(rec.send(t), K_OK);
    ASSERT_TRUE(loop.until([&] { return rec.trans_events() == 2; }));
    s.sim.release();
    ASSERT_TRUE(loop.until([&] { return rec.trans_events() == 3; }));
    EXPECT_FALSE(rec.event_inside_send);
    EXPECT_EQ(rec.count(LK_EVENT_ANSWERED), 3u);
    EXPECT_EQ(rec.events.back().trans, ts[0]) << "the held answer comes last";
    for (LK_trans_t *t : ts) {
        EXPECT_STREQ(LK_trans_response_param(t, "code"), "AUTH");
        LK_trans_delete(t);
    }

    // The simulator closes the idle connection; the next send reopens it.
    ASSERT_TRUE(loop.until([&] { return rec.count(LK_EVENT_DISCONNECTED) == 1; }));
    EXPECT_EQ(LK_conn_status(c.get()), LK_CONN_DOWN);

    // A dropped connection fails what is in flight on it (17)...
    std::vector<LK_trans_t *> lost = {chkpwd(c.get(), "slow"), chkpwd(c.get(), "drop")};
    for (LK_trans_t *t : lost)
        ASSERT_EQ(rec.send(t), K_OK);
    ASSERT_TRUE(loop.until([&] { return rec.trans_events() == 5; }));
    EXPECT_EQ(rec.count(LK_EVENT_CONNECTED), 2u);
    EXPECT_EQ(rec.count(LK_EVENT_SEND_FAILED), 2u);
    for (LK_trans_t *t : lost)
        LK_trans_delete(t);

    // ...and a broken frame fails it with 18: the frame without its ETX is
    // cut by the next one, the held answer released after it.
    std::vector<LK_trans_t *> bad = {chkpwd(c.get(), "slow"), chkpwd(c.get(), "broken")};
    for (LK_trans_t *t : bad)
        ASSERT_EQ(rec.send(t), K_OK);
    ASSERT_TRUE(loop.until([&] { return s.sim.records().size() == 7; }));
    s.sim.release();
    ASSERT_TRUE(loop.until([&] { return rec.trans_events() == 7; }));
    EXPECT_EQ(rec.count(LK_EVENT_BAD_ANSWER), 2u) << LK_conn_error(c.get());
    for (LK_trans_t *t : bad)
        LK_trans_delete(t);
    EXPECT_EQ(s.sim.records().size(), 7u);
}

// Four threads, each with its own classic connection, post a sale and read
// the batch totals CSV by header name, as the settle preset does.
TEST(KalvexSim, ClassicThreadsAndBatchTotals)
{
    SimSetup s("{}");
    ASSERT_NE(s.sim.port(), 0u);
    ASSERT_NE(K_InitEngine_ex(2), 0);
    constexpr int kThreads = 4;
    std::vector<std::string> errors(kThreads);
    std::vector<long> rows(kThreads, -1);
    std::vector<std::thread> threads;
    for (int n = 0; n < kThreads; n++) {
        threads.emplace_back([&, n] {
            K_CONN *conn = nullptr;
            K_InitConn(&conn);
            K_SetSSL(conn, "127.0.0.1", static_cast<unsigned short>(s.sim.port()));
            K_SetBlocking(conn, 0);
            auto run = [&](const std::vector<std::pair<const char *, const char *>> &kv) -> long {
                long id = K_TransNew(conn);
                for (const auto &[k, v] : kv)
                    K_TransKeyVal(conn, id, k, v);
                if (!K_TransSend(conn, id))
                    return 0;
                while (K_CheckStatus(conn, id) == K_TRANS_PENDING) {
                    if (K_Monitor(conn) != 1)
                        return 0;
                    K_uwait(1000);
                }
                return id;
            };
            if (!K_Connect(conn)) {
                errors[n] = K_ConnectionError(conn);
            } else if (long sale = run({{"username", "merchant:clerk"}, {"password", "secret"}, {"action", "sale"},
                                        {"amount", "2.50"},
                                        {"trackdata", "%B4111111111111111^TEST/CARD^30121010000000000000?"}});
                       !sale || !K_ResponseParam(conn, sale, "code")) {
                errors[n] = std::string("sale: ") + K_ConnectionError(conn);
            } else if (long bt = run({{"username", "merchant:clerk"}, {"password", "secret"}, {"action", "admin"},
                                      {"admin", "bt"}});
                       !bt || !K_IsCommaDelimited(conn, bt) || !K_ParseCommaDelimited(conn, bt)) {
                errors[n] = std::string("batch totals: ") + K_ConnectionError(conn);
            } else {
                rows[n] = K_NumRows(conn, bt);
                const char *sub = K_GetCell(conn, bt, "SUB", 0);
                const char *count = K_GetCell(conn, bt, "totaltransnum", 0);
                if (!sub || std::string(sub) != "clerk" || !count || std::stol(count) < 1)
                    errors[n] = "unexpected batch row";
            }
            K_DestroyConn(conn);
        });
    }
    for (auto &t : threads)
        t.join();
    for (int n = 0; n < kThreads; n++) {
        EXPECT_EQ(errors[n], "") << "thread " << n;
        EXPECT_EQ(rows[n], 1) << "thread " << n;
    }
    K_DestroyEngine();
}

// kvx as a POS developer uses it against the simulator.
TEST(KalvexSim, Kvx)
{
    SimSetup s("{}");
    ASSERT_NE(s.sim.port(), 0u);
    const std::string out = s.dir.file("out");
    const std::string cmd = "'" KVX_PATH "' 127.0.0.1:" + std::to_string(s.sim.port()) +
                            " username=merchant:clerk password=secret action=chkpwd >'" + out + "' 2>&1";
    const int st = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    std::ifstream f(out);
    std::stringstream ss;
    ss << f.rdbuf();
    EXPECT_EQ(ss.str().rfind("code=AUTH\n", 0), 0u) << ss.str();
}
