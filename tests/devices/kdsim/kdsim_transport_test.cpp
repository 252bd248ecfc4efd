// kdsim as a device: on a pty behind its link (round trip, vanish and
// return, refused reconnects), as a TCP server (accept, accept-and-close,
// stop listening), connecting in (plain and TLS), as a fake HID device (in
// this process, and in the fake HID directory for any process), and
// its scripting and recording, each against the kstd io objects the device
// library opens.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "io/hid_fake.h"
#include "kdsim_test_util.h"
#include "kstd/io_dev.h"
#include "kstd/json.h"
#include "kstd/tls.h"

using namespace kdsim;
using namespace kdsim_test;
namespace fs = std::filesystem;

namespace {

Bytes cat(const Bytes &a, const Bytes &b)
{
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

bool has(const Bytes &hay, const Bytes &needle)
{
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// --------------------------------------------------------------------- pty

TEST(kdsimPty, RoundTripWithAcks)
{
    auto sim = Sim::pty();
    sim->set_auto_ack(true);
    sim->on(match::frame("11."), Script().frame("11.00"));
    ASSERT_TRUE(fs::is_symlink(sim->path()));

    Loop l;
    Conn c;
    K_io_t *io = open_serial(sim->path());
    ASSERT_NE(io, nullptr) << K_io_dev_strerror(K_EIO);
    c.attach(l, io);
    ASSERT_TRUE(sim->wait_connected(wait_time));

    c.write(stx_frame("11."));
    ASSERT_TRUE(l.run_until([&] { return c.has(cat({ACK}, stx_frame("11.00"))); })) << sim->transcript();
    auto u = sim->expect(match::frame("11."), wait_time);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->text(), "11.");
    EXPECT_EQ(u->raw, stx_frame("11."));

    // A wrong LRC is answered with NAK, and nothing else.
    c.got.clear();
    c.write(stx_frame("11.", false));
    ASSERT_TRUE(l.run_until([&] { return c.has({NAK}); }));
    EXPECT_TRUE(sim->expect(match::bad_frame(), wait_time));
    EXPECT_EQ(c.got, Bytes{NAK});

    // The line speed the library set is visible on the device's side.
    EXPECT_EQ(sim->pty_baud(), 115200u);

    // Every byte arrived in order, and the records are in time order.
    EXPECT_EQ(sim->received_bytes(), cat(stx_frame("11."), stx_frame("11.", false)));
    const auto records = sim->records();
    for (size_t i = 1; i < records.size(); ++i)
        EXPECT_LE(records[i - 1].when, records[i].when);

    // The library closing its side is seen (the loop finishes the close).
    c.close();
    EXPECT_TRUE(l.run_until([&] { return sim->count(Counter::disconnects) == 1; }));
    EXPECT_FALSE(sim->connected());
}

TEST(kdsimPty, VanishesAndReturnsBehindTheSameLink)
{
    auto sim = Sim::pty();
    const std::string link = sim->path();
    Loop l;
    Conn c;
    c.attach(l, open_serial(link));
    ASSERT_NE(c.io, nullptr);
    ASSERT_TRUE(sim->wait_connected(wait_time));

    sim->vanish();
    // The library reads EIO/HUP and reports the line gone.
    ASSERT_TRUE(l.run_until([&] { return c.ended; }));
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_EQ(open_serial(link), nullptr);
    EXPECT_EQ(sim->pty_slave(), "");

    sim->come_back();
    ASSERT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link).string(), sim->pty_slave());
    c.attach(l, open_serial(link));
    ASSERT_NE(c.io, nullptr);
    ASSERT_TRUE(sim->wait_count(Counter::connects, 2, wait_time));
    sim->send_frame("back");
    EXPECT_TRUE(l.run_until([&] { return c.has(stx_frame("back")); }));
    EXPECT_EQ(sim->count(Counter::disconnects), 1u);
}

