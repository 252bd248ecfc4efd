// The Spectrum Pro reader and its L100 PIN pad as the host sees them. The
// host's frames are matched by their leading bytes: the reader's own
// commands (two command bytes, a sub-command, a little-endian length, the
// data) and, while passthrough is on, the PIN pad's commands as they stand.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "../record.h"
#include "kdsim/idtech.h"
#include "kdsim/spectrum.h"

namespace kdsim::spectrum {

namespace {

// Upper-case hex without separators, the form in which commands are matched and recorded: 72 46 05
// 01 becomes "72460501". Prefixes compared with it must be upper case too. A `from` at or past the
// end gives an empty string.
std::string hexs(const Bytes &b, size_t from = 0)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = from; i < b.size(); ++i) {
        s += digits[b[i] >> 4];
        s += digits[b[i] & 15];
    }
    return s;
}

// Takes the digits two at a time, so an odd last digit is dropped: "ABC" gives the single byte AB.
// std::stoul throws on a pair it cannot parse, such as "ZZ".
Bytes from_hex(const std::string &h)
{
    Bytes out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
    return out;
}

// Low byte first: 0x0123 is written as 23 01. Two bytes hold lengths up to 65535.
void put_le16(Bytes &b, size_t n)
{
    b.push_back(static_cast<uint8_t>(n & 0xFF));
    b.push_back(static_cast<uint8_t>(n >> 8));
}

// Puts the data behind its own two-byte little-endian length, so three bytes become 03 00 and the
// data, and empty data become 00 00.
Bytes field(const Bytes &data)
{
    Bytes b(2 + data.size());
    b[0] = static_cast<uint8_t>(data.size() & 0xFF);
    b[1] = static_cast<uint8_t>(data.size() >> 8);
    std::copy(data.begin(), data.end(), b.begin() + 2);
    return b;
}

Bytes field(const std::string &text)
{
    return field(Bytes(text.begin(), text.end()));
}

// ACK, the reply header and a length-prefixed body.
Bytes reply(const Bytes &header, const Bytes &body, bool with_length = true)
{
    // With header 67 46 21 and a two-byte body the result is ACK 67 46 21 02 00 and the body. The
    // 3 in the reserve is the ACK and the two length bytes.
    Bytes b;
    b.reserve(3 + header.size() + body.size());
    b.push_back(idtech::ACK);
    for (uint8_t c : header)
        b.push_back(c);
    // The PIN pad's answers go without a length. With one, an empty body still sends 00 00.
    if (with_length)
        put_le16(b, body.size());
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// What a key press sends to the host, by the key's name. The function keys end in the ASCII code
// of their number, and "*", "#" and "?" in their own ASCII code. "timeout" is an outcome rather
// than a key: it sends three bytes beginning with 15 instead of 06.
const std::map<std::string, Bytes> &key_messages()
{
    static const std::map<std::string, Bytes> keys = {
        {"F1", {0x06, 0x46, 0x31}}, {"F2", {0x06, 0x46, 0x32}}, {"F3", {0x06, 0x46, 0x33}},
        {"Cancel", {0x06, 0x43}},   {"Clear", {0x06, 0x42}},    {"Enter", {0x06, 0x45}},
        {"*", {0x06, 0x2A}},        {"#", {0x06, 0x23}},        {"?", {0x06, 0x3F}},
        {"timeout", {0x15, 0x81, 0x00}},
    };
    return keys;
}

}  // namespace

// Plays the reader and the PIN pad from its own copy of the scenario, which is used up as it runs:
// fault counters go down, a card is taken out, the load identifier is replaced. on_command sorts
// out late answers, respond finds the command by its prefix, and send either passes the answer on
// or holds it. Must be owned by a shared_ptr, since later() takes a weak pointer to it and its
// delayed calls would otherwise do nothing.
class Device : public idtech::Reader, public std::enable_shared_from_this<Device> {
public:
    Device(const Scenario &sc, const Options &o)
        : idtech::Reader(o.hid ? idtech::Link::hid : idtech::Link::serial), sc_(sc), record_(o.record_file)
    {
        paired_ = sc.pinpad == "paired";
        // A queue, because each scenario key is given out once, either at a listening request or
        // at a status poll.
        keys_.assign(sc.keys.begin(), sc.keys.end());
        // Four lines from the start, so the line numbers 0 to 3 that the display command lets
        // through are valid indexes.
        lines_.assign(4, "");
        log_full_ = sc.pinpad_log_full;
        // A load identifier in the scenario stands for terminal data already loaded, so a read or
        // a clear works before the host has loaded anything.
        terminal_ = !sc.load_id.empty();
    }

    void on_connect(Sim &) override { event("connected", ""); }
    void on_disconnect(Sim &) override { event("disconnected", ""); }

