// The RBA driver against the RBA terminal simulator (kdsim --protocol rba),
// which was written from the same description apart from the driver: the
// opens on every way of reaching a terminal (pty, TCP, USB HID, a terminal
// connecting in to the IP server), the information, swap detection, the
// clock, languages and pole, print and upload as the terminal stores them,
// reboot and reconnect, the heartbeat, and the terminal's own faults.
#include <ctime>

#include "io/hid_fake.h"
#include "rba_fixture.h"

namespace rbatest {
namespace {

// ---------------------------------------------------------------- opens

// The first open of a 21.0 terminal that no POS has set up: it stores its
// serial number and is reset; the reopen asks for its status, checks the
// stored number and leaves the set-up alone.
TEST_F(RbaSim, FirstOpenAndReopenOnEveryConnection)
{
    // The connections share one expected message sequence, so a difference between them shows up
    // as a failed comparison under the name of the case.
    enum class via { pty, tcp, hid };
    struct conn_case {
        const char *name;
        via kind;
    };
    const conn_case cases[] = {{"pty", via::pty}, {"tcp", via::tcp}, {"hid", via::hid}};
    // Starts the terminal first, because the device's address comes from it: the path of the pty
    // or the port it listens on. A HID terminal is found by its serial number instead. take() must
    // run before sim is read.
    auto start = [this](via kind, const rba::Scenario &s) {
        if (kind == via::pty) {
            take(rba::start_pty(s));
            return device(KD_CONN_SERIAL, sim->path());
        }
        if (kind == via::tcp) {
            take(rba::start_listen(s));
            return device(KD_CONN_IP, "127.0.0.1:" + std::to_string(sim->port()));
        }
        // Switched on before the HID terminal starts and off again at the end of the round, so the
        // setting does not leak into later tests.
        K_io_hid_fake_only(1);
        take(rba::start_hid(s));
        return device(KD_CONN_HID, s.unit.serial);
    };
    for (const conn_case &c : cases) {
        // No stored serial number is set, which is what makes the open below go through the store
        // and reset.
        rba::Scenario s;
        s.unit.serial = "80012345";
        // A new simulator has an empty record, so the read position of the previous round must not
        // be carried over.
        seen = 0;
        KD_t *dev = start(c.kind, s);
        ASSERT_NE(dev, nullptr) << c.name;
        const cb_rec first = opened(dev);
        ASSERT_EQ(first.result, KD_RESULT_SUCCESS) << c.name << " " << first.get("error") << term->transcript();
        // The order matters: the stored number is read with 61.4 before 60.4 writes it, and the
        // status is asked again after the reset before anything else is read.
        const std::vector<std::string> open_frames = {"00.0000",     "07.",         "61.4" GS "10" FS,
                                                      "60.4" GS "10" GS "80012345", "00.0000", "61.91" GS "1",
                                                      removal_query, "29.00000409", "29.00000410", "15.8"};
        const std::vector<std::string> got = received();
        // Strictly greater, because the entry just past these messages is read below. An assertion
        // is used so that a short list ends the test before the range and the index go out of
        // bounds.
        ASSERT_GT(got.size(), open_frames.size()) << c.name;
        EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + static_cast<long>(open_frames.size())),
                  open_frames)
            << c.name;
        // Then the set-up: the settings read, the forms the terminal lacks.
        EXPECT_EQ(got[open_frames.size()], settings_request("iSC250", "2100")) << c.name;
        // Looks at the terminal's own state and not at the messages: the form file has arrived and
        // the serial number sits in the setting that 60.4 wrote.
        EXPECT_TRUE(term->file("PVCSEL.K3Z").has_value()) << c.name;
        EXPECT_EQ(term->config("4.10"), "80012345") << c.name;
        const cb_rec info = run([&](KD_op_cb cb, void *arg) { return KD_dev_info(dev, cb, arg); });
        EXPECT_EQ(info.get("device_model"), "iSC250") << c.name;
        EXPECT_EQ(info.get("serialnum"), "80012345") << c.name;
        EXPECT_EQ(info.get("device_appver"), "210000") << c.name;
        EXPECT_EQ(info.get("device_kernver"), "526") << c.name;
        EXPECT_EQ(info.get("device_encryption"), "None") << c.name;
        EXPECT_EQ(KD_dev_capabilities(dev), 0xEFEFBu) << c.name;

