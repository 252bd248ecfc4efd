// The Augusta's operations against kdsim's reader, with the driver's clock
// read and fired instead of waited out: the MSR LED machines, the swipe of
// a payment that finds an EMV transaction open on the reader.
#include "augusta_fixture.h"

namespace {

using namespace augtest;

const char kTakeLed[] = "78530111080101000000000000";
const char kReleaseLed[] = "78530111080001000000000000";

KD_result_t msr_led(KD_t *dev, const char *mode, KD_op_cb cb, void *arg)
{
    return KD_dev_display_string(dev, (std::string("msr_led ") + mode).c_str(), cb, arg);
}

// The two MSR LED machines as the reader's command set names them: the
// machine, its states in order, and the label of the ACK check (which
// names a failed check).
struct led_machine {
    const char *mode;
    const char *machine;
    const char *states[3];
    const char *label;
};
const led_machine kLedMachines[] = {
    {"take",
     "Take control of MSR LED",
     {"Sending MSR LED get control request", "Receiving MSR LED get control ack",
      "Waiting to allow time for processing"},
     "receive take control of MSR LED ack"},
    {"release",
     "Release control of MSR LED",
     {"Sending MSR LED release control request", "Receiving MSR LED release control ack",
      "Waiting to allow time for processing"},
     "receive release control of MSR LED ack"},
};

// The states a device entered, in order, from its log.
std::vector<std::string> states_entered(const std::string &log)
{
    std::vector<std::string> out;
    const std::string mark = "State: ";
    for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
        const size_t end = log.find('\n', at);
        std::string name = log.substr(at + mark.size(), end == std::string::npos ? end : end - at - mark.size());
        if (name.size() >= 6 && name.compare(name.size() - 6, 6, ": WAIT") == 0)
            continue;
        out.push_back(name);
    }
    return out;
}

// Taking and releasing the MSR LED: one command each, the reader's ACK,
// then the 50 ms wait; the reader's LED follows.
TEST_F(AugustaTest, MsrLedTakenAndReleased)
{
    KD_t *dev = open_reader(Scenario{});
    const size_t from = reader->received().size();
    outcome o = wait([&](KD_op_cb cb, void *arg) { return msr_led(dev, "take", cb, arg); });
    ASSERT_EQ(o.result, KD_RESULT_SUCCESS) << o.error;
    EXPECT_TRUE(reader->stored().msr_led_host);
    o = wait([&](KD_op_cb cb, void *arg) { return msr_led(dev, "release", cb, arg); });
    ASSERT_EQ(o.result, KD_RESULT_SUCCESS) << o.error;
    EXPECT_FALSE(reader->stored().msr_led_host);
    EXPECT_EQ(received_since(from), (std::vector<std::string>{kTakeLed, kReleaseLed}));
    // Each ran its machine (the operation's one step, named as it) and the
    // machine's states, in order.
    std::vector<std::string> expected;
    for (const led_machine &m : kLedMachines) {
        expected.push_back(m.machine);
        expected.insert(expected.end(), std::begin(m.states), std::end(m.states));
    }
    const std::vector<std::string> entered = states_entered(log_of(dev));
    ASSERT_GE(entered.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(entered.end() - long(expected.size()), entered.end()), expected);
    const std::vector<std::string> ev = events();
    EXPECT_EQ(std::vector<std::string>(ev.end() - 2, ev.end()),
              (std::vector<std::string>{"msr led taken", "msr led released"}));
    // Any other text is refused as by a reader without a display.
    EXPECT_EQ(wait([&](KD_op_cb cb, void *arg) { return KD_dev_display_string(dev, "HELLO", cb, arg); }).result,
              KD_RESULT_FUNCNOTSUPPORTED);
    EXPECT_EQ(received_since(from).size(), 2u);
}

// The shipped driver leaves the display slot empty (the reader has no
// display and no operation uses the MSR LED machines): "msr_led take" is
// refused as any text is and nothing goes to the reader. Only the test
// library's registration of the type reaches the machines.
TEST_F(AugustaTest, ShippedDriverHasNoDisplayEntry)
{
    const kd_driver *testing = kd_driver_register(&augusta_driver);
    ASSERT_NE(testing, nullptr);
    ASSERT_NE(testing, &augusta_driver);
    KD_t *dev = open_reader(Scenario{});
    EXPECT_EQ(dev->slots.display_string, nullptr);
    const size_t from = reader->received().size();
    for (const char *text : {"msr_led take", "msr_led release", "HELLO"})
        EXPECT_EQ(wait([&](KD_op_cb cb, void *arg) { return KD_dev_display_string(dev, text, cb, arg); }).result,
                  KD_RESULT_FUNCNOTSUPPORTED)
            << text;
    EXPECT_TRUE(received_since(from).empty());
    EXPECT_FALSE(reader->stored().msr_led_host);
    kd_driver_register(testing);
}

