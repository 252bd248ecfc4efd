// The XPI driver's registration, open, device information, reset, reboot
// and display against kdsim's XPI terminal: the exact commands of an open,
// the models, versions and answers it refuses, a swapped device, the
// slots it leaves empty, and the link's faults (a wrong LRC answered NAK,
// a reply together with its ACK, a stray EOT).
#include <optional>

#include "xpi_fixture.h"

namespace xpitest {
namespace {

// Adds only a suite name to XpiTest. The tests share one pattern: start() brings up the simulated
// terminal with a scenario, device() makes the driver's device for it and opened() runs the open
// to its result; open_on() does all of this in one call. received() and armed() hand out the
// commands and the timers recorded since they were last read, so a test reads or discards them
// before the step it wants to check alone.
class XpiOpen : public XpiTest {};

// What the registration sets: the serial line, the reconnect of a reboot
// (every second, 60 attempts, retried), EOT as a frame start, NAK on a
// silent line, the driver's frame parser.
TEST_F(XpiOpen, RegistrationSettings)
{
    // The settings are read between device() and opened(), so they have to come from the making of
    // the device and not from the open.
    start();
    KD_t *dev = device();
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->serial_baud, 115200u);
    EXPECT_EQ(dev->reconnect_interval, 1000u);
    EXPECT_EQ(dev->reconnect_max, 60u);
    EXPECT_EQ(dev->reconnect_retry, 1u);
    framing_stx *f = framing_stx_get(dev);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->alt_start_set, 1u);
    EXPECT_EQ(f->resend_mode, 2);
    EXPECT_EQ(f->parse_frame, &xpi_frame_parse);
    ASSERT_EQ(opened(dev).result, KD_RESULT_SUCCESS);
    // The line's speed is asked of the simulator's end and only after the open, which shows that
    // the configured 115200 really reached the port.
    EXPECT_EQ(sim->pty_baud(), 115200u);
}

// Checks one good open from four sides: the commands the terminal received, the timers the driver
// armed, the pause before Z8, and what was stored from the S95 and E00 answers.
TEST_F(XpiOpen, OpenSendsTheFiveCommandsAndReadsTheDevice)
{
    start();
    KD_t *dev = device();
    // The capabilities follow from the model, which is known only once S95 has been answered, so a
    // device not yet opened reports none.
    EXPECT_EQ(KD_dev_capabilities(dev), 0u) << "capabilities before the device information was read";
    const cb_rec rec = opened(dev);
    ASSERT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error") << term->transcript();
    EXPECT_EQ(received(), (std::vector<std::string>{"S00200", "Z8", "S01", "S95", "E00"}));
    // Five seconds for each acknowledgement, three for each answer.
    EXPECT_EQ(armed(dev), (std::vector<std::string>{"S00200", "@5000", "Z8", "@5000", "S01", "@5000", "S95", "@3000",
                                                    "E00", "@3000"}));
    // A command reaches the line no sooner than 50 ms after it was made:
    // the terminal misses one that follows its last answer too closely.
    std::optional<kdsim::Clock::time_point> acked;
    // Entries run in the order of time and are seen from the terminal: "out" is what it sent, "in"
    // what it got. acked therefore holds the last ACK sent before Z8 arrived, the one for S00200.
    for (const kdsim::Entry &e : term->entries()) {
        if (e.dir == kdsim::Entry::Dir::out && e.kind == "ack")
            acked = e.when;
        else if (e.dir == kdsim::Entry::Dir::in && e.kind == "msg" && e.data == "Z8" && acked) {
            // The bound is 10 ms below the driver's 50 ms, which leaves room for the two ends
            // taking their times at different moments.
            EXPECT_GE(e.when - *acked, 40ms);
        }
    }
    // 0x27FFB is the value of the MX models; the other models have 0x27FEB, without the bit 0x10
    // for capturing a signature.
    EXPECT_EQ(KD_dev_capabilities(dev), 0x27FFBu);

    const cb_rec info = run([&](KD_op_cb cb, void *arg) { return KD_dev_info(dev, cb, arg); });
    ASSERT_EQ(info.result, KD_RESULT_SUCCESS);
    const std::map<std::string, std::string> want = {
        {"device_manuf", "Verifone"}, {"device_app", "XPI"},           {"device_model", "MX915"},
        {"device_appver", "8.30"},    {"device_kernver", "EMVK62000"}, {"serialnum", "804-123-456"},
        {"device_encryption", "None"},
    };
    // The whole map is compared, so an extra entry fails as well as a missing one; without
    // TransArmor there must be no device_encryption_keyid, for example.
    EXPECT_EQ(info.dict, want);
    // The version is kept twice: as the text "8.30" for the caller and as the number 830 (major
    // times 100 plus minor), the form that xpi_version_supported compares with its minimum of 823.
    EXPECT_EQ(xpi_data(dev)->xpi_version, 830);
    EXPECT_EQ(xpi_data(dev)->model, XPI_MODEL_MX915);

    const cb_rec loas = run([&](KD_op_cb cb, void *arg) { return KD_dev_loas(dev, cb, arg); });
    ASSERT_EQ(loas.result, KD_RESULT_SUCCESS);
    EXPECT_EQ(loas.get("loa"), "id,termtype,termcaps,addltermcaps\n1C,22,E0F8C8,F000F0A001\n2C,22,E0B8C8,F000F0A001\n"
                               "5C,25,60D8C8,6000F05001\n7C,25,6098C8,6000F05001\n9C,22,E008C8,F000F0A001\n"
                               "10C,22,E068C8,F000F0A001\n");
}

