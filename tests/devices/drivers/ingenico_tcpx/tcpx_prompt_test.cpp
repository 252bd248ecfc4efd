// The TCPX driver's customer prompts and card entry through KD_* against
// kdsim's TCPX terminal on a pty: the payment prompt and its keys, the card
// readers asked for each set of interfaces and model, the insert and swipe
// statuses, the card class menu (its entries, values and layout on an
// iUP250), the menu's answers, the confirmation's keys, PIN entry, and the
// time-outs each arms, read from the timer seam.
#include "tcpx_fixture.h"

namespace tcpxtest {
namespace {

// The F0 packet of a card reader command as the terminal records it.
std::string card_cmd(uint8_t command, uint8_t sub)
{
    return std::string("F0.") + '\0' + '\x04' + static_cast<char>(command) + '\0' + '\0' + static_cast<char>(sub);
}

// The screen text of a "58" display: four centred lines of 16.
std::string screen(KD_t *dev, const std::string &text)
{
    K_buf_t *b = K_buf_create(0);
    tcpx_text_lines_fs(dev, b, text.c_str());
    std::string s(K_buf_str(b), K_buf_len(b));
    K_buf_destroy(b);
    return s;
}

class TcpxPrompt : public TcpxTest {
protected:
    cb_rec start(KD_t *dev, KD_interface_t ifaces = KD_IFACE_MSR | KD_IFACE_CONTACT, int64_t timeout = 30000)
    {
        return run([&](KD_op_cb cb, void *arg) {
            return KD_dev_payment_start(dev, KD_TXN_PURCHASE, 1234, ifaces, timeout, cb, cb_rec::status, arg);
        }, 20000);
    }
    cb_rec cardclass(KD_t *dev, uint32_t classes)
    {
        return run([&](KD_op_cb cb, void *arg) { return KD_dev_cardclass(dev, classes, cb, arg); });
    }
    cb_rec confirm(KD_t *dev, const char *text)
    {
        return run([&](KD_op_cb cb, void *arg) { return KD_dev_confirm(dev, text, cb, arg); });
    }
    // An operation whose answer the test gives: once the terminal has
    // received a message beginning with after, reply goes to the driver as
    // the terminal's (the terminal's own answers to the customer's keys and
    // menus are delayed past the test).
    cb_rec injected(const std::function<KD_result_t(KD_op_cb, void *)> &begin, const std::string &after,
                    const std::string &reply)
    {
        cb_rec rec;
        const KD_result_t rc = begin(cb_rec::cb, &rec);
        EXPECT_EQ(rc, KD_RESULT_SUCCESS);
        if (rc != KD_RESULT_SUCCESS)
            return rec;
        EXPECT_TRUE(run_until([&] { return term->wait_in(after, Ms(0)).has_value(); })) << term->transcript();
        term->send_message(reply);
        EXPECT_TRUE(run_until([&] { return rec.calls > 0; }, 20000));
        return rec;
    }
    void fresh(const std::function<void(tsim::Scenario &)> &change)
    {
        term->update(change);
        term->clear_faults();
        term->clear_record();
        timer_arms_clear();
    }
};

// --------------------------------------------------------- the prompt

// The payment prompt awaits a key: another key than cancel shows it again
// (the card entry time-out running on), the red or yellow key cancels;
// the prompt and the readers are then cancelled on the terminal.
TEST_F(TcpxPrompt, KeysAtThePaymentPrompt)
{
    const struct {
        std::vector<char> keys;
        int prompts;
    } rows[] = {
        {{'A', 'E'}, 2},
        {{'D'}, 1},
        {{'1', '9', 'D'}, 3},
    };
    KD_t *dev = open_on_pty();
    const std::string prompt = "58.A040" + screen(dev, "PURCHASE $12.34\x1c\x1cINSERT OR SWIPE CARD");
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.keys.begin(), r.keys.end()));
        fresh([&](tsim::Scenario &s) {
            s.customer.keys = r.keys;
            s.customer.delay = Ms(20);
        });
        const cb_rec rec = start(dev);
        EXPECT_EQ(rec.result, KD_RESULT_CANCEL) << rec.get("error") << "\n" << term->transcript();
        EXPECT_EQ(rec.get("error"), "Canceled");
        EXPECT_EQ(received_with(prompt).size(), static_cast<size_t>(r.prompts));
        // The entry time-out was armed once: showing the prompt again does
        // not lengthen it; the clean-up's requests get 5000 ms each.
        EXPECT_EQ(timer_arms_of(dev->timeout_timer), (std::vector<uint64_t>{30000, 5000, 5000}));
        EXPECT_EQ(received_with("50.").size(), 1u);
        EXPECT_EQ(received_with(card_cmd(7, 18)).size(), 1u);
        if (HasFailure())
            break;
    }
    // A prompt the terminal could not show, an answer without its key, a
    // text answer of another command.
    const struct {
        std::string reply;
        std::string error;
    } bad[] = {
        {"58.1F", "prompt display failed"},
        {"58.0", "prompt display failed"},
        {"5B.0", "receive payment action failed: invalid basic response message type"},
    };
    for (const auto &b : bad) {
        SCOPED_TRACE(b.reply);
        fresh([](tsim::Scenario &s) { s.customer.keys = {}; });
        const cb_rec rec = injected([&](KD_op_cb cb, void *arg) {
            return KD_dev_payment_start(dev, KD_TXN_PURCHASE, 1234, KD_IFACE_MSR | KD_IFACE_CONTACT, 30000, cb, nullptr, arg);
        }, "58.A0", b.reply);
        EXPECT_EQ(rec.result, KD_RESULT_DEVICE_ERROR);
        EXPECT_EQ(rec.get("error"), b.error);
    }
}

