// The IP server with simulated devices connecting in, plain and over TLS
// (certificates made by the openssl tool): registration by the serial
// number the device reports, lending the connection to a caller's IPCLIENT
// device and getting it back, waiting callers, the heartbeat, devices that
// connect again, connections that never register, and an IPCLIENT device's
// reboot.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "sim_fixture.h"

namespace kdtest {
namespace {

using kdsim::Script;
namespace match = kdsim::match;
namespace fs = std::filesystem;

// Keys and certificates made by the openssl tool: a self-signed server
// certificate for localhost, and a CA (in a hashed directory) with a client
// certificate it signed.
struct pki {
    fs::path dir;
    std::string server_key, server_cert, ca_dir, client_key, client_cert;
    bool ok = false;

    pki()
    {
        dir = fs::temp_directory_path() / ("kd-ipserver-" + std::to_string(::getpid()));
        fs::create_directories(dir / "ca");
        server_key = (dir / "server.key").string();
        server_cert = (dir / "server.pem").string();
        ca_dir = (dir / "ca").string();
        client_key = (dir / "client.key").string();
        client_cert = (dir / "client.pem").string();
        const std::string d = "'" + dir.string() + "'";
        const std::string cmd =
            "cd " + d + " && "
            "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost"
            " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout server.key -out server.pem && "
            "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=Test-CA -keyout ca.key -out ca/ca.pem && "
            "openssl req -newkey rsa:2048 -nodes -subj /CN=device -keyout client.key -out client.csr && "
            "openssl x509 -req -in client.csr -CA ca/ca.pem -CAkey ca.key -CAcreateserial -days 2 -out client.pem && "
            "openssl rehash ca";
        ok = std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()) == 0;
    }
    ~pki()
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

class IpServer : public SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        with_defaults([](device_defaults &d) {
            // The server's open asks the device for its serial number; the
            // heartbeat expects an answer.
            d.slots[SLOT_OPEN_IPCLIENT] = script({start_timeout(5000), send_msg("SN?"), await_msg("SN=", "serialnum")});
            d.slots[SLOT_HEARTBEAT] = script({start_timeout(1000), send_msg("HB"), await_msg("HB-OK")});
        });
        char msg[128] = "";
        ASSERT_EQ(ipserver_start(KD_DEV_INGENICO_RBA, 0, 4, nullptr, nullptr, nullptr, false, msg, sizeof msg, true,
                                 &server_port),
                  1)
            << msg;
    }
    void TearDown() override
    {
        conn_ipclient_test_set_wait(0);
        SimTest::TearDown();
    }

    // A device connecting in that reports serial and answers the heartbeat
    // and PING (with "PONG-" and its name).
    std::unique_ptr<kdsim::Sim> device_in(const std::string &serial, const std::string &name = "",
                                          const kdsim::TlsOptions &tls = {}, int port = 0)
    {
        kdsim::ConnectOptions o;
        o.port = static_cast<uint16_t>(port ? port : server_port);
        o.tls = tls;
        o.connect_now = false;
        auto sim = kdsim::Sim::connect_in(o);
        sim->set_auto_ack(true);
        sim->on(match::frame("SN?"), Script().frame("SN=" + serial));
        sim->on(match::frame("HB"), Script().frame("HB-OK"));
        sim->on(match::frame("PING"), Script().frame("PONG-" + (name.empty() ? serial : name)));
        return sim;
    }

    // Connects the device in and waits for its registration.
    bool registers(kdsim::Sim &sim)
    {
        const uint64_t before = ipserver_test_registrations();
        sim.come_back();
        return run_until([&] { return ipserver_test_registrations() > before; });
    }

    KD_t *client(const std::string &serial)
    {
        KD_t *dev = make(KD_CONN_IPCLIENT, serial);
        if (dev)
            KD_dev_logging_enable_buffer(dev, 0x7F, 0, 0);
        return dev;
    }

