// The operation engine with the test driver over a loopback TCP peer: how
// operations start, run, time out, are cancelled, lose their device, are
// closed or destroyed under way, and that every accepted entry gets exactly
// one callback, from the loop, and no refused one gets any.
#include "fw_fixture.h"
#include "load.h"

namespace kdtest {
namespace {

// One row of EngineCases::Table. The script decides how the machine behaves, the hook disturbs it
// from outside, and the last three fields are what run compares once the callback has arrived. An
// empty cleanups list is an expectation too: the machine must have seen no clean-up at all.
struct engine_case {
    const char *name;
    slot_script info;                                // the "device info" operation's script
    // When this is empty, run also skips settle and goes straight to waiting for the callback, so
    // a row without a hook needs a script that ends by itself, by finishing, failing or timing
    // out.
    std::function<void(FwTest &, KD_t *)> during;    // done while it runs (may be empty)
    KD_result_t result;                              // what the callback receives
    // Compared as text with what cb_rec::get returns, so a row that expects no entry writes
    // "<absent>" here and not a null pointer.
    const char *error;                               // its "error" ("<absent>" for none)
    std::vector<int> cleanups;                       // clean-up reasons the machine saw
};

// Adds one shared procedure to the fixture, so that each table row goes through the same steps:
// open, start, optional disturbance, callback, checks. The ASSERT macros inside run leave only run
// itself; the loop in Table still clears up after a failed row and goes on with the next.
class EngineCases : public FwTest {
public:
    void run(const engine_case &c)
    {
        KD_t *dev = make();
        ASSERT_NE(dev, nullptr);
        open(dev);
        // Set after the open and before the entry: KD_dev_info picks up the script when it starts
        // the operation, so a later change would come too late for this row.
        of(dev).slots[SLOT_INFO] = c.info;
        cb_rec rec;
        ASSERT_EQ(KD_dev_info(dev, cb_rec::cb, &rec), KD_RESULT_SUCCESS) << c.name;
        // Checked before the loop is turned again. A callback made from inside KD_dev_info would
        // reach the caller before it has even seen the return value.
        EXPECT_EQ(rec.calls, 0) << c.name << ": callback from inside the entry";
        // settle comes first so that the hook meets a machine that is already waiting. A cancel,
        // hang-up or incoming byte sent straight after the entry would test the start of the
        // operation instead of its running phase.
        if (c.during) {
            settle();
            c.during(*this, dev);
        }
        ASSERT_TRUE(run_until([&] { return rec.calls > 0; })) << c.name;
        // Keeps the loop turning after the first callback, so that a wrongly repeated one has time
        // to arrive. Without this the count below would be read the moment it became 1.
        pump(30);
        EXPECT_EQ(rec.calls, 1) << c.name;
        // Compares the names of the codes, not their numbers, so that a failing row prints
        // something readable.
        EXPECT_STREQ(KD_result_to_str(rec.result), KD_result_to_str(c.result)) << c.name;
        EXPECT_EQ(rec.get("error"), c.error) << c.name;
        // The whole list is compared, so a second clean-up or one with another reason fails the
        // row as surely as a missing one.
        EXPECT_EQ(of(dev).cleanups, c.cleanups) << c.name;
        EXPECT_EQ(KD_isop_running(dev), 0) << c.name;
    }
};

TEST_F(EngineCases, Table)
{
    replies["PING"] = "PONG";
    // The three timeout rows belong together. A driver result other than success is kept (DECLINE
    // stays DECLINE), while success turns into TIMEOUT. The text is handled apart from the code:
    // "timeout" is filled in where the driver left none, but "device busy" survives even though
    // its SUCCESS was replaced. The two delay rows show both ends of a delay: 60000 can finish in
    // time only because the byte "x" cuts it short, 10 simply runs out.
    const engine_case cases[] = {
        {"accepted without a machine", slot_script{}, nullptr, KD_RESULT_SUCCESS, "<absent>", {}},
        {"send and await the reply", script({send("PING"), await("PONG"), set_key("serialnum", "S1")}), nullptr,
         KD_RESULT_SUCCESS, "<absent>", {}},
        {"timeout keeps the driver's result", script({result(KD_RESULT_DECLINE), start_timeout(30), wait_forever()}),
         nullptr, KD_RESULT_DECLINE, "timeout", {SM_REASON_CANCEL}},
        {"timeout replaces success", script({start_timeout(30), wait_forever()}), nullptr, KD_RESULT_TIMEOUT,
         "timeout", {SM_REASON_CANCEL}},
        {"timeout keeps the driver's error text",
         script({result(KD_RESULT_SUCCESS, "device busy"), start_timeout(30), wait_forever()}), nullptr,
         KD_RESULT_TIMEOUT, "device busy", {SM_REASON_CANCEL}},
        {"cancel", script({wait_forever()}), [](FwTest &, KD_t *d) { EXPECT_EQ(KD_cancel(d), KD_RESULT_SUCCESS); },
         KD_RESULT_CANCEL, "Cancel", {SM_REASON_CANCEL}},
        {"device hangs up", script({wait_forever()}), [](FwTest &t, KD_t *) { t.peer_hangup(); },
         KD_RESULT_DEVICE_DISCONNECTED, "Device unexpectedly disconnected", {}},
        {"machine fails", script({result(KD_RESULT_BADREAD, "bad read"), fail()}), nullptr, KD_RESULT_BADREAD,
         "bad read", {SM_REASON_ERROR}},
        {"read ends a driver delay", script({delay(60000)}), [](FwTest &t, KD_t *) { t.peer_send("x"); },
         KD_RESULT_SUCCESS, "<absent>", {}},
        {"driver delay runs out", script({delay(10)}), nullptr, KD_RESULT_SUCCESS, "<absent>", {}},
    };
    // Rows share the fixture but no device or connection. Everything a row made is destroyed
    // before the next starts, so a late event of one row cannot be counted in another.
    for (const engine_case &c : cases) {
        run(c);
        for (KD_t *dev : devices)
            KD_destroy(dev, nullptr, nullptr);
        // Emptied together with the destruction above, otherwise the list would keep pointers to
        // freed devices. The peers list below is treated the same way.
        devices.clear();
        for (K_io_t *p : peers)
            K_io_destroy(p);
        peers.clear();
        // Gives the loop a chance to work off whatever the destroyed devices and peers left
        // queued, before the next row opens.
        pump(10);
    }
}

// A driver's own timer: its expiry runs the waiting machine through
// op_run_machine, which ends the operation as a read would; a machine that
// waits on after the run keeps the operation running.
struct own_timer_rig {
    // Owned by the test, which adds it to the loop and removes it again; the machine's state only
    // starts it.
    K_event_timer_t *timer = nullptr;
    KD_t *dev = nullptr;
    int fired = 0;      // expiries so far
    int runs = 0;       // runs of the waiting state
    int needed = 2;     // expiries after which the state goes on
};
// The way from the plain function own_timer_state to the rig on the test's stack, since a function
// pointer can capture nothing. It has to be set before the operation starts and is reset when the
// rig is about to go out of scope.
own_timer_rig *own_timer = nullptr;

// Decides by the number of expiries so far whether to wait again. With needed at 2: the first run
// sees 0 and starts the timer, the second sees 1 and starts it again, the third sees 2 and lets
// the machine go on. That makes three runs for two expiries.
int own_timer_state(void *, uint32_t *)
{
    ++own_timer->runs;
    if (own_timer->fired < own_timer->needed) {
        // The timer is one-shot, so each further wait has to start it again; returning SM_WAIT
        // without this would leave nothing to wake the machine.
        K_event_timer_start(own_timer->timer, 20);
        return SM_WAIT;
    }
    return SM_NEXT;
}

// Stands in for a driver's "device info" function: it puts a machine with a single state on the
// device and returns success, which accepts the operation. Once that state returns SM_NEXT there
// is no state left, and the operation ends with success.
int own_timer_slot(KD_t *dev)
{
    K_state_machine_t *sm = K_state_machine_create(0, "own timer", 0);
    K_state_machine_insert_state(sm, 1, 0, "waiting for the driver's timer", own_timer_state, nullptr, nullptr);
    dev->sm = sm;
    return KD_RESULT_SUCCESS;
}

// Here the machine is driven by something the engine does not know of. The timer's callback calls
// op_run_machine itself, and the operation must still end with exactly one callback.
TEST_F(FwTest, DriversOwnTimerRunsTheMachine)
{
    KD_t *dev = make();
    open(dev);
    own_timer_rig rig;
    rig.dev = dev;
    rig.timer = K_event_timer_add(
        loop,
        [](K_event_timer_t *, void *arg) {
            // The count goes up before the machine runs, because the state compares it with
            // needed. Counting afterwards would show the state one expiry too few, and it would
            // take a third expiry and a fourth run to finish.
            auto *r = static_cast<own_timer_rig *>(arg);
            ++r->fired;
            op_run_machine(r->dev);
        },
        &rig, K_EVENT_TIMER_ONESHOT);
    // Must be in place before KD_dev_info, as the state reads the rig through this pointer on its
    // first run.
    own_timer = &rig;
    // Replaces the function on this device directly, bypassing the scripts the other tests use.
    dev->slots.info = own_timer_slot;
    cb_rec rec;
    ASSERT_EQ(KD_dev_info(dev, cb_rec::cb, &rec), KD_RESULT_SUCCESS);
    ASSERT_TRUE(run_until([&] { return rec.calls > 0; }));
    // Runs on for longer than the interval of 20 the state arms the timer with, so an expiry too
    // many would show in the counts below.
    pump(60);
    EXPECT_EQ(rec.calls, 1);
    EXPECT_EQ(rec.result, KD_RESULT_SUCCESS);
    // The first run came from the start, each further one from an expiry.
    EXPECT_EQ(rig.fired, 2);
    EXPECT_EQ(rig.runs, 3);
    EXPECT_EQ(KD_isop_running(dev), 0);
    // With no machine left an expiry touches nothing.
    op_run_machine(dev);
    // A null device has to be tolerated as well, which spares a timer callback from checking
    // before it calls.
    op_run_machine(nullptr);
    pump(20);
    EXPECT_EQ(rec.calls, 1);
    // The timer's callback argument is the address of rig, a local variable, so the timer has to
    // leave the loop before the function returns.
    K_event_timer_remove(rig.timer);
    own_timer = nullptr;
}

// The driver must be able to tell a delay that ran its full time from one that incoming data cut
// short.
TEST_F(FwTest, DelayInterruptedByReadIsReported)
{
    KD_t *dev = make();
    open(dev);
    // The first delay is far too long to run out here and can end only through the byte sent
    // below; the second is left to expire. The recorded values are therefore 1 for interrupted,
    // then 0 for complete.
    of(dev).slots[SLOT_INFO] = script({delay(60000), delay(10)});
    cb_rec rec;
    ASSERT_EQ(KD_dev_info(dev, cb_rec::cb, &rec), KD_RESULT_SUCCESS);
    settle();
    // Makes sure the first delay is running before the byte is sent. A byte that came earlier
    // would not interrupt anything, and the test would prove nothing.
    ASSERT_EQ(dev->delay_running, 1u);
    peer_send("x");
    ASSERT_TRUE(run_until([&] { return rec.calls > 0; }));
    EXPECT_EQ(of(dev).delay_interrupted, (std::vector<int>{1, 0}));
}

// One record serves all five refused calls: not open, refused by the driver, another operation
// running, no device, no callback. Its count must still be 0 at the end, so the return code is the
// only answer a refused caller gets.
TEST_F(FwTest, RefusedEntriesGetNoCallback)
{
    KD_t *dev = make();
    cb_rec rec;
    EXPECT_EQ(KD_dev_info(dev, cb_rec::cb, &rec), KD_RESULT_NOTOPEN);
    open(dev);
    of(dev).slots[SLOT_INFO] = refusing(KD_RESULT_CANNOTRUN);
    EXPECT_EQ(KD_dev_info(dev, cb_rec::cb, &rec), KD_RESULT_CANNOTRUN);
    // An operation that does not end by itself keeps the device busy, so the next entry meets
    // OPRUNNING.
    of(dev).slots[SLOT_LOAS] = script({wait_forever()});
    cb_rec busy;
    ASSERT_EQ(KD_dev_loas(dev, cb_rec::cb, &busy), KD_RESULT_SUCCESS);
    EXPECT_EQ(KD_dev_info(dev, cb_rec::cb, &rec), KD_RESULT_OPRUNNING);
    EXPECT_EQ(KD_dev_info(nullptr, cb_rec::cb, &rec), KD_RESULT_INVALIDUSE);
    EXPECT_EQ(KD_dev_info(dev, nullptr, &rec), KD_RESULT_INVALIDUSE);
    pump(50);
    EXPECT_EQ(rec.calls, 0);
    // The waiting operation was accepted and has not ended. A callback here would mean that one of
    // the refused calls had disturbed it.
    EXPECT_EQ(busy.calls, 0);
}

// The second operation is started from within the first one's callback. It is accepted only if the
// engine has finished its bookkeeping for the first before it calls back; otherwise the nested
// entry would answer OPRUNNING.
TEST_F(FwTest, CallbackMayStartTheNextOperation)
{
    KD_t *dev = make();
    open(dev);
    cb_rec second;
    cb_rec first;
    // Starts as a value the entry is not expected to return, so a hook that did not run cannot
    // pass for an accepted call.
    KD_result_t nested = KD_RESULT_NONE;
    first.then = [&](KD_result_t) { nested = KD_dev_loas(dev, cb_rec::cb, &second); };
    ASSERT_EQ(KD_dev_info(dev, cb_rec::cb, &first), KD_RESULT_SUCCESS);
    ASSERT_TRUE(run_until([&] { return second.calls > 0; }));
    EXPECT_EQ(nested, KD_RESULT_SUCCESS);
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 1);
}

TEST_F(FwTest, DisconnectWhileIdleClosesWithoutCallback)
{
    KD_t *dev = make();
    open(dev);
    // Whatever the open recorded is dropped, so the list checked below holds only what the hang-up
    // causes.
    of(dev).op_done.clear();
    peer_hangup();
    // With no operation running there is no callback to wait for, so the driver's own notice that
    // things have ended serves as the sign that the hang-up was handled.
    ASSERT_TRUE(run_until([&] { return !of(dev).op_done.empty(); }));
    EXPECT_EQ(of(dev).op_done, (std::vector<int>{KD_OP_DONE_ENDED}));
    cb_rec rec;
    EXPECT_EQ(KD_dev_info(dev, cb_rec::cb, &rec), KD_RESULT_NOTOPEN);
    // It can be opened again.
    open(dev);
}

// A lost line has to do two things to a running payment: end it with one result, and leave the
// device closed so that the next entry is refused.
TEST_F(FwTest, DisconnectDuringOperationThenNotOpen)
{
    KD_t *dev = make();
    open(dev);
    of(dev).slots[SLOT_PAYMENT_START] = script({wait_forever()});
    cb_rec rec;
    ASSERT_EQ(KD_dev_payment_start(dev, KD_TXN_PURCHASE, 100, KD_IFACE_MSR, -1, cb_rec::cb, cb_rec::status, &rec),
              KD_RESULT_SUCCESS);
    settle();
    peer_hangup();
    ASSERT_TRUE(run_until([&] { return rec.calls > 0; }));
    EXPECT_EQ(rec.result, KD_RESULT_DEVICE_DISCONNECTED);
    // The script reports no status of its own, so the one entry comes from the end of the
    // operation. A caller that shows status messages gets its signal to clear them even when the
    // device has vanished.
    EXPECT_EQ(rec.statuses, (std::vector<int>{KD_STATUS_NONE}));
    cb_rec next;
    EXPECT_EQ(KD_dev_info(dev, cb_rec::cb, &next), KD_RESULT_NOTOPEN);
}

// The script reports two statuses and no more; the third entry, KD_STATUS_NONE, is added when the
// operation ends.
TEST_F(FwTest, StatusReportsEndWithNone)
{
    KD_t *dev = make();
    open(dev);
    of(dev).slots[SLOT_PAYMENT_BEGIN] = script({status(KD_STATUS_PIN), status(KD_STATUS_REMOVE_CARD)});
    of(dev).caps = KD_CAP_EMV;
    cb_rec rec;
    ASSERT_EQ(KD_dev_payment_begin(dev, KD_TXN_PURCHASE, 100, KD_IFACE_CONTACT, cb_rec::cb, cb_rec::status, &rec),
              KD_RESULT_SUCCESS);
    ASSERT_TRUE(run_until([&] { return rec.calls > 0; }));
    EXPECT_EQ(rec.statuses, (std::vector<int>{KD_STATUS_PIN, KD_STATUS_REMOVE_CARD, KD_STATUS_NONE}));
}

// Walks through the states in which there is nothing to cancel or the cancel must not happen.
// INVALIDUSE stands for no device, not open, idle and plain delay; CANNOTRUN is kept for a
// driver's close under way, which has a machine but may not be interrupted.
TEST_F(FwTest, CancelAnswers)
{
    KD_t *dev = make();
    EXPECT_EQ(KD_cancel(nullptr), KD_RESULT_INVALIDUSE);
    EXPECT_EQ(KD_cancel(dev), KD_RESULT_INVALIDUSE);
    open(dev);
    EXPECT_EQ(KD_cancel(dev), KD_RESULT_INVALIDUSE); // idle
    // A plain delay has no machine to cancel.
    cb_rec delay_rec;
    ASSERT_EQ(KD_dev_delay(dev, 30, cb_rec::cb, &delay_rec), KD_RESULT_SUCCESS);
    EXPECT_EQ(KD_cancel(dev), KD_RESULT_INVALIDUSE);
    // The refused cancel must not have touched the delay: it still runs to its end and reports
    // success, without a result dictionary.
    ASSERT_TRUE(run_until([&] { return delay_rec.calls > 0; }));
    EXPECT_EQ(delay_rec.result, KD_RESULT_SUCCESS);
    EXPECT_FALSE(delay_rec.had_dict);
    // During the driver's close machine: 3.
    replies["BYE"] = "OK";
    of(dev).slots[SLOT_CLOSE] = script({send("BYE"), await("OK")});
    cb_rec close_rec;
    ASSERT_EQ(KD_close(dev, cb_rec::cb, &close_rec), 1);
    // Waits until the driver's close machine is in place, since a cancel before that would get
    // another answer. The second condition stops the wait if the close finishes unexpectedly
    // early.
    ASSERT_TRUE(run_until([&] { return dev->sm != nullptr || close_rec.calls > 0; }));
    EXPECT_EQ(KD_cancel(dev), KD_RESULT_CANNOTRUN);
    ASSERT_TRUE(run_until([&] { return close_rec.calls > 0; }));
    EXPECT_EQ(close_rec.result, KD_RESULT_SUCCESS);
}

// KD_cancel queues the cancel of the running machine; the op timeout, ready
// in the same loop turn, ends the operation first, and its callback starts
// the next one. The cancel belongs to the machine it was asked for and must
// not cut the next operation short.
TEST_F(FwTest, CancelOvertakenByTheTimeoutLeavesTheNextOperationAlone)
{
    KD_t *dev = make();
    open(dev);
    replies["PING"] = "PONG";
    // 60000 is far beyond the test's own running time, so the timeout cannot strike by itself. The
    // test calls its handler by hand at the moment it wants.
    of(dev).slots[SLOT_REBOOT] = script({start_timeout(60000), wait_forever()});
    of(dev).slots[SLOT_INFO] = script({send("PING"), await("PONG"), set_key("who", "peer")});
    cb_rec info;
    cb_rec reboot;
    KD_result_t info_rc = KD_RESULT_NONE;
    size_t cleanups_before = 0;
    reboot.then = [&](KD_result_t) {
        // The timeout may clean up the rebooting machine before this callback runs. Taking the
        // count here leaves that out, so any growth afterwards belongs to the next operation.
        cleanups_before = of(dev).cleanups.size();
        info_rc = KD_dev_info(dev, cb_rec::cb, &info);
    };
    ASSERT_EQ(KD_dev_reboot(dev, cb_rec::cb, &reboot), KD_RESULT_SUCCESS);
    // The timeout handler is about to be called by hand, so first the script must have reached
    // start_timeout and the timer must really be running.
    ASSERT_TRUE(run_until([&] { return K_event_timer_get_status(dev->timeout_timer) != 0; }));
    // Both calls are made inside one turn of the loop. The cancel queued by KD_cancel cannot run
    // in between, which gives the order under test: cancel asked for, timeout handled, next
    // operation started, and the cancel task last.
    in_loop([&] {
        ASSERT_EQ(KD_cancel(dev), KD_RESULT_SUCCESS);
        // The expiry the loop had ready before the cancel task.
        op_timeout_fired(dev->timeout_timer, dev);
    });
    ASSERT_TRUE(run_until([&] { return info.calls > 0; }));
    pump(50);
    EXPECT_EQ(reboot.calls, 1);
    EXPECT_EQ(info_rc, KD_RESULT_SUCCESS);
    EXPECT_EQ(info.calls, 1);
    EXPECT_EQ(info.result, KD_RESULT_SUCCESS);
    EXPECT_EQ(info.get("who"), "peer");
    EXPECT_EQ(of(dev).cleanups.size(), cleanups_before); // the next machine was never cancelled
    EXPECT_EQ(KD_isop_running(dev), 0);
}

// KD_dev_delay runs no driver machine but follows the same entry rules as the other operations:
// null arguments, a closed device and a busy device are each refused, and none of the refusals
// leads to a callback.
TEST_F(FwTest, DelayRefusals)
{
    KD_t *dev = make();
    cb_rec rec;
    EXPECT_EQ(KD_dev_delay(nullptr, 5, cb_rec::cb, &rec), KD_RESULT_INVALIDUSE);
    EXPECT_EQ(KD_dev_delay(dev, 5, nullptr, &rec), KD_RESULT_INVALIDUSE);
    EXPECT_EQ(KD_dev_delay(dev, 5, cb_rec::cb, &rec), KD_RESULT_NOTOPEN);
    open(dev);
    of(dev).slots[SLOT_INFO] = script({wait_forever()});
    cb_rec busy;
    ASSERT_EQ(KD_dev_info(dev, cb_rec::cb, &busy), KD_RESULT_SUCCESS);
    EXPECT_EQ(KD_dev_delay(dev, 5, cb_rec::cb, &rec), KD_RESULT_OPRUNNING);
    pump(30);
    EXPECT_EQ(rec.calls, 0);
}

// ------------------------------------------------------------ open

TEST_F(FwTest, OpenRefusals)
{
    char msg[128];
    cb_rec rec;
    EXPECT_EQ(KD_open(nullptr, cb_rec::cb, &rec, msg, sizeof msg), KD_RESULT_INVALIDUSE);
    EXPECT_STREQ(msg, "Invalid use");
    // A type that is none or outside the known range gives no device at all, so there is nothing
    // to destroy afterwards.
    EXPECT_EQ(KD_create(loop, KD_CONN_IP, KD_DEV_NONE, "x", nullptr, 0), nullptr);
    EXPECT_EQ(KD_create(loop, KD_CONN_IP, static_cast<KD_dev_type_t>(6), "x", nullptr, 0), nullptr);

    struct {
        KD_dev_type_t type;
        KD_conn_type_t conn;
        const char *str;
        KD_result_t code;
        const char *msg;
        const char *logged; // the connection's own reason in the log
    } cases[] = {
        {KD_DEV_VERIFONE_VX, KD_CONN_IP, "127.0.0.1:9", KD_RESULT_DEVICECONNUNSUPPORTED,
         "Device does not support connection type", "Device connection create FAIL: Device does not support"},
        {KD_DEV_INGENICO_RBA, KD_CONN_NONE, "", KD_RESULT_DEVICECONNUNSUPPORTED,
         "Device does not support connection type", "KD OPEN"},
        {KD_DEV_INGENICO_RBA, KD_CONN_IP, "127.0.0.1:70000", KD_RESULT_GENERICFAIL,
         "Device failed to open connection: Failed to connect via IP: port out of range",
         "Failed to connect via IP: port out of range"},
        {KD_DEV_INGENICO_RBA, KD_CONN_IP, "127.0.0.1:0", KD_RESULT_GENERICFAIL,
         "Device failed to open connection: Failed to connect via IP: port out of range",
         "Failed to connect via IP: port out of range"},
        {KD_DEV_INGENICO_RBA, KD_CONN_IP, "127.0.0.1", KD_RESULT_GENERICFAIL,
         "Device failed to open connection: Failed to connect via IP: the connection is not host:port",
         "Device connection create FAIL: Failed to connect via IP: the connection is not host:port\n"},
        {KD_DEV_INGENICO_RBA, KD_CONN_IP, "::1:9000", KD_RESULT_GENERICFAIL,
         "Device failed to open connection: Failed to connect via IP: the connection is not host:port",
         "Device connection create FAIL: Failed to connect via IP: the connection is not host:port\n"},
        {KD_DEV_INGENICO_RBA, KD_CONN_SERIAL, "/nonexistent/tty", KD_RESULT_GENERICFAIL,
         "Device failed to open connection: Failed to connect via serial: ", "Failed to connect via serial: "},
    };
    for (const auto &c : cases) {
        KD_t *dev = KD_create(loop, c.conn, c.type, c.str, nullptr, 0);
        ASSERT_NE(dev, nullptr) << c.str;
        // Logging into the buffer has to be on before the open, because the lines looked for below
        // are written during that call.
        KD_dev_logging_enable_buffer(dev, 0x7F, 0, 0);
        cb_rec r;
        EXPECT_EQ(KD_open(dev, cb_rec::cb, &r, msg, sizeof msg), c.code) << c.str;
        // The system's own reason (an errno text) may follow the message.
        EXPECT_EQ(std::string(msg).rfind(c.msg, 0), 0u) << c.str << ": " << msg;
        const std::string log = take_log(dev);
        EXPECT_TRUE(has(log, c.logged)) << c.str << "\n" << log;
        EXPECT_TRUE(has(log, std::string("OP START RESULT (1): ") + KD_result_to_str(c.code))) << log;
        EXPECT_EQ(KD_isop_running(dev), 0);
        // Gives a stray callback time to arrive before the count is checked.
        pump(10);
        EXPECT_EQ(r.calls, 0) << c.str;
        // Made with KD_create and not through the fixture's make, so the loop destroys it here
        // itself.
        KD_destroy(dev, nullptr, nullptr);
    }
}

// The existing connection decides, not whether the open has finished: a second open is refused
// while the first is still under way as well as after it succeeded.
TEST_F(FwTest, OpenTwiceAndAlreadyOpen)
{
    KD_t *dev = make();
    char msg[128];
    cb_rec first;
    cb_rec second;
    ASSERT_EQ(KD_open(dev, cb_rec::cb, &first, msg, sizeof msg), KD_RESULT_SUCCESS);
    // The connection exists but the device is not open yet.
    EXPECT_EQ(KD_open(dev, cb_rec::cb, &second, msg, sizeof msg), KD_RESULT_ALREADYOPEN);
    EXPECT_STREQ(msg, "Device already connected");
    ASSERT_TRUE(run_until([&] { return first.calls > 0; }));
    // A buffer of 8 holds seven characters and the terminating zero, and "Device " with its blank
    // is exactly seven long.
    EXPECT_EQ(KD_open(dev, cb_rec::cb, &second, msg, 8), KD_RESULT_ALREADYOPEN);
    EXPECT_STREQ(msg, "Device "); // cut at the buffer size
    // A caller that does not want the message may pass no buffer; the refusal is the same.
    EXPECT_EQ(KD_open(dev, cb_rec::cb, &second, nullptr, 0), KD_RESULT_ALREADYOPEN);
    pump(20);
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 0);
}