        ASSERT_EQ(closed(dev).result, KD_RESULT_SUCCESS) << c.name;
        // The earlier received() call used up the messages of the open, but the set-up traffic
        // after it belongs there too, so this list holds the close alone.
        EXPECT_EQ(received(), (std::vector<std::string>{"15.8", removal_query, "00.0000"})) << c.name;
        ASSERT_EQ(opened(dev).result, KD_RESULT_SUCCESS) << c.name;
        // The full list is compared this time. It has no 60.4 and no settings request, which
        // proves that the stored number was accepted and the set-up was not repeated.
        EXPECT_EQ(received(), (std::vector<std::string>{"11.", "61.4" GS "10" FS, "29.00000409", "29.00000410", "15.8"}))
            << c.name;
        // The fixture lets go of the device before it is destroyed here, and the loop runs on
        // briefly so that the closing work is done before the next round.
        forget(dev);
        KD_destroy(dev, nullptr, nullptr);
        pump(20);
        K_io_hid_fake_only(0);
    }
}

// The driver remembers the serial number from the first open. When another unit answers on the
// same line, one open fails and reports both numbers, and the open after that accepts the new
// unit.
TEST_F(RbaSim, AnotherUnitOnTheLineIsASwap)
{
    // This open and close teach the driver the number 80012345 that the new unit is compared with.
    KD_t *dev = open_on_pty();
    ASSERT_EQ(closed(dev).result, KD_RESULT_SUCCESS);
    rba::UnitData other;
    other.model = "iPP350";
    other.serial = "90055501";
    other.app_version = "1900";
    other.kernel = "467";
    // The new unit already stores its own number, so the failure comes from the change of unit and
    // not from a terminal that needs setting up.
    other.stored_serial = "90055501";
    term->swap(other);
    const cb_rec rec = opened(dev);
    EXPECT_EQ(rec.result, KD_RESULT_DEVICE_SWAPPED);
    EXPECT_EQ(rec.get("error"), "Device swapped");
    EXPECT_EQ(rec.get("serialnum_previous"), "80012345");
    EXPECT_EQ(rec.get("serialnum"), "90055501");
    pump(20);
    // From now on the driver knows the iPP350.
    ASSERT_EQ(opened(dev).result, KD_RESULT_SUCCESS);
    // The mask differs from the iSC250's 0xEFEFB in the bit 0x10, so it shows that the
    // capabilities were worked out again for the new unit.
    EXPECT_EQ(KD_dev_capabilities(dev), 0xEFEEBu);
}

// With version 1310 the open still stores the serial number and resets, but stops after 61.91: no
// removal query, languages or set-up follow. Printing is then refused with a result of its own.
TEST_F(RbaSim, OldVersionOpensWithTheUnitDataAlone)
{
    rba::Scenario s;
    s.unit.app_version = "1310";
    KD_t *dev = open_on_pty(s);
    // Reads the terminal's complete record from its start, since open_on_pty has already run the
    // whole open.
    EXPECT_EQ(term->received(), (std::vector<std::string>{"00.0000", "07.", "61.4" GS "10" FS, "60.4" GS "10" GS "80012345",
                                                          "00.0000", "61.91" GS "1"}));
    EXPECT_EQ(run([&](KD_op_cb cb, void *arg) { return KD_dev_print(dev, "x", 1, cb, arg); }).result,
              KD_RESULT_VERSIONNOTSUPPORTED);
}

