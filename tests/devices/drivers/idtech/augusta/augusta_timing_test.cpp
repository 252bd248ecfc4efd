// The Augusta's time-outs, resends, waits and poll limits against kdsim's
// reader, read off the driver's clock and fired at once: every command's
// resend count and interval and its operation time-out, the swipe's and the
// card removal's polls with their limits, the EMV start's, continue's and
// complete's waits, the LED waits, and the reboot and firmware blocks.
#include "augusta_fixture.h"

namespace {

using namespace augtest;

class AugustaTiming : public AugustaTest {
protected:
    // The command goes out: its resends and time-out as armed, each resend
    // fired at once (the reader sees every copy), then the time-out.
    void resends_then_timeout(KD_t *dev, outcome *o, const std::string &prefix, size_t before, uint64_t resends,
                              uint64_t resend_ms, uint64_t timeout_ms)
    {
        ASSERT_TRUE(sent(dev, prefix, resends)) << prefix << reader->transcript();
        idtech_messenger_t *m = data(dev)->messenger;
        idclock::fire_resends(dev, m, prefix, resends, resend_ms, timeout_ms,
                              [&](const std::function<bool()> &done) { return run_until(done); });
        ASSERT_TRUE(received_n(prefix, before + 1 + resends)) << prefix << reader->transcript();
        expire(dev->timeout_timer);
        ASSERT_TRUE(finish_fast(dev, o)) << prefix;
        EXPECT_EQ(o->result, KD_RESULT_TIMEOUT) << prefix << " " << o->error;
        EXPECT_EQ(count_prefix(reader->received(), prefix), before + 1 + resends) << prefix;
    }
};

// Each command of an operation the reader leaves unanswered: 3 resends at
// 500 ms and a 2000 ms time-out, but the reboot (750 ms, 3000 ms) and the
// EMV cancel (2000 ms, 6400 ms).
TEST_F(AugustaTiming, UnansweredCommands)
{
    struct row {
        const char *prefix;
        std::function<KD_result_t(KD_t *, KD_op_cb, void *)> op;
        uint64_t resends, resend_ms, timeout_ms;
    } rows[] = {
        {"784649", [](KD_t *d, KD_op_cb cb, void *a) { return KD_dev_reboot(d, cb, a); }, 3, 750, 3000},
        {"785301500806", [](KD_t *d, KD_op_cb cb, void *a) { return KD_dev_set_datetime(d, cb, a); }, 3, 500, 2000},
        {"7353011A0132",
         [](KD_t *d, KD_op_cb cb, void *a) {
             return KD_dev_payment_start(d, KD_TXN_PURCHASE, 100, KD_IFACE_MSR, 20000, cb, nullptr, a);
         },
         3, 500, 2000},
        {"7346500130",
         [](KD_t *d, KD_op_cb cb, void *a) {
             return KD_dev_payment_start(d, KD_TXN_PURCHASE, 100, KD_IFACE_MSR, 20000, cb, nullptr, a);
         },
         3, 500, 2000},
        {"72462001",
         [](KD_t *d, KD_op_cb cb, void *a) {
             return KD_dev_payment_start(d, KD_TXN_PURCHASE, 100, KD_IFACE_CONTACT, 20000, cb, nullptr, a);
         },
         3, 500, 2000},
        {"72460501",
         [](KD_t *d, KD_op_cb cb, void *a) {
             return KD_dev_payment_start(d, KD_TXN_PURCHASE, 100, KD_IFACE_CONTACT, 20000, cb, nullptr, a);
         },
         3, 500, 2000},
        {"72460202", [](KD_t *d, KD_op_cb cb, void *a) { return KD_dev_load(d, 0, cb, a); }, 3, 500, 2000},
        {"72460104", [](KD_t *d, KD_op_cb cb, void *a) { return KD_dev_load(d, 0, cb, a); }, 3, 500, 2000},
        {"724624", [](KD_t *d, KD_op_cb cb, void *a) { return KD_dev_remove_card(d, cb, a); }, 0, 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.prefix);
        Scenario sc;
        sc.ignore_commands = {r.prefix};
        KD_t *dev = open_reader(sc);
        KD_load_t *load = load_5c("4E4557");
        KD_dev_set_ld(dev, load, 0);
        KD_load_destroy(load);
        outcome o;
        begin(&o, [&](KD_op_cb cb, void *arg) { return r.op(dev, cb, arg); });
        if (r.timeout_ms) {
            if (std::string(r.prefix) == "72462001") {
                // The LED's wait is armed before its command goes out.
                ASSERT_TRUE(sent(dev, r.prefix, r.resends));
                EXPECT_EQ(interval(data(dev)->op_timer), 50u);
            }
            resends_then_timeout(dev, &o, r.prefix, 0, r.resends, r.resend_ms, r.timeout_ms);
        } else {
            // The card status poll is never resent and has no time-out of its
            // own: its 500 ms pace ends a poll. The first one missed counts
            // the card as in (the LED blinks); of the polls after it, the
            // third missed in a row fails.
            for (size_t n = 1; n <= 4; ++n) {
                ASSERT_TRUE(polled(dev, r.prefix, &o)) << "poll " << n;
                EXPECT_EQ(expire(data(dev)->op_timer), 500u) << "poll " << n;
            }
            ASSERT_TRUE(finished(&o));
            ASSERT_TRUE(received_n(r.prefix, 4)) << reader->transcript();
            EXPECT_EQ(o.result, KD_RESULT_DEVICE_ERROR);
            EXPECT_EQ(o.error, "icc status check response failed: no response from device");
            EXPECT_EQ(count_prefix(reader->received(), r.prefix), 4u);
        }
        drop_devices();
    }
}

// The EMV cancel of an open transaction: 3 resends at 2000 ms, 6400 ms.
TEST_F(AugustaTiming, UnansweredCancel)
{
    KD_t *dev = open_reader(Scenario{});
    outcome o = wait([&](KD_op_cb cb, void *arg) {
        return KD_dev_payment_start(dev, KD_TXN_PURCHASE, 100, KD_IFACE_CONTACT, 20000, cb, nullptr, arg);
    });
    ASSERT_EQ(o.result, KD_RESULT_SUCCESS) << o.error;
    reader->update([](Scenario &s) { s.ignore_commands = {"724606"}; });
    outcome c;
    begin(&c, [&](KD_op_cb cb, void *arg) { return KD_dev_payment_start_cancel(dev, cb, arg); });
    resends_then_timeout(dev, &c, "724606", 0, 3, 2000, 6400);
}

// The open's probe and version requests, unanswered: the open times out.
TEST_F(AugustaTiming, UnansweredOpen)
{
    for (const char *prefix : {"784602", "7831", "72460201", "725301290130"}) {
        SCOPED_TRACE(prefix);
        Scenario sc;
        sc.ignore_commands = {prefix};
        KD_t *dev = attach_reader(sc);
        outcome o;
        char msg[128] = "";
        ASSERT_EQ(KD_open(dev, outcome::cb, &o, msg, sizeof msg), KD_RESULT_SUCCESS) << msg;
        resends_then_timeout(dev, &o, prefix, 0, 3, 500, 2000);
        drop_devices();
    }
}

// A swipe's polls: never resent, one every 500 ms; the card entry time-out
// from the caller (150000 ms for -1, none for 0). Unanswered, three polls
// are tolerated and the fourth fails, and the armed reader is disarmed.
TEST_F(AugustaTiming, SwipePollsAndTheirLimit)
{
    struct row {
        int64_t timeout;
        uint64_t armed;
    } rows[] = {{20000, 20000}, {-1, 150000}, {0, 0}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.timeout);
        Scenario sc;
        sc.swipe_silent = true;
        KD_t *dev = open_reader(sc);
        outcome o;
        begin(&o, [&](KD_op_cb cb, void *arg) {
            return KD_dev_payment_start(dev, KD_TXN_PURCHASE, 100, KD_IFACE_MSR, r.timeout, cb, nullptr, arg);
        });
        for (size_t n = 1; n <= 4; ++n) {
            ASSERT_TRUE(polled(dev, "7346510130", &o)) << "poll " << n;
            EXPECT_EQ(interval(dev->timeout_timer), r.armed) << "poll " << n;
            EXPECT_EQ(o.calls, 0) << "poll " << n << ": " << o.error;
            EXPECT_EQ(expire(data(dev)->op_timer), 500u) << "poll " << n;
        }
        ASSERT_TRUE(finished(&o));
        ASSERT_TRUE(received_n("7346510130", 4)) << reader->transcript();
        EXPECT_EQ(o.result, KD_RESULT_DEVICE_ERROR);
        EXPECT_EQ(o.error, "get msr data failed: no response from device");
        EXPECT_EQ(count_prefix(reader->received(), "7346510130"), 4u);
        EXPECT_EQ(reader->received().back(), "7346500132") << "not disarmed";
        drop_devices();
    }
}

