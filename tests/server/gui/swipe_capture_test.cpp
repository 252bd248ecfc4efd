// Swipe capture: each reader format turned into its keys, plain tracks,
// malformed and truncated frames, the length cap, and the hand-written
// keyboard-wedge scanners checked against a regex engine.
#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "pravine/swipe_capture.h"

namespace {

using pairs = std::vector<std::pair<std::string, std::string>>;

// Runs swipe_classify on a new dictionary and returns its pairs in the order of the walk, so the
// expected lists below fix the order of the keys as well as their values. The form is handed back
// only when the caller passes a place for it.
pairs classify(const std::string &text, swipe_form *form = nullptr)
{
    K_hash_dict_t *d = K_hash_dict_create(0);
    swipe_form f = swipe_classify(text, d);
    if (form)
        *form = f;
    pairs out;
    size_t pos = 0;
    // Each value is copied with its stored length, not up to a NUL, and before the dictionary that
    // holds it is destroyed.
    const char *k, *v;
    while (K_hash_dict_next(d, &pos, &k, &v))
        out.emplace_back(k, std::string(v, K_hash_dict_get_len(d, k)));
    K_hash_dict_destroy(d);
    return out;
}

std::string hx(unsigned b)
{
    static const char digits[] = "0123456789ABCDEF";
    return {digits[(b >> 4) & 15], digits[b & 15]};
}

// Hexadecimal character codes of a text.
std::string codes(const std::string &s)
{
    std::string out;
    for (unsigned char c : s)
        out += hx(c);
    return out;
}

// "02", the frame length (text length less 12, low byte first), then body
// (the kind and everything after it).
std::string reader_frame(const std::string &body)
{
    // The 6 is "02" plus the four length digits. A body of 118 characters makes a text of 124, so
    // the length is 112, written "7000". The sum is unsigned, so a body under six characters would
    // wrap round.
    size_t len = 6 + body.size() - 12;
    return "02" + hx(len & 0xFF) + hx(len >> 8) + body;
}

std::string rep(char c, size_t n) { return std::string(n, c); }

// Track frame pieces.
const std::string kMasked1 = "%B4111****1111^X"; // 16
// The lengths beside the masked tracks are passed to track80 by hand as 16 and 12; changing a
// track here means changing those arguments and the length of its encrypted block.
const std::string kMasked2 = ";4111**1111?";     // 12
const std::string kEnc1 = "0123456789ABCDEF0123456789ABCDEF"; // 2 x round_up8(16)
const std::string kEnc2 = "FEDCBA9876543210FEDCBA9876543210"; // 2 x round_up8(12)
const std::string kHash = rep('A', 40);
const std::string kKeyId = "FFFF9876543210E00001";

// Kind 80: three track lengths, a presence byte p and an encryption byte e, then the data. In the
// rows below bits 0 to 2 of p mark masked tracks 1 to 3 and bit 7 the 10-byte field; bits 0 to 2
// of e mark encrypted tracks, bits 3 and 4 the hashes of tracks 1 and 2, and bit 7 the key
// identifier.
std::string track80(unsigned t1, unsigned t2, unsigned t3, unsigned p, unsigned e, const std::string &data)
{
    return reader_frame("80" "00" + hx(t1) + hx(t2) + hx(t3) + hx(p) + hx(e) + data);
}

// Kind 85: the bits of flags announce the fields in the clear, 4 for expiry, 2 for street and 1
// for zip, which follow in that order. el is the length of the encrypted data before it is rounded
// up to a multiple of 8 and doubled for hexadecimal.
std::string keyed85(unsigned flags, unsigned el, const std::string &data)
{
    return reader_frame("85" "00" "000000" + hx(flags) + hx(el) + data);
}

const std::string kDataField = rep('D', 32); // 2 x round_up8(16)
const std::string kKeyedKey = "0102030405060708090A";

struct row {
    const char *name;
    std::string text;
    swipe_form form;
    pairs expected;
};

void check_rows(const std::vector<row> &rows)
{
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        swipe_form form;
        // The form is compared apart from the pairs because a refused text and a reader frame with
        // nothing encrypted both come back under "trackdata".
        pairs got = classify(r.text, &form);
        EXPECT_EQ(form, r.form);
        EXPECT_EQ(got, r.expected);
    }
}

} // namespace

