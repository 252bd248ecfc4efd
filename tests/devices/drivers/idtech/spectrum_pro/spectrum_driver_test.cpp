// The Spectrum Pro driver in-process: its readers of the reader's and the
// PIN pad's messages on a device object, and operations through KD_*
// against kdsim's Spectrum Pro reader on a pty in the same process (the
// display written line by line and passthrough off after it; a reader
// swapped between two opens; a reader whose answers come late, or who
// ignores a copy of a command).
#include "spectrum_fixture.h"

namespace {

using namespace sptest;

TEST_F(SpectrumTest, KeyMessagesAreClassifiedByTheirWholeFrame)
{
    struct Case {
        std::vector<uint8_t> data;
        int cls;
        const char *name;
    } cases[] = {
        {{0x06, 0x57, 0x46, 0x50}, SP_MSG_PRESS_HEADER, "button press header message"},
        {{0x15, 0x81, 0x00}, SP_MSG_KEY_TIMEOUT, "timeout while waiting for button press"},
        {{0x06, 0x46, 0x31}, SP_KEY_F1, "F1"},
        {{0x06, 0x46, 0x33}, SP_KEY_F3, "F3"},
        {{0x06, 0x43}, SP_KEY_CANCEL, "Cancel"},
        {{0x06, 0x42}, SP_KEY_CLEAR, "Clear"},
        {{0x06, 0x3F}, SP_KEY_QUESTION, "?"},
        // A reply that begins like a key is no key.
        {{0x06, 0x43, 0x00}, SP_MSG_OTHER, "none (message unrecognized)"},
        {{0x06, 0x46, 0x34}, SP_MSG_OTHER, "none (message unrecognized)"},
        {{}, SP_MSG_OTHER, "none (message unrecognized)"},
    };
    for (const Case &c : cases) {
        K_parser_t *p = bytes(c.data);
        const int cls = spectrum_classify_message(p);
        EXPECT_EQ(cls, c.cls) << c.name;
        EXPECT_STREQ(spectrum_key_name(cls), c.name);
        EXPECT_EQ(spectrum_is_key_event(cls), cls >= SP_MSG_KEY_TIMEOUT);
        K_parser_destroy(p);
    }
    EXPECT_STREQ(spectrum_key_name(12), "unknown");
}

TEST_F(SpectrumTest, ReaderStatusSetsThePinPadStateAndTheCapabilities)
{
    start({});
    KD_t *dev = device();
    ASSERT_NE(dev, nullptr);
    struct Case {
        uint8_t byte1, byte5;
        uint32_t caps;
        const char *loa_row;
    } cases[] = {
        {0x00, 0x00, 0x28000, nullptr},
        {0x3C, 0x00, 0x28000, nullptr},   // paired but not connected: no PIN pad
        {0x38, 0x10, 0x2F600, "3C,25"},   // bit 2 clear: not paired
        {0x3C, 0x10, 0x2F640, "3C,25"},
    };
    for (const Case &c : cases) {
        K_parser_t *p = bytes({0x67, 0x46, 0x25, 0x06, 0x00, 0x00, c.byte1, 0x00, 0x00, 0x14, c.byte5});
        KD_result_t code = KD_RESULT_NONE;
        const char *msg = nullptr;
        ASSERT_TRUE(spectrum_parse_reader_status(dev, p, &code, &msg));
        K_parser_destroy(p);
        EXPECT_EQ(KD_dev_capabilities(dev), c.caps) << std::hex << int(c.byte1) << " " << int(c.byte5);
        const std::string loa = spectrum_loa_text(dev);
        EXPECT_EQ(loa.find("3C,25") != std::string::npos, c.loa_row != nullptr) << loa;
    }
    struct Bad {
        std::vector<uint8_t> data;
        const char *msg;
    } bad[] = {
        {{0x67, 0x46, 0x26, 0x06, 0x00, 0, 0, 0, 0, 0, 0}, "unexpected/malformed message header"},
        {{0x67, 0x46, 0x25, 0x06, 0x00, 0, 0}, "reader status field missing"},
        {{0x67, 0x46, 0x25, 0x05, 0x00, 0, 0, 0, 0, 0}, "reader status field is present, but its format is unrecognized"},
    };
    for (const Bad &b : bad) {
        K_parser_t *p = bytes(b.data);
        KD_result_t code = KD_RESULT_NONE;
        const char *msg = nullptr;
        EXPECT_FALSE(spectrum_parse_reader_status(dev, p, &code, &msg));
        EXPECT_EQ(code, KD_RESULT_DEVICE_ERROR);
        EXPECT_STREQ(msg, b.msg);
        K_parser_destroy(p);
    }
}

TEST_F(SpectrumTest, FirmwareBlockCount)
{
    EXPECT_EQ(spectrum_fw_block_count(255), 0u);
    EXPECT_EQ(spectrum_fw_block_count(257), 1u);
    EXPECT_EQ(spectrum_fw_block_count(256 + 4096), 1u);
    EXPECT_EQ(spectrum_fw_block_count(256 + 4097), 2u);
    EXPECT_EQ(spectrum_fw_block_count(256 + 10000), 3u);
}

TEST_F(SpectrumTest, DisplayWritesFourLinesThenPassthroughIsOff)
{
    kdsim::spectrum::Scenario sc;
    sc.pinpad = "paired";
    start(sc);
    KD_t *dev = device();
    ASSERT_EQ(opened(dev).result, KD_RESULT_SUCCESS);
    cb_rec r = run([&](KD_op_cb cb, void *arg) { return KD_dev_display_string(dev, "TWENTY CHARACTERS OK", cb, arg); });
    EXPECT_EQ(r.result, KD_RESULT_SUCCESS) << r.get("error");
    EXPECT_EQ(term->display(), (std::vector<std::string>{"TWENTY CHARACTERS OK", " ", " ", " "}));
    EXPECT_FALSE(term->passthrough());
    r = run([&](KD_op_cb cb, void *arg) { return KD_dev_display_string(dev, "", cb, arg); });
    EXPECT_EQ(r.result, KD_RESULT_SUCCESS) << r.get("error");
    EXPECT_EQ(term->display(), (std::vector<std::string>{"", "", "", ""}));
    EXPECT_FALSE(term->passthrough());
}

TEST_F(SpectrumTest, ASwappedReaderEndsTheOpenWithBothSerialNumbers)
{
    char tmpl[] = "/tmp/spectrum-swap-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string link = std::string(tmpl) + "/tty";
    kdsim::spectrum::Scenario sc;
    sc.serial = "SPFIRST001";
    start(sc, link);
    KD_t *dev = device();
    ASSERT_EQ(opened(dev).result, KD_RESULT_SUCCESS);
    cb_rec closed;
    KD_close(dev, cb_rec::cb, &closed);
    ASSERT_TRUE(run_until([&] { return closed.calls > 0; }, 15000));
    // Another reader behind the same line: the open runs all its steps and
    // reports both serial numbers; the first one stays the device's.
    term.reset();
    sim.reset();
    sc.serial = "SPOTHER002";
    start(sc, link);
    const cb_rec r = opened(dev);
    EXPECT_EQ(r.result, KD_RESULT_DEVICE_SWAPPED);
    EXPECT_EQ(r.get("error"), "session_response failed: Device swapped!");
    EXPECT_EQ(r.get("serialnum_previous"), "SPFIRST001");
    EXPECT_EQ(r.get("serialnum"), "SPOTHER002");
    EXPECT_TRUE(term->wait_command("7646250000", 5s).has_value()) << "the open stopped at the swap";
    ::unlink(link.c_str());
    ::rmdir(tmpl);
}

// A reader slow to answer a command: the driver sends it again, the reader
// answers both copies, and the copy's answer comes only after the driver's
// next command, in two pieces a little apart. It answers nothing of that
// command: the open passes over it and takes the command's own answer.
TEST_F(SpectrumTest, ALateAnswerToACopyIsPassedOver)
{
    struct row {
        const char *command;
        const char *pinpad;
        const char *next;
    } rows[] = {
        {"724620010000", "none", "7646210E"},   // passthrough off; the session start
        {"7646210E", "none", "724608020000"},   // the session start's version report; the kernel
        {"784602", "unpaired", "724620010000"}, // the PIN pad's serial number, no header; passthrough off
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.command);
        Scenario sc;
        sc.pinpad = r.pinpad;
        Scenario::Fault late;
        late.match = r.command;
        late.action = "late";
        sc.faults = {late};
        start(sc);
        KD_t *dev = device();
        const cb_rec opened_rec = opened(dev);
        EXPECT_EQ(opened_rec.result, KD_RESULT_SUCCESS) << opened_rec.get("error") << "\n" << log_of(dev);
        // The reader's messages in order: the command twice, its first
        // answer, then the next command and, ahead of its own answer, the
        // copy's.
        std::vector<std::string> seen;
        for (const kdsim::Entry &e : term->entries())
            if (e.kind == "msg")
                seen.push_back((e.dir == kdsim::Entry::Dir::in ? "in " : "out ") + e.data);
        auto at = [&](const std::string &prefix, size_t from) {
            for (size_t i = from; i < seen.size(); ++i)
                if (seen[i].rfind(prefix, 0) == 0)
                    return i;
            return seen.size();
        };
        const size_t copy = at(std::string("in ") + r.command, at(std::string("in ") + r.command, 0) + 1);
        ASSERT_LT(copy + 1, seen.size()) << "the command was not sent again";
        const size_t next = at(std::string("in ") + r.next, copy);
        ASSERT_LT(next + 2, seen.size()) << "no next command";
        EXPECT_EQ(seen[copy + 1], seen[next + 1]) << "the copy's answer did not come after the next command";
        // Its own answer was taken: it was not sent again.
        EXPECT_NE(seen[at("in ", next + 1)], seen[next]) << "the next command was sent again\n" << log_of(dev);
        drop();
    }
}

