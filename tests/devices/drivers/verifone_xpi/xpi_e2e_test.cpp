// The XPI driver's end-to-end key download against kdsim's XPI terminal,
// whose download mode has its own framer and CRC: the CRC-16 check value
// on both sides, the download frame parser's results, a whole download
// (the speeds the terminal saw, the files equal to the package, the data
// packets' offsets, the reboot, terminal id, TransArmor and key id), a
// device that already holds the key, the package checks, and a cancel in
// the middle of a file.
#include <map>
#include <set>

#include "kstd/codec.h"
#include "xpi_fixture.h"

namespace xpitest {
namespace {

std::string b64(const std::string &bytes)
{
    char *t = K_bincodec_encode_alloc(K_BINCODEC_BASE64, bytes.data(), bytes.size(), 0, nullptr);
    std::string out = t ? t : "";
    K_free(t);
    return out;
}

std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 31 + seed) & 0xFF);
    return s;
}

class XpiE2e : public XpiTest {
protected:
    const std::string key = pattern(2500, 7);          // three data packets of 1020, 1020, 460
    const std::string key_p7s = pattern(300, 11);
    const std::string keyid_p7s = pattern(200, 13);
    const std::string keyid = "TAKEY00042";

    std::string package(const std::string &extra = "") const
    {
        return "keytype:VerifoneRSA|KEYID:" + keyid + "|KEY:" + b64(key) + "|KEYP7S:" + b64(key_p7s) +
               "|KEYIDP7S:" + b64(keyid_p7s) + "|TERMID:1234567" + extra;
    }

    static xsim::Scenario quick()
    {
        xsim::Scenario s;
        s.settings.reboot_drop = 20ms;
        s.settings.reboot_down = 200ms;
        return s;
    }

    cb_rec download(KD_t *dev, const std::string &pkg, int reload = 0)
    {
        return run([&](KD_op_cb cb, void *a) { return KD_dev_load_e2e_keys(dev, pkg.c_str(), reload, cb, a); },
                   60000);
    }

    // The driver talks in its normal frames: its own parser, the message
    // layer's builder (installed again at the next send).
    static void expect_normal_messaging(KD_t *dev)
    {
        framing_stx *f = framing_stx_get(dev);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->parse_frame, &xpi_frame_parse);
        EXPECT_TRUE(f->build_frame == nullptr || f->build_frame == &framing_stx_build);
    }

    std::vector<std::string> events(const std::string &prefix)
    {
        std::vector<std::string> out;
        for (const kdsim::Entry &e : term->entries())
            if (e.dir == kdsim::Entry::Dir::event && e.data.rfind(prefix, 0) == 0)
                out.push_back(e.data);
        return out;
    }
};

TEST_F(XpiE2e, Crc16CheckValueOnBothSides)
{
    const std::string digits = "123456789";
    const auto *p = reinterpret_cast<const uint8_t *>(digits.data());
    EXPECT_EQ(xpi_crc16(p, digits.size()), 0xFEE8);
    EXPECT_EQ(xsim::crc16(p, digits.size()), 0xFEE8);
    EXPECT_EQ(xpi_crc16(p, 0), 0);
    const std::string more = pattern(777, 3);
    EXPECT_EQ(xpi_crc16(reinterpret_cast<const uint8_t *>(more.data()), more.size()),
              xsim::crc16(reinterpret_cast<const uint8_t *>(more.data()), more.size()));
}

