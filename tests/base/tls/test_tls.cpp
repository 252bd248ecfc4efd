// TLS: generated keys and certificates checked by the openssl tool, our
// client against our server at every verification level, client
// certificates, our server against openssl s_client and our client against
// openssl s_server, and a TLS connection moved between loop threads.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "../io/io_test_util.h"
#include "kstd/tls.h"

using namespace iotest;

namespace {

// Drives the TLS functions of kstd from both ends and checks what each end reports. A global
// environment first writes three self-signed pairs into a temporary directory, and the tests build
// their server and client contexts from those files. Connection tests register ios with a loop and
// pump it with run_until, so the callbacks run while the test waits, and the recorded text, events
// and errors are compared afterwards. The openssl tool serves as an independent judge through
// run_command or popen. Tests that need a peer outside the loop put it in a process or in another
// thread, since a blocked test thread would stop serving its own loop.
std::string run_command(const std::string &cmd, int *status = nullptr)
{
    std::string out;
    // popen captures standard output only, so standard error is joined to it. The redirection
    // binds to the last command of a pipeline or && list, which is openssl in the commands here
    // that combine two.
    FILE *f = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!f)
        return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    int st = ::pclose(f);
    // Gives the exit code, or -1 when a signal ended the shell. If popen failed, the function has
    // already returned and *status keeps the caller's value, so callers start it at -1.
    if (status)
        *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// Keys and certificates made once for all tests of the program.
class Certs : public ::testing::Environment {
public:
    // Empty until SetUp has run, so path() gives a usable name only inside running tests, not in
    // static initialisers.
    static std::string dir;
    static std::string path(const std::string &name) { return dir + "/" + name; }

    // Writes name.key and name.pem. The certificate signs itself, so the same .pem can serve as a
    // peer's CA file. An ASSERT that fails here returns from make only, not from SetUp.
    static void make(const std::string &name, const char *cn, std::vector<const char *> dns, std::vector<const char *> ips)
    {
        // Fields not set below stay zero, the key size among them. The first test shows that this
        // gives a 2048 bit key.
        K_tls_cert_params_t p{};
        p.common_name = cn;
        p.organization = "Pravine";
        // The structure only points into the vectors. They are parameters taken by value and so
        // live until make returns, past the call that reads them.
        p.dns_names = dns.data();
        p.dns_count = dns.size();
        p.ip_addresses = ips.data();
        p.ip_count = ips.size();
        p.validity_seconds = 315360000;
        char *key = nullptr, *cert = nullptr;
        ASSERT_EQ(K_OK, K_tls_make_selfsigned(&p, &key, &cert)) << K_tls_last_error();
        // The last argument selects the file mode: 1 gives the key 0600, 0 gives the certificate
        // 0644, as the first test checks.
        ASSERT_EQ(K_OK, K_tls_write_pem_file(path(name + ".key").c_str(), key, 1));
        ASSERT_EQ(K_OK, K_tls_write_pem_file(path(name + ".pem").c_str(), cert, 0));
        // Both texts belong to the caller after a successful call and go back through K_free.
        K_free(key);
        K_free(cert);
    }

    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer
        // to a literal.
        char tmpl[] = "/tmp/kstd_tls_XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(tmpl));
        dir = tmpl;
        // The common name server.test is deliberately absent from the DNS names: the verification
        // test tells the full level from the fuzzy one by it.
        make("server", "server.test", {"localhost", "localhost.localdomain"}, {"127.0.0.1", "::1"});
        make("client", "client.test", {"client.test"}, {});
        make("other", "other.test", {"localhost"}, {"127.0.0.1"});
        // A CA directory that trusts the client certificate.
        ::mkdir(path("cadir").c_str(), 0700);
        // OpenSSL finds certificates in a CA directory by names made from the subject hash.
        // Copying the file is not enough: rehash makes those links, and without them the client
        // certificate would not be found.
        run_command("cp '" + path("client.pem") + "' '" + path("cadir") + "/' && openssl rehash '" + path("cadir") + "'");
    }
    void TearDown() override { run_command("rm -rf '" + dir + "'"); }
};
std::string Certs::dir;
// Registration happens during static initialisation, before the tests run. GoogleTest takes
// ownership of the object, so nothing here deletes it; the variable exists to have the call made.
const auto *const g_certs = ::testing::AddGlobalTestEnvironment(new Certs);

// --------------------------------------------------------- generation

