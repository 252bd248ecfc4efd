// ID TECH answers judged: every status text by device type, the status
// classes and result codes, and the checks that the receive states call
// (pass, wait, resend, poll again, fail with which code and text).
#include "idtech_fixture.h"

namespace idtest {
namespace {

// Null in the augusta column says that both readers give the same text; the test below then
// compares with the spectrum column instead.
#define SAME nullptr

// Every status and its text on the Spectrum Pro and, where it differs, on
// the Augusta.
struct status_row {
    // The two status bytes of a NAK read high byte first, so 15 90 42 carries 0x9042.
    uint16_t status;
    const char *spectrum;
    // Set this only where the text really differs: a non-null entry, even one equal to the
    // spectrum text, raises the count of differing rows that the test pins.
    const char *augusta;
};
// clang-format off
const status_row status_rows[] = {
    {0x0100, "[General] Pinpad logs full, need to clear removal records", SAME},
    {0x0300, "[General] Key type (TDES) of Session Key is not the same as the related Master Key", SAME},
    {0x0400, "[General] Data encryption key or TransArmor certificate was not loaded", SAME},
    {0x0410, "[General] Non-SRED device needs Load Manufacture Key and Firmware Key", SAME},
    {0x0500, "[General] Key same / duplicate key detected", SAME},
    {0x0501, "[General] Key is all zeros", SAME},
    {0x0502, "[General] TR-31 format error", SAME},
    {0x0700, "[General] Missing BDK for pairing MSR key", SAME},
    {0x0701, "[General] Have BDK of pairing MSR key, but still can't pair due to missing PAN encryption key", SAME},
    {0x0702, "[General] PAN is error", SAME},
    {0x0703, "[General] Pairing failed", SAME},
    {0x0704, "[General] MSR pairing key other error", SAME},
    {0x0705, "[General] No internal MSR PAN (or internal MSR PAN is erased by timeout)", SAME},
    {0x0F00, "[General] Encryption or decryption failed", SAME},
    {0x1800, "[Data Err] Cancelled (programmatic)", SAME},
    {0x1900, "[Data Err] Cancelled (button press)", SAME},
    {0x2C02, "[ICC Err] No microprocessor ICC seated", SAME},
    {0x2C06, "[ICC Err] No card seated", SAME},
    {0x3005, "[Data Err] Pinpad removal detection not active", SAME},
    {0x30FF, "[Data Err] Pinpad slave chip is not connected", SAME},
    {0x5030, "[Bootloader] Timeout in work state 1, exiting bootloader mode", SAME},
    {0x5031, "[Bootloader] Timeout in work state 2 (PCI device)", SAME},
    {0x5032, "[Bootloader] Data error, resend current package data", SAME},
    {0x5034, "[Bootloader] Application version error", SAME},
    {0x5035, "[Bootloader] Erase or write flash failed", SAME},
    {0x5036, "[Bootloader] Firmware checksum mismatch", SAME},
    {0x5037, "[Bootloader] Device name error", SAME},
    {0x5038, "[Bootloader] Encryption mode error (no firmware key loaded, only plaintext upgrades allowed)", SAME},
    {0x5039, "[Bootloader] Firmware address error", SAME},
    {0x5500, "[General] No RKI-KEK", SAME},
    {0x5501, "[General] RKI-KEK STOP", SAME},
    {0x5504, "[General] Validate authentication code error", SAME},
    {0x5505, "[General] Encrypt or decrypt data failed", SAME},
    {0x5506, "[General] New key type is not supported", SAME},
    {0x5507, "[General] New key index is invalid", SAME},
    {0x5508, "[General] Step error", SAME},
    {0x5509, "[General] Remote key injection timeout (latest command)", SAME},
    {0x550A, "[General] MAC error", SAME},
    {0x550B, "[General] Key usage error", SAME},
    {0x550C, "[General] Mode of use error", SAME},
    {0x550F, "[General] Other error", SAME},
    {0x6000, "[General] Save or config failed / or read config error, flash error", SAME},
    {0x6200, "[General] No serial number", SAME},
    {0x6201, "[General] No white list", SAME},
    {0x6900, "[General] Invalid command - protocol is right, but task ID is invalid", SAME},
    {0x6A00, "[General] Command unsupported by this device", SAME},
    {0x6A01, "[General] Command unsupported when device is in its current state", SAME},
    {0x6B00, "[General] Unknown/invalid parameter in command", SAME},
    {0x6B10, "[General] ASN.1 data error", SAME},
    {0x6C00, "[General] Unknown parameter (body of command longer than expected)", SAME},
    {0x6D01, "[General] LED control error", SAME},
    {0x7200, "[General] MKSK suspend or press passwords Error Suspend", SAME},
    {0x7300, "[General] DUKPT exhausted (21 bit is 1)", SAME},
    {0x7400, "[General] Device is busy", SAME},
    {0x7500, "[General] Device is in diagnose mode", SAME},
    {0x7600, "[General] Device is in transparent transmission mode", SAME},
    {0x8031, "[EMV-L2 Err] Bad insert: wrong orientation or no chip", SAME},
    {0x8100, "[Data Err] Timeout", SAME},
    {0x8200, "[Data Err] Wrong operate step", SAME},
    {0x8300, "[Data Err] Decode MSR error", SAME},
    {0x8500, "[Data Err] No swipe MSR card", SAME},
    {0x8B10, "[ICC Err] Error on power up: card inserted with wrong orientation or no chip", SAME},
    {0x9031, "[General] Unknown command", SAME},
    {0x9032, "[General] Wrong parameter", SAME},
    {0x903A, "[General] Number of retries over limit", SAME},
    {0x9040, "[State Err] Invalid manufacturing system data", SAME},
    {0x9041, "[State Err] Not authenticated", SAME},
    {0x9042, "[State Err] Invalid master DUKPT key", "[State Err] Invalid LCL-KEK"},
    {0x9043, "[State Err] Invalid MAC key", SAME},
    {0x9044, "[State Err] Unknown (code reserved for future use)", SAME},
    {0x9045, "[State Err] Unknown (code reserved for future use)", SAME},
    {0x9046, "[State Err] Invalid data DUKPT key", SAME},
    {0x9047, "[State Err] Invalid pin pairing DUKPT key", "[State Err] Do not support this key"},
    {0x9048, "[State Err] Invalid data pairing DUKPT key", SAME},
    {0x9049, "[State Err] No nonce generated", SAME},
    {0x904A, "[State Err] Not ready", SAME},
    {0x904B, "[State Err] MSR data failed (no card data)", SAME},
    {0x9050, "[Data Err] Invalid certificate", SAME},
    {0x9051, "[Data Err] Duplicate detected", SAME},
    {0x9052, "[Data Err] AT checks failed", "[Data Err] Invalid RKI-KEK"},
    {0x9053, "[Data Err] TR34 checks failed", SAME},
    {0x9054, "[Data Err] TR31 checks failed", SAME},
    {0x9055, "[Data Err] MAC checks failed", SAME},
    {0x9056, "[Data Err] Firmware download failed", SAME},
    {0x9057, "[Data Err] LCL-KEK exists", SAME},
    {0x9060, "[Data Err] Log is full", SAME},
    {0x9061, "[Data Err] Removal sensor unengaged", SAME},
    {0x9062, "[Data Err] General hardware problem", SAME},
    {0x9070, "[ICC Err] ICC communication timeout", SAME},
    {0x9071, "[ICC Err] ICC data error (could be check sum failure)", SAME},
    {0x9072, "[ICC Err] Smart card not powered up", SAME},
    {0xE313, "[ICC Err] IO line low - card error after session start", SAME},
    {0xF002, "[ICC Err] ICC communication timeout", SAME},
    {0xF003, "[ICC Err] ICC data error (could be check sum failure)", SAME},
    {0xF005, "[ICC Err] ICC encrypted C-APDU data structure length or format error", SAME},
    {0xF200, "[EMV-L2 Err] No AID or no application data", SAME},
    {0xF201, "[EMV-L2 Err] No terminal data", SAME},
    {0xF202, "[EMV-L2 Err] Wrong TLV format", SAME},
    {0xF203, "[EMV-L2 Err] AID list is full (max is 16)", SAME},
    {0xF204, "[EMV-L2 Err] No CA keys", SAME},
    {0xF205, "[EMV-L2 Err] invalid or missing RID for CA key", SAME},
    {0xF206, "[EMV-L2 Err] invalid or missing index for CA key", SAME},
    {0xF207, "[EMV-L2 Err] CA key list is full (max is 16)", SAME},
    {0xF208, "[EMV-L2 Err] Wrong CA key hash", SAME},
    {0xF209, "[EMV-L2 Err] Wrong transaction command format", SAME},
    {0xF20A, "[EMV-L2 Err] Unexpected command", SAME},
    {0xF20B, "[EMV-L2 Err] No CRL", SAME},
    {0xF20C, "[EMV-L2 Err] CRL list is full (max is 90)", SAME},
    {0xF20D, "[EMV-L2 Err] Tags 9F02, 9F03 and 9C are required to start EMV transaction, and some are missing", SAME},
    {0xF20E, "[EMV-L2 Err] Invalid CA hash or encryption algorithm", SAME},
    {0xF20F, "[EMV-L2 Err] No financial card", SAME},
    {0xF210, "[EMV-L2 Err] Invalid CRL length", "[EMV-L2 Err] In encrypt result state, TLV total length exceeds maximum length"},
    {0xF211, "[EMV-L2 Err] ICC L2 is not in idle state", SAME},
    {0xF212, "[EMV-L2 Err] Transaction type error", "[EMV-L2 Err] Transaction type error (you might've enabled quick chip KB mode by accident)"},
    {0xF213, "[EMV-L2 Err] Can't modify major bits in terminal configuration", SAME},
};
// clang-format on

TEST(IdtechStatus, EveryTextByDeviceType)
{
    // The row count is pinned so that a row lost in an edit fails here instead of quietly
    // shrinking the test. Whoever adds or removes a status must change this number too.
    ASSERT_EQ(sizeof status_rows / sizeof status_rows[0], 115u);
    size_t differ = 0;
    for (const status_row &r : status_rows) {
        // The trace prints the status in decimal, so a failure in the row 0x9042 shows up as
        // 36930.
        SCOPED_TRACE(r.status);
        EXPECT_STREQ(err_code_to_string(r.status, KD_DEV_IDTECH_SPECTRUM_PRO), r.spectrum);
        EXPECT_STREQ(err_code_to_string(r.status, KD_DEV_IDTECH_AUGUSTA), r.augusta ? r.augusta : r.spectrum);
        // For a device type that is neither of the two readers, each status gives this one fixed
        // sentence, so the type decides before the status does.
        EXPECT_STREQ(err_code_to_string(r.status, KD_DEV_VERIFONE_VX),
                     "unknown device, err_code_to_string() only supports ID TECH Spectrum Pro and Augusta");
        // The comparison yields 0 or 1, so this adds one for each row that has an Augusta text of
        // its own.
        differ += r.augusta != nullptr;
    }
    // The five rows are 0x9042, 0x9047, 0x9052, 0xF210 and 0xF212.
    EXPECT_EQ(differ, 5u);
    for (int type : {KD_DEV_IDTECH_SPECTRUM_PRO, KD_DEV_IDTECH_AUGUSTA}) {
        // Neither 0xABCD nor 0x0000 has a row above. An unlisted status must still give a text and
        // not null, because the checks append it to their error message, as the row "unknown NAK"
        // further down shows.
        EXPECT_STREQ(err_code_to_string(0xABCD, type), "unrecognized NAK error code");
        EXPECT_STREQ(err_code_to_string(0x0000, type), "unrecognized NAK error code");
    }
    // The parser form takes the status from the frame bytes: 90 42 becomes 0x9042. A status whose
    // text depends on the reader is used on purpose, since it also shows that the device type is
    // passed on.
    parser_ptr p(hexb("9042"));
    EXPECT_STREQ(idtech_status_text(p, KD_DEV_IDTECH_AUGUSTA), "[State Err] Invalid LCL-KEK");
}

// Class and result are judged apart, as neither follows from the other: 0x8500 and 0x8300 both end
// as KD_RESULT_BADREAD, yet the first is waited out and the second is final. 0x1900 and 0x1800
// share a class but differ in result.
TEST(IdtechStatus, ClassesAndResults)
{
    struct row {
        uint16_t status;
        // The class steers what a check does with a NAK. In the tests below WAIT means the card
        // has not been swiped yet, FINAL fails at once when card data is read, and RETRY is tried
        // again until the tries run out. The row names there call them class 0, 1 and 2.
        int cls;
        KD_result_t result;
    };
    // The last line holds the fallback: 0xABCD, which has no text either, is still retried and
    // ends as KD_RESULT_GENERICFAIL, so an unknown status does not end an operation at the first
    // try.
    const row rows[] = {
        {0x8500, IDTECH_CLASS_WAIT, KD_RESULT_BADREAD},      {0x904B, IDTECH_CLASS_WAIT, KD_RESULT_BADREAD},
        {0x7300, IDTECH_CLASS_FINAL, KD_RESULT_DEVICE_ERROR}, {0x8100, IDTECH_CLASS_FINAL, KD_RESULT_TIMEOUT},
        {0x8200, IDTECH_CLASS_FINAL, KD_RESULT_CANNOTRUN},   {0x8300, IDTECH_CLASS_FINAL, KD_RESULT_BADREAD},
        {0x9041, IDTECH_CLASS_FINAL, KD_RESULT_GENERICFAIL}, {0x9042, IDTECH_CLASS_FINAL, KD_RESULT_GENERICFAIL},
        {0x9043, IDTECH_CLASS_FINAL, KD_RESULT_GENERICFAIL}, {0x9046, IDTECH_CLASS_FINAL, KD_RESULT_GENERICFAIL},
        {0x9047, IDTECH_CLASS_FINAL, KD_RESULT_GENERICFAIL}, {0x9048, IDTECH_CLASS_FINAL, KD_RESULT_GENERICFAIL},
        {0x1900, IDTECH_CLASS_RETRY, KD_RESULT_CANCEL},      {0x1800, IDTECH_CLASS_RETRY, KD_RESULT_GENERICFAIL},
        {0x2C02, IDTECH_CLASS_RETRY, KD_RESULT_FAILURE_ICC}, {0x8031, IDTECH_CLASS_RETRY, KD_RESULT_FAILURE_ICC},
        {0x8B10, IDTECH_CLASS_RETRY, KD_RESULT_FAILURE_ICC}, {0x9070, IDTECH_CLASS_RETRY, KD_RESULT_FAILURE_ICC},
        {0x9071, IDTECH_CLASS_RETRY, KD_RESULT_FAILURE_ICC}, {0x9072, IDTECH_CLASS_RETRY, KD_RESULT_FAILURE_ICC},
        {0xE313, IDTECH_CLASS_RETRY, KD_RESULT_FAILURE_ICC}, {0xF002, IDTECH_CLASS_RETRY, KD_RESULT_FAILURE_ICC},
        {0xF003, IDTECH_CLASS_RETRY, KD_RESULT_FAILURE_ICC}, {0xF005, IDTECH_CLASS_RETRY, KD_RESULT_FAILURE_ICC},
        {0xF203, IDTECH_CLASS_RETRY, KD_RESULT_DEVICE_ERROR}, {0xF207, IDTECH_CLASS_RETRY, KD_RESULT_DEVICE_ERROR},
        {0xF211, IDTECH_CLASS_RETRY, KD_RESULT_CANNOTRUN},   {0xF200, IDTECH_CLASS_RETRY, KD_RESULT_DEVICENOTLOADED},
        {0xF201, IDTECH_CLASS_RETRY, KD_RESULT_DEVICENOTLOADED}, {0xF204, IDTECH_CLASS_RETRY, KD_RESULT_DEVICENOTLOADED},
        {0xABCD, IDTECH_CLASS_RETRY, KD_RESULT_GENERICFAIL}, {0x6A01, IDTECH_CLASS_RETRY, KD_RESULT_GENERICFAIL},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.status);
        EXPECT_EQ(idtech_status_class(r.status), r.cls);
        EXPECT_EQ(idtech_status_to_result(r.status), r.result);
    }
    // The loop covers 0x00 to 0xFE. With a uint8_t counter the condition t <= 0xFF would hold for
    // every value and the loop would never end. The cast to int makes a failure print a number and
    // not a character.
    for (uint8_t t = 0; t < 0xFF; ++t)
        EXPECT_EQ(idtech_card_data_type_ok(t), t == 0x00 || t == 0x01 || t == 0x80 || t == 0x81) << int(t);
    // The length argument bounds the search: 0x6A01 is the second entry, so it is found with
    // length 2 and not with length 1.
    const uint16_t list[] = {0xF201, 0x6A01};
    EXPECT_TRUE(idtech_status_in_list(0x6A01, list, 2));
    EXPECT_FALSE(idtech_status_in_list(0x6A01, list, 1));
    // A null list holds nothing, even when the length given with it is not 0, so the pointer has
    // to be looked at before the length.
    EXPECT_FALSE(idtech_status_in_list(0xF201, nullptr, 2));
}

// The checks on a device that is not connected: a resend is counted (the
// write itself goes nowhere).
class IdtechChecks : public IdtechOffline {
protected:
    // The base goes first because it provides the device that the messenger is created on.
    void SetUp() override
    {
        IdtechOffline::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so this line can be
        // reached without a device. The messenger then stays null and the next assertion stops the
        // test.
        messenger = dev ? idtech_messenger_create(dev) : nullptr;
        ASSERT_NE(messenger, nullptr);
    }
    // A fresh operation with resends left (or none).
    void fresh(bool resends_left)
    {
        // The rows of a test share one device, so whatever a failed row left must go: after "NAK,
        // none left" the result is KD_RESULT_TIMEOUT, while the next row expects
        // KD_RESULT_SUCCESS.
        dev->result = KD_RESULT_SUCCESS;
        // The error text is cleared for the same reason, since expect() would otherwise find the
        // message of the row before.
        K_hash_dict_clear(dev->result_dict);
        messenger->max_resends = 3;
        // A minute between resends keeps the messenger's own timer from adding one while a row
        // runs, so a change in the count comes from the check alone.
        idtech_messenger_set_interval(messenger, 60000);
        // A command to resend (its write goes nowhere: no connection).
        EXPECT_FALSE(idtech_messenger_send_hex(messenger, "7831"));
        // This has to follow the send, because a new send counts its resends from 0. Against the
        // maximum of 3, a count of 1 leaves two resends and a count of 3 leaves none.
        messenger->resend_count = resends_left ? 1 : 3;
        // The lines logged by the send above are dropped, so a row that looks for a log line finds
        // only what its check wrote.
        take_log(dev);
    }
};

// What a check did.
struct outcome {
    // SM_WAIT stays in the receive state, SM_NEXT moves on and SM_ERROR ends the operation.
    // SM_DONE is expected of the poll only, when card data has come.
    int rc;
    // In the rows this stays KD_RESULT_SUCCESS unless rc is SM_ERROR: a wait, a resend or a passed
    // NAK must not leave a failure on the device.
    KD_result_t result;
    const char *error; // NULL: none set
    uint64_t resends;  // resends made by the check
    // The bytes left show how much a check consumed, which the code reading the frame next depends
    // on: 15 F2 01 00 leaves "00" once the NAK byte and its status are read.
    const char *left;  // the parser afterwards ("" also for none)
};

// Call this after the check and before the parser is destroyed, since it reads the bytes that are
// left. The resends are passed as a difference, because the messenger's count does not start at 0.
void expect(KD_t *dev, const outcome &o, int rc, uint64_t resends, K_parser_t *p)
{
    EXPECT_EQ(rc, o.rc);
    EXPECT_EQ(dev->result, o.result);
    // The dictionary may be missing, and then no error counts as set.
    const char *err = dev->result_dict ? K_hash_dict_get(dev->result_dict, "error") : nullptr;
    EXPECT_STREQ(err ? err : "<none>", o.error ? o.error : "<none>");
    EXPECT_EQ(resends, o.resends);
    EXPECT_EQ(p ? rest_hex(p) : "", o.left);
}

// The first byte decides. 06 is consumed and its data left for the caller. 15 is followed by a
// two-byte status: an expected one passes, one listed as not to be resent fails at once, and
// another is resent while resends are left and fails after that. The frame 62 46 A3 00 is
// swallowed and waited out, and an unknown first byte fails with the frame left unread.
TEST_F(IdtechChecks, Response)
{
    // Statuses that the caller accepts as a regular answer: the check returns SM_NEXT and leaves
    // it to the caller to act on the status handed out.
    const uint16_t expected[] = {0xF201};
    // The row for 0x9061 has resends left on purpose. With none left it would fail anyway and
    // would not show that the list has any effect.
    const uint16_t no_resend[] = {0x9061, 0x9062};
    struct row {
        const char *name;
        const char *answer; // NULL: no frame
        bool resends_left;
        // The status handed out, which is 0 when the frame is no NAK or when there is no frame.
        uint16_t out_status;
        outcome o;
    };
    // The error text is the operation's name, " failed: " and the status text, while the result
    // follows the status: 15 81 00 with no resends left gives KD_RESULT_TIMEOUT and "[Data Err]
    // Timeout".
    const row rows[] = {
        {"no frame", nullptr, true, 0, {SM_WAIT, KD_RESULT_SUCCESS, nullptr, 0, ""}},
        {"keep waiting", "6246A300", true, 0, {SM_WAIT, KD_RESULT_SUCCESS, nullptr, 0, ""}},
        {"ACK", "06414243", false, 0, {SM_NEXT, KD_RESULT_SUCCESS, nullptr, 0, "414243"}},
        {"NAK, resends left", "158100", true, 0x8100, {SM_WAIT, KD_RESULT_SUCCESS, nullptr, 1, ""}},
        {"NAK, none left", "158100", false, 0x8100,
         {SM_ERROR, KD_RESULT_TIMEOUT, "get firmware version failed: [Data Err] Timeout", 0, ""}},
        {"expected NAK", "15F20100", true, 0xF201, {SM_NEXT, KD_RESULT_SUCCESS, nullptr, 0, "00"}},
        {"NAK not resent", "159061", true, 0x9061,
         {SM_ERROR, KD_RESULT_GENERICFAIL, "get firmware version failed: [Data Err] Removal sensor unengaged", 0, ""}},
        {"unknown NAK", "15ABCD", false, 0xABCD,
         {SM_ERROR, KD_RESULT_GENERICFAIL, "get firmware version failed: unrecognized NAK error code", 0, ""}},
        {"cancelled on the reader", "151900", false, 0x1900,
         {SM_ERROR, KD_RESULT_CANCEL, "get firmware version failed: [Data Err] Cancelled (button press)", 0, ""}},
        {"anything else", "07", true, 0,
         {SM_ERROR, KD_RESULT_DEVICE_ERROR, "get firmware version failed: could not interpret response message", 0,
          "07"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        fresh(r.resends_left);
        // The count is 1 or 3 here, depending on the row, so only the difference afterwards tells
        // what the check resent.
        const uint64_t before = messenger->resend_count;
        K_parser_t *p = r.answer ? parser_of(hexb(r.answer)) : nullptr;
        // No row expects 0xEEEE, so a check that returns without writing the status is caught,
        // also on the paths where the expected value is 0.
        uint16_t status = 0xEEEE;
        const int rc = idtech_check_response(p, dev, "get firmware version", messenger, expected, 1, no_resend, 2,
                                             &status);
        expect(dev, r.o, rc, messenger->resend_count - before, p);
        EXPECT_EQ(status, r.out_status);
        // The parser belongs to the test: the check reads from it but must not destroy it, as
        // expect() still looks at it afterwards.
        K_parser_destroy(p);
    }
    // idtech_check_ack lists nothing: the expected status above is resent.
    fresh(true);
    parser_ptr p(hexb("15F201"));
    EXPECT_EQ(idtech_check_ack(p, dev, "load id", messenger), SM_WAIT);
    // fresh() set the count to 1, so 2 means exactly one resend.
    EXPECT_EQ(messenger->resend_count, 2u);
}

// This check deals only with NAKs worth a resend and passes the rest on. A frame that is no NAK
// passes unread, even the 06 that idtech_check_response would consume. A NAK of class 0 or 1
// passes with its three bytes read and without an error, so the next state finds an empty parser.
TEST_F(IdtechChecks, ResendOnly)
{
    struct row {
        const char *name;
        const char *answer;
        bool resends_left;
        outcome o;
    };
    // The NAKs that pass do so with no resends left, which shows that their class is judged before
    // the count. Only class 2 depends on it.
    const row rows[] = {
        {"no frame", nullptr, true, {SM_WAIT, KD_RESULT_SUCCESS, nullptr, 0, ""}},
        {"ACK", "06", true, {SM_NEXT, KD_RESULT_SUCCESS, nullptr, 0, "06"}},
        {"anything else passes", "6246A3", true, {SM_NEXT, KD_RESULT_SUCCESS, nullptr, 0, "6246A3"}},
        {"class 0 NAK passes", "158500", false, {SM_NEXT, KD_RESULT_SUCCESS, nullptr, 0, ""}},
        {"class 1 NAK passes", "157300", false, {SM_NEXT, KD_RESULT_SUCCESS, nullptr, 0, ""}},
        {"class 2 NAK resent", "159031", true, {SM_WAIT, KD_RESULT_SUCCESS, nullptr, 1, ""}},
        {"class 2 NAK, none left", "159031", false,
         {SM_ERROR, KD_RESULT_GENERICFAIL, "card data clear failed: [General] Unknown command", 0, ""}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        fresh(r.resends_left);
        const uint64_t before = messenger->resend_count;
        K_parser_t *p = r.answer ? parser_of(hexb(r.answer)) : nullptr;
        const int rc = idtech_check_resend(p, dev, "card data clear", messenger);
        expect(dev, r.o, rc, messenger->resend_count - before, p);
        K_parser_destroy(p);
    }
}

// The first byte is either 15 or the card data type, which is consumed even when it is
// unsupported: 05 AA BB fails with 0x05 in the text and leaves AA BB. NAKs go by class: class 0
// waits, class 1 fails at once and class 2 is resent.
TEST_F(IdtechChecks, CardData)
{
    struct row {
        const char *name;
        const char *answer;
        bool resends_left;
        outcome o;
    };
    // For 0x8500 the resend count is only a condition for waiting. While resends are left the
    // check waits and the count stays as it is; with none left it fails with a text of its own
    // instead of the status text.
    const row rows[] = {
        {"no frame", nullptr, true, {SM_WAIT, KD_RESULT_SUCCESS, nullptr, 0, ""}},
        {"card data", "80AABB", true, {SM_NEXT, KD_RESULT_SUCCESS, nullptr, 0, "AABB"}},
        {"card data type 01", "01", true, {SM_NEXT, KD_RESULT_SUCCESS, nullptr, 0, ""}},
        {"unsupported type", "05AABB", true,
         {SM_ERROR, KD_RESULT_UNSUPPORTEDCARD, "get card data failed: card data type unsupported (0x05)", 0, "AABB"}},
        {"not swiped yet, resends left: wait, no resend", "158500", true, {SM_WAIT, KD_RESULT_SUCCESS, nullptr, 0, ""}},
        {"not swiped yet, none left", "158500", false,
         {SM_ERROR, KD_RESULT_BADREAD, "get card data failed: card removed prematurely", 0, ""}},
        {"retryable NAK resent", "159031", true, {SM_WAIT, KD_RESULT_SUCCESS, nullptr, 1, ""}},
        {"retryable NAK, none left", "159031", false,
         {SM_ERROR, KD_RESULT_GENERICFAIL, "get card data failed: [General] Unknown command", 0, ""}},
        {"final NAK", "158300", true,
         {SM_ERROR, KD_RESULT_BADREAD, "get card data failed: [Data Err] Decode MSR error", 0, ""}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        fresh(r.resends_left);
        const uint64_t before = messenger->resend_count;
        K_parser_t *p = r.answer ? parser_of(hexb(r.answer)) : nullptr;
        const int rc = idtech_check_card_data(p, dev, "get card data", messenger);
        expect(dev, r.o, rc, messenger->resend_count - before, p);
        K_parser_destroy(p);
    }
}

// Unlike the checks above, the poll takes no messenger: it works from the frame, the timer and a
// count kept by the caller. SM_NEXT asks for another poll to be sent, and SM_DONE says that card
// data has come.
TEST_F(IdtechChecks, CardDataPoll)
{
    // The callback is empty because only the timer's state matters: while it runs the answer may
    // still come, and once it has stopped a missing frame counts as an unanswered poll.
    K_event_timer_t *poll = K_event_timer_add(loop, [](K_event_timer_t *, void *) {}, nullptr, K_EVENT_TIMER_ONESHOT);
    struct row {
        const char *name;
        const char *answer;
        bool timer_running;
        // Unanswered polls and retryable NAKs share this one count, so a mix of both uses up the
        // same limit.
        uint64_t count_before;
        uint64_t count_after;
        // Null leaves the log of that row unchecked; it does not claim that nothing was logged.
        const char *log; // a line the poll logs
        outcome o;
    };
    // The count goes up first and is then held against the limit of 3: from 2 it becomes 3 and the
    // poll goes on, from 3 it becomes 4 and the poll fails. Card data and "not swiped yet" set it
    // back to 0, so waiting for a swipe has no limit here. A final NAK puts it at 4, one past the
    // limit, and fails at the first try.
    const row rows[] = {
        {"no answer yet", nullptr, true, 2, 2, nullptr, {SM_WAIT, KD_RESULT_SUCCESS, nullptr, 0, ""}},
        {"unanswered poll", nullptr, false, 0, 1, "get msr data repolling due to lack of response from device",
         {SM_NEXT, KD_RESULT_SUCCESS, nullptr, 0, ""}},
        {"third unanswered poll", nullptr, false, 2, 3, "get msr data repolling due to lack of response from device",
         {SM_NEXT, KD_RESULT_SUCCESS, nullptr, 0, ""}},
        {"fourth unanswered poll", nullptr, false, 3, 4, nullptr,
         {SM_ERROR, KD_RESULT_DEVICE_ERROR, "get msr data failed: no response from device", 0, ""}},
        {"card data", "80AABB", true, 2, 0, nullptr, {SM_DONE, KD_RESULT_SUCCESS, nullptr, 0, "AABB"}},
        {"unsupported card data", "02AABB", true, 0, 0, nullptr,
         {SM_ERROR, KD_RESULT_UNSUPPORTEDCARD, "get msr data failed: card data type unsupported (0x02)", 0, "AABB"}},
        {"not swiped yet", "158500", true, 2, 0, "get msr data wait: card not swiped yet",
         {SM_NEXT, KD_RESULT_SUCCESS, nullptr, 0, ""}},
        {"final NAK", "157300", true, 0, 4, nullptr,
         {SM_ERROR, KD_RESULT_DEVICE_ERROR, "get msr data failed: [General] DUKPT exhausted (21 bit is 1) (code 0x7300)",
          0, ""}},
        {"retryable NAK", "159031", true, 1, 2,
         "get msr data repolling due to unexpected error: [General] Unknown command (code 0x9031)",
         {SM_NEXT, KD_RESULT_SUCCESS, nullptr, 0, ""}},
        {"third retryable NAK, still at the limit", "159031", true, 2, 3,
         "get msr data repolling due to unexpected error: [General] Unknown command (code 0x9031)",
         {SM_NEXT, KD_RESULT_SUCCESS, nullptr, 0, ""}},
        {"retryable NAK past the limit", "159031", true, 3, 4, nullptr,
         {SM_ERROR, KD_RESULT_GENERICFAIL, "get msr data failed: [General] Unknown command (code 0x9031)", 0, ""}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        fresh(true);
        // The rows share the timer, so each sets its state anew. A minute is long enough that a
        // running timer does not expire within a row.
        if (r.timer_running)
            K_event_timer_start(poll, 60000);
        else
            K_event_timer_stop(poll);
        // The count belongs to the caller and lives across polls; the function changes it through
        // the pointer, so each row starts from its own copy.
        uint64_t count = r.count_before;
        K_parser_t *p = r.answer ? parser_of(hexb(r.answer)) : nullptr;
        const int rc = idtech_poll_card_data(p, dev, "get msr data", poll, &count, 3);
        // The resends are given as a plain 0, since the poll has no messenger to resend with.
        expect(dev, r.o, rc, 0, p);
        EXPECT_EQ(count, r.count_after);
        if (r.log) {
            EXPECT_TRUE(has(take_log(dev), r.log));
        }
        K_parser_destroy(p);
    }
    // This test added the timer to the fixture's loop, so it also takes it off, after the last row
    // that uses it.
    K_event_timer_remove(poll);
}

} // namespace
} // namespace idtest