// Unanswered: the wait is armed before the command, the command is resent
// three times at 500 ms, and the operation's 2000 ms time-out ends it.
TEST_F(AugustaTest, MsrLedUnansweredAndRefused)
{
    for (const char *mode : {"take", "release"}) {
        SCOPED_TRACE(mode);
        const std::string cmd = std::string(mode) == "take" ? kTakeLed : kReleaseLed;
        Scenario sc;
        sc.ignore_commands = {"78530111"};
        KD_t *dev = open_reader(sc);
        outcome o;
        begin(&o, [&](KD_op_cb cb, void *arg) { return msr_led(dev, mode, cb, arg); });
        ASSERT_TRUE(received_n(cmd, 1));
        // The machine running is the mode's, waiting in its ACK check.
        const led_machine &m = kLedMachines[std::string(mode) == "take" ? 0 : 1];
        ASSERT_NE(dev->sm, nullptr);
        EXPECT_STREQ(K_state_machine_descr(dev->sm), m.machine);
        EXPECT_STREQ(K_state_machine_active_state_descr(dev->sm, 1), m.states[1]);
        augusta_data_t *d = data(dev);
        // The 50 ms wait is a live timer and may already have run out on a
        // loaded machine: what counts is the interval it was armed with.
        EXPECT_EQ(K_event_timer_get_interval(d->op_timer), 50u);
        EXPECT_EQ(interval(dev->timeout_timer), 2000u);
        EXPECT_EQ(idtech_messenger_get_max_resends(d->messenger), 3u);
        for (size_t n = 2; n <= 4; ++n) {
            EXPECT_EQ(expire(d->messenger->resend_timer), 500u);
            ASSERT_TRUE(received_n(cmd, n));
        }
        EXPECT_EQ(interval(d->messenger->resend_timer), 0u) << "a fourth resend";
        EXPECT_EQ(expire(dev->timeout_timer), 2000u);
        ASSERT_TRUE(finished(&o));
        EXPECT_EQ(o.result, KD_RESULT_TIMEOUT);
        drop_devices();
    }
    for (const char *mode : {"take", "release"}) {
        SCOPED_TRACE(mode);
        Scenario sc;
        sc.refuse_commands = {"78530111"};
        sc.refuse_status = 0x6D01;
        KD_t *dev = open_reader(sc);
        const outcome o = wait([&](KD_op_cb cb, void *arg) { return msr_led(dev, mode, cb, arg); });
        EXPECT_EQ(o.result, KD_RESULT_GENERICFAIL);
        const led_machine &m = kLedMachines[std::string(mode) == "take" ? 0 : 1];
        EXPECT_EQ(o.error, std::string(m.label) + " failed: [General] LED control error");
        EXPECT_EQ(count_prefix(reader->received(), "78530111"), 4u);
        drop_devices();
    }
}

// A swipe-only payment that finds an EMV transaction open on the reader
// cancels it there first (payment_begin as payment_start), and only then
// arms the swipe; the cancel's wait is 4000 ms.
TEST_F(AugustaTest, SwipeAfterAnOpenEmvTransactionCancelsIt)
{
    for (bool use_begin : {true, false}) {
        SCOPED_TRACE(use_begin ? "payment_begin" : "payment_start");
        KD_t *dev = open_reader(Scenario{});
        outcome o = wait([&](KD_op_cb cb, void *arg) {
            return KD_dev_payment_start(dev, KD_TXN_PURCHASE, 1000, KD_IFACE_CONTACT, 20000, cb, nullptr, arg);
        });
        ASSERT_EQ(o.result, KD_RESULT_SUCCESS) << o.error;
        ASSERT_EQ(o.get("needcontinue"), "yes");
        const size_t from = reader->received().size();
        std::vector<uint64_t> waits;
        o = wait_fast(
            dev,
            [&](KD_op_cb cb, void *arg) {
                return use_begin ? KD_dev_payment_begin(dev, KD_TXN_PURCHASE, 500, KD_IFACE_MSR, cb, nullptr, arg)
                                 : KD_dev_payment_start(dev, KD_TXN_PURCHASE, 500, KD_IFACE_MSR, 20000, cb, nullptr,
                                                        arg);
            },
            &waits);
        ASSERT_EQ(o.result, KD_RESULT_SUCCESS) << o.error << reader->transcript();
        EXPECT_TRUE(has(o.get("e_trackdata"), "CARDHOLDER/VISA"));
        const std::vector<std::string> got = received_since(from);
        ASSERT_GE(got.size(), 4u);
        EXPECT_EQ(got[0], "724606");
        EXPECT_EQ(got[1], "724620000000");
        EXPECT_EQ(got[2], "7353011A0132");
        EXPECT_EQ(waits, std::vector<uint64_t>{4000});
        // The mark went with the cancel: a continue has nothing to continue.
        EXPECT_EQ(wait([&](KD_op_cb cb, void *arg) {
                      return KD_dev_payment_continue(dev, 500, 0, cb, nullptr, arg);
                  }).result,
                  KD_RESULT_CANNOTRUN);
        drop_devices();
    }
}

} // namespace

