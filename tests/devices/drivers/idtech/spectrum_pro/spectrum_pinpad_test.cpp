// The Spectrum Pro's PIN pad operations against kdsim's reader and its L100:
// the menus' screens, keys and time-outs, the confirmation, PIN entry,
// numeric input, display text, the beeps and pauses of the PIN pad link,
// the log dump, pairing, the reboot, firmware targets; and what the
// driver sets on the device object at registration.
#include "spectrum_fixture.h"

namespace {

using namespace sptest;

std::string pad20(const std::string &s)
{
    return s + std::string(s.size() < 20 ? 20 - s.size() : 0, ' ');
}

class SpectrumPinpad : public SpectrumTest {
protected:
    KD_t *paired(std::vector<std::string> keys = {})
    {
        Scenario sc;
        sc.pinpad = "paired";
        sc.keys = std::move(keys);
        return open_reader(sc);
    }
    std::vector<std::string> event_data(const std::string &kind) const
    {
        std::vector<std::string> out;
        for (const kdsim::Entry &e : term->entries())
            if (e.dir == kdsim::Entry::Dir::event && e.kind == kind)
                out.push_back(e.data);
        return out;
    }
};

TEST_F(SpectrumPinpad, RegistrationValues)
{
    start({});
    KD_t *dev = device();
    EXPECT_EQ(dev->serial_baud, 115200u);
    EXPECT_EQ(dev->serial_flow, 0u);
    EXPECT_EQ(dev->reconnect_interval, 1000u);
    EXPECT_EQ(dev->reconnect_max, 60u);
    EXPECT_EQ(dev->reconnect_retry, 1u);
    EXPECT_EQ(KD_dev_capabilities(dev), 0x28000u);
}

// The card class menu: three entries, the selected one marked, UP empty on
// the first and DOWN on the last; F2 moves down (not past the end), Clear
// goes back to the first, Enter selects; the menu's time is 20 s.
TEST_F(SpectrumPinpad, CardClassMenu)
{
    KD_t *dev = paired({"F2", "F2", "F2", "Enter"});
    cb_rec rec;
    begin(&rec, [&](KD_op_cb cb, void *arg) {
        return KD_dev_cardclass(dev, static_cast<KD_cardclass_t>(1 | 2 | 16), cb, arg);
    });
    ASSERT_TRUE(run_until([&] { return interval(data(dev)->overall_timer) != 0 || rec.calls; }));
    EXPECT_EQ(interval(data(dev)->overall_timer), 20000u);
    ASSERT_TRUE(finished(&rec));
    EXPECT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error");
    EXPECT_EQ(rec.get("cardclass"), "16");
    EXPECT_TRUE(showed("display line 0: " + pad20("* CREDIT")));
    EXPECT_TRUE(showed("display line 1: " + pad20("  DEBIT")));
    EXPECT_TRUE(showed("display line 2: " + pad20("  GIFT")));
    EXPECT_TRUE(showed("display line 3:        DOWN  SELECT ")) << "no UP on the first entry";
    EXPECT_TRUE(showed("display line 2: " + pad20("* GIFT")));
    EXPECT_TRUE(showed("display line 3: UP           SELECT ")) << "no DOWN on the last entry";
    // A beep of 200 ms opens the menu.
    EXPECT_EQ(event_data("beep").front(), "beep: A00FC800");
    drop();
    // Clear goes back to the first entry.
    dev = paired({"F2", "Clear", "F3"});
    rec = run([&](KD_op_cb cb, void *arg) { return KD_dev_cardclass(dev, static_cast<KD_cardclass_t>(1 | 2), cb, arg); });
    EXPECT_EQ(rec.get("cardclass"), "1");
}

// Five entries scroll three at a time; Cancel ends the menu.
TEST_F(SpectrumPinpad, MenuScrollsAndCancels)
{
    KD_t *dev = paired({"F2", "F2", "F2", "F2", "F1", "F3"});
    cb_rec rec = run([&](KD_op_cb cb, void *arg) { return KD_dev_cardclass(dev, static_cast<KD_cardclass_t>(31), cb, arg); });
    ASSERT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error");
    EXPECT_EQ(rec.get("cardclass"), "8") << "EBT food, one up from the last";
    EXPECT_TRUE(showed("display line 0: " + pad20("  EBT CASH")));
    EXPECT_TRUE(showed("display line 2: " + pad20("* GIFT")));
    drop();
    dev = paired({"Cancel"});
    rec = run([&](KD_op_cb cb, void *arg) { return KD_dev_cardclass(dev, static_cast<KD_cardclass_t>(3), cb, arg); });
    EXPECT_EQ(rec.result, KD_RESULT_CANCEL);
    EXPECT_EQ(rec.get("error"), "Canceled");
    EXPECT_FALSE(term->passthrough());
}

// Without a paired PIN pad, debit and EBT are not offered; nothing left is
// credit.
TEST_F(SpectrumPinpad, CardClassWithoutPairing)
{
    Scenario sc;
    sc.pinpad = "unpaired";
    KD_t *dev = open_reader(sc);
    for (uint32_t classes : {2u, 4u, 8u, 2u | 4u | 8u}) {
        SCOPED_TRACE(classes);
        const cb_rec rec = run([&](KD_op_cb cb, void *arg) {
            return KD_dev_cardclass(dev, static_cast<KD_cardclass_t>(classes), cb, arg);
        });
        EXPECT_EQ(rec.get("cardclass"), "1");
    }
}

// The tip menu: its entries' text, 150 s, the percent chosen.
TEST_F(SpectrumPinpad, TipMenu)
{
    KD_t *dev = paired({"F2", "F3"});
    KD_load_t *l = KD_load_create();
    KD_load_set_configfield(l, KD_CONFIGFIELD_TIP_PERCENTS, "15|18|20");
    KD_dev_set_ld(dev, l, 0);
    KD_load_destroy(l);
    cb_rec rec;
    begin(&rec, [&](KD_op_cb cb, void *arg) {
        return KD_dev_select_amount(dev, KD_AMOUNT_TIP, KD_TXN_PURCHASE, 1000, cb, arg);
    });
    ASSERT_TRUE(run_until([&] { return interval(data(dev)->overall_timer) != 0 || rec.calls; }));
    EXPECT_EQ(interval(data(dev)->overall_timer), 150000u);
    ASSERT_TRUE(finished(&rec));
    EXPECT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error");
    EXPECT_EQ(rec.get("percent"), "18");
    EXPECT_TRUE(showed("display line 0: " + pad20("* TIP: 15 %")));
    EXPECT_TRUE(showed("display line 1: " + pad20("  TIP: 18 %")));
}

// The confirmation: its text on up to three lines, the F1/F3 line, 600 s;
// Enter is yes, F3 no, Clear cancels.
TEST_F(SpectrumPinpad, Confirmation)
{
    struct row {
        const char *key;
        KD_result_t result;
        const char *confirmed;
    } rows[] = {{"F1", KD_RESULT_SUCCESS, "yes"},
                {"Enter", KD_RESULT_SUCCESS, "yes"},
                {"F3", KD_RESULT_SUCCESS, "no"},
                {"Clear", KD_RESULT_CANCEL, "<absent>"},
                {"Cancel", KD_RESULT_CANCEL, "<absent>"}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.key);
        KD_t *dev = paired({r.key});
        cb_rec rec;
        begin(&rec, [&](KD_op_cb cb, void *arg) {
            return KD_dev_confirm(dev, "ONE TWO THREE FOUR FIVE SIX SEVEN EIGHT NINE TEN ELEVEN TWELVE", cb, arg);
        });
        ASSERT_TRUE(run_until([&] { return interval(data(dev)->overall_timer) != 0 || rec.calls; }));
        EXPECT_EQ(interval(data(dev)->overall_timer), 600000u);
        ASSERT_TRUE(finished(&rec));
        EXPECT_EQ(rec.result, r.result) << rec.get("error");
        EXPECT_EQ(rec.get("confirmed"), r.confirmed);
        EXPECT_TRUE(showed("display line 3: F1-YES         NO-F3"));
        EXPECT_TRUE(showed("display line 1: FIVE SIX SEVEN EIGHT"));
        EXPECT_TRUE(showed("display line 2: NINE TEN ELEVEN")) << "three lines of text";
        for (const std::string &l : lines())
            EXPECT_EQ(l.find("TWELVE"), std::string::npos) << l;
        // The key ended the listening: no stop is sent for it.
        EXPECT_EQ(count_prefix(term->commands(), "754609"), 1u) << "only the open's";
        EXPECT_FALSE(term->passthrough());
        drop();
    }
}