// Polls the reader refuses with a status that may be retried: the fourth
// in a row fails with the status's code; "no card yet" (8500) starts the
// count again; a final status fails at once. A reader that answered with a
// NAK is not disarmed.
TEST_F(AugustaTiming, SwipePollRefusals)
{
    struct row {
        uint16_t status;
        size_t polls;
        KD_result_t result;
        const char *error;
        bool disarmed; // a DEVICE_ERROR is taken for a silent reader
    } rows[] = {
        {0x6A01, 4, KD_RESULT_GENERICFAIL,
         "get msr data failed: [General] Command unsupported when device is in its current state (code 0x6A01)", false},
        {0x8300, 1, KD_RESULT_BADREAD, "get msr data failed: [Data Err] Decode MSR error (code 0x8300)", false},
        {0x7300, 1, KD_RESULT_DEVICE_ERROR, "get msr data failed: [General] DUKPT exhausted (21 bit is 1) (code 0x7300)",
         true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.status);
        Scenario sc;
        sc.refuse_commands = {"7346510130"};
        sc.refuse_status = r.status;
        KD_t *dev = open_reader(sc);
        outcome o;
        begin(&o, [&](KD_op_cb cb, void *arg) {
            return KD_dev_payment_start(dev, KD_TXN_PURCHASE, 100, KD_IFACE_MSR, 20000, cb, nullptr, arg);
        });
        // Each refused poll is logged; then the next waits for its pace.
        for (size_t n = 1; n < r.polls; ++n) {
            ASSERT_TRUE(run_until([&] { return log_count(dev, "get msr data repolling due to unexpected error") >= n; }));
            EXPECT_EQ(o.calls, 0) << "poll " << n << ": " << o.error;
            EXPECT_EQ(expire(data(dev)->op_timer), 500u);
        }
        ASSERT_TRUE(finished(&o));
        EXPECT_EQ(o.result, r.result);
        EXPECT_EQ(o.error, r.error);
        EXPECT_EQ(count_prefix(reader->received(), "7346510130"), r.polls);
        EXPECT_EQ(reader->received().back(), r.disarmed ? "7346500132" : "7346510130");
        drop_devices();
    }
    // Five "no card yet" answers and then the card: the count never grows.
    Scenario sc;
    sc.swipe_after_polls = 5;
    KD_t *dev = open_reader(sc);
    outcome o;
    begin(&o, [&](KD_op_cb cb, void *arg) {
        return KD_dev_payment_start(dev, KD_TXN_PURCHASE, 100, KD_IFACE_MSR, 20000, cb, nullptr, arg);
    });
    for (size_t n = 1; n <= 5; ++n) {
        ASSERT_TRUE(run_until([&] { return log_count(dev, "get msr data wait: card not swiped yet") >= n; }));
        EXPECT_EQ(expire(data(dev)->op_timer), 500u);
    }
    ASSERT_TRUE(finished(&o));
    EXPECT_EQ(o.result, KD_RESULT_SUCCESS) << o.error;
    EXPECT_EQ(count_prefix(reader->received(), "7346510130"), 6u);
}