namespace {

using namespace augtest;

// A reader busy when a command comes answers it only once the driver has
// sent it again and leaves that copy unanswered. The command after it
// draws the same answer, the ACK alone: it is taken as it comes, so no
// command after the copy goes out twice (the swipe's arming), and the EMV
// start, which is never sent again once acknowledged, keeps its ACK.
TEST_F(AugustaTest, AnswersAlikeAfterACopyAreTakenAtOnce)
{
    struct row {
        const char *command;
        uint32_t ifaces;
    } rows[] = {
        {"7353011A0132", KD_IFACE_MSR},  // the stripe reader on; then the swipe armed
        {"72462001", KD_IFACE_CONTACT},  // the LED on; then the EMV start
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.command);
        Scenario sc;
        sc.busy_commands = {r.command};
        sc.swipe_after_polls = 0;
        KD_t *dev = open_reader(sc);
        const size_t from = reader->received().size();
        const outcome o = wait_fast(dev, [&](KD_op_cb cb, void *arg) {
            return KD_dev_payment_start(dev, KD_TXN_PURCHASE, 100, r.ifaces, 20000, cb, nullptr, arg);
        });
        EXPECT_EQ(o.result, KD_RESULT_SUCCESS) << o.error << "\n" << reader->transcript();
        // The command sent again, every command after that copy once.
        const std::vector<std::string> sent = received_since(from);
        std::vector<size_t> copies;
        for (size_t i = 0; i < sent.size(); ++i)
            if (sent[i].rfind(r.command, 0) == 0)
                copies.push_back(i);
        ASSERT_EQ(copies.size(), 2u) << reader->transcript();
        ASSERT_LT(copies[1] + 1, sent.size()) << "nothing after the copy";
        for (size_t i = copies[1] + 1; i < sent.size(); ++i)
            EXPECT_EQ(std::count(sent.begin() + static_cast<long>(copies[1]) + 1, sent.end(), sent[i]), 1)
                << sent[i] << " went out again\n" << reader->transcript();
        drop_devices();
    }
}