// Which readers are asked for: a swipe (4/3) for msr and an insert (7/7)
// for contact, on an iUP250 its one hybrid reader (5/3) for either; after a
// swipe the insert wait is cancelled (7/18), on an iUP250 nothing is.
TEST_F(TcpxPrompt, ReadersAskedForEachInterfaceAndModel)
{
    const struct {
        const char *model;
        KD_interface_t ifaces;
        bool chip;
        std::vector<std::string> waits;
        std::vector<std::string> cancels;
    } rows[] = {
        {"iPP320", KD_IFACE_MSR, false, {card_cmd(4, 3)}, {card_cmd(7, 18)}},
        {"iPP320", KD_IFACE_CONTACT, true, {card_cmd(7, 7)}, {}},
        {"iPP320", KD_IFACE_MSR | KD_IFACE_CONTACT, false, {card_cmd(4, 3), card_cmd(7, 7)}, {card_cmd(7, 18)}},
        {"iPP320", KD_IFACE_MSR | KD_IFACE_CONTACTLESS, false, {card_cmd(4, 3)}, {card_cmd(7, 18)}},
        {"iUP250", KD_IFACE_MSR, false, {card_cmd(5, 3)}, {}},
        {"iup250", KD_IFACE_MSR | KD_IFACE_CONTACT, false, {card_cmd(5, 3)}, {}},
        {"iUP250", KD_IFACE_CONTACT, true, {card_cmd(5, 3)}, {}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.model) + " " + std::to_string(r.ifaces));
        tsim::Scenario s = chip_card();
        s.identity.model = r.model;
        if (!r.chip) {
            s.card.kind = tsim::Card::Kind::swipe;
            s.card.track2 = "4111111111111111=2812";
        }
        s.vega = {answer(2, {vmsg(3, 255, app("VISA", "A0000000031010"))}), answer(3, {vmsg(18, 3, hexb("9F3600020001"))})};
        KD_t *dev = open_on_pty(s);
        received();
        const cb_rec rec = start(dev, r.ifaces);
        EXPECT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error") << "\n" << term->transcript();
        EXPECT_EQ(rec.get("trackdata"), r.chip ? "<absent>" : ";4111111111111111=2812?");
        EXPECT_EQ(rec.get("needcontinue"), r.chip ? "yes" : "<absent>");
        std::vector<std::string> waits, cancels;
        for (const std::string &m : received()) {
            if (m.rfind("F0.", 0) != 0)
                continue;
            if (m == card_cmd(7, 18))
                cancels.push_back(m);
            else
                waits.push_back(m);
        }
        EXPECT_EQ(waits, r.waits);
        EXPECT_EQ(cancels, r.cancels);
        // A swipe through the hybrid reader is a fallback from the chip.
        const bool fallback = !r.chip && r.waits[0] == card_cmd(5, 3);
        EXPECT_EQ(rec.get("emv_fallback"), fallback ? "chipmalfunction" : "<absent>");
        drop(dev);
        if (HasFailure())
            break;
    }
}