TEST(kstd_tls_cert, generated_key_and_certificate_pass_openssl_checks)
{
    std::string cert = Certs::path("server.pem");
    std::string key = Certs::path("server.key");
    std::string text = run_command("openssl x509 -in '" + cert + "' -noout -text");
    EXPECT_TRUE(contains(text, "Subject: O = Pravine, CN = server.test")) << text;
    // The issuer equals the subject because the certificate is self-signed.
    EXPECT_TRUE(contains(text, "Issuer: O = Pravine, CN = server.test"));
    EXPECT_TRUE(contains(text, "DNS:localhost, DNS:localhost.localdomain, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1"))
        << text;
    EXPECT_TRUE(contains(text, "Public-Key: (2048 bit)"));
    EXPECT_TRUE(contains(text, "sha256WithRSAEncryption"));
    // Valid for 315360000 s from now: not ending within 315000000 s, ending
    // within 315400000 s.
    int st = -1;
    // checkend exits with 0 when the certificate is still valid that many seconds from now and
    // with 1 when it is not. The validity of 315360000 s lies 360000 s above the first limit and
    // 40000 s below the second, so the time the tests take cannot tip either result.
    run_command("openssl x509 -in '" + cert + "' -noout -checkend 315000000", &st);
    EXPECT_EQ(0, st);
    run_command("openssl x509 -in '" + cert + "' -noout -checkend 315400000", &st);
    EXPECT_EQ(1, st);
    EXPECT_TRUE(contains(run_command("openssl rsa -in '" + key + "' -check -noout"), "RSA key ok"));
    struct stat sb;
    ASSERT_EQ(0, ::stat(key.c_str(), &sb));
    // The mask removes the file type bits that st_mode also holds.
    EXPECT_EQ(0600u, sb.st_mode & 0777);
    ASSERT_EQ(0, ::stat(cert.c_str(), &sb));
    EXPECT_EQ(0644u, sb.st_mode & 0777);
}

TEST(kstd_tls_cert, bad_parameters_are_refused)
{
    // One character above the 64 that X.509 allows for a common name.
    std::string long_cn(65, 'a');
    const char *bad_ip[] = {"300.1.1.1"};
    const char *bad_dns[] = {""};
    // The parameter initialisers are positional: name, organization, DNS names and count, IP
    // addresses and count, validity, key size. A change in the order of the structure's fields
    // would silently change what each case tests.
    const struct {
        const char *name;
        K_tls_cert_params_t p;
    } cases[] = {
        {"no CN", {nullptr, "O", nullptr, 0, nullptr, 0, 0, 0}},
        {"empty CN", {"", "O", nullptr, 0, nullptr, 0, 0, 0}},
        {"CN too long", {long_cn.c_str(), "O", nullptr, 0, nullptr, 0, 0, 0}},
        {"bad IP", {"cn", "O", nullptr, 0, bad_ip, 1, 0, 0}},
        {"empty DNS", {"cn", "O", bad_dns, 1, nullptr, 0, 0, 0}},
        {"small key", {"cn", "O", nullptr, 0, nullptr, 0, 0, 1024}},
    };
    for (const auto &c : cases) {
        // The outputs start as a non-null dummy, so the nullptr checks below show that a refused
        // call clears them. With nullptr at the start they would pass even if the call left them
        // alone.
        char *key = reinterpret_cast<char *>(1), *cert = reinterpret_cast<char *>(1);
        EXPECT_EQ(K_EINVAL, K_tls_make_selfsigned(&c.p, &key, &cert)) << c.name;
        EXPECT_EQ(nullptr, key);
        EXPECT_EQ(nullptr, cert);
        EXPECT_STRNE("", K_tls_last_error()) << c.name;
    }
}

TEST(kstd_tls_cert, context_errors_name_the_file)
{
    K_tls_ctx_t *ctx = nullptr;
    EXPECT_EQ(K_ENOENT, K_tls_server_ctx_create(&ctx, Certs::path("none.key").c_str(), Certs::path("server.pem").c_str()));
    EXPECT_TRUE(contains(K_tls_last_error(), "none.key")) << K_tls_last_error();
    // Both files are readable here, but the key belongs to another certificate. That is a
    // different error code from a missing file.
    EXPECT_EQ(K_EPARSE, K_tls_server_ctx_create(&ctx, Certs::path("client.key").c_str(), Certs::path("server.pem").c_str()));
    EXPECT_TRUE(contains(K_tls_last_error(), "does not match")) << K_tls_last_error();
    EXPECT_EQ(nullptr, ctx);
    ASSERT_EQ(K_OK, K_tls_server_ctx_create(&ctx, Certs::path("server.key").c_str(), Certs::path("server.pem").c_str()));
    EXPECT_EQ(K_ENOENT, K_tls_ctx_set_ca_dir(ctx, Certs::path("nodir").c_str()));
    // Taking a reference means two destroys are due, one for each holder.
    K_tls_ctx_t *copy = K_tls_ctx_ref(ctx);
    K_tls_ctx_destroy(ctx);
    K_tls_ctx_destroy(copy); // the last reference frees it
    EXPECT_EQ(K_EINVAL, K_tls_client_ctx_create(&ctx, 4));
}

// Counts the entries of /proc/self/fd, including "." and ".." and the descriptor opendir itself
// holds. Five open files thus give 8. The surplus is the same in each call, so only the comparison
// of two counts means anything.
size_t open_descriptors()
{
    size_t n = 0;
    if (DIR *d = ::opendir("/proc/self/fd")) {
        while (::readdir(d))
            ++n;
        ::closedir(d);
    }
    return n;
}