// What S95 and E01 answer, and what the open makes of it.
TEST_F(XpiOpen, DeviceInformationTable)
{
    // One altered answer and its outcome. An empty error means the text is not checked, and a null
    // appver means the stored version is not looked at. caps is what follows from the model stored
    // by the time the open ended, also when it failed.
    struct row {
        const char *name;
        std::function<void(xsim::Info &)> change;
        KD_result_t result;
        const char *error;
        uint32_t caps;
        const char *appver;
    };
    // Exactly 90 bytes: 5 for the model, 5 for the version, 34 for library (9), kernel (9) and
    // serial number (16), 43 of filling and 3 separators. Cutting off one byte gives the 89-byte
    // row, so any change to this text must keep the sum.
    const std::string padded90 = "VX820" FS "08.30" FS "LIB000001KERN00001SERIAL0000000001" FS + std::string(43, 'x');
    // The rows also pin the order of the checks. Version 08.22 is refused with caps 0x27FFB, so
    // the model was stored before the version was judged; a missing serial number still leaves
    // appver "8.30". The model ends at its first blank: "vx820 PIN pad" is a VX820, while " MX915"
    // gives an empty model. The row with three fields is 102 bytes long and passes the length
    // check, so it fails at the missing fourth field.
    const std::vector<row> rows = {
        {"model in upper case with a suffix", [](xsim::Info &) {}, KD_RESULT_SUCCESS, "", 0x27FFB, "8.30"},
        {"vx820 and words after it", [](xsim::Info &i) { i.model = "vx820 PIN pad"; }, KD_RESULT_SUCCESS, "",
         0x27FEB, "8.30"},
        {"version 8.23", [](xsim::Info &i) { i.version = "8.23"; }, KD_RESULT_SUCCESS, "", 0x27FFB, "8.23"},
        {"version 11.0", [](xsim::Info &i) { i.version = "11.0"; }, KD_RESULT_SUCCESS, "", 0x27FFB, "11.0"},
        {"version 08.22", [](xsim::Info &i) { i.version = "08.22"; }, KD_RESULT_DEVICE_UNSUPPORTED,
         "Unsupported xpi version: 8.22", 0x27FFB, nullptr},
        {"unknown model", [](xsim::Info &i) { i.model = "MX999"; }, KD_RESULT_DEVICE_UNSUPPORTED,
         "Unsupported device model: MX999", 0, nullptr},
        {"no model", [](xsim::Info &i) { i.model = " MX915"; }, KD_RESULT_DEVICE_ERROR, "Could not read model", 0,
         nullptr},
        {"89 bytes after the status", [&](xsim::Info &i) { i.raw = padded90.substr(0, 89); },
         KD_RESULT_DEVICE_ERROR, "Invalid response format", 0, nullptr},
        {"90 bytes after the status", [&](xsim::Info &i) { i.raw = padded90.substr(0, 90); }, KD_RESULT_SUCCESS,
         "", 0x27FEB, "8.30"},
        {"three fields", [](xsim::Info &i) { i.raw = "MX915" FS "08.30" FS + std::string(90, 'L'); },
         KD_RESULT_DEVICE_ERROR, "Info parse failed: Not enough data.", 0, nullptr},
        {"no serial number", [](xsim::Info &i) { i.serial = "   "; }, KD_RESULT_DEVICE_ERROR,
         "Could not read serial number", 0x27FFB, "8.30"},
        {"no kernel version", [](xsim::Info &i) { i.kernel = ""; }, KD_RESULT_DEVICE_ERROR,
         "Could not read EMV Kernel version", 0x27FFB, "8.30"},
        {"S95 status 01", [](xsim::Info &i) { i.status = "01"; }, KD_RESULT_DEVICE_ERROR,
         "Could not pull device info: 1", 0, nullptr},
        {"S95 without a status", [](xsim::Info &i) { i.status = ""; }, KD_RESULT_DEVICE_ERROR,
         "Could not pull device info: -1", 0, nullptr},
        {"no library version", [](xsim::Info &i) { i.library = ""; }, KD_RESULT_DEVICE_ERROR,
         "Could not read library version", 0x27FFB, "8.30"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        xsim::Scenario s;
        r.change(s.info);
        start(s);
        KD_t *dev = device();
        const cb_rec rec = opened(dev);
        EXPECT_EQ(rec.result, r.result) << rec.get("error") << term->transcript();
        if (*r.error) {
            EXPECT_EQ(rec.get("error"), r.error);
        }
        // Taken from the stored model and not from KD_dev_capabilities, so that rows with a failed
        // open can show how far the reading got.
        EXPECT_EQ(xpi_model_caps(xpi_data(dev)->model), r.caps);
        if (r.appver) {
            EXPECT_EQ(std::string(K_hash_dict_get(xpi_data(dev)->info, "device_appver")), r.appver);
        }
        // Each row has a device and a scenario of its own; dropping the device here keeps one
        // row's stored information out of the next.
        drop(dev);
    }
}

// A serial number of the field's 16 characters is kept whole; the
// information of a TransArmor terminal asks its key id with a timer of
// its own.
TEST_F(XpiOpen, SixteenCharacterSerialAndTransArmorTimers)
{
    xsim::Scenario s;
    // Sixteen characters fill the field without padding. The kernel version, which stands right
    // before it, is checked too, to show that the border between the two fields is where it should
    // be.
    s.info.serial = "ABCDEFGHIJKLMNOP";
    s.info.encryption = "TRA";
    start(s);
    KD_t *dev = device();
    ASSERT_EQ(opened(dev).result, KD_RESULT_SUCCESS);
    EXPECT_STREQ(K_hash_dict_get(xpi_data(dev)->info, "serialnum"), "ABCDEFGHIJKLMNOP");
    EXPECT_STREQ(K_hash_dict_get(xpi_data(dev)->info, "device_kernver"), "EMVK62000");
    const std::vector<std::string> got = armed(dev);
    // Must stop the test when it fails: the next line steps back two entries from the end, which a
    // shorter list does not have.
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(got.end() - 2, got.end()), (std::vector<std::string>{"E14", "@3000"}));
}

