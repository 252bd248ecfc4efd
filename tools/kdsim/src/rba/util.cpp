// The RBA terminal's small pieces: text helpers, the record and its JSON
// lines, the card data formats (tracks, encrypted and keyed layouts, RBA TLV
// fields) and the sample signature.
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "rba_internal.h"

namespace kdsim::rba {

// ------------------------------------------------------------------ text

uint32_t crc32_of(const Bytes &data)
{
    // zlib takes lengths as uInt, which can be narrower than size_t, so the data goes in pieces of
    // at most 1 GiB with the running value carried along. Empty data gives zlib's starting value,
    // 0.
    uLong crc = crc32(0L, Z_NULL, 0);
    size_t at = 0;
    while (at < data.size()) {
        const uInt n = static_cast<uInt>(std::min<size_t>(data.size() - at, 1u << 30));
        crc = crc32(crc, data.data() + at, n);
        at += n;
    }
    return static_cast<uint32_t>(crc);
}

// Returns the digits as a number without their sign: "-250" gives 250. That leaves -1 free to mean
// "not an amount", for empty text, a lone "-", any other character or more than 15 digits.
int64_t parse_amount(std::string_view s)
{
    if (!s.empty() && s[0] == '-')
        s.remove_prefix(1);
    // Fifteen digits stay far below the limit of int64_t, so the multiplication below cannot
    // overflow.
    if (s.empty() || s.size() > 15)
        return -1;
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return -1;
        v = v * 10 + (c - '0');
    }
    return v;
}

// 0xFF is the escape byte: doubled it stands for itself, and before 0x20 to 0x3F it stands for
// that byte less 0x20, so FF 2A becomes 0A. On false, out holds what was decoded up to the bad
// escape.
bool unescape_file_data(const Bytes &in, Bytes &out)
{
    out.clear();
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != 0xFF) {
            out.push_back(in[i]);
            continue;
        }
        // An escape byte at the very end has nothing to escape, so the data is refused.
        if (i + 1 >= in.size())
            return false;
        const uint8_t next = in[++i];
        if (next == 0xFF)
            out.push_back(0xFF);
        else if (next >= 0x20 && next <= 0x3F)
            out.push_back(static_cast<uint8_t>(next - 0x20));
        else
            return false;
    }
    return true;
}

// Turns a configuration value into the number that CardData::swipe and CardData::keyed switch on.
// The match is on the exact text, so "02" is not "2"; kind 1 falls to their default case, which
// gives the data in clear.
int encryption_kind(const std::string &value)
{
    if (value == "2")
        return 4;  // On-Guard
    if (value == "7")
        return 2;  // CardShield
    if (value == "10")
        return 3;  // TransArmor
    if (value == "11")
        return 5;  // IngenicoDUKPT
    return 1;      // None, and the kinds this terminal does not do
}

// --------------------------------------------------------------- card data

namespace {

constexpr const char *kCardShieldKey = "FFFF9876543210E00002";
constexpr const char *kTransArmorKeyId = "TAKEY0001";
constexpr const char *kDukptKsn = "FFFF9876543210E00003";
constexpr const char *kOnGuardKsn = "FFFF9876543210E000000004";

// A made-up but stable cipher text for a clear text, as hex.
std::string cipher_of(std::string_view clear, size_t bytes = 40)
{
    // Each character is mixed into one 64-bit state, then each output byte is the top byte of a
    // further step. The same text thus always gives the same result, which tests can compare;
    // nothing can decrypt it. The default 40 bytes make 80 hex characters.
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : clear)
        h = (h ^ c) * 1099511628211ull;
    std::string raw;
    for (size_t i = 0; i < bytes; ++i) {
        h = (h ^ i) * 1099511628211ull;
        raw += static_cast<char>(h >> 56);
    }
    return hex_of(raw);
}

std::string two(size_t n)
{
    // Only the last two decimal digits are kept, so 100 would read "00"; a length written this way
    // has to stay below 100 to be true.
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02zu", n % 100);
    return buf;
}

// The account with its middle digits masked.
std::string mask(const std::string &pan, char fill = '*')
{
    // With ten digits or fewer, the first six and last four would already cover the whole account,
    // so it is left as it is. Sixteen digits get six fill characters in the middle.
    if (pan.size() <= 10)
        return pan;
    return pan.substr(0, 6) + std::string(pan.size() - 10, fill) + pan.substr(pan.size() - 4);
}