    void on_command(Sim &sim, const Bytes &d) override
    {
        // Kept for the answers sent outside this call. Until the first command it is null, which
        // is why press_now tests it.
        sim_ = &sim;
        const std::string h = hexs(d);
        record_.add(Entry::Dir::in, "msg", h);
        // A command answered late (the faults "late" and "busy"): the host's
        // copy of it lets the first answer go and, unless the reader was too
        // busy to take the copy at all, has its own held in turn; any other
        // command lets that one go ahead of its own answer.
        if (late_.waiting == Late::Waiting::copy && h == late_.command) {
            // The exchange empties the held list, so the copy's own answers can be collected in it
            // without the first ones being sent twice.
            release_late(std::exchange(late_.held, {}), {});
            if (late_.ignore_copy) {
                late_ = Late{};
                event("copy ignored", h);
                return;
            }
            // From here the copy's answer waits for a different command. Faults are switched off
            // for the copy, so it neither sets off another fault nor uses up a count.
            late_.waiting = Late::Waiting::next;
            holding_ = true;
            respond(sim, d, h, false);
            holding_ = false;
            return;
        }
        if (late_.waiting == Late::Waiting::next && h != late_.command) {
            // late_ is reset as a whole before the new command is handled, because that command
            // may itself meet a "late" or "busy" fault and fill late_ afresh.
            std::vector<Bytes> late = std::exchange(late_, Late{}).held;
            holding_ = true;
            respond(sim, d, h, true);
            holding_ = false;
            // This command's own answers, unless it is to be answered late too.
            std::vector<Bytes> own;
            // If the new command was made late too, its answers stay in late_.held until its own
            // copy comes. Otherwise they are taken out here and follow the older ones.
            if (late_.waiting == Late::Waiting::none)
                own = std::exchange(late_.held, {});
            release_late(late, own);
            return;
        }
        respond(sim, d, h, true);
        // A "late" or "busy" fault turns holding on inside respond. Once this command's answers
        // are collected it must go off again, or later key messages would be held as well.
        holding_ = false;
    }

