// The RBA driver's device operations against a terminal played by kdsim:
// the clock (exact bytes), print and file upload blocks (flags, numbers,
// escapes, the name on the first block), reboot and reconnect, card
// removal, the line display and the screen, the E2E entry, the IP server's
// heartbeat, and the USB HID report layer over kstd's fake HID device.
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "io/hid_fake.h"
#include "rba_fixture.h"

namespace rbatest {
namespace {

class RbaOps : public RbaTest {
protected:
    // An open device on a pty terminal playing t.
    KD_t *open_on_pty(const terminal &t = {})
    {
        sim = kdsim::Sim::pty();
        install(*sim, t);
        KD_t *dev = device(KD_CONN_SERIAL, sim->path());
        EXPECT_EQ(opened(dev).result, KD_RESULT_SUCCESS);
        seen = frames(*sim).size();
        return dev;
    }

    // The frames received since the last call (or the open).
    std::vector<std::string> new_frames()
    {
        std::vector<std::string> got = frames(*sim, seen);
        seen += got.size();
        return got;
    }

    // The frames received since the last call up to and including the
    // first that equals last, once it came (what came before the bound ran
    // out when it never does). What a task sends between operations is
    // judged this way: a frame it sends wrongly before last shows, and one
    // after it shows in the next call.
    std::vector<std::string> frames_through(const std::string &last)
    {
        const auto at = [&](const std::vector<std::string> &got) { return std::find(got.begin(), got.end(), last); };
        run_until([&] {
            const std::vector<std::string> got = frames(*sim, seen);
            return at(got) != got.end();
        });
        std::vector<std::string> got = frames(*sim, seen);
        if (at(got) != got.end())
            got.erase(at(got) + 1, got.end());
        seen += got.size();
        return got;
    }

    // A terminal that restarts drops the line and is gone for a while:
    // the reconnect attempts begin once it has gone (not before, or the
    // first would find the old line still there), and fail until it is
    // back.
    void reconnect_after_vanish(KD_t *dev)
    {
        dev->reconnect_interval = 600000;
        ASSERT_TRUE(run_until([&] { return sim->wait_event("vanished", 0ms); })) << sim->transcript();
        ASSERT_TRUE(run_until([&] { return K_event_timer_get_status(dev->reconnect_timer) != 0; }));
        dev->reconnect_interval = 20;
        K_event_timer_reset(dev->reconnect_timer, 1);
        ASSERT_TRUE(run_until([&] { return dev->reconnect_count >= 2; })) << sim->transcript();
    }

