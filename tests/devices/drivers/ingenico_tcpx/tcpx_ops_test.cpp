// The TCPX driver's operations through KD_* against kdsim's TCPX terminal
// on a pty, for the edges a kdtool run cannot reach: the bitmap id bound,
// how each way VEGA stops a transaction is reported (and that the clean-up
// that follows keeps that report), several applications offered, PIN entry
// answers, and a load whose chunks VEGA refuses.
#include "tcpx_fixture.h"

namespace tcpxtest {
namespace {

class TcpxOps : public TcpxTest {
protected:
    cb_rec payment_start(KD_t *dev)
    {
        return run([&](KD_op_cb cb, void *arg) {
            return KD_dev_payment_start(dev, KD_TXN_PURCHASE, 1234, static_cast<KD_interface_t>(KD_IFACE_MSR | KD_IFACE_CONTACT),
                                        30000, cb, cb_rec::status, arg);
        }, 20000);
    }
};

// Bitmap ids have two hex digits: 255 is the last. The close machine's
// image display is run here on its own with the id given.
uint64_t g_bitmap = 0;

TEST_F(TcpxOps, BitmapIdsUpTo255)
{
    tsim::Scenario s;
    s.bitmaps = {0, 255};
    KD_t *dev = open_on_pty(s);
    dev->slots.display_string = [](KD_t *d, const char *) {
        op_param_set_u64(d, TCPX_PARAM_BITMAP_ID, g_bitmap);
        return op_install(d, tcpx_guard, tcpx_sm_display_image());
    };
    const struct {
        uint64_t id;
        KD_result_t rc;
        std::string sent;
        std::string error;
    } rows[] = {
        {255, KD_RESULT_SUCCESS, "6U.0FF0000", ""},
        {17, KD_RESULT_SUCCESS, "6U.0110000", ""}, // not held: status 3, a warning only
        {256, KD_RESULT_INVALIDUSE, "", "invalid bitmap id (256), exceeds max value (255)"},
    };
    received();
    for (const auto &r : rows) {
        SCOPED_TRACE(r.id);
        g_bitmap = r.id;
        const cb_rec rec = run([&](KD_op_cb cb, void *arg) { return KD_dev_display_string(dev, "", cb, arg); });
        EXPECT_EQ(rec.result, r.rc) << rec.get("error");
        EXPECT_EQ(rec.get("error"), r.error.empty() ? "<absent>" : r.error);
        const std::vector<std::string> got = received();
        if (r.sent.empty())
            EXPECT_TRUE(got.empty());
        else
            EXPECT_EQ(got, std::vector<std::string>{r.sent});
        if (HasFailure())
            break;
    }
    EXPECT_TRUE(term->wait_event("bitmap shown: 255", Ms(10000)));
}

// How VEGA's end of an EMV start is reported; the EMV cancel that tidies
// up after it keeps the report.
TEST_F(TcpxOps, StopReasonsOfTheEmvStart)
{
    const struct {
        uint8_t service;
        uint8_t reason;
        KD_result_t rc;
        std::string error;
    } rows[] = {
        {17, 0, KD_RESULT_CANCEL, "canceled"},
        {17, 3, KD_RESULT_CARDDECLINE, "card declined"},
        {17, 156, KD_RESULT_FAILURE_ICC, "error communicating with chip"},
        {17, 170, KD_RESULT_FAILURE_ICC, "error communicating with chip"},
        {17, 157, KD_RESULT_UNSUPPORTEDCARD, "no matching AID's found"},
        {17, 159, KD_RESULT_CARDREMOVED, "chip card removed prematurely"},
        {17, 173, KD_RESULT_CARDAPPBLOCKED, "chip card AID's blocked"},
        {17, 200, KD_RESULT_DEVICE_ERROR, "EMV start exited early (rcode 0xC8)"},
        {2, 163, KD_RESULT_CARDAPPBLOCKED, "chip card AID's blocked"},
        {2, 7, KD_RESULT_DEVICE_ERROR, "unexpected response code (0x07)"},
        {0, 164, KD_RESULT_DEVICENOTLOADED, "device not loaded (no init file found)"},
        {25, 255, KD_RESULT_DEVICE_ERROR, "Received message with unexpected service code: EMV_START_CONTACTLESS (0x19)"},
    };
    KD_t *dev = open_on_pty(chip_card());
    for (const auto &r : rows) {
        SCOPED_TRACE(r.error);
        term->update([&](tsim::Scenario &s) { s.vega = {answer(2, {vmsg(r.service, r.reason)})}; });
        const cb_rec rec = payment_start(dev);
        EXPECT_EQ(rec.result, r.rc) << rec.get("error") << "\n" << term->transcript();
        EXPECT_EQ(rec.get("error"), r.error.empty() ? "<absent>" : r.error);
        EXPECT_FALSE(tcpx_payment_active(dev));
        // No transaction is left to continue.
        EXPECT_EQ(KD_dev_payment_continue(dev, 1234, 0, cb_rec::cb, nullptr, nullptr), KD_RESULT_CANNOTRUN);
        if (HasFailure())
            break;
    }
    // Each failed start stopped the transaction on the terminal (EMV_STOP).
    EXPECT_TRUE(term->wait_event("EMV command: service 17 sub-code 0", Ms(10000)));
}

// Two applications: the customer picks the second from a menu; the whole
// entry goes back to VEGA. One application needs no menu; none fails.
TEST_F(TcpxOps, ApplicationSelection)
{
    Bytes two = app("VISA CREDIT", "A0000000031010");
    const Bytes second = app("VISA DEBIT", "A0000000032010");
    two.insert(two.end(), second.begin(), second.end());
    tsim::Scenario s = chip_card();
    s.customer.menu_choices = {2};
    s.vega = {answer(2, {vmsg(3, 255, two)}), answer(3, {vmsg(6, 255)}),
              answer(6, {vmsg(18, 3, hexb("9F36000200019F27000180"))})};
    KD_t *dev = open_on_pty(s);
    cb_rec rec = payment_start(dev);
    ASSERT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error") << "\n" << term->transcript();
    EXPECT_EQ(rec.get("needcontinue"), "yes");
    EXPECT_EQ(rec.get("icc"), "9F360200019F270180");
    EXPECT_TRUE(term->wait_event("menu: SELECT APP.: [VISA CREDIT] [VISA DEBIT]", Ms(10000)));
    bool sent_second = false;
    for (const std::string &m : term->received())
        sent_second = sent_second || m.find("VISA DEBIT\nA0000000032010") != std::string::npos;
    EXPECT_TRUE(sent_second);
    // Application selection was reported, and its end.
    EXPECT_NE(std::find(rec.statuses.begin(), rec.statuses.end(), KD_STATUS_APP_SELECT), rec.statuses.end());
    EXPECT_EQ(dev->language, KD_LANG_EN);

    // VEGA offering no application.
    term->update([&](tsim::Scenario &sc) { sc.vega = {answer(2, {vmsg(3, 255)})}; });
    rec = payment_start(dev);
    EXPECT_EQ(rec.result, KD_RESULT_UNSUPPORTEDCARD);
    EXPECT_EQ(rec.get("error"), "there are no valid AID's shared by card and terminal");
}

// A card that asks for French through VEGA changes the device's language;
// while the transaction runs the clock cannot be set; cancelling it stops
// VEGA's transaction and waits for the card to leave, after which there is
// nothing to continue.
TEST_F(TcpxOps, LanguageFromTheCardAndCancel)
{
    tsim::Scenario s = chip_card();
    s.vega = {answer(2, {vmsg(5, 255, {'f', 'r'})}), answer(5, {vmsg(3, 255, app("VISA", "A0000000031010"))}),
              answer(3, {vmsg(18, 3, hexb("9F3600020001"))})};
    KD_t *dev = open_on_pty(s);
    cb_rec rec = payment_start(dev);
    ASSERT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error") << "\n" << term->transcript();
    EXPECT_EQ(rec.get("language"), "FR");
    EXPECT_EQ(dev->language, KD_LANG_FR);
    EXPECT_TRUE(tcpx_payment_active(dev));
    EXPECT_EQ(KD_dev_set_datetime(dev, cb_rec::cb, nullptr), KD_RESULT_CANNOTRUN);

    rec = run([&](KD_op_cb cb, void *arg) { return KD_dev_payment_start_cancel(dev, cb, arg); });
    EXPECT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error");
    EXPECT_TRUE(term->wait_event("EMV command: service 17 sub-code 0", Ms(10000)));
    EXPECT_FALSE(term->card_in_reader());
    EXPECT_EQ(KD_dev_payment_continue(dev, 100, 0, cb_rec::cb, nullptr, nullptr), KD_RESULT_CANNOTRUN);
    EXPECT_EQ(KD_dev_payment_complete(dev, "8A023030", cb_rec::cb, nullptr, nullptr), KD_RESULT_CANNOTRUN);
    EXPECT_EQ(KD_dev_payment_start_cancel(dev, cb_rec::cb, nullptr), KD_RESULT_CANNOTRUN);
    rec = run([&](KD_op_cb cb, void *arg) { return KD_dev_set_datetime(dev, cb, arg); });
    EXPECT_EQ(rec.result, KD_RESULT_SUCCESS);
    EXPECT_EQ(term->datetime().size(), 14u);
}

// An iUP250 has one reader for both: a swipe there comes as a fallback
// from the chip; a chip as status 1.
TEST_F(TcpxOps, TheHybridReaderOfAnIup250)
{
    tsim::Scenario s;
    s.identity.model = "iUP250";
    s.card.kind = tsim::Card::Kind::swipe;
    s.card.track2 = "4111111111111111=2812";
    s.card.delay = Ms(20);
    KD_t *dev = open_on_pty(s);
    received();
    cb_rec rec = payment_start(dev);
    ASSERT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error") << "\n" << term->transcript();
    EXPECT_EQ(rec.get("trackdata"), ";4111111111111111=2812?");
    EXPECT_EQ(rec.get("emv_fallback"), "chipmalfunction");
    const std::vector<std::string> got = received();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], std::string("F0.") + '\0' + '\x04' + '\x05' + '\0' + '\0' + '\x03');
    for (const std::string &m : got)
        EXPECT_NE(m.rfind(std::string("F0.") + '\0' + '\x04' + '\x04', 0), 0u) << "a swipe-only wait on an iUP250";

