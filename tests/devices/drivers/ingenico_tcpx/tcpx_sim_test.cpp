// The TCPX driver through KD_* against kdsim's TCPX terminal on a pty, which
// was written from the same description apart from the driver: open and
// close with what they send and learn, the VEGA session's statuses, swap
// detection, the close's card removal, failures of the terminal's answers,
// and the VEGA channel (acknowledgements, repeats, resends, the queue) run
// by operations of the test's own built from the driver's states.
#include <chrono>

#include "tcpx_fixture.h"

namespace tcpxtest {
namespace {

using namespace std::chrono_literals;

// ------------------------------------------------------------------ opens

TEST_F(TcpxTest, OpenLearnsTheTerminalAndOpensTheSession)
{
    KD_t *dev = open_on_pty();
    EXPECT_EQ(received(), open_messages());
    EXPECT_TRUE(term->session_open());
    // The line as the driver set it: 115200 baud (a pty keeps 8N1).
    EXPECT_EQ(sim->pty_baud(), 115200u);
    const cb_rec info = run([&](KD_op_cb cb, void *arg) { return KD_dev_info(dev, cb, arg); });
    EXPECT_EQ(info.result, KD_RESULT_SUCCESS);
    const std::map<std::string, std::string> want = {
        {"serialnum", "78123456"},   {"device_appver", "01.23"},  {"device_kernver", "04.12"},
        {"device_model", "iPP320"},  {"device_manuf", "Ingenico"}, {"device_app", "TCPX"},
        {"device_has_contactless", "false"}, {"loadid", ""},
    };
    EXPECT_EQ(info.dict, want);
    EXPECT_EQ(KD_dev_capabilities(dev), 0x65201u);
    const cb_rec loas = run([&](KD_op_cb cb, void *arg) { return KD_dev_loas(dev, cb, arg); });
    EXPECT_EQ(loas.get("loa"), "id,termtype,termcaps,addltermcaps,pinbypass\n1C,22,E0F8C8,F000F0A001,yes\n"
                               "8C,22,E028C8,F000F0A001,no\n14C,25,60D8C8,6000F05001,no\n13C,25,6008C8,6000F05001,no\n");
    const cb_rec loadid = run([&](KD_op_cb cb, void *arg) { return KD_dev_get_loadidentifier(dev, cb, arg); });
    EXPECT_EQ(loadid.result, KD_RESULT_SUCCESS);
    EXPECT_EQ(loadid.get("loadid"), "");
    // Information and LOAs need no exchange with the terminal.
    EXPECT_TRUE(received().empty());

    ASSERT_EQ(closed(dev).result, KD_RESULT_SUCCESS) << term->transcript();
    EXPECT_EQ(received(), close_messages());
    EXPECT_FALSE(term->session_open());
    EXPECT_TRUE(term->wait_event("bitmap shown: 0", 0ms));
}

TEST_F(TcpxTest, WhatTheTerminalReportsEndsUpInTheInformation)
{
    tsim::Scenario s;
    s.identity.serial = "80012345";
    s.identity.model = "iUP250";
    s.identity.app_version = 1907;
    s.identity.kernel_version = 5;
    s.identity.contactless = true;
    s.loadid = std::string(120, 'k');
    KD_t *dev = open_on_pty(s);
    const cb_rec info = run([&](KD_op_cb cb, void *arg) { return KD_dev_info(dev, cb, arg); });
    EXPECT_EQ(info.get("serialnum"), "80012345");
    EXPECT_EQ(info.get("device_model"), "iUP250");
    EXPECT_EQ(info.get("device_appver"), "19.07");
    EXPECT_EQ(info.get("device_kernver"), "00.05");
    EXPECT_EQ(info.get("device_has_contactless"), "true");
    EXPECT_EQ(info.get("loadid"), std::string(120, 'k'));
    EXPECT_TRUE(tcpx_model_is_iup250(dev));
    const cb_rec loadid = run([&](KD_op_cb cb, void *arg) { return KD_dev_get_loadidentifier(dev, cb, arg); });
    EXPECT_EQ(loadid.get("loadid"), std::string(120, 'k'));
    // A copy: what a later open learns does not change an earlier answer.
    tcpx_data(dev)->contactless = 0;
    K_hash_dict_insert(tcpx_data(dev)->info, "device_model", "other");
    EXPECT_EQ(info.get("device_model"), "iUP250");
}

TEST_F(TcpxTest, AnotherTerminalOnTheLineIsASwap)
{
    tsim::Scenario s;
    tsim::Identity other;
    other.serial = "90055501";
    s.next_identities = {other};
    KD_t *dev = open_on_pty(s);
    ASSERT_EQ(closed_seen(dev).result, KD_RESULT_SUCCESS);
    term->swap();
    const cb_rec rec = opened_seen(dev);
    EXPECT_EQ(rec.result, KD_RESULT_DEVICE_SWAPPED);
    EXPECT_EQ(rec.get("error"), "Device swapped!");
    EXPECT_EQ(rec.get("serialnum_previous"), "78123456");
    EXPECT_EQ(rec.get("serialnum"), "90055501");
    // The driver keeps the number it knew: the next open is a swap too.
    EXPECT_EQ(opened(dev).result, KD_RESULT_DEVICE_SWAPPED);
}

// The slots of the operations still to come answer FUNCNOTSUPPORTED.
TEST_F(TcpxTest, OperationsATcpxTerminalLacksAreNotSupported)
{
    KD_t *dev = open_on_pty();
    cb_rec rec;
    const struct {
        const char *name;
        std::function<KD_result_t()> call;
    } rows[] = {
        {"signature", [&] { return KD_dev_signature(dev, cb_rec::cb, &rec); }},
        {"print", [&] { return KD_dev_print(dev, "x", 1, cb_rec::cb, &rec); }},
        {"keyed", [&] { return KD_dev_keyed(dev, KD_TXN_PURCHASE, 100, 0, cb_rec::cb, &rec); }},
        {"nonfinancial_swipe", [&] { return KD_dev_nonfinancial_swipe(dev, cb_rec::cb, &rec); }},
    };
    for (const auto &r : rows)
        EXPECT_EQ(r.call(), KD_RESULT_FUNCNOTSUPPORTED) << r.name;
    EXPECT_EQ(KD_dev_update_pole(dev, "x"), KD_RESULT_FUNCNOTSUPPORTED);
    pump(20);
    EXPECT_EQ(rec.calls, 0);
}

// The open on a line that cannot be opened says why.
TEST_F(TcpxTest, AConnectionThatCannotBeMadeSaysWhy)
{
    KD_t *dev = device("/nonexistent/tcpx-tty");
    const cb_rec rec = opened(dev);
    EXPECT_EQ(rec.result, KD_RESULT_GENERICFAIL);
    EXPECT_EQ(rec.get("error").rfind("Device failed to open connection: Failed to connect via serial: ", 0), 0u)
        << rec.get("error");
    EXPECT_TRUE(has(take_log(dev), "Device connection create FAIL: Failed to connect via serial: cannot open"));
}

// ------------------------------------------------------------ the session

tsim::Fault status_fault(const char *match, int status, int times = 1)
{
    return fault(match, tsim::Fault::Action::status, status, times);
}

TEST_F(TcpxTest, SessionStatuses)
{
    const struct {
        const char *name;
        bool session_open;
        std::vector<tsim::Fault> faults;
        KD_result_t result;
        std::vector<std::string> session;  // the session commands sent, in order
        const char *logged;
    } rows[] = {
        {"already open: closed and opened again", true, {}, KD_RESULT_SUCCESS,
         {session_cmd(2), session_cmd(3), session_cmd(2)}, "State: Closing existing session before calling open again"},
        {"still open after the reopen: used as it is", false, {status_fault("F1:open", 7, 2)}, KD_RESULT_SUCCESS,
         {session_cmd(2), session_cmd(3), session_cmd(2)},
         "EMV session already open, and reopen failed. Using existing session"},
        {"a failed close on the way is a warning", true, {status_fault("F1:close", 1)}, KD_RESULT_SUCCESS,
         {session_cmd(2), session_cmd(3), session_cmd(2)}, "close session failed, session will remain open"},
        {"another status fails the open", false, {status_fault("F1:open", 1)}, KD_RESULT_DEVICE_ERROR,
         {session_cmd(2)}, "TCPX error message: open session failed"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        tsim::Scenario s;
        s.settings.session_open = r.session_open;
        s.faults = r.faults;
        KD_t *dev = on_pty(s);
        seen = 0;
        const cb_rec rec = opened(dev);
        EXPECT_EQ(rec.result, r.result) << rec.get("error") << "\n" << term->transcript();
        std::vector<std::string> session;
        for (const std::string &m : received())
            if (m.rfind("F1.", 0) == 0)
                session.push_back(m);
        EXPECT_EQ(session, r.session);
        EXPECT_TRUE(has(take_log(dev), r.logged));
        drop(dev);
        if (HasFailure())
            break;
    }
}

TEST_F(TcpxTest, CloseOfASessionThatIsNotOpenGoesOn)
{
    KD_t *dev = open_on_pty();
    term->add_fault(status_fault("F1:close", 3));
    seen = 0;
    received();
    const cb_rec rec = closed(dev);
    EXPECT_EQ(rec.result, KD_RESULT_SUCCESS);
    EXPECT_EQ(received(), close_messages());
    EXPECT_TRUE(has(take_log(dev), "EMV session isn't open, skipping session close"));
}

// ------------------------------------------------------- the terminal's answers

TEST_F(TcpxTest, BadAnswersFailTheOpenWithTheirReason)
{
    auto garbage = [](const char *match, const std::string &message) {
        tsim::Fault f;
        f.match = match;
        f.action = tsim::Fault::Action::garbage;
        f.message = message;
        return f;
    };
    const struct {
        const char *name;
        tsim::Fault fault;
        KD_result_t result;
        const char *error;
    } rows[] = {
        {"serial status 1", status_fault("51.", '1'), KD_RESULT_DEVICE_ERROR, "serial number request failed"},
        {"serial in no known form", garbage("51.", "51.0S123456 00000    "), KD_RESULT_DEVICE_ERROR,
         "invalid serial number format (given: '123456 00000')"},
        {"version without a status", garbage("5D.4", "5D."), KD_RESULT_DEVICE_ERROR,
         "version request failed (generic): truncated message (no status byte)"},
        {"model of the wrong id", garbage("5D.3", "58.0x"), KD_RESULT_DEVICE_ERROR, "device model request failed"},
        {"contactless with three bytes", garbage("5D.5", "5D.05CC"), KD_RESULT_DEVICE_ERROR,
         "couldn't read contactless status byte"},
        {"load id short of its record", garbage("60.0", "60.0abc"), KD_RESULT_DEVICE_ERROR,
         "loadid check response didn't have correct amount of data in it"},
        {"a card reply where a text reply is due", garbage("51.", "F0." + tsim::p16_encode(hexb("0002 0700"))),
         KD_RESULT_DEVICE_ERROR, "serial number request failed: invalid response message type"},
        {"F1 that is no P1.6", garbage("F1:open", "F1.\x01\x02"), KD_RESULT_DEVICE_ERROR,
         "open session failed (vega): invalid P1.6 encoding"},
        {"session reply for another command", garbage("F1:open", "F1." + tsim::p16_encode(hexb("0002 0300"))),
         KD_RESULT_DEVICE_ERROR, "open session failed: command ID mismatch"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        tsim::Scenario s;
        s.faults = {r.fault};
        KD_t *dev = on_pty(s);
        const cb_rec rec = opened(dev);
        EXPECT_EQ(rec.result, r.result) << term->transcript();
        EXPECT_EQ(rec.get("error"), r.error);
        drop(dev);
        if (HasFailure())
            break;
    }
}

// A terminal that does not answer: the open's request times out.
TEST_F(TcpxTest, SilentTerminalTimesOut)
{
    tsim::Scenario s;
    tsim::Fault f;
    f.match = "5D.3";
    f.action = tsim::Fault::Action::silent;
    s.faults = {f};
    KD_t *dev = on_pty(s);
    const auto start = std::chrono::steady_clock::now();
    const cb_rec rec = opened(dev);
    EXPECT_EQ(rec.result, KD_RESULT_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 5000ms);
}

// ---------------------------------------------------------------- close

TEST_F(TcpxTest, CloseWaitsForTheCardPromptingAndBeeping)
{
    tsim::Scenario s;
    s.card_inserted = true;
    s.settings.removal_delay = Ms(-1);
    KD_t *dev = open_on_pty(s);
    received();
    written_frames w(dev);
    cb_rec rec;
    ASSERT_EQ(KD_close(dev, cb_rec::cb, &rec), 1);
    // The prompt, then a beep every 500 ms or more while the card stays.
    ASSERT_TRUE(run_until([&] { return term->beeps() >= 2; }, 10000)) << term->transcript();
    EXPECT_EQ(rec.calls, 0);
    term->remove_card();
    ASSERT_TRUE(run_until([&] { return rec.calls > 0; }));
    EXPECT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error");

    const std::string removal = close_messages()[1];
    // Prompt 36 on two centred lines (an odd blank on the left).
    const std::string prompt = "58.0040" + std::string("  PLEASE REMOVE ") + std::string(6, ' ') + "CARD" +
                               std::string(6, ' ') + std::string(32, ' ');
    std::vector<std::string> got = received();
    ASSERT_GE(got.size(), 7u);
    EXPECT_EQ(got[0], session_cmd(3));
    EXPECT_EQ(got[1], removal);
    EXPECT_EQ(got[2], prompt);
    EXPECT_EQ(got[3], "5B.5C");
    EXPECT_EQ(got[got.size() - 2], "58.0040" + std::string(64, ' '));
    EXPECT_EQ(got.back(), "6U.0000000");
    // Times as the driver wrote them, counted from the removal request
    // (written before each timer of the chain starts): the prompt 100 ms
    // or more after it, the first beep 1900 ms more on, each next one 500
    // ms more.
    const auto removal_at = w.times(removal);
    const auto prompt_at = w.times(prompt);
    const auto beep_at = w.times("5B.5C");
    ASSERT_EQ(removal_at.size(), 1u);
    ASSERT_EQ(prompt_at.size(), 1u);
    ASSERT_GE(beep_at.size(), 2u);
    EXPECT_GE(prompt_at[0] - removal_at[0], 100ms);
    EXPECT_GE(beep_at[0] - removal_at[0], 2000ms);
    EXPECT_LT(prompt_at[0], beep_at[0]);
    for (size_t k = 1; k < beep_at.size(); ++k)
        EXPECT_GE(beep_at[k] - removal_at[0], 2000ms + 500ms * static_cast<int>(k)) << k;
    EXPECT_EQ(term->display(), std::string(64, ' '));
}

TEST_F(TcpxTest, CloseWithoutTheLogoBitmapSucceeds)
{
    tsim::Scenario s;
    s.bitmaps.clear();
    KD_t *dev = open_on_pty(s);
    EXPECT_EQ(closed(dev).result, KD_RESULT_SUCCESS);
    EXPECT_TRUE(has(take_log(dev), "skipped image display: file 'bitmap00.bmp' not found on device"));
}

// After the terminal rebooted (here an operation of the test's own that
// asks for the reboot cycle), the framework reconnects and the driver's
// "open - reboot" reads the versions and opens the session again, not the
// whole open.
int reboot_slot(KD_t *dev)
{
    return op_install(dev, tcpx_guard, tcpx_sm_build("reboot probe", {{.id = 1, .name = "ask for the reboot cycle",
                                                             .handler = [](void *data, uint32_t *) {
                                                                 reboot_request(tcpx_dev(data), nullptr, nullptr);
                                                                 return SM_NEXT;
                                                             }}}));
}

TEST_F(TcpxTest, OpenAfterARebootReadsTheVersionsAndOpensTheSession)
{
    tsim::Scenario s;
    s.identity.app_version = 203;
    KD_t *dev = open_on_pty(s);
    received();
    term->update([](tsim::Scenario &sc) { sc.identity.app_version = 305; });
    dev->slots.info = reboot_slot;
    const cb_rec rec = run([&](KD_op_cb cb, void *arg) { return KD_dev_info(dev, cb, arg); }, 20000);
    EXPECT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error") << "\n" << term->transcript();
    const std::vector<std::string> got = received();
    ASSERT_GE(got.size(), 2u) << term->transcript();
    EXPECT_EQ(got[0], "5D.4");
    EXPECT_EQ(got[1], session_cmd(2));
    for (const std::string &m : got)
        EXPECT_NE(m, "51.S");
    EXPECT_EQ(tcpx_data(dev)->app_version, 305u);
    EXPECT_TRUE(has(take_log(dev), "State: open - reboot"));
    EXPECT_EQ(sim->count(kdsim::Counter::connects), 2u);
}

// ----------------------------------------------------- the VEGA channel

// An operation of the test's own, run through the info slot: the driver's
// states in the order the test gives.
struct probe_run {
    std::vector<tcpx_state> states;
    int deliveries = 0;
    std::vector<int> services;
    std::vector<int> requeued;
    bool want_text_reply = false;
};
probe_run *probe = nullptr;

int st_emv_start(void *data, uint32_t *)
{
    KD_t *dev = tcpx_dev(data);
    const uint8_t d[] = {0, 5};
    tcpx_timer_start(dev, 20000);
    return tcpx_emv_cmd_send(dev, TCPX_SCODE_START, 255, d, sizeof d);
}

int st_ack(void *data, uint32_t *)
{
    return tcpx_emv_ack_wait(tcpx_dev(data), "probe");
}

int take_one(KD_t *dev)
{
    uint8_t service = 0, reason = 0;
    K_parser_t *rest = nullptr;
    uint32_t closed = 0;
    const int rc = tcpx_async_msg_wait(dev, "probe", &service, &reason, &rest, &closed);
    if (rc == SM_NEXT) {
        ++probe->deliveries;
        probe->services.push_back(service);
        K_parser_destroy(rest);
    }
    return rc;
}

int st_async(void *data, uint32_t *)
{
    KD_t *dev = tcpx_dev(data);
    tcpx_timer_start(dev, 20000);
    return take_one(dev);
}

// Reads whatever comes for 600 ms: a repeat must not be delivered.
int st_linger(void *data, uint32_t *)
{
    KD_t *dev = tcpx_dev(data);
    tcpx_data_t *t = tcpx_data(dev);
    if (!op_param_flag(dev, 100)) {
        op_param_set_flag(dev, 100, true);
        K_event_timer_reset(t->delay_timer, 600);
    }
    if (take_one(dev) == SM_ERROR)
        return SM_ERROR;
    return K_event_timer_get_status(t->delay_timer) ? SM_WAIT : SM_NEXT;
}

int st_beep(void *data, uint32_t *)
{
    tcpx_request(tcpx_dev(data), "5B", "5C");
    return SM_NEXT;
}

int st_beep_reply(void *data, uint32_t *)
{
    tcpx_reply_t r;
    const int got = tcpx_reply(tcpx_dev(data), "probe", r);
    if (got == 0)
        return SM_WAIT;
    return got > 0 && r.id == "5B" ? SM_NEXT : SM_ERROR;
}

int st_queued(void *data, uint32_t *)
{
    KD_t *dev = tcpx_dev(data);
    tcpx_message_t rec;
    int ok = 1;
    K_parser_t *msg = get_message(dev, &rec, &ok, "probe", 0);
    if (!msg)
        return ok ? SM_WAIT : SM_ERROR;
    K_parser_destroy(msg);
    ++probe->deliveries;
    probe->services.push_back(rec.code);
    probe->requeued.push_back(rec.requeued);
    return SM_NEXT;
}

int probe_slot(KD_t *dev)
{
    K_state_machine_t *sm = K_state_machine_create(0, "probe", 0);
    uint32_t id = 1;
    for (const tcpx_state &st : probe->states)
        K_state_machine_insert_state(sm, id++, 0, st.name, st.handler, nullptr, nullptr);
    return op_install(dev, tcpx_guard, sm);
}

class TcpxChannel : public TcpxTest {
protected:
    void TearDown() override
    {
        TcpxTest::TearDown();
        probe = nullptr;
    }
    cb_rec run_probe(KD_t *dev, std::vector<tcpx_state> states)
    {
        run_.states = std::move(states);
        probe = &run_;
        dev->slots.info = probe_slot;
        return run([&](KD_op_cb cb, void *arg) { return KD_dev_info(dev, cb, arg); }, 30000);
    }
    // The driver's acknowledgements of VEGA's message seq that the
    // terminal received.
    size_t acks_of(uint8_t seq)
    {
        const std::string ack = std::string("F1.") + '\0' + '\x02' + '\x05' + static_cast<char>(seq);
        size_t n = 0;
        for (const std::string &m : term->received())
            n += m == ack;
        return n;
    }
    probe_run run_;
};

// A terminal that sends each VEGA message once: the acknowledgements the
// tests count are then the driver's answers to what the test had sent, not
// to copies the terminal sent again because a loaded machine let the
// driver's acknowledgement come later than the terminal waits.
tsim::Scenario no_vega_resends()
{
    tsim::Scenario s;
    s.settings.vega_max_resends = 0;
    return s;
}

tsim::Scenario language_answer()
{
    tsim::Scenario s = no_vega_resends();
    tsim::VegaAnswer a;
    a.service = TCPX_SCODE_START;
    tsim::VegaMessage m;
    m.service = TCPX_SCODE_SELECT_LANGUAGE;
    m.data = kdsim::bytes("en");
    a.send = {m};
    s.vega = {a};
    return s;
}

// A request VEGA sends twice (with one sequence id) is acknowledged twice
// and delivered once.
TEST_F(TcpxChannel, ARepeatedRequestIsAcknowledgedTwiceAndDeliveredOnce)
{
    tsim::Scenario s = language_answer();
    tsim::Fault f;
    f.match = "F1:emv:2";
    f.action = tsim::Fault::Action::vega_repeat;
    s.faults = {f};
    KD_t *dev = open_on_pty(s);
    const cb_rec rec = run_probe(dev, {{.name = "send", .handler = st_emv_start}, {.name = "ack", .handler = st_ack},
                                       {.name = "take", .handler = st_async}, {.name = "linger", .handler = st_linger}});
    EXPECT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error") << "\n" << term->transcript();
    EXPECT_EQ(run_.deliveries, 1);
    EXPECT_EQ(run_.services, std::vector<int>{TCPX_SCODE_SELECT_LANGUAGE});
    EXPECT_TRUE(run_until([&] { return acks_of(0) >= 2; }, 5000)) << term->transcript();
    EXPECT_EQ(acks_of(0), 2u);
    EXPECT_TRUE(has(take_log(dev), "Received DUPLICATE EMV (out_seq_id == 0), ACK'ing and ignoring"));
    EXPECT_EQ(tcpx_data(dev)->in_seq_id, 1);
}

// No acknowledgement: the command goes out again 25 ms after it was sent,
// then every 300 ms, until one comes.
TEST_F(TcpxChannel, AMissingAcknowledgementIsResent)
{
    tsim::Scenario s;
    tsim::Fault f;
    f.match = "F1:emv";
    f.action = tsim::Fault::Action::no_vega_ack;
    f.times = 3;
    s.faults = {f};
    KD_t *dev = open_on_pty(s);
    // When the driver wrote each copy of the command.
    written_frames w(dev);
    const cb_rec rec = run_probe(dev, {{.name = "send", .handler = st_emv_start}, {.name = "ack", .handler = st_ack}});
    EXPECT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error") << "\n" << term->transcript();
    const std::string command = std::string("F1.") + '\0' + '\x22' + '\x04';
    // The terminal ignored three copies and acknowledged the fourth. On a
    // loaded machine its acknowledgement may come more than 300 ms after
    // the fourth: a fifth is then right, and acknowledged too.
    const std::vector<kdsim::Clock::time_point> at = w.times(command);
    ASSERT_GE(at.size(), 4u) << term->transcript();
    EXPECT_GE(at[1] - at[0], 25ms);
    for (size_t i = 2; i < at.size(); ++i)
        EXPECT_GE(at[i] - at[i - 1], 300ms) << i;
    // No more copies once it was acknowledged.
    pump(700);
    EXPECT_EQ(w.times(command).size(), at.size()) << term->transcript();
    EXPECT_TRUE(run_until([&] { return received_with(command).size() == at.size(); }, 5000)) << term->transcript();
    EXPECT_EQ(count_of(take_log(dev), "No EMV ACK RECEIVED -- RESEND! (in_seq_id == 0)"), at.size() - 1);
    EXPECT_EQ(term->last_command_seq(), 0);
}

// A type-6 acknowledgement with a status fails the command with its text.
TEST_F(TcpxChannel, AnAcknowledgementWithAStatusFails)
{
    tsim::Scenario s;
    s.faults = {status_fault("F1:emv", 5)};
    s.faults[0].action = tsim::Fault::Action::vega_ack_status;
    KD_t *dev = open_on_pty(s);
    const cb_rec rec = run_probe(dev, {{.name = "send", .handler = st_emv_start}, {.name = "ack", .handler = st_ack}});
    EXPECT_EQ(rec.result, KD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(rec.get("error"), "probe ack failed (vega): ACK error, packet out of sequence or ACK packet received "
                                "with wrong seq ID (0x05)");
}

// Mended: a new session's first request is not taken for a repeat of the
// last session's.
TEST_F(TcpxChannel, ANewSessionsFirstRequestIsDelivered)
{
    KD_t *dev = open_on_pty(no_vega_resends());
    tsim::VegaMessage m;
    m.service = 3;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        run_.deliveries = 0;
        run_.states = {{.name = "take", .handler = st_async}};
        probe = &run_;
        dev->slots.info = probe_slot;
        cb_rec rec;
        ASSERT_EQ(KD_dev_info(dev, cb_rec::cb, &rec), KD_RESULT_SUCCESS);
        term->send_vega(m);
        ASSERT_TRUE(run_until([&] { return rec.calls > 0; }, 10000)) << term->transcript();
        EXPECT_EQ(rec.result, KD_RESULT_SUCCESS);
        EXPECT_EQ(run_.deliveries, 1);
        // Both sessions' first request has the sequence id 0.
        EXPECT_TRUE(run_until([&] { return acks_of(0) == static_cast<size_t>(round + 1); }, 5000));
        ASSERT_EQ(closed_seen(dev).result, KD_RESULT_SUCCESS);
        ASSERT_EQ(opened(dev).result, KD_RESULT_SUCCESS) << term->transcript();
    }
}

// Mended: a request that came while a text answer was awaited is queued
// (acknowledged at once) and delivered when taken from the queue.
TEST_F(TcpxChannel, AQueuedRequestIsDeliveredWhenTaken)
{
    tsim::Scenario s;
    tsim::Fault f;
    f.match = "5B.";
    f.action = tsim::Fault::Action::send_before;
    f.message = "F1." + str(vega_request(0x40, 5, 255, kdsim::bytes("fr")));
    s.faults = {f};
    KD_t *dev = open_on_pty(s);
    const cb_rec rec = run_probe(dev, {{.name = "beep", .handler = st_beep}, {.name = "reply", .handler = st_beep_reply},
                                       {.name = "queued", .handler = st_queued}});
    EXPECT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error") << "\n" << term->transcript();
    EXPECT_EQ(run_.deliveries, 1);
    EXPECT_EQ(run_.requeued, std::vector<int>{1});
    // The acknowledgement went out when the request was queued; the
    // terminal records it once it has read it off the line.
    EXPECT_TRUE(run_until([&] { return acks_of(0x40) >= 1; }, 5000)) << term->transcript();
    EXPECT_EQ(acks_of(0x40), 1u);
}

} // namespace
} // namespace tcpxtest