    std::unique_ptr<kdsim::Sim> sim;
    size_t seen = 0;
};

// ---------------------------------------------------------------- clock

class RbaClock : public RbaOps {
protected:
    void SetUp() override
    {
        RbaOps::SetUp();
        const char *tz = getenv("TZ");
        saved_tz = tz ? tz : "";
        had_tz = tz != nullptr;
    }
    void TearDown() override
    {
        if (had_tz)
            setenv("TZ", saved_tz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
        RbaOps::TearDown();
    }
    std::string saved_tz;
    bool had_tz = false;
};

// The time of day and the date in the host's local time, as the terminal's
// variables 201 (HHMMSS) and 202 (mmddyy) take them.
TEST_F(RbaClock, DateAndTimeInLocalTime)
{
    struct zone_case {
        const char *tz;
        long offset_s; // east of UTC
    };
    for (const zone_case &z : {zone_case{"UTC0", 0}, zone_case{"XYZ-3", 3 * 3600}, zone_case{"ABC+9:30", -(9 * 3600 + 1800)}}) {
        setenv("TZ", z.tz, 1);
        tzset();
        KD_t *dev = open_on_pty();
        const time_t before = time(nullptr);
        const cb_rec rec = run([&](KD_op_cb cb, void *arg) { return KD_dev_set_datetime(dev, cb, arg); });
        const time_t after = time(nullptr);
        ASSERT_EQ(rec.result, KD_RESULT_SUCCESS) << z.tz;
        auto expected = [&](time_t t) {
            const time_t shifted = t + z.offset_s;
            struct tm u;
            gmtime_r(&shifted, &u);
            char clock[16], date[16];
            strftime(clock, sizeof clock, "%H%M%S", &u);
            strftime(date, sizeof date, "%m%d%y", &u);
            return std::vector<std::string>{std::string("28.90000201") + clock, std::string("28.90000202") + date};
        };
        const std::vector<std::string> got = new_frames();
        EXPECT_TRUE(got == expected(before) || got == expected(after)) << z.tz << ": " << show(got);
    }
}

// ---------------------------------------------------------------- print

TEST_F(RbaOps, PrintBlocks)
{
    struct print_case {
        size_t size;
        std::vector<std::pair<char, size_t>> blocks; // flag and data bytes of each 91. block
    };
    const print_case cases[] = {
        {1015, {{'0', 1015}}},
        {1016, {{'1', 1015}, {'3', 1}}},
        {2100, {{'1', 1015}, {'2', 1015}, {'3', 70}}},
        {0, {}},
    };
    KD_t *dev = open_on_pty();
    for (const print_case &c : cases) {
        std::string data(c.size, 'x');
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<char>('A' + i % 26);
        const cb_rec rec = run([&](KD_op_cb cb, void *arg) { return KD_dev_print(dev, data.data(), data.size(), cb, arg); });
        EXPECT_EQ(rec.result, KD_RESULT_SUCCESS) << c.size << " " << rec.get("error");
        const std::vector<std::string> got = new_frames();
        ASSERT_EQ(got.size(), c.blocks.size()) << c.size << ": " << show(got);
        size_t at = 0;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].substr(0, 4), std::string("91.") + c.blocks[i].first) << c.size << " block " << i;
            EXPECT_EQ(got[i].substr(4), data.substr(at, c.blocks[i].second)) << c.size << " block " << i;
            at += c.blocks[i].second;
        }
    }
    // A printer that fails.
    sim->clear_rules();
    sim->on(match::frame("91.0"), Script().ack_and_frame("91.2"));
    answer_rules(*sim, terminal{});
    const cb_rec failed = run([&](KD_op_cb cb, void *arg) { return KD_dev_print(dev, "x", 1, cb, arg); });
    EXPECT_EQ(failed.result, KD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(failed.get("error"), "Failed to print");
}

// ---------------------------------------------------------------- upload

// The escaped form of file data (what the 62. blocks carry).
std::string escaped(const std::string &data)
{
    std::string out;
    for (unsigned char b : data) {
        if (b == 0xFF) {
            out += "\xff\xff";
        } else if (b < 0x20) {
            out += '\xff';
            out += static_cast<char>(b + 0x20);
        } else {
            out += static_cast<char>(b);
        }
    }
    return out;
}

TEST_F(RbaOps, UploadBlocks)
{
    struct upload_case {
        const char *name;
        const char *device_name;
        std::string data;
        std::vector<std::string> heads;  // each block up to its data
        std::vector<size_t> sizes;        // escaped data bytes of each block
    };
    const std::string ten = std::string("\x00\x1f \xff", 4) + "abcdef";
    // 3960 escaped bytes fit in the first block beside a 12-character name.
    const std::string fits(3960, 'z');
    // 3986 plain bytes and an escape: the pair would straddle the end of
    // the first block (4000 less the 12-character name), so it starts the
    // second.
    const std::string straddle = std::string(3987, 'q') + std::string(1, '\x01') + "tail";
    const upload_case cases[] = {
        {"one block", "a.txt", ten, {"62.0801000011A.TXT" FS}, {13}},
        {"name fills the first block", "LONGNAME.TXT", fits, {"62.0801000011LONGNAME.TXT" FS}, {3960}},
        {"escape kept whole", "LONGNAME.TXT", straddle,
         {"62.1801000011LONGNAME.TXT" FS, "62.38020000"}, {3987, 6}},
        {"two full blocks", "b.dat", std::string(7000, 'r'), {"62.1801000011B.DAT" FS, "62.38020000"}, {3995, 3005}},
    };
    for (const upload_case &c : cases) {
        KD_t *dev = open_on_pty();
        const cb_rec rec = run([&](KD_op_cb cb, void *arg) {
            return KD_dev_upload_file_data(dev, c.data.data(), c.data.size(), c.device_name, cb, arg);
        });
        EXPECT_EQ(rec.result, KD_RESULT_SUCCESS) << c.name << " " << rec.get("error");
        std::vector<std::string> got = new_frames();
        // The wait message comes first.
        ASSERT_FALSE(got.empty()) << c.name;
        EXPECT_EQ(got.front(), "24.MSG.K3Z" FS "TPROMPTLINE1,PLEASE WAIT") << c.name;
        got.erase(got.begin());
        ASSERT_EQ(got.size(), c.heads.size()) << c.name << ": " << show(got);
        std::string sent;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].substr(0, c.heads[i].size()), c.heads[i]) << c.name << " block " << i;
            // Later blocks carry no name: "62." flag "8" number "0000" "1" "1".
            const std::string body = got[i].substr(i == 0 ? c.heads[i].size() : 13);
            EXPECT_EQ(body.size(), c.sizes[i]) << c.name << " block " << i;
            sent += body;
        }
        EXPECT_TRUE(sent == escaped(c.data)) << c.name;
        if (c.data == ten) { // 0x00, 0x1F, 0x20 and 0xFF as the terminal takes them
            EXPECT_EQ(sent, "\xff \xff? \xff\xff" "abcdef");
        }
        EXPECT_EQ(KD_dev_needs_reboot(dev), 1) << c.name;
    }
}

