// Reading an Augusta scenario file.
#include "kdsim/augusta.h"
#include "scenario_json.h"

namespace kdsim::augusta {

using namespace kdsim::scenario_json;
using JReader = kdsim::scenario_json::Reader;

namespace {

// Turns a JSON string into a two-byte code through hex(), so "0A1F" and "0A 1F" both give 0x0A1F,
// since hex() skips the separators. out is written only once the length is known to be right; on
// failure it keeps its former value.
bool read_code(JReader &r, const K_json_t *m, const std::string &p, uint16_t &out)
{
    std::string t;
    if (!r.text(m, p, t))
        return false;
    try {
        const Bytes b = kdsim::hex(t);
        // Two bytes means four digits: "0A" passes hex() but stops here.
        if (b.size() != 2)
            return r.fail(p, "must be 4 hexadecimal digits");
        // The first byte is the high one: 0x0A << 8 is 0x0A00, and or-ing in 0x1F gives 0x0A1F.
        out = static_cast<uint16_t>((b[0] << 8) | b[1]);
    } catch (const std::exception &) {
        // hex() throws on a foreign character or an odd digit count. Catching it here turns that
        // into the same reader error as a wrong length, so no exception leaves the parse.
        return r.fail(p, "must be 4 hexadecimal digits");
    }
    return true;
}

bool read_card(JReader &r, const K_json_t *v, const std::string &w, idtech::Swipe &card)
{
    return members(r, v, w, {"track1", "track2", "serial", "fallback", "ksn"},
                   [&](const std::string &name, const K_json_t *m, const std::string &p) {
                       if (name == "track1")
                           return r.text(m, p, card.tracks[0].text);
                       if (name == "track2")
                           return r.text(m, p, card.tracks[1].text);
                       if (name == "serial")
                           return r.text(m, p, card.serial);
                       if (name == "ksn")
                           return r.hex(m, p, card.ksn);
                       // Reached by whichever name has no test above, which among the listed names
                       // is just "fallback". A name added to the list without a test of its own
                       // would be read as this flag.
                       return r.flag(m, p, card.fallback);
                   });
}

bool read_scenario(JReader &r, const K_json_t *root, Scenario &sc)
{
    // The name list and the chain of tests below must be kept in step: a new key needs an entry
    // here and a branch in the lambda. A branch returning false reports failure, and fields set
    // before it stay set in sc.
    return members(
        r, root, "",
        {"serial", "firmware", "new_firmware", "model", "kernel", "has_terminal", "loadid", "has_capks", "has_aids",
         "orphaned_emv", "swipe_after_polls", "swipe_silent", "card", "start_result", "continue_result",
         "complete_result", "lcd_messages", "use_chip_reader", "removal_polls", "block_size", "bootloader_missing", "reboot_down_ms",
         "refuse_command", "refuse_commands", "refuse_from", "refuse_status", "ignore_commands", "busy_commands", "ack_only", "lcd_mode"},
        [&](const std::string &name, const K_json_t *m, const std::string &p) {
            // Shared scratch for the numeric keys: number() fills it together with the bounds for
            // that key, and only after success is it narrowed to the field's type.
            int64_t n = 0;
            if (name == "serial")
                return r.text(m, p, sc.serial);
            if (name == "firmware")
                return r.text(m, p, sc.firmware);
            if (name == "new_firmware")
                return r.text(m, p, sc.new_firmware);
            if (name == "model")
                return r.text(m, p, sc.model);
            if (name == "kernel")
                return r.text(m, p, sc.kernel);
            if (name == "has_terminal")
                return r.flag(m, p, sc.has_terminal);
            if (name == "loadid")
                return r.text(m, p, sc.loadid);
            if (name == "has_capks")
                return r.flag(m, p, sc.has_capks);
            if (name == "has_aids")
                return r.flag(m, p, sc.has_aids);
            if (name == "orphaned_emv")
                return r.flag(m, p, sc.orphaned_emv);
            if (name == "swipe_after_polls") {
                // The range starts at -1, so one negative value is accepted besides the counts
                // from 0 to 1000.
                if (!r.number(m, p, -1, 1000, n))
                    return false;
                sc.swipe_after_polls = static_cast<int>(n);
                return true;
            }
            if (name == "swipe_silent")
                return r.flag(m, p, sc.swipe_silent);
            if (name == "card")
                return read_card(r, m, p, sc.card);
            if (name == "start_result")
                return read_code(r, m, p, sc.start_result);
            if (name == "continue_result")
                return read_code(r, m, p, sc.continue_result);
            if (name == "complete_result")
                return r.one_of(m, p, {"host", "approve", "decline"}, sc.complete_result);
            // Both keys take the same bounds, 0 to 100, so one branch checks them and the
            // conditional below picks the field to assign.
            if (name == "lcd_messages" || name == "removal_polls") {
                if (!r.number(m, p, 0, 100, n))
                    return false;
                (name == "lcd_messages" ? sc.lcd_messages : sc.removal_polls) = static_cast<int>(n);
                return true;
            }
            if (name == "use_chip_reader")
                return r.flag(m, p, sc.use_chip_reader);
            if (name == "block_size") {
                // The upper bound is the largest uint16_t, so the cast loses nothing, and a block
                // size of zero is refused.
                if (!r.number(m, p, 1, 65535, n))
                    return false;
                sc.block_size = static_cast<uint16_t>(n);
                return true;
            }
            if (name == "bootloader_missing")
                return r.flag(m, p, sc.bootloader_missing);
            if (name == "reboot_down_ms")
                return r.ms(m, p, sc.reboot_down);
            if (name == "refuse_commands")
                return read_texts(r, m, p, sc.refuse_commands);
            if (name == "refuse_from") {
                if (!r.number(m, p, 1, 1000, n))
                    return false;
                sc.refuse_from = static_cast<int>(n);
                return true;
            }
            if (name == "lcd_mode") {
                // 0 to 255 is exactly what a uint8_t holds, so the cast keeps the value.
                if (!r.number(m, p, 0, 255, n))
                    return false;
                sc.lcd_mode = static_cast<uint8_t>(n);
                return true;
            }
            if (name == "ack_only")
                return read_texts(r, m, p, sc.ack_only);
            if (name == "ignore_commands")
                return read_texts(r, m, p, sc.ignore_commands);
            if (name == "busy_commands")
                return read_texts(r, m, p, sc.busy_commands);
            if (name == "refuse_status")
                return read_code(r, m, p, sc.refuse_status);
            // Falls through to here for "refuse_command", the one listed key without a test. It is
            // a single text, while "refuse_commands" above goes through read_texts().
            return r.text(m, p, sc.refuse_command);
        });
}

}  // namespace

// Works in three stages, reading the file, parsing the JSON and filling the Scenario; the first to
// fail ends the load with nullopt. err may be null, and it is left untouched on success.
std::optional<Scenario> load_scenario(const std::string &path, std::string *err)
{
    std::string text;
    if (!read_file(path, text)) {
        if (err)
            *err = "cannot read " + path;
        return std::nullopt;
    }
    Json j;
    // Starts empty so that appending it to the error text is well defined even if the parser
    // writes no message.
    char msg[256] = "";
    if (K_json_parse(text.data(), text.size(), &j.root, msg, sizeof msg) != K_OK) {
        if (err)
            *err = std::string("not JSON: ") + msg;
        return std::nullopt;
    }
    JReader r("");
    // Fields begin with Scenario's own defaults, and the lambda in read_scenario() writes a field
    // only when its key comes up. A half-filled sc is dropped on failure, never returned.
    Scenario sc;
    if (!read_scenario(r, j.root, sc)) {
        if (err)
            *err = r.err;
        return std::nullopt;
    }
    return sc;
}

}  // namespace kdsim::augusta
