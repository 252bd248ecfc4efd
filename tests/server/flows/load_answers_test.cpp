// The payment server's device-loading answers read into a load object: what
// each answer sets where, and every bad value refused with its row and
// column named while the object stays as it was.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kdevices/kd_load.h"
#include "kstd/containers.h"
#include "load.h"
#include "pravine/load_answers.h"

namespace {

// Feeds CSV answers and one key/value dictionary to the load_take_* functions and checks the
// return value, the error text and the resulting object. Each table-driven case starts from a
// fresh Load, so nothing carries over from one case to the next. The AID test instead builds up a
// single object from an AID list, then card parameters, then terminal parameters, and reads it
// back field by field. Two helpers make results comparable as strings: dump lists the keys and
// AIDs held, and text renders a field that may be absent.
struct LoadFree {
    // unique_ptr runs this only for a non-null pointer, so every object is freed even when an
    // ASSERT leaves the test early.
    void operator()(KD_load_t *l) const { KD_load_destroy(l); }
};
using Load = std::unique_ptr<KD_load_t, LoadFree>;

// Building a std::string from a null pointer is undefined, so an absent field gets a marker of its
// own, which also keeps it distinct from a field holding an empty string.
std::string text(const char *v) { return v ? v : "<unset>"; }

// Everything an object holds that the answers can set, as one line.
std::string dump(const KD_load_t *l)
{
    std::string out;
    // The lists the getters return are destroyed here by the caller. Each rid is used only while
    // the list it came from is alive.
    K_list_str_t *rids = load_get_capk_rid_list(l);
    for (size_t i = 0; rids && i < K_list_str_count(rids); i++) {
        const char *rid = K_list_str_get(rids, i);
        // The index list belongs to one RID, so each key prints as RID/index: index 92 under
        // A000000003 becomes " capk A000000003/92". The loop condition treats a null list as an
        // empty one.
        K_list_str_t *idx = load_get_capk_index_list(l, rid);
        for (size_t j = 0; idx && j < K_list_str_count(idx); j++)
            out += std::string(" capk ") + rid + "/" + K_list_str_get(idx, j);
        K_list_str_destroy(idx);
    }
    K_list_str_destroy(rids);
    rids = load_get_rid_list(l);
    for (size_t i = 0; rids && i < K_list_str_count(rids); i++) {
        const char *rid = K_list_str_get(rids, i);
        // Contact is asked before contactless within each RID, which fixes the order the expected
        // strings rely on. An AID known on both interfaces appears twice, once as "aid" and once
        // as "ctls".
        for (uint32_t flag : {LOAD_AIDS_CONTACT, LOAD_AIDS_CTLS}) {
            K_list_str_t *aids = load_get_aid_list(l, rid, flag);
            for (size_t j = 0; aids && j < K_list_str_count(aids); j++)
                out += std::string(flag == LOAD_AIDS_CONTACT ? " aid " : " ctls ") + K_list_str_get(aids, j);
            K_list_str_destroy(aids);
        }
    }
    K_list_str_destroy(rids);
    return out;
}

// Holds all five columns, so a case that uses it can only fail on its rows. Cases about missing
// columns spell out their own header.
const std::string kCapkHeader = "rid,key_index,modulus,exponent,checksum\r\n";
// Forty hexadecimal digits, the length the accepted rows use; substr(1) drops one to make the
// 39-digit case.
const std::string kSum = "0123456789ABCDEF0123456789ABCDEF01234567";

} // namespace