// KD_open itself succeeds here, because the connection can be made. The failure comes later from
// the driver's machine and therefore reaches the caller through the callback.
TEST_F(FwTest, OpenMachineFailureDropsTheConnection)
{
    KD_t *dev = make();
    KD_dev_logging_enable_buffer(dev, 0x7F, 0, 0);
    of(dev).slots[SLOT_OPEN] = script({result(KD_RESULT_DEVICE_ERROR, "no answer"), fail()});
    cb_rec rec;
    ASSERT_EQ(KD_open(dev, cb_rec::cb, &rec, nullptr, 0), KD_RESULT_SUCCESS);
    ASSERT_TRUE(run_until([&] { return rec.calls > 0; }));
    EXPECT_EQ(rec.result, KD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(rec.get("error"), "no answer");
    // The connection is already gone by the time the callback has arrived. Were it kept, the next
    // open would be refused as already open.
    EXPECT_EQ(dev->io, nullptr);
    EXPECT_EQ(dev->is_open, 0u);
    const std::string log = take_log(dev);
    // These log lines follow the failure outwards: the machine's step ends with its result at (2),
    // and the same result is then passed on at (1).
    EXPECT_TRUE(has(log, "OP START (2): connected")) << log;
    EXPECT_TRUE(has(log, "KD OPEN: Device open FAIL")) << log;
    EXPECT_TRUE(has(log, "OP DONE RESULT (2): DEVICE_ERROR")) << log;
    EXPECT_TRUE(has(log, "OP DONE RESULT (1): DEVICE_ERROR")) << log;
    // Nothing is left running: it opens again.
    of(dev).slots.erase(SLOT_OPEN);
    open(dev);
}

// ------------------------------------------------------------ close and destroy

TEST_F(FwTest, CloseOfANeverOpenedDevice)
{
    KD_t *dev = make();
    KD_dev_logging_enable_buffer(dev, 0x7F, 0, 0);
    cb_rec rec;
    EXPECT_EQ(KD_close(dev, nullptr, nullptr), 0);
    EXPECT_EQ(KD_close(nullptr, cb_rec::cb, &rec), 0);
    ASSERT_EQ(KD_close(dev, cb_rec::cb, &rec), 1);
    EXPECT_EQ(rec.calls, 0);
    ASSERT_TRUE(run_until([&] { return rec.calls > 0; }));
    pump(20);
    EXPECT_EQ(rec.calls, 1);
    EXPECT_EQ(rec.result, KD_RESULT_SUCCESS);
    EXPECT_TRUE(has(take_log(dev), "CLOSE: Device is not open"));
}

// The driver says goodbye over the line and waits for the reply, so the connection must stay up
// until its close machine is done and can be dropped only then.
TEST_F(FwTest, CloseRunsTheDriversCloseThenDisconnects)
{
    KD_t *dev = make();
    open(dev);
    replies["BYE"] = "OK";
    of(dev).slots[SLOT_CLOSE] = script({send("BYE"), await("OK")});
    cb_rec rec;
    ASSERT_EQ(KD_close(dev, cb_rec::cb, &rec), 1);
    ASSERT_TRUE(run_until([&] { return rec.calls > 0; }));
    EXPECT_EQ(rec.result, KD_RESULT_SUCCESS);
    // A close reports just a code; no result dictionary comes with it.
    EXPECT_FALSE(rec.had_dict);
    EXPECT_EQ(dev->io, nullptr);
    EXPECT_EQ(KD_isop_running(dev), 0);
}

// A close while the open machine runs: the open's callback and its open
// completion step are dropped; the device is not left "running".
TEST_F(FwTest, CloseDuringOpenLeavesNothingRunning)
{
    KD_t *dev = make();
    // The open cannot finish by itself, so the close is sure to find it under way.
    of(dev).slots[SLOT_OPEN] = script({wait_forever()});
    cb_rec open_rec;
    ASSERT_EQ(KD_open(dev, cb_rec::cb, &open_rec, nullptr, 0), KD_RESULT_SUCCESS);
    // Waits until the connection is up and the driver's open machine is in place. This separates
    // the case from CloseBeforeTheConnectionCameUp, where the close comes first and is answered
    // differently.
    ASSERT_TRUE(run_until([&] { return dev->sm != nullptr; }));
    ASSERT_EQ(dev->cb_stack.size(), 2u); // caller + open completion
    cb_rec close_rec;
    ASSERT_EQ(KD_close(dev, cb_rec::cb, &close_rec), 1);
    ASSERT_TRUE(run_until([&] { return close_rec.calls > 0; }));
    pump(30);
    EXPECT_EQ(open_rec.calls, 0);
    EXPECT_EQ(close_rec.calls, 1);
    EXPECT_EQ(close_rec.result, KD_RESULT_SUCCESS);
    EXPECT_EQ(KD_isop_running(dev), 0);
    // An entry left behind here would be called by the next operation, with a pointer to a record
    // of this one.
    EXPECT_TRUE(dev->cb_stack.empty());
    // Without removing the script the open below would wait forever like the first one.
    of(dev).slots.erase(SLOT_OPEN);
    open(dev);
}

// The payment's own callback is dropped and the caller hears only of the close. The log line
// checked below is the one trace that the payment was cut off.
TEST_F(FwTest, CloseDuringOperation)
{
    KD_t *dev = make();
    open(dev);
    KD_dev_logging_enable_buffer(dev, 0x7F, 0, 0);
    of(dev).slots[SLOT_PAYMENT_START] = script({start_timeout(60000), wait_forever()});
    cb_rec pay;
    ASSERT_EQ(KD_dev_payment_start(dev, KD_TXN_PURCHASE, 500, KD_IFACE_MSR, 1000, cb_rec::cb, nullptr, &pay),
              KD_RESULT_SUCCESS);
    settle();
    cb_rec close_rec;
    ASSERT_EQ(KD_close(dev, cb_rec::cb, &close_rec), 1);
    ASSERT_TRUE(run_until([&] { return close_rec.calls > 0; }));
    pump(50);
    EXPECT_EQ(pay.calls, 0);
    EXPECT_EQ(close_rec.calls, 1);
    // A timeout timer left running by the payment could strike in a later operation, so the close
    // has to have stopped it.
    EXPECT_EQ(K_event_timer_get_status(dev->timeout_timer), 0);
    EXPECT_TRUE(has(take_log(dev), "CLOSE OR DESTORY CALLED WHILE OP RUNNING! OP CALLBACK WILL NOT BE CALLED!"));
    open(dev);
}

// No loop turn lies between the open and the close, so there is not yet a driver machine to end.
TEST_F(FwTest, CloseBeforeTheConnectionCameUp)
{
    // The caller closes while the open still waits for its connection: the
    // close reports the aborted operation.
    KD_t *dev = make(KD_CONN_IP, "127.0.0.1:" + std::to_string(port));
    of(dev).slots[SLOT_OPEN] = script({wait_forever()});
    cb_rec open_rec;
    ASSERT_EQ(KD_open(dev, cb_rec::cb, &open_rec, nullptr, 0), KD_RESULT_SUCCESS);
    cb_rec close_rec;
    ASSERT_EQ(KD_close(dev, cb_rec::cb, &close_rec), 1); // before the connection came up
    ASSERT_TRUE(run_until([&] { return close_rec.calls > 0; }));
    pump(30);
    EXPECT_EQ(open_rec.calls, 0);
    // Unlike a close that finds the open machine running, this one answers CANCEL with the text
    // "closing", so a caller must not expect success from each close it makes.
    EXPECT_EQ(close_rec.result, KD_RESULT_CANCEL);
    EXPECT_EQ(close_rec.get("error"), "closing");
    EXPECT_EQ(KD_isop_running(dev), 0);
}

// A second close is accepted and not refused as busy. It is answered after the first, both with
// success, and each callback comes once.
TEST_F(FwTest, CloseWhileClosingWaitsItsTurn)
{
    KD_t *dev = make();
    open(dev);
    replies["BYE"] = "OK";
    of(dev).slots[SLOT_CLOSE] = script({send("BYE"), await("OK")});
    std::vector<int> order;
    cb_rec first;
    cb_rec second;
    first.then = [&](KD_result_t) { order.push_back(1); };
    second.then = [&](KD_result_t) { order.push_back(2); };
    ASSERT_EQ(KD_close(dev, cb_rec::cb, &first), 1);
    // Makes sure the first close has its machine running, so that the second really arrives in the
    // middle of it.
    ASSERT_TRUE(run_until([&] { return dev->sm != nullptr; }));
    ASSERT_EQ(KD_close(dev, cb_rec::cb, &second), 1);
    ASSERT_TRUE(run_until([&] { return second.calls > 0; }));
    pump(30);
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 1);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(first.result, KD_RESULT_SUCCESS);
    EXPECT_EQ(second.result, KD_RESULT_SUCCESS);
    EXPECT_EQ(KD_isop_running(dev), 0);
}