// The terminal's faults on the open: a NAK that travels with the answer
// (and the answer sent again for the resent request), GS before the
// values of configuration answers, noise and an answer cut into pieces.
TEST_F(RbaSim, OpenThroughTheTerminalsFaults)
{
    struct fault_case {
        const char *name;
        rba::Fault fault;
    };
    // Builds a fault for requests that start with the given text. Faults that need more than an
    // action have their extra fields set afterwards.
    auto fault = [](const char *match, rba::Fault::Action action) {
        rba::Fault f;
        f.match = match;
        f.action = action;
        return f;
    };
    // The answer to 07. arrives three bytes at a time, so the driver has to collect the pieces
    // until the message is complete.
    rba::Fault split = fault("07.", rba::Fault::Action::split);
    split.chunk = 3;
    rba::Fault noise = fault("61.91", rba::Fault::Action::noise);
    noise.count = 5;
    rba::Fault gs = fault("61.", rba::Fault::Action::gs);
    // With -1 the fault does not wear out, so the configuration answers keep their extra GS
    // throughout the open.
    gs.times = -1;
    // The NAK rows are the ones where the driver resends its request and gets the same answer
    // twice. The log check at the end of the loop expects a dropped repeat for these and for no
    // other row.
    const fault_case cases[] = {
        {"NAK with the stored serial", fault("61.4", rba::Fault::Action::nak_reply)},
        {"NAK with the unit data", fault("07.", rba::Fault::Action::nak_reply)},
        {"GS before values", gs},
        {"unit data in pieces", split},
        {"noise", noise},
        {"stray message before the answer", [] {
             // A well-formed 11. message arrives while the driver waits for the answer to 07., so
             // it must pass over it and keep waiting. The row is built in place because it also
             // needs the message text.
             rba::Fault f;
             f.match = "07.";
             f.action = rba::Fault::Action::send_before;
             f.message = "11.00";
             return f;
         }()},
    };
    for (const fault_case &c : cases) {
        rba::Scenario s;
        // With the number already stored, the open has no reset in the middle and the fault is met
        // on a plain open.
        s.unit.stored_serial = "80012345";
        s.faults = {c.fault};
        take(rba::start_pty(s));
        KD_t *dev = device(KD_CONN_SERIAL, sim->path());
        const cb_rec rec = opened(dev);
        EXPECT_EQ(rec.result, KD_RESULT_SUCCESS) << c.name << " " << rec.get("error") << term->transcript();
        // Success alone would not show that a damaged answer was read correctly, so the values
        // taken from the terminal are checked too.
        const cb_rec info = run([&](KD_op_cb cb, void *arg) { return KD_dev_info(dev, cb, arg); });
        EXPECT_EQ(info.get("device_encryption"), "None") << c.name;
        EXPECT_EQ(info.get("serialnum"), "80012345") << c.name;
        // The answer the terminal sent again for the resent request was
        // taken once.
        EXPECT_EQ(has(take_log(dev), "Repeated message dropped"), c.fault.action == rba::Fault::Action::nak_reply)
            << c.name;
        forget(dev);
        KD_destroy(dev, nullptr, nullptr);
        pump(20);
    }
}

// ---------------------------------------------------------------- device operations