    // Finds the command by testing prefixes from top to bottom; the first match answers and
    // returns. The order counts: faults come before everything, and an EMV start without a card is
    // caught before the general start and continue. `h` must be the hex of `d`, since a matched
    // prefix is also what proves that the bytes of `d` it covers exist.
    void respond(Sim &sim, const Bytes &d, const std::string &h, bool faults)
    {
        auto starts = [&](const char *p) { return h.rfind(p, 0) == 0; };
        // The first fault that is due decides. With after = 2 and times = 1, two matching commands
        // pass, the third is hit, and times is then 0, which turns the fault off. A negative times
        // is not counted down, so that fault goes on for good. While one fault is still counting
        // `after`, a later one in the list may act on the same command.
        for (Scenario::Fault &f : sc_.faults) {
            if (!faults || f.times == 0 || h.rfind(f.match, 0) != 0)
                continue;
            if (f.after > 0) {
                --f.after;
                continue;
            }
            if (f.times > 0)
                --f.times;
            event("fault " + f.action, h);
            if (f.action == "nak")
                return send(nak(f.status));
            // A well-formed answer with an empty body, but with the header 27 46 EE whatever the
            // command was.
            if (f.action == "header")
                return send(reply({0x27, 0x46, 0xEE}, {}));
            // The link is cut instead of an answer, and the command itself has no effect.
            if (f.action == "drop") {
                sim.run(Script().disconnect());
                return;
            }
            if (f.action == "late" || f.action == "busy") {
                // Answered as ever, but held until the host sends it again.
                late_.waiting = Late::Waiting::copy;
                late_.command = h;
                late_.ignore_copy = f.action == "busy";
                holding_ = true;
                // Leaves the loop but not the method: the command is carried out in full below,
                // with its answers going into late_.held.
                break;
            }
            // Any other action name swallows the command: it is recorded, but neither carried out
            // nor answered.
            return;
        }
        // Passthrough switch and the PIN pad's commands.
        if (starts("724620010001") || starts("724620010000")) {
            // The prefix covers six bytes, so d[5] is there: 72 46 20, the length 01 00, then 01
            // for on or 00 for off.
            const bool on = d[5] == 1;
            // Switching on needs a PIN pad; switching off is accepted without one.
            if (on && !pinpad())
                return send(nak(0x9062));
            passthrough_ = on;
            event(on ? "passthrough on" : "passthrough off", "");
            return send(reply({0x27, 0x46, 0x20}, {}));
        }
        // The reader itself listens for the PIN pad's function keys; every
        // other PIN pad command needs passthrough.
        const bool keys = starts("75460B") || starts("754609");
        if (starts("78") || starts("75") || starts("8A")) {
            // The two listening commands are let through without passthrough, but they too are
            // refused when there is no PIN pad.
            if ((!passthrough_ && !keys) || !pinpad()) {
                event("pinpad command without passthrough", h);
                return send(nak(0x7300));
            }
            return pinpad_command(h, d);
        }
        if (starts("764621"))
            return session(d);
        if (starts("764623"))
            return version(false);
        // The kernel text carries its own length inside the reply's length: "ABC" gives 05 00 03
        // 00 41 42 43.
        if (starts("72460802"))
            return send(reply({0x27, 0x46, 0x08, 0x02}, field(sc_.kernel)));
        if (starts("72460201")) {
            if (!terminal_)
                return send(nak(0xF201));
            // The scenario's fixed data first, then the current load identifier as tag 9F4E with a
            // one-byte length. The identifier "3132" adds 9F 4E 02 31 32, the same form
            // take_load_id looks for in a load.
            Bytes body = from_hex(sc_.terminal_field);
            if (!sc_.load_id.empty()) {
                Bytes tlv{0x9F, 0x4E};
                const Bytes v = from_hex(sc_.load_id);
                tlv.push_back(static_cast<uint8_t>(v.size()));
                tlv.insert(tlv.end(), v.begin(), v.end());
                body.insert(body.end(), tlv.begin(), tlv.end());
            }
            return send(reply({0x27, 0x46, 0x02, 0x01}, body));
        }
        if (starts("764625")) {
            // The key message goes out ahead of the answer to this poll, and each poll gives one
            // key until the queue is empty.
            if (sc_.keys_at_status && !keys_.empty()) {
                const std::string key = keys_.front();
                keys_.pop_front();
                event("key", key);
                press_now(key);
            }
            // Taken before the card moves on, so a change made below shows in the next answer at
            // the earliest. For a waiting card the first poll arms it, the second seats it, and
            // the third answer is the first with the card bits set.
            const Bytes st = status_bytes();
            // With card_in_polls = 2 two answers show the card and the third does not. A count of
            // 0 leaves the card in.
            if (sc_.card_in && sc_.card_in_polls > 0 && --sc_.card_in_polls == 0) {
                sc_.card_in = false;
                event("card taken out", "");
            }
            // A waiting card shows from the second poll of a session on.
            if (card_state_ == CardState::none && next_card_ < sc_.cards.size())
                card_state_ = CardState::armed;
            else if (card_state_ == CardState::armed)
                card_state_ = CardState::seated;
            return send(reply({0x67, 0x46, 0x25}, st));
        }
        if (starts("764630"))
            return card_data();
        if (starts("764638"))
            return pair();
        if (starts("7646AE"))
            return pin(d);
        if (starts("76462E")) {
            event("reader reboot", "");
            // The answer goes first, because the device vanishes 50 ms later and comes back after
            // reboot_down. Of the reader's state the restart resets passthrough alone; pairing,
            // stored configuration and display lines are kept.
            send(reply({0x67, 0x46, 0x2E}, {}));
            passthrough_ = false;
            sim.run(Script().delay(Ms(50)).vanish().delay(sc_.reboot_down).come_back());
            return;
        }
        // The EMV configuration: every record is taken as it comes.
        static const std::map<std::string, std::string> config = {
            {"72460404", "capks cleared"}, {"72460403", "capk loaded"},   {"72460202", "terminal cleared"},
            {"72468803", "terminal config"}, {"72460203", "terminal loaded"}, {"72460104", "aids cleared"},
            {"72460103", "aid loaded"},
        };
        // At most one entry can match, as the prefixes differ and are equally long.
        for (const auto &[prefix, what] : config) {
            if (!starts(prefix.c_str()))
                continue;
            // A clear with nothing to clear is refused, as the reader does.
            if ((prefix == "72460202" && !terminal_) || (prefix == "72460404" && capks_ == 0) ||
                (prefix == "72460104" && aids_ == 0))
                return send(nak(prefix == "72460202" ? 0xF201 : prefix == "72460404" ? 0xF204 : 0xF200));
            event(what, "");
            {
                // The test's thread reads these values through stored(). The inner block ends the
                // lock before the answer is sent.
                std::lock_guard<std::mutex> g(mu);
                if (prefix == "72460202") {
                    terminal_ = false;
                    sc_.load_id.clear();
                } else if (prefix == "72460203") {
                    terminal_ = true;
                    // Runs with mu held, since it rewrites the load identifier that stored()
                    // copies.
                    take_load_id(d);
                } else if (prefix == "72460404") {
                    capks_ = 0;
                } else if (prefix == "72460403") {
                    // A plain count: the key itself is not kept, and the same key loaded twice
                    // counts as two. The AIDs below are counted the same way.
                    ++capks_;
                } else if (prefix == "72460104") {
                    aids_ = 0;
                } else if (prefix == "72460103") {
                    ++aids_;
                }
            }
            // The sub-command is echoed from the host's bytes: 72 46 04 03 is answered with 27 46
            // 04 03 and a zero length.
            return send(reply({0x27, 0x46, d[2], d[3]}, {}));
        }
        if ((starts("7246") || starts("7646")) && d.size() >= 3 && d[2] >= 0x80 && d[2] <= 0x82)
            return firmware(d);
        if (starts("72460501") && !sc_.chip) {
            // No card in the slot: the reader waits for one (a cancel ends
            // the wait).
            emv_active_ = true;
            return event("emv start waiting for a card", "");
        }
        if (starts("72460501") || starts("72460502")) {
            // A start without a card has been dealt with above, so this refusal concerns a
            // continue.
            if (!sc_.chip)
                return send(nak(0x9032));
            const bool start = d[3] == 0x01;
            emv_active_ = true;
            // The display messages go out in the scenario's order ahead of the result, as separate
            // sends. A start and a continue have their own lists.
            event(start ? "emv start" : "emv continue", "");
            // What the reader shows while it works, then its answer.
            for (int code : start ? sc_.start_lcd : sc_.continue_lcd)
                send(lcd_message(code));
            // The transaction stays open without an answer, so the host's cancel is still
            // accepted.
            if (start && sc_.start_silent)
                return;
            if (start && sc_.start_swipe) {
                // Read by the stripe: result 0011, the card data framed in
                // DFEE23; no transaction is left open.
                emv_active_ = false;
                idtech::Swipe sw;
                sw.tracks[1].text = ";476173******0010=2512?";
                sw.serial = sc_.serial;
                sw.ksn = from_hex("FFFF9876543210E00011");
                // The swipe goes through the same card data encoder as a plain card read, is
                // framed once more, and that frame becomes the value of the tag.
                const Bytes framed = idtech::frame(idtech::card_data(sw, true));
                Bytes body{0x00, 0x00, 0xDF, 0xEE, 0x25, 0x02, 0x00, 0x11};
                const Bytes t = idtech::tlv({0xDF, 0xEE, 0x23}, framed);
                body.insert(body.end(), t.begin(), t.end());
                return send(reply({0x27, 0x46, 0x05, 0x01}, body));
            }
            // Two bytes, then the result code tag: 0010 go to authorisation,
            // 0004 go online.
            Bytes body{0x00, 0x00, 0xDF, 0xEE, 0x25, 0x02, 0x00, static_cast<uint8_t>(start ? 0x10 : 0x04)};
            if (start) {
                // The card's track 2 equivalent, masked, and its encrypted form.
                const Bytes masked = idtech::tlv({0x57}, kdsim::bytes(";476173******0010=2512?"), true, false);
                const Bytes cipher = idtech::tlv({0xDF, 0xEF, 0x4D}, Bytes(24, 0x5A), false, true);
                body.insert(body.end(), masked.begin(), masked.end());
                body.insert(body.end(), cipher.begin(), cipher.end());
            }
            // d[3] tells a start (01) from a continue (02), and the answer repeats it. After
            // either one the transaction stays open until a complete or a cancel.
            return send(reply({0x27, 0x46, 0x05, d[3]}, body));
        }
        if (starts("72460503")) {
            if (!emv_active_)
                return send(nak(0x9061));
            emv_active_ = false;
            event("emv complete", "");
            // Two bytes, then the result code: 0000 approved.
            return send(reply({0x27, 0x46, 0x05, 0x03}, Bytes{0x00, 0x00, 0xDF, 0xEE, 0x25, 0x02, 0x00, 0x00}));
        }
        if (starts("724606")) {
            // Also ends a start that is still waiting for a card, as that sets emv_active_ too. A
            // second cancel in a row gets 9061.
            if (!emv_active_)
                return send(nak(0x9061));
            emv_active_ = false;
            event("emv cancelled", "");
            return send(reply({0x27, 0x46, 0x06}, {}));
        }
        event("unknown command", h);
        send(nak(0x0300));
    }

