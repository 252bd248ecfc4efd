// Customer prompts on the RBA terminal: an input typed on the keypad (21.),
// forms shown with the 24. message and answered with a key (card class,
// tip or cashback amount, yes or no), a line of text ("Display string",
// also the wait messages of the reboot, upload, E2E and load machines) and
// the clearing of the screen.
//
// Button labels come from the prompt table in the device's current
// language; a form's buttons are "Bbtn" + letter, each set by two fields
// (shown or hidden, then its label). The answers go into the operation's
// result: "input", "cardclass", "percent", "amount", "confirmed".
#include <cstring>

#include "kstd/str.h"
#include "rba.h"

namespace {

// The prompt text id in the device's current language ("" when missing).
std::string label(KD_t *dev, int id)
{
    const char *text = KD_msg_to_string(dev->language, id);
    return text ? text : "";
}

// The two fields that set one button: shown or hidden, then its label;
// each field is preceded by FS.
void button(std::string &msg, char letter, bool show, const std::string &text)
{
    msg += RBA_FS;
    msg += "Bbtn";
    msg += letter;
    msg += show ? ",S" : ",H";
    msg += RBA_FS;
    msg += "Bbtn";
    msg += letter;
    msg += ',';
    msg += rba_text_clean(text);
}

constexpr char ESC = 0x1B;

// A form's answer (24.): a status digit (0: a key was pressed) and the key.
// SM_WAIT until it came; then the key in *key and SM_NEXT; else SM_ERROR
// with the failure recorded: an unreadable status, a status other than 0
// (bad_status), no key, or ESC (the cardholder canceled).
int form_answer(KD_t *dev, const char *bad_status, char *key)
{
    std::string reply;
    if (!rba_reply(dev, 24, reply))
        return SM_WAIT;
    if (reply.empty() || reply[0] < '0' || reply[0] > '9')
        return rba_fail(dev, KD_RESULT_DEVICE_ERROR, "%s", "Could not parse response");
    if (reply[0] != '0')
        return rba_fail(dev, KD_RESULT_DEVICE_ERROR, bad_status, static_cast<long long>(reply[0] - '0'));
    *key = reply.size() > 1 ? reply[1] : 0;
    if (*key == 0)
        return rba_fail(dev, KD_RESULT_DEVICE_ERROR, "%s", "Could not determine selection");
    if (*key == ESC)
        return rba_fail(dev, KD_RESULT_CANCEL, "%s", "Canceled");
    return SM_NEXT;
}

// "Unsupported selection (0x%x)".
int unsupported_key(KD_t *dev, char key)
{
    return rba_fail(dev, KD_RESULT_DEVICE_ERROR, "Unsupported selection (0x%x)",
                    static_cast<unsigned>(static_cast<unsigned char>(key)));
}

// ------------------------------------------------------------ input

struct input_row {
    unsigned type;       // KD_input_type_t
    const char *def;     // minimum, maximum, device prompt number
    const char *format;  // the entry mask
};

const input_row inputs[] = {
    {KD_INPUT_PHONENUM, "0110202", "%m10%M10%dl%f(%o   %f) %o   %f-%o    "},
    {KD_INPUT_INVOICENUM, "0120235", "%m1%M20"},
    {KD_INPUT_ZIP, "0509251", "%m5%M9"},
};

int input_send(void *data, uint32_t *)
{
    KD_t *dev = rba_dev(data);
    const uint64_t type = rba_param_u64(dev, RBA_PARAM_INPUT_TYPE, 0);
    if (type == 0)
        return rba_fail(dev, KD_RESULT_DEVICE_ERROR, "%s", "Missing input type");
    std::string msg = "21.0";
    for (const input_row &row : inputs)
        if (row.type == type) {
            msg += row.def;
            msg += RBA_FS;
            msg += row.format;
        }
    rba_send(dev, msg, 150000);
    return SM_NEXT;
}

int input_reply(void *data, uint32_t *)
{
    KD_t *dev = rba_dev(data);
    std::string entered;
    if (const int status = rba_input_answer(dev, "Could not parse response", entered); status != SM_NEXT)
        return status;
    // What the keypad gives is text; a control byte is no input (it would
    // cut the value short or split the caller's reply).
    if (entered.empty() || !rba_card_data_is_text(entered))
        return rba_fail(dev, KD_RESULT_DEVICE_ERROR, "%s", "Could not determine input");
    rba_result_set(dev, "input", entered);
    return SM_DONE;
}

// ------------------------------------------------------------ card class

int cardclass_send(void *data, uint32_t *)
{
    KD_t *dev = rba_dev(data);
    const int32_t model = rba_rec(data)->model;
    uint64_t classes = rba_param_u64(dev, RBA_PARAM_CARD_CLASSES, 0);
    if (classes == 0)
        return rba_fail(dev, KD_RESULT_INVALIDUSE, "%s", "No card classes specified");
    // Debit and EBT cards need a PIN.
    if (!(rba_capabilities(dev) & KD_CAP_PIN))
        classes &= ~uint64_t(KD_CARDCLASS_DEBIT | KD_CARDCLASS_EBTCB | KD_CARDCLASS_EBTFS);
    const unsigned buttons = rba_model_button_count(model);
    if (!(classes & (KD_CARDCLASS_CREDIT | KD_CARDCLASS_DEBIT)) && buttons == 2)
        classes = KD_CARDCLASS_CREDIT;
    if (buttons < 2 || model == RBA_MODEL_IUC285)
        classes = KD_CARDCLASS_CREDIT;
    if ((classes & (classes - 1)) == 0) {
        // Nothing to choose.
        rba_result_set(dev, "cardclass", std::to_string(classes ? classes : uint64_t(KD_CARDCLASS_CREDIT)));
        return SM_DONE;
    }
    const bool credit = classes & KD_CARDCLASS_CREDIT;
    const bool gift = classes & KD_CARDCLASS_GIFT;
    std::string msg = "24.PVCSEL.K3Z";
    button(msg, 'a', classes & KD_CARDCLASS_DEBIT, label(dev, 23));
    button(msg, 'b', credit || (buttons < 5 && gift), label(dev, credit ? 22 : 24));
    if (buttons >= 3)
        button(msg, 'c', classes & KD_CARDCLASS_EBTCB, label(dev, 27));
    if (buttons >= 4)
        button(msg, 'd', classes & KD_CARDCLASS_EBTFS, label(dev, 25));
    if (buttons >= 5)
        button(msg, 'e', gift, label(dev, 24));
    rba_send(dev, msg, 90000);
    return SM_NEXT;
}

int cardclass_reply(void *data, uint32_t *)
{
    KD_t *dev = rba_dev(data);
    char key = 0;
    if (const int status = form_answer(dev, "Invalid response (%lld)", &key); status != SM_NEXT)
        return status;
    unsigned cardclass = 0;
    switch (key | 0x20) {
    case 'a': cardclass = KD_CARDCLASS_DEBIT; break;
    case 'b':
        cardclass = rba_param_u64(dev, RBA_PARAM_CARD_CLASSES, 0) & KD_CARDCLASS_CREDIT ? KD_CARDCLASS_CREDIT
                                                                                      : KD_CARDCLASS_GIFT;
        break;
    case 'c': cardclass = KD_CARDCLASS_EBTCB; break;
    case 'd': cardclass = KD_CARDCLASS_EBTFS; break;
    case 'e': cardclass = KD_CARDCLASS_GIFT; break;
    default:
        return unsupported_key(dev, key);
    }
    rba_result_set(dev, "cardclass", std::to_string(cardclass));
    return SM_DONE;
}

// ------------------------------------------------------------ amounts

enum { SA_DETERMINE = 1, SA_POLE = 3, SA_REQUEST, SA_SEND, SA_REPLY, SA_OTHER_SEND, SA_OTHER_REPLY };

// The amounts are whole percent or whole currency units; a button shows at
// most 999.
constexpr uint64_t amount_cap = 999;

bool tip(KD_t *dev)
{
    return rba_param_u64(dev, RBA_PARAM_AMOUNT_KIND, 0) == KD_AMOUNT_TIP;
}

const K_list_u64_t *amount_list(KD_t *dev)
{
    return static_cast<const K_list_u64_t *>(rba_param_ptr(dev, RBA_PARAM_AMOUNT_LIST));
}

// The chosen amount into the result: a percentage as it is, a currency
// amount in cents.
int amount_chosen(KD_t *dev, uint64_t value)
{
    if (tip(dev))
        rba_result_set(dev, "percent", std::to_string(value));
    else
        rba_result_set(dev, "amount", std::to_string(value * 100));
    return SM_DONE;
}

int sa_determine(void *data, uint32_t *)
{
    KD_t *dev = rba_dev(data);
    if (rba_capabilities(dev) & (KD_CAP_AMOUNT_SELECT | KD_CAP_AMOUNT_ENTRY))
        return SM_NEXT;
    rba_result_set(dev, tip(dev) ? "percent" : "amount", "0");
    return SM_DONE;
}

int pre_sa_pole(void *data, int *, uint32_t *)
{
    KD_t *dev = rba_dev(data);
    if (rba_param_flag(dev, RBA_PARAM_NO_AMOUNT) && rba_param_flag(dev, RBA_PARAM_POLE_SET))
        return 0;
    const int build = rba_pole_text_build(dev);
    rba_param_set_flag(dev, RBA_PARAM_POLE_SET, true);
    return build;
}

int sa_request(void *data, uint32_t *next)
{
    KD_t *dev = rba_dev(data);
    const K_list_u64_t *list = amount_list(dev);
    const size_t n = list ? K_list_u64_count(list) : 0;
    const char *reason = nullptr;
    if (n == 0) {
        reason = "No amounts specified";
    } else {
        bool all_zero = true;
        for (size_t i = 0; i < n && i < 3; ++i)
            all_zero = all_zero && K_list_u64_get(list, i) == 0;
        if (all_zero)
            reason = "All amounts cannot be 0";
    }
    if (!reason)
        return SM_NEXT;
    if (rba_param_flag(dev, RBA_PARAM_OTHER_ALLOWED)) {
        *next = SA_OTHER_SEND;
        return SM_NEXT;
    }
    return rba_fail(dev, KD_RESULT_INVALIDUSE, "%s", reason);
}

// One amount button, hidden for 0.
void amount_button_add(std::string &msg, bool percent, char letter, uint64_t value)
{
    char text[32];
    const unsigned long long shown_value = value > amount_cap ? amount_cap : value;
    if (percent)
        K_snprintf(text, sizeof text, "%llu%%", shown_value);
    else
        K_snprintf(text, sizeof text, "$%llu", shown_value);
    button(msg, letter, value != 0, text);
}

int sa_send(void *data, uint32_t *next)
{
    KD_t *dev = rba_dev(data);
    const bool other = rba_param_flag(dev, RBA_PARAM_OTHER_ALLOWED);
    if (!(rba_capabilities(dev) & KD_CAP_AMOUNT_SELECT)) {
        if (other) {
            *next = SA_OTHER_SEND;
            return SM_NEXT;
        }
        rba_result_set(dev, tip(dev) ? "percent" : "amount", "0");
        return SM_DONE;
    }
    const bool percent = tip(dev);
    std::string msg = "24.PVASEL.K3Z";
    msg += RBA_FS;
    msg += "TPROMPTLINE1," + rba_text_clean(label(dev, percent ? 14 : 16)) + "?";
    if (rba_model_button_count(rba_rec(data)->model) > 4)
        button(msg, 'n', true, label(dev, 13));
    button(msg, 'o', other, label(dev, 18));
    const K_list_u64_t *list = amount_list(dev);
    const char letters[] = {'a', 'b', 'c'};
    for (size_t i = 0; i < 3; ++i)
        amount_button_add(msg, percent, letters[i], K_list_u64_get(list, i));
    msg += RBA_FS;
    rba_send(dev, msg, 150000);
    return SM_NEXT;
}

int sa_reply(void *data, uint32_t *next)
{
    KD_t *dev = rba_dev(data);
    char key = 0;
    if (const int status = form_answer(dev, "Invalid resposne (%lld)", &key); status != SM_NEXT)
        return status;
    size_t index = 0;
    switch (key | 0x20) {
    case 'n':
        return rba_fail(dev, KD_RESULT_CANCEL, "%s", "Canceled");
    case 'o':
        *next = SA_OTHER_SEND;
        return SM_NEXT;
    case 'a': index = 0; break;
    case 'b': index = 1; break;
    case 'c': index = 2; break;
    default:
        return unsupported_key(dev, key);
    }
    uint64_t value = K_list_u64_get(amount_list(dev), index);
    if (value > amount_cap)
        value = amount_cap;
    if (value == 0) {
        *next = SA_OTHER_SEND;
        return SM_NEXT;
    }
    return amount_chosen(dev, value);
}

int sa_other_send(void *data, uint32_t *)
{
    KD_t *dev = rba_dev(data);
    if (!(rba_capabilities(dev) & KD_CAP_AMOUNT_ENTRY)) {
        rba_result_set(dev, "amount", "0");
        return SM_DONE;
    }
    std::string msg = "21.0";
    msg += "01";
    msg += "20";
    msg += tip(dev) ? "19" : "16";
    msg += RBA_FS;
    msg += tip(dev) ? "%m0%M5%o %h,%o  %s$%o0%f.%o00" : "%m0%M3%o %h,%o  %s$%o0%f";
    rba_send(dev, msg, 150000);
    return SM_NEXT;
}

int sa_other_reply(void *data, uint32_t *)
{
    KD_t *dev = rba_dev(data);
    std::string digits;
    if (const int status = rba_input_answer(dev, "Could not parse response", digits); status != SM_NEXT)
        return status;
    // The typed amount: a tip in cents as typed, a cashback amount in whole
    // units. More digits than any entry allows cannot be an amount.
    uint64_t value = 0;
    if (!digits.empty() &&
        (digits.size() > 12 || digits.find_first_not_of("0123456789") != std::string::npos ||
         K_str_to_uint64(digits.c_str(), 10, &value) != K_OK))
        return rba_fail(dev, KD_RESULT_DEVICE_ERROR, "%s", "Could not determine amount");
    rba_result_set(dev, "amount", std::to_string(tip(dev) ? value : value * 100));
    return SM_DONE;
}

// ------------------------------------------------------------ confirm

int confirm_send(void *data, uint32_t *)
{
    KD_t *dev = rba_dev(data);
    const char *prompt = rba_param_str(dev, RBA_PARAM_PROMPT);
    if (!prompt || !*prompt)
        return rba_fail(dev, KD_RESULT_INVALIDUSE, "%s", "No confirmation prompt specified");
    std::string msg = "24.AMTV.K3Z";
    msg += RBA_FS;
    msg += "TPROMPTLINE1," + rba_text_clean(prompt);
    rba_send(dev, msg, 600000);
    return SM_NEXT;
}

int confirm_reply(void *data, uint32_t *)
{
    KD_t *dev = rba_dev(data);
    char key = 0;
    if (const int status = form_answer(dev, "Invalid response (%lld)", &key); status != SM_NEXT)
        return status;
    if ((key | 0x20) == 'n')
        rba_result_set(dev, "confirmed", "no");
    else if ((key | 0x20) == 'y')
        rba_result_set(dev, "confirmed", "yes");
    else
        return unsupported_key(dev, key);
    return SM_DONE;
}

// ------------------------------------------------------------ display

int display_send(void *data, uint32_t *)
{
    KD_t *dev = rba_dev(data);
    const char *prompt = rba_param_str(dev, RBA_PARAM_PROMPT);
    std::string msg = std::string("24.MSG.K3Z") + RBA_FS + "TPROMPTLINE1," + rba_text_clean(prompt ? prompt : "");
    rba_param_remove(dev, RBA_PARAM_PROMPT);
    rba_send(dev, msg, 5000);
    return SM_NEXT;
}

} // namespace