TEST_F(XpiE2e, DownloadFrameParserResults)
{
    auto frame = [](const std::string &data) {
        std::string body = data + "\x03";
        const uint16_t crc = xpi_crc16(reinterpret_cast<const uint8_t *>(body.data()), body.size());
        return "\x02" + body + std::string(1, static_cast<char>(crc >> 8)) + std::string(1, static_cast<char>(crc));
    };
    const std::string good = frame("A,B,C,D,E,F,G,1024");
    std::string bad = good;
    bad.back() = static_cast<char>(bad.back() ^ 1);
    struct row {
        const char *name;
        std::string in;
        int result;
        const char *msg;
        size_t left;
    };
    const std::vector<row> rows = {
        {"a frame", good + "\x06", XPI_DL_FRAME_OK, "A,B,C,D,E,F,G,1024", 1},
        {"a lone EOT", "\x04", XPI_DL_FRAME_OK, "\x04", 0},
        {"four bytes", good.substr(0, 4), XPI_DL_FRAME_SHORT, nullptr, 4},
        {"not a start", "xx" + good, XPI_DL_FRAME_NOT_START, nullptr, good.size() + 2},
        {"no ETX yet", good.substr(0, 10), XPI_DL_FRAME_NO_ETX, nullptr, 10},
        {"one CRC byte", good.substr(0, good.size() - 1), XPI_DL_FRAME_NO_CRC, nullptr, good.size() - 1},
        {"wrong CRC", bad, XPI_DL_FRAME_BAD_CRC, nullptr, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        K_parser_t *in = K_parser_create_copy(reinterpret_cast<const uint8_t *>(r.in.data()), r.in.size());
        K_parser_t *msg = nullptr;
        EXPECT_EQ(xpi_dl_frame_parse(nullptr, in, &msg, 0), r.result);
        if (r.msg) {
            ASSERT_NE(msg, nullptr);
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(K_parser_peek(msg)), K_parser_remaining(msg)), r.msg);
        } else {
            EXPECT_EQ(msg, nullptr);
        }
        EXPECT_EQ(K_parser_remaining(in), r.left);
        K_parser_destroy(msg);
        K_parser_destroy(in);
    }
}