    // ---- read from tests (under the lock)
    Scenario sc_;
    // Guards lines_, terminal_, capks_, aids_ and the load identifier in sc_. passthrough_ and
    // paired_ are not under it; Terminal reads those through Sim::invoke.
    mutable std::mutex mu;
    bool passthrough_ = false;
    bool paired_ = false;
    std::vector<std::string> lines_;
    Recorder record_;
    // The EMV configuration held (under mu): terminal data present, CA keys
    // and AIDs stored.
    bool terminal_ = false;
    int capks_ = 0;
    int aids_ = 0;

    // Sends the key's message whether or not the PIN pad is listening, and leaves the queue alone.
    // An unknown name, or a press before the first command, does nothing.
    void press_now(const std::string &key)
    {
        auto it = key_messages().find(key);
        if (it != key_messages().end() && sim_)
            send(it->second);
    }

private:
    // Any value but "none" means a PIN pad is attached; "paired" also makes it start out paired.
    bool pinpad() const { return sc_.pinpad != "none"; }

    // The text recorded joins the two: "key" with "F1" gives "key: F1", and without data `what`
    // stands alone.
    void event(const std::string &what, const std::string &data)
    {
        record_.add(Entry::Dir::event, what, data.empty() ? what : what + ": " + data);
    }

    // An LCD output message: 27 46 B0, the length, the mode (3 message
    // unless the value names another; menu and prompt with their two keypad
    // time-out fields; clear screen alone), no language, one coded line.
    static Bytes lcd_message(int value)
    {
        // A value above FF carries the mode in its high byte: 0x0105 is mode 1, code 5, while 5
        // alone is mode 3, code 5. The latter gives a body of 03, 00 00 03 00, 81 05 1C, eight
        // bytes, so the message starts 27 46 B0 08 00.
        const uint8_t mode = value > 0xFF ? static_cast<uint8_t>(value >> 8) : 0x03;
        const int code = value & 0xFF;
        Bytes body = {mode};
        if (mode == 0x01 || mode == 0x02)
            body.insert(body.end(), {0x01, 0x00, 0x1E, 0x01, 0x00, 0x0A}); // keypad time-outs: 30 s, 10 s
        // Clear screen is a fixed message with a one-byte body; the code in the low byte is not
        // used.
        if (mode == 0x10) {
            Bytes m = {0x27, 0x46, 0xB0, 0x01, 0x00, 0x10};
            return m;
        }
        const Bytes line = {0x81, static_cast<uint8_t>(code), 0x1C};
        body.insert(body.end(), {0x00, 0x00, static_cast<uint8_t>(line.size()), 0x00});
        body.insert(body.end(), line.begin(), line.end());
        Bytes m = {0x27, 0x46, 0xB0, static_cast<uint8_t>(body.size() & 0xFF), static_cast<uint8_t>(body.size() >> 8)};
        m.insert(m.end(), body.begin(), body.end());
        return m;
    }

