// The operation entry points: for every entry, the refusals in the order
// they are checked (closed device, busy device, missing slot, the slot's own
// refusal), which refusals log "OP START RESULT", the operation's name in
// the log, the arguments the slot receives, and the entries' own argument
// handling (host response substitution, amount lists, file reads).
#include <cstdio>
#include <fstream>

#include "fw_fixture.h"

namespace kdtest {
namespace {

struct entry_case {
    const char *name;        // operation name in the log
    int slot;                // its slot
    bool logs_check_refusal; // an entry-check refusal is logged as "OP START RESULT"
    std::function<KD_result_t(KD_t *, cb_rec *)> call;
    const char *slot_call;   // what the slot received
};

std::vector<entry_case> all_entries()
{
    auto cb = cb_rec::cb;
    return {
        {"set language", SLOT_SET_LANGUAGE, false, [cb](KD_t *d, cb_rec *r) { return KD_dev_set_language(d, KD_LANG_FR, 1, cb, r); }, "set_language(2)"},
        {"payment begin", SLOT_PAYMENT_BEGIN, false, [cb](KD_t *d, cb_rec *r) { return KD_dev_payment_begin(d, KD_TXN_REFUND, 1234, KD_IFACE_MSR, cb, nullptr, r); }, "payment_begin(2,1234,1)"},
        {"payment start", SLOT_PAYMENT_START, false, [cb](KD_t *d, cb_rec *r) { return KD_dev_payment_start(d, KD_TXN_PURCHASE, 99, KD_IFACE_MSR, 30000, cb, nullptr, r); }, "payment_start(1,99,1,30000)"},
        {"payment start cancel", SLOT_PAYMENT_START_CANCEL, false, [cb](KD_t *d, cb_rec *r) { return KD_dev_payment_start_cancel(d, cb, r); }, "payment_start_cancel"},
        {"payment continue", SLOT_PAYMENT_CONTINUE, true, [cb](KD_t *d, cb_rec *r) { return KD_dev_payment_continue(d, 500, 1, cb, nullptr, r); }, "payment_continue(500,1)"},
        {"payment complete", SLOT_PAYMENT_COMPLETE, false, [cb](KD_t *d, cb_rec *r) { return KD_dev_payment_complete(d, "8A023030", cb, nullptr, r); }, "payment_complete(8A023030,0)"},
        {"nonfinancial swipe", SLOT_NONFINANCIAL_SWIPE, false, [cb](KD_t *d, cb_rec *r) { return KD_dev_nonfinancial_swipe(d, cb, r); }, "nonfinancial_swipe"},
        {"keyed", SLOT_KEYED, false, [cb](KD_t *d, cb_rec *r) { return KD_dev_keyed(d, KD_TXN_PURCHASE, 700, KD_KEYED_VERIFY_CVV, cb, r); }, "keyed(1,700,2)"},
        {"pin", SLOT_PIN, false, [cb](KD_t *d, cb_rec *r) { return KD_dev_pin(d, "4111111111111111", KD_PIN_KEY_DUKPT, cb, r); }, "pin(4111111111111111,1)"},
        {"signature", SLOT_SIGNATURE, false, [cb](KD_t *d, cb_rec *r) { return KD_dev_signature(d, cb, r); }, "signature"},
        {"input", SLOT_INPUT, false, [cb](KD_t *d, cb_rec *r) { return KD_dev_input(d, KD_INPUT_ZIP, cb, r); }, "input(3)"},
        {"card class", SLOT_CARDCLASS, false, [cb](KD_t *d, cb_rec *r) { return KD_dev_cardclass(d, 3, cb, r); }, "cardclass(3)"},
        {"select amount", SLOT_SELECT_AMOUNT, true, [cb](KD_t *d, cb_rec *r) { return KD_dev_select_amount(d, KD_AMOUNT_TIP, KD_TXN_PURCHASE, 1000, cb, r); }, "select_amount(1,1,1000)"},
        {"confirm", SLOT_CONFIRM, true, [cb](KD_t *d, cb_rec *r) { return KD_dev_confirm(d, "OK?", cb, r); }, "confirm(OK?)"},
        {"confirm", SLOT_CONFIRM, true, [cb](KD_t *d, cb_rec *r) { return KD_dev_confirm_msg(d, 61, cb, r); }, "confirm(AMOUNT OK?)"},
        {"e2e load", SLOT_LOAD_E2E_KEYS, false, [cb](KD_t *d, cb_rec *r) { return KD_dev_load_e2e_keys(d, "PKG", 0, cb, r); }, "load_e2e_keys(PKG,0)"},
        {"master/session key load", SLOT_LOAD_MS_KEYS, true, [cb](KD_t *d, cb_rec *r) { return KD_dev_load_ms_keys(d, "P1", "M1", "D1", cb, r); }, "load_ms_keys(P1,M1,D1)"},
        {"MAC generate", SLOT_MACGEN, true, [cb](KD_t *d, cb_rec *r) { return KD_dev_macgen(d, "DATA", cb, r); }, "macgen(DATA)"},
        {"MAC verify", SLOT_MACVERIFY, true, [cb](KD_t *d, cb_rec *r) { return KD_dev_macverify(d, "DATA", "MAC", cb, r); }, "macverify(DATA,MAC)"},
        {"display string", SLOT_DISPLAY_STRING, true, [cb](KD_t *d, cb_rec *r) { return KD_dev_display_string(d, "HELLO", cb, r); }, "display_string(HELLO)"},
        {"display string", SLOT_DISPLAY_STRING, true, [cb](KD_t *d, cb_rec *r) { return KD_dev_display_message(d, 11, cb, r); }, "display_string(THANK YOU)"},
        {"upload file", SLOT_UPLOAD_FILE, false, [cb](KD_t *d, cb_rec *r) { return KD_dev_upload_file(d, K_SOURCE_DIR "/CMakeLists.txt", "C.TXT", cb, r); }, "upload_file("},
        {"upload file data", SLOT_UPLOAD_FILE, false, [cb](KD_t *d, cb_rec *r) { return KD_dev_upload_file_data(d, "abc", 3, "F.TXT", cb, r); }, "upload_file(3,F.TXT)"},
        {"print", SLOT_PRINT, false, [cb](KD_t *d, cb_rec *r) { return KD_dev_print(d, "line", 4, cb, r); }, "print(4)"},
        {"device info", SLOT_INFO, false, [cb](KD_t *d, cb_rec *r) { return KD_dev_info(d, cb, r); }, "info"},
        {"loas", SLOT_LOAS, false, [cb](KD_t *d, cb_rec *r) { return KD_dev_loas(d, cb, r); }, "loas"},
        {"Set datetime", SLOT_SET_DATETIME, false, [cb](KD_t *d, cb_rec *r) { return KD_dev_set_datetime(d, cb, r); }, "set_datetime("},
        {"get device load identifier", SLOT_GET_LOADIDENTIFIER, false, [cb](KD_t *d, cb_rec *r) { return KD_dev_get_loadidentifier(d, cb, r); }, "get_loadidentifier"},
        {"device load", SLOT_LOAD, false, [cb](KD_t *d, cb_rec *r) { return KD_dev_load(d, 1, cb, r); }, "load(1)"},
        {"remove card", SLOT_REMOVE_CARD, false, [cb](KD_t *d, cb_rec *r) { return KD_dev_remove_card(d, cb, r); }, "remove_card"},
        {"heartbeat", SLOT_HEARTBEAT, false, [cb](KD_t *d, cb_rec *r) { return static_cast<KD_result_t>(dev_heartbeat(d, cb, r)); }, "heartbeat"},
    };
}

class Entries : public FwTest {
protected:
    KD_t *opened()
    {
        KD_t *dev = make();
        open(dev);
        KD_load_t *load = KD_load_create();
        KD_load_set_configfield(load, KD_CONFIGFIELD_TIP_PERCENTS, "10|15|20|25|30|35|40|other");
        KD_dev_set_ld(dev, load, 0);
        KD_load_destroy(load);
        of(dev).caps = 0xFFFFF;
        KD_dev_logging_enable_buffer(dev, 0x7F, 0, 0);
        return dev;
    }
};

TEST_F(Entries, RefusalsInOrderAndAcceptance)
{
    KD_t *closed = make();
    KD_load_t *load = KD_load_create();
    KD_load_set_configfield(load, KD_CONFIGFIELD_TIP_PERCENTS, "10|other");
    KD_dev_set_ld(closed, load, 0);
    KD_load_destroy(load);
    KD_dev_logging_enable_buffer(closed, 0x7F, 0, 0);
    KD_t *dev = opened();
    KD_t *busy = opened();
    of(busy).slots[SLOT_SIGNATURE] = script({wait_forever()});
    cb_rec busy_rec;
    ASSERT_EQ(KD_dev_signature(busy, cb_rec::cb, &busy_rec), KD_RESULT_SUCCESS);
    take_log(busy);

    for (const entry_case &e : all_entries()) {
        SCOPED_TRACE(e.name);
        const std::string start = std::string("OP START (1): ") + e.name;
        cb_rec rec;
        // Closed: 9, after "OP START".
        EXPECT_EQ(e.call(closed, &rec), KD_RESULT_NOTOPEN);
        std::string log = take_log(closed);
        EXPECT_TRUE(has(log, start)) << log;
        EXPECT_EQ(has(log, "OP START RESULT (1): NOTOPEN"), e.logs_check_refusal) << log;
        // Busy: 8 (the signature of the busy device is its own entry, skip it).
        if (e.slot != SLOT_SIGNATURE) {
            EXPECT_EQ(e.call(busy, &rec), KD_RESULT_OPRUNNING);
            log = take_log(busy);
            EXPECT_TRUE(has(log, std::string("OP START (2): ") + e.name)) << log;
            EXPECT_EQ(has(log, "OP START RESULT (2): OPRUNNING"), e.logs_check_refusal) << log;
        }
        // The slot's own refusal is returned and logged.
        of(dev).slots[e.slot] = refusing(KD_RESULT_CANNOTRUN);
        EXPECT_EQ(e.call(dev, &rec), KD_RESULT_CANNOTRUN);
        EXPECT_TRUE(has(take_log(dev), "OP START RESULT (1): CANNOTRUN"));
        // Missing slot: 2.
        of(dev).slots[e.slot] = empty_slot();
        apply_empty_slots(dev);
        EXPECT_EQ(e.call(dev, &rec), KD_RESULT_FUNCNOTSUPPORTED);
        take_log(dev);
        pump(5);
        EXPECT_EQ(rec.calls, 0);
        // Accepted: the slot gets the arguments, the callback comes once.
        KD_destroy(dev, nullptr, nullptr);
        forget(dev);
        dev = opened();
        of(dev).calls.clear();
        EXPECT_EQ(e.call(dev, &rec), KD_RESULT_SUCCESS);
        EXPECT_EQ(rec.calls, 0);
        ASSERT_TRUE(run_until([&] { return rec.calls > 0; }));
        bool seen = false;
        for (const std::string &c : of(dev).calls)
            seen = seen || c.rfind(e.slot_call, 0) == 0;
        EXPECT_TRUE(seen) << e.slot_call;
        log = take_log(dev);
        EXPECT_TRUE(has(log, start + "\n")) << log;
        EXPECT_TRUE(has(log, "OP START RESULT (1): SUCCESS")) << log;
        EXPECT_TRUE(has(log, "OP DONE RESULT (1): SUCCESS")) << log;
    }
    EXPECT_EQ(busy_rec.calls, 0);
}

TEST_F(Entries, NullDeviceOrCallback)
{
    for (const entry_case &e : all_entries()) {
        cb_rec rec;
        EXPECT_EQ(e.call(nullptr, &rec), KD_RESULT_INVALIDUSE) << e.name;
    }
    KD_t *dev = opened();
    EXPECT_EQ(KD_dev_info(dev, nullptr, nullptr), KD_RESULT_INVALIDUSE);
    EXPECT_EQ(KD_dev_print(dev, nullptr, 5, cb_rec::cb, nullptr), KD_RESULT_INVALIDUSE);
    EXPECT_EQ(KD_dev_upload_file_data(dev, nullptr, 5, "x", cb_rec::cb, nullptr), KD_RESULT_INVALIDUSE);
    EXPECT_TRUE(take_log(dev).empty());
}

TEST_F(Entries, OwnChecks)
{
    KD_t *dev = opened();
    cb_rec rec;
    struct {
        const char *name;
        std::function<KD_result_t()> call;
        KD_result_t code;
        bool logged; // anything logged
    } cases[] = {
        {"input type 0", [&] { return KD_dev_input(dev, KD_INPUT_NONE, cb_rec::cb, &rec); }, KD_RESULT_INVALIDUSE, false},
        {"card class 0", [&] { return KD_dev_cardclass(dev, 0, cb_rec::cb, &rec); }, KD_RESULT_INVALIDUSE, true},
        {"confirm empty", [&] { return KD_dev_confirm(dev, "", cb_rec::cb, &rec); }, KD_RESULT_INVALIDUSE, true},
        {"confirm NULL", [&] { return KD_dev_confirm(dev, nullptr, cb_rec::cb, &rec); }, KD_RESULT_INVALIDUSE, true},
        {"confirm unknown prompt", [&] { return KD_dev_confirm_msg(dev, 91, cb_rec::cb, &rec); }, KD_RESULT_INVALIDUSE, true},
        {"begin amount 0", [&] { return KD_dev_payment_begin(dev, KD_TXN_PURCHASE, 0, KD_IFACE_MSR, cb_rec::cb, nullptr, &rec); }, KD_RESULT_INVALIDUSE, true},
        {"begin interfaces 0", [&] { return KD_dev_payment_begin(dev, KD_TXN_PURCHASE, 5, 0, cb_rec::cb, nullptr, &rec); }, KD_RESULT_INVALIDUSE, true},
        {"start interfaces 0", [&] { return KD_dev_payment_start(dev, KD_TXN_PURCHASE, 5, 0, -1, cb_rec::cb, nullptr, &rec); }, KD_RESULT_INVALIDUSE, true},
        {"upload missing file", [&] { return KD_dev_upload_file(dev, "/nonexistent/file", "F", cb_rec::cb, &rec); }, KD_RESULT_NOTFOUND, true},
    };
    for (const auto &c : cases) {
        take_log(dev);
        EXPECT_EQ(c.call(), c.code) << c.name;
        const std::string log = take_log(dev);
        EXPECT_EQ(!log.empty(), c.logged) << c.name << "\n" << log;
        if (c.logged) {
            EXPECT_TRUE(has(log, std::string("OP START RESULT (1): ") + KD_result_to_str(c.code))) << c.name;
        }
    }
    pump(10);
    EXPECT_EQ(rec.calls, 0);

    // The interfaces a payment begin asks for must be readable by the device.
    struct {
        uint32_t caps, ifaces;
        KD_result_t code;
    } begin[] = {
        {0, KD_IFACE_CONTACT, KD_RESULT_INVALIDUSE},
        {KD_CAP_EMV, KD_IFACE_CONTACT | KD_IFACE_CONTACTLESS, KD_RESULT_INVALIDUSE},
        {KD_CAP_EMV | KD_CAP_CONTACTLESS, KD_IFACE_CONTACT | KD_IFACE_CONTACTLESS, KD_RESULT_SUCCESS},
        {0, KD_IFACE_MSR, KD_RESULT_SUCCESS},
    };
    for (const auto &b : begin) {
        of(dev).caps = b.caps;
        cb_rec r;
        EXPECT_EQ(KD_dev_payment_begin(dev, KD_TXN_PURCHASE, 10, b.ifaces, cb_rec::cb, nullptr, &r), b.code);
        if (b.code == KD_RESULT_SUCCESS) {
            ASSERT_TRUE(run_until([&] { return r.calls > 0; }));
        }
    }
}

TEST_F(Entries, PaymentCompleteHostResponse)
{
    KD_t *dev = opened();
    struct {
        const char *given;
        const char *slot_gets;
        uint32_t offline;
    } cases[] = {
        {nullptr, "8A025A33", 1},
        {"", "8A025A33", 1},
        {"8a025933", "8a025933", 1},
        {"910A11223344556677889900" "8A025933", "910A11223344556677889900" "8A025933", 1},
        {"8A023030", "8A023030", 0},
        // The unreachable code's bytes inside another tag's value do not count.
        {"9F10088A025A3300000000" "8A023030", "9F10088A025A3300000000" "8A023030", 0},
    };
    for (const auto &c : cases) {
        cb_rec rec;
        ASSERT_EQ(KD_dev_payment_complete(dev, c.given, cb_rec::cb, nullptr, &rec), KD_RESULT_SUCCESS);
        ASSERT_TRUE(run_until([&] { return rec.calls > 0; }));
        EXPECT_EQ(of(dev).last_text, c.slot_gets);
        EXPECT_EQ(of(dev).last_flag, c.offline) << (c.given ? c.given : "NULL");
        const std::string log = take_log(dev);
        EXPECT_EQ(has(log, "Complete has no icc data, assume failed to connect"), !c.given || !*c.given);
        EXPECT_TRUE(has(log, "8A")) << log; // the response, tag by tag
    }
}

TEST_F(Entries, SelectAmountLists)
{
    KD_t *dev = opened();
    struct {
        const char *field;
        KD_amount_type_t type;
        std::vector<uint64_t> kept;
        uint32_t other;
        const char *detail;
    } cases[] = {
        {"10|15|20|25|30|35|40|other", KD_AMOUNT_TIP, {10, 15, 20, 25, 30, 35}, 1, "Amounts: 10|15|20|25|30|35 (6 of 7)"},
        {"500|0|x|1000|Other", KD_AMOUNT_CASHBACK, {500, 1000}, 1, "Amounts: 500|1000 (2 of 2)"},
        {"other", KD_AMOUNT_CASHBACK, {}, 1, "Amounts:  (0 of 0)"},
        {"99999999999999999999|5", KD_AMOUNT_CASHBACK, {5}, 0, "Amounts: 5 (1 of 1)"},
        {"O|+5|-5|7", KD_AMOUNT_CASHBACK, {7}, 1, "Amounts: 7 (1 of 1)"},
    };
    for (const auto &c : cases) {
        KD_load_t *load = KD_load_create();
        KD_load_set_configfield(load, c.type == KD_AMOUNT_TIP ? KD_CONFIGFIELD_TIP_PERCENTS : KD_CONFIGFIELD_CASHBACK_AMOUNTS, c.field);
        KD_dev_set_ld(dev, load, 0);
        KD_load_destroy(load);
        take_log(dev);
        cb_rec rec;
        ASSERT_EQ(KD_dev_select_amount(dev, c.type, KD_TXN_PURCHASE, 100, cb_rec::cb, &rec), KD_RESULT_SUCCESS) << c.field;
        ASSERT_TRUE(run_until([&] { return rec.calls > 0; }));
        EXPECT_EQ(of(dev).last_amounts, c.kept) << c.field;
        EXPECT_EQ(of(dev).last_allow_other, c.other) << c.field;
        EXPECT_TRUE(has(take_log(dev), c.detail)) << c.field;
    }
    // Without the field: 34, nothing logged.
    KD_dev_set_ld(dev, nullptr, 0);
    take_log(dev);
    cb_rec rec;
    EXPECT_EQ(KD_dev_select_amount(dev, KD_AMOUNT_TIP, KD_TXN_PURCHASE, 100, cb_rec::cb, &rec), KD_RESULT_DEVICENOTLOADED);
    KD_load_t *load = KD_load_create();
    KD_load_set_configfield(load, KD_CONFIGFIELD_CASHBACK_AMOUNTS, "");
    KD_dev_set_ld(dev, load, 0);
    KD_load_destroy(load);
    EXPECT_EQ(KD_dev_select_amount(dev, KD_AMOUNT_CASHBACK, KD_TXN_PURCHASE, 100, cb_rec::cb, &rec), KD_RESULT_DEVICENOTLOADED);
    EXPECT_TRUE(take_log(dev).empty());
}

TEST_F(Entries, UploadFileReadsTheFileWithinTheLimit)
{
    KD_t *dev = opened();
    const std::string dir = ::testing::TempDir();
    const std::string small = dir + "/kd_upload_small.bin";
    const std::string limit = dir + "/kd_upload_limit.bin";
    const std::string over = dir + "/kd_upload_over.bin";
    {
        std::ofstream(small, std::ios::binary) << std::string("\x01\x02\x00\x03", 4);
        std::ofstream(limit, std::ios::binary) << std::string(0xa00000, 'a');
        std::ofstream(over, std::ios::binary) << std::string(0xa00001, 'a');
    }
    struct {
        const std::string *path;
        KD_result_t code;
        size_t size;
    } cases[] = {{&small, KD_RESULT_SUCCESS, 4}, {&limit, KD_RESULT_SUCCESS, 0xa00000}, {&over, KD_RESULT_NOTFOUND, 0}};
    for (const auto &c : cases) {
        cb_rec rec;
        of(dev).last_data.clear();
        EXPECT_EQ(KD_dev_upload_file(dev, c.path->c_str(), "DEV.BIN", cb_rec::cb, &rec), c.code) << *c.path;
        if (c.code == KD_RESULT_SUCCESS) {
            ASSERT_TRUE(run_until([&] { return rec.calls > 0; }));
            EXPECT_EQ(of(dev).last_data.size(), c.size);
        }
    }
    EXPECT_EQ(of(dev).last_data.size(), 0u);
    std::remove(small.c_str());
    std::remove(limit.c_str());
    std::remove(over.c_str());
}

TEST_F(Entries, DetailLines)
{
    KD_t *dev = opened();
    cb_rec rec;
    struct {
        std::function<KD_result_t()> call;
        const char *detail;
    } cases[] = {
        {[&] { return KD_dev_payment_begin(dev, KD_TXN_REFUND, 1234, 7, cb_rec::cb, nullptr, &rec); }, "type: REFUND, amount: 1234, interfaces: CONTACT|CONTACTLESS|MSR"},
        {[&] { return KD_dev_payment_start(dev, static_cast<KD_txn_type_t>(42), 5, 6, -1, cb_rec::cb, nullptr, &rec); }, "type: UNKNOWN, amount: 5, interfaces: CONTACT|CONTACTLESS, timeout: -1ms"},
        {[&] { return KD_dev_payment_continue(dev, 77, 0, cb_rec::cb, nullptr, &rec); }, "amount: 77, isdebit: NO"},
        {[&] { return KD_dev_keyed(dev, KD_TXN_VERIFICATION, 0, 5, cb_rec::cb, &rec); }, "trantype: VERIFICATION, amount: 0, verify: EXP|ZIP"},
        {[&] { return KD_dev_pin(dev, "4111111111111111", KD_PIN_KEY_MASTERSESSION, cb_rec::cb, &rec); }, "account: <16 bytes>, type: MASTERSESSION"},
        {[&] { return KD_dev_input(dev, KD_INPUT_PHONENUM, cb_rec::cb, &rec); }, "type: phonenum"},
        {[&] { return KD_dev_cardclass(dev, 31, cb_rec::cb, &rec); }, "classes: CREDIT|DEBIT|EBTCB|EBTFS|GIFT"},
        {[&] { return KD_dev_load_e2e_keys(dev, "PACKAGE", 1, cb_rec::cb, &rec); }, "Package: <7 bytes>, reload: YES"},
        {[&] { return KD_dev_load_ms_keys(dev, "0123456789ABCDEF", "FEDC", "AA", cb_rec::cb, &rec); }, "pin: <16 bytes>, mac: <4 bytes>, dec: <2 bytes>"},
        {[&] { return KD_dev_macverify(dev, "MD", "MAC1", cb_rec::cb, &rec); }, "macdata: <2 bytes>, mac: <4 bytes>"},
        {[&] { return KD_dev_macgen(dev, "MACDATA", cb_rec::cb, &rec); }, "macdata: <7 bytes>"},
        {[&] { return KD_dev_upload_file_data(dev, "abcd", 4, "X.BIN", cb_rec::cb, &rec); }, "Data len: 4 bytes, filename (device): X.BIN"},
        {[&] { return KD_dev_load(dev, 0, cb_rec::cb, &rec); }, "Full load: NO"},
        {[&] { return KD_dev_set_language(dev, KD_LANG_ES, 0, cb_rec::cb, &rec); }, "Setting default language to ES"},
        {[&] { return KD_dev_set_datetime(dev, cb_rec::cb, &rec); }, "ts: "},
    };
    for (const auto &c : cases) {
        take_log(dev);
        rec.calls = 0;
        ASSERT_EQ(c.call(), KD_RESULT_SUCCESS) << c.detail;
        ASSERT_TRUE(run_until([&] { return rec.calls > 0; }));
        const std::string log = take_log(dev);
        EXPECT_TRUE(has(log, c.detail)) << log;
    }
    // Keys and the account never reach the log.
    EXPECT_EQ(dev->default_language, KD_LANG_ES);
    EXPECT_EQ(dev->language, KD_LANG_ES);
}

TEST_F(Entries, KeysAndAccountNeverLogged)
{
    KD_t *dev = opened();
    cb_rec rec;
    ASSERT_EQ(KD_dev_load_ms_keys(dev, "SECRETPINKEY", "SECRETMACKEY", "SECRETDATAKEY", cb_rec::cb, &rec), KD_RESULT_SUCCESS);
    ASSERT_TRUE(run_until([&] { return rec.calls > 0; }));
    rec.calls = 0;
    ASSERT_EQ(KD_dev_pin(dev, "4111111111111111", KD_PIN_KEY_DUKPT, cb_rec::cb, &rec), KD_RESULT_SUCCESS);
    ASSERT_TRUE(run_until([&] { return rec.calls > 0; }));
    // MAC inputs and MACs are key material too.
    rec.calls = 0;
    ASSERT_EQ(KD_dev_macgen(dev, "SECRETMACINPUT", cb_rec::cb, &rec), KD_RESULT_SUCCESS);
    ASSERT_TRUE(run_until([&] { return rec.calls > 0; }));
    rec.calls = 0;
    ASSERT_EQ(KD_dev_macverify(dev, "SECRETMACINPUT", "SECRETMAC", cb_rec::cb, &rec), KD_RESULT_SUCCESS);
    ASSERT_TRUE(run_until([&] { return rec.calls > 0; }));
    const std::string log = take_log(dev);
    EXPECT_FALSE(has(log, "SECRET")) << log;
    EXPECT_FALSE(has(log, "4111111111111111")) << log;
}

TEST_F(Entries, SetLanguageKeepsFieldsWhenTheSlotRefuses)
{
    KD_t *dev = opened();
    of(dev).slots[SLOT_SET_LANGUAGE] = refusing(KD_RESULT_CANNOTRUN);
    cb_rec rec;
    EXPECT_EQ(KD_dev_set_language(dev, KD_LANG_FR, 1, cb_rec::cb, &rec), KD_RESULT_CANNOTRUN);
    EXPECT_EQ(dev->language, KD_LANG_FR);
    EXPECT_EQ(dev->default_language, KD_LANG_EN);
}

} // namespace
} // namespace kdtest