// A confirmation no one answers: 600 s, then TIMEOUT; the listening is
// stopped, the screen cleared, passthrough off. While it waits the
// listening start is not resent. A key that is no answer starts the
// listening again after a 150 ms pause.
TEST_F(SpectrumPinpad, ConfirmationTimesOut)
{
    KD_t *dev = paired({"F2"});
    cb_rec rec;
    begin(&rec, [&](KD_op_cb cb, void *arg) { return KD_dev_confirm(dev, "OK?", cb, arg); });
    ASSERT_TRUE(run_until([&] { return interval(data(dev)->delay_timer) == 150 || rec.calls; }));
    expire(data(dev)->delay_timer);
    ASSERT_TRUE(received_n("75460B", 2));
    EXPECT_EQ(idtech_messenger_get_max_resends(data(dev)->messenger), 0u);
    ASSERT_TRUE(run_until([&] { return term->wait_event("listening", 0ms) && rec.calls == 0; }));
    EXPECT_EQ(expire(data(dev)->overall_timer), 600000u);
    ASSERT_TRUE(finished(&rec));
    EXPECT_EQ(rec.result, KD_RESULT_TIMEOUT);
    EXPECT_EQ(rec.get("error"), "timeout");
    EXPECT_EQ(count_prefix(term->commands(), "754609"), 2u) << "the open's and the clean-up's";
    EXPECT_TRUE(term->wait_event("display cleared", 0ms));
    EXPECT_FALSE(term->passthrough());
}