    // The status goes high byte first, unlike the lengths: 0x9062 is sent as NAK 90 62.
    Bytes nak(uint16_t status)
    {
        return Bytes{idtech::NAK, static_cast<uint8_t>(status >> 8), static_cast<uint8_t>(status & 0xFF)};
    }

    void send(const Bytes &data)
    {
        // A held answer is not recorded yet; release_late does that when it goes out, so the
        // record keeps the order in which the host gets things.
        if (holding_) {
            late_.held.push_back(data);
            return;
        }
        record_.add(Entry::Dir::out, "msg", hexs(data));
        answer(*sim_, data);
    }

    // Answers held for the fault "late" go out now, each in two pieces a
    // little apart, as a busy reader's may, and the answers `then` after
    // them, in that order on the link.
    void release_late(const std::vector<Bytes> &held, const std::vector<Bytes> &then)
    {
        // One script for both lists keeps the answers in order on the link. Either list may be
        // empty, since a held command may have had no answer.
        Script s;
        auto add = [&](const Bytes &data, const idtech::SendOptions &o) {
            record_.add(Entry::Dir::out, "msg", hexs(data));
            s.then(idtech::reply(link(), data, o));
        };
        for (const Bytes &data : held) {
            idtech::SendOptions o;
            o.gap = Ms(20);
            // Half of the data size plus six: ten bytes of data give a split at 8.
            o.serial_splits = {(data.size() + 6) / 2};
            add(data, o);
        }
        for (const Bytes &data : then)
            add(data, {});
        sim_->run(s);
    }

    void later(Ms ms, std::function<void()> fn)
    {
        // The functions passed in use a bare `this`. The weak pointer lets the device go while a
        // call is pending, and the lock both skips the call then and keeps the device alive while
        // it runs.
        std::weak_ptr<Device> w = weak_from_this();
        sim_->run(Script().delay(ms).call([w, fn = std::move(fn)] {
            if (auto r = w.lock())
                fn();
        }));
    }

    // Status polls take a card from none to armed to seated. The first card data request moves it
    // to removed, and the second delivers the data and returns to none, ready for the next card.
    enum class CardState { none, armed, seated, removed };

    // The host has to ask twice: the first request takes the card out and gets a bare ACK, the
    // second gets the data. A request before the card is seated is refused with 8300.
    void card_data()
    {
        if (card_state_ == CardState::seated) {
            card_state_ = CardState::removed;
            event("card removed", "");
            return send(Bytes{idtech::ACK});
        }
        if (card_state_ != CardState::removed || next_card_ >= sc_.cards.size())
            return send(nak(0x8300));
        // The card is used up here and not when it is seated, so one that was taken back unread is
        // offered again.
        const Scenario::Card &c = sc_.cards[next_card_++];
        idtech::Swipe sw;
        sw.tracks[0].text = c.track1;
        sw.tracks[1].text = c.track2;
        // A card may name its own reader serial; without one the scenario's is used.
        sw.serial = c.serial.empty() ? sc_.serial : c.serial;
        sw.ksn = from_hex(c.ksn);
        if (c.encryption == "AES")
            sw.encryption = idtech::Encryption::aes;
        if (c.encryption == "TransArmor")
            sw.encryption = idtech::Encryption::transarmor;
        card_state_ = CardState::none;
        event("card read", "");
        // The card data frame carries its type byte in place of an ACK.
        const Bytes data = idtech::card_data(sw, true);
        // The record gets the size and not the bytes of the card data.
        record_.add(Entry::Dir::out, "msg", "<card data " + std::to_string(data.size()) + " bytes>");
        answer(*sim_, data);
    }