    term->update([&](tsim::Scenario &sc) {
        sc.card.kind = tsim::Card::Kind::insert;
        sc.vega = {answer(2, {vmsg(3, 255, app("VISA", "A0000000031010"))}),
                   answer(3, {vmsg(18, 3, hexb("9F3600020001"))})};
    });
    rec = payment_start(dev);
    ASSERT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error") << "\n" << term->transcript();
    EXPECT_EQ(rec.get("needcontinue"), "yes");
    EXPECT_EQ(rec.get("emv_fallback"), "<absent>");
}

// VEGA asks the customer to confirm the application: the name is shown
// with the question, the green key confirms it (sub-code 1), the red one
// rejects it (sub-code 3).
TEST_F(TcpxOps, ApplicationConfirmation)
{
    tsim::Scenario s = chip_card();
    s.customer.keys = {'F', 'E'};
    s.customer.delay = Ms(150); // after the card, so the payment prompt gets no key
    s.vega = {answer(2, {vmsg(3, 255, app("VISA CREDIT", "A0000000031010"))}),
              answer(3, {vmsg(7, 255, kdsim::bytes("VISA CREDIT"))}),
              answer(7, {vmsg(18, 3, hexb("9F3600020001"))})};
    KD_t *dev = open_on_pty(s);
    for (const char *sub : {"1", "3"}) {
        SCOPED_TRACE(sub);
        const cb_rec rec = payment_start(dev);
        ASSERT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error") << "\n" << term->transcript();
        EXPECT_EQ(rec.get("confirmed"), "<absent>");
        EXPECT_TRUE(term->wait_event(std::string("EMV command: service 7 sub-code ") + sub, Ms(10000)));
    }
    EXPECT_NE(term->transcript().find("APPLICATION OK?"), std::string::npos);
}