// A contactless card alone cannot be read here: the start ends at once
// with its reason, before anything is asked of the terminal.
TEST_F(TcpxPrompt, AContactlessOnlyStartEndsAtOnce)
{
    KD_t *dev = open_on_pty();
    received();
    timer_arms_clear();
    const cb_rec rec = start(dev, KD_IFACE_CONTACTLESS);
    EXPECT_EQ(rec.result, KD_RESULT_INVALIDUSE);
    EXPECT_EQ(rec.get("error"), "payment start needs msr or contact: this terminal reads no contactless card");
    EXPECT_TRUE(received().empty());
    EXPECT_TRUE(timer_arms_of(dev->timeout_timer).empty());
    // The device is free for the next operation.
    EXPECT_EQ(run([&](KD_op_cb cb, void *arg) { return KD_dev_display_string(dev, "OK", cb, arg); }).result,
              KD_RESULT_SUCCESS);
}

// What an insert answers: the chip ('0', '5', '7') starts EMV; the other
// statuses fail with their reason.
TEST_F(TcpxPrompt, InsertStatuses)
{
    const struct {
        char status;
        KD_result_t rc;
        std::string error;
    } rows[] = {
        {'5', KD_RESULT_SUCCESS, ""},
        {'7', KD_RESULT_SUCCESS, ""},
        {'1', KD_RESULT_CARDREMOVED, "card insert failed: smart card removed"},
        {'2', KD_RESULT_FAILURE_ICC, "card insert failed: write or comparison error"},
        {'3', KD_RESULT_FAILURE_ICC, "card insert failed: electrical problem"},
        {'4', KD_RESULT_FAILURE_ICC, "card insert failed: communications error"},
        {'6', KD_RESULT_FAILURE_ICC, "card insert failed: unknown character format"},
        {'8', KD_RESULT_FAILURE_ICC, "card insert failed: mute chip (no communication from card)"},
        {'G', KD_RESULT_FAILURE_ICC, "card insert failed: problem during power on"},
        {'H', KD_RESULT_FAILURE_ICC, "card insert failed: physical problem with ICC interface"},
        {'\x04', KD_RESULT_FAILURE_ICC, "card insert failed: couldn't access chip"},
        {'9', KD_RESULT_FAILURE_ICC, "card insert failed with unknown error code (0x39)"},
    };
    tsim::Scenario s = chip_card();
    s.vega = {answer(2, {vmsg(3, 255, app("VISA", "A0000000031010"))}), answer(3, {vmsg(18, 3, hexb("9F3600020001"))})};
    KD_t *dev = open_on_pty(s);
    for (const auto &r : rows) {
        SCOPED_TRACE(r.status);
        fresh([&](tsim::Scenario &sc) { sc.card.insert_status = r.status; });
        const cb_rec rec = start(dev, KD_IFACE_CONTACT);
        EXPECT_EQ(rec.result, r.rc) << rec.get("error") << "\n" << term->transcript();
        EXPECT_EQ(rec.get("error"), r.error.empty() ? "<absent>" : r.error);
        EXPECT_EQ(rec.get("needcontinue"), r.rc == KD_RESULT_SUCCESS ? "yes" : "<absent>");
        // A chip in the reader: no insert wait is left to cancel.
        EXPECT_TRUE(received_with(card_cmd(7, 18)).empty());
        if (HasFailure())
            break;
    }
    // Status 0 gives the answer in the data's second byte.
    fresh([](tsim::Scenario &sc) { sc.card.kind = tsim::Card::Kind::none; });
    cb_rec rec;
    ASSERT_EQ(KD_dev_payment_start(dev, KD_TXN_PURCHASE, 100, KD_IFACE_CONTACT, 30000, cb_rec::cb, nullptr, &rec),
              KD_RESULT_SUCCESS);
    ASSERT_TRUE(run_until([&] { return term->wait_event("waiting for card (7)", Ms(0)); }));
    term->send_message(std::string("F0.") + '\0' + '\x04' + '\x07' + '\0' + 'x' + '1');
    ASSERT_TRUE(run_until([&] { return rec.calls > 0; }));
    EXPECT_EQ(rec.result, KD_RESULT_CARDREMOVED);
    EXPECT_EQ(rec.get("error"), "card insert failed: smart card removed");
}

