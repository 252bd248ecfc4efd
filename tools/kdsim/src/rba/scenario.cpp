// The RBA terminal's scenario file: JSON read with kstd's reader into a
// Scenario. Unknown keys and wrong types are refused with the path of the
// value ("cards[1].emv.cvm: ..."); a "comment" key is allowed anywhere.
// Strings that carry message bytes take every character as one byte
// (U+0000 to U+00FF).
#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "rba_internal.h"
#include "scenario_json.h"

namespace kdsim::rba {

namespace {

using namespace scenario_json;

// Accepts one to nine ASCII digits and nothing else: empty text, a sign, a space or a tenth digit
// gives false. The limit of nine keeps the largest value at 999999999, which fits a 32-bit int, so
// std::stoi on text that passed cannot throw. Leading zeros pass.
bool is_number_text(const std::string &s)
{
    return !s.empty() && s.size() <= 9 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// --------------------------------------------------------------- sections

bool read_unit(Reader &r, const K_json_t *v, const std::string &w, UnitData &u)
{
    // The name list and the tests in the callback have to agree. The callback's last statement has
    // no test of its own and takes the one listed name left over, here "fields". A key added to
    // the list but not tested would be read as "fields". The other section readers below are built
    // the same way.
    return members(r, v, w, {"manufacturer", "model", "serial", "app_version", "kernel", "fields", "stored_serial"},
                   [&](const std::string &n, const K_json_t *m, const std::string &p) {
                       if (n == "manufacturer") return r.text(m, p, u.manufacturer);
                       if (n == "model") return r.text(m, p, u.model);
                       if (n == "serial") return r.text(m, p, u.serial);
                       if (n == "app_version") return r.text(m, p, u.app_version);
                       if (n == "kernel") return r.text(m, p, u.kernel);
                       if (n == "stored_serial") return r.text(m, p, u.stored_serial);
                       // The names inside "fields" are data, so the fixed list is empty and the
                       // callback judges each name itself.
                       return members(r, m, p, {}, [&](const std::string &index, const K_json_t *fv, const std::string &fp) {
                           // The digit test must come first, because std::stoi throws on text that
                           // does not begin with a number. "63" is the last index taken and "64"
                           // is refused. The index is stored as a number, so "7" and "07" mean the
                           // same field.
                           if (!is_number_text(index) || std::stoi(index) > 63)
                               return r.fail(fp, "a field index must be a number from 0 to 63");
                           return r.text(fv, fp, u.fields[std::stoi(index)]);
                       });
                   });
}

bool read_settings(Reader &r, const K_json_t *v, const std::string &w, Settings &s)
{
    return members(r, v, w,
                   {"resend_ms", "max_resends", "reply_delay_ms", "kernel_delay_ms", "removal_delay_ms",
                    "reboot_drop_ms", "reboot_down_ms", "reconnect_ms", "config_separator", "status",
                    "printer_status", "swap_on_reconnect", "card_out_first", "save_dir"},
                   [&](const std::string &n, const K_json_t *m, const std::string &p) {
                       if (n == "resend_ms") return r.ms(m, p, s.resend, 1);
                       if (n == "max_resends") return read_count(r, m, p, 0, 100, s.max_resends);
                       if (n == "reply_delay_ms") return r.ms(m, p, s.reply_delay);
                       if (n == "kernel_delay_ms") return r.ms(m, p, s.kernel_delay);
                       if (n == "removal_delay_ms") return r.ms(m, p, s.removal_delay, -1);
                       if (n == "reboot_drop_ms") return r.ms(m, p, s.reboot_drop);
                       if (n == "reboot_down_ms") return r.ms(m, p, s.reboot_down);
                       if (n == "reconnect_ms") return r.ms(m, p, s.reconnect);
                       if (n == "status") return r.text(m, p, s.status);
                       if (n == "printer_status") return r.text(m, p, s.printer_status);
                       if (n == "swap_on_reconnect") return r.flag(m, p, s.swap_on_reconnect);
                       if (n == "card_out_first") return r.flag(m, p, s.card_out_first);
                       if (n == "save_dir") return r.text(m, p, s.save_dir);
                       // Only "config_separator" gets this far.
                       std::string t;
                       const bool ok = r.one_of(m, p, {"FS", "GS"}, t);
                       // This assignment also runs when one_of has refused the value. That does no
                       // harm, because the false in ok is returned and the section counts as
                       // failed whatever was stored.
                       s.config_separator = t == "GS" ? ConfigSeparator::gs : ConfigSeparator::fs;
                       return ok;
                   });
}

bool read_emv(Reader &r, const K_json_t *v, const std::string &w, Emv &e)
{
    return members(r, v, w,
                   {"aid", "label", "decision", "card_decision", "cvm", "language", "account_type", "tags",
                    "track2_fields", "auth_fields", "result_fields"},
                   [&](const std::string &n, const K_json_t *m, const std::string &p) {
                       if (n == "aid") return r.text(m, p, e.aid);
                       if (n == "label") return r.text(m, p, e.label);
                       // The choices here and in the next two lines are stored as the words
                       // themselves, not as an enum, so code that compares them must use the same
                       // spelling. The two decisions do not share all their words: "online"
                       // belongs to this one and "host" to card_decision.
                       if (n == "decision") return r.one_of(m, p, {"online", "approve", "decline"}, e.decision);
                       if (n == "card_decision") return r.one_of(m, p, {"host", "approve", "decline"}, e.card_decision);
                       if (n == "cvm") return r.one_of(m, p, {"none", "signature", "offline_pin", "online_pin"}, e.cvm);
                       if (n == "language") return r.text(m, p, e.language);
                       if (n == "account_type") return r.text(m, p, e.account_type);
                       if (n == "track2_fields") return read_texts(r, m, p, e.track2_fields);
                       if (n == "auth_fields") return read_texts(r, m, p, e.auth_fields);
                       if (n == "result_fields") return read_texts(r, m, p, e.result_fields);
                       // What remains is "tags", an object whose names are the tags themselves, so
                       // no name is refused here.
                       return members(r, m, p, {}, [&](const std::string &tag, const K_json_t *tv, const std::string &tp) {
                           Bytes b;
                           // The value is decoded before the map is touched, so a value that is
                           // not hex is refused without leaving an entry behind.
                           if (!r.hex(tv, tp, b))
                               return false;
                           // The tag is stored in upper case and the value is written anew from
                           // its bytes, so the spelling used in the scenario does not reach the
                           // map. "9f02" and "9F02" are one entry, and the one read later replaces
                           // the other.
                           e.tags[upper(tag)] = hex_of(text_of(b));
                           return true;
                       });
                   });
}

bool read_card(Reader &r, const K_json_t *v, const std::string &w, Card &c)
{
    return members(r, v, w,
                   {"kind", "pan", "expiry", "name", "service_code", "track1", "track2", "status", "entry_mode",
                    "data", "delay_ms", "manual", "emv"},
                   [&](const std::string &n, const K_json_t *m, const std::string &p) {
                       std::string t;
                       if (n == "pan") return r.text(m, p, c.pan);
                       if (n == "expiry") return r.text(m, p, c.expiry);
                       if (n == "name") return r.text(m, p, c.name);
                       if (n == "service_code") return r.text(m, p, c.service_code);
                       if (n == "track1") return r.text(m, p, c.track1);
                       if (n == "track2") return r.text(m, p, c.track2);
                       if (n == "delay_ms") return r.ms(m, p, c.delay);
                       if (n == "manual") return r.flag(m, p, c.manual);
                       if (n == "emv") return read_emv(r, m, p, c.emv);
                       // Exactly one character is required, so an empty status is refused too.
                       // r.fail runs only when the text was read but has the wrong length, which
                       // keeps a wrong type from being reported as a wrong length.
                       if (n == "status")
                           return r.text(m, p, c.status) && (c.status.size() == 1 || r.fail(p, "must be one character"));
                       // Unlike status, this one may be empty; only two or more characters are
                       // refused.
                       if (n == "entry_mode")
                           return r.text(m, p, c.entry_mode) &&
                                  (c.entry_mode.size() <= 1 || r.fail(p, "must be one character"));
                       // The text goes through t, so c.data is assigned only after a successful
                       // read and keeps its initial state when the key is absent or refused.
                       if (n == "data") {
                           if (!r.text(m, p, t))
                               return false;
                           c.data = t;
                           return true;
                       }
                       // Only "kind" is left here. The words in this list and the chain below
                       // belong together: a word added only to the list would pass the check and
                       // then fall through to swipe, the chain's last case.
                       if (!r.one_of(m, p, {"swipe", "chip", "contactless_chip", "contactless_msd", "keyed", "cancel", "none"}, t))
                           return false;
                       c.kind = t == "chip"               ? Card::Kind::chip
                                : t == "contactless_chip" ? Card::Kind::contactless_chip
                                : t == "contactless_msd"  ? Card::Kind::contactless_msd
                                : t == "keyed"            ? Card::Kind::keyed
                                : t == "cancel"           ? Card::Kind::cancel
                                : t == "none"             ? Card::Kind::none
                                                          : Card::Kind::swipe;
                       return true;
                   });
}

bool read_input(Reader &r, const K_json_t *v, const std::string &w, Input &in)
{
    return members(r, v, w, {"prompt", "value", "status", "delay_ms", "times"},
                   [&](const std::string &n, const K_json_t *m, const std::string &p) {
                       // The prompt number may be -1 as well as 0 to 999999; anything outside that
                       // range is refused.
                       if (n == "prompt") return read_count(r, m, p, -1, 999999, in.prompt);
                       if (n == "value") return r.text(m, p, in.value);
                       if (n == "status") return r.one_of(m, p, {"0", "1"}, in.status);
                       if (n == "delay_ms") return r.ms(m, p, in.delay);
                       return read_times(r, m, p, in.times);
                   });
}

bool read_key(Reader &r, const K_json_t *v, const std::string &w, Key &key)
{
    return members(r, v, w, {"form", "key", "status", "delay_ms", "times"},
                   [&](const std::string &n, const K_json_t *m, const std::string &p) {
                       if (n == "form") return r.text(m, p, key.form);
                       if (n == "status") return r.text(m, p, key.status);
                       if (n == "delay_ms") return r.ms(m, p, key.delay);
                       if (n == "times") return read_times(r, m, p, key.times);
                       if (!r.text(m, p, key.key))
                           return false;
                       if (key.key == "ESC")
                           key.key = "\x1b";
                       return true;
                   });
}

bool read_pin(Reader &r, const K_json_t *v, const std::string &w, Pin &pin)
{
    return members(r, v, w, {"status", "block", "ksn", "delay_ms"},
                   [&](const std::string &n, const K_json_t *m, const std::string &p) {
                       if (n == "status") return r.text(m, p, pin.status);
                       if (n == "block") return r.text(m, p, pin.block);
                       if (n == "ksn") return r.text(m, p, pin.ksn);
                       // The three texts are dealt with above, so this reads "delay_ms".
                       return r.ms(m, p, pin.delay);
                   });
}

bool read_signature(Reader &r, const K_json_t *v, const std::string &w, Signature &s)
{
    // "points_hex", "points_file" and "sample" all fill the same s.points, so they are
    // alternatives and a signature should give just one of them.
    return members(r, v, w, {"status", "points_hex", "points_file", "sample", "block_size", "delay_ms"},
                   [&](const std::string &n, const K_json_t *m, const std::string &p) {
                       if (n == "status") return r.text(m, p, s.status);
                       if (n == "points_hex") return r.hex(m, p, s.points);
                       if (n == "points_file") return r.file(m, p, s.points);
                       // The lower bound of 1 means a block size read from a scenario is never
                       // zero.
                       if (n == "block_size") return read_count(r, m, p, 1, 65536, s.block_size);
                       if (n == "delay_ms") return r.ms(m, p, s.delay);
                       bool sample = false;
                       if (!r.flag(m, p, sample))
                           return false;
                       // "sample": false leaves s.points as it is and does not clear points given
                       // by another key.
                       if (sample)
                           s.points = sample_signature();
                       return true;
                   });
}

bool read_fault(Reader &r, const K_json_t *v, const std::string &w, Fault &f)
{
    // The action words this terminal passes to the shared fault reader. A further action of its
    // own needs a row here, and if it carries a message, a place in the check below as well.
    static const std::pair<const char *, Fault::Action> actions[] = {
        {"split", Fault::Action::split},
        {"nak_reply", Fault::Action::nak_reply},
        {"ack_with_reply", Fault::Action::ack_with_reply},
        {"noise", Fault::Action::noise},
        {"gs", Fault::Action::gs},
        {"send_after", Fault::Action::send_after},
        {"answer", Fault::Action::answer},
        {"remove_card", Fault::Action::remove_card},
        {"swap", Fault::Action::swap},
    };
    // With auto and braces this is a std::initializer_list<const char *>. Its array lives as long
    // as keys does, so it is still valid during the call below.
    const auto keys = {"match", "do", "times", "skip", "count", "ms", "chunk", "gap_ms", "message"};
    // The qualifier names the shared reader, which has the same name as this function but takes
    // the keys, the action table and a limit as well.
    if (!scenario_json::read_fault(r, v, w, f, keys, actions, 65536))
        return false;
    // This check has to wait until the whole object has been read, since "message" may come after
    // the action in the JSON. An empty message is refused like an absent one. The error carries
    // the path of the fault itself, as there may be no "message" value to point at.
    if ((f.action == Fault::Action::send_before || f.action == Fault::Action::send_after ||
         f.action == Fault::Action::answer) &&
        f.message.empty())
        return r.fail(w, "needs \"message\"");
    return true;
}

bool read_file_entry(Reader &r, const K_json_t *v, const std::string &w, File &f)
{
    const bool ok = members(r, v, w, {"name", "text", "hex", "path", "crc"},
                            [&](const std::string &n, const K_json_t *m, const std::string &p) {
                                std::string t;
                                if (n == "name") {
                                    if (!r.text(m, p, t))
                                        return false;
                                    // Names are stored in upper case, so "form.k3z" becomes
                                    // "FORM.K3Z", and code that looks in this list must compare
                                    // with the upper-case form.
                                    f.name = upper(t);
                                    return true;
                                }
                                // "text", "hex" and "path" are three ways to fill the same f.data,
                                // so an entry should use one of them.
                                if (n == "text") {
                                    if (!r.text(m, p, t))
                                        return false;
                                    f.data = bytes_of(t);
                                    return true;
                                }
                                if (n == "hex") return r.hex(m, p, f.data);
                                if (n == "path") return r.file(m, p, f.data);
                                // What is left is "crc". It is stored as given and not compared
                                // with the data here, so a scenario can state a value that differs
                                // from the real checksum.
                                Bytes b;
                                if (!r.hex(m, p, b))
                                    return false;
                                if (b.size() != 4)
                                    return r.fail(p, "must be 8 hex digits");
                                // The first byte is the highest: "1A2B3C4D" gives 0x1A2B3C4D. The
                                // casts matter because a byte is promoted to signed int before a
                                // shift, and 0x80 or more moved up by 24 bits would not fit there.
                                f.crc = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
                                return true;
                            });
    // The name is checked only after the members were read without error, so an earlier failure
    // keeps its own message. An empty name counts as missing.
    return ok && (!f.name.empty() || r.fail(w, "needs a \"name\""));
}

bool read_scenario(Reader &r, const K_json_t *root, Scenario &sc)
{
    return members(
        r, root, "",
        {"unit", "next_units", "settings", "config", "variables", "files", "cards", "swipes", "card_inserted", "inputs",
         "keys", "pin", "signature", "faults"},
        [&](const std::string &n, const K_json_t *m, const std::string &p) {
            if (n == "unit") return read_unit(r, m, p, sc.unit);
            if (n == "next_units") return read_list(r, m, p, sc.next_units, read_unit);
            if (n == "settings") return read_settings(r, m, p, sc.settings);
            if (n == "files") return read_list(r, m, p, sc.files, read_file_entry);
            if (n == "cards") return read_list(r, m, p, sc.cards, read_card);
            // Swipes are full card entries read by the same function as "cards", so every key and
            // check of a card holds for them too.
            if (n == "swipes") return read_list(r, m, p, sc.swipes, read_card);
            if (n == "card_inserted") return r.flag(m, p, sc.card_inserted);
            if (n == "inputs") return read_list(r, m, p, sc.inputs, read_input);
            if (n == "keys") return read_list(r, m, p, sc.keys, read_key);
            if (n == "pin") return read_pin(r, m, p, sc.pin);
            if (n == "signature") return read_signature(r, m, p, sc.signature);
            if (n == "faults") return read_list(r, m, p, sc.faults, read_fault);
            // "config" and "variables" share the code below, since both are objects of free names
            // with text values. They differ in the rule for the name and in the map that is
            // filled.
            const bool config = n == "config";
            return members(r, m, p, {}, [&](const std::string &k, const K_json_t *kv, const std::string &kp) {
                const size_t dot = k.find('.');
                // The test for a missing dot has to come first. With npos, substr(0, dot) is the
                // whole name and dot + 1 wraps to 0, so "410" would pass both digit tests. "4.10"
                // splits into "4" and "10"; "4." fails on its empty second half and "4.1.2" on the
                // dot left in "1.2".
                if (config && (dot == std::string::npos || !is_number_text(k.substr(0, dot)) ||
                               !is_number_text(k.substr(dot + 1))))
                    return r.fail(kp, "a setting is named group.index (\"4.10\")");
                // The length is fixed at six, so leading zeros must be written out: "000409" is
                // taken and "409" is refused.
                if (!config && (k.size() != 6 || !is_number_text(k)))
                    return r.fail(kp, "a variable is named by its six digits (\"000409\")");
                // The conditional yields the chosen map itself, not a copy, so the text lands in
                // the scenario. The key is the name as written: "4.10" and "04.10" both pass the
                // check above but are separate entries at this stage.
                return r.text(kv, kp, (config ? sc.config : sc.variables)[k]);
            });
        });
}

}  // namespace

// Reads a scenario from text already in memory. It hands read_scenario to the shared template just
// as load_scenario does, so both follow the same rules for keys and values. The result is an
// optional and must be tested before use.
std::optional<Scenario> parse_scenario(std::string_view json, std::string *err)
{
    return scenario_json::parse_json<Scenario>(json, "", err, read_scenario);
}

std::optional<Scenario> load_scenario(const std::string &path, std::string *err)
{
    return scenario_json::load_json<Scenario>(path, err, read_scenario);
}

}  // namespace kdsim::rba
