// The arithmetic and the readers of the transaction's prompts in process:
// the device's amount and percent answers, the tip of a percent, cents as
// text, the cashback maximum and the chip's cardholder verification, the
// retry question, and the signature's need rules.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "kstd/common.h"
#include "pravine/config.h"
#include "pravine/flow.h"
#include "pravine/flows_prompts.h"
#include "pravine/merchinfo.h"
#include "pravine/names.h"
#include "pravine/route.h"

namespace {

// Tables of inputs run the payment prompts' helpers directly, with no server process and no
// terminal. The plain tests call pure functions on text and integers. The SignatureRules tests
// first load a small INI, because the configuration is shared by the whole process, and then build
// transactions by hand. They fill in the card, the authorization outcome and the merchant, and
// call a rule or run a state machine to its end. Results are read back from the return status, the
// reply dictionary, the secure store and the exchange fields. Each request dictionary is created
// before its transaction and freed after it.
TEST(PromptNumbers, OnlyPlainDigitsAreANumber)
{
    // Leading zeros are still plain digits, so "0015" is 15. A blank, sign, point, percent sign or
    // letter refuses the whole text instead of yielding the digits before it. The upper limit is
    // INT64_MAX: one more is refused, not clamped.
    struct Case {
        const char *text;
        int ok;
        int64_t value;
    } cases[] = {
        {"0", 1, 0},
        {"15", 1, 15},
        {"0015", 1, 15},
        {"9223372036854775807", 1, INT64_MAX},
        {"9223372036854775808", 0, 0},
        {"99999999999999999999999", 0, 0},
        {nullptr, 0, 0},
        {"", 0, 0},
        {" 15", 0, 0},
        {"15 ", 0, 0},
        {"+15", 0, 0},
        {"-15", 0, 0},
        {"1.50", 0, 0},
        {"15%", 0, 0},
        {"abc", 0, 0},
        {"0x10", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        int64_t v = -1;
        EXPECT_EQ(prompt_plain_number(c.text, &v), c.ok);
        // On a refusal only the return value is checked, so the table promises nothing about what
        // is left in the output.
        if (c.ok) {
            EXPECT_EQ(v, c.value);
        }
    }
}

// The tip is amount times percent divided by 100 in integers, with the fraction dropped: 199 cents
// at 150 is 29850, and that gives 298, not 299. The product has to fit in 64 bits before the
// division, so INT64_MAX / 10 at 20 percent is refused although the tip itself would fit. The
// percent must be plain digits and the amount must not be negative.
TEST(PromptNumbers, TipOfAPercentIsTruncatedAndNeverWraps)
{
    struct Case {
        const char *name;
        int64_t amount;
        const char *percent;
        int ok;
        int64_t tip;
    } cases[] = {
        {"15 % of 10.01", 1001, "15", 1, 150},
        {"18 % of 10.00", 1000, "18", 1, 180},
        {"20 % of 0.04 truncates", 4, "20", 1, 0},
        {"0 %", 1000, "0", 1, 0},
        {"150 % of 1.99", 199, "150", 1, 298},
        {"the largest product that fits", INT64_MAX / 2, "1", 1, INT64_MAX / 200},
        {"product overflows", INT64_MAX / 10, "20", 0, 0},
        {"percent beyond 64 bits", 100, "99999999999999999999", 0, 0},
        {"amount plus tip overflows", INT64_MAX - 5, "100", 0, 0},
        {"percent with a sign", 1000, "-10", 0, 0},
        {"percent with decimals", 1000, "12.5", 0, 0},
        {"percent empty", 1000, "", 0, 0},
        {"negative amount", -100, "10", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A starting value no row expects, so a function that returned 1 without storing a tip
        // would fail even the rows whose tip is 0.
        int64_t tip = -1;
        EXPECT_EQ(tip_from_percent(c.amount, c.percent, &tip), c.ok);
        if (c.ok) {
            EXPECT_EQ(tip, c.tip);
        }
    }
}

// The size passed must cover the text and its closing NUL: 12345 becomes "123.45", six characters,
// so 7 bytes are enough and 5 are refused. A refusal, for size or for a negative amount, leaves an
// empty string and not a cut amount.
TEST(PromptNumbers, CentsAsText)
{
    struct Case {
        int64_t cents;
        size_t size;
        int ok;
        const char *text;
    } cases[] = {
        {150, 32, 1, "1.50"},
        {0, 32, 1, "0.00"},
        {5, 32, 1, "0.05"},
        {1151, 32, 1, "11.51"},
        {INT64_MAX, 32, 1, "92233720368547758.07"},
        {-1, 32, 0, ""},
        {12345, 5, 0, ""},
        {12345, 7, 1, "123.45"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cents);
        // Filled beforehand so that the empty text expected after a refusal must have been written
        // by the function. The size passed below is the row's, which may be smaller than this
        // array.
        char buf[32] = "x";
        EXPECT_EQ(prompt_cents_text(c.cents, buf, c.size), c.ok);
        EXPECT_STREQ(buf, c.text);
    }
}

// Anything that gives no positive amount falls back to 10000 cents: absent, empty, zero, negative
// or unreadable. Zero therefore does not switch cashback off. Blanks around a number are accepted,
// and a number without decimals is whole currency units, so "40" is 4000 cents.
TEST(PromptNumbers, CashbackMaximum)
{
    struct Case {
        const char *ini;
        int64_t cents;
    } cases[] = {
        {nullptr, 10000}, {"", 10000},      {"0", 10000},       {"0.00", 10000}, {"40", 4000},
        {"40.50", 4050},  {"abc", 10000},   {"-5", 10000},      {"12a", 10000},  {" 200.00 ", 20000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ini ? c.ini : "(absent)");
        EXPECT_EQ(cashback_max_cents(c.ini), c.cents);
    }
}

// The answer comes from the first value byte of tag 9F34, reached by stepping over the tags before
// it: 5A with length 08 skips eight bytes. In "9F3403420300" that byte is 42, which is 02 (online
// PIN) with the 40 bit added, and it still allows cashback. A PIN checked by the card counts on
// contact only; over contactless just the online PIN does. A missing, short or unparsable value
// refuses.
TEST(PromptNumbers, CardholderVerificationForCashback)
{
    struct Case {
        const char *name, *icc;
        int contactless, allows;
    } cases[] = {
        {"online PIN", "9F3403420300", 0, 1},
        {"signature only", "9F34031E0300", 0, 0},
        {"PIN verified by the card, contact", "9F3403010002", 0, 1},
        {"PIN verified by the card with signature, contact", "9F3403030002", 0, 1},
        {"offline enciphered PIN, contactless", "9F3403040002", 1, 0},
        {"plain offline PIN, contactless", "9F3403010002", 1, 0},
        {"enciphered PIN online, contactless", "9F3403020002", 1, 1},
        {"offline enciphered PIN and signature", "9F3403050002", 0, 1},
        {"apply next rule bit set", "9F3403420300", 0, 1},
        {"no CVM performed", "9F34033F0000", 0, 0},
        {"all zero", "9F3403000000", 0, 0},
        {"no CVM required code", "9F34031F0302", 0, 0},
        {"one byte where 9F34 has three", "9F340102", 0, 0},
        {"empty value", "9F3400", 0, 0},
        {"no 9F34 among other tags", "5A0841111111111111119F0206000000001000", 0, 0},
        {"9F34 after the card number", "5A0841111111111111119F3403420300", 0, 1},
        {"not TLV", "zz", 0, 0},
        {"cut short", "9F3403", 0, 0},
        {"empty", "", 0, 0},
        {"none", nullptr, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cashback_cvm_allows(c.icc, c.contactless), c.allows);
    }
}

// The line holds 23 characters, and the suffix " -", word, "?" is reserved first; the message gets
// what is left. "RETRY" makes a suffix of 8, leaving 15 for the message, while "REINTENTAR" makes
// 13, leaving 10, hence "ERROR DE P". A suffix over 23 gives up the message and the dash, and a
// word that still does not fit is cut at 23 without its question mark.
TEST(PromptText, RetryQuestionKeepsTheWholeSuffix)
{
    struct Case {
        const char *name, *message, *retry, *question;
    } cases[] = {
        {"short message", "PIN ERROR", "RETRY", "PIN ERROR -RETRY?"},
        {"long verbiage is cut", "Declined: incorrect PIN entered", "RETRY", "Declined: incor -RETRY?"},
        {"fits exactly", "123456789012345", "RETRY", "123456789012345 -RETRY?"},
        {"one over", "1234567890123456", "RETRY", "123456789012345 -RETRY?"},
        {"no message", nullptr, "RETRY", " -RETRY?"},
        {"suffix of 23 leaves no room", "PIN ERROR", "12345678901234567890", " -12345678901234567890?"},
        {"suffix of 24 or more: the word alone", "PIN ERROR", "123456789012345678901", "123456789012345678901?"},
        {"a word too long for anything is cut", "x", "123456789012345678901234567890", "12345678901234567890123"},
        {"Spanish", "ERROR DE PIN", "REINTENTAR", "ERROR DE P -REINTENTAR?"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Much larger than the line, so the limit of 23 checked below comes from the function and
        // not from the buffer.
        char out[64];
        retry_question(c.message, c.retry, out, sizeof out);
        EXPECT_LE(std::strlen(out), 23u);
        EXPECT_STREQ(out, c.question);
    }
    // A buffer shorter than the line cuts the question to fit.
    char small[8];
    // Eight bytes hold seven characters and the NUL: the message gets no room and the question
    // mark is lost.
    retry_question("PIN ERROR", "RETRY", small, sizeof small);
    EXPECT_STREQ(small, " -RETRY");
}

// ------------------------------------------------------- signature rules

struct DictFree {
    // Lets a unique_ptr release the C dictionary, also when a failed ASSERT leaves the test early.
    void operator()(K_hash_dict_t *d) const { K_hash_dict_destroy(d); }
};

// An INI of its own for the rules that read pravine/nocvmfloor.
class SignatureRules : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Must be a writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/prompts_unit_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/pravine.ini";
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before config_load reads it.
        std::ofstream(path_) << "[pravine]\nport=8123\n[kalvex]\nhost=localhost\nport=443\n";
        ASSERT_EQ(config_load(path_.c_str(), 0, 0), static_cast<uint32_t>(CONFIG_USABLE)) << config_error_text();
        // Installs the merchant operations for the flows of this process; TearDown does not take
        // them out again.
        flows_set_merch_ops(merchinfo_ops());
    }
    void TearDown() override
    {
        config_free();
        // The file has to go first, since rmdir removes only an empty directory.
        std::remove(path_.c_str());
        rmdir(dir_.c_str());
    }
    std::string dir_, path_;
};

// One row of the signature table. A null string means the key is left out altogether, which is not
// the same as an empty value.
struct SigCase {
    const char *name;
    // Ends up as card_data, 1 for a chip card and 0 for a swipe.
    int chip;
    uint32_t card_class;
    // The rows use 2 for an approval and 1 for a decline.
    uint32_t auth_outcome;
    // The first two go into the reply, the floor into the configuration, and the others into the
    // request.
    const char *cvm, *pinbypass, *amount, *floor, *cardpresent, *action;
    uint32_t industry;
    int needed;
};

TEST_F(SignatureRules, WhenTheCardholderMustSign)
{
    const uint32_t C = CARDCLASS_CREDIT, D = CARDCLASS_DEBIT;
    const SigCase cases[] = {
        {"chip, CVM none, debit with PIN bypass, 50.00", 1, D, 2, "none", "yes", "50.00", nullptr, nullptr, "sale", 1, 1},
        {"chip, CVM none, debit with PIN bypass, 49.99", 1, D, 2, "none", "yes", "49.99", nullptr, nullptr, "sale", 1, 0},
        {"chip, CVM none, other debit, 50.00", 1, CARDCLASS_DEBIT | CARDCLASS_OTHERDEBIT, 2, "none", "true", "50.00",
         nullptr, nullptr, "sale", 1, 1},
        {"chip, CVM none, debit without PIN bypass", 1, D, 2, "none", "no", "80.00", nullptr, nullptr, "sale", 1, 0},
        {"chip, CVM none, credit", 1, C, 2, "none", "yes", "80.00", nullptr, nullptr, "sale", 1, 0},
        {"chip, CVM none, debit, floor 20.00 at 20.00", 1, D, 2, "none", "yes", "20.00", "20.00", nullptr, "sale", 1, 1},
        {"chip, CVM none, debit, floor 20.00 at 19.99", 1, D, 2, "none", "yes", "19.99", "20.00", nullptr, "sale", 1, 0},
        {"chip, signature CVM, no floor", 1, C, 2, "sig", nullptr, "1.00", nullptr, nullptr, "sale", 1, 1},
        {"chip, PIN and signature, any case", 1, C, 2, "PinSig", nullptr, "1.00", nullptr, nullptr, "sale", 1, 1},
        {"chip, online PIN and signature", 1, C, 2, "onlinepinsig", nullptr, "1.00", nullptr, nullptr, "sale", 1, 1},
        {"chip, signature CVM below the floor", 1, C, 2, "sig", nullptr, "24.99", "25.00", nullptr, "sale", 1, 0},
        {"chip, signature CVM at the floor", 1, C, 2, "sig", nullptr, "25.00", "25.00", nullptr, "sale", 1, 1},
        {"chip, PIN CVM", 1, C, 2, "pin", nullptr, "99.00", nullptr, nullptr, "sale", 1, 0},
        {"chip, no CVM answer", 1, C, 2, nullptr, nullptr, "99.00", nullptr, nullptr, "sale", 1, 0},
        {"swiped credit, any amount", 0, C, 2, nullptr, nullptr, "0.01", nullptr, nullptr, "sale", 1, 1},
        {"swiped credit below the floor", 0, C, 2, nullptr, nullptr, "24.99", "25.00", nullptr, "sale", 1, 0},
        {"swiped credit at the floor", 0, C, 2, nullptr, nullptr, "25.00", "25.00", nullptr, "sale", 1, 1},
        {"swiped credit, unreadable floor asks", 0, C, 2, nullptr, nullptr, "0.01", "abc", nullptr, "sale", 1, 1},
        {"swiped credit, empty floor counts as unset", 0, C, 2, nullptr, nullptr, "0.01", "", nullptr, "sale", 1, 1},
        {"swiped debit", 0, D, 2, nullptr, nullptr, "99.00", nullptr, nullptr, "sale", 1, 0},
        {"declined", 0, C, 1, nullptr, nullptr, "99.00", nullptr, nullptr, "sale", 1, 0},
        {"card not present", 0, C, 2, nullptr, nullptr, "99.00", nullptr, "false", "sale", 1, 0},
        {"card present said so", 0, C, 2, nullptr, nullptr, "99.00", nullptr, "true", "sale", 1, 1},
        {"e-commerce merchant", 0, C, 2, nullptr, nullptr, "99.00", nullptr, nullptr, "sale", 4, 0},
        {"balance inquiry", 0, C, 2, nullptr, nullptr, "99.00", nullptr, nullptr, "balanceinq", 1, 0},
        {"avsonly", 0, C, 2, nullptr, nullptr, nullptr, nullptr, nullptr, "avsonly", 1, 0},
        {"return", 0, C, 2, nullptr, nullptr, "5.00", nullptr, nullptr, "return", 1, 1},
    };
    for (const SigCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The key is set or cleared for every row because the configuration outlives the row; a
        // floor left from the row before would change the next answer. An empty floor is passed as
        // null, which removes the key.
        if (c.floor)
            config_set_key("pravine/nocvmfloor", c.floor[0] ? c.floor : nullptr);
        else
            config_set_key("pravine/nocvmfloor", nullptr);
        // Confirms that the empty-floor row really runs with the key absent.
        if (c.floor && !c.floor[0]) {
            ASSERT_EQ(config_get_key("pravine/nocvmfloor"), nullptr);
        }
        // Declared before the transaction made from it, so it is still there when txn_destroy runs
        // at the end of the row.
        std::unique_ptr<K_hash_dict_t, DictFree> req(K_hash_dict_create(K_HASH_DICT_ICASE));
        K_hash_dict_insert(req.get(), "action", c.action);
        // The avsonly row has no amount at all, so the rule also meets a request without that key.
        if (c.amount)
            K_hash_dict_insert(req.get(), "amount", c.amount);
        if (c.cardpresent)
            K_hash_dict_insert(req.get(), "cardpresent", c.cardpresent);
        txn_t *txn = txn_create(req.get(), route_create());
        ASSERT_NE(txn, nullptr);
        txn->card.card_data = c.chip ? 1 : 0;
        txn->card.card_class = c.card_class;
        txn->exchange.auth_outcome = c.auth_outcome;
        txn->flow.merchinfo = merchinfo_new();
        txn->flow.merchinfo->industry = c.industry;
        // The chip's verification result belongs to the reply, not the request, so the rule is
        // given it there.
        if (c.cvm)
            K_hash_dict_insert(txn->answer.reply, "rcpt_emv_cvm", c.cvm);
        if (c.pinbypass)
            K_hash_dict_insert(txn->answer.reply, "rcpt_emv_pinbypass", c.pinbypass);
        EXPECT_EQ(sig_needed(txn), c.needed);
        txn_destroy(txn);
    }
}

// Starts from a state where capture is possible and then breaks one condition at a time, putting
// the previous one back first, so each 0 has a single cause.
TEST_F(SignatureRules, CaptureNeedsTheDeviceCapabilityAndNoNosignature)
{
    std::unique_ptr<K_hash_dict_t, DictFree> req(K_hash_dict_create(K_HASH_DICT_ICASE));
    txn_t *txn = txn_create(req.get(), route_create());
    ASSERT_NE(txn, nullptr);
    txn->dev.device = reinterpret_cast<KD_t *>(txn); // any non-NULL handle; never used here
    txn->dev.caps = KD_CAP_SIGNATURE;
    EXPECT_EQ(sig_capture_possible(txn), 1);
    txn->pos.flags = FLAG_NOSIGNATURE;
    EXPECT_EQ(sig_capture_possible(txn), 0);
    txn->pos.flags = 0;
    // A device is present but offers a different capability, so having a terminal is not enough.
    txn->dev.caps = KD_CAP_EMV;
    EXPECT_EQ(sig_capture_possible(txn), 0);
    txn->dev.caps = KD_CAP_SIGNATURE;
    // The capability is back and only the handle is missing. This also means txn_destroy does not
    // find the made-up pointer.
    txn->dev.device = nullptr;
    EXPECT_EQ(sig_capture_possible(txn), 0);
    txn_destroy(txn);
}

// ------------------------------------------------- flows without a device

std::string result_text(const txn_t *txn, const char *key)
{
    // A missing reply and a missing key both read as "<absent>", which keeps them apart from a key
    // holding an empty value and lets the tables compare plain strings.
    const char *v = txn->answer.reply ? K_hash_dict_get(txn->answer.reply, key) : nullptr;
    return v ? v : "<absent>";
}

// A chip, credit or gift card ends the step as done without a PIN. For a debit card the merchant's
// card types are checked against the card's network first, and a missing card number is refused
// after that. The EBT row has a number and passes these checks, so it fails only when the terminal
// is needed.
TEST_F(SignatureRules, PinIsAskedOnlyForADebitCardItsMerchantTakes)
{
    const uint32_t D = CARDCLASS_DEBIT;
    struct Case {
        const char *name;
        // In the debit rows network 1 goes with Mastercard and 2 with Visa; other debit is marked
        // by the class bit, with network 0.
        uint32_t card_data, card_class, network;
        const char *cardtypes, *account;
        int status;
        std::string errorcode, verbiage;
    } cases[] = {
        {"chip card: the kernel's own PIN", 1, D, 2, "visadebit", "4000056655665556", SM_DONE, "<absent>", "<absent>"},
        {"credit card", 0, CARDCLASS_CREDIT, 2, "visa", "4111111111111111", SM_DONE, "<absent>", "<absent>"},
        {"gift card", 0, CARDCLASS_GIFT, 0, "gift", "6277000000000004", SM_DONE, "<absent>", "<absent>"},
        {"Mastercard debit not taken", 0, D, 1, "visadebit", "5200828282828210", SM_ERROR, "INVALID_USE",
         "Mastercard Debit not supported by merchant account"},
        {"Visa debit not taken", 0, D, 2, "mcdebit", "4000056655665556", SM_ERROR, "INVALID_USE",
         "Visa Debit not support by merchant account"},
        {"other debit not taken", 0, D | CARDCLASS_OTHERDEBIT, 0, "visadebit|mcdebit", "6390000000000003", SM_ERROR,
         "INVALID_USE", "Other Debit not supported by merchant account"},
        {"no card number", 0, D, 2, "visadebit", nullptr, SM_ERROR, "INVALID_USE",
         "Account could not be determined and is required for pin"},
        {"EBT with a number, but no terminal", 0, CARDCLASS_EBTFS, 0, "ebt", "5077000000000006", SM_ERROR,
         "DEVICE_ERROR", "Pin request failed, INVALIDUSE"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<K_hash_dict_t, DictFree> req(K_hash_dict_create(K_HASH_DICT_ICASE));
        K_hash_dict_insert(req.get(), "action", "sale");
        txn_t *txn = txn_create(req.get(), route_create());
        ASSERT_NE(txn, nullptr);
        txn->card.card_data = c.card_data;
        txn->card.card_class = c.card_class;
        txn->card.debit_network = c.network;
        txn->flow.merchinfo = merchinfo_new();
        // This is a substring match, so a row with "visadebit" also sets "visa". A new row has to
        // allow for that.
        for (const char *t : {"visadebit", "mcdebit", "otherdebit", "visa", "gift", "ebt"})
            if (std::strstr(c.cardtypes, t))
                K_hash_dict_insert(txn->flow.merchinfo->cardtypes, t, "1");
        if (c.account)
            securestore_put(txn->card.card_store, "account", c.account);
        // A PIN block the payment server refused before.
        securestore_put(txn->card.card_store, "pin", "0123456789ABCDEF");
        K_state_machine_t *m = flow_pin();
        EXPECT_EQ(K_state_machine_run(m, txn), c.status);
        EXPECT_EQ(result_text(txn, "p_errorcode"), c.errorcode);
        EXPECT_EQ(result_text(txn, "verbiage"), c.verbiage);
        // Once a new PIN is asked for, the old one is gone.
        if (c.status == SM_ERROR && c.errorcode == "DEVICE_ERROR") {
            // Only the EBT row gets here. The rows that end earlier still hold the stored block,
            // and the test does not look at it.
            EXPECT_EQ(securestore_get(txn->card.card_store, "pin", nullptr), 0);
        }
        // The machine ran on this transaction, so it is destroyed first.
        K_state_machine_destroy(m);
        txn_destroy(txn);
    }
}

// Verification runs only when a MAC is required and the payment was approved; otherwise the step
// is done and leaves no reason behind. If both hold and there is no terminal, the step fails and
// records MACFAILURE as the reason to reverse the approval.
TEST_F(SignatureRules, AnApprovalTheMacCannotSecureIsMarkedForReversal)
{
    struct Case {
        const char *name;
        uint32_t mac_required, auth_outcome;
        const char *mac, *macdata;
        int status;
        std::string errorcode, verbiage, reason;
    } cases[] = {
        {"no MAC asked for", 0, 2, "AB", "YWJj", SM_DONE, "<absent>", "<absent>", ""},
        {"declined: nothing to verify", 1, 1, "AB", "YWJj", SM_DONE, "<absent>", "<absent>", ""},
        {"no terminal to verify with", 1, 2, "AB", "YWJj", SM_ERROR, "KALVEX_ERROR",
         "Device not capable of MAC verification", "MACFAILURE"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<K_hash_dict_t, DictFree> req(K_hash_dict_create(K_HASH_DICT_ICASE));
        txn_t *txn = txn_create(req.get(), route_create());
        ASSERT_NE(txn, nullptr);
        txn->exchange.mac_required = c.mac_required;
        txn->exchange.auth_outcome = c.auth_outcome;
        // Heap copies and not the table's literals; the test does not free them itself.
        txn->exchange.mac = K_strdup(c.mac);
        txn->exchange.macdata = K_strdup(c.macdata);
        // No reversal flow in this process: the step fails after noting why.
        K_state_machine_t *m = flow_mac_verify();
        EXPECT_EQ(K_state_machine_run(m, txn), c.status);
        EXPECT_EQ(result_text(txn, "p_errorcode"), c.errorcode);
        EXPECT_EQ(result_text(txn, "verbiage"), c.verbiage);
        // A null reason is read as empty, because a std::string cannot be built from a null
        // pointer.
        EXPECT_EQ(std::string(txn->exchange.reversal_reason ? txn->exchange.reversal_reason : ""), c.reason);
        K_state_machine_destroy(m);
        txn_destroy(txn);
    }
}

// Null and empty count as not set: the default is returned and present is 0. Any other text counts
// as set, and one that is not a valid amount gives a floor of 0, not the default. So "abc" with a
// default of 5000 gives 0 and present 1, which is why an unreadable floor makes even a 0.01 swipe
// sign in the table above.
TEST(SignatureFloor, ReadOfTheIniValue)
{
    struct Case {
        const char *ini;
        int64_t dflt, cents;
        int present;
    } cases[] = {
        {nullptr, 5000, 5000, 0}, {"", 5000, 5000, 0}, {"25.00", 5000, 2500, 1},
        {"0", 5000, 0, 1},        {"abc", 5000, 0, 1}, {"-1", 0, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ini ? c.ini : "(absent)");
        // Neither 0 nor 1, so the check below fails if the function does not store the flag.
        int present = -1;
        EXPECT_EQ(sig_floor_cents(c.ini, c.dflt, &present), c.cents);
        EXPECT_EQ(present, c.present);
    }
}

} // namespace