// The line drops (or fails) after KD_close queued its close task but before
// that task ran: the io event ends the close. The queued task must then do
// nothing: no driver close on a closed device, and nothing done to an open
// that the close's callback started meanwhile.
TEST_F(FwTest, CloseOvertakenByTheLineDropping)
{
    // Both ways to lose the line are tried, as each arrives as an event of its own.
    const struct {
        const char *name;
        int event;
    } cases[] = {
        {"disconnected", K_IO_EVENT_DISCONNECTED},
        {"error", K_IO_EVENT_ERROR},
    };
    for (const auto &c : cases) {
        KD_t *dev = make();
        open(dev);
        // This close cannot end by itself and leaves a trace at the peer. If the overtaken task
        // still started it, the test would see "BYE" arrive or the reopened device kept busy.
        of(dev).slots[SLOT_CLOSE] = script({send("BYE"), wait_forever()});
        // Forgets the driver calls made by the open, so that the count of "close" below covers
        // this round alone.
        of(dev).calls.clear();
        cb_rec reopened;
        cb_rec closed;
        KD_result_t reopen_rc = KD_RESULT_NONE;
        // Reopening from within the close's callback puts a fresh connection on the same device
        // before the old close task gets its turn, which is the moment when that task could do
        // harm.
        closed.then = [&](KD_result_t) { reopen_rc = KD_open(dev, cb_rec::cb, &reopened, nullptr, 0); };
        // In one loop turn the close queues its task and the line event is delivered directly, so
        // the event is certain to come first.
        in_loop([&] {
            ASSERT_EQ(KD_close(dev, cb_rec::cb, &closed), 1);
            // The event the loop had ready before the close task: delivered
            // as the loop delivers it.
            dev_io_event(dev->io, c.event, dev);
        });
        ASSERT_TRUE(run_until([&] { return reopened.calls > 0; })) << c.name;
        // Waits on, so that the overtaken close task has had its turn before the state of the
        // device is examined.
        pump(50);
        EXPECT_EQ(closed.calls, 1) << c.name;
        EXPECT_EQ(reopen_rc, KD_RESULT_SUCCESS) << c.name;
        EXPECT_EQ(reopened.calls, 1) << c.name;
        EXPECT_EQ(reopened.result, KD_RESULT_SUCCESS) << c.name;
        EXPECT_EQ(std::count(of(dev).calls.begin(), of(dev).calls.end(), "close"), 0) << c.name;
        EXPECT_EQ(dev->is_open, 1u) << c.name;
        EXPECT_NE(dev->io, nullptr) << c.name;
        EXPECT_EQ(KD_isop_running(dev), 0) << c.name;
        EXPECT_EQ(peer_rx.find("BYE"), std::string::npos) << c.name;
        KD_destroy(dev, nullptr, nullptr);
        // Takes the device off the fixture's list, as it has just been destroyed and must not be
        // destroyed a second time.
        forget(dev);
        for (K_io_t *p : peers)
            K_io_destroy(p);
        peers.clear();
        // Bytes received in this round must not count in the search for "BYE" in the next.
        peer_rx.clear();
        pump(10);
    }
}

