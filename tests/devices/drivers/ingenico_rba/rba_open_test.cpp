// The RBA driver's opens against a terminal played by kdsim: the frames of
// a first open and of a reopen (on a pty and over TCP), the unit data and
// its version gates, the stored serial number and swap detection, the
// encryption type, the resets, the languages, and what the record then
// answers (capabilities, LOAs, device information).
#include "rba_fixture.h"

namespace rbatest {
namespace {

class RbaOpen : public RbaTest {
protected:
    // A device on a pty terminal playing t.
    KD_t *on_pty(const terminal &t = {})
    {
        sim = kdsim::Sim::pty();
        install(*sim, t);
        return device(KD_CONN_SERIAL, sim->path());
    }

    std::unique_ptr<kdsim::Sim> sim;
};

// ---------------------------------------------------------------- opens

class RbaOpenTransports : public RbaOpen, public ::testing::WithParamInterface<bool> {};

TEST_P(RbaOpenTransports, FirstOpenReopenAndClose)
{
    const bool tcp = GetParam();
    terminal t;
    KD_t *dev = nullptr;
    if (tcp) {
        sim = kdsim::Sim::tcp_listen();
        install(*sim, t);
        dev = device(KD_CONN_IP, "127.0.0.1:" + std::to_string(sim->port()));
    } else {
        dev = on_pty(t);
    }
    ASSERT_NE(dev, nullptr);
    cb_rec first = opened(dev);
    ASSERT_EQ(first.result, KD_RESULT_SUCCESS) << first.get("error") << sim->transcript();
    EXPECT_EQ(frames(*sim), first_open_frames()) << show(frames(*sim));

    cb_rec info = run([&](KD_op_cb cb, void *arg) { return KD_dev_info(dev, cb, arg); });
    ASSERT_EQ(info.result, KD_RESULT_SUCCESS);
    const std::map<std::string, std::string> expected_info = {
        {"device_manuf", "Ingenico"}, {"device_app", "RBA"},      {"device_model", "iSC250"},
        {"serialnum", "1234567890"},  {"device_appver", "160100"}, {"device_kernver", "526"},
        {"device_encryption", "None"},
    };
    EXPECT_EQ(info.dict, expected_info);
    EXPECT_EQ(KD_dev_capabilities(dev), 0x6FEFBu); // isc250 before 19.0: no pole display bit

    // The close clears the pole display, checks for a card and resets.
    size_t seen = frames(*sim).size();
    ASSERT_EQ(closed(dev).result, KD_RESULT_SUCCESS);
    EXPECT_EQ(frames(*sim, seen), (std::vector<std::string>{"15.8", removal_query, "00.0000"}))
        << show(frames(*sim, seen));

    // The reopen: no unit data, a swap check, no set-up.
    seen = frames(*sim).size();
    cb_rec again = opened(dev);
    ASSERT_EQ(again.result, KD_RESULT_SUCCESS) << again.get("error");
    EXPECT_EQ(frames(*sim, seen), (std::vector<std::string>{"00.0000", removal_query, "61.4" GS "10" FS,
                                                            "29.00000409", "29.00000410", "15.8"}))
        << show(frames(*sim, seen));
}

INSTANTIATE_TEST_SUITE_P(PtyAndTcp, RbaOpenTransports, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? std::string("Tcp") : std::string("Pty"); });

// A terminal whose stored serial number is not its own gets it written (in
// the stored form) and is reset.
TEST_F(RbaOpen, StoredSerialNumberIsWrittenWhenItDiffers)
{
    struct serial_case {
        const char *serial;
        const char *stored;
    };
    for (const serial_case &c : {serial_case{"1234567890", "34567890"}, serial_case{"12345", "00012345"}}) {
        terminal t;
        t.serial = c.serial;
        t.stored = "99999999";
        KD_t *dev = on_pty(t);
        ASSERT_EQ(opened(dev).result, KD_RESULT_SUCCESS) << c.serial;
        const std::vector<std::string> expected = {"00.0000", "07.", "61.4" GS "10" FS,
                                                   std::string("60.4" GS "10" GS) + c.stored, "00.0000",
                                                   "61.91" GS "1"};
        const std::vector<std::string> got = frames(*sim);
        ASSERT_GE(got.size(), expected.size()) << show(got);
        EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 6), expected) << show(got);
    }
}

// ---------------------------------------------------------------- unit data