// E14 is sent only when the mode is TransArmor, in upper or lower case. Its status decides the
// rest: 00 stores the key id if there is one, 01 fails the open, and 05 lets the open succeed
// without a key id.
TEST_F(XpiOpen, EncryptionModeAndKeyId)
{
    struct row {
        const char *name;
        std::string word, keyid_status, keyid;
        std::vector<std::string> commands;  // after S95
        const char *encryption;
        const char *stored_keyid;  // nullptr: none
        KD_result_t result;
    };
    // The last two rows mark the longest key id that is kept: 63 characters are stored whole,
    // while 64 are not stored at all, not even cut short, and the open still succeeds.
    const row rows[] = {
        {"none", "NOE", "00", "K", {"E00"}, "None", nullptr, KD_RESULT_SUCCESS},
        {"TransArmor", "TRA", "00", "TAKEY00001", {"E00", "E14"}, "TRA", "TAKEY00001", KD_RESULT_SUCCESS},
        {"lower case", "tra", "00", "K2", {"E00", "E14"}, "TRA", "K2", KD_RESULT_SUCCESS},
        {"empty key id", "TRA", "00", "", {"E00", "E14"}, "TRA", nullptr, KD_RESULT_SUCCESS},
        {"no key id", "TRA", "01", "", {"E00", "E14"}, "TRA", nullptr, KD_RESULT_DEVICE_ERROR},
        {"other key id status", "TRA", "05", "", {"E00", "E14"}, "TRA", nullptr, KD_RESULT_SUCCESS},
        {"unknown word", "XYZ", "00", "K", {"E00"}, "XYZ", nullptr, KD_RESULT_SUCCESS},
        {"key id of 63 characters", "TRA", "00", std::string(63, 'K'), {"E00", "E14"}, "TRA", nullptr,
         KD_RESULT_SUCCESS},
        {"key id of 64 characters", "TRA", "00", std::string(64, 'K'), {"E00", "E14"}, "TRA", nullptr,
         KD_RESULT_SUCCESS},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        xsim::Scenario s;
        s.info.encryption = r.word;
        s.info.keyid_status = r.keyid_status;
        s.info.keyid = r.keyid;
        start(s);
        KD_t *dev = device();
        const cb_rec rec = opened(dev);
        EXPECT_EQ(rec.result, r.result) << rec.get("error");
        std::vector<std::string> cmds = received();
        // Drops everything up to and including S95, which leaves the commands that depend on the
        // encryption mode.
        cmds.erase(cmds.begin(), std::find(cmds.begin(), cmds.end(), "S95") + 1);
        EXPECT_EQ(cmds, r.commands);
        const K_hash_dict_t *info = xpi_data(dev)->info;
        EXPECT_STREQ(K_hash_dict_get(info, "device_encryption"), r.encryption);
        const char *keyid = K_hash_dict_get(info, "device_encryption_keyid");
        // The row of 63 characters has a null stored_keyid, since its text is built at run time
        // and a plain pointer in the table has nothing lasting to point to. It is compared with
        // the id the terminal was given instead.
        if (r.keyid.size() == 63) {
            EXPECT_STREQ(keyid, r.keyid.c_str());
        } else if (r.stored_keyid) {
            EXPECT_STREQ(keyid, r.stored_keyid);
        } else {
            EXPECT_EQ(keyid, nullptr);
        }
        drop(dev);
    }
}