TEST(LoadAnswers, CapksAreTakenWholeOrNotAtAll)
{
    struct Case {
        const char *name;
        std::string csv;
        int ok;
        // Rows in the messages are counted from 1 after the header, so a bad second key is "row
        // 2". That case expects nothing held although its first row is good: a key must not be
        // stored before the whole answer has been checked.
        std::string err, held; // the reason; what the object holds afterwards
    } cases[] = {
        {"two keys", kCapkHeader + "A000000003,92,C0FFEE,03," + kSum + "\r\nA000000003,94,BEEF,010001," + kSum + "\r\n",
         1, "", " capk A000000003/92 capk A000000003/94"},
        {"header only", kCapkHeader, 1, "", ""},
        {"modulus not hex, second row",
         kCapkHeader + "A000000003,92,C0FFEE,03," + kSum + "\r\nA000000003,94,XYZ,03," + kSum + "\r\n", 0,
         "Invalid capks row 2: modulus is not hexadecimal", ""},
        {"short rid", kCapkHeader + "A00000000,92,C0FFEE,03," + kSum + "\r\n", 0,
         "Invalid capks row 1: rid has a length out of range", ""},
        {"empty exponent", kCapkHeader + "A000000003,92,C0FFEE,," + kSum + "\r\n", 0,
         "Invalid capks row 1: exponent is empty", ""},
        {"short row", kCapkHeader + "A000000003,92\r\n", 0, "Invalid capks row 1: modulus is empty", ""},
        {"checksum of 39 digits", kCapkHeader + "A000000003,92,C0FFEE,03," + kSum.substr(1) + "\r\n", 0,
         "Invalid capks row 1: checksum has a length out of range", ""},
        {"no checksum column", "rid,key_index,modulus,exponent\r\nA000000003,92,C0FFEE,03\r\n", 0,
         "Invalid capks data: no column checksum", ""},
        {"not CSV", "rid,key_index\r\n\"A0000", 0, "Invalid capks data: ", ""},
        {"control character", kCapkHeader + "A000000003,9\x01,C0FFEE,03," + kSum + "\r\n", 0,
         "Invalid capks row 1: key_index holds control characters", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Load l(KD_load_create());
        // A terminal-level field (null AID) set beforehand shows that taking keys, accepted or
        // refused, leaves the object's other data alone.
        KD_load_set_emvfield(l.get(), nullptr, KD_EMVFIELD_TERMTYPE, "22", 0);
        char err[256] = "";
        EXPECT_EQ(load_take_capks(l.get(), c.csv.data(), c.csv.size(), err, sizeof err), c.ok);
        // Only as much of the message as the case gives is compared. The "not CSV" case gives just
        // "Invalid capks data: ", so the parser's own wording after it is free to change.
        EXPECT_EQ(std::string(err).substr(0, c.err.size()), c.err);
        EXPECT_EQ(dump(l.get()), c.held);
        EXPECT_EQ(text(load_get_emvfield(l.get(), nullptr, KD_EMVFIELD_TERMTYPE, 0)), "22");
    }
}

TEST(LoadAnswers, AidsAndCardParametersLandOnTheirLevelAndInterface)
{
    Load l(KD_load_create());
    const std::string aids = "aid,description,aid_version,partial_matching\r\n"
                             "A0000000031010,VISA CREDIT,0140,yes\r\n"
                             "A0000000041010,MASTERCARD,0002,\r\n";
    char err[256] = "";
    ASSERT_EQ(load_take_aidlist(l.get(), aids.data(), aids.size(), err, sizeof err), 1) << err;
    // The first row is keyed by a RID and marked contact, the second by a full AID and marked
    // contactless. Both have empty cells, and unknown_column must be ignored rather than refused.
    const std::string cards = "rid_or_aid,is_contactless,tac_default,offline_floor_limit,ctls_floor_limit,"
                              "ctls_aid_version_list,termcaps,unknown_column\r\n"
                              "A000000003,no,DC4000A800,0.00,,,,x\r\n"
                              "A0000000031010,yes,DC4004F800,,25.00,0140|0096,E0F8C8,y\r\n";
    ASSERT_EQ(load_take_cardparams(l.get(), cards.data(), cards.size(), err, sizeof err), 1) << err;
    K_hash_dict_t *tp = K_hash_dict_create(K_HASH_DICT_ICASE);
    K_hash_dict_insert(tp, "countrycode", "840");
    K_hash_dict_insert(tp, "termtype", "22");
    K_hash_dict_insert(tp, "loa_id", "1C");
    // An empty value is accepted but sets nothing: addltermcaps is expected to read as unset
    // below.
    K_hash_dict_insert(tp, "addltermcaps", "");
    ASSERT_EQ(load_take_termparams(l.get(), tp, err, sizeof err), 1) << err;
    // The dictionary goes before any field is read back, so the object must hold its own copies of
    // the values.
    K_hash_dict_destroy(tp);

    struct Row {
        const char *aid;
        uint64_t id;
        // 0 reads the contact side and 1 the contactless side. The 25.00 contactless floor limit
        // is found with 1 and must stay unset with 0.
        uint32_t ctls_first;
        std::string want;
    } rows[] = {
        {"A0000000031010", KD_EMVFIELD_DESCRIPTION, 0, "VISA CREDIT"},
        {"A0000000031010", KD_EMVFIELD_PARTIAL_MATCHING, 0, "yes"},
        {"A0000000041010", KD_EMVFIELD_AID_VERSION, 0, "0002"},
        {"A0000000041010", KD_EMVFIELD_PARTIAL_MATCHING, 0, "<unset>"},
        // The contact TAC comes from the RID row; the contactless one from the AID's own row.
        {"A0000000031010", KD_EMVFIELD_TAC_DEFAULT, 0, "DC4000A800"},
        {"A0000000031010", KD_EMVFIELD_TAC_DEFAULT, 1, "DC4004F800"},
        {"A0000000031010", KD_EMVFIELD_CTLS_FLOOR_LIMIT, 1, "25.00"},
        {"A0000000031010", KD_EMVFIELD_CTLS_FLOOR_LIMIT, 0, "<unset>"},
        {"A0000000031010", KD_EMVFIELD_CTLS_AID_VERSION_LIST, 1, "0140|0096"},
        {"A000000003", KD_EMVFIELD_OFFLINE_FLOOR_LIMIT, 0, "0.00"},
        {"", KD_EMVFIELD_COUNTRYCODE, 0, "840"},
        {"", KD_EMVFIELD_TERMTYPE, 0, "22"},
        {"", KD_EMVFIELD_LOA_ID, 0, "1C"},
        {"", KD_EMVFIELD_ADDLTERMCAPS, 0, "<unset>"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.aid) + " field " + std::to_string(r.id) + (r.ctls_first ? " ctls" : ""));
        EXPECT_EQ(text(load_get_emvfield(l.get(), r.aid, r.id, r.ctls_first)), r.want);
    }
    // The RID-keyed card row adds no AID entry. The contactless entry for A0000000031010 comes
    // from its own card row, since the AID list alone yields contact entries, as A0000000041010
    // shows.
    EXPECT_EQ(dump(l.get()), " aid A0000000031010 ctls A0000000031010 aid A0000000041010");
}

