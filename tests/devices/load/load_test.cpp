// The EMV load configuration object: levels and their fallback, the two
// interfaces, lists, configuration and CA keys, merge and duplicate.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "load_test_util.h"

using namespace kd_load_test;

namespace {

// The AID starts with the RID on the next line. The fallback tests rely on this, because the RID
// level is found through the first 10 characters of the AID.
constexpr const char *aid = "A0000000031010";
constexpr const char *rid = "A000000003";
constexpr uint32_t contact = KD_LOAD_CONTACT;
constexpr uint32_t ctls = KD_LOAD_CONTACTLESS;

// Values are added from the widest level to the narrowest, with a lookup after each step, so every
// new value has to hide the one before it. The order matters: storing all three first would show
// the AID value alone.
TEST(kdLoadLevels, TermcapsFallsBackFromAidToRidToGlobal)
{
    Load l = new_load();
    KD_load_set_emvfield(l.get(), "", KD_EMVFIELD_TERMCAPS, "E0F8C8", contact);
    EXPECT_EQ(str(load_get_emvfield(l.get(), aid, KD_EMVFIELD_TERMCAPS, 0)), "E0F8C8");
    KD_load_set_emvfield(l.get(), rid, KD_EMVFIELD_TERMCAPS, "E0B0C8", contact);
    EXPECT_EQ(str(load_get_emvfield(l.get(), aid, KD_EMVFIELD_TERMCAPS, 0)), "E0B0C8");
    KD_load_set_emvfield(l.get(), aid, KD_EMVFIELD_TERMCAPS, "E068C8", contact);
    EXPECT_EQ(str(load_get_emvfield(l.get(), aid, KD_EMVFIELD_TERMCAPS, 0)), "E068C8");
    // Each level still answers for itself.
    EXPECT_EQ(str(load_get_emvfield(l.get(), rid, KD_EMVFIELD_TERMCAPS, 0)), "E0B0C8");
    EXPECT_EQ(str(load_get_emvfield(l.get(), nullptr, KD_EMVFIELD_TERMCAPS, 0)), "E0F8C8");
    // Another AID of the RID takes the RID's value, another RID the global one.
    EXPECT_EQ(str(load_get_emvfield(l.get(), "A0000000032010", KD_EMVFIELD_TERMCAPS, 0)), "E0B0C8");
    // Nothing is stored under A000000004, so the contactless-first lookup also has to run through
    // to the global value.
    EXPECT_EQ(str(load_get_emvfield(l.get(), "A0000000041010", KD_EMVFIELD_TERMCAPS, 1)), "E0F8C8");
}

TEST(kdLoadLevels, EveryFieldIdFallsBackTheSameWay)
{
    Load l = new_load();
    // All ids share one object and are walked without gaps, both ends included. The first check
    // for each id expects null, which also shows that the ids stored before it did not spill over.
    for (uint64_t id = KD_EMVFIELD_DESCRIPTION; id <= KD_EMVFIELD_LOAD_ID; ++id) {
        SCOPED_TRACE(id);
        const std::string n = std::to_string(id);
        // The texts carry level and id, for example "r7" for id 7 at the RID level, so a value
        // kept under the wrong level or id shows up in the failure message.
        std::string g = "g", r = "r", a = "a";
        g += n;
        r += n;
        a += n;
        // All values here go into the contact tables, so the contactless-first lookup finds none
        // of its own at any level and has to give the same answer as the plain one.
        for (uint32_t first : {0u, 1u})
            EXPECT_EQ(load_get_emvfield(l.get(), aid, id, first), nullptr);
        KD_load_set_emvfield(l.get(), nullptr, id, g.c_str(), contact);
        for (uint32_t first : {0u, 1u})
            EXPECT_EQ(str(load_get_emvfield(l.get(), aid, id, first)), g);
        KD_load_set_emvfield(l.get(), rid, id, r.c_str(), contact);
        for (uint32_t first : {0u, 1u})
            EXPECT_EQ(str(load_get_emvfield(l.get(), aid, id, first)), r);
        KD_load_set_emvfield(l.get(), aid, id, a.c_str(), contact);
        for (uint32_t first : {0u, 1u})
            EXPECT_EQ(str(load_get_emvfield(l.get(), aid, id, first)), a);
    }
}

// Which table holds a value, and what a lookup with or without the
// contactless-first flag finds.
TEST(kdLoadLevels, ContactVersusContactlessFirst)
{
    // The five flags say which tables get a value, and each value names its table. The two texts
    // are the expected answers; "<null>" is how a missing value is spelt in these comparisons.
    struct Case {
        bool aid_ctls, aid_contact, rid_ctls, rid_contact, global;
        const char *contact_only;  // lookup without the flag
        const char *ctls_first;    // lookup with it
    };
    // With the flag the order is AID contactless, AID contact, RID contactless, RID contact,
    // global; without it the contactless tables are left out. Level goes before interface: in the
    // second row the AID's contact value wins over the RID's contactless one. In the third the
    // plain lookup passes over aid-ctls and takes rid-contact.
    const Case cases[] = {
        {true, true, true, true, true, "aid-contact", "aid-ctls"},
        {false, true, true, true, true, "aid-contact", "aid-contact"},
        {true, false, true, true, true, "rid-contact", "aid-ctls"},
        {true, false, false, false, true, "global", "aid-ctls"},
        {false, false, true, true, true, "rid-contact", "rid-ctls"},
        {false, false, false, true, true, "rid-contact", "rid-contact"},
        {false, false, true, false, true, "global", "rid-ctls"},
        {false, false, true, false, false, "<null>", "rid-ctls"},
        {false, false, false, false, true, "global", "global"},
        {false, false, false, false, false, "<null>", "<null>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.aid_ctls << c.aid_contact << c.rid_ctls << c.rid_contact << c.global);
        Load l = new_load();
        const uint64_t id = KD_EMVFIELD_TAC_DENY;
        if (c.aid_ctls)
            KD_load_set_emvfield(l.get(), aid, id, "aid-ctls", ctls);
        if (c.aid_contact)
            KD_load_set_emvfield(l.get(), aid, id, "aid-contact", contact);
        if (c.rid_ctls)
            KD_load_set_emvfield(l.get(), rid, id, "rid-ctls", ctls);
        if (c.rid_contact)
            KD_load_set_emvfield(l.get(), rid, id, "rid-contact", contact);
        // Stored with the contactless flag on purpose: the plain lookup has to find it too.
        if (c.global)
            KD_load_set_emvfield(l.get(), "", id, "global", ctls);  // one global table for both
        EXPECT_EQ(str(load_get_emvfield(l.get(), aid, id, 0)), c.contact_only);
        EXPECT_EQ(str(load_get_emvfield(l.get(), aid, id, 1)), c.ctls_first);
    }
}

TEST(kdLoadLevels, InvalidKeysAndEmptyValues)
{
    Load l = new_load();
    KD_load_set_emvfield(l.get(), "", KD_EMVFIELD_COUNTRYCODE, "0840", contact);
    // A key of 1 to 9 characters is neither a RID nor an AID.
    KD_load_set_emvfield(l.get(), "A00000", KD_EMVFIELD_COUNTRYCODE, "0124", contact);
    // Nine characters, one short of a RID. The empty RID list on the next line shows that neither
    // bad key left a record behind.
    KD_load_set_emvfield(l.get(), "A00000000", KD_EMVFIELD_COUNTRYCODE, "0124", ctls);
    EXPECT_EQ(load_get_rid_list(l.get()), nullptr);
    EXPECT_EQ(str(load_get_emvfield(l.get(), "", KD_EMVFIELD_COUNTRYCODE, 0)), "0840");
    // A bad key does not fall back: the answer is null although a global value exists. This
    // differs from an unknown but well-formed AID, which gets the global value.
    EXPECT_EQ(load_get_emvfield(l.get(), "A00000", KD_EMVFIELD_COUNTRYCODE, 0), nullptr);
    EXPECT_EQ(load_get_emvfield(l.get(), "A00000000", KD_EMVFIELD_COUNTRYCODE, 1), nullptr);
    // An empty or NULL value removes the field at that level only.
    KD_load_set_emvfield(l.get(), aid, KD_EMVFIELD_COUNTRYCODE, "0124", contact);
    // The global 0840 shows through again, so the empty text was not stored as a value that would
    // hide it.
    KD_load_set_emvfield(l.get(), aid, KD_EMVFIELD_COUNTRYCODE, "", contact);
    EXPECT_EQ(str(load_get_emvfield(l.get(), aid, KD_EMVFIELD_COUNTRYCODE, 0)), "0840");
    KD_load_set_emvfield(l.get(), "", KD_EMVFIELD_COUNTRYCODE, nullptr, contact);
    EXPECT_EQ(load_get_emvfield(l.get(), aid, KD_EMVFIELD_COUNTRYCODE, 0), nullptr);
    // NULL objects and keys are harmless.
    KD_load_set_emvfield(nullptr, aid, 1, "x", contact);
    KD_load_set_configfield(nullptr, 1, "x");
    EXPECT_EQ(load_get_emvfield(nullptr, aid, 1, 0), nullptr);
    EXPECT_EQ(load_get_configfield(nullptr, 1), nullptr);
    EXPECT_EQ(load_get_rid_list(nullptr), nullptr);
    EXPECT_EQ(load_get_aid_list(nullptr, rid, LOAD_AIDS_BOTH), nullptr);
    EXPECT_EQ(load_get_field_ids(nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(load_has_contact_config(nullptr, nullptr), 0);
    EXPECT_EQ(load_get_capk_rid_list(nullptr), nullptr);
    // The object is real here and the RID and index are null, so the key lookup itself has to cope
    // with them.
    EXPECT_EQ(load_get_capk_modulus(l.get(), nullptr, nullptr), nullptr);
}

// Keys are stored in lower case and looked up in capitals, at RID and AID level. The later write
// in capitals must update the existing record; a second record would show up as a second entry in
// the AID list.
TEST(kdLoadLevels, HexKeysIgnoreLetterCase)
{
    Load l = new_load();
    KD_load_set_emvfield(l.get(), "a000000003", KD_EMVFIELD_TERMTYPE, "22", contact);
    KD_load_set_emvfield(l.get(), "a0000000031010", KD_EMVFIELD_TERMTYPE, "21", ctls);
    EXPECT_EQ(str(load_get_emvfield(l.get(), "A0000000032010", KD_EMVFIELD_TERMTYPE, 1)), "22");
    EXPECT_EQ(str(load_get_emvfield(l.get(), "A0000000031010", KD_EMVFIELD_TERMTYPE, 1)), "21");
    KD_load_set_emvfield(l.get(), "A0000000031010", KD_EMVFIELD_TERMTYPE, "25", ctls);
    // One AID, spelt as first stored.
    EXPECT_EQ(take(load_get_aid_list(l.get(), "A000000003", LOAD_AIDS_BOTH)), std::vector<std::string>{"a0000000031010"});
    EXPECT_EQ(str(load_get_emvfield(l.get(), "a0000000031010", KD_EMVFIELD_TERMTYPE, 1)), "25");
}

// A copy has to take over the spelling of the stored records. Were the RID rebuilt from the first
// 10 characters of its AID, it would come out in capitals while the source lists it in lower case.
TEST(kdLoadLevels, CopiesSpellKeysAsTheSource)
{
    Load l = new_load();
    // The RID record is first made by a RID-level field in lower case; an
    // AID in capitals joins it, as do keys of both spellings.
    KD_load_set_emvfield(l.get(), "a000000003", KD_EMVFIELD_TERMTYPE, "22", ctls);
    KD_load_set_emvfield(l.get(), "A0000000031010", KD_EMVFIELD_TERMTYPE, "21", ctls);
    KD_load_add_capk(l.get(), "a000000004", "F1", "AB", "03", "C1");
    // Same RID and index as the line before apart from case, so this replaces the key rather than
    // adding a second one.
    KD_load_add_capk(l.get(), "A000000004", "f1", "CD", "03", "C2");
    Load copy(KD_load_duplicate(l.get()));
    EXPECT_EQ(take(load_get_rid_list(copy.get())), std::vector<std::string>{"a000000003"});
    EXPECT_EQ(take(load_get_capk_rid_list(copy.get())), std::vector<std::string>{"a000000004"});
    EXPECT_EQ(dump(copy.get()), dump(l.get()));
}

TEST(kdLoadLevels, HugeAndOddValuesAreKeptAsGiven)
{
    Load l = new_load();
    // 1 << 20 is 1048576 characters, and the AID on the next line has 10 + 190 = 200. Values of
    // any length and ids at both ends of the 64-bit range must come back unshortened.
    const std::string huge(1 << 20, '7');
    const std::string long_aid = "A000000003" + std::string(190, 'F');
    KD_load_set_emvfield(l.get(), long_aid.c_str(), UINT64_MAX, huge.c_str(), ctls);
    KD_load_set_emvfield(l.get(), "", 0, "not hex at all \x1c\xff", contact);
    KD_load_set_configfield(l.get(), UINT64_MAX, huge.c_str());
    EXPECT_EQ(str(load_get_emvfield(l.get(), long_aid.c_str(), UINT64_MAX, 1)), huge);
    // The value sits in the contactless table and the global table holds just id 0, so the plain
    // lookup finds nothing.
    EXPECT_EQ(load_get_emvfield(l.get(), long_aid.c_str(), UINT64_MAX, 0), nullptr);
    EXPECT_EQ(str(load_get_emvfield(l.get(), nullptr, 0, 0)), "not hex at all \x1c\xff");
    EXPECT_EQ(str(load_get_configfield(l.get(), UINT64_MAX)), huge);
    EXPECT_EQ(take(load_get_field_ids(l.get(), long_aid.c_str(), 1)), std::vector<uint64_t>{UINT64_MAX});
    Load copy(KD_load_duplicate(l.get()));
    EXPECT_EQ(str(load_get_emvfield(copy.get(), long_aid.c_str(), UINT64_MAX, 1)), huge);
}

TEST(kdLoadConfig, ContactAndContactlessConfiguration)
{
    // Each setup fills a fresh object. The lambdas capture nothing and so convert to plain
    // function pointers; they can still use rid, aid, contact and ctls because these are constants
    // at namespace scope.
    struct Case {
        const char *what;
        void (*setup)(KD_load_t *);
        const char *key;
        int contact, ctls;
    };
    // The empty key asks about the whole object: any RID or AID table of the interface counts, and
    // so do global fields 5 for contact and 6 for contactless, whatever flag they were stored
    // with. An AID counts its own table and that of its RID but no global limits. A RID counts its
    // own data and not that of its AIDs.
    const Case cases[] = {
        {"empty object", [](KD_load_t *) {}, "", 0, 0},
        {"global offline floor limit", [](KD_load_t *l) { KD_load_set_emvfield(l, "", 5, "0.00", ctls); }, "", 1, 0},
        {"global ctls floor limit", [](KD_load_t *l) { KD_load_set_emvfield(l, "", 6, "9999.99", ctls); }, "", 0, 1},
        {"other global field", [](KD_load_t *l) { KD_load_set_emvfield(l, "", 9, "E0F8C8", ctls); }, "", 0, 0},
        {"ctls AID under the second RID",
         [](KD_load_t *l) {
             // The contact data is under the first RID and the contactless data under the second,
             // so the search must not stop at the first RID it meets.
             KD_load_set_emvfield(l, "A0000000031010", 9, "E0F8C8", contact);
             KD_load_set_emvfield(l, "A0000000041010", 9, "E0F8C8", ctls);
         },
         "", 1, 1},
        {"RID-level contact table", [](KD_load_t *l) { KD_load_set_emvfield(l, rid, 16, "00", contact); }, "", 1, 0},
        {"AID's own ctls table", [](KD_load_t *l) { KD_load_set_emvfield(l, aid, 16, "00", ctls); }, aid, 0, 1},
        {"AID through its RID", [](KD_load_t *l) { KD_load_set_emvfield(l, rid, 16, "00", ctls); }, aid, 0, 1},
        {"AID of another RID", [](KD_load_t *l) { KD_load_set_emvfield(l, "A000000004", 16, "00", ctls); }, aid, 0, 0},
        {"AID ignores global limits", [](KD_load_t *l) { KD_load_set_emvfield(l, "", 6, "1.00", ctls); }, aid, 0, 0},
        {"RID with AIDs only", [](KD_load_t *l) { KD_load_set_emvfield(l, aid, 16, "00", contact); }, rid, 0, 0},
        {"RID with RID-level data", [](KD_load_t *l) { KD_load_set_emvfield(l, rid, 16, "00", contact); }, rid, 1, 0},
        {"invalid key", [](KD_load_t *l) { KD_load_set_emvfield(l, rid, 16, "00", contact); }, "A0000", 0, 0},
        {"removed again",
         [](KD_load_t *l) {
             KD_load_set_emvfield(l, aid, 16, "00", ctls);
             // Removing the last field has to remove the record as well, or an empty table would
             // still count as configuration.
             KD_load_set_emvfield(l, aid, 16, nullptr, ctls);
         },
         "", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Load l = new_load();
        c.setup(l.get());
        EXPECT_EQ(load_has_contact_config(l.get(), c.key), c.contact);
        EXPECT_EQ(load_has_ctls_config(l.get(), c.key), c.ctls);
    }
}

TEST(kdLoadLists, RidsAidsAndFieldIds)
{
    Load l = new_load();
    EXPECT_EQ(load_get_rid_list(l.get()), nullptr);
    // A000000004 is stored before A000000003, yet the RID list below starts with A000000003: the
    // list is sorted and does not follow the order of insertion.
    KD_load_set_emvfield(l.get(), "A0000000041010", 1, "MC", contact);
    KD_load_set_emvfield(l.get(), "A0000000031010", 1, "VISA", contact);
    KD_load_set_emvfield(l.get(), "A0000000032010", 1, "ELECTRON", ctls);
    KD_load_set_emvfield(l.get(), "A0000000031010", 6, "100.00", ctls);
    // This RID has data and no AIDs. It has to be in the RID list, while its AID list is null
    // rather than an empty list.
    KD_load_set_emvfield(l.get(), "A000000025", 9, "E0F8C8", contact);  // RID-level data only
    KD_load_set_emvfield(l.get(), "", 2, "0840", contact);
    EXPECT_EQ(take(load_get_rid_list(l.get())), (std::vector<std::string>{"A000000003", "A000000004", "A000000025"}));
    EXPECT_EQ(take(load_get_aid_list(l.get(), rid, LOAD_AIDS_CONTACT)), std::vector<std::string>{"A0000000031010"});
    EXPECT_EQ(take(load_get_aid_list(l.get(), rid, LOAD_AIDS_CTLS)),
              (std::vector<std::string>{"A0000000031010", "A0000000032010"}));
    // Contact AIDs, then contactless ones.
    EXPECT_EQ(take(load_get_aid_list(l.get(), rid, LOAD_AIDS_BOTH)),
              (std::vector<std::string>{"A0000000031010", "A0000000031010", "A0000000032010"}));
    EXPECT_EQ(load_get_aid_list(l.get(), "A000000025", LOAD_AIDS_BOTH), nullptr);
    // The AID list takes a key of exactly 10 characters. It does not cut a longer key down to its
    // RID, so a full AID gives null too.
    EXPECT_EQ(load_get_aid_list(l.get(), "A000000003X", LOAD_AIDS_BOTH), nullptr);  // 11 characters
    EXPECT_EQ(load_get_aid_list(l.get(), "A0000000031010", LOAD_AIDS_BOTH), nullptr);
    EXPECT_EQ(load_get_aid_list(l.get(), "A000000099", LOAD_AIDS_BOTH), nullptr);
    // The last argument selects the interfaces, and 0 selects none.
    EXPECT_EQ(load_get_aid_list(l.get(), rid, 0), nullptr);

    // Field ids of exactly one level, no fallback.
    EXPECT_EQ(take(load_get_field_ids(l.get(), "", 1)), std::vector<uint64_t>{2});
    // The same AID has field 1 in its contact table and field 6 in its contactless one; the flag
    // picks one table and does not join them. At the global level above it makes no difference, as
    // there is just one table.
    EXPECT_EQ(take(load_get_field_ids(l.get(), "A0000000031010", 0)), std::vector<uint64_t>{1});
    EXPECT_EQ(take(load_get_field_ids(l.get(), "A0000000031010", 1)), std::vector<uint64_t>{6});
    EXPECT_EQ(take(load_get_field_ids(l.get(), "A000000025", 0)), std::vector<uint64_t>{9});
    EXPECT_EQ(load_get_field_ids(l.get(), "A000000025", 1), nullptr);
    // This AID is not stored. Its RID has field 9, but that must not be reported for the AID.
    EXPECT_EQ(load_get_field_ids(l.get(), "A0000000251010", 0), nullptr);
    EXPECT_EQ(load_get_field_ids(l.get(), "A0000", 0), nullptr);
}

TEST(kdLoadLists, RemovingTheLastFieldLeavesNoEmptyRecord)
{
    Load l = new_load();
    // Removing what does not exist creates nothing.
    KD_load_set_emvfield(l.get(), aid, 9, nullptr, contact);
    // Both calls name a RID that does not exist yet. Creating the record before looking at the
    // value would leave an empty RID in the list.
    KD_load_set_emvfield(l.get(), rid, 9, "", ctls);
    EXPECT_EQ(load_get_rid_list(l.get()), nullptr);

    KD_load_set_emvfield(l.get(), aid, 9, "E0F8C8", contact);
    KD_load_set_emvfield(l.get(), rid, 16, "00", ctls);
    // The AID loses its last field and disappears, but its RID still has a contactless field of
    // its own and has to stay until that goes as well.
    KD_load_set_emvfield(l.get(), aid, 9, "", contact);
    EXPECT_EQ(load_get_aid_list(l.get(), rid, LOAD_AIDS_BOTH), nullptr);
    EXPECT_EQ(load_has_contact_config(l.get(), ""), 0);
    EXPECT_EQ(take(load_get_rid_list(l.get())), std::vector<std::string>{rid});
    KD_load_set_emvfield(l.get(), rid, 16, nullptr, ctls);
    EXPECT_EQ(load_get_rid_list(l.get()), nullptr);
    EXPECT_EQ(load_has_ctls_config(l.get(), ""), 0);
    // A copy of the emptied object is empty too.
    Load copy(KD_load_duplicate(l.get()));
    EXPECT_EQ(dump(copy.get()), dump(l.get()));
}

TEST(kdLoadConfig, ConfigurationFields)
{
    Load l = new_load();
    KD_load_set_configfield(l.get(), KD_CONFIGFIELD_TIP_PERCENTS, "10|15|20|other");
    // Here the two kinds of field differ: an empty text removes an EMV field but is kept as a
    // configuration value, so callers have to tell it from null.
    KD_load_set_configfield(l.get(), KD_CONFIGFIELD_IDLE_MESSAGE, "");
    EXPECT_EQ(str(load_get_configfield(l.get(), KD_CONFIGFIELD_TIP_PERCENTS)), "10|15|20|other");
    // An empty text is a value; NULL clears.
    EXPECT_EQ(str(load_get_configfield(l.get(), KD_CONFIGFIELD_IDLE_MESSAGE)), "");
    KD_load_set_configfield(l.get(), KD_CONFIGFIELD_TIP_PERCENTS, "5");
    EXPECT_EQ(str(load_get_configfield(l.get(), KD_CONFIGFIELD_TIP_PERCENTS)), "5");
    KD_load_set_configfield(l.get(), KD_CONFIGFIELD_TIP_PERCENTS, nullptr);
    EXPECT_EQ(load_get_configfield(l.get(), KD_CONFIGFIELD_TIP_PERCENTS), nullptr);
    EXPECT_EQ(load_get_configfield(l.get(), KD_CONFIGFIELD_CASHBACK_AMOUNTS), nullptr);
    // Configuration fields are no EMV fields.
    EXPECT_EQ(load_get_emvfield(l.get(), "", KD_CONFIGFIELD_IDLE_MESSAGE, 0), nullptr);
}

TEST(kdLoadCapk, AddReplaceAndRefuse)
{
    struct Refused {
        const char *why, *rid, *index, *mod, *exp, *sum;
    };
    // Each row breaks one argument and keeps the others usable, so a refusal can be put down to
    // that argument. The RID must have exactly 10 characters, and a key with a missing part is not
    // stored at all.
    const Refused refused[] = {
        {"9-character RID", "A00000000", "92", "AB", "03", "CD"},
        {"11-character RID", "A0000000031", "92", "AB", "03", "CD"},
        {"NULL RID", nullptr, "92", "AB", "03", "CD"},
        {"empty index", rid, "", "AB", "03", "CD"},
        {"NULL index", rid, nullptr, "AB", "03", "CD"},
        {"empty modulus", rid, "92", "", "03", "CD"},
        {"empty exponent", rid, "92", "AB", "", "CD"},
        {"NULL checksum", rid, "92", "AB", "03", nullptr},
    };
    Load l = new_load();
    for (const Refused &r : refused) {
        SCOPED_TRACE(r.why);
        EXPECT_EQ(KD_load_add_capk(l.get(), r.rid, r.index, r.mod, r.exp, r.sum), 0);
    }
    EXPECT_EQ(KD_load_add_capk(nullptr, rid, "92", "AB", "03", "CD"), 0);
    // The list is still null, so no refused call created even an empty RID entry.
    EXPECT_EQ(load_get_capk_rid_list(l.get()), nullptr);

    ASSERT_EQ(KD_load_add_capk(l.get(), rid, "92", "AB01", "03", "C1"), 1);
    ASSERT_EQ(KD_load_add_capk(l.get(), rid, "94", "CD02", "010001", "C2"), 1);
    ASSERT_EQ(KD_load_add_capk(l.get(), "A000000004", "F1", "EF03", "03", "C3"), 1);
    // The same RID and index again: only the second key is kept.
    ASSERT_EQ(KD_load_add_capk(l.get(), rid, "92", "AB99", "02", "C9"), 1);
    EXPECT_EQ(take(load_get_capk_rid_list(l.get())), (std::vector<std::string>{"A000000003", "A000000004"}));
    EXPECT_EQ(take(load_get_capk_index_list(l.get(), rid)), (std::vector<std::string>{"92", "94"}));
    // Modulus, exponent and checksum all have to come from the second call; a mix such as AB99
    // with the old exponent 03 would be a broken key.
    EXPECT_EQ(str(load_get_capk_modulus(l.get(), rid, "92")), "AB99");
    EXPECT_EQ(str(load_get_capk_exponent(l.get(), rid, "92")), "02");
    EXPECT_EQ(str(load_get_capk_checksum(l.get(), rid, "92")), "C9");
    EXPECT_EQ(str(load_get_capk_exponent(l.get(), rid, "94")), "010001");
    // Index and RID compare without case; the newest spelling of the index wins.
    ASSERT_EQ(KD_load_add_capk(l.get(), "a000000004", "f1", "EF04", "03", "C4"), 1);
    // One entry, not two. AIDs behave the other way round and keep the spelling they were first
    // stored with.
    EXPECT_EQ(take(load_get_capk_index_list(l.get(), "A000000004")), std::vector<std::string>{"f1"});
    EXPECT_EQ(str(load_get_capk_modulus(l.get(), "A000000004", "F1")), "EF04");
    EXPECT_EQ(load_get_capk_modulus(l.get(), rid, "93"), nullptr);
    EXPECT_EQ(load_get_capk_index_list(l.get(), "A000000099"), nullptr);
    // Keys are not EMV data: the RIDs with keys are not configured RIDs.
    EXPECT_EQ(load_get_rid_list(l.get()), nullptr);
}

// A small but complete object: every level, both interfaces, keys, fields.
void fill(KD_load_t *l)
{
    KD_load_set_emvfield(l, "", 2, "0840", contact);
    KD_load_set_emvfield(l, "", 6, "9999.99", ctls);
    KD_load_set_emvfield(l, rid, 9, "E0F8C8", contact);
    // The same RID and field id as the line above with a different value, so a copy or merge that
    // mixes up the two interfaces does not go unnoticed.
    KD_load_set_emvfield(l, rid, 9, "E068C8", ctls);
    KD_load_set_emvfield(l, aid, 16, "DC4000A800", contact);
    KD_load_set_emvfield(l, aid, 7, "50.00", ctls);
    KD_load_set_emvfield(l, "A0000000041010", 1, "MASTERCARD", ctls);
    KD_load_add_capk(l, rid, "92", "AB01", "03", "C1");
    KD_load_add_capk(l, "A000000004", "F1", "EF03", "03", "C3");
    KD_load_set_configfield(l, 1, "10|15|20");
    // An empty configuration value is a value, so copying and merging have to carry it along.
    KD_load_set_configfield(l, 5, "");
}

TEST(kdLoadMerge, IntoNullGivesAnIndependentCopy)
{
    Load src = new_load();
    fill(src.get());
    KD_load_t *dest = nullptr;
    KD_load_merge(&dest, src.get());
    // Ownership is taken before the first ASSERT, because a failing ASSERT leaves the test at once
    // and the new object would leak.
    Load owned(dest);
    ASSERT_NE(dest, nullptr);
    ASSERT_NE(dest, src.get());
    EXPECT_EQ(dump(dest), dump(src.get()));
    // The source is changed after the merge. If the destination shared its tables or strings, the
    // lookup below would see 00.
    KD_load_set_emvfield(src.get(), aid, 16, "00", contact);
    EXPECT_EQ(str(load_get_emvfield(dest, aid, 16, 0)), "DC4000A800");
}

TEST(kdLoadMerge, SecondWinsAndNothingIsRemoved)
{
    Load dest = new_load();
    // The destination mixes entries that fill() also sets, which have to be overwritten, with
    // entries it lacks, which have to survive. This covers the global and AID levels, the CA keys
    // and the configuration fields.
    KD_load_set_emvfield(dest.get(), "", 2, "0124", contact);
    KD_load_set_emvfield(dest.get(), "", 3, "0124", contact);              // destination only
    KD_load_set_emvfield(dest.get(), aid, 16, "0000000000", contact);
    KD_load_set_emvfield(dest.get(), aid, 17, "1111111111", contact);      // destination only
    KD_load_set_emvfield(dest.get(), "A0000000651010", 1, "JCB", contact);  // destination only
    KD_load_add_capk(dest.get(), rid, "92", "OLD", "03", "C0");
    KD_load_add_capk(dest.get(), rid, "95", "KEEP", "03", "C5");
    KD_load_set_configfield(dest.get(), 1, "5|10");
    KD_load_set_configfield(dest.get(), 2, "20|40");
    KD_load_set_configfield(dest.get(), 5, "WELCOME");

    Load src = new_load();
    fill(src.get());
    KD_load_t *d = dest.get();
    KD_load_merge(&d, src.get());
    // Merging into an existing object keeps its address. The unique_ptr still holds the old
    // pointer, so a replaced object would make all the checks below read the wrong one.
    ASSERT_EQ(d, dest.get());

    const KD_load_t *l = dest.get();
    EXPECT_EQ(str(load_get_emvfield(l, "", 2, 0)), "0840");
    EXPECT_EQ(str(load_get_emvfield(l, "", 3, 0)), "0124");
    EXPECT_EQ(str(load_get_emvfield(l, aid, 16, 0)), "DC4000A800");
    EXPECT_EQ(str(load_get_emvfield(l, aid, 17, 0)), "1111111111");
    EXPECT_EQ(str(load_get_emvfield(l, aid, 7, 1)), "50.00");
    EXPECT_EQ(str(load_get_emvfield(l, rid, 9, 1)), "E068C8");
    EXPECT_EQ(str(load_get_emvfield(l, "A0000000651010", 1, 0)), "JCB");
    EXPECT_EQ(str(load_get_capk_modulus(l, rid, "92")), "AB01");
    EXPECT_EQ(str(load_get_capk_modulus(l, rid, "95")), "KEEP");
    EXPECT_EQ(str(load_get_capk_modulus(l, "A000000004", "F1")), "EF03");
    EXPECT_EQ(str(load_get_configfield(l, 1)), "10|15|20");
    EXPECT_EQ(str(load_get_configfield(l, 2)), "20|40");
    EXPECT_EQ(str(load_get_configfield(l, 5)), "");  // an empty value merges too
    // The union of both sides in sorted order: A000000065 comes from the destination alone,
    // A000000004 from the source alone.
    EXPECT_EQ(take(load_get_rid_list(l)), (std::vector<std::string>{"A000000003", "A000000004", "A000000065"}));
}

TEST(kdLoadMerge, DegenerateArguments)
{
    Load a = new_load();
    fill(a.get());
    const std::string before = dump(a.get());
    KD_load_t *p = a.get();
    KD_load_merge(&p, nullptr);   // nothing to merge
    // Source and destination are the same object here, so a merge that frees an old value before
    // copying the new one would read freed memory.
    KD_load_merge(&p, a.get());   // into itself
    KD_load_merge(nullptr, a.get());
    EXPECT_EQ(p, a.get());
    EXPECT_EQ(dump(a.get()), before);
    KD_load_t *none = nullptr;
    // With neither side present there is nothing to copy, and no empty object may be created.
    KD_load_merge(&none, nullptr);
    EXPECT_EQ(none, nullptr);
}

TEST(kdLoadDuplicate, DeepAndIndependent)
{
    EXPECT_EQ(KD_load_duplicate(nullptr), nullptr);
    KD_load_destroy(nullptr);
    Load src = new_load();
    fill(src.get());
    Load copy(KD_load_duplicate(src.get()));
    ASSERT_NE(copy, nullptr);
    const std::string original = dump(src.get());
    EXPECT_EQ(dump(copy.get()), original);
    // Two equal dumps could both lack the keys. Looking for one known line makes sure that the
    // comparison covers them.
    EXPECT_NE(original.find("capk A000000003/92 AB01 03 C1"), std::string::npos) << original;

    // Changing either leaves the other as it was.
    KD_load_set_emvfield(copy.get(), aid, 16, "", contact);
    KD_load_add_capk(copy.get(), rid, "92", "NEW", "03", "C1");
    KD_load_set_configfield(copy.get(), 1, nullptr);
    EXPECT_EQ(dump(src.get()), original);
    // A second snapshot, taken after the copy was edited. From here on the copy is compared with
    // this text, first after a change to the source and then after the source is gone.
    const std::string changed = dump(copy.get());
    KD_load_set_emvfield(src.get(), "", 2, "0124", contact);
    EXPECT_EQ(dump(copy.get()), changed);
    // Destroying the source leaves the copy whole.
    src.reset();
    // The dump walks the copy after its source was freed, so any pointer still shared between them
    // would be used here after its release.
    EXPECT_EQ(dump(copy.get()), changed);
}

}  // namespace
