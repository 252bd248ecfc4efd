// Swipe capture: the keyboard-wedge formats and the encrypted reader frames.
//
// The two keyboard-wedge formats are defined by regular expressions over the
// whole text. Both are matched here by hand-written scanners instead of a
// regex engine: every group of these patterns is bounded by a separator its
// own character class excludes, so each match, when there is one, is unique
// and a single forward (and, for the Voltage tail, backward) pass finds it in
// linear time with no backtracking and no recursion. The tests check the
// scanners against a regex engine on generated texts.
//
// Reader frames carry their own lengths; every length is checked against the
// text before anything is read or skipped, and a field that would run past
// the end makes the frame unreadable.
#include "pravine/swipe_capture.h"

#include <cstring>

#include "kstd/codec.h"

namespace {

bool is_upper_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_base64(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '+' || c == '/' || c == '=';
}

// A forward reader over the text that never reads past its end.
struct scanner {
    std::string_view t;
    size_t p = 0;

    bool at_end() const { return p == t.size(); }
    bool lit(std::string_view s)
    {
        if (t.substr(p, s.size()) != s)
            return false;
        p += s.size();
        return true;
    }
    // The longest run of characters of the class from p (may be empty).
    template <class Pred> std::string_view run(Pred pred)
    {
        size_t start = p;
        while (p < t.size() && pred(t[p]))
            p++;
        return t.substr(start, p - start);
    }
    template <class Pred> bool exactly(size_t n, Pred pred)
    {
        if (t.size() - p < n)
            return false;
        for (size_t i = 0; i < n; i++)
            if (!pred(t[p + i]))
                return false;
        p += n;
        return true;
    }
};

// Start of the run of class characters that ends just before end.
template <class Pred> size_t run_back(std::string_view t, size_t end, size_t floor, Pred pred)
{
    while (end > floor && pred(t[end - 1]))
        end--;
    return end;
}

std::string join_bars(std::string_view a, std::string_view b)
{
    std::string s;
    s.reserve(a.size() + 1 + b.size());
    s.append(a);
    s.push_back('|');
    s.append(b);
    return s;
}

// "e_trackdata" from the joined tracks, then "e_id" with its scheme prefix.
void add_encrypted(swipe_fields &out, std::string tracks, const char *scheme, std::string_view key_id)
{
    std::string trimmed = swipe_trim_bars(std::move(tracks));
    out.add("e_trackdata", trimmed);
    swipe_wipe(trimmed);
    std::string id(scheme);
    id.append(key_id);
    out.add("e_id", id);
}

} // namespace

void swipe_wipe(std::string &text)
{
    if (!text.empty()) {
        volatile char *p = text.data();
        for (size_t i = 0; i < text.size(); i++)
            p[i] = 0;
    }
    text.clear();
}

void swipe_fields::clear()
{
    for (auto &kv : items_)
        swipe_wipe(kv.second);
    items_.clear();
}

std::string swipe_trim_bars(std::string text)
{
    if (!text.empty() && text.back() == '|')
        text.pop_back();
    if (!text.empty() && text.front() == '|')
        text.erase(0, 1);
    return text;
}

// ((?:%B|;)[^|]+)\|[A-F0-9]{4}\|([A-F0-9]+)?\|([A-F0-9]+)?\|{4}0{7}\|{2}([A-F0-9]+)\|[A-F0-9]{4}\|{2}[A-F0-9]{4}
bool swipe_parse_cardshield(std::string_view text, swipe_fields &out)
{
    out.clear();
    scanner s{text};
    if (!s.lit("%B") && !s.lit(";"))
        return false;
    if (s.run([](char c) { return c != '|'; }).empty())
        return false; // the masked track (not kept)
    if (!s.lit("|") || !s.exactly(4, is_upper_hex) || !s.lit("|"))
        return false;
    std::string_view track1 = s.run(is_upper_hex);
    if (!s.lit("|"))
        return false;
    std::string_view track2 = s.run(is_upper_hex);
    if (!s.lit("||||0000000||"))
        return false;
    std::string_view key_id = s.run(is_upper_hex);
    if (key_id.empty() || !s.lit("|") || !s.exactly(4, is_upper_hex) || !s.lit("||") ||
        !s.exactly(4, is_upper_hex) || !s.at_end())
        return false;
    add_encrypted(out, join_bars(track1, track2), "CardShield|", key_id);
    return true;
}

