/* Swipe capture: recognises what a card reader attached as a keyboard typed
 * into the entry dialog and turns it into entry-data keys. Four forms are
 * known, tried in this order:
 *   - a CardShield keyboard-wedge text ("%B..." or ";..." masked track, then
 *     "|"-separated hexadecimal fields): "e_trackdata" and "e_id";
 *   - an encrypted reader frame in hexadecimal text ("02", a 16-bit length,
 *     a kind byte): kinds 80/00 carry tracks ("e_trackdata" and "e_id", or the
 *     masked tracks as "trackdata"), kind 85 carries card details keyed on the
 *     reader ("e_datafield", "e_datafieldfmt", "e_id", "expdate", "street",
 *     "zip");
 *   - a Voltage keyboard-wedge text ("<E" and seven digits, "|"-separated
 *     base64 fields, ">"): "e_trackdata" and "e_id";
 *   - anything else: the whole text as "trackdata".
 * Nothing is decrypted: encrypted data and key identifiers pass on as text.
 *
 * Texts are bytes (Latin-1, one byte a character). No Qt here, so the
 * parsers can be table-tested and fuzzed on their own. Every intermediate
 * copy of card data is wiped before its memory is released. */
#ifndef PRAVINE_SWIPE_CAPTURE_H
#define PRAVINE_SWIPE_CAPTURE_H

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kstd/containers.h"

/* Longest text the parsers look at. A real swipe is well under 2 KiB (three
 * tracks, their encrypted forms, hashes and a key identifier); anything
 * longer is not a card read and never reaches a pattern. */
constexpr size_t SWIPE_TEXT_MAX = 4096;

/* Which form a text was recognised as. */
enum swipe_form {
    SWIPE_TOO_LONG = 0,  /* longer than SWIPE_TEXT_MAX: nothing stored       */
    SWIPE_PLAIN = 1,     /* stored whole as "trackdata"                       */
    SWIPE_CARDSHIELD = 2,
    SWIPE_READER_FRAME = 3,
    SWIPE_VOLTAGE = 4,
};

/* Keys and values a parser produced, in the order stored. The values are
 * wiped when the list is destroyed or cleared. */
class swipe_fields {
public:
    swipe_fields() { items_.reserve(8); } // no reallocation leaves copies behind
    swipe_fields(const swipe_fields &) = delete;
    swipe_fields &operator=(const swipe_fields &) = delete;
    ~swipe_fields() { clear(); }

    void add(const char *key, std::string_view value)
    {
        items_.emplace_back();
        items_.back().first = key;
        items_.back().second.assign(value.data(), value.size());
    }
    void clear();
    const std::vector<std::pair<const char *, std::string>> &items() const { return items_; }

private:
    std::vector<std::pair<const char *, std::string>> items_;
};

/* Overwrites the text's bytes, then empties it. */
void swipe_wipe(std::string &text);

/* n rounded up to a multiple of 8: the length of encrypted data of n bytes. */
constexpr unsigned swipe_round_up8(unsigned n) { return (n + 7u) & ~7u; }

/* Removes one "|" from the end, then one from the start ("|" becomes ""). */
std::string swipe_trim_bars(std::string text);

/* Each parser answers true and fills out (which it clears first) when the
 * whole text is of its form; false leaves out empty. */
bool swipe_parse_cardshield(std::string_view text, swipe_fields &out);
bool swipe_parse_reader_frame(std::string_view text, swipe_fields &out);
bool swipe_parse_voltage(std::string_view text, swipe_fields &out);

/* Recognises the text (line breaks already removed) and inserts its keys into
 * out. Texts longer than SWIPE_TEXT_MAX store nothing (SWIPE_TOO_LONG). */
swipe_form swipe_classify(std::string_view text, K_hash_dict_t *out);

#endif
