// The Augusta reader's answers to the host's commands, its bootloader and
// the record of what it received. Runs on the Sim's thread; the public
// calls carry themselves there with Sim::invoke.
#include <algorithm>
#include <cstdio>
#include <mutex>

#include "kdsim/augusta.h"
#include "record.h"

namespace kdsim::augusta {

namespace it = kdsim::idtech;

// Everything the simulated reader remembers between commands. It belongs to the Sim's thread, with
// two exceptions: rec, which the record calls use directly from the caller's thread, and firmware,
// which is guarded by fw_mu.
struct Reader::State {
    Scenario sc;
    Options opt;
    std::shared_ptr<Recorder> rec;
    // While set, the serial number command 784602 is refused with 6A01; 724606 clears it.
    bool orphan = false;
    bool bootloader = false;
    bool armed = false;
    // Swipe polls since the reader was last armed; arming sets it back to 0.
    int polls = 0;
    bool card_in = false;
    // Status polls (724624) that still find the card seated; loaded from removal_polls when an EMV
    // transaction starts.
    int seated_polls = 0;
    bool updated = false;
    Bytes terminal;   // the terminal data as loaded (count and TLVs)
    bool terminal_loaded = false;
    // The EMV configuration held: CA keys and AIDs stored, the major
    // terminal configuration set.
    int capks = 0;
    int aids = 0;
    std::string major;
    bool msr_led_host = false;  // the host has taken control of the MSR LED
    // One counter for all prefixes of refuse_commands together, never reset in on_command.
    int refuse_matches = 0;     // commands that matched refuse_commands
    std::string busy_with;      // a command of busy_commands waiting for its copy (hex)
    std::vector<std::string> busy_done; // busy_commands that have had their copy
    Bytes firmware;
    // Taken by on_command when it appends a block and by firmware_received, which reads on the
    // caller's thread; mutable because that read is const.
    mutable std::mutex fw_mu;
};

namespace {

// Uppercase hex without blanks. The record, busy_with and the MSR LED comparison all rely on
// exactly this form.
std::string plain_hex(const Bytes &b)
{
    static const char *d = "0123456789ABCDEF";
    std::string s;
    s.reserve(b.size() * 2);
    for (uint8_t c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

// Compares decoded bytes, so whatever follows the prefix is ignored: 72460403 matches with any key
// data behind it. Data shorter than the prefix doesn't match, and that size check keeps std::equal
// within data.
bool starts(const Bytes &data, const char *hex_prefix)
{
    const Bytes p = kdsim::hex(hex_prefix);
    return data.size() >= p.size() && std::equal(p.begin(), p.end(), data.begin());
}

Bytes cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Low byte first, and only the low 16 bits are kept: 0x0102 gives 02 01. Result codes go the other
// way round, through code_bytes: 0x0010 gives 00 10.
Bytes u16le(size_t n) { return {static_cast<uint8_t>(n & 0xFF), static_cast<uint8_t>((n >> 8) & 0xFF)}; }

Bytes code_bytes(uint16_t code) { return {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code & 0xFF)}; }

// The terminal data as the reader holds it when it was not loaded by the
// host: a count, then 9F1A and the load identifier.
Bytes default_terminal(const Scenario &sc)
{
    // The count in front must equal the number of TLVs: 01 00 with 9F1A alone, 02 00 once a load
    // identifier adds 9F4E.
    Bytes tlvs = it::tlv(kdsim::hex("9F1A"), kdsim::hex("0840"));
    size_t count = 1;
    if (!sc.loadid.empty()) {
        tlvs = cat(tlvs, it::tlv(kdsim::hex("9F4E"), kdsim::hex(sc.loadid)));
        ++count;
    }
    return cat(u16le(count), tlvs);
}

// An LCD output message: the mode (03 message), no keypad timeout, one
// coded line.
Bytes lcd_message(uint8_t code, uint8_t mode = 0x03)
{
    // Both lengths are computed from what they cover. Mode, timeout, language, line length and the
    // three-byte line make 1+2+2+2+3 = 10 bytes, so code 03 in mode 03 gives 49 72 01 0A 00 03 00
    // 00 00 00 03 00 81 03 1C.
    Bytes body = {mode};
    body = cat(body, u16le(0));                 // keypad entry timeout field
    body = cat(body, u16le(0));                 // language field
    const Bytes line = {0x81, code, 0x1C};
    body = cat(body, u16le(line.size()));
    body = cat(body, line);
    return cat(cat(kdsim::hex("497201"), u16le(body.size())), body);
}

// Whether the scenario withholds the reply that follows the command's ACK.
bool withheld(const Scenario &sc, const Bytes &data)
{
    // Asked only by the EMV start, continue and complete branches, after their ACK and LCD
    // messages have gone out; a prefix of any other command in ack_only has no effect.
    for (const std::string &prefix : sc.ack_only)
        if (!prefix.empty() && starts(data, prefix.c_str()))
            return true;
    return false;
}

// Finds tag 8A in the host's TLVs (a flat list).
std::string host_8a(const Bytes &tlvs)
{
    size_t i = 0;
    while (i + 2 <= tlvs.size()) {
        // A first byte whose low five bits are all set announces a second tag byte. In 9F 36 02 00
        // 01 8A 02 30 30 the first tag takes two bytes and its value two, so the walk goes on at
        // index 5, finds 8A and returns the text "00".
        size_t tag_len = (tlvs[i] & 0x1F) == 0x1F ? 2 : 1;
        if (i + tag_len >= tlvs.size())
            break;
        const bool is_8a = tag_len == 1 && tlvs[i] == 0x8A;
        const size_t len = tlvs[i + tag_len];
        const size_t at = i + tag_len + 1;
        // A value that would run past the end stops the walk. The result is then empty, as when 8A
        // is absent, and the "host" setting takes that for a decline.
        if (at + len > tlvs.size())
            break;
        if (is_8a)
            return std::string(tlvs.begin() + static_cast<long>(at), tlvs.begin() + static_cast<long>(at + len));
        i = at + len;
    }
    return {};
}

}  // namespace

Reader::Reader(Sim &sim, Scenario scenario, const Options &options)
    : it::Reader(it::Link::hid), sim_(sim), st_(std::make_unique<State>())
{
    st_->sc = std::move(scenario);
    st_->opt = options;
    st_->rec = std::make_shared<Recorder>(options.record_file);
    st_->orphan = st_->sc.orphaned_emv;
    // The counts only need to be above zero for the first clear command to succeed; each load adds
    // one and a clear sets them to 0.
    st_->capks = st_->sc.has_capks ? 2 : 0;
    st_->aids = st_->sc.has_aids ? 3 : 0;
    idtech::Swipe &card = st_->sc.card;
    // The default tracks are filled in only when all three are empty, so a scenario that gives
    // just track 2 keeps a card with track 2 alone.
    if (card.tracks[0].text.empty() && card.tracks[1].text.empty() && card.tracks[2].text.empty()) {
        card.tracks[0].text = "%B4761********0119^CARDHOLDER/VISA^2512*********?";
        card.tracks[1].text = ";4761********0119=2512*********?";
    }
    if (card.serial.empty())
        card.serial = st_->sc.serial;
    if (card.ksn.empty())
        card.ksn = kdsim::hex("FFFF9876543210E00002");
}

Reader::~Reader() = default;

// The reader has to be owned by a shared_ptr: the delayed steps in on_command take
// weak_from_this() and do nothing when it cannot be locked.
std::shared_ptr<Reader> Reader::attach(Sim &sim, Scenario scenario, const Options &options)
{
    auto r = std::make_shared<Reader>(sim, std::move(scenario), options);
    sim.set_protocol(r);
    return r;
}

// Records the command first, so even ignored and refused ones show up. Then the scenario's
// overrides are tried in order: refuse_command, ignore_commands, busy_commands, refuse_commands.
// They come before the bootloader check and so apply in both modes. Only what passes them reaches
// the bootloader's commands or the normal ones.
void Reader::on_command(Sim &sim, const Bytes &data)
{
    State &s = *st_;
    Scenario &sc = s.sc;
    s.rec->add(Entry::Dir::in, "msg", plain_hex(data));
    auto ok = [&](const Bytes &reply = {}) { answer(sim, it::ack(reply)); };
    auto refuse = [&](uint16_t status) { answer(sim, it::nak(status)); };

    if (!sc.refuse_command.empty() && starts(data, sc.refuse_command.c_str())) {
        s.rec->add(Entry::Dir::event, "event", "refused " + sc.refuse_command);
        refuse(sc.refuse_status);
        return;
    }
    for (const std::string &prefix : sc.ignore_commands) {
        if (!prefix.empty() && starts(data, prefix.c_str())) {
            s.rec->add(Entry::Dir::event, "event", "ignored " + prefix);
            return;
        }
    }
    for (const std::string &prefix : sc.busy_commands) {
        if (prefix.empty() || !starts(data, prefix.c_str()) ||
            std::find(s.busy_done.begin(), s.busy_done.end(), prefix) != s.busy_done.end())
            continue;
        const std::string h = plain_hex(data);
        // The first sending gets no answer; a byte-for-byte copy falls through to normal handling.
        // There is a single busy_with, so another busy command in between replaces it, and the
        // first one then has to be sent twice more.
        if (s.busy_with != h) {
            s.busy_with = h;
            s.rec->add(Entry::Dir::event, "event", "busy " + prefix);
            return;
        }
        // The command is answered now; its copy never is.
        s.busy_with.clear();
        // Each prefix plays this only once; later commands that begin with it are answered
        // normally.
        s.busy_done.push_back(prefix);
        s.rec->add(Entry::Dir::event, "event", "copy ignored " + prefix);
        break;
    }
    for (const std::string &prefix : sc.refuse_commands) {
        // Matches are counted even while they are let through: with refuse_from 3 the first two
        // pass, and the third and all later ones are refused. Commands that returned further up
        // are not counted.
        if (!prefix.empty() && starts(data, prefix.c_str()) && ++s.refuse_matches >= sc.refuse_from) {
            s.rec->add(Entry::Dir::event, "event", "refused " + prefix);
            refuse(sc.refuse_status);
            return;
        }
    }

    // In bootloader mode only the information request and firmware blocks are known. The return at
    // the end keeps every normal command, the serial number included, from being answered.
    if (s.bootloader) {
        if (starts(data, "784601")) {
            Bytes st = kdsim::bytes("Bootloader FW ");
            st.push_back(0x20);
            st = cat(st, kdsim::bytes("V1.00.1"));
            // The block size follows the version text low byte first: 1024 goes out as 00 04.
            st = cat(st, u16le(sc.block_size));
            st = cat(st, Bytes{0, 0, 0, 0});
            ok(st);
        } else if (starts(data, "42") && data.size() >= 5) {
            // Byte 0 is the command, bytes 1 to 4 the field, and the rest the block, which may be
            // empty. The footer's block is appended to the firmware as well.
            const Bytes field(data.begin() + 1, data.begin() + 5);
            const Bytes block(data.begin() + 5, data.end());
            {
                std::lock_guard<std::mutex> lock(s.fw_mu);
                s.firmware = cat(s.firmware, block);
            }
            s.rec->add(Entry::Dir::event, "event",
                       "firmware block " + plain_hex(field) + " " + std::to_string(block.size()));
            ok();
            if (field == Bytes{0xFF, 0xFF, 0xFF, 0xFF}) {
                // The footer: the new firmware starts.
                std::weak_ptr<Reader> w = weak_from_this();
                // The ACK is handed over before this script starts. The mode changes only when the
                // 50 ms are up, so a command arriving in between is still treated as one for the
                // bootloader. The weak pointer keeps the script from prolonging the reader's life.
                sim.run(Script().delay(Ms(50)).call([w, &sim] {
                    auto self = w.lock();
                    if (!self)
                        return;
                    self->st_->bootloader = false;
                    self->st_->updated = true;
                    self->st_->rec->add(Entry::Dir::event, "event", "firmware installed");
                    sim.replug(self->st_->opt.identity);
                }));
            }
        } else {
            refuse(0x6A01);
        }
        return;
    }

    // Normal commands, the first matching prefix taken. At present no prefix here is the beginning
    // of another, so the order of the branches is free; a new, shorter prefix must come after
    // those it covers.
    if (starts(data, "784602")) {
        if (s.orphan)
            refuse(0x6A01);
        else
            ok(kdsim::bytes(sc.serial));
    } else if (starts(data, "724606")) {
        s.orphan = false;
        s.rec->add(Entry::Dir::event, "event", "emv cancelled");
        ok();
    } else if (starts(data, "7831")) {
        ok(kdsim::bytes(s.updated ? sc.new_firmware : sc.firmware));
    } else if (starts(data, "784620")) {
        ok(kdsim::bytes(sc.model));
    } else if (starts(data, "72460802")) {
        ok(kdsim::bytes(sc.kernel));
    } else if (starts(data, "72460201")) {
        // Data loaded by the host takes precedence over the scenario's default; with neither, the
        // answer is F201.
        if (s.terminal_loaded)
            ok(s.terminal);
        else if (sc.has_terminal)
            ok(default_terminal(sc));
        else
            refuse(0xF201);
    } else if (starts(data, "725301290130") || starts(data, "7353011A0132")) {
        ok();
    } else if (starts(data, "78530111")) {
        // The MSR LED: the host takes control of it, or gives it back.
        const std::string cmd = plain_hex(data);
        // The whole command is compared, not just its beginning, so a different length or any
        // other byte is refused with 6B00.
        if (cmd == "78530111080101000000000000" || cmd == "78530111080001000000000000") {
            s.msr_led_host = cmd == "78530111080101000000000000";
            s.rec->add(Entry::Dir::event, "event", s.msr_led_host ? "msr led taken" : "msr led released");
            ok();
        } else {
            refuse(0x6B00);
        }
    } else if (starts(data, "784649")) {
        ok();
        s.rec->add(Entry::Dir::event, "event", "rebooting");
        // This branch resets nothing in State: loaded data, counts and an armed swipe are kept
        // across the reboot.
        const Ms down = sc.reboot_down;
        sim.run(Script().delay(Ms(50)).vanish().delay(down).come_back());
    } else if (starts(data, "78467A495246570000000000000000")) {
        ok();
        s.rec->add(Entry::Dir::event, "event", "bootloader");
        if (sc.bootloader_missing) {
            // The reader goes away and no bootloader comes; "gone" tells
            // a test when it has gone.
            std::shared_ptr<Recorder> rec = s.rec;
            sim.run(Script().delay(Ms(50)).vanish().call([rec] { rec->add(Entry::Dir::event, "event", "gone"); }));
            return;
        }
        std::weak_ptr<Reader> w = weak_from_this();
        sim.run(Script().delay(Ms(50)).call([w, &sim] {
            auto self = w.lock();
            if (!self)
                return;
            self->st_->bootloader = true;
            // A copy is changed, so opt.identity keeps the normal serial for the replug after the
            // footer.
            HidOptions boot = self->st_->opt.identity;
            boot.serial = "Bootloader0001";
            sim.replug(boot);
        }));
    } else if (starts(data, "7346500130")) {
        s.armed = true;
        s.polls = 0;
        s.rec->add(Entry::Dir::event, "event", "swipe armed");
        ok();
    } else if (starts(data, "7346500132")) {
        s.armed = false;
        s.rec->add(Entry::Dir::event, "event", "swipe disarmed");
        ok();
    } else if (starts(data, "7346510130")) {
        // Silence comes before the armed check and before the count, so these polls neither get
        // 904B nor bring the swipe closer.
        if (sc.swipe_silent)
            return;
        if (!s.armed) {
            refuse(0x904B);
            return;
        }
        ++s.polls;
        // With swipe_after_polls 2, polls 1 and 2 get 8500 and poll 3 the card; 0 gives it at the
        // first poll, a negative value never. Delivery disarms the reader, so the next swipe must
        // be armed again.
        if (sc.swipe_after_polls >= 0 && s.polls > sc.swipe_after_polls) {
            s.armed = false;
            s.rec->add(Entry::Dir::event, "event", "card swiped");
            answer(sim, it::card_data(sc.card, true));
        } else {
            refuse(0x8500);
        }
    } else if (starts(data, "724620000000")) {
        s.rec->add(Entry::Dir::event, "event", "led off");
        ok();
    } else if (starts(data, "7246200201F4")) {
        s.rec->add(Entry::Dir::event, "event", "led blink");
        ok();
    } else if (starts(data, "72462001")) {
        s.rec->add(Entry::Dir::event, "event", "led on");
        ok();
    } else if (starts(data, "724624")) {
        bool seated = s.card_in;
        // With removal_polls 2 the first two polls answer 03, and the third finds the counter at
        // 0, takes the card out and answers 01.
        if (seated && s.seated_polls-- <= 0) {
            s.card_in = false;
            seated = false;
            s.rec->add(Entry::Dir::event, "event", "card removed");
        }
        ok(Bytes{static_cast<uint8_t>(seated ? 0x03 : 0x01)});
    } else if (starts(data, "72460501")) {
        s.card_in = true;
        s.seated_polls = sc.removal_polls;
        s.rec->add(Entry::Dir::event, "event", "emv started");
        ok();
        // The order on the wire is the ACK, the LCD messages, then the result in a second ACK.
        // Continue and complete keep the same order.
        for (int i = 0; i < sc.lcd_messages; ++i)
            answer(sim, lcd_message(sc.use_chip_reader ? 0x0E : 0x03, sc.lcd_mode));
        if (sc.use_chip_reader || withheld(sc, data))
            return;  // the reader waits for the card to be inserted
        Bytes reply = code_bytes(sc.start_result);
        // The card counts as removed here, so the next 724624 poll answers 01 at once.
        if (sc.start_result == 0x0007 || sc.start_result == 0x0011) {
            // Read by the stripe instead: an ACK, one byte, the card data.
            s.card_in = false;
            reply = cat(reply, Bytes{0x06, 0x00});
            reply = cat(reply, it::card_data(sc.card, true));
        }
        // Only result 0010 carries chip data; a code that is neither this nor a stripe fallback
        // goes out as its two bytes alone.
        if (sc.start_result == 0x0010) {
            reply.push_back(0x00);  // no AES
            reply = cat(reply, it::tlv(kdsim::hex("4F"), kdsim::hex("A0000000031010")));
            reply = cat(reply, it::tlv(kdsim::hex("5F2D"), kdsim::bytes("en")));
            reply = cat(reply, it::tlv(kdsim::hex("9F26"), kdsim::hex("1122334455667788")));
            reply = cat(reply, it::tlv(kdsim::hex("57"), kdsim::hex("4761730000000119D251200F"), true, false));
            reply = cat(reply,
                        it::tlv(kdsim::hex("DFEF4D"), kdsim::hex("A1B2C3D4E5F60718293A4B5C6D7E8F90"), false, true));
            reply = cat(reply, it::tlv(kdsim::hex("DFEE12"), kdsim::hex("FFFF9876543210E00001")));
        }
        answer(sim, it::ack(reply));
    } else if (starts(data, "72460502")) {
        ok();
        for (int i = 0; i < sc.lcd_messages; ++i)
            answer(sim, lcd_message(0x03));
        if (withheld(sc, data))
            return;
        // The tags are the same whatever continue_result says; only the leading code changes.
        Bytes reply = code_bytes(sc.continue_result);
        reply.push_back(0x00);
        reply = cat(reply, it::tlv(kdsim::hex("9F27"), kdsim::hex("80")));
        reply = cat(reply, it::tlv(kdsim::hex("95"), kdsim::hex("0000008000")));
        reply = cat(reply, it::tlv(kdsim::hex("9B"), kdsim::hex("E800")));
        answer(sim, it::ack(reply));
    } else if (starts(data, "72460503")) {
        ok();
        for (int i = 0; i < sc.lcd_messages; ++i)
            answer(sim, lcd_message(0x03));
        if (withheld(sc, data))
            return;
        const Bytes host(data.begin() + 5, data.end());
        // "approve" approves regardless of the host, "host" approves only when the host's 8A is
        // the text "00", and any other word declines. Result code, 9F27 and 8A below all follow
        // this one flag, so they cannot contradict each other.
        bool approve = sc.complete_result == "approve";
        if (sc.complete_result == "host")
            approve = host_8a(host) == "00";
        s.rec->add(Entry::Dir::event, "event", approve ? "emv approved" : "emv declined");
        Bytes reply = code_bytes(approve ? 0x0002 : 0x0003);
        reply.push_back(0x00);
        reply = cat(reply, it::tlv(kdsim::hex("9F27"), kdsim::hex(approve ? "40" : "00")));
        reply = cat(reply, it::tlv(kdsim::hex("8A"), kdsim::bytes(approve ? "00" : "05")));
        answer(sim, it::ack(reply));
    } else if (starts(data, "785301500806")) {
        const Bytes when(data.begin() + 6, data.end());
        s.rec->add(Entry::Dir::event, "event", "clock " + plain_hex(when));
        ok();
    } else if (starts(data, "72460404")) {
        // Clearing an empty store is refused, so a second clear in a row gets F204. The AIDs
        // behave alike with F200, the terminal data with F201.
        if (s.capks > 0) {
            s.capks = 0;
            s.rec->add(Entry::Dir::event, "event", "capks cleared");
            ok();
        } else {
            refuse(0xF204);
        }
    } else if (starts(data, "72460403")) {
        ++s.capks;
        s.rec->add(Entry::Dir::event, "event", "capk loaded");
        ok();
    } else if (starts(data, "72460202")) {
        if (s.terminal_loaded || sc.has_terminal) {
            s.terminal_loaded = false;
            // The scenario's own flag has to go too, or default_terminal would be reported again
            // after the clear.
            sc.has_terminal = false;
            s.rec->add(Entry::Dir::event, "event", "terminal cleared");
            ok();
        } else {
            refuse(0xF201);
        }
    } else if (starts(data, "7253012801") && data.size() == 6 && data[5] >= 0x31 && data[5] <= 0x35) {
        s.major = std::string(1, static_cast<char>(data[5]));
        s.rec->add(Entry::Dir::event, "event", "terminal config " + s.major);
        ok();
    } else if (starts(data, "72460203")) {
        // Kept unparsed from the fifth byte on, so 72460201 gives back exactly the bytes the host
        // sent.
        s.terminal.assign(data.begin() + 4, data.end());
        s.terminal_loaded = true;
        s.rec->add(Entry::Dir::event, "event", "terminal loaded");
        ok();
    } else if (starts(data, "72460104")) {
        if (s.aids > 0) {
            s.aids = 0;
            s.rec->add(Entry::Dir::event, "event", "aids cleared");
            ok();
        } else {
            refuse(0xF200);
        }
    } else if (starts(data, "72460103")) {
        ++s.aids;
        s.rec->add(Entry::Dir::event, "event", "aid loaded");
        ok();
    } else {
        refuse(0x6A01);
    }
}

// The change runs on the Sim's thread, between commands. The orphan flag is taken anew from the
// scenario each time, but the key and AID counts and the card's default tracks, serial and KSN are
// set only in the constructor.
void Reader::update(const std::function<void(Scenario &)> &change)
{
    sim_.invoke([&] {
        change(st_->sc);
        st_->orphan = st_->sc.orphaned_emv;
    });
}

// Copies everything in one invoke, so the values belong to the same moment. The terminal data is
// chosen as for 72460201, and is empty where that command would be refused.
Reader::Stored Reader::stored() const
{
    Stored out;
    sim_.invoke([&] {
        const State &s = *st_;
        out.capks = s.capks;
        out.aids = s.aids;
        out.major = s.major;
        out.has_terminal = s.terminal_loaded || s.sc.has_terminal;
        out.terminal = s.terminal_loaded ? s.terminal : s.sc.has_terminal ? default_terminal(s.sc) : Bytes{};
        out.msr_led_host = s.msr_led_host;
    });
    return out;
}

bool Reader::in_bootloader() const
{
    bool b = false;
    sim_.invoke([&] { b = st_->bootloader; });
    return b;
}

// The record calls go straight to the Recorder instead of through invoke: a wait carried to the
// Sim's thread would block the very thread that adds the awaited entry.
std::vector<Entry> Reader::entries() const { return st_->rec->entries(); }
std::vector<std::string> Reader::received() const { return st_->rec->messages(Entry::Dir::in); }
std::optional<std::string> Reader::wait_in(std::string_view hex_prefix, Ms timeout) const
{
    return st_->rec->wait(Entry::Dir::in, hex_prefix, timeout);
}
bool Reader::wait_event(std::string_view prefix, Ms timeout) const { return st_->rec->wait_event(prefix, timeout); }
std::string Reader::transcript() const { return st_->rec->transcript(); }

// The blocks in order of arrival, without their four-byte fields. on_command only ever appends, so
// a second download adds to the first.
Bytes Reader::firmware_received() const
{
    std::lock_guard<std::mutex> lock(st_->fw_mu);
    return st_->firmware;
}

}  // namespace kdsim::augusta