// A terminal that reported TransArmor and now reports a mode the driver
// does not know is no longer taken for TransArmor: its key id is not asked
// and a swipe does not ask for encrypted data.
TEST_F(XpiOpen, UnknownEncryptionModeAfterTransArmor)
{
    xsim::Scenario s;
    s.info.encryption = "TRA";
    s.cards = {xsim::Card()};
    s.cards[0].kind = xsim::Card::Kind::swipe;
    KD_t *dev = open_on(s);
    EXPECT_EQ(xpi_data(dev)->encryption, XPI_ENC_TRANSARMOR);
    // Changes the running terminal's answer between two opens of the same device, so the mode
    // stored by the first open is still there when the second one reads "XYZ".
    term->update([](xsim::Scenario &sc) { sc.info.encryption = "XYZ"; });
    // KD_close does not return a KD_result_t; its 1 is turned into a success so that run() can
    // wait for the close as for other operations.
    ASSERT_EQ(run([&](KD_op_cb cb, void *arg) {
                  return KD_close(dev, cb, arg) == 1 ? KD_RESULT_SUCCESS : KD_RESULT_INVALIDUSE;
              }).result,
              KD_RESULT_SUCCESS);
    ASSERT_EQ(opened(dev).result, KD_RESULT_SUCCESS);
    // This list also holds the commands of the close, which come before S95 and are removed with
    // it.
    std::vector<std::string> cmds = received();
    cmds.erase(cmds.begin(), std::find(cmds.begin(), cmds.end(), "S95") + 1);
    EXPECT_EQ(cmds, (std::vector<std::string>{"E00"}));
    EXPECT_EQ(xpi_data(dev)->encryption, XPI_ENC_UNKNOWN);
    EXPECT_STREQ(K_hash_dict_get(xpi_data(dev)->info, "device_encryption"), "XYZ");
    const cb_rec swiped = run([&](KD_op_cb cb, void *a) {
        return KD_dev_payment_start(dev, KD_TXN_PURCHASE, 100, KD_IFACE_MSR, 30000, cb, nullptr, a);
    });
    EXPECT_EQ(swiped.result, KD_RESULT_SUCCESS) << swiped.get("error");
    // A lone S20 shows that the swipe took the plain path; a mode left over from the first open
    // would show here as other commands.
    EXPECT_EQ(ids(received()), (std::vector<std::string>{"S20"}));
}