int rba_prompt_set(KD_t *dev, int id)
{
    rba_param_set_str(dev, RBA_PARAM_PROMPT, label(dev, id));
    return 1;
}

int rba_pre_loading_message(void *data, int *, uint32_t *)
{
    return rba_prompt_set(rba_dev(data), 56);
}

int rba_input_answer(KD_t *dev, const char *no_status, std::string &entered)
{
    std::string reply;
    if (!rba_reply(dev, 21, reply))
        return SM_WAIT;
    if (reply.empty())
        return rba_fail(dev, KD_RESULT_DEVICE_ERROR, "%s", no_status);
    if (reply[0] == '1')
        return rba_fail(dev, KD_RESULT_CANCEL, "%s", "Canceled");
    if (reply[0] != '0')
        return rba_fail(dev, KD_RESULT_DEVICE_ERROR, "Bad response (%c)", rba_char_shown(reply[0]));
    entered = reply.substr(1);
    return SM_NEXT;
}

K_state_machine_t *rba_sm_input()
{
    return rba_sm_request("Input", input_send, input_reply);
}

K_state_machine_t *rba_sm_cardclass()
{
    return rba_sm_request("Card class", cardclass_send, cardclass_reply);
}

K_state_machine_t *rba_sm_select_amount()
{
    return rba_machine("Select amount", {
        kd_sm_st(SA_DETERMINE, "Determining amount", sa_determine),
        kd_sm_sub(SA_POLE, "Setting pole display message", rba_sm_set_pole_line, pre_sa_pole),
        kd_sm_st(SA_REQUEST, "Requesting amount", sa_request),
        kd_sm_st(SA_SEND, "Sending percent request", sa_send),
        kd_sm_st(SA_REPLY, "Processing percent response", sa_reply),
        kd_sm_st(SA_OTHER_SEND, "Sending other amount request", sa_other_send),
        kd_sm_st(SA_OTHER_REPLY, "Processing other amount response", sa_other_reply),
    });
}

K_state_machine_t *rba_sm_confirm()
{
    return rba_machine("Confirm", {
        kd_sm_st(2, "Sending request", confirm_send),
        kd_sm_st(3, "Processing response", confirm_reply),
    });
}

K_state_machine_t *rba_sm_display_string()
{
    return rba_machine("Display string", {
        kd_sm_st(1, "Sending request", display_send),
        kd_sm_st(2, "Waiting for response", rba_state_ack),
    });
}

K_state_machine_t *rba_sm_clear_screen()
{
    return rba_machine("Clearing screen", {
        kd_sm_sub(1, "Clearing pole display", rba_sm_clear_pole),
        kd_sm_sub(2, "Issuing reset", rba_sm_reset_force),
    });
}
