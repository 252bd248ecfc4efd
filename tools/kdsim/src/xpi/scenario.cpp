// The XPI terminal's scenario file: JSON read into a Scenario with the
// shared reader (scenario_json.h). Unknown keys and wrong types are
// refused with the path of the value ("cards[1].emv.language: ..."); a
// "comment" key is allowed anywhere; hexadecimal values and two-digit
// statuses are checked as they are read.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "scenario_json.h"
#include "xpi_sim.h"

namespace kdsim::xpi {

namespace {

using namespace scenario_json;

// Accepts text of exactly two decimal digits: "00" passes, while "0", "003" and "0A" are refused.
// The text goes into out before it is checked, so after a failure out already holds the refused
// value and the caller has to stop on false.
bool status(Reader &r, const K_json_t *v, const std::string &w, std::string &out)
{
    if (!r.text(v, w, out))
        return false;
    // The length is tested first, so out[0] and out[1] exist when they are looked at. The casts
    // are needed because isdigit is undefined for a negative char, which a byte above 0x7F can be.
    if (out.size() != 2 || !std::isdigit(static_cast<unsigned char>(out[0])) ||
        !std::isdigit(static_cast<unsigned char>(out[1])))
        return r.fail(w, "must be two digits");
    return true;
}

// Hex text kept as text (upper case), checked.
bool hex_text(Reader &r, const K_json_t *v, const std::string &w, std::string &out, bool allow_empty)
{
    // The text is decoded to bytes and written out again instead of being copied, which both
    // proves that it is hex and brings it to one spelling: "a0000000031010" is kept as
    // "A0000000031010".
    Bytes b;
    if (!r.hex(v, w, b))
        return false;
    // Tag maps pass allow_empty because "" has a meaning there; for an AID or a cryptogram an
    // empty value is refused.
    if (b.empty() && !allow_empty)
        return r.fail(w, "must not be empty");
    out = to_hex_text(text_of(b));
    return true;
}

// Tags by their hex names to hex values ("" removes a default tag).
bool tag_map(Reader &r, const K_json_t *v, const std::string &w, std::map<std::string, std::string> &out)
{
    // The key list is empty because the names are data here, not a fixed set. The callback
    // therefore checks each name itself.
    return members(r, v, w, {}, [&](const std::string &tag, const K_json_t *tv, const std::string &tp) {
        std::string t;
        // A name must be whole bytes, one to four of them: "9F26" passes, "9F2" fails on its odd
        // length and ten digits fail on the limit of eight. The decoded bytes in t serve only this
        // check; the map is keyed by the text.
        if (tag.empty() || tag.size() % 2 || !unhex(tag, t) || tag.size() > 8)
            return r.fail(tp, "a tag is named by its hex bytes (\"9F26\")");
        std::string value;
        if (!hex_text(r, tv, tp, value, true))
            return false;
        // Keys are brought to upper case so that "9f26" and "9F26" meet in one entry. Without
        // this, a scenario written in lower case would add a second entry beside a default one
        // instead of replacing it.
        std::string upper_tag = tag;
        for (char &c : upper_tag)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // The map is not cleared first, so entries already in it stay unless the scenario names
        // them. An empty value is stored as an entry like any other; nothing is erased here.
        out[upper_tag] = value;
        return true;
    });
}

bool read_info(Reader &r, const K_json_t *v, const std::string &w, Info &i)
{
    // The names listed here and the tests in the callback must stay in step. The last branch has
    // no test of its own and takes whatever is left, which is "raw" as long as every other listed
    // name has its line; a name added only to the list would end up in i.raw.
    return members(r, v, w,
                   {"model", "version", "library", "kernel", "serial", "more", "raw", "status", "encryption", "keyid",
                    "keyid_status"},
                   [&](const std::string &n, const K_json_t *m, const std::string &p) {
                       if (n == "model") return r.text(m, p, i.model);
                       if (n == "version") return r.text(m, p, i.version);
                       if (n == "library") return r.text(m, p, i.library);
                       if (n == "kernel") return r.text(m, p, i.kernel);
                       if (n == "serial") return r.text(m, p, i.serial);
                       if (n == "more") return r.text(m, p, i.more);
                       if (n == "status") return status(r, m, p, i.status);
                       if (n == "encryption") return r.text(m, p, i.encryption);
                       if (n == "keyid") return r.text(m, p, i.keyid);
                       if (n == "keyid_status") return status(r, m, p, i.keyid_status);
                       // Read into a local first, so that i.raw is set only once the value has
                       // proved to be text.
                       std::string raw;
                       if (!r.text(m, p, raw))
                           return false;
                       i.raw = raw;
                       return true;
                   });
}

bool read_settings(Reader &r, const K_json_t *v, const std::string &w, Settings &s)
{
    return members(r, v, w,
                   {"resend_ms", "max_resends", "reply_delay_ms", "reboot_drop_ms", "reboot_down_ms",
                    "swap_on_reconnect"},
                   [&](const std::string &n, const K_json_t *m, const std::string &p) {
                       if (n == "resend_ms") return r.ms(m, p, s.resend, 1);
                       if (n == "max_resends") return read_count(r, m, p, 0, 100, s.max_resends);
                       if (n == "reply_delay_ms") return r.ms(m, p, s.reply_delay);
                       if (n == "reboot_drop_ms") return r.ms(m, p, s.reboot_drop);
                       if (n == "reboot_down_ms") return r.ms(m, p, s.reboot_down);
                       // What remains is "swap_on_reconnect"; a new setting needs its test above
                       // this line.
                       return r.flag(m, p, s.swap_on_reconnect);
                   });
}

bool read_emv(Reader &r, const K_json_t *v, const std::string &w, Emv &e)
{
    // Here "language" is the name left for the end, since it needs more than one call to check.
    // The two tag maps are read separately, so "continue_tags" neither inherits from "tags" nor
    // changes it.
    return members(
        r, v, w,
        {"aid", "label", "language", "entry_mode", "cryptogram", "ksn", "pin_block", "card_decision", "tags",
         "continue_tags", "entry_status", "continue_status", "read_status", "complete_status", "script_status"},
        [&](const std::string &n, const K_json_t *m, const std::string &p) {
            if (n == "aid") return hex_text(r, m, p, e.aid, false);
            if (n == "label") return r.text(m, p, e.label);
            if (n == "entry_mode") return status(r, m, p, e.entry_mode);
            if (n == "cryptogram") return hex_text(r, m, p, e.cryptogram, false);
            // Unlike the AID and the cryptogram, the KSN and the PIN block are taken as plain
            // text: they are neither checked as hex nor brought to upper case.
            if (n == "ksn") return r.text(m, p, e.ksn);
            if (n == "pin_block") return r.text(m, p, e.pin_block);
            if (n == "card_decision") return r.one_of(m, p, {"host", "approve", "decline"}, e.card_decision);
            if (n == "tags") return tag_map(r, m, p, e.tags);
            if (n == "continue_tags") return tag_map(r, m, p, e.continue_tags);
            if (n == "entry_status") return status(r, m, p, e.entry_status);
            if (n == "continue_status") return status(r, m, p, e.continue_status);
            if (n == "read_status") return status(r, m, p, e.read_status);
            if (n == "complete_status") return status(r, m, p, e.complete_status);
            if (n == "script_status") return status(r, m, p, e.script_status);
            if (!r.text(m, p, e.language))
                return false;
            std::string b;
            // The three names need their own tests because none of them is a pair of hex digits.
            // Any other value must be two characters long and decode, so "1A" passes, while "1A2B"
            // decodes but is too long. r.fail stands last in the chain and so runs only when every
            // test before it has failed.
            return e.language == "en" || e.language == "fr" || e.language == "es" ||
                   (e.language.size() == 2 && unhex(e.language, b)) ||
                   r.fail(p, "must be en, fr, es or the C2 byte in two hex digits");
        });
}

bool read_card(Reader &r, const K_json_t *v, const std::string &w, Card &c)
{
    return members(r, v, w,
                   {"kind", "pan", "expiry", "name", "track1", "track2", "swipe_status", "delay_ms", "manual", "emv"},
                   [&](const std::string &n, const K_json_t *m, const std::string &p) {
                       if (n == "pan") return r.text(m, p, c.pan);
                       if (n == "expiry") return r.text(m, p, c.expiry);
                       if (n == "name") return r.text(m, p, c.name);
                       if (n == "track1") return r.text(m, p, c.track1);
                       if (n == "track2") return r.text(m, p, c.track2);
                       if (n == "swipe_status") return status(r, m, p, c.swipe_status);
                       if (n == "delay_ms") return r.ms(m, p, c.delay);
                       if (n == "manual") return r.flag(m, p, c.manual);
                       // The path p goes down with the value, so an error inside the EMV block
                       // names the card it belongs to.
                       if (n == "emv") return read_emv(r, m, p, c.emv);
                       std::string t;
                       if (!r.one_of(m, p, {"chip", "swipe", "contactless", "cancel", "none"}, t))
                           return false;
                       // one_of has already limited t to the five words, so the last arm can only
                       // mean "chip". A sixth word added to that list without an arm here would
                       // silently become a chip card.
                       c.kind = t == "swipe"         ? Card::Kind::swipe
                                : t == "contactless" ? Card::Kind::contactless
                                : t == "cancel"      ? Card::Kind::cancel
                                : t == "none"        ? Card::Kind::none
                                                     : Card::Kind::chip;
                       return true;
                   });
}

// Reads a list of prepared answers. With codes set, each element must be a two-digit status, as
// for selections and confirms; without it any text will do, as for inputs.
bool read_answers(Reader &r, const K_json_t *v, const std::string &w, std::vector<std::string> &out, bool codes)
{
    // A list in the scenario replaces the answers already there instead of adding to them.
    out.clear();
    if (!read_list(r, v, w, out, [codes](Reader &rr, const K_json_t *m, const std::string &p, std::string &t) {
            return codes ? status(rr, m, p, t) : rr.text(m, p, t);
        }))
        return false;
    // An empty list is an error, not a way to say "no answers"; leaving the key out keeps what was
    // there before.
    if (out.empty())
        return r.fail(w, "must not be empty");
    return true;
}

bool read_entries(Reader &r, const K_json_t *v, const std::string &w, Entries &e)
{
    return members(r, v, w,
                   {"inputs", "selections", "confirms", "pin_status", "ksn", "pin_block", "keyed_status", "keyed_pan",
                    "keyed_expiry", "keyed_cvv", "keyed_waits", "removed"},
                   [&](const std::string &n, const K_json_t *m, const std::string &p) {
                       if (n == "inputs") return read_answers(r, m, p, e.inputs, false);
                       if (n == "selections") return read_answers(r, m, p, e.selections, true);
                       if (n == "confirms") return read_answers(r, m, p, e.confirms, true);
                       if (n == "pin_status") {
                           if (!r.text(m, p, e.pin_status))
                               return false;
                           // This status is one character of any kind, not two digits like the
                           // others: "0" passes and "00" is refused.
                           return e.pin_status.size() == 1 || r.fail(p, "must be one character");
                       }
                       if (n == "ksn") return r.text(m, p, e.ksn);
                       if (n == "pin_block") return r.text(m, p, e.pin_block);
                       if (n == "keyed_status") return status(r, m, p, e.keyed_status);
                       if (n == "keyed_pan") return r.text(m, p, e.keyed_pan);
                       if (n == "keyed_expiry") return r.text(m, p, e.keyed_expiry);
                       if (n == "keyed_cvv") return r.text(m, p, e.keyed_cvv);
                       if (n == "keyed_waits") return r.flag(m, p, e.keyed_waits);
                       return r.text(m, p, e.removed);
                   });
}

bool read_load(Reader &r, const K_json_t *v, const std::string &w, LoadPlay &l)
{
    // "busy" is a plain count, while "status" is an object of its own, from command ids to
    // two-digit statuses, and needs a second members call.
    return members(r, v, w, {"status", "busy"}, [&](const std::string &n, const K_json_t *m, const std::string &p) {
        if (n == "busy") return read_count(r, m, p, 0, 1000, l.busy);
        return members(r, m, p, {}, [&](const std::string &cmd, const K_json_t *sv, const std::string &sp) {
            // Only the length and the leading D are checked: "D13" passes, "C30" and "D130" do
            // not. Testing the length first keeps cmd[0] within the text.
            if (cmd.size() != 3 || cmd[0] != 'D')
                return r.fail(sp, "a D-command is named by its id (\"D13\")");
            return status(r, sv, sp, l.status[cmd]);
        });
    });
}

bool read_download(Reader &r, const K_json_t *v, const std::string &w, Download &d)
{
    return members(r, v, w,
                   {"packet_size", "size_answer", "reboot", "ignore_enq", "termid_status", "mode_answer",
                    "keyid_after"},
                   [&](const std::string &n, const K_json_t *m, const std::string &p) {
                       if (n == "packet_size") return read_count(r, m, p, 0, 65535, d.packet_size);
                       if (n == "size_answer") return r.text(m, p, d.size_answer);
                       if (n == "ignore_enq") return read_count(r, m, p, 0, 1000, d.ignore_enq);
                       if (n == "termid_status") return status(r, m, p, d.termid_status);
                       // emplace() makes the optional hold a string before the text is read into
                       // it. An answer given as "" thus stays distinct from a key that was left
                       // out; the same goes for "keyid_after".
                       if (n == "mode_answer") return r.text(m, p, d.mode_answer.emplace());
                       if (n == "keyid_after") return r.text(m, p, d.keyid_after.emplace());
                       return r.flag(m, p, d.reboot);
                   });
}

bool read_fault(Reader &r, const K_json_t *v, const std::string &w, Fault &f)
{
    // The actions this terminal adds to those of the shared fault reader, which gets the table
    // along with the keys. send_before, tested further down, is not among them.
    static const std::pair<const char *, Fault::Action> actions[] = {
        {"split", Fault::Action::split},
        {"ack_with_reply", Fault::Action::ack_with_reply},
        {"noise", Fault::Action::noise},
        {"eot_before", Fault::Action::eot_before},
        {"send_after", Fault::Action::send_after},
    };
    const auto keys = {"match", "do", "times", "skip", "count", "ms", "chunk", "gap_ms", "message"};
    // The qualified name calls the shared reader, not this function of the same name.
    if (!scenario_json::read_fault(r, v, w, f, keys, actions, 65536))
        return false;
    // This can be tested only after the whole object is read, because "do" and "message" may come
    // in either order. The error carries the path of the fault itself, as there is no message
    // value to point to.
    if ((f.action == Fault::Action::send_before || f.action == Fault::Action::send_after) && f.message.empty())
        return r.fail(w, "needs \"message\"");
    return true;
}

bool read_scenario(Reader &r, const K_json_t *root, Scenario &sc)
{
    // The root has an empty path, so the paths in errors start at a section's name.
    return members(r, root, "", {"info", "entries", "load", "download", "next_units", "settings", "cards", "faults"},
                   [&](const std::string &n, const K_json_t *m, const std::string &p) {
                       if (n == "info") return read_info(r, m, p, sc.info);
                       if (n == "entries") return read_entries(r, m, p, sc.entries);
                       if (n == "load") return read_load(r, m, p, sc.load);
                       if (n == "download") return read_download(r, m, p, sc.download);
                       // Each later unit is read by the same function as "info", so it knows the
                       // same keys and gets the same checks.
                       if (n == "next_units") return read_list(r, m, p, sc.next_units, read_info);
                       if (n == "settings") return read_settings(r, m, p, sc.settings);
                       if (n == "cards") return read_list(r, m, p, sc.cards, read_card);
                       return read_list(r, m, p, sc.faults, read_fault);
                   });
}

}  // namespace

// Text and file both end in read_scenario, so a scenario is judged alike whichever way it comes; a
// refusal gives an empty optional.
std::optional<Scenario> parse_scenario(std::string_view json, std::string *err)
{
    return scenario_json::parse_json<Scenario>(json, "", err, read_scenario);
}

std::optional<Scenario> load_scenario(const std::string &path, std::string *err)
{
    return scenario_json::load_json<Scenario>(path, err, read_scenario);
}

}  // namespace kdsim::xpi