TEST_F(XpiE2e, WholeDownloadThroughTheRebootToTheNewKeyId)
{
    KD_t *dev = open_on(quick());
    EXPECT_EQ(sim->pty_baud(), 115200u);
    const time_t started = time(nullptr);
    const cb_rec rec = download(dev, package());
    const time_t ended = time(nullptr);
    ASSERT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error") << term->transcript();
    EXPECT_EQ(rec.get("keyid"), keyid);
    // The loading message, then straight to download mode: a terminal
    // without TransArmor is not asked for its key id.
    const std::vector<std::string> first = received();
    ASSERT_GE(first.size(), 2u);
    EXPECT_EQ(first[0], "S14LOADING..." FS " " FS FS FS "99999");
    EXPECT_EQ(first[1], "*01P00");
    // Five seconds for every packet and command, half a second for the
    // packet size, 150 seconds for the terminal id.
    std::map<std::string, std::set<std::string>> timer_of;
    const std::vector<std::string> timers = armed(dev);
    for (size_t i = 0; i + 1 < timers.size(); ++i)
        if (timers[i][0] != '@' && timers[i][0] != '~' && timers[i + 1][0] == '@')
            timer_of[timers[i]].insert(timers[i + 1]);
    const std::map<std::string, std::set<std::string>> want_timers = {
        {"S14", {"@150000"}}, {"*01", {"@5000"}}, {"dl:O", {"@5000"}}, {"dl:W", {"@5000"}},
        {"dl:C", {"@5000"}},  {"dl:S", {"@5000"}}, {"S00200", {"@5000"}}, {"Z8", {"@5000"}},
        {"S01", {"@5000"}},   {"S95", {"@3000"}}, {"E00", {"@3000"}},   {"E16", {"@150000"}},
        {"E10", {"@5000"}},   {"E14", {"@3000", "@5000"}}, {"S00211", {"@5000"}},
    };
    EXPECT_EQ(timer_of, want_timers) << show(timers);
    EXPECT_NE(std::find(timers.begin(), timers.end(), "~500"), timers.end()) << show(timers);
    // The file headers carry the local date and time.
    std::set<std::string> stamps;
    for (time_t t = started; t <= ended; ++t) {
        struct tm tm {};
        localtime_r(&t, &tm);
        char text[48];
        snprintf(text, sizeof text, "%04d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                 tm.tm_min);
        stamps.insert(text);
    }
    const std::vector<std::string> headers = events("file XPIPubKey.PEM: ");
    ASSERT_EQ(headers.size(), 1u);
    const std::string stamp = headers[0].substr(headers[0].find("dated ") + 6);
    ASSERT_EQ(stamp.size(), 14u) << headers[0];
    EXPECT_TRUE(stamps.count(stamp.substr(0, 12))) << headers[0];

    // Download mode at 9600 baud; normal messaging at 115200 again.
    EXPECT_EQ(events("ENQ at "), (std::vector<std::string>{"ENQ at 9600 baud"}));
    EXPECT_EQ(sim->pty_baud(), 115200u);
    // The four files in their order, each equal to the package's piece.
    std::vector<std::string> stored = events("file stored: ");
    EXPECT_EQ(stored, (std::vector<std::string>{"file stored: XPIPubKey.PEM.p7s (300 bytes)",
                                                "file stored: XPIPubKeyID.DAT.p7s (200 bytes)",
                                                "file stored: XPIPubKey.PEM (2500 bytes)",
                                                "file stored: XPIPubKeyID.DAT (10 bytes)"}));
    const std::map<std::string, std::string> files = term->files();
    EXPECT_EQ(files.at("XPIPubKey.PEM"), key);
    EXPECT_EQ(files.at("XPIPubKey.PEM.p7s"), key_p7s);
    EXPECT_EQ(files.at("XPIPubKeyID.DAT.p7s"), keyid_p7s);
    EXPECT_EQ(files.at("XPIPubKeyID.DAT"), keyid);
    // A packet size of 1024: data packets of at most 1020 bytes.
    const std::vector<std::string> data = events("data: ");
    EXPECT_NE(std::find(data.begin(), data.end(), "data: offset 1020, 1020 bytes"), data.end());
    EXPECT_NE(std::find(data.begin(), data.end(), "data: offset 2040, 460 bytes"), data.end());
    EXPECT_EQ(events("bad"), std::vector<std::string>{});
    // Left with "S", rebooted, reopened, then the terminal id (a short one
    // centred in its 8 digits, the odd fill on the right), TransArmor and
    // the key id.
    EXPECT_EQ(events("download mode left: "), (std::vector<std::string>{"download mode left: keys loaded"}));
    EXPECT_EQ(events("reboot").size(), 1u);
    EXPECT_EQ(events("terminal id: "), (std::vector<std::string>{"terminal id: TID\\x1C12345670"}));
    EXPECT_EQ(events("encryption mode: "), (std::vector<std::string>{"encryption mode: TRA"}));
    const std::vector<std::string> cmds = term->received();
    const auto after = std::find(cmds.begin(), cmds.end(), "*01P00");
    ASSERT_NE(after, cmds.end());
    std::vector<std::string> rest(after + 1, cmds.end());
    EXPECT_EQ(ids(rest), (std::vector<std::string>{"S00200", "Z8", "S01", "S95", "E00", "E16", "E10", "E14", "S95",
                                                   "E00", "E14", "S00211", "S01"}))
        << show(rest);
    EXPECT_EQ(xpi_data(dev)->encryption, XPI_ENC_TRANSARMOR);
    // Nothing of the key package in the log.
    char *log = KD_dev_logging_get_buffer(dev);
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(std::string(log).find(b64(key).substr(0, 40)), std::string::npos);
    K_free(log);
}

// The key id of a TransArmor terminal against the package's: the same in
// any case loads nothing; another, one that shares its first characters,
// or a status other than 00 loads; an unreadable one fails.
TEST_F(XpiE2e, KeyIdComparison)
{
    struct row {
        const char *name;
        std::string keyid, status;
        KD_result_t result;
        const char *error;
        bool loads;
    };
    const std::vector<row> rows = {
        {"same, other case", "tAkEy00042", "00", KD_RESULT_SUCCESS, "<absent>", false},
        {"another key", "TAKEY00001", "00", KD_RESULT_SUCCESS, "<absent>", true},
        // (and after the reboot the key id is still not to be had)
        {"status 05", "TAKEY00042", "05", KD_RESULT_DEVICE_ERROR, "Could not pull keyid", true},
        {"no key id", "", "00", KD_RESULT_DEVICE_ERROR, "Could not read keyid", false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        xsim::Scenario s = quick();
        s.info.encryption = "TRA";
        s.info.keyid = r.keyid;
        s.info.keyid_status = r.status;
        KD_t *dev = open_on(s);
        const cb_rec rec = download(dev, package());
        EXPECT_EQ(rec.result, r.result) << rec.get("error") << term->transcript();
        EXPECT_EQ(rec.get("error"), r.error);
        const std::vector<std::string> cmds = ids(received());
        ASSERT_GE(cmds.size(), 2u);
        EXPECT_EQ(cmds[1], "E14");
        EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "*01"), r.loads ? 1 : 0) << show(cmds);
        if (r.result == KD_RESULT_SUCCESS || r.loads) {
            EXPECT_EQ(rec.get("keyid"), r.loads ? keyid : r.keyid);
        }
        drop(dev);
    }
}