// A simulator that stops removes its link only while the link still leads
// to its own pty: one that took the name over keeps it, and is reached.
TEST(kdsimPty, StoppingLeavesALinkAnotherTookOver)
{
    auto first = Sim::pty();
    const std::string link = first->path();
    PtyOptions same;
    same.link = link;
    auto second = Sim::pty(same);
    ASSERT_EQ(fs::read_symlink(link).string(), second->pty_slave());
    ASSERT_NE(first->pty_slave(), second->pty_slave());

    first.reset();
    ASSERT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link).string(), second->pty_slave());
    Loop l;
    Conn c;
    c.attach(l, open_serial(link));
    ASSERT_NE(c.io, nullptr) << K_io_dev_strerror(K_ENOENT);
    ASSERT_TRUE(second->wait_connected(wait_time));
    second->send_frame("still here");
    EXPECT_TRUE(l.run_until([&] { return c.has(stx_frame("still here")); }));
    c.close();

    // Its own link goes with it.
    second.reset();
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    fs::remove(fs::path(link).parent_path());
}

TEST(kdsimPty, RefusesTheNextReconnects)
{
    auto sim = Sim::pty();
    sim->refuse(2);
    Loop l;
    Conn c;
    for (size_t i = 1; i <= 2; ++i) {
        SCOPED_TRACE(i);
        // Dropped at once, and a fresh pty waits behind the link. The drop
        // may come while the open is still setting the line up, which then
        // fails as a real device's reset makes it fail.
        if (K_io_t *io = open_serial(sim->path())) {
            c.attach(l, io);
            ASSERT_TRUE(l.run_until([&] { return c.ended; }));
        }
        ASSERT_TRUE(sim->wait_count(Counter::refusals, i, wait_time));
    }
    c.attach(l, open_serial(sim->path()));
    ASSERT_NE(c.io, nullptr);
    ASSERT_TRUE(sim->wait_connected(wait_time));
    c.write(bytes("hello"));
    EXPECT_TRUE(sim->wait_bytes(bytes("hello"), wait_time));
    EXPECT_FALSE(c.ended);
    EXPECT_EQ(sim->count(Counter::refusals), 2u);
    EXPECT_EQ(sim->count(Counter::connects), 1u);
}

// --------------------------------------------------------------------- TCP

TEST(kdsimTcp, AcceptRefuseStopAndListenAgain)
{
    auto sim = Sim::tcp_listen();
    const int port = sim->port();
    ASSERT_GT(port, 0);
    sim->on(match::contains(bytes("ping")), Script().text("pong"));
    Loop l;

    Conn c;
    c.attach(l, open_tcp(port));
    ASSERT_TRUE(l.run_until([&] { return c.connected > 0; }));
    ASSERT_TRUE(sim->wait_connected(wait_time));
    c.write(bytes("ping"));
    ASSERT_TRUE(l.run_until([&] { return c.has(bytes("pong")); }));

    // Accept and close at once; the first connection is not disturbed.
    sim->refuse(1);
    Conn refused;
    refused.attach(l, open_tcp(port));
    ASSERT_TRUE(l.run_until([&] { return refused.ended; }));
    EXPECT_TRUE(sim->wait_count(Counter::refusals, 1, wait_time));
    c.got.clear();
    c.write(bytes("ping"));
    ASSERT_TRUE(l.run_until([&] { return c.has(bytes("pong")); }));

    // The device closes.
    sim->disconnect();
    ASSERT_TRUE(l.run_until([&] { return c.ended; }));

    // Not listening: the connect fails.
    sim->stop_listening();
    Conn none;
    none.attach(l, open_tcp(port));
    ASSERT_TRUE(l.run_until([&] { return none.ended; }));
    EXPECT_TRUE(none.error);
    EXPECT_EQ(none.connected, 0);

    // The same port again.
    sim->start_listening();
    EXPECT_EQ(sim->port(), port);
    Conn again;
    again.attach(l, open_tcp(port));
    ASSERT_TRUE(l.run_until([&] { return again.connected > 0; }));
    ASSERT_TRUE(sim->wait_count(Counter::connects, 2, wait_time));

    // Vanish closes the connection and the port; coming back opens the port.
    sim->vanish();
    ASSERT_TRUE(l.run_until([&] { return again.ended; }));
    sim->come_back();
    Conn last;
    last.attach(l, open_tcp(port));
    ASSERT_TRUE(l.run_until([&] { return last.connected > 0; }));
    EXPECT_TRUE(sim->wait_count(Counter::connects, 3, wait_time));
}