// The EMV start: after the reader's ACK nothing is resent and the caller's
// card entry time-out bounds the wait (150000 ms for -1, none for 0); every
// LCD message starts it again. The continue's and complete's waits are
// 1500 ms, again after each LCD message.
TEST_F(AugustaTiming, EmvWaits)
{
    struct row {
        int64_t timeout;
        uint64_t armed;
    } rows[] = {{30000, 30000}, {-1, 150000}, {0, 0}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.timeout);
        Scenario sc;
        sc.ack_only = {"72460501"};
        sc.lcd_messages = 2;
        KD_t *dev = open_reader(sc);
        outcome o;
        begin(&o, [&](KD_op_cb cb, void *arg) {
            return KD_dev_payment_start(dev, KD_TXN_PURCHASE, 100, KD_IFACE_CONTACT, r.timeout, cb, nullptr, arg);
        });
        ASSERT_TRUE(received_n("72460501", 1));
        // The ACK and both LCD messages are taken.
        ASSERT_TRUE(run_until([&] { return log_count(dev, "[LCD command]: display message") >= 2 || o.calls; }));
        EXPECT_EQ(idtech_messenger_get_max_resends(data(dev)->messenger), 0u);
        EXPECT_EQ(interval(dev->timeout_timer), r.armed);
        EXPECT_EQ(interval(data(dev)->messenger->resend_timer), 0u);
        EXPECT_EQ(o.calls, 0);
        if (r.armed) {
            expire(dev->timeout_timer);
        } else {
            KD_cancel(dev);
        }
        ASSERT_TRUE(finish_fast(dev, &o));
        EXPECT_EQ(o.result, r.armed ? KD_RESULT_TIMEOUT : KD_RESULT_CANCEL);
        // The start's clean-up cancels the transaction on the reader.
        EXPECT_EQ(count_prefix(reader->received(), "724606"), 1u);
        drop_devices();
    }
    for (const auto &[prefix, lcd] : {std::pair{"72460502", 0}, {"72460502", 2}, {"72460503", 0}, {"72460503", 2}}) {
        SCOPED_TRACE(std::string(prefix) + " " + std::to_string(lcd));
        Scenario sc;
        sc.ack_only = {prefix};
        sc.lcd_messages = lcd;
        KD_t *dev = open_reader(sc);
        outcome o = wait([&](KD_op_cb cb, void *arg) {
            return KD_dev_payment_start(dev, KD_TXN_PURCHASE, 100, KD_IFACE_CONTACT, 20000, cb, nullptr, arg);
        });
        ASSERT_EQ(o.result, KD_RESULT_SUCCESS) << o.error;
        if (std::string(prefix) == "72460503") {
            o = wait([&](KD_op_cb cb, void *arg) { return KD_dev_payment_continue(dev, 100, 0, cb, nullptr, arg); });
            ASSERT_EQ(o.result, KD_RESULT_SUCCESS) << o.error;
        }
        const bool cont = std::string(prefix) == "72460502";
        const size_t lcds = log_count(dev, "[LCD command]: display message");
        outcome step;
        begin(&step, [&](KD_op_cb cb, void *arg) {
            return cont ? KD_dev_payment_continue(dev, 100, 0, cb, nullptr, arg)
                        : KD_dev_payment_complete(dev, "8A023030", cb, nullptr, arg);
        });
        ASSERT_TRUE(received_n(prefix, 1));
        // The ACK taken (the machine waits for the answer), then the LCD
        // messages.
        const std::string waiting =
            cont ? "State: Handle continue transaction responses" : "State: Handle complete transaction responses";
        ASSERT_TRUE(run_until([&] {
            return (log_count(dev, waiting) >= 1 && log_count(dev, "[LCD command]: display message") >= lcds + lcd) ||
                   step.calls;
        }));
        EXPECT_EQ(idtech_messenger_get_max_resends(data(dev)->messenger), 0u);
        EXPECT_EQ(interval(dev->timeout_timer), 1500u);
        EXPECT_EQ(interval(data(dev)->messenger->resend_timer), 0u);
        EXPECT_EQ(step.calls, 0);
        expire(dev->timeout_timer);
        ASSERT_TRUE(finish_fast(dev, &step));
        EXPECT_EQ(step.result, KD_RESULT_TIMEOUT);
        EXPECT_EQ(count_prefix(reader->received(), "724606"), 1u) << "the clean-up's cancel";
        drop_devices();
    }
}

