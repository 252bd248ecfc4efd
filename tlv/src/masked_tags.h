// Tags whose values are card data and are masked in dumps (inside ktlv only).
#ifndef KTLV_MASKED_TAGS_H
#define KTLV_MASKED_TAGS_H

#include <cstdint>

namespace ktlv {

enum class Mask {
    none,
    pan,  // keep the first six and last four digits of the account number, hide the rest
    all,  // hide every character
};

// How the value of a tag is masked in a dump.
Mask mask_of(uint32_t tag);

}  // namespace ktlv

#endif