TEST(SwipeCapture, TrimBarsAndRoundUp)
{
    EXPECT_EQ(swipe_trim_bars("|"), "");
    EXPECT_EQ(swipe_trim_bars("||"), "");
    // At most one bar is taken from each end, so the middle one of three stays.
    EXPECT_EQ(swipe_trim_bars("|||"), "|");
    EXPECT_EQ(swipe_trim_bars("|AB|"), "AB");
    EXPECT_EQ(swipe_trim_bars("A|B"), "A|B");
    EXPECT_EQ(swipe_round_up8(0), 0u);
    EXPECT_EQ(swipe_round_up8(1), 8u);
    EXPECT_EQ(swipe_round_up8(8), 8u);
    EXPECT_EQ(swipe_round_up8(765), 768u);
}

TEST(SwipeCapture, KeyboardWedgeFormats)
{
    // The four leading bars follow the second encrypted track. With that track empty its own
    // separator joins them, and at least five bars stand in a row before the zeros.
    const std::string cs_tail = "||||0000000||9012345678|0000||1234";
    // In either half the first Base64 value is the encrypted track and the second one is skipped,
    // so it appears in no expected list. The free field and masked track 2 go between the halves.
    const std::string voltage_t1 = "<E1234567%B4111********1111^DOE/J^2512?|QUJDRA==|c2tpcA==|";
    const std::string voltage_t2 = "|RUZHSA==|c2tpcDI=|01|||S2V5SUQ=|>";
    // A refused text must come back unchanged under "trackdata", which is why those rows repeat
    // their input. Two empty tracks join to a single bar, which trims to nothing. The free field
    // may hold bars: in "a|b|c" they belong to the field, and the second track is the RUZH after
    // it.
    check_rows({
        {"cardshield, track 2 only", ";4111********1111=2512?|0001||ABCDEF01" + cs_tail, SWIPE_CARDSHIELD,
         {{"e_trackdata", "ABCDEF01"}, {"e_id", "CardShield|9012345678"}}},
        {"cardshield, both tracks", "%B4111********1111^DOE/J^2512?|0001|AAAA1111|BBBB2222" + cs_tail,
         SWIPE_CARDSHIELD, {{"e_trackdata", "AAAA1111|BBBB2222"}, {"e_id", "CardShield|9012345678"}}},
        {"cardshield, track 1 only", "%B4111^X?|0001|AAAA1111|" + cs_tail, SWIPE_CARDSHIELD,
         {{"e_trackdata", "AAAA1111"}, {"e_id", "CardShield|9012345678"}}},
        {"cardshield, no encrypted track", ";4111=2512?|0001||" + cs_tail, SWIPE_CARDSHIELD,
         {{"e_trackdata", ""}, {"e_id", "CardShield|9012345678"}}},
        {"cardshield, lower-case hex is plain text", ";4111=2512?|0001||abcdef01" + cs_tail, SWIPE_PLAIN,
         {{"trackdata", ";4111=2512?|0001||abcdef01" + cs_tail}}},
        {"cardshield, six zeros is plain text", ";4111=2512?|0001||AB||||000000||9012345678|0000||1234",
         SWIPE_PLAIN, {{"trackdata", ";4111=2512?|0001||AB||||000000||9012345678|0000||1234"}}},
        {"cardshield, cut short", ";4111=2512?|0001||AB||||0000000||9012345678|0000||123", SWIPE_PLAIN,
         {{"trackdata", ";4111=2512?|0001||AB||||0000000||9012345678|0000||123"}}},
        {"cardshield, empty masked track", ";|0001||AB" + cs_tail, SWIPE_PLAIN, {{"trackdata", ";|0001||AB" + cs_tail}}},
        {"voltage, both tracks", voltage_t1 + "xyz;4111********1111=2512?" + voltage_t2, SWIPE_VOLTAGE,
         {{"e_trackdata", "QUJDRA==|RUZHSA=="}, {"e_id", "Voltage|S2V5SUQ="}}},
        {"voltage, no masked tracks, bars in the free field", "<E1234567|QUJD||a|b|c|RUZH||00|||S2V5|>",
         SWIPE_VOLTAGE, {{"e_trackdata", "QUJD|RUZH"}, {"e_id", "Voltage|S2V5"}}},
        {"voltage, no encrypted track 1", "<E1234567|||;4111=25?|RUZH||00|||S2V5|>", SWIPE_VOLTAGE,
         {{"e_trackdata", "RUZH"}, {"e_id", "Voltage|S2V5"}}},
        {"voltage, masked track 2 without its end sentinel", "<E1234567|||;4111=25|RUZH||00|||S2V5|>",
         SWIPE_PLAIN, {{"trackdata", "<E1234567|||;4111=25|RUZH||00|||S2V5|>"}}},
        {"voltage, six digits", "<E123456||||RUZH||00|||S2V5|>", SWIPE_PLAIN,
         {{"trackdata", "<E123456||||RUZH||00|||S2V5|>"}}},
        {"voltage, no closing bracket", "<E1234567||||RUZH||00|||S2V5|", SWIPE_PLAIN,
         {{"trackdata", "<E1234567||||RUZH||00|||S2V5|"}}},
        {"plain tracks", "%B4111111111111111^DOE/JOHN^2512101?;4111111111111111=2512101?", SWIPE_PLAIN,
         {{"trackdata", "%B4111111111111111^DOE/JOHN^2512101?;4111111111111111=2512101?"}}},
        {"empty text", "", SWIPE_PLAIN, {{"trackdata", ""}}},
    });
}