// The card removal after a chip payment: a first poll; while the card is
// in, the LED blinks (50 ms wait), polls every 500 ms within 150000 ms,
// then the LED goes off with a 500 ms wait. A card the reader never
// reports out: the LED goes off when the caller cancels.
TEST_F(AugustaTiming, CardRemovalPollsAndLedWaits)
{
    Scenario sc;
    sc.removal_polls = 3;
    KD_t *dev = open_reader(sc);
    outcome o = wait([&](KD_op_cb cb, void *arg) {
        return KD_dev_payment_start(dev, KD_TXN_PURCHASE, 100, KD_IFACE_CONTACT, 20000, cb, nullptr, arg);
    });
    ASSERT_EQ(o.result, KD_RESULT_SUCCESS) << o.error;
    std::vector<uint64_t> waits;
    o = wait_fast(dev, [&](KD_op_cb cb, void *arg) { return KD_dev_payment_start_cancel(dev, cb, arg); }, &waits);
    ASSERT_EQ(o.result, KD_RESULT_SUCCESS) << o.error;
    const size_t from = reader->received().size();
    outcome r;
    begin(&r, [&](KD_op_cb cb, void *arg) { return KD_dev_remove_card(dev, cb, arg); });
    ASSERT_TRUE(sent(dev, "7246200201F4", 3));
    EXPECT_EQ(interval(data(dev)->op_timer), 50u) << "the blink's wait";
    // Seated at the first poll and two more, each poll 500 ms after the
    // last; the removal's limit holds while it polls.
    for (size_t n = 2; n <= 3; ++n) {
        ASSERT_TRUE(run_until([&] { return log_count(dev, "card seated: yes") >= n; }));
        EXPECT_EQ(interval(dev->timeout_timer), 150000u) << "poll " << n;
        EXPECT_EQ(expire(data(dev)->op_timer), 500u) << "poll " << n;
    }
    ASSERT_TRUE(run_until([&] { return idclock::just_sent(data(dev)->messenger, "724620000000", 3) || r.calls; }));
    EXPECT_EQ(interval(data(dev)->op_timer), 500u) << "the LED off's wait after the removal";
    ASSERT_TRUE(finished(&r));
    EXPECT_EQ(r.result, KD_RESULT_SUCCESS) << r.error;
    const std::vector<std::string> got = received_since(from);
    EXPECT_EQ(count_prefix(got, "724624"), 4u) << "one first poll, then one per seated answer and the last";
    EXPECT_EQ(got.back(), "724620000000");
    EXPECT_EQ(interval(dev->timeout_timer), 0u);
    // Refused polls: the third failure in a row ends the removal.
    reader->update([](Scenario &s) {
        s.refuse_commands = {"724624"};
        s.refuse_status = 0x6A01;
    });
    const size_t again = reader->received().size();
    outcome f;
    begin(&f, [&](KD_op_cb cb, void *arg) { return KD_dev_remove_card(dev, cb, arg); });
    // The first poll's failure counts the card as seated: the LED blinks
    // and polls go on, each 500 ms after the last; the third failure of
    // those ends the removal.
    for (size_t n = 1; n <= 3; ++n) {
        ASSERT_TRUE(run_until([&] {
            return log_count(dev, "ID TECH error message: icc status check response failed") >= n;
        }));
        if (n >= 2) {
            EXPECT_EQ(expire(data(dev)->op_timer), 500u);
        }
    }
    ASSERT_TRUE(finished(&f));
    EXPECT_EQ(f.result, KD_RESULT_GENERICFAIL);
    EXPECT_EQ(f.error, "icc status check response failed: [General] Command unsupported when device is in its current "
                       "state");
    EXPECT_EQ(count_prefix(received_since(again), "724624"), 4u);
}

} // namespace

