// The Spectrum Pro's operations against kdsim's reader, checked by what
// the reader received and what the caller got: the reader's replies read
// (version fields, malformed headers and bodies), the EMV payment's
// commands and branches, card data, menus, the confirmation, PIN entry,
// numeric input, display text, firmware targets, pairing, the refusals
// during an EMV transaction.
#include "spectrum_fixture.h"

namespace {

using namespace sptest;

Scenario::Fault fault(const std::string &match, const std::string &action, uint16_t status = 0x6A01, int after = 0)
{
    Scenario::Fault f;
    f.match = match;
    f.action = action;
    f.status = status;
    f.times = -1;
    f.after = after;
    return f;
}

class SpectrumOps : public SpectrumTest {
protected:
    cb_rec start_chip(KD_t *dev, uint32_t type = KD_TXN_PURCHASE, uint32_t ifaces = KD_IFACE_CONTACT)
    {
        return run([&](KD_op_cb cb, void *arg) {
            return KD_dev_payment_start(dev, static_cast<KD_txn_type_t>(type), 1234, ifaces, 20000, cb, cb_rec::status,
                                        arg);
        });
    }
};

// The version fields of the session and extended version replies, each
// missing or malformed field with its text; what was read before a failure
// stays.
TEST_F(SpectrumOps, VersionFields)
{
    start({});
    KD_t *dev = device();
    auto field = [](const std::string &text) {
        std::vector<uint8_t> b{static_cast<uint8_t>(text.size() & 0xFF), static_cast<uint8_t>(text.size() >> 8)};
        b.insert(b.end(), text.begin(), text.end());
        return b;
    };
    auto reply = [&](uint8_t sub, std::initializer_list<std::string> fields, int extra = 0, int length_delta = 0) {
        std::vector<uint8_t> body;
        for (const std::string &f : fields) {
            const std::vector<uint8_t> x = field(f);
            body.insert(body.end(), x.begin(), x.end());
        }
        body.insert(body.end(), static_cast<size_t>(extra), 0x00);
        const size_t n = body.size() + static_cast<size_t>(length_delta);
        std::vector<uint8_t> out{0x67, 0x46, sub, static_cast<uint8_t>(n & 0xFF), static_cast<uint8_t>(n >> 8)};
        out.insert(out.end(), body.begin(), body.end());
        return out;
    };
    const std::string uuid = "UUID", fw = "SP Firmware V9.8.7", app = "ID TECH Spectrum Pro Application V2.3.4",
                      model = "ID TECH Spectrum Pro", msr = "MSR";
    struct row {
        const char *name;
        std::vector<uint8_t> data;
        bool session;
        const char *error; // "" : read
    } rows[] = {
        {"session", reply(0x21, {uuid, fw, app, model, msr, "SER0000001", "1"}), true, ""},
        {"extended", reply(0x23, {uuid, fw, app, model, msr, "ABL", "FBL"}), false, ""},
        {"wrong form", reply(0x23, {uuid, fw, app, model, msr, "SER", "1"}), true, "unexpected/malformed message header"},
        {"length", reply(0x21, {uuid, fw, app, model, msr, "SER", "1"}, 0, 1), true, "missing or inconsistent length"},
        {"no uuid", reply(0x21, {}), true, "device UUID field missing"},
        {"no firmware", reply(0x21, {uuid}), true, "firmware version field missing"},
        {"firmware text", reply(0x21, {uuid, "SP Firmware 9"}), true,
         "firmware version field present, but couldn't find firmware version"},
        {"no app", reply(0x21, {uuid, fw}), true, "app version field missing"},
        {"app name", reply(0x21, {uuid, fw, "Spectrum Application V1"}), true,
         "app version field present, but couldn't find app name"},
        {"app version", reply(0x21, {uuid, fw, "ID TECH Spectrum Application 1"}), true,
         "app version field present, but couldn't find app version"},
        {"no model", reply(0x21, {uuid, fw, app}), true, "device model field missing"},
        {"empty model", reply(0x21, {uuid, fw, app, "ID TECH "}), true, "device model field present, but empty"},
        {"no msr", reply(0x21, {uuid, fw, app, model}), true, "msr header version field missing"},
        {"no serial", reply(0x21, {uuid, fw, app, model, msr}), true, "serial number field missing"},
        {"empty serial", reply(0x21, {uuid, fw, app, model, msr, ""}), true, "serial number field present, but empty"},
        {"no symmetry", reply(0x21, {uuid, fw, app, model, msr, "SER"}), true, "symmetry flag field missing"},
        {"session extra", reply(0x21, {uuid, fw, app, model, msr, "SER", "1"}, 1), true,
         "unexpected extra fields at end of response"},
        {"no app bootloader", reply(0x23, {uuid, fw, app, model, msr}), false, "application bootloader version missing"},
        {"no fw bootloader", reply(0x23, {uuid, fw, app, model, msr, "ABL"}), false,
         "firmware bootloader version missing"},
        {"extended extra", reply(0x23, {uuid, fw, app, model, msr, "ABL", "FBL"}, 1), false,
         "unexpected extra fields at end of response"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        K_hash_dict_clear(data(dev)->info);
        K_parser_t *p = bytes(r.data);
        KD_result_t code = KD_RESULT_NONE;
        std::string msg;
        const bool ok = spectrum_parse_version_fields(dev, p, r.session, &code, &msg);
        K_parser_destroy(p);
        EXPECT_EQ(ok, *r.error == 0);
        EXPECT_EQ(msg, r.error);
        if (!ok) {
            EXPECT_EQ(code, KD_RESULT_DEVICE_ERROR);
        }
        const char *v = K_hash_dict_get(data(dev)->info, "device_fwver");
        if (std::string(r.name) != "no uuid" && std::string(r.name) != "no firmware" &&
            std::string(r.name) != "firmware text" && std::string(r.name) != "wrong form" &&
            std::string(r.name) != "length") {
            EXPECT_STREQ(v, "9.8.7");
        }
        if (*r.error == 0) {
            EXPECT_STREQ(K_hash_dict_get(data(dev)->info, "device_app"), "Spectrum Pro");
            EXPECT_STREQ(K_hash_dict_get(data(dev)->info, "device_appver"), "2.3.4");
            EXPECT_STREQ(K_hash_dict_get(data(dev)->info, "device_model"), "Spectrum Pro");
            EXPECT_EQ(K_hash_dict_get(data(dev)->info, "serialnum") != nullptr, r.session);
        }
    }
}

// Replies with a header that is not the command's, or a body where none
// belongs, fail the step with their texts; a PIN pad passthrough answer
// with a wrong header is noted and the operation goes on.
TEST_F(SpectrumOps, HeadersAndBodies)
{
    struct row {
        const char *name;
        Scenario sc;
        std::function<KD_result_t(KD_t *, KD_op_cb, void *)> op;
        KD_result_t result;
        const char *error;
    };
    Scenario bad_pt;
    bad_pt.pinpad = "paired";
    bad_pt.faults = {fault("724620010000", "header", 0, 2)}; // past the open's two
    Scenario bad_config;
    bad_config.faults = {fault("7246880303", "header")};
    Scenario bad_start;
    bad_start.chip = true;
    bad_start.faults = {fault("72460501", "header")};
    const row rows[] = {
        {"passthrough", bad_pt, [](KD_t *d, KD_op_cb cb, void *a) { return KD_dev_display_string(d, "HI", cb, a); },
         KD_RESULT_DEVICE_ERROR, "disable_passthrough failed: unexpected/malformed message header"},
        {"config", bad_config,
         [](KD_t *d, KD_op_cb cb, void *a) {
             KD_load_t *l = KD_load_create();
             KD_load_set_emvfield(l, nullptr, KD_EMVFIELD_LOA_ID, "4C", 0);
             KD_load_set_emvfield(l, nullptr, KD_EMVFIELD_TERMCAPS, "6008C8", 0);
             KD_dev_set_ld(d, l, 0);
             KD_load_destroy(l);
             return KD_dev_load(d, 0, cb, a);
         },
         KD_RESULT_DEVICE_ERROR, "receive set term config response failed: unexpected/malformed message header"},
        {"start", bad_start,
         [](KD_t *d, KD_op_cb cb, void *a) {
             return KD_dev_payment_start(d, KD_TXN_PURCHASE, 100, KD_IFACE_CONTACT, 20000, cb, nullptr, a);
         },
         KD_RESULT_DEVICE_ERROR, "emv start failed: unexpected/malformed response message header"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        KD_t *dev = open_reader(r.sc);
        const cb_rec rec = run([&](KD_op_cb cb, void *arg) { return r.op(dev, cb, arg); });
        EXPECT_EQ(rec.result, r.result);
        EXPECT_EQ(rec.get("error"), r.error);
        if (std::string(r.name) == "passthrough") {
            // The display went out before the odd answer was noted.
            EXPECT_TRUE(term->wait_event("display line 0", 0ms));
        }
        drop();
    }
    // The empty-body check, on replies put before the device.
    KD_t *dev = open_reader({});
    struct body_row {
        std::vector<uint8_t> frame_data;
        int rc;
        const char *error;
    } bodies[] = {
        {{0x06, 0x27, 0x46, 0x06}, SM_NEXT, ""},
        {{0x06, 0x27, 0x46, 0x06, 0x00, 0x00}, SM_NEXT, ""},
        {{0x06, 0x27, 0x46, 0x06, 0x01, 0x00, 0x00}, SM_ERROR, "x failed: expected empty message body, but it wasn't empty"},
        {{0x06, 0x27, 0x46, 0x06, 0x00}, SM_ERROR, "x failed: expected empty message body, but it wasn't empty"},
        {{0x06, 0x27, 0x46, 0x06, 0x01, 0x00}, SM_ERROR, "x failed: expected empty message body, but it wasn't empty"},
        {{0x06, 0x27, 0x46, 0x06, 0x00, 0x01}, SM_ERROR, "x failed: expected empty message body, but it wasn't empty"},
        {{0x06, 0x27, 0x46, 0x07}, SM_ERROR, "x failed: unexpected/malformed message header"},
        {{0x06, 0x67, 0x46, 0x06}, SM_ERROR, "x failed: unexpected/malformed message header"},
        {{0x15, 0x90, 0x61}, SM_NEXT, ""}, // expected: no header needed
    };
    for (const body_row &b : bodies) {
        SCOPED_TRACE(testing::PrintToString(b.frame_data));
        K_hash_dict_clear(dev->result_dict ? dev->result_dict : (dev->result_dict = K_hash_dict_create(0)));
        std::vector<uint8_t> f{0x02, static_cast<uint8_t>(b.frame_data.size()), 0x00};
        uint8_t lrc = 0, sum = 0;
        idtech_lrc_cksum(b.frame_data.data(), b.frame_data.size(), &lrc, &sum);
        f.insert(f.end(), b.frame_data.begin(), b.frame_data.end());
        f.insert(f.end(), {lrc, sum, 0x03});
        K_parser_append(dev->rx_parser, f.data(), f.size());
        static const uint16_t expected[] = {0x9061};
        const int rc = spectrum_recv_ack_empty(dev, 0x27, 0x06, "x", expected, 1);
        EXPECT_EQ(rc, b.rc);
        const char *e = K_hash_dict_get(dev->result_dict, "error");
        EXPECT_EQ(std::string(e ? e : ""), b.error);
    }
}

// The EMV start's command, NAK 9032 from the reader, a card read by its
// stripe, and the start body's first byte.
TEST_F(SpectrumOps, EmvStartCommandAndResults)
{
    {
        Scenario sc;
        sc.chip = true;
        KD_t *dev = open_reader(sc);
        const cb_rec r = start_chip(dev);
        ASSERT_EQ(r.result, KD_RESULT_SUCCESS) << r.get("error");
        const std::string cmd = *term->wait_command("72460501", 0ms);
        EXPECT_EQ(cmd.substr(12, 10), "01FFFFFFFF") << cmd;
        EXPECT_EQ(r.get("needcontinue"), "yes");
        // The masked 57 (hexadecimal) and the encrypted DFEF4D.
        EXPECT_EQ(r.get("e_trackdata").rfind("3B3437363137332A2A2A2A2A2A303031303D323531323F|5A5A", 0), 0u)
            << r.get("e_trackdata");
        drop();
    }
    {
        // Card removed: 9032; the transaction is cancelled on the reader
        // (nothing open there: NAK 9061 passes), the removal reported.
        Scenario sc;
        sc.chip = true;
        sc.faults = {fault("72460501", "nak", 0x9032)};
        KD_t *dev = open_reader(sc);
        const cb_rec r = start_chip(dev);
        EXPECT_EQ(r.result, KD_RESULT_CARDREMOVED);
        EXPECT_EQ(r.get("error"), "emv start - card removed prematurely");
        EXPECT_EQ(count_prefix(term->commands(), "72460501"), 1u) << "resent";
        EXPECT_EQ(count_prefix(term->commands(), "7246060000"), 1u);
        EXPECT_EQ(std::count(r.statuses.begin(), r.statuses.end(), KD_STATUS_REMOVE_CARD), 1);
        drop();
    }
    {
        // Read by the stripe: the card data, no transaction left open.
        Scenario sc;
        sc.chip = true;
        sc.start_swipe = true;
        KD_t *dev = open_reader(sc);
        const cb_rec r = start_chip(dev, KD_TXN_PURCHASE, KD_IFACE_CONTACT | KD_IFACE_MSR);
        ASSERT_EQ(r.result, KD_RESULT_SUCCESS) << r.get("error");
        EXPECT_EQ(r.get("e_trackdata").rfind(";476173******0010=2512?|", 0), 0u) << r.get("e_trackdata");
        EXPECT_EQ(r.get("e_id"), "CardShield|FFFF9876543210E00011");
        EXPECT_EQ(r.get("needcontinue"), "<absent>");
        EXPECT_EQ(run([&](KD_op_cb cb, void *arg) { return KD_dev_payment_continue(dev, 100, 0, cb, nullptr, arg); })
                      .result,
                  KD_RESULT_CANNOTRUN);
        drop();
    }
}

// Continue or cancel by transaction type; the continue's and complete's
// commands; NAK 9032 at continue; operations refused while a transaction
// is open, and without one.
TEST_F(SpectrumOps, ContinueCompleteAndRefusals)
{
    Scenario sc;
    sc.chip = true;
    KD_t *dev = open_reader(sc);
    for (uint32_t type = 0; type <= 9; ++type) {
        for (uint32_t debit : {0u, 1u}) {
            SCOPED_TRACE(std::to_string(type) + (debit ? " debit" : ""));
            ASSERT_EQ(start_chip(dev, type).result, KD_RESULT_SUCCESS);
            const size_t from = term->commands().size();
            const cb_rec r =
                run([&](KD_op_cb cb, void *arg) { return KD_dev_payment_continue(dev, 100, debit, cb, nullptr, arg); });
            ASSERT_EQ(r.result, KD_RESULT_SUCCESS) << r.get("error");
            const bool cancelled = !debit && (type == KD_TXN_REFUND || type == KD_TXN_ACTIVATION ||
                                              type == KD_TXN_RELOAD || type == KD_TXN_CASHOUT ||
                                              type == KD_TXN_ADMINISTRATIVE);
            const std::vector<std::string> got = commands_since(from);
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got[0].substr(0, 6), cancelled ? "724606" : "724605");
            if (!cancelled) {
                EXPECT_EQ(r.get("goonline"), "yes");
                ASSERT_EQ(run([&](KD_op_cb cb, void *arg) { return KD_dev_payment_start_cancel(dev, cb, arg); }).result,
                          KD_RESULT_SUCCESS);
            }
        }
    }
    // The complete: offline flag 01 (the host answered), the host's TLVs,
    // the language; its reply's tags merged after the continue's.
    ASSERT_EQ(start_chip(dev).result, KD_RESULT_SUCCESS);
    const cb_rec cont =
        run([&](KD_op_cb cb, void *arg) { return KD_dev_payment_continue(dev, 100, 1, cb, nullptr, arg); });
    ASSERT_EQ(cont.result, KD_RESULT_SUCCESS);
    // Nothing but passthrough-free operations are refused meanwhile.
    EXPECT_EQ(run([&](KD_op_cb cb, void *arg) { return KD_dev_remove_card(dev, cb, arg); }).result, KD_RESULT_CANNOTRUN);
    EXPECT_EQ(run([&](KD_op_cb cb, void *arg) { return KD_dev_load(dev, 0, cb, arg); }).result, KD_RESULT_CANNOTRUN);
    EXPECT_EQ(run([&](KD_op_cb cb, void *arg) { return KD_dev_display_string(dev, "X", cb, arg); }).result,
              KD_RESULT_CANNOTRUN);
    const cb_rec done =
        run([&](KD_op_cb cb, void *arg) { return KD_dev_payment_complete(dev, "8A023030", cb, nullptr, arg); });
    ASSERT_EQ(done.result, KD_RESULT_SUCCESS) << done.get("error");
    const std::string cmd = *term->wait_command("72460503", 0ms);
    EXPECT_EQ(cmd.substr(12, 10), "018A023030") << cmd;
    EXPECT_EQ(done.get("icc").find("0000"), std::string::npos) << done.get("icc");
    // Nothing open any more.
    EXPECT_EQ(run([&](KD_op_cb cb, void *arg) { return KD_dev_payment_complete(dev, "8A023030", cb, nullptr, arg); })
                  .result,
              KD_RESULT_CANNOTRUN);
    EXPECT_EQ(run([&](KD_op_cb cb, void *arg) { return KD_dev_payment_start_cancel(dev, cb, arg); }).result,
              KD_RESULT_CANNOTRUN);
    // Card removed during the continue.
    drop();
    Scenario removed;
    removed.chip = true;
    removed.faults = {fault("72460502", "nak", 0x9032)};
    dev = open_reader(removed);
    ASSERT_EQ(start_chip(dev).result, KD_RESULT_SUCCESS);
    const cb_rec r = run([&](KD_op_cb cb, void *arg) { return KD_dev_payment_continue(dev, 100, 1, cb, nullptr, arg); });
    EXPECT_EQ(r.result, KD_RESULT_CARDREMOVED);
    EXPECT_EQ(r.get("error"), "emv continue - card removed prematurely");
    EXPECT_EQ(count_prefix(term->commands(), "7246060000"), 1u);
}

// A close without an open transaction sends no cancel; the EMV cancel of an
// open one passes when the reader says it has none (F209).
TEST_F(SpectrumOps, CancelOnlyWhatIsOpen)
{
    KD_t *dev = open_reader({});
    ASSERT_EQ(closed(dev).result, KD_RESULT_SUCCESS);
    EXPECT_EQ(count_prefix(term->commands(), "724606"), 0u);
    drop();
    Scenario sc;
    sc.chip = true;
    sc.faults = {fault("724606", "nak", 0xF209)};
    dev = open_reader(sc);
    ASSERT_EQ(start_chip(dev).result, KD_RESULT_SUCCESS);
    const cb_rec r = run([&](KD_op_cb cb, void *arg) { return KD_dev_payment_start_cancel(dev, cb, arg); });
    EXPECT_EQ(r.result, KD_RESULT_SUCCESS) << r.get("error");
    EXPECT_EQ(count_prefix(term->commands(), "724606"), 1u);
}

// Card data: another encryption than CardShield is refused, the card data
// not handed out.
TEST_F(SpectrumOps, CardDataEncryption)
{
    Scenario sc;
    sc.cards.push_back({"%B4761********0119^CARD/HOLDER^2512?", ";4761********0119=2512?", "FFFF9876543210E0001011",
                        "", "TransArmor"});
    KD_t *dev = open_reader(sc);
    const cb_rec r = run([&](KD_op_cb cb, void *arg) {
        return KD_dev_payment_start(dev, KD_TXN_PURCHASE, 100, KD_IFACE_MSR, 20000, cb, nullptr, arg);
    });
    EXPECT_EQ(r.result, KD_RESULT_UNSUPPORTEDCARD);
    EXPECT_EQ(r.get("error"), "get card data failed: unsupported encryption type 'TransArmor'");
    EXPECT_EQ(r.get("e_trackdata"), "<absent>");
}

// The removal wait counts a card reported inserted (not seated) as in.
TEST_F(SpectrumOps, InsertedCardIsWaitedFor)
{
    Scenario sc;
    sc.card_in = true;
    sc.card_inserted_only = true;
    sc.card_in_polls = 3; // the open's poll, then two of the removal
    KD_t *dev = open_reader(sc);
    const cb_rec r = run([&](KD_op_cb cb, void *arg) { return KD_dev_remove_card(dev, cb, arg); });
    EXPECT_EQ(r.result, KD_RESULT_SUCCESS);
    EXPECT_EQ(count_prefix(term->commands(), "7646250000"), 4u) << "the open's, two with the card, one without";
}

// The card wait's polls: a refused poll between answered ones does not add
// up (the count starts again at each answer); a key while polling starts
// the listening again, and Cancel ends the wait.
TEST_F(SpectrumOps, CardWaitCountsAndKeys)
{
    {
        Scenario sc;
        Scenario::Fault once = fault("7646250000", "nak", 0x6A01, 1);
        once.times = 1;
        Scenario::Fault twice = fault("7646250000", "nak", 0x6A01, 2);
        twice.times = 2;
        sc.faults = {once, twice};
        KD_t *dev = open_reader(sc);
        cb_rec rec;
        begin(&rec, [&](KD_op_cb cb, void *arg) {
            return KD_dev_payment_start(dev, KD_TXN_PURCHASE, 100, KD_IFACE_MSR, 20000, cb, nullptr, arg);
        });
        // Refused, answered, refused, refused, answered: each answer taken
        // (its log line) before the next poll's pace is cut short.
        auto answers = [&] {
            return log_count(dev, "reader_status update:") + log_count(dev, "ID TECH error message: reader_status failed");
        };
        for (size_t n = 2; n <= 6; ++n) {
            ASSERT_TRUE(run_until([&] { return answers() >= n || rec.calls; }));
            ASSERT_EQ(rec.calls, 0) << "poll " << n << ": " << rec.get("error");
            EXPECT_EQ(expire(data(dev)->poll_timer), 500u);
        }
        // Cancelled while a poll waits its pace: the operation's end stops
        // every timer it ran.
        ASSERT_TRUE(run_until([&] { return interval(data(dev)->poll_timer) != 0 || rec.calls; }));
        KD_cancel(dev);
        ASSERT_TRUE(finished(&rec));
        EXPECT_EQ(rec.result, KD_RESULT_CANCEL);
        EXPECT_EQ(interval(data(dev)->poll_timer), 0u);
        EXPECT_EQ(interval(data(dev)->overall_timer), 0u);
        EXPECT_EQ(interval(data(dev)->delay_timer), 0u);
        EXPECT_EQ(interval(dev->timeout_timer), 0u);
        drop();
    }
    {
        Scenario sc;
        sc.pinpad = "paired";
        sc.keys = {"?", "F1"}; // the open's status poll takes the first
        sc.keys_at_status = true;
        KD_t *dev = open_reader(sc);
        const size_t from = term->commands().size();
        cb_rec rec;
        begin(&rec, [&](KD_op_cb cb, void *arg) {
            return KD_dev_payment_start(dev, KD_TXN_PURCHASE, 100, KD_IFACE_MSR, 20000, cb, nullptr, arg);
        });
        // F1 came with the first poll's answer: the listening starts again.
        ASSERT_TRUE(run_until([&] { return count_prefix(commands_since(from), "75460B") >= 2 || rec.calls; }));
        EXPECT_EQ(rec.calls, 0) << rec.get("error");
        KD_cancel(dev);
        ASSERT_TRUE(finished(&rec));
        EXPECT_EQ(rec.result, KD_RESULT_CANCEL);
        EXPECT_FALSE(term->passthrough());
        drop();
    }
    {
        // Cancel pressed while a poll's answer is awaited ends the wait; the
        // answer that follows the key is dropped (not read as the answer to
        // the clean-up's first command), and the clean-up runs whole.
        Scenario sc;
        sc.pinpad = "paired";
        sc.keys = {"?", "Cancel"};
        sc.keys_at_status = true;
        KD_t *dev = open_reader(sc);
        const size_t from = term->commands().size();
        const cb_rec rec = run([&](KD_op_cb cb, void *arg) {
            return KD_dev_payment_start(dev, KD_TXN_PURCHASE, 100, KD_IFACE_MSR, 20000, cb, nullptr, arg);
        });
        EXPECT_EQ(rec.result, KD_RESULT_CANCEL);
        EXPECT_EQ(rec.get("error"), "Canceled");
        EXPECT_EQ(log_count(dev, "reader_status update:"), 1u) << "the open's poll only";
        EXPECT_EQ(count_prefix(commands_since(from), "754601024130304636343030"), 3u) << "the triple beep";
        EXPECT_EQ(count_prefix(commands_since(from), "7546010101"), 1u) << "the beeper on again";
        EXPECT_FALSE(term->passthrough());
    }
}

} // namespace
