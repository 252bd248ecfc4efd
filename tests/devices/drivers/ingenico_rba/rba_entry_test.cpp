// Keyed entry, PIN entry and signature capture through KD_* against the RBA
// terminal simulator (kdsim --protocol rba): the fields the terminal is set
// to ask, the account in each of the terminal's encryption formats, codes
// that keep their leading zeros, DUKPT and master/session PIN blocks and the
// terminal's refusals, and a signature read back in blocks and decoded by
// libtiff as a Group 4 image. Nothing of a card, a PIN block or a KSN
// reaches the device log.
#include <map>

#include "kstd/codec.h"
#include "rba_fixture.h"
#include "sig_test_util.h"

namespace rbatest {
namespace {

using sigtest::have_tool;
using sigtest::quote;
using sigtest::temp_dir;

// Runs each entry operation against a simulated terminal scripted by a scenario. ready() opens the
// device and hides the traffic of the open, so a test's received() holds the frames of its own
// operation alone; keyed() and input() build what the cardholder enters, and keyed_entry() runs
// one entry to its result.
class RbaEntry : public RbaSim {
protected:
    // The scenario is taken by value, so storing the serial changes nothing for the caller. A
    // failed open is recorded by an EXPECT in open_on_pty and the device is returned all the same.
    KD_t *ready(rba::Scenario s)
    {
        s.unit.stored_serial = s.unit.serial;
        KD_t *dev = open_on_pty(s);
        term->clear_record();
        // received() skips the first seen frames. With the record just emptied, a count left from
        // the open or from the previous case of a loop would hide the first frames of the
        // operation under test.
        seen = 0;
        take_log(dev);
        return dev;
    }

    // The expiry is year then month: 2512 is expected back from the driver as expdate 1225, month
    // first.
    static rba::Card keyed(const std::string &expiry = "2512")
    {
        rba::Card c;
        c.kind = rba::Card::Kind::keyed;
        c.pan = "4761739001010010";
        c.expiry = expiry;
        return c;
    }

    // The prompt number ties a value to a "21." request: it is the last three digits of that
    // request's first field, 155 in 21.00304155.
    static rba::Input input(int prompt, const std::string &value)
    {
        rba::Input in;
        in.prompt = prompt;
        in.value = value;
        return in;
    }