namespace {

using namespace augtest;

// A firmware file: the load address 0x00012000 at bytes 18-21, the version
// and device name fields, data bytes that differ from block to block.
std::vector<uint8_t> firmware_file(size_t size)
{
    std::vector<uint8_t> d(size);
    d[18] = 0x00;
    d[19] = 0x01;
    d[20] = 0x20;
    d[21] = 0x00;
    const std::string head = std::string("\x01\x10", 2) + "Version 1.02.000" + std::string("\x02\x07", 2) + "Augusta";
    std::copy(head.begin(), head.end(), d.begin() + 64);
    for (size_t i = 576; i < size; ++i)
        d[i] = static_cast<uint8_t>(i * 7);
    return d;
}


class AugustaFirmware : public AugustaTiming {
protected:
    // Fires the framework's reconnect timer once the reader the device
    // looks for is there again (the bootloader, or the reader with its new
    // firmware).
    void reconnect_when_back(KD_t *dev)
    {
        const bool back = dev->conn_str == "Bootloader0001" ? reader->in_bootloader()
                                                           : reader->wait_event("firmware installed", 0ms);
        // Fired once per wait: a timer reset again and again never expires.
        if (back && K_event_timer_get_status(dev->reconnect_timer) && K_event_timer_get_interval(dev->reconnect_timer) > 1)
            K_event_timer_reset(dev->reconnect_timer, 1);
    }
    bool finish_through_reboots(KD_t *dev, outcome *o)
    {
        return run_until([&] {
            reconnect_when_back(dev);
            return o->calls != 0;
        });
    }
};

// The bootloader's block size (2048 here) sizes the data blocks; each data
// block carries its load address (little-endian), from the file's (big-
// endian) on; headers and footer are 256 bytes; the file goes whole.
TEST_F(AugustaFirmware, BlocksOfTheBootloadersSize)
{
    Scenario sc;
    sc.block_size = 2048;
    KD_t *dev = open_reader(sc);
    const std::vector<uint8_t> fw = firmware_file(832 + 4096);
    outcome o;
    begin(&o, [&](KD_op_cb cb, void *arg) {
        return KD_dev_upload_file_data(dev, fw.data(), fw.size(), "fw.bin", cb, arg);
    });
    ASSERT_TRUE(finish_through_reboots(dev, &o)) << reader->transcript() << log_of(dev);
    ASSERT_EQ(o.result, KD_RESULT_SUCCESS) << o.error << reader->transcript();
    std::vector<std::string> blocks;
    for (const std::string &e : events())
        if (e.rfind("firmware block ", 0) == 0)
            blocks.push_back(e.substr(15));
    EXPECT_EQ(blocks, (std::vector<std::string>{"00000000 256", "01000000 256", "00200100 2048", "00280100 2048",
                                                "FFFFFFFF 256"}));
    const kdsim::Bytes got = reader->firmware_received();
    EXPECT_EQ(got, kdsim::Bytes(fw.begin() + 64, fw.end()));
    EXPECT_EQ(dev->conn_str, "AUG-T1");
    // Reopened after the reboot into the new firmware.
    const outcome info = wait([&](KD_op_cb cb, void *arg) { return KD_dev_info(dev, cb, arg); });
    EXPECT_EQ(info.get("device_fwver"), "1.02.000");
}

// A block the bootloader does not answer: 3 resends at 3000 ms, then the
// 12000 ms time-out; the device gets its own connection string back.
TEST_F(AugustaFirmware, UnansweredBlock)
{
    Scenario sc;
    sc.ignore_commands = {"4201000000"};
    KD_t *dev = open_reader(sc);
    const std::vector<uint8_t> fw = firmware_file(832 + 1024);
    outcome o;
    begin(&o, [&](KD_op_cb cb, void *arg) {
        return KD_dev_upload_file_data(dev, fw.data(), fw.size(), "fw.bin", cb, arg);
    });
    ASSERT_TRUE(run_until([&] {
        reconnect_when_back(dev);
        return idclock::just_sent(data(dev)->messenger, "4201000000", 3) || o.calls;
    }));
    resends_then_timeout(dev, &o, "4201000000", 0, 3, 3000, 12000);
    EXPECT_EQ(dev->conn_str, "AUG-T1");
}

} // namespace