// On an iUP250, when VEGA speaks before any card came, the hybrid wait is
// cancelled (F0 7/18, answered for the hybrid reader).
TEST_F(TcpxOps, HybridWaitCancelledWhenVegaSpeaksFirst)
{
    tsim::Scenario s;
    s.identity.model = "iUP250";
    KD_t *dev = open_on_pty(s);
    cb_rec rec;
    ASSERT_EQ(KD_dev_payment_start(dev, KD_TXN_PURCHASE, 500, KD_IFACE_CONTACT, 30000, cb_rec::cb, cb_rec::status, &rec),
              KD_RESULT_SUCCESS);
    ASSERT_TRUE(run_until([&] { return term->wait_event("waiting for card (5)", Ms(0)); }));
    term->send_vega(vmsg(5, 255, {'e', 'n'}));
    ASSERT_TRUE(run_until([&] { return rec.calls > 0; }, 20000));
    EXPECT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error") << "\n" << term->transcript();
    EXPECT_EQ(rec.get("trackdata"), "<absent>");
    const std::string cancel = std::string("F0.") + '\0' + '\x04' + '\x07' + '\0' + '\0' + '\x12';
    size_t n = 0;
    for (const std::string &m : term->received())
        n += m == cancel;
    EXPECT_EQ(n, 1u);
}