// <E\d{7}((?:%B)[^|]+)?\|(B64+)?\|(?:B64+)?\|[^;]*(;[^?]+\?)?\|(B64+)?\|(?:B64+)?\|\d{2}\|{3}(B64+)\|>
// with B64 = [a-zA-Z0-9+/=]. The head is read forwards up to the free-form
// middle; the tail is fixed from the end backwards, which pins where the
// middle ends; the middle is then checked against its own pattern.
bool swipe_parse_voltage(std::string_view text, swipe_fields &out)
{
    out.clear();
    scanner s{text};
    if (!s.lit("<E") || !s.exactly(7, is_digit))
        return false;
    if (s.lit("%B") && s.run([](char c) { return c != '|'; }).empty())
        return false; // the masked track 1 (not kept) needs at least one character
    if (!s.lit("|"))
        return false;
    std::string_view track1 = s.run(is_base64);
    if (!s.lit("|"))
        return false;
    s.run(is_base64);
    if (!s.lit("|"))
        return false;
    const size_t middle = s.p;

    // Tail, from the end: "|>", key identifier, "|||", two digits, "|",
    // a base64 field, "|", encrypted track 2, "|".
    const size_t n = text.size();
    if (n < middle + 2 || text.substr(n - 2) != "|>")
        return false;
    const size_t key_end = n - 2;
    const size_t key_start = run_back(text, key_end, middle, is_base64);
    if (key_start == key_end || key_start < middle + 6 || text.substr(key_start - 3, 3) != "|||" ||
        !is_digit(text[key_start - 4]) || !is_digit(text[key_start - 5]) || text[key_start - 6] != '|')
        return false;
    size_t bar = key_start - 6;
    const size_t skipped = run_back(text, bar, middle, is_base64);
    if (skipped == middle || text[skipped - 1] != '|')
        return false;
    bar = skipped - 1;
    const size_t track2_start = run_back(text, bar, middle, is_base64);
    if (track2_start == middle || text[track2_start - 1] != '|')
        return false;
    const size_t tail = track2_start - 1;

    // Middle: [^;]*(;[^?]+\?)? — up to the first ';' nothing is checked; a ';'
    // opens the masked track 2, which must run to a '?' that ends the middle.
    std::string_view mid = text.substr(middle, tail - middle);
    size_t semi = mid.find(';');
    if (semi != std::string_view::npos) {
        std::string_view track = mid.substr(semi + 1);
        if (track.size() < 2 || track.back() != '?' || track.substr(0, track.size() - 1).find('?') != std::string_view::npos)
            return false;
    }

    std::string_view track2 = text.substr(track2_start, bar - track2_start);
    std::string_view key_id = text.substr(key_start, key_end - key_start);
    add_encrypted(out, join_bars(track1, track2), "Voltage|", key_id);
    return true;
}

namespace {

// A reader frame being read: positions are character offsets into the text,
// a byte is two hexadecimal characters. Every read and skip is bounded.
struct frame_reader {
    std::string_view t;
    size_t p;
    bool ok = true;