// PIN entry: the request in the device's language, never resent, 150 s;
// mode 2 is no answer; only DUKPT on a paired PIN pad.
TEST_F(SpectrumPinpad, PinEntry)
{
    struct row {
        KD_language_t lang;
        const char *code;
    } rows[] = {{KD_LANG_EN, "454E"}, {KD_LANG_ES, "4553"}, {KD_LANG_FR, "4652"}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.code);
        Scenario none;
        none.pinpad = "paired";
        none.pin = "none";
        KD_t *dev = open_reader(none);
        KD_dev_set_current_language(dev, r.lang);
        cb_rec rec;
        begin(&rec, [&](KD_op_cb cb, void *arg) {
            return KD_dev_pin(dev, "4761739001010010", KD_PIN_KEY_DUKPT, cb, arg);
        });
        ASSERT_TRUE(received_n("7646AE", 1));
        EXPECT_EQ(*term->wait_command("7646AE", 0ms), std::string("7646AE0E00010102009600020014000200") + r.code);
        EXPECT_EQ(interval(dev->timeout_timer), 150000u);
        EXPECT_EQ(idtech_messenger_get_max_resends(data(dev)->messenger), 0u);
        // The caller gives up: the PIN pad is told.
        KD_cancel(dev);
        ASSERT_TRUE(finished(&rec));
        EXPECT_EQ(rec.result, KD_RESULT_CANCEL);
        EXPECT_TRUE(received_n("7646AE010000", 1));
        drop();
    }
    Scenario sc;
    sc.pinpad = "paired";
    sc.pin = "mode2";
    KD_t *dev = open_reader(sc);
    cb_rec rec = run([&](KD_op_cb cb, void *arg) { return KD_dev_pin(dev, "4761739001010010", KD_PIN_KEY_DUKPT, cb, arg); });
    EXPECT_EQ(rec.result, KD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(rec.get("error"), "receive pin response failed: invalid mode byte");
    rec = run([&](KD_op_cb cb, void *arg) {
        return KD_dev_pin(dev, "4761739001010010", KD_PIN_KEY_MASTERSESSION, cb, arg);
    });
    EXPECT_EQ(rec.result, KD_RESULT_FUNCNOTSUPPORTED);
}