TEST_F(RbaSim, ClockLanguagesPoleAndDisplay)
{
    // The simulator is compared with times laid out by gmtime_r, so the local time zone is fixed
    // to UTC first. tzset makes the change take effect.
    setenv("TZ", "UTC0", 1);
    tzset();
    rba::Scenario s;
    // The terminal starts with a default language other than English, so that the open has
    // something to correct.
    s.variables["000409"] = "2";
    KD_t *dev = open_on_pty(s);
    // The default language was Spanish on the terminal: set back to English.
    EXPECT_EQ(term->variable("000409"), "1");

    // The driver reads the clock somewhere between these two readings. If the second turns over
    // from 10:00:00 to 10:00:01 in between, either text is accepted, and the same goes for the
    // date at midnight.
    const time_t before = time(nullptr);
    ASSERT_EQ(run([&](KD_op_cb cb, void *arg) { return KD_dev_set_datetime(dev, cb, arg); }).result,
              KD_RESULT_SUCCESS);
    const time_t after = time(nullptr);
    auto layout = [](time_t t, const char *fmt) {
        struct tm u;
        gmtime_r(&t, &u);
        // Both layouts give six digits, so 16 bytes leave room for the end of the string.
        char text[16];
        strftime(text, sizeof text, fmt, &u);
        return std::string(text);
    };
    const std::string clock = term->variable("000201");
    EXPECT_TRUE(clock == layout(before, "%H%M%S") || clock == layout(after, "%H%M%S")) << clock;
    const std::string date = term->variable("000202");
    EXPECT_TRUE(date == layout(before, "%m%d%y") || date == layout(after, "%m%d%y")) << date;

    ASSERT_EQ(run([&](KD_op_cb cb, void *arg) { return KD_dev_set_language(dev, KD_LANG_FR, 1, cb, arg); }).result,
              KD_RESULT_SUCCESS);
    // Choosing French changes the current language in 000410 to 3 and must leave the default in
    // 000409 at English.
    EXPECT_EQ(term->variable("000410"), "3");
    EXPECT_EQ(term->variable("000409"), "1");

    // This call takes no callback, so its result does not say that the terminal has the text. The
    // test runs the loop until the variable changes.
    EXPECT_EQ(KD_dev_update_pole(dev, "TOTAL 12.50"), KD_RESULT_SUCCESS);
    ASSERT_TRUE(run_until([&] { return term->variable("000104") == "TOTAL 12.50"; })) << term->transcript();

    ASSERT_EQ(run([&](KD_op_cb cb, void *arg) { return KD_dev_display_string(dev, "THANK YOU\x03", cb, arg); }).result,
              KD_RESULT_SUCCESS);
    // The byte 0x03 is ETX, a control character of the message framing, so it must not be sent as
    // it is. It reaches the display as a space.
    EXPECT_EQ(term->display(), "THANK YOU ");
    // The environment belongs to the whole process, so the zone is put back for the tests that
    // follow.
    unsetenv("TZ");
    tzset();
}