// An Interac card: the continue asks the account type; VEGA asks for the
// offline PIN, reports a wrong one (shown for a moment), then a good one,
// and goes online.
TEST_F(TcpxOps, AccountTypeAndOfflinePin)
{
    tsim::Scenario s = chip_card();
    s.customer.menu_choices = {2};
    tsim::VegaAnswer first_confirm = answer(7, {vmsg(7, 12)});
    first_confirm.times = 1;
    s.vega = {answer(2, {vmsg(3, 255, app("INTERAC", "A0000002771010"))}),
              answer(3, {vmsg(18, 3, hexb("9F3600020001"))}),
              answer(18, {vmsg(9, 255)}),
              answer(9, {vmsg(7, 165)}),
              first_confirm,
              answer(7, {vmsg(14, 255, hexb("9F27000180"))})};
    KD_t *dev = open_on_pty(s);
    cb_rec rec = payment_start(dev);
    ASSERT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error") << "\n" << term->transcript();
    rec = run([&](KD_op_cb cb, void *arg) { return KD_dev_payment_continue(dev, 1234, 1, cb, cb_rec::status, arg); },
              20000);
    ASSERT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error") << "\n" << term->transcript();
    EXPECT_EQ(rec.get("accounttype"), "savings");
    EXPECT_EQ(rec.get("needcomplete"), "yes");
    EXPECT_EQ(rec.get("icc"), "9F360200019F270180");
    EXPECT_TRUE(term->wait_event("menu: SELECT ACCOUNT: [CHEQUING] [SAVINGS]", Ms(10000)));
    EXPECT_TRUE(term->wait_event("EMV command: service 9 sub-code 22", Ms(10000)));
    // "PIN ERROR - RETRY" is wider than a line: it wraps.
    EXPECT_NE(term->transcript().find("PIN ERROR -"), std::string::npos);
    const std::vector<int> want_in = {KD_STATUS_ACCOUNT_SELECT, KD_STATUS_PIN};
    for (int st : want_in)
        EXPECT_NE(std::find(rec.statuses.begin(), rec.statuses.end(), st), rec.statuses.end()) << st;
}