// What the terminal answers after the reboot: the terminal id refused
// with each status, TransArmor refused, the key id not the package's (or
// the same in another case), the key id not read. The key is on the
// terminal in every case: the result names it.
TEST_F(XpiE2e, AnswersAfterTheReboot)
{
    struct row {
        const char *name;
        std::function<void(xsim::Scenario &)> change;
        KD_result_t result;
        std::string error;
        std::string keyid;  // the result's
    };
    const std::vector<row> rows = {
        {"terminal id 01", [](xsim::Scenario &s) { s.download.termid_status = "01"; }, KD_RESULT_DEVICE_ERROR,
         "Invalid Parameter Name. Name contains unexpected characters", "TAKEY00042"},
        {"terminal id 02", [](xsim::Scenario &s) { s.download.termid_status = "02"; }, KD_RESULT_DEVICE_ERROR,
         "Invalid Parameter Value. Value field contains unexpected characters or length exceeds specified limit",
         "TAKEY00042"},
        {"terminal id 03", [](xsim::Scenario &s) { s.download.termid_status = "03"; }, KD_RESULT_DEVICE_ERROR,
         "Failure. XPI has failed to store the parameter name and its value. This error is very unlikely to occur "
         "and may occur only if XPI runs out of memory to store the parameter and its value. Report this error to "
         "Verifone",
         "TAKEY00042"},
        {"terminal id 09", [](xsim::Scenario &s) { s.download.termid_status = "09"; }, KD_RESULT_DEVICE_ERROR,
         "Setting termid failed, unknown response code (9)", "TAKEY00042"},
        {"TransArmor refused", [](xsim::Scenario &s) { s.download.mode_answer = "NOE"; }, KD_RESULT_DEVICE_ERROR,
         "Could not set encryption mode to TRA", "TAKEY00042"},
        {"another key id", [](xsim::Scenario &s) { s.download.keyid_after = "TAKEY00001"; },
         KD_RESULT_DEVICE_ERROR, "Encryption key not updated. Keyid (TAKEY00001) does not match package (TAKEY00042).",
         "TAKEY00001"},
        {"the key id in lower case", [](xsim::Scenario &s) { s.download.keyid_after = "takey00042"; },
         KD_RESULT_SUCCESS, "<absent>", "takey00042"},
        {"key id not read", [](xsim::Scenario &s) { s.info.keyid_status = "01"; }, KD_RESULT_DEVICE_ERROR,
         "Could not pull keyid", "TAKEY00042"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        xsim::Scenario s = quick();
        r.change(s);
        KD_t *dev = open_on(s);
        const cb_rec rec = download(dev, package());
        EXPECT_EQ(rec.result, r.result) << term->transcript();
        EXPECT_EQ(rec.get("error"), r.error);
        EXPECT_EQ(rec.get("keyid"), r.keyid);
        expect_normal_messaging(dev);
        drop(dev);
    }
}

// All six files in their order with their device names; an empty terminal
// id sets none; the packet size is asked again when the terminal did not
// answer the first ENQ; the package's keys in any case.
TEST_F(XpiE2e, SixFilesNoTerminalIdAndASecondEnq)
{
    xsim::Scenario s = quick();
    s.download.ignore_enq = 1;
    KD_t *dev = open_on(s);
    const std::string pkg = "KEYTYPE:VerifoneRSA|keyid:" + keyid + "|key:" + b64(key) + "|keyp7s:" + b64(key_p7s) +
                            "|keyidp7s:" + b64(keyid_p7s) + "|certif:" + b64("CERT") + "|sponsor:" + b64("SPONSOR") +
                            "|termid:";
    const cb_rec rec = download(dev, pkg);
    ASSERT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error") << term->transcript();
    EXPECT_EQ(events("file stored: "), (std::vector<std::string>{"file stored: Certif.crt (4 bytes)",
                                                                 "file stored: SponsorCert.crt (7 bytes)",
                                                                 "file stored: XPIPubKey.PEM.p7s (300 bytes)",
                                                                 "file stored: XPIPubKeyID.DAT.p7s (200 bytes)",
                                                                 "file stored: XPIPubKey.PEM (2500 bytes)",
                                                                 "file stored: XPIPubKeyID.DAT (10 bytes)"}));
    EXPECT_EQ(events("ENQ ignored").size(), 1u);
    EXPECT_EQ(events("ENQ at ").size(), 2u);
    EXPECT_TRUE(events("terminal id").empty());
    EXPECT_EQ(events("encryption mode: "), (std::vector<std::string>{"encryption mode: TRA"}));
}

TEST_F(XpiE2e, PackageParsing)
{
    K_hash_dict_t *d = xpi_e2e_package_parse("a:1|B:2|c:3:4|d|:5|e:");
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(K_hash_dict_get(d, "A"), "1");
    EXPECT_STREQ(K_hash_dict_get(d, "b"), "2");
    EXPECT_EQ(K_hash_dict_get(d, "c"), nullptr) << "an item of two colons";
    EXPECT_EQ(K_hash_dict_get(d, "d"), nullptr);
    EXPECT_STREQ(K_hash_dict_get(d, ""), "5");
    EXPECT_STREQ(K_hash_dict_get(d, "E"), "");
    EXPECT_EQ(K_hash_dict_count(d), 4u);
    K_hash_dict_destroy(d);
}

TEST_F(XpiE2e, DeviceHoldingThePackagesKeyLoadsNothing)
{
    xsim::Scenario s = quick();
    s.info.encryption = "TRA";
    s.info.keyid = "takey00042";
    KD_t *dev = open_on(s);
    const cb_rec rec = download(dev, package());
    ASSERT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error") << term->transcript();
    EXPECT_EQ(ids(received()), (std::vector<std::string>{"S14", "E14"}));
    EXPECT_TRUE(events("download mode").empty());

    // With the reload flag the key id is not asked: the download runs.
    const cb_rec again = download(dev, package(), 1);
    ASSERT_EQ(again.result, KD_RESULT_SUCCESS) << again.get("error") << term->transcript();
    const std::vector<std::string> got = ids(received());
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[1], "*01");
}

