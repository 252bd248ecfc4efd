// The constant EMV tag table and its lookup (inside ktlv only).
#ifndef KTLV_TAG_TABLE_H
#define KTLV_TAG_TABLE_H

#include <cstddef>
#include <cstdint>

#include "ktlv.h"

namespace ktlv {

struct TagRow {
    uint32_t tag;       // tag bytes read big-endian: 0x9F02 for 9F02
    K_tlv_type_t type;  // value format
    uint64_t min;       // minimum value length in bytes, 0: none
    uint64_t max;       // maximum value length in bytes, 0: none
    const char *name;   // name of the data element
};

// The row of a tag number, or nullptr.
const TagRow *tag_table_find(uint32_t tag);
// Every row, sorted by tag; *count gets their number.
const TagRow *tag_table_rows(std::size_t *count);

}  // namespace ktlv

#endif
