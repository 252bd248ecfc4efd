// EMV helpers for drivers: chip data in the result, schemes, field bytes,
// TTQ, category code, reader capabilities, and offline host responses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "emv_helpers.h"
#include "kstd/buf.h"
#include "kstd/codec.h"
#include "ktlv.h"
#include "load_test_util.h"

using namespace kd_load_test;

namespace {

// Deleter for the Buf alias, so the buffer is released on each way out of a scope, also after a
// failed check. unique_ptr does not call it for a null pointer.
struct BufFree {
    void operator()(K_buf_t *b) const { K_buf_destroy(b); }
};
using Buf = std::unique_ptr<K_buf_t, BufFree>;

// Runs a byte-building helper and gives its output as upper-case hex.
template <typename Fn>
std::string hex_of(Fn &&fn)
{
    Buf b(K_buf_create(16));
    // This has to be an EXPECT, because the ASSERT macros return without a value and do not
    // compile in a function that returns a string. A failing helper is reported, and whatever it
    // wrote still goes on to the caller's comparison.
    EXPECT_EQ(fn(b.get()), K_OK);
    char *hex = K_bincodec_encode_alloc(K_BINCODEC_HEX, K_buf_data(b.get()), K_buf_len(b.get()), 0, nullptr);
    std::string out = hex ? hex : "";
    // The encoder hands over a heap string, so it is copied into out before being freed. A null
    // result turns into an empty string, which no caller here expects, so the comparison fails as
    // well.
    K_free(hex);
    return out;
}

struct DictFree {
    void operator()(K_hash_dict_t *d) const { K_hash_dict_destroy(d); }
};
using Dict = std::unique_ptr<K_hash_dict_t, DictFree>;

// ------------------------------------------------------------ chip data

TEST(kdEmvIcc, SetAndMerge)
{
    // One call on a fresh dictionary: the "icc" entry before it, the text given, and the entry and
    // return code after it. The null pointers in before and after mean an absent entry, which is
    // different from an entry holding an empty text.
    struct Case {
        const char *what;
        const char *before;  // nullptr: no "icc"
        const char *text;
        uint32_t merge;
        const char *after;   // nullptr: no "icc"
        int rc;
    };
    // The row "new tags win" traces a merge: 9F27 changes from 80 to 40 in its old place, 9F36
    // with 001A stays second, and 9F10 with its 7 bytes is new and goes to the end. The word "yes"
    // in any case is a marker without tags, so real data replaces it, while it never replaces real
    // data in a merge.
    const Case cases[] = {
        {"replace", "9F270180", "9F270140", 0, "9F270140", 1},
        {"replace removes on empty", "9F270180", "", 0, nullptr, 1},
        {"replace removes on NULL", "9F270180", nullptr, 0, nullptr, 1},
        {"replace stores the marker", nullptr, "yes", 0, "yes", 1},
        {"merge of nothing changes nothing", "9F270180", "", 1, "9F270180", 1},
        {"merge into no icc stores", nullptr, "9F2701809F3602001A", 1, "9F2701809F3602001A", 1},
        {"merge onto the marker stores", "yes", "9F2701809F3602001A", 1, "9F2701809F3602001A", 1},
        {"merge onto the marker in capitals", "YES", "9F270140", 1, "9F270140", 1},
        {"merge onto an empty value stores", "", "9F270140", 1, "9F270140", 1},
        {"the marker merges nothing", "9F2701809F3602001A", "YES", 1, "9F2701809F3602001A", 1},
        {"merge: new tags win, order kept", "9F2701809F3602001A", "9F2701409F100706010A03A0B000", 1,
         "9F2701409F3602001A9F100706010A03A0B000", 1},
        // A side that does not parse keeps what was there.
        {"failed merge keeps the old value", "9F2701809F3602001A", "9F27ZZ", 1, "9F2701809F3602001A", 0},
        {"unparsable old value is kept", "not tlv", "9F270140", 1, "not tlv", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Dict d(K_hash_dict_create(K_HASH_DICT_ICASE));
        if (c.before)
            K_hash_dict_insert(d.get(), "icc", c.before);
        // The buffer starts non-empty on purpose. The last check of the loop then demands both
        // directions: a success has to clear the text, and a failure has to leave a message.
        char err[128] = "x";
        EXPECT_EQ(op_result_set_icc(d.get(), c.text, c.merge, err, sizeof err), c.rc);
        EXPECT_EQ(str(K_hash_dict_get(d.get(), "icc")), str(c.after));
        EXPECT_EQ(err[0] != '\0', c.rc == 0) << err;
    }
    // Without a dictionary there is nowhere to store the text, so the call reports 0. The error
    // buffer is optional and is left out here.
    EXPECT_EQ(op_result_set_icc(nullptr, "9F270140", 1), 0);
}

// Reads a merged value back through the TLV parser, so the lengths have to fit the data and not
// just the text. Two old tags and two new ones give three, because 9F27 is in both and must not
// appear twice.
TEST(kdEmvIcc, MergedTagsParse)
{
    Dict d(K_hash_dict_create(K_HASH_DICT_ICASE));
    K_hash_dict_insert(d.get(), "icc", "9F2701809F3602001A");
    ASSERT_EQ(op_result_set_icc(d.get(), "9F2701409F100706010A03A0B000", 1), 1);
    Dict tags(K_tlv_parse_tlv(K_hash_dict_get(d.get(), "icc"), nullptr, 0));
    ASSERT_NE(tags, nullptr);
    EXPECT_EQ(K_hash_dict_count(tags.get()), 3u);
    EXPECT_EQ(str(K_hash_dict_get(tags.get(), "9F27")), "40");
    EXPECT_EQ(str(K_hash_dict_get(tags.get(), "9F36")), "001A");
    EXPECT_EQ(str(K_hash_dict_get(tags.get(), "9F10")), "06010A03A0B000");
}

// ------------------------------------------------------ schemes and bits

TEST(kdEmvScheme, ByRid)
{
    struct Case {
        const char *aid;
        int scheme;
    };
    // The first 10 characters decide, in either letter case: A000000004 alone gives 2, while the 9
    // characters of A00000000 give 0. Several RIDs can share a number, as A000000152 and
    // A000000324 do with 5. An unknown RID, an empty text and null all give 0.
    const Case cases[] = {
        {"A0000000031010", 1}, {"a0000000031010", 1}, {"A0000000980840", 1}, {"A0000000041010", 2},
        {"A000000004", 2},     {"A0000000050001", 3}, {"A00000002501", 4},   {"A0000001523010", 5},
        {"A0000003241010", 5}, {"A000000333010101", 6}, {"A0000000651010", 7}, {"A0000002771010", 8},
        {"A0000006200620", 9}, {"A0000009991010", 0}, {"A00000000", 0},      {"", 0},
        {nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(str(c.aid));
        EXPECT_EQ(emv_rid_scheme(c.aid), c.scheme);
    }
}

// Bits count from 0 at the low end, so 0x80 has bit 7 and 0x7F does not. Positions past 7 must
// answer 0 even for 0xFF; a plain shift by 1000 would be undefined behaviour.
TEST(kdEmvScheme, BitIsSet)
{
    EXPECT_EQ(emv_bit_is_set(0x01, 0), 1);
    EXPECT_EQ(emv_bit_is_set(0x80, 7), 1);
    EXPECT_EQ(emv_bit_is_set(0x7F, 7), 0);
    EXPECT_EQ(emv_bit_is_set(0xFF, 8), 0);
    EXPECT_EQ(emv_bit_is_set(0xFF, 1000), 0);
}

TEST(kdEmvScheme, FurtherAidHelpers)
{
    // These helpers compare the whole AID without regard to case. One more character, as in the
    // next line, is already a different AID.
    EXPECT_EQ(emv_is_aid_a0000000042203("a0000000042203"), 1);
    EXPECT_EQ(emv_is_aid_a0000000042203("A00000000422031"), 0);
    EXPECT_EQ(emv_is_aid_a0000000043060("A0000000043060"), 1);
    EXPECT_EQ(emv_is_aid_a0000001523010("A0000001523010"), 1);
    EXPECT_EQ(emv_is_aid_a0000001523010(nullptr), 0);
    EXPECT_EQ(emv_is_debit_aid("A0000000043060"), 1);
    EXPECT_EQ(emv_is_debit_aid("A0000000041010"), 0);

    struct Case {
        const char *aid;
        int supported;
    };
    // The RID alone does not settle support: A0000000041010 and the bare A000000004 are accepted,
    // but two other AIDs of the same RID are refused. A known scheme is not enough either, since
    // A000000065 and A000000277 have scheme numbers and still give 0.
    const Case cases[] = {
        {"A0000000031010", 1}, {"A00000002501", 1},   {"A0000001523010", 1}, {"A0000000041010", 1},
        {"A000000004", 1},     {"A0000000042203", 0}, {"A0000000043060", 0}, {"A0000000651010", 0},
        {"A0000002771010", 0}, {nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(str(c.aid));
        EXPECT_EQ(emv_aid_supported(c.aid), c.supported);
    }
    // Comparing vectors also fixes the order and the number of entries, so adding or moving a
    // default AID has to be followed here.
    EXPECT_EQ(take(emv_default_aid_list()),
              (std::vector<std::string>{"A0000000031010", "A0000000032010", "A0000000033010", "A0000000980840",
                                        "A0000000041010", "A0000003241010", "A0000001523010", "A0000001524010",
                                        "A00000002501"}));
}

// ------------------------------------------------------------ field bytes

TEST(kdEmvFieldByte, BytesOfAHexValue)
{
    struct Case {
        const char *value;  // global termcaps; nullptr: unset
        size_t n;
        unsigned expected;
    };
    // Byte n is made of the characters 2n and 2n+1, so byte 1 of E0F8C8 is F8. Half a byte, as in
    // E0F, or a character that is no hex digit gives 0, the same as a real 00. The SIZE_MAX rows
    // guard the index arithmetic: twice such an n wraps round or ends next to the limit, and must
    // not lead back into the text.
    const Case cases[] = {
        {"E0F8C8", 0, 0xE0}, {"E0F8C8", 1, 0xF8}, {"E0F8C8", 2, 0xC8}, {"E0F8C8", 3, 0},
        {"e0f8c8", 1, 0xF8}, {"E0F", 0, 0xE0},    {"E0F", 1, 0},        {"E0G8C8", 1, 0},
        {"E0 8C8", 1, 0},    {nullptr, 0, 0},     {"E0F8C8", SIZE_MAX, 0}, {"E0F8C8", SIZE_MAX / 2, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << str(c.value) << " byte " << c.n);
        Load l = new_load();
        KD_load_set_emvfield(l.get(), "", KD_EMVFIELD_TERMCAPS, c.value, KD_LOAD_CONTACT);
        EXPECT_EQ(emv_field_byte(l.get(), "", KD_EMVFIELD_TERMCAPS, 0, c.n), c.expected);
    }
    EXPECT_EQ(emv_field_byte(nullptr, "", KD_EMVFIELD_TERMCAPS, 0, 0), 0);
}

// The AID has a contactless value only. With the contactless flag byte 1 comes from E068C8;
// without it that table is passed over and the lookup ends at the global E0F8C8.
TEST(kdEmvFieldByte, FollowsTheFieldFallback)
{
    Load l = new_load();
    KD_load_set_emvfield(l.get(), "", KD_EMVFIELD_TERMCAPS, "E0F8C8", KD_LOAD_CONTACT);
    KD_load_set_emvfield(l.get(), "A0000000031010", KD_EMVFIELD_TERMCAPS, "E068C8", KD_LOAD_CONTACTLESS);
    EXPECT_EQ(emv_field_byte(l.get(), "A0000000031010", KD_EMVFIELD_TERMCAPS, 1, 1), 0x68);
    EXPECT_EQ(emv_field_byte(l.get(), "A0000000031010", KD_EMVFIELD_TERMCAPS, 0, 1), 0xF8);
}

// ------------------------------------------------------------------- TTQ

enum : unsigned { CONTACT = 1, CTLS = 2 };

// termcaps at global level, and for each configured interface at the RID
// and AID levels of that interface.
Load configured(const char *aid, const char *termcaps, unsigned ifaces)
{
    Load l = new_load();
    KD_load_set_emvfield(l.get(), "", KD_EMVFIELD_TERMCAPS, termcaps, KD_LOAD_CONTACT);
    // The RID is the first 10 hex characters, that is 5 bytes. The constructor reads exactly that
    // many, so a shorter AID must not be passed in.
    const std::string rid(aid, 10);
    for (unsigned iface : {CONTACT, CTLS}) {
        // With ifaces 0 both rounds are skipped and just the global value remains, which does not
        // count as a configured interface.
        if (!(ifaces & iface))
            continue;
        const uint32_t flag = iface == CTLS ? KD_LOAD_CONTACTLESS : KD_LOAD_CONTACT;
        KD_load_set_emvfield(l.get(), rid.c_str(), KD_EMVFIELD_TERMCAPS, termcaps, flag);
        KD_load_set_emvfield(l.get(), aid, KD_EMVFIELD_TERMCAPS, termcaps, flag);
    }
    return l;
}

TEST(kdEmvTtq, Table)
{
    struct Case {
        const char *aid;
        const char *termcaps;
        unsigned ifaces;
        const char *ttq;
    };
    // Row two shows how the bits add up. The first byte is 0x80, plus 0x10 for the contact table,
    // plus 0x02 for the signature bit 0x20 in B0. The second is 0x80 as there is no contactless
    // table, 0x40 as B0 lacks the no-CVM bit 0x08, and 0x20 for offline PIN with contact. In each
    // row the last two bytes stay 4000.
    const Case cases[] = {
        {"A0000000031010", "E0F8C8", CONTACT | CTLS, "B6204000"},
        {"A0000000031010", "E0B0C8", CONTACT, "92E04000"},
        // No configuration at all: magstripe, online cryptogram and CVM by
        // the global capabilities only.
        {"A0000000031010", "E0F8C8", 0, "86804000"},
        {"A0000000031010", "E0F8C8", CTLS, "A6004000"},
        // Discover always requires a CVM.
        {"A0000001523010", "E0F8C8", CONTACT | CTLS, "B6604000"},
        {"A0000003241010", "E008C8", CTLS, "A0404000"},
        {"A0000003241010", "E008C8", 0, "80C04000"},
        // Without termcaps every capability reads as 0.
        {"A0000000041010", "", 0, "80C04000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.aid << " " << c.termcaps << " ifaces " << c.ifaces);
        Load l = configured(c.aid, c.termcaps, c.ifaces);
        EXPECT_EQ(hex_of([&](K_buf_t *b) { return emv_build_ttq(l.get(), c.aid, b); }), c.ttq);
    }
    Load l = new_load();
    EXPECT_EQ(emv_build_ttq(l.get(), "A0000000031010", nullptr), K_EINVAL);
}

TEST(kdEmvTtq, ContactlessCapabilitiesComeFromTheContactlessTable)
{
    Load l = new_load();
    const char *aid = "A0000000031010";
    KD_load_set_emvfield(l.get(), aid, KD_EMVFIELD_TERMCAPS, "E0B0C8", KD_LOAD_CONTACT);  // offline PIN, signature
    // If the contact value leaked into the first byte, its signature bit would add 0x02 and give
    // B6. The no-CVM bit of 48 keeps 0x40 out of the second byte.
    KD_load_set_emvfield(l.get(), aid, KD_EMVFIELD_TERMCAPS, "E048C8", KD_LOAD_CONTACTLESS);  // online PIN, no CVM
    // 0x80+0x20+0x10+0x04; second byte: only offline PIN for the contact chip.
    EXPECT_EQ(hex_of([&](K_buf_t *b) { return emv_build_ttq(l.get(), aid, b); }), "B4204000");
}

// ---------------------------------------------------------- category code

TEST(kdEmvCategory, FromTheIndustryLetter)
{
    struct Case {
        const char *industry;  // nullptr: unset
        size_t size;
        const char *letter;
        const char *buf;       // what the buffer holds afterwards
    };
    // The buffer receives the character code of the letter as two hex digits, so H becomes 48. The
    // whole value has to be the one letter, which is why "hotel" falls back to R. The returned
    // letter does not depend on the buffer size.
    const Case cases[] = {
        {"h", 8, "H", "48"}, {"H", 3, "H", "48"}, {"f", 8, "F", "46"}, {"F", 8, "F", "46"},
        {nullptr, 8, "R", "52"}, {"r", 8, "R", "52"}, {"hotel", 8, "R", "52"}, {"", 8, "R", "52"},
        // Too small for two digits and the terminator: an empty text.
        {"h", 2, "H", ""}, {"h", 1, "H", ""}, {"h", 0, "H", "untouched"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << str(c.industry) << " size " << c.size);
        Load l = new_load();
        KD_load_set_emvfield(l.get(), "", KD_EMVFIELD_INDUSTRY, c.industry, KD_LOAD_CONTACT);
        // The preset text shows whether anything was written: size 0 must leave it alone, while
        // sizes 1 and 2 have room for the terminator and must empty it.
        char buf[16] = "untouched";
        EXPECT_STREQ(emv_txn_category_code(l.get(), buf, c.size), c.letter);
        EXPECT_STREQ(buf, c.buf);
    }
    EXPECT_STREQ(emv_txn_category_code(nullptr, nullptr, 0), "R");
    // The letter is global: an AID-level value does not count.
    Load l = new_load();
    KD_load_set_emvfield(l.get(), "A0000000031010", KD_EMVFIELD_INDUSTRY, "F", KD_LOAD_CONTACT);
    EXPECT_STREQ(emv_txn_category_code(l.get(), nullptr, 0), "R");
}

// ------------------------------------------------- reader capabilities

TEST(kdEmvReaderCaps, ConfigByteReaderCapsAndCtlsCaps)
{
    struct Case {
        const char *aid;
        const char *termcaps;
        unsigned ifaces;
        const char *nocvm;  // AID's contactless no-CVM limit; nullptr: unset
        const char *config_byte, *reader_caps, *caps8;
    };
    // Each output has its own rule. The config byte gains 0x80 with a contactless table. The
    // reader capabilities gain 0x80 for contact and 0x10 for contactless: 48 with neither, D8 with
    // both. In the 8 bytes a no-CVM limit above zero adds 0x08, so 50.00 gives 6C where "0.00" and
    // "abc" give 64. The two-byte E0F8 still yields F0 in the reader capabilities but 00 in the 8
    // bytes.
    const Case cases[] = {
        {"A0000000031010", "E0F8C8", CONTACT | CTLS, "50.00", "C0", "D8F00000", "6C F8 00 0000000000"},
        {"A0000000031010", "E0B0C8", CONTACT, nullptr, "40", "C8B04000", "24 B0 00 0000000000"},
        {"A0000000031010", "E0F8C8", CTLS, "0.00", "C0", "58F00000", "64 F8 00 0000000000"},
        {"A0000000042203", "E0F8C8", CTLS, "25.00", "C0", "58F00000", "68 F8 80 0000000000"},
        {"A0000000043060", "E0F8", CTLS, "25.00", "C0", "58F00000", "0C 00 80 0000000000"},
        {"A0000000041010", "E0F8C8", CTLS, "abc", "C0", "58F00000", "64 F8 00 0000000000"},
        {"A0000000041010", "", 0, nullptr, "40", "48804000", "04 00 00 0000000000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.aid << " " << c.termcaps << " ifaces " << c.ifaces);
        Load l = configured(c.aid, c.termcaps, c.ifaces);
        // Any contactless field creates a contactless table for the AID. The rows that expect none
        // therefore leave the limit null, which stores nothing.
        KD_load_set_emvfield(l.get(), c.aid, KD_EMVFIELD_CTLS_NOCVM_LIMIT, c.nocvm, KD_LOAD_CONTACTLESS);
        EXPECT_EQ(hex_of([&](K_buf_t *b) { return emv_ctls_config_byte(l.get(), c.aid, b); }), c.config_byte);
        EXPECT_EQ(hex_of([&](K_buf_t *b) { return emv_build_reader_caps(l.get(), c.aid, b); }), c.reader_caps);
        std::string caps8 = c.caps8;
        // The blanks in the table are there for reading and are dropped before comparing.
        caps8.erase(std::remove(caps8.begin(), caps8.end(), ' '), caps8.end());
        EXPECT_EQ(hex_of([&](K_buf_t *b) { return emv_build_ctls_caps8(l.get(), c.aid, b); }), caps8);
        // Sixteen digits and the terminator. The returned length leaves the terminator out.
        char hex[17];
        EXPECT_EQ(emv_build_ctls_caps8_hex(l.get(), c.aid, hex, sizeof hex), 16u);
        EXPECT_EQ(std::string(hex), caps8);
    }
}

TEST(kdEmvReaderCaps, HexTextIsCutToTheBuffer)
{
    Load l = configured("A0000000031010", "E0F8C8", CONTACT | CTLS);
    char buf[8];
    std::memset(buf, 'x', sizeof buf);
    // Size 6 leaves room for 5 digits, so the text may end in the middle of a byte. The return
    // value is what was written, not what a full text would need.
    EXPECT_EQ(emv_build_ctls_caps8_hex(l.get(), "A0000000031010", buf, 6), 5u);
    EXPECT_STREQ(buf, "64F80");
    // Index 6 is the first byte beyond the size passed in, so it must keep its filler.
    EXPECT_EQ(buf[6], 'x');
    EXPECT_EQ(emv_build_ctls_caps8_hex(l.get(), "A0000000031010", buf, 1), 0u);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(emv_build_ctls_caps8_hex(l.get(), "A0000000031010", nullptr, 17), 0u);
}

// ------------------------------------------------------ host responses

TEST(kdEmvHostResponse, OfflineWhenTheHostWasNotReached)
{
    struct Case {
        const char *what;
        const char *text;
        int offline;
    };
    // The values of tag 8A are two ASCII characters: 5933 is Y3, 5A33 is Z3, 3030 is 00. Just Y3
    // and Z3, or no response at all, count as offline; Y1 does not. In 9F10088A025A3300000000 the
    // length 08 makes 8A025A33 part of the 9F10 value, so a plain text search would answer wrongly
    // there and is kept for text that does not parse.
    const Case cases[] = {
        {"no response", nullptr, 1},
        {"empty response", "", 1},
        {"the substitute itself", EMV_HOST_UNREACHABLE_TLV, 1},
        {"Y3 in lower case", "8a025933", 1},
        {"tag 8A after other tags", "910A0102030405060708090A8A025A33", 1},
        {"tag 8A among others", "9F2701408A0259337105860301020A", 1},
        {"approved online", "8A023030", 0},
        {"declined online", "910A01020304050607080910" "8A023035", 0},
        {"other offline code", "8A025931", 0},
        // The bytes inside another tag's value are no response code.
        {"inside another tag's value", "9F10088A025A3300000000", 0},
        {"inside a value, tag 8A approves", "9F10088A02593300000000" "8A023030", 0},
        {"no tag 8A at all", "910A0102030405060708090A", 0},
        // Text that does not parse as TLV is searched instead.
        {"unparsable, holding Z3", "garbage 8A025A33 here", 1},
        {"unparsable, holding y3", "XX8a025933", 1},
        {"unparsable without it", "8A02", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(host_response_is_offline(c.text), c.offline);
    }
}

}  // namespace