// A track with its account masked.
std::string mask_track(const std::string &track, const std::string &pan)
{
    std::string t = track;
    const size_t at = t.find(pan);
    // An empty account would be found at position 0, hence the check. The mask has the account's
    // length, so the rest of the track keeps its place.
    if (!pan.empty() && at != std::string::npos)
        t.replace(at, pan.size(), mask(pan));
    return t;
}

// The On-Guard masked field: first six, last four, length, a filler and
// the eight characters from the expiry on.
std::string onguard_masked(const Card &c, const std::string &eight)
{
    const std::string &pan = c.pan;
    const std::string first = pan.substr(0, std::min<size_t>(6, pan.size()));
    const std::string last = pan.size() >= 4 ? pan.substr(pan.size() - 4) : pan;
    // Short accounts are padded with zeros on the right to keep the field's width: "123" gives
    // "123000", "1230" and the length "03". With eight characters at the end the field is always
    // 21 long.
    std::string f = first + std::string(6 - first.size(), '0') + last + std::string(4 - last.size(), '0');
    return f + two(pan.size()) + "0" + eight;
}

std::string onguard_ic(const Card &c, const std::string &clear, const std::string &mt1, const std::string &mt2)
{
    (void)c;
    // 32 bytes give 64 hex characters, a length that fits the two digits written before them.
    const std::string enc = cipher_of(clear, 32);
    return std::string("1") + "B" + kOnGuardKsn + two(enc.size()) + enc + two(mt1.size()) + mt1 + two(mt2.size()) + mt2;
}

std::string service_code(const Card &c)
{
    if (!c.service_code.empty())
        return c.service_code;
    // Without a code on the card, the chip kinds get one beginning with 2 and the others one
    // beginning with 1.
    return c.kind == Card::Kind::chip || c.kind == Card::Kind::contactless_chip ? "201" : "101";
}

}  // namespace

std::string CardData::track1(const Card &c)
{
    if (!c.track1.empty())
        return c.track1;
    // Built from the card's fields only when the scenario gives no track text of its own; track2
    // follows the same rule.
    return "B" + c.pan + "^" + c.name + "^" + c.expiry + service_code(c) + "0000000000000";
}

std::string CardData::track2(const Card &c)
{
    if (!c.track2.empty())
        return c.track2;
    return c.pan + "=" + c.expiry + service_code(c) + "00000000";
}

// Builds both tracks in clear, masks the account in each, and then lays out masked and enciphered
// parts in the order the chosen kind needs. The cipher text covers both clear tracks joined.
std::string CardData::swipe(const Card &c, int encryption)
{
    const std::string t1 = track1(c), t2 = track2(c);
    const std::string mt1 = mask_track(t1, c.pan), mt2 = mask_track(t2, c.pan);
    const std::string fs(1, static_cast<char>(FS));
    const std::string n = t2.empty() ? "1" : "2";
    switch (encryption) {
    case 2:
        return mt1 + fs + mt2 + fs + cipher_of(t1 + t2) + ":" + kCardShieldKey;
    case 3:
        return mt1 + fs + mt2 + fs + cipher_of(t1 + t2) + ":" + n + ":" + kTransArmorKeyId;
    case 5: {
        const std::string enc = cipher_of(t1 + t2);
        // The length counts bytes, half the hex characters: 80 characters are written as 40.
        return mt1 + fs + mt2 + fs + kDukptKsn + ":" + n + ":" + std::to_string(enc.size() / 2) + ":" + enc;
    }
    case 4: {
        // Track 2 from its "=": expiry, service code, one more character.
        std::string eight = "00000000";
        const size_t eq = t2.find('=');
        // The zeros added before the cut guarantee eight characters even from a short track. A
        // built track with expiry 2512 on a chip card gives "25122010".
        if (!t2.empty() && eq != std::string::npos)
            eight = (t2.substr(eq + 1) + "00000000").substr(0, 8);
        // Cut to 99 so that its length fits the two digits written before it.
        const std::string name = c.name.substr(0, 99);
        return onguard_masked(c, eight) + two(name.size()) + name + onguard_ic(c, t1 + t2, mt1, mt2);
    }
    default:
        return t1 + fs + t2;
    }
}

