// The RBA driver's customer prompts against any answer of the terminal:
// the typed input (21.), the card class, tip and cashback forms (24.) with
// the typed "other" amount, and the confirmation. Invariants: no crash; a
// failure records its code; a card class is one class; a percentage or
// amount is a number (an amount whole cents); a confirmation is "yes" or
// "no"; the input is text the terminal sent.
//
// Input: byte 0 picks the prompt (0 input, 1 card class, 2 amount
// selection, 3 other amount, 4 confirm), byte 1 the model and the offered
// classes or amounts; the rest is the terminal's message ("24.0B").
#include <cstdlib>
#include <cstring>

#include "rba_fuzz_machine.h"

namespace {

const int32_t models[] = {RBA_MODEL_IPP320, RBA_MODEL_ISC250, RBA_MODEL_IUP250, RBA_MODEL_IUC285};

bool is_number(const char *text)
{
    if (!text || !*text)
        return false;
    for (const char *c = text; *c; ++c)
        if (*c < '0' || *c > '9')
            return false;
    return true;
}

void destroy_list(void *list)
{
    K_list_u64_destroy(static_cast<K_list_u64_t *>(list));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    KD_t *const dev = rba_fuzz_device();
    if (size < 2)
        return 0;
    const int prompt = data[0] % 5;
    const uint8_t params = data[1];
    const std::string answer(reinterpret_cast<const char *>(data + 2), size - 2);
    rba_data(dev)->model = models[params % 4];
    rba_data(dev)->version = 210000;

    K_state_machine_t *sm = nullptr;
    switch (prompt) {
    case 0:
        rba_param_set_u64(dev, RBA_PARAM_INPUT_TYPE, 1 + params % 3);
        sm = rba_sm_input();
        break;
    case 1:
        rba_param_set_u64(dev, RBA_PARAM_CARD_CLASSES, 1 + (params >> 2) % 31);
        sm = rba_sm_cardclass();
        break;
    case 2:
    case 3: {
        K_list_u64_t *list = K_list_u64_create(0);
        for (unsigned i = 0; i < (params >> 2) % 4; ++i)
            K_list_u64_append(list, (params >> (i + 2)) % 2 ? 1500 : 15 + i);
        rba_param_set_ptr(dev, RBA_PARAM_AMOUNT_LIST, list, destroy_list);
        rba_param_set_u64(dev, RBA_PARAM_AMOUNT_KIND, params & 0x40 ? 1 : 2);
        rba_param_set_flag(dev, RBA_PARAM_OTHER_ALLOWED, prompt == 3 || (params & 0x80));
        rba_param_set_u64(dev, RBA_PARAM_TXN_TYPE, KD_TXN_PURCHASE);
        rba_param_set_u64(dev, RBA_PARAM_AMOUNT, 1000);
        sm = rba_sm_select_amount();
        break;
    }
    default:
        rba_param_set_str(dev, RBA_PARAM_PROMPT, "OK?");
        sm = rba_sm_confirm();
        break;
    }
    const int status = rba_fuzz_run(dev, sm, answer);
    rba_fuzz_check_failure(dev, status);
    if (status == SM_DONE) {
        if (const char *cardclass = rba_fuzz_result(dev, "cardclass")) {
            const long v = std::strtol(cardclass, nullptr, 10);
            if (v <= 0 || (v & (v - 1)) != 0 || v > 16)
                std::abort();
        }
        const char *percent = rba_fuzz_result(dev, "percent");
        if (percent && !is_number(percent))
            std::abort();
        const char *amount = rba_fuzz_result(dev, "amount");
        if (amount && !is_number(amount))
            std::abort();
        const char *confirmed = rba_fuzz_result(dev, "confirmed");
        if (confirmed && std::strcmp(confirmed, "yes") != 0 && std::strcmp(confirmed, "no") != 0)
            std::abort();
        const char *input = rba_fuzz_result(dev, "input");
        // What was typed, text only (a byte of the message may end its frame
        // early, so the input is a part of the answer).
        if (input) {
            if (!*input || answer.find(input) == std::string::npos)
                std::abort();
            for (const char *c = input; *c; ++c)
                if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F)
                    std::abort();
        }
    }
    rba_fuzz_reset(dev);
    return 0;
}
