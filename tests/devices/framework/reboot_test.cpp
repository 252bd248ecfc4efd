// Reboot and reconnect against a simulated device that goes away as a
// rebooting device does: behind a pty link that vanishes and returns, or a
// TCP port that accepts and closes. Counts of attempts are asserted, never
// times.
#include "sim_fixture.h"

namespace kdtest {
namespace {

using kdsim::Script;
namespace match = kdsim::match;

class Reboot : public SimTest {
protected:
    // A device on the pty simulator, open, logging into a buffer.
    KD_t *on_pty()
    {
        sim = kdsim::Sim::pty();
        sim->set_auto_ack(true);
        KD_t *dev = make(KD_CONN_SERIAL, sim->path());
        EXPECT_NE(dev, nullptr);
        if (!dev)
            return nullptr;
        dev->reconnect_max = 200;
        KD_dev_logging_enable_buffer(dev, 0x7F, 0, 0);
        EXPECT_EQ(open_result(dev), KD_RESULT_SUCCESS);
        EXPECT_TRUE(sim_count(*sim, kdsim::Counter::connects, 1));
        return dev;
    }

    // Nothing is left of the cycle once the callback came.
    void expect_clean(KD_t *dev)
    {
        EXPECT_TRUE(dev->cb_stack.empty());
        EXPECT_EQ(dev->op_running, 0u);
        EXPECT_EQ(dev->rebooting, 0u);
        EXPECT_EQ(dev->expect_reboot, 0u);
        EXPECT_EQ(dev->slots.reboot_reopen, nullptr);
        EXPECT_EQ(dev->slots.reboot_resume, nullptr);
    }