TEST_F(RbaSim, PrintAsTheTerminalPrintsIt)
{
    KD_t *dev = open_on_pty();
    // The sizes sit around the limit of one message: 1015 bytes still fit, one more needs a second
    // message, and 2100 needs three, being twice 1015 plus 70.
    for (size_t size : {size_t{1015}, size_t{1016}, size_t{2100}}) {
        std::string data(size, ' ');
        // The running alphabet makes a lost, repeated or swapped block visible, which a single
        // repeated character would hide.
        for (size_t i = 0; i < size; ++i)
            data[i] = static_cast<char>('a' + i % 26);
        // Drops the messages of the open or of the previous size, so that the flags below come
        // from one print.
        received();
        const cb_rec rec = run([&](KD_op_cb cb, void *arg) { return KD_dev_print(dev, data.data(), data.size(), cb, arg); });
        EXPECT_EQ(rec.result, KD_RESULT_SUCCESS) << size << " " << rec.get("error");
        ASSERT_FALSE(term->printed().empty());
        EXPECT_TRUE(term->printed().back() == data) << size;
        std::string flags;
        // Collects the digit after "91." in the order sent, and other messages add nothing. 0
        // marks data sent whole, 1 the first part, 2 a middle part and 3 the last, so 2100 bytes
        // read 123.
        for (const std::string &m : received())
            flags += m.substr(0, 4) == "91.0" || m.substr(0, 4) == "91.1" || m.substr(0, 4) == "91.2" ||
                             m.substr(0, 4) == "91.3"
                         ? m.substr(3, 1)
                         : "";
        EXPECT_EQ(flags, size == 1015 ? "0" : size == 1016 ? "13" : "123") << size;
    }
    // A printer that reports a failure.
    term->update([](rba::Scenario &s) { s.settings.printer_status.assign(1, '2'); });
    // The same kind of print now reaches a printer with status 2, so the failure must come from
    // the terminal's answer and not from the sending.
    const cb_rec failed = run([&](KD_op_cb cb, void *arg) { return KD_dev_print(dev, "x", 1, cb, arg); });
    EXPECT_EQ(failed.result, KD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(failed.get("error"), "Failed to print");
}

// The stored file is compared byte for byte with the data, under its name in upper case, so that
// splitting and escaping on the way must leave no trace.
TEST_F(RbaSim, UploadsAsTheTerminalStoresThem)
{
    KD_t *dev = open_on_pty();
    struct upload_case {
        const char *name;
        std::string data;
        const char *stored;
    };
    // 20 rounds of 256 values make 5120 bytes, including zero bytes and the control characters
    // that need escaping. Size and data are passed separately, so a zero byte does not end the
    // file.
    std::string every_byte;
    for (int round = 0; round < 20; ++round)
        for (int b = 0; b < 256; ++b)
            every_byte += static_cast<char>(b);
    // The edge row puts a byte that needs escaping at offset 3991, close to the end of a block.
    // Its literal is split after \x01 because the e of "end" is a hex digit and would be read as
    // part of the escape.
    const upload_case cases[] = {
        {"a.txt", "ABCDEFGHIJ", "A.TXT"},
        {"data.bin", every_byte, "DATA.BIN"},       // escapes over several blocks
        {"LONGNAME.TXT", std::string(3960, 'z'), "LONGNAME.TXT"}, // one block beside a long name
        {"EDGE.TXT", std::string(3991, 'q') + "\x01" "end", "EDGE.TXT"},
    };
    for (const upload_case &c : cases) {
        const cb_rec rec = run([&](KD_op_cb cb, void *arg) {
            return KD_dev_upload_file_data(dev, c.data.data(), c.data.size(), c.name, cb, arg);
        });
        EXPECT_EQ(rec.result, KD_RESULT_SUCCESS) << c.name << " " << rec.get("error");
        const std::optional<rba::File> stored = term->file(c.stored);
        ASSERT_TRUE(stored.has_value()) << c.name;
        // Compared inside EXPECT_TRUE so that a failure does not print thousands of binary
        // characters.
        EXPECT_TRUE(std::string(stored->data.begin(), stored->data.end()) == c.data) << c.name;
    }
    EXPECT_EQ(KD_dev_needs_reboot(dev), 1);
}

// ---------------------------------------------------------------- reboots

TEST_F(RbaSim, RebootAndPackageUploadReconnect)
{
    // The terminal drops the connection shortly after the request and stays away for 300 ms, so
    // the driver must notice the loss and keep trying to connect.
    rba::Scenario s;
    s.settings.reboot_drop = Ms(20);
    s.settings.reboot_down = Ms(300);
    KD_t *dev = open_on_pty(s);
    dev->reconnect_interval = 100;
    received();
    // The operation ends when the terminal is back, not when the request is sent. After 97. the
    // driver asks for the unit data and the stored number again, and writes nothing because the
    // number still matches.
    cb_rec rebooted = run([&](KD_op_cb cb, void *arg) { return KD_dev_reboot(dev, cb, arg); });
    ASSERT_EQ(rebooted.result, KD_RESULT_SUCCESS) << rebooted.get("error") << term->transcript();
    EXPECT_EQ(received(), (std::vector<std::string>{"24.MSG.K3Z" FS "TPROMPTLINE1,REBOOTING", "97.", "11.", "07.",
                                                    "61.4" GS "10" FS, "61.91" GS "1", "29.00000409", "29.00000410",
                                                    "00.0000"}));

    // A package restarts the terminal by itself, and leaves it marked for a
    // reboot as every upload does.
    EXPECT_EQ(KD_dev_needs_reboot(dev), 0);
    // The ending .ogz makes this a package. The call therefore succeeds after the terminal has
    // restarted and been reached again.
    const cb_rec uploaded = run([&](KD_op_cb cb, void *arg) { return KD_dev_upload_file_data(dev, "pkg", 3, "fw.ogz", cb, arg); });
    ASSERT_EQ(uploaded.result, KD_RESULT_SUCCESS) << uploaded.get("error") << term->transcript();
    ASSERT_TRUE(term->file("FW.OGZ").has_value());
    const std::vector<std::string> got = received();
    // Guards the entries 1 and 2 read below.
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got[1], "62.0801000001FW.OGZ" FS "pkg");
    // This is the first message after the package, so the driver starts by finding out whether the
    // terminal is back.
    EXPECT_EQ(got[2], "11.");
    EXPECT_EQ(KD_dev_needs_reboot(dev), 1);
    // Shows that the device is usable after the second reconnect without being opened again.
    EXPECT_EQ(run([&](KD_op_cb cb, void *arg) { return KD_dev_info(dev, cb, arg); }).get("serialnum"), "80012345");
}