    // PING through the device's connection: who answered.
    std::string ping(KD_t *dev)
    {
        cb_rec rec;
        of(dev).slots[SLOT_INFO] = script({send_msg("PING"), await_msg("PONG-", "who")});
        if (KD_dev_info(dev, cb_rec::cb, &rec) != KD_RESULT_SUCCESS)
            return "<refused>";
        if (!run_until([&] { return rec.calls > 0; }))
            return "<no answer>";
        return rec.result == KD_RESULT_SUCCESS ? rec.get("who") : KD_result_to_str(rec.result);
    }

    bool close(KD_t *dev)
    {
        cb_rec rec;
        return KD_close(dev, cb_rec::cb, &rec) == 1 && run_until([&] { return rec.calls > 0; });
    }

    int server_port = 0;
};

TEST_F(IpServer, StartRefusals)
{
    struct start_case {
        const char *name;
        KD_dev_type_t type;
        uint32_t port;
        bool tls;
        const char *key, *cert;
        const char *message;
    };
    const start_case cases[] = {
        {"augusta", KD_DEV_IDTECH_AUGUSTA, 7001, false, "", "", "idtech_augusta does not support IP Client connections"},
        {"xpi", KD_DEV_VERIFONE_VX, 7001, false, "", "", "verifone_vx does not support IP Client connections"},
        {"no key", KD_DEV_INGENICO_RBA, 7001, true, "", "c.pem", "Key cannot be empty"},
        {"no key before the type", KD_DEV_IDTECH_AUGUSTA, 7001, true, "", "c.pem", "Key cannot be empty"},
        {"no cert", KD_DEV_INGENICO_RBA, 7001, true, "k.pem", "", "Cert cannot be empty"},
        {"port 0", KD_DEV_INGENICO_RBA, 0, false, "", "", "Port must be between 1 and 65535"},
        {"port 70000", KD_DEV_INGENICO_RBA, 70000, false, "", "", "Port must be between 1 and 65535"},
    };
    for (const start_case &c : cases) {
        char msg[128] = "";
        const int rc = c.tls ? KD_ipserver_tls_start(c.type, c.port, 1, c.key, c.cert, "", msg, sizeof msg)
                             : KD_ipserver_start(c.type, c.port, 1, msg, sizeof msg);
        EXPECT_EQ(rc, 0) << c.name;
        EXPECT_STREQ(msg, c.message) << c.name;
    }
    // A tiny buffer gets the text cut, no buffer none at all.
    char tiny[8];
    EXPECT_EQ(KD_ipserver_start(KD_DEV_IDTECH_AUGUSTA, 7001, 1, tiny, sizeof tiny), 0);
    EXPECT_STREQ(tiny, "idtech_");
    EXPECT_EQ(KD_ipserver_start(KD_DEV_IDTECH_AUGUSTA, 7001, 1, nullptr, 0), 0);

    // The port in use: bind failure; and a free port through the public call.
    char msg[128] = "";
    EXPECT_EQ(KD_ipserver_start(KD_DEV_INGENICO_RBA, static_cast<uint32_t>(server_port), 4, msg, sizeof msg), 0);
    EXPECT_STREQ(msg, "Failed to bind to network");
    // A port free when probed may be taken by another program before the
    // server binds it: then another one, a few times.
    int free_port = 0;
    int started = 0;
    for (int attempt = 0; attempt < 5 && !started; attempt++) {
        K_io_t *probe = nullptr;
        ASSERT_EQ(K_io_net_server_create(&probe, "127.0.0.1", 0, K_NET_IPV4), K_OK);
        free_port = K_io_local_port(probe);
        K_io_destroy(probe);
        started = KD_ipserver_start(KD_DEV_INGENICO_RBA, static_cast<uint32_t>(free_port), 4, msg, sizeof msg);
        if (!started && std::string(msg) != "Failed to bind to network")
            break;
    }
    EXPECT_EQ(started, 1) << msg;
    auto sim = device_in("S-PUBLIC", "", {}, free_port);
    EXPECT_TRUE(registers(*sim));

    // Files that hold no key.
    EXPECT_EQ(ipserver_start(KD_DEV_INGENICO_RBA, 0, 4, "/nonexistent/k.pem", "/nonexistent/c.pem", "", true, msg,
                             sizeof msg, true, nullptr),
              0);
    EXPECT_STREQ(msg, "Could not load cert and key files");
}