// A destroy in the middle of an operation drops that operation's callback and answers with its
// own, once the loop gets to it.
TEST_F(FwTest, DestroyWithCallbackDuringOperation)
{
    KD_t *dev = make();
    open(dev);
    of(dev).slots[SLOT_INFO] = script({wait_forever()});
    cb_rec info;
    ASSERT_EQ(KD_dev_info(dev, cb_rec::cb, &info), KD_RESULT_SUCCESS);
    settle();
    cb_rec destroyed;
    int rc = 0;
    // Called from inside the loop, because a destroy outside a running loop frees the device at
    // once and does not call back, as DestroyOfAnIdleDevice shows.
    in_loop([&] { rc = KD_destroy(dev, cb_rec::cb, &destroyed); });
    ASSERT_EQ(rc, 1);
    forget(dev);
    ASSERT_TRUE(run_until([&] { return destroyed.calls > 0; }));
    pump(50);
    EXPECT_EQ(info.calls, 0);
    EXPECT_EQ(destroyed.calls, 1);
    EXPECT_EQ(destroyed.result, KD_RESULT_SUCCESS);
}

TEST_F(FwTest, DestroyWithQueuedWorkRunsNothingAfterwards)
{
    // Destroyed right after entries queued their tasks (machine start,
    // finish) and a timer runs: nothing of it may touch the freed device.
    for (int round = 0; round < 3; ++round) {
        KD_t *dev = make();
        open(dev);
        // Round 0 has no machine, so the finish is what is pending; round 1 starts a short timeout
        // of 5; round 2 waits and gets a cancel queued on top. Each leaves a different kind of
        // work behind when the device goes.
        of(dev).slots[SLOT_INFO] = round == 0 ? slot_script{} : round == 1 ? script({start_timeout(5), wait_forever()}) : script({wait_forever()});
        cb_rec rec;
        ASSERT_EQ(KD_dev_info(dev, cb_rec::cb, &rec), KD_RESULT_SUCCESS);
        // The cancel needs a running machine, hence the settle first. The other rounds destroy the
        // device without turning the loop, so their start is still queued.
        if (round == 2) {
            settle();
            EXPECT_EQ(KD_cancel(dev), KD_RESULT_SUCCESS);
        }
        KD_destroy(dev, nullptr, nullptr);
        forget(dev);
        // Longer than the timeout of round 1, so a timer that outlived its device would strike
        // while the loop is being watched.
        pump(40);
        EXPECT_EQ(rec.calls, 0);
    }
}

