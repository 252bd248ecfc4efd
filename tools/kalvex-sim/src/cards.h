// What the simulator learns from the card data of a request: the card number
// (from chip data, track data or a keyed or masked account), the card type
// its prefix gives, the entry method and the chip's EMV tags.
#ifndef KALVEX_SIM_CARDS_H
#define KALVEX_SIM_CARDS_H

#include <map>
#include <string>
#include <string_view>

#include "text.h"

namespace ksim {

// One row of the card-prefix table (card_table.cpp).
struct BinRow {
    const char *prefix;    // leading digits of the card number
    const char *cardtype;  // the payment server's card type name
    bool mac_required;     // transactions of this card must be MACed (Interac)
    const char *language;  // language the card asks for, "" when none
};

// The row whose prefix is the longest one that begins pan, or nullptr.
// Masked digits ('*', 'X') end the usable prefix.
const BinRow *bin_lookup(std::string_view pan);

// Walks EMV BER-TLV data given as hexadecimal text (EMV Book 3, Annex B) and
// collects every primitive tag, also inside constructed templates, as
// upper-case hex tag -> upper-case hex value; of a repeated tag the first
// counts. Returns false (with what was collected so far) for text that is not
// hexadecimal, a tag or length running past the end, or nesting deeper than
// 8 templates.
bool tlv_scan(std::string_view hex_text, std::map<std::string, std::string> *tags);

struct CardFacts {
    bool present = false;        // the request carries card data of any kind
    bool encrypted_only = false; // only encrypted data: the card number is assumed (see README)
    bool track_bad = false;      // clear track data that does not parse
    std::string pan;             // card number, possibly masked
    std::string last4;           // its last four digits, "" when unknown
    std::string cardholder;      // name from track 1
    std::string service_code;    // from track data
    std::string entry_mode;      // "chip", "contactless", "swiped", "keyed" or ""
    bool chip = false;           // chip data present
    std::map<std::string, std::string> icc; // EMV tags of the chip data
};

// Card facts of a request's keys (icc, trackdata, e_trackdata, account,
// e_account, e_datafieldmasked, rfid).
CardFacts card_facts(const KvList &keys);

// The card number masked for receipts: 'X' over all but the last four.
std::string mask_pan(std::string_view pan);

}  // namespace ksim

#endif
