// The XPI driver's end-to-end key download against kdsim's XPI terminal,
// whose download mode has its own framer and CRC: the CRC-16 check value
// on both sides, the download frame parser's results, a whole download
// (the speeds the terminal saw, the files equal to the package, the data
// packets' offsets, the reboot, terminal id, TransArmor and key id), a
// device that already holds the key, the package checks, and a cancel in
// the middle of a file.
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
    const cb_rec rec = download(dev, package());
    ASSERT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error") << term->transcript();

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