// -------------------------------------------------------------- connect-in

TEST(kdsimConnectIn, PlainAnnouncesAndReconnects)
{
    Listener srv;
    ConnectOptions o;
    o.port = static_cast<uint16_t>(srv.port);
    o.connect_now = false;
    auto sim = Sim::connect_in(o);
    sim->on_connect(Script().text("HELLO"));
    sim->on(match::contains(bytes("WELCOME")), Script().text("THANKS"));
    sim->come_back();

    ASSERT_TRUE(srv.l.run_until([&] { return srv.s.clients.size() == 1 && srv.client(0).has(bytes("HELLO")); }));
    srv.client(0).write(bytes("WELCOME"));
    ASSERT_TRUE(srv.l.run_until([&] { return srv.client(0).has(bytes("THANKS")); }));

    sim->vanish();
    ASSERT_TRUE(srv.l.run_until([&] { return srv.client(0).ended; }));
    EXPECT_FALSE(sim->connected());
    sim->come_back();
    ASSERT_TRUE(srv.l.run_until([&] { return srv.s.clients.size() == 2 && srv.client(1).has(bytes("HELLO")); }));
    // The greeting goes out before the simulator counts the connect.
    ASSERT_TRUE(sim->wait_count(Counter::connects, 2, wait_time));
    EXPECT_EQ(sim->count(Counter::connects), 2u);
}

TEST(kdsimConnectIn, TlsVerifiesTheServer)
{
    CertFiles server_cert("server"), other("other");
    if (!server_cert.ok || !other.ok) {
        GTEST_SKIP() << "the openssl tool could not make a certificate";
    }
    K_tls_ctx_t *ctx = nullptr;
    ASSERT_EQ(K_tls_server_ctx_create(&ctx, server_cert.key.c_str(), server_cert.cert.c_str()), K_OK)
        << K_tls_last_error();
    Listener srv(ctx);
    K_tls_ctx_destroy(ctx);

    ConnectOptions o;
    o.port = static_cast<uint16_t>(srv.port);
    o.connect_now = false;
    o.tls.enabled = true;
    o.tls.ca_file = server_cert.cert;
    o.tls.server_name = "localhost";
    auto sim = Sim::connect_in(o);
    sim->on_connect(Script().text("HELLO-TLS"));
    sim->come_back();
    ASSERT_TRUE(srv.l.run_until([&] { return !srv.s.clients.empty() && srv.client(0).has(bytes("HELLO-TLS")); }))
        << sim->transcript();
    srv.client(0).write(bytes("OK"));
    ASSERT_TRUE(srv.l.run_until([&] { return has(sim->received_bytes(), bytes("OK")); }));
    std::string connected = "connected: 127.0.0.1:";
    connected.append(std::to_string(srv.port)).append(" TLSv1");
    EXPECT_TRUE(sim->wait_event(connected, Ms(0)))
        << sim->transcript();

    // A server whose certificate the device does not trust is refused.
    ConnectOptions bad = o;
    bad.tls.ca_file = other.cert;
    auto wary = Sim::connect_in(bad);
    wary->come_back();
    ASSERT_TRUE(srv.l.run_until([&] { return wary->wait_event("TLS handshake with", Ms(0)); }))
        << wary->transcript();
    EXPECT_FALSE(wary->connected());
    EXPECT_EQ(wary->count(Counter::connects), 0u);
}

// --------------------------------------------------------------------- HID

struct FakeOnly {
    FakeOnly() { K_io_hid_fake_only(1); }
    ~FakeOnly() { K_io_hid_fake_only(0); }
};

K_io_t *open_hid(uint16_t vendor, uint16_t product, const char *serial)
{
    K_io_t *io = nullptr;
    return K_io_hid_create_one(&io, vendor, &product, 1, serial) == K_OK ? io : nullptr;
}

