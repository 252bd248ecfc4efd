// Card-number prefixes and the card types the simulator gives them. The
// longest matching prefix wins; a number that matches none is of type
// UNKNOWN. Test numbers: 4111111111111111 VISA, 4000056655665556 VISADEBIT,
// 5555555555554444 MC, 5200828282828210 MCDEBIT, 378282246310005 AMEX,
// 6011111111111117 DISC, 5077000000000006 EBT, 6277000000000004 GIFT,
// 6390000000000003 OTHERDEBIT, 5892000000000008 INTERAC.
#include "cards.h"

#include <iterator>

namespace ksim {

namespace {

const BinRow bin_table[] = {
    // prefix   card type     MAC    language
    {"4",       "VISA",       false, ""},
    {"400005",  "VISADEBIT",  false, ""},
    {"22",      "MC",         false, ""},
    {"23",      "MC",         false, ""},
    {"24",      "MC",         false, ""},
    {"25",      "MC",         false, ""},
    {"26",      "MC",         false, ""},
    {"27",      "MC",         false, ""},
    {"51",      "MC",         false, ""},
    {"52",      "MC",         false, ""},
    {"53",      "MC",         false, ""},
    {"54",      "MC",         false, ""},
    {"55",      "MC",         false, ""},
    {"520082",  "MCDEBIT",    false, ""},
    {"34",      "AMEX",       false, ""},
    {"37",      "AMEX",       false, ""},
    {"6011",    "DISC",       false, ""},
    {"644",     "DISC",       false, ""},
    {"645",     "DISC",       false, ""},
    {"646",     "DISC",       false, ""},
    {"647",     "DISC",       false, ""},
    {"648",     "DISC",       false, ""},
    {"649",     "DISC",       false, ""},
    {"65",      "DISC",       false, ""},
    {"36",      "DINERS",     false, ""},
    {"35",      "JCB",        false, ""},
    {"5077",    "EBT",        false, ""},
    {"6008",    "EBT",        false, ""},
    {"6277",    "GIFT",       false, ""},
    {"6390",    "OTHERDEBIT", false, ""},
    {"5892",    "INTERAC",    true,  "en"},
};

}  // namespace

const BinRow *bin_lookup(std::string_view pan)
{
    size_t digits = 0;
    while (digits < pan.size() && pan[digits] >= '0' && pan[digits] <= '9')
        digits++;
    const BinRow *best = nullptr;
    size_t best_len = 0;
    for (const BinRow &row : bin_table) {
        std::string_view prefix(row.prefix);
        if (prefix.size() <= digits && pan.substr(0, prefix.size()) == prefix && prefix.size() > best_len) {
            best = &row;
            best_len = prefix.size();
        }
    }
    return best;
}

}  // namespace ksim
