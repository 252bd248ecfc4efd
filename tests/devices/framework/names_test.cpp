// Names and prompts: result and type names, the prompt table in every
// language, and the small name helpers the detail lines use.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "kd_framework.h"

namespace {

// The position in the list is the numeric code, so inserting or reordering a code shifts the names
// after it and fails here. Codes just outside the range, 35 and -1, must answer "UNKNOWN" and not
// read past the table.
TEST(Names, Results)
{
    const char *names[] = {
        "NONE", "SUCCESS", "FUNCNOTSUPPORTED", "CANNOTRUN", "VERSIONNOTSUPPORTED", "INVALIDUSE",
        "PARAMNOTSUPPORTED", "NOTFOUND", "OPRUNNING", "NOTOPEN", "ALREADYOPEN", "MUSTREBOOT", "GENERICFAIL",
        "DEVICECONNUNSUPPORTED", "DEVICE_SWAPPED", "DEVICE_UNSUPPORTED", "DEVICE_ERROR", "DEVICE_DISCONNECTED",
        "DECLINE", "CANCEL", "CORRECTION", "TIMEOUT", "BADREAD", "MACFAILURE", "BADPIN", "CARDDECLINE",
        "CARDREMOVED", "EXPIRED", "CARDAPPBLOCKED", "UNSUPPORTEDCARD", "CHIPCARDSWIPED", "FAILURE_ICC",
        "FAILURE_CLESS", "CLESS_OVERLIMIT", "DEVICENOTLOADED",
    };
    for (int i = 0; i < 35; ++i)
        EXPECT_STREQ(KD_result_to_str(static_cast<KD_result_t>(i)), names[i]);
    EXPECT_STREQ(KD_result_to_str(static_cast<KD_result_t>(35)), "UNKNOWN");
    EXPECT_STREQ(KD_result_to_str(static_cast<KD_result_t>(-1)), "UNKNOWN");
}

// Names come back in lower case, but the lookup ignores case. It needs the whole name: a null, an
// empty string or just the first word of a name gives 0, the same as no type.
TEST(Names, DeviceTypes)
{
    struct {
        int type;
        const char *name;
        const char *spelled;
    } cases[] = {
        {1, "ingenico_rba", "InGeNiCo_RbA"}, {2, "ingenico_tcpx", "INGENICO_TCPX"}, {3, "verifone_vx", "Verifone_VX"},
        {4, "idtech_spectrum_pro", "idtech_spectrum_PRO"}, {5, "idtech_augusta", "IDTECH_augusta"},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(KD_dev_type_to_str(static_cast<KD_dev_type_t>(c.type)), c.name);
        EXPECT_EQ(KD_dev_type_from_string(c.spelled), c.type);
    }
    EXPECT_STREQ(KD_dev_type_to_str(KD_DEV_NONE), "UNKNOWN");
    EXPECT_STREQ(KD_dev_type_to_str(static_cast<KD_dev_type_t>(6)), "UNKNOWN");
    EXPECT_EQ(KD_dev_type_from_string(nullptr), 0);
    EXPECT_EQ(KD_dev_type_from_string(""), 0);
    EXPECT_EQ(KD_dev_type_from_string("ingenico"), 0);
}

// Pins each built-in type's row field by field, so a change to a capability mask, connection mask
// or USB id has to be made here as well.
TEST(Names, TypeRegistrations)
{
    struct {
        int type;
        const char *model, *maker;
        int framing;
        uint32_t conns, caps;
        std::vector<std::pair<uint16_t, std::vector<uint16_t>>> hid;
    } cases[] = {
        {1, "Ingenico RBA 14+", "Ingenico", 3, 31, 0xFFFFB, {{0x0B00, {0x71, 0x72, 0x73, 0x74, 0x76}}}},
        {2, "Ingenico TCPX", "Ingenico", 3, 2, 0x65241, {}},
        {3, "Verifone XPI", "Verifone", 3, 2, 0x27FFB, {}},
        {4, "ID TECH Spectrum Pro", "ID TECH", 0, 3, 0x2F640, {{0x0ACD, {0x4010}}}},
        {5, "ID TECH Augusta", "ID TECH", 0, 1, 0x28000, {{0x0ACD, {0x3820, 0x3920}}}},
    };
    for (const auto &c : cases) {
        const kd_type_info *info = kd_dev_type_info(c.type);
        ASSERT_NE(info, nullptr);
        EXPECT_STREQ(info->model, c.model);
        EXPECT_STREQ(info->manufacturer, c.maker);
        EXPECT_EQ(info->framing_kind, c.framing);
        EXPECT_EQ(info->conns, c.conns);
        EXPECT_EQ(info->generic_caps, c.caps);
        std::vector<std::pair<uint16_t, std::vector<uint16_t>>> hid;
        // The list ends at a row whose vendor is 0, and a null list means the type has no HID ids;
        // both leave the vector empty. Order matters in the comparison, for vendors and for
        // products.
        for (const hid_id_entry *row = info->hid_ids; row && row->vendor; ++row)
            hid.emplace_back(row->vendor, std::vector<uint16_t>(row->products, row->products + row->nproducts));
        EXPECT_EQ(hid, c.hid) << c.type;
    }
    EXPECT_EQ(kd_dev_type_info(0), nullptr);
}

// Driver registration: a descriptor takes its type's place and answers the
// one it replaced; a type the framework's table does not hold exists by
// its driver's row only while the driver offers it (names, lists), and
// goes with the driver.
const kd_type_info own_row{KD_DEV_SCRIPTED_TEST, "own_type", "Own", "Maker", 0, 2, 0x1, nullptr};
// Read on each call of own_type_info, so flipping it withdraws or restores the type without
// registering the driver again.
bool own_offered = true;
const kd_type_info *own_type_info() { return own_offered ? &own_row : nullptr; }
int own_init(KD_t *) { return 1; }
// Gives the second descriptor an init of its own; both descriptors share the type number and the
// row.
int other_init(KD_t *) { return 0; }

// Builds a new list on each call, so the answer reflects the drivers registered at that moment.
// The loop has no early return, so the list is destroyed on each path.
bool listed(int type)
{
    KD_enumerate_types_t *list = KD_enumerate_types_create(1);
    bool found = false;
    for (size_t i = 0; i < KD_enumerate_types_len(list); ++i)
        found = found || KD_enumerate_types_type(list, i) == type;
    KD_enumerate_types_destroy(list);
    return found;
}

TEST(Names, DriverRegistration)
{
    // The number the public header reserves for a type of the test builds;
    // the scripted test device, registered in this program, steps aside.
    const int type = KD_DEV_SCRIPTED_TEST;
    // Kept so that it can be put back at the end for the other tests in this program; null if no
    // such driver was registered.
    const kd_driver *scripted = kd_driver_find(type);
    kd_driver_unregister(type);
    // The registry hands back these very addresses, so it holds pointers to locals and they must
    // be unregistered before the test returns. That is why the checks after the first registration
    // are EXPECTs: an ASSERT would leave early and skip the clean-up.
    const kd_driver own{KD_DEV_SCRIPTED_TEST, own_init, own_type_info, nullptr};
    const kd_driver other{KD_DEV_SCRIPTED_TEST, other_init, own_type_info, nullptr};
    ASSERT_EQ(kd_driver_find(type), nullptr);
    EXPECT_EQ(kd_dev_type_info(type), nullptr);
    EXPECT_EQ(KD_dev_type_from_string("own_type"), KD_DEV_NONE);
    EXPECT_FALSE(listed(type));

    // Registering answers the driver it displaced, and null here because the type was just
    // vacated.
    EXPECT_EQ(kd_driver_register(&own), nullptr);
    EXPECT_EQ(kd_driver_find(type), &own);
    EXPECT_EQ(kd_dev_type_info(type), &own_row);
    // A name that comes from a driver's row is matched without regard to case too, like the
    // built-in ones.
    EXPECT_EQ(KD_dev_type_from_string("OWN_TYPE"), type);
    EXPECT_STREQ(KD_dev_type_to_str(KD_DEV_SCRIPTED_TEST), "own_type");
    EXPECT_TRUE(listed(type));
    own_offered = false; // not offered now: no row, no name, not listed
    EXPECT_EQ(kd_dev_type_info(type), nullptr);
    EXPECT_EQ(KD_dev_type_from_string("own_type"), KD_DEV_NONE);
    EXPECT_FALSE(listed(type));
    own_offered = true;

    // The second descriptor takes the same type number, so the first one is handed back and find
    // answers the new one.
    EXPECT_EQ(kd_driver_register(&other), &own); // replaced, not added
    EXPECT_EQ(kd_driver_find(type), &other);
    // Counts the entries for this type: a registry that appended instead of replacing would give
    // 2. An entry may be null, so it is tested before its type is read.
    size_t held = 0;
    for (size_t i = 0; i < kd_driver_count(); ++i)
        held += kd_driver_at(i) && kd_driver_at(i)->type == type ? 1 : 0;
    EXPECT_EQ(held, 1u);
    // The framework's own types are untouched by it.
    EXPECT_STREQ(kd_dev_type_info(KD_DEV_VERIFONE_VX)->model, "Verifone XPI");

    kd_driver_unregister(type);
    EXPECT_EQ(kd_driver_find(type), nullptr);
    EXPECT_EQ(kd_dev_type_info(type), nullptr);
    EXPECT_FALSE(listed(type));
    // Leaves the registry as the test found it; with nothing saved there is nothing to restore.
    if (scripted)
        kd_driver_register(scripted);
}

TEST(Prompts, EveryIdInEveryLanguage)
{
    EXPECT_EQ(prompt_table_rows, 90u);
    // One more than the highest id, so ids 1 to 90 index it directly and element 0 stays unused.
    bool seen[91] = {};
    for (size_t i = 0; i < prompt_table_rows; ++i) {
        const int id = prompt_table[i].id;
        // An ASSERT because the id is used as an index next. With 90 rows, ids limited to 1..90
        // and no repeats, each id must appear exactly once.
        ASSERT_TRUE(id >= 1 && id <= 90);
        EXPECT_FALSE(seen[id]) << id;
        seen[id] = true;
    }
    // A closing row with id 0 follows the counted rows, so the array is one longer than
    // prompt_table_rows.
    EXPECT_EQ(prompt_table[prompt_table_rows].id, 0);
    for (int id = 1; id <= 90; ++id) {
        // 0, 1 and 2 are English, Spanish and French; 7 has no texts of its own and must still
        // give one, as 9 does below by falling back to English.
        for (int lang : {0, 1, 2, 7}) {
            const char *text = KD_msg_to_string(static_cast<KD_language_t>(lang), id);
            ASSERT_NE(text, nullptr) << id << "/" << lang;
            EXPECT_GT(strlen(text), 0u);
            // Prompts are upper case. The cast matters because accented letters are UTF-8 bytes
            // above 127, and islower is undefined for a negative char.
            for (const char *p = text; *p; ++p)
                EXPECT_FALSE(std::islower(static_cast<unsigned char>(*p))) << text;
        }
        EXPECT_STREQ(KD_msg_to_string(static_cast<KD_language_t>(9), id), KD_msg_to_string(KD_LANG_EN, id));
    }
    // An id outside the table gives null, unlike id 1, whose text is the word for "unknown". A
    // null device gives null even for a valid id such as 12.
    EXPECT_EQ(KD_msg_to_string(KD_LANG_EN, 0), nullptr);
    EXPECT_EQ(KD_msg_to_string(KD_LANG_EN, 91), nullptr);
    EXPECT_EQ(KD_msg_to_string(KD_LANG_FR, -3), nullptr);
    EXPECT_EQ(KD_msg_to_string_dev(nullptr, 12), nullptr);
}

TEST(Prompts, Texts)
{
    // Spot checks by language and id, compared exactly: ids 78 and 80 end in a blank that belongs
    // to the text, and \xC3\x89 is the UTF-8 form of an accented capital E.
    struct {
        int lang, id;
        const char *text;
    } cases[] = {
        {2, 54, "PAS CHARG\xC3\x89"}, {7, 12, "YES"}, {0, 1, "UNKNOWN"}, {1, 1, "DESCONOCIDO"}, {2, 1, "INCONNU"},
        {1, 12, "SI"}, {2, 13, "NON"}, {1, 20, "REEMBOLSO"}, {2, 21, "REMISE D'ACHAT"}, {2, 24, "MAGASIN"},
        {1, 29, "CONSULTA BALANCE"}, {1, 36, "RETIRE LA TARGETA PF"}, {2, 36, "RETIRER LA CARTE SVP"},
        {1, 54, "NO INICIALIZADO"}, {0, 54, "NOT LOADED"}, {0, 55, "DECLINED"}, {2, 66, "NIP"},
        {1, 67, "ENTRE PIN +OK"}, {2, 78, "INSEREZ "}, {1, 80, "ACERQUE "}, {0, 79, "SWIPE"},
        {1, 81, "INSERTE ACERQUE DESLICE"}, {2, 87, "TAPEZ LA CARTE"}, {0, 90, "SELECT"}, {0, 58, "REBOOTING"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(KD_msg_to_string(static_cast<KD_language_t>(c.lang), c.id), c.text) << c.lang << "/" << c.id;
}

TEST(Prompts, TransactionTypesAndCardEntry)
{
    // Types 1 to 9 have names. Outside them the answer is "unknown" in the language asked for:
    // type 0 in Spanish gives DESCONOCIDO, type 10 in English UNKNOWN.
    struct {
        int lang, type;
        const char *text;
    } txn[] = {
        {0, 1, "PURCHASE"}, {1, 2, "REEMBOLSO"}, {0, 3, "VERIFICATION"}, {0, 4, "BALANCE INQUIRY"},
        {2, 5, "ACTIVATION"}, {0, 6, "RELOAD"}, {1, 7, "COBRAR"}, {0, 8, "ADMINISTRATIVE"}, {2, 9, "NON FINANCIER"},
        {1, 0, "DESCONOCIDO"}, {0, 10, "UNKNOWN"},
    };
    for (const auto &t : txn)
        EXPECT_STREQ(prompt_txn_type(t.lang, t.type), t.text);
    // A bare record with only the language set is enough, since the prompt lookup needs neither an
    // open device nor a driver.
    KD dev;
    dev.language = KD_LANG_FR;
    // The index is a set of bits: 1 swipe, 2 insert, 4 tap. So 3 asks to insert or swipe, 6 to
    // insert or tap, and 7 names all three; 0 offers no way to enter a card and has no prompt.
    const char *entry[] = {nullptr, "GLISSER LA CARTE", "INSEREZ LA CARTE", "INSEREZ OU GLISSER", "TAPEZ LA CARTE",
                           "GLISSER OU TAPEZ", "INSEREZ OU TAPEZ", "INSEREZ GLISSER TAPEZ"};
    for (uint32_t i = 0; i < 8; ++i) {
        const char *text = prompt_card_entry(&dev, i);
        if (entry[i]) {
            EXPECT_STREQ(text, entry[i]);
        } else {
            EXPECT_EQ(text, nullptr);
        }
    }
    // A value above the three bits has no prompt, and null is answered instead of a fallback text.
    EXPECT_EQ(prompt_card_entry(&dev, 8), nullptr);
    EXPECT_EQ(prompt_card_entry(nullptr, 1), nullptr);
}

TEST(Names, Helpers)
{
    // Both helpers read the same three low bits but name them differently. Higher bits are ignored
    // once a low one is set: 9 is 8 + 1 and reads as 1, while 8 alone is UNKNOWN and 0 is NONE.
    // Interface names follow a fixed order, not bit order, so 3 gives CONTACT before MSR.
    struct {
        uint32_t flags;
        const char *ifaces, *keyed;
    } flags[] = {
        {0, "NONE", "NONE"}, {1, "MSR", "EXP"}, {2, "CONTACT", "CVV"}, {3, "CONTACT|MSR", "EXP|CVV"},
        {4, "CONTACTLESS", "ZIP"}, {5, "CONTACTLESS|MSR", "EXP|ZIP"}, {6, "CONTACT|CONTACTLESS", "CVV|ZIP"},
        {7, "CONTACT|CONTACTLESS|MSR", "EXP|CVV|ZIP"}, {8, "UNKNOWN", "UNKNOWN"}, {9, "MSR", "EXP"},
        {15, "CONTACT|CONTACTLESS|MSR", "EXP|CVV|ZIP"},
    };
    for (const auto &f : flags) {
        EXPECT_STREQ(interfaces_to_str(f.flags), f.ifaces) << f.flags;
        EXPECT_STREQ(keyed_verify_to_str(f.flags), f.keyed) << f.flags;
    }
    EXPECT_STREQ(lang_to_str(0), "EN");
    EXPECT_STREQ(lang_to_str(1), "ES");
    EXPECT_STREQ(lang_to_str(2), "FR");
    EXPECT_STREQ(lang_to_str(3), "UNKNOWN");
    EXPECT_STREQ(lang_to_name(1), "ESPANOL");
    EXPECT_STREQ(lang_to_name(-1), "UNKNOWN");
    EXPECT_EQ(lang_from_code("FR"), 2);
    EXPECT_EQ(lang_from_code("es"), 1);
    EXPECT_EQ(lang_from_code("en"), 0);
    // Turning a code into a language falls back to 0, English, for an unlisted code or a null,
    // whereas naming an unlisted language number gives "UNKNOWN".
    EXPECT_EQ(lang_from_code("de"), 0);
    EXPECT_EQ(lang_from_code(nullptr), 0);
    EXPECT_STREQ(pin_key_type_to_str(1), "DUKPT");
    EXPECT_STREQ(pin_key_type_to_str(3), "SECCODE");
    EXPECT_STREQ(pin_key_type_to_str(0), "UNKNOWN");
    EXPECT_STREQ(input_type_to_str(0), "none");
    EXPECT_STREQ(input_type_to_str(2), "invoicenum");
    // Input type names are lower case, including the fallback, unlike the other helpers here.
    EXPECT_STREQ(input_type_to_str(4), "unknown");
    EXPECT_STREQ(conn_type_to_str(16), "IPCLIENT");
    // Connection types are single bits, so 3, two bits at once, has no name.
    EXPECT_STREQ(conn_type_to_str(3), "UNKNOWN");
}

} // namespace
