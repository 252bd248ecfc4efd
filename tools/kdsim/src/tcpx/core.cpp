// The TCPX terminal's link and its answers. A good frame is ACKed at once
// (before anything it causes), a bad one NAKed; the terminal's own frames
// go out one at a time, each waiting for the POS's ACK and sent again after
// the resend time or a NAK. Text commands get their text answers; F0
// packets go to the card reader and F1 packets to VEGA, which answers
// session commands at once, acknowledges each EMV command by its sequence
// id (once more for a command sent again) and sends the messages of the
// scenario's answer one at a time, each until the POS acknowledges it.
// Faults change this for the messages they match.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "tcpx_internal.h"

namespace kdsim::tcpx {

// ------------------------------------------------------------------ P1.6

std::string p16_encode(const Bytes &data)
{
    // Three bytes are taken as 24 bits and written as four characters of six bits, each moved up
    // to the range 0x40 to 0x7F. The bytes 01 02 03 make 0x010203, which splits into 0, 16, 8 and
    // 3 and gives "@PHC".
    std::string out;
    size_t at = 0;
    while (at < data.size()) {
        // The last group may hold one or two bytes. Missing ones count as zero bits, and only n +
        // 1 characters are written, so the decoder can tell from the length how many bytes there
        // were.
        const size_t n = std::min<size_t>(3, data.size() - at);
        uint32_t v = 0;
        for (size_t i = 0; i < 3; ++i)
            v = (v << 8) | (i < n ? data[at + i] : 0);
        // n bytes give n + 1 characters of six bits each.
        for (size_t i = 0; i <= n; ++i)
            out += static_cast<char>(0x40 + ((v >> (18 - 6 * i)) & 0x3F));
        at += n;
    }
    // Data that fills its last group gets one extra '@', and empty data becomes "@" alone. The
    // decoder drops a last group of one character, so the extra one adds no byte.
    if (data.size() % 3 == 0)
        out += '@';
    return out;
}

std::optional<Bytes> p16_decode(std::string_view text)
{
    // Reverses p16_encode. One character outside 0x40 to 0x7F rejects the whole text, and this is
    // checked before anything is decoded, so the subtraction of 0x40 below cannot go negative.
    Bytes out;
    for (unsigned char c : text)
        if (c < 0x40 || c > 0x7F)
            return std::nullopt;
    for (size_t at = 0; at < text.size(); at += 4) {
        const size_t n = std::min<size_t>(4, text.size() - at);
        // A single character carries six bits, less than a byte. This is the closing '@' of data
        // whose length is a multiple of three, the empty packet included.
        if (n < 2)
            break;
        uint32_t v = 0;
        for (size_t i = 0; i < 4; ++i)
            v = (v << 6) | (i < n ? static_cast<uint32_t>(static_cast<unsigned char>(text[at + i]) - 0x40) : 0);
        // A group of n characters gives n - 1 bytes from the top of the 24 bits: four give three
        // bytes, two give one. The zero bits filled in for missing characters are not returned as
        // data.
        for (size_t i = 0; i + 1 < n; ++i)
            out.push_back(static_cast<uint8_t>(v >> (16 - 8 * i)));
    }
    return out;
}

namespace {

bool binary_id(std::string_view id)
{
    return id == "F0" || id == "F1";
}

// Reads the high byte first and does no range check, so the caller makes sure that at + 1 lies
// inside b.
uint16_t be16(const Bytes &b, size_t at)
{
    return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}

// Only the low 16 bits are kept, high byte first: 332 is 0x014C and is written as 01 4C.
void put_be16(Bytes &b, size_t v)
{
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

// Writes the name and fills up with zero bytes to kNameField, which keeps the fields after it at
// fixed offsets. The name must not be longer than the field, as the subtraction is unsigned and
// would wrap.
void put_name(Bytes &b, const char *name)
{
    const size_t n = std::strlen(name);
    b.insert(b.end(), name, name + n);
    b.insert(b.end(), kNameField - n, 0);
}

// What a fault's match is compared with: a text message itself, "F0:c/s"
// for a card command, "F1:open" ... for a VEGA packet.
std::string match_key(const std::string &payload, const std::optional<Bytes> &packet)
{
    // Text messages, and binary ones that did not decode or have fewer than three bytes, fall back
    // to the raw payload as the key. The command or type is at p[2], after the two length bytes,
    // hence the minimum of three.
    const std::string id = payload.substr(0, 2);
    if (!binary_id(id) || !packet || packet->size() < 3)
        return payload;
    const Bytes &p = *packet;
    // The sub-command is at p[5]. Command 7 with sub-command 18 gives "F0:7/18", and a packet too
    // short to have a sub-command gives just "F0:".
    if (id == "F0")
        return p.size() >= 6 ? "F0:" + std::to_string(p[2]) + "/" + std::to_string(p[5]) : "F0:";
    switch (p[2]) {
    case kCmdOpen: return "F1:open";
    case kCmdClose: return "F1:close";
    case kCmdAutoinit: return "F1:autoinit";
    case kTypeRequest: return p.size() > 30 ? "F1:emv:" + std::to_string(p[30]) : "F1:emv";
    case kTypeAck: return "F1:ack";
    default: return "F1:" + std::to_string(p[2]);
    }
}

// An empty match or "*" takes every message. Otherwise match is a prefix of the key: "58." takes
// all display messages, and "F1:emv" without a final colon takes EMV commands of every service.
bool fault_matches(const std::string &match, const std::string &key)
{
    if (match.empty() || match == "*")
        return true;
    // A service code names that one only ("F1:emv:2" is not "F1:emv:25").
    if (match.rfind("F1:emv:", 0) == 0)
        return key == match;
    return key.rfind(match, 0) == 0;
}

}  // namespace

// ------------------------------------------------------------------ core

Core::Core(Host &host, Scenario scenario, std::shared_ptr<Recorder> record)
    : FrameLink(host, std::move(scenario), std::move(record))
{
    // These three start from the scenario and then live on their own as messages and calls change
    // them. They are set here and not in scenario_changed, so a scenario edited later does not
    // reset the load id, the card or the session.
    loadid_ = sc_.loadid;
    card_in_ = sc_.card_inserted;
    session_open_ = sc_.settings.session_open;
    scenario_changed();
}

// The positions in the key and menu lists go back to the start only when the list itself differs
// from the copy kept here. A change elsewhere in the scenario leaves the customer where they were.
void Core::scenario_changed()
{
    FrameLink::scenario_changed();
    // A new list of keys or menu choices is the customer's from its first.
    if (sc_.customer.keys != keys_given_) {
        keys_given_ = sc_.customer.keys;
        next_key_ = 0;
    }
    if (sc_.customer.menu_choices != choices_given_) {
        choices_given_ = sc_.customer.menu_choices;
        next_menu_ = 0;
    }
}

// Adds up lengths of content, not allocated capacity. A waiting VEGA message counts with its data
// only.
size_t Core::footprint() const
{
    size_t n = queued_bytes() + loadid_.size() + display_.size() + datetime_.size() + init_buf_.size() +
               init_loaded_.size();
    for (const VegaOut &v : vega_q_)
        n += v.m.data.size();
    return n;
}

// Puts another terminal's identity in place while the link, session, load id and queues stay as
// they are. The answers to 51 and 5D read sc_.identity when asked, so the next such request
// already sees the new one.
void Core::swap(const Identity &identity)
{
    sc_.identity = identity;
    event("swap: " + identity.serial);
}

void Core::swap_next()
{
    if (next_identity_ >= sc_.next_identities.size()) {
        event("swap: no further terminal");
        return;
    }
    // The index moves on with each swap and does not wrap. After the last identity, further calls
    // only log and keep the present one.
    swap(sc_.next_identities[next_identity_++]);
}

// -------------------------------------------------------------- the link

void Core::on_connect() { link_up(); }

// Drops what was in progress on the lost link. The generation counters are how timers are canceled
// here: a pending callback compares the number it captured and returns when it is stale.
// session_open_, loadid_ and display_ are not touched by this function.
void Core::on_disconnect()
{
    link_change(false);
    removal_waiting_ = false;
    vega_drop();
    card_waits_clear();
    key_waiting_ = false;
    // Turns away a key press or a PIN answer still on its timer, which would otherwise be sent on
    // the next connection.
    ++key_gen_;
    init_buf_.clear();
    event("disconnected");
}

void Core::on_unit(const kdsim::Unit &u)
{
    if (u.kind == kdsim::Unit::Kind::eot)
        record(Entry::Dir::in, "noise", text_of(u.raw));  // EOT means nothing on this link
    else
        unit_in(u);
}

// The path of each incoming frame: decode, build the key that faults are matched with, collect the
// effects of a matching fault in a Style, ACK, then handle. The handlers find the Style through
// style_, so they need no parameter for it.
void Core::frame_in(const kdsim::Unit &u)
{
    if (!frame_ok(u))
        return;
    const std::string payload = text_of(u.data);
    const std::string id = payload.substr(0, 2);
    std::optional<Bytes> packet;
    // The id and its dot take three characters and the P1.6 text begins after them. A bare "F0"
    // has no packet and is logged as text, and later takes the same no-answer path as text that
    // does not decode.
    if (binary_id(id) && payload.size() >= 3) {
        packet = p16_decode(std::string_view(payload).substr(3));
        if (packet)
            record(Entry::Dir::in, "msg", id + "." + text_of(*packet));
        else
            record(Entry::Dir::in, "bad_p16", payload);
    } else {
        record(Entry::Dir::in, "msg", payload);
    }
    const std::string key = match_key(payload, packet);

    Style style;
    if (const std::optional<Fault> f =
            fault_for([&](const Fault &x) { return fault_matches(x.match, key); })) {
        // When link_fault returns true the frame ends here: this function writes no ACK and no
        // handler runs. Otherwise it may have filled in parts of style, and the switch adds the
        // effects that concern the answers.
        if (link_fault(*f, style))
            return;
        switch (f->action) {
        case Fault::Action::status: style.status = f->status; break;
        case Fault::Action::garbage: style.garbage = f->message; break;
        case Fault::Action::no_vega_ack: style.no_vega_ack = true; break;
        case Fault::Action::vega_ack_status: style.vega_ack_status = static_cast<uint8_t>(f->status); break;
        case Fault::Action::vega_ack_twice: style.vega_ack_twice = true; break;
        case Fault::Action::vega_repeat: style.vega_repeat = true; break;
        case Fault::Action::vega_no_resend: style.vega_no_resend = true; break;
        default: break;
        }
    }
    // The ACK goes out before the handler runs, so answers follow it. Text that is not valid P1.6
    // is ACKed too, since the frame itself was good.
    write_control(ACK);
    // style_ points to a local variable, so it must be cleared before this function returns. A
    // timer callback that runs later finds null, which is why a fault's effects do not reach
    // answers given after a delay, such as a key press or a PIN result.
    style_ = &style;
    if (binary_id(id) && !packet)
        event("not P1.6 text: no answer");
    else
        handle(payload, key, packet ? *packet : Bytes());
    style_ = nullptr;
}

void Core::reply_text(const std::string &payload)
{
    Out o;
    o.payload = payload;
    // Index 3 is the first character after "NN.", where the status stands. In an answer such as
    // "5B." plus status only that character changes, and whatever follows it is kept.
    if (style_ && style_->status && o.payload.size() >= 4)
        o.payload[3] = static_cast<char>(*style_->status);
    o.shown = o.payload;
    reply(std::move(o));
}

void Core::reply_packet(const char *id, const Bytes &packet)
{
    Out o;
    o.payload = std::string(id) + "." + p16_encode(packet);
    // payload is the P1.6 form that is sent, while shown keeps the decoded bytes, so a log entry
    // can be read without decoding.
    o.shown = std::string(id) + "." + text_of(packet);
    reply(std::move(o));
}

// All direct answers pass through here to pick up the fault effects. The garbage text and the
// message sent before are used up by the first answer, while bad_lrc and the extra delay apply to
// every answer made while the same frame is handled.
void Core::reply(Out o)
{
    Ms delay = sc_.settings.reply_delay;
    if (Style *st = style_) {
        if (st->garbage) {
            o.payload = o.shown = *st->garbage;
            st->garbage.reset();
        }
        // This message goes through send_message, which queues it without the reply delay and
        // without calling reply, so it does not get the fault's effects itself.
        if (!st->before.empty()) {
            send_message(st->before);
            st->before.clear();
        }
        o.bad_lrc = st->bad_lrc;
        delay += st->delay;
    }
    queue_in(delay, std::move(o));
}

// Takes the payload in readable form. For F0 and F1 the first three characters are kept and the
// rest is encoded, so the caller gives raw packet bytes, length field included. Nothing corrects
// that length, and a wrong one is sent as given.
void Core::send_message(const std::string &payload)
{
    Out o;
    o.payload = o.shown = payload;
    if (binary_id(payload.substr(0, 2)) && payload.size() >= 3) {
        // The packet's bytes as given, written in P1.6.
        o.payload = payload.substr(0, 3) + p16_encode(bytes_of(std::string_view(payload).substr(3)));
    }
    queue(std::move(o));
}

// ----------------------------------------------------------- dispatching

void Core::handle(const std::string &payload, const std::string &key, const Bytes &packet)
{
    // "72" comes without a dot, so it has to be recognised before the format test, which would
    // turn it away.
    if (payload == "72") {
        event("PIN entry canceled");
        return;
    }
    if (payload.size() < 3 || payload[2] != '.') {
        event("not a message: no answer");
        return;
    }
    const std::string id = payload.substr(0, 2);
    const std::string body = payload.substr(3);
    // For binary ids the handler gets the decoded packet, for the others the text after the dot.
    // An id without a branch was already ACKed and gets only a log entry.
    if (id == "F0") card_command(packet);
    else if (id == "F1") vega_packet(packet);
    else if (id == "50") msg_cancel();
    else if (id == "51") msg_serial(body);
    else if (id == "5D") msg_info(body);
    else if (id == "58") msg_display(body);
    else if (id == "5B") msg_beep();
    else if (id == "6U") msg_image(body);
    else if (id == "60") msg_loadid(body);
    else if (id == "6T") msg_datetime(body);
    else if (id == "ER") msg_reboot();
    else if (id == "69") msg_pin(body);
    else if (id == "6C") msg_menu(body);
    else event("message " + key.substr(0, 2) + ": no answer");
}

// ------------------------------------------------------- text commands

void Core::msg_cancel()
{
    // Ends what waits for the customer: a prompt awaiting a key and the
    // swipe wait (the insert and hybrid waits end with F0 7/18 only).
    key_waiting_ = false;
    ++key_gen_;
    if (wait_swipe_) {
        event("card wait canceled");
        wait_swipe_ = false;
        // All card waits share card_gen_. Raising it while an insert or hybrid wait is active
        // would kill the timer of that wait too. If it is not raised, the swipe timer still fires,
        // but card_present finds its flag cleared and returns.
        if (!wait_insert_ && !wait_hybrid_)
            ++card_gen_;
    }
    reply_text(std::string("50.") + kOk);
}

void Core::msg_datetime(const std::string &body)
{
    // "1" and YYYYMMDDhhmmss.
    bool ok = body.size() == 15 && body[0] == '1';
    // Digits are checked before any std::stoi, which would throw on text without a number. With ok
    // false the parsing below is skipped as well.
    for (size_t i = 1; ok && i < body.size(); ++i)
        ok = std::isdigit(static_cast<unsigned char>(body[i])) != 0;
    if (ok) {
        const int month = std::stoi(body.substr(5, 2)), day = std::stoi(body.substr(7, 2));
        const int hour = std::stoi(body.substr(9, 2)), minute = std::stoi(body.substr(11, 2));
        const int second = std::stoi(body.substr(13, 2));
        // The body has the flag at 0 and the year at 1 to 4, so the month starts at 5. Ranges are
        // checked field by field: hour 24 or second 60 is refused, but the day is only held to 1
        // to 31, whatever the month.
        ok = month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour < 24 && minute < 60 && second < 60;
    }
    if (!ok) {
        reply_text(std::string("6T.") + kFailed);
        return;
    }
    datetime_ = body.substr(1);
    event("date and time set: " + datetime_);
    reply_text(std::string("6T.") + kOk);
}

void Core::msg_reboot()
{
    // The answer is queued first and the link goes away 100 ms later, which leaves it time to go
    // out. A second ER in the meantime is answered too but does not start another reboot.
    reply_text(std::string("ER.") + kOk);
    if (rebooting_)
        return;
    rebooting_ = true;
    event("reboot");
    host_.after(Ms(100), [this] {
        // Session, display and pending waits are lost in the reboot, while the load id and the
        // loaded init data are left in place. The device comes back after a further reboot_down,
        // counted from the moment it vanished.
        session_open_ = false;
        vega_drop();
        card_waits_clear();
        key_waiting_ = false;
        display_.clear();
        host_.vanish();
        host_.after(sc_.settings.reboot_down, [this] {
            rebooting_ = false;
            host_.come_back();
            event("back after reboot");
        });
    });
}

void Core::msg_pin(const std::string &body)
{
    // "040", "0000", 12 account digits, "0PIN=31FF", three lines of 16
    // each ended by FS, "1".
    const size_t want = 3 + 4 + 12 + 9 + 3 * 17 + 1;
    // The wanted length is 80. The account digits are at 7 to 18, so the second literal starts at
    // 19. The three lines and the closing "1" count only through the length, their content is not
    // looked at.
    if (body.size() != want || body.compare(0, 7, "0400000") != 0 || body.compare(19, 9, "0PIN=31FF") != 0) {
        reply_text(std::string("69.") + kFailed);
        return;
    }
    event("PIN entry for account ending " + body.substr(15, 4));
    const Customer &c = sc_.customer;
    std::string answer = std::string("69.") + c.pin_status;
    if (c.pin_status == kOk)
        answer += "00" + c.pin_block;
    // key_gen_ is captured but not raised. A cancel, a card or a new key prompt in the meantime
    // raises it, and the PIN answer is then not sent. The answer text is fixed here, so a scenario
    // change during the delay does not affect it.
    const uint64_t g = key_gen_;
    later(c.delay, [this, g, answer] {
        if (g == key_gen_)
            reply_text(answer);
    });
}

void Core::msg_menu(const std::string &body)
{
    // "0", the layout ("31", "21" on an iUP250), "10101", the title, three
    // RS; each entry after an RS (with FS and four hex digits of its value);
    // a final RS.
    constexpr char RS = 0x1E, FS = 0x1C;
    // Splits at each RS and keeps empty pieces, since their positions matter. With a title and two
    // entries the pieces are the head, three empty ones, the two entries, and an empty one after
    // the final RS, seven in all.
    std::vector<std::string> pieces;
    size_t from = 0;
    for (;;) {
        const size_t at = body.find(RS, from);
        pieces.push_back(body.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos)
            break;
        from = at + 1;
    }
    // Six pieces are the least for one entry: the head, three empty ones, the entry and the empty
    // tail.
    if (pieces.size() < 6 || body.size() < 8 || body[0] != '0' || body.compare(3, 5, "10101") != 0 ||
        body.back() != RS) {
        reply_text(std::string("6C.") + kFailed);
        return;
    }
    const std::string title = pieces[0].substr(8);
    std::vector<std::string> entries(pieces.begin() + 4, pieces.end() - 1);
    if (entries.empty() || entries.size() > 20) {
        reply_text(std::string("6C.") + kFailed);
        return;
    }
    std::string shown = "menu: " + title + ":";
    for (const std::string &e : entries)
        shown += " [" + e.substr(0, e.find(FS)) + "]";
    event(shown);
    const std::vector<unsigned> &choices = sc_.customer.menu_choices;
    // With no choices given the first entry is picked. Otherwise the last choice repeats: with {3,
    // 1} the menus get 3, 1, 1 and so on.
    const unsigned choice = choices.empty() ? 1 : choices[std::min(next_menu_, choices.size() - 1)];
    ++next_menu_;
    char num[8];
    std::snprintf(num, sizeof num, "%02u", choice % 100);
    std::string answer = std::string("6C.") + kOk + num;
    // A choice outside the list is still answered with its number, but without a value. For entry
    // 1 made of "Sale", FS and "0012", the answer ends in "010012".
    if (choice >= 1 && choice <= entries.size()) {
        const std::string &e = entries[choice - 1];
        const size_t fs = e.find(FS);
        if (fs != std::string::npos)
            answer += e.substr(fs + 1, 4);
    }
    const uint64_t g = key_gen_;
    later(sc_.customer.delay, [this, g, answer] {
        if (g == key_gen_)
            reply_text(answer);
    });
}

// With keys_repeat one key is enough for any number of prompts. Without it the list is used up
// once, and an empty list has no key in either case.
bool Core::key_left() const
{
    const std::vector<char> &keys = sc_.customer.keys;
    return next_key_ < keys.size() || (sc_.customer.keys_repeat && !keys.empty());
}

void Core::key_prompt()
{
    // A key is pressed a moment after the prompt shows, unless a card, a
    // cancel or another prompt comes first; with no key left the prompt
    // waits until one of those.
    const uint64_t g = ++key_gen_;
    key_waiting_ = true;
    // No timer and no answer in this case. key_waiting_ stays true until something else ends the
    // prompt.
    if (!key_left())
        return;
    later(sc_.customer.delay, [this, g] {
        // key_left is asked again because the scenario may have been given a new list while the
        // timer ran. Without this, keys.back() could be called on an empty vector.
        if (g != key_gen_ || !key_left())
            return;
        key_waiting_ = false;
        const std::vector<char> &keys = sc_.customer.keys;
        // With '1' and '2' in the list and keys_repeat on, the prompts get 1, 2, 2, 2. The index
        // stops at the end of the list, so repeating does not move it.
        const char key = next_key_ < keys.size() ? keys[next_key_++] : keys.back();
        event(std::string("key pressed: ") + key);
        reply_text(std::string("58.") + kOk + key);
    });
}

void Core::msg_serial(const std::string &body)
{
    if (body != "S") {
        reply_text(std::string("51.") + kFailed);
        return;
    }
    // The field has a fixed width: a longer serial is cut and a shorter one is filled up with
    // spaces on the right.
    std::string field = sc_.identity.serial.substr(0, kSerialField);
    field.resize(kSerialField, ' ');
    reply_text(std::string("51.") + kOk + kSerialLead + field);
}

void Core::msg_info(const std::string &body)
{
    const Identity &me = sc_.identity;
    if (body == "4") {
        char fields[64];
        // The remainder by 10000 holds each version to the four digits of its field: 123 is sent
        // as "0123" and 12345 as "2345".
        std::snprintf(fields, sizeof fields, "/%u %04u/%u %04u", kKernelId, me.kernel_version % 10000, kAppId,
                      me.app_version % 10000);
        reply_text(std::string("5D.") + kOk + "4" + kVersionHead + fields);
    } else if (body == "3") {
        reply_text(std::string("5D.") + kOk + "3" + me.model);
    } else if (body == "5") {
        reply_text(std::string("5D.") + kOk + "5" + (me.contactless ? kContactlessYes : kContactlessNo));
    } else {
        reply_text(std::string("5D.") + kFailed);
    }
}

void Core::msg_display(const std::string &body)
{
    // Two flag characters, the line count, "0", the lines.
    if (body.size() < 4) {
        reply_text(std::string("58.") + kFailed);
        return;
    }
    // A body of exactly four characters is accepted and clears the display text, since substr at
    // the end of a string gives an empty one. The text is cut at kMaxShown.
    display_ = body.substr(4, kMaxShown);
    event("display: " + display_);
    // With "A0" the answer is the key itself, so no plain OK is sent here. The POS hears nothing
    // more until key_prompt's timer finds a key.
    if (body.compare(0, 2, "A0") == 0) {
        key_prompt();
        return;
    }
    reply_text(std::string("58.") + kOk);
}

void Core::msg_beep()
{
    ++beeps_;
    event("beep");
    reply_text(std::string("5B.") + kOk);
}

void Core::msg_image(const std::string &body)
{
    // "0", the bitmap id in two hex digits, "0000".
    unsigned id = 0;
    // The two isxdigit tests are needed because sscanf with %x would also take a leading space or
    // sign. The body "01F0000" gives the digits "1F" and so id 31.
    const bool ok = body.size() == 7 && body[0] == '0' && body.compare(3, 4, "0000") == 0 &&
                    std::isxdigit(static_cast<unsigned char>(body[1])) &&
                    std::isxdigit(static_cast<unsigned char>(body[2])) &&
                    std::sscanf(body.c_str() + 1, "%2x", &id) == 1;
    if (!ok) {
        reply_text(std::string("6U.") + kFailed);
        return;
    }
    const bool held = std::find(sc_.bitmaps.begin(), sc_.bitmaps.end(), id) != sc_.bitmaps.end();
    if (held)
        event("bitmap shown: " + std::to_string(id));
    // A well-formed request for a bitmap the terminal does not hold gets a status of its own,
    // different from that of a malformed one.
    reply_text(std::string("6U.") + (held ? kOk : kBitmapMissing));
}

void Core::msg_loadid(const std::string &body)
{
    // The first character selects the action: "0" reads, "1" stores what follows and "2FF"
    // deletes. The record has a fixed length on the way out, filled with zero bytes, and is stored
    // only up to the first zero byte, so a padded record reads back the same. Storing an empty
    // record has the effect of a delete.
    if (body == "0") {
        if (loadid_.empty()) {
            reply_text(std::string("60.") + kLoadIdNone);
            return;
        }
        std::string record = loadid_.substr(0, kLoadIdRecord);
        record.resize(kLoadIdRecord, '\0');
        reply_text(std::string("60.") + kOk + record);
    } else if (body == "2FF") {
        loadid_.clear();
        event("load ids deleted");
        reply_text(std::string("60.") + kOk);
    } else if (!body.empty() && body[0] == '1' && body.size() <= 1 + kLoadIdRecord) {
        const std::string record = body.substr(1);
        loadid_ = record.substr(0, record.find('\0'));
        event("load id stored: " + loadid_);
        reply_text(std::string("60.") + kOk);
    } else {
        reply_text(std::string("60.") + kFailed);
    }
}

// ------------------------------------------------------- card reader

void Core::card_command(const Bytes &p)
{
    // Length (the bytes after it), command, two zero bytes, sub-command, data.
    if (p.size() < 6 || be16(p, 0) != p.size() - 2) {
        event("card command of a wrong length: no answer");
        return;
    }
    const uint8_t command = p[2], sub = p[5];
    if (command == kCardInsert && sub == kSubRemoval) {
        // With no card in the reader there is nothing to wait for, so the answer is immediate.
        // Otherwise it comes from removal_done once the card is out.
        if (!card_in_) {
            card_answer(kCardInsert, kCardOk);
            return;
        }
        removal_waiting_ = true;
        // A repeated request raises the number again, so only the timer of the newest one can
        // remove the card.
        const uint64_t g = ++removal_gen_;
        event("waiting for card removal");
        // A negative removal_delay starts no timer, and the wait then lasts until remove_card is
        // called from elsewhere or the wait is ended.
        if (sc_.settings.removal_delay.count() >= 0)
            later(sc_.settings.removal_delay, [this, g] {
                if (g == removal_gen_ && removal_waiting_)
                    remove_card();
            });
        return;
    }
    if (command == kCardInsert && sub == kSubCancel) {
        removal_waiting_ = false;
        ++removal_gen_;
        // Remembered before the flags are cleared, because the answer carries the command whose
        // wait was ended: hybrid if that was active, insert otherwise.
        const bool hybrid = wait_hybrid_;
        wait_insert_ = wait_hybrid_ = false;
        ++card_gen_;
        card_answer(hybrid ? kCardHybrid : kCardInsert, kCardOk);
        return;
    }
    if ((command == kCardSwipe && sub == kSubSwipe) || (command == kCardInsert && sub == kSubInsert) ||
        (command == kCardHybrid && sub == kSubSwipe)) {
        card_wait(command);
        return;
    }
    event("card command " + std::to_string(command) + "/" + std::to_string(sub) + ": no answer");
}

void Core::card_answer(uint8_t command, uint8_t status)
{
    Bytes p;
    // The length is 2, for command and status. A fault's status replaces the given one only while
    // the request's frame is still being handled.
    put_be16(p, 2);
    p.push_back(command);
    p.push_back(style_ && style_->status ? static_cast<uint8_t>(*style_->status) : status);
    reply_packet("F0", p);
}

void Core::card_waits_clear()
{
    wait_swipe_ = wait_insert_ = wait_hybrid_ = false;
    ++card_gen_;
}

void Core::card_wait(uint8_t command)
{
    bool &flag = command == kCardSwipe ? wait_swipe_ : command == kCardInsert ? wait_insert_ : wait_hybrid_;
    flag = true;
    event("waiting for card (" + std::to_string(command) + ")");
    const Card &c = sc_.card;
    // A swipe card suits the swipe and hybrid waits, an insert card the insert and hybrid waits.
    // If the card does not suit, the flag stays set and the POS gets no answer until the wait is
    // ended.
    const bool fits = (c.kind == Card::Kind::swipe && command != kCardInsert) ||
                      (c.kind == Card::Kind::insert && command != kCardSwipe);
    if (!fits)
        return;
    // card_gen_ is only read here, so two waits started one after the other both keep their
    // timers. The first card to be presented raises it and thereby cancels the other timer.
    const uint64_t g = card_gen_;
    later(c.delay, [this, g, command] {
        if (g == card_gen_)
            card_present(command);
    });
}

void Core::card_present(uint8_t command)
{
    const Card &c = sc_.card;
    bool &flag = command == kCardSwipe ? wait_swipe_ : command == kCardInsert ? wait_insert_ : wait_hybrid_;
    if (!flag)
        return;
    flag = false;
    // The card ends the other things the customer could do: pending card timers, and through
    // key_gen_ a key press or PIN answer not yet given.
    ++card_gen_;
    key_waiting_ = false;
    ++key_gen_;
    Bytes p;
    // Holds the place of the length, which is filled in at the end, as the tracks make the size
    // variable.
    put_be16(p, 0);
    p.push_back(command);
    if (c.kind == Card::Kind::insert) {
        card_in_ = true;
        event("card inserted");
        // A hybrid answer has a byte telling how the card came, 1 for inserted and 0 for swiped.
        // The swiped form adds status and tracks after it, while an inserted card ends the packet
        // here.
        p.push_back(command == kCardHybrid ? 1 : static_cast<uint8_t>(c.insert_status));
    } else {
        event("card swiped");
        if (command == kCardHybrid)
            p.push_back(0);
        p.push_back(static_cast<uint8_t>(c.swipe_status));
        // Track 2 (characters less 0x30), then track 1's status and its
        // characters less 0x20.
        p.push_back(static_cast<uint8_t>(c.track2.size()));
        for (char ch : c.track2)
            p.push_back(static_cast<uint8_t>(ch - 0x30));
        if (!c.track1.empty()) {
            p.push_back(0);
            p.push_back(static_cast<uint8_t>(c.track1.size()));
            for (char ch : c.track1)
                p.push_back(static_cast<uint8_t>(ch - 0x20));
        }
    }
    // The two length bytes themselves are not counted. A plain insert answer has four bytes in all
    // and so gets 00 02.
    p[0] = static_cast<uint8_t>((p.size() - 2) >> 8);
    p[1] = static_cast<uint8_t>(p.size() - 2);
    reply_packet("F0", p);
}

void Core::insert_card()
{
    card_in_ = true;
    event("card inserted");
}

// Also answers a waiting removal request. Without one, only the state changes, and a later request
// is then answered at once.
void Core::remove_card()
{
    card_in_ = false;
    event("card removed");
    if (removal_waiting_)
        removal_done();
}

void Core::removal_done()
{
    removal_waiting_ = false;
    ++removal_gen_;
    card_answer(kCardInsert, kCardOk);
}

// ------------------------------------------------------------------- VEGA

void Core::vega_packet(const Bytes &p)
{
    if (p.size() < 3 || be16(p, 0) != p.size() - 2) {
        event("VEGA packet of a wrong length: no answer");
        return;
    }
    const uint8_t type = p[2];
    if (type == kCmdOpen || type == kCmdClose || type == kCmdAutoinit) {
        // Length 27: command, 0, version, the names.
        if (p.size() != 29 || p[4] != kVersion) {
            event("session command " + std::to_string(type) + " malformed: no answer");
            return;
        }
        session_command(type);
    } else if (type == kTypeRequest) {
        emv_command(p);
    } else if (type == kTypeAck && p.size() == 4) {
        vega_ack_in(p[3]);
    } else {
        event("VEGA packet type " + std::to_string(type) + ": no answer");
    }
}

void Core::session_command(uint8_t command)
{
    uint8_t status = kSessionOk;
    if (command == kCmdOpen) {
        // Opening an open session answers with its own status and leaves the sequence numbers
        // alone. Only a real opening restarts them, with -1 as a last id that no byte from the POS
        // can equal.
        status = session_open_ ? kSessionAlreadyOpen : kSessionOk;
        if (!session_open_) {
            session_open_ = true;
            vega_seq_ = 0;
            last_cmd_seq_ = -1;
            event("session opened");
        }
    } else if (command == kCmdClose) {
        status = session_open_ ? kSessionOk : kSessionNotOpen;
        if (session_open_) {
            session_open_ = false;
            vega_drop();
            event("session closed");
        }
    } else {
        event("automatic initialisation on");
    }
    // A fault changes only the status that is sent. The session has been opened or closed by then
    // all the same.
    if (style_ && style_->status)
        status = static_cast<uint8_t>(*style_->status);
    Bytes p;
    put_be16(p, 2);
    p.push_back(command);
    p.push_back(status);
    reply_packet("F1", p);
}

void Core::emv_command(const Bytes &p)
{
    // Type, sequence id, status, version, names, service, sub-code, data
    // length (little-endian), data.
    if (p.size() < 34 || p[5] != kVersion || static_cast<size_t>(p[32] | (p[33] << 8)) != p.size() - 34) {
        event("EMV command malformed: no answer");
        return;
    }
    const uint8_t seq = p[3], service = p[30], sub = p[31];
    Style none;
    const Style &st = style_ ? *style_ : none;
    // Returns before last_cmd_seq_ is set, so when the POS sends the command again it counts as
    // new and is carried out.
    if (st.no_vega_ack) {
        event("fault: EMV command " + std::to_string(seq) + " not acknowledged");
        return;
    }
    if (!session_open_) {
        Bytes a;
        put_be16(a, 28);
        a.push_back(kTypeAckStatus);
        a.push_back(seq);
        a.push_back(kAckNoSession);
        a.push_back(kVersion);
        put_name(a, kVegaName);
        put_name(a, kPosName);
        reply_packet("F1", a);
        return;
    }
    if (static_cast<int>(seq) == last_cmd_seq_) {
        // The POS did not see the acknowledgement: it gets it again, and
        // the command is not taken twice.
        event("EMV command " + std::to_string(seq) + " again");
        vega_ack_out(seq);
        return;
    }
    // Only the last id is remembered. A repeat is recognised when it directly follows its
    // original, and an older id is taken as a new command.
    last_cmd_seq_ = seq;
    vega_ack_out(seq);
    // The POS is told of a status other than plain acceptance, so the command is not carried out
    // and no messages follow.
    if (st.vega_ack_status)
        return;
    if (st.vega_ack_twice)
        vega_ack_out(seq);
    event("EMV command: service " + std::to_string(service) + " sub-code " + std::to_string(sub));
    for (VegaAnswer &a : sc_.vega) {
        // The first entry that fits wins. A negative service or subcode fits any value. times
        // counts down to 0, after which the entry is passed over, and a negative value has no
        // limit. With times 2, the third such command falls to a later entry.
        if ((a.service >= 0 && a.service != service) || (a.subcode >= 0 && a.subcode != sub) || a.times == 0)
            continue;
        if (a.times > 0)
            --a.times;
        for (const VegaMessage &m : a.send)
            vega_queue(m, st.vega_repeat, st.vega_no_resend);
        // An entry of the scenario replaces the built-in init answer below, and one with nothing
        // to send leaves the command just acknowledged.
        return;
    }
    if (service == kScodeInit && sub == kSubInitData) {
        const Bytes data(p.begin() + 34, p.end());
        VegaMessage m;
        m.service = kScodeInit;
        m.reason = init_chunk(sub, data) ? kInitMore : kInitDone;
        if (data.empty() || (data[0] == 1 && data.size() != 498))
            m.reason = kInitSizeMismatch;
        vega_queue(m, st.vega_repeat, st.vega_no_resend);
    }
}

void Core::vega_ack_out(uint8_t seq)
{
    Bytes a;
    // With a status the acknowledgement takes the long form, 28 bytes with version and both names,
    // and otherwise the short one of type and id.
    if (style_ && style_->vega_ack_status) {
        put_be16(a, 28);
        a.push_back(kTypeAckStatus);
        a.push_back(seq);
        a.push_back(*style_->vega_ack_status);
        a.push_back(kVersion);
        put_name(a, kVegaName);
        put_name(a, kPosName);
    } else {
        put_be16(a, 2);
        a.push_back(kTypeAck);
        a.push_back(seq);
    }
    reply_packet("F1", a);
}

void Core::vega_ack_in(uint8_t seq)
{
    // An acknowledgement counts only for the message now outstanding. One that is late or repeated
    // is logged and does not move the queue on.
    if (!vega_outstanding_ || vega_outstanding_->seq != seq) {
        event("VEGA acknowledgement of nothing: " + std::to_string(seq));
        return;
    }
    vega_outstanding_.reset();
    vega_resends_ = 0;
    // Cancels the resend timer of the message just acknowledged, before vega_pump schedules the
    // next one.
    ++vega_gen_;
    vega_pump();
}

void Core::send_vega(const VegaMessage &m)
{
    if (!session_open_) {
        event("no session: VEGA message not sent");
        return;
    }
    vega_queue(m, false, false);
}

// Every VEGA message enters through this queue, from a command's answer or from send_vega. The
// fault flags travel with the message, because style_ is gone by the time it is sent.
void Core::vega_queue(const VegaMessage &m, bool twice, bool no_resend)
{
    VegaOut o;
    o.m = m;
    o.twice = twice;
    o.no_resend = no_resend;
    vega_q_.push_back(std::move(o));
    vega_pump();
}

void Core::vega_pump()
{
    // At most one message is outstanding and at most one timer is set to send the next. Calling
    // this at any time is therefore harmless, and a burst of three messages goes out in order,
    // each after the one before is done.
    if (!up_ || vega_outstanding_ || vega_scheduled_ || vega_q_.empty())
        return;
    // Each message after its delay; the first of a burst after vega_delay.
    const Ms delay = vega_q_.front().m.delay.count() > 0 ? vega_q_.front().m.delay : sc_.settings.vega_delay;
    vega_scheduled_ = true;
    const uint64_t g = vega_gen_;
    later(delay, [this, g] {
        if (g != vega_gen_)
            return;
        vega_scheduled_ = false;
        if (vega_q_.empty() || vega_outstanding_)
            return;
        vega_outstanding_ = std::move(vega_q_.front());
        vega_q_.pop_front();
        // The id is given when the message is sent, not when it is queued, so messages dropped
        // from the queue leave no gaps.
        vega_outstanding_->seq = vega_seq_++;
        vega_resends_ = 0;
        vega_transmit();
        if (vega_outstanding_ && vega_outstanding_->twice) {
            event("fault: VEGA message " + std::to_string(vega_outstanding_->seq) + " twice");
            // Sends the same message with the same id. This raises vega_gen_ again, so only the
            // second copy's resend timer stays in force.
            vega_transmit();
        }
    });
}

Bytes Core::vega_bytes(const VegaOut &o) const
{
    Bytes p;
    // 32 is what stands between the length field and the data: four header bytes, 24 of names,
    // service, reason and the two bytes of data length. With 300 bytes of data the packet length
    // is 332.
    put_be16(p, 32 + o.m.data.size());
    p.push_back(kTypeRequest);
    p.push_back(o.seq);
    p.push_back(o.m.status);
    p.push_back(kVersion);
    put_name(p, kVegaName);
    put_name(p, kPosName);
    p.push_back(o.m.service);
    p.push_back(o.m.reason);
    p.push_back(static_cast<uint8_t>(o.m.data.size()));
    p.push_back(static_cast<uint8_t>(o.m.data.size() >> 8));
    p.insert(p.end(), o.m.data.begin(), o.m.data.end());
    return p;
}

void Core::vega_transmit()
{
    reply_packet("F1", vega_bytes(*vega_outstanding_));
    const bool no_resend = vega_outstanding_->no_resend;
    const uint64_t g = ++vega_gen_;
    later(sc_.settings.vega_resend, [this, g, no_resend] {
        if (g != vega_gen_ || !vega_outstanding_)
            return;
        // With vega_max_resends at 3 a message is sent four times, and one more vega_resend passes
        // before it is given up. The next message then gets its turn, so a silent POS does not
        // block the queue for good.
        if (no_resend || vega_resends_ >= sc_.settings.vega_max_resends) {
            event("VEGA gave up message " + std::to_string(vega_outstanding_->seq));
            vega_outstanding_.reset();
            vega_pump();
            return;
        }
        ++vega_resends_;
        record(Entry::Dir::out, "vega_resend", std::to_string(vega_outstanding_->seq));
        vega_transmit();
    });
}

bool Core::init_chunk(uint8_t, const Bytes &data)
{
    // A flag byte (1: more chunks follow) and the chunk's bytes.
    if (data.empty())
        return false;
    // The limit is tested before the chunk is added, and data.size() includes the flag byte. Going
    // over it throws away all chunks collected so far.
    if (init_buf_.size() + data.size() > kInitMax) {
        event("init data too long: dropped");
        init_buf_.clear();
        return false;
    }
    init_buf_.insert(init_buf_.end(), data.begin() + 1, data.end());
    if (data[0] == 1)
        return true;
    // Chunks collect in init_buf_ and replace the loaded data only with the last one, so an
    // unfinished transfer leaves the earlier data as it was. Chunks with flags 1, 1, 0 are loaded
    // together on the third.
    init_loaded_ = init_buf_;
    init_buf_.clear();
    event("init data loaded: " + std::to_string(init_loaded_.size()) + " bytes");
    return false;
}

void Core::vega_drop()
{
    vega_q_.clear();
    vega_outstanding_.reset();
    // Must be reset here: the raised vega_gen_ makes the pending callback return before it clears
    // the flag itself, and vega_pump would then never schedule again.
    vega_scheduled_ = false;
    vega_resends_ = 0;
    ++vega_gen_;
}

}  // namespace kdsim::tcpx