// VEGA asks the previous amount, then the offline PIN, which the customer
// bypasses; asked again, the bypass is told at once; VEGA then approves
// offline: the continue ends with the card's data and nothing to complete.
TEST_F(TcpxOps, PreviousAmountPinBypassAndOfflineApproval)
{
    tsim::Scenario s = chip_card();
    tsim::VegaAnswer first_pin = answer(9, {vmsg(7, 23)});
    first_pin.times = 1;
    s.vega = {answer(2, {vmsg(3, 255, app("VISA", "A0000000031010"))}),
              answer(3, {vmsg(18, 3, hexb("9F3600020001"))}),
              answer(18, {vmsg(10, 255)}),
              answer(10, {vmsg(9, 255)}),
              first_pin,
              answer(7, {vmsg(9, 255)}),
              answer(9, {vmsg(17, 2, hexb("9F27000140"))})};
    KD_t *dev = open_on_pty(s);
    cb_rec rec = payment_start(dev);
    ASSERT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error") << "\n" << term->transcript();
    rec = run([&](KD_op_cb cb, void *arg) { return KD_dev_payment_continue(dev, 1234, 0, cb, cb_rec::status, arg); },
              20000);
    ASSERT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error") << "\n" << term->transcript();
    EXPECT_EQ(rec.get("icc"), "9F360200019F270140");
    EXPECT_EQ(rec.get("needcomplete"), "<absent>");
    for (const char *e : {"EMV command: service 10 sub-code 1", "EMV command: service 9 sub-code 22",
                          "EMV command: service 7 sub-code 13", "EMV command: service 9 sub-code 13"})
        EXPECT_TRUE(term->wait_event(e, Ms(10000))) << e;
    EXPECT_FALSE(tcpx_payment_active(dev)); // VEGA ended the transaction
}

// PIN entry on the terminal: the block comes back; status 6 is a function
// the terminal does not support; another status fails with it.
TEST_F(TcpxOps, PinEntry)
{
    KD_t *dev = open_on_pty();
    const struct {
        char status;
        KD_result_t rc;
        std::string error;
    } rows[] = {
        {'0', KD_RESULT_SUCCESS, ""},
        {'6', KD_RESULT_FUNCNOTSUPPORTED, "pin bypass not supported yet (UNDER CONSTRUCTION)"},
        {'3', KD_RESULT_CANCEL, "canceled"},
        {'8', KD_RESULT_DEVICE_ERROR, "pin entry failed (status 0x38)"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.status);
        term->update([&](tsim::Scenario &s) { s.customer.pin_status = r.status; });
        const cb_rec rec = run([&](KD_op_cb cb, void *arg) { return KD_dev_pin(dev, "4761739001010010", KD_PIN_KEY_DUKPT, cb, arg); });
        EXPECT_EQ(rec.result, r.rc);
        EXPECT_EQ(rec.get("error"), r.error.empty() ? "<absent>" : r.error);
        EXPECT_EQ(rec.get("pin"), r.rc == KD_RESULT_SUCCESS ? "0123456789ABCDEF" : "<absent>");
        if (HasFailure())
            break;
    }
    // A failed entry was cancelled on the terminal ("72").
    EXPECT_TRUE(term->wait_event("PIN entry canceled", Ms(10000)));
}

// VEGA refusing the init data ends the load before the load id is saved:
// the terminal's stored id stays as it was.
TEST_F(TcpxOps, RefusedInitDataKeepsTheOldLoadId)
{
    tsim::Scenario s;
    s.loadid = "OLD";
    s.vega = {answer(0, {vmsg(0, 161)})};
    KD_t *dev = open_on_pty(s);
    dev->load_config = KD_load_create();
    KD_load_set_emvfield(dev->load_config, nullptr, KD_EMVFIELD_LOAD_ID, "NEW", KD_LOAD_CONTACT);
    cb_rec rec = run([&](KD_op_cb cb, void *arg) { return KD_dev_load(dev, 0, cb, arg); });
    EXPECT_EQ(rec.result, KD_RESULT_INVALIDUSE);
    EXPECT_EQ(rec.get("error"), "send EMV init data failed (vega): init data bad, validation failed");
    EXPECT_EQ(term->loadid(), "OLD");
    rec = run([&](KD_op_cb cb, void *arg) { return KD_dev_get_loadidentifier(dev, cb, arg); });
    EXPECT_EQ(rec.get("loadid"), "OLD");

    // Taken: the whole data arrives and the new id is stored.
    term->update([&](tsim::Scenario &sc) { sc.vega.clear(); });
    rec = run([&](KD_op_cb cb, void *arg) { return KD_dev_load(dev, 0, cb, arg); });
    ASSERT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error");
    EXPECT_EQ(term->loadid(), "NEW");
    const Bytes loaded = term->init_data();
    EXPECT_EQ(str(loaded), tcpx_init_data_build(dev));
}

