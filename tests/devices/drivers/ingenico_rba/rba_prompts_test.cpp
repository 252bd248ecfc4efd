// Customer prompts through KD_* against the RBA terminal simulator (kdsim
// --protocol rba): the card class form by model and offered classes, tip
// and cashback selections with their "other" entry, confirmation, typed
// inputs and a line of text; what the terminal was sent and what the
// operation answers.
#include "rba_fixture.h"

namespace rbatest {
namespace {

// Opens a fresh simulated terminal per case and drops the traffic of the open, so the tests can
// compare whole message lists with what one prompt sent. A prompt that shows a form is answered by
// a scripted key, and a typed prompt by a scripted input.
class RbaPrompts : public RbaSim {
protected:
    // An open device on a terminal of the model whose forms are answered
    // with keys (form, key), and whose 21. prompts with inputs.
    KD_t *ready(const std::string &model, std::vector<std::pair<std::string, std::string>> keys = {},
                std::vector<rba::Input> inputs = {})
    {
        // The scenario is complete before open_on_pty starts the terminal, so the answers are in
        // place when the operation later asks for them.
        rba::Scenario s;
        s.unit.model = model;
        // A terminal that already stores its own serial number is opened without the store and
        // reset that a new one goes through.
        s.unit.stored_serial = s.unit.serial;
        // The form name ties a key to the form it answers, for example PVCSEL.K3Z with B. A pair
        // for a form that is not shown does no harm, which the cases without a form rely on.
        for (const auto &[form, key] : keys) {
            rba::Key k;
            k.form = form;
            k.key = key;
            s.keys.push_back(k);
        }
        s.inputs = std::move(inputs);
        KD_t *dev = open_on_pty(s);
        // The open sends messages of its own. They are cleared here together with the fixture's
        // read position, or they would turn up in the lists that the tests compare exactly.
        term->clear_record();
        seen = 0;
        return dev;
    }

    // The 24. messages the terminal received.
    std::vector<std::string> forms()
    {
        // Goes through received(), which hands out messages once, so a second call after the same
        // operation finds nothing new. A test that needs other messages as well must take
        // received() itself and sort them.
        std::vector<std::string> out;
        for (const std::string &m : received())
            if (m.rfind("24.", 0) == 0)
                out.push_back(m);
        return out;
    }