TEST(SwipeCapture, ReaderTrackFrames)
{
    // Parts are grouped by sort, not by track: both masked tracks, both encrypted blocks, both
    // hashes, then the key identifier. The encryption byte used with it, 0x9B, is 0x80 + 0x10 +
    // 0x08 + 0x02 + 0x01, one bit for each part after the masked tracks.
    const std::string full = kMasked1 + kMasked2 + kEnc1 + kEnc2 + kHash + kHash + kKeyId;
    // Kind 00: no presence or encryption byte; one encrypted block for all
    // tracks, a hash per track present, the key identifier always.
    const std::string kind00 = "0270000000001000;411111****1111?0123456789ABCDEF0123456789ABCDEF" + kHash +
                               "FFFF9876543210E00001";
    // Track 1 claims 240 characters where 16 follow. reader_frame still writes a frame length that
    // fits the text, so the refusal has to come from the inner length.
    const std::string past_end = track80(0xF0, 0, 0, 0x01, 0x00, kMasked1);
    // In the track 3 row the 4 masked characters round up to 8, so 16 encrypted ones are stepped
    // over, then the 20 of the 10-byte field, before the key identifier is read. The short kind 80
    // rows each lack one character of the part they name: 31 of 32, 39 of 40, 19 of 20. The last
    // frame ends before its encryption byte.
    check_rows({
        {"80: masked, encrypted and hashed tracks 1 and 2", track80(16, 12, 0, 0x03, 0x9B, full),
         SWIPE_READER_FRAME, {{"e_trackdata", kEnc1 + "|" + kEnc2}, {"e_id", "CardShield|" + kKeyId}}},
        {"80: encrypted track 2 only", track80(0, 12, 0, 0x02, 0x82, kMasked2 + kEnc2 + kKeyId),
         SWIPE_READER_FRAME, {{"e_trackdata", kEnc2}, {"e_id", "CardShield|" + kKeyId}}},
        {"80: track 3 and the 10-byte field skipped",
         track80(16, 0, 4, 0x85, 0x85, kMasked1 + "T3T3" + kEnc1 + rep('3', 16) + rep('X', 20) + kKeyId),
         SWIPE_READER_FRAME, {{"e_trackdata", kEnc1}, {"e_id", "CardShield|" + kKeyId}}},
        {"80: nothing encrypted, key identifier", track80(16, 12, 0, 0x03, 0x80, kMasked1 + kMasked2 + kKeyId),
         SWIPE_READER_FRAME, {{"e_id", "CardShield|" + kKeyId}, {"trackdata", kMasked1 + kMasked2}}},
        {"80: nothing encrypted, no key identifier", track80(16, 12, 0, 0x03, 0x00, kMasked1 + kMasked2),
         SWIPE_READER_FRAME, {{"trackdata", kMasked1 + kMasked2}}},
        {"00: one block for the tracks", kind00, SWIPE_READER_FRAME,
         {{"e_trackdata", "0123456789ABCDEF0123456789ABCDEF"}, {"e_id", "CardShield|FFFF9876543210E00001"}}},
        {"00: one character short", kind00.substr(0, kind00.size() - 1), SWIPE_PLAIN,
         {{"trackdata", kind00.substr(0, kind00.size() - 1)}}},
        {"length one more than the text", "0271" + kind00.substr(4), SWIPE_PLAIN,
         {{"trackdata", "0271" + kind00.substr(4)}}},
        {"unknown kind", "02700081" + kind00.substr(8), SWIPE_PLAIN, {{"trackdata", "02700081" + kind00.substr(8)}}},
        {"lower-case header", "027000000000100a" + kind00.substr(16), SWIPE_PLAIN,
         {{"trackdata", "027000000000100a" + kind00.substr(16)}}},
        {"track length past the end", past_end, SWIPE_PLAIN, {{"trackdata", past_end}}},
        {"encrypted part past the end", track80(16, 0, 0, 0x01, 0x01, kMasked1 + rep('E', 31)), SWIPE_PLAIN,
         {{"trackdata", track80(16, 0, 0, 0x01, 0x01, kMasked1 + rep('E', 31))}}},
        {"hash past the end", track80(16, 0, 0, 0x01, 0x09, kMasked1 + kEnc1 + rep('A', 39)), SWIPE_PLAIN,
         {{"trackdata", track80(16, 0, 0, 0x01, 0x09, kMasked1 + kEnc1 + rep('A', 39))}}},
        {"key identifier cut short", track80(16, 0, 0, 0x01, 0x81, kMasked1 + kEnc1 + kKeyId.substr(1)),
         SWIPE_PLAIN, {{"trackdata", track80(16, 0, 0, 0x01, 0x81, kMasked1 + kEnc1 + kKeyId.substr(1))}}},
        {"presence byte not hexadecimal", reader_frame("800010000" "0ZZ00" + kMasked1), SWIPE_PLAIN,
         {{"trackdata", reader_frame("800010000" "0ZZ00" + kMasked1)}}},
        {"frame header only", reader_frame("800000000000"), SWIPE_PLAIN, {{"trackdata", reader_frame("800000000000")}}},
    });
}

