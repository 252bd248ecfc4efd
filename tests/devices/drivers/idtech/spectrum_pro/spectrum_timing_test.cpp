// The Spectrum Pro's time-outs, resends, waits and poll limits against
// kdsim's reader, read off the driver's clock and fired at once: every
// command's resend count and interval and its operation time-out, the card
// wait's polls and their limit, the removal wait with its beep, the EMV
// waits with and without a PIN pad, the reader's LCD messages, the PIN pad
// link's beeps and pauses, firmware blocks.
#include "spectrum_fixture.h"

namespace {

using namespace sptest;

Scenario::Fault ignore(const std::string &match, int after = 0)
{
    Scenario::Fault f;
    f.match = match;
    f.action = "ignore";
    f.times = -1;
    f.after = after;
    return f;
}

Scenario::Fault nak(const std::string &match, uint16_t status, int after = 0)
{
    Scenario::Fault f = ignore(match, after);
    f.action = "nak";
    f.status = status;
    return f;
}

class SpectrumTiming : public SpectrumTest {
protected:
    void SetUp() override
    {
        SpectrumTest::SetUp();
        setenv("TZ", "UTC0", 1);
        tzset();
    }
    // The command goes out, after `before` others that begin the same: its
    // resends and time-out as armed, each resend fired at once (the reader
    // sees every copy), then the time-out.
    void resends_then_timeout(KD_t *dev, cb_rec *rec, const std::string &prefix, size_t before, uint64_t resends,
                              uint64_t resend_ms, uint64_t timeout_ms)
    {
        idtech_messenger_t *m = data(dev)->messenger;
        ASSERT_TRUE(run_until([&] { return idclock::just_sent(m, prefix, resends) || rec->calls; }) && !rec->calls)
            << prefix << ": not sent with " << resends << " resends; " << rec->get("error");
        idclock::fire_resends(dev, m, prefix, resends, resend_ms, timeout_ms,
                              [&](const std::function<bool()> &done) { return run_until(done); });
        ASSERT_TRUE(received_n(prefix, before + 1 + resends)) << prefix;
        expire(dev->timeout_timer);
        ASSERT_TRUE(finished(rec)) << prefix;
        EXPECT_EQ(rec->result, KD_RESULT_TIMEOUT) << prefix << " " << rec->get("error");
        EXPECT_EQ(count_prefix(term->commands(), prefix), before + 1 + resends) << prefix;
    }
};

KD_load_t *load_3c()
{
    KD_load_t *load = KD_load_create();
    KD_load_set_emvfield(load, nullptr, KD_EMVFIELD_LOA_ID, "3C", 0);
    KD_load_set_emvfield(load, nullptr, KD_EMVFIELD_TERMCAPS, "60D0C8", 0);
    KD_load_set_emvfield(load, "A0000000031010", KD_EMVFIELD_DESCRIPTION, "VISA CREDIT", KD_LOAD_CONTACT);
    return load;
}

// Each command an operation's step sends, unanswered: its resends, their
// interval and the operation's time-out.
TEST_F(SpectrumTiming, UnansweredCommands)
{
    using op_fn = std::function<KD_result_t(KD_t *, KD_op_cb, void *)>;
    const op_fn open_op = [](KD_t *d, KD_op_cb cb, void *a) {
        char msg[64];
        return KD_open(d, cb, a, msg, sizeof msg);
    };
    const op_fn swipe = [](KD_t *d, KD_op_cb cb, void *a) {
        return KD_dev_payment_start(d, KD_TXN_PURCHASE, 100, KD_IFACE_MSR, 20000, cb, nullptr, a);
    };
    struct row {
        const char *what;
        const char *pinpad;
        Scenario::Fault fault;
        bool open_first;
        op_fn op;
        uint64_t resends, resend_ms, timeout_ms;
        bool card = false;
        bool chip = false;
    } rows[] = {
        {"passthrough off", "none", ignore("724620010000"), false, open_op, 3, 500, 2000},
        {"session start", "none", ignore("7646210E00"), false, open_op, 3, 500, 2000},
        {"kernel", "none", ignore("724608020000"), false, open_op, 3, 500, 2000},
        {"loadid", "none", ignore("724602010000"), false, open_op, 3, 500, 2000},
        {"passthrough on", "paired", ignore("724620010001"), false, open_op, 3, 500, 2000},
        {"pinpad firmware", "paired", ignore("784601"), false, open_op, 3, 500, 2000},
        {"pinpad serial", "paired", ignore("784602"), false, open_op, 3, 500, 2000},
        {"reader reboot", "none", ignore("76462E"), true,
         [](KD_t *d, KD_op_cb cb, void *a) { return KD_dev_reboot(d, cb, a); }, 3, 750, 3000},
        {"card data clear", "none", ignore("7646300000"), true, swipe, 3, 500, 2000, true},
        {"card data", "none", ignore("7646300000", 1), true, swipe, 4, 500, 2500, true},
        {"emv cancel", "none", ignore("7246060000"), true,
         [](KD_t *d, KD_op_cb cb, void *a) {
             return KD_dev_payment_start(d, KD_TXN_PURCHASE, 100, KD_IFACE_CONTACT, 20000, cb, nullptr, a);
         },
         3, 500, 2000, false, true},
        {"display line", "paired", ignore("8A4626"), true,
         [](KD_t *d, KD_op_cb cb, void *a) { return KD_dev_display_string(d, "HELLO", cb, a); }, 3, 500, 2000},
        {"clear display", "paired", ignore("8A4601FF"), true,
         [](KD_t *d, KD_op_cb cb, void *a) { return KD_dev_display_string(d, "", cb, a); }, 3, 500, 2000},
        {"stop listening", "paired", ignore("754609"), false, open_op, 3, 500, 2000},
        {"pairing", "unpaired", ignore("7646380000"), true,
         [](KD_t *d, KD_op_cb cb, void *a) {
             KD_load_t *l = load_3c();
             KD_dev_set_ld(d, l, 0);
             KD_load_destroy(l);
             return KD_dev_load(d, 1, cb, a);
         },
         3, 1600, 6400},
        {"set term config", "none", ignore("7246880303"), true,
         [](KD_t *d, KD_op_cb cb, void *a) {
             KD_load_t *l = load_3c();
             KD_load_set_emvfield(l, nullptr, KD_EMVFIELD_LOA_ID, "4C", 0);
             KD_load_set_emvfield(l, nullptr, KD_EMVFIELD_TERMCAPS, "6008C8", 0);
             KD_dev_set_ld(d, l, 0);
             KD_load_destroy(l);
             return KD_dev_load(d, 0, cb, a);
         },
         3, 500, 2000},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        Scenario sc;
        sc.pinpad = r.pinpad;
        sc.chip = r.chip;
        if (r.card)
            sc.cards.push_back({"%B4761********0119^CARD/HOLDER^2512?", ";4761********0119=2512?", "FFFF9876543210E00010",
                                ""});
        sc.faults.push_back(r.fault);
        KD_t *dev = nullptr;
        if (r.open_first) {
            dev = open_reader(sc);
        } else {
            start(sc);
            dev = device();
        }
        cb_rec rec;
        // Those answered before it.
        size_t before = count_prefix(term->commands(), r.fault.match) + static_cast<size_t>(r.fault.after);
        begin(&rec, [&](KD_op_cb cb, void *arg) { return r.op(dev, cb, arg); });
        if (r.chip) {
            // The start leaves the transaction open; its cancel is the
            // command that goes unanswered.
            ASSERT_TRUE(finished(&rec));
            ASSERT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error");
            rec = cb_rec{};
            before = count_prefix(term->commands(), r.fault.match);
            begin(&rec, [&](KD_op_cb cb, void *arg) { return KD_dev_payment_start_cancel(dev, cb, arg); });
        }
        resends_then_timeout(dev, &rec, r.fault.match, before, r.resends, r.resend_ms, r.timeout_ms);
        drop();
    }
}

// The card wait without a PIN pad: one status poll every 500 ms, never
// resent, the caller's card entry time-out over it all (150000 ms for -1,
// none for 0). Three polls in a row without an answer end it (TIMEOUT), as
// do three refused ones (their error); a poll that answers starts the count
// again.
TEST_F(SpectrumTiming, CardWaitPolls)
{
    const std::string poll = "7646250000";
    struct row {
        int64_t timeout;
        uint64_t armed;
    } rows[] = {{30000, 30000}, {-1, 150000}, {0, 0}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.timeout);
        Scenario sc;
        sc.faults.push_back(ignore(poll, 1)); // the open's status passes
        KD_t *dev = open_reader(sc);
        cb_rec rec;
        begin(&rec, [&](KD_op_cb cb, void *arg) {
            return KD_dev_payment_start(dev, KD_TXN_PURCHASE, 100, KD_IFACE_MSR, r.timeout, cb, nullptr, arg);
        });
        for (size_t n = 1; n <= 3; ++n) {
            ASSERT_TRUE(received_n(poll, 1 + n));
            EXPECT_EQ(interval(dev->timeout_timer), r.armed);
            EXPECT_EQ(idtech_messenger_get_max_resends(data(dev)->messenger), 0u);
            EXPECT_EQ(rec.calls, 0) << "poll " << n;
            EXPECT_EQ(expire(data(dev)->poll_timer), 500u) << "poll " << n;
        }
        ASSERT_TRUE(finished(&rec));
        EXPECT_EQ(rec.result, KD_RESULT_TIMEOUT);
        EXPECT_EQ(rec.get("error"), "No response from device");
        EXPECT_EQ(count_prefix(term->commands(), poll), 4u);
        drop();
    }
    // Refused polls: the third refusal in a row ends the wait with its
    // error; the first two leave no trace.
    Scenario sc;
    sc.faults.push_back(nak(poll, 0x6A01, 1));
    KD_t *dev = open_reader(sc);
    cb_rec rec;
    begin(&rec, [&](KD_op_cb cb, void *arg) {
        return KD_dev_payment_start(dev, KD_TXN_PURCHASE, 100, KD_IFACE_MSR, 20000, cb, nullptr, arg);
    });
    for (size_t n = 1; n <= 2; ++n) {
        ASSERT_TRUE(run_until([&] { return log_count(dev, "ID TECH error message: reader_status failed") >= n; }));
        EXPECT_EQ(rec.calls, 0) << "poll " << n;
        EXPECT_EQ(expire(data(dev)->poll_timer), 500u) << "poll " << n;
    }
    ASSERT_TRUE(finished(&rec));
    EXPECT_EQ(rec.result, KD_RESULT_GENERICFAIL);
    EXPECT_EQ(rec.get("error"), "reader_status failed: [General] Command unsupported when device is in its current state");
    EXPECT_EQ(count_prefix(term->commands(), poll), 4u);
}