    // Six bytes. With a paired PIN pad and a seated card they are 00 3C 00 00 16 10: 16 is 10, 04
    // and 02 together. A card that is merely inserted sets 04 alone, and an armed or removed card
    // sets nothing.
    Bytes status_bytes() const
    {
        Bytes s(6, 0);
        if (paired_ && pinpad())
            s[1] = 0x3C;
        if (sc_.card_in && sc_.card_inserted_only)
            s[4] |= 0x04;
        else if (sc_.card_in || card_state_ == CardState::seated)
            s[4] |= 0x10 | 0x04 | 0x02;
        if (pinpad())
            s[5] |= 0x10;
        return s;
    }

    // Every item carries its own length, so the host can walk the list without knowing the texts.
    // The first five are common to both answers; a session then adds the serial number and a byte
    // 01, a version request two fixed texts.
    Bytes version_body(bool session)
    {
        Bytes b;
        auto add = [&](const Bytes &f) { b.insert(b.end(), f.begin(), f.end()); };
        add(field(Bytes{0x11, 0x22, 0x33, 0x44}));
        add(field(sc_.firmware));
        add(field(sc_.application));
        add(field(sc_.model));
        add(field(std::string("MSR V1")));
        if (session) {
            add(field(sc_.serial));
            add(field(Bytes{0x01}));
        } else {
            add(field(std::string("ABL V1.0")));
            add(field(std::string("FBL V1.0")));
        }
        return b;
    }

    void session(const Bytes &d)
    {
        // A command ending in FF FF is a start, anything else an end. Both get the same answer;
        // the difference shows in the record.
        const bool start = d.size() >= 2 && d[d.size() - 1] == 0xFF && d[d.size() - 2] == 0xFF;
        event(start ? "session start" : "session end", "");
        // A card the host never took out (no card data request) was in for
        // a wait that has ended: the card holder takes it back.
        if (card_state_ == CardState::seated)
            event("card taken back", "");
        // A removed card keeps its state, so its data can still be fetched after the session has
        // changed.
        if (card_state_ == CardState::armed || card_state_ == CardState::seated)
            card_state_ = CardState::none;
        send(reply({0x67, 0x46, 0x21}, version_body(true)));
    }

    void version(bool session) { send(reply({0x67, 0x46, 0x23}, version_body(session))); }

    // The terminal data's 9F4E is the load identifier from now on (none:
    // terminal data without one).
    void take_load_id(const Bytes &d)
    {
        // Cleared first, so terminal data without the tag, or with a value cut short, leave it
        // empty. The caller holds mu.
        sc_.load_id.clear();
        // The data begin at byte 6, after the four command bytes and the two length bytes. This is
        // a byte search that stops at the first 9F 4E: with 02 31 32 behind it the identifier
        // becomes "3132". The bound keeps the length byte inside the command.
        for (size_t i = 6; i + 2 < d.size(); ++i) {
            if (d[i] != 0x9F || d[i + 1] != 0x4E)
                continue;
            const size_t n = d[i + 2];
            if (i + 3 + n <= d.size())
                sc_.load_id = hexs(Bytes(d.begin() + static_cast<long>(i + 3), d.begin() + static_cast<long>(i + 3 + n)));
            return;
        }
    }

    // Firmware: start (name, size), blocks (index, length), finish.
    void firmware(const Bytes &d)
    {
        // Swaps the two halves of the first byte, so that 72 is answered with 27 and 76 with 67,
        // as in the other replies.
        const uint8_t resp = static_cast<uint8_t>(((d[0] & 0x0F) << 4) | (d[0] >> 4));
        // Firmware commands have a one-byte sub-command, so the data start after five bytes, not
        // six.
        const Bytes body(d.begin() + 5, d.end());
        if (d[2] == 0x80) {
            // The name stands behind its two-byte length, and the size is read from the last four
            // bytes, low byte first: 00 10 00 00 is 4096. A name length larger than the data is
            // cut to what is there.
            const size_t n = body.size() >= 2 ? body[0] | (body[1] << 8) : 0;
            std::string name(body.begin() + 2, body.begin() + 2 + static_cast<long>(std::min(n, body.size() - 2)));
            uint32_t size = 0;
            if (body.size() >= 4)
                for (size_t i = 0; i < 4; ++i)
                    size |= uint32_t(body[body.size() - 4 + i]) << (8 * i);
            // The next block must then be number 0, also when an earlier download was left half
            // done.
            fw_blocks_ = 0;
            event("firmware start", name + " " + std::to_string(size));
            return send(reply({resp, 0x46, 0x80}, {}));
        }
        if (d[2] == 0x81) {
            const size_t index = body.size() >= 4 ? body[0] | (body[1] << 8) : 0;
            const size_t len = body.size() >= 4 ? body[2] | (body[3] << 8) : 0;
            // Blocks must come in order and be exactly as long as they say. Fewer than four bytes
            // give a length of 0 and fail the size test. A refused block does not move the
            // counter, so the host can send the same number again.
            if (index != fw_blocks_ || body.size() != 4 + len) {
                event("firmware bad block", std::to_string(index) + " " + std::to_string(len));
                return send(nak(0x0300));
            }
            ++fw_blocks_;
            event("firmware block", std::to_string(index) + " " + std::to_string(len));
            return send(reply({resp, 0x46, 0x81}, {}));
        }
        event("firmware finish", std::to_string(fw_blocks_) + " blocks");
        send(reply({resp, 0x46, 0x82}, {}));
    }