// A write that fails at the last step (here the sync: the temporary name
// leads to /dev/null) reports it and keeps no descriptor open.
TEST(kstd_tls_cert, failed_write_leaves_no_descriptor_open)
{
    std::string path = Certs::path("sync.pem");
    ASSERT_EQ(0, ::symlink("/dev/null", (path + ".tmp").c_str()));
    size_t before = open_descriptors();
    // Three rounds make a leak of one descriptor per call show up as a difference of three.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(K_EIO, K_tls_write_pem_file(path.c_str(), "pem text", 0));
        EXPECT_TRUE(contains(K_tls_last_error(), "sync.pem")) << K_tls_last_error();
        // symlink fails when the name exists, so this also checks that the failed write removed
        // its temporary file. The link made in the last round is left for the unlink below.
        ASSERT_EQ(0, ::symlink("/dev/null", (path + ".tmp").c_str())); // the failed write removed it
    }
    EXPECT_EQ(before, open_descriptors());
    ::unlink((path + ".tmp").c_str());
}

// ----------------------------------------------------- connections

// The two ends of a socket pair with TLS: a the server, b the client.
struct TlsPair {
    K_io_t *a = nullptr;
    K_io_t *b = nullptr;
    TlsPair()
    {
        // EXPECT is used because ASSERT returns from the function, which a constructor does not
        // allow.
        EXPECT_EQ(K_OK, K_io_pair_create(&a, &b));
        K_tls_ctx_t *server = nullptr, *client = nullptr;
        EXPECT_EQ(K_OK, K_tls_server_ctx_create(&server, Certs::path("server.key").c_str(),
                                                Certs::path("server.pem").c_str()));
        EXPECT_EQ(K_OK, K_tls_client_ctx_create(&client, K_TLS_VERIFY_NONE));
        EXPECT_EQ(K_OK, K_io_add_tls_server(a, server));
        EXPECT_EQ(K_OK, K_io_add_tls_client(b, client, nullptr));
        // The ios go on using their contexts after this, so the local references can be dropped at
        // once.
        K_tls_ctx_destroy(server);
        K_tls_ctx_destroy(client);
    }
    // The tests declare the pair after the Loop, so the ios are destroyed before the loop they
    // were added to.
    ~TlsPair()
    {
        K_io_destroy(a);
        K_io_destroy(b);
    }
};

// A TLS listener on loopback whose connections record their TLS facts and
// answer every read with "ECHO:" and the data.
struct TlsServer {
    K_io_t *listener = nullptr;
    int port = 0;
    // Peer supplies the received text, event list, counters and mutex; the fields here add what
    // only a TLS connection can tell.
    struct Conn : Peer {
        std::string protocol, cipher;
        // -1 until the handshake is done, then 0 for a new session and 1 for a resumed one.
        int reused = -1;
    };
    // Guards conns: the listener's callback may run in another thread than the test that reads the
    // list.
    std::mutex mutex;
    // Held by pointer because the address of a Conn is the callback argument of its io and must
    // not change when the vector grows.
    std::vector<std::unique_ptr<Conn>> conns;
    // Copied into each connection when it is accepted, so it has to be set before the client
    // connects.
    bool close_after_answer = false;

    static void on_conn(K_io_t *io, int event, void *arg)
    {
        auto *c = static_cast<Conn *>(arg);
        if (event == K_IO_EVENT_CONNECTED) {
            // Both getters can return a null pointer, from which a std::string must not be built.
            c->protocol = K_io_tls_protocol(io) ? K_io_tls_protocol(io) : "";
            c->cipher = K_io_tls_cipher(io) ? K_io_tls_cipher(io) : "";
            c->reused = K_io_tls_session_reused(io);
        }
        if (event == K_IO_EVENT_READ) {
            char buf[4096];
            size_t n;
            // Each read gets its own prefix: "hello" in one read gives "ECHO:hello", while "he"
            // and "llo" would give "ECHO:heECHO:llo". Tests that compare the whole answer rely on
            // the five bytes arriving together.
            while (K_io_read(io, buf, sizeof buf, &n) == K_OK) {
                K_io_write(io, "ECHO:", 5, nullptr);
                K_io_write(io, buf, n, nullptr);
                // The lock covers only the append, not the reads and writes on the io. The test
                // thread may look at the text at the same time.
                std::lock_guard<std::mutex> lock(c->mutex);
                c->received.append(buf, n);
            }
            // Peer's echo flag is free for this use because read events are not passed on to
            // Peer::dispatch. The answer written just before still reaches the client.
            if (c->echo) // here: close after answering
                K_io_disconnect(io);
            return;
        }
        // The argument is a Conn but Peer::dispatch takes it for a Peer through void*, so Peer
        // must stay the first base.
        Peer::dispatch(io, event, arg);
    }