// ------------------------------------------------------------ time-outs

tsim::Fault status_1(const char *match)
{
    return fault(match, tsim::Fault::Action::status, '1');
}

// What an open and a close arm, read from the timer seam: 5000 ms for each
// request to the terminal, 600000 ms for a session command; the close's
// card removal 90000 ms (100 ms until the first look), 300 ms once the
// card is out.
TEST_F(TcpxOps, TimeOutsOfOpenAndClose)
{
    KD_t *dev = on_pty();
    timer_arms_clear();
    ASSERT_EQ(opened(dev).result, KD_RESULT_SUCCESS);
    EXPECT_EQ(timer_arms_of(dev->timeout_timer), (std::vector<uint64_t>{5000, 5000, 5000, 5000, 5000, 5000, 600000}));
    timer_arms_clear();
    ASSERT_EQ(closed(dev).result, KD_RESULT_SUCCESS);
    EXPECT_EQ(timer_arms_of(dev->timeout_timer), (std::vector<uint64_t>{600000, 90000, 300, 5000, 5000}));
    EXPECT_EQ(timer_arms_of(tcpx_data(dev)->delay_timer), std::vector<uint64_t>{100});
    // Every reply stopped its time-out: none was left running at the end.
    EXPECT_FALSE(has(take_log(dev), "Auto stopping timeout timer"));
}

// The logo bitmap the terminal refuses to show: the close still closes
// (a close always does) and the log tells the failure.
TEST_F(TcpxOps, ARefusedLogoIsLogged)
{
    KD_t *dev = open_on_pty();
    term->add_fault(status_1("6U."));
    take_log(dev);
    EXPECT_EQ(closed(dev).result, KD_RESULT_SUCCESS);
    EXPECT_TRUE(has(take_log(dev), "TCPX error message: image display failed for file 'bitmap00.bmp'"));
}

// A card left in the reader: the removal prompt after 100 + 1900 ms, then a
// beep every 500 ms; each removal prompts afresh. Failures of the beep or
// the prompt end the removal, whose wait is then cancelled (F0 7/18).
TEST_F(TcpxOps, RemoveCardPromptsEachTime)
{
    tsim::Scenario s;
    s.settings.removal_delay = Ms(-1);
    KD_t *dev = open_on_pty(s);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        term->insert_card();
        term->clear_record();
        timer_arms_clear();
        const unsigned beeps = term->beeps();
        cb_rec rec;
        ASSERT_EQ(KD_dev_remove_card(dev, cb_rec::cb, &rec), KD_RESULT_SUCCESS);
        ASSERT_TRUE(run_until([&] { return term->beeps() >= beeps + 2; }, 10000)) << term->transcript();
        term->remove_card();
        ASSERT_TRUE(run_until([&] { return rec.calls > 0; }));
        EXPECT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error");
        EXPECT_EQ(received_with("58.0040  PLEASE REMOVE ").size(), 1u);
        const std::vector<uint64_t> delays = timer_arms_of(tcpx_data(dev)->delay_timer);
        ASSERT_GE(delays.size(), 3u);
        EXPECT_EQ(delays[0], 100u);
        EXPECT_EQ(delays[1], 1900u);
        for (size_t i = 2; i < delays.size(); ++i)
            EXPECT_EQ(delays[i], 500u) << i;
        const std::vector<uint64_t> op = timer_arms_of(dev->timeout_timer);
        ASSERT_FALSE(op.empty());
        EXPECT_EQ(op[0], 90000u);
        EXPECT_NE(std::find(op.begin(), op.end(), 300u), op.end());
    }
}

