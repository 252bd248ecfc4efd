// Typed values: table lookups, each typed insert with its bounds and
// messages, formatted and numeric reads of every format, and the dump.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "tlv_test_util.h"

using namespace ktlv_test;

namespace {

// Names are found by tag text in either letter case. Two tags may share a name, as 8F and 9F22 do,
// so a name does not identify a tag. Unknown, empty, NULL and malformed tags give NULL, and
// callers have to handle that before printing.
TEST(ktlvTable, LookupsByTagText) {
    EXPECT_STREQ(K_tlv_tag_name("9F02"), "Amount, Authorised (Numeric)");
    EXPECT_STREQ(K_tlv_tag_name("9f02"), "Amount, Authorised (Numeric)");
    EXPECT_STREQ(K_tlv_tag_name("4F"), "Application Identifier (AID) - card");
    EXPECT_STREQ(K_tlv_tag_name("9F4C"), "TLV Dynamic Number");
    EXPECT_STREQ(K_tlv_tag_name("8F"), K_tlv_tag_name("9F22"));
    EXPECT_STREQ(K_tlv_tag_name("9F08"), K_tlv_tag_name("9F09"));
    EXPECT_STREQ(K_tlv_tag_name("BF0C"), "File Control Information (FCI) Issuer Discretionary Data");
    EXPECT_EQ(K_tlv_tag_name("DF01"), nullptr);
    EXPECT_EQ(K_tlv_tag_name(""), nullptr);
    EXPECT_EQ(K_tlv_tag_name(nullptr), nullptr);
    EXPECT_EQ(K_tlv_tag_name("9F0G"), nullptr);

    // Bounds are in bytes. The last two rows show the fallback: a tag without a row, and even text
    // that is no tag, is treated as binary with bounds 0 and 0 and not reported as an error.
    const struct {
        const char *tag;
        K_tlv_type_t type;
        uint64_t min, max;
    } rows[] = {
        {"9F01", K_TLV_TYPE_NUMBER, 6, 11},       {"81", K_TLV_TYPE_MONEY_BINARY, 4, 4},
        {"9F02", K_TLV_TYPE_MONEY, 6, 6},         {"57", K_TLV_TYPE_CNUMBER, 0, 19},
        {"5A", K_TLV_TYPE_CNUMBER, 0, 10},        {"50", K_TLV_TYPE_ASCII, 1, 16},
        {"94", K_TLV_TYPE_BINARY, 0, 252},        {"86", K_TLV_TYPE_BINARY, 0, 261},
        {"9F20", K_TLV_TYPE_NUMBER, 0, 0},        {"5F50", K_TLV_TYPE_ASCII, 0, 0},
        {"9F6E", K_TLV_TYPE_BINARY, 4, 32},       {"83", K_TLV_TYPE_BINARY, 0, 0},
        {"DF01", K_TLV_TYPE_BINARY, 0, 0},        {"xyz", K_TLV_TYPE_BINARY, 0, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.tag);
        // The starting value 99 is not an expected bound in these rows, so an output that the call
        // leaves untouched makes the comparison fail.
        uint64_t min = 99, max = 99;
        K_tlv_tag_lens(r.tag, &min, &max);
        EXPECT_EQ(K_tlv_tag_type(r.tag), r.type);
        EXPECT_EQ(min, r.min);
        EXPECT_EQ(max, r.max);
    }
    K_tlv_tag_lens("9F02", nullptr, nullptr);  // outputs are optional
}

// The scan catches rows that the hand-written lists would miss, such as an extra or a dropped one.
// Adding an element to the table means changing this count and adding a row to kElements as well.
TEST(ktlvTable, HoldsTheKnownElementsOnly) {
    // Every one- and two-byte tag number: the table answers for exactly its
    // 125 rows, and each answer is consistent.
    int found = 0;
    char tag[8];
    for (unsigned t = 1; t <= 0xFFFF; ++t) {
        // Numbers up to FF are written with two digits and larger ones with four, so 5A is asked
        // for as "5A" and not as "005A".
        std::snprintf(tag, sizeof tag, t <= 0xFF ? "%02X" : "%04X", t);
        const char *name = K_tlv_tag_name(tag);
        if (!name) continue;
        ++found;
        uint64_t min, max;
        K_tlv_tag_lens(tag, &min, &max);
        // A maximum of 0 stands for no upper limit, so the minimum may exceed it. Otherwise the
        // bounds must be in order, or no length could satisfy both.
        EXPECT_TRUE(max == 0 || min <= max) << tag;
        EXPECT_GT(std::strlen(name), 0u) << tag;
    }
    EXPECT_EQ(found, 125);
}

// ----------------------------------------------------------------- inserts

enum class Op { binary, ascii, number, cnumber, money };

// One insert with its expected outcome. The operation decides which input field counts: Op::number
// reads the number and leaves the text NULL, while the other operations read the text and ignore
// the number.
struct InsertCase {
    Op op;
    const char *tag;
    const char *text;     // value, text, digits or amount
    uint32_t number;      // for Op::number
    const char *stored;   // expected stored value, nullptr: refused
    const char *message;  // when refused
};

// Sends a row to the typed insert it names and passes that function's result through: 1 for
// stored, 0 for refused. The error buffer goes along unchanged, so the caller can compare the
// message.
int run_insert(K_hash_dict_t *d, const InsertCase &c, char *err, std::size_t size) {
    switch (c.op) {
    case Op::binary: return K_tlv_tag_insert_binary(d, c.tag, c.text, err, size);
    case Op::ascii: return K_tlv_tag_insert_ascii(d, c.tag, c.text, err, size);
    case Op::number: return K_tlv_tag_insert_number(d, c.tag, c.number, err, size);
    case Op::cnumber: return K_tlv_tag_insert_cnumber(d, c.tag, c.text, err, size);
    case Op::money: return K_tlv_tag_insert_money(d, c.tag, c.text, err, size);
    }
    // Reached only for a value outside the enumeration. As -1 is neither 1 nor 0, the row would
    // then fail whichever outcome it expects.
    return -1;
}

// Gives the operation a readable name for the failure trace. The same tag and text occur under
// several operations, so the name is needed to tell such rows apart.
const char *op_name(Op op) {
    switch (op) {
    case Op::binary: return "binary";
    case Op::ascii: return "ascii";
    case Op::number: return "number";
    case Op::cnumber: return "cnumber";
    case Op::money: return "money";
    }
    return "?";
}

// Numbers are widened to the tag's minimum and then to whole bytes. 9F41 has bounds 2 to 4: 5
// becomes 0005, and 12345 becomes 012345, which is 3 bytes. 9C holds one byte, so 100 needs 2 and
// is refused. Binary amounts are written in base 16, so 1000 in tag 81 is 000003E8. Compressed
// numbers are filled on the right with F, so 123 in 5A is 123F. Text fields get characters: 42 in
// 9F1E is "00000042".
TEST(ktlvInsert, TypedValuesWithTheirBounds) {
    const InsertCase cases[] = {
        // binary: tag, hex, bounds, decodability, in this order
        {Op::binary, "9F02", "000000001000", 0, "000000001000", nullptr},
        {Op::binary, "9f26", "0123456789abcdef", 0, "0123456789abcdef", nullptr},
        {Op::binary, "DF8101", "AABB", 0, "AABB", nullptr},
        {Op::binary, "DF818101", "", 0, "", nullptr},
        {Op::binary, "9F0", "00", 0, nullptr, "Invalid tag format"},
        {Op::binary, "9F02X", "00", 0, nullptr, "Invalid tag format"},
        {Op::binary, "", "00", 0, nullptr, "Invalid tag format"},
        {Op::binary, "00", "00", 0, nullptr, "Invalid tag format"},
        {Op::binary, "DF81818101", "00", 0, nullptr, "Invalid tag format"},
        {Op::binary, "9F02", "00000000100", 0, nullptr, "hex length must be even"},
        {Op::binary, "9F02", "0000000010G0", 0, nullptr, "not a hex-encoded value"},
        {Op::binary, "9F02", "0000001000", 0, nullptr, "binary form too short. Need 6, have 5"},
        {Op::binary, "9F02", "00000000001000", 0, nullptr, "binary form too long. Max 6, have 7"},
        {Op::binary, "9F02", "00000000100A", 0, nullptr, "binary form can not be decoded for tag type"},
        {Op::binary, "50", "410A", 0, nullptr, "binary form can not be decoded for tag type"},
        {Op::binary, "57", "1234D2512F", 0, "1234D2512F", nullptr},
        {Op::binary, "57", "1234E2512F", 0, nullptr, "binary form can not be decoded for tag type"},
        // ascii
        {Op::ascii, "50", "ABC", 0, "414243", nullptr},
        {Op::ascii, "DF01", "hi", 0, "6869", nullptr},
        {Op::ascii, "9F1E", "12345678", 0, "3132333435363738", nullptr},
        {Op::ascii, "9F02", "ABC", 0, nullptr, "Not an ASCII field"},
        {Op::ascii, "50", "A\tB", 0, nullptr, "string is not printable"},
        {Op::ascii, "50", "A\x7F" "B", 0, nullptr, "string is not printable"},
        {Op::ascii, "50", "", 0, nullptr, "minimum length is 1"},
        {Op::ascii, "50", "ABCDEFGHIJKLMNOPQ", 0, nullptr, "maximum length is 16"},
        {Op::ascii, "9F1E", "1234567", 0, nullptr, "minimum length is 8"},
        {Op::ascii, "XYZ", "abc", 0, nullptr, "Invalid tag format"},
        // number: width from the minimum length, whole bytes
        {Op::number, "9F02", nullptr, 1000, "000000001000", nullptr},
        {Op::number, "9F02", nullptr, UINT32_MAX, "004294967295", nullptr},
        {Op::number, "81", nullptr, 1000, "000003E8", nullptr},
        {Op::number, "81", nullptr, UINT32_MAX, "FFFFFFFF", nullptr},
        {Op::number, "9F41", nullptr, 1000, "1000", nullptr},
        {Op::number, "9F41", nullptr, 5, "0005", nullptr},
        {Op::number, "9F41", nullptr, 12345, "012345", nullptr},
        {Op::number, "9F20", nullptr, 5, "05", nullptr},
        {Op::number, "9C", nullptr, 0, "00", nullptr},
        {Op::number, "9C", nullptr, 100, nullptr, "binary form too long. Max 1, have 2"},
        {Op::number, "9F42", nullptr, 12345, nullptr, "binary form too long. Max 2, have 3"},
        {Op::number, "5A", nullptr, 1234, "1234", nullptr},
        {Op::number, "5A", nullptr, 123, "123F", nullptr},
        {Op::number, "9F1E", nullptr, 42, "3030303030303432", nullptr},
        {Op::number, "9F1E", nullptr, 123456789, nullptr, "maximum length is 8"},
        {Op::number, "82", nullptr, 1, nullptr, "cannot convert number into tag type"},
        {Op::number, "DF01", nullptr, 1, nullptr, "cannot convert number into tag type"},
        // cnumber
        {Op::cnumber, "57", "1234=2512", 0, "1234D2512F", nullptr},
        {Op::cnumber, "5A", "4761739001010010", 0, "4761739001010010", nullptr},
        {Op::cnumber, "5A", "476173900101001", 0, "476173900101001F", nullptr},
        {Op::cnumber, "57", "1234D2512", 0, nullptr, "Invalid character set"},
        {Op::cnumber, "57", "1234 2512", 0, nullptr, "Invalid character set"},
        {Op::cnumber, "5A", "123456789012345678901", 0, nullptr, "binary form too long. Max 10, have 11"},
        {Op::cnumber, "9F02", "1234", 0, "000000001234", nullptr},
        {Op::cnumber, "9F02", "999999999999", 0, "999999999999", nullptr},
        {Op::cnumber, "9F02", "1000000000000", 0, nullptr, "binary form too long. Max 6, have 7"},
        {Op::cnumber, "9F01", "1234567890123456789012", 0, "1234567890123456789012", nullptr},
        {Op::cnumber, "9F01", "12345678901234567890123", 0, nullptr, "binary form too long. Max 11, have 12"},
        {Op::cnumber, "9F02", "12a", 0, nullptr, "Cannot convert into numeric form"},
        {Op::cnumber, "9F02", "", 0, nullptr, "Cannot convert into numeric form"},
        {Op::cnumber, "50", "123", 0, "313233", nullptr},
        {Op::cnumber, "DF01", "123", 0, nullptr, "cannot convert number into binary"},
        {Op::cnumber, "82", "123", 0, nullptr, "cannot convert number into binary"},
        {Op::cnumber, "81", "123", 0, nullptr, "cannot convert number into tag type"},
        // money: any amount the tag can hold, past 32 bits too; more is refused
        {Op::money, "9F02", "12.34", 0, "000000001234", nullptr},
        {Op::money, "9F03", "0", 0, "000000000000", nullptr},
        {Op::money, "9F02", "42949672.96", 0, "004294967296", nullptr},
        {Op::money, "9F02", "9999999999.99", 0, "999999999999", nullptr},
        {Op::money, "9F02", "10000000000.00", 0, nullptr, "binary form too long. Max 6, have 7"},
        {Op::money, "9F02", "92233720368547758.07", 0, nullptr, "binary form too long. Max 6, have 10"},
        {Op::money, "81", "10.00", 0, "000003E8", nullptr},
        {Op::money, "81", "42949672.95", 0, "FFFFFFFF", nullptr},
        {Op::money, "81", "42949672.96", 0, nullptr, "binary form too long. Max 4, have 5"},
        {Op::money, "9F02", "-1.00", 0, nullptr, "Cannot convert into numeric form"},
        {Op::money, "9F02", "12,34", 0, nullptr, "Cannot convert into numeric form"},
        {Op::money, "9F02", "99999999999999999999", 0, nullptr, "Cannot convert into numeric form"},
        {Op::money, "95", "1.00", 0, nullptr, "cannot convert number into tag type"},
    };
    for (const InsertCase &c : cases) {
        // The trace takes the number when the text is NULL, which is the case in the Op::number
        // rows. Building a string from the NULL text would be undefined.
        SCOPED_TRACE(std::string(op_name(c.op)) + " " + c.tag + " " + (c.text ? c.text : std::to_string(c.number)));
        Dict d = new_dict();
        // A value already there must survive a refused insert.
        ASSERT_EQ(K_hash_dict_insert(d.get(), "9F36", "0001"), K_OK);
        // The buffer starts empty, so a refusal that writes no message is caught by the comparison
        // further down.
        char err[128] = "";
        int ok = run_insert(d.get(), c, err, sizeof err);
        if (c.stored) {
            EXPECT_EQ(ok, 1) << err;
            // The longest tag among the stored rows, DF818101, has eight characters, so it fits
            // with its terminator.
            char key[16];
            std::snprintf(key, sizeof key, "%s", c.tag);
            // Inserts store the key in upper case, so a row written as "9f26" is expected under
            // "9F26". The cast to unsigned char matters because toupper is undefined for negative
            // values other than EOF.
            for (char *p = key; *p; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
            // The whole dictionary is compared, not just the new entry. The earlier 9F36 must come
            // first and unchanged, and the new element follows it. No row uses 9F36 itself, so
            // there are two entries after a successful insert.
            EXPECT_EQ(contents(d.get()), (Pairs{{"9F36", "0001"}, {key, c.stored}}));
        } else {
            EXPECT_EQ(ok, 0);
            EXPECT_STREQ(err, c.message);
            // A refused insert may leave neither a partial value nor an empty entry under the new
            // tag.
            EXPECT_EQ(contents(d.get()), (Pairs{{"9F36", "0001"}}));
        }
    }
}

TEST(ktlvInsert, ReplacesInPlaceAndIsOutputUnderTheWholeTag) {
    Dict d = parse("9F02060000000010005F2A020840");
    ASSERT_NE(d, nullptr);
    // The lower-case tag has to find the existing 9F02 entry. A second entry, or one moved to the
    // end, would show in the output below, where 9F02 still comes before 5F2A.
    ASSERT_EQ(K_tlv_tag_insert_money(d.get(), "9f02", "20.00", nullptr, 0), 1);
    // These two tags share their first two bytes, DF81. If the key were cut to two bytes, the
    // second insert would overwrite the first.
    ASSERT_EQ(K_tlv_tag_insert_binary(d.get(), "DF8101", "01", nullptr, 0), 1);
    ASSERT_EQ(K_tlv_tag_insert_binary(d.get(), "DF8102", "02", nullptr, 0), 1);
    EXPECT_EQ(take(K_tlv_output_tlv(nullptr, d.get(), nullptr, 0)),
              "9F02060000000020005F2A020840DF81010101DF81020102");
    // With a tag list, the order of the list decides the output, not the order of insertion.
    EXPECT_EQ(take(K_tlv_output_tlv("DF8102|DF8101", d.get(), nullptr, 0)), "DF81020102DF81010101");
    // Removal tells whether there was something to remove: 1 the first time, 0 when the tag is
    // already gone. The remaining entries keep their order, and the neighbour DF8102 is not
    // touched.
    EXPECT_EQ(K_tlv_tag_remove(d.get(), "df8101"), 1);
    EXPECT_EQ(K_tlv_tag_remove(d.get(), "DF8101"), 0);
    EXPECT_EQ(take(K_tlv_output_tlv(nullptr, d.get(), nullptr, 0)), "9F02060000000020005F2A020840DF81020102");
}

TEST(ktlvInsert, CaseSensitiveDictionariesGetUpperCaseKeys) {
    // A caller's own dictionary that compares keys exactly still works with
    // tags written in either case.
    Dict d(K_hash_dict_create(0));
    // The dictionary was created without the flag for ignoring case, so it cannot make up for a
    // key in the wrong case. The insert has to convert the tag before storing it.
    ASSERT_EQ(K_tlv_tag_insert_binary(d.get(), "9f02", "000000001000", nullptr, 0), 1);
    EXPECT_EQ(contents(d.get()), (Pairs{{"9F02", "000000001000"}}));
    // Reading, length, output and removal must convert the tag the same way as the insert. One of
    // them passing "9f02" on as written would miss the entry in this dictionary.
    EXPECT_STREQ(K_tlv_tag_get_data_raw(d.get(), "9f02"), "000000001000");
    EXPECT_EQ(take(K_tlv_tag_get_data_length(d.get(), "9f02")), "06");
    EXPECT_EQ(take(K_tlv_output_tlv("9f02", d.get(), nullptr, 0)), "9F0206000000001000");
    EXPECT_EQ(K_tlv_tag_remove(d.get(), "9f02"), 1);
}

TEST(ktlvInsert, NullArgumentsAreRefused) {
    char err[64] = "";
    EXPECT_EQ(K_tlv_tag_insert_binary(nullptr, "9F02", "000000001000", err, sizeof err), 0);
    // Only the presence of a message is required for a NULL dictionary. Its wording is left open,
    // unlike the one for a NULL tag below.
    EXPECT_STRNE(err, "");
    Dict d = new_dict();
    EXPECT_EQ(K_tlv_tag_insert_binary(d.get(), nullptr, "00", err, sizeof err), 0);
    EXPECT_STREQ(err, "Invalid tag format");
    EXPECT_EQ(K_tlv_tag_insert_money(d.get(), "9F02", nullptr, err, sizeof err), 0);
    // None of the refused calls may leave an entry behind, and the dictionary was empty before
    // them.
    EXPECT_EQ(K_hash_dict_count(d.get()), 0u);
}

// ------------------------------------------------------------------- reads

struct ReadCase {
    // One stored value with the results of the formatted and the numeric read. The two are
    // independent: an amount too large for 32 bits still has a formatted form, although the
    // numeric read fails.
    const char *tag;
    // Put into the dictionary directly, without a typed insert, so a row can hold a value that
    // breaks the format or the bounds of its tag.
    const char *stored;
    const char *shown;    // K_tlv_tag_get_data
    bool is_number;       // K_tlv_tag_get_data_numeric succeeds
    // The output after the call, which is 0 in the rows where the numeric read fails.
    uint32_t number;
};

// A value that does not fit the format of its tag is shown as its stored hex text: 08A0 in the
// numeric 5F2A stays 08A0, while 0840 loses its leading zero. In tag 57 the first D becomes "="
// and the closing F is dropped. Numeric reads stop at 32 bits, so 4294967295 succeeds and
// 4294967296 fails. Amounts read numerically are in the smallest unit: 000000001234 is shown as
// 12.34 and read as 1234.
TEST(ktlvRead, FormattedAndNumericReadsOfEveryFormat) {
    const ReadCase cases[] = {
        // binary
        {"95", "0000008000", "0000008000", false, 0},
        {"DF01", "AABB", "AABB", false, 0},
        // n
        {"5F2A", "0840", "840", true, 840},
        {"9F1A", "0000", "0", true, 0},
        {"9A", "250101", "250101", true, 250101},
        {"9F39", "05", "5", true, 5},
        {"9F01", "0012345678901234567890", "12345678901234567890", false, 0},
        {"9F41", "4294967295", "4294967295", true, 4294967295u},
        {"9F41", "4294967296", "4294967296", false, 0},
        {"5F2A", "08A0", "08A0", false, 0},
        // cn, with track 2 of tag 57
        {"57", "4761739001010010D251220112345F", "4761739001010010=251220112345", false, 0},
        {"57", "4761739001010010d22122011758928889f", "4761739001010010=22122011758928889", false, 0},
        {"57", "1234E2512F", "1234E2512F", false, 0},
        {"5A", "123F", "123", true, 123},
        {"5A", "4761739001010010", "4761739001010010", false, 0},
        // amounts
        {"9F02", "000000001234", "12.34", true, 1234},
        {"9F02", "000000000005", "0.05", true, 5},
        {"9F02", "999999999999", "9999999999.99", false, 0},
        {"9F02", "004294967295", "42949672.95", true, 4294967295u},
        {"9F02", "004294967296", "42949672.96", false, 0},
        {"9F02", "00000000123A", "00000000123A", false, 0},
        {"81", "000003E8", "10.00", true, 1000},
        {"81", "FFFFFFFF", "42949672.95", true, 4294967295u},
        {"81", "000003E", "000003E", false, 0},
        // ascii
        {"50", "414243", "ABC", false, 0},
        {"50", "0001", "0001", false, 0},
        {"9F1E", "3132333435363738", "12345678", true, 12345678},
        {"9F1E", "3132333435363738393031", "12345678901", false, 0},
    };
    for (const ReadCase &c : cases) {
        SCOPED_TRACE(std::string(c.tag) + "=" + c.stored);
        Dict d = new_dict();
        // The typed inserts would refuse several of these rows, such as 00000000123A for 9F02, so
        // the value goes in through the dictionary's own function.
        ASSERT_EQ(K_hash_dict_insert(d.get(), c.tag, c.stored), K_OK);
        char out[64];
        std::memset(out, 'x', sizeof out);
        // The result says that the tag is present, not that its value could be formatted. It is 1
        // also in the rows that fall back to hex text.
        EXPECT_EQ(K_tlv_tag_get_data(d.get(), c.tag, out, sizeof out), 1);
        EXPECT_STREQ(out, c.shown);
        // The starting value 77 occurs in no row, so the comparison proves that the call writes
        // the output, also when it fails and has to set 0.
        uint32_t n = 77;
        EXPECT_EQ(K_tlv_tag_get_data_numeric(d.get(), c.tag, &n), c.is_number ? 1 : 0);
        EXPECT_EQ(n, c.number);
        // The raw read gives the text exactly as stored, including fill digits, leading zeros and
        // letter case.
        EXPECT_STREQ(K_tlv_tag_get_data_raw(d.get(), c.tag), c.stored);
    }
}

TEST(ktlvRead, AbsentTagsAndSmallBuffers) {
    Dict d = parse("5A0812345678901234569F0206000000001000");
    ASSERT_NE(d, nullptr);
    // The old content shows that a read of an absent tag clears the buffer. A caller that ignores
    // the result then sees an empty string and not the previous value.
    char out[8] = "junk";
    EXPECT_EQ(K_tlv_tag_get_data(d.get(), "9F03", out, sizeof out), 0);
    EXPECT_STREQ(out, "");
    uint32_t n = 5;
    EXPECT_EQ(K_tlv_tag_get_data_numeric(d.get(), "9F03", &n), 0);
    // The numeric output is set to 0 on failure too, so 0 alone cannot tell an absent tag from a
    // stored zero. The return value has to be checked.
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(K_tlv_tag_get_data_raw(d.get(), "9F03"), nullptr);
    EXPECT_EQ(K_tlv_tag_get_data_raw(nullptr, "9F02"), nullptr);

    // A value that does not fit is given as its hex text, cut to the buffer.
    EXPECT_EQ(K_tlv_tag_get_data(d.get(), "5A", out, sizeof out), 1);
    // Eight bytes hold seven digits of 1234567890123456 and the terminator. The call still returns
    // 1, so the result does not tell the caller that the value was cut.
    EXPECT_STREQ(out, "1234567");
    // The amount would be shown as "10.00", which needs six bytes with its terminator. With five
    // the call falls back to the hex text 000000001000 and cuts that to four digits, so a small
    // buffer can change the form of a value and not just its length.
    EXPECT_EQ(K_tlv_tag_get_data(d.get(), "9F02", out, 5), 1);
    EXPECT_STREQ(out, "0000");
    // Without a buffer the call still answers whether the tag is present.
    EXPECT_EQ(K_tlv_tag_get_data(d.get(), "9F02", nullptr, 0), 1);
}

// Joins the two halves that the tables above check apart: what a typed insert stores, the
// formatted read must turn back into the text given. The amount 12.34 is kept as 000000001234, and
// the track 1234=2512 as 1234D2512F.
TEST(ktlvRead, InsertedValuesReadBack) {
    Dict d = new_dict();
    ASSERT_EQ(K_tlv_tag_insert_money(d.get(), "9F02", "12.34", nullptr, 0), 1);
    ASSERT_EQ(K_tlv_tag_insert_cnumber(d.get(), "57", "1234=2512", nullptr, 0), 1);
    ASSERT_EQ(K_tlv_tag_insert_ascii(d.get(), "50", "ABC", nullptr, 0), 1);
    char out[64];
    uint32_t n = 0;
    EXPECT_EQ(K_tlv_tag_get_data(d.get(), "9F02", out, sizeof out), 1);
    EXPECT_STREQ(out, "12.34");
    EXPECT_EQ(K_tlv_tag_get_data_numeric(d.get(), "9F02", &n), 1);
    // The numeric read drops the decimal point, so the amount 12.34 comes back as 1234.
    EXPECT_EQ(n, 1234u);
    EXPECT_EQ(K_tlv_tag_get_data(d.get(), "57", out, sizeof out), 1);
    EXPECT_STREQ(out, "1234=2512");
    EXPECT_EQ(K_tlv_tag_get_data(d.get(), "50", out, sizeof out), 1);
    EXPECT_STREQ(out, "ABC");
}

// -------------------------------------------------------------------- dump

std::string pad(const std::string &s, std::size_t width) {
    // Text that fills or exceeds the width is returned whole, as the dump does not cut its
    // columns. The check also protects the subtraction, which would wrap to a huge count for a
    // longer text.
    return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

// Builds one expected line of the dump. The line break comes first, so the heading needs none and
// the dump ends without one. The columns are 6 and 58 characters wide: "9F02" gets two spaces,
// while "DF818101" gets none and moves the rest two places to the right.
std::string line(const std::string &key, const std::string &name, const std::string &value) {
    return "\n    " + pad(key, 6) + "- " + pad(name, 58) + " - " + value;
}

TEST(ktlvDump, Layout) {
    Dict empty = new_dict();
    // An empty dictionary gives the heading alone, with the plural "tags". The singular is used
    // for exactly one element.
    EXPECT_EQ(take(K_tlv_dump_tags(empty.get())), "(0 TLV tags):");

    Dict one = parse("9F0206000000001000");
    ASSERT_NE(one, nullptr);
    // The expected text is written out here without the line helper. This fixes the spacing
    // independently, so a wrong width in the helper cannot hide the same error in the other dump
    // tests.
    EXPECT_EQ(take(K_tlv_dump_tags(one.get())),
              "(1 TLV tag):\n    9F02  - Amount, Authorised (Numeric)                               - 10.00");

    // Keys and names longer than their columns push the rest along; values
    // show as a 256-byte read gives them.
    std::string long_value(600, 'A');
    // The last element has the length field 82012C, which is 300 bytes, matching the 600
    // characters of long_value. Changing one of them without the other makes the parse fail.
    Dict d = parse(("5F2A0208405003414243" "8A0100" "9F2D03010203" "95050000008000" "DF810102AABB"
                    "DF81810101CC" "DF0182012C" + long_value).c_str());
    ASSERT_NE(d, nullptr);
    std::string expected = "(8 TLV tags):";
    expected += line("5F2A", "Transaction Currency Code", "840");
    expected += line("50", "Application Label", "ABC");
    // The response code was given as the single byte 00. The parser keeps it as 3030, which reads
    // as the characters "00".
    expected += line("8A", "Authorisation Response Code", "00");
    // This name has 69 characters, more than the 58 of its column, so the value starts further to
    // the right and no padding is added.
    expected += line("9F2D", "Integrated Circuit Card (TLV) PIN Encipherment Public Key Certificate", "010203");
    expected += line("95", "Terminal Verification Results", "0000008000");
    expected += line("DF8101", "UNKNOWN TAG", "AABB");
    expected += line("DF818101", "UNKNOWN TAG", "CC");
    // The stored value has 600 digits, but a 256-byte buffer holds 255 characters and the
    // terminator. The dump gives no sign that the value was cut.
    expected += line("DF01", "UNKNOWN TAG", std::string(255, 'A'));
    EXPECT_EQ(take(K_tlv_dump_tags(d.get())), expected);
}

// Masking depends on the tag. The account number and track keep their ends, the name and the PIN
// block are replaced character by character, and the amount stays readable. The number of stars
// equals the number of characters a read would give, so the length remains visible.
TEST(ktlvDump, CardDataIsMasked) {
    Dict d = new_dict();
    ASSERT_EQ(K_tlv_tag_insert_cnumber(d.get(), "5A", "4761739001010010", nullptr, 0), 1);
    ASSERT_EQ(K_tlv_tag_insert_cnumber(d.get(), "57", "4761739001010010=25122011234567", nullptr, 0), 1);
    ASSERT_EQ(K_tlv_tag_insert_ascii(d.get(), "5F20", "JOHN", nullptr, 0), 1);
    ASSERT_EQ(K_tlv_tag_insert_binary(d.get(), "99", "0123456789ABCDEF", nullptr, 0), 1);
    ASSERT_EQ(K_tlv_tag_insert_money(d.get(), "9F02", "10.00", nullptr, 0), 1);
    std::string expected = "(5 TLV tags):";
    expected += line("5A", "Application Primary Account Number (PAN)", "476173******0010");
    // The separator stays in place and the 14 digits after it become 14 stars, so the layout of
    // the track can still be recognised.
    expected += line("57", "Track 2 Equivalent Data", "476173******0010=**************");
    expected += line("5F20", "Cardholder Name", "****");
    expected += line("99", "Transaction Personal Identification Number (PIN) Data", "****************");
    expected += line("9F02", "Amount, Authorised (Numeric)", "10.00");
    EXPECT_EQ(take(K_tlv_dump_tags(d.get())), expected);

    // Reads are not masked: drivers need the track.
    char out[64];
    ASSERT_EQ(K_tlv_tag_get_data(d.get(), "57", out, sizeof out), 1);
    EXPECT_STREQ(out, "4761739001010010=25122011234567");
}

TEST(ktlvDump, CardDataInsideTemplatesIsMasked) {
    // A template is masked whole when it holds card data at any depth or
    // does not read as TLV; one without card data is shown.
    const std::string pan = "5A084761739001010010";
    // The length 10 is hexadecimal and means 16 bytes, the 32 digits that follow. With its tag and
    // length the element takes 18 bytes, which is the 12 in the header of the inner template
    // below.
    const std::string track2 = "57104761739001010010D25122011234567F";
    const std::string label = "4F07A00000000310105004" "56495341";
    // Four templates, one for each situation: 70 holds an account number directly, 77 holds it one
    // level down inside another 70, 61 holds only an identifier and a label, and the content of 72
    // starts with 00, which does not read as a tag.
    Dict d = parse(("700A" + pan + "7714" "7012" + track2 + "610F" + label + "7202" "00FF").c_str());
    ASSERT_NE(d, nullptr);
    std::string expected = "(4 TLV tags):";
    expected += line("70", "EMV Proprietary Template", std::string(pan.size(), '*'));
    // The additional 4 are the digits "7012", the header of the inner template. Masking covers the
    // complete value of 77, headers included, and not just the track inside.
    expected += line("77", "Response Message Template Format 2", std::string(4 + track2.size(), '*'));
    // The template without card data is shown as its hex text. Its elements are not listed
    // separately, so the count in the heading stays at four.
    expected += line("61", "Application Template", label);
    expected += line("72", "Issuer Script Template 2", "****");
    EXPECT_EQ(take(K_tlv_dump_tags(d.get())), expected);
}


// ------------------------------------------------------------ card data

// How a dump shows a value: as read, as an account number (the first six
// and last four digits of a leading run longer than ten, a shorter run
// hidden whole, the rest of a track hidden but for its "=" separator), or
// hidden whole.
enum class Shown { clear, pan, hidden };

// Works out the expected text of a dump from the unmasked read, apart from the library's own
// masking. The result has the same length as the read in each mode, since characters are replaced
// and not removed.
std::string shown_as(const std::string &read, Shown shown) {
    if (shown == Shown::clear) return read;
    std::string out(read.size(), '*');
    if (shown == Shown::hidden) return out;
    std::size_t run = 0;
    while (run < read.size() && std::isdigit(static_cast<unsigned char>(read[run]))) ++run;
    // The first six and last four digits make ten, so a run needs eleven for at least one to stay
    // hidden: 12345678901 becomes 123456*8901. With a limit of ten, the two ends would meet and
    // show the whole number.
    if (run > 10) {
        out.replace(0, 6, read.substr(0, 6));
        // The last four digits are counted from the end of the run, not of the text. For a track
        // with 16 digits before its separator they are at positions 12 to 15, and what follows the
        // separator stays hidden.
        out.replace(run - 4, 4, read.substr(run - 4, 4));
    }
    // Starts where the digits end, which is position 0 for a track without an account number. Such
    // a text still keeps its separator.
    for (std::size_t i = run; i < read.size(); ++i)
        if (read[i] == '=') out[i] = '=';
    return out;
}

// The expected table row for one tag, extended by the way a dump has to show its value. Name, type
// and bounds are compared with the library directly, and the last field drives shown_as.
struct Element {
    const char *tag;
    const char *name;
    K_tlv_type_t type;
    uint64_t min, max;
    // For templates this applies to content without card data. The tests with an account number
    // inside expect the value to be hidden whole whatever is given here.
    Shown shown;
};

// Every EMV data element the table knows, with its format and bounds, and
// whether its value is card data: the account number and track 2 keep their
// first six and last four digits, names, discretionary track data and the
// PIN block are hidden.
// clang-format off
const Element kElements[] = {
        {"9F01", "Acquirer Identifier", K_TLV_TYPE_NUMBER, 6, 11, Shown::clear},
        {"9F40", "Additional Terminal Capabilities", K_TLV_TYPE_BINARY, 5, 5, Shown::clear},
        {"81", "Amount, Authorised (Binary)", K_TLV_TYPE_MONEY_BINARY, 4, 4, Shown::clear},
        {"9F02", "Amount, Authorised (Numeric)", K_TLV_TYPE_MONEY, 6, 6, Shown::clear},
        {"9F04", "Amount, Other (Binary)", K_TLV_TYPE_MONEY_BINARY, 4, 4, Shown::clear},
        {"9F03", "Amount, Other (Numeric)", K_TLV_TYPE_MONEY, 6, 6, Shown::clear},
        {"9F3A", "Amount, Reference Currency", K_TLV_TYPE_BINARY, 4, 4, Shown::clear},
        {"9F26", "Application Cryptogram", K_TLV_TYPE_BINARY, 8, 8, Shown::clear},
        {"9F42", "Application Currency Code", K_TLV_TYPE_NUMBER, 2, 2, Shown::clear},
        {"9F44", "Application Currency Exponent", K_TLV_TYPE_NUMBER, 1, 1, Shown::clear},
        {"9F05", "Application Discretionary Data", K_TLV_TYPE_BINARY, 1, 32, Shown::clear},
        {"5F25", "Application Effective Date", K_TLV_TYPE_NUMBER, 3, 3, Shown::clear},
        {"5F24", "Application Expiration Date", K_TLV_TYPE_NUMBER, 3, 3, Shown::clear},
        {"94", "Application File Locator (AFL)", K_TLV_TYPE_BINARY, 0, 252, Shown::clear},
        {"4F", "Application Identifier (AID) - card", K_TLV_TYPE_BINARY, 5, 16, Shown::clear},
        {"9F06", "Application Identifier (AID) - terminal", K_TLV_TYPE_BINARY, 5, 16, Shown::clear},
        {"82", "Application Interchange Profile", K_TLV_TYPE_BINARY, 2, 2, Shown::clear},
        {"50", "Application Label", K_TLV_TYPE_ASCII, 1, 16, Shown::clear},
        {"9F12", "Application Preferred Name", K_TLV_TYPE_ASCII, 1, 16, Shown::clear},
        {"5A", "Application Primary Account Number (PAN)", K_TLV_TYPE_CNUMBER, 0, 10, Shown::pan},
        {"5F34", "Application Primary Account Number (PAN) Sequence Number", K_TLV_TYPE_NUMBER, 1, 1, Shown::clear},
        {"87", "Application Priority Indicator", K_TLV_TYPE_BINARY, 1, 1, Shown::clear},
        {"9F3B", "Application Reference Currency", K_TLV_TYPE_NUMBER, 2, 8, Shown::clear},
        {"9F43", "Application Reference Currency Exponent", K_TLV_TYPE_NUMBER, 1, 4, Shown::clear},
        {"61", "Application Template", K_TLV_TYPE_BINARY, 0, 252, Shown::clear},
        {"9F36", "Application Transaction Counter (ATC)", K_TLV_TYPE_BINARY, 2, 2, Shown::clear},
        {"9F07", "Application Usage Control", K_TLV_TYPE_BINARY, 2, 2, Shown::clear},
        {"9F08", "Application Version Number", K_TLV_TYPE_BINARY, 2, 2, Shown::clear},
        {"9F09", "Application Version Number", K_TLV_TYPE_BINARY, 2, 2, Shown::clear},
        {"89", "Authorisation Code", K_TLV_TYPE_BINARY, 6, 6, Shown::clear},
        {"8A", "Authorisation Response Code", K_TLV_TYPE_ASCII, 1, 2, Shown::clear},
        {"5F54", "Bank Identifier Code (BIC)", K_TLV_TYPE_BINARY, 8, 11, Shown::clear},
        {"8C", "Card Risk Management Data Object List 1 (CDOL1)", K_TLV_TYPE_BINARY, 0, 252, Shown::clear},
        {"8D", "Card Risk Management Data Object List 2 (CDOL2)", K_TLV_TYPE_BINARY, 0, 252, Shown::clear},
        {"5F20", "Cardholder Name", K_TLV_TYPE_ASCII, 2, 26, Shown::hidden},
        {"9F0B", "Cardholder Name Extended", K_TLV_TYPE_ASCII, 27, 45, Shown::hidden},
        {"8E", "Cardholder Verification Method (CVM) List", K_TLV_TYPE_BINARY, 0, 252, Shown::clear},
        {"9F34", "Cardholder Verification Method (CVM) Results", K_TLV_TYPE_BINARY, 3, 3, Shown::clear},
        {"8F", "Certification Authority Public Key Index", K_TLV_TYPE_BINARY, 1, 1, Shown::clear},
        {"9F22", "Certification Authority Public Key Index", K_TLV_TYPE_BINARY, 1, 1, Shown::clear},
        {"83", "Command Template", K_TLV_TYPE_BINARY, 0, 0, Shown::clear},
        {"9F27", "Cryptogram Information Data", K_TLV_TYPE_BINARY, 1, 1, Shown::clear},
        {"9F45", "Data Authentication Code", K_TLV_TYPE_BINARY, 2, 2, Shown::clear},
        {"84", "Dedicated File (DF) Name", K_TLV_TYPE_BINARY, 5, 16, Shown::clear},
        {"9D", "Directory Definition File (DDF) Name", K_TLV_TYPE_BINARY, 5, 16, Shown::clear},
        {"73", "Directory Discretionary Template", K_TLV_TYPE_BINARY, 0, 252, Shown::clear},
        {"9F49", "Dynamic Data Authentication Data Object List (DDOL)", K_TLV_TYPE_BINARY, 0, 252, Shown::clear},
        {"70", "EMV Proprietary Template", K_TLV_TYPE_BINARY, 0, 0, Shown::clear},
        {"BF0C", "File Control Information (FCI) Issuer Discretionary Data", K_TLV_TYPE_BINARY, 0, 222, Shown::clear},
        {"A5", "File Control Information (FCI) Proprietary Template", K_TLV_TYPE_BINARY, 0, 0, Shown::clear},
        {"6F", "File Control Information (FCI) Template", K_TLV_TYPE_BINARY, 0, 252, Shown::clear},
        {"9F4C", "TLV Dynamic Number", K_TLV_TYPE_BINARY, 2, 8, Shown::clear},
        {"9F2D", "Integrated Circuit Card (TLV) PIN Encipherment Public Key Certificate", K_TLV_TYPE_BINARY, 0, 0, Shown::clear},
        {"9F2E", "Integrated Circuit Card (TLV) PIN Encipherment Public Key Exponent", K_TLV_TYPE_BINARY, 1, 3, Shown::clear},
        {"9F2F", "Integrated Circuit Card (TLV) PIN Encipherment Public Key Remainder", K_TLV_TYPE_BINARY, 0, 0, Shown::clear},
        {"9F46", "Integrated Circuit Card (TLV) Public Key Certificate", K_TLV_TYPE_BINARY, 0, 0, Shown::clear},
        {"9F47", "Integrated Circuit Card (TLV) Public Key Exponent", K_TLV_TYPE_BINARY, 1, 3, Shown::clear},
        {"9F48", "Integrated Circuit Card (TLV) Public Key Remainder", K_TLV_TYPE_BINARY, 0, 0, Shown::clear},
        {"9F1E", "Interface Device (IFD) Serial Number", K_TLV_TYPE_ASCII, 8, 8, Shown::clear},
        {"5F53", "International Bank Account Number (IBAN)", K_TLV_TYPE_BINARY, 0, 34, Shown::clear},
        {"9F0D", "Issuer Action Code - Default", K_TLV_TYPE_BINARY, 5, 5, Shown::clear},
        {"9F0E", "Issuer Action Code - Denial", K_TLV_TYPE_BINARY, 5, 5, Shown::clear},
        {"9F0F", "Issuer Action Code - Online", K_TLV_TYPE_BINARY, 5, 5, Shown::clear},
        {"9F10", "Issuer Application Data", K_TLV_TYPE_BINARY, 0, 32, Shown::clear},
        {"91", "Issuer Authentication Data", K_TLV_TYPE_BINARY, 8, 16, Shown::clear},
        {"9F11", "Issuer Code Table Index", K_TLV_TYPE_NUMBER, 1, 1, Shown::clear},
        {"5F28", "Issuer Country Code", K_TLV_TYPE_NUMBER, 2, 2, Shown::clear},
        {"5F55", "Issuer Country Code (alpha2 format)", K_TLV_TYPE_ASCII, 2, 2, Shown::clear},
        {"5F56", "Issuer Country Code (alpha3 format)", K_TLV_TYPE_ASCII, 3, 3, Shown::clear},
        {"42", "Issuer Identification Number (IIN)", K_TLV_TYPE_NUMBER, 3, 3, Shown::clear},
        {"90", "Issuer Public Key Certificate", K_TLV_TYPE_BINARY, 0, 0, Shown::clear},
        {"9F32", "Issuer Public Key Exponent", K_TLV_TYPE_BINARY, 1, 3, Shown::clear},
        {"92", "Issuer Public Key Remainder", K_TLV_TYPE_BINARY, 0, 0, Shown::clear},
        {"86", "Issuer Script Command", K_TLV_TYPE_BINARY, 0, 261, Shown::clear},
        {"9F18", "Issuer Script Identifier", K_TLV_TYPE_BINARY, 4, 4, Shown::clear},
        {"9F5B", "Issuer Script Results", K_TLV_TYPE_BINARY, 0, 256, Shown::clear},
        {"71", "Issuer Script Template 1", K_TLV_TYPE_BINARY, 0, 0, Shown::clear},
        {"72", "Issuer Script Template 2", K_TLV_TYPE_BINARY, 0, 0, Shown::clear},
        {"5F50", "Issuer URL", K_TLV_TYPE_ASCII, 0, 0, Shown::clear},
        {"5F2D", "Language Preference", K_TLV_TYPE_ASCII, 2, 8, Shown::clear},
        {"9F13", "Last Online Application Transaction Counter (ATC) Register", K_TLV_TYPE_BINARY, 2, 2, Shown::clear},
        {"9F4D", "Log Entry", K_TLV_TYPE_BINARY, 2, 2, Shown::clear},
        {"9F4F", "Log Format", K_TLV_TYPE_BINARY, 0, 0, Shown::clear},
        {"9F14", "Lower Consecutive Offline Limit", K_TLV_TYPE_BINARY, 1, 1, Shown::clear},
        {"9F15", "Merchant Category Code", K_TLV_TYPE_NUMBER, 2, 2, Shown::clear},
        {"9F16", "Merchant Identifier", K_TLV_TYPE_ASCII, 15, 15, Shown::clear},
        {"9F4E", "Merchant Name and Location", K_TLV_TYPE_ASCII, 0, 0, Shown::clear},
        {"9F17", "Personal Identification Number (PIN) Try Counter", K_TLV_TYPE_BINARY, 1, 1, Shown::clear},
        {"9F39", "Point-of-Service (POS) Entry Mode", K_TLV_TYPE_NUMBER, 1, 1, Shown::clear},
        {"9F38", "Processing Options Data Object List (PDOL)", K_TLV_TYPE_BINARY, 0, 0, Shown::clear},
        {"80", "Response Message Template Format 1", K_TLV_TYPE_BINARY, 0, 0, Shown::clear},
        {"77", "Response Message Template Format 2", K_TLV_TYPE_BINARY, 0, 0, Shown::clear},
        {"5F30", "Service Code", K_TLV_TYPE_NUMBER, 2, 2, Shown::clear},
        {"88", "Short File Identifier (SFI)", K_TLV_TYPE_BINARY, 1, 1, Shown::clear},
        {"9F4B", "Signed Dynamic Application Data", K_TLV_TYPE_BINARY, 0, 0, Shown::clear},
        {"93", "Signed Static Application Data", K_TLV_TYPE_BINARY, 0, 0, Shown::clear},
        {"9F4A", "Static Data Authentication Tag List", K_TLV_TYPE_BINARY, 0, 0, Shown::clear},
        {"9F33", "Terminal Capabilities", K_TLV_TYPE_BINARY, 3, 3, Shown::clear},
        {"9F1A", "Terminal Country Code", K_TLV_TYPE_NUMBER, 2, 2, Shown::clear},
        {"9F1B", "Terminal Floor Limit", K_TLV_TYPE_BINARY, 4, 4, Shown::clear},
        {"9F1C", "Terminal Identification", K_TLV_TYPE_ASCII, 8, 8, Shown::clear},
        {"9F1D", "Terminal Risk Management Data", K_TLV_TYPE_BINARY, 1, 8, Shown::clear},
        {"9F35", "Terminal Type", K_TLV_TYPE_NUMBER, 1, 1, Shown::clear},
        {"95", "Terminal Verification Results", K_TLV_TYPE_BINARY, 5, 5, Shown::clear},
        {"9F1F", "Track 1 Discretionary Data", K_TLV_TYPE_ASCII, 0, 0, Shown::hidden},
        {"9F20", "Track 2 Discretionary Data", K_TLV_TYPE_NUMBER, 0, 0, Shown::hidden},
        {"57", "Track 2 Equivalent Data", K_TLV_TYPE_CNUMBER, 0, 19, Shown::pan},
        {"9F53", "Transaction Category Code", K_TLV_TYPE_ASCII, 1, 1, Shown::clear},
        {"98", "Transaction Certificate (TC) Hash Value", K_TLV_TYPE_BINARY, 20, 20, Shown::clear},
        {"97", "Transaction Certificate Data Object List (TDOL)", K_TLV_TYPE_BINARY, 0, 252, Shown::clear},
        {"5F2A", "Transaction Currency Code", K_TLV_TYPE_NUMBER, 2, 2, Shown::clear},
        {"5F36", "Transaction Currency Exponent", K_TLV_TYPE_NUMBER, 1, 1, Shown::clear},
        {"9A", "Transaction Date", K_TLV_TYPE_NUMBER, 3, 3, Shown::clear},
        {"99", "Transaction Personal Identification Number (PIN) Data", K_TLV_TYPE_BINARY, 0, 0, Shown::hidden},
        {"9F3C", "Transaction Reference Currency Code", K_TLV_TYPE_NUMBER, 2, 2, Shown::clear},
        {"9F3D", "Transaction Reference Currency Exponent", K_TLV_TYPE_NUMBER, 1, 1, Shown::clear},
        {"9F41", "Transaction Sequence Counter", K_TLV_TYPE_NUMBER, 2, 4, Shown::clear},
        {"9B", "Transaction Status Information", K_TLV_TYPE_BINARY, 2, 2, Shown::clear},
        {"9F21", "Transaction Time", K_TLV_TYPE_NUMBER, 3, 3, Shown::clear},
        {"9C", "Transaction Type", K_TLV_TYPE_NUMBER, 1, 1, Shown::clear},
        {"9F37", "Unpredictable Number", K_TLV_TYPE_BINARY, 4, 4, Shown::clear},
        {"9F23", "Upper Consecutive Offline Limit", K_TLV_TYPE_BINARY, 1, 1, Shown::clear},
        {"9F66", "Terminal Transaction Qualifiers (TTQ)", K_TLV_TYPE_BINARY, 4, 4, Shown::clear},
        {"9F6C", "Card Transaction Qualifiers (Visa)", K_TLV_TYPE_BINARY, 2, 2, Shown::clear},
        {"9F6E", "Form Factor Indicator", K_TLV_TYPE_BINARY, 4, 32, Shown::clear},
};
// clang-format on

bool constructed(const char *tag) { return (std::strtoul(std::string(tag, 2).c_str(), nullptr, 16) & 0x20) != 0; }

// Dumps a dictionary with this single element. The value goes through the binary insert, so it has
// to respect the bounds and format of the tag. The check is not fatal because the fatal assertions
// of the test library work only in functions that return void.
std::string dump_of(const char *tag, const std::string &value) {
    Dict d = new_dict();
    EXPECT_EQ(K_tlv_tag_insert_binary(d.get(), tag, value.c_str(), nullptr, 0), 1) << tag << " " << value;
    return take(K_tlv_dump_tags(d.get()));
}

// Gives the unmasked text that the expected dump line is derived from. The 256-byte buffer has the
// size the dump reads with, so both see a long value cut at the same place.
std::string read_of(const char *tag, const std::string &value) {
    Dict d = new_dict();
    EXPECT_EQ(K_tlv_tag_insert_binary(d.get(), tag, value.c_str(), nullptr, 0), 1);
    char out[256];
    EXPECT_EQ(K_tlv_tag_get_data(d.get(), tag, out, sizeof out), 1);
    return out;
}

TEST(ktlvDump, EveryElementOfTheTableIsNamedAndMaskedAsCardDataOrShown) {
    // Ties the list to the scan in HoldsTheKnownElementsOnly, which finds the same number of rows.
    // The names below would not reveal an element that is missing from this list.
    ASSERT_EQ(std::size(kElements), 125u);
    for (const Element &e : kElements) {
        SCOPED_TRACE(e.tag);
        EXPECT_STREQ(K_tlv_tag_name(e.tag), e.name);
        EXPECT_EQ(K_tlv_tag_type(e.tag), e.type);
        uint64_t min = 99, max = 99;
        K_tlv_tag_lens(e.tag, &min, &max);
        EXPECT_EQ(min, e.min);
        EXPECT_EQ(max, e.max);

        // A value every format reads ("1" characters, or the digits 31):
        // twelve bytes within the tag's bounds, so that a value hidden whole
        // is longer than a shown account number's ends. A template holds an
        // unpredictable number, which is no card data.
        std::size_t bytes = std::max<uint64_t>(e.min, e.max ? std::min<uint64_t>(e.max, 12) : 12);
        std::string value;
        // The byte 31 suits the different formats: as text it is the character "1", and as packed
        // digits it is 31. For 9F02 the bounds give 6 bytes, so the value 313131313131 is read as
        // 3131313131.31.
        for (std::size_t i = 0; i < bytes; ++i) value += "31";
        // Repeated 31 bytes are not meant as nested elements, and a template that does not read as
        // TLV would be masked. The content is therefore a well-formed 9F37 with length 04 and the
        // first eight digits, which is four bytes.
        if (constructed(e.tag)) value = "9F3704" + value.substr(0, 8);
        std::string read = read_of(e.tag, value);
        // The expected text starts from the real read, so this line checks the masking and layout
        // alone. The formatting of each type is covered by the read tests.
        EXPECT_EQ(dump_of(e.tag, value), "(1 TLV tag):" + line(e.tag, e.name, shown_as(read, e.shown)));

        // A template that carries an account number is hidden whole.
        if (constructed(e.tag)) {
            // The account number is the second element, after a harmless 9F37, so a search that
            // looked at the first element only would miss it. The value has 34 digits, and 34
            // stars are expected.
            const std::string with_pan = "9F3704313131315A084761739001010010";
            EXPECT_EQ(dump_of(e.tag, with_pan), "(1 TLV tag):" + line(e.tag, e.name, std::string(with_pan.size(), '*')));
        }
    }
}

// The depth counts the templates around the account number, including the outer 77. Depth 1 puts
// the number directly into 77, and depth 12 adds eleven templates 70 between them. What cannot be
// searched must be hidden, because showing it could reveal an account number further down.
TEST(ktlvDump, TemplatesNestedDeeperThanChipDataAreMasked) {
    // Templates in templates, an account number at the bottom: found (and
    // the outer template hidden) at every depth, also past the depth the
    // search follows.
    for (int depth : {1, 8, 9, 12}) {
        SCOPED_TRACE(depth);
        std::string value = "5A084761739001010010";
        // Starts at 1 because the outer 77 is added by the dump call and already counts as one
        // level.
        for (int i = 1; i < depth; ++i) {
            char len[3];
            // One length byte is enough: the account element has 10 bytes and each level adds 2,
            // so the longest content, at depth 12, is 32 bytes. From 128 bytes on, a longer length
            // field and a larger buffer would be needed.
            std::snprintf(len, sizeof len, "%02X", static_cast<unsigned>(value.size() / 2));
            value = "70" + std::string(len) + value;
        }
        EXPECT_EQ(dump_of("77", value),
                  "(1 TLV tag):" + line("77", "Response Message Template Format 2", std::string(value.size(), '*')));
    }
}

// The limit is tested from both sides: ten digits are hidden whole, eleven show their ends around
// a single star. The closing F does not count, as the read drops it. A track starting with D has a
// run of length zero, so only its "=" remains. In 9F6B the D is not turned into "=" and becomes a
// star like the rest. Tag 56 is hidden whole although its hex text starts with a long run of
// digits.
TEST(ktlvDump, AccountNumbersShowTheirEndsOnlyWhenLongerThanTenDigits) {
    // The leading run of digits of an account number or track keeps its
    // first six and last four digits only when something lies between them;
    // a shorter run is hidden whole, and so is all that follows it but the
    // separator. Track 1 (56) and the contactless track 2 (9F6B) have no row
    // in the table and are masked as well (9F6B read as hex text).
    const struct {
        const char *tag, *value;
        // Written out or counted by hand, not computed with shown_as, so these rows also guard
        // against an error in that helper.
        std::string shown;
    } cases[] = {
        {"5A", "123456789F", std::string(9, '*')},
        {"5A", "1234567890", std::string(10, '*')},
        {"5A", "12345678901F", "123456*8901"},
        {"5A", "1234567890123456789F", "123456*********6789"},
        {"5A", "12345678901234567890", "123456**********7890"},
        {"57", "123456789D251201", "*********=******"},
        {"57", "1234567890D2512F", "**********=****"},
        {"57", "12345678901D2512", "123456*8901=****"},
        {"57", "4761739001010010D25122011234567F", "476173******0010=**************"},
        {"57", "D25122011234", "=***********"},
        {"9F6B", "4761739001010010D2512201", "476173******0010********"},
        {"9F6B", "1234567890D2", "************"},
        {"56", "42343736313733393030313031303031305E", std::string(36, '*')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.tag) + " " + c.value);
        // Tags 56 and 9F6B have no name, so the lookup gives NULL and the dump prints its
        // substitute text. The masking of these two therefore cannot depend on a table row.
        const char *name = K_tlv_tag_name(c.tag);
        EXPECT_EQ(dump_of(c.tag, c.value), "(1 TLV tag):" + line(c.tag, name ? name : "UNKNOWN TAG", c.shown));
    }
}

}  // namespace
