// Card data that must never reach a log in clear (PCI DSS 3.3, 3.4): the
// account number and track data, which a dump shows only truncated, and
// names, discretionary track data and PIN data, which it hides entirely.
#include "masked_tags.h"

#include <cstddef>

namespace ktlv {
namespace {

struct MaskedTag {
    uint32_t tag;
    Mask mask;
};

// clang-format off
constexpr MaskedTag kMaskedTags[] = {
    {0x56,   Mask::all},  // Track 1 Data
    {0x57,   Mask::pan},  // Track 2 Equivalent Data
    {0x5A,   Mask::pan},  // Application Primary Account Number (PAN)
    {0x5F20, Mask::all},  // Cardholder Name
    {0x99,   Mask::all},  // Transaction PIN Data
    {0x9F0B, Mask::all},  // Cardholder Name Extended
    {0x9F1F, Mask::all},  // Track 1 Discretionary Data
    {0x9F20, Mask::all},  // Track 2 Discretionary Data
    {0x9F6B, Mask::pan},  // Track 2 Data (contactless)
};
// clang-format on

}  // namespace

Mask mask_of(uint32_t tag) {
    for (const MaskedTag &m : kMaskedTags)
        if (m.tag == tag) return m.mask;
    return Mask::none;
}

}  // namespace ktlv