// A card in the slot during the removal wait: polls every 500 ms within
// 150000 ms; from 3 s on each poll shows the prompt again with a 500 ms
// beep; a card left in ends the wait successfully when its time is up.
TEST_F(SpectrumTiming, RemovalWaitBeepsAfterThreeSeconds)
{
    Scenario sc;
    sc.pinpad = "paired";
    sc.card_in = true;
    KD_t *dev = open_reader(sc);
    term->clear_record();
    cb_rec rec;
    begin(&rec, [&](KD_op_cb cb, void *arg) { return KD_dev_remove_card(dev, cb, arg); });
    ASSERT_TRUE(run_until([&] { return term->wait_event("display line 0", 0ms); }));
    EXPECT_EQ(interval(data(dev)->overall_timer), 150000u);
    ASSERT_TRUE(run_until([&] { return interval(data(dev)->poll_timer) == 500 && !term->passthrough(); }));
    EXPECT_EQ(count_prefix(events(), "beep"), 0u) << "a beep before 3 s";
    // The next polls come at their own pace, half a second apart: no beep
    // after the second's answer either (it comes before the third poll).
    ASSERT_TRUE(run_until([&] {
        return count_prefix(term->commands(), "764625") >= 3 && interval(data(dev)->poll_timer) == 500 &&
               !term->passthrough();
    }));
    EXPECT_EQ(count_prefix(events(), "beep"), 0u) << "a beep before 3 s";
    // The wait began 3 s ago.
    op_param_set_u64(dev, SP_REMOVAL_START, op_param_u64(dev, SP_REMOVAL_START, 0) - 3000);
    expire(data(dev)->poll_timer);
    ASSERT_TRUE(run_until([&] { return term->wait_event("beep", 0ms); }));
    bool long_beep = false;
    for (const kdsim::Entry &e : term->entries())
        long_beep = long_beep || e.data == "beep: A00FF401";
    EXPECT_TRUE(long_beep) << "the beep lasts 500 ms";
    ASSERT_TRUE(run_until([&] { return interval(data(dev)->poll_timer) == 500 && !term->passthrough(); }));
    EXPECT_EQ(expire(data(dev)->overall_timer), 150000u);
    expire(data(dev)->poll_timer);
    ASSERT_TRUE(finished(&rec));
    EXPECT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error");
    EXPECT_EQ(log_count(dev, "TIME OUT while waiting for card removal. Card still in device."), 1u);
    EXPECT_FALSE(term->passthrough());
}