TEST(SwipeCapture, ReaderKeyedFrames)
{
    // The length byte counts characters, not digits: 04 is followed by eight digits. The frame
    // holds year then month, and the expected expdate has them swapped, 2512 becoming 1225.
    const std::string expiry = "04" + codes("2512");
    const std::string street = hx(10) + codes("12 Main St");
    const std::string zip = hx(5) + codes("12345");
    const std::string skipped = rep('S', 40);
    const std::string street_past_end = keyed85(0x02, 16, kDataField + skipped + hx(30) + codes("12 Main St"));
    const std::string bad_code = keyed85(0x01, 16, kDataField + skipped + "02" "3G35" + kKeyedKey);
    // The row with the three-digit expiry shows that a field of unexpected length is stepped over
    // by its own length, as the zip behind it is still found. An el of 0xFF rounds up to 256 and
    // asks for 512 characters where 32 follow.
    check_rows({
        {"all fields", keyed85(0x07, 16, kDataField + skipped + expiry + street + zip + kKeyedKey),
         SWIPE_READER_FRAME,
         {{"e_datafield", kDataField},
          {"e_datafieldfmt", "account=null=cv"},
          {"e_id", kKeyedKey},
          {"expdate", "1225"},
          {"street", "12 Main St"},
          {"zip", "12345"}}},
        {"no flags", keyed85(0x00, 16, kDataField + skipped + kKeyedKey), SWIPE_READER_FRAME,
         {{"e_datafield", kDataField}, {"e_datafieldfmt", "account=null=cv"}, {"e_id", kKeyedKey}}},
        {"zip only, encrypted length rounded up", keyed85(0x01, 9, kDataField + skipped + zip + kKeyedKey),
         SWIPE_READER_FRAME,
         {{"e_datafield", kDataField}, {"e_datafieldfmt", "account=null=cv"}, {"e_id", kKeyedKey}, {"zip", "12345"}}},
        {"expiry of another length is skipped", keyed85(0x05, 16, kDataField + skipped + "03" + codes("251") + zip + kKeyedKey),
         SWIPE_READER_FRAME,
         {{"e_datafield", kDataField}, {"e_datafieldfmt", "account=null=cv"}, {"e_id", kKeyedKey}, {"zip", "12345"}}},
        {"street length past the end", street_past_end, SWIPE_PLAIN, {{"trackdata", street_past_end}}},
        {"character code not hexadecimal", bad_code, SWIPE_PLAIN, {{"trackdata", bad_code}}},
        {"encrypted data past the end", keyed85(0x00, 0xFF, kDataField), SWIPE_PLAIN,
         {{"trackdata", keyed85(0x00, 0xFF, kDataField)}}},
    });
}