    // The amount is in cents: 1000 is shown as PURCHASE $10.00 in the first frame the terminal
    // gets.
    cb_rec keyed_entry(KD_t *dev, uint64_t amount, KD_keyed_verify_t verify)
    {
        return run([&](KD_op_cb cb, void *arg) { return KD_dev_keyed(dev, KD_TXN_PURCHASE, amount, verify, cb, arg); });
    }
};

// FS stays a literal of its own before a digit: written in one literal, the hex escape would also
// take in the digit that follows it.
const std::string keyed_request = "23." FS "PVCCOD.K3Z" FS "1" FS "H";
// The length limits appear twice: 03 and 04 before the prompt number 155 come back as %m3 and %M4.
// The ZIP request has 05 and 09, then %m5 and %M9, before and after prompt 249.
const std::string cvv_request = "21.00304155" FS "%z%m3%M4";
const std::string zip_request = "21.00509249" FS "%z%m5%M9";

// Setting 7.29, with group and index filled to four digits. The tests compare whole frames, so the
// padding counts as well as the value.
std::string keyed_setting(char value)
{
    return std::string("60.0007" GS "0029" GS) + value;
}

// Each encryption format gets a terminal of its own. The frames show which values the driver asks
// for after the card, and the keys show whether the account comes back clear or only in encrypted
// form.
TEST_F(RbaEntry, KeyedEntryByEncryption)
{
    struct keyed_case {
        const char *name;
        const char *encryption;  // configuration 91.1
        KD_keyed_verify_t verify;
        const char *expiry;
        std::vector<std::string> frames;  // after the pole line
        // A value of "<absent>" means that the result must not carry the key at all.
        std::map<std::string, std::string> keys;
    };
    // The setting's value varies with both the encryption and what is to be verified. CardShield
    // gets no "21." request although the CVV is wanted, On-Guard asks for the card with "87."
    // instead of "23.", and an expiry of 0000 gives no expdate rather than a false one.
    const keyed_case cases[] = {
        {"clear, expiry and CVV", "0", KD_KEYED_VERIFY_EXP | KD_KEYED_VERIFY_CVV, "2512",
         {keyed_setting('2'), "00.0000", keyed_request, cvv_request},
         {{"account", "4761739001010010"}, {"expdate", "1225"}, {"cv", "012"}}},
        {"clear, no expiry on the card", "0", KD_KEYED_VERIFY_ZIP, "0000",
         {keyed_setting('4'), "00.0000", keyed_request, zip_request},
         {{"account", "4761739001010010"}, {"expdate", "<absent>"}, {"zip", "02134"}}},
        {"CardShield asks the CVV itself", "7", KD_KEYED_VERIFY_EXP | KD_KEYED_VERIFY_CVV, "2512",
         {keyed_setting('1'), "00.0000", keyed_request},
         {{"e_datafieldmasked", "476173******0010"}, {"e_datafieldfmt", "account|expdate|cv"}, {"cv", "<absent>"}}},
        {"TransArmor", "10", KD_KEYED_VERIFY_CVV, "2512", {keyed_setting('4'), "00.0000", keyed_request, cvv_request},
         {{"expdate", "1225"}, {"cv", "012"}, {"account", "<absent>"}}},
        {"On-Guard, ZIP only", "2", KD_KEYED_VERIFY_ZIP, "2512",
         {keyed_setting('2'), "00.0000", "87." FS "PVCCOD.K3Z" FS "1" FS "H", zip_request},
         {{"expdate", "1225"}, {"zip", "02134"}, {"account", "<absent>"}}},
        {"IngenicoDUKPT", "11", 0, "2512", {keyed_setting('4'), "00.0000", keyed_request},
         {{"expdate", "1225"}, {"account", "<absent>"}}},
    };
    for (const keyed_case &c : cases) {
        rba::Scenario s;
        s.config["91.1"] = c.encryption;
        s.cards = {keyed(c.expiry)};
        // Both answers are on hand in every case, so a prompt that should not be asked would be
        // answered and then show up as an extra frame in the comparison below. Both values begin
        // with 0, which a conversion to a number would lose.
        s.inputs = {input(155, "012"), input(249, "02134")};
        KD_t *dev = ready(s);
        const cb_rec rec = keyed_entry(dev, 1000, c.verify);
        ASSERT_EQ(rec.result, KD_RESULT_SUCCESS) << c.name << " " << rec.get("error") << term->transcript();
        // The pole line is common to all cases, so the table leaves it out and it is put in front
        // here.
        std::vector<std::string> expected = {"28.90000120PURCHASE $10.00"};
        expected.insert(expected.end(), c.frames.begin(), c.frames.end());
        EXPECT_EQ(received(), expected) << c.name;
        for (const auto &[key, value] : c.keys)
            EXPECT_EQ(rec.get(key.c_str()), value) << c.name << " " << key;
        // Encrypted accounts come with the key's identification.
        const std::string e_id = rec.get("e_id");
        if (std::string(c.encryption) != "0") {
            EXPECT_NE(e_id, "<absent>") << c.name;
        }
        // This holds for the clear case too, where the account is in the result but still must not
        // be in the log.
        EXPECT_EQ(take_log(dev).find("4761739001010010"), std::string::npos) << c.name;
    }
}

// The terminal's answer to the keyed-entry setting begins with a one-digit
// status: 2 goes on, whatever follows it; any other answer refuses the
// entry before the card is asked for.
TEST_F(RbaEntry, KeyedSettingAnswerReadByItsStatus)
{
    struct row {
        const char *answer;
        bool taken;
    };
    // The last two rows are the edges: "60." has no status at all, and "60.X2" has a 2 that is not
    // the first character, so a search for 2 anywhere in the answer would wrongly accept it.
    const row rows[] = {{"60.2", true}, {"60.2" FS "7" GS "29", true}, {"60.3", false}, {"60.", false},
                        {"60.X2", false}};
    for (const row &r : rows) {
        rba::Scenario s;
        s.cards = {keyed()};
        rba::Fault f;
        // This is the start of what keyed_setting() builds, so the scripted answer applies
        // whatever value the driver writes.
        f.match = "60.0007";
        f.action = rba::Fault::Action::answer;
        f.message = r.answer;
        s.faults = {f};
        KD_t *dev = ready(s);
        const cb_rec rec = keyed_entry(dev, 0, KD_KEYED_VERIFY_EXP);
        const std::vector<std::string> got = received();
        // The card request is the sign that the driver went on: it follows the setting, so a
        // refused setting must leave it out of the frames.
        const bool asked = std::find(got.begin(), got.end(), keyed_request) != got.end();
        EXPECT_EQ(asked, r.taken) << r.answer;
        if (r.taken) {
            EXPECT_EQ(rec.result, KD_RESULT_SUCCESS) << r.answer << " " << rec.get("error");
            EXPECT_EQ(rec.get("account"), "4761739001010010") << r.answer;
        } else {
            EXPECT_EQ(rec.result, KD_RESULT_DEVICE_ERROR) << r.answer;
            EXPECT_EQ(rec.get("error"), "Could not configure device for keyed entry") << r.answer;
        }
    }
}

// Here the setting is accepted and the refusal lies in the card answer itself. Each card is the
// good one of keyed() with a single field changed, so the result can be put down to that field.
TEST_F(RbaEntry, KeyedEntryRefusals)
{
    struct refusal_case {
        const char *name;
        rba::Card card;
        KD_result_t result;
        const char *error;
    };
    rba::Card cancel = keyed();
    cancel.status = "2";
    rba::Card bad = keyed();
    bad.status = "1";
    rba::Card swiped = keyed();
    swiped.entry_mode = "M";
    rba::Card odd = keyed();
    odd.status = "5";
    rba::Card control = keyed();
    // The same account with a GS after its fourth digit. The literal is split there because the
    // hex escape would otherwise run on into the digits 739.
    control.data = std::string("4761\x1d" "739001010010^=2512");
    const refusal_case cases[] = {
        {"canceled", cancel, KD_RESULT_CANCEL, "Canceled"},
        {"bad read", bad, KD_RESULT_BADREAD, "Bad read"},
        {"not keyed", swiped, KD_RESULT_DEVICE_ERROR, "Unsupported entry mode (M) returned"},
        {"unknown status", odd, KD_RESULT_DECLINE, "Declined"},
        {"control byte in the account", control, KD_RESULT_DEVICE_ERROR, "Card data holds bytes that are not text"},
    };
    for (const refusal_case &c : cases) {
        rba::Scenario s;
        s.cards = {c.card};
        KD_t *dev = ready(s);
        const cb_rec rec = keyed_entry(dev, 0, KD_KEYED_VERIFY_EXP);
        EXPECT_EQ(rec.result, c.result) << c.name;
        EXPECT_EQ(rec.get("error"), c.error) << c.name;
        // A refused entry hands on no account, even where the terminal's answer held one.
        EXPECT_EQ(rec.get("account"), "<absent>") << c.name;
    }
}

// One table covers the encrypted PIN requests ("31.", with D or M for the key type) and the clear
// code, which goes through a "21." prompt and needs no account.
TEST_F(RbaEntry, PinBlocksAndCodes)
{
    struct pin_case {
        const char *name;
        const char *account;
        KD_pin_key_type_t type;
        const char *status;
        const char *block;
        const char *ksn;
        std::vector<std::string> frames;
        KD_result_t result;
        const char *pin;
        const char *ksn_out;
        const char *error;
    };
    // A KSN of FFFF9876543210E00007 is returned without its leading FFFF, while ABCD in the same
    // place is kept. Master/session gives no KSN. Status 0 with an empty block is an error, not an
    // empty PIN.
    const pin_case cases[] = {
        {"DUKPT", "4000056655665556", KD_PIN_KEY_DUKPT, "0", "8B88F523529F1B88", "FFFF9876543210E00007",
         {"31.D*14" FS "4000056655665556" FS "PIN"}, KD_RESULT_SUCCESS, "8B88F523529F1B88", "9876543210E00007",
         "<absent>"},
        {"DUKPT, whole KSN", "4000056655665556", KD_PIN_KEY_DUKPT, "0", "8B88F523529F1B88", "ABCD9876543210E00007",
         {"31.D*14" FS "4000056655665556" FS "PIN"}, KD_RESULT_SUCCESS, "8B88F523529F1B88", "ABCD9876543210E00007",
         "<absent>"},
        {"master/session", "4000056655665556", KD_PIN_KEY_MASTERSESSION, "0", "8B88F523529F1B88", "",
         {"31.M*14" FS "4000056655665556" FS "PIN"}, KD_RESULT_SUCCESS, "8B88F523529F1B88", "<absent>", "<absent>"},
        {"clear code keeps its zeros", "", KD_PIN_KEY_SECCODE, "0", "", "", {"21.00120233" FS "%z%m1%M20"},
         KD_RESULT_SUCCESS, "0042", "<absent>", "<absent>"},
        {"key not loaded", "4000056655665556", KD_PIN_KEY_DUKPT, "3", "", "", {"31.D*14" FS "4000056655665556" FS "PIN"},
         KD_RESULT_GENERICFAIL, "<absent>", "<absent>", "PIN key not loaded"},
        {"canceled", "4000056655665556", KD_PIN_KEY_DUKPT, "1", "", "", {"31.D*14" FS "4000056655665556" FS "PIN"},
         KD_RESULT_CANCEL, "<absent>", "<absent>", "Canceled"},
        {"account mismatch", "4000056655665556", KD_PIN_KEY_MASTERSESSION, "7", "", "",
         {"31.M*14" FS "4000056655665556" FS "PIN"}, KD_RESULT_DEVICE_ERROR, "<absent>", "<absent>",
         "Account mismatch"},
        {"DUKPT needs an account", "", KD_PIN_KEY_DUKPT, "0", "", "", {}, KD_RESULT_INVALIDUSE, "<absent>", "<absent>",
         "Account required for this pin type"},
        {"short reply", "4000056655665556", KD_PIN_KEY_DUKPT, "0", "", "", {"31.D*14" FS "4000056655665556" FS "PIN"},
         KD_RESULT_DEVICE_ERROR, "<absent>", "<absent>", "Could not parse pin"},
    };
    for (const pin_case &c : cases) {
        rba::Scenario s;
        s.pin.status = c.status;
        s.pin.block = c.block;
        s.pin.ksn = c.ksn;
        // Set for every row, but only the clear code's request names prompt 233.
        s.inputs = {input(233, "0042")};
        KD_t *dev = ready(s);
        const cb_rec rec = run([&](KD_op_cb cb, void *arg) { return KD_dev_pin(dev, c.account, c.type, cb, arg); });
        EXPECT_EQ(rec.result, c.result) << c.name;
        EXPECT_EQ(rec.get("pin"), c.pin) << c.name;
        EXPECT_EQ(rec.get("ksn"), c.ksn_out) << c.name;
        EXPECT_EQ(rec.get("error"), c.error) << c.name;
        // For the row without an account the list is empty: the driver must refuse before it sends
        // anything.
        EXPECT_EQ(received(), c.frames) << c.name;
        const std::string log = take_log(dev);
        // The KSN is searched for without its first four characters, so the one string finds both
        // the FFFF and the ABCD form.
        for (const char *secret : {"8B88F523529F1B88", "9876543210E00007", "4000056655665556"})
            EXPECT_EQ(log.find(secret), std::string::npos) << c.name << " logged " << secret << "\n" << log;
    }
}

// The signature: "20.", the block count, three blocks read in order and
// joined, the image decoded by libtiff; no data gives no image.
TEST_F(RbaEntry, SignatureInBlocks)
{
    rba::Scenario s;
    s.signature.points = rba::sample_signature();
    // 81 bytes make blocks of 30, 30 and 21, hence the three reads 700 to 702 after the count is
    // read from 712.
    s.signature.block_size = 30; // the sample's 81 bytes in three blocks
    KD_t *dev = ready(s);
    const cb_rec rec = run([&](KD_op_cb cb, void *arg) { return KD_dev_signature(dev, cb, arg); });
    ASSERT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error");
    EXPECT_EQ(received(), (std::vector<std::string>{"20.PLEASE SIGN", "29.10000712", "29.10000700", "29.10000701",
                                                    "29.10000702"}));
    const std::string image = rec.get("image");
    ASSERT_NE(image, "<absent>");
    // Base64 in lines of 72 characters.
    EXPECT_EQ(image.find('\n'), 72u);
    size_t len = 0;
    int err = 0;
    // The text is passed with its line breaks still in it, so the decoder has to skip them.
    uint8_t *tiff = K_bincodec_decode_str_alloc(K_BINCODEC_BASE64, image.c_str(), &len, &err);
    ASSERT_NE(tiff, nullptr);
    // The bytes are copied and the decoder's buffer freed before the next ASSERT, which would
    // leave the test without freeing it.
    const std::vector<uint8_t> bytes(tiff, tiff + len);
    K_free(tiff);
    // A TIFF header alone takes 8 bytes, so there must be more than that; the check also guards
    // the access to bytes[0].
    ASSERT_GT(bytes.size(), 8u);
    // Big-endian TIFF files begin with "MM".
    EXPECT_EQ(bytes[0], 'M');
    // The skip comes after the checks that need no tool, so those run on every machine.
    if (!have_tool("tiffinfo"))
        GTEST_SKIP() << "tiffinfo (libtiff-tools) is not installed";
    temp_dir dir;
    sigtest::write_file(dir / "sig.tif", bytes);
    // With -D tiffinfo also reads the image data and not just the directory, so the compressed
    // strips are put through libtiff. Its messages go to the info file, which is shown on failure.
    ASSERT_EQ(sigtest::run("tiffinfo -D " + quote(dir / "sig.tif") + " >" + quote(dir / "info") + " 2>&1"), 0)
        << sigtest::read_text(dir / "info");
    EXPECT_NE(sigtest::read_text(dir / "info").find("CCITT Group 4"), std::string::npos)
        << sigtest::read_text(dir / "info");
}

// None of these endings gives an image. Having no data is still a success, and the terminal is
// reset only when the signature request itself is refused.
TEST_F(RbaEntry, SignatureEndings)
{
    struct ending_case {
        const char *name;
        const char *status;      // the 20. answer
        bool points;
        bool no_data_midway;     // the terminal answers 29.6 for the second block
        KD_result_t result;
        const char *error;
        bool reset;              // the terminal is reset afterwards
    };
    const ending_case cases[] = {
        {"no data midway", "0", true, true, KD_RESULT_SUCCESS, "<absent>", false},
        {"nothing captured", "0", false, false, KD_RESULT_SUCCESS, "<absent>", false},
        {"canceled by the cardholder", "1", true, false, KD_RESULT_CANCEL, "Canceled", true},
        {"device error", "4", true, false, KD_RESULT_DEVICE_ERROR, "Device error", true},
    };
    for (const ending_case &c : cases) {
        rba::Scenario s;
        s.signature.status = c.status;
        if (c.points)
            s.signature.points = rba::sample_signature();
        s.signature.block_size = 30;
        if (c.no_data_midway) {
            rba::Fault f;
            // 701 is the second of the three blocks. The first has been read by then, and the test
            // expects it to be dropped rather than returned as part of an image.
            f.match = "29.10000701";
            f.action = rba::Fault::Action::send_before;
            f.message = "29.6";
            s.faults = {f};
        }
        KD_t *dev = ready(s);
        const cb_rec rec = run([&](KD_op_cb cb, void *arg) { return KD_dev_signature(dev, cb, arg); });
        EXPECT_EQ(rec.result, c.result) << c.name;
        EXPECT_EQ(rec.get("error"), c.error) << c.name;
        EXPECT_EQ(rec.get("image"), "<absent>") << c.name;
        const std::vector<std::string> got = received();
        // Compared in both directions: a missing reset fails, and so does one sent after a
        // success. The reset of the open cannot be mistaken for it, since ready() cleared the
        // record.
        EXPECT_EQ(!got.empty() && got.back() == "00.0000", c.reset) << c.name << ": " << show(got);
    }
}

// A cancel while the cardholder signs resets the terminal.
TEST_F(RbaEntry, SignatureCanceledResetsTheTerminal)
{
    rba::Scenario s;
    s.signature.points = rba::sample_signature();
    // The delay keeps the signature pending long enough for the cancel to arrive before any
    // answer.
    s.signature.delay = Ms(2000);
    KD_t *dev = ready(s);
    cb_rec rec;
    // Started directly and not through run(), because the test has to act while the operation is
    // still going on. The result arrives later in rec through the callback.
    ASSERT_EQ(KD_dev_signature(dev, cb_rec::cb, &rec), KD_RESULT_SUCCESS);
    // Cancelling only once the request has reached the terminal makes the frames below certain; an
    // earlier cancel could come before "20." was sent.
    ASSERT_TRUE(run_until([&] { return term->wait_in("20.", Ms(0)).has_value(); }));
    ASSERT_EQ(KD_cancel(dev), KD_RESULT_SUCCESS);
    // KD_cancel returning success is not the end of the operation: the outcome is known only when
    // the callback has been called.
    ASSERT_TRUE(run_until([&] { return rec.calls > 0; }));
    EXPECT_EQ(rec.result, KD_RESULT_CANCEL);
    // No "29." read may appear: after the cancel, the reset is the only thing sent.
    EXPECT_EQ(received(), (std::vector<std::string>{"20.PLEASE SIGN", "00.0000"}));
}

} // namespace
} // namespace rbatest
