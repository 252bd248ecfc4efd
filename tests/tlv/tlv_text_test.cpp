// Whole TLV texts: parsing with its error messages, building for tag lists,
// length fields and merging.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tlv_test_util.h"

using namespace ktlv_test;

namespace {

// A row of the failure table. The message is compared by equality, so a change in its wording,
// spacing or counts breaks the row.
struct ParseError {
    const char *input;
    const char *message;
};

// The messages use two units. "Insufficient length" counts hex digits: 9F02 with length byte 06
// needs 12 digits and the text has 10 left. "Required 6" counts bytes and comes from the bounds of
// the tag, so 9F02 with a complete value of 5 bytes is still refused.
TEST(ktlvParse, ErrorsCarryTheirExactMessage) {
    const ParseError cases[] = {
        {"", "input must be hex-encoded"},
        {"ABC", "input must be hex-encoded"},
        {"9F0G", "input must be hex-encoded"},
        {"9F02 6", "input must be hex-encoded"},
        {"9F", "error reading tag"},
        {"00", "error reading tag"},
        {"9F1A0208409F", "error reading tag"},
        {"9F81", "error reading tag"},
        // Five tag bytes do not fit a tag number.
        {"DF8181810101AA", "error reading tag"},
        {"9F02", "error reading length for tag 9F02"},
        {"5F2A82", "error reading length for tag 5F2A"},
        // More than four length bytes are refused.
        {"DF018500000000010AAA", "error reading length for tag DF01"},
        {"9F02060000000010", "error reading data for tag 9F02, insufficient length (12 vs 10)"},
        {"DF8101030A0B", "error reading data for tag DF8101, insufficient length (6 vs 4)"},
        // 2 x 0x80000001 digits would wrap to 2 in 32 bits and read "00".
        {"DF01848000000100", "error reading data for tag DF01, insufficient length (4294967298 vs 2)"},
        {"DF0184FFFFFFFF00", "error reading data for tag DF01, insufficient length (8589934590 vs 2)"},
        {"9F02050000001000", "length for tag 9F02 to short.  Required 6"},
        {"9F0207000000000010000", "input must be hex-encoded"},
        {"9F020700000000001000", "length for tag 9F02 to long.  Required 6"},
        {"9F010411223344", "length for tag 9F01 to short.  Required 6"},
        {"50110102030405060708090A0B0C0D0E0F1011", "length for tag 50 to long.  Required 16"},
        // A later element's error discards what was read before it.
                {"5F2A0208409F020500000010AA", "length for tag 9F02 to short.  Required 6"},
    };
    // The helper's 256-byte buffer is larger than the longest message here, so the comparison sees
    // the message uncut.
    for (const ParseError &c : cases) {
        SCOPED_TRACE(c.input);
        std::string err;
        Dict d = parse(c.input, &err);
        EXPECT_EQ(d, nullptr);
        EXPECT_EQ(err, c.message);
    }
    // A NULL text takes the same path as an empty one: no dictionary, and the message about hex
    // encoding.
    char err[64] = "";
    EXPECT_EQ(K_tlv_parse_tlv(nullptr, err, sizeof err), nullptr);
    EXPECT_STREQ(err, "input must be hex-encoded");
}

TEST(ktlvParse, ErrorTextIsCutToTheCallersBuffer) {
    char err[10];
    // The fill removes zero bytes from the buffer, so the string comparison below can succeed only
    // if the parser wrote its own terminator. Ten bytes hold the nine characters "error rea" and
    // that terminator.
    std::memset(err, 'x', sizeof err);
    EXPECT_EQ(K_tlv_parse_tlv("9F02060000000010", err, sizeof err), nullptr);
    EXPECT_STREQ(err, "error rea");
    EXPECT_EQ(K_tlv_parse_tlv("9F", nullptr, 0), nullptr);  // no buffer at all
}

// A row of the success table. The expected pairs are a vector in enumeration order, so a row
// checks the position of an element as well as its value.
struct ParseOk {
    const char *input;
    Pairs expected;
};

// An element of length zero is accepted but leaves no entry: "9F0200" gives a dictionary that
// exists and is empty, which differs from the NULL of a failed parse. The response code 8A with
// the single byte 00 becomes the two characters "00", stored as hex 3030.
TEST(ktlvParse, ElementsAreKeyedByTheWholeTag) {
    const ParseOk cases[] = {
        {"9F02060000000010005A0812345678901234565F2A020840",
         {{"9F02", "000000001000"}, {"5A", "1234567890123456"}, {"5F2A", "0840"}}},
        {"9F0200", {}},
        {"9F02005F2A020840", {{"5F2A", "0840"}}},
        // One-byte response codes are kept as the characters they spell.
        {"8A0100", {{"8A", "3030"}}},
        {"8A01aB", {{"8A", "6142"}}},
        {"8A023030", {{"8A", "3030"}}},
        // Three- and four-byte tags do not collide under their first bytes.
        {"DF810102AABBDF810201CC", {{"DF8101", "AABB"}, {"DF8102", "CC"}}},
        {"DF81810101AA", {{"DF818101", "AA"}}},
        // Keys are upper case; values keep the case they were written in.
        {"9f26080123456789abcdef", {{"9F26", "0123456789abcdef"}}},
        // Templates are one value; long-form lengths of one to four bytes.
        {"70075A051234567890", {{"70", "5A051234567890"}}},
        {"9F1081030A0B0C", {{"9F10", "0A0B0C"}}},
        {"DF018400000002AABB", {{"DF01", "AABB"}}},
        {"8180", {}},
        // The same tag twice keeps the later value in the first place.
        {"9F1A0208409F3602000A9F1A020978", {{"9F1A", "0978"}, {"9F36", "000A"}}},
    };
    for (const ParseOk &c : cases) {
        SCOPED_TRACE(c.input);
        std::string err;
        Dict d = parse(c.input, &err);
        // This must stop the test on failure, because the next line enumerates the dictionary
        // through the pointer.
        ASSERT_NE(d, nullptr) << err;
        EXPECT_EQ(contents(d.get()), c.expected);
    }
}

TEST(ktlvParse, KeysIgnoreLetterCase) {
    Dict d = parse("9F1A020840");
    ASSERT_NE(d, nullptr);
    // The plain dictionary lookup succeeds here because the parser's dictionary itself ignores
    // case. The lookup through the tag function is checked separately below.
    EXPECT_STREQ(K_hash_dict_get(d.get(), "9f1a"), "0840");
    EXPECT_STREQ(K_tlv_tag_get_data_raw(d.get(), "9f1a"), "0840");
}

// ------------------------------------------------------------------ output

struct OutputCase {
    // Tags separated by "|", where empty parts are skipped. NULL or an empty list selects the
    // whole dictionary, but a list made of separators alone is an error.
    const char *list;
    const char *result;   // nullptr: fails
    const char *message;  // when it fails
};

// A plain tag that is absent is skipped. With "*" its absence is an error, and with "!" a value of
// zeros is left out: 9F03 holds 000000000000 and disappears, while 9F02 holds 000000001000 and
// stays. If nothing remains to write, the call fails instead of returning an empty text.
TEST(ktlvOutput, TagListsPickOrderAndCheck) {
    Dict d = parse("9F02060000000010005F2A0208409F03060000000000005A0812345678901234568A023030");
    ASSERT_NE(d, nullptr);
    const OutputCase cases[] = {
        {"5F2A|9F02", "5F2A0208409F0206000000001000", nullptr},
        {nullptr, "9F02060000000010005F2A0208409F03060000000000005A0812345678901234568A023030", nullptr},
        {"", "9F02060000000010005F2A0208409F03060000000000005A0812345678901234568A023030", nullptr},
        {"|9f02||", "9F0206000000001000", nullptr},
        {"8A|5A*", "8A0230305A081234567890123456", nullptr},
        {"9F03", "9F0306000000000000", nullptr},
        {"9F03!|5F2A", "5F2A020840", nullptr},
        {"9F02!|9F04", "9F0206000000001000", nullptr},
        {"9F03!", nullptr, "None of the specified tags were found"},
        {"9F04|DF01", nullptr, "None of the specified tags were found"},
        {"5F2A|9F04*", nullptr, "Required tag 9F04 not found"},
        {"9f04*", nullptr, "Required tag 9F04 not found"},
        {"9F02x", nullptr, "Tag 9F02x invalid"},
        {"9F02**", nullptr, "Tag 9F02** invalid"},
        {"9F02*!", nullptr, "Tag 9F02*! invalid"},
        {"5F2A|9F", nullptr, "Tag 9F invalid"},
        {"9", nullptr, "Tag 9 invalid"},
        {"00", nullptr, "Tag 00 invalid"},
        {"ZZ", nullptr, "Tag ZZ invalid"},
        {"DF8181810101", nullptr, "Tag DF8181810101 invalid"},
        {"|", nullptr, "Invalid tag list"},
        {"|||", nullptr, "Invalid tag list"},
    };
    for (const OutputCase &c : cases) {
        SCOPED_TRACE(c.list ? c.list : "<null>");
        char err[128] = "";
        // The helper frees the returned text and turns NULL into "<null>", so one comparison
        // serves both the successful and the failing rows.
        std::string got = take(K_tlv_output_tlv(c.list, d.get(), err, sizeof err));
        EXPECT_EQ(got, c.result ? c.result : "<null>");
        if (!c.result) {
            EXPECT_STREQ(err, c.message);
        }
    }
}

TEST(ktlvOutput, LongTagsAndEmptyDictionaries) {
    Dict d = parse("DF810102AABBDF810201CC");
    ASSERT_NE(d, nullptr);
    // Passing no error buffer, with size 0, is allowed on this call and must not affect the
    // result.
    EXPECT_EQ(take(K_tlv_output_tlv(nullptr, d.get(), nullptr, 0)), "DF810102AABBDF810201CC");
    EXPECT_EQ(take(K_tlv_output_tlv("df8102", d.get(), nullptr, 0)), "DF810201CC");

    // Nothing to build from an empty dictionary: NULL with its message.
    Dict empty = new_dict();
    char err[64] = "";
    EXPECT_EQ(K_tlv_output_tlv(nullptr, empty.get(), err, sizeof err), nullptr);
    EXPECT_STREQ(err, "None of the specified tags were found");
}

// Lengths up to 127 take one byte. From 128 on, a first byte of 80 plus the number of length bytes
// comes before the length itself: 300 is 012C, so the field is 82012C.
TEST(ktlvOutput, LengthFieldsUseTheShortestForm) {
    const struct {
        std::size_t bytes;
        const char *field;
    } cases[] = {
        {0, "00"},         {1, "01"},       {127, "7F"},      {128, "8180"},         {200, "81C8"},
        {255, "81FF"},     {256, "820100"}, {300, "82012C"},  {65535, "82FFFF"},     {65536, "83010000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes);
        Dict d = new_dict();
        // Two hex digits make one byte, so 300 bytes need 600 characters. DF01 has no length
        // bounds, which lets the same tag serve for sizes from 0 to 65536.
        std::string value(2 * c.bytes, 'A');
        ASSERT_EQ(K_hash_dict_insert(d.get(), "DF01", value.c_str()), K_OK);
        EXPECT_EQ(take(K_tlv_tag_get_data_length(d.get(), "DF01")), c.field);
        EXPECT_EQ(take(K_tlv_tag_get_data_length(d.get(), "df01")), c.field);
        // The built text parses back to the same value.
        std::string text = take(K_tlv_output_tlv("DF01", d.get(), nullptr, 0));
        EXPECT_EQ(text, "DF01" + std::string(c.field) + value);
        // The empty value is built as "DF0100", but parsing that text leaves no entry, so there is
        // nothing to compare after the round trip.
        if (c.bytes) {
            Dict back = parse(text.c_str());
            ASSERT_NE(back, nullptr);
            EXPECT_EQ(contents(back.get()), (Pairs{{"DF01", value}}));
        }
    }
    Dict d = parse("5A021234");
    // An absent tag gives NULL, which keeps it apart from a present but empty value, whose field
    // is "00".
    EXPECT_EQ(K_tlv_tag_get_data_length(d.get(), "9F02"), nullptr);
}

// ------------------------------------------------------------------- merge

TEST(ktlvMerge, SecondTextReplacesAndAppends) {
    // Elements of the second text replace those of the first in their old position, and new ones
    // go to the end. Values are normalized on the way, so 8A0100 comes out as 8A023030. Two valid
    // texts with only empty elements still fail, because the merged dictionary has nothing to
    // output.
    const struct {
        const char *first, *second, *result, *message;
    } cases[] = {
        {"9F02060000000010005F2A020840", "9F0206000000002000", "9F02060000000020005F2A020840", nullptr},
        {"5F2A020840", "9A03250101", "5F2A0208409A03250101", nullptr},
        {"5F2A020840", "5F2A020978DF81010101", "5F2A020978DF81010101", nullptr},
        {"8A0100", "9F0200", "8A023030", nullptr},
        {"9F0200", "5A00", nullptr, "None of the specified tags were found"},
        {"ABC", "5A00", nullptr, "input must be hex-encoded"},
        {"5F2A020840", "9F", nullptr, "error reading tag"},
        {"5F2A020840", "", nullptr, "input must be hex-encoded"},
        {nullptr, "5F2A020840", nullptr, "input must be hex-encoded"},
    };
    for (const auto &c : cases) {
        // A NULL first text needs a substitute here, since a std::string must not be built from
        // NULL. The second text is not NULL in these rows.
        SCOPED_TRACE(std::string(c.first ? c.first : "<null>") + " + " + c.second);
        char err[128] = "";
        std::string got = take(K_tlv_merge_tlv(c.first, c.second, err, sizeof err));
        EXPECT_EQ(got, c.result ? c.result : "<null>");
        if (!c.result) {
            EXPECT_STREQ(err, c.message);
        }
    }
}

}  // namespace