TEST(SwipeCapture, LongTextsNeverReachAParser)
{
    swipe_form form;
    // The limit itself is still accepted; one character more yields no pair at all, not even
    // "trackdata".
    EXPECT_EQ(classify(std::string(SWIPE_TEXT_MAX, '7'), &form), (pairs{{"trackdata", std::string(SWIPE_TEXT_MAX, '7')}}));
    EXPECT_EQ(form, SWIPE_PLAIN);
    EXPECT_TRUE(classify(std::string(SWIPE_TEXT_MAX + 1, '7'), &form).empty());
    EXPECT_EQ(form, SWIPE_TOO_LONG);
}

TEST(SwipeCapture, FailedParserLeavesNothing)
{
    // The same object goes through all three calls. The first must drop the entry put in
    // beforehand, and the first two texts break off only after an encrypted track, so nothing
    // gathered up to there may stay behind.
    swipe_fields f;
    f.add("stale", "x");
    EXPECT_FALSE(swipe_parse_cardshield("%B1|0001||AB||||0000000||01|0000||12", f));
    EXPECT_TRUE(f.items().empty());
    EXPECT_FALSE(swipe_parse_reader_frame(track80(16, 0, 0, 0x01, 0x81, kMasked1 + kEnc1), f));
    EXPECT_TRUE(f.items().empty());
    EXPECT_FALSE(swipe_parse_voltage("<E1234567|", f));
    EXPECT_TRUE(f.items().empty());
}