TEST_F(XpiOpen, IdlePromptFromTheConfiguration)
{
    // load belongs to the fixture and has to be set before open_on(), because the prompt is sent
    // to the terminal during the open.
    load = KD_load_create();
    KD_load_set_configfield(load, KD_CONFIGFIELD_IDLE_MESSAGE, "WELCOME\x03TO THE STORE");
    KD_t *dev = open_on();
    // The ETX became a blank and the text was cut hard at 16 characters, in the middle of STORE
    // and not at the space before it.
    EXPECT_EQ(term->idle_prompt(), "WELCOME TO THE S");
    (void)dev;
}

// The serial number stored by the first open is what a later open compares with, so the test needs
// a good open and a close before the terminal is exchanged.
TEST_F(XpiOpen, AnotherDeviceBehindTheLineIsSwapped)
{
    KD_t *dev = open_on();
    ASSERT_EQ(run([&](KD_op_cb cb, void *arg) {
                  return KD_close(dev, cb, arg) == 1 ? KD_RESULT_SUCCESS : KD_RESULT_INVALIDUSE;
              }).result,
              KD_RESULT_SUCCESS);
    // Closing resets the terminal with the same two commands that an empty display text sends.
    EXPECT_EQ(received(), (std::vector<std::string>{"S00211", "S01"}));

    xsim::Info other = term->info();
    // A copy with only the serial number changed: model and version stay acceptable, so the swap
    // is the one reason left for the open to fail.
    other.serial = "804-999-000";
    term->swap(other);
    const cb_rec rec = opened(dev);
    EXPECT_EQ(rec.result, KD_RESULT_DEVICE_SWAPPED);
    EXPECT_EQ(rec.get("error"), "Device swapped!");
    EXPECT_EQ(rec.get("serialnum_previous"), "804-123-456");
    EXPECT_EQ(rec.get("serialnum"), "804-999-000");
    // The record keeps the first device's serial number: the next open
    // says so again.
    EXPECT_STREQ(K_hash_dict_get(xpi_data(dev)->info, "serialnum"), "804-123-456");
    pump(20);
    const cb_rec again = opened(dev);
    EXPECT_EQ(again.result, KD_RESULT_DEVICE_SWAPPED) << again.get("error") << take_log(dev);
}

