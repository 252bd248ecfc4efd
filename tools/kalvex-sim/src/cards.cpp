// Card facts from request keys.
#include "cards.h"

#include "kstd/str.h"
#include "kstd/codec.h"

namespace ksim {

namespace {

// The card number the simulator assumes for encrypted data it cannot read.
const char assumed_pan[] = "4111111111111111";

// Mask characters pass as well as digits, so a partly masked number such as 411111XXXXXX1111 is
// handled like a clear one all through card_facts.
bool is_pan_char(char c) { return (c >= '0' && c <= '9') || c == '*' || c == 'X' || c == 'x'; }

// A card number: 8 to 19 digits or mask characters, beginning with a digit.
bool plausible_pan(std::string_view pan)
{
    // The length test comes first because pan[0] must not be read from an empty view.
    if (pan.size() < 8 || pan.size() > 19 || pan[0] < '0' || pan[0] > '9')
        return false;
    for (char c : pan)
        if (!is_pan_char(c))
            return false;
    return true;
}

int hex_value(char c) { return K_hex_digit_value(static_cast<unsigned char>(c)); }

// Reads the data objects in bytes from pos up to end and calls itself for templates; all levels
// add to the same map, so nesting is flattened.
bool scan_level(const std::string &bytes, size_t pos, size_t end, int depth, std::map<std::string, std::string> *tags)
{
    if (depth > 8)
        return false;
    while (pos < end) {
        const auto b = static_cast<unsigned char>(bytes[pos]);
        // 00 and FF are padding between data objects.
        if (b == 0x00 || b == 0xFF) {
            pos++;
            continue;
        }
        size_t tag_start = pos++;
        // Low five bits all set mean the tag number goes on in the next bytes, each with its top
        // bit set except the last. 9F 02 gives "9F02": 9F asks for more and 02 ends it. A tag may
        // take four bytes at most.
        if ((b & 0x1F) == 0x1F) {
            do {
                if (pos >= end || pos - tag_start > 3)
                    return false;
            } while (static_cast<unsigned char>(bytes[pos++]) & 0x80);
        }
        std::string tag = hex(bytes.data() + tag_start, pos - tag_start);
        if (pos >= end)
            return false;
        size_t len = static_cast<unsigned char>(bytes[pos++]);
        // With the top bit set, the low seven bits count the length bytes that follow: 82 01 00
        // means two bytes and a length of 256. A count of zero (indefinite length) or above three
        // is refused.
        if (len & 0x80) {
            size_t n = len & 0x7F;
            if (n == 0 || n > 3 || end - pos < n)
                return false;
            len = 0;
            while (n--)
                len = (len << 8) | static_cast<unsigned char>(bytes[pos++]);
        }
        // pos never exceeds end here, so the subtraction cannot wrap, whatever length the data
        // claims.
        if (end - pos < len)
            return false;
        // Bit 0x20 marks a template. Its own end becomes the limit for the inner call, so an inner
        // object cannot reach into what follows the template.
        if (b & 0x20) {
            if (!scan_level(bytes, pos, pos + len, depth + 1, tags))
                return false;
        } else {
            tags->emplace(tag, hex(bytes.data() + pos, len));
        }
        pos += len;
    }
    return true;
}

// Track 1 ("%B" number "^" name "^" YYMM service code ...) or track 2 (";"
// number "=" YYMM service code ...), sentinels optional for track 2.
bool parse_tracks(std::string_view text, CardFacts *f)
{
    bool ok = false;
    // In "%B4111111111111111^DOE/JANE^2512101" the service code starts five characters after the
    // second caret, past the caret and the four date digits, giving "101".
    size_t b = text.find("%B");
    if (b != std::string_view::npos) {
        size_t caret = text.find('^', b + 2);
        if (caret != std::string_view::npos && plausible_pan(text.substr(b + 2, caret - b - 2))) {
            f->pan = std::string(text.substr(b + 2, caret - b - 2));
            size_t caret2 = text.find('^', caret + 1);
            if (caret2 != std::string_view::npos) {
                std::string name(text.substr(caret + 1, caret2 - caret - 1));
                while (!name.empty() && name.back() == ' ')
                    name.pop_back();
                f->cardholder = name;
                if (text.size() >= caret2 + 8)
                    f->service_code = std::string(text.substr(caret2 + 5, 3));
            }
            ok = true;
        }
    }
    size_t start = text.find(';');
    // Without a start sentinel the search begins at 0, which lets a bare
    // "4111111111111111=2512101" parse.
    start = start == std::string_view::npos ? 0 : start + 1;
    size_t eq = text.find('=', start);
    if (eq != std::string_view::npos && plausible_pan(text.substr(start, eq - start))) {
        // When both tracks parse, the number from track 1 stays, but the service code from track 2
        // replaces the earlier one.
        if (!ok)
            f->pan = std::string(text.substr(start, eq - start));
        if (text.size() >= eq + 8)
            f->service_code = std::string(text.substr(eq + 5, 3));
        ok = true;
    }
    return ok;
}

// Tag 57 is consulted only when 5A is absent; there the number ends at the separator 'D'. Numbers
// of odd length carry a filler 'F', so "378282246310005F" loses its last character before the
// check.
std::string pan_from_icc(const std::map<std::string, std::string> &icc)
{
    auto it = icc.find("5A");
    std::string pan;
    if (it != icc.end()) {
        pan = it->second;
    } else if ((it = icc.find("57")) != icc.end()) {
        pan = it->second.substr(0, it->second.find('D'));
    }
    while (!pan.empty() && pan.back() == 'F')
        pan.pop_back();
    return plausible_pan(pan) ? pan : std::string();
}

// Unprintable bytes are dropped: "444F4500" becomes "DOE".
std::string ascii_of_hex(const std::string &h)
{
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) {
        char c = static_cast<char>(hex_value(h[i]) * 16 + hex_value(h[i + 1]));
        if (c >= 0x20 && c < 0x7F)
            out.push_back(c);
    }
    return out;
}

}  // namespace