    void pair()
    {
        if (!pinpad())
            return send(nak(0x9062));
        // Anything but "ack" is read as the hex status to refuse with: "9062" gives NAK 90 62.
        if (sc_.pair != "ack") {
            event("pairing refused", sc_.pair);
            return send(nak(static_cast<uint16_t>(std::stoul(sc_.pair, nullptr, 16))));
        }
        paired_ = true;
        event("paired", "");
        send(reply({0x67, 0x46, 0x38}, {}));
    }

    void pin(const Bytes &d)
    {
        // 76 46 AE, length, data: 00 cancels the entry under way.
        if (d.size() == 6 && d[5] == 0x00) {
            pin_waiting_ = false;
            event("pin entry cancelled", "");
            return send(reply({0x67, 0x46, 0xAE}, {}));
        }
        if (!paired_ || !pinpad())
            return send(nak(0x9062));
        event("pin entry", "");
        // No answer at all: the host waits until it gives up or cancels.
        if (sc_.pin == "none") {
            pin_waiting_ = true;
            return;
        }
        Bytes body;
        if (sc_.pin == "cancel") {
            body.push_back(0x00);
        } else if (sc_.pin == "mode2") {
            body.push_back(0x02);
        } else {
            // The normal result: 01, then the KSN and the PIN block, each behind its own length. A
            // ten-byte KSN and an eight-byte block make a body of 1 + 12 + 10 = 23 bytes.
            body.push_back(0x01);
            const Bytes k = field(from_hex(sc_.pin_ksn)), p = field(from_hex(sc_.pin_block));
            body.insert(body.end(), k.begin(), k.end());
            body.insert(body.end(), p.begin(), p.end());
        }
        send(reply({0x67, 0x46, 0xAE}, body));
    }

    // Reached after respond has checked the PIN pad and passthrough. The texts asked for go back
    // as ACK and the bare characters, without header or length.
    void pinpad_command(const std::string &h, const Bytes &d)
    {
        auto starts = [&](const char *p) { return h.rfind(p, 0) == 0; };
        if (starts("784601"))
            return send(reply({}, Bytes(sc_.pinpad_firmware.begin(), sc_.pinpad_firmware.end()), false));
        if (starts("784620"))
            return send(reply({}, Bytes(sc_.pinpad_model.begin(), sc_.pinpad_model.end()), false));
        if (starts("784602"))
            return send(reply({}, Bytes(sc_.pinpad_serial.begin(), sc_.pinpad_serial.end()), false));
        if (starts("784649")) {
            event("pinpad reboot", "");
            return send(Bytes{idtech::ACK});
        }
        if (starts("78520151")) {
            // Dumping the log empties it, unless the scenario keeps it stuck; then stopping the
            // listening goes on being refused.
            log_full_ = sc_.pinpad_log_stuck;
            event("pinpad log dumped", "");
            return send(Bytes{idtech::ACK, 0x4C, 0x4F, 0x47});
        }
        if (starts("754609")) {
            // A full log is tested first, so a stop is refused with 0100 even while the keys are
            // listened for. The host has to dump the log before it can stop.
            if (log_full_)
                return send(nak(0x0100));
            // A key press ends the listening by itself, so a stop sent after the key gets 1800.
            if (!listening_)
                return send(nak(0x1800));
            listening_ = false;
            event("listening stopped", "");
            return send(reply({0x57, 0x46, 0x09}, {}, false));
        }
        if (starts("75460B")) {
            listening_ = true;
            event("listening", "");
            // The confirmation goes out at once, the key after key_delay. Each listening request
            // uses one key of the queue; with keys_at_status the queue is left to the status
            // polls.
            send(Bytes{0x06, 0x57, 0x46, 0x50});
            if (!keys_.empty() && !sc_.keys_at_status) {
                const std::string key = keys_.front();
                keys_.pop_front();
                later(sc_.key_delay, [this, key] {
                    // The host may have stopped listening during the delay. The key has already
                    // left the queue, so it is then lost.
                    if (!listening_)
                        return;
                    listening_ = false;
                    event("key", key);
                    press_now(key);
                });
            }
            return;
        }
        if (starts("75460101")) {
            // A command without the value byte counts as off.
            event(d.size() > 4 && d[4] ? "beeper on" : "beeper off", "");
            return send(Bytes{idtech::ACK});
        }
        if (starts("75460102")) {
            event("beep", std::string(d.begin() + 4, d.end()));
            return send(Bytes{idtech::ACK});
        }
        if (starts("75462200")) {
            event("input request", h);
            send(Bytes{idtech::ACK});
            // Without scripted input the request is acknowledged and no digits follow.
            if (sc_.input.empty())
                return;
            later(sc_.key_delay, [this] {
                // The digits as BCD after their count, the last byte filled with F.
                Bytes b{idtech::ACK, static_cast<uint8_t>(sc_.input.size())};
                std::string digits = sc_.input;
                if (digits.size() % 2)
                    digits += 'F';
                const Bytes packed = from_hex(digits);
                b.insert(b.end(), packed.begin(), packed.end());
                event("input", "");
                send(b);
            });
            return;
        }
        if (starts("8A4601FF")) {
            // display() copies the lines from the test's thread.
            std::lock_guard<std::mutex> g(mu);
            lines_.assign(4, "");
            event("display cleared", "");
            return send(Bytes{idtech::ACK});
        }
        if (starts("8A4626") && d.size() >= 4) {
            const size_t n = d[3];
            // Lines are numbered from 0, and lines_ has four. The text is the rest of the command
            // from the fifth byte on and may be empty, which blanks the line.
            if (n > 3)
                return send(nak(0x0300));
            std::lock_guard<std::mutex> g(mu);
            lines_[n] = std::string(d.begin() + 4, d.end());
            event("display line " + std::to_string(n), lines_[n]);
            return send(Bytes{idtech::ACK});
        }
        event("unknown pinpad command", h);
        send(nak(0x0300));
    }