TEST_F(IpServer, LendsTheConnectionOneCallerAtATime)
{
    auto sim = device_in("S-LEND");
    ASSERT_TRUE(registers(*sim));
    KD_t *a = client("S-LEND");
    ASSERT_EQ(open_result(a), KD_RESULT_SUCCESS);
    EXPECT_EQ(ping(a), "S-LEND");

    // A second caller waits until the first closes.
    KD_t *b = client("S-LEND");
    cb_rec opened;
    char msg[64];
    ASSERT_EQ(KD_open(b, cb_rec::cb, &opened, msg, sizeof msg), KD_RESULT_SUCCESS);
    EXPECT_EQ(KD_open(b, cb_rec::cb, &opened, msg, sizeof msg), KD_RESULT_OPRUNNING);
    EXPECT_STREQ(msg, "Device is opening by another caller");
    pump(200);
    EXPECT_EQ(opened.calls, 0);
    ASSERT_TRUE(close(a));
    ASSERT_TRUE(run_until([&] { return opened.calls > 0; }));
    EXPECT_EQ(opened.result, KD_RESULT_SUCCESS);
    EXPECT_EQ(ping(b), "S-LEND");

    // Back with the server, the connection gets its heartbeat again.
    ASSERT_TRUE(close(b));
    sim->clear_records();
    ipserver_test_heartbeat_now();
    EXPECT_TRUE(sim_got(*sim, match::frame("HB"))) << sim->transcript();
    EXPECT_EQ(sim->count(kdsim::Counter::disconnects), 0u);
    // And the first caller can have it again.
    ASSERT_EQ(open_result(a), KD_RESULT_SUCCESS);
    EXPECT_EQ(ping(a), "S-LEND");
}

// A caller gives up while the connection is on its way to it (the server's
// thread detaching it, or handed over and not yet taken): the connection
// goes back to the server and the next caller gets it.
// A caller whose open waits for a connection that another caller holds
// waits no longer than the limit, and KD_cancel ends the wait at once;
// neither takes the connection away from its holder later.
TEST_F(IpServer, WaitForAConnectionHeldElsewhereIsLimitedAndCancelable)
{
    conn_ipclient_test_set_wait(200);
    auto sim = device_in("S-HELD");
    ASSERT_TRUE(registers(*sim));
    KD_t *holder = client("S-HELD");
    ASSERT_EQ(open_result(holder), KD_RESULT_SUCCESS);

    KD_t *waiter = client("S-HELD");
    cb_rec timed_out;
    char msg[64];
    ASSERT_EQ(KD_open(waiter, cb_rec::cb, &timed_out, msg, sizeof msg), KD_RESULT_SUCCESS);
    ASSERT_TRUE(run_until([&] { return timed_out.calls > 0; }));
    EXPECT_EQ(timed_out.result, KD_RESULT_TIMEOUT);
    EXPECT_EQ(timed_out.get("error"), "Device connection is in use elsewhere");
    EXPECT_EQ(waiter->op_running, 0u);

    conn_ipclient_test_set_wait(60000);
    cb_rec canceled;
    ASSERT_EQ(KD_open(waiter, cb_rec::cb, &canceled, msg, sizeof msg), KD_RESULT_SUCCESS);
    settle();
    EXPECT_EQ(KD_cancel(waiter), KD_RESULT_SUCCESS);
    ASSERT_TRUE(run_until([&] { return canceled.calls > 0; }));
    EXPECT_EQ(canceled.result, KD_RESULT_CANCEL);
    EXPECT_EQ(canceled.get("error"), "Cancel");
    EXPECT_EQ(KD_cancel(waiter), KD_RESULT_INVALIDUSE);

    // The holder still has it; once it lets go, the next open gets it.
    EXPECT_EQ(ping(holder), "S-HELD");
    ASSERT_TRUE(close(holder));
    ASSERT_EQ(open_result(waiter), KD_RESULT_SUCCESS);
    EXPECT_EQ(ping(waiter), "S-HELD");
    EXPECT_EQ(timed_out.calls, 1);
    EXPECT_EQ(canceled.calls, 1);
}