// The EMV waits: with a PIN pad the card wait comes first and the start
// follows 250 ms after the card is in, bounded by 150000 ms; the continue
// waits 150000 ms with a paired PIN pad (its PIN entry) and 1500 ms
// without; the complete 1500 ms. None is resent.
TEST_F(SpectrumTiming, EmvWaits)
{
    {
        Scenario sc;
        sc.pinpad = "paired";
        sc.chip = true;
        sc.card_in = true;
        sc.card_in_polls = 3; // out at the removal after the cancel
        sc.start_silent = true;
        KD_t *dev = open_reader(sc);
        cb_rec rec;
        begin(&rec, [&](KD_op_cb cb, void *arg) {
            return KD_dev_payment_start(dev, KD_TXN_PURCHASE, 100, KD_IFACE_CONTACT, 20000, cb, nullptr, arg);
        });
        ASSERT_TRUE(run_until([&] { return interval(data(dev)->delay_timer) == 250 || rec.calls; }));
        ASSERT_EQ(rec.calls, 0) << rec.get("error");
        EXPECT_EQ(count_prefix(term->commands(), "72460501"), 0u) << "the start before its delay";
        expire(data(dev)->delay_timer);
        ASSERT_TRUE(received_n("72460501", 1));
        EXPECT_EQ(interval(dev->timeout_timer), 150000u);
        EXPECT_EQ(interval(data(dev)->messenger->resend_timer), 0u);
        EXPECT_EQ(idtech_messenger_get_max_resends(data(dev)->messenger), 0u);
        KD_cancel(dev);
        ASSERT_TRUE(finished(&rec));
        drop();
    }
    struct row {
        const char *pinpad;
        const char *command;
        uint64_t armed;
    } rows[] = {
        {"paired", "72460502", 150000}, {"unpaired", "72460502", 1500}, {"none", "72460502", 1500},
        {"paired", "72460503", 1500},   {"none", "72460503", 1500},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.pinpad) + " " + r.command);
        Scenario sc;
        sc.pinpad = r.pinpad;
        sc.chip = true;
        sc.card_in = true;
        sc.card_in_polls = 3;
        sc.faults.push_back(ignore(r.command));
        KD_t *dev = open_reader(sc);
        cb_rec rec = run([&](KD_op_cb cb, void *arg) {
            return KD_dev_payment_start(dev, KD_TXN_PURCHASE, 100, KD_IFACE_CONTACT, 20000, cb, nullptr, arg);
        });
        ASSERT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error");
        if (std::string(r.command) == "72460503") {
            rec = run([&](KD_op_cb cb, void *arg) { return KD_dev_payment_continue(dev, 100, 1, cb, nullptr, arg); });
            ASSERT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error");
        }
        cb_rec step;
        begin(&step, [&](KD_op_cb cb, void *arg) {
            return std::string(r.command) == "72460502" ? KD_dev_payment_continue(dev, 100, 1, cb, nullptr, arg)
                                                        : KD_dev_payment_complete(dev, "8A023030", cb, nullptr, arg);
        });
        ASSERT_TRUE(received_n(r.command, 1));
        EXPECT_EQ(interval(dev->timeout_timer), r.armed);
        EXPECT_EQ(interval(data(dev)->messenger->resend_timer), 0u);
        expire(dev->timeout_timer);
        ASSERT_TRUE(finished(&step));
        EXPECT_EQ(step.result, KD_RESULT_TIMEOUT);
        // The transaction is cancelled on the reader.
        EXPECT_TRUE(received_n("724606", 1));
        drop();
    }
}