    // The faults "late" and "busy": the command answered late, what it
    // waits for, the answers held meanwhile, and whether the copy goes
    // unanswered.
    struct Late {
        // "late" goes from copy to next and ends at a different command. "busy" ends at the copy,
        // which goes unanswered.
        enum class Waiting { none, copy, next };
        Waiting waiting = Waiting::none;
        std::string command;
        std::vector<Bytes> held;
        bool ignore_copy = false;
    };
    Late late_;
    bool holding_ = false; // answers go to late_.held, not to the host

    Sim *sim_ = nullptr;
    std::deque<std::string> keys_;
    // Set by a listening request, cleared by the scripted key or by a stop.
    bool listening_ = false;
    bool log_full_ = false;
    bool emv_active_ = false;
    bool pin_waiting_ = false;
    // Blocks accepted since the last start, which is also the number the next block must have.
    size_t fw_blocks_ = 0;
    CardState card_state_ = CardState::none;
    size_t next_card_ = 0;
};

// The Sim is kept as a plain pointer and used by later calls, so it must outlive the Terminal. The
// device is shared between the two.
std::shared_ptr<Terminal> Terminal::attach(Sim &sim, const Scenario &scenario, const Options &options)
{
    std::shared_ptr<Terminal> t(new Terminal());
    t->sim_ = &sim;
    t->reader_ = std::make_shared<Device>(scenario, options);
    sim.set_protocol(t->reader_);
    return t;
}

Terminal::~Terminal() = default;

bool Terminal::passthrough() const
{
    bool on = false;
    // The result comes back through a captured local, so this relies on invoke having run the
    // function before it returns.
    sim_->invoke([&] { on = reader_->passthrough_; });
    return on;
}

bool Terminal::paired() const
{
    bool on = false;
    sim_->invoke([&] { on = reader_->paired_; });
    return on;
}

std::vector<std::string> Terminal::display() const
{
    // The copy is made under the lock, so a line is not seen half written.
    std::lock_guard<std::mutex> g(reader_->mu);
    return reader_->lines_;
}

// The host's commands as hex, in the order recorded. Commands that met a fault or an ignored copy
// are among them, as on_command records before it decides.
std::vector<std::string> Terminal::commands() const
{
    std::vector<std::string> out;
    for (const Entry &e : reader_->record_.entries())
        if (e.dir == Entry::Dir::in && e.kind == "msg")
            out.push_back(e.data);
    return out;
}

std::vector<Entry> Terminal::entries() const
{
    return reader_->record_.entries();
}

// The prefix is compared with recorded hex, which has no spaces and upper-case letters, such as
// "7646AE".
std::optional<std::string> Terminal::wait_command(std::string_view hex_prefix, Ms timeout) const
{
    return reader_->record_.wait(Entry::Dir::in, hex_prefix, timeout);
}

bool Terminal::wait_event(std::string_view prefix, Ms timeout) const
{
    return reader_->record_.wait_event(prefix, timeout);
}

// Empties the record alone; the device's state and what is left of the scenario stay as they are.
void Terminal::clear_record()
{
    reader_->record_.clear();
}

Terminal::Stored Terminal::stored() const
{
    // One lock for all four values, so they belong to the same moment.
    std::lock_guard<std::mutex> g(reader_->mu);
    Stored out;
    out.terminal = reader_->terminal_;
    out.load_id = reader_->sc_.load_id;
    out.capks = reader_->capks_;
    out.aids = reader_->aids_;
    return out;
}

// Presses a key at once, past the scenario's queue and its delay. It runs through invoke because
// press_now sends on the link.
void Terminal::press(const std::string &key)
{
    sim_->invoke([&] { reader_->press_now(key); });
}

}  // namespace kdsim::spectrum