// Numeric input: the request by type (lengths and the prompt of the row),
// its ACK, then never resent, 150 s for the entry.
TEST_F(SpectrumPinpad, NumericInput)
{
    struct row {
        KD_input_type_t type;
        const char *request;
    } rows[] = {{KD_INPUT_PHONENUM, "754622000A01" "5010"},
                {KD_INPUT_INVOICENUM, "754622001001" "5000"},
                {KD_INPUT_ZIP, "754622000905" "5060"}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.request);
        KD_t *dev = paired();
        cb_rec rec;
        begin(&rec, [&](KD_op_cb cb, void *arg) { return KD_dev_input(dev, r.type, cb, arg); });
        ASSERT_TRUE(received_n("75462200", 1));
        EXPECT_EQ(term->wait_command("75462200", 0ms)->substr(0, 16), r.request);
        ASSERT_TRUE(run_until([&] { return interval(data(dev)->overall_timer) != 0 && interval(dev->timeout_timer) == 0; }));
        EXPECT_EQ(interval(data(dev)->overall_timer), 150000u);
        EXPECT_EQ(idtech_messenger_get_max_resends(data(dev)->messenger), 0u);
        expire(data(dev)->overall_timer);
        ASSERT_TRUE(finished(&rec));
        EXPECT_EQ(rec.result, KD_RESULT_TIMEOUT);
        EXPECT_FALSE(term->passthrough());
        drop();
    }
    // Without a PIN pad the request goes to the reader (which refuses it),
    // and no beep is asked for.
    KD_t *dev = open_reader(Scenario{});
    const size_t from = term->commands().size();
    const cb_rec rec = run([&](KD_op_cb cb, void *arg) { return KD_dev_input(dev, KD_INPUT_ZIP, cb, arg); });
    EXPECT_GE(count_prefix(commands_since(from), "75462200"), 1u);
    EXPECT_EQ(count_prefix(commands_since(from), "754601"), 0u);
    EXPECT_NE(rec.result, KD_RESULT_SUCCESS);
}

// Display text: four lines of 20 at most, what does not fit dropped.
TEST_F(SpectrumPinpad, DisplayTextCut)
{
    KD_t *dev = paired();
    const cb_rec rec = run([&](KD_op_cb cb, void *arg) {
        return KD_dev_display_string(dev, "AAAA BBBB CCCC DDDD EEEE FFFF GGGG HHHH IIII JJJJ KKKK LLLL MMMM NNNN OOOO PPPP QQQQ",
                                     cb, arg);
    });
    EXPECT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error");
    const std::vector<std::string> shown = term->display();
    ASSERT_EQ(shown.size(), 4u);
    EXPECT_EQ(shown[0].substr(0, 4), "AAAA");
    EXPECT_FALSE(term->wait_event("display cleared", 0ms)) << "cleared instead of shown";
}