// What a swipe answers: the tracks, or the swipe's failure; through the
// iUP250's hybrid reader the swipe status follows the reply's own.
TEST_F(TcpxPrompt, SwipeStatuses)
{
    const struct {
        const char *model;
        int status;
        KD_result_t rc;
        std::string error;
    } rows[] = {
        {"iPP320", 1, KD_RESULT_BADREAD, "swipe failed: parity error"},
        {"iPP320", 2, KD_RESULT_BADREAD, "swipe failed: LRC error"},
        {"iPP320", 3, KD_RESULT_BADREAD, "swipe failed: unknown first character"},
        {"iPP320", 4, KD_RESULT_BADREAD, "swipe failed: end of track not found"},
        {"iPP320", 250, KD_RESULT_BADREAD, "swipe failed: no MSR reader on device"},
        {"iPP320", 251, KD_RESULT_BADREAD, "swipe failed with unrecognized status code (0xFB)"},
        {"iUP250", 2, KD_RESULT_BADREAD, "swipe failed: LRC error"},
        {"iUP250", 0, KD_RESULT_SUCCESS, ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.model) + " " + std::to_string(r.status));
        tsim::Scenario s;
        s.identity.model = r.model;
        s.card.kind = tsim::Card::Kind::swipe;
        s.card.track1 = "B4111111111111111^CARD/TEST^2812";
        s.card.track2 = "4111111111111111=2812";
        s.card.swipe_status = r.status;
        s.card.delay = Ms(20);
        KD_t *dev = open_on_pty(s);
        const cb_rec rec = start(dev, KD_IFACE_MSR);
        EXPECT_EQ(rec.result, r.rc) << rec.get("error") << "\n" << term->transcript();
        EXPECT_EQ(rec.get("error"), r.error.empty() ? "<absent>" : r.error);
        EXPECT_EQ(rec.get("trackdata"),
                  r.rc == KD_RESULT_SUCCESS ? "%B4111111111111111^CARD/TEST^2812?;4111111111111111=2812?" : "<absent>");
        drop(dev);
        if (HasFailure())
            break;
    }
}

// ------------------------------------------------------------ card class