    int byte_at(size_t at) const
    {
        if (at > t.size() || t.size() - at < 2)
            return -1;
        int hi = K_hex_digit_value(static_cast<unsigned char>(t[at]));
        int lo = K_hex_digit_value(static_cast<unsigned char>(t[at + 1]));
        return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
    }
    unsigned next_byte()
    {
        int b = ok ? byte_at(p) : -1;
        if (b < 0) {
            ok = false;
            return 0;
        }
        p += 2;
        return static_cast<unsigned>(b);
    }
    std::string_view take(size_t n)
    {
        if (!ok || t.size() - p < n) {
            ok = false;
            return {};
        }
        std::string_view v = t.substr(p, n);
        p += n;
        return v;
    }
    void skip(size_t n) { take(n); }
    // n bytes given as hexadecimal character codes.
    std::string take_chars(size_t n)
    {
        std::string s;
        s.reserve(n);
        for (size_t i = 0; i < n && ok; i++)
            s.push_back(static_cast<char>(next_byte()));
        if (!ok)
            swipe_wipe(s);
        return s;
    }
};

bool parse_reader_track(frame_reader &r, bool kind80, swipe_fields &out)
{
    const unsigned t1 = static_cast<unsigned>(r.byte_at(10));
    const unsigned t2 = static_cast<unsigned>(r.byte_at(12));
    const unsigned t3 = static_cast<unsigned>(r.byte_at(14));
    unsigned present, enc;
    if (kind80) {
        r.p = 16;
        present = r.next_byte();
        enc = r.next_byte();
    } else {
        // No presence or encryption byte: a track is there, masked, encrypted
        // and hashed, exactly when its length is not zero; the key identifier
        // always follows.
        r.p = 16;
        present = (t1 ? 1u : 0u) | (t2 ? 2u : 0u) | (t3 ? 4u : 0u);
        enc = present | present << 3 | 0x80u;
    }
    std::string_view masked1, masked2, part1, part2;
    if (present & 1)
        masked1 = r.take(t1);
    if (present & 2)
        masked2 = r.take(t2);
    if (present & 4)
        r.skip(t3);
    const bool encrypted = (enc & 7) != 0;
    if (encrypted) {
        if (kind80) {
            part1 = r.take(2 * swipe_round_up8(t1));
            part2 = r.take(2 * swipe_round_up8(t2));
            r.skip(2 * swipe_round_up8(t3));
        } else {
            part1 = r.take(2 * swipe_round_up8(t1 + t2 + t3));
        }
    }
    for (unsigned bit = 8; bit <= 32; bit <<= 1)
        if (enc & bit)
            r.skip(40); // hash of one track
    if (present & 0x80)
        r.skip(20);
    std::string_view key_id;
    if (enc & 0x80)
        key_id = r.take(20);
    if (!r.ok)
        return false;
    if (encrypted) {
        std::string data = swipe_trim_bars(kind80 ? join_bars(part1, part2) : std::string(part1));
        out.add("e_trackdata", data);
        swipe_wipe(data);
    }
    if (enc & 0x80)
        out.add("e_id", "CardShield|" + std::string(key_id));
    if (!encrypted) {
        std::string plain;
        plain.reserve(masked1.size() + masked2.size());
        plain.append(masked1).append(masked2);
        out.add("trackdata", plain);
        swipe_wipe(plain);
    }
    return true;
}

bool parse_reader_keyed(frame_reader &r, swipe_fields &out)
{
    r.p = 16;
    const unsigned flags = r.next_byte();
    const unsigned enc_len = r.next_byte();
    std::string_view data = r.take(2 * swipe_round_up8(enc_len));
    r.skip(40);
    std::string expdate, street, zip;
    if (flags & 4) {
        unsigned n = r.next_byte();
        if (n == 4) {
            std::string yymm = r.take_chars(4);
            if (r.ok)
                expdate = {yymm[2], yymm[3], yymm[0], yymm[1]}; // YYMM to MMYY
            swipe_wipe(yymm);
        } else {
            // An expiry of another length is not a YYMM value: skip what its
            // length covers and keep no expiry.
            r.skip(2 * static_cast<size_t>(n));
        }
    }
    if (flags & 2)
        street = r.take_chars(r.next_byte());
    if (flags & 1)
        zip = r.take_chars(r.next_byte());
    std::string_view key_id = r.take(20);
    if (!r.ok) {
        swipe_wipe(expdate);
        swipe_wipe(street);
        swipe_wipe(zip);
        return false;
    }
    out.add("e_datafield", data);
    out.add("e_datafieldfmt", "account=null=cv");
    out.add("e_id", key_id);
    if (!expdate.empty())
        out.add("expdate", expdate);
    if (!street.empty())
        out.add("street", street);
    if (!zip.empty())
        out.add("zip", zip);
    swipe_wipe(expdate);
    swipe_wipe(street);
    swipe_wipe(zip);
    return true;
}

} // namespace

// 02[A-F0-9]{14}.* then the frame length, low byte first, must equal the
// text length less 12.
bool swipe_parse_reader_frame(std::string_view text, swipe_fields &out)
{
    out.clear();
    if (text.size() < 16 || text.substr(0, 2) != "02")
        return false;
    for (size_t i = 2; i < 16; i++)
        if (!is_upper_hex(text[i]))
            return false;
    if (text.find('\n', 16) != std::string_view::npos)
        return false;
    frame_reader r{text, 0};
    const size_t len = static_cast<size_t>(r.byte_at(2)) + 256u * static_cast<size_t>(r.byte_at(4));
    if (text.size() != len + 12)
        return false;
    std::string_view kind = text.substr(6, 2);
    bool ok = false;
    if (kind == "80" || kind == "00")
        ok = parse_reader_track(r, kind == "80", out);
    else if (kind == "85")
        ok = parse_reader_keyed(r, out);
    if (!ok)
        out.clear();
    return ok;
}

swipe_form swipe_classify(std::string_view text, K_hash_dict_t *out)
{
    if (text.size() > SWIPE_TEXT_MAX)
        return SWIPE_TOO_LONG;
    swipe_fields f;
    swipe_form form = SWIPE_PLAIN;
    if (swipe_parse_cardshield(text, f))
        form = SWIPE_CARDSHIELD;
    else if (swipe_parse_reader_frame(text, f))
        form = SWIPE_READER_FRAME;
    else if (swipe_parse_voltage(text, f))
        form = SWIPE_VOLTAGE;
    else
        f.add("trackdata", text);
    for (const auto &kv : f.items())
        K_hash_dict_insert_len(out, kv.first, kv.second.data(), kv.second.size());
    return form;
}