    static void on_listener(K_io_t *io, int event, void *arg)
    {
        auto *s = static_cast<TlsServer *>(arg);
        if (event != K_IO_EVENT_ACCEPT)
            return;
        K_io_t *client = nullptr;
        if (K_io_accept(io, &client) != K_OK)
            return;
        auto c = std::make_unique<Conn>();
        c->io = client;
        c->echo = s->close_after_answer;
        // The connection joins the loop of its listener. The raw pointer stays valid after the
        // move below, which moves the unique_ptr and not the object.
        ASSERT_EQ(K_OK, K_event_io_add(K_io_loop(io), client, on_conn, c.get()));
        std::lock_guard<std::mutex> lock(s->mutex);
        s->conns.push_back(std::move(c));
    }

    // Listens with a server context of the named key and certificate.
    void start(K_event_t *loop, const char *ca_dir = nullptr)
    {
        K_tls_ctx_t *ctx = nullptr;
        ASSERT_EQ(K_OK, K_tls_server_ctx_create(&ctx, Certs::path("server.key").c_str(), Certs::path("server.pem").c_str()))
            << K_tls_last_error();
        // With a CA directory the server also demands a certificate from each client; without one
        // clients stay anonymous.
        if (ca_dir) {
            ASSERT_EQ(K_OK, K_tls_ctx_set_ca_dir(ctx, ca_dir)) << K_tls_last_error();
        }
        ASSERT_EQ(K_OK, K_io_net_server_create(&listener, "127.0.0.1", 0, K_NET_IPV4));
        // TLS is set on the listener alone: accepted connections inherit it, which is why
        // on_listener adds none.
        ASSERT_EQ(K_OK, K_io_add_tls_server(listener, ctx));
        K_tls_ctx_destroy(ctx); // the listener keeps its own reference
        port = K_io_local_port(listener);
        ASSERT_EQ(K_OK, K_event_io_add(loop, listener, on_listener, this));
    }

    size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return conns.size();
    }

    ~TlsServer()
    {
        for (auto &c : conns)
            K_io_destroy(c->io);
        K_io_destroy(listener);
    }
};

// ca_file is a complete file name such as "server.pem", while cert is a bare name such as "client"
// to which .key and .pem are appended.
struct ClientSpec {
    int level;
    const char *ca_file;   // name in the cert directory, or NULL
    const char *name;      // server name
    const char *cert;      // client certificate name, or NULL
};

// Connects a TLS client, sends "hello", waits for the answer or the end.
void connect_client(K_event_t *loop, int port, const ClientSpec &spec, Peer *client)
{
    K_tls_ctx_t *ctx = nullptr;
    ASSERT_EQ(K_OK, K_tls_client_ctx_create(&ctx, spec.level));
    if (spec.ca_file) {
        ASSERT_EQ(K_OK, K_tls_ctx_set_ca_file(ctx, Certs::path(spec.ca_file).c_str()));
    }
    if (spec.cert) {
        ASSERT_EQ(K_OK, K_tls_ctx_set_cert(ctx, Certs::path(std::string(spec.cert) + ".key").c_str(),
                                           Certs::path(std::string(spec.cert) + ".pem").c_str()));
    }
    // The connection goes to the loopback address whatever spec.name says. The name serves the TLS
    // layer only, so "wrong.example" is never looked up.
    ASSERT_EQ(K_OK, K_io_net_client_create(&client->io, nullptr, "127.0.0.1", static_cast<uint32_t>(port), K_NET_IPV4));
    ASSERT_EQ(K_OK, K_io_add_tls_client(client->io, ctx, spec.name));
    K_tls_ctx_destroy(ctx);
    ASSERT_EQ(K_OK, K_io_write(client->io, "hello", 5, nullptr)); // held until the handshake is done
    ASSERT_EQ(K_OK, K_event_io_add(loop, client->io, Peer::dispatch, client));
    // Either outcome ends the wait, so a refused handshake does not run into the time limit.
    // Callers have to check which of the two they got.
    ASSERT_TRUE(run_until(loop, [&] { return client->text() == "ECHO:hello" || client->ended.load() > 0; }));
}

