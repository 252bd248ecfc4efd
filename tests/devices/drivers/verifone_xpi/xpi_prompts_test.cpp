// The XPI driver's cardholder entries against kdsim's XPI terminal: the
// card-class list, tip and cashback selections with Other, the PIN types
// (encrypted with KSN and PIN block, a plain security code), the free
// input, the yes/no confirmation, the keyed card and the card removal,
// with the exact commands the terminal received and its answers.
#include <optional>

#include "xpi_fixture.h"

namespace xpitest {
namespace {

// Each test fills in a scenario with what the simulated cardholder will do, opens a device on it,
// runs one library operation and compares three things: the result dictionary, the exact commands
// the terminal got and the timers the driver armed. The expectations rely on received() and
// armed() handing back only what is new since their previous call, so a skipped or extra call
// shifts what the next comparison sees.
class XpiPrompts : public XpiTest {
protected:

    // The terminal's recorded event beginning with prefix ("" when none).
    std::string event_text(const std::string &prefix)
    {
        // The loop runs on after a match, so when several events share the prefix the latest one
        // is returned.
        std::string found;
        for (const kdsim::Entry &e : term->entries())
            if (e.dir == kdsim::Entry::Dir::event && e.data.rfind(prefix, 0) == 0)
                found = e.data;
        return found;
    }
};

// An answer of 1 and a digit names the entry by its position counted from zero, and the driver
// turns the position back into the class flag. Here 12 is the third entry, EBTCB, so the result is
// its flag 4 and not the position 2.
TEST_F(XpiPrompts, CardClassShowsFourEntriesAndReturnsTheChosenFlag)
{
    xsim::Scenario s;
    s.entries.selections = {"12"};
    KD_t *dev = open_on(s);
    // 0x1F sets five class flags but the list has room for four entries. The one left out is GIFT,
    // the flag 16 seen in the second half of this test.
    const cb_rec rec = run([&](KD_op_cb cb, void *a) {
        return KD_dev_cardclass(dev, static_cast<KD_cardclass_t>(0x1F), cb, a);
    });
    ASSERT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error") << term->transcript();
    EXPECT_EQ(rec.get("cardclass"), "4");
    // The title takes the first two fields, and every entry is followed by its own separator, the
    // last one included.
    EXPECT_EQ(received(), (std::vector<std::string>{"S13SELECT" FS "PAYMENT" FS "CREDIT" FS "DEBIT" FS "EBTCB" FS
                                                    "EBTFS" FS}));
    EXPECT_EQ(event_text("list: "), "list: SELECT PAYMENT: CREDIT,DEBIT,EBTCB,EBTFS");
    // The armed timers are listed as the command followed by @ and the wait in milliseconds, so
    // 150000 gives the cardholder two and a half minutes.
    EXPECT_EQ(armed(dev), (std::vector<std::string>{"S13", "@150000"}));

    // Two classes: the list is filled up to three separators.
    term->update([](xsim::Scenario &sc) { sc.entries.selections = {"11"}; });
    // Position 1 now means GIFT, because only the requested classes are listed. The answer 11
    // therefore gives 16, where the full list would have given DEBIT.
    const cb_rec two = run([&](KD_op_cb cb, void *a) {
        return KD_dev_cardclass(dev, static_cast<KD_cardclass_t>(KD_CARDCLASS_DEBIT | KD_CARDCLASS_GIFT), cb, a);
    });
    ASSERT_EQ(two.result, KD_RESULT_SUCCESS) << two.get("error");
    EXPECT_EQ(two.get("cardclass"), "16");
    // Two entries bring two separators of their own, and one more is added to reach three. With
    // three or four entries nothing has to be added.
    EXPECT_EQ(received(), (std::vector<std::string>{"S13SELECT" FS "PAYMENT" FS "DEBIT" FS "GIFT" FS FS}));
}

// The list's answer codes.
TEST_F(XpiPrompts, SelectListAnswerCodes)
{
    // One row is one run of the same two-entry list. The codes are played in order, so a row with
    // two codes needs the driver to ask twice.
    struct row {
        std::vector<std::string> codes;
        KD_result_t result;
        const char *error;
        const char *value;
        size_t lists;  // S13 sent
    };
    // 00 is no final answer: the driver sends the list again and takes the 10 that follows, hence
    // two S13 commands. Codes 10 to 13 are positions; 12 is well formed but points past a list of
    // two, while 14 is outside the range altogether and gets the other error text. X is too short
    // to hold a code.
    const std::vector<row> rows = {
        {{"00", "10"}, KD_RESULT_SUCCESS, "", "1", 2},
        {{"01"}, KD_RESULT_DEVICE_ERROR, "Could not determine selection", nullptr, 1},
        {{"02"}, KD_RESULT_TIMEOUT, "Timeout", nullptr, 1},
        {{"03"}, KD_RESULT_CANCEL, "Canceled", nullptr, 1},
        {{"04"}, KD_RESULT_CORRECTION, "corection selected", nullptr, 1},
        {{"07"}, KD_RESULT_DEVICE_ERROR, "Unknown return code", nullptr, 1},
        {{"14"}, KD_RESULT_DEVICE_ERROR, "Unknown return code", nullptr, 1},
        {{"12"}, KD_RESULT_DEVICE_ERROR, "Could not determine selection", nullptr, 1},  // a third of two
        {{"X"}, KD_RESULT_DEVICE_ERROR, "Missing response code", nullptr, 1},
    };
    KD_t *dev = open_on();
    for (const row &r : rows) {
        SCOPED_TRACE(r.codes.back());
        term->update([&](xsim::Scenario &sc) { sc.entries.selections = r.codes; });
        // The rows share one open device, so the terminal's record is emptied and seen is set back
        // to 0 with it. A position left over from the previous row would point past the start of
        // the new record, and the count of lists would be wrong.
        term->clear_record();
        seen = 0;
        const cb_rec rec = run([&](KD_op_cb cb, void *a) {
            return KD_dev_cardclass(dev, static_cast<KD_cardclass_t>(KD_CARDCLASS_CREDIT | KD_CARDCLASS_DEBIT), cb,
                                    a);
        });
        EXPECT_EQ(rec.result, r.result) << term->transcript();
        // get() gives <absent> for a key that is not in the dictionary. A successful row thus
        // demands that no error entry exists at all, which is stricter than an empty text.
        EXPECT_EQ(rec.get("error"), *r.error ? r.error : "<absent>");
        EXPECT_EQ(rec.dict.count("cardclass") ? rec.get("cardclass") : std::string("-"), r.value ? r.value : "-");
        EXPECT_EQ(received().size(), r.lists);
    }
}

// Follows the configured lists into the menus and back: an amount comes back in hundredths, a
// percentage comes back as it was configured, and OTHER leads on to a typed amount.
TEST_F(XpiPrompts, SelectAmountCashbackTipAndOther)
{
    if (!load)
        load = KD_load_create();
    // Of the five amounts the 0 is dropped, and since OTHER needs the fourth place only 5, 10 and
    // 15 fit, so 20 is never offered.
    KD_load_set_configfield(load, KD_CONFIGFIELD_CASHBACK_AMOUNTS, "0|5|10|15|20|other");
    KD_load_set_configfield(load, KD_CONFIGFIELD_TIP_PERCENTS, "10|15|20|25");
    xsim::Scenario s;
    s.entries.selections = {"11"};
    s.entries.inputs = {"7"};
    KD_t *dev = open_on(s);
    auto select = [&](KD_amount_type_t kind) {
        return run([&](KD_op_cb cb, void *a) { return KD_dev_select_amount(dev, kind, KD_TXN_PURCHASE, 0, cb, a); });
    };

    // The answer 11 is the second entry shown, 10, and not the second one configured, 5. The
    // result is 10 times 100, or 1000.
    const cb_rec second = select(KD_AMOUNT_CASHBACK);
    ASSERT_EQ(second.result, KD_RESULT_SUCCESS) << second.get("error") << term->transcript();
    EXPECT_EQ(second.get("amount"), "1000");
    EXPECT_EQ(received(), (std::vector<std::string>{"S13CASHBACK" FS "AMOUNT" FS "5" FS "10" FS "15" FS "OTHER" FS}));

    // OTHER: the amount is typed, in whole units.
    term->update([](xsim::Scenario &sc) { sc.entries.selections = {"13"}; });
    // 13 is the fourth entry, OTHER. The typed 7 is multiplied by 100 like a listed amount and
    // gives 700.
    const cb_rec other = select(KD_AMOUNT_CASHBACK);
    ASSERT_EQ(other.result, KD_RESULT_SUCCESS) << other.get("error") << term->transcript();
    EXPECT_EQ(other.get("amount"), "700");
    const std::vector<std::string> cmds = received();
    // The S14 carries the prompt and the Z50 collects the typing, so they have to come in this
    // order. The check is an ASSERT because the lines below index into the commands.
    ASSERT_EQ(ids(cmds), (std::vector<std::string>{"S13", "S14", "Z50"}));
    EXPECT_EQ(cmds[2], "Z501255" "15" FS "1");
    EXPECT_NE(cmds[1].find("CASHBACK"), std::string::npos) << show(cmds);

    // Tip: the percentage as chosen, no Other entry offered.
    term->update([](xsim::Scenario &sc) { sc.entries.selections = {"12"}; });
    // Even without an Other entry only three of the four percentages are offered, so 25 is left
    // out. The answer 12 picks the third, 20.
    const cb_rec tip = select(KD_AMOUNT_TIP);
    ASSERT_EQ(tip.result, KD_RESULT_SUCCESS) << tip.get("error");
    EXPECT_EQ(tip.get("percent"), "20");
    // A listed tip reports the percentage only; working out the amount is left to the caller.
    EXPECT_EQ(tip.dict.count("amount"), 0u);
    EXPECT_EQ(received(), (std::vector<std::string>{"S13TIP" FS "PERCENT" FS "10" FS "15" FS "20" FS}));
}

// A list whose sole entry would be OTHER is no choice, so the driver sends no S13 and prompts for
// the amount at once. The scenario sets no selection for that reason; the typed 25 comes back as
// 2500.
TEST_F(XpiPrompts, SelectAmountWithOnlyOtherGoesStraightToTheInput)
{
    if (!load)
        load = KD_load_create();
    KD_load_set_configfield(load, KD_CONFIGFIELD_CASHBACK_AMOUNTS, "other");
    xsim::Scenario s;
    s.entries.inputs = {"25"};
    KD_t *dev = open_on(s);
    const cb_rec rec = run([&](KD_op_cb cb, void *a) {
        return KD_dev_select_amount(dev, KD_AMOUNT_CASHBACK, KD_TXN_PURCHASE, 0, cb, a);
    });
    ASSERT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error") << term->transcript();
    EXPECT_EQ(rec.get("amount"), "2500");
    EXPECT_EQ(ids(received()), (std::vector<std::string>{"S14", "Z50"}));
}

TEST_F(XpiPrompts, PinTypes)
{
    // The sent column separates the two kinds of failure. An empty list means the library refused
    // the call before anything went to the terminal, and Z62 means the terminal was asked and its
    // status led to the error.
    struct row {
        const char *name;
        KD_pin_key_type_t type;
        const char *account;
        std::string pin_status;
        KD_result_t result;
        const char *error;
        std::vector<std::string> sent;
    };
    // A status without a text of its own is reported by its character code: the digit 5 is
    // character 53, hence code (53). Both encrypted key types need an account, and without one the
    // call is refused as invalid use and not as a device error.
    const std::vector<row> rows = {
        {"DUKPT", KD_PIN_KEY_DUKPT, "4111111111111111", "0", KD_RESULT_SUCCESS, "", {"Z62"}},
        {"master/session", KD_PIN_KEY_MASTERSESSION, "4111111111111111", "0", KD_RESULT_SUCCESS, "", {"Z62"}},
        {"no key type", static_cast<KD_pin_key_type_t>(0), "4111", "0", KD_RESULT_INVALIDUSE,
         "Could not determine type of pin to request", {}},
        {"DUKPT without account", KD_PIN_KEY_DUKPT, "", "0", KD_RESULT_INVALIDUSE,
         "Account required for this pin type", {}},
        {"no PIN key", KD_PIN_KEY_DUKPT, "4111", "1", KD_RESULT_DEVICE_ERROR, "No PIN key loaded in device", {"Z62"}},
        {"bad account", KD_PIN_KEY_DUKPT, "4111", "2", KD_RESULT_DEVICE_ERROR, "Missing or invalid account number",
         {"Z62"}},
        {"invalid parameter", KD_PIN_KEY_DUKPT, "4111", "9", KD_RESULT_DEVICE_ERROR, "Invalid parameter", {"Z62"}},
        {"other failure", KD_PIN_KEY_DUKPT, "4111", "5", KD_RESULT_DEVICE_ERROR, "PIN failure: code (53)", {"Z62"}},
        {"IPP error", KD_PIN_KEY_DUKPT, "4111", "3", KD_RESULT_DEVICE_ERROR, "IPP error, response lenth != 3 and < 8",
         {"Z62"}},
        {"master/session without account", KD_PIN_KEY_MASTERSESSION, "", "0", KD_RESULT_INVALIDUSE,
         "Account required for this pin type", {}},
    };
    KD_t *dev = open_on();
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // The status is changed on the open terminal, so a row that fails must leave the device
        // fit for the next one.
        term->update([&](xsim::Scenario &sc) { sc.entries.pin_status = r.pin_status; });
        const cb_rec rec = run([&](KD_op_cb cb, void *a) { return KD_dev_pin(dev, r.account, r.type, cb, a); });
        EXPECT_EQ(rec.result, r.result) << term->transcript();
        EXPECT_EQ(rec.get("error"), *r.error ? r.error : "<absent>");
        const std::vector<std::string> cmds = received();
        EXPECT_EQ(ids(cmds), r.sent);
        if (r.result == KD_RESULT_SUCCESS) {
            EXPECT_EQ(rec.get("ksn"), "FFFF9876543210E00001");
            EXPECT_EQ(rec.get("pin"), "0123456789ABCDEF");
            // The account follows the Z62 and a dot directly, and the prompt and the wait text
            // travel in the same command. That is why no separate S14 is sent here, unlike for the
            // security code.
            EXPECT_EQ(cmds[0], std::string("Z62.") + r.account + FS "0412NENTER PIN AND OK" FS FS "PLEASE WAIT");
            EXPECT_EQ(armed(dev), (std::vector<std::string>{"Z62", "@150000"}));
        }
        // Rows that fail do not compare their timers, so these are fetched and thrown away here.
        // Otherwise they would turn up in the next armed() that is compared.
        armed(dev);
    }
}

// The security code takes the same path as a typed text, S14 and then Z50, and never reaches Z62.
// The account may therefore be empty, and the digits come back readable under the same pin key
// that otherwise holds the encrypted block.
TEST_F(XpiPrompts, SecurityCodeIsAPlainInput)
{
    xsim::Scenario s;
    s.entries.inputs = {"4321"};
    KD_t *dev = open_on(s);
    const cb_rec rec = run([&](KD_op_cb cb, void *a) { return KD_dev_pin(dev, "", KD_PIN_KEY_SECCODE, cb, a); });
    ASSERT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error") << term->transcript();
    EXPECT_EQ(rec.get("pin"), "4321");
    EXPECT_EQ(ids(received()), (std::vector<std::string>{"S14", "Z50"}));
    // The display text joins its lines with a bar, so the bar after OK shows that the whole prompt
    // fits on the first line.
    EXPECT_EQ(term->display().rfind("ENTER PIN AND OK|", 0), 0u) << term->display();
}

// A KSN is whatever comes before the last 16 characters.
TEST_F(XpiPrompts, PinReplyOfThirtySixCharacters)
{
    // The reply carries no length for its parts, so the split is counted from the end: 36
    // characters less the 16 of the PIN block leave a KSN of 20.
    xsim::Scenario s;
    s.entries.ksn = "ABCDEF0123456789ABCD";
    s.entries.pin_block = "FEDCBA9876543210";
    KD_t *dev = open_on(s);
    const cb_rec rec = run([&](KD_op_cb cb, void *a) { return KD_dev_pin(dev, "5413", KD_PIN_KEY_DUKPT, cb, a); });
    ASSERT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error");
    EXPECT_EQ(rec.get("ksn"), "ABCDEF0123456789ABCD");
    EXPECT_EQ(rec.get("pin"), "FEDCBA9876543210");

    // A reply with just the 16 characters of the block is refused, although the block itself could
    // be read. A PIN is not handed out without the KSN that belongs to it.
    term->update([](xsim::Scenario &sc) {
        sc.entries.ksn = "";
        sc.entries.pin_block = "FEDCBA9876543210";
    });
    const cb_rec no_ksn = run([&](KD_op_cb cb, void *a) { return KD_dev_pin(dev, "5413", KD_PIN_KEY_DUKPT, cb, a); });
    EXPECT_EQ(no_ksn.result, KD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(no_ksn.get("error"), "Could not parse ksn");
}

TEST_F(XpiPrompts, InputAnswers)
{
    // The typed text is what the terminal answers to Z50. The result and the presence of the input
    // key are separate columns, because an entry can succeed without any value.
    struct row {
        const char *name;
        KD_input_type_t type;
        std::string typed;
        KD_result_t result;
        const char *error;
        std::optional<std::string> value;  // none: no "input" in the result
        const char *shown;                 // the start of the display, "" not checked
    };
    // Leaving the entry blank is a success without an input key, so callers have to test for the
    // key. The longest text accepted is 63 characters; 64 is an error and is not cut short. The
    // byte 04 is the EOT control character, which the driver takes as the cardholder's cancel.
    const std::vector<row> rows = {
        {"phone number", KD_INPUT_PHONENUM, "5551234", KD_RESULT_SUCCESS, "", "5551234", "ENTER PHONE|NUMBER|"},
        {"invoice number", KD_INPUT_INVOICENUM, "77", KD_RESULT_SUCCESS, "", "77", "ENTER INVOICE|NUMBER|"},
        {"zip", KD_INPUT_ZIP, "30301", KD_RESULT_SUCCESS, "", "30301", "ENTER ZIP CODE|"},
        {"nothing typed", KD_INPUT_ZIP, "", KD_RESULT_SUCCESS, "", std::nullopt, ""},
        {"63 characters", KD_INPUT_ZIP, std::string(63, '9'), KD_RESULT_SUCCESS, "", std::string(63, '9'), ""},
        {"64 characters", KD_INPUT_ZIP, std::string(64, '9'), KD_RESULT_DEVICE_ERROR, "Could not read data",
         std::nullopt, ""},
        {"cardholder cancel", KD_INPUT_ZIP, "\x04", KD_RESULT_CANCEL, "Canceled", std::nullopt, ""},
    };
    KD_t *dev = open_on();
    // Asking for no kind of input is a misuse by the caller. The record is cleared at the start of
    // each row, so this call cannot show up in the commands compared below.
    EXPECT_EQ(run([&](KD_op_cb cb, void *a) { return KD_dev_input(dev, KD_INPUT_NONE, cb, a); }).result,
              KD_RESULT_INVALIDUSE);
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        term->update([&](xsim::Scenario &sc) { sc.entries.inputs = {r.typed}; });
        term->clear_record();
        seen = 0;
        const cb_rec rec = run([&](KD_op_cb cb, void *a) { return KD_dev_input(dev, r.type, cb, a); });
        EXPECT_EQ(rec.result, r.result) << term->transcript();
        EXPECT_EQ(rec.get("error"), *r.error ? r.error : "<absent>");
        if (r.value)
            EXPECT_EQ(rec.get("input"), *r.value);
        else
            EXPECT_EQ(rec.dict.count("input"), 0u);
        // Searching backwards from position 0 can match only at the start, which makes this a test
        // for a prefix. A row with an empty shown text passes whatever is displayed.
        EXPECT_EQ(term->display().rfind(r.shown, 0), 0u) << term->display();
        EXPECT_EQ(ids(received()), (std::vector<std::string>{"S14", "Z50"}));
        // The prompt and the input each get a full wait of their own, and rows that end in an
        // error or a cancel arm the same two timers.
        EXPECT_EQ(armed(dev), (std::vector<std::string>{"S14", "@150000", "Z50", "@150000"}));
    }
}

TEST_F(XpiPrompts, ConfirmAnswers)
{
    struct row {
        const char *code;
        KD_result_t result;
        const char *error;
        const char *confirmed;
    };
    // Answering no is a successful confirmation with the value no, so callers must read confirmed
    // and not rely on the result alone. Correction and timeout leave that key out. An unlisted
    // code is named in the error without its leading zero, so 09 becomes 9.
    const std::vector<row> rows = {
        {"00", KD_RESULT_SUCCESS, "", "yes"},
        {"02", KD_RESULT_SUCCESS, "", "no"},
        {"01", KD_RESULT_CORRECTION, "Correction", nullptr},
        {"04", KD_RESULT_TIMEOUT, "Timeout", nullptr},
        {"09", KD_RESULT_DEVICE_ERROR, "Unsupported selection 9", nullptr},
    };
    KD_t *dev = open_on();
    for (const row &r : rows) {
        SCOPED_TRACE(r.code);
        term->update([&](xsim::Scenario &sc) { sc.entries.confirms = {r.code}; });
        const cb_rec rec =
            run([&](KD_op_cb cb, void *a) { return KD_dev_confirm(dev, "IS THE TOTAL OF 12.00 CORRECT", cb, a); });
        EXPECT_EQ(rec.result, r.result) << term->transcript();
        EXPECT_EQ(rec.get("error"), *r.error ? r.error : "<absent>");
        EXPECT_EQ(rec.dict.count("confirmed") ? rec.get("confirmed") : std::string("-"),
                  r.confirmed ? r.confirmed : "-");
        // The question is broken at a space and its two lines fill the first two fields. The
        // separators of the unused fields are still sent, four in all.
        EXPECT_EQ(received(), (std::vector<std::string>{"S11IS THE TOTAL OF" FS "12.00 CORRECT" FS FS FS}));
        // The cardholder has ten minutes to answer.
        EXPECT_EQ(armed(dev), (std::vector<std::string>{"S11", "@600000"}));
    }
    // An empty question is refused as invalid use.
    EXPECT_EQ(run([&](KD_op_cb cb, void *a) { return KD_dev_confirm(dev, "", cb, a); }).result,
              KD_RESULT_INVALIDUSE);
}

// A keyed card can take up to three commands: S16 for the number, the expiry and the CVV, which
// the terminal asks for itself, then S14 and Z50 for the ZIP code, which the driver collects as a
// plain input.
TEST_F(XpiPrompts, KeyedCardWithCvvAndZip)
{
    xsim::Scenario s;
    s.entries.keyed_pan = "5413330089010434";
    s.entries.keyed_expiry = "1229";
    s.entries.keyed_cvv = "987";
    s.entries.inputs = {"90210"};
    KD_t *dev = open_on(s);
    const cb_rec rec = run([&](KD_op_cb cb, void *a) {
        return KD_dev_keyed(dev, KD_TXN_PURCHASE, 100,
                            static_cast<KD_keyed_verify_t>(KD_KEYED_VERIFY_CVV | KD_KEYED_VERIFY_ZIP), cb, a);
    });
    ASSERT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error") << term->transcript();
    EXPECT_EQ(rec.get("account"), "5413330089010434");
    // The terminal gives month and year, 1229, and the driver swaps the halves, so the result is
    // year and month, 2912.
    EXPECT_EQ(rec.get("expdate"), "2912");
    EXPECT_EQ(rec.get("cv"), "987");
    EXPECT_EQ(rec.get("zip"), "90210");
    const std::vector<std::string> cmds = received();
    ASSERT_EQ(ids(cmds), (std::vector<std::string>{"S16", "S14", "Z50"}));
    // The third field tells the terminal what to ask for: 10 with the CVV wanted, 00 in the second
    // half of this test. The amount of 100 given to the call is not part of the command.
    EXPECT_EQ(cmds[0], "S160" FS "0101" FS "10" FS "999");
    EXPECT_EQ(term->display().rfind("ENTER ZIP CODE|", 0), 0u) << term->display();
    // Three commands arm three timers, so the time spent on the card does not shorten the time
    // left for the ZIP code.
    EXPECT_EQ(armed(dev), (std::vector<std::string>{"S16", "@150000", "S14", "@150000", "Z50", "@150000"}));

    // Without CVV and ZIP: the request asks for no CVV and no ZIP follows.
    term->update([](xsim::Scenario &sc) { sc.entries.keyed_cvv = ""; });
    const cb_rec plain = run([&](KD_op_cb cb, void *a) {
        return KD_dev_keyed(dev, KD_TXN_PURCHASE, 100, KD_KEYED_VERIFY_EXP, cb, a);
    });
    ASSERT_EQ(plain.result, KD_RESULT_SUCCESS) << plain.get("error");
    // The cv key is left out of the result when no CVV was asked for.
    EXPECT_EQ(plain.dict.count("cv"), 0u);
    EXPECT_EQ(received(), (std::vector<std::string>{"S160" FS "0101" FS "00" FS "999"}));
}

TEST_F(XpiPrompts, RemoveCardEndsOnAnyAnswer)
{
    KD_t *dev = open_on();
    const cb_rec rec = run([&](KD_op_cb cb, void *a) { return KD_dev_remove_card(dev, cb, a); });
    ASSERT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error");
    EXPECT_EQ(received(), (std::vector<std::string>{"I02"}));
    EXPECT_EQ(armed(dev), (std::vector<std::string>{"I02", "@150000"}));
    // The wait of 0 ms means the event must already be recorded when the operation reports its
    // end; nothing is waited for here.
    EXPECT_TRUE(term->wait_event("remove card", 0ms));
}

// An account of up to 31 characters is read (a 19-digit card number
// among them); a longer one is refused.
TEST_F(XpiPrompts, KeyedAccountLengths)
{
    struct row {
        std::string pan;
        KD_result_t result;
        const char *error;
    };
    // The two rows around the limit differ by a single digit: 31 is accepted whole and 32 is
    // refused. None of the numbers is cut to fit.
    const std::vector<row> rows = {
        {"6011000990139424123", KD_RESULT_SUCCESS, ""},
        {std::string(31, '4'), KD_RESULT_SUCCESS, ""},
        {std::string(32, '4'), KD_RESULT_DEVICE_ERROR, "Could not read account"},
    };
    KD_t *dev = open_on();
    for (const row &r : rows) {
        SCOPED_TRACE(r.pan);
        // Only the number changes between rows; the expiry stays as the scenario has it, so a
        // failing row can be put down to the length.
        term->update([&](xsim::Scenario &sc) { sc.entries.keyed_pan = r.pan; });
        const cb_rec rec = run([&](KD_op_cb cb, void *a) {
            return KD_dev_keyed(dev, KD_TXN_PURCHASE, 100, KD_KEYED_VERIFY_EXP, cb, a);
        });
        EXPECT_EQ(rec.result, r.result) << rec.get("error");
        EXPECT_EQ(rec.get("error"), *r.error ? r.error : "<absent>");
        // A refused account must not reach the caller in part, so the key has to be absent after
        // the error.
        EXPECT_EQ(rec.get("account"), r.result == KD_RESULT_SUCCESS ? r.pan : "<absent>");
    }
}

// A keyed card on a TransArmor terminal comes back encrypted: the account
// goes to the host only as its cipher with the clear part.
TEST_F(XpiPrompts, KeyedCardOnATransArmorTerminal)
{
    xsim::Scenario s;
    // The kind of encryption is part of what the terminal tells about itself, so it has to be in
    // the scenario before the device is opened.
    s.info.encryption = "TRA";
    KD_t *dev = open_on(s);
    const cb_rec rec = run([&](KD_op_cb cb, void *a) {
        return KD_dev_keyed(dev, KD_TXN_PURCHASE, 100, KD_KEYED_VERIFY_EXP, cb, a);
    });
    ASSERT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error") << term->transcript();
    // The keyed data alone is not enough here: after the S16 the driver sends an E06 as well,
    // which the runs on a plain terminal do not show.
    EXPECT_EQ(ids(received()), (std::vector<std::string>{"S16", "E06"}));
    EXPECT_EQ(rec.get("account"), "<absent>");
    // Only the part up to the bar is compared, and the whole value is printed if that fails.
    EXPECT_EQ(rec.get("e_account").rfind("4111111111111111|", 0), 0u) << rec.get("e_account");
    EXPECT_EQ(rec.get("e_id"), "TransArmor|TAKEY00001");
}

// A keyed entry cancelled from the library is cancelled on the terminal
// too: S00200, its answer, the idle screen.
TEST_F(XpiPrompts, CancelDuringTheKeyedEntry)
{
    xsim::Scenario s;
    // The terminal holds its answer back, so the entry is still open when the cancel arrives.
    s.entries.keyed_waits = true;
    KD_t *dev = open_on(s);
    cb_rec rec;
    // The operation is started directly because run() comes back only with the finished record,
    // which would leave no moment for the cancel. The record has to stay alive until the callback
    // has come.
    ASSERT_EQ(KD_dev_keyed(dev, KD_TXN_PURCHASE, 100, KD_KEYED_VERIFY_EXP, cb_rec::cb, &rec), KD_RESULT_SUCCESS);
    // The cancel has to wait until the terminal holds the request; sent earlier, it would not test
    // the cancelling of an entry in progress.
    ASSERT_TRUE(run_until([&] { return term->request_pending(); }));
    ASSERT_EQ(KD_cancel(dev), KD_RESULT_SUCCESS);
    // KD_cancel returning success only means that the cancel was accepted. The operation itself
    // ends later through its callback, with the result CANCEL.
    ASSERT_TRUE(run_until([&] { return rec.calls > 0; })) << term->transcript();
    EXPECT_EQ(rec.result, KD_RESULT_CANCEL);
    EXPECT_EQ(ids(received()), (std::vector<std::string>{"S16", "S00200", "S01"})) << term->transcript();
    EXPECT_FALSE(term->request_pending());
}

// Replies that are not what the request asked for.
TEST_F(XpiPrompts, RepliesOfTheWrongKind)
{
    // A row names the command to disturb, the reply the terminal gives and the operation that
    // sends the command. The operation is kept as a function so that input, PIN and confirmation
    // can share one loop.
    struct row {
        const char *name;
        const char *command;
        std::string reply;
        std::function<KD_result_t(KD_t *, KD_op_cb, void *)> op;
        const char *error;
    };
    // The third row has the right kind and a readable KSN of 20 characters, but the last of the 16
    // characters of the block is a control character, so the error names the PIN and not the
    // return code.
    const std::vector<row> rows = {
        {"input answered Z52", "Z50", "Z5212345",
         [](KD_t *d, KD_op_cb cb, void *a) { return KD_dev_input(d, KD_INPUT_ZIP, cb, a); }, "Unknown return code"},
        {"PIN answered 72", "Z62", "720",
         [](KD_t *d, KD_op_cb cb, void *a) { return KD_dev_pin(d, "4111", KD_PIN_KEY_DUKPT, cb, a); },
         "Unknown return code"},
        {"PIN block that is not text", "Z62", "710FFFF9876543210E00001" "0123456789ABCDE\x01",
         [](KD_t *d, KD_op_cb cb, void *a) { return KD_dev_pin(d, "4111", KD_PIN_KEY_DUKPT, cb, a); },
         "Could not parse pin"},
        {"confirmation answered 001", "S11", "00100",
         [](KD_t *d, KD_op_cb cb, void *a) { return KD_dev_confirm(d, "OK?", cb, a); }, "Unknown return code"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // The fault belongs to the scenario the device is opened on, so each row opens a device of
        // its own and drops it before the next one starts.
        xsim::Scenario s;
        s.faults = {before(r.command, r.reply)};
        KD_t *dev = open_on(s);
        const cb_rec rec = run([&](KD_op_cb cb, void *a) { return r.op(dev, cb, a); });
        EXPECT_EQ(rec.result, KD_RESULT_DEVICE_ERROR) << term->transcript();
        EXPECT_EQ(rec.get("error"), r.error);
        drop(dev);
    }
}

// The cardholder cancels at the PIN pad while our request is still
// unacknowledged: the lone EOT is the answer, and the line is open again
// for the next command.
TEST_F(XpiPrompts, CardholderCancelAtThePinPad)
{
    xsim::Scenario s;
    xsim::Fault ignore;
    ignore.match = "Z62";
    // The terminal records the Z62 but does not acknowledge it, which keeps the driver in the
    // state where it still waits for the line.
    ignore.action = xsim::Fault::Action::ignore;
    s.faults = {ignore};
    KD_t *dev = open_on(s);
    cb_rec rec;
    ASSERT_EQ(KD_dev_pin(dev, "4111111111111111", KD_PIN_KEY_DUKPT, cb_rec::cb, &rec), KD_RESULT_SUCCESS);
    // The EOT may go out only after the request has arrived, or it would not count as the answer
    // to it.
    ASSERT_TRUE(got("Z62"));
    term->send_eot();
    ASSERT_TRUE(run_until([&] { return rec.calls > 0; }));
    EXPECT_EQ(rec.result, KD_RESULT_CANCEL);
    EXPECT_EQ(rec.get("error"), "Canceled");
    // A second operation shows that the cancel left nothing behind: a driver still waiting for the
    // acknowledgement could not complete it.
    const cb_rec shown = run([&](KD_op_cb cb, void *a) { return KD_dev_display_string(dev, "THANK YOU", cb, a); });
    EXPECT_EQ(shown.result, KD_RESULT_SUCCESS) << shown.get("error") << term->transcript();
}

// Lists: the fourth entry is chosen with 13; a shown text is cut to nine
// characters while its value stays whole.
TEST_F(XpiPrompts, ListEdges)
{
    if (!load)
        load = KD_load_create();
    // The first amount has ten digits, one more than a list entry can show.
    KD_load_set_configfield(load, KD_CONFIGFIELD_CASHBACK_AMOUNTS, "1234567890|5");
    xsim::Scenario s;
    s.entries.selections = {"13"};
    KD_t *dev = open_on(s);
    const cb_rec fourth = run([&](KD_op_cb cb, void *a) {
        return KD_dev_cardclass(dev, static_cast<KD_cardclass_t>(0x1F), cb, a);
    });
    ASSERT_EQ(fourth.result, KD_RESULT_SUCCESS) << fourth.get("error");
    EXPECT_EQ(fourth.get("cardclass"), "8");
    // Takes the card class list out of the way, so that the comparison below sees only the
    // cashback list.
    received();

    term->update([](xsim::Scenario &sc) { sc.entries.selections = {"10"}; });
    const cb_rec first = run([&](KD_op_cb cb, void *a) {
        return KD_dev_select_amount(dev, KD_AMOUNT_CASHBACK, KD_TXN_PURCHASE, 0, cb, a);
    });
    ASSERT_EQ(first.result, KD_RESULT_SUCCESS) << first.get("error");
    // The value is found by the position chosen and not by the text shown, so the tenth digit is
    // kept. 1234567890 times 100 is 123456789000, which is too large for 32 bits.
    EXPECT_EQ(first.get("amount"), "123456789000");
    EXPECT_EQ(received(), (std::vector<std::string>{"S13CASHBACK" FS "AMOUNT" FS "123456789" FS "5" FS FS}));
}

// Amounts: none to offer and no Other is refused; a tip typed under Other
// is asked with its own prompt; a typed amount that is no number fails.
TEST_F(XpiPrompts, SelectAmountEdges)
{
    if (!load)
        load = KD_load_create();
    // A 0 is never offered, so this cashback list ends up empty and the call is refused before a
    // command is sent. The tip list shows 10 and OTHER, which makes the answer 11 mean OTHER.
    KD_load_set_configfield(load, KD_CONFIGFIELD_CASHBACK_AMOUNTS, "0");
    KD_load_set_configfield(load, KD_CONFIGFIELD_TIP_PERCENTS, "10|other");
    xsim::Scenario s;
    s.entries.selections = {"11"};
    s.entries.inputs = {"3"};
    KD_t *dev = open_on(s);
    auto select = [&](KD_amount_type_t kind) {
        return run([&](KD_op_cb cb, void *a) { return KD_dev_select_amount(dev, kind, KD_TXN_PURCHASE, 0, cb, a); });
    };
    const cb_rec none = select(KD_AMOUNT_CASHBACK);
    EXPECT_EQ(none.result, KD_RESULT_INVALIDUSE);
    EXPECT_EQ(none.get("error"), "No amounts specified");
    EXPECT_TRUE(received().empty());

    const cb_rec tip = select(KD_AMOUNT_TIP);
    ASSERT_EQ(tip.result, KD_RESULT_SUCCESS) << tip.get("error") << term->transcript();
    // Under OTHER the tip is typed as an amount and not as a percentage: 3 becomes 300, and
    // percent stays absent.
    EXPECT_EQ(tip.get("amount"), "300");
    EXPECT_EQ(tip.get("percent"), "<absent>");
    EXPECT_EQ(ids(received()), (std::vector<std::string>{"S13", "S14", "Z50"}));
    EXPECT_EQ(term->display().rfind("TIP AMOUNT|", 0), 0u) << term->display();

    // Only the typed text is replaced. The answer 11 from the start serves this list as well, so
    // the driver gets to the input again and fails there.
    term->update([](xsim::Scenario &sc) { sc.entries.inputs = {"abc"}; });
    const cb_rec garbage = select(KD_AMOUNT_TIP);
    EXPECT_EQ(garbage.result, KD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(garbage.get("error"), "Could not read data");
    EXPECT_EQ(garbage.get("amount"), "<absent>");
}

} // namespace
} // namespace xpitest