// A reboot cycle whose reconnect waits for a connection that another caller
// took meanwhile ends with its reconnect timeout, or CANCEL when canceled.
TEST_F(IpServer, IpclientRebootWaitingForAConnectionHeldElsewhere)
{
    struct reboot_case {
        const char *name;
        bool cancel;
        KD_result_t result;
        const char *error;
    };
    const reboot_case cases[] = {
        {"time-out", false, KD_RESULT_TIMEOUT, "Reconnect timeout: Device connection is in use elsewhere"},
        {"cancel", true, KD_RESULT_CANCEL, "Reboot canceled"},
    };
    for (const reboot_case &c : cases) {
        conn_ipclient_test_set_wait(c.cancel ? 60000 : 200);
        const std::string serial = std::string("S-RB-") + (c.cancel ? "C" : "T");
        auto sim = device_in(serial);
        ASSERT_TRUE(registers(*sim)) << c.name;
        KD_t *dev = client(serial);
        ASSERT_EQ(open_result(dev), KD_RESULT_SUCCESS) << c.name;
        // The first attempt waits for the test.
        dev->reconnect_interval = 600000;
        cb_rec rec;
        ASSERT_EQ(KD_dev_reboot(dev, cb_rec::cb, &rec), KD_RESULT_SUCCESS) << c.name;
        ASSERT_TRUE(sim_count(*sim, kdsim::Counter::disconnects, 1)) << c.name;
        ASSERT_TRUE(run_until([&] { return K_event_timer_get_status(dev->reconnect_timer) != 0; })) << c.name;
        // The device comes back and another caller takes it first.
        ASSERT_TRUE(registers(*sim)) << c.name;
        KD_t *other = client(serial);
        ASSERT_EQ(open_result(other), KD_RESULT_SUCCESS) << c.name;
        K_event_timer_reset(dev->reconnect_timer, 1);
        ASSERT_TRUE(run_until([&] { return conn_ipclient_waiting(dev); })) << c.name;
        if (c.cancel) {
            EXPECT_EQ(KD_cancel(dev), KD_RESULT_SUCCESS) << c.name;
        }
        ASSERT_TRUE(run_until([&] { return rec.calls > 0; })) << c.name;
        EXPECT_EQ(rec.result, c.result) << c.name;
        EXPECT_EQ(rec.get("error"), c.error) << c.name;
        EXPECT_EQ(dev->op_running, 0u) << c.name;
        EXPECT_EQ(ping(other), serial) << c.name;
    }
}

TEST_F(IpServer, CallerGivingUpDuringTheHandOverLosesNothing)
{
    auto sim = device_in("S-GIVEUP");
    ASSERT_TRUE(registers(*sim));
    const struct {
        const char *name;
        bool wait_for_server; // let the server's thread hand it over first
        int how;              // 0 close, 1 destroy without callback, 2 destroy with callback
    } cases[] = {
        {"close at once", false, 0},           {"destroy at once", false, 1},
        {"destroy with callback at once", false, 2}, {"close once handed", true, 0},
        {"destroy once handed", true, 1},      {"destroy with callback once handed", true, 2},
    };
    for (const auto &c : cases) {
        KD_t *dev = client("S-GIVEUP");
        cb_rec opened;
        cb_rec ended;
        in_loop([&] {
            ASSERT_EQ(KD_open(dev, cb_rec::cb, &opened, nullptr, 0), KD_RESULT_SUCCESS) << c.name;
            if (c.wait_for_server)
                // Gives the server thread time to hand it over; either way
                // the outcome must be the same. This loop does not run meanwhile.
                std::this_thread::sleep_for(100ms);
            if (c.how == 0) {
                EXPECT_EQ(KD_close(dev, cb_rec::cb, &ended), 1) << c.name;
            } else {
                EXPECT_EQ(KD_destroy(dev, c.how == 2 ? cb_rec::cb : nullptr, &ended), 1) << c.name;
                forget(dev);
            }
        });
        if (c.how != 1) {
            ASSERT_TRUE(run_until([&] { return ended.calls > 0; })) << c.name;
        }
        pump(50);
        EXPECT_EQ(opened.calls, 0) << c.name;
        KD_t *next = client("S-GIVEUP");
        EXPECT_EQ(open_result(next), KD_RESULT_SUCCESS) << c.name;
        EXPECT_EQ(ping(next), "S-GIVEUP") << c.name;
        EXPECT_TRUE(close(next)) << c.name;
    }
    EXPECT_EQ(sim->count(kdsim::Counter::disconnects), 0u);
}

