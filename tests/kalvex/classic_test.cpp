// The classic polling face, used the way the test client's workers use it:
// several threads at once each with its own connection, CSV answers read by
// header name, an answer that arrives together with the close.
#include <atomic>
#include <thread>

#include "kalvex/kclassic.h"
#include "kalvex_test_util.h"
#include "kstd/common.h"

using namespace kvxtest;

namespace {

struct ClassicEngine : ::testing::Environment {
    void SetUp() override { ASSERT_NE(K_InitEngine_ex(2), 0); }
    void TearDown() override { K_DestroyEngine(); }
};
const auto *g_env = ::testing::AddGlobalTestEnvironment(new ClassicEngine);

struct Conversation {
    K_CONN *conn = nullptr;
    long id = 0;
    std::string error;

    explicit Conversation(uint32_t port)
    {
        K_InitConn(&conn);
        if (!K_SetSSL(conn, "127.0.0.1", static_cast<unsigned short>(port)))
            error = "SetSSL";
        else if (!K_SetBlocking(conn, 0))
            error = "SetBlocking";
        else if (!K_Connect(conn))
            error = std::string("Connection failed: ") + K_ConnectionError(conn);
    }
    ~Conversation()
    {
        if (id)
            K_DeleteTrans(conn, id);
        K_DestroyConn(conn);
    }
    // Sends the pairs and waits as the workers do; false with error set.
    bool run(const std::vector<std::pair<std::string, std::string>> &kv)
    {
        if (id)
            K_DeleteTrans(conn, id);
        id = K_TransNew(conn);
        for (const auto &[k, v] : kv)
            K_TransKeyVal(conn, id, k.c_str(), v.c_str());
        if (!K_TransSend(conn, id)) {
            error = std::string("send: ") + K_ConnectionError(conn);
            return false;
        }
        while (K_CheckStatus(conn, id) == K_TRANS_PENDING) {
            if (K_Monitor(conn) != 1) {
                error = std::string("Unexpected disconnect: ") + K_ConnectionError(conn);
                return false;
            }
            K_uwait(2000);
        }
        return K_CheckStatus(conn, id) == K_TRANS_ANSWERED;
    }
    std::string param(const char *key)
    {
        const char *v = K_ResponseParam(conn, id, key);
        return v ? v : "<absent>";
    }
};

} // namespace

// Eight threads, each with its own connection, send a transaction and poll
// a status request alternately, as the transaction and status workers do.
TEST(KalvexClassic, SeveralThreadsEachWithItsOwnConnection)
{
    PeerSetup ps;
    constexpr int kThreads = 8, kRounds = 25;
    std::atomic<int> good{0};
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int n = 0; n < kThreads; n++) {
        threads.emplace_back([&, n] {
            Conversation c(ps.peer->port());
            if (!c.error.empty()) {
                errors[n] = c.error;
                return;
            }
            for (int r = 0; r < kRounds; r++) {
                const std::string tag = std::to_string(n) + "/" + std::to_string(r);
                if (!c.run({{"p_action", r % 2 ? "status" : "txnrequest"}, {"tag", tag}})) {
                    errors[n] = c.error;
                    return;
                }
                if (c.param("tag") != tag) {
                    errors[n] = "wrong answer " + c.param("tag") + " for " + tag;
                    return;
                }
                good++;
            }
        });
    }
    for (auto &t : threads)
        t.join();
    for (int n = 0; n < kThreads; n++)
        EXPECT_EQ(errors[n], "") << "thread " << n;
    EXPECT_EQ(good.load(), kThreads * kRounds);
    EXPECT_EQ(ps.peer->connections(), static_cast<size_t>(kThreads));
}