// The reader's LCD messages during the EMV start: "USE MAGSTRIPE" (19)
// and "REMOVE CARD" (39) are reported as a removal status and waited past;
// a menu cannot be answered and ends the start, which is cancelled.
TEST_F(SpectrumTiming, LcdMessagesDuringTheStart)
{
    struct row {
        std::vector<int> codes;
        size_t removal_reports;
        KD_result_t result;
        const char *error;
    } rows[] = {
        {{19}, 1, KD_RESULT_SUCCESS, "<absent>"},
        {{39}, 1, KD_RESULT_SUCCESS, "<absent>"},
        {{3, 18, 40}, 0, KD_RESULT_SUCCESS, "<absent>"},
        {{0x1000}, 0, KD_RESULT_SUCCESS, "<absent>"},                       // a cleared screen
        {{0x100 | 3}, 0, KD_RESULT_FUNCNOTSUPPORTED, "USER INTERACTION NOT YET SUPPORTED"}, // a menu
        {{0x200 | 3}, 0, KD_RESULT_FUNCNOTSUPPORTED, "USER INTERACTION NOT YET SUPPORTED"}, // a prompt for a key
        {{0x800 | 3}, 0, KD_RESULT_FUNCNOTSUPPORTED, "USER INTERACTION NOT YET SUPPORTED"}, // a language menu
    };
    // (A reader showing a menu waits for its answer: no reply follows it.)
    for (const row &r : rows) {
        SCOPED_TRACE(r.codes.front());
        Scenario sc;
        sc.chip = true;
        sc.start_lcd = r.codes;
        sc.start_silent = r.result != KD_RESULT_SUCCESS;
        KD_t *dev = open_reader(sc);
        cb_rec rec = run([&](KD_op_cb cb, void *arg) {
            return KD_dev_payment_start(dev, KD_TXN_PURCHASE, 100, KD_IFACE_CONTACT, 20000, cb, cb_rec::status, arg);
        });
        EXPECT_EQ(rec.result, r.result);
        EXPECT_EQ(rec.get("error"), r.error);
        EXPECT_EQ(std::count(rec.statuses.begin(), rec.statuses.end(), KD_STATUS_REMOVE_CARD),
                  static_cast<long>(r.removal_reports + (r.result == KD_RESULT_SUCCESS ? 0 : 1)));
        EXPECT_EQ(count_prefix(term->commands(), "724606") > 0, r.result != KD_RESULT_SUCCESS);
        drop();
    }
}

} // namespace