// The engine must not touch the device after the callback returns, since the callback may have
// freed it.
TEST_F(FwTest, DestroyFromInsideTheCallback)
{
    KD_t *dev = make();
    open(dev);
    of(dev).slots[SLOT_INFO] = script({set_key("a", "b")});
    cb_rec rec;
    rec.then = [&](KD_result_t) { KD_destroy(dev, nullptr, nullptr); };
    ASSERT_EQ(KD_dev_info(dev, cb_rec::cb, &rec), KD_RESULT_SUCCESS);
    // Done before the loop runs, because the device is destroyed during the wait below and the
    // fixture must not destroy it again.
    forget(dev);
    ASSERT_TRUE(run_until([&] { return rec.calls > 0; }));
    pump(30);
    EXPECT_EQ(rec.calls, 1);
    // Read after the device has gone: the record still has the answer it received.
    EXPECT_EQ(rec.get("a"), "b");
}

// A running close differs from other operations here. Their callbacks are dropped by a destroy,
// but the caller of the close is still told, with success, even though the destroy itself asked
// for no callback.
TEST_F(FwTest, DestroyWithoutCallbackDuringCloseStillAnswersTheClose)
{
    KD_t *dev = make();
    open(dev);
    of(dev).slots[SLOT_CLOSE] = script({wait_forever()});
    cb_rec close_rec;
    ASSERT_EQ(KD_close(dev, cb_rec::cb, &close_rec), 1);
    ASSERT_TRUE(run_until([&] { return dev->sm != nullptr; }));
    KD_destroy(dev, nullptr, nullptr);
    forget(dev);
    ASSERT_TRUE(run_until([&] { return close_rec.calls > 0; }));
    pump(20);
    EXPECT_EQ(close_rec.calls, 1);
    EXPECT_EQ(close_rec.result, KD_RESULT_SUCCESS);
}