// What a continue does by transaction type: a refund, activation, reload,
// cash-out or administrative transaction that is not debit is cancelled on
// the reader; the others, and every debit, are continued. Operations that
// need an open EMV transaction are refused without one.
TEST_F(AugustaTest, ContinueOrCancelByTransactionType)
{
    KD_t *dev = open_reader(Scenario{});
    for (uint32_t type = 0; type <= 9; ++type) {
        for (uint32_t debit : {0u, 1u}) {
            SCOPED_TRACE(std::to_string(type) + (debit ? " debit" : ""));
            outcome o = wait_fast(dev, [&](KD_op_cb cb, void *arg) {
                return KD_dev_payment_start(dev, static_cast<KD_txn_type_t>(type), 100, KD_IFACE_CONTACT, 20000, cb,
                                            nullptr, arg);
            });
            ASSERT_EQ(o.result, KD_RESULT_SUCCESS) << o.error;
            const size_t from = reader->received().size();
            o = wait_fast(dev, [&](KD_op_cb cb, void *arg) {
                return KD_dev_payment_continue(dev, 100, static_cast<int>(debit), cb, nullptr, arg);
            });
            ASSERT_EQ(o.result, KD_RESULT_SUCCESS) << o.error;
            const bool cancelled = !debit && (type == 2 || (type >= 5 && type <= 8));
            const std::vector<std::string> got = received_since(from);
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got[0].substr(0, 6), cancelled ? "724606" : "724605");
            if (!cancelled) {
                // The start's tags come first in the continue's ICC data.
                EXPECT_EQ(o.get("icc").rfind("4F07A0000000031010", 0), 0u) << o.get("icc");
                EXPECT_EQ(o.get("needcomplete"), "yes");
                o = wait_fast(dev, [&](KD_op_cb cb, void *arg) {
                    return KD_dev_payment_start_cancel(dev, cb, arg);
                });
                ASSERT_EQ(o.result, KD_RESULT_SUCCESS) << o.error;
            }
        }
    }
    // Nothing open now: continue, complete and start cancel are refused.
    EXPECT_EQ(wait([&](KD_op_cb cb, void *arg) { return KD_dev_payment_start_cancel(dev, cb, arg); }).result,
              KD_RESULT_CANNOTRUN);
    EXPECT_EQ(wait([&](KD_op_cb cb, void *arg) { return KD_dev_payment_continue(dev, 100, 0, cb, nullptr, arg); })
                  .result,
              KD_RESULT_CANNOTRUN);
}

// The interfaces decide the machine: the stripe alone is a swipe; the chip
// (with or without the stripe) an EMV start; contactless alone, which the
// reader lacks, is refused before anything is sent to the reader but the
// bezel LED.
TEST_F(AugustaTest, InterfacesChooseTheMachine)
{
    struct row {
        uint32_t ifaces;
        const char *first;  // first command after the LED, "" : none
        KD_result_t result;
        const char *error;
    } rows[] = {
        {KD_IFACE_MSR, "7353011A0132", KD_RESULT_SUCCESS, ""},
        {KD_IFACE_MSR | KD_IFACE_CONTACT, "72460501", KD_RESULT_SUCCESS, ""},
        {KD_IFACE_CONTACT, "72460501", KD_RESULT_SUCCESS, ""},
        {KD_IFACE_CONTACTLESS, "", KD_RESULT_INVALIDUSE, "emv start called when emv support is disabled"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.ifaces);
        KD_t *dev = open_reader(Scenario{});
        const size_t from = reader->received().size();
        const outcome o = wait_fast(dev, [&](KD_op_cb cb, void *arg) {
            return KD_dev_payment_start(dev, KD_TXN_PURCHASE, 100, r.ifaces, 20000, cb, nullptr, arg);
        });
        EXPECT_EQ(o.result, r.result);
        EXPECT_EQ(o.error, r.error);
        std::vector<std::string> got = received_since(from);
        if (!got.empty() && got[0] == "72462001")
            got.erase(got.begin());
        if (*r.first) {
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got[0].substr(0, std::strlen(r.first)), r.first);
        } else {
            EXPECT_EQ(count_prefix(got, "7346"), 0u);
            EXPECT_EQ(count_prefix(got, "72460501"), 0u);
        }
        drop_devices();
    }
}

} // namespace