TEST_F(IpServer, UnknownSerialIsNotConnected)
{
    KD_t *dev = client("S-NOBODY");
    cb_rec rec;
    char msg[128] = "";
    EXPECT_EQ(KD_open(dev, cb_rec::cb, &rec, msg, sizeof msg), KD_RESULT_GENERICFAIL);
    EXPECT_STREQ(msg, "Device failed to open connection: Client not connected");
    EXPECT_TRUE(has(take_log(dev), "KD OPEN: Device connection create FAIL: Client not connected"));
    pump(50);
    EXPECT_EQ(rec.calls, 0);
}

TEST_F(IpServer, FailedHeartbeatRemovesTheClient)
{
    auto sim = device_in("S-HB");
    ASSERT_TRUE(registers(*sim));
    sim->clear_rules(); // no more answers (ACKs still go out)
    ipserver_test_heartbeat_now();
    ASSERT_TRUE(sim_count(*sim, kdsim::Counter::disconnects, 1)) << sim->transcript();
    ASSERT_TRUE(run_until([&] { return ipserver_test_registered(KD_DEV_INGENICO_RBA) == 0; }));
    KD_t *dev = client("S-HB");
    cb_rec rec;
    char msg[128] = "";
    EXPECT_EQ(KD_open(dev, cb_rec::cb, &rec, msg, sizeof msg), KD_RESULT_GENERICFAIL);
    EXPECT_TRUE(has(take_log(dev), "Client not connected"));
}

TEST_F(IpServer, ShortHeartbeatInterval)
{
    auto sim = device_in("S-TICK");
    ASSERT_TRUE(registers(*sim));
    ipserver_test_set_heartbeat(50);
    const bool beats = run_until([&] {
        size_t n = 0;
        for (const kdsim::Unit &u : sim->received())
            n += u.kind == kdsim::Unit::Kind::frame && u.text() == "HB";
        return n >= 3;
    });
    ipserver_test_set_heartbeat(30000);
    EXPECT_TRUE(beats) << sim->transcript();
    EXPECT_EQ(sim->count(kdsim::Counter::disconnects), 0u);
    KD_t *dev = client("S-TICK");
    ASSERT_EQ(open_result(dev), KD_RESULT_SUCCESS);
    EXPECT_EQ(ping(dev), "S-TICK");
}

TEST_F(IpServer, OpenDuringHeartbeatProceedsAfterIt)
{
    auto sim = device_in("S-SLOW");
    ASSERT_TRUE(registers(*sim));
    sim->clear_rules();
    sim->on(match::frame("HB"), Script().delay(300ms).frame("HB-OK"));
    sim->on(match::frame("PING"), Script().frame("PONG-S-SLOW"));
    ipserver_test_heartbeat_now();
    ASSERT_TRUE(sim_got(*sim, match::frame("HB")));
    KD_t *dev = client("S-SLOW");
    cb_rec rec;
    char msg[64];
    ASSERT_EQ(KD_open(dev, cb_rec::cb, &rec, msg, sizeof msg), KD_RESULT_SUCCESS);
    ASSERT_TRUE(run_until([&] { return rec.calls > 0; }));
    EXPECT_EQ(rec.result, KD_RESULT_SUCCESS);
    EXPECT_EQ(ping(dev), "S-SLOW");
    EXPECT_EQ(sim->count(kdsim::Counter::disconnects), 0u);
}