// A reader busy when a command comes answers it only once the driver has
// sent it again, and then leaves that copy unanswered ("busy") or answers
// it after the driver's next command ("late"). The commands after it draw
// the same answer: the ACK alone (display lines), the same header (AID
// records; passthrough off, then on at the next operation). Each answer is
// taken as it comes, so no command after the copy is sent twice, and one
// left over is passed over by the next command that cannot draw it.
TEST_F(SpectrumTest, AnswersAlikeAfterACopyAreTakenAtOnce)
{
    auto display = [&](KD_t *dev, const char *text) {
        const cb_rec r = run([&](KD_op_cb cb, void *arg) { return KD_dev_display_string(dev, text, cb, arg); });
        EXPECT_EQ(r.result, KD_RESULT_SUCCESS) << r.get("error") << "\n" << log_of(dev);
        EXPECT_EQ(term->display(), (std::vector<std::string>{text, " ", " ", " "}));
        EXPECT_FALSE(term->passthrough());
    };
    struct row {
        const char *action;
        const char *command; // the command (its first bytes)
        const char *pinpad;
        std::function<void(KD_t *)> op;
    } rows[] = {
        {"busy", "8A46260048454C4C4F", "paired", [&](KD_t *dev) { display(dev, "HELLO"); }}, // display line 0
        {"busy", "8A46260120", "paired", [&](KD_t *dev) { display(dev, "HELLO"); }},         // display line 1
        {"late", "8A46260048454C4C4F", "paired", [&](KD_t *dev) { display(dev, "HELLO"); }},
        {"busy", "724620010000", "paired", // passthrough off, then on again
         [&](KD_t *dev) {
             display(dev, "HELLO");
             display(dev, "WORLD");
         }},
        {"busy", "72460103", "none", // the first AID record
         [&](KD_t *dev) {
             KD_load_t *load = load_4c("4E4557");
             KD_dev_set_ld(dev, load, 0);
             KD_load_destroy(load);
             const cb_rec r = run([&](KD_op_cb cb, void *arg) { return KD_dev_load(dev, 0, cb, arg); });
             EXPECT_EQ(r.result, KD_RESULT_SUCCESS) << r.get("error") << "\n" << log_of(dev);
             EXPECT_EQ(term->stored().aids, 2);
         }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.action) + " " + r.command);
        Scenario sc;
        sc.pinpad = r.pinpad;
        // The open's own commands pass.
        start(sc);
        ASSERT_EQ(opened(device()).result, KD_RESULT_SUCCESS);
        const int at_open = static_cast<int>(count_prefix(term->commands(), r.command));
        drop();
        Scenario::Fault f;
        f.match = r.command;
        f.action = r.action;
        f.after = at_open;
        sc.faults = {f};
        KD_t *dev = open_reader(sc);
        const size_t from = term->commands().size();
        r.op(dev);
        // The faulty command sent again, every command after that copy once.
        const std::vector<std::string> sent = commands_since(from);
        std::vector<size_t> copies;
        for (size_t i = 0; i < sent.size(); ++i)
            if (sent[i].rfind(r.command, 0) == 0)
                copies.push_back(i);
        ASSERT_GE(copies.size(), 2u) << "the command was not sent again";
        const std::string faulty = sent[copies[0]];
        EXPECT_EQ(sent[copies[1]], faulty);
        for (size_t i = copies[1] + 1; i < sent.size(); ++i)
            EXPECT_EQ(std::count(sent.begin() + static_cast<long>(copies[1]) + 1, sent.end(), sent[i]), 1)
                << sent[i] << " went out again\n" << log_of(dev);
        drop();
    }
}

} // namespace