TEST_F(XpiE2e, PackageChecks)
{
    struct row {
        std::string pkg;
        KD_result_t result;
        const char *error;
    };
    const std::vector<row> rows = {
        {"KEYID:x", KD_RESULT_PARAMNOTSUPPORTED, "E2E key type is empty"},
        {"keytype:OtherRSA|KEYID:x", KD_RESULT_PARAMNOTSUPPORTED, "E2E key type (OtherRSA) not supported"},
        {"keytype:verifonersa|KEYID:x|KEY:QQ==|TERMID:1", KD_RESULT_PARAMNOTSUPPORTED,
         "E2E Package missing pieces: KEYID=found, KEY=found, KEYIDP7S=missing, KEYP7S=missing, CERTIF=missing, "
         "SPONSOR=missing, TERMID=found"},
        {"keytype:VerifoneRSA|KEYID:" + std::string(33, 'K') + "|KEY:QQ==|KEYIDP7S:QQ==|KEYP7S:QQ==|TERMID:1",
         KD_RESULT_PARAMNOTSUPPORTED, "KEYID cannot exceed 32 characters"},
        {"keytype:VerifoneRSA|KEYID:x|KEY:QQ==|KEYIDP7S:QQ==|KEYP7S:QQ==", KD_RESULT_PARAMNOTSUPPORTED,
         "E2E Package missing pieces: KEYID=found, KEY=found, KEYIDP7S=found, KEYP7S=found, CERTIF=missing, "
         "SPONSOR=missing, TERMID=missing"},
        {"keytype:VerifoneRSA|KEYID:x|KEY:QQ==|KEYP7S:QQ==|CERTIF:QQ==|SPONSOR:QQ==|TERMID:1",
         KD_RESULT_PARAMNOTSUPPORTED,
         "E2E Package missing pieces: KEYID=found, KEY=found, KEYIDP7S=missing, KEYP7S=found, CERTIF=found, "
         "SPONSOR=found, TERMID=found"},
    };
    KD_t *dev = open_on();
    EXPECT_EQ(download(dev, "").result, KD_RESULT_GENERICFAIL);
    for (const row &r : rows) {
        SCOPED_TRACE(r.pkg);
        const cb_rec rec = download(dev, r.pkg);
        EXPECT_EQ(rec.result, r.result);
        EXPECT_EQ(rec.get("error"), r.error);
    }
    EXPECT_TRUE(received().empty());
}