TEST_F(RbaOps, UploadNameChecks)
{
    struct name_case {
        const char *device_name;
        const char *error;
    };
    const name_case cases[] = {
        {"noextension", "Filename is missing extension"},
        {"VERYLONGNAME1.TXT", "Filename cannot exceed 12 characters"},
        {"A.TEXT", "Filename extension must be 3 characters"},
        {"A.TX", "Filename extension must be 3 characters"},
    };
    KD_t *dev = open_on_pty();
    for (const name_case &c : cases) {
        const cb_rec rec = run([&](KD_op_cb cb, void *arg) { return KD_dev_upload_file_data(dev, "x", 1, c.device_name, cb, arg); });
        EXPECT_EQ(rec.result, KD_RESULT_INVALIDUSE) << c.device_name;
        EXPECT_EQ(rec.get("error"), c.error) << c.device_name;
        EXPECT_TRUE(new_frames().empty()) << c.device_name;
    }
    // A control byte in the name cannot split the frame: it becomes a blank.
    const cb_rec rec = run([&](KD_op_cb cb, void *arg) { return KD_dev_upload_file_data(dev, "x", 1, "a\x1c.txt", cb, arg); });
    EXPECT_EQ(rec.result, KD_RESULT_SUCCESS);
    EXPECT_EQ(new_frames(), (std::vector<std::string>{"24.MSG.K3Z" FS "TPROMPTLINE1,PLEASE WAIT",
                                                      "62.0801000011A .TXT" FS "x"}));
}

// A package (".ogz") makes the terminal restart by itself: the upload
// waits for it to come back, reopens it and forgets its set-up; like every
// upload it leaves the device marked for a reboot, so that the caller loads
// it again.
TEST_F(RbaOps, PackageUploadReopensTheTerminal)
{
    KD_t *dev = open_on_pty();
    sim->clear_rules();
    sim->on(match::frame("62.0"), Script().ack_and_frame("62.0").delay(Ms(20)).vanish());
    answer_rules(*sim, terminal{});
    ASSERT_EQ(KD_dev_needs_reboot(dev), 0);
    cb_rec rec;
    ASSERT_EQ(KD_dev_upload_file_data(dev, "pkg", 3, "b.ogz", cb_rec::cb, &rec), KD_RESULT_SUCCESS);
    reconnect_after_vanish(dev);
    sim->come_back();
    ASSERT_TRUE(run_until([&] { return rec.calls > 0; })) << sim->transcript();
    EXPECT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error");
    const std::vector<std::string> got = new_frames();
    ASSERT_GE(got.size(), 3u) << show(got);
    EXPECT_EQ(got[1], "62.0801000001B.OGZ" FS "pkg");
    // The reopen after the restart: status, unit data, languages, reset.
    const std::vector<std::string> reopen(got.begin() + 2, got.end());
    EXPECT_EQ(reopen, (std::vector<std::string>{"11.", "07.", "61.4" GS "10" FS, "61.91" GS "1", "29.00000409",
                                                "29.00000410", "00.0000"}))
        << show(reopen);
    EXPECT_EQ(KD_dev_needs_reboot(dev), 1);
    // The set-up is done again at the next open: it reads the unit data.
    ASSERT_EQ(closed(dev).result, KD_RESULT_SUCCESS);
    new_frames();
    ASSERT_EQ(opened(dev).result, KD_RESULT_SUCCESS);
    EXPECT_EQ(new_frames(), first_open_frames());
}

// ---------------------------------------------------------------- reboot