TEST(kstd_tls_conn, verification_levels)
{
    // The rows differ in one thing at a time. server.test appears only as the common name, so
    // fuzzy accepts it and full does not; the rows with a wrong or missing CA use a name that
    // matches, so only the chain can fail. error is null where ok is true and is read only in the
    // failing branch.
    const struct {
        const char *what;
        ClientSpec spec;
        bool ok;
        const char *error;
    } cases[] = {
        {"full, host name in SAN", {K_TLS_VERIFY_FULL, "server.pem", "localhost", nullptr}, true, nullptr},
        {"full, IP in SAN", {K_TLS_VERIFY_FULL, "server.pem", "127.0.0.1", nullptr}, true, nullptr},
        {"full, wrong name", {K_TLS_VERIFY_FULL, "server.pem", "wrong.example", nullptr}, false, "hostname mismatch"},
        {"fuzzy, CN counts", {K_TLS_VERIFY_FUZZY, "server.pem", "server.test", nullptr}, true, nullptr},
        {"full, CN does not count", {K_TLS_VERIFY_FULL, "server.pem", "server.test", nullptr}, false, "hostname mismatch"},
        {"fuzzy, wrong name", {K_TLS_VERIFY_FUZZY, "server.pem", "wrong.example", nullptr}, false, "hostname mismatch"},
        {"cert, wrong name is fine", {K_TLS_VERIFY_CERT, "server.pem", "wrong.example", nullptr}, true, nullptr},
        {"cert, wrong CA", {K_TLS_VERIFY_CERT, "other.pem", "localhost", nullptr}, false, "certificate verify failed"},
        {"cert, system store only", {K_TLS_VERIFY_CERT, nullptr, "localhost", nullptr}, false, "certificate verify failed"},
        {"none", {K_TLS_VERIFY_NONE, nullptr, "localhost", nullptr}, true, nullptr},
    };
    Loop l;
    // One server serves all rows, so a refused handshake must also leave the listener able to
    // accept the next client.
    TlsServer server;
    server.start(l.loop);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Peer client;
        connect_client(l.loop, server.port, c.spec, &client);
        if (c.ok) {
            EXPECT_EQ("ECHO:hello", client.text());
            EXPECT_EQ(K_IO_EVENT_CONNECTED, client.events.front());
            EXPECT_STREQ("TLSv1.3", K_io_tls_protocol(client.io));
            EXPECT_NE(nullptr, K_io_tls_cipher(client.io));
        } else {
            EXPECT_EQ(K_IO_EVENT_ERROR, client.last_event());
            EXPECT_FALSE(client.saw(K_IO_EVENT_CONNECTED));
            EXPECT_TRUE(contains(client.error, "TLS handshake failed")) << client.error;
            EXPECT_TRUE(contains(client.error, c.error)) << client.error;
            // The protocol stays null when the handshake failed, even though a TCP connection
            // existed.
            EXPECT_EQ(nullptr, K_io_tls_protocol(client.io));
        }
        K_io_destroy(client.io);
    }
    // The server side saw the good handshakes with their facts.
    ASSERT_TRUE(run_until(l.loop, [&] { return server.count() == std::size(cases); }));
    TlsServer::Conn &first = *server.conns[0];
    EXPECT_EQ("TLSv1.3", first.protocol);
    EXPECT_FALSE(first.cipher.empty());
    EXPECT_EQ(0, first.reused);
    EXPECT_EQ("hello", first.text());
}

TEST(kstd_tls_conn, client_certificate_required_with_a_ca_dir)
{
    const struct {
        const char *what;
        const char *cert;
        bool ok;
    } cases[] = {
        {"no client certificate", nullptr, false},
        {"trusted client certificate", "client", true},
        {"untrusted client certificate", "other", false},
    };
    Loop l;
    TlsServer server;
    server.start(l.loop, Certs::path("cadir").c_str());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Peer client;
        connect_client(l.loop, server.port, ClientSpec{K_TLS_VERIFY_FULL, "server.pem", "localhost", c.cert}, &client);
        if (c.ok) {
            EXPECT_EQ("ECHO:hello", client.text());
        } else {
            // TLS 1.3 lets the client finish first; the server's alert ends it.
            ASSERT_TRUE(run_until(l.loop, [&] { return client.ended.load() > 0; }));
            EXPECT_NE("ECHO:hello", client.text());
            TlsServer::Conn *conn = nullptr;
            // The server may learn of the failure later than the client, so its side is awaited
            // separately. back() is this round's connection because the list is emptied after each
            // round.
            ASSERT_TRUE(run_until(l.loop, [&] {
                std::lock_guard<std::mutex> lock(server.mutex);
                conn = server.conns.empty() ? nullptr : server.conns.back().get();
                return conn && conn->ended.load() > 0;
            }));
            EXPECT_EQ(K_IO_EVENT_ERROR, conn->last_event());
            EXPECT_TRUE(contains(conn->error, "TLS handshake failed")) << conn->error;
        }
        K_io_destroy(client.io);
        std::lock_guard<std::mutex> lock(server.mutex);
        for (auto &conn : server.conns) {
            K_io_destroy(conn->io);
            conn->io = nullptr;
        }
        // Without this the next round could find the ended connection of the previous one and pass
        // its wait too early.
        server.conns.clear();
    }
}

TEST(kstd_tls_conn, plain_text_to_a_tls_server_fails_with_a_readable_error)
{
    Loop l;
    TlsServer server;
    server.start(l.loop);
    Peer client;
    ASSERT_EQ(K_OK, K_io_net_client_create(&client.io, nullptr, "127.0.0.1", static_cast<uint32_t>(server.port), K_NET_IPV4));
    // No TLS is added to this io, so the 18 bytes go out as they are, and the server reads them
    // where it expects a TLS record.
    K_io_write(client.io, "GET / HTTP/1.0\r\n\r\n", 18, nullptr);
    ASSERT_EQ(K_OK, K_event_io_add(l.loop, client.io, Peer::dispatch, &client));
    // count() is tested first, so conns[0] is not touched while the list is empty.
    ASSERT_TRUE(run_until(l.loop, [&] { return server.count() == 1 && server.conns[0]->ended.load() > 0; }));
    EXPECT_EQ(K_IO_EVENT_ERROR, server.conns[0]->last_event());
    EXPECT_TRUE(contains(server.conns[0]->error, "TLS handshake failed")) << server.conns[0]->error;
    K_io_destroy(client.io);
}