// A key id of 32 characters is taken; a piece that is not Base64 fails
// the download, which leaves download mode with "U".
TEST_F(XpiE2e, LongestKeyIdAndAPieceThatIsNotBase64)
{
    xsim::Scenario s = quick();
    s.download.reboot = false;
    KD_t *dev = open_on(s);
    const std::string id32(32, 'K');
    const cb_rec bad = download(dev, "keytype:VerifoneRSA|KEYID:" + id32 + "|KEY:!!!!|KEYIDP7S:" + b64(keyid_p7s) +
                                         "|KEYP7S:" + b64(key_p7s) + "|TERMID:1");
    EXPECT_EQ(bad.result, KD_RESULT_PARAMNOTSUPPORTED) << term->transcript();
    EXPECT_EQ(bad.get("error"), "E2E package piece KEY is not Base64");
    EXPECT_TRUE(event("download mode left: keys not loaded")) << term->transcript();
    EXPECT_EQ(term->files().count("XPIPubKey.PEM"), 0u);
    expect_normal_messaging(dev);
}

// A failure inside download mode tells the device "U" so that it leaves
// the mode; the operation reports the failure and the driver's messaging
// is normal again.
TEST_F(XpiE2e, FailureInDownloadModeLeavesItWithU)
{
    const std::pair<const char *, const char *> rows[] = {
        {"XPI,0830,MX915,1,0,0,0", "Packet size not returned"},
        {"XPI,0830,MX915,1,0,0,0,many", "Could not parser packet size"},
        {"XPI,0830,MX915,1,0,0,0,4", "Could not parser packet size"},
    };
    for (const auto &[answer, error] : rows) {
        SCOPED_TRACE(answer);
        xsim::Scenario s = quick();
        s.download.size_answer = answer;
        s.download.reboot = false;
        KD_t *dev = open_on(s);
        const cb_rec rec = download(dev, package());
        EXPECT_EQ(rec.result, KD_RESULT_DEVICE_ERROR) << term->transcript();
        EXPECT_EQ(rec.get("error"), error);
        EXPECT_TRUE(event("download mode left: keys not loaded")) << term->transcript();
        EXPECT_TRUE(events("file stored").empty());
        expect_normal_messaging(dev);
        EXPECT_TRUE(run_until([&] { return sim->pty_baud() == 115200u; }, 10000)) << sim->pty_baud();
    }
}