// A PIN pad whose log stays full after the dump fails the open.
TEST_F(SpectrumPinpad, LogStaysFull)
{
    Scenario sc;
    sc.pinpad = "paired";
    sc.pinpad_log_full = true;
    sc.pinpad_log_stuck = true;
    start(sc);
    KD_t *dev = device();
    const cb_rec r = opened(dev);
    EXPECT_EQ(r.result, KD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(r.get("error"), "Dump logs call succeeded, but pinpad still reports logs full");
    EXPECT_FALSE(term->passthrough());
}

// The beeper's commands wait 20 ms, a beep 200 ms, each of the triple
// beeps 120 ms (the card wait's Cancel).
TEST_F(SpectrumPinpad, BeepWaits)
{
    Scenario sc;
    sc.pinpad = "paired";
    sc.keys = {"Cancel"};
    sc.key_delay = std::chrono::milliseconds(400);
    KD_t *dev = open_reader(sc);
    cb_rec rec;
    begin(&rec, [&](KD_op_cb cb, void *arg) {
        return KD_dev_payment_start(dev, KD_TXN_PURCHASE, 100, KD_IFACE_MSR, 20000, cb, nullptr, arg);
    });
    // Each wait read off the driver's clock, with the command it follows.
    std::map<std::string, uint64_t> waits;
    auto watch = [&] {
        if (const uint64_t ms = interval(data(dev)->delay_timer)) {
            const K_buf_t *last = data(dev)->messenger->last_message;
            std::string hex;
            for (size_t i = 0; i < K_buf_len(last); ++i) {
                char two[3];
                snprintf(two, sizeof two, "%02X", K_buf_data(last)[i]);
                hex += two;
            }
            waits.emplace(hex, ms); // the first wait after it
        }
        return rec.calls > 0;
    };
    ASSERT_TRUE(run_until(watch));
    EXPECT_EQ(rec.result, KD_RESULT_CANCEL);
    EXPECT_EQ(rec.get("error"), "Canceled");
    EXPECT_EQ(waits["7546010100"], 20u) << "beeper off";
    EXPECT_EQ(waits["754601024130304636343030"], 120u) << "a triple beep";
    EXPECT_EQ(waits["7546010101"], 20u) << "beeper on";
    EXPECT_EQ(count_prefix(term->commands(), "754601024130304636343030"), 3u);
    EXPECT_TRUE(received_n("7546010101", 1)) << "beeper on again";
    drop();
    // A single beep opens a menu: 200 ms long, and waited for as long.
    dev = paired({"Enter"});
    waits.clear();
    rec = cb_rec{};
    begin(&rec, [&](KD_op_cb cb, void *arg) { return KD_dev_cardclass(dev, static_cast<KD_cardclass_t>(1 | 2), cb, arg); });
    ASSERT_TRUE(run_until(watch));
    EXPECT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error");
    EXPECT_EQ(waits["754601024130304643383030"], 200u) << "a single beep";
}

// Pairing: 1C or 3C with a PIN pad not yet paired pairs it; an already
// paired one is left as it is unless the load is a full one; another
// configuration never pairs.
TEST_F(SpectrumPinpad, Pairing)
{
    struct row {
        const char *loa;
        const char *termcaps;
        const char *pinpad;
        uint32_t full;
        bool pairs;
    } rows[] = {
        {"1C", "60F8C8", "unpaired", 0, true}, {"3C", "60D0C8", "unpaired", 0, true},
        {"3C", "60D0C8", "paired", 0, false},  {"3C", "60D0C8", "paired", 1, true},
        {"4C", "6008C8", "unpaired", 1, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.loa) + " " + r.pinpad + (r.full ? " full" : ""));
        Scenario sc;
        sc.pinpad = r.pinpad;
        KD_t *dev = open_reader(sc);
        KD_load_t *l = KD_load_create();
        KD_load_set_emvfield(l, nullptr, KD_EMVFIELD_LOA_ID, r.loa, 0);
        KD_load_set_emvfield(l, nullptr, KD_EMVFIELD_TERMCAPS, r.termcaps, 0);
        KD_dev_set_ld(dev, l, 0);
        KD_load_destroy(l);
        const cb_rec rec = run([&](KD_op_cb cb, void *arg) { return KD_dev_load(dev, r.full, cb, arg); });
        EXPECT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error");
        EXPECT_EQ(count_prefix(term->commands(), "7646380000"), r.pairs ? 1u : 0u);
        EXPECT_EQ(KD_dev_capabilities(dev), r.pairs || std::string(r.pinpad) == "paired" ? 0x2F640u : 0x2F600u);
        drop();
    }
}