TEST(kstd_tls_conn, our_server_with_openssl_s_client)
{
    Loop l;
    TlsServer server;
    server.close_after_answer = true;
    server.start(l.loop);
    std::string out;
    std::atomic<bool> done{false};
    // run_command blocks until openssl ends, and openssl needs this server to answer. The tool
    // therefore runs in a thread while the test thread keeps the loop going; out is read only
    // after the join.
    std::thread tool([&] {
        // -ign_eof keeps s_client open after echo's input ends, so it sees the answer and stops
        // when the server closes, which is what close_after_answer is for. The tool's own limit of
        // 60 s is shorter than the 90 given to run_until.
        out = run_command("echo hello | timeout 60 openssl s_client -connect 127.0.0.1:" + std::to_string(server.port) +
                          " -CAfile '" + Certs::path("server.pem") +
                          "' -verify_return_error -verify_hostname localhost -servername localhost -ign_eof");
        done = true;
    });
    ASSERT_TRUE(run_until(l.loop, [&] { return done.load(); }, 90));
    tool.join();
    EXPECT_TRUE(contains(out, "ECHO:hello")) << out;
    EXPECT_TRUE(contains(out, "Verify return code: 0 (ok)")) << out;
    ASSERT_EQ(1u, server.count());
    EXPECT_EQ("hello\n", server.conns[0]->text());
    EXPECT_EQ(0, server.conns[0]->reused);

    // Sessions are resumed: s_client reconnects five times with its session.
    done = false;
    // In TLS 1.2 the session is complete with the handshake, whereas TLS 1.3 sends its tickets
    // afterwards, so a reconnect at once can resume only the former. Empty input lets s_client
    // finish without sending data.
    std::thread again([&] {
        out = run_command("timeout 60 openssl s_client -connect 127.0.0.1:" + std::to_string(server.port) +
                          " -tls1_2 -reconnect -CAfile '" + Certs::path("server.pem") + "' < /dev/null");
        done = true;
    });
    ASSERT_TRUE(run_until(l.loop, [&] { return done.load(); }, 90));
    again.join();
    ASSERT_TRUE(run_until(l.loop, [&] {
        std::lock_guard<std::mutex> lock(server.mutex);
        // One connection from the first run, one from the second and its five reconnects make 7.
        // All must have ended before their facts are read.
        if (server.conns.size() < 7)
            return false;
        for (auto &c : server.conns)
            if (c->ended.load() == 0)
                return false;
        return true;
    }));
    int reused = 0;
    std::string facts;
    for (auto &c : server.conns) {
        // Compares with 1 because the field is -1 for a connection that never finished its
        // handshake.
        reused += c->reused == 1;
        facts += c->protocol + "/" + std::to_string(c->reused) + "/" + c->error + " ";
    }
    EXPECT_GE(reused, 1) << facts << out;
    // conns[1] is the first connection of the second run, which asked for TLS 1.2.
    EXPECT_EQ("TLSv1.2", server.conns[1]->protocol) << facts;
}

TEST(kstd_tls_conn, our_client_with_openssl_s_server)
{
    // A port free a moment ago may be taken by another test before s_server
    // binds it: then s_server ends, and another port is tried.
    int port = 0;
    FILE *f = nullptr;
    char line[512];
    std::string said;
    for (int attempt = 0; attempt < 20 && !f; attempt++) {
        K_io_t *probe = nullptr;
        // Port 0 lets the system pick a free port. The probe is destroyed before s_server starts,
        // as both cannot listen on it.
        ASSERT_EQ(K_OK, K_io_net_server_create(&probe, "127.0.0.1", 0, K_NET_IPV4));
        port = K_io_local_port(probe);
        K_io_destroy(probe);
        // -naccept 1 makes s_server exit after one connection, and -rev sends each line back
        // reversed.
        std::string cmd = "timeout 60 openssl s_server -accept 127.0.0.1:" + std::to_string(port) + " -cert '" +
                          Certs::path("server.pem") + "' -key '" + Certs::path("server.key") + "' -naccept 1 -rev 2>&1";
        f = ::popen(cmd.c_str(), "r");
        ASSERT_NE(nullptr, f);
        bool ready = false;
        said.clear();
        // Blocks until s_server says it accepts connections. If it could not bind, it exits, fgets
        // meets the end of the output and ready stays false.
        while (!ready && std::fgets(line, sizeof line, f)) {
            said += line;
            ready = contains(line, "ACCEPT");
        }
        if (!ready) {
            ::pclose(f);
            f = nullptr;
        }
    }
    ASSERT_NE(nullptr, f) << said;
    Loop l;
    Peer client;
    K_tls_ctx_t *ctx = nullptr;
    ASSERT_EQ(K_OK, K_tls_client_ctx_create(&ctx, K_TLS_VERIFY_FULL));
    ASSERT_EQ(K_OK, K_tls_ctx_set_ca_file(ctx, Certs::path("server.pem").c_str()));
    // s_server listens on the IPv4 loopback address only, so the lookup of localhost is limited to
    // IPv4.
    ASSERT_EQ(K_OK, K_io_net_client_create(&client.io, nullptr, "localhost", static_cast<uint32_t>(port), K_NET_IPV4));
    ASSERT_EQ(K_OK, K_io_add_tls_client(client.io, ctx, "localhost"));
    K_tls_ctx_destroy(ctx);
    ASSERT_EQ(K_OK, K_event_io_add(l.loop, client.io, Peer::dispatch, &client));
    ASSERT_TRUE(run_until(l.loop, [&] { return client.connected.load() > 0 || client.ended.load() > 0; }));
    ASSERT_EQ(1, client.connected.load()) << client.error;
    // -rev works line by line, so the answer "olleh" comes only after the newline.
    K_io_write(client.io, "hello\n", 6, nullptr);
    ASSERT_TRUE(run_until(l.loop, [&] { return contains(client.text(), "olleh") || client.ended.load() > 0; }));
    EXPECT_TRUE(contains(client.text(), "olleh")) << client.text();
    K_io_disconnect(client.io);
    ASSERT_TRUE(run_until(l.loop, [&] { return client.ended.load() > 0; }));
    EXPECT_EQ(K_IO_EVENT_DISCONNECTED, client.last_event());
    K_io_destroy(client.io);
    // Reads on until s_server has closed its output, so that it is not stopped by a full or closed
    // pipe before pclose collects it.
    while (std::fgets(line, sizeof line, f)) {
    }
    ::pclose(f);
}