// A cancel in the middle of a file: the driver is back at 115200 baud with
// its normal frames, the operation reports the cancel, and the terminal
// has not stored the file it was given half of.
TEST_F(XpiE2e, CancelMidwayRestoresNormalMessaging)
{
    KD_t *dev = open_on(quick());
    cb_rec rec;
    const std::string pkg = package();
    ASSERT_EQ(KD_dev_load_e2e_keys(dev, pkg.c_str(), 0, cb_rec::cb, &rec), KD_RESULT_SUCCESS);
    ASSERT_TRUE(event("data: offset 1020", 30000)) << term->transcript();
    EXPECT_EQ(sim->pty_baud(), 9600u);
    ASSERT_EQ(KD_cancel(dev), KD_RESULT_SUCCESS);
    ASSERT_TRUE(run_until([&] { return rec.calls > 0; }, 30000));
    EXPECT_EQ(rec.result, KD_RESULT_CANCEL) << rec.get("error");
    EXPECT_TRUE(run_until([&] { return sim->pty_baud() == 115200u; }, 10000)) << sim->pty_baud();
    expect_normal_messaging(dev);
    EXPECT_EQ(term->files().count("XPIPubKey.PEM"), 0u);
    EXPECT_TRUE(events("reboot").empty());
}

// Once the terminal has taken "S" it holds the new key: the operation
// must go on through the reboot to the terminal id and TransArmor, so a
// cancel from then on is refused, wherever in the reboot it lands (the
// terminal about to drop its line, the line gone, the reopen running). The
// result says which key the terminal holds; the next operation can be
// cancelled again.
TEST_F(XpiE2e, CancelDuringTheRebootIsRefusedAndTheDownloadFinishes)
{
    struct phase {
        const char *name;
        std::function<bool()> reached;
    };
    const std::vector<phase> phases = {
        {"the terminal reboots", [&] { return term->wait_event("reboot", 0ms); }},
        {"its line is gone", [&] { return term->wait_event("disconnected", 0ms); }},
        {"the reopen runs", [&] { return !events("connected").empty() && term->wait_in("S00200", 0ms).has_value(); }},
    };
    for (const phase &p : phases) {
        SCOPED_TRACE(p.name);
        xsim::Scenario s = quick();
        s.settings.reboot_down = 300ms;
        KD_t *dev = open_on(s);
        cb_rec rec;
        const std::string pkg = package();
        ASSERT_EQ(KD_dev_load_e2e_keys(dev, pkg.c_str(), 0, cb_rec::cb, &rec), KD_RESULT_SUCCESS);
        term->clear_record();
        seen = 0;
        ASSERT_TRUE(run_until(p.reached, 30000)) << term->transcript();
        EXPECT_EQ(KD_cancel(dev), KD_RESULT_INVALIDUSE);
        EXPECT_TRUE(has(take_log(dev), "CANCEL OP refused"));
        ASSERT_TRUE(run_until([&] { return rec.calls > 0; }, 30000)) << term->transcript();
        EXPECT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error") << term->transcript();
        EXPECT_EQ(rec.get("keyid"), keyid);
        EXPECT_EQ(events("terminal id: "), (std::vector<std::string>{"terminal id: TID\\x1C12345670"}));
        EXPECT_EQ(events("encryption mode: "), (std::vector<std::string>{"encryption mode: TRA"}));
        EXPECT_EQ(xpi_data(dev)->encryption, XPI_ENC_TRANSARMOR);
        EXPECT_EQ(term->info().keyid, keyid);
        expect_normal_messaging(dev);

        // The refusal ends with the download.
        term->update([](xsim::Scenario &sc) {
            xsim::Card none;
            none.kind = xsim::Card::Kind::none;
            sc.cards = {none};
        });
        cb_rec swipe;
        ASSERT_EQ(KD_dev_payment_start(dev, KD_TXN_PURCHASE, 100, KD_IFACE_MSR, 30000, cb_rec::cb, nullptr, &swipe),
                  KD_RESULT_SUCCESS);
        ASSERT_TRUE(run_until([&] { return term->request_pending(); }));
        EXPECT_EQ(KD_cancel(dev), KD_RESULT_SUCCESS);
        ASSERT_TRUE(run_until([&] { return swipe.calls > 0; }));
        EXPECT_EQ(swipe.result, KD_RESULT_CANCEL);

        drop(dev);
    }
}