TEST_F(RbaOps, RebootAndReconnect)
{
    KD_t *dev = open_on_pty();
    sim->clear_rules();
    // Something from the terminal ends the pause before "97." early.
    sim->on(match::frame("24.MSG.K3Z"), Script().ack().delay(Ms(10)).noise(1));
    sim->on(match::frame_eq("97."), Script().ack().delay(Ms(20)).vanish());
    answer_rules(*sim, terminal{});
    KD_dev_set_current_language(dev, KD_LANG_FR);
    cb_rec rec;
    ASSERT_EQ(KD_dev_reboot(dev, cb_rec::cb, &rec), KD_RESULT_SUCCESS);
    reconnect_after_vanish(dev);
    EXPECT_EQ(rec.calls, 0);
    sim->come_back();
    ASSERT_TRUE(run_until([&] { return rec.calls > 0; })) << sim->transcript();
    EXPECT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error");
    const std::vector<std::string> got = new_frames();
    EXPECT_EQ(got, (std::vector<std::string>{"24.MSG.K3Z" FS "TPROMPTLINE1,REDEMARRAGE", "97.", "11.", "07.",
                                             "61.4" GS "10" FS, "61.91" GS "1", "29.00000409", "29.00000410",
                                             "28.900004103", "00.0000"}))
        << show(got) << sim->transcript();
    // And the terminal works.
    EXPECT_EQ(run([&](KD_op_cb cb, void *arg) { return KD_dev_set_datetime(dev, cb, arg); }).result,
              KD_RESULT_SUCCESS);
}

// ---------------------------------------------------------------- card removal

TEST_F(RbaOps, RemoveCard)
{
    KD_t *dev = open_on_pty();
    // No card: one query, no reset.
    EXPECT_EQ(run([&](KD_op_cb cb, void *arg) { return KD_dev_remove_card(dev, cb, arg); }).result, KD_RESULT_SUCCESS);
    EXPECT_EQ(new_frames(), std::vector<std::string>{removal_query});

    // A card that is taken out after the second query of the wait.
    const std::string in = "33.01.0000" FS FS FS "I";
    const std::string out = "33.01.0000" FS FS FS FS;
    sim->clear_rules();
    sim->then(match::frame_eq(removal_query), Script().ack_and_frame(in));
    sim->then(match::frame_eq(removal_query), Script().ack_and_frame(in));
    sim->then(match::frame_eq(removal_query), Script().ack_and_frame(in));
    sim->then(match::frame_eq(removal_query), Script().ack_and_frame(out));
    answer_rules(*sim, terminal{});
    const cb_rec rec = run([&](KD_op_cb cb, void *arg) { return KD_dev_remove_card(dev, cb, arg); });
    EXPECT_EQ(rec.result, KD_RESULT_SUCCESS);
    EXPECT_EQ(new_frames(), (std::vector<std::string>{removal_query, "00.0000", removal_query, removal_query,
                                                      removal_query}));
}

// ---------------------------------------------------------------- display and pole

TEST_F(RbaOps, DisplayAndPoleTexts)
{
    KD_t *dev = open_on_pty();
    struct display_case {
        const char *text;
        std::vector<std::string> expected;
    };
    const display_case cases[] = {
        {"HELLO", {"24.MSG.K3Z" FS "TPROMPTLINE1,HELLO"}},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123", {"24.MSG.K3Z" FS "TPROMPTLINE1,ABCDEFGHIJKLMNOPQRSTUVWX"}},
        {"A\x03" "B\x1c" "C\x1d" "D\x02", {"24.MSG.K3Z" FS "TPROMPTLINE1,A B C D "}},
        {"", {"15.8", "00.0000"}}, // the screen is cleared
    };
    for (const display_case &c : cases) {
        EXPECT_EQ(run([&](KD_op_cb cb, void *arg) { return KD_dev_display_string(dev, c.text, cb, arg); }).result,
                  KD_RESULT_SUCCESS)
            << c.text;
        EXPECT_EQ(new_frames(), c.expected) << c.text;
    }

    // The line display: a text, a control byte in it, an empty text.
    struct pole_case {
        const char *text;
        const char *expected;
    };
    for (const pole_case &c : {pole_case{"TOTAL 5.00", "28.90000104TOTAL 5.00"},
                               pole_case{"X\x03Y", "28.90000104X Y"}, pole_case{"", "15.8"}}) {
        EXPECT_EQ(KD_dev_update_pole(dev, c.text), KD_RESULT_SUCCESS) << c.text;
        EXPECT_EQ(frames_through(c.expected), std::vector<std::string>{c.expected}) << c.text << sim->transcript();
    }
    // Two updates before the task runs: the last text goes out, once (a
    // later update's frame comes next).
    in_loop([&] {
        EXPECT_EQ(KD_dev_update_pole(dev, "FIRST"), KD_RESULT_SUCCESS);
        EXPECT_EQ(KD_dev_update_pole(dev, "SECOND"), KD_RESULT_SUCCESS);
    });
    EXPECT_EQ(frames_through("28.90000104SECOND"), std::vector<std::string>{"28.90000104SECOND"});
    EXPECT_EQ(KD_dev_update_pole(dev, "THIRD"), KD_RESULT_SUCCESS);
    EXPECT_EQ(frames_through("28.90000104THIRD"), std::vector<std::string>{"28.90000104THIRD"}) << sim->transcript();
}