TEST_F(IpServer, ReconnectOfTheSameSerialReplacesTheIdleClient)
{
    auto first = device_in("S-TWICE", "first");
    ASSERT_TRUE(registers(*first));
    auto second = device_in("S-TWICE", "second");
    ASSERT_TRUE(registers(*second));
    // The older connection is of no use any more: it is closed.
    EXPECT_TRUE(sim_count(*first, kdsim::Counter::disconnects, 1));
    KD_t *dev = client("S-TWICE");
    ASSERT_EQ(open_result(dev), KD_RESULT_SUCCESS);
    EXPECT_EQ(ping(dev), "second");
}

TEST_F(IpServer, LentConnectionReplacedMeanwhileIsDestroyedOnRelease)
{
    auto first = device_in("S-SWAP", "first");
    ASSERT_TRUE(registers(*first));
    KD_t *a = client("S-SWAP");
    ASSERT_EQ(open_result(a), KD_RESULT_SUCCESS);
    auto second = device_in("S-SWAP", "second");
    ASSERT_TRUE(registers(*second));
    // The caller still holds the first connection.
    pump(100);
    EXPECT_EQ(first->count(kdsim::Counter::disconnects), 0u);
    EXPECT_EQ(ping(a), "first");
    ASSERT_TRUE(close(a));
    EXPECT_TRUE(sim_count(*first, kdsim::Counter::disconnects, 1));
    KD_t *b = client("S-SWAP");
    ASSERT_EQ(open_result(b), KD_RESULT_SUCCESS);
    EXPECT_EQ(ping(b), "second");
}

TEST_F(IpServer, ConnectionsThatNeverRegisterAreCapped)
{
    ASSERT_TRUE(run_until([] { return ipserver_test_pending(KD_DEV_INGENICO_RBA) == 0; }));
    ipserver_test_set_pending_limit(2);
    std::vector<std::unique_ptr<kdsim::Sim>> silent;
    for (int i = 0; i < 3; ++i) {
        kdsim::ConnectOptions o;
        o.port = static_cast<uint16_t>(server_port);
        silent.push_back(kdsim::Sim::connect_in(o));
    }
    const auto closed = [&] {
        size_t n = 0;
        for (auto &s : silent)
            n += s->count(kdsim::Counter::disconnects);
        return n;
    };
    const bool capped = run_until([&] { return closed() == 1 && ipserver_test_pending(KD_DEV_INGENICO_RBA) == 2; });
    ipserver_test_set_pending_limit(32);
    EXPECT_TRUE(capped) << closed() << " closed, " << ipserver_test_pending(KD_DEV_INGENICO_RBA) << " pending";
    pump(100);
    EXPECT_EQ(closed(), 1u);
}

TEST_F(IpServer, OverTls)
{
    pki certs;
    if (!certs.ok)
        GTEST_SKIP() << "the openssl tool could not make the certificates";
    int port = 0;
    char msg[256] = "";
    ASSERT_EQ(ipserver_start(KD_DEV_INGENICO_RBA, 0, 4, certs.server_key.c_str(), certs.server_cert.c_str(), "", true,
                             msg, sizeof msg, true, &port),
              1)
        << msg;
    kdsim::TlsOptions tls;
    tls.enabled = true;
    tls.ca_file = certs.server_cert;
    tls.server_name = "localhost";
    auto sim = device_in("S-TLS", "", tls, port);
    ASSERT_TRUE(registers(*sim)) << sim->transcript();
    KD_t *dev = client("S-TLS");
    ASSERT_EQ(open_result(dev), KD_RESULT_SUCCESS);
    EXPECT_EQ(ping(dev), "S-TLS");
}