TEST(kdsimHid, UnnumberedReportsBothWaysAndReplug)
{
    FakeOnly only;
    HidOptions h;
    h.vendor = 0x0ACD;
    h.product = 0x3820;
    h.product_string = "Augusta";
    h.serial = "A1";
    h.report_length = 65;
    auto sim = Sim::hid(h);
    EXPECT_EQ(sim->path().rfind("fakehid:", 0), 0u) << sim->path();

    Loop l;
    Conn c;
    c.attach(l, open_hid(0x0ACD, 0x3820, "A1"));
    ASSERT_NE(c.io, nullptr);
    ASSERT_TRUE(sim->wait_connected(wait_time));

    // The library writes whole reports with the id byte 0; on the wire an
    // unnumbered report has no id.
    Bytes out(65, 0);
    out[1] = 0x72;
    out[2] = 0x46;
    c.write(out);
    ASSERT_TRUE(l.run_until([&] { return sim->wait_received(match::report(hex("72 46")), Ms(0)).has_value(); }));
    const auto u = sim->wait_received(match::report(hex("72 46")), Ms(0));
    EXPECT_EQ(u->raw, Bytes(out.begin() + 1, out.end()));

    // The device's report reaches the library padded, with id 0 in front.
    sim->send_report(hex("06 01 02"));
    ASSERT_TRUE(l.run_until([&] { return c.got.size() >= 65; }));
    Bytes in(65, 0);
    in[1] = 0x06;
    in[2] = 0x01;
    in[3] = 0x02;
    EXPECT_EQ(c.got, in);

    sim->vanish();
    ASSERT_TRUE(l.run_until([&] { return c.ended; }));
    EXPECT_EQ(open_hid(0x0ACD, 0x3820, "A1"), nullptr);
    sim->come_back();
    c.attach(l, open_hid(0x0ACD, 0x3820, "A1"));
    ASSERT_NE(c.io, nullptr);
    EXPECT_TRUE(sim->wait_count(Counter::connects, 2, wait_time));

    // Re-enumerated under another serial number: the old one is gone.
    const std::string before = sim->path();
    h.serial = "Bootloader0001";
    sim->replug(h);
    ASSERT_TRUE(l.run_until([&] { return c.ended; }));
    EXPECT_NE(sim->path(), before);
    EXPECT_EQ(open_hid(0x0ACD, 0x3820, "A1"), nullptr);
    c.attach(l, open_hid(0x0ACD, 0x3820, "Bootloader0001"));
    ASSERT_NE(c.io, nullptr);
    EXPECT_TRUE(sim->wait_count(Counter::connects, 3, wait_time));
}

TEST(kdsimHid, NumberedReportsAndRefusal)
{
    FakeOnly only;
    HidOptions h;
    h.vendor = 0x0B00;
    h.product = 0x0071;
    h.serial = "R1";
    h.report_id = 2;
    h.report_length = 32;
    auto sim = Sim::hid(h);
    sim->refuse(1);

    Loop l;
    Conn c;
    c.attach(l, open_hid(0x0B00, 0x0071, "R1"));
    ASSERT_NE(c.io, nullptr);
    // Refused: the device drops off the bus and comes back.
    ASSERT_TRUE(l.run_until([&] { return c.ended; }));
    ASSERT_TRUE(sim->wait_count(Counter::refusals, 1, wait_time));

    c.attach(l, open_hid(0x0B00, 0x0071, "R1"));
    ASSERT_NE(c.io, nullptr);
    ASSERT_TRUE(sim->wait_connected(wait_time));
    Bytes out(32, 0);
    out[0] = 2;
    out[1] = 0x11;
    c.write(out);
    ASSERT_TRUE(l.run_until([&] { return sim->wait_received(match::report(hex("02 11")), Ms(0)).has_value(); }));
    EXPECT_EQ(sim->wait_received(match::report(hex("02 11")), Ms(0))->raw, out);

    sim->send_report(bytes("OK"));
    ASSERT_TRUE(l.run_until([&] { return c.got.size() >= 32; }));
    Bytes in(32, 0);
    in[0] = 2;
    in[1] = 'O';
    in[2] = 'K';
    EXPECT_EQ(c.got, in);
}

// ------------------------------------------------- HID in the directory

HidOptions augusta_options(const std::string &serial)
{
    HidOptions h;
    h.vendor = 0x0ACD;
    h.product = 0x3820;
    h.product_string = "Augusta";
    h.manufacturer = "ID TECH";
    h.serial = serial;
    h.report_length = 65;
    return h;
}