TEST_F(RbaOps, PoleOnAModelWithoutLineDisplay)
{
    terminal t;
    t.model = "iPP320";
    KD_t *dev = open_on_pty(t);
    EXPECT_EQ(KD_dev_update_pole(dev, ""), KD_RESULT_FUNCNOTSUPPORTED);
    // Nothing goes out for it: the next frame is the next operation's.
    EXPECT_EQ(run([&](KD_op_cb cb, void *arg) { return KD_dev_display_string(dev, "HELLO", cb, arg); }).result,
              KD_RESULT_SUCCESS);
    EXPECT_EQ(new_frames(), std::vector<std::string>{"24.MSG.K3Z" FS "TPROMPTLINE1,HELLO"});
}

// ---------------------------------------------------------------- E2E entry

TEST_F(RbaOps, E2eEntry)
{
    struct e2e_case {
        const char *package;
        KD_result_t result;
        const char *error;
        std::vector<std::string> frames;
    };
    const e2e_case cases[] = {
        {"", KD_RESULT_GENERICFAIL, "<absent>", {}}, // refused by the entry: no pieces
        {"ver:RBA16|KEYID:1", KD_RESULT_PARAMNOTSUPPORTED, "E2E key type is empty", {}},
        {"KeyType:Voltage|ver:RBA16", KD_RESULT_PARAMNOTSUPPORTED, "E2E key type (Voltage) not supported", {}},
        // The package load resets the terminal whatever its outcome.
        {"keytype:ingenicorsa|ver:RBA16|junk|a:b:c", KD_RESULT_PARAMNOTSUPPORTED,
         "E2E Package missing pieces: KEYID=missing, SECURITY=missing, SECBINID=missing, SECBIN=missing, "
         "TERMID=missing",
         {"00.0000"}},
    };
    KD_t *dev = open_on_pty();
    for (const e2e_case &c : cases) {
        const cb_rec rec = run([&](KD_op_cb cb, void *arg) { return KD_dev_load_e2e_keys(dev, c.package, 0, cb, arg); });
        EXPECT_EQ(rec.result, c.result) << c.package;
        EXPECT_EQ(rec.get("error"), c.error) << c.package;
        EXPECT_EQ(new_frames(), c.frames) << c.package;
    }
}

// ---------------------------------------------------------------- heartbeat

// A terminal that connected in to the IP server is opened there (its serial
// number registers it) and kept alive by "11."; when it stops answering the
// heartbeat it is dropped, and an IPCLIENT open finds no client.
TEST_F(RbaOps, HeartbeatThroughTheIpServer)
{
    kdsim::ConnectOptions o = ipserver_listening();
    ASSERT_NE(o.port, 0);
    o.connect_now = false;
    sim = kdsim::Sim::connect_in(o);
    install(*sim, terminal{});
    const uint64_t before = ipserver_test_registrations();
    sim->come_back();
    ASSERT_TRUE(run_until([&] { return ipserver_test_registrations() > before; })) << sim->transcript();
    EXPECT_EQ(ipserver_test_last_serial(), "1234567890");
    EXPECT_EQ(frames(*sim), (std::vector<std::string>{"00.0000", "07.", "61.4" GS "10" FS, "61.91" GS "1"}))
        << show(frames(*sim));

    // The caller's IPCLIENT device opens on the same connection.
    KD_t *dev = device(KD_CONN_IPCLIENT, "1234567890");
    ASSERT_EQ(opened(dev).result, KD_RESULT_SUCCESS);
    ASSERT_EQ(closed(dev).result, KD_RESULT_SUCCESS);

    sim->clear_records();
    ipserver_test_heartbeat_now();
    ASSERT_TRUE(sim_got(*sim, match::frame_eq("11.")));
    pump(100);
    EXPECT_EQ(ipserver_test_registered(KD_DEV_INGENICO_RBA), 1u);

    // Silence: the heartbeat times out and the client goes.
    sim->clear_rules();
    sim->on(match::frame(), Script().ack());
    ipserver_test_heartbeat_now();
    ASSERT_TRUE(run_until([&] { return ipserver_test_registered(KD_DEV_INGENICO_RBA) == 0; }, 5000));
    EXPECT_EQ(opened(dev).result, KD_RESULT_GENERICFAIL);
}