// Runs on an opened device, so the refusal comes from the operation and not from a missing
// connection.
TEST_F(XpiOpen, SlotsTheDriverDoesNotFillAnswerFuncNotSupported)
{
    KD_t *dev = open_on();
    const std::vector<std::pair<const char *, std::function<KD_result_t(KD_op_cb, void *)>>> ops = {
        {"set_language", [&](KD_op_cb cb, void *a) { return KD_dev_set_language(dev, KD_LANG_FR, 0, cb, a); }},
        {"print", [&](KD_op_cb cb, void *a) { return KD_dev_print(dev, "x", 1, cb, a); }},
        {"set_datetime", [&](KD_op_cb cb, void *a) { return KD_dev_set_datetime(dev, cb, a); }},
        {"get_loadidentifier", [&](KD_op_cb cb, void *a) { return KD_dev_get_loadidentifier(dev, cb, a); }},
        {"load_ms_keys", [&](KD_op_cb cb, void *a) { return KD_dev_load_ms_keys(dev, "A", "B", "C", cb, a); }},
        {"macgen", [&](KD_op_cb cb, void *a) { return KD_dev_macgen(dev, "00", cb, a); }},
        {"macverify", [&](KD_op_cb cb, void *a) { return KD_dev_macverify(dev, "00", "11", cb, a); }},
        // Filled, and refusing: the terminal has neither.
        {"signature", [&](KD_op_cb cb, void *a) { return KD_dev_signature(dev, cb, a); }},
        {"upload_file", [&](KD_op_cb cb, void *a) { return KD_dev_upload_file_data(dev, "x", 1, "F", cb, a); }},
    };
    for (const auto &[name, op] : ops) {
        SCOPED_TRACE(name);
        EXPECT_EQ(run(op).result, KD_RESULT_FUNCNOTSUPPORTED);
    }
    EXPECT_EQ(KD_dev_update_pole(dev, "pole"), KD_RESULT_FUNCNOTSUPPORTED);
    // The slots without a call in the table above are checked directly for null.
    const kd_slots &s = dev->slots;
    EXPECT_EQ(s.heartbeat, nullptr);
    EXPECT_EQ(s.open_ipclient, nullptr);
    EXPECT_EQ(s.reboot_reopen, nullptr);
    EXPECT_EQ(s.reboot_resume, nullptr);
    // Nothing went to the terminal.
    EXPECT_TRUE(received().empty());
}

TEST_F(XpiOpen, DisplayStringAndReset)
{
    KD_t *dev = open_on();
    auto display = [&](const char *text) {
        return run([&](KD_op_cb cb, void *arg) { return KD_dev_display_string(dev, text, cb, arg); });
    };
    ASSERT_EQ(display("PLEASE INSERT YOUR CARD NOW").result, KD_RESULT_SUCCESS);
    // The body is S14, four lines each closed by its own separator, and the final 99999. Unused
    // lines are sent empty, so the number of separators stays the same for any text.
    EXPECT_EQ(received(), (std::vector<std::string>{"S14PLEASE INSERT" FS "YOUR CARD NOW" FS FS FS "99999"}));
    EXPECT_EQ(term->display(), "PLEASE INSERT|YOUR CARD NOW||");
    EXPECT_EQ(armed(dev), (std::vector<std::string>{"S14", "@150000"}));
    // Four lines of sixteen are shown, cut at spaces.
    ASSERT_EQ(display("ONE TWO THREE FOUR FIVE SIX SEVEN EIGHT NINE TEN ELEVEN TWELVE").result, KD_RESULT_SUCCESS);
    // A text too long for the line is cut at the last space within its first 16 characters. "SEVEN
    // EIGHT NINE" has exactly 16, but the space after it is the 17th, so the cut falls before
    // NINE. TWELVE would need a fifth line and is dropped.
    EXPECT_EQ(term->display(), "ONE TWO THREE|FOUR FIVE SIX|SEVEN EIGHT|NINE TEN ELEVEN");
    // An empty text resets the screen.
    received();
    armed(dev);
    ASSERT_EQ(display("").result, KD_RESULT_SUCCESS);
    EXPECT_EQ(received(), (std::vector<std::string>{"S00211", "S01"}));
    EXPECT_EQ(armed(dev), (std::vector<std::string>{"S00211", "@5000", "S01", "@5000"}));
    // Control bytes of a caller's text become blanks: no frame is cut.
    ASSERT_EQ(display("A\x03" "B").result, KD_RESULT_SUCCESS);
    // A text that fits on one line is followed by a line of one blank instead of an empty one,
    // hence the " " between the first two separators.
    EXPECT_EQ(received(), (std::vector<std::string>{"S14A B" FS " " FS FS FS "99999"}));
}

