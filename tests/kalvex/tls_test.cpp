// TLS toward the payment server: verification levels against the right and
// the wrong CA and host name, and client certificates.
#include "kalvex/kclassic.h"
#include "kalvex_test_util.h"
#include "kstd/common.h"

using namespace kvxtest;

namespace {

// Sends single transactions over TLS to a local Peer and checks whether they were answered and
// which error the connection reports. exchange_once builds a new loop, recorder and connection per
// call, so no case inherits state from the one before; the tests vary the context or the client
// files they pass to it. The certificates are self-signed, so a peer's own certificate file
// doubles as the CA that accepts it. The classic calls are tested separately, through K_Connect
// without a loop or a transaction.
struct Outcome {
    bool answered;
    std::string error;
};

// One transaction on a fresh connection to host:port with the context.
Outcome exchange_once(const std::string &host, uint32_t port, K_tls_ctx_t *ctx, const CertFiles *client = nullptr)
{
    Loop loop;
    Recorder rec;
    // Declared after the loop and the recorder, so it is destroyed before them and cannot outlive
    // the userdata its callback uses.
    conn_ptr c(LK_conn_init(loop.get(), Recorder::cb, host.c_str(), port));
    LK_conn_set_userdata(c.get(), &rec);
    if (client) {
        EXPECT_EQ(LK_conn_set_tls_cert_files(c.get(), client->key.c_str(), client->cert.c_str()), K_OK);
    }
    if (ctx)
        LK_conn_set_tls_clientctx(c.get(), ctx);
    LK_trans_t *t = LK_trans_new(c.get());
    LK_trans_set_param(t, "action", "chkpwd");
    EXPECT_EQ(LK_trans_send(t), K_OK);
    // A refused handshake has to end in one transaction event too: rows that expect no answer pass
    // through this same wait.
    EXPECT_TRUE(loop.until([&] { return rec.trans_events() == 1; }));
    // The error text is copied into the Outcome while the connection still exists.
    Outcome o{!rec.events.empty() && rec.events.back().event == LK_EVENT_ANSWERED, LK_conn_error(c.get())};
    LK_trans_delete(t);
    return o;
}

} // namespace

TEST(KalvexTls, VerifyLevels)
{
    TempDir dir;
    const CertFiles good = make_cert(dir, "good", "localhost", {"localhost"}, {"127.0.0.1"});
    // Carries neither localhost nor an address, so a client connecting to localhost can accept its
    // issuer but not its name.
    const CertFiles other_name = make_cert(dir, "othername", "pay.example", {"pay.example"}, {});
    // Same name and address as good, so a refusal against it can come from the signer alone.
    const CertFiles wrong_ca = make_cert(dir, "wrongca", "localhost", {"localhost"}, {"127.0.0.1"});
    Peer server(good);
    Peer misnamed(other_name);

    struct row {
        const char *name;
        Peer *peer;
        const char *host;
        int level;
        const std::string *ca; // NULL: the default trust store only
        bool answered;
    };
    // The last three rows share peer, host and CA and differ in the level, so the name check
    // decides between them.
    const row rows[] = {
        {"no verification, self-signed", &server, "127.0.0.1", K_TLS_VERIFY_NONE, nullptr, true},
        {"cert level, untrusted", &server, "127.0.0.1", K_TLS_VERIFY_CERT, nullptr, false},
        {"cert level, wrong CA", &server, "127.0.0.1", K_TLS_VERIFY_CERT, &wrong_ca.cert, false},
        {"cert level, right CA", &server, "127.0.0.1", K_TLS_VERIFY_CERT, &good.cert, true},
        {"full, name matches", &server, "localhost", K_TLS_VERIFY_FULL, &good.cert, true},
        {"full, address matches", &server, "127.0.0.1", K_TLS_VERIFY_FULL, &good.cert, true},
        {"full, wrong CA", &server, "localhost", K_TLS_VERIFY_FULL, &wrong_ca.cert, false},
        {"cert level ignores the name", &misnamed, "localhost", K_TLS_VERIFY_CERT, &other_name.cert, true},
        {"fuzzy checks the name", &misnamed, "localhost", K_TLS_VERIFY_FUZZY, &other_name.cert, false},
        {"full checks the name", &misnamed, "localhost", K_TLS_VERIFY_FULL, &other_name.cert, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        K_tls_ctx_t *ctx = nullptr;
        ASSERT_EQ(K_tls_client_ctx_create(&ctx, r.level), K_OK);
        if (r.ca) {
            ASSERT_EQ(K_tls_ctx_set_ca_file(ctx, r.ca->c_str()), K_OK);
        }
        Outcome o = exchange_once(r.host, r.peer->port(), ctx);
        K_tls_ctx_destroy(ctx); // the connection kept its own reference
        EXPECT_EQ(o.answered, r.answered) << o.error;
        if (!r.answered) {
            // Keeps a refusal for another cause, such as a failed connect, from passing as a
            // verification failure.
            EXPECT_NE(o.error.find("verif"), std::string::npos) << o.error;
        }
    }
}

// The classic face: no verification by default, or against a CA file.
TEST(KalvexTls, ClassicDefaultAndCaFile)
{
    ASSERT_NE(K_InitEngine_ex(2), 0);
    TempDir dir;
    const CertFiles good = make_cert(dir, "good", "localhost", {"localhost"}, {"127.0.0.1"});
    const CertFiles wrong_ca = make_cert(dir, "wrongca", "localhost", {"localhost"}, {"127.0.0.1"});
    Peer server(good);
    struct row {
        const char *name;
        const std::string *ca;
        int level;
        bool connects;
    };
    const row rows[] = {
        {"default", nullptr, -1, true},
        {"right CA", &good.cert, K_TLS_VERIFY_FULL, true},
        {"wrong CA", &wrong_ca.cert, K_TLS_VERIFY_CERT, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        K_CONN *c = nullptr;
        ASSERT_NE(K_InitConn(&c), 0);
        ASSERT_NE(K_SetSSL(c, "127.0.0.1", static_cast<unsigned short>(server.port())), 0);
        // The default row skips this call, so its level of -1 is never passed on.
        if (r.ca) {
            ASSERT_NE(K_SetSSLCAFile(c, r.ca->c_str(), r.level), 0);
        }
        EXPECT_EQ(K_Connect(c) != 0, r.connects) << K_ConnectionError(c);
        K_DestroyConn(c);
    }
    K_DestroyEngine();
}

// A server that requires client certificates: refused without one,
// answered with one; a missing certificate file is reported at once.
TEST(KalvexTls, ClientCertificate)
{
    TempDir dir;
    const CertFiles server_files = make_cert(dir, "server", "localhost", {"localhost"}, {"127.0.0.1"});
    const CertFiles client = make_cert(dir, "client", "pravine", {}, {});
    // The client certificate is self-signed as well, so the server gets that same file to check
    // clients against.
    Peer server(server_files, client.cert);

    EXPECT_FALSE(exchange_once("127.0.0.1", server.port(), nullptr).answered);
    Outcome o = exchange_once("127.0.0.1", server.port(), nullptr, &client);
    EXPECT_TRUE(o.answered) << o.error;

    Loop loop;
    Recorder rec;
    conn_ptr c(connect_to(loop, rec, server.port()));
    // nokey.pem is never created while the certificate exists, and no transaction is sent: the
    // setter itself must find the missing key and leave an error text.
    EXPECT_NE(LK_conn_set_tls_cert_files(c.get(), dir.file("nokey.pem").c_str(), client.cert.c_str()), K_OK);
    EXPECT_STRNE(LK_conn_error(c.get()), "");
}