namespace {

using namespace augtest;

// The complete's last step turns the bezel LED off and waits 50 ms (the
// card removal's 500 ms is its own); unanswered, the LED command times out.
TEST_F(AugustaTiming, CompleteTurnsTheLedOff)
{
    KD_t *dev = open_reader(Scenario{});
    outcome o = wait([&](KD_op_cb cb, void *arg) {
        return KD_dev_payment_start(dev, KD_TXN_PURCHASE, 100, KD_IFACE_CONTACT, 20000, cb, nullptr, arg);
    });
    ASSERT_EQ(o.result, KD_RESULT_SUCCESS) << o.error;
    o = wait([&](KD_op_cb cb, void *arg) { return KD_dev_payment_continue(dev, 100, 0, cb, nullptr, arg); });
    ASSERT_EQ(o.result, KD_RESULT_SUCCESS) << o.error;
    reader->update([](Scenario &s) { s.ignore_commands = {"724620000000"}; });
    outcome c;
    begin(&c, [&](KD_op_cb cb, void *arg) { return KD_dev_payment_complete(dev, "8A023030", cb, nullptr, arg); });
    ASSERT_TRUE(sent(dev, "724620000000", 3));
    EXPECT_EQ(interval(data(dev)->op_timer), 50u);
    resends_then_timeout(dev, &c, "724620000000", 0, 3, 500, 2000);
}

} // namespace