// ---------------------------------------------------------------- USB HID

class RbaHid : public RbaTest {
protected:
    void SetUp() override
    {
        RbaTest::SetUp();
        K_io_hid_fake_only(1);
        kdsim::HidOptions h;
        h.vendor = 0x0B00;
        h.product = 0x0073;
        h.serial = "HID-1";
        h.report_id = 2;
        h.report_length = 32;
        sim = kdsim::Sim::hid(h);
        install_hid(*sim, terminal{});
    }
    void TearDown() override
    {
        RbaTest::TearDown();
        sim.reset();
        K_io_hid_fake_only(0);
    }

    // The reports the terminal received, each as on the wire.
    std::vector<Bytes> reports() const
    {
        std::vector<Bytes> out;
        for (const kdsim::Unit &u : sim->received())
            out.push_back(u.raw);
        return out;
    }

    std::unique_ptr<kdsim::Sim> sim;
};

TEST_F(RbaHid, OpenAndPrintInReports)
{
    KD_t *dev = device(KD_CONN_HID, "HID-1");
    const cb_rec rec = opened(dev);
    ASSERT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error") << sim->transcript();
    // The unit data came in four reports; the request went in one.
    Bytes request(32, 0);
    const Bytes frame = frame_bytes("07.");
    request[0] = 2;
    request[1] = static_cast<uint8_t>(frame.size());
    std::copy(frame.begin(), frame.end(), request.begin() + 2);
    const std::vector<Bytes> got = reports();
    EXPECT_NE(std::find(got.begin(), got.end(), request), got.end());
    const cb_rec info = run([&](KD_op_cb cb, void *arg) { return KD_dev_info(dev, cb, arg); });
    EXPECT_EQ(info.get("serialnum"), "1234567890");

    // A 45-byte frame: a report of 30 bytes, then one of 15 and 15 zeros.
    // The terminal answers the print when its last report came.
    sim->clear_rules();
    sim->on(match::contains(kdsim::bytes("pp\x03")), Script().report(Bytes{1, kdsim::ACK}).report(hid_payloads(frame_bytes("91.0"))[0]));
    install_hid(*sim, terminal{}, true);
    const std::string data(38, 'p');
    const cb_rec printed = run([&](KD_op_cb cb, void *arg) { return KD_dev_print(dev, data.data(), data.size(), cb, arg); });
    EXPECT_EQ(printed.result, KD_RESULT_SUCCESS) << printed.get("error");
    const Bytes stream = frame_bytes("91.0" + data);
    ASSERT_EQ(stream.size(), 45u);
    Bytes first(32, 0), second(32, 0);
    first[0] = second[0] = 2;
    first[1] = 30;
    second[1] = 15;
    std::copy(stream.begin(), stream.begin() + 30, first.begin() + 2);
    std::copy(stream.begin() + 30, stream.end(), second.begin() + 2);
    const std::vector<Bytes> print_reports = reports();
    const auto at = std::find(print_reports.begin(), print_reports.end(), first);
    ASSERT_NE(at, print_reports.end()) << sim->transcript();
    ASSERT_NE(at + 1, print_reports.end());
    EXPECT_EQ(*(at + 1), second) << kdsim::to_hex(*(at + 1));
}

TEST_F(RbaHid, ReportWithABadLengthFailsTheConnection)
{
    for (uint8_t length : {0, 31}) {
        KD_t *dev = device(KD_CONN_HID, "HID-1");
        ASSERT_EQ(opened(dev).result, KD_RESULT_SUCCESS) << int(length);
        sim->clear_rules();
        sim->on(match::contains(frame_bytes("91.0x")), Script().report(Bytes{length, kdsim::ACK}));
        const cb_rec rec = run([&](KD_op_cb cb, void *arg) { return KD_dev_print(dev, "x", 1, cb, arg); });
        EXPECT_EQ(rec.result, KD_RESULT_GENERICFAIL) << int(length);
        EXPECT_EQ(rec.get("error").rfind("INGENICOHID: report with a data length of", 0), 0u) << rec.get("error");
        install_hid(*sim, terminal{});
        forget(dev);
        KD_destroy(dev, nullptr, nullptr);
        pump(20);
    }
}

} // namespace
} // namespace rbatest