// A cancel the caller made just before the terminal acknowledged the last
// file (its task not run yet when the acknowledgement is read) is still a
// cancel: the terminal is not told "S" and commits nothing. Driven by hand
// so that the two come in that order.
TEST_F(XpiE2e, CancelAcceptedBeforeTheLastAcknowledgementCommitsNothing)
{
    KD_t *dev = KD_create(loop, KD_CONN_SERIAL, KD_DEV_VERIFONE_VX, "/nonexistent", nullptr, 0);
    ASSERT_NE(dev, nullptr);
    devices.push_back(dev);
    const std::string pkg = "keytype:VerifoneRSA|KEYID:K1|KEY:" + b64("A") + "|KEYP7S:" + b64("B") +
                            "|KEYIDP7S:" + b64("C") + "|TERMID:1";
    ASSERT_EQ(dev->slots.load_e2e_keys(dev, pkg.c_str(), 0), KD_RESULT_SUCCESS);
    ASSERT_NE(dev->sm, nullptr);
    auto feed = [&](const std::string &bytes) {
        K_parser_append(dev->rx_parser, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
        framing_on_read(dev);
    };
    auto dl_frame = [](const std::string &data) {
        const std::string body = data + "\x03";
        const uint16_t crc = xpi_crc16(reinterpret_cast<const uint8_t *>(body.data()), body.size());
        return "\x02" + body + static_cast<char>(crc >> 8) + static_cast<char>(crc & 0xFF);
    };
    const std::string ack(1, '\x06');
    // The loading message and download mode.
    ASSERT_EQ(K_state_machine_run(dev->sm, dev), SM_WAIT);
    feed(ack);
    ASSERT_EQ(K_state_machine_run(dev->sm, dev), SM_WAIT);
    feed(ack);
    ASSERT_EQ(K_state_machine_run(dev->sm, dev), SM_WAIT);  // ENQ written, its answer awaited
    feed(dl_frame("XPI,0830,MX915,1,0,0,0,1024"));
    dev->delay_interrupted = 1;
    ASSERT_EQ(K_state_machine_run(dev->sm, dev), SM_WAIT);  // the first file's header
    // Four files of one byte: header, data and close each acknowledged;
    // the caller cancels just before the last acknowledgement is read.
    for (int i = 0; i < 12; ++i) {
        if (i == 11) {
            dev->result = KD_RESULT_CANCEL;  // what KD_cancel sets before its task runs
            K_buf_clear(dev->tx_buf);
        }
        feed(ack);
        const int rc = K_state_machine_run(dev->sm, dev);
        ASSERT_EQ(rc, i == 11 ? SM_DONE : SM_WAIT) << "acknowledgement " << i;
    }
    const std::string written(reinterpret_cast<const char *>(K_buf_data(dev->tx_buf)), K_buf_len(dev->tx_buf));
    EXPECT_EQ(written.find(dl_frame("S")), std::string::npos);
    EXPECT_EQ(written.find(dl_frame("U")), std::string::npos);
    EXPECT_EQ(dev->rebooting, 0u);
    expect_normal_messaging(dev);
    K_state_machine_destroy(dev->sm);
    dev->sm = nullptr;
    reboot_clear(dev);
    K_event_timer_stop(dev->delay_timer);
    K_event_timer_stop(dev->timeout_timer);
    framing_reset(dev);
}

// A terminal that took "S" and does not come back: the caller hears that
// it holds the new key without its terminal id, and the driver's messaging
// is the normal one for the next open. (A short reconnect cycle stands in
// for the sixty attempts of a second each.)
TEST_F(XpiE2e, TerminalThatTookTheKeyAndDidNotComeBack)
{
    xsim::Scenario s = quick();
    s.settings.reboot_down = std::chrono::hours(1);
    KD_t *dev = open_on(s);
    // The first attempt comes after the terminal's line is gone.
    dev->reconnect_interval = 200;
    dev->reconnect_max = 1;
    const cb_rec rec = download(dev, package());
    EXPECT_EQ(rec.result, KD_RESULT_TIMEOUT) << term->transcript();
    EXPECT_EQ(rec.get("error"), "Reconnect timeout: the terminal holds the new key, but its terminal id and "
                                "encryption mode are not set");
    EXPECT_EQ(rec.get("keyid"), keyid);
    EXPECT_TRUE(events("terminal id: ").empty());
    expect_normal_messaging(dev);
}

} // namespace
} // namespace xpitest