TEST_F(FwTest, DestroyOfAnIdleDevice)
{
    KD_t *dev = make();
    open(dev);
    cb_rec rec;
    int rc = 0;
    in_loop([&] { rc = KD_destroy(dev, cb_rec::cb, &rec); });
    ASSERT_EQ(rc, 1);
    forget(dev);
    // Even with nothing to wind down the callback does not come from inside KD_destroy, so the
    // caller's code after the call runs first.
    EXPECT_EQ(rec.calls, 0);
    ASSERT_TRUE(run_until([&] { return rec.calls > 0; }));
    EXPECT_EQ(rec.result, KD_RESULT_SUCCESS);
    EXPECT_EQ(KD_destroy(nullptr, nullptr, nullptr), 0);
    // Outside a running loop there is no one to call back: freed at once.
    KD_t *other = make();
    forget(other);
    cb_rec later;
    // The return value is 1 here too, although no callback follows. Outside the loop it therefore
    // cannot be taken as a promise of one.
    EXPECT_EQ(KD_destroy(other, cb_rec::cb, &later), 1);
    pump(20);
    EXPECT_EQ(later.calls, 0);
}

// ------------------------------------------------------------ reboot hook

TEST_F(FwTest, FailedMachineAfterRebootRequest)
{
    KD_t *dev = make();
    open(dev);
    KD_dev_logging_enable_buffer(dev, 0x7F, 0, 0);
    of(dev).slots[SLOT_LOAD] = script({reboot(), result(KD_RESULT_DEVICE_ERROR, "load failed"), fail()});
    cb_rec rec;
    ASSERT_EQ(KD_dev_load(dev, 1, cb_rec::cb, &rec), KD_RESULT_SUCCESS);
    ASSERT_TRUE(run_until([&] { return rec.calls > 0; }));
    EXPECT_EQ(rec.result, KD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(rec.get("error"), "load failed");
    EXPECT_TRUE(has(take_log(dev), "Device will NOT auto reboot as expected"));
    // Nothing of the announced reboot may remain: neither flag, nor the hook for reopening. The
    // device itself stays open, as its line was not lost.
    EXPECT_EQ(dev->rebooting, 0u);
    EXPECT_EQ(dev->expect_reboot, 0u);
    EXPECT_EQ(dev->slots.reboot_reopen, nullptr);
    EXPECT_TRUE(dev->is_open);
}

// ------------------------------------------------------------ op parameters

int destroyed_values = 0;
// Destructor handed over with the pointer parameters. It counts and really frees, so a value
// destroyed twice or not at all shows up in the count or in a memory checker.
void count_destroy(void *value)
{
    ++destroyed_values;
    delete static_cast<int *>(value);
}

// Parameters are kept by number and remember their type. Reading with the wrong type, a missing
// number or no device gives the caller's fallback and not an error.
TEST_F(FwTest, OpParametersByTypeWithFallbacksAndOwnership)
{
    KD_t *dev = make();
    EXPECT_FALSE(op_param_flag(dev, 1));
    EXPECT_EQ(op_param_u64(dev, 1, 77), 77u);
    EXPECT_EQ(op_param_i64(dev, 1, -5), -5);
    EXPECT_EQ(op_param_str(dev, 1), nullptr);
    EXPECT_FALSE(op_param_has(dev, 1));

    op_param_set_flag(dev, 1, true);
    // Needs 40 bits, so storing it in 32 would be noticed.
    op_param_set_u64(dev, 2, 0xFFFFFFFFFFull);
    op_param_set_i64(dev, 3, -42);
    // The explicit length of 7 carries the view past the zero in the middle of the literal, and
    // substr then takes the first three characters, "abc".
    op_param_set_str(dev, 4, std::string_view("abc\0def", 7).substr(0, 3));
    EXPECT_TRUE(op_param_flag(dev, 1));
    EXPECT_EQ(op_param_u64(dev, 2), 0xFFFFFFFFFFull);
    EXPECT_EQ(op_param_i64(dev, 3), -42);
    EXPECT_STREQ(op_param_str(dev, 4), "abc");
    // A value of another type reads as the fallback.
    EXPECT_EQ(op_param_str(dev, 2), nullptr);
    EXPECT_EQ(op_param_u64(dev, 4, 9), 9u);
    op_param_set_flag(dev, 1, false);
    EXPECT_FALSE(op_param_flag(dev, 1));
    // Setting a flag to false stores it rather than removing it, so op_param_has tells "set to
    // false" from "not set".
    EXPECT_TRUE(op_param_has(dev, 1));

    // Pointers: destroyed when replaced, removed, or never stored.
    destroyed_values = 0;
    op_param_set_ptr(dev, 5, new int(1), count_destroy);
    EXPECT_EQ(*static_cast<int *>(op_param_ptr(dev, 5)), 1);
    // Storing under a number in use destroys the old value first: int 1 goes, int 2 stays, and the
    // count is 1.
    op_param_set_ptr(dev, 5, new int(2), count_destroy);
    EXPECT_EQ(destroyed_values, 1);
    op_param_remove(dev, 5);
    EXPECT_EQ(destroyed_values, 2);
    EXPECT_EQ(op_param_ptr(dev, 5), nullptr);
    // The setter takes ownership even when it has no device to store into. The value is destroyed
    // at once, so the caller must not free it or use it afterwards.
    op_param_set_ptr(nullptr, 5, new int(3), count_destroy);
    EXPECT_EQ(destroyed_values, 3);
    op_param_set_ptr(dev, 6, new int(4), count_destroy);
    op_param_remove(dev, 6);
    // The second removal finds nothing and must not call the destructor again; the count goes from
    // 3 to 4 and not to 5.
    op_param_remove(dev, 6);
    EXPECT_EQ(destroyed_values, 4);

    // No device: fallbacks, nothing written.
    op_param_set_u64(nullptr, 2, 1);
    op_param_remove(nullptr, 2);
    EXPECT_EQ(op_param_u64(nullptr, 2, 8), 8u);
    EXPECT_FALSE(op_param_has(nullptr, 2));
}

// ------------------------------------------------------------ the drivers' frames

// What a driver's failure leaves: the code, and the "error" text or none.
struct failure_case {
    const char *name;
    unsigned flags;
    const char *fmt;
    const char *arg;
    KD_result_t want_result;
    const char *want_error; // nullptr: no "error" entry
};

// The flags decide what a failure leaves on the device. An empty text is stored as an empty
// "error" unless KD_ERROR_SKIP_EMPTY is given, and KD_ERROR_QUIET leaves even the result code as
// it was.
TEST_F(FwTest, DriverFailuresByFlags)
{
    const failure_case cases[] = {
        {"text stored", 0, "%s failed", "open", KD_RESULT_DEVICE_ERROR, "open failed"},
        {"empty text stored", 0, "%s", "", KD_RESULT_DEVICE_ERROR, ""},
        {"empty text skipped", KD_ERROR_SKIP_EMPTY, "%s", "", KD_RESULT_DEVICE_ERROR, nullptr},
        {"text kept when skipping empties", KD_ERROR_SKIP_EMPTY, "%s", "bad", KD_RESULT_DEVICE_ERROR, "bad"},
        {"no format: code alone", 0, nullptr, nullptr, KD_RESULT_DEVICE_ERROR, nullptr},
        {"quiet: nothing recorded", KD_ERROR_QUIET, "%s", "cancel refused", KD_RESULT_SUCCESS, nullptr},
    };
    KD_t *dev = make();
    for (const failure_case &c : cases) {
        SCOPED_TRACE(c.name);
        // One device serves all rows, so code and dictionary are reset each time. An "error" left
        // by the row before would otherwise satisfy or spoil the next one. The pointer is cleared
        // as well, because the dictionary it named is freed.
        dev->result = KD_RESULT_SUCCESS;
        K_hash_dict_destroy(dev->result_dict);
        dev->result_dict = nullptr;
        // op_fail is op_set_error with the state's return value added: it gives SM_ERROR in every
        // row with a format, the quiet one included, so quiet hides the record but not the
        // failure. The row without a format uses op_set_error directly.
        if (c.fmt)
            EXPECT_EQ(op_fail(dev, "T", c.flags, KD_RESULT_DEVICE_ERROR, c.fmt, c.arg), SM_ERROR);
        else
            op_set_error(dev, "T", c.flags, KD_RESULT_DEVICE_ERROR, nullptr);
        EXPECT_EQ(dev->result, c.want_result);
        const char *error = op_result_get(dev, "error");
        if (c.want_error)
            EXPECT_STREQ(error, c.want_error);
        else
            EXPECT_EQ(error, nullptr);
    }
    // Both functions must tolerate a missing device; op_fail still returns SM_ERROR, so a state
    // can return its value unchecked.
    op_set_error(nullptr, "T", 0, KD_RESULT_DEVICE_ERROR, "%s", "no device");
    EXPECT_EQ(op_fail(nullptr, "T", 0, KD_RESULT_DEVICE_ERROR, "%s", "no device"), SM_ERROR);
}

// Fails and records why, in contrast to frame_test_fail_silently, which returns the bare SM_ERROR.
// GuardedMachineNeverFailsAsSuccess needs both to show when the guard adds something of its own.
int frame_test_fail(void *data, uint32_t *)
{
    return op_fail(static_cast<KD_t *>(data), "T", 0, KD_RESULT_BADREAD, "%s", "bad read");
}
int frame_test_fail_silently(void *, uint32_t *)
{
    return SM_ERROR;
}
int frame_test_done(void *, uint32_t *)
{
    return SM_DONE;
}
// Sees the status the machine is about to end with and hands it to op_guard_status, which supplies
// a code and a text if a failure has recorded none.
int frame_test_guard(void *data, int status, uint32_t *)
{
    return op_guard_status(static_cast<KD_t *>(data), status, "T", 0);
}

// Runs the guarded one-state machine of handler as an operation's machine
// would run: SM_DONE or SM_ERROR.
int run_guarded(KD_t *dev, K_state_handler_t handler)
{
    // Remembered so that the checks below can show that the install put a new machine on the
    // device and did not keep the old one.
    K_state_machine_t *before = dev->sm;
    EXPECT_EQ(op_install(dev, frame_test_guard, kd_sm_build("Frame test", {kd_sm_st(1, "Only state", handler)}, 0)),
              KD_RESULT_SUCCESS);
    EXPECT_NE(dev->sm, nullptr);
    EXPECT_NE(dev->sm, before);
    // The guard must not hide the machine's description, since the default error text is built
    // from it: "Frame test" gives "Frame test failed".
    EXPECT_STREQ(K_state_machine_descr(dev->sm), "Frame test");
    int rc = SM_WAIT;
    // The limit of ten turns a machine that keeps waiting into a failed comparison with SM_WAIT,
    // where an open loop would hang the test.
    for (int i = 0; i < 10 && rc != SM_DONE && rc != SM_ERROR; ++i)
        rc = K_state_machine_run(dev->sm, dev);
    return rc;
}

// The rule behind the guard: a machine that ends in SM_ERROR must not leave SUCCESS as the result,
// or the caller would take a failed operation for a good one.
TEST_F(FwTest, GuardedMachineNeverFailsAsSuccess)
{
    KD_t *dev = make();
    // A failure without a code of its own: DEVICE_ERROR, named after the machine.
    dev->result = KD_RESULT_SUCCESS;
    EXPECT_EQ(run_guarded(dev, frame_test_fail_silently), SM_ERROR);
    EXPECT_EQ(dev->result, KD_RESULT_DEVICE_ERROR);
    EXPECT_STREQ(op_result_get(dev, "error"), "Frame test failed");
    // A failure that recorded its code keeps it and its text.
    dev->result = KD_RESULT_SUCCESS;
    // Removes the text of the run before, so that "bad read" can only come from this one. The same
    // is done ahead of the run that succeeds.
    op_result_remove(dev, "error");
    EXPECT_EQ(run_guarded(dev, frame_test_fail), SM_ERROR);
    EXPECT_EQ(dev->result, KD_RESULT_BADREAD);
    EXPECT_STREQ(op_result_get(dev, "error"), "bad read");
    // Done stays done.
    dev->result = KD_RESULT_SUCCESS;
    op_result_remove(dev, "error");
    EXPECT_EQ(run_guarded(dev, frame_test_done), SM_DONE);
    EXPECT_EQ(dev->result, KD_RESULT_SUCCESS);
    EXPECT_EQ(op_result_get(dev, "error"), nullptr);

    // Nothing to install, or no guard: refused, the machine there left alone.
    K_state_machine_t *there = dev->sm;
    EXPECT_EQ(op_guarded(nullptr, frame_test_guard), nullptr);
    // Refusals leave dev->sm untouched, so a driver whose build failed can return this code
    // without losing the machine that was there.
    EXPECT_EQ(op_install(dev, frame_test_guard, nullptr), KD_RESULT_GENERICFAIL);
    EXPECT_EQ(op_install(dev, nullptr, kd_sm_build("Frame test", {kd_sm_st(1, "Only state", frame_test_done)}, 0)),
              KD_RESULT_GENERICFAIL);
    EXPECT_EQ(dev->sm, there);
    // Taken down by hand, and the pointer cleared so that the device does not hold on to a freed
    // machine.
    K_state_machine_destroy(dev->sm);
    dev->sm = nullptr;
}

// Answers an operation from stored data. The copy matters because a result dictionary goes with
// the operation, while the stored one must remain for the next.
TEST_F(FwTest, AnswerCopyIsACopy)
{
    KD_t *dev = make();
    K_hash_dict_t *info = K_hash_dict_create(0);
    K_hash_dict_insert(info, "serialnum", "123");
    dev->result = KD_RESULT_NONE;
    EXPECT_EQ(op_answer_copy(dev, info), KD_RESULT_SUCCESS);
    EXPECT_EQ(dev->result, KD_RESULT_SUCCESS);
    ASSERT_NE(dev->result_dict, info);
    EXPECT_STREQ(op_result_get(dev, "serialnum"), "123");
    // Changing the source after the copy shows that the values are separate too, and not just the
    // two dictionaries.
    K_hash_dict_insert(info, "serialnum", "456");
    EXPECT_STREQ(op_result_get(dev, "serialnum"), "123");
    // With nothing stored the answer still succeeds, but the "123" of the answer before must be
    // gone and not be given out again.
    EXPECT_EQ(op_answer_copy(dev, nullptr), KD_RESULT_SUCCESS);
    EXPECT_EQ(op_result_get(dev, "serialnum"), nullptr);
    // The source still belongs to the caller, since op_answer_copy took only a copy.
    K_hash_dict_destroy(info);
}

// ------------------------------------------------------------ accessors

TEST_F(FwTest, Accessors)
{
    KD_t *dev = make();
    EXPECT_EQ(KD_dev_set_default_language(nullptr, KD_LANG_FR), KD_RESULT_INVALIDUSE);
    EXPECT_EQ(KD_dev_set_default_language(dev, KD_LANG_FR), KD_RESULT_SUCCESS);
    EXPECT_EQ(KD_dev_set_current_language(dev, KD_LANG_ES), KD_RESULT_SUCCESS);
    // The current language wins over the default: message 12 is "SI" in Spanish although French is
    // the default. The open then puts the default back in force, which turns it into "OUI".
    EXPECT_STREQ(KD_msg_to_string_dev(dev, 12), "SI");
    open(dev); // the open takes the default language
    EXPECT_STREQ(KD_msg_to_string_dev(dev, 12), "OUI");
    EXPECT_EQ(KD_dev_update_pole(dev, "HELLO"), 42);
    EXPECT_EQ(KD_dev_update_pole(nullptr, "HELLO"), KD_RESULT_INVALIDUSE);
    of(dev).caps = 0x1234;
    EXPECT_EQ(KD_dev_capabilities(dev), 0x1234u);
    EXPECT_EQ(KD_dev_capabilities(nullptr), 0u);
    EXPECT_EQ(KD_dev_needs_reboot(dev), 0);
    dev->needs_reboot = 1;
    EXPECT_EQ(KD_dev_needs_reboot(dev), 1);
    EXPECT_EQ(KD_isop_running(nullptr), 0);
    EXPECT_EQ(KD_supported_conns(KD_DEV_INGENICO_RBA), 31u);
    EXPECT_EQ(KD_supported_conns(KD_DEV_IDTECH_AUGUSTA), 1u);
    EXPECT_EQ(KD_supported_conns(static_cast<KD_dev_type_t>(9)), 0u);

    // The load configuration: a copy at creation, replace or merge later.
    KD_load_t *load = KD_load_create();
    KD_load_set_configfield(load, KD_CONFIGFIELD_TIP_PERCENTS, "10|15");
    EXPECT_EQ(KD_dev_get_ld(dev), nullptr);
    KD_dev_set_ld(dev, load, 1);
    ASSERT_NE(KD_dev_get_ld(dev), nullptr);
    // The device holds a copy of its own, so the caller may go on using or destroy the one it
    // passed in.
    EXPECT_NE(KD_dev_get_ld(dev), load);
    EXPECT_STREQ(load_get_configfield(KD_dev_get_ld(dev), KD_CONFIGFIELD_TIP_PERCENTS), "10|15");
    KD_t *other = KD_create(loop, KD_CONN_IP, KD_DEV_INGENICO_RBA, addr.c_str(), load, 0);
    // Destroyed before the second device is read, so the value found there cannot come from the
    // caller's object.
    KD_load_destroy(load);
    ASSERT_NE(other, nullptr);
    EXPECT_STREQ(load_get_configfield(KD_dev_get_ld(other), KD_CONFIGFIELD_TIP_PERCENTS), "10|15");
    // Replacing with nothing removes the configuration altogether.
    KD_dev_set_ld(other, nullptr, 0);
    EXPECT_EQ(KD_dev_get_ld(other), nullptr);
    KD_destroy(other, nullptr, nullptr);
}

// A device type can be known, with its reconnect and serial settings, and have no driver
// functions. It can then still be opened, and its operations answer FUNCNOTSUPPORTED.
TEST_F(FwTest, RegisteredTypesWithoutDriversAnswerFuncNotSupported)
{
    // Takes the test driver away so that this type behaves like the others in the table. It is put
    // back at the end.
    uninstall(KD_DEV_INGENICO_RBA);
    struct {
        KD_dev_type_t type;
        uint64_t reconnect_interval, reconnect_max;
        uint32_t baud;
    } cases[] = {
        {KD_DEV_INGENICO_RBA, 100, 1, 0},
        {KD_DEV_VERIFONE_VX, 1000, 60, 115200},
        {KD_DEV_IDTECH_SPECTRUM_PRO, 1000, 60, 115200},
        {KD_DEV_IDTECH_AUGUSTA, 1000, 60, 0},
    };
    for (const auto &c : cases) {
        KD_t *dev = KD_create(loop, KD_CONN_IP, c.type, addr.c_str(), nullptr, 0);
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(dev->reconnect_interval, c.reconnect_interval);
        EXPECT_EQ(dev->reconnect_max, c.reconnect_max);
        EXPECT_EQ(dev->serial_baud, c.baud);
        EXPECT_EQ(dev->framing_kind, kd_dev_type_info(c.type)->framing_kind);
        // Open it by hand over the peer (IP is not among these types' connections).
        dev->conn_type = KD_CONN_IP;
        // From here the test does by hand what KD_open does for a supported connection: make the
        // connection, attach it to the device, mark an operation as running and push the caller's
        // callback. The open then completes when the connection comes up.
        K_io_t *io = nullptr;
        ASSERT_EQ(K_io_net_client_create(&io, nullptr, "127.0.0.1", static_cast<uint32_t>(port), K_NET_IPV4), K_OK);
        ASSERT_EQ(conn_attach(dev, io), 1);
        dev->op_running = 1;
        cb_rec open_rec;
        // Pushed before the loop turns again, because the connection coming up looks for the
        // callback to answer.
        op_push(dev, cb_rec::cb, &open_rec, KD_CB_CALLER);
        ASSERT_TRUE(run_until([&] { return open_rec.calls > 0; }));
        EXPECT_EQ(open_rec.result, KD_RESULT_SUCCESS);
        cb_rec rec;
        EXPECT_EQ(KD_dev_info(dev, cb_rec::cb, &rec), KD_RESULT_FUNCNOTSUPPORTED);
        EXPECT_EQ(KD_dev_update_pole(dev, "x"), KD_RESULT_FUNCNOTSUPPORTED);
        KD_destroy(dev, nullptr, nullptr);
    }
    install(KD_DEV_INGENICO_RBA);
}

} // namespace
} // namespace kdtest