// A connection to the device's socket that goes around kstd and its lock,
// as a second program that ignores the lock would make it.
int raw_connect(const std::string &socket_path)
{
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket_path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    struct timeval tv = {20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

std::string read_text(const std::string &path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(kdsimHidDir, ReportsBothWaysRulesAndOneConnectionAtATime)
{
    FakeHidDir dir;
    auto sim = Sim::hid_dir(dir.path, augusta_options("A1"));
    const std::string d = dir.path + "/0acd-3820-A1";
    EXPECT_EQ(sim->path(), "fakehiddir:" + d);
    // Built under a dot name and renamed: nothing else is left behind.
    EXPECT_EQ(dir.names(), std::vector<std::string>{"0acd-3820-A1"});
    struct stat st;
    ASSERT_EQ(::stat((d + "/socket").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The description, read by the JSON reader of kstd.
    const std::string json = read_text(d + "/device.json");
    K_json_t *root = nullptr;
    ASSERT_EQ(K_json_parse(json.data(), json.size(), &root, nullptr, 0), K_OK) << json;
    int64_t n = 0;
    const char *text = nullptr;
    struct Int {
        const char *name;
        int64_t value;
    } ints[] = {{"vendor", 0x0ACD}, {"product", 0x3820}, {"report_id", 0}, {"report_length", 65}};
    for (const Int &i : ints) {
        EXPECT_EQ(K_json_get_int(root, i.name, &n), K_OK) << i.name;
        EXPECT_EQ(n, i.value) << i.name;
    }
    struct Text {
        const char *name, *value;
    } texts[] = {{"product_string", "Augusta"}, {"manufacturer", "ID TECH"}, {"serial", "A1"}};
    for (const Text &t : texts) {
        EXPECT_EQ(K_json_get_str(root, t.name, &text), K_OK) << t.name;
        EXPECT_STREQ(text, t.value) << t.name;
    }
    K_json_destroy(root);

    // A rule on reports answers with a report.
    sim->on(match::report(hex("72 46")), Script().report(hex("06 01 02")));
    Loop l;
    Conn c;
    c.attach(l, open_hid(0x0ACD, 0x3820, "A1"));
    ASSERT_NE(c.io, nullptr) << K_io_dev_strerror(K_ENOTFOUND);
    ASSERT_TRUE(sim->wait_connected(wait_time));
    Bytes out(65, 0);
    out[1] = 0x72;
    out[2] = 0x46;
    c.write(out);
    ASSERT_TRUE(l.run_until([&] { return c.got.size() >= 65; })) << sim->transcript();
    // On the wire the unnumbered report has no id byte; the library reads
    // it padded, with id 0 in front.
    EXPECT_EQ(sim->wait_received(match::report(hex("72 46")), Ms(0))->raw, Bytes(out.begin() + 1, out.end()));
    Bytes in(65, 0);
    in[1] = 0x06;
    in[2] = 0x01;
    in[3] = 0x02;
    EXPECT_EQ(c.got, in);

    // A second connection that goes around the lock is closed at once; the
    // first one keeps working.
    const int second = raw_connect(d + "/socket");
    ASSERT_GE(second, 0);
    uint8_t b[8];
    EXPECT_EQ(::recv(second, b, sizeof b, 0), 0);
    ::close(second);
    EXPECT_TRUE(sim->wait_event("a second connection was closed", wait_time));
    c.got.clear();
    sim->send_report(hex("07"));
    ASSERT_TRUE(l.run_until([&] { return c.got.size() >= 65; }));
    EXPECT_EQ(c.got[1], 0x07);
    EXPECT_EQ(sim->count(Counter::connects), 1u);

    // The library closes: the device sees it and takes the next open.
    c.close();
    ASSERT_TRUE(l.run_until([&] { return sim->count(Counter::disconnects) == 1; }));
    c.attach(l, open_hid(0x0ACD, 0x3820, "A1"));
    ASSERT_NE(c.io, nullptr);
    EXPECT_TRUE(sim->wait_count(Counter::connects, 2, wait_time));

    // Stopping the simulator unplugs the device: the directory is empty.
    sim.reset();
    EXPECT_TRUE(dir.names().empty());
}

TEST(kdsimHidDir, VanishComeBackAndReEnumerateUnderAnotherIdentity)
{
    FakeHidDir dir;
    HidOptions h;
    h.vendor = 0x0B00;
    h.product = 0x0071;
    h.product_string = "iPP320";
    h.serial = "R1";
    h.report_id = 2;
    h.report_length = 32;
    auto sim = Sim::hid_dir(dir.path, h, "terminal");
    const std::string d = dir.path + "/terminal";
    EXPECT_EQ(sim->path(), "fakehiddir:" + d);

    Loop l;
    Conn c;
    c.attach(l, open_hid(0x0B00, 0x0071, "R1"));
    ASSERT_NE(c.io, nullptr);
    ASSERT_TRUE(sim->wait_connected(wait_time));
    Bytes out(32, 0);
    out[0] = 2;
    out[1] = 0x11;
    c.write(out);
    ASSERT_TRUE(l.run_until([&] { return sim->wait_received(match::report(hex("02 11")), Ms(0)).has_value(); }));

    // Unplugged: the directory goes first, so when the library hears of the
    // disconnect the device can no longer be found.
    bool gone_when_ended = false;
    sim->vanish();
    ASSERT_TRUE(l.run_until([&] {
        if (c.ended)
            gone_when_ended = !fs::exists(d);
        return c.ended;
    }));
    EXPECT_TRUE(gone_when_ended);
    EXPECT_FALSE(c.error) << c.error_text;
    EXPECT_TRUE(dir.names().empty());
    EXPECT_EQ(sim->path(), "");
    K_io_t *none = nullptr;
    const uint16_t product = 0x0071;
    EXPECT_EQ(K_io_hid_create_one(&none, 0x0B00, &product, 1, "R1"), K_ENOTFOUND);

    // Back under the same identity, at the same place.
    sim->come_back();
    EXPECT_EQ(sim->path(), "fakehiddir:" + d);
    c.attach(l, open_hid(0x0B00, 0x0071, "R1"));
    ASSERT_NE(c.io, nullptr);
    ASSERT_TRUE(sim->wait_count(Counter::connects, 2, wait_time));

    // A reboot into the bootloader: another identity, another subdirectory.
    HidOptions boot = h;
    boot.serial = "Bootloader0001";
    boot.product_string = "Bootloader";
    sim->replug(boot);
    ASSERT_TRUE(l.run_until([&] { return c.ended; }));
    const std::string bd = dir.path + "/0b00-0071-Bootloader0001";
    EXPECT_EQ(sim->path(), "fakehiddir:" + bd);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"0b00-0071-Bootloader0001"});
    EXPECT_EQ(K_io_hid_create_one(&none, 0x0B00, &product, 1, "R1"), K_ENOTFOUND);
    c.attach(l, open_hid(0x0B00, 0x0071, "Bootloader0001"));
    ASSERT_NE(c.io, nullptr);
    ASSERT_TRUE(sim->wait_count(Counter::connects, 3, wait_time));
    sim->send_report(bytes("B"));
    ASSERT_TRUE(l.run_until([&] { return c.got.size() >= 32; }));
    EXPECT_EQ(c.got[0], 2);
    EXPECT_EQ(c.got[1], 'B');

    // The events in order.
    std::vector<std::string> events;
    for (const Record &r : sim->records())
        if (r.dir == Record::Dir::event)
            events.push_back(r.text.substr(0, r.text.find(':')));
    const std::vector<std::string> want = {"HID device plugged in", "connected", "disconnected", "vanished",
                                           "HID device plugged in", "back", "connected", "disconnected",
                                           "HID device plugged in", "re-enumerated", "connected"};
    EXPECT_EQ(events, want) << sim->transcript();
}

TEST(kdsimHidDir, RefusalAndSettingsItCannotPlay)
{
    FakeHidDir dir;
    auto sim = Sim::hid_dir(dir.path, augusta_options("A1"));
    sim->refuse(1);
    Loop l;
    Conn c;
    c.attach(l, open_hid(0x0ACD, 0x3820, "A1"));
    ASSERT_NE(c.io, nullptr);
    // Refused: the connection is closed at once, the device stays.
    ASSERT_TRUE(l.run_until([&] { return c.ended; }));
    ASSERT_TRUE(sim->wait_count(Counter::refusals, 1, wait_time));
    c.attach(l, open_hid(0x0ACD, 0x3820, "A1"));
    ASSERT_NE(c.io, nullptr);
    EXPECT_TRUE(sim->wait_connected(wait_time));

    HidOptions bad_length = augusta_options("X");
    bad_length.report_length = 1;
    const std::string long_name(120, 'n');
    struct Case {
        const char *name;
        std::string dir, device;
        HidOptions options;
        const char *error;
    } cases[] = {
        {"taken", dir.path, "", augusta_options("A1"), "exists already"},
        {"report length", dir.path, "", bad_length, "2 to 16385 bytes"},
        {"slash", dir.path, "a/b", augusta_options("Y"), "bad HID device name"},
        {"dot", dir.path, ".hidden", augusta_options("Y"), "bad HID device name"},
        {"socket path", dir.path, long_name, augusta_options("Y"), "a Unix socket address holds at most 107"},
        {"no directory", dir.path + "/0acd-3820-A1/device.json", "", augusta_options("Y"), "is no directory"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        try {
            auto other = Sim::hid_dir(k.dir, k.options, k.device);
            ADD_FAILURE() << "played " << other->path();
        } catch (const std::runtime_error &e) {
            EXPECT_NE(std::string(e.what()).find(k.error), std::string::npos) << e.what();
        }
    }
    // Nothing was left behind by the failed ones.
    EXPECT_EQ(dir.names(), std::vector<std::string>{"0acd-3820-A1"});
}

// ----------------------------------------------------- scripts and records

TEST(kdsimScripting, SequenceTimesAndOneWriteReplies)
{
    auto sim = Sim::tcp_listen();
    sim->then(match::frame_eq("A"), Script().frame("a"));
    sim->then(match::frame_eq("B"), Script().ack_and_frame("b"));
    sim->on(match::frame_eq("X"), Script().frame("x"), 2);
    sim->on(match::frame_eq("S"), Script().noise(3).delay(Ms(20)).frame("s"));
    Loop l;
    Conn c;
    c.attach(l, open_tcp(sim->port()));
    ASSERT_TRUE(l.run_until([&] { return sim->connected(); }));

    // B before its turn is not answered; X only twice; S is the sentinel
    // that shows everything before it has been handled.
    for (const char *f : {"B", "A", "B", "X", "X", "X", "S"})
        c.write(stx_frame(f));
    ASSERT_TRUE(l.run_until([&] { return c.has(stx_frame("s")); })) << sim->transcript();
    Bytes expected = stx_frame("a");
    for (const Bytes &b : {cat({ACK}, stx_frame("b")), stx_frame("x"), stx_frame("x"), noise(3), stx_frame("s")})
        expected = cat(expected, b);
    EXPECT_EQ(c.got, expected);

    // The ACK and its reply went out in one write.
    bool one_write = false;
    for (const Record &r : sim->records())
        one_write |= r.dir == Record::Dir::out && r.data == cat({ACK}, stx_frame("b"));
    EXPECT_TRUE(one_write);

    // expect() walks forward through what arrived.
    EXPECT_TRUE(sim->expect(match::frame_eq("A"), Ms(0)));
    EXPECT_TRUE(sim->expect(match::frame_eq("X"), Ms(0)));
    EXPECT_TRUE(sim->expect(match::frame_eq("X"), Ms(0)));
    EXPECT_TRUE(sim->expect(match::frame_eq("X"), Ms(0)));
    EXPECT_FALSE(sim->expect(match::frame_eq("X"), Ms(0)));
    EXPECT_FALSE(sim->expect(match::frame_eq("A"), Ms(0)));
    sim->clear_records();
    EXPECT_TRUE(sim->records().empty());
    EXPECT_TRUE(sim->received_bytes().empty());
}

// A protocol plug-in answers frames itself; the rules never see them.
class Echo : public Protocol {
public:
    bool on_unit(Sim &sim, const Unit &u) override
    {
        if (u.kind != Unit::Kind::frame)
            return false;
        sim.send_frame("echo:" + u.text());
        return true;
    }
    void on_connect(Sim &sim) override { sim.send(bytes("ready")); }
    void on_disconnect(Sim &) override { ++gone; }
    std::atomic<int> gone{0};
};

TEST(kdsimScripting, ProtocolPlugin)
{
    auto sim = Sim::pty();
    auto echo = std::make_shared<Echo>();
    sim->set_protocol(echo);
    sim->on(match::any(), Script().text("rule"));
    Loop l;
    Conn c;
    c.attach(l, open_serial(sim->path()));
    ASSERT_NE(c.io, nullptr);
    ASSERT_TRUE(l.run_until([&] { return c.has(bytes("ready")); }));
    c.write(stx_frame("hi"));
    ASSERT_TRUE(l.run_until([&] { return c.has(stx_frame("echo:hi")); }));
    // Units the plug-in leaves go to the rules.
    c.write({EOT});
    ASSERT_TRUE(l.run_until([&] { return c.has(bytes("rule")); }));
    EXPECT_EQ(c.got, cat(cat(bytes("ready"), stx_frame("echo:hi")), bytes("rule")));
    c.close();
    ASSERT_TRUE(l.run_until([&] { return sim->count(Counter::disconnects) == 1; }));
    EXPECT_EQ(echo->gone.load(), 1);
}

// A protocol's framer that reads frames of another shape ("<<" data ">",
// then a check byte): received() and the waits give its units back as it
// cut them, not read again as STX/ETX/LRC frames.
TEST(kdsimScripting, UnitsStayAsTheProtocolsFramerCutThem)
{
    class AngleFramer : public Framer {
    public:
        void feed(const uint8_t *data, size_t len, Clock::time_point when, std::vector<Unit> &out) override
        {
            buf_.insert(buf_.end(), data, data + len);
            for (;;) {
                auto end = std::find(buf_.begin(), buf_.end(), '>');
                if (end == buf_.end() || end + 1 == buf_.end())
                    return;
                Unit u;
                u.kind = Unit::Kind::frame;
                u.raw.assign(buf_.begin(), end + 2);
                u.data.assign(buf_.begin() + 2, end);
                u.lrc_ok = *(end + 1) == 'k';
                u.when = when;
                out.push_back(u);
                buf_.erase(buf_.begin(), end + 2);
            }
        }

    private:
        Bytes buf_;
    };
    class Angles : public Protocol {
    public:
        std::unique_ptr<Framer> make_framer() override { return std::make_unique<AngleFramer>(); }
    };
    auto sim = Sim::pty();
    sim->set_protocol(std::make_shared<Angles>());
    Loop l;
    Conn c;
    c.attach(l, open_serial(sim->path()));
    ASSERT_NE(c.io, nullptr);
    ASSERT_TRUE(l.run_until([&] { return sim->connected(); }));
    c.write(bytes("<<one>k<<two>x"));
    Matcher one{"one", [](const Unit &u) { return u.kind == Unit::Kind::frame && u.text() == "one" && u.lrc_ok; }};
    ASSERT_TRUE(l.run_until([&] { return sim->wait_received(one, Ms(0)).has_value(); })) << sim->transcript();
    ASSERT_TRUE(l.run_until([&] { return sim->received().size() == 2; }));
    const std::vector<Unit> got = sim->received();
    EXPECT_EQ(got[0].text(), "one");
    EXPECT_EQ(got[0].raw, bytes("<<one>k"));
    EXPECT_TRUE(got[0].lrc_ok);
    EXPECT_EQ(got[1].text(), "two");
    EXPECT_FALSE(got[1].lrc_ok);
}

TEST(kdsimScripting, SendsWithoutAConnectionAreDroppedAndRecorded)
{
    auto sim = Sim::tcp_listen();
    sim->send(bytes("lost"));
    EXPECT_TRUE(sim->wait_event("dropped 4 bytes", Ms(0))) << sim->transcript();
    for (const Record &r : sim->records())
        EXPECT_NE(r.dir, Record::Dir::out);
}

}  // namespace