TEST(kstd_tls_conn, accepted_tls_connection_moves_to_another_loop_thread)
{
    // The server and the later owner of the connection each have a loop thread of their own; the
    // client's loop is pumped by the test thread.
    LoopThread serverLoop, deviceLoop;
    TlsServer server;
    serverLoop.call([&] { server.start(serverLoop.loop()); });
    Loop l;
    Peer client;
    connect_client(l.loop, server.port, ClientSpec{K_TLS_VERIFY_FULL, "server.pem", "localhost", nullptr}, &client);
    ASSERT_EQ("ECHO:hello", client.text());
    TlsServer::Conn *conn = server.conns[0].get();
    // Handed over from a third thread while the client keeps writing.
    std::string data = pattern(200000, 9);
    // 100000 bytes are written before the move and 100000 after it, so data is under way on both
    // sides of the handover.
    K_io_write(client.io, data.data(), data.size() / 2, nullptr);
    ASSERT_EQ(K_OK, K_event_io_remove(conn->io));
    // The callback and its argument stay the same, so the new loop appends to the same text as the
    // old one. Removal comes first, so one loop at a time has the io.
    ASSERT_EQ(K_OK, K_event_io_add(deviceLoop.loop(), conn->io, TlsServer::on_conn, conn));
    K_io_write(client.io, data.data() + data.size() / 2, data.size() - data.size() / 2, nullptr);
    // The 5 bytes of the first "hello" are still in the text: 200005 bytes are expected in all.
    ASSERT_TRUE(run_until(l.loop, [&] { return conn->received_size() >= 5 + data.size(); }));
    EXPECT_TRUE(conn->text() == "hello" + data);
    EXPECT_EQ(2, conn->connected.load()); // reported again by the new loop
    // Run through the loop that now owns the connection, not from the test thread.
    deviceLoop.call([&] { K_io_disconnect(conn->io); });
    ASSERT_TRUE(run_until(l.loop, [&] { return client.ended.load() > 0; }));
    EXPECT_EQ(K_IO_EVENT_DISCONNECTED, client.last_event());
    K_io_destroy(client.io);
    // Both threads stop before the TlsServer is destroyed, so no callback can run while its
    // destructor frees the connections.
    serverLoop.stop();
    deviceLoop.stop();
}

// The byte at offset k of a long stream, to check it as it arrives.
uint8_t stream_byte(uint64_t k)
{
    // The value depends on the offset, so a lost, doubled or swapped piece shows up as wrong
    // bytes. Offsets 0, 1 and 2 give 0, 239 and 222.
    return static_cast<uint8_t>((k * 2654435761u) >> 11);
}

// Reads what arrives and compares it with the stream; remembers the end.
struct StreamReader {
    // The count of bytes received is also the offset of the next one expected, so the check
    // carries on across reads of any size.
    uint64_t got = 0;
    uint64_t wrong = 0;
    int connected = 0;
    int ended = 0;
    std::string error;
    static void dispatch(K_io_t *io, int event, void *arg)
    {
        auto *r = static_cast<StreamReader *>(arg);
        if (event == K_IO_EVENT_CONNECTED)
            ++r->connected;
        if (event == K_IO_EVENT_READ) {
            uint8_t buf[65536];
            size_t n = 0;
            while (K_io_read(io, buf, sizeof buf, &n) == K_OK)
                for (size_t i = 0; i < n; ++i, ++r->got)
                    r->wrong += buf[i] != stream_byte(r->got);
        }
        if (event == K_IO_EVENT_DISCONNECTED || event == K_IO_EVENT_ERROR) {
            char text[256];
            K_io_get_error(io, text, sizeof text);
            r->error = text;
            ++r->ended;
        }
    }
};