namespace {

using namespace augtest;

// The reader's LCD messages during the EMV start: a menu, a prompt for a
// key or a language menu cannot be answered and end the start (cancelled
// on the reader); messages and a cleared screen are waited past; "USE CHIP
// READER" ends the start only when the stripe is allowed.
TEST_F(AugustaTest, LcdMessagesDuringTheStart)
{
    struct row {
        uint8_t mode;
        bool chip_reader;
        uint32_t ifaces;
        KD_result_t result; // NONE: still waiting
        const char *error;
    } rows[] = {
        {0x01, false, KD_IFACE_CONTACT, KD_RESULT_FUNCNOTSUPPORTED, "USER INTERACTION NOT YET SUPPORTED"},
        {0x02, false, KD_IFACE_CONTACT, KD_RESULT_FUNCNOTSUPPORTED, "USER INTERACTION NOT YET SUPPORTED"},
        {0x08, false, KD_IFACE_CONTACT, KD_RESULT_FUNCNOTSUPPORTED, "USER INTERACTION NOT YET SUPPORTED"},
        {0x10, false, KD_IFACE_CONTACT, KD_RESULT_SUCCESS, ""},
        {0x03, false, KD_IFACE_CONTACT, KD_RESULT_SUCCESS, ""},
        {0x03, true, KD_IFACE_CONTACT | KD_IFACE_MSR, KD_RESULT_CHIPCARDSWIPED,
         "Can't accept EMV swipe, not enough insert attempts yet to allow fallback mode"},
        {0x03, true, KD_IFACE_CONTACT, KD_RESULT_NONE, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.mode) + (r.chip_reader ? " use chip reader" : ""));
        Scenario sc;
        sc.lcd_mode = r.mode;
        sc.use_chip_reader = r.chip_reader;
        // A reader at a menu waits for its answer: one message, no reply.
        const bool menu = r.mode == 0x01 || r.mode == 0x02 || r.mode == 0x08;
        sc.lcd_messages = menu || r.result == KD_RESULT_CHIPCARDSWIPED ? 1 : 2;
        if (menu)
            sc.ack_only = {"72460501"};
        KD_t *dev = open_reader(sc);
        outcome o;
        begin(&o, [&](KD_op_cb cb, void *arg) {
            return KD_dev_payment_start(dev, KD_TXN_PURCHASE, 100, r.ifaces, 25000, cb, nullptr, arg);
        });
        if (r.result == KD_RESULT_NONE) {
            // Both messages taken, the start waits on, its time-out armed
            // again by each of them.
            ASSERT_TRUE(run_until([&] { return log_count(dev, "[LCD line 1]") >= 2 || o.calls; }));
            EXPECT_EQ(o.calls, 0) << o.error;
            EXPECT_EQ(interval(dev->timeout_timer), 25000u);
            KD_cancel(dev);
            ASSERT_TRUE(finish_fast(dev, &o));
            EXPECT_EQ(o.result, KD_RESULT_CANCEL);
        } else {
            ASSERT_TRUE(finish_fast(dev, &o));
            EXPECT_EQ(o.result, r.result);
            EXPECT_EQ(o.error, r.error);
        }
        EXPECT_EQ(count_prefix(reader->received(), "724606"), r.result == KD_RESULT_SUCCESS ? 0u : 1u);
        drop_devices();
    }
}

// Start results: a card read by its stripe (0011, or 0007 a fallback from
// the chip) ends the payment with the card data and no transaction left
// open; an unsupported card fails and is cancelled on the reader.
TEST_F(AugustaTest, StartResults)
{
    struct row {
        uint16_t code;
        uint32_t ifaces;
        KD_result_t result;
        const char *error;
        const char *fallback;
        bool cancelled;
    } rows[] = {
        {0x0011, KD_IFACE_CONTACT | KD_IFACE_MSR, KD_RESULT_SUCCESS, "", "<absent>", false},
        {0x0007, KD_IFACE_CONTACT | KD_IFACE_MSR, KD_RESULT_SUCCESS, "", "chipmalfunction", false},
        {0x0007, KD_IFACE_CONTACT, KD_RESULT_BADREAD,
         "Cancelling swipe because it exceeds the max number of allowed swipes", "<absent>", true},
        {0x5005, KD_IFACE_CONTACT, KD_RESULT_UNSUPPORTEDCARD, "emv start - unsupported card (no matching AID)",
         "<absent>", true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.code);
        Scenario sc;
        sc.start_result = r.code;
        KD_t *dev = open_reader(sc);
        const outcome o = wait_fast(dev, [&](KD_op_cb cb, void *arg) {
            return KD_dev_payment_start(dev, KD_TXN_PURCHASE, 100, r.ifaces, 20000, cb, nullptr, arg);
        });
        EXPECT_EQ(o.result, r.result);
        EXPECT_EQ(o.error, r.error);
        EXPECT_EQ(o.get("emv_fallback"), r.fallback);
        if (r.result == KD_RESULT_SUCCESS) {
            EXPECT_TRUE(has(o.get("e_trackdata"), "CARDHOLDER/VISA")) << o.get("e_trackdata");
            EXPECT_EQ(o.get("needcontinue"), "<absent>");
        }
        EXPECT_EQ(count_prefix(reader->received(), "724606"), r.cancelled ? 1u : 0u);
        // No transaction is left open on the reader.
        EXPECT_EQ(wait([&](KD_op_cb cb, void *arg) { return KD_dev_payment_continue(dev, 100, 0, cb, nullptr, arg); })
                      .result,
                  KD_RESULT_CANNOTRUN);
        drop_devices();
    }
}