// The peer answers and closes at once: the answer is read, not reported as
// a disconnect; only the next monitor pass says the connection is gone.
TEST(KalvexClassic, AnswerTogetherWithTheClose)
{
    PeerSetup ps;
    ps.peer->set_handler([](Peer &p, const Frame &f) {
        p.reply(f.conn, f.id, "p_errorcode=SUCCESS\r\nverbiage=Bye\r\n");
        p.close(f.conn);
    });
    for (int round = 0; round < 5; round++) {
        Conversation c(ps.peer->port());
        ASSERT_EQ(c.error, "");
        // Let the answer and the close both arrive before the first pass.
        c.id = K_TransNew(c.conn);
        K_TransKeyVal(c.conn, c.id, "p_action", "ping");
        ASSERT_TRUE(K_TransSend(c.conn, c.id));
        ASSERT_TRUE(ps.peer->wait_frames(static_cast<size_t>(round + 1)));
        K_uwait(100000);
        int mon = 1;
        while (K_CheckStatus(c.conn, c.id) == K_TRANS_PENDING && mon == 1)
            mon = K_Monitor_ex(c.conn, 100000);
        EXPECT_EQ(mon, 1);
        ASSERT_EQ(K_CheckStatus(c.conn, c.id), K_TRANS_ANSWERED);
        EXPECT_EQ(c.param("verbiage"), "Bye");
        for (int i = 0; i < 50 && K_Monitor_ex(c.conn, 100000) == 1; i++) {
        }
        EXPECT_EQ(K_Monitor(c.conn), 0);
    }
}

// CSV answers read by header name, whatever the column order and case;
// key/value answers listed in order; a key/value answer is not CSV.
TEST(KalvexClassic, CsvAndKeyValueAnswers)
{
    PeerSetup ps;
    ps.peer->set_handler([](Peer &p, const Frame &f) {
        if (f.body.find("hidlist") != std::string::npos)
            p.reply(f.conn, f.id,
                    "Product,serialnum,manufacturer\r\nR1,123,ACME\r\n\"Pad, big\",,\"Q \"\"Co\"\"\"\r\nshort\r\n");
        else if (f.body.find("empty") != std::string::npos)
            p.reply(f.conn, f.id, "port,desc\r\n");
        else
            p.reply(f.conn, f.id, "p_errorcode=INVALID_USE\r\nverbiage=Not a list\r\nCode=x\r\n");
    });
    Conversation c(ps.peer->port());
    ASSERT_EQ(c.error, "");

    ASSERT_TRUE(c.run({{"p_action", "hidlist"}}));
    ASSERT_NE(K_IsCommaDelimited(c.conn, c.id), 0);
    EXPECT_EQ(K_ResponseParam(c.conn, c.id, "Product"), nullptr);
    EXPECT_EQ(K_NumRows(c.conn, c.id), 0) << "not parsed yet";
    ASSERT_NE(K_ParseCommaDelimited(c.conn, c.id), 0);
    ASSERT_EQ(K_NumRows(c.conn, c.id), 3);
    struct cell {
        const char *column;
        long row;
        const char *want; // NULL: absent
    };
    const cell cells[] = {
        {"manufacturer", 0, "ACME"}, {"product", 0, "R1"},        {"serialnum", 0, "123"},
        {"manufacturer", 1, "Q \"Co\""}, {"PRODUCT", 1, "Pad, big"}, {"serialnum", 1, ""},
        {"serialnum", 2, ""},        {"nosuch", 0, nullptr},        {"product", 3, nullptr},
    };
    for (const auto &x : cells) {
        SCOPED_TRACE(std::string(x.column) + " " + std::to_string(x.row));
        const char *got = K_GetCell(c.conn, c.id, x.column, x.row);
        if (!x.want)
            EXPECT_EQ(got, nullptr);
        else
            EXPECT_STREQ(got, x.want);
    }
    EXPECT_STREQ(K_GetCommaDelimited(c.conn, c.id),
                 "Product,serialnum,manufacturer\r\nR1,123,ACME\r\n\"Pad, big\",,\"Q \"\"Co\"\"\"\r\nshort\r\n");

    ASSERT_TRUE(c.run({{"p_action", "empty"}}));
    ASSERT_NE(K_ParseCommaDelimited(c.conn, c.id), 0);
    EXPECT_EQ(K_NumRows(c.conn, c.id), 0);

    ASSERT_TRUE(c.run({{"p_action", "seriallist"}}));
    EXPECT_EQ(K_IsCommaDelimited(c.conn, c.id), 0);
    EXPECT_EQ(K_ParseCommaDelimited(c.conn, c.id), 0);
    EXPECT_EQ(K_GetCommaDelimited(c.conn, c.id), nullptr);
    EXPECT_EQ(c.param("verbiage"), "Not a list");
    int count = -1;
    char **keys = K_ResponseKeys(c.conn, c.id, &count);
    ASSERT_EQ(count, 3);
    EXPECT_STREQ(keys[0], "p_errorcode");
    EXPECT_STREQ(keys[1], "verbiage");
    EXPECT_STREQ(keys[2], "Code");
    K_FreeResponseKeys(keys, count);
}