// A terminal that connected in is opened by the IP server and kept alive
// by the heartbeat; a terminal that stops answering it is dropped.
TEST_F(RbaSim, ConnectedInTerminalAndItsHeartbeat)
{
    // Here the terminal connects to the server, so the server has to be listening before the
    // simulator starts. A port of 0 would leave nothing to connect to.
    const kdsim::ConnectOptions o = ipserver_listening();
    ASSERT_NE(o.port, 0);
    rba::Scenario s;
    s.settings.reconnect = Ms(0); // a dropped terminal stays away
    // The count is read before the terminal starts, or a quick registration could be missed and
    // the wait would run out.
    const uint64_t before = ipserver_test_registrations();
    take(rba::start_connect(s, o));
    ASSERT_TRUE(run_until([&] { return ipserver_test_registrations() > before; })) << term->transcript();
    EXPECT_EQ(ipserver_test_last_serial(), "80012345");

    // A terminal that connected in is addressed by its serial number, the one the server recorded
    // on registration.
    KD_t *dev = device(KD_CONN_IPCLIENT, "80012345");
    ASSERT_EQ(opened(dev).result, KD_RESULT_SUCCESS);
    EXPECT_EQ(run([&](KD_op_cb cb, void *arg) { return KD_dev_info(dev, cb, arg); }).get("device_model"), "iSC250");
    // Closing the device does not end the registration: the heartbeat below still finds the
    // terminal.
    ASSERT_EQ(closed(dev).result, KD_RESULT_SUCCESS);

    // The open used 11. as well, so the record is emptied to make sure that the message waited for
    // is the heartbeat's.
    term->clear_record();
    ipserver_test_heartbeat_now();
    ASSERT_TRUE(term->wait_in("11.", Ms(5000)).has_value());
    // Gives the server time to handle the answer, after which the terminal must still be
    // registered.
    pump(100);
    EXPECT_EQ(ipserver_test_registered(KD_DEV_INGENICO_RBA), 1u);

    rba::Fault silent;
    silent.match = "11.";
    silent.action = rba::Fault::Action::silent;
    // The terminal never answers again, so a repeated heartbeat cannot save it.
    silent.times = -1;
    term->add_fault(silent);
    ipserver_test_heartbeat_now();
    // Dropping takes as long as the server waits for an answer, so the test polls for up to five
    // seconds. With the registration gone and reconnecting turned off, the open has no terminal to
    // use and fails.
    ASSERT_TRUE(run_until([&] { return ipserver_test_registered(KD_DEV_INGENICO_RBA) == 0; }, 5000));
    EXPECT_EQ(opened(dev).result, KD_RESULT_GENERICFAIL);
}

} // namespace
} // namespace rbatest