// payment_begin runs the start and the continue in one operation. The
// library refuses it with the chip (the reader reports no EMV capability),
// so the driver's slot is run as the library runs an accepted entry.
TEST_F(AugustaTest, BeginStartsAndContinues)
{
    KD_t *dev = open_reader(Scenario{});
    EXPECT_EQ(wait([&](KD_op_cb cb, void *arg) {
                  return KD_dev_payment_begin(dev, KD_TXN_PURCHASE, 1500, KD_IFACE_CONTACT, cb, nullptr, arg);
              }).result,
              KD_RESULT_INVALIDUSE);
    EXPECT_EQ(KD_dev_capabilities(dev) & KD_CAP_EMV, 0u);
    const outcome o = wait_fast(dev, [&](KD_op_cb cb, void *arg) {
        if (op_prepare(dev, dev->slots.payment_begin != nullptr, "payment begin", nullptr) != KD_RESULT_SUCCESS)
            return KD_RESULT_GENERICFAIL;
        const int rc = dev->slots.payment_begin(dev, KD_TXN_PURCHASE, 1500, KD_IFACE_CONTACT);
        if (rc != 1)
            return static_cast<KD_result_t>(rc);
        op_start(dev, cb, arg);
        return KD_RESULT_SUCCESS;
    });
    ASSERT_EQ(o.result, KD_RESULT_SUCCESS) << o.error;
    EXPECT_EQ(o.get("needcomplete"), "yes");
    EXPECT_EQ(o.get("goonline"), "yes");
    EXPECT_EQ(o.get("needcontinue"), "<absent>");
    EXPECT_EQ(count_prefix(reader->received(), "72460502"), 1u) << reader->transcript();
    EXPECT_TRUE(has(reader->received().back(), "9F0206000000001500")) << reader->received().back();
}

// A continue the card declines: the transaction is cancelled on the
// reader, the caller is told to have the card removed, and the LED blinks
// until it is out.
TEST_F(AugustaTest, DeclinedContinueCleansUp)
{
    Scenario sc;
    sc.continue_result = 0x0001;
    sc.removal_polls = 1;
    KD_t *dev = open_reader(sc);
    outcome o = wait([&](KD_op_cb cb, void *arg) {
        return KD_dev_payment_start(dev, KD_TXN_PURCHASE, 100, KD_IFACE_CONTACT, 20000, cb, nullptr, arg);
    });
    ASSERT_EQ(o.result, KD_RESULT_SUCCESS) << o.error;
    const size_t from = reader->received().size();
    o = outcome{};
    begin(&o, [&](KD_op_cb cb, void *arg) {
        return KD_dev_payment_continue(dev, 100, 0, cb, outcome::status, arg);
    });
    ASSERT_TRUE(finish_fast(dev, &o));
    EXPECT_EQ(o.result, KD_RESULT_CARDDECLINE);
    EXPECT_EQ(o.error, "emv continue - declined by card");
    EXPECT_EQ(o.statuses, (std::vector<int>{KD_STATUS_REMOVE_CARD, KD_STATUS_NONE}));
    const std::vector<std::string> got = received_since(from);
    EXPECT_EQ(count_prefix(got, "724606"), 1u);
    EXPECT_EQ(count_prefix(got, "7246200201F4"), 1u) << "the LED blinks until the card is out";
    EXPECT_GE(count_prefix(got, "724624"), 2u);
}

} // namespace

namespace {

using namespace augtest;

// While an EMV transaction is open on the reader a firmware update and the
// clock are refused; card removal is not.
TEST_F(AugustaTest, RefusedDuringAnEmvTransaction)
{
    KD_t *dev = open_reader(Scenario{});
    ASSERT_EQ(wait([&](KD_op_cb cb, void *arg) {
                  return KD_dev_payment_start(dev, KD_TXN_PURCHASE, 100, KD_IFACE_CONTACT, 20000, cb, nullptr, arg);
              }).result,
              KD_RESULT_SUCCESS);
    const size_t from = reader->received().size();
    const std::vector<uint8_t> fw(832 + 1024);
    EXPECT_EQ(wait([&](KD_op_cb cb, void *arg) {
                  return KD_dev_upload_file_data(dev, fw.data(), fw.size(), "fw.bin", cb, arg);
              }).result,
              KD_RESULT_CANNOTRUN);
    EXPECT_EQ(wait([&](KD_op_cb cb, void *arg) { return KD_dev_set_datetime(dev, cb, arg); }).result,
              KD_RESULT_CANNOTRUN);
    EXPECT_TRUE(received_since(from).empty());
}

} // namespace