// Follows one reboot through its message, the pause, the restart command, the lost line and the
// query after the reconnect; the operation ends only when S01 has been acknowledged.
TEST_F(XpiOpen, RebootShowsTheMessageWaitsAndComesBack)
{
    xsim::Scenario s;
    s.settings.reboot_down = 300ms;
    KD_t *dev = open_on(s);
    // The limit is 30 seconds because the operation includes the two-second pause, the 300 ms the
    // terminal is down and reconnect attempts a second apart.
    const cb_rec rec = run([&](KD_op_cb cb, void *arg) { return KD_dev_reboot(dev, cb, arg); }, 30000);
    EXPECT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error") << term->transcript();
    EXPECT_EQ(received(), (std::vector<std::string>{"S14REBOOTING" FS " " FS FS FS "99999", "M421", "S01"}));
    // After the reconnect a status query with a second for its ACK.
    EXPECT_EQ(armed(dev),
              (std::vector<std::string>{"S14", "@150000", "~2000", "M42", "@5000", "S01", "@1000"}));
    // The reboot waits two seconds after the message.
    std::optional<kdsim::Clock::time_point> shown, reboot;
    for (const kdsim::Entry &e : term->entries())
        if (e.dir == kdsim::Entry::Dir::in && e.kind == "msg") {
            if (e.data.rfind("S14", 0) == 0)
                shown = e.when;
            else if (e.data == "M421")
                reboot = e.when;
        }
    ASSERT_TRUE(shown && reboot);
    EXPECT_GE(*reboot - *shown, 2000ms);
    // One connect for the open and one after the reboot: the line was really closed and the first
    // attempt that got through was kept.
    EXPECT_EQ(sim->count(kdsim::Counter::connects), 2u);
}

// The link: a reply with a wrong LRC is answered NAK and read when it
// comes again; a reply written together with its ACK, and one behind a
// stray EOT, are read at once.
TEST_F(XpiOpen, LinkFaults)
{
    struct row {
        const char *name;
        xsim::Fault fault;
        const char *out_kind;  // what the terminal then sees from the POS
    };
    // Builds the faults that differ only in the command they apply to and in what is done to its
    // answer; the split needs a chunk size and a gap as well and is built in its row.
    auto fault = [](const char *match, xsim::Fault::Action a) {
        xsim::Fault f;
        f.match = match;
        f.action = a;
        f.times = -1;
        return f;
    };
    const row rows[] = {
        {"wrong LRC on S95", fault("S95", xsim::Fault::Action::bad_lrc), "nak"},
        {"ACK with the E01 reply", fault("E00", xsim::Fault::Action::ack_with_reply), "msg"},
        {"stray EOT before the E01 reply", fault("E00", xsim::Fault::Action::eot_before), "msg"},
        {"S95 reply cut byte by byte", [] {
             // Pieces of one byte with a pause between them make the parser meet the S95 reply
             // unfinished many times, so it has to leave the bytes buffered until the LRC is
             // there.
             xsim::Fault f;
             f.match = "S95";
             f.action = xsim::Fault::Action::split;
             f.chunk = 1;
             f.gap = 1ms;
             return f;
         }(), "msg"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        xsim::Scenario s;
        s.faults = {r.fault};
        start(s);
        KD_t *dev = device();
        const cb_rec rec = opened(dev);
        EXPECT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error") << term->transcript();
        // The MX915 value can come only from an S95 answer that was read correctly, so this checks
        // the content of the reply and not just that the open ended well.
        EXPECT_EQ(KD_dev_capabilities(dev), 0x27FFBu);
        if (std::string(r.out_kind) == "nak") {
            // The success alone does not show how the bad reply was handled, so the terminal's log
            // is searched for a NAK that it received.
            bool nak = false;
            for (const kdsim::Entry &e : term->entries())
                nak |= e.dir == kdsim::Entry::Dir::in && e.kind == "nak";
            EXPECT_TRUE(nak) << term->transcript();
        }
        drop(dev);
    }
}

} // namespace
} // namespace xpitest
