// Payments through KD_* against the RBA terminal simulator (kdsim --protocol
// rba), written apart from the driver: the set-up messages and the card
// request, swipe, contact chip (start, continue, complete with the host's
// answer), contactless, the card reply's statuses, the card pulled at each
// step, the PIN steps, failures the terminal reports, the kernel's result
// before the host (with a language, while the payment type is set), host
// answers refused, payment begin, quick remove, start cancel, a terminal
// that goes silent, the encrypted card formats, and a log without card data.
#include <algorithm>

#include "rba.h"
#include "rba_fixture.h"

namespace rbatest {
namespace {

using namespace std::chrono_literals;

class RbaPay : public RbaSim {
protected:
    void TearDown() override
    {
        rba_test_timer_cap_ms = 0;
        RbaSim::TearDown();
    }

    // A 21.0 iSC250. Its kernel's stop after the track-2 data comes after
    // the start ended; the time it takes keeps it clear of the moment the
    // start's operation is finished (the framework drops what is read then).
    // The cardholder takes the card out once asked to, after the kernel's
    // last stop.
    static rba::Scenario terminal(std::vector<rba::Card> cards = {})
    {
        rba::Scenario s;
        s.unit.stored_serial = s.unit.serial;
        s.settings.kernel_delay = Ms(50);
        s.settings.removal_delay = Ms(200);
        s.cards = std::move(cards);
        return s;
    }

    static rba::Card chip(const std::string &card_decision = "host")
    {
        rba::Card c;
        c.kind = rba::Card::Kind::chip;
        c.emv.card_decision = card_decision;
        return c;
    }

    // An open device on the terminal; the terminal's record starts now.
    KD_t *ready(const rba::Scenario &s)
    {
        KD_t *dev = open_on_pty(s);
        term->clear_record();
        seen = 0;
        return dev;
    }

    cb_rec start(KD_t *dev, KD_txn_type_t type, uint64_t amount, KD_interface_t ifaces, int64_t timeout = 30000)
    {
        return run([&](KD_op_cb cb, void *arg) {
            return KD_dev_payment_start(dev, type, amount, ifaces, timeout, cb, cb_rec::status, arg);
        });
    }
    cb_rec begin(KD_t *dev, KD_txn_type_t type, uint64_t amount, KD_interface_t ifaces)
    {
        return run([&](KD_op_cb cb, void *arg) {
            return KD_dev_payment_begin(dev, type, amount, ifaces, cb, cb_rec::status, arg);
        });
    }
    cb_rec cont(KD_t *dev, uint64_t amount, int debit = 0)
    {
        return run([&](KD_op_cb cb, void *arg) {
            return KD_dev_payment_continue(dev, amount, debit, cb, cb_rec::status, arg);
        });
    }
    cb_rec complete(KD_t *dev, const std::string &host)
    {
        return run([&](KD_op_cb cb, void *arg) {
            return KD_dev_payment_complete(dev, host.c_str(), cb, cb_rec::status, arg);
        });
    }
    cb_rec cancel_start(KD_t *dev)
    {
        return run([&](KD_op_cb cb, void *arg) { return KD_dev_payment_start_cancel(dev, cb, arg); });
    }

    // Waits until the terminal sent a message that satisfies pred.
    bool sent_one(const std::function<bool(const std::string &)> &pred, int ms = 5000)
    {
        return run_until(
            [&] {
                const std::vector<std::string> sent = term->sent();
                return std::any_of(sent.begin(), sent.end(), pred);
            },
            ms);
    }

    static std::string why(const cb_rec &r) { return KD_result_to_str(r.result) + std::string(" ") + r.get("error"); }

    // A load configuration with contactless configuration.
    static void contactless_configured(KD_t *dev)
    {
        KD_load_t *load = KD_load_create();
        KD_load_set_emvfield(load, nullptr, KD_EMVFIELD_CTLS_FLOOR_LIMIT, "50.00", KD_LOAD_CONTACTLESS);
        KD_dev_set_ld(dev, load, 0);
        KD_load_destroy(load);
    }

    // The device of a row of a table is done with.
    void let_go(KD_t *dev)
    {
        forget(dev);
        KD_destroy(dev, nullptr, nullptr);
        pump(10);
    }

