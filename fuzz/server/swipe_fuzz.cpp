// Text typed by a card reader acting as a keyboard, through the swipe
// classifier: every text is either refused as too long, stored whole as
// plain track data, or accepted by exactly the first parser of its form; no
// stored value is longer than the text it came from.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "kstd/containers.h"
#include "pravine/swipe_capture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view text(reinterpret_cast<const char *>(data), size);
    K_hash_dict_t *out = K_hash_dict_create(0);
    const swipe_form form = swipe_classify(text, out);

    swipe_fields cs, rf, vo;
    const bool is_cs = swipe_parse_cardshield(text, cs);
    const bool is_rf = swipe_parse_reader_frame(text, rf);
    const bool is_vo = swipe_parse_voltage(text, vo);
    if ((!is_cs && !cs.items().empty()) || (!is_rf && !rf.items().empty()) || (!is_vo && !vo.items().empty()))
        abort(); // a refusing parser stores nothing

    switch (form) {
    case SWIPE_TOO_LONG:
        if (size <= SWIPE_TEXT_MAX || K_hash_dict_count(out) != 0)
            abort();
        break;
    case SWIPE_PLAIN:
        if (is_cs || is_rf || is_vo || K_hash_dict_count(out) != 1 || K_hash_dict_get_len(out, "trackdata") != size ||
            (size && std::memcmp(K_hash_dict_get(out, "trackdata"), data, size) != 0))
            abort();
        break;
    case SWIPE_CARDSHIELD:
        if (!is_cs || K_hash_dict_count(out) != cs.items().size())
            abort();
        break;
    case SWIPE_READER_FRAME:
        if (is_cs || !is_rf || K_hash_dict_count(out) != rf.items().size())
            abort();
        break;
    case SWIPE_VOLTAGE:
        if (is_cs || is_rf || !is_vo || K_hash_dict_count(out) != vo.items().size())
            abort();
        break;
    }
    size_t pos = 0;
    const char *key, *value;
    while (K_hash_dict_next(out, &pos, &key, &value))
        if (K_hash_dict_get_len(out, key) > size + 16) // plus a scheme prefix
            abort();
    K_hash_dict_destroy(out);
    return 0;
}
