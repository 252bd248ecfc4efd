// The Spectrum Pro reader's scenario file (format in tools/kdsim/README.md).
#include "../scenario_json.h"
#include "kdsim/spectrum.h"

namespace kdsim::spectrum {

namespace {

using namespace scenario_json;

// Normalises hex text: the reader parses it to bytes and these are written back as two uppercase
// digits each, so the byte 3F becomes the characters '3' and 'F'. The result has an even length,
// and a field that passed here can be compared as plain text. When r.hex fails, out is left
// untouched.
bool hex_text(scenario_json::Reader &r, const K_json_t *v, const std::string &w, std::string &out)
{
    Bytes b;
    if (!r.hex(v, w, b))
        return false;
    static const char digits[] = "0123456789ABCDEF";
    out.clear();
    // The high four bits come first, then the low four: for 0xA7, c >> 4 is 10 and gives 'A', and
    // c & 15 is 7 and gives '7'. Because c is unsigned, both indexes stay within 0 to 15.
    for (uint8_t c : b) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return true;
}

// Fills sc from the root object, one member at a time. A name has to stand in two places, the list
// given to members and a branch of the lambda. Fields are written as their members are read, so
// after a false return sc may be partly filled. Some branches store first and check the value
// afterwards.
bool read(scenario_json::Reader &r, const K_json_t *root, Scenario &sc)
{
    return members(
        r, root, "",
        {"serial", "firmware", "application", "model", "kernel", "load_id", "pinpad", "pinpad_firmware",
         "pinpad_model", "pinpad_serial", "pinpad_log_full", "keys", "key_delay_ms", "pin", "pin_ksn", "pin_block",
         "pair", "card_in", "reboot_down_ms", "faults", "cards", "input", "chip", "card_in_polls", "start_lcd", "continue_lcd", "start_silent", "pinpad_log_stuck",
         "keys_at_status", "card_inserted_only", "start_swipe", "terminal_field"},
        [&](const std::string &name, const K_json_t *v, const std::string &w) {
            if (name == "serial")
                return r.text(v, w, sc.serial);
            if (name == "firmware")
                return r.text(v, w, sc.firmware);
            if (name == "application")
                return r.text(v, w, sc.application);
            if (name == "model")
                return r.text(v, w, sc.model);
            if (name == "kernel")
                return r.text(v, w, sc.kernel);
            if (name == "load_id")
                return hex_text(r, v, w, sc.load_id);
            if (name == "pinpad")
                return r.one_of(v, w, {"none", "unpaired", "paired"}, sc.pinpad);
            if (name == "pinpad_firmware")
                return r.text(v, w, sc.pinpad_firmware);
            if (name == "pinpad_model")
                return r.text(v, w, sc.pinpad_model);
            if (name == "pinpad_serial")
                return r.text(v, w, sc.pinpad_serial);
            if (name == "pinpad_log_full")
                return r.flag(v, w, sc.pinpad_log_full);
            if (name == "keys") {
                if (!r.array(v, w))
                    return false;
                // K_json_at doubles as the end test: the loop stops at the first index for which
                // it gives null. The item's path comes from at(w, i), so an error can point at the
                // one bad entry rather than at the whole list.
                for (size_t i = 0; K_json_at(v, i); ++i) {
                    std::string k;
                    if (!r.one_of(K_json_at(v, i), at(w, i),
                                  {"F1", "F2", "F3", "Cancel", "Clear", "Enter", "*", "#", "?", "timeout"}, k))
                        return false;
                    // Keys are appended in file order, and the same name may appear more than
                    // once. Only a name from the fixed set gets this far, so code that uses
                    // sc.keys can compare against those spellings exactly.
                    sc.keys.push_back(k);
                }
                return true;
            }
            if (name == "key_delay_ms")
                return r.ms(v, w, sc.key_delay);
            if (name == "pin")
                return r.one_of(v, w, {"enter", "cancel", "mode2", "none"}, sc.pin);
            if (name == "pin_ksn")
                return hex_text(r, v, w, sc.pin_ksn);
            if (name == "pin_block")
                return hex_text(r, v, w, sc.pin_block);
            if (name == "pair") {
                // The text is stored before it is checked, as the checks below work on sc.pair
                // itself. A value that fails them is still in sc when false is returned.
                if (!r.text(v, w, sc.pair))
                    return false;
                // "ack" has to be let through first, because it has three characters and would
                // fail the length test below.
                if (sc.pair == "ack")
                    return true;
                // Both conditions are needed: "12G4" has the right length but a wrong character,
                // and "123" has good characters but a wrong length. Either case of letter is
                // accepted and kept as written, unlike the fields that go through hex_text, so
                // "0a1f" stays lowercase.
                if (sc.pair.size() != 4 || sc.pair.find_first_not_of("0123456789ABCDEFabcdef") != std::string::npos)
                    return r.fail(w, "must be \"ack\" or a NAK status of four hex digits");
                return true;
            }
            if (name == "faults") {
                if (!r.array(v, w))
                    return false;
                for (size_t i = 0; K_json_at(v, i); ++i) {
                    // A fresh Fault for each entry means that a member left out of the JSON keeps
                    // the default of the struct and does not inherit the value of the entry before
                    // it.
                    Scenario::Fault f;
                    const std::string fw = at(w, i);
                    const bool ok = members(r, K_json_at(v, i), fw, {"match", "action", "status", "times", "after"},
                                            [&](const std::string &n, const K_json_t *fv, const std::string &fp) {
                                                if (n == "match")
                                                    return hex_text(r, fv, fp, f.match);
                                                if (n == "action")
                                                    return r.one_of(fv, fp, {"ignore", "nak", "header", "drop", "late", "busy"},
                                                                    f.action);
                                                // The three numeric members share x as a wide
                                                // intermediate. Each is range checked as an int64_t
                                                // before it is narrowed, so the casts below cannot
                                                // lose bits.
                                                int64_t x = 0;
                                                if (n == "status") {
                                                    // The upper bound is the largest uint16_t, which is
                                                    // what makes the cast to that type exact.
                                                    if (!r.number(fv, fp, 0, 0xFFFF, x))
                                                        return false;
                                                    f.status = static_cast<uint16_t>(x);
                                                    return true;
                                                }
                                                if (n == "after") {
                                                    if (!r.number(fv, fp, 0, 1000000, x))
                                                        return false;
                                                    f.after = static_cast<int>(x);
                                                    return true;
                                                }
                                                // "times" is the one name of the list without a test
                                                // of its own, so it is handled here by elimination.
                                                // A new fault member needs its branch above this
                                                // line, or its value would be stored as times. This
                                                // is also the only one of the three numbers that may
                                                // be negative, down to -1.
                                                if (!r.number(fv, fp, -1, 1000000, x))
                                                    return false;
                                                f.times = static_cast<int>(x);
                                                return true;
                                            });
                    if (!ok)
                        return false;
                    // The fault is added only after all its members were read, so the list holds
                    // no half-read entry. File order is kept.
                    sc.faults.push_back(f);
                }
                return true;
            }
            if (name == "cards") {
                if (!r.array(v, w))
                    return false;
                for (size_t i = 0; K_json_at(v, i); ++i) {
                    // As with faults, each card starts from the defaults of the struct, so a card
                    // without "track1" does not carry over the track of the previous one.
                    Scenario::Card c;
                    const bool ok = members(r, K_json_at(v, i), at(w, i),
                                            {"track1", "track2", "ksn", "serial", "encryption"},
                                            [&](const std::string &n, const K_json_t *cv, const std::string &cp) {
                                                if (n == "encryption")
                                                    return r.one_of(cv, cp, {"CardShield", "AES", "TransArmor"}, c.encryption);
                                                if (n == "track1")
                                                    return r.text(cv, cp, c.track1);
                                                if (n == "track2")
                                                    return r.text(cv, cp, c.track2);
                                                if (n == "serial")
                                                    return r.text(cv, cp, c.serial);
                                                // "ksn" is what remains of the five listed names. A
                                                // new card member must be tested before this line,
                                                // or its value would be read as hex into ksn.
                                                return hex_text(r, cv, cp, c.ksn);
                                            });
                    if (!ok)
                        return false;
                    sc.cards.push_back(c);
                }
                return true;
            }
            if (name == "input") {
                if (!r.text(v, w, sc.input))
                    return false;
                // An empty string passes both tests, so the rule is zero to 16 digits. Signs,
                // spaces and decimal points are refused, as only the ten digits are in the set.
                if (sc.input.find_first_not_of("0123456789") != std::string::npos || sc.input.size() > 16)
                    return r.fail(w, "must be up to 16 digits");
                return true;
            }
            if (name == "card_in_polls") {
                // Read wide and bounded to a million first, so the cast to int below is exact.
                int64_t n = 0;
                if (!r.number(v, w, 0, 1000000, n))
                    return false;
                sc.card_in_polls = static_cast<int>(n);
                return true;
            }
            if (name == "chip")
                return r.flag(v, w, sc.chip);
            if (name == "start_silent")
                return r.flag(v, w, sc.start_silent);
            if (name == "pinpad_log_stuck")
                return r.flag(v, w, sc.pinpad_log_stuck);
            if (name == "keys_at_status")
                return r.flag(v, w, sc.keys_at_status);
            if (name == "card_inserted_only")
                return r.flag(v, w, sc.card_inserted_only);
            if (name == "start_swipe")
                return r.flag(v, w, sc.start_swipe);
            if (name == "terminal_field") {
                // hex_text is used for its normal form, so the length test that follows counts
                // characters, two for each byte.
                if (!hex_text(r, v, w, sc.terminal_field))
                    return false;
                // Four characters are two bytes: "9f01" is stored as "9F01" and passes, while "9F"
                // has two characters and fails. An empty value fails as well.
                if (sc.terminal_field.size() == 4)
                    return true;
                return r.fail(w, "two bytes of hex");
            }
            if (name == "start_lcd" || name == "continue_lcd") {
                // Both lists follow the same rules, so the name only picks the vector that is
                // filled. The reference avoids a second copy of the item reader, which must then
                // stay right for both.
                std::vector<int> &codes = name == "start_lcd" ? sc.start_lcd : sc.continue_lcd;
                return read_list(r, v, w, codes, [](scenario_json::Reader &rr, const K_json_t *item, const std::string &p, int &c) {
                    int64_t n = 0;
                    // Codes are limited to 16 bits, 0 to 65535, though they are kept as int.
                    if (!rr.number(item, p, 0, 0xFFFF, n))
                        return false;
                    c = static_cast<int>(n);
                    return true;
                });
            }
            if (name == "card_in")
                return r.flag(v, w, sc.card_in);
            if (name == "reboot_down_ms")
                return r.ms(v, w, sc.reboot_down);
            // Reached by a name that has no branch above. A key added to the list but not to this
            // chain ends here as unknown instead of being silently ignored.
            return r.fail(w, "unknown key");
        });
}

}  // namespace

// Text and file go through the same read function, so a rule added there holds for both ways of
// loading a scenario.
std::optional<Scenario> parse_scenario(std::string_view json, std::string *err)
{
    return scenario_json::parse_json<Scenario>(json, "", err, read);
}

std::optional<Scenario> load_scenario(const std::string &path, std::string *err)
{
    return scenario_json::load_json<Scenario>(path, err, read);
}

}  // namespace kdsim::spectrum