TEST_F(IpServer, CaDirectoryRequiresClientCertificates)
{
    pki certs;
    if (!certs.ok)
        GTEST_SKIP() << "the openssl tool could not make the certificates";
    int port = 0;
    char msg[256] = "";
    EXPECT_EQ(ipserver_start(KD_DEV_INGENICO_RBA, 0, 4, certs.server_key.c_str(), certs.server_cert.c_str(),
                             "/nonexistent/ca-dir", true, msg, sizeof msg, true, nullptr),
              0);
    EXPECT_EQ(std::string(msg).rfind("Failed to set CA trust dir: ", 0), 0u) << msg;
    ASSERT_EQ(ipserver_start(KD_DEV_INGENICO_RBA, 0, 4, certs.server_key.c_str(), certs.server_cert.c_str(),
                             certs.ca_dir.c_str(), true, msg, sizeof msg, true, &port),
              1)
        << msg;
    kdsim::TlsOptions tls;
    tls.enabled = true;
    tls.ca_file = certs.server_cert;
    tls.server_name = "localhost";
    // Without a client certificate the device cannot register.
    auto stranger = device_in("S-STRANGER", "", tls, port);
    stranger->come_back();
    pump(500);
    EXPECT_FALSE(stranger->wait_received(match::frame("SN?"), 0ms)) << stranger->transcript();
    KD_t *dev = client("S-STRANGER");
    cb_rec rec;
    EXPECT_EQ(KD_open(dev, cb_rec::cb, &rec, msg, sizeof msg), KD_RESULT_GENERICFAIL);
    // With one from the CA it can.
    tls.cert_file = certs.client_cert;
    tls.key_file = certs.client_key;
    auto known = device_in("S-KNOWN", "", tls, port);
    ASSERT_TRUE(registers(*known)) << known->transcript();
    KD_t *ok = client("S-KNOWN");
    ASSERT_EQ(open_result(ok), KD_RESULT_SUCCESS);
    EXPECT_EQ(ping(ok), "S-KNOWN");
}

TEST_F(IpServer, IpclientRebootWaitsForTheDeviceToConnectAgain)
{
    auto sim = device_in("S-BOOT");
    ASSERT_TRUE(registers(*sim));
    KD_t *dev = client("S-BOOT");
    ASSERT_EQ(open_result(dev), KD_RESULT_SUCCESS);
    dev->reconnect_max = 1000;
    cb_rec rec;
    ASSERT_EQ(KD_dev_reboot(dev, cb_rec::cb, &rec), KD_RESULT_SUCCESS);
    ASSERT_TRUE(sim_count(*sim, kdsim::Counter::disconnects, 1));
    ASSERT_TRUE(run_until([&] { return dev->reconnect_count >= 2; }));
    EXPECT_EQ(rec.calls, 0);
    ASSERT_TRUE(registers(*sim));
    ASSERT_TRUE(run_until([&] { return rec.calls > 0; }));
    EXPECT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error");
    EXPECT_EQ(ping(dev), "S-BOOT");
}

TEST_F(IpServer, IpclientRebootGivesAFailedReopenBackToTheServer)
{
    with_defaults([](device_defaults &d) {
        d.slots[SLOT_OPEN_REBOOT] = script({start_timeout(300), send_msg("REOPEN"), await_msg("REOPEN-OK")});
    });
    auto sim = device_in("S-REOPEN");
    // The first reopen gets no answer; the second does.
    sim->on(match::frame("REOPEN"), Script(), 1);
    sim->on(match::frame("REOPEN"), Script().frame("REOPEN-OK"));
    ASSERT_TRUE(registers(*sim));
    KD_t *dev = client("S-REOPEN");
    ASSERT_EQ(open_result(dev), KD_RESULT_SUCCESS);
    dev->reconnect_max = 1000;
    cb_rec rec;
    ASSERT_EQ(KD_dev_reboot(dev, cb_rec::cb, &rec), KD_RESULT_SUCCESS);
    ASSERT_TRUE(sim_count(*sim, kdsim::Counter::disconnects, 1));
    ASSERT_TRUE(registers(*sim));
    ASSERT_TRUE(run_until([&] { return rec.calls > 0; }));
    EXPECT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error");
    EXPECT_TRUE(has(take_log(dev), "KD REBOOT: Retrying reconnect: TIMEOUT"));
    // The connection of the failed reopen was not closed: it went back and
    // was taken again.
    EXPECT_EQ(sim->count(kdsim::Counter::disconnects), 1u);
    EXPECT_EQ(sim->count(kdsim::Counter::connects), 2u);
    EXPECT_EQ(ping(dev), "S-REOPEN");
}

} // namespace
} // namespace kdtest