// The drivers' machine builder: states run in order through a sub-machine,
// and a state with nothing to run, or a clean-up that cannot be made, fails
// the whole build.
namespace {
// The data pointer given to the run is a string here, and each state leaves its letter in it, so
// the finished string shows which states ran and in what order.
int note_a(void *data, uint32_t *) { static_cast<std::string *>(data)->push_back('a'); return SM_NEXT; }
int note_b(void *data, uint32_t *) { static_cast<std::string *>(data)->push_back('b'); return SM_NEXT; }
K_state_machine_t *sub_b() { return kd_sm_build("sub", {{.id = 1, .name = "b", .handler = note_b}}, 0); }
// Returns no machine. Used both as a clean-up and as a sub-machine that cannot be made, as the two
// have the same signature.
K_state_machine_t *no_cleanup() { return nullptr; }
}  // namespace

// The outer machine is "a", then the sub-machine with "b", then "a" again, so the string "aba"
// shows that the sub-machine ran to its end between the two.
TEST(KdSmBuild, StatesInOrderAndRefusals)
{
    K_state_machine_t *sm = kd_sm_build("m", {{.id = 1, .name = "a", .handler = note_a},
                                              {.id = 2, .name = "sub", .sub = sub_b},
                                              {.id = 3, .name = "a again", .handler = note_a}}, 0);
    ASSERT_NE(sm, nullptr);
    std::string trail;
    // No state waits, so a single call goes through the whole machine.
    EXPECT_EQ(K_state_machine_run(sm, &trail), SM_DONE);
    EXPECT_EQ(trail, "aba");
    K_state_machine_destroy(sm);

    EXPECT_EQ(kd_sm_build("empty state", {{.id = 1, .name = "nothing"}}, 0), nullptr);
    EXPECT_EQ(kd_sm_build("no clean-up", {{.id = 1, .name = "a", .handler = note_a, .cleanup = no_cleanup}}, 0),
              nullptr);
    EXPECT_EQ(kd_sm_build("no sub", {{.id = 1, .name = "s", .sub = no_cleanup}}, 0), nullptr);
}