TEST(LoadAnswers, BadValuesNameTheirRowAndColumn)
{
    struct Case {
        const char *name;
        // The AID list and card parameter readers share this signature, so one table can drive
        // both.
        int (*take)(KD_load_t *, const char *, size_t, char *, size_t);
        std::string csv, err;
    } cases[] = {
        {"aid too short", load_take_aidlist, "aid,description\r\nA0000000,VISA\r\n",
         "Invalid AIDs row 1: aid has a length out of range"},
        {"aid not hex", load_take_aidlist, "aid\r\nA0000000031010\r\nA00000000G1010\r\n",
         "Invalid AIDs row 2: aid is not hexadecimal"},
        {"description with a line feed", load_take_aidlist, "aid,description\r\nA0000000031010,\"VI\nSA\"\r\n",
         "Invalid AIDs row 1: description holds control characters"},
        {"aid version not hex", load_take_aidlist, "aid,aid_version\r\nA0000000031010,01G0\r\n",
         "Invalid AIDs row 1: aid_version is not hexadecimal"},
        {"no aid column", load_take_aidlist, "description\r\nVISA\r\n", "Invalid AIDs data: no column aid"},
        {"TAC of nine digits", load_take_cardparams, "rid_or_aid,tac_default\r\nA000000003,DC4000A80\r\n",
         "Invalid cardparams row 1: tac_default has a length out of range"},
        {"floor limit with three decimals", load_take_cardparams,
         "rid_or_aid,offline_floor_limit\r\nA000000003,1.234\r\n",
         "Invalid cardparams row 1: offline_floor_limit is not an amount"},
        {"floor limit in words", load_take_cardparams, "rid_or_aid,ctls_nocvm_limit\r\nA000000003,fifty\r\n",
         "Invalid cardparams row 1: ctls_nocvm_limit is not an amount"},
        {"percent not a number", load_take_cardparams, "rid_or_aid,max_percent_biased\r\nA000000003,5%\r\n",
         "Invalid cardparams row 1: max_percent_biased is not a number"},
        {"contactless flag", load_take_cardparams, "rid_or_aid,is_contactless\r\nA000000003,yes!\r\n",
         "Invalid cardparams row 1: is_contactless is not a yes/no value"},
        {"empty entry in a version list", load_take_cardparams,
         "rid_or_aid,ctls_aid_version_list\r\nA000000003,0140||0096\r\n",
         "Invalid cardparams row 1: ctls_aid_version_list is not a list of hexadecimal numbers"},
        {"rid_or_aid missing in a row", load_take_cardparams, "rid_or_aid,tac_deny\r\nA000000003,0010000000\r\n,00\r\n",
         "Invalid cardparams row 2: rid_or_aid is empty"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Load l(KD_load_create());
        char err[256] = "";
        EXPECT_EQ(c.take(l.get(), c.csv.data(), c.csv.size(), err, sizeof err), 0);
        // The whole message is compared here, so any change to its wording must be made in the
        // table too.
        EXPECT_EQ(std::string(err), c.err);
        // In the cases where row 2 is bad, row 1 is valid, so an AID from it showing up here would
        // mean rows are stored as they are read.
        EXPECT_EQ(dump(l.get()), "") << "a refused answer left data behind";
    }
}

TEST(LoadAnswers, TerminalParametersAndKeyValues)
{
    struct Case {
        const char *key, *value;
        std::string err;
    } cases[] = {
        {"countrycode", "84O", "Invalid termparams: countrycode is not a number"},
        {"termcaps", "E0F8C", "Invalid termparams: termcaps has a length out of range"},
        {"addltermcaps", "F000F0A00Z", "Invalid termparams: addltermcaps is not hexadecimal"},
        {"loa_id", " 1C", "Invalid termparams: loa_id has blanks at its ends"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        Load l(KD_load_create());
        K_hash_dict_t *d = K_hash_dict_create(K_HASH_DICT_ICASE);
        // A valid entry beside the bad one: it must still read as unset after the refusal,
        // whichever of the two is checked first.
        K_hash_dict_insert(d, "currencycode", "840");
        K_hash_dict_insert(d, c.key, c.value);
        char err[256] = "";
        EXPECT_EQ(load_take_termparams(l.get(), d, err, sizeof err), 0);
        EXPECT_EQ(std::string(err), c.err);
        EXPECT_EQ(text(load_get_emvfield(l.get(), nullptr, KD_EMVFIELD_CURRENCYCODE, 0)), "<unset>");
        K_hash_dict_destroy(d);
    }

    struct Value {
        // The three validators take a plain string and return 1 or 0. A null id must be answered
        // with 0, and keys may mix upper and lower case digits.
        int (*check)(const char *);
        const char *text;
        int ok;
    } values[] = {
        {load_id_valid, "KV92D20DEC", 1},   {load_id_valid, "", 0},
        {load_id_valid, "KV1\nKV2", 0},     {load_id_valid, nullptr, 0},
        {load_key_valid, "0123456789ABCDEF0123456789abcdef", 1},
        {load_key_valid, "0123456789ABCDE", 0}, {load_key_valid, "0123456789ABCDEX", 0},
        {load_keyblock_valid, "B0096P0TE00E0000ABCDEF", 1}, {load_keyblock_valid, "B0096\r\n", 0},
    };
    for (const Value &v : values) {
        // The null case needs a printable name, since the trace message is built from this text.
        SCOPED_TRACE(v.text ? v.text : "NULL");
        EXPECT_EQ(v.check(v.text), v.ok);
    }
}
