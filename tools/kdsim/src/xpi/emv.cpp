// The XPI terminal's cards: the swipe request (S20), the card request
// prompt (D30) and the chip card's EMV commands (C30 card entry, C32
// continuation, C36 data read, C25 issuer scripts, C34 completion), and the
// encrypted card data of a TransArmor terminal (E06). A command that comes
// out of its order is answered "previous step missing", one whose body does
// not read "invalid format", as the terminal's EMV statuses say.
#include <ctime>

#include "xpi_sim.h"

namespace kdsim::xpi {

namespace {

const std::string kFs(1, static_cast<char>(FS));

// The constant tail of C32 and the tag list of C36, as the POS must send
// them.
const char *const kC32Tail =
    "C10100C10100C10100C10100C10101C10100C10100E116829F10345F289F419F0D9F0E9F0F9F029F038A919F1E";
const char *const kC36Tags =
    "5F2A82848A919A9C9F069F099F0D9F0E9F0F9F109F1A9F1E9F219F349F359F379F409F419F4C9F539F669F6B9F6E9F7C9F089F119F5B9F6C9F6D71729F7C";

// One C1 field: C1, a length byte, the value.
bool c1_fields(std::string_view body, std::vector<std::string> &fields)
{
    // For example C1 01 00 C1 00 gives two fields, one zero byte and an empty one. An empty body
    // is valid and gives none. On false the fields read so far remain in the vector.
    fields.clear();
    size_t at = 0;
    while (at < body.size()) {
        if (static_cast<uint8_t>(body[at]) != 0xC1 || at + 1 >= body.size())
            return false;
        const size_t n = static_cast<uint8_t>(body[at + 1]);
        // Checked before substr, which would otherwise quietly return a shorter value.
        if (at + 2 + n > body.size())
            return false;
        fields.emplace_back(body.substr(at + 2, n));
        at += 2 + n;
    }
    return true;
}

// The body after a command's 16-bit length field, whole.
bool counted_body(const std::string &after_id, std::string &body)
{
    // The count must fit exactly: 00 03 needs three more bytes, and neither two nor four will do.
    // body is set just on success.
    if (after_id.size() < 2)
        return false;
    const size_t n = (size_t(uint8_t(after_id[0])) << 8) | uint8_t(after_id[1]);
    if (after_id.size() != n + 2)
        return false;
    body = after_id.substr(2);
    return true;
}

// No bytes give 0. The value holds 8 bytes, and both callers refuse longer amounts before they
// come here.
uint64_t big_endian(std::string_view bytes)
{
    uint64_t v = 0;
    for (unsigned char c : bytes)
        v = v << 8 | c;
    return v;
}

// Pads with zeros but does not cut: digits(7, 4) is "0007", digits(12345, 4) stays "12345".
std::string digits(uint64_t value, size_t width)
{
    std::string s = std::to_string(value);
    return s.size() < width ? std::string(width - s.size(), '0') + s : s;
}

std::string hex_bytes(std::string_view hex)
{
    std::string out;
    unhex(hex, out);
    return out;
}

// Uses the local time zone. The buffer holds 15 characters and the terminator; the formats used
// here give 6.
std::string today(const char *fmt)
{
    const time_t now = time(nullptr);
    struct tm t {};
    localtime_r(&now, &t);
    char buf[16];
    strftime(buf, sizeof buf, fmt, &t);
    return buf;
}

// An ordered list of tags (hex) and values (bytes); a scenario's tags
// replace or add, an empty value removes.
struct TagList {
    std::vector<std::pair<std::string, std::string>> items;
    // A tag already present keeps its place in the order, a new one goes to the end.
    void set(const std::string &tag, const std::string &value)
    {
        for (auto &it : items)
            if (it.first == tag) {
                it.second = value;
                return;
            }
        items.emplace_back(tag, value);
    }
    // Applied after the built-in values, so the scenario's win. An empty text takes the tag out of
    // the list altogether instead of sending it with length zero.
    void over(const std::map<std::string, std::string> &hex_values)
    {
        for (const auto &entry : hex_values) {
            const std::string &tag = entry.first;
            if (entry.second.empty()) {
                std::erase_if(items, [&tag](const auto &it) { return it.first == tag; });
                continue;
            }
            set(tag, hex_bytes(entry.second));
        }
    }
    std::string bytes() const
    {
        std::string out;
        for (const auto &[tag, value] : items)
            out += tlv(tag, value);
        return out;
    }
};

// The card's language as the C2 byte.
std::string language_byte(const std::string &lang)
{
    if (lang == "fr")
        return "\x02";
    if (lang == "es")
        return "\x03";
    // Besides the two names above, a two-digit hex text is taken as the byte itself: "04" gives
    // 04. Anything else falls back to 01.
    std::string b;
    if (lang.size() == 2 && unhex(lang, b))
        return b;
    return "\x01";
}

// A stable made-up cipher text of a clear text, as hex text.
std::string cipher_of(std::string_view clear)
{
    // Each byte is XORed with a constant, so the same text gives the same result in every run: the
    // digit 4 (hex 34) becomes hex 91.
    std::string mixed;
    for (unsigned char c : clear)
        mixed += static_cast<char>(c ^ 0xA5);
    return to_hex_text(mixed);
}

std::string item(const char *tag, std::string_view value)
{
    return tlv(tag, value);
}

}  // namespace

// The length goes out as two bytes, high byte first, and is written even without data: 300 bytes
// give 01 2C, none give 00 00. It counts the data alone, not the id or status.
std::string Core::length_reply(const char *id, const std::string &status, const std::string &data) const
{
    std::string m = std::string(id) + status;
    m += static_cast<char>(data.size() >> 8);
    m += static_cast<char>(data.size() & 0xFF);
    return m + data;
}

bool Core::transarmor() const { return sc_.info.encryption == "TRA"; }

// ------------------------------------------------------------------ cards

Card Core::next_card(bool take)
{
    // A card presented by hand goes before the scenario's list and does not move the position in
    // it. With take false it stays for the next call.
    if (presented_) {
        Card c = *presented_;
        if (take)
            presented_.reset();
        return c;
    }
    std::vector<const Card *> playable;
    for (const Card &c : sc_.cards)
        if (!c.manual)
            playable.push_back(&c);
    // No cards at all means a default chip card, so an empty scenario can still be played. With
    // manual cards alone the result is kind none marked manual, which await_card() reads as a sign
    // to wait for present_card().
    if (playable.empty()) {
        Card none;
        none.kind = sc_.cards.empty() ? Card::Kind::chip : Card::Kind::none;  // only manual cards: wait for one
        none.manual = !sc_.cards.empty();
        return none;
    }
    // The last card repeats when the list runs out: two playable cards are given as 0, 1, 1, 1 and
    // so on.
    const size_t i = std::min(next_card_, playable.size() - 1);
    if (take)
        ++next_card_;
    return *playable[i];
}

void Core::present_card(const Card &card)
{
    // Stored first and then taken back through next_card(), which clears it. Without a waiting
    // swipe or entry request it stays stored and becomes the card of the next one.
    presented_ = card;
    if (request_ == Request::swipe || request_ == Request::entry) {
        event("card presented");
        answer_card(next_card(true));
    }
}

void Core::await_card(Request kind)
{
    request_ = kind;
    // Forgets the previous card's reading, so E06 has no data to give until this request has been
    // answered.
    read_ = Read::none;
    // The number marks this request. If it is canceled, answered by a presented card or replaced
    // by another during the delay, the number has moved on and the timer does nothing.
    const uint64_t g = ++request_gen_;
    // The card is chosen when the request arrives, not when its delay is over, and the timer holds
    // its own copy.
    const Card card = next_card(true);
    if (card.manual && card.kind == Card::Kind::none) {
        event("waiting for a card to be presented");
        return;
    }
    later(card.delay, [this, g, card] {
        if (g == request_gen_ && request_ != Request::none)
            answer_card(card);
    });
}

std::string Core::swipe_answer(const Card &card) const
{
    std::string t1 = track1_of(card), t2 = track2_of(card);
    if (transarmor()) {
        // The terminal gives its tracks masked; the clear ones go out
        // encrypted (E06).
        const std::string masked = mask_pan(card.pan);
        // Replaces the card number where it is first found in each track and leaves the rest as it
        // is; a track without it is unchanged.
        for (std::string *t : {&t1, &t2})
            if (const size_t at = t->find(card.pan); at != std::string::npos)
                t->replace(at, card.pan.size(), masked);
    }
    // Status, track 2, track 1, a constant field and a contactless flag; track 2 stands before
    // track 1.
    return "00" + t2 + kFs + t1 + kFs + kSwipeFieldC + kFs + (card.kind == Card::Kind::contactless ? "1" : "0");
}

void Core::answer_card(const Card &card)
{
    // Returns before request_ is touched, so the request remains open and a presented card or a
    // cancel can still end it.
    if (card.kind == Card::Kind::none) {
        event("no card: the request waits");
        return;
    }
    const Request kind = request_;
    // Closed before anything is sent, and the number moves on, so one request gets no second card.
    request_ = Request::none;
    ++request_gen_;
    if (kind == Request::swipe) {
        if (card.kind == Card::Kind::cancel) {
            event("swipe: the cardholder cancels");
            send_message(kSwipeCanceled);
            return;
        }
        // A failed swipe sends the status as the whole message. card_ and read_ are left alone, so
        // E06 finds nothing for it.
        if (card.swipe_status != "00") {
            send_message(card.swipe_status);
            return;
        }
        event("card swiped");
        card_ = card;
        read_ = Read::tracks;
        send_message(swipe_answer(card));
        return;
    }
    // The chip prompt.
    if (card.kind == Card::Kind::cancel) {
        event("card entry: the cardholder cancels");
        // At the chip prompt a cardholder's cancel is a bare EOT with no C31, unlike the POS's own
        // cancel, which cmd_cancel() answers with one.
        send_eot();
        step_ = Emv_step::idle;
        return;
    }
    card_ = card;
    // A swiped card at the chip prompt gets C31 with status 21 and both tracks, each in a C2 field
    // with its end mark. The step goes back to idle, so a following C32 is refused, while read_
    // lets E06 give the tracks.
    if (card.kind == Card::Kind::swipe) {
        event("card swiped at the chip prompt");
        read_ = Read::tracks;
        std::string data = tlv("C2", track2_of(card) + kTrackEnd) + tlv("C2", track1_of(card) + kTrackEnd);
        data += tlv("9F39", "\x90");
        send_message(length_reply("C31", "21", data));
        step_ = Emv_step::idle;
        return;
    }
    // The status goes out with no data. read_ is still none from await_card(), so E06 has nothing
    // to encrypt although card_ is set.
    if (card.emv.entry_status != "00") {
        send_message(length_reply("C31", card.emv.entry_status, ""));
        step_ = Emv_step::idle;
        return;
    }
    event(card.kind == Card::Kind::contactless ? "card tapped" : "card inserted");
    read_ = Read::chip;
    // This is the one step from which cmd_continue() goes on.
    step_ = Emv_step::entered;
    send_message(length_reply("C31", "00", entry_tlv(card)));
}

std::string Core::entry_tlv(const Card &card) const
{
    const Emv &e = card.emv;
    // Two digits make a byte, so an odd count is filled with F. A 16-digit number gives 16 + 1 + 4
    // + 10 = 31 digits with a four-digit expiry, 32 with the F, which is 16 bytes. The card number
    // below is filled in the same way.
    std::string track2 = card.pan + "D" + card.expiry + "2010000000";
    if (track2.size() % 2)
        track2 += "F";
    std::string pan = card.pan;
    if (pan.size() % 2)
        pan += "F";
    TagList t;
    t.set("4F", hex_bytes(e.aid));
    t.set("50", e.label);
    t.set("57", hex_bytes(track2));
    t.set("5A", hex_bytes(pan));
    // The expiry has no day, so 31 is added: "2812" becomes 28 12 31.
    t.set("5F24", bcd(card.expiry + "31"));
    t.set("5F20", card.name);
    t.set("5F2A", bcd("0840"));
    t.set("82", hex_bytes("1C00"));
    t.set("84", hex_bytes(e.aid));
    t.set("95", hex_bytes("0000008000"));
    t.set("9A", bcd(today("%y%m%d")));
    // An amount that could not be read is -1 and is sent as zero. 1234 becomes "000000001234", six
    // BCD bytes.
    t.set("9F02", bcd(digits(static_cast<uint64_t>(std::max<int64_t>(amount_, 0)), 12)));
    t.set("9F1A", bcd("0840"));
    t.set("9F36", hex_bytes(digits(atc_, 4)));
    t.set("9F39", bcd(card.kind == Card::Kind::contactless ? "07" : e.entry_mode));
    t.set("C2", language_byte(e.language));
    // Comes last so that the scenario can replace or remove any tag set above.
    t.over(e.tags);
    return t.bytes();
}

// ----------------------------------------------------------- the commands

void Core::cmd_d30(const std::string &body)
{
    // FS "1" FS "0" type FS "0" amount FS "0" insert/swipe FS "0" tap.
    std::string shown;
    for (char c : body)
        shown += c == static_cast<char>(FS) ? '|' : c;
    // FS is shown as "|" to keep the text readable, and the length is capped as in cmd_display().
    display_ = shown.substr(0, 1024);
    event("card prompt: " + display_);
    // cmd_entry() looks for this step. It is set whatever the step was before, so a new prompt
    // starts the sequence again.
    step_ = Emv_step::prompted;
    reply("D3000");
}

void Core::cmd_swipe(const std::string &body)
{
    // "000", then FS and the amount in cents when there is one.
    if (!starts(body, "000")) {
        reply(kInvalidFormat);
        return;
    }
    // Needs at least one character after the FS; "000" alone, or with a bare FS, means amount 0.
    if (body.size() > 4 && body[3] == static_cast<char>(FS)) {
        const std::string cents = body.substr(4);
        // Fifteen digits fit well within the 64-bit value, so stoll cannot overflow. "1250" gives
        // 1250, while "12.50" gives -1; the request goes on either way.
        amount_ = cents.size() <= 15 && cents.find_first_not_of("0123456789") == std::string::npos
                      ? std::stoll(cents)
                      : -1;
    } else {
        amount_ = 0;
    }
    event("swipe request: amount=" + std::to_string(amount_));
    await_card(Request::swipe);
}

void Core::cmd_entry(const std::string &after_id)
{
    std::string body;
    std::vector<std::string> f;
    // The tests run from left to right, so no field is read before the count of ten is known. The
    // first must be a single zero byte, built by length because a "\0" literal would compare as
    // empty. The last must repeat the fifth, and the amount in the eighth may have at most 8
    // bytes.
    if (!counted_body(after_id, body) || !c1_fields(body, f) || f.size() != 10 || f[0] != std::string(1, '\0') ||
        f[1] != "\x01" || f[2].size() != 3 || f[3].size() != 3 || f[4].size() != 1 || f[5].size() != 1 ||
        !f[6].empty() || !f[8].empty() || f[9] != f[4] || f[7].size() > 8) {
        event("card entry: invalid format");
        reply(length_reply("C31", kInvalidFormat, ""));
        return;
    }
    amount_ = static_cast<int64_t>(big_endian(f[7]));
    // Two hex digits and the terminator, with one byte to spare.
    char txn[4];
    snprintf(txn, sizeof txn, "%02X", static_cast<uint8_t>(f[4][0]));
    event("card entry: amount=" + std::to_string(amount_) + " txn=" + txn + " lang=" + f[5]);
    // Told as an event and nothing more: the request is still played, unlike the later steps,
    // which refuse a command out of order.
    if (step_ != Emv_step::prompted)
        event("card entry without a card prompt");
    // A new transaction: the script count returns to zero and the counter moves by one. C31 and
    // C33 both send this same counter in 9F36.
    scripts_ = 0;
    ++atc_;
    await_card(Request::entry);
}

void Core::cmd_continue(const std::string &after_id)
{
    std::string body, tail;
    unhex(kC32Tail, tail);
    // C1, the amount's byte count and bytes, C1 00, the constant tail.
    const bool counted = counted_body(after_id, body) && body.size() >= 2;
    // The count is read just when the body has its two first bytes; otherwise 0 stands in and the
    // test below fails on counted.
    const size_t count = counted ? static_cast<uint8_t>(body[1]) : 0;
    // The exact size is tested before the compares, whose positions are then inside the body. C1
    // 02 04 D2 C1 00 and the tail give amount 1234. The compared literals hold zero bytes, so
    // their lengths are passed along.
    const bool ok = counted && static_cast<uint8_t>(body[0]) == 0xC1 && count <= 8 &&
                    body.size() == 2 + count + 2 + tail.size() && body.compare(2 + count, 2, "\xC1\x00", 2) == 0 &&
                    body.compare(body.size() - tail.size(), tail.size(), tail) == 0;
    if (!ok) {
        event("continue: invalid format");
        reply(length_reply("C33", kInvalidFormat, ""));
        return;
    }
    amount_ = static_cast<int64_t>(big_endian(std::string_view(body).substr(2, count)));
    event("continue: amount=" + std::to_string(amount_));
    // Just a card entry answered with status 00 leads here, so a second C32 in the same
    // transaction is refused as well.
    if (step_ != Emv_step::entered || !card_) {
        reply(length_reply("C33", kPreviousStepMissing, ""));
        return;
    }
    const Emv &e = card_->emv;
    // A failed continuation ends the sequence: from idle the later steps are refused until another
    // card entry succeeds.
    if (e.continue_status != "00") {
        reply(length_reply("C33", e.continue_status, ""));
        step_ = Emv_step::idle;
        return;
    }
    // Either value is enough to play a PIN entry. It changes 9F34 and adds the 9FA005 field with
    // both, separated by FS.
    const bool pin = !e.ksn.empty() || !e.pin_block.empty();
    TagList inner;
    inner.set("9F26", hex_bytes(e.cryptogram));
    inner.set("9F27", "\x80");
    inner.set("9F34", hex_bytes(pin ? "420300" : "1F0302"));
    inner.set("95", hex_bytes("0000008000"));
    inner.set("9F10", hex_bytes("06010A03A00000"));
    inner.set("9F37", hex_bytes("5B3E1C77"));
    inner.set("9F36", hex_bytes(digits(atc_, 4)));
    // The scenario's tags reach just this inner list; the C2 fields, the PIN field and the trailer
    // around it are not changed by them.
    inner.over(e.continue_tags);
    std::string data = tlv("C2", kC33First) + tlv("C2", language_byte(e.language));
    if (pin)
        data += tlv("9FA005", e.ksn + kFs + e.pin_block);
    data += tlv("E2", inner.bytes());
    data += kC33Trailer;
    step_ = Emv_step::continued;
    reply(length_reply("C33", "00", data));
}

void Core::cmd_read(const std::string &after_id)
{
    // E1, the tag list's length, the tag list.
    std::string body, tags;
    unhex(kC36Tags, tags);
    // The tag list must match byte for byte, order included. The size test first keeps body[0] and
    // body[1] within the body.
    if (!counted_body(after_id, body) || body.size() != 2 + tags.size() || static_cast<uint8_t>(body[0]) != 0xE1 ||
        size_t(uint8_t(body[1])) != tags.size() || body.compare(2, tags.size(), tags) != 0) {
        event("read data: invalid format");
        reply(length_reply("C36", kInvalidFormat, ""));
        return;
    }
    // Reading again after a read is allowed. Both steps follow a successful cmd_continue(), which
    // has checked that there is a card, so card_ is used below without another test.
    if (step_ != Emv_step::continued && step_ != Emv_step::read) {
        reply(length_reply("C36", kPreviousStepMissing, ""));
        return;
    }
    const Emv &e = card_->emv;
    // The step stays as it is, so the POS may ask again or go on to the completion.
    if (e.read_status != "00") {
        reply(length_reply("C36", e.read_status, ""));
        return;
    }
    TagList t;
    t.set("5F2A", bcd("0840"));
    t.set("82", hex_bytes("1C00"));
    t.set("84", hex_bytes(e.aid));
    t.set("95", hex_bytes("0000008000"));
    t.set("9A", bcd(today("%y%m%d")));
    // One zero byte has to be built by count, since a "\0" literal would turn into an empty value.
    t.set("9C", std::string(1, '\0'));
    t.set("9F02", bcd(digits(static_cast<uint64_t>(std::max<int64_t>(amount_, 0)), 12)));
    t.set("9F06", hex_bytes(e.aid));
    t.set("9F09", hex_bytes("008C"));
    t.set("9F1A", bcd("0840"));
    t.set("9F1E", "SIM00001");
    t.set("9F21", bcd(today("%H%M%S")));
    t.set("9F33", hex_bytes("E0F8C8"));
    t.set("9F35", hex_bytes("22"));
    t.set("9F37", hex_bytes("5B3E1C77"));
    t.set("9F41", hex_bytes("00000001"));
    t.set("9F53", "R");
    t.set("9F6E", hex_bytes("2080000030300000"));
    t.set("9F7C", hex_bytes("00112233445566778899AABBCCDDEEFF0011223344556677"));
    const std::string inner = t.bytes();
    step_ = Emv_step::read;
    reply(length_reply("C36", "00", tlv("E2", inner)));
}

void Core::cmd_script(const std::string &body)
{
    // "71" or "72", "0", "01", three digits of length, the script as hex.
    const bool shape = body.size() >= 8 && (starts(body, "71") || starts(body, "72")) && body.compare(2, 3, "001") == 0 &&
                       body.find_first_not_of("0123456789", 5) >= 8;
    std::string script;
    // The shape comes first because substr and stoul rely on it. The three digits count bytes, so
    // they are half the number of hex characters.
    if (!shape || !unhex(body.substr(8), script) || script.size() != std::stoul(body.substr(5, 3))) {
        event("issuer script: invalid format");
        reply(std::string("C25") + kInvalidFormat);
        return;
    }
    if (step_ != Emv_step::continued && step_ != Emv_step::read) {
        reply(std::string("C25") + kPreviousStepMissing);
        return;
    }
    // Counted whatever script_status says, so cmd_complete() reports a result for this script too.
    ++scripts_;
    event("issuer script " + body.substr(0, 2) + " of " + std::to_string(script.size()) + " bytes");
    reply("C25" + card_->emv.script_status);
}

void Core::cmd_complete(const std::string &after_id)
{
    // C1 01 decision, C1 01 00, E1 length and the host's TLV.
    std::string body;
    // The shortest valid body is 8 bytes, C1 01 00 C1 01 00 E1 00, with nothing from the host. The
    // last byte must equal what follows it, and the size test guards all the fixed positions.
    const bool ok = counted_body(after_id, body) && body.size() >= 8 && body.compare(0, 2, "\xC1\x01", 2) == 0 &&
                    body.compare(3, 3, "\xC1\x01\x00", 3) == 0 && static_cast<uint8_t>(body[6]) == 0xE1 &&
                    size_t(uint8_t(body[7])) == body.size() - 8;
    if (!ok) {
        event("complete: invalid format");
        reply(length_reply("C34", kInvalidFormat, ""));
        return;
    }
    if (step_ != Emv_step::continued && step_ != Emv_step::read) {
        reply(length_reply("C34", kPreviousStepMissing, ""));
        return;
    }
    const uint8_t decision = static_cast<uint8_t>(body[2]);
    // The host's response code, when its TLV holds 8A (2 bytes).
    std::string code = "Z3";
    const std::string host = body.substr(8);
    // Steps over one-byte tags with one-byte lengths and stops at a value that runs past the end.
    // 8A 02 30 30 gives the code "00"; with no such field "Z3" stays.
    for (size_t at = 0; at + 2 <= host.size();) {
        const uint8_t tag = static_cast<uint8_t>(host[at]);
        const size_t n = static_cast<uint8_t>(host[at + 1]);
        if (at + 2 + n > host.size())
            break;
        if (tag == 0x8A && n == 2)
            code = host.substr(at + 2, 2);
        at += 2 + n;
    }
    const Emv &e = card_->emv;
    // The sequence is over here too: after done, another completion, read or script is refused
    // until a new card entry.
    if (e.complete_status != "00") {
        reply(length_reply("C34", e.complete_status, ""));
        step_ = Emv_step::done;
        return;
    }
    // A card set to "approve" does so even when the host declines. "host" follows the POS, where
    // decision byte 0 approves, and any other setting declines.
    const bool approve = e.card_decision == "approve" || (e.card_decision == "host" && decision == 0);
    char line[64];
    snprintf(line, sizeof line, "complete: decision=%02X code=%s card=%s", decision, code.c_str(),
             approve ? "approves" : "declines");
    event(line);
    TagList t;
    t.set("8A", code);
    t.set("9F26", hex_bytes(approve ? "0A1B2C3D4E5F6071" : "7F6E5D4C3B2A1908"));
    t.set("9F27", approve ? "\x40" : std::string(1, '\0'));
    t.set("95", hex_bytes("0000008000"));
    t.set("9B", hex_bytes("E800"));
    // Five bytes for each script accepted since the card entry, so two scripts give 10 bytes;
    // without scripts the tag is left out.
    if (scripts_) {
        std::string results;
        for (size_t i = 0; i < scripts_; ++i)
            results += std::string("\x20", 1) + std::string(4, '\0');
        t.set("C2", results);
    }
    step_ = Emv_step::done;
    reply(length_reply("C34", "00", t.bytes()));
}

void Core::cmd_encrypted()
{
    const bool keyed = read_ == Read::keyed;
    // Needs TransArmor mode and something read: a keyed number, which requires no card, or a card
    // whose reading has not been reset by a newer request.
    if ((!keyed && (!card_ || read_ == Read::none)) || !transarmor()) {
        reply(std::string("E07") + kE07NoData);
        return;
    }
    std::string items;
    if (keyed) {
        items += item("DF9053", cipher_of(keyed_pan_));
    } else {
        const Card &c = *card_;
        // A swiped card gives both tracks and the name, a chip card gives track 2 alone under
        // another tag. Both add the expiry, which is not encrypted, just as the name is not.
        if (read_ == Read::tracks) {
            items += item("DF9051", cipher_of(track1_of(c)));
            items += item("DF9052", cipher_of(track2_of(c)));
            items += item("DF9008", c.name);
        } else {
            items += item("DF9020", cipher_of(track2_of(c)));
        }
        items += item("DF9003", c.expiry);
    }
    std::string payload;
    // Writes the format number as four bytes, highest first, independent of the machine's byte
    // order. The two-byte length after it counts the items alone.
    for (int s = 24; s >= 0; s -= 8)
        payload += static_cast<char>((kE07Format >> s) & 0xFF);
    payload += static_cast<char>(items.size() >> 8);
    payload += static_cast<char>(items.size() & 0xFF);
    payload += items;
    // Just the payload is base64; the status, the key id and the other fields before it go as
    // plain text. The key id is the current one, so a download or swap changes it here.
    reply(std::string("E07") + "00" + kE07Encryption + sc_.info.keyid + kFs + kE07DataType + kE07Skipped +
          base64(payload));
}

}  // namespace kdsim::xpi