TEST_F(RbaOpen, UnitDataAndVersions)
{
    struct unit_case {
        const char *name;
        std::string model, serial, version, kernel;
        KD_result_t result;
        const char *error;  // "" : none
        const char *appver; // "" : not checked
    };
    const unit_case cases[] = {
        {"hex minor", "iSC250", "S1", "21A05", "526", KD_RESULT_SUCCESS, "", "211005"},
        {"plain", "iPP350", "S1", "1610", "526", KD_RESULT_SUCCESS, "", "160100"},
        {"version too short", "iSC250", "S1", "13", "526", KD_RESULT_DEVICE_UNSUPPORTED, "Could not parse version: 13", ""},
        {"version not a number", "iSC250", "S1", "zz10", "526", KD_RESULT_DEVICE_UNSUPPORTED,
         "Could not parse version: zz10", ""},
        {"version below 10.0", "iSC250", "S1", "0910", "526", KD_RESULT_DEVICE_UNSUPPORTED,
         "RBA version not supported: 0910", ""},
        {"unknown model", "iXX999", "S1", "1610", "526", KD_RESULT_DEVICE_UNSUPPORTED,
         "Unsupported device model: iXX999", ""},
        {"no model", "", "S1", "1610", "526", KD_RESULT_DEVICE_ERROR, "Could not read model", ""},
        {"no serial", "iSC250", " ", "1610", "526", KD_RESULT_DEVICE_ERROR, "Could not read serialnum", ""},
        {"no version", "iSC250", "S1", "", "526", KD_RESULT_DEVICE_ERROR, "Could not read rba version", ""},
        {"no kernel", "iSC250", "S1", "1610", "", KD_RESULT_DEVICE_ERROR, "Could not read kernel version", ""},
    };
    for (const unit_case &c : cases) {
        terminal t;
        t.model = c.model;
        t.serial = c.serial;
        t.version = c.version;
        t.kernel = c.kernel;
        KD_t *dev = on_pty(t);
        const cb_rec rec = opened(dev);
        EXPECT_EQ(rec.result, c.result) << c.name;
        EXPECT_EQ(rec.get("error"), *c.error ? c.error : "<absent>") << c.name;
        if (*c.appver) {
            const cb_rec info = run([&](KD_op_cb cb, void *arg) { return KD_dev_info(dev, cb, arg); });
            EXPECT_EQ(info.get("device_appver"), c.appver) << c.name;
        }
    }
    // 22 fields are too few.
    terminal t;
    t.unit_data = "07.";
    for (int i = 0; i < 21; ++i)
        t.unit_data += "x" FS;
    t.unit_data += "x";
    KD_t *dev = on_pty(t);
    const cb_rec rec = opened(dev);
    EXPECT_EQ(rec.result, KD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(rec.get("error"), "Info parse failed: Not enough data.");
}

// A 13.x terminal opens with its unit data alone, every time; operations
// its version cannot run are refused, the others run.
TEST_F(RbaOpen, OldVersionOpensWithTheUnitDataAlone)
{
    terminal t;
    t.version = "1310";
    KD_t *dev = on_pty(t);
    ASSERT_EQ(opened(dev).result, KD_RESULT_SUCCESS);
    const std::vector<std::string> info_only = {"00.0000", "07.", "61.4" GS "10" FS, "61.91" GS "1"};
    EXPECT_EQ(frames(*sim), info_only) << show(frames(*sim));

    const char data[] = "receipt";
    EXPECT_EQ(run([&](KD_op_cb cb, void *arg) { return KD_dev_print(dev, data, 7, cb, arg); }).result,
              KD_RESULT_VERSIONNOTSUPPORTED);
    EXPECT_EQ(run([&](KD_op_cb cb, void *arg) { return KD_dev_set_datetime(dev, cb, arg); }).result,
              KD_RESULT_SUCCESS);
    EXPECT_EQ(run([&](KD_op_cb cb, void *arg) { return KD_dev_display_string(dev, "HELLO", cb, arg); }).result,
              KD_RESULT_SUCCESS);

    ASSERT_EQ(closed(dev).result, KD_RESULT_SUCCESS);
    const size_t seen = frames(*sim).size();
    ASSERT_EQ(opened(dev).result, KD_RESULT_SUCCESS);
    EXPECT_EQ(frames(*sim, seen), info_only) << show(frames(*sim, seen));
}

// The versions refused for most operations.
TEST_F(RbaOpen, UnsupportedVersionsOpenButRefusePrint)
{
    struct version_case {
        const char *text;
        KD_result_t print;
    };
    const version_case cases[] = {
        {"1001", KD_RESULT_VERSIONNOTSUPPORTED}, {"15103", KD_RESULT_SUCCESS},
        {"15102", KD_RESULT_VERSIONNOTSUPPORTED}, {"17002", KD_RESULT_VERSIONNOTSUPPORTED},
        {"19002", KD_RESULT_VERSIONNOTSUPPORTED}, {"19003", KD_RESULT_SUCCESS},
        {"1700", KD_RESULT_SUCCESS},
    };
    for (const version_case &c : cases) {
        terminal t;
        t.version = c.text;
        KD_t *dev = on_pty(t);
        ASSERT_EQ(opened(dev).result, KD_RESULT_SUCCESS) << c.text;
        const char data[] = "x";
        EXPECT_EQ(run([&](KD_op_cb cb, void *arg) { return KD_dev_print(dev, data, 1, cb, arg); }).result, c.print)
            << c.text;
    }
}

// ---------------------------------------------------------------- swap

TEST_F(RbaOpen, AnotherTerminalOnTheLineFailsTheReopen)
{
    KD_t *dev = on_pty();
    ASSERT_EQ(opened(dev).result, KD_RESULT_SUCCESS);
    ASSERT_EQ(closed(dev).result, KD_RESULT_SUCCESS);

    terminal other;
    other.serial = "55500011";
    install(*sim, other);
    const cb_rec swapped = opened(dev);
    EXPECT_EQ(swapped.result, KD_RESULT_DEVICE_SWAPPED);
    EXPECT_EQ(swapped.get("error"), "Device swapped");
    EXPECT_EQ(swapped.get("serialnum_previous"), "1234567890");
    EXPECT_EQ(swapped.get("serialnum"), "55500011");

    // The driver now knows the new terminal: the next open is a reopen of
    // it (once the failed open's line has closed).
    pump(20);
    const size_t seen = frames(*sim).size();
    ASSERT_EQ(opened(dev).result, KD_RESULT_SUCCESS);
    EXPECT_EQ(frames(*sim, seen).size(), 6u) << show(frames(*sim, seen));
}

// The stored serial number is found whichever separator the terminal puts
// before it; an answer that holds none fails the reopen with a code.
TEST_F(RbaOpen, StoredSerialAnswers)
{
    struct answer_case {
        const char *name;
        std::string reply; // "" : the GS form of the right answer
        KD_result_t result;
        const char *error;
    };
    const answer_case cases[] = {
        {"GS before the value", "61.24" GS "10" GS "34567890", KD_RESULT_SUCCESS, "<absent>"},
        {"FS before the value", "61.24" GS "10" FS "34567890", KD_RESULT_SUCCESS, "<absent>"},
        {"status 1", "61.14" GS "10" FS "34567890", KD_RESULT_DEVICE_ERROR, "Could not read the stored serial number"},
        {"other setting", "61.24" GS "11" FS "34567890", KD_RESULT_DEVICE_ERROR,
         "Could not read the stored serial number"},
        {"no value", "61.2", KD_RESULT_DEVICE_ERROR, "Could not read the stored serial number"},
    };
    for (const answer_case &c : cases) {
        KD_t *dev = on_pty();
        ASSERT_EQ(opened(dev).result, KD_RESULT_SUCCESS) << c.name;
        ASSERT_EQ(closed(dev).result, KD_RESULT_SUCCESS) << c.name;
        terminal t;
        t.serial_reply = c.reply;
        install(*sim, t);
        const cb_rec rec = opened(dev);
        EXPECT_EQ(rec.result, c.result) << c.name;
        EXPECT_EQ(rec.get("error"), c.error) << c.name;
    }
}

// ---------------------------------------------------------------- encryption

TEST_F(RbaOpen, EncryptionTypes)
{
    struct encryption_case {
        const char *name;
        std::string reply;
        KD_result_t result;
        const char *error; // "" : none
        const char *device_encryption;
    };
    const encryption_case cases[] = {
        {"none", "61.291" GS "1" FS "0", KD_RESULT_SUCCESS, "", "None"},
        {"on-guard, GS", "61.291" GS "1" GS "2", KD_RESULT_SUCCESS, "", "On-Guard"},
        {"cardshield", "61.291" GS "1" FS "7", KD_RESULT_SUCCESS, "", "CardShield"},
        {"transarmor", "61.291" GS "1" FS "10", KD_RESULT_SUCCESS, "", "TransArmor"},
        {"dukpt", "61.291" GS "1" FS "11", KD_RESULT_SUCCESS, "", "IngenicoDUKPT"},
        {"rsa", "61.291" GS "1" FS "9", KD_RESULT_DEVICE_ERROR, "Unsupported encryption type (9): RSA_OAEP",
         "RSA_OAEP"},
        {"unknown", "61.291" GS "1" FS "13", KD_RESULT_DEVICE_ERROR, "Unsupported encryption type (13): Unknown",
         "Unknown"},
        {"lookup failed", "61.191" GS "1" FS "0", KD_RESULT_DEVICE_ERROR, "Encryption type lookup failed", ""},
        {"no group", "61.2" GS "1" FS "0", KD_RESULT_DEVICE_ERROR, "Group parse failed", ""},
        {"wrong group", "61.292" GS "1" FS "0", KD_RESULT_DEVICE_ERROR, "Incorrect group returned", ""},
        {"no index", "61.291" GS "x" FS "0", KD_RESULT_DEVICE_ERROR, "Index parse failed", ""},
        {"wrong index", "61.291" GS "2" FS "0", KD_RESULT_DEVICE_ERROR, "Incorrect index returned", ""},
        {"no value", "61.291" GS "1" FS, KD_RESULT_DEVICE_ERROR, "Encryption value parse failed", ""},
    };
    for (const encryption_case &c : cases) {
        terminal t;
        t.encryption_reply = c.reply;
        KD_t *dev = on_pty(t);
        const cb_rec rec = opened(dev);
        EXPECT_EQ(rec.result, c.result) << c.name;
        EXPECT_EQ(rec.get("error"), *c.error ? c.error : "<absent>") << c.name;
        if (*c.device_encryption && c.result == KD_RESULT_SUCCESS) {
            const cb_rec info = run([&](KD_op_cb cb, void *arg) { return KD_dev_info(dev, cb, arg); });
            EXPECT_EQ(info.get("device_encryption"), c.device_encryption) << c.name;
        }
    }
}

// ---------------------------------------------------------------- resets

// A 21.x terminal is asked for its status first: idle, it is not reset and
// the open does not wait for a card; busy, it is reset.
TEST_F(RbaOpen, StatusBeforeTheResetFrom21)
{
    struct status_case {
        const char *status;
        std::vector<std::string> expected;
    };
    const status_case cases[] = {
        {"00", {"11.", "61.4" GS "10" FS, "29.00000409", "29.00000410", "15.8"}},
        {"05", {"11.", "00.0000", removal_query, "61.4" GS "10" FS, "29.00000409", "29.00000410", "15.8"}},
    };
    for (const status_case &c : cases) {
        terminal t;
        t.version = "21A05";
        t.status = c.status;
        KD_t *dev = on_pty(t);
        // The first open knows no version yet: it resets, and so waits for
        // a card.
        ASSERT_EQ(opened(dev).result, KD_RESULT_SUCCESS) << c.status;
        EXPECT_EQ(frames(*sim), first_open_frames("21A05")) << c.status << ": " << show(frames(*sim));
        ASSERT_EQ(closed(dev).result, KD_RESULT_SUCCESS) << c.status;
        const size_t seen = frames(*sim).size();
        ASSERT_EQ(opened(dev).result, KD_RESULT_SUCCESS) << c.status;
        const std::vector<std::string> got = frames(*sim, seen);
        EXPECT_EQ(got, c.expected) << c.status << ": " << show(got);
    }
}

// A terminal that only ACKs the reset: half a second more of silence
// counts as the answer.
TEST_F(RbaOpen, ResetAnsweredByAnAckAlone)
{
    KD_t *dev = on_pty();
    sim->clear_rules();
    sim->on(match::frame_eq("00.0000"), Script().ack());
    answer_rules(*sim, terminal{});
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(opened(dev).result, KD_RESULT_SUCCESS);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_EQ(frames(*sim), first_open_frames()) << show(frames(*sim));
}

// A terminal that answers the reset with another message first: it is
// ACKed once more, and after 200 ms of silence the reset goes again.
TEST_F(RbaOpen, ResetAnsweredByAnotherMessageFirst)
{
    KD_t *dev = on_pty();
    sim->clear_rules();
    sim->on(match::frame_eq("00.0000"), Script().ack_and_frame("11.05"), 1);
    answer_rules(*sim, terminal{});
    ASSERT_EQ(opened(dev).result, KD_RESULT_SUCCESS) << sim->transcript();
    std::vector<std::string> expected = first_open_frames();
    expected.insert(expected.begin(), "00.0000");
    EXPECT_EQ(frames(*sim), expected) << show(frames(*sim));
    // Our ACK of the stray message, our ACK once more (before the second
    // reset), then the reset's ACK. The open's own ACK came first.
    const Bytes sent = sim->received_bytes();
    const Bytes reset = frame_bytes("00.0000");
    Bytes twice = cat(cat(reset, Bytes{kdsim::ACK, kdsim::ACK}), reset);
    EXPECT_NE(std::search(sent.begin(), sent.end(), twice.begin(), twice.end()), sent.end())
        << kdsim::to_hex(sent);
}

// A message whose id is no number does not end a wait while the reply is
// still queued behind it.
TEST_F(RbaOpen, MessageWithoutIdIsSkipped)
{
    terminal t;
    KD_t *dev = on_pty(t);
    sim->clear_rules();
    sim->on(match::frame_eq("07."),
            Script().send(cat(cat(Bytes{kdsim::ACK}, frame_bytes("XY")), frame_bytes(unit_data(t)))));
    answer_rules(*sim, t);
    const cb_rec rec = opened(dev);
    EXPECT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error");
    EXPECT_TRUE(has(take_log(dev), "Received message without a message id (2 bytes)"));
}

// The terminal NAKs the unit data request and answers it in the same read,
// then answers the resent request once more: the answer is taken once, so
// the next reply waited for is the right one.
TEST_F(RbaOpen, ReplyRepeatedAfterANakIsTakenOnce)
{
    terminal t;
    KD_t *dev = on_pty(t);
    sim->clear_rules();
    sim->on(match::frame_eq("61.4" GS "10" FS), Script().nak_and_frame("61.24" GS "10" FS "34567890"), 1);
    sim->on(match::frame_eq("61.4" GS "10" FS), Script().ack_and_frame("61.24" GS "10" FS "34567890"), 1);
    answer_rules(*sim, t);
    const cb_rec rec = opened(dev);
    EXPECT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error") << sim->transcript();
    EXPECT_TRUE(has(take_log(dev), "Repeated message dropped"));
    std::vector<std::string> expected = first_open_frames();
    expected.insert(expected.begin() + 3, "61.4" GS "10" FS);
    EXPECT_EQ(frames(*sim), expected) << show(frames(*sim));
}

// ---------------------------------------------------------------- language

TEST_F(RbaOpen, Languages)
{
    struct lang_case {
        const char *name;
        KD_language_t default_lang, current_lang;
        char device_default, device_current;
        std::vector<std::string> expected;
    };
    const lang_case cases[] = {
        {"both set", KD_LANG_EN, KD_LANG_EN, '1', '1', {"29.00000409", "29.00000410"}},
        {"current", KD_LANG_EN, KD_LANG_FR, '1', '1', {"29.00000409", "29.00000410", "28.900004103"}},
        {"both", KD_LANG_ES, KD_LANG_FR, '1', '2', {"29.00000409", "28.900004092", "29.00000410", "28.900004103"}},
        {"default", KD_LANG_FR, KD_LANG_EN, '1', '1', {"29.00000409", "28.900004093", "29.00000410"}},
    };
    for (const lang_case &c : cases) {
        terminal t;
        t.default_lang = c.device_default;
        t.current_lang = c.device_current;
        KD_t *dev = on_pty(t);
        ASSERT_EQ(opened(dev).result, KD_RESULT_SUCCESS) << c.name;
        KD_dev_set_default_language(dev, c.default_lang);
        KD_dev_set_current_language(dev, c.current_lang);
        const size_t seen = frames(*sim).size();
        const cb_rec rec = run([&](KD_op_cb cb, void *arg) {
            return KD_dev_set_language(dev, c.current_lang, 1, cb, arg);
        });
        EXPECT_EQ(rec.result, KD_RESULT_SUCCESS) << c.name;
        EXPECT_EQ(frames(*sim, seen), c.expected) << c.name << ": " << show(frames(*sim, seen));
    }
}

// ---------------------------------------------------------------- what the record answers

TEST_F(RbaOpen, CapabilitiesByModelAndVersion)
{
    struct caps_case {
        const char *model;
        const char *version;
        uint32_t caps;
        bool pole; // the open clears the line display
    };
    const caps_case cases[] = {
        {"iPP320", "1900", 0x6FEEB, false}, {"iPP350", "1810", 0x6FEEB, true}, {"iPP350", "1900", 0xEFEEB, true},
        {"iSC250", "1900", 0xEFEFB, true},  {"iSC480A", "1900", 0xEFEFB, true}, {"iSC480", "1810", 0x6FEFB, true},
        {"iUP250", "1900", 0x6F2EB, false}, {"iWL250", "1900", 0x7FEEB, true},  {"iWL250", "1810", 0x7FEEB, true},
        {"iUC285", "1900", 0x6D00B, false}, {"iSMP4", "1900", 0x6FEEB, true},   {"iSMPc", "1900", 0x6FEEB, false},
        {"iCM122", "1900", 0x6FEEB, false},
    };
    for (const caps_case &c : cases) {
        terminal t;
        t.model = c.model;
        t.version = c.version;
        KD_t *dev = on_pty(t);
        ASSERT_EQ(opened(dev).result, KD_RESULT_SUCCESS) << c.model;
        EXPECT_EQ(KD_dev_capabilities(dev), c.caps) << c.model << " " << c.version;
        const std::vector<std::string> got = frames(*sim);
        EXPECT_EQ(std::count(got.begin(), got.end(), "15.8") == 1, c.pole) << c.model << ": " << show(got);
    }
}

TEST_F(RbaOpen, LoasByKernel)
{
    struct loa_case {
        const char *model;
        const char *kernel;
        size_t rows; // 0: refused
    };
    const loa_case cases[] = {{"iSC250", "467", 4}, {"iSC250", "526", 5}, {"iUC285", "526", 3}, {"iSC250", "999", 0}};
    for (const loa_case &c : cases) {
        terminal t;
        t.model = c.model;
        t.kernel = c.kernel;
        KD_t *dev = on_pty(t);
        ASSERT_EQ(opened(dev).result, KD_RESULT_SUCCESS) << c.kernel;
        const cb_rec rec = run([&](KD_op_cb cb, void *arg) { return KD_dev_loas(dev, cb, arg); });
        if (c.rows == 0) {
            EXPECT_EQ(rec.result, KD_RESULT_DEVICE_UNSUPPORTED);
            EXPECT_EQ(rec.get("error"), "Kernel version is not supported");
            EXPECT_EQ(rec.get("loa"), "<absent>");
            continue;
        }
        EXPECT_EQ(rec.result, KD_RESULT_SUCCESS);
        const std::string loa = rec.get("loa");
        EXPECT_EQ(loa.rfind("id,termtype,termcaps,addltermcaps,pinbypass\n", 0), 0u) << loa;
        EXPECT_EQ(static_cast<size_t>(std::count(loa.begin(), loa.end(), '\n')), c.rows + 1) << c.model << " " << loa;
    }
}

// The operations the driver leaves empty answer FUNCNOTSUPPORTED; the
// driver's own refuse without an open device.
TEST_F(RbaOpen, SlotsLeftEmptyAnswerFuncNotSupported)
{
    KD_t *dev = on_pty();
    EXPECT_EQ(KD_dev_print(dev, "x", 1, cb_rec::cb, nullptr), KD_RESULT_NOTOPEN);
    EXPECT_EQ(KD_dev_keyed(dev, KD_TXN_PURCHASE, 100, 0, cb_rec::cb, nullptr), KD_RESULT_NOTOPEN);
    ASSERT_EQ(opened(dev).result, KD_RESULT_SUCCESS);
    cb_rec rec;
    EXPECT_EQ(KD_dev_load_ms_keys(dev, "P", "M", "D", cb_rec::cb, &rec), KD_RESULT_FUNCNOTSUPPORTED);
    EXPECT_EQ(KD_dev_macgen(dev, "DATA", cb_rec::cb, &rec), KD_RESULT_FUNCNOTSUPPORTED);
    EXPECT_EQ(KD_dev_macverify(dev, "DATA", "MAC", cb_rec::cb, &rec), KD_RESULT_FUNCNOTSUPPORTED);
    EXPECT_EQ(rec.calls, 0);
}

} // namespace
} // namespace rbatest