TEST_F(TcpxOps, RemoveCardFailures)
{
    tsim::Scenario s;
    s.settings.removal_delay = Ms(-1);
    KD_t *dev = open_on_pty(s);
    const std::string cancel = std::string("F0.") + '\0' + '\x04' + '\x07' + '\0' + '\0' + '\x12';
    const struct {
        const char *match;
        std::string error;
    } faults[] = {{"5B.", "beep failed"}, {"58.0040", "display failed"}};
    for (const auto &f : faults) {
        SCOPED_TRACE(f.match);
        term->insert_card();
        term->clear_record();
        term->add_fault(status_1(f.match));
        timer_arms_clear();
        const cb_rec rec = run([&](KD_op_cb cb, void *arg) { return KD_dev_remove_card(dev, cb, arg); });
        EXPECT_EQ(rec.result, KD_RESULT_DEVICE_ERROR);
        EXPECT_EQ(rec.get("error"), f.error);
        EXPECT_TRUE(run_until([&] { return !received_with(cancel).empty(); })) << term->transcript();
        // The removal's 90000 ms, then 5000 ms for the cancel's answer.
        EXPECT_EQ(timer_arms_of(dev->timeout_timer), (std::vector<uint64_t>{90000, 5000}));
        term->clear_faults();
    }
    // Something else than the removal, a beep or a display answer.
    for (const std::string &other : {std::string("51.0x"), std::string("F0.") + '\0' + '\x02' + '\x07' + '\x01'}) {
        term->insert_card();
        term->clear_record();
        cb_rec rec;
        ASSERT_EQ(KD_dev_remove_card(dev, cb_rec::cb, &rec), KD_RESULT_SUCCESS);
        ASSERT_TRUE(run_until([&] { return term->wait_event("waiting for card removal", Ms(0)); }));
        term->send_message(other);
        ASSERT_TRUE(run_until([&] { return rec.calls > 0; }));
        EXPECT_EQ(rec.result, KD_RESULT_DEVICE_ERROR);
        EXPECT_EQ(rec.get("error"), other[0] == '5' ? "remove card failed: received incorrect message response"
                                                    : "remove card failed");
    }
}

// ------------------------------------------------- device operations

// Display, date and time, reboot: what each sends and how a failure of
// the terminal is reported.
TEST_F(TcpxOps, DeviceOperationsAndTheirFailures)
{
    KD_t *dev = open_on_pty();
    K_buf_t *b = K_buf_create(0);
    tcpx_text_lines_fs(dev, b, "HELLO\x1cWORLD");
    const std::string hello(K_buf_str(b), K_buf_len(b));
    K_buf_clear(b);
    tcpx_text_lines_fs(dev, b, "REBOOTING");
    const std::string rebooting(K_buf_str(b), K_buf_len(b));
    K_buf_destroy(b);

    received();
    timer_arms_clear();
    cb_rec rec = run([&](KD_op_cb cb, void *arg) { return KD_dev_display_string(dev, "HELLO\x1cWORLD", cb, arg); });
    EXPECT_EQ(rec.result, KD_RESULT_SUCCESS);
    EXPECT_EQ(received(), std::vector<std::string>{"58.0040" + hello});
    EXPECT_EQ(timer_arms_of(dev->timeout_timer), std::vector<uint64_t>{5000});

    rec = run([&](KD_op_cb cb, void *arg) { return KD_dev_set_datetime(dev, cb, arg); });
    EXPECT_EQ(rec.result, KD_RESULT_SUCCESS);
    const std::vector<std::string> dt = received();
    ASSERT_EQ(dt.size(), 1u);
    EXPECT_EQ(dt[0].substr(0, 4), "6T.1");
    EXPECT_EQ(dt[0].size(), 4u + 14);
    EXPECT_EQ(term->datetime(), dt[0].substr(4));

    const struct {
        const char *match;
        std::function<KD_result_t(KD_op_cb, void *)> start;
        std::string error;
    } rows[] = {
        {"58.", [&](KD_op_cb cb, void *arg) { return KD_dev_display_string(dev, "X", cb, arg); }, "display message failed"},
        {"6T.", [&](KD_op_cb cb, void *arg) { return KD_dev_set_datetime(dev, cb, arg); }, "set date/time failed"},
        {"ER.", [&](KD_op_cb cb, void *arg) { return KD_dev_reboot(dev, cb, arg); }, "reboot failed"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.match);
        term->add_fault(status_1(r.match));
        rec = run(r.start);
        EXPECT_EQ(rec.result, KD_RESULT_DEVICE_ERROR);
        EXPECT_EQ(rec.get("error"), r.error);
        term->clear_faults();
        if (HasFailure())
            break;
    }
    received();
    rec = run([&](KD_op_cb cb, void *arg) { return KD_dev_reboot(dev, cb, arg); }, 20000);
    EXPECT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error");
    const std::vector<std::string> got = received();
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0], "58.0040" + rebooting);
    EXPECT_EQ(got[1], "ER.");
}

