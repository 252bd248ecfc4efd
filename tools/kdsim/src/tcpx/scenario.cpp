// The TCPX terminal's scenario file: JSON read with the plug-ins' reader
// into a Scenario. Unknown keys and wrong types are refused with the path
// of the value ("vega[0].send[1].data: ..."); a "comment" key is allowed
// anywhere.
#include <cstring>

#include "../scenario_json.h"
#include "tcpx_internal.h"

namespace kdsim::tcpx {

namespace {

using namespace scenario_json;

// The callback tests the name for every key but the last and hands what is left to the final
// return, here "contactless". A key added to the list without a branch of its own would therefore
// be read as that flag. The other object readers below are built the same way.
bool read_identity(Reader &r, const K_json_t *v, const std::string &w, Identity &id)
{
    return members(r, v, w, {"serial", "model", "app_version", "kernel_version", "contactless"},
                   [&](const std::string &n, const K_json_t *m, const std::string &p) {
                       if (n == "serial") {
                           if (!r.text(m, p, id.serial))
                               return false;
                           // The "51" answer has a field of kSerialField characters, blank-filled,
                           // so 16 characters fit exactly and a 17th is refused here. A shorter
                           // serial is accepted as it stands; padding it is not done at this
                           // point.
                           return id.serial.size() <= kSerialField ||
                                  r.fail(p, "at most " + std::to_string(kSerialField) + " characters");
                       }
                       if (n == "model") return r.text(m, p, id.model);
                       if (n == "app_version") return read_count(r, m, p, 0, 9999, id.app_version);
                       if (n == "kernel_version") return read_count(r, m, p, 0, 9999, id.kernel_version);
                       return r.flag(m, p, id.contactless);
                   });
}

bool read_settings(Reader &r, const K_json_t *v, const std::string &w, Settings &s)
{
    return members(r, v, w,
                   {"resend_ms", "max_resends", "reply_delay_ms", "vega_delay_ms", "vega_resend_ms",
                    "vega_max_resends", "removal_delay_ms", "session_open", "reboot_down_ms"},
                   [&](const std::string &n, const K_json_t *m, const std::string &p) {
                       // The last argument of r.ms differs by key: 1 for the two resend intervals,
                       // -1 for the removal delay, and its default for the rest. Keep it in mind
                       // when copying one of these lines for a new key.
                       if (n == "resend_ms") return r.ms(m, p, s.resend, 1);
                       if (n == "max_resends") return read_count(r, m, p, 0, 100, s.max_resends);
                       if (n == "reply_delay_ms") return r.ms(m, p, s.reply_delay);
                       if (n == "vega_delay_ms") return r.ms(m, p, s.vega_delay);
                       if (n == "vega_resend_ms") return r.ms(m, p, s.vega_resend, 1);
                       if (n == "vega_max_resends") return read_count(r, m, p, 0, 100, s.vega_max_resends);
                       if (n == "removal_delay_ms") return r.ms(m, p, s.removal_delay, -1);
                       if (n == "reboot_down_ms") return r.ms(m, p, s.reboot_down);
                       return r.flag(m, p, s.session_open);
                   });
}

// Shared by "insert_status" and "pin_status", whose statuses are characters, not numbers: "0" in
// the file gives the character '0' (0x30). The length is checked before c is written, so an empty
// or longer string leaves c as it was.
bool read_char(Reader &r, const K_json_t *m, const std::string &p, char &c)
{
    std::string t;
    if (!r.text(m, p, t))
        return false;
    if (t.size() != 1)
        return r.fail(p, "must be one character");
    c = t[0];
    return true;
}

bool read_card(Reader &r, const K_json_t *v, const std::string &w, Card &c)
{
    return members(r, v, w, {"kind", "track1", "track2", "swipe_status", "insert_status", "delay_ms"},
                   [&](const std::string &n, const K_json_t *m, const std::string &p) {
                       if (n == "kind") {
                           std::string t;
                           if (!r.text(m, p, t))
                               return false;
                           // The comparison is exact, so "Swipe" is refused like any other unknown
                           // word, and kind keeps its earlier value then.
                           if (t == "none") c.kind = Card::Kind::none;
                           else if (t == "swipe") c.kind = Card::Kind::swipe;
                           else if (t == "insert") c.kind = Card::Kind::insert;
                           else return r.fail(p, "must be \"none\", \"swipe\" or \"insert\"");
                           return true;
                       }
                       if (n == "track1" || n == "track2") {
                           // Both tracks share this branch; the reference picks the field to fill,
                           // and the limits below follow the same name.
                           std::string &t = n == "track1" ? c.track1 : c.track2;
                           if (!r.text(m, p, t))
                               return false;
                           // Track 1 carries 0x20-0x5F, track 2 0x30-0x3F.
                           const int low = n == "track1" ? 0x20 : 0x30, high = n == "track1" ? 0x5F : 0x3F;
                           // On track 2 '=' (0x3D) passes and 'A' (0x41) is refused, being above
                           // 0x3F; on track 1 'A' passes and 'a' (0x61) is refused. An empty track
                           // passes, as the loop has nothing to look at. The characters are
                           // checked before the length, so a track that breaks both rules is
                           // reported for its character.
                           for (char ch : t)
                               if (static_cast<unsigned char>(ch) < low || static_cast<unsigned char>(ch) > high)
                                   return r.fail(p, "holds a character the track cannot carry");
                           return t.size() <= 200 || r.fail(p, "at most 200 characters");
                       }
                       // The two statuses are written differently in the file: the swipe's is a
                       // number from 0 to 255, the insert's a string of one character.
                       if (n == "swipe_status") return read_count(r, m, p, 0, 255, c.swipe_status);
                       if (n == "insert_status") return read_char(r, m, p, c.insert_status);
                       return r.ms(m, p, c.delay);
                   });
}

bool read_customer(Reader &r, const K_json_t *v, const std::string &w, Customer &c)
{
    return members(r, v, w, {"keys", "keys_repeat", "menu_choices", "pin_status", "pin_block", "delay_ms"},
                   [&](const std::string &n, const K_json_t *m, const std::string &p) {
                       if (n == "keys") {
                           std::string t;
                           if (!r.text(m, p, t))
                               return false;
                           // Each character becomes one key press, in order: "12" gives '1' and
                           // then '2'. assign replaces the keys held before, and an empty string
                           // leaves the customer with none.
                           c.keys.assign(t.begin(), t.end());
                           return true;
                       }
                       if (n == "keys_repeat") return r.flag(m, p, c.keys_repeat);
                       if (n == "menu_choices") {
                           // Emptied first, so that choices already in the list do not stay beside
                           // those of the file. The small function below fixes the range for each
                           // item, 0 to 99, and reports a bad one under the item's own path.
                           c.menu_choices.clear();
                           return read_list(r, m, p, c.menu_choices,
                                            [](Reader &rr, const K_json_t *item, const std::string &ip, unsigned &x) {
                                                return read_count(rr, item, ip, 0, 99, x);
                                            });
                       }
                       if (n == "pin_status") return read_char(r, m, p, c.pin_status);
                       if (n == "pin_block") {
                           if (!r.text(m, p, c.pin_block))
                               return false;
                           // The length must match exactly, so an empty string is refused too; to
                           // keep the block the Customer came with, leave the key out. Just the
                           // length is tested, not which characters are used.
                           return c.pin_block.size() == 16 || r.fail(p, "must be 16 characters");
                       }
                       return r.ms(m, p, c.delay);
                   });
}

bool read_message(Reader &r, const K_json_t *v, const std::string &w, VegaMessage &msg)
{
    return members(r, v, w, {"service", "reason", "status", "data", "delay_ms"},
                   [&](const std::string &n, const K_json_t *m, const std::string &p) {
                       if (n == "service") return read_count(r, m, p, 0, 255, msg.service);
                       if (n == "reason") return read_count(r, m, p, 0, 255, msg.reason);
                       if (n == "status") return read_count(r, m, p, 0, 255, msg.status);
                       if (n == "data") return r.hex(m, p, msg.data);
                       return r.ms(m, p, msg.delay);
                   });
}

// Here -1 is accepted besides the byte values 0 to 255. It cannot be mistaken for a code that a
// packet carries in one byte, so the fields must stay able to hold a negative number.
bool read_answer(Reader &r, const K_json_t *v, const std::string &w, VegaAnswer &a)
{
    return members(r, v, w, {"service", "subcode", "send", "times"},
                   [&](const std::string &n, const K_json_t *m, const std::string &p) {
                       if (n == "service") return read_count(r, m, p, -1, 255, a.service);
                       if (n == "subcode") return read_count(r, m, p, -1, 255, a.subcode);
                       if (n == "times") return read_times(r, m, p, a.times);
                       // Lists nest here: read_scenario reads "vega" with read_answer, which reads
                       // "send" with read_message. Each level passes its own path down as w, which
                       // is how an error deep in a message can name the answer and the message it
                       // sits in.
                       return read_list(r, m, p, a.send, read_message);
                   });
}

bool read_fault(Reader &r, const K_json_t *v, const std::string &w, Fault &f)
{
    // The words a file may write under "do" for this terminal's own actions. send_before is tested
    // further down without being in this table.
    static const std::pair<const char *, Fault::Action> actions[] = {
        {"status", Fault::Action::status},
        {"garbage", Fault::Action::garbage},
        {"no_vega_ack", Fault::Action::no_vega_ack},
        {"vega_ack_status", Fault::Action::vega_ack_status},
        {"vega_ack_twice", Fault::Action::vega_ack_twice},
        {"vega_repeat", Fault::Action::vega_repeat},
        {"vega_no_resend", Fault::Action::vega_no_resend},
    };
    // A named initializer_list keeps its array alive as long as the variable, so the strings are
    // still there during the call below. The scenario_json:: in that call picks the shared reader,
    // not this function of the same name.
    const auto keys = {"match", "do", "times", "skip", "count", "ms", "status", "message"};
    if (!scenario_json::read_fault(r, v, w, f, keys, actions, 1000,
                                   [&](const std::string &, const K_json_t *m, const std::string &p) {
                                       // "status": a number, or one character (its code).
                                       if (K_json_type(m) != K_JSON_STRING)
                                           return read_count(r, m, p, 0, 255, f.status);
                                       // The two forms mean different values: the number 1 stores
                                       // 1, while the string "1" stores the character's code, 49.
                                       std::string t;
                                       if (!r.text(m, p, t))
                                           return false;
                                       if (t.size() != 1)
                                           return r.fail(p, "must be one character or a number from 0 to 255");
                                       // Without the cast, a character above 0x7F would turn
                                       // negative where char is signed, and leave the range 0 to
                                       // 255 that the numeric form keeps to.
                                       f.status = static_cast<unsigned char>(t[0]);
                                       return true;
                                   }))
        return false;
    // These checks wait until the whole object is read, because "do" may come before or after the
    // keys it depends on. A missing message and an empty one are treated alike, and the error
    // names the fault itself, as a missing key has no path.
    if ((f.action == Fault::Action::garbage || f.action == Fault::Action::send_before) && f.message.empty())
        return r.fail(w, "needs \"message\"");
    const bool with_status = f.action == Fault::Action::status || f.action == Fault::Action::vega_ack_status;
    // The JSON is asked, not f.status: 0 is a valid status, so the stored value alone cannot tell
    // whether the file gave one.
    if (with_status && !K_json_get(v, "status"))
        return r.fail(w, "needs \"status\"");
    return true;
}

// Fills sc in place, key by key, so a part the file leaves out stays as sc had it. The first
// reader to return false carries its failure up through the callbacks.
bool read_scenario(Reader &r, const K_json_t *root, Scenario &sc)
{
    return members(r, root, "",
                   {"identity", "next_identities", "settings", "loadid", "bitmaps", "card_inserted", "card", "customer",
                    "vega", "faults"},
                   [&](const std::string &n, const K_json_t *m, const std::string &p) {
                       if (n == "identity") return read_identity(r, m, p, sc.identity);
                       if (n == "next_identities") return read_list(r, m, p, sc.next_identities, read_identity);
                       if (n == "settings") return read_settings(r, m, p, sc.settings);
                       if (n == "loadid") {
                           if (!r.text(m, p, sc.loadid))
                               return false;
                           // The load id record is the id followed by zero bytes, 300 in all. An
                           // id of 300 characters fills it with no padding, and a zero byte inside
                           // the id would look like the start of the padding. The message spells
                           // out 300, so it has to change together with kLoadIdRecord.
                           return (sc.loadid.size() <= kLoadIdRecord && sc.loadid.find('\0') == std::string::npos) ||
                                  r.fail(p, "at most 300 characters, none of them a zero byte");
                       }
                       if (n == "bitmaps") {
                           sc.bitmaps.clear();
                           return read_list(r, m, p, sc.bitmaps,
                                            [](Reader &rr, const K_json_t *item, const std::string &ip, unsigned &b) {
                                                return read_count(rr, item, ip, 0, 255, b);
                                            });
                       }
                       if (n == "card_inserted") return r.flag(m, p, sc.card_inserted);
                       if (n == "card") return read_card(r, m, p, sc.card);
                       if (n == "customer") return read_customer(r, m, p, sc.customer);
                       if (n == "vega") return read_list(r, m, p, sc.vega, read_answer);
                       return read_list(r, m, p, sc.faults, read_fault);
                   });
}

}  // namespace

// Uses the same read_scenario as load_scenario, so a scenario given as text and one read from a
// file are held to the same rules.
std::optional<Scenario> parse_scenario(std::string_view json, std::string *err)
{
    return scenario_json::parse_json<Scenario>(json, "", err, read_scenario);
}

std::optional<Scenario> load_scenario(const std::string &path, std::string *err)
{
    return scenario_json::load_json<Scenario>(path, err, read_scenario);
}

}  // namespace kdsim::tcpx