    // Status 0 stands for a completed entry. The canceled case passes status 1 with an empty
    // value, while an empty value with status 0 is the case where nothing was typed.
    static rba::Input input(int prompt, const std::string &value, const std::string &status = "0")
    {
        rba::Input in;
        in.prompt = prompt;
        in.value = value;
        in.status = status;
        return in;
    }
};

// Two fields per button: shown or hidden, then the label.
std::string button(char letter, bool shown, const std::string &label)
{
    // The separator comes before both fields, so buttons can be appended straight to the form
    // name. With 'a', true and DEBIT the result is FS, Bbtna,S, FS, Bbtna,DEBIT. A hidden button
    // still sends its label.
    return std::string(FS "Bbtn") + letter + (shown ? ",S" : ",H") + FS "Bbtn" + letter + "," + label;
}

// Checks both ends of the selection: the exact form for the model and offered classes, and the
// class that the pressed key turns into. One offered class, or a model without the form, must
// answer without asking the customer.
TEST_F(RbaPrompts, CardClassByModelAndClasses)
{
    // The expected card class is the decimal text of one class bit, such as 1 for credit, 8 for
    // EBT food stamps and 16 for gift. The text <absent> is what the record gives for a field that
    // was not reported.
    struct class_case {
        const char *name;
        const char *model;
        uint32_t classes;
        const char *key;         // "": no form expected
        std::string form;        // the 24. message
        KD_result_t result;
        const char *cardclass;
    };
    const std::string head = "24.PVCSEL.K3Z";
    // Button b carries CREDIT when credit is offered and is labelled GIFT otherwise. With four
    // buttons it then serves gift, but with five it stays hidden and gift sits on e. So debit, EBT
    // cash and gift on the iSC250 with key E give 16, while debit and gift on the iPP320 give 16
    // through B. Keys count in either case, as the b and B rows show. Food stamps alone on the
    // two-button iUP250 fall back to credit, answer 1.
    const class_case cases[] = {
        {"EBTFS alone, two buttons", "iUP250", KD_CARDCLASS_EBTFS, "", "", KD_RESULT_SUCCESS, "1"},
        {"one class", "iSC250", KD_CARDCLASS_GIFT, "", "", KD_RESULT_SUCCESS, "16"},
        {"no PIN: debit and EBT go", "iUC285", KD_CARDCLASS_DEBIT | KD_CARDCLASS_EBTCB, "", "", KD_RESULT_SUCCESS,
         "1"},
        {"credit and debit, two buttons", "iUP250", KD_CARDCLASS_CREDIT | KD_CARDCLASS_DEBIT, "B",
         head + button('a', true, "DEBIT") + button('b', true, "CREDIT"), KD_RESULT_SUCCESS, "1"},
        {"credit and gift, four buttons", "iPP320", KD_CARDCLASS_CREDIT | KD_CARDCLASS_GIFT, "b",
         head + button('a', false, "DEBIT") + button('b', true, "CREDIT") + button('c', false, "EBTCB") +
             button('d', false, "EBTFS"),
         KD_RESULT_SUCCESS, "1"},
        {"debit and gift, four buttons", "iPP320", KD_CARDCLASS_DEBIT | KD_CARDCLASS_GIFT, "B",
         head + button('a', true, "DEBIT") + button('b', true, "GIFT") + button('c', false, "EBTCB") +
             button('d', false, "EBTFS"),
         KD_RESULT_SUCCESS, "16"},
        {"five buttons, gift on e", "iSC250", KD_CARDCLASS_DEBIT | KD_CARDCLASS_EBTCB | KD_CARDCLASS_GIFT, "E",
         head + button('a', true, "DEBIT") + button('b', false, "GIFT") + button('c', true, "EBTCB") +
             button('d', false, "EBTFS") + button('e', true, "GIFT"),
         KD_RESULT_SUCCESS, "16"},
        {"EBT food stamps", "iSC250", KD_CARDCLASS_CREDIT | KD_CARDCLASS_EBTFS, "D",
         head + button('a', false, "DEBIT") + button('b', true, "CREDIT") + button('c', false, "EBTCB") +
             button('d', true, "EBTFS") + button('e', false, "GIFT"),
         KD_RESULT_SUCCESS, "8"},
        {"canceled", "iSC250", KD_CARDCLASS_CREDIT | KD_CARDCLASS_DEBIT, "\x1b",
         head + button('a', true, "DEBIT") + button('b', true, "CREDIT") + button('c', false, "EBTCB") +
             button('d', false, "EBTFS") + button('e', false, "GIFT"),
         KD_RESULT_CANCEL, "<absent>"},
        {"a key without a button", "iSC250", KD_CARDCLASS_CREDIT | KD_CARDCLASS_DEBIT, "Z",
         head + button('a', true, "DEBIT") + button('b', true, "CREDIT") + button('c', false, "EBTCB") +
             button('d', false, "EBTFS") + button('e', false, "GIFT"),
         KD_RESULT_DEVICE_ERROR, "<absent>"},
    };
    for (const class_case &c : cases) {
        // A new device per case keeps the form and key of one case out of the next.
        KD_t *dev = ready(c.model, {{"PVCSEL.K3Z", c.key}});
        // The operation answers through a callback. run supplies the callback and its argument and
        // returns the record of what was reported.
        const cb_rec rec = run([&](KD_op_cb cb, void *arg) { return KD_dev_cardclass(dev, c.classes, cb, arg); });
        EXPECT_EQ(rec.result, c.result) << c.name << " " << rec.get("error");
        EXPECT_EQ(rec.get("cardclass"), c.cardclass) << c.name;
        const std::vector<std::string> sent = forms();
        // An empty key marks a case where asking would itself be wrong, so the absence of a form
        // is checked and not just the resulting class.
        if (!*c.key) {
            EXPECT_TRUE(sent.empty()) << c.name << ": " << show(sent);
        } else {
            // Comparing with a list of one also catches a form that is sent twice.
            EXPECT_EQ(sent, std::vector<std::string>{c.form}) << c.name << ": " << show(sent);
        }
        if (c.result == KD_RESULT_CANCEL) {
            EXPECT_EQ(rec.get("error"), "Canceled") << c.name;
        }
        // The error names the key by its code: Z is 0x5a. A key that no button of the form carries
        // is a device error and not a cancel.
        if (std::string(c.key) == "Z") {
            EXPECT_EQ(rec.get("error"), "Unsupported selection (0x5a)") << c.name;
        }
    }
}

// Tip percentages and cashback amounts from the load configuration: the
// form's buttons, the key pressed, the typed "other" amount.
TEST_F(RbaPrompts, TipAndCashbackSelections)
{
    // The answer arrives under one of two fields: percent for a tip picked from the list, amount
    // in cents for cashback and for a typed tip. The key and value pair says which one a case
    // expects.
    struct amount_case {
        const char *name;
        const char *model;
        KD_amount_type_t kind;
        const char *list;       // configuration field
        const char *key;        // PVASEL.K3Z answer
        const char *typed;      // "": no 21. answer
        std::string form;       // "": none expected
        const char *result_key;
        const char *value;
    };
    // Here the separator ends a field instead of starting it, so the pieces below can be joined in
    // any order and the finished form ends with a separator.
    const std::string tip_head = "24.PVASEL.K3Z" FS "TPROMPTLINE1,TIP PERCENT?" FS;
    const std::string cash_head = "24.PVASEL.K3Z" FS "TPROMPTLINE1,CASHBACK AMOUNT?" FS;
    // The NO button is part of the iSC250 forms below and is left out of those for the iPP320.
    const std::string no = "Bbtnn,S" FS "Bbtnn,NO" FS;
    // The OTHER button is sent in both states. It is shown when the configured list has the entry
    // "other", and hidden, not left out, when it has not.
    auto other = [](bool shown) { return std::string(shown ? "Bbtno,S" : "Bbtno,H") + FS "Bbtno,OTHER" FS; };
    auto amount = [](char l, bool shown, const std::string &label) {
        return std::string("Bbtn") + l + (shown ? ",S" : ",H") + FS "Bbtn" + l + "," + label + FS;
    };
    // List entries are whole percents or dollars. Key A on 20|40 gives 20 dollars, reported as
    // 2000 cents, and 1500 is capped at 999 dollars, so 99900. Slots without an entry go out
    // hidden as $0. A typed cashback of 40 is in dollars and becomes 4000, while a typed tip of
    // 250 is already in cents and stays 250. The iUC285 shows no form and answers 0 percent
    // although a key is scripted.
    const amount_case cases[] = {
        {"tip percent chosen", "iSC250", KD_AMOUNT_TIP, "15|18|20|other", "B", "",
         tip_head + no + other(true) + amount('a', true, "15%") + amount('b', true, "18%") + amount('c', true, "20%"),
         "percent", "18"},
        {"cashback, no other", "iSC250", KD_AMOUNT_CASHBACK, "20|40", "A", "",
         cash_head + no + other(false) + amount('a', true, "$20") + amount('b', true, "$40") + amount('c', false, "$0"),
         "amount", "2000"},
        {"cashback capped", "iPP320", KD_AMOUNT_CASHBACK, "1500", "a", "",
         cash_head + other(false) + amount('a', true, "$999") + amount('b', false, "$0") + amount('c', false, "$0"),
         "amount", "99900"},
        {"other tip typed", "iSC250", KD_AMOUNT_TIP, "15|18|20|other", "O", "250",
         tip_head + no + other(true) + amount('a', true, "15%") + amount('b', true, "18%") + amount('c', true, "20%"),
         "amount", "250"},
        {"other cashback typed", "iPP320", KD_AMOUNT_CASHBACK, "20|other", "o", "40",
         cash_head + other(true) + amount('a', true, "$20") + amount('b', false, "$0") + amount('c', false, "$0"),
         "amount", "4000"},
        {"no selection on the device", "iUC285", KD_AMOUNT_TIP, "15|18|20", "A", "", "", "percent", "0"},
    };
    // The typed answer is scripted under the prompt number of its kind, 19 for a tip and 16 for
    // cashback, because the simulator matches inputs by prompt.
    for (const amount_case &c : cases) {
        std::vector<rba::Input> inputs;
        if (*c.typed)
            inputs.push_back(input(c.kind == KD_AMOUNT_TIP ? 19 : 16, c.typed));
        KD_t *dev = ready(c.model, {{"PVASEL.K3Z", c.key}}, inputs);
        // The list has to be in the device before the selection starts, since the form's buttons
        // are built from it.
        KD_load_t *load = KD_load_create();
        KD_load_set_configfield(load, c.kind == KD_AMOUNT_TIP ? KD_CONFIGFIELD_TIP_PERCENTS
                                                             : KD_CONFIGFIELD_CASHBACK_AMOUNTS,
                                c.list);
        KD_dev_set_ld(dev, load, 0);
        KD_load_destroy(load);
        // The purchase amount is in cents: 1000 is the $10.00 expected on the pole display below.
        const cb_rec rec = run([&](KD_op_cb cb, void *arg) {
            return KD_dev_select_amount(dev, c.kind, KD_TXN_PURCHASE, 1000, cb, arg);
        });
        EXPECT_EQ(rec.result, KD_RESULT_SUCCESS) << c.name << " " << rec.get("error");
        EXPECT_EQ(rec.get(c.result_key), c.value) << c.name;
        // Taken once and sorted by prefix below, because both the form and the typed request are
        // needed and forms() would use the messages up.
        const std::vector<std::string> got = received();
        std::vector<std::string> sent_forms;
        std::string typed_request;
        for (const std::string &m : got) {
            if (m.rfind("24.", 0) == 0)
                sent_forms.push_back(m);
            if (m.rfind("21.", 0) == 0)
                typed_request = m;
        }
        if (c.form.empty()) {
            EXPECT_TRUE(sent_forms.empty()) << c.name << ": " << show(got);
        } else {
            EXPECT_EQ(sent_forms, std::vector<std::string>{c.form}) << c.name << ": " << show(got);
        }
        // The digits before the separator end in the prompt number. The tip mask has a decimal
        // point and the cashback mask has none, which is why the two typed values are scaled
        // differently.
        if (*c.typed) {
            EXPECT_EQ(typed_request, c.kind == KD_AMOUNT_TIP
                                         ? std::string("21.0012019" FS "%m0%M5%o %h,%o  %s$%o0%f.%o00")
                                         : std::string("21.0012016" FS "%m0%M3%o %h,%o  %s$%o0%f"))
                << c.name;
        }
        // The pole display shows the purchase on models that have one.
        if (std::string(c.model) == "iSC250") {
            // The model is wrapped in a std::string so that the text is compared and not the
            // pointers.
            EXPECT_EQ(term->variable("000120"), "PURCHASE $10.00") << c.name;
        }
    }
}

// Answering no is a successful operation with confirmed set to no. Just the cancel key ends it
// with KD_RESULT_CANCEL, and then no confirmed field is reported, so a caller can tell the two
// apart.
TEST_F(RbaPrompts, ConfirmYesNoAndCancel)
{
    struct confirm_case {
        const char *key;
        KD_result_t result;
        const char *confirmed;
    };
    // The lower case n checks that the answer does not depend on the case of the key.
    const confirm_case cases[] = {{"Y", KD_RESULT_SUCCESS, "yes"},
                                  {"n", KD_RESULT_SUCCESS, "no"},
                                  {"\x1b", KD_RESULT_CANCEL, "<absent>"}};
    for (const confirm_case &c : cases) {
        KD_t *dev = ready("iSC250", {{"AMTV.K3Z", c.key}});
        const cb_rec rec = run([&](KD_op_cb cb, void *arg) { return KD_dev_confirm(dev, "TOTAL $12.00 OK?", cb, arg); });
        EXPECT_EQ(rec.result, c.result) << c.key;
        EXPECT_EQ(rec.get("confirmed"), c.confirmed) << c.key;
        // The question must reach the form unchanged, whatever the customer answers afterwards.
        EXPECT_EQ(forms(), std::vector<std::string>{"24.AMTV.K3Z" FS "TPROMPTLINE1,TOTAL $12.00 OK?"});
    }
}

TEST_F(RbaPrompts, TypedInputs)
{
    // The prompt number in the answer has to be the one that ends the request's leading digits,
    // such as 202 in 21.00110202, or the simulator would have no input for it.
    struct input_case {
        const char *name;
        KD_input_type_t type;
        rba::Input answer;
        std::string request;
        KD_result_t result;
        const char *input;
        const char *error;
    };
    // Values are handled as text, so 02134 keeps its first digit. The last two rows differ in the
    // status alone: 1 is a cancel, while 0 with an empty value is a device error.
    const input_case cases[] = {
        {"phone", KD_INPUT_PHONENUM, input(202, "5551234567"),
         "21.00110202" FS "%m10%M10%dl%f(%o   %f) %o   %f-%o    ", KD_RESULT_SUCCESS, "5551234567", "<absent>"},
        {"invoice", KD_INPUT_INVOICENUM, input(235, "INV-0042"), "21.00120235" FS "%m1%M20", KD_RESULT_SUCCESS,
         "INV-0042", "<absent>"},
        {"zip keeps its zero", KD_INPUT_ZIP, input(251, "02134"), "21.00509251" FS "%m5%M9", KD_RESULT_SUCCESS,
         "02134", "<absent>"},
        {"canceled", KD_INPUT_ZIP, input(251, "", "1"), "21.00509251" FS "%m5%M9", KD_RESULT_CANCEL, "<absent>",
         "Canceled"},
        {"nothing typed", KD_INPUT_ZIP, input(251, ""), "21.00509251" FS "%m5%M9", KD_RESULT_DEVICE_ERROR,
         "<absent>", "Could not determine input"},
    };
    for (const input_case &c : cases) {
        KD_t *dev = ready("iSC250", {}, {c.answer});
        const cb_rec rec = run([&](KD_op_cb cb, void *arg) { return KD_dev_input(dev, c.type, cb, arg); });
        EXPECT_EQ(rec.result, c.result) << c.name;
        EXPECT_EQ(rec.get("input"), c.input) << c.name;
        EXPECT_EQ(rec.get("error"), c.error) << c.name;
        // Compares everything received, so a typed input must cost exactly one message, with no
        // form before it and nothing sent after it.
        EXPECT_EQ(received(), std::vector<std::string>{c.request}) << c.name;
    }
}

} // namespace
} // namespace rbatest