// The hand-keyed counterpart of swipe: there is no track to read, so the clear text is just
// account and expiry, and the masked part imitates a track around them.
std::string CardData::keyed(const Card &c, int encryption)
{
    const std::string fs(1, static_cast<char>(FS));
    const std::string m = mask(c.pan);
    const std::string clear = c.pan + "=" + c.expiry;
    switch (encryption) {
    case 2:
        return "%B" + m + "^=" + c.expiry + fs + fs + cipher_of(clear) + ":" + kCardShieldKey;
    case 3:
        return "%B" + m + "^=" + c.expiry + fs + cipher_of(clear) + ":2:" + kTransArmorKeyId;
    case 5: {
        const std::string enc = cipher_of(clear);
        return "%B" + m + "^/^" + c.expiry + fs + m + "=" + c.expiry + fs + kDukptKsn + ":2:" +
               std::to_string(enc.size() / 2) + ":" + enc;
    }
    case 4:
        // No masked tracks exist for a keyed card, so both are passed empty and appear as "00"
        // lengths. The four zeros bring a four-digit expiry to the eight characters needed.
        return onguard_masked(c, c.expiry + "0000") + onguard_ic(c, clear, "", "");
    default:
        return c.pan + "^=" + c.expiry;
    }
}

std::string CardData::field(char type_letter, const std::string &tag, char data_type, const std::string &data)
{
    // Type 'h' carries hex text, two characters to a byte, and the length counts bytes: tag 5A
    // with "4111" under letter T gives "T5A:02:h4111".
    const size_t len = data_type == 'h' ? data.size() / 2 : data.size();
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02zX", len);
    return std::string(1, type_letter) + tag + ":" + buf + ":" + std::string(1, data_type) + data;
}

// --------------------------------------------------------------- signature

namespace {

// Encodes strokes of image points (x right, y down, both 0 to 1023) in the
// 3-byte pen format: a pen-up byte and an absolute point start each stroke,
// the others are moves of at most 255 from the point before.
Bytes pen_stream(const std::vector<std::vector<std::pair<int, int>>> &strokes)
{
    Bytes out;
    // Packs two 9-bit values into three bytes: the upper six bits of each, then both lower threes
    // together. Every byte lands in 0x20 to 0x5F, so none can be taken for a pen-up byte, which
    // starts at 0x60.
    auto point = [&out](int x9, int y9) {
        out.push_back(static_cast<uint8_t>(0x20 + (x9 >> 3)));
        out.push_back(static_cast<uint8_t>(0x20 + (y9 >> 3)));
        out.push_back(static_cast<uint8_t>(0x20 + ((x9 & 7) << 3) + (y9 & 7)));
    };
    for (const auto &stroke : strokes) {
        if (stroke.empty())
            continue;
        // The format's y runs upwards, so it is flipped here and the moves below negate dy. Point
        // (600, 300) becomes x 600, v 723: the pen-up byte 0x65 carries the tenth bits, and 88 and
        // 211 follow as 2B 3A 23.
        const int x = stroke[0].first, v = 1023 - stroke[0].second;
        out.push_back(static_cast<uint8_t>(0x60 | (((x >> 9) & 3) << 2) | ((v >> 9) & 1)));
        point(x & 0x1FF, v & 0x1FF);
        for (size_t i = 1; i < stroke.size(); ++i) {
            const int dx = stroke[i].first - stroke[i - 1].first;
            const int dy = stroke[i].second - stroke[i - 1].second;
            // Masking leaves a 9-bit two's complement number, so a move of -20 is sent as 492.
            point(dx & 0x1FF, (-dy) & 0x1FF);
        }
    }
    return out;
}

}  // namespace

Bytes sample_signature()
{
    // A wave, a loop and an underline.
    std::vector<std::pair<int, int>> wave, loop, line;
    const int ys[] = {300, 240, 200, 220, 290, 360, 390, 360, 300, 250, 240, 270};
    for (int i = 0; i < 12; ++i)
        wave.push_back({100 + i * 40, ys[i]});
    const int lx[] = {600, 640, 660, 640, 600, 580, 600, 660, 720};
    const int ly[] = {300, 260, 300, 340, 320, 280, 250, 290, 330};
    for (int i = 0; i < 9; ++i)
        loop.push_back({lx[i], ly[i]});
    // Steps of 160 keep each move within 255; the whole underline, 640 long, would not fit in one.
    for (int x = 100; x <= 740; x += 160)
        line.push_back({x, 440});
    return pen_stream({wave, loop, line});
}

}  // namespace kdsim::rba
