// How kdtool shows a value of a result dictionary unless --show-card-data
// asks for card data in clear: the card number, track data, PIN block, key
// serial number, CVV and the like are masked, the rest is shown as it is.
#ifndef KDTOOL_CARD_MASK_H
#define KDTOOL_CARD_MASK_H

#include <string>

namespace kdtool {

// The value under key as printed by default:
// - chip data (a key with "icc" in its name, TLV as hexadecimal text): the
//   card number in 5A, the track data in 57 and 9F6B keep their last four
//   digits and the separator D; the tracks' other data, 56, the cardholder
//   name (5F20, 9F0B), the expiry date (5F24), PIN data (99) and the
//   discretionary data (9F1F, 9F20) are hidden; templates are opened; chip
//   data that does not read as TLV is hidden whole;
// - card data by key name (account, trackdata, e_trackdata, pin, ksn, cv,
//   expdate, e_id, ...): hidden whole;
// - any other value: a run of 12 to 19 digits (blanks and dashes inside it
//   count with it) that passes the Luhn check keeps its last four digits.
// Hidden characters become '*'; a value hidden whole becomes "<redacted>".
std::string mask_result_value(const std::string &key, const std::string &value);

}  // namespace kdtool

#endif
