// What a reader answers, read by the common layer: enhanced MSR card data,
// TLV lists, LCD display lines, the EMV start, continue and complete
// replies of both readers, the load identifier in terminal data, and the
// answer checks. Invariants: no crash; a card-data read that succeeds has
// read every byte and set "e_trackdata"; one that fails sets nothing; a TLV
// element read gives text that holds its tag and value.
//
// Input: byte 0 picks the reader and the function; the rest is the reply.
#include <string>

#include "idtech_fuzz_device.h"

namespace {

enum : uint64_t { P_TXN = 1, P_ACTIVE = 2, P_ICC = 3, P_ENC = 9, P_FALLBACK = 10 };

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 16384)
        return 0;
    const uint8_t pick = data[0];
    data += 1;
    size -= 1;
    idtech_fuzz_devices &d = idtech_fuzz();
    KD_t *dev = idtech_fuzz_fresh((pick & 0x80) ? d.spectrum : d.augusta);
    K_parser_t *p = K_parser_create_copy(data, size);
    K_hash_dict_t *info = K_hash_dict_create(0);
    K_hash_dict_insert(info, "serialnum", "SN00000001");
    switch (pick & 0x0F) {
    case 0: {
        const char *msg = nullptr;
        idtech_msr_info_t mi;
        const KD_result_t rc = idtech_msr_parse(dev, info, p, &msg, &mi);
        const bool set = K_hash_dict_has(dev->result_dict, "e_trackdata");
        if (rc == KD_RESULT_SUCCESS ? (!K_parser_empty(p) || !set || msg) : (set || !msg))
            std::abort();
        break;
    }
    case 1:
        while (!K_parser_empty(p)) {
            idtech_tlv_t e;
            if (!idtech_tlv_read(p, &e))
                break;
            if (e.text.compare(0, e.tag.size(), e.tag) != 0 ||
                e.text.compare(e.text.size() - e.value.size(), e.value.size(), e.value) != 0)
                std::abort();
            (void)idtech_tlv_log_text(e);
        }
        break;
    case 2: {
        K_list_u64_t *codes = K_list_u64_create(0);
        K_list_str_t *texts = K_list_str_create(0);
        if (idtech_parse_display_lines(p, dev, "lcd", codes, texts) &&
            K_list_u64_count(codes) != K_list_str_count(texts))
            std::abort();
        K_list_u64_destroy(codes);
        K_list_str_destroy(texts);
        break;
    }
    case 3:
        idtech_emv_start_result(dev, p, info, P_ENC, P_FALLBACK, P_ICC,
                                (pick & 0x10) ? KD_IFACE_CONTACT | KD_IFACE_MSR : KD_IFACE_CONTACT);
        break;
    case 4:
        idtech_param_set_str(dev, P_ICC, "9F3303E0F8C8");
        idtech_param_set_flag(dev, P_ACTIVE, true);
        idtech_emv_continue_result(dev, p, P_ICC, P_ACTIVE);
        break;
    case 5:
        idtech_emv_complete_result(dev, p, P_ACTIVE);
        break;
    case 6: {
        std::string loadid;
        get_loadid_from_terminal_tags(dev, p, &loadid);
        break;
    }
    case 7: {
        uint16_t status = 0;
        const uint16_t expected[] = {0xF201};
        idtech_messenger_set_max_resends(d.messenger, pick & 0x10 ? 3 : 0);
        idtech_check_response(p, d.augusta, "check", d.messenger, expected, 1, nullptr, 0, &status);
        break;
    }
    case 8:
        idtech_check_card_data(p, d.augusta, "card", d.messenger);
        break;
    case 9: {
        uint64_t count = pick >> 4;
        idtech_poll_card_data(size ? p : nullptr, dev, "poll", nullptr, &count, 3);
        break;
    }
    case 10: {
        std::string digits;
        idtech_read_bcd_digits(p, &digits);
        break;
    }
    default: {
        uint16_t code = 0;
        idtech_emv_result_code(p, pick & 0x80, &code, nullptr, nullptr);
        break;
    }
    }
    K_hash_dict_destroy(info);
    K_parser_destroy(p);
    return 0;
}
