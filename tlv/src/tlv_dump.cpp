// A readable dump of a tag dictionary for logs: one line per tag with its
// name and its value formatted by type, card data masked.
#include <cstring>

#include "kstd/buf.h"
#include "kstd/common.h"
#include "kstd/containers.h"
#include "masked_tags.h"
#include "tlv_internal.h"

namespace ktlv {
namespace {

// Values are shown as a formatted read into a buffer of this size gives them.
constexpr std::size_t kDumpValueSize = 256;

// Masks a shown value in place. For account numbers the leading run of
// digits keeps its first six and last four (all hidden when it is too short
// for that to hide anything); whatever follows it, the rest of a track, is
// hidden.
void mask_value(Mask mask, char *text) {
    std::size_t len = std::strlen(text);
    if (mask == Mask::all) {
        std::memset(text, '*', len);
        return;
    }
    std::size_t run = 0;
    while (run < len && is_digit(text[run])) ++run;
    if (run > 10) {
        std::memset(text + 6, '*', run - 10);
    } else {
        std::memset(text, '*', run);
    }
    for (std::size_t i = run; i < len; ++i)
        if (text[i] != '=') text[i] = '*';
}

// A template (a constructed tag: bit 0x20 of its first byte set) holds
// further tags in its value; a READ RECORD template 70 or a contactless 77
// carries the card number and track 2 that way. Whether such a value may
// hold card data: it does not read as TLV, or it holds a masked tag, also in
// a template nested in it (nested deeper than chip data ever is: masked).
bool is_template(const char *key) { return (nibble(key[0]) & 0x2) != 0; }

bool template_has_card_data(const char *value, int depth) {
    if (depth > 8) return true;
    K_hash_dict_t *inner = K_tlv_parse_tlv(value, nullptr, 0);
    if (!inner) return true;
    bool card = false;
    std::size_t pos = 0;
    const char *key, *inner_value;
    while (!card && K_hash_dict_next(inner, &pos, &key, &inner_value)) {
        char kbuf[kKeySize];
        uint32_t number;
        card = !tag_key(key, &number, kbuf) || mask_of(number) != Mask::none ||
               (is_template(kbuf) && template_has_card_data(inner_value, depth + 1));
    }
    K_hash_dict_destroy(inner);
    return card;
}

}  // namespace
}  // namespace ktlv

using namespace ktlv;

extern "C" {

KTLV_API char *K_tlv_dump_tags(const K_hash_dict_t *dict) {
    std::size_t count = dict ? K_hash_dict_count(dict) : 0;
    K_buf_t *out = K_buf_create(64 + 96 * count);
    if (!out) return nullptr;
    int rc = K_buf_add_printf(out, "(%zu TLV tag%s):", count, count == 1 ? "" : "s");
    std::size_t pos = 0;
    const char *key, *value;
    while (rc == K_OK && dict && K_hash_dict_next(dict, &pos, &key, &value)) {
        const TagRow *row = row_of_text(key);
        char shown[kDumpValueSize];
        K_tlv_type_t type = row ? row->type : K_TLV_TYPE_BINARY;
        if (!format_value(type, value, shown, sizeof shown)) format_value(K_TLV_TYPE_BINARY, value, shown, sizeof shown);
        char kbuf[kKeySize];
        uint32_t number;
        if (tag_key(key, &number, kbuf)) {
            Mask mask = mask_of(number);
            if (mask == Mask::none && is_template(kbuf) && template_has_card_data(value, 0)) mask = Mask::all;
            if (mask != Mask::none) mask_value(mask, shown);
        }
        rc = K_buf_add_printf(out, "\n    %-6s- %-58s - %s", key, row ? row->name : "UNKNOWN TAG", shown);
    }
    char *text = rc == K_OK ? K_buf_detach(out, nullptr) : nullptr;
    K_buf_destroy(out);
    return text;
}

}  // extern "C"