// Several classes: a menu titled PAYMENT TYPE of the classes set, each with
// its class as value; the chosen entry's value is the answer. One class
// answers at once; none or more than 16 bits are refused. An iUP250 lays
// the menu out as "21".
TEST_F(TcpxPrompt, CardClassMenu)
{
    KD_t *dev = open_on_pty();
    const struct {
        uint32_t classes;
        unsigned choice;
        KD_result_t rc;
        std::string answer;
        std::string error;
        std::string menu; // the terminal's record of it ("" none)
    } rows[] = {
        {31, 3, KD_RESULT_SUCCESS, "4", "",
         "menu: PAYMENT TYPE: [CREDIT] [DEBIT] [EBT CASH] [EBT FOOD] [GIFT]"},
        {31, 4, KD_RESULT_SUCCESS, "8", "", "menu: PAYMENT TYPE: [CREDIT] [DEBIT] [EBT CASH] [EBT FOOD] [GIFT]"},
        {31, 5, KD_RESULT_SUCCESS, "16", "", "menu: PAYMENT TYPE: [CREDIT] [DEBIT] [EBT CASH] [EBT FOOD] [GIFT]"},
        {3, 1, KD_RESULT_SUCCESS, "1", "", "menu: PAYMENT TYPE: [CREDIT] [DEBIT]"},
        {8, 1, KD_RESULT_SUCCESS, "8", "", ""},
        {16, 1, KD_RESULT_SUCCESS, "16", "", ""},
        // Refused before the driver by the entry point.
        {0, 1, KD_RESULT_INVALIDUSE, "<absent>", "", ""},
        {0x10000, 1, KD_RESULT_INVALIDUSE, "<absent>", "too many cardclasses to fit, can only pick 16", ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::to_string(r.classes) + " " + std::to_string(r.choice));
        fresh([&](tsim::Scenario &s) { s.customer.menu_choices = {r.choice}; });
        take_log(dev);
        const cb_rec rec = cardclass(dev, r.classes);
        EXPECT_EQ(rec.result, r.rc) << rec.get("error") << "\n" << term->transcript();
        EXPECT_EQ(rec.get("cardclass"), r.answer);
        EXPECT_EQ(rec.get("error"), r.error.empty() ? "<absent>" : r.error);
        const std::vector<std::string> menus = received_with("6C.");
        EXPECT_EQ(menus.size(), r.menu.empty() ? 0u : 1u);
        if (!r.menu.empty()) {
            EXPECT_TRUE(term->wait_event(r.menu, Ms(5000)));
            // Asked for 150000 ms.
            EXPECT_EQ(timer_arms_of(dev->timeout_timer), std::vector<uint64_t>{150000});
        }
        if (r.classes == 8) {
            EXPECT_TRUE(has(take_log(dev), "selected cardclass: EBT FOOD"));
        }
        if (HasFailure())
            break;
    }
    // The whole menu message: layout "31", options, the title, its entries
    // with their values in four hex digits.
    fresh([](tsim::Scenario &s) { s.customer.menu_choices = {2}; });
    ASSERT_EQ(cardclass(dev, 3).get("cardclass"), "2");
    EXPECT_EQ(received_with("6C."), std::vector<std::string>{"6C.03110101PAYMENT TYPE\x1e\x1e\x1e\x1e" "CREDIT\x1c" "0001\x1e"
                                                             "DEBIT\x1c" "0002\x1e"});
}

TEST_F(TcpxPrompt, MenuLayoutOfAnIup250)
{
    tsim::Scenario s;
    s.identity.model = "iUP250";
    s.customer.menu_choices = {2};
    KD_t *dev = open_on_pty(s);
    received();
    const cb_rec rec = cardclass(dev, 24);
    EXPECT_EQ(rec.get("cardclass"), "16");
    EXPECT_EQ(received(), std::vector<std::string>{"6C.02110101PAYMENT TYPE\x1e\x1e\x1e\x1e" "EBT FOOD\x1c" "0008\x1e"
                                                   "GIFT\x1c" "0010\x1e"});
}

// The menu's answers: an entry and its value; the terminal's statuses; an
// answer of another command; a value that is no card class.
TEST_F(TcpxPrompt, MenuAnswers)
{
    const struct {
        std::string answer; // the terminal's "6C" answer
        KD_result_t rc;
        std::string error;
        std::string cardclass;
    } rows[] = {
        {"6C.0020002", KD_RESULT_SUCCESS, "", "2"},
        {"6C.1", KD_RESULT_INVALIDUSE, "menu selection failed - invalid command", "<absent>"},
        {"6C.2", KD_RESULT_INVALIDUSE, "menu selection failed - invalid command", "<absent>"},
        {"6C.3", KD_RESULT_CANCEL, "canceled", "<absent>"},
        {"6C.4", KD_RESULT_CANCEL, "canceled", "<absent>"},
        {"6C.5", KD_RESULT_TIMEOUT, "timeout", "<absent>"},
        {"6C.9", KD_RESULT_DEVICE_ERROR, "menu selection failed - unknown error (9)", "<absent>"},
        {"58.0", KD_RESULT_DEVICE_ERROR, "menu selection failed, received response to wrong command", "<absent>"},
        {"6C.0010000", KD_RESULT_GENERICFAIL, "final menu selection value invalid", "<absent>"},
        {"6C.0010020", KD_RESULT_GENERICFAIL, "final menu selection value invalid", "<absent>"},
        {"6C.001001F", KD_RESULT_SUCCESS, "", "31"},
    };
    KD_t *dev = open_on_pty();
    for (const auto &r : rows) {
        SCOPED_TRACE(r.answer);
        fresh([](tsim::Scenario &s) { s.customer.delay = Ms(600000); });
        const cb_rec rec =
            injected([&](KD_op_cb cb, void *arg) { return KD_dev_cardclass(dev, 3, cb, arg); }, "6C.", r.answer);
        EXPECT_EQ(rec.result, r.rc) << rec.get("error") << "\n" << term->transcript();
        EXPECT_EQ(rec.get("error"), r.error.empty() ? "<absent>" : r.error);
        EXPECT_EQ(rec.get("cardclass"), r.cardclass);
        // A menu that failed is cancelled on the terminal.
        EXPECT_EQ(received_with("50.").size(), r.rc == KD_RESULT_SUCCESS ? 0u : 1u);
        if (HasFailure())
            break;
    }
}

