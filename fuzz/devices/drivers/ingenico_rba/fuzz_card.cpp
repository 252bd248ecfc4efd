// Card data the RBA driver reads from a terminal: the track data of card
// replies for each encryption kind, On-Guard data swiped and keyed, the EMV
// kernel's RBA TLV lists, the host's answer turned into a list, and the
// masked copy of a message for the log. Invariants: no crash; a read that
// succeeds stores its keys and one that fails says why; the chip data a
// list gives is TLV that parses; a built list never ends with FS; the log
// copy holds no control byte.
//
// Input: byte 0 picks the reader (0 track data, 1 On-Guard swiped, 2 On-Guard
// keyed, 3 TLV list, 4 host answer, 5 log copy), byte 1 the encryption kind
// (0 to 5; bit 3: the card was tapped); the rest is the data.
#include <cstdlib>
#include <string>

#include "ktlv.h"
#include "rba_fuzz_device.h"

namespace {

bool has_key(KD_t *dev, const char *key)
{
    const char *value = rba_result_get(dev, key);
    return value && *value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    KD_t *dev = rba_fuzz_device();
    const int reader = data[0] % 6;
    rba_data(dev)->encryption = data[1] % 6;
    const std::string text(reinterpret_cast<const char *>(data + 2), size - 2);
    K_hash_dict_destroy(dev->result_dict);
    dev->result_dict = K_hash_dict_create(0);
    dev->result = KD_RESULT_SUCCESS;
    rba_op_params_clear(dev, true);
    if (data[1] & 8) {
        rba_param_set_flag(dev, RBA_PARAM_CONTACTLESS, true);
        rba_result_set(dev, "rfid", "yes");
    }

    switch (reader) {
    case 0: {
        const int ok = rba_parse_track_data(dev, text);
        if (ok && !has_key(dev, "trackdata") && !has_key(dev, "e_trackdata"))
            std::abort();
        if (!ok && (dev->result == KD_RESULT_SUCCESS || !has_key(dev, "error")))
            std::abort();
        break;
    }
    case 1:
    case 2: {
        std::string err;
        const int ok = rba_parse_onguard_card(dev, text, reader == 1, err);
        if (!ok && err.empty())
            std::abort();
        if (ok && !text.empty() && K_hash_dict_count(dev->result_dict) <= ((data[1] & 8) ? 1u : 0u))
            std::abort(); // a read that succeeded stored nothing
        break;
    }
    case 3: {
        std::string tlv, err;
        unsigned cvm = 0;
        const KD_result_t code = rba_tlv_parse(dev, text, tlv, &cvm, err);
        if (code != KD_RESULT_SUCCESS && err.empty())
            std::abort();
        if (code == KD_RESULT_SUCCESS && !err.empty())
            std::abort();
        if (!tlv.empty()) {
            K_hash_dict_t *tags = K_tlv_parse_tlv(tlv.c_str(), nullptr, 0);
            if (!tags)
                std::abort();
            K_hash_dict_destroy(tags);
        }
        break;
    }
    case 4: {
        std::string list, err;
        const bool ok = rba_tlv_request_build(text.c_str(), "*8A|91|71|72", list, err);
        if (ok && (list.empty() || list.back() == RBA_FS || list[0] != 'T'))
            std::abort();
        if (!ok && err.empty())
            std::abort();
        break;
    }
    default: {
        for (const bool incoming : {true, false}) {
            const std::string shown = rba_msg_log_text(text, incoming);
            for (const char c : shown)
                if (static_cast<unsigned char>(c) < 0x20)
                    std::abort();
        }
        break;
    }
    }
    return 0;
}