    std::unique_ptr<kdsim::Sim> sim;
};

TEST_F(Reboot, DeviceBackOnTheThirdAttempt)
{
    KD_t *dev = on_pty();
    of(dev).slots[SLOT_REBOOT] = script({send_msg("REBOOT"), await_ack()});
    sim->on(match::frame("REBOOT"), Script().vanish());
    dev->needs_reboot = 1;
    cb_rec rec;
    ASSERT_EQ(KD_dev_reboot(dev, cb_rec::cb, &rec), KD_RESULT_SUCCESS);
    EXPECT_EQ(dev->needs_reboot, 0u);
    ASSERT_TRUE(run_until([&] { return dev->reconnect_count >= 2; })) << sim->transcript();
    EXPECT_EQ(rec.calls, 0);
    sim->come_back();
    ASSERT_TRUE(run_until([&] { return rec.calls > 0; }));
    pump(50);
    EXPECT_EQ(rec.calls, 1);
    EXPECT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error");
    EXPECT_GE(dev->reconnect_count, 3u);
    expect_clean(dev);
    EXPECT_EQ(dev->is_open, 1u);
    EXPECT_EQ(sim->count(kdsim::Counter::connects), 2u);
    const std::string log = take_log(dev);
    EXPECT_TRUE(has(log, "OP START (2): Reboot wait")) << log;
    EXPECT_TRUE(has(log, "OP START (3): Force disconnect"));
    EXPECT_TRUE(has(log, "DISCONNECT: During reboot"));
    EXPECT_TRUE(has(log, "KD REBOOT: Initiating reconnect after reboot disconnect"));
    EXPECT_GE(count_of(log, "KD REBOOT: Attempting reconnect"), 3u);
    EXPECT_TRUE(has(log, "KD REBOOT: Not retrying reconnect: SUCCESS"));
    // The open after the reboot is the driver's reboot open.
    EXPECT_EQ(std::count(of(dev).calls.begin(), of(dev).calls.end(), "open_reboot"), 1);
    // And the device works.
    cb_rec info;
    start_info(dev, slot_script{}, info);
    ASSERT_TRUE(run_until([&] { return info.calls > 0; }));
    EXPECT_EQ(info.result, KD_RESULT_SUCCESS);
}

TEST_F(Reboot, DeviceThatNeverComesBackTimesOutAfterMaxPlusOneAttempts)
{
    // Each attempt connects and is closed at once: the reopen fails.
    sim = kdsim::Sim::tcp_listen();
    sim->set_auto_ack(true);
    sim->on(match::frame("HELLO"), Script().frame("OK"));
    with_defaults([](device_defaults &d) { d.slots[SLOT_OPEN_REBOOT] = script({send_msg("HELLO"), await_msg("OK")}); });
    KD_t *dev = make(KD_CONN_IP, "127.0.0.1:" + std::to_string(sim->port()));
    ASSERT_NE(dev, nullptr);
    dev->reconnect_max = 5;
    KD_dev_logging_enable_buffer(dev, 0x7F, 0, 0);
    ASSERT_EQ(open_result(dev), KD_RESULT_SUCCESS);
    ASSERT_TRUE(sim_count(*sim, kdsim::Counter::connects, 1));
    sim->refuse(-1);
    cb_rec rec;
    ASSERT_EQ(KD_dev_reboot(dev, cb_rec::cb, &rec), KD_RESULT_SUCCESS);
    ASSERT_TRUE(run_until([&] { return rec.calls > 0; }, 20000)) << sim->transcript();
    EXPECT_EQ(rec.result, KD_RESULT_TIMEOUT);
    EXPECT_EQ(rec.get("error").rfind("Reconnect timeout", 0), 0u) << rec.get("error");
    EXPECT_EQ(sim->count(kdsim::Counter::refusals), 6u);
    EXPECT_NE(std::find(of(dev).op_done.begin(), of(dev).op_done.end(), KD_OP_DONE_RECONNECT_TIMEOUT),
              of(dev).op_done.end());
    EXPECT_EQ(count_of(take_log(dev), "KD REBOOT: Retrying reconnect: "), 6u);
    expect_clean(dev);
    EXPECT_EQ(dev->is_open, 0u);
    EXPECT_EQ(dev->io, nullptr);
}

TEST_F(Reboot, VanishedDeviceTimesOut)
{
    KD_t *dev = on_pty();
    dev->reconnect_max = 4;
    sim->vanish();
    cb_rec rec;
    ASSERT_EQ(KD_dev_reboot(dev, cb_rec::cb, &rec), KD_RESULT_SUCCESS);
    ASSERT_TRUE(run_until([&] { return rec.calls > 0; }));
    EXPECT_EQ(rec.result, KD_RESULT_TIMEOUT);
    EXPECT_EQ(rec.get("error"), "Reconnect timeout");
    const std::string log = take_log(dev);
    EXPECT_EQ(count_of(log, "Failed to connect via serial: "), 5u) << log;
    expect_clean(dev);
}

TEST_F(Reboot, CancelDuringTheWaitEndsWhenTheDeviceIsBack)
{
    KD_t *dev = on_pty();
    sim->vanish();
    cb_rec rec;
    ASSERT_EQ(KD_dev_reboot(dev, cb_rec::cb, &rec), KD_RESULT_SUCCESS);
    ASSERT_TRUE(run_until([&] { return dev->reconnect_count >= 1; }));
    EXPECT_EQ(KD_cancel(dev), KD_RESULT_SUCCESS);
    pump(50);
    EXPECT_EQ(rec.calls, 0);
    sim->come_back();
    ASSERT_TRUE(run_until([&] { return rec.calls > 0; }));
    EXPECT_EQ(rec.result, KD_RESULT_CANCEL);
    EXPECT_EQ(rec.get("error"), "Reboot canceled");
    EXPECT_NE(std::find(of(dev).op_done.begin(), of(dev).op_done.end(), KD_OP_DONE_REBOOT_CANCELED),
              of(dev).op_done.end());
    EXPECT_TRUE(has(take_log(dev), "KD REBOOT: Reboot canceled"));
    // Opened the normal way, since the cycle was over.
    EXPECT_EQ(std::count(of(dev).calls.begin(), of(dev).calls.end(), "open_reboot"), 0);
    expect_clean(dev);
}

// A driver whose device has committed the operation's work refuses the
// cancel for the rest of the operation: KD_cancel answers 5 and the cycle
// goes on to its end; the next operation can be cancelled again.
TEST_F(Reboot, RefusedCancelLetsTheCycleFinish)
{
    KD_t *dev = on_pty();
    sim->vanish();
    cb_rec rec;
    ASSERT_EQ(KD_dev_reboot(dev, cb_rec::cb, &rec), KD_RESULT_SUCCESS);
    ASSERT_TRUE(run_until([&] { return dev->reconnect_count >= 1; }));
    op_refuse_cancel(dev);
    EXPECT_EQ(KD_cancel(dev), KD_RESULT_INVALIDUSE);
    EXPECT_TRUE(has(take_log(dev), "CANCEL OP refused"));
    sim->come_back();
    ASSERT_TRUE(run_until([&] { return rec.calls > 0; }));
    EXPECT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error");
    expect_clean(dev);

    of(dev).slots[SLOT_DISPLAY_STRING] = script({wait_forever()});
    cb_rec next;
    ASSERT_EQ(KD_dev_display_string(dev, "X", cb_rec::cb, &next), KD_RESULT_SUCCESS);
    EXPECT_EQ(KD_cancel(dev), KD_RESULT_SUCCESS);
    ASSERT_TRUE(run_until([&] { return next.calls > 0; }));
    EXPECT_EQ(next.result, KD_RESULT_CANCEL);
    // Without a running operation there is nothing to refuse.
    op_refuse_cancel(dev);
    EXPECT_FALSE(dev->fw.cancel_refused);
}

TEST_F(Reboot, WithoutRebootSlotAnswersTwoAndClearsTheFlag)
{
    with_defaults([](device_defaults &d) { d.slots[SLOT_REBOOT] = empty_slot(); });
    KD_t *dev = on_pty();
    dev->needs_reboot = 1;
    cb_rec rec;
    EXPECT_EQ(KD_dev_reboot(dev, cb_rec::cb, &rec), KD_RESULT_FUNCNOTSUPPORTED);
    EXPECT_EQ(KD_dev_needs_reboot(dev), 0);
    EXPECT_EQ(KD_dev_reboot(nullptr, cb_rec::cb, &rec), KD_RESULT_INVALIDUSE);
    EXPECT_EQ(KD_dev_reboot(dev, nullptr, nullptr), KD_RESULT_INVALIDUSE);
    pump(10);
    EXPECT_EQ(rec.calls, 0);
}

TEST_F(Reboot, RefusalsOfTheEntryAndTheSlot)
{
    KD_t *closed = make(KD_CONN_IP, "127.0.0.1:1");
    ASSERT_NE(closed, nullptr);
    closed->needs_reboot = 1;
    cb_rec rec;
    EXPECT_EQ(KD_dev_reboot(closed, cb_rec::cb, &rec), KD_RESULT_NOTOPEN);
    EXPECT_EQ(closed->needs_reboot, 0u);
    KD_t *dev = on_pty();
    of(dev).slots[SLOT_REBOOT] = refusing(KD_RESULT_CANNOTRUN);
    EXPECT_EQ(KD_dev_reboot(dev, cb_rec::cb, &rec), KD_RESULT_CANNOTRUN);
    EXPECT_EQ(dev->rebooting, 0u);
    EXPECT_EQ(dev->op_running, 0u);
    pump(20);
    EXPECT_EQ(rec.calls, 0);
    EXPECT_EQ(dev->is_open, 1u);
}

TEST_F(Reboot, FailedRebootCommandIsReportedAfterTheReconnect)
{
    KD_t *dev = on_pty();
    // The device acknowledges the command, answers that it refuses, and
    // restarts all the same.
    of(dev).slots[SLOT_REBOOT] =
        script({send_msg("REBOOT"), await_msg("REFUSED"), result(KD_RESULT_DEVICE_ERROR, "reboot refused")});
    sim->on(match::frame("REBOOT"), Script().frame("REFUSED").delay(20ms).vanish());
    cb_rec rec;
    ASSERT_EQ(KD_dev_reboot(dev, cb_rec::cb, &rec), KD_RESULT_SUCCESS);
    // The device reads the refusal, lets the line go and arms its first
    // reconnect. Its loop is this test's: held here, it cannot reconnect
    // before the simulator's delayed vanish, which a loaded machine may
    // make later than the reconnect (a reopen of the old device, which then
    // vanishes under it; or a come_back before the vanish, which leaves it
    // gone for good).
    ASSERT_TRUE(run_until([&] { return K_event_timer_get_status(dev->reconnect_timer) == 1; }));
    ASSERT_TRUE(sim->wait_event("vanished", 60s)) << sim->transcript();
    ASSERT_TRUE(sim->pty_slave().empty());
    ASSERT_TRUE(run_until([&] { return dev->reconnect_count >= 1; }));
    sim->come_back();
    ASSERT_TRUE(run_until([&] { return rec.calls > 0; }));
    EXPECT_EQ(rec.result, KD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(rec.get("error"), "reboot refused");
    // The device was brought back all the same.
    EXPECT_EQ(dev->is_open, 1u);
    expect_clean(dev);
}

TEST_F(Reboot, FailedRebootCommandRightBeforeTheLineDrops)
{
    // The answer and the hang-up come together: the failure still counts.
    sim = kdsim::Sim::tcp_listen();
    sim->set_auto_ack(true);
    sim->on(match::frame("REBOOT"), Script().frame("REFUSED").disconnect(), 1);
    KD_t *dev = make(KD_CONN_IP, "127.0.0.1:" + std::to_string(sim->port()));
    ASSERT_NE(dev, nullptr);
    dev->reconnect_max = 200;
    ASSERT_EQ(open_result(dev), KD_RESULT_SUCCESS);
    of(dev).slots[SLOT_REBOOT] =
        script({send_msg("REBOOT"), await_msg("REFUSED"), result(KD_RESULT_DEVICE_ERROR, "reboot refused")});
    cb_rec rec;
    ASSERT_EQ(KD_dev_reboot(dev, cb_rec::cb, &rec), KD_RESULT_SUCCESS);
    ASSERT_TRUE(run_until([&] { return rec.calls > 0; }));
    EXPECT_EQ(rec.result, KD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(rec.get("error"), "reboot refused");
    EXPECT_EQ(dev->is_open, 1u);
    expect_clean(dev);
}

TEST_F(Reboot, DriverRequestedRebootReopensAndResumes)
{
    with_defaults([](device_defaults &d) {
        d.slots[SLOT_LOAD] = script({set_key("loaded", "yes"), reboot(true)});
        d.slots[SLOT_REBOOT_REOPEN] = script({send_msg("REOPEN"), await_msg("REOPEN-OK")});
        d.slots[SLOT_REBOOT_RESUME] = script({set_key("resumed", "yes")});
    });
    KD_t *dev = on_pty();
    // The first reopen finds the device still starting: it fails and is
    // tried again.
    sim->on(match::frame("REOPEN"), Script().disconnect(), 1);
    sim->on(match::frame("REOPEN"), Script().frame("REOPEN-OK"));
    cb_rec rec;
    ASSERT_EQ(KD_dev_load(dev, 1, cb_rec::cb, &rec), KD_RESULT_SUCCESS);
    ASSERT_TRUE(run_until([&] { return rec.calls > 0; })) << sim->transcript();
    EXPECT_EQ(rec.calls, 1);
    EXPECT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error");
    EXPECT_EQ(rec.get("loaded"), "yes");
    EXPECT_EQ(rec.get("resumed"), "yes");
    const auto &calls = of(dev).calls;
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "reboot_reopen"), 2);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "reboot_resume"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "open_reboot"), 0);
    EXPECT_TRUE(has(take_log(dev), "KD REBOOT: Retrying reconnect: DEVICE_DISCONNECTED"));
    expect_clean(dev);
}

TEST_F(Reboot, RefusedResumeIsReportedNotSuccess)
{
    with_defaults([](device_defaults &d) {
        d.slots[SLOT_LOAD] = script({reboot(true)});
        d.slots[SLOT_REBOOT_RESUME] = refusing(KD_RESULT_CANNOTRUN);
    });
    KD_t *dev = on_pty();
    cb_rec rec;
    ASSERT_EQ(KD_dev_load(dev, 1, cb_rec::cb, &rec), KD_RESULT_SUCCESS);
    ASSERT_TRUE(run_until([&] { return rec.calls > 0; })) << sim->transcript();
    pump(50);
    EXPECT_EQ(rec.calls, 1);
    EXPECT_EQ(rec.result, KD_RESULT_CANNOTRUN);
    EXPECT_EQ(std::count(of(dev).calls.begin(), of(dev).calls.end(), "reboot_resume"), 1);
    EXPECT_EQ(dev->is_open, 1u);
    expect_clean(dev);
}

} // namespace
} // namespace kdtest