// The scanners must accept exactly what the patterns accept, with the same
// groups. Texts are made from well-formed pieces, then damaged at random.
namespace {

const char *const kCardShieldPattern =
    R"(((?:%B|;)[^|]+)\|[A-F0-9]{4}\|([A-F0-9]+)?\|([A-F0-9]+)?\|{4}0{7}\|{2}([A-F0-9]+)\|[A-F0-9]{4}\|{2}[A-F0-9]{4})";
// Groups 2 and 4 are the encrypted tracks and 5 the key identifier. The free field [^;]* may run
// over bars and gives characters back until the rest fits, so the scanner has to end the field at
// the same place.
const char *const kVoltagePattern =
    R"(<E\d{7}((?:%B)[^|]+)?\|([a-zA-Z0-9+/=]+)?\|(?:[a-zA-Z0-9+/=]+)?\|[^;]*(;[^?]+\?)?\|([a-zA-Z0-9+/=]+)?\|(?:[a-zA-Z0-9+/=]+)?\|\d{2}\|{3}([a-zA-Z0-9+/=]+)\|>)";

struct generator {
    // The fixed seed repeats the same draws on each run, but the language leaves open the order in
    // which operands of + are evaluated, so another compiler may build other texts from it.
    std::mt19937 rng{20240611};
    std::string pick(std::initializer_list<std::string> options)
    {
        std::vector<std::string> v(options);
        return v[rng() % v.size()];
    }
    std::string damage(std::string s)
    {
        // The last byte, 0xff, is negative where char is signed, which would upset a scanner that
        // indexed a table with a plain char. The terminating NUL is kept out by sizeof noise - 1.
        static const char noise[] = "|;?%B<>E0A9a+=\xff";
        // Makes up to two edits. The check for an empty string keeps the modulo below from
        // dividing by zero once an erase has taken the last character.
        for (unsigned k = rng() % 3; k > 0 && !s.empty(); k--) {
            size_t at = rng() % s.size();
            switch (rng() % 3) {
            case 0:
                s.erase(at, 1);
                break;
            case 1:
                s.insert(at, 1, noise[rng() % (sizeof noise - 1)]);
                break;
            default:
                s[at] = noise[rng() % (sizeof noise - 1)];
            }
        }
        return s;
    }
    // Mostly the well-formed piece, now and then a near miss.
    std::string often(const std::string &good, const std::string &near_miss)
    {
        return rng() % 8 ? good : near_miss;
    }
    std::string hex(size_t min, size_t max) { return sized("0A9F", min, max); }
    std::string b64(size_t min, size_t max) { return sized("aZ09+/=", min, max); }
    std::string sized(const char *alphabet, size_t min, size_t max)
    {
        std::string s;
        // Both ends count: hex(3, 5) gives three, four or five characters. min must not exceed
        // max.
        size_t n = min + rng() % (max - min + 1), a = std::char_traits<char>::length(alphabet);
        for (size_t i = 0; i < n; i++)
            s.push_back(alphabet[rng() % a]);
        return s;
    }
    std::string cardshield()
    {
        // A near miss can still be well formed, as hex(3, 5) may give four digits, so the
        // generator makes no claim about its texts and leaves the verdict to the regex.
        return often(pick({"%B", ";"}), pick({"", "%", "B"})) + sized("4*1=^?", 1, 6) + often("", "|") + "|" +
               often(hex(4, 4), hex(3, 5)) + "|" + hex(0, 4) + "|" + hex(0, 4) +
               often("||||0000000||", pick({"|||0000000||", "||||00000000||", "||||000000||"})) +
               often(hex(1, 4), "") + "|" + often(hex(4, 4), hex(3, 5)) + "||" + often(hex(4, 4), hex(3, 5));
    }
    std::string voltage()
    {
        std::string masked2 = often(";" + sized("41=|", 1, 4) + "?", pick({";?", ";41", ";4?1?"}));
        return often("<E1234567", pick({"<E123456", "<E12345678", "<e1234567"})) +
               often(pick({"%B" + sized("4*^?", 1, 4), ""}), "%B") + "|" + b64(0, 4) + "|" + b64(0, 3) + "|" +
               sized("x|?", 0, 4) + pick({masked2, ""}) + "|" + b64(0, 4) + "|" + b64(0, 3) + "|" +
               often(sized("0912", 2, 2), sized("0912", 1, 3)) + often("|||", pick({"||", "||||"})) +
               often(b64(1, 4), "") + often("|>", pick({">", "|>|>", "|"}));
    }
};

} // namespace

TEST(SwipeCapture, ScannersAgreeWithTheirPatterns)
{
    const std::regex cardshield(kCardShieldPattern);
    const std::regex voltage(kVoltagePattern);
    generator g;
    int accepted[2] = {0, 0};
    for (int i = 0; i < 20000; i++) {
        for (int kind = 0; kind < 2; kind++) {
            std::string text = kind == 0 ? g.cardshield() : g.voltage();
            if (g.rng() % 2)
                text = g.damage(text);
            // m keeps iterators into text, not copies, so text has to stay alive and unchanged
            // until the groups have been read.
            std::smatch m;
            const bool want = std::regex_match(text, m, kind == 0 ? cardshield : voltage);
            swipe_fields f;
            const bool got = kind == 0 ? swipe_parse_cardshield(text, f) : swipe_parse_voltage(text, f);
            ASSERT_EQ(got, want) << text;
            if (!want)
                continue;
            accepted[kind]++;
            // The group numbers differ because the second pattern also captures masked track 2, as
            // group 3, between the encrypted ones.
            const int t1 = 2, t2 = kind == 0 ? 3 : 4, key = kind == 0 ? 4 : 5;
            // An absent group reads as an empty string: with no first track and RUZH as the
            // second, the join "|RUZH" trims to "RUZH".
            pairs expected = {{"e_trackdata", swipe_trim_bars(m[t1].str() + "|" + m[t2].str())},
                              {"e_id", (kind == 0 ? "CardShield|" : "Voltage|") + m[key].str()}};
            pairs got_pairs;
            for (const auto &kv : f.items())
                got_pairs.emplace_back(kv.first, kv.second);
            ASSERT_EQ(got_pairs, expected) << text;
        }
    }
    // Both shapes were really exercised, not only refused.
    EXPECT_GT(accepted[0], 2000);
    EXPECT_GT(accepted[1], 2000);
}