// Machines a caller built already run as sub-machines and are taken by the
// build whatever happens to it (LeakSanitizer reports one left behind); the
// states carry their numeric descriptions.
namespace {
// Keeps just the number of each state that is entered; the other trace events are passed over.
void note_ndescr(K_state_machine_t *, const K_state_machine_trace_t *ev, void *arg)
{
    if (ev->event == K_SM_TRACE_ENTER)
        static_cast<std::vector<uint32_t> *>(arg)->push_back(ev->ndescr);
}
}  // namespace

TEST(KdSmBuild, BuiltSubMachinesAndNumericDescriptions)
{
    K_state_machine_t *sm = kd_sm_build("m", {{.id = 0, .name = "a", .handler = note_a, .ndescr = 7},
                                              {.id = 1, .name = "built", .ndescr = 8, .sub_built = sub_b()}}, 0);
    ASSERT_NE(sm, nullptr);
    std::vector<uint32_t> ndescrs;
    K_state_machine_enable_trace(sm, note_ndescr, &ndescrs);
    std::string trail;
    EXPECT_EQ(K_state_machine_run(sm, &trail), SM_DONE);
    EXPECT_EQ(trail, "ab");
    // 7 and 8 are the two outer states. The 0 comes from the state "b" inside the sub-machine,
    // which was given no number, so the trace also follows into sub-machines.
    EXPECT_EQ(ndescrs, (std::vector<uint32_t>{7, 8, 0}));
    K_state_machine_destroy(sm);

    // The middle state has nothing to run and fails the build. The machine before it and the one
    // after it were both built before the call, so both have to be released, including the one the
    // build had not reached.
    EXPECT_EQ(kd_sm_build("fails between", {{.id = 1, .name = "built first", .sub_built = sub_b()},
                                            {.id = 2, .name = "nothing"},
                                            {.id = 3, .name = "built after", .sub_built = sub_b()}}, 0),
              nullptr);
    EXPECT_EQ(kd_sm_build("no clean-up", {{.id = 1, .name = "built", .cleanup = no_cleanup, .sub_built = sub_b()}}, 0),
              nullptr);
    // A sub-machine whose own build failed arrives here as null. The state then has nothing to
    // run, so the failure carries on to the outer machine instead of the state being dropped
    // silently.
    EXPECT_EQ(kd_sm_build("none built", {{.id = 1, .name = "lost", .sub_built = nullptr}}, 0), nullptr);
}