// Refusals and failures reported by the classic calls.
TEST(KalvexClassic, RefusalsAndFailures)
{
    PeerSetup ps;
    Conversation c(ps.peer->port());
    ASSERT_EQ(c.error, "");
    long id = K_TransNew(c.conn);
    EXPECT_NE(K_TransKeyVal(c.conn, id, "p_action", "ping"), 0);
    EXPECT_EQ(K_TransKeyVal(c.conn, id, "note\r\np_action", "cancel"), 0);
    EXPECT_NE(std::string(K_ConnectionError(c.conn)).find("cannot be sent"), std::string::npos);
    EXPECT_EQ(K_TransSend(c.conn, id), 0);
    EXPECT_EQ(K_CheckStatus(c.conn, id), K_TRANS_UNSENT);
    EXPECT_NE(K_DeleteTrans(c.conn, id), 0);
    EXPECT_EQ(K_DeleteTrans(c.conn, id), 0);
    EXPECT_EQ(K_TransSend(c.conn, 9999), 0);
    ASSERT_TRUE(c.run({{"p_action", "ping"}}));
    EXPECT_EQ(ps.peer->frame_count(), 1u) << "the refused transaction never went out";

    // Blocking mode: K_TransSend returns with the answer.
    ASSERT_NE(K_SetBlocking(c.conn, 1), 0);
    long b = K_TransNew(c.conn);
    K_TransKeyVal(c.conn, b, "k", "v");
    ASSERT_NE(K_TransSend(c.conn, b), 0);
    EXPECT_EQ(K_CheckStatus(c.conn, b), K_TRANS_ANSWERED);
    EXPECT_STREQ(K_ResponseParam(c.conn, b, "k"), "v");
    K_DeleteTrans(c.conn, b);

    // Nothing listening, and no server set.
    uint32_t dead;
    {
        PeerSetup gone;
        dead = gone.peer->port();
    }
    Conversation d(dead);
    EXPECT_NE(d.error.find("Connection failed: Cannot connect to 127.0.0.1:" + std::to_string(dead)),
              std::string::npos)
        << d.error;
    EXPECT_EQ(K_Monitor(d.conn), 0);
    K_CONN *none = nullptr;
    ASSERT_NE(K_InitConn(&none), 0);
    EXPECT_EQ(K_Connect(none), 0);
    EXPECT_STRNE(K_ConnectionError(none), "");
    EXPECT_EQ(K_SetSSL(none, "", 1), 0);
    K_DestroyConn(none);
}

// The server drops the connection while a transaction waits: the monitor
// pass reports it and the transaction has failed.
TEST(KalvexClassic, UnexpectedDisconnect)
{
    PeerSetup ps;
    ps.peer->set_handler([](Peer &p, const Frame &f) { p.close(f.conn); });
    Conversation c(ps.peer->port());
    ASSERT_EQ(c.error, "");
    EXPECT_FALSE(c.run({{"p_action", "txnrequest"}}));
    EXPECT_NE(c.error.find("Unexpected disconnect: "), std::string::npos) << c.error;
    EXPECT_EQ(K_CheckStatus(c.conn, c.id), K_TRANS_FAILED);
}