// ------------------------------------------------------------ confirm

// The question awaits a key: the green key (F) is yes, the red (D) or the
// yellow (E) no, any other asks again; 600000 ms for the answer, armed once:
// asking again does not lengthen the customer's time.
TEST_F(TcpxPrompt, ConfirmationKeys)
{
    const struct {
        std::vector<char> keys;
        std::string confirmed;
        size_t asked;
    } rows[] = {
        {{'F'}, "yes", 1},
        {{'D'}, "no", 1},
        {{'E'}, "no", 1},
        {{'A', 'C', 'G', 'F'}, "yes", 4},
    };
    KD_t *dev = open_on_pty();
    const std::string question = "58.A040" + screen(dev, "PAY 5.00?");
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.keys.begin(), r.keys.end()));
        fresh([&](tsim::Scenario &s) {
            s.customer.keys = r.keys;
            s.customer.delay = Ms(10);
        });
        const cb_rec rec = confirm(dev, "PAY 5.00?");
        EXPECT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error");
        EXPECT_EQ(rec.get("confirmed"), r.confirmed);
        EXPECT_EQ(received_with(question).size(), r.asked);
        EXPECT_EQ(timer_arms_of(dev->timeout_timer), std::vector<uint64_t>{600000});
        if (HasFailure())
            break;
    }
    fresh([](tsim::Scenario &s) { s.customer.keys = {}; });
    const cb_rec rec =
        injected([&](KD_op_cb cb, void *arg) { return KD_dev_confirm(dev, "PAY 5.00?", cb, arg); }, "58.A0", "58.1F");
    EXPECT_EQ(rec.result, KD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(rec.get("error"), "confirmation failed");
    EXPECT_EQ(received_with("50.").size(), 1u);
    // No question, no operation.
    EXPECT_EQ(KD_dev_confirm(dev, "", cb_rec::cb, nullptr), KD_RESULT_INVALIDUSE);
}

// ---------------------------------------------------------------- PIN

// PIN entry: the account right-aligned in 13 less its check digit, 150000
// ms for the customer; a failure cancels the entry ("72", 5000 ms).
TEST_F(TcpxPrompt, PinEntryMessageAndTimeOuts)
{
    const std::string prompt = "ENTER PIN AND OK\x1c" + std::string(16, ' ') + "\x1c" + std::string(16, ' ') + "\x1c";
    const struct {
        const char *account;
        std::string digits; // the account as sent
        char status;
    } rows[] = {
        {"4761739001010010", "173900101001", '0'},
        {"6011000990139424123", "099013942412", '0'},
        {"4761739001010010", "173900101001", '4'},
    };
    KD_t *dev = open_on_pty();
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.account) + " " + r.status);
        fresh([&](tsim::Scenario &s) { s.customer.pin_status = r.status; });
        const cb_rec rec =
            run([&](KD_op_cb cb, void *arg) { return KD_dev_pin(dev, r.account, KD_PIN_KEY_DUKPT, cb, arg); });
        EXPECT_EQ(rec.result, r.status == '0' ? KD_RESULT_SUCCESS : KD_RESULT_BADPIN) << rec.get("error");
        const std::vector<std::string> sent = received_with("69.");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0], "69.0400000" + r.digits + "0PIN=31FF" + prompt + "1");
        if (r.status == '0') {
            EXPECT_EQ(timer_arms_of(dev->timeout_timer), std::vector<uint64_t>{150000});
        } else {
            EXPECT_EQ(timer_arms_of(dev->timeout_timer), (std::vector<uint64_t>{150000, 5000}));
            EXPECT_TRUE(term->wait_event("PIN entry canceled", Ms(5000)));
        }
        if (HasFailure())
            break;
    }
}