    // The terminal sends msg on its own; true once the driver took it: the
    // terminal sends one message at a time, and the first ACK after it is
    // the driver's for it.
    bool terminal_says(const std::string &msg)
    {
        term->send_message(msg);
        return run_until([&] {
            bool sent = false;
            for (const rba::Entry &e : term->entries()) {
                if (e.dir == rba::Entry::Dir::out && e.kind == "msg" && e.data == msg)
                    sent = true;
                else if (sent && e.dir == rba::Entry::Dir::in && e.kind == "ack")
                    return true;
            }
            return false;
        });
    }
};

const std::string card_request_swipe = "23.SWIPE CARD" FS "PVCCOD.K3Z" FS "1" FS "M";
const std::string card_request_insert = "23.INSERT CARD" FS "PVCCOD.K3Z" FS "1" FS "S";

rba::Card swipe_card()
{
    rba::Card c;
    c.pan = "4111111111111111";
    c.expiry = "2812";
    c.name = "DOE/JANE";
    c.service_code = "101";
    return c;
}

const char *const swipe_tracks =
    "%B4111111111111111^DOE/JANE^28121010000000000000?;4111111111111111=281210100000000?";

// ---------------------------------------------------------------- swipe

// The set-up messages by model, version, transaction type and amount, the
// card request, and the track data of the swipe.
TEST_F(RbaPay, SwipeSaleSetUpAndTracks)
{
    struct row {
        const char *name;
        const char *model;
        const char *version;
        KD_txn_type_t type;
        uint64_t amount;
        KD_interface_t ifaces;
        std::vector<std::string> frames;
    };
    const row rows[] = {
        {"iSC250 19.0 purchase", "iSC250", "1900", KD_TXN_PURCHASE, 1000, KD_IFACE_MSR,
         {"13.1000", "28.90000120PURCHASE $10.00", card_request_swipe}},
        {"9 cents", "iSC250", "1900", KD_TXN_PURCHASE, 9, KD_IFACE_MSR,
         {"13.009", "28.90000120PURCHASE $0.09", card_request_swipe}},
        {"purchase without amount", "iSC250", "2100", KD_TXN_PURCHASE, 0, KD_IFACE_MSR,
         {"13.123", "28.90000120PURCHASE", card_request_swipe}},
        {"refund without amount, 16.1", "iSC250", "1610", KD_TXN_REFUND, 0, KD_IFACE_MSR | KD_IFACE_CONTACTLESS,
         {"14.03", "13.-123", "28.90000120REFUND", "23.SWIPE OR TAP CARD" FS "PVCCOD.K3Z" FS "1" FS "MC"}},
        {"balance, no pole display", "iMP350", "2100", KD_TXN_BALANCE_INQUIRY, 0, KD_IFACE_MSR,
         {"14.05", "13.000", "23.BALANCE INQUIRY\n\n\n\nSWIPE CARD" FS "PVCCOD.K3Z" FS "1" FS "M"}},
        {"iPP320 purchase", "iPP320", "2100", KD_TXN_PURCHASE, 1234, KD_IFACE_MSR,
         {"13.1234", "23.PURCHASE $12.34\nSWIPE CARD" FS "PVCCOD.K3Z" FS "1" FS "M"}},
        {"15.0: no set-up", "iSC250", "1500", KD_TXN_PURCHASE, 1000, KD_IFACE_MSR,
         {"28.90000120PURCHASE $10.00", card_request_swipe}},
    };
    for (const row &r : rows) {
        rba::Scenario s = terminal({swipe_card()});
        s.unit.model = r.model;
        s.unit.app_version = r.version;
        KD_t *dev = ready(s);
        const cb_rec rec = start(dev, r.type, r.amount, r.ifaces);
        EXPECT_EQ(rec.result, KD_RESULT_SUCCESS) << r.name << " " << why(rec);
        EXPECT_EQ(rec.dict, (std::map<std::string, std::string>{{"trackdata", swipe_tracks}})) << r.name;
        EXPECT_EQ(term->received(), r.frames) << r.name << " " << show(term->received());
        forget(dev);
        KD_destroy(dev, nullptr, nullptr);
        pump(10);
    }
}

// The card prompt of a model without a pole display carries the type and
// the amount before what the cardholder is to do; above 64 bytes the
// type's name goes.
TEST_F(RbaPay, CardPromptOfAtMost64Bytes)
{
    struct row {
        const char *name;
        uint64_t amount;
        std::string prompt;
    };
    const std::string tail = "\n\n\n\nINSERTE ACERQUE DESLICE";
    const row rows[] = {
        {"64 bytes", 123456789012345678ull, "CONSULTA BALANCE $1234567890123456.78" + tail},
        {"65 bytes", 1234567890123456789ull, " $12345678901234567.89" + tail},
    };
    for (const row &r : rows) {
        rba::Scenario s = terminal({swipe_card()});
        s.unit.model = "iMP350";
        KD_t *dev = ready(s);
        ASSERT_EQ(KD_dev_set_current_language(dev, KD_LANG_ES), KD_RESULT_SUCCESS);
        const cb_rec rec =
            start(dev, KD_TXN_BALANCE_INQUIRY, r.amount, KD_IFACE_MSR | KD_IFACE_CONTACT | KD_IFACE_CONTACTLESS);
        EXPECT_EQ(rec.result, KD_RESULT_SUCCESS) << r.name << " " << why(rec);
        const std::vector<std::string> frames = received();
        ASSERT_FALSE(frames.empty()) << r.name;
        EXPECT_EQ(frames.back(), "23." + r.prompt + FS "PVCCOD.K3Z" FS "1" FS "MCS") << r.name << " " << show(frames);
        let_go(dev);
    }
}

// Terminals from 17.0 up to 18.0.3 with a contactless configuration are
// asked for their status while the card is awaited; from 18.0.4 on, or
// without the configuration, they are not.
TEST_F(RbaPay, ContactlessPollingBound)
{
    struct row {
        const char *version;
        bool configured;
        bool polled;
    };
    const row rows[] = {{"1700", true, true}, {"1803", true, true}, {"1804", true, false}, {"1700", false, false}};
    for (const row &r : rows) {
        // The card comes a little later than a status query would.
        rba::Card c = swipe_card();
        c.delay = Ms(100);
        rba::Scenario s = terminal({c});
        s.unit.app_version = r.version;
        KD_t *dev = ready(s);
        if (r.configured)
            contactless_configured(dev);
        const cb_rec rec = start(dev, KD_TXN_PURCHASE, 1000, KD_IFACE_MSR);
        EXPECT_EQ(rec.result, KD_RESULT_SUCCESS) << r.version << " " << why(rec);
        if (r.polled) {
            EXPECT_TRUE(run_until([&] { return term->wait_in("11.", 0ms).has_value(); })) << r.version;
        }
        // The status query follows the card request at once.
        const std::vector<std::string> frames = received();
        const auto request = std::find(frames.begin(), frames.end(), card_request_swipe);
        ASSERT_NE(request, frames.end()) << r.version << " " << show(frames);
        EXPECT_EQ(request + 1 != frames.end() && request[1] == "11.", r.polled) << r.version << " " << show(frames);
        EXPECT_EQ(std::count(frames.begin(), frames.end(), "11.") > 0, r.polled) << r.version << " " << show(frames);
        let_go(dev);
    }
}

// A pole update while the cardholder is asked for a card gives them the
// whole card time-out again, counted from the update.
TEST_F(RbaPay, PoleUpdateRestartsTheCardTimeOut)
{
    using clock = std::chrono::steady_clock;
    rba::Card waiting = swipe_card();
    waiting.manual = true;  // never presented
    KD_t *dev = ready(terminal({waiting}));
    cb_rec rec;
    clock::time_point ended;
    rec.then = [&](KD_result_t) { ended = clock::now(); };
    ASSERT_EQ(KD_dev_payment_start(dev, KD_TXN_PURCHASE, 1000, KD_IFACE_MSR, 2500, cb_rec::cb, nullptr, &rec),
              KD_RESULT_SUCCESS);
    ASSERT_TRUE(run_until([&] { return term->wait_in("23.", 0ms).has_value(); }));
    // A third of the time-out goes by before the update: without the
    // restart the time-out would come 1.7 s after it.
    pump(800);
    ASSERT_EQ(rec.calls, 0);
    const clock::time_point updated = clock::now();
    ASSERT_EQ(KD_dev_update_pole(dev, "TOTAL 12.50"), KD_RESULT_SUCCESS);
    ASSERT_TRUE(run_until([&] { return rec.calls > 0; }));
    EXPECT_EQ(rec.result, KD_RESULT_TIMEOUT) << why(rec);
    EXPECT_GE(ended - updated, 2400ms);
    const std::vector<std::string> frames = received();
    const auto request = std::find(frames.begin(), frames.end(), card_request_swipe);
    ASSERT_NE(request, frames.end()) << show(frames);
    EXPECT_NE(std::find(request, frames.end(), "28.90000104TOTAL 12.50"), frames.end()) << show(frames);
}

TEST_F(RbaPay, NonFinancialSwipe)
{
    KD_t *dev = ready(terminal({swipe_card()}));
    const cb_rec rec = run([&](KD_op_cb cb, void *arg) { return KD_dev_nonfinancial_swipe(dev, cb, arg); });
    EXPECT_EQ(rec.result, KD_RESULT_SUCCESS) << why(rec);
    EXPECT_EQ(rec.get("trackdata"), swipe_tracks);
    EXPECT_EQ(term->received(), (std::vector<std::string>{"14.03", "13.-123", card_request_swipe}));
}

// The card reply's status and entry mode.
TEST_F(RbaPay, CardReplyStatuses)
{
    struct row {
        const char *name;
        rba::Card::Kind kind;
        const char *status;
        const char *entry_mode;
        KD_result_t result;
        const char *error;
    };
    const row rows[] = {
        {"cancel pressed", rba::Card::Kind::cancel, "2", "", KD_RESULT_CANCEL, "Canceled"},
        {"bad read", rba::Card::Kind::swipe, "9", "", KD_RESULT_BADREAD, "Bad read"},
        {"bad swipe", rba::Card::Kind::swipe, "1", "", KD_RESULT_BADREAD, "Bad read"},
        {"reader disabled", rba::Card::Kind::swipe, "R", "", KD_RESULT_DEVICENOTLOADED, "Card reader is disabled"},
        {"encryption failed", rba::Card::Kind::swipe, "7", "", KD_RESULT_DEVICE_ERROR, "Device encryption failed"},
        {"unknown status", rba::Card::Kind::swipe, "X", "", KD_RESULT_DEVICE_ERROR, "Unsupported response (X) returned"},
        {"unknown entry mode", rba::Card::Kind::swipe, "0", "Q", KD_RESULT_DEVICE_ERROR,
         "Unsupported entry mode (Q) returned"},
        {"over the contactless limit", rba::Card::Kind::contactless_chip, "4", "", KD_RESULT_CLESS_OVERLIMIT,
         "Over Contactless Limit"},
        {"tap failed", rba::Card::Kind::contactless_chip, "1", "", KD_RESULT_FAILURE_CLESS, "Tap Failed"},
    };
    rba::Scenario s = terminal();
    KD_t *dev = ready(s);
    for (const row &r : rows) {
        rba::Card c = swipe_card();
        c.kind = r.kind;
        c.status = r.status;
        c.entry_mode = r.entry_mode;
        term->present_card(c);
        const cb_rec rec = start(dev, KD_TXN_PURCHASE, 500, KD_IFACE_MSR | KD_IFACE_CONTACTLESS);
        EXPECT_EQ(rec.result, r.result) << r.name << " " << why(rec);
        EXPECT_EQ(rec.get("error"), r.error) << r.name;
        EXPECT_EQ(rec.get("interface_disabled"), r.result == KD_RESULT_CLESS_OVERLIMIT ? "4" : "<absent>") << r.name;
        // A failed read leaves no payment behind.
        EXPECT_EQ(cont(dev, 500).result, KD_RESULT_CANNOTRUN) << r.name;
    }
}

// A contact chip that cannot be read: the card must come out first, and
// the failure is the result once it has; 20.0 polls the status, 21.0
// waits for the removal.
TEST_F(RbaPay, ChipFailureEndsWhenTheCardIsOut)
{
    for (const char *version : {"2000", "2100"}) {
        rba::Card c = chip();
        c.status = "1";
        rba::Scenario s = terminal({c});
        s.unit.app_version = version;
        KD_t *dev = ready(s);
        cb_rec rec;
        ASSERT_EQ(KD_dev_payment_start(dev, KD_TXN_PURCHASE, 500, KD_IFACE_CONTACT, 30000, cb_rec::cb, cb_rec::status,
                                       &rec),
                  KD_RESULT_SUCCESS);
        ASSERT_TRUE(run_until([&] { return !rec.statuses.empty(); })) << version;
        term->remove_card();
        ASSERT_TRUE(run_until([&] { return rec.calls > 0; })) << version;
        EXPECT_EQ(rec.result, KD_RESULT_FAILURE_ICC) << version << " " << why(rec);
        EXPECT_EQ(rec.get("error"), "ICC Failure") << version;
        EXPECT_EQ(rec.statuses.front(), KD_STATUS_REMOVE_CARD) << version;
        EXPECT_EQ(cont(dev, 500).result, KD_RESULT_CANNOTRUN) << version;
        forget(dev);
        KD_destroy(dev, nullptr, nullptr);
        pump(10);
    }
}

// Late replies of earlier exchanges while the cardholder is asked for a
// card are no card; a "09" asking again makes the request go out again.
TEST_F(RbaPay, StrayRepliesDuringCardEntry)
{
    rba::Card manual = swipe_card();
    manual.manual = true;
    KD_t *dev = ready(terminal({manual}));
    cb_rec rec;
    ASSERT_EQ(KD_dev_payment_start(dev, KD_TXN_PURCHASE, 1000, KD_IFACE_MSR, 30000, cb_rec::cb, nullptr, &rec),
              KD_RESULT_SUCCESS);
    ASSERT_TRUE(run_until([&] { return term->wait_in("23.", 0ms).has_value(); }));
    take_log(dev);
    for (const char *late : {"33.05.0000", "29.6", "00.0000", "09.000000R"})
        term->send_message(late);
    ASSERT_TRUE(run_until([&] {
        const auto got = term->received();
        return std::count(got.begin(), got.end(), card_request_swipe) == 2;
    }));
    term->present_card(swipe_card());
    ASSERT_TRUE(run_until([&] { return rec.calls > 0; }));
    EXPECT_EQ(rec.result, KD_RESULT_SUCCESS) << why(rec);
    EXPECT_EQ(rec.get("trackdata"), swipe_tracks);
    const std::string log = take_log(dev);
    for (const char *id : {"'33'", "'29'", "'0'"})
        EXPECT_TRUE(has(log, std::string("Received unexpected response type ") + id)) << id << "\n" << log;
}

// ---------------------------------------------------------------- contact chip

// The kernel's authorisation request right behind the ACK of the amount,
// both in one read: the wait for the ACK leaves the request to the state
// that waits for it (dropped with the ACK, the continue never ended).
TEST_F(RbaPay, AnAuthorisationRequestReadWithTheAmountsAckIsTaken)
{
    KD_t *dev = ready(terminal({chip()}));
    const cb_rec started = start(dev, KD_TXN_PURCHASE, 1000, KD_IFACE_CONTACT);
    ASSERT_EQ(started.result, KD_RESULT_SUCCESS) << why(started);
    // The continue runs until it waits for the ACK of its amount; then the
    // loop stands still while the terminal ACKs it and its kernel sends the
    // request, so that the next read takes both.
    cb_rec continued;
    ASSERT_EQ(KD_dev_payment_continue(dev, 1000, 0, cb_rec::cb, cb_rec::status, &continued), KD_RESULT_SUCCESS);
    ASSERT_TRUE(run_until([&] {
        // The amount's is the continue's only state of that name.
        const char *state = dev->sm ? K_state_machine_active_state_descr(dev->sm, 1) : nullptr;
        return state && std::string(state) == "Processing response";
    }));
    ASSERT_TRUE(term->wait_out("33.03.", 20s)) << term->transcript();
    ASSERT_TRUE(run_until([&] { return continued.calls > 0; })) << term->transcript();
    ASSERT_EQ(continued.result, KD_RESULT_SUCCESS) << why(continued);
    EXPECT_EQ(continued.get("goonline"), "yes");
    EXPECT_EQ(continued.get("needcomplete"), "yes");
    EXPECT_TRUE(has(continued.get("icc"), "9F270180")) << continued.get("icc");
    const cb_rec done = complete(dev, "8A023030");
    EXPECT_EQ(done.result, KD_RESULT_SUCCESS) << why(done);
}

// Start, continue, complete with the host's answer: the exact 33.04 and the
// result the kernel gives.
TEST_F(RbaPay, ChipSaleWithTheHostsAnswer)
{
    struct row {
        const char *name;
        const char *card_decision;
        std::string host;
        std::string answer;  // the 33.04 message
        KD_result_t result;
        const char *error;
    };
    const row rows[] = {
        {"approved", "host", "8A023030", "33.04.0000" FS "D1004:01:a1" FS "T8A:02:h3030" FS, KD_RESULT_SUCCESS,
         "<absent>"},
        {"declined by the host", "host", "8A023035", "33.04.0000" FS "D1004:01:a1" FS "T8A:02:h3035" FS,
         KD_RESULT_CARDDECLINE, "Declined by card"},
        {"55 goes as 05", "host", "8A023535", "33.04.0000" FS "D1004:01:a1" FS "T8A:02:h3035" FS,
         KD_RESULT_CARDDECLINE, "Declined by card"},
        {"host not reached", "host", "", "33.04.0000" FS "D1004:01:a0" FS "T8A:02:h5A33" FS, KD_RESULT_CARDDECLINE,
         "Declined by card"},
        {"approved with scripts", "host", "910A112233445566778899AA8A0230307105860300AA01",
         "33.04.0000" FS "D1004:01:a1" FS "T8A:02:h3030" FS "T91:0A:h112233445566778899AA" FS "T71:05:h860300AA01" FS,
         KD_RESULT_SUCCESS, "<absent>"},
        {"the card declines", "decline", "8A023030", "33.04.0000" FS "D1004:01:a1" FS "T8A:02:h3030" FS,
         KD_RESULT_CARDDECLINE, "Declined by card"},
    };
    for (const row &r : rows) {
        KD_t *dev = ready(terminal({chip(r.card_decision)}));
        const cb_rec started = start(dev, KD_TXN_PURCHASE, 1000, KD_IFACE_CONTACT);
        ASSERT_EQ(started.result, KD_RESULT_SUCCESS) << r.name << " " << why(started);
        EXPECT_EQ(started.get("needcontinue"), "yes") << r.name;
        EXPECT_TRUE(has(started.get("icc"), "4F07A0000000031010")) << r.name << " " << started.get("icc");
        EXPECT_EQ(received(), (std::vector<std::string>{"13.1000", "28.90000120PURCHASE $10.00", card_request_insert,
                                                        "33.00.0000" FS FS "FHNOPU" FS "36000" FS FS,
                                                        "33.09.0000" FS "R" FS "T9F02:06:h000000001000" FS}))
            << r.name;

        const cb_rec continued = cont(dev, 1000);
        ASSERT_EQ(continued.result, KD_RESULT_SUCCESS) << r.name << " " << why(continued);
        EXPECT_EQ(continued.get("needcomplete"), "yes") << r.name;
        EXPECT_EQ(continued.get("goonline"), "yes") << r.name;
        EXPECT_TRUE(has(continued.get("icc"), "9F270180")) << r.name << " " << continued.get("icc");
        // The start's chip data stays: the application's label came only then.
        EXPECT_TRUE(has(continued.get("icc"), "500B5649534120435245444954")) << r.name << " " << continued.get("icc");
        EXPECT_EQ(received(),
                  (std::vector<std::string>{"33.09.0000" FS "R" FS FS "36000" FS FS, "04.1B000001000", "13.1000"}))
            << r.name;

        const cb_rec done = complete(dev, r.host);
        EXPECT_EQ(done.result, r.result) << r.name << " " << why(done);
        EXPECT_EQ(done.get("error"), r.error) << r.name;
        const std::vector<std::string> last = received();
        ASSERT_FALSE(last.empty()) << r.name;
        EXPECT_EQ(last.front(), r.answer) << r.name << " " << show(last);
        EXPECT_EQ(std::count(last.begin(), last.end(), "33.09.0000" FS "R" FS FS), 1) << r.name << " " << show(last);
        // The kernel's result is the completion's chip data.
        EXPECT_TRUE(has(done.get("icc"), "9F2701")) << r.name << " " << done.get("icc");
        EXPECT_EQ(done.statuses.front(), KD_STATUS_REMOVE_CARD) << r.name;
        EXPECT_EQ(done.statuses.back(), KD_STATUS_NONE) << r.name;
        // The payment is over.
        EXPECT_EQ(complete(dev, r.host).result, KD_RESULT_CANNOTRUN) << r.name;
        forget(dev);
        KD_destroy(dev, nullptr, nullptr);
        pump(10);
    }
}

// The kernel's failed answer to the completion's resume ends the
// completion with a device error.
TEST_F(RbaPay, AFailedResumeAnswerEndsTheCompletion)
{
    rba::Scenario s = terminal({chip()});
    rba::Fault f;
    f.match = "33.09.0000" FS "R" FS FS;
    f.skip = 1;  // the continue's resume (with its time-out field) comes first
    f.action = rba::Fault::Action::answer;
    f.message = "33.09.0100";
    s.faults = {f};
    KD_t *dev = ready(s);
    ASSERT_EQ(start(dev, KD_TXN_PURCHASE, 1000, KD_IFACE_CONTACT).result, KD_RESULT_SUCCESS);
    const cb_rec continued = cont(dev, 1000);
    ASSERT_EQ(continued.result, KD_RESULT_SUCCESS) << why(continued);
    ASSERT_EQ(continued.get("needcomplete"), "yes");
    const cb_rec done = complete(dev, "8A023030");
    EXPECT_EQ(done.result, KD_RESULT_DEVICE_ERROR) << why(done) << term->transcript();
    EXPECT_EQ(done.get("error"), "Could not get resume transaction");
    let_go(dev);
}

// A host answer without its response code (8A), or one that cannot be
// read, is not handed to the kernel: the completion fails and no 33.04
// goes out.
TEST_F(RbaPay, HostAnswersThatAreRefused)
{
    struct row {
        const char *name;
        const char *host;
        const char *error;
    };
    const row rows[] = {
        {"no response code", "910A112233445566778899AA", "required tag (8A) not found"},
        {"cut short", "8A0530", "error reading data for tag 8A, insufficient length (10 vs 2)"},
    };
    for (const row &r : rows) {
        KD_t *dev = ready(terminal({chip()}));
        ASSERT_EQ(start(dev, KD_TXN_PURCHASE, 1000, KD_IFACE_CONTACT).result, KD_RESULT_SUCCESS) << r.name;
        ASSERT_EQ(cont(dev, 1000).result, KD_RESULT_SUCCESS) << r.name;
        received();
        const cb_rec done = complete(dev, r.host);
        EXPECT_EQ(done.result, KD_RESULT_GENERICFAIL) << r.name << " " << why(done);
        EXPECT_EQ(done.get("error"), r.error) << r.name;
        const std::vector<std::string> sent = received();
        EXPECT_EQ(
            std::count_if(sent.begin(), sent.end(), [](const std::string &m) { return m.rfind("33.04", 0) == 0; }), 0)
            << r.name << " " << show(sent);
        let_go(dev);
    }
}

// The message that starts the kernel names the steps at which it stops, by
// the terminal's version; before 16.0 the amount then goes as a 13.
TEST_F(RbaPay, EmvStartMessageByVersion)
{
    struct row {
        const char *version;
        std::string init;
        std::string amount;
    };
    const std::string amount_tag = "33.09.0000" FS "R" FS "T9F02:06:h000000001000" FS;
    const row rows[] = {
        {"1500", "33.00.0000" FS "F" FS FS "36000" FS FS, "13.1000"},
        {"1610", "33.00.0000" FS FS "FH" FS "36000" FS FS, amount_tag},
        {"1700", "33.00.0000" FS FS "FHU" FS "36000" FS FS, amount_tag},
        {"2003", "33.00.0000" FS FS "FHU" FS "36000" FS FS, amount_tag},
        {"2100", "33.00.0000" FS FS "FHNOPU" FS "36000" FS FS, amount_tag},
    };
    for (const row &r : rows) {
        rba::Scenario s = terminal({chip()});
        s.unit.app_version = r.version;
        KD_t *dev = ready(s);
        const cb_rec started = start(dev, KD_TXN_PURCHASE, 1000, KD_IFACE_CONTACT);
        EXPECT_EQ(started.result, KD_RESULT_SUCCESS) << r.version << " " << why(started);
        EXPECT_EQ(started.get("needcontinue"), "yes") << r.version;
        const std::vector<std::string> frames = received();
        const auto request = std::find(frames.begin(), frames.end(), card_request_insert);
        ASSERT_NE(request, frames.end()) << r.version << " " << show(frames);
        EXPECT_EQ(std::vector<std::string>(request + 1, frames.end()), (std::vector<std::string>{r.init, r.amount}))
            << r.version << " " << show(frames);
        let_go(dev);
    }
}

// The card pulled at each step ends that operation with CARDREMOVED, never
// with a completed payment, whichever the terminal sends first: the card
// status (09) or the kernel's result (33.05) for the lost card.
TEST_F(RbaPay, CardPulledAtEachStep)
{
    enum step { at_start, at_continue, at_complete };
    struct row {
        const char *name;
        const char *fault;  // the message on whose arrival the card leaves ("": between start and continue)
        int skip;
        step where;
    };
    const row rows[] = {
        {"amount to the kernel", "33.09", 0, at_start},
        {"between start and continue", "", 0, at_continue},
        {"resume", "33.09", 1, at_continue},
        {"payment type", "04.", 0, at_continue},
        {"amount", "13.", 1, at_continue},
        {"host answer", "33.04", 0, at_complete},
    };
    const auto first = [](const std::vector<std::string> &sent, const char *prefix) {
        return std::find_if(sent.begin(), sent.end(), [&](const std::string &m) { return m.rfind(prefix, 0) == 0; }) -
               sent.begin();
    };
    for (const bool card_out_first : {false, true}) {
        for (const row &r : rows) {
            const std::string name = std::string(r.name) + (card_out_first ? ", card status first" : "");
            rba::Scenario s = terminal({chip()});
            s.settings.card_out_first = card_out_first;
            if (*r.fault) {
                rba::Fault f;
                f.match = r.fault;
                f.skip = r.skip;
                f.action = rba::Fault::Action::remove_card;
                s.faults = {f};
            }
            KD_t *dev = ready(s);
            cb_rec got = start(dev, KD_TXN_PURCHASE, 1000, KD_IFACE_CONTACT);
            if (r.where != at_start) {
                ASSERT_EQ(got.result, KD_RESULT_SUCCESS) << name << " " << why(got);
                if (!*r.fault) {
                    term->remove_card();
                    ASSERT_TRUE(run_until([&] { return term->wait_out("09.", 0ms).has_value(); })) << name;
                }
                got = cont(dev, 1000);
            }
            if (r.where == at_complete) {
                ASSERT_EQ(got.result, KD_RESULT_SUCCESS) << name << " " << why(got);
                got = complete(dev, "8A023030");
            }
            EXPECT_EQ(got.result, KD_RESULT_CARDREMOVED) << name << " " << why(got) << term->transcript();
            EXPECT_EQ(got.get("error"), "Card removed") << name;
            EXPECT_EQ(cont(dev, 1000).result, KD_RESULT_CANNOTRUN) << name;
            // The terminal sent the two in the order this case is about.
            ASSERT_TRUE(run_until([&] { return term->wait_out("33.05", 0ms).has_value(); })) << name;
            const std::vector<std::string> sent = term->sent();
            EXPECT_EQ(first(sent, "09.") < first(sent, "33.05"), card_out_first) << name << term->transcript();
            forget(dev);
            KD_destroy(dev, nullptr, nullptr);
            pump(10);
        }
    }
}

// Payment begin runs the start without a card time-out (polling the
// terminal's status) and the continue in one operation. It takes nothing
// from an earlier payment start: a decline after a start without an amount
// is still a decline.
TEST_F(RbaPay, BeginAfterAStartWithoutAmount)
{
    KD_t *dev = ready(terminal({swipe_card(), chip()}));
    ASSERT_EQ(start(dev, KD_TXN_PURCHASE, 0, KD_IFACE_MSR).result, KD_RESULT_SUCCESS);
    received();
    const cb_rec begun = begin(dev, KD_TXN_PURCHASE, 1000, KD_IFACE_CONTACT);
    ASSERT_EQ(begun.result, KD_RESULT_SUCCESS) << why(begun);
    EXPECT_EQ(begun.get("needcomplete"), "yes");
    EXPECT_EQ(begun.get("needcontinue"), "<absent>");
    const std::vector<std::string> frames = received();
    const auto request = std::find(frames.begin(), frames.end(), card_request_insert);
    ASSERT_NE(request, frames.end()) << show(frames);
    ASSERT_NE(request + 1, frames.end());
    EXPECT_EQ(request[1], "11.") << show(frames);
    EXPECT_NE(std::find(frames.begin(), frames.end(), "04.1B000001000"), frames.end()) << show(frames);

    const cb_rec done = complete(dev, "8A023035");
    EXPECT_EQ(done.result, KD_RESULT_CARDDECLINE) << why(done);
    const std::vector<std::string> last = received();
    EXPECT_EQ(std::count(last.begin(), last.end(), "33.09.0000" FS "J" FS FS), 0) << show(last);
}

// A chip payment started without an amount is continued and completed in
// one operation: "unable to go online" and the quick-remove request.
TEST_F(RbaPay, QuickRemove)
{
    KD_t *dev = ready(terminal({chip()}));
    ASSERT_EQ(start(dev, KD_TXN_PURCHASE, 0, KD_IFACE_CONTACT).result, KD_RESULT_SUCCESS);
    received();
    const cb_rec rec = cont(dev, 0);
    EXPECT_EQ(rec.result, KD_RESULT_SUCCESS) << why(rec);
    EXPECT_EQ(rec.get("needcomplete"), "<absent>");
    const std::vector<std::string> frames = received();
    EXPECT_NE(std::find(frames.begin(), frames.end(), "33.04.0000" FS "D1004:01:a1" FS "T8A:02:h5A33" FS),
              frames.end())
        << show(frames);
    EXPECT_NE(std::find(frames.begin(), frames.end(), "33.09.0000" FS "J" FS FS), frames.end()) << show(frames);
    EXPECT_EQ(cont(dev, 0).result, KD_RESULT_CANNOTRUN);
}

// A chip payment without an amount whose kernel decides offline during the
// continue ends there: the card has left, and no host answer goes to a
// kernel that has no transaction any more.
TEST_F(RbaPay, QuickRemoveAfterAnOfflineDecision)
{
    rba_test_timer_cap_ms = 1000;
    struct row {
        const char *decision;
        KD_result_t result;
    };
    for (const row &r : {row{"approve", KD_RESULT_SUCCESS}, row{"decline", KD_RESULT_CARDDECLINE}}) {
        rba::Card c = chip();
        c.emv.decision = r.decision;
        KD_t *dev = ready(terminal({c}));
        ASSERT_EQ(start(dev, KD_TXN_PURCHASE, 0, KD_IFACE_CONTACT).result, KD_RESULT_SUCCESS) << r.decision;
        received();
        const cb_rec rec = cont(dev, 0);
        EXPECT_EQ(rec.result, r.result) << r.decision << " " << why(rec);
        const std::vector<std::string> frames = received();
        EXPECT_EQ(std::count_if(frames.begin(), frames.end(),
                                [](const std::string &m) { return m.rfind("33.04", 0) == 0; }),
                  0)
            << r.decision << " " << show(frames);
        EXPECT_EQ(cont(dev, 0).result, KD_RESULT_CANNOTRUN) << r.decision;
        let_go(dev);
    }
}

// The kernel's PIN steps tell the caller that the cardholder enters a PIN,
// and the step after it that the entry is over; without a PIN neither (the
// operation's end is told in every case).
TEST_F(RbaPay, PinStepsToldDuringTheContinue)
{
    struct row {
        const char *cvm;
        std::vector<int> statuses;
    };
    const row rows[] = {
        {"offline_pin", {KD_STATUS_PIN, KD_STATUS_NONE, KD_STATUS_NONE}},
        {"online_pin", {KD_STATUS_PIN, KD_STATUS_NONE, KD_STATUS_NONE}},
        {"signature", {KD_STATUS_NONE}},
    };
    for (const row &r : rows) {
        rba::Card c = chip();
        c.emv.cvm = r.cvm;
        KD_t *dev = ready(terminal({c}));
        ASSERT_EQ(start(dev, KD_TXN_PURCHASE, 1000, KD_IFACE_CONTACT).result, KD_RESULT_SUCCESS) << r.cvm;
        const cb_rec rec = cont(dev, 1000);
        EXPECT_EQ(rec.result, KD_RESULT_SUCCESS) << r.cvm << " " << why(rec);
        EXPECT_EQ(rec.get("needcomplete"), "yes") << r.cvm;
        EXPECT_EQ(rec.statuses, r.statuses) << r.cvm << term->transcript();
        let_go(dev);
    }
}

// A terminal reply that reports a failure ends the continue with a device
// error, whatever the rest of the reply holds.
TEST_F(RbaPay, TerminalFailuresEndTheContinue)
{
    using act = rba::Fault::Action;
    struct row {
        const char *name;
        std::string after;  // the message whose answer is, or after whose answer comes, the failure
        int skip;           // ... the first skip such messages come and go
        act action;
        std::string reply;
        const char *error;
    };
    const row rows[] = {
        {"authorisation request", "13.", 1, act::send_after, "33.03.0100" FS "T9F27:01:h80" FS,
         "Could not get EMV transaction data"},
        {"payment type", "04.", 0, act::answer, "04.1", "Setting payment type failure: 1"},
    };
    for (const row &r : rows) {
        rba::Scenario s = terminal({chip()});
        rba::Fault f;
        f.match = r.after;
        f.skip = r.skip;
        f.action = r.action;
        f.message = r.reply;
        s.faults = {f};
        KD_t *dev = ready(s);
        ASSERT_EQ(start(dev, KD_TXN_PURCHASE, 1000, KD_IFACE_CONTACT).result, KD_RESULT_SUCCESS) << r.name;
        const cb_rec rec = cont(dev, 1000);
        EXPECT_EQ(rec.result, KD_RESULT_DEVICE_ERROR) << r.name << " " << why(rec) << term->transcript();
        EXPECT_EQ(rec.get("error"), r.error) << r.name;
        EXPECT_EQ(rec.get("needcomplete"), "<absent>") << r.name;
        let_go(dev);
    }
}

// A kernel reply of a kind the continue does not know (its sub-type is
// read with both digits) is passed over: a failed one ends nothing.
TEST_F(RbaPay, AKernelReplyOfAnUnknownKindIsPassedOver)
{
    rba::Scenario s = terminal({chip()});
    rba::Fault f;
    f.match = "13.";
    f.skip = 1;  // the start's amount
    f.action = rba::Fault::Action::send_after;
    f.message = "33.11.0100" + std::string(30, '0') + "H";
    s.faults = {f};
    KD_t *dev = ready(s);
    ASSERT_EQ(start(dev, KD_TXN_PURCHASE, 1000, KD_IFACE_CONTACT).result, KD_RESULT_SUCCESS);
    const cb_rec rec = cont(dev, 1000);
    EXPECT_EQ(rec.result, KD_RESULT_SUCCESS) << why(rec) << term->transcript();
    EXPECT_EQ(rec.get("needcomplete"), "yes");
    const std::vector<std::string> sent = term->sent();
    EXPECT_NE(std::find(sent.begin(), sent.end(), f.message), sent.end()) << term->transcript();
    let_go(dev);
}

// An authorisation request whose list reports a failure leaves that
// failure as the continue's result once the card has left: no request for
// authorisation, and not a mere card removal.
TEST_F(RbaPay, AnAuthorisationRequestReportingAFailure)
{
    rba::Card c = chip();
    c.emv.auth_fields = {"D1010:04:aCDIV"};
    rba::Scenario s = terminal({c});
    s.settings.card_out_first = true;  // the card status before the kernel's result for the lost card
    KD_t *dev = ready(s);
    ASSERT_EQ(start(dev, KD_TXN_PURCHASE, 1000, KD_IFACE_CONTACT).result, KD_RESULT_SUCCESS);
    cb_rec rec;
    ASSERT_EQ(KD_dev_payment_continue(dev, 1000, 0, cb_rec::cb, cb_rec::status, &rec), KD_RESULT_SUCCESS);
    // The driver took the request (the terminal has its ACK) before the card leaves.
    ASSERT_TRUE(run_until([&] {
        bool request = false;
        for (const rba::Entry &e : term->entries()) {
            if (e.dir == rba::Entry::Dir::out && e.kind == "msg" && e.data.rfind("33.03", 0) == 0)
                request = true;
            else if (request && e.dir == rba::Entry::Dir::in && e.kind == "ack")
                return true;
        }
        return false;
    })) << term->transcript();
    ASSERT_EQ(rec.calls, 0);
    term->remove_card();
    ASSERT_TRUE(run_until([&] { return rec.calls > 0; }));
    EXPECT_EQ(rec.result, KD_RESULT_FAILURE_ICC) << why(rec);
    EXPECT_EQ(rec.get("error"), "Card data invalid");
    EXPECT_EQ(rec.get("needcomplete"), "<absent>");
    EXPECT_EQ(cont(dev, 1000).result, KD_RESULT_CANNOTRUN);
}

// The kernel's answer to a resume is no reply the continue waits for: it
// goes on under the shorter time-out of a kernel at work.
TEST_F(RbaPay, ResumeAnswerKeepsTheKernelsTimeOut)
{
    rba::Card c = chip();
    c.emv.cvm = "offline_pin";
    rba::Scenario s = terminal({c});
    s.pin.delay = Ms(600000);  // the cardholder takes long over the PIN
    KD_t *dev = ready(s);
    ASSERT_EQ(start(dev, KD_TXN_PURCHASE, 1000, KD_IFACE_CONTACT).result, KD_RESULT_SUCCESS);
    cb_rec rec;
    ASSERT_EQ(KD_dev_payment_continue(dev, 1000, 0, cb_rec::cb, cb_rec::status, &rec), KD_RESULT_SUCCESS);
    // The resume after the PIN step was answered, and the driver took the answer.
    const std::string resume = "33.09.0000" FS "R" FS FS "36000" FS FS;
    ASSERT_TRUE(run_until([&] {
        int step = 0;  // 1: the resume went out, 2: answered
        for (const rba::Entry &e : term->entries()) {
            if (step == 0 && e.dir == rba::Entry::Dir::in && e.kind == "msg" && e.data == resume &&
                !rec.statuses.empty())
                step = 1;
            else if (step == 1 && e.dir == rba::Entry::Dir::out && e.kind == "msg" && e.data.rfind("33.09", 0) == 0)
                step = 2;
        }
        return step == 2 && K_event_timer_get_interval(dev->timeout_timer) != 5000;
    })) << term->transcript();
    EXPECT_EQ(rec.statuses, std::vector<int>{KD_STATUS_PIN});
    EXPECT_EQ(K_event_timer_get_interval(dev->timeout_timer), 90000u);
    EXPECT_EQ(rec.calls, 0);
    let_go(dev);
}

// The kernel's result while the payment type is set: the cardholder is
// asked for the card at once, before the terminal says whether it is
// still in (here it never says); the decline stays the result when the
// wait for the card ends.
TEST_F(RbaPay, AResultWhileThePaymentTypeIsSetAsksForTheCard)
{
    rba_test_timer_cap_ms = 1000;
    rba::Scenario s = terminal({chip()});
    s.settings.removal_delay = Ms(-1);  // the card stays
    rba::Fault result;
    result.match = "04.";
    result.action = rba::Fault::Action::send_before;
    result.message = "33.05.0000" FS "D1003:01:aD" FS "T9F27:01:h00" FS;
    rba::Fault still_in;
    still_in.match = removal_query;
    still_in.action = rba::Fault::Action::silent;
    still_in.times = 100;
    still_in.skip = 1;  // the open asks once
    s.faults = {result, still_in};
    KD_t *dev = ready(s);
    ASSERT_EQ(start(dev, KD_TXN_PURCHASE, 1000, KD_IFACE_CONTACT).result, KD_RESULT_SUCCESS);
    cb_rec rec;
    ASSERT_EQ(KD_dev_payment_continue(dev, 1000, 0, cb_rec::cb, cb_rec::status, &rec), KD_RESULT_SUCCESS);
    ASSERT_TRUE(run_until([&] { return rec.calls > 0; })) << term->transcript();
    ASSERT_FALSE(rec.statuses.empty());
    EXPECT_EQ(rec.statuses.front(), KD_STATUS_REMOVE_CARD);
    EXPECT_EQ(rec.result, KD_RESULT_CARDDECLINE) << why(rec);
    EXPECT_EQ(rec.get("needcomplete"), "<absent>");
    let_go(dev);
}

// A language the cardholder chose that comes with the kernel's own result
// is set on the terminal once the card has left after an approval; after
// a decline the continue ends with the decline, and nothing more is sent.
TEST_F(RbaPay, LanguageOfTheKernelsResultAfterTheCardLeft)
{
    struct row {
        const char *decision;
        KD_result_t result;
        bool language_set;
    };
    for (const row &r : {row{"approve", KD_RESULT_SUCCESS, true}, row{"decline", KD_RESULT_CARDDECLINE, false}}) {
        rba::Card c = chip();
        c.emv.decision = r.decision;
        c.emv.result_fields = {"D100E:02:afr"};
        KD_t *dev = ready(terminal({c}));
        ASSERT_EQ(start(dev, KD_TXN_PURCHASE, 1000, KD_IFACE_CONTACT).result, KD_RESULT_SUCCESS) << r.decision;
        received();
        const cb_rec rec = cont(dev, 1000);
        EXPECT_EQ(rec.result, r.result) << r.decision << " " << why(rec);
        EXPECT_EQ(rec.get("language"), "fr") << r.decision;
        const std::vector<std::string> frames = received();
        // The kernel's result came after the resume, the card out after it.
        const auto resumed = std::find(frames.begin(), frames.end(), "33.09.0000" FS "R" FS FS "36000" FS FS);
        ASSERT_NE(resumed, frames.end()) << r.decision << " " << show(frames);
        const std::vector<std::string> sent = term->sent();
        const auto first = [&](const char *prefix) {
            return std::find_if(sent.begin(), sent.end(), [&](const std::string &m) { return m.rfind(prefix, 0) == 0; });
        };
        ASSERT_NE(first("09."), sent.end()) << r.decision << term->transcript();
        EXPECT_LT(first("33.05"), first("09.")) << r.decision << term->transcript();
        const bool asked = std::any_of(resumed, frames.end(), [](const std::string &m) { return m.rfind("29.", 0) == 0; });
        EXPECT_EQ(asked, r.language_set) << r.decision << " " << show(frames);
        EXPECT_EQ(cont(dev, 1000).result, KD_RESULT_CANNOTRUN) << r.decision;
        let_go(dev);
    }
}

TEST_F(RbaPay, StartCancel)
{
    struct row {
        const char *version;
        const char *cancel;
    };
    for (const row &r : {row{"2100", "15.6"}, row{"2000", "00.00"}}) {
        rba::Scenario s = terminal({chip()});
        s.unit.app_version = r.version;
        KD_t *dev = ready(s);
        cb_rec rec;
        // Nothing to cancel yet; other operations are refused during a chip
        // payment.
        EXPECT_EQ(KD_dev_payment_start_cancel(dev, cb_rec::cb, &rec), KD_RESULT_CANNOTRUN) << r.version;
        ASSERT_EQ(start(dev, KD_TXN_PURCHASE, 1000, KD_IFACE_CONTACT).result, KD_RESULT_SUCCESS) << r.version;
        EXPECT_EQ(KD_dev_print(dev, "x", 1, cb_rec::cb, &rec), KD_RESULT_CANNOTRUN) << r.version;
        received();
        const cb_rec canceled = cancel_start(dev);
        EXPECT_EQ(canceled.result, KD_RESULT_SUCCESS) << r.version << " " << why(canceled);
        const std::vector<std::string> frames = received();
        ASSERT_FALSE(frames.empty()) << r.version;
        EXPECT_EQ(frames.front(), r.cancel) << r.version;
        EXPECT_EQ(cont(dev, 1000).result, KD_RESULT_CANNOTRUN) << r.version;
        EXPECT_EQ(rec.calls, 0);
        forget(dev);
        KD_destroy(dev, nullptr, nullptr);
        pump(10);
    }
}

// A terminal that goes silent ends the operation with TIMEOUT: continue
// waiting for the kernel's step that got lost, complete waiting for the
// kernel's result.
TEST_F(RbaPay, SilentTerminalTimesOut)
{
    rba_test_timer_cap_ms = 1000;
    rba::Fault f;
    f.match = "33.04";
    f.action = rba::Fault::Action::silent;
    rba::Scenario s = terminal({chip(), chip()});
    s.faults = {f};
    KD_t *dev = ready(s);
    ASSERT_EQ(start(dev, KD_TXN_PURCHASE, 1000, KD_IFACE_CONTACT).result, KD_RESULT_SUCCESS);
    // The kernel's stop at H comes after the start ended; it waits for the
    // continue (an operation in between leaves it there), whose resume the
    // terminal then neither acknowledges nor answers.
    ASSERT_TRUE(sent_one([](const std::string &m) { return m.rfind("33.01", 0) == 0 && m.back() == 'H'; }));
    EXPECT_EQ(run([&](KD_op_cb cb, void *arg) { return KD_dev_delay(dev, 50, cb, arg); }).result, KD_RESULT_SUCCESS);
    rba::Fault deaf;
    deaf.match = "33.09";
    deaf.action = rba::Fault::Action::ignore;
    deaf.times = -1;
    term->add_fault(deaf);
    const cb_rec lost = cont(dev, 1000);
    EXPECT_EQ(lost.result, KD_RESULT_TIMEOUT) << why(lost);
    const std::vector<std::string> got = term->received();
    EXPECT_TRUE(std::any_of(got.begin(), got.end(),
                            [](const std::string &m) { return m.rfind("33.09.0000" FS "R", 0) == 0; }));
    EXPECT_EQ(cont(dev, 1000).result, KD_RESULT_CANNOTRUN);
    term->clear_faults();
    term->add_fault(f);

    // The next card's completion gets no answer.
    ASSERT_EQ(run([&](KD_op_cb cb, void *arg) { return KD_dev_remove_card(dev, cb, arg); }).result,
              KD_RESULT_SUCCESS);
    ASSERT_EQ(start(dev, KD_TXN_PURCHASE, 1000, KD_IFACE_CONTACT).result, KD_RESULT_SUCCESS);
    ASSERT_EQ(cont(dev, 1000).result, KD_RESULT_SUCCESS);
    const cb_rec silent = complete(dev, "8A023030");
    EXPECT_EQ(silent.result, KD_RESULT_TIMEOUT) << why(silent);
}

// What the device's load configuration and the payment's type make the
// driver tell the kernel: the contactless configuration file, polling on
// the versions that need it, the required tags below the no-CVM floor, the
// transaction type tag, the payment type (a debit card needs no tags); a
// credit refund stopped, a debit refund resumed.
TEST_F(RbaPay, LoadConfigurationAndTypeSteerTheKernel)
{
    // A continue that waits for a kernel that says nothing fails soon.
    rba_test_timer_cap_ms = 5000;
    struct row {
        const char *name;
        const char *version;
        KD_txn_type_t type;
        uint64_t amount;
        int debit;
        std::vector<std::string> start_has;     // frames of the start, in this order
        std::vector<std::string> continue_has;  // frames of the continue, in this order
        std::vector<std::string> continue_not;  // frames the continue must not send
    };
    const std::string resume = "33.09.0000" FS "R" FS FS "36000" FS FS;
    const std::string stop = "33.09.0000" FS "A" FS FS "36000" FS FS;
    const row rows[] = {
        {"purchase below the no-CVM floor", "2100", KD_TXN_PURCHASE, 1000, 0,
         {"33.08.0000" FS "C" FS "H:EMVCLESS.XML", "13.1000", card_request_insert},
         {resume, "33.09.0000" FS "T" FS "T9F33:03:h6008C8" FS, "04.1B000001000", "13.1000"}, {stop}},
        {"debit purchase", "2100", KD_TXN_PURCHASE, 1000, 1, {"33.08.0000" FS "C" FS "H:EMVCLESS.XML"},
         {resume, "04.1A000001000", "13.1000"}, {"33.09.0000" FS "T" FS "T9F33:03:h6008C8" FS}},
        {"purchase above the floor", "2100", KD_TXN_PURCHASE, 3000, 0, {}, {resume, "04.1B000003000"},
         {"33.09.0000" FS "T" FS "T9F33:03:h6008C8" FS}},
        {"purchase at the floor", "2100", KD_TXN_PURCHASE, 2500, 0, {}, {resume, "04.1B000002500"},
         {"33.09.0000" FS "T" FS "T9F33:03:h6008C8" FS}},
        {"balance inquiry", "2100", KD_TXN_BALANCE_INQUIRY, 0, 0, {"14.05", "33.08.0000" FS "C" FS "H:EMVCLESS.XML"},
         {resume, "33.09.0000" FS "T" FS "T9C:01:h30" FS, "04.1B000000000", "13.000"}, {}},
        {"debit refund", "2100", KD_TXN_REFUND, 500, 1, {"14.03", "33.08.0000" FS "C" FS "H:EMVCLPR.XML", "13.-500"},
         {resume, "04.1A000000500", "13.-500"}, {stop, "33.09.0000" FS "T" FS "T9C:01:h20" FS}},
        // Stopped, the kernel gives its result; its last stop is resumed.
        {"credit refund", "2100", KD_TXN_REFUND, 500, 0, {}, {stop, resume}, {"04.1B000000500"}},
        {"15.0 credit refund", "1500", KD_TXN_REFUND, 500, 0, {},
         {"33.09.0000" FS "T" FS "T9C:01:h20" FS, "04.1B000000500", "13.-500"}, {stop, resume}},
        {"activation", "2100", KD_TXN_ACTIVATION, 500, 0, {}, {stop, resume}, {"04.1B000000500"}},
        {"administrative", "2100", KD_TXN_ADMINISTRATIVE, 500, 0, {}, {stop, resume}, {"04.1B000000500"}},
        // No step to wait for: the terminal data goes at once.
        {"15.0 sets the payment type at once", "1500", KD_TXN_PURCHASE, 3000, 0, {}, {"04.1B000003000", "13.3000"},
         {resume}},
        {"17.0 polls the status", "1700", KD_TXN_PURCHASE, 1000, 0,
         {"14.01", "13.1000", "23.INSERT CARD" FS "PVCCOD.K3Z" FS "1" FS "S", "11."}, {}, {}},
    };
    for (const row &r : rows) {
        rba::Scenario s = terminal({chip()});
        s.unit.app_version = r.version;
        KD_t *dev = ready(s);
        KD_load_t *load = KD_load_create();
        KD_load_set_emvfield(load, nullptr, KD_EMVFIELD_CTLS_FLOOR_LIMIT, "50.00", KD_LOAD_CONTACTLESS);
        KD_load_set_configfield(load, KD_CONFIGFIELD_NOCVM_FLOOR, "25.00");
        KD_dev_set_ld(dev, load, 0);
        KD_load_destroy(load);

        const cb_rec started = start(dev, r.type, r.amount, KD_IFACE_CONTACT);
        ASSERT_EQ(started.result, KD_RESULT_SUCCESS) << r.name << " " << why(started);
        const std::vector<std::string> start_frames = received();
        auto in_order = [](const std::vector<std::string> &frames, const std::vector<std::string> &wanted) {
            auto at = frames.begin();
            for (const std::string &w : wanted) {
                at = std::find(at, frames.end(), w);
                if (at == frames.end())
                    return false;
                ++at;
            }
            return true;
        };
        EXPECT_TRUE(in_order(start_frames, r.start_has)) << r.name << " " << show(start_frames);
        if (r.continue_has.empty()) {
            EXPECT_EQ(cancel_start(dev).result, KD_RESULT_SUCCESS) << r.name;
        } else {
            const cb_rec continued = cont(dev, r.amount, r.debit);
            EXPECT_EQ(continued.result, KD_RESULT_SUCCESS) << r.name << " " << why(continued);
            const std::vector<std::string> frames = received();
            EXPECT_TRUE(in_order(frames, r.continue_has)) << r.name << " " << show(frames);
            for (const std::string &no : r.continue_not)
                EXPECT_EQ(std::find(frames.begin(), frames.end(), no), frames.end()) << r.name << " " << show(frames);
        }
        forget(dev);
        KD_destroy(dev, nullptr, nullptr);
        pump(10);
    }
}

// ---------------------------------------------------------------- contactless

TEST_F(RbaPay, Contactless)
{
    struct row {
        const char *name;
        rba::Card card;
        KD_result_t result;
        std::map<std::string, std::string> keys;  // besides "icc" (checked by icc_has)
        std::vector<const char *> icc_has;
        bool completes;
    };
    auto tap = [](rba::Card::Kind kind, const char *decision, const char *cvm) {
        rba::Card c;
        c.kind = kind;
        c.emv.decision = decision;
        c.emv.cvm = cvm;
        return c;
    };
    rba::Card msd = tap(rba::Card::Kind::contactless_msd, "online", "none");
    msd.emv.tags = {{"9F6E", "20700000"}};
    rba::Card declined = tap(rba::Card::Kind::contactless_chip, "decline", "none");
    declined.emv.result_fields = {"D1010:04:aCDIV"};
    const row rows[] = {
        {"online, no CVM", tap(rba::Card::Kind::contactless_chip, "online", "none"), KD_RESULT_SUCCESS,
         {{"rfid", "yes"}, {"needcomplete", "yes"}, {"goonline", "yes"}}, {"9F34031F0300", "9F2701"}, true},
        {"online, online PIN", tap(rba::Card::Kind::contactless_chip, "online", "online_pin"), KD_RESULT_SUCCESS,
         {{"rfid", "yes"}, {"needcomplete", "yes"}, {"goonline", "yes"}}, {"9F3403020300"}, true},
        {"approved offline", tap(rba::Card::Kind::contactless_chip, "approve", "none"), KD_RESULT_SUCCESS,
         {{"rfid", "yes"}}, {"8A025931"}, false},
        {"card data invalid", declined, KD_RESULT_FAILURE_CLESS,
         {{"rfid", "yes"}, {"error", "Card data invalid"}}, {}, false},
        {"magnetic stripe", msd, KD_RESULT_SUCCESS,
         {{"rfid", "yes"}, {"icc_nonemv", "9F6E0420700000"},
          {"trackdata", "%B4761739001010010^CARDHOLDER/VISA^25121010000000000000?;4761739001010010=251210100000000?"}},
         {}, false},
    };
    for (const row &r : rows) {
        KD_t *dev = ready(terminal({r.card}));
        const cb_rec rec = start(dev, KD_TXN_PURCHASE, 1000, KD_IFACE_MSR | KD_IFACE_CONTACTLESS);
        EXPECT_EQ(rec.result, r.result) << r.name << " " << why(rec);
        std::map<std::string, std::string> got = rec.dict;
        const std::string icc = got["icc"];
        got.erase("icc");
        EXPECT_EQ(got, r.keys) << r.name;
        for (const char *element : r.icc_has)
            EXPECT_TRUE(has(icc, element)) << r.name << " lacks " << element << ": " << icc;
        if (r.completes) {
            const cb_rec done = complete(dev, "8A023030");
            EXPECT_EQ(done.result, KD_RESULT_SUCCESS) << r.name << " " << why(done);
            EXPECT_TRUE(has(done.get("icc"), "8A023030")) << r.name << " " << done.get("icc");
        }
        EXPECT_EQ(complete(dev, "8A023030").result, KD_RESULT_CANNOTRUN) << r.name;
        forget(dev);
        KD_destroy(dev, nullptr, nullptr);
        pump(10);
    }
}

// A tapped card on a terminal without EMV steps: a continue asked for
// anyway sends the payment type and amount, and never the contact
// terminal capabilities below the no-CVM floor.
TEST_F(RbaPay, ATappedCardsContinueSetsNoCapabilities)
{
    rba::Card c;
    c.kind = rba::Card::Kind::contactless_chip;
    rba::Scenario s = terminal({c});
    s.unit.app_version = "1500";
    KD_t *dev = ready(s);
    KD_load_t *load = KD_load_create();
    KD_load_set_configfield(load, KD_CONFIGFIELD_NOCVM_FLOOR, "25.00");
    KD_dev_set_ld(dev, load, 0);
    KD_load_destroy(load);
    const cb_rec started = start(dev, KD_TXN_PURCHASE, 1000, KD_IFACE_MSR | KD_IFACE_CONTACTLESS);
    ASSERT_EQ(started.result, KD_RESULT_SUCCESS) << why(started);
    ASSERT_EQ(started.get("rfid"), "yes");
    received();
    cont(dev, 1000);  // what the kernel then makes of it is not this test's matter
    const std::vector<std::string> frames = received();
    EXPECT_NE(std::find(frames.begin(), frames.end(), "04.1B000001000"), frames.end()) << show(frames);
    EXPECT_EQ(std::count_if(frames.begin(), frames.end(),
                            [](const std::string &m) { return m.rfind("33.09.0000" FS "T", 0) == 0; }),
              0)
        << show(frames);
    let_go(dev);
}

// A tapped card's kernel result that a continue gets ends the card's
// contactless mark with it: the kernel is then handled as a contact one
// (resumed, and told the contact capabilities below the no-CVM floor).
TEST_F(RbaPay, ATappedCardsResultEndsItsContactlessMark)
{
    rba::Card c;
    c.kind = rba::Card::Kind::contactless_chip;
    KD_t *dev = ready(terminal({c}));
    KD_load_t *load = KD_load_create();
    KD_load_set_configfield(load, KD_CONFIGFIELD_NOCVM_FLOOR, "25.00");
    KD_dev_set_ld(dev, load, 0);
    KD_load_destroy(load);
    ASSERT_EQ(start(dev, KD_TXN_PURCHASE, 1000, KD_IFACE_MSR | KD_IFACE_CONTACTLESS).get("needcomplete"), "yes");
    received();
    cb_rec rec;
    ASSERT_EQ(KD_dev_payment_continue(dev, 1000, 0, cb_rec::cb, cb_rec::status, &rec), KD_RESULT_SUCCESS);
    ASSERT_TRUE(terminal_says("33.05.0000" FS "D1003:01:aD" FS "T9F27:01:h00"));
    ASSERT_TRUE(sent_one([](const std::string &m) { return m.rfind("04.", 0) == 0; })) << term->transcript();
    const std::vector<std::string> frames = received();
    EXPECT_NE(std::find(frames.begin(), frames.end(), "33.09.0000" FS "T" FS "T9F33:03:h6008C8" FS), frames.end())
        << show(frames);
    let_go(dev);
}

// A tapped card has left before the host answers: the completion ends at
// the kernel's first message that is no failure, whatever it is, also one
// that came before the host's answer went out.
TEST_F(RbaPay, ContactlessCompletionEndsAtTheKernelsFirstMessage)
{
    rba::Card tapped;
    tapped.kind = rba::Card::Kind::contactless_chip;
    // A terminal with a tapped card that answers the host's answer with a
    // status record of the given status code.
    auto ready_with_status = [&](const char *status) {
        rba::Fault f;
        f.match = "33.04";
        f.action = rba::Fault::Action::send_before;
        f.message = std::string("33.01.") + status + std::string(30, '0') + "U";
        rba::Scenario s = terminal({tapped});
        s.faults = {f};
        return ready(s);
    };
    {
        SCOPED_TRACE("a status record answers the host's answer");
        KD_t *dev = ready_with_status("0000");
        ASSERT_EQ(start(dev, KD_TXN_PURCHASE, 1000, KD_IFACE_CONTACTLESS).get("needcomplete"), "yes");
        received();
        const cb_rec done = complete(dev, "8A023030");
        EXPECT_EQ(done.result, KD_RESULT_SUCCESS) << why(done);
        const std::vector<std::string> frames = received();
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.front().rfind("33.04.0000" FS "D1004:01:a1", 0), 0u) << show(frames);
        // No resume follows the status record.
        EXPECT_EQ(frames.size(), 1u) << show(frames);
        let_go(dev);
    }
    {
        SCOPED_TRACE("a failed status record answers the host's answer");
        KD_t *dev = ready_with_status("0100");
        ASSERT_EQ(start(dev, KD_TXN_PURCHASE, 1000, KD_IFACE_CONTACTLESS).get("needcomplete"), "yes");
        const cb_rec done = complete(dev, "8A023030");
        EXPECT_EQ(done.result, KD_RESULT_DEVICE_ERROR) << why(done);
        EXPECT_EQ(done.get("error"), "Could not get EMV transaction status");
        let_go(dev);
    }
    struct row {
        const char *name;
        std::string result;  // the kernel's result before the host's answer
        KD_result_t code;
    };
    const row rows[] = {
        {"approved before the host's answer", "D1003:01:aA" FS "T9F27:01:h40", KD_RESULT_SUCCESS},
        {"declined before the host's answer", "D1003:01:aD" FS "T9F27:01:h00", KD_RESULT_CARDDECLINE},
    };
    for (const row &r : rows) {
        KD_t *dev = ready(terminal({tapped}));
        ASSERT_EQ(start(dev, KD_TXN_PURCHASE, 1000, KD_IFACE_CONTACTLESS).get("needcomplete"), "yes") << r.name;
        ASSERT_TRUE(terminal_says("33.05.0000" FS + r.result)) << r.name;
        received();
        const cb_rec done = complete(dev, "8A023030");
        EXPECT_EQ(done.result, r.code) << r.name << " " << why(done);
        EXPECT_TRUE(has(done.get("icc"), r.code == KD_RESULT_SUCCESS ? "9F270140" : "9F270100"))
            << r.name << " " << done.get("icc");
        // Nothing went to the kernel.
        EXPECT_EQ(received(), std::vector<std::string>{}) << r.name;
        EXPECT_EQ(complete(dev, "8A023030").result, KD_RESULT_CANNOTRUN) << r.name;
        let_go(dev);
    }
}

// An encrypting terminal sends a tapped chip card's tracks in its card
// reply: a reply without them fails the read. On-Guard reads nothing from
// an empty reply and takes the card from the kernel's lists; an
// unencrypted terminal's reply carries no tracks.
TEST_F(RbaPay, TappedChipWithoutTracksInTheReply)
{
    struct row {
        const char *name;
        const char *encryption;  // 91.1
        KD_result_t result;
        const char *error;
    };
    const row rows[] = {
        {"CardShield", "7", KD_RESULT_DEVICE_ERROR, "Trackdata is empty"},
        {"TransArmor", "10", KD_RESULT_DEVICE_ERROR, "Trackdata is empty"},
        {"IngenicoDUKPT", "11", KD_RESULT_DEVICE_ERROR, "Trackdata is empty"},
        {"On-Guard", "2", KD_RESULT_SUCCESS, "<absent>"},
        {"no encryption", "0", KD_RESULT_SUCCESS, "<absent>"},
    };
    for (const row &r : rows) {
        rba::Card tapped;
        tapped.kind = rba::Card::Kind::contactless_chip;
        tapped.data = std::string();
        rba::Scenario s = terminal({tapped});
        s.config["91.1"] = r.encryption;
        KD_t *dev = ready(s);
        const cb_rec rec = start(dev, KD_TXN_PURCHASE, 1000, KD_IFACE_CONTACTLESS);
        EXPECT_EQ(rec.result, r.result) << r.name << " " << why(rec);
        EXPECT_EQ(rec.get("error"), r.error) << r.name;
        EXPECT_EQ(rec.get("needcomplete"), r.result == KD_RESULT_SUCCESS ? "yes" : "<absent>") << r.name;
        if (std::string(r.encryption) == "2") {
            EXPECT_EQ(rec.get("e_id").rfind("OnGuard|", 0), 0u) << rec.get("e_id");
        }
        let_go(dev);
    }
}

// ---------------------------------------------------------------- encrypted formats

// The terminal's encryption (configuration 91.1) decides the layout of its
// card data and the keys of the result.
TEST_F(RbaPay, EncryptedSwipes)
{
    struct row {
        const char *name;
        const char *value;    // 91.1
        const char *request;  // the card request's id
        const char *e_id;     // its prefix
    };
    const row rows[] = {
        {"CardShield", "7", "23.", "CardShield|"},
        {"TransArmor", "10", "23.", "TransArmor|"},
        {"IngenicoDUKPT", "11", "23.", "IngenicoDUKPT|"},
        {"On-Guard", "2", "87.", "OnGuard|"},
    };
    for (const row &r : rows) {
        rba::Scenario s = terminal({swipe_card()});
        s.config["91.1"] = r.value;
        KD_t *dev = ready(s);
        const cb_rec rec = start(dev, KD_TXN_PURCHASE, 1000, KD_IFACE_MSR);
        EXPECT_EQ(rec.result, KD_RESULT_SUCCESS) << r.name << " " << why(rec);
        EXPECT_EQ(rec.get("e_id").rfind(r.e_id, 0), 0u) << r.name << " " << rec.get("e_id");
        EXPECT_GT(rec.get("e_id").size(), strlen(r.e_id)) << r.name;
        const std::string e_track = rec.get("e_trackdata");
        const size_t bar = e_track.find('|');
        ASSERT_NE(bar, std::string::npos) << r.name << " " << e_track;
        EXPECT_GT(bar, 0u) << r.name;
        EXPECT_LT(bar + 1, e_track.size()) << r.name;
        // The account never comes in clear.
        EXPECT_FALSE(has(e_track, "4111111111111111")) << r.name << " " << e_track;
        EXPECT_EQ(rec.get("trackdata"), "<absent>") << r.name;
        const std::vector<std::string> frames = term->received();
        ASSERT_FALSE(frames.empty()) << r.name;
        EXPECT_EQ(frames.back().substr(0, 3), r.request) << r.name;
        forget(dev);
        KD_destroy(dev, nullptr, nullptr);
        pump(10);
    }
}

// ---------------------------------------------------------------- log

// With every log level on, the device's log holds no account number, track
// or cardholder name in clear: not in its message log, not in the result
// dumps, not in the chip data.
TEST_F(RbaPay, LogHoldsNoCardData)
{
    rba::Card tapped;
    tapped.kind = rba::Card::Kind::contactless_msd;
    tapped.pan = "5413330089010608";
    tapped.emv.tags = {{"9F6E", "20700000"}};
    KD_t *dev = ready(terminal({swipe_card(), chip(), tapped}));
    take_log(dev);
    ASSERT_EQ(start(dev, KD_TXN_PURCHASE, 1000, KD_IFACE_MSR).result, KD_RESULT_SUCCESS);
    ASSERT_EQ(start(dev, KD_TXN_PURCHASE, 1000, KD_IFACE_CONTACT).result, KD_RESULT_SUCCESS);
    ASSERT_EQ(cont(dev, 1000).result, KD_RESULT_SUCCESS);
    ASSERT_EQ(complete(dev, "8A023030").result, KD_RESULT_SUCCESS);
    ASSERT_EQ(start(dev, KD_TXN_PURCHASE, 1000, KD_IFACE_CONTACTLESS).result, KD_RESULT_SUCCESS);
    const std::string log = take_log(dev);
    // The log is there, with the messages.
    EXPECT_TRUE(has(log, "SEND: 23.SWIPE CARD")) << log;
    EXPECT_TRUE(has(log, "RECV: 33.02.0000")) << log;
    EXPECT_TRUE(has(log, "OP DONE KVS")) << log;
    for (const char *secret : {"4111111111111111", "4761739001010010", "5413330089010608", "DOE/JANE",
                               "CARDHOLDER/VISA", "=2812", "=2512", "D2512", "444F452F4A414E45", "43415244484F4C4445522F56495341"})
        EXPECT_FALSE(has(log, secret)) << secret << " in\n" << log;
}

} // namespace
} // namespace rbatest