// The reboot with a PIN pad: the message stays 2 s, the PIN pad is
// rebooted (3 resends at 750 ms, 3000 ms), then the reader.
TEST_F(SpectrumPinpad, RebootShowsItsMessage)
{
    Scenario sc;
    sc.pinpad = "paired";
    sc.faults.push_back({"784649", "ignore", 0, -1, 0});
    KD_t *dev = open_reader(sc);
    cb_rec rec;
    begin(&rec, [&](KD_op_cb cb, void *arg) { return KD_dev_reboot(dev, cb, arg); });
    ASSERT_TRUE(run_until([&] { return showed("display line 0: REBOOTING") && interval(data(dev)->overall_timer) != 0; }));
    EXPECT_EQ(interval(data(dev)->overall_timer), 2000u);
    EXPECT_EQ(count_prefix(term->commands(), "784649"), 0u) << "before the message's 2 s";
    expire(data(dev)->overall_timer);
    ASSERT_TRUE(received_n("784649", 1));
    EXPECT_EQ(interval(dev->timeout_timer), 3000u);
    EXPECT_EQ(idtech_messenger_get_max_resends(data(dev)->messenger), 3u);
    EXPECT_EQ(expire(data(dev)->messenger->resend_timer), 750u);
    ASSERT_TRUE(received_n("784649", 2));
    KD_cancel(dev);
    ASSERT_TRUE(finished(&rec));
    EXPECT_FALSE(term->passthrough());
}

// Firmware: the MAXQ1050's commands (76 46 8x, answers 67 46 8x), the
// start command's fields, the finish's 1500 ms wait; an unanswered block
// (3 resends at 1500 ms, 6000 ms) and finish (3 at 60000 ms, 240000 ms).
TEST_F(SpectrumPinpad, FirmwareTargetsAndWaits)
{
    const std::vector<uint8_t> image(256 + 5000, 0x5A);
    {
        KD_t *dev = open_reader({});
        cb_rec rec;
        begin(&rec, [&](KD_op_cb cb, void *arg) {
            return KD_dev_upload_file_data(dev, image.data(), image.size(), "sp max app v1.00.001.bin", cb, arg);
        });
        ASSERT_TRUE(run_until([&] { return interval(data(dev)->delay_timer) == 1500 || rec.calls; }));
        EXPECT_EQ(rec.calls, 0) << rec.get("error");
        expire(data(dev)->delay_timer);
        ASSERT_TRUE(finished(&rec));
        EXPECT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error");
        const std::string startcmd = *term->wait_command("764680", 0ms);
        // Length 0x20, the name part's length and text, 01 00 00 00 00 04 00,
        // the size (5256) little-endian.
        EXPECT_EQ(startcmd, "764680" "2100" "1400" "5350204D4158204150502056312E30302E303031" "01000000000400" "88140000");
        EXPECT_EQ(count_prefix(term->commands(), "764681"), 3u);
        EXPECT_EQ(count_prefix(term->commands(), "764682"), 1u);
        EXPECT_EQ(count_prefix(term->commands(), "72468"), 0u);
        drop();
    }
    struct row {
        const char *match;
        uint64_t resend_ms, timeout_ms;
    } rows[] = {{"724681", 1500, 6000}, {"724682", 60000, 240000}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.match);
        Scenario sc;
        sc.faults.push_back({r.match, "ignore", 0, -1, 0});
        KD_t *dev = open_reader(sc);
        cb_rec rec;
        begin(&rec, [&](KD_op_cb cb, void *arg) {
            return KD_dev_upload_file_data(dev, image.data(), image.size(), "SP K21 APP V1.00.001.bin", cb, arg);
        });
        ASSERT_TRUE(received_n(r.match, 1));
        EXPECT_EQ(interval(dev->timeout_timer), r.timeout_ms);
        EXPECT_EQ(idtech_messenger_get_max_resends(data(dev)->messenger), 3u);
        for (size_t n = 2; n <= 4; ++n) {
            EXPECT_EQ(expire(data(dev)->messenger->resend_timer), r.resend_ms);
            ASSERT_TRUE(received_n(r.match, n));
        }
        EXPECT_EQ(expire(dev->timeout_timer), r.timeout_ms);
        ASSERT_TRUE(finished(&rec));
        EXPECT_EQ(rec.result, KD_RESULT_TIMEOUT);
        drop();
    }
}

} // namespace