// The cancels of the readers' waits: a refused cancel fails the start; a
// text answer where the reader's is due too; when VEGA spoke before any
// card, the insert wait is cancelled (7/18, once) and, on an iUP250, the
// hybrid one, whose cancel is answered for the hybrid reader.
TEST_F(TcpxPrompt, CancelsOfTheReaderWaits)
{
    const struct {
        const char *name;
        const char *model;
        bool vega_first;
        tsim::Fault fault;
        KD_result_t rc;
        std::string error;
        size_t cancels; // F0 7/18 sent, the clean-up's included
    } rows[] = {
        {"insert cancel refused", "iPP320", false, fault("F0:7/18", tsim::Fault::Action::status, 1),
         KD_RESULT_DEVICE_ERROR, "cancel insert failed", 2},
        {"a text answer to it", "iPP320", false, [] {
             tsim::Fault f = fault("F0:7/18", tsim::Fault::Action::garbage);
             f.message = "58.0";
             return f;
         }(), KD_RESULT_DEVICE_ERROR, "cancel card wait failed: invalid response message type", 2},
        {"VEGA first", "iPP320", true, fault("none", tsim::Fault::Action::status), KD_RESULT_SUCCESS, "", 1},
        {"VEGA first on an iUP250, refused", "iUP250", true, fault("F0:7/18", tsim::Fault::Action::status, 1),
         KD_RESULT_DEVICE_ERROR, "cancel hybrid swipe/insert failed", 1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        tsim::Scenario s;
        s.identity.model = r.model;
        if (!r.vega_first) {
            s.card.kind = tsim::Card::Kind::swipe;
            s.card.track2 = "4111111111111111=2812";
            s.card.delay = Ms(20);
        }
        KD_t *dev = open_on_pty(s);
        term->add_fault(r.fault);
        received();
        cb_rec rec;
        ASSERT_EQ(KD_dev_payment_start(dev, KD_TXN_PURCHASE, 500, KD_IFACE_MSR | KD_IFACE_CONTACT, 30000, cb_rec::cb,
                                       nullptr, &rec),
                  KD_RESULT_SUCCESS);
        if (r.vega_first) {
            ASSERT_TRUE(run_until([&] { return term->wait_event("waiting for card", Ms(0)); }));
            term->send_vega(vmsg(5, 255, {'e', 'n'}));
        }
        ASSERT_TRUE(run_until([&] { return rec.calls > 0; }, 20000));
        EXPECT_EQ(rec.result, r.rc) << rec.get("error") << "\n" << term->transcript();
        EXPECT_EQ(rec.get("error"), r.error.empty() ? "<absent>" : r.error);
        EXPECT_EQ(received_with(card_cmd(7, 18)).size(), r.cancels);
        drop(dev);
        if (HasFailure())
            break;
    }
}

// A chip in the iUP250's reader when only a swipe was asked for is no
// swipe: the start fails and says so.
TEST_F(TcpxPrompt, AChipInTheHybridReaderForASwipeOnly)
{
    tsim::Scenario s = chip_card();
    s.identity.model = "iUP250";
    KD_t *dev = open_on_pty(s);
    const cb_rec rec = start(dev, KD_IFACE_MSR);
    EXPECT_EQ(rec.result, KD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(rec.get("error"), "payment start failed: invalid swipe response");
    EXPECT_EQ(rec.get("emv_fallback"), "chipmalfunction");
    EXPECT_TRUE(received_with("F1.").size() <= 2u); // the open's session only: no EMV start
}

} // namespace
} // namespace tcpxtest