// Converts to bytes first because TLV lengths count bytes, not hex digits. Empty text succeeds
// with no tags, which is why card_facts also checks that some were found.
bool tlv_scan(std::string_view hex_text, std::map<std::string, std::string> *tags)
{
    if (hex_text.size() % 2)
        return false;
    std::string bytes;
    bytes.reserve(hex_text.size() / 2);
    for (size_t i = 0; i < hex_text.size(); i += 2) {
        int hi = hex_value(hex_text[i]), lo = hex_value(hex_text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        bytes.push_back(static_cast<char>(hi * 16 + lo));
    }
    return scan_level(bytes, 0, bytes.size(), 0, tags);
}

// Sources are tried in a fixed order: chip, clear track, encrypted track, account, encrypted
// account, masked field. The first to yield a number or entry mode keeps it, so moving a block
// changes which source wins.
CardFacts card_facts(const KvList &keys)
{
    CardFacts f;
    const std::string icc = keys.get("icc");
    const std::string track = keys.get("trackdata");
    const std::string etrack = keys.get("e_trackdata");
    const std::string account = keys.get("account");
    std::string eaccount = keys.get("e_account");
    const std::string emasked = keys.get("e_datafieldmasked");
    const bool rfid = K_str_istrue(keys.get("rfid").c_str());
    // Only the part before the first '|' can be a number; without a '|' the whole value stays.
    eaccount = eaccount.substr(0, eaccount.find('|'));
    f.present = !icc.empty() || !track.empty() || !etrack.empty() || !account.empty() || !eaccount.empty() ||
                !emasked.empty() || !keys.get("e_datafield").empty();

    // A flag value ("yes") in "icc" is not chip data.
    if (!icc.empty() && !K_str_istrue(icc.c_str()) && tlv_scan(icc, &f.icc) && !f.icc.empty()) {
        f.chip = true;
        f.pan = pan_from_icc(f.icc);
        auto name = f.icc.find("5F20");
        if (name != f.icc.end())
            f.cardholder = ascii_of_hex(name->second);
        auto sc = f.icc.find("5F30");
        // The tag holds three digits padded to two bytes, so "0201" becomes "201".
        if (sc != f.icc.end() && sc->second.size() == 4)
            f.service_code = sc->second.substr(1);
        f.entry_mode = rfid ? "contactless" : "chip";
    }
    if (!track.empty()) {
        // Parsing into a separate object keeps what the chip already supplied; the track only
        // fills gaps.
        CardFacts t;
        if (parse_tracks(track, &t)) {
            if (f.pan.empty())
                f.pan = t.pan;
            if (f.cardholder.empty())
                f.cardholder = t.cardholder;
            if (f.service_code.empty())
                f.service_code = t.service_code;
        } else if (!f.chip) {
            // An unreadable track counts as bad only if the chip data gave nothing to go on.
            f.track_bad = true;
        }
        if (f.entry_mode.empty())
            f.entry_mode = rfid ? "contactless" : "swiped";
    }
    if (f.pan.empty() && !etrack.empty()) {
        CardFacts t;
        if (parse_tracks(etrack, &t)) {
            f.pan = t.pan;
            f.service_code = t.service_code;
        }
        if (f.entry_mode.empty())
            f.entry_mode = rfid ? "contactless" : "swiped";
    }
    if (f.pan.empty() && plausible_pan(account)) {
        f.pan = account;
        if (f.entry_mode.empty())
            f.entry_mode = "keyed";
    }
    if (f.pan.empty() && plausible_pan(eaccount)) {
        f.pan = eaccount;
        if (f.entry_mode.empty())
            f.entry_mode = "keyed";
    }
    if (f.pan.empty() && plausible_pan(emasked))
        f.pan = emasked;
    // Last resort when no source gave a number. A bad clear track blocks it, so that error is not
    // hidden behind the assumed card.
    if (f.pan.empty() && f.present && !f.track_bad && (!etrack.empty() || !keys.get("e_datafield").empty())) {
        f.pan = assumed_pan;
        f.encrypted_only = true;
    }
    if (f.entry_mode.empty() && f.present)
        f.entry_mode = "keyed";
    // A tail that still contains mask characters leaves last4 empty.
    if (f.pan.size() >= 4) {
        std::string tail = f.pan.substr(f.pan.size() - 4);
        bool digits = true;
        for (char c : tail)
            digits = digits && c >= '0' && c <= '9';
        if (digits)
            f.last4 = tail;
    }
    return f;
}

std::string mask_pan(std::string_view pan)
{
    // Short input is returned unmasked; the subtraction below relies on more than four characters.
    // Sixteen digits become twelve 'X' and the last four.
    if (pan.size() <= 4)
        return std::string(pan);
    return std::string(pan.size() - 4, 'X') + std::string(pan.substr(pan.size() - 4));
}

}  // namespace ksim