// The prompt's cancel after a swipe is not quiet: a terminal that refuses
// it fails the start.
TEST_F(TcpxOps, ARefusedCancelAfterASwipeFails)
{
    tsim::Scenario s;
    s.card.kind = tsim::Card::Kind::swipe;
    s.card.track2 = "4111111111111111=2812";
    s.card.delay = Ms(20);
    s.faults = {status_1("50.")};
    s.faults[0].skip = 1; // the open's cancel goes through
    KD_t *dev = open_on_pty(s);
    const cb_rec rec = payment_start(dev);
    EXPECT_EQ(rec.result, KD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(rec.get("error"), "cancel request failed");
}

// An open clears what a payment left: nothing is left to continue. A
// payment's failure stays reported when the clean-up that follows it fails
// too (its errors are told only).
TEST_F(TcpxOps, OpenForgetsThePaymentAndCleanUpsKeepTheReport)
{
    tsim::Scenario s = chip_card();
    s.vega = {answer(2, {vmsg(3, 255, app("VISA", "A0000000031010"))}), answer(3, {vmsg(18, 3, hexb("9F3600020001"))})};
    KD_t *dev = open_on_pty(s);
    ASSERT_EQ(payment_start(dev).result, KD_RESULT_SUCCESS);
    ASSERT_TRUE(tcpx_payment_active(dev));
    ASSERT_EQ(closed_seen(dev).result, KD_RESULT_SUCCESS);
    const cb_rec reopened = opened(dev);
    ASSERT_EQ(reopened.result, KD_RESULT_SUCCESS) << reopened.get("error") << "\n" << term->transcript();
    EXPECT_FALSE(tcpx_payment_active(dev));
    EXPECT_EQ(KD_dev_payment_continue(dev, 100, 0, cb_rec::cb, nullptr, nullptr), KD_RESULT_CANNOTRUN);

    term->update([&](tsim::Scenario &sc) {
        sc.vega = {answer(2, {vmsg(17, 157)})};
        sc.faults = {fault("F1:emv:17", tsim::Fault::Action::vega_ack_status, 3)};
    });
    const cb_rec rec = payment_start(dev);
    EXPECT_EQ(rec.result, KD_RESULT_UNSUPPORTEDCARD);
    EXPECT_EQ(rec.get("error"), "no matching AID's found");
    EXPECT_TRUE(has(take_log(dev), "TCPX error message (suppressed): EMV cancel (stop transaction) ack failed (vega)"));
}

// A VEGA message that came while the session was being opened belongs to
// the old one: the open drops it, and the next payment waits for its card.
TEST_F(TcpxOps, AnOpenForgetsVegasOldMessages)
{
    tsim::Scenario s = chip_card();
    tsim::Fault f = fault("F1:open", tsim::Fault::Action::send_before);
    f.message = "F1." + str(vega_request(0x40, 5, 255, kdsim::bytes("fr")));
    s.faults = {f};
    s.vega = {answer(2, {vmsg(3, 255, app("VISA", "A0000000031010"))}), answer(3, {vmsg(18, 3, hexb("9F3600020001"))})};
    KD_t *dev = open_on_pty(s);
    EXPECT_TRUE(tcpx_data(dev)->async_queue.empty());
    const cb_rec rec = payment_start(dev);
    ASSERT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error") << "\n" << term->transcript();
    EXPECT_EQ(rec.get("needcontinue"), "yes");
    EXPECT_EQ(rec.get("language"), "<absent>");
}

} // namespace
} // namespace tcpxtest