// A writer whose peer does not read: past the io's output limit a write is
// refused whole (before the handshake too, where TLS holds it), the
// connection stays up and every byte taken arrives intact.
TEST(kstd_tls_conn, output_limit_is_kept_and_the_stream_stays_intact)
{
    for (bool after_handshake : {false, true}) {
        SCOPED_TRACE(after_handshake ? "after the handshake" : "before the handshake");
        Loop l;
        TlsPair p;
        StreamReader ra, rb;
        if (after_handshake) {
            ASSERT_EQ(K_OK, K_event_io_add(l.loop, p.a, StreamReader::dispatch, &ra));
            ASSERT_EQ(K_OK, K_event_io_add(l.loop, p.b, StreamReader::dispatch, &rb));
            ASSERT_TRUE(run_until(l.loop, [&] { return ra.connected && rb.connected; }));
        }
        // The loop does not run meanwhile: nothing is read at the far end.
        uint64_t taken = 0;
        int rc = K_OK;
        // At most 80 chunks of 1 MiB are offered, so the output limit has to be met within 80 MiB
        // for the test to pass.
        std::vector<uint8_t> chunk(1 << 20);
        for (int i = 0; i < 80 && rc == K_OK; ++i) {
            // Filled from the offset already taken, so the accepted chunks form one unbroken
            // stream.
            for (size_t k = 0; k < chunk.size(); ++k)
                chunk[k] = stream_byte(taken + k);
            size_t n = 0;
            rc = K_io_write(p.b, chunk.data(), chunk.size(), &n);
            // n starts at 0, so a refused write that stores no count adds nothing to the total.
            taken += n;
        }
        EXPECT_EQ(K_ENOMEM, rc);
        // The limit need not be reached exactly, since whole chunks are refused; at least half of
        // it must have been usable.
        EXPECT_LE(taken, K_IO_OUTPUT_LIMIT);
        EXPECT_GE(taken, K_IO_OUTPUT_LIMIT / 2);
        EXPECT_TRUE(K_io_is_connected(p.b));
        // In this case the handshake starts only now, with all the data already waiting behind it.
        if (!after_handshake) {
            ASSERT_EQ(K_OK, K_event_io_add(l.loop, p.a, StreamReader::dispatch, &ra));
            ASSERT_EQ(K_OK, K_event_io_add(l.loop, p.b, StreamReader::dispatch, &rb));
        }
        ASSERT_TRUE(run_until(l.loop, [&] { return ra.got >= taken || ra.ended || rb.ended; }, 120));
        EXPECT_EQ(0, ra.ended) << ra.error;
        EXPECT_EQ(0, rb.ended) << rb.error;
        EXPECT_EQ(taken, ra.got);
        EXPECT_EQ(0u, ra.wrong);
    }
}

// Our own disconnect before the handshake is done (the TCP connect still
// going on, or the handshake) is an orderly end, not a handshake failure
// blamed on the peer.
TEST(kstd_tls_conn, disconnect_before_the_handshake_is_done_reports_disconnected)
{
    for (bool tcp_connected : {false, true}) {
        SCOPED_TRACE(tcp_connected ? "during the handshake" : "while connecting");
        Loop l;
        TlsPair p;
        Peer peer;
        // The other end is never added to a loop, so this side waits in its handshake for as long
        // as the test likes.
        K_io_t *io = p.a; // the server, whose client never starts
        if (!tcp_connected) {
            K_tls_ctx_t *ctx = nullptr;
            ASSERT_EQ(K_OK, K_tls_client_ctx_create(&ctx, K_TLS_VERIFY_NONE));
            // The loop does not run between adding this io and the disconnect, so the result of
            // the connect, whatever it is, has not been handled yet.
            ASSERT_EQ(K_OK, K_io_net_client_create(&io, nullptr, "127.0.0.1", 9, K_NET_IPV4));
            ASSERT_EQ(K_OK, K_io_add_tls_client(io, ctx, "localhost"));
            K_tls_ctx_destroy(ctx);
        }
        ASSERT_EQ(K_OK, K_event_io_add(l.loop, io, Peer::dispatch, &peer));
        // A few rounds let the server side enter its handshake before the disconnect.
        if (tcp_connected)
            for (int i = 0; i < 5; ++i)
                K_event_run_once(l.loop, 2);
        ASSERT_EQ(K_OK, K_io_disconnect(io));
        ASSERT_TRUE(run_until(l.loop, [&] { return peer.ended.load() > 0; }));
        EXPECT_EQ(K_IO_EVENT_DISCONNECTED, peer.last_event()) << peer.error;
        EXPECT_FALSE(peer.saw(K_IO_EVENT_CONNECTED));
        // Only the io created here is freed by hand; p.a belongs to the TlsPair, which destroys it
        // itself.
        if (!tcp_connected)
            K_io_destroy(io);
    }
}

}  // namespace
