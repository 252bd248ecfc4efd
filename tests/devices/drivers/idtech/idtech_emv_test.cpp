// The EMV messages of the ID TECH readers: the start, continue and complete
// bodies (against TLVs built by kdsim's reader piece), the result codes,
// and the replies read into the result keys and op parameters, for the
// Augusta and the Spectrum Pro, with the language tag and the host
// response check.
#include <cstdlib>
#include <ctime>

#include "idtech_fixture.h"

namespace idtest {
namespace {

// Op parameter ids as a reader driver might choose them.
enum : uint64_t {
    // The build functions take these ids and look the values up in op_params, while the result
    // functions also store values under them. They only have to differ from one another; the gaps
    // between them carry no meaning here.
    P_TXN = 1,
    P_ACTIVE = 2,
    P_ICC = 3,
    P_ENC = 9,
    P_FALLBACK = 10,
    P_AMOUNT = 12,
    P_IFACES = 13,
    P_HOST = 18,
    P_OFFLINE = 19,
};

Bytes tlv(const char *tag, const Bytes &value, bool masked = false, bool encrypted = false)
{
    return sim::tlv(hexb(tag), value, masked, encrypted);
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Sent as the value of DFEE1A in the start body. The body is compared byte for byte, so the order
// of the tags counts as well as the set.
const Bytes start_tags = hexb("4F50575A5F205F245F255F2D5F34849F20DFEE12DFEE23DFEF4D829A9C5F2A9F099F1A9F339F35");
// The DFEE1A value for the continue step, which differs from the start list. A change to the
// driver's list has to be made here in the same order.
const Bytes continue_tags = hexb("959B9F029F039F109F139F269F279F349F369F379F4D9F4F5F2D99");
// Two letters per language with the current one first. The start rows for the other languages show
// the rule: Spanish gives "esenfr" and French "frenes".
const Bytes en_pref = kdsim::bytes("enfres");

class IdtechEmv : public IdtechTest {
public:
    // SetUp fills all three for each test. The tables name aug and spec through member pointers,
    // so one row type can serve both readers.
    KD_t *aug = nullptr;
    KD_t *spec = nullptr;
    K_hash_dict_t *info = nullptr;
    void SetUp() override
    {
        IdtechTest::SetUp();
        // The start body carries a date and a time of day. Fixing the zone to UTC makes the
        // expected 160305 and 070809 hold whatever zone the machine is set to; tzset makes the C
        // library pick up the changed variable.
        setenv("TZ", "UTC", 1);
        tzset();
        aug = offline(KD_DEV_IDTECH_AUGUSTA);
        spec = offline(KD_DEV_IDTECH_SPECTRUM_PRO);
        // A fatal failure in SetUp keeps the test body from running, so the tests use both devices
        // without checking them again.
        ASSERT_NE(aug, nullptr);
        ASSERT_NE(spec, nullptr);
        // The dictionary handed to idtech_emv_start_result. It is made once per test and fresh()
        // does not clear it, so the rows of a table share it.
        info = K_hash_dict_create(0);
    }
    void TearDown() override
    {
        // This class's own dictionary goes first, then the base class takes down what it set up,
        // the reverse of SetUp.
        K_hash_dict_destroy(info);
        IdtechTest::TearDown();
    }

protected:
    // Puts a device back to a known state between rows. Without it, keys, parameters or log text
    // from one row would satisfy or spoil the checks of the next, above all those for "<absent>".
    // Call it before setting a row's parameters or language, since it wipes both.
    void fresh(KD_t *d)
    {
        d->result = KD_RESULT_SUCCESS;
        K_hash_dict_clear(d->result_dict);
        K_hash_multi_u64_clear(d->op_params);
        d->language = KD_LANG_EN;
        // The returned text is dropped on purpose: taking the log empties it, so later checks see
        // only what the row itself wrote.
        take_log(d);
    }
    std::string error(KD_t *d) { return result_get(d, "error"); }
};

// 2016-03-05 07:08:09 UTC.
constexpr int64_t when = 1457161689;

// Builds the start body for each row at a fixed time and compares it with a list put together by
// hand, then checks two requests that must be refused.
TEST_F(IdtechEmv, StartBodies)
{
    struct row {
        const char *name;
        KD_t *IdtechEmv::*dev;
        // Becomes the first byte of the body.
        int flag;
        uint64_t amount; // absent when 0 and not set
        uint32_t txn;
        int language;
        // The amount as 12 decimal digits, packed two to a byte: 1500 is "000000001500", sent as
        // 00 00 00 00 15 00. With no amount set the first row expects 123, so the builder has a
        // default and does not send zero.
        const char *amount_digits;
        // The expected value of tag 9C, derived from txn: reload and refund give 20, a balance
        // inquiry 30, purchase and activation 00.
        const char *txn_9c;
        Bytes pref;
    };
    const row rows[] = {
        {"Augusta, no amount", &IdtechEmv::aug, 0, 0, KD_TXN_PURCHASE, KD_LANG_EN, "000000000123", "00", en_pref},
        {"Augusta, 15.00", &IdtechEmv::aug, 0, 1500, KD_TXN_PURCHASE, KD_LANG_EN, "000000001500", "00", en_pref},
        {"reload", &IdtechEmv::aug, 0, 1, KD_TXN_RELOAD, KD_LANG_EN, "000000000001", "20", en_pref},
        {"balance inquiry", &IdtechEmv::aug, 0, 1, KD_TXN_BALANCE_INQUIRY, KD_LANG_EN, "000000000001", "30", en_pref},
        {"refund in Spanish", &IdtechEmv::aug, 0, 1, KD_TXN_REFUND, KD_LANG_ES, "000000000001", "20",
         kdsim::bytes("esenfr")},
        {"Spectrum Pro in French", &IdtechEmv::spec, 1, 999999999999ull, KD_TXN_ACTIVATION, KD_LANG_FR, "999999999999",
         "00", kdsim::bytes("frenes")},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        KD_t *d = this->*r.dev;
        fresh(d);
        // Has to come after fresh(), which sets English again. The language decides the DF10
        // value.
        d->language = static_cast<KD_language_t>(r.language);
        idtech_param_set_u64(d, P_IFACES, KD_IFACE_CONTACT | KD_IFACE_MSR);
        idtech_param_set_u64(d, P_TXN, r.txn);
        // A zero in the table means the parameter is left out altogether, which is what brings out
        // the builder's default amount.
        if (r.amount)
            idtech_param_set_u64(d, P_AMOUNT, r.amount);
        buf_ptr b;
        // This variant takes the time as an argument, so 9A and 9F21 can be predicted. The
        // refusals below use the plain variant, as they have no body to compare.
        ASSERT_TRUE(idtech_emv_start_build_at(d, b, r.flag, P_IFACES, P_AMOUNT, P_TXN, when));
        const Bytes list = cat({tlv("9F02", hexb(r.amount_digits)), tlv("9F03", hexb("000000000000")),
                                tlv("9A", hexb("160305")), tlv("9F21", hexb("070809")), tlv("DF10", r.pref),
                                tlv("DFEE1A", start_tags), tlv("9C", hexb(r.txn_9c))});
        // The flag and four FF bytes open the body on both readers.
        Bytes expected = {static_cast<uint8_t>(r.flag), 0xFF, 0xFF, 0xFF, 0xFF};
        // Only the Spectrum Pro has the length of the list in front of it, two bytes with the low
        // one first: a list of 84 bytes gives 54 00. The Augusta's list follows the header
        // directly.
        if (d == spec)
            expected.insert(expected.end(), {static_cast<uint8_t>(list.size() & 0xFF), static_cast<uint8_t>(list.size() >> 8)});
        expected.insert(expected.end(), list.begin(), list.end());
        EXPECT_EQ(b.str(), hexs(expected));
    }
    // Without the contact interface nothing is built.
    fresh(aug);
    // Contactless and magstripe are both on, so the refusal can only come from the missing contact
    // bit.
    idtech_param_set_u64(aug, P_IFACES, KD_IFACE_CONTACTLESS | KD_IFACE_MSR);
    buf_ptr b;
    EXPECT_FALSE(idtech_emv_start_build(aug, b, 0, P_IFACES, P_AMOUNT, P_TXN));
    // A refused build leaves the buffer empty, so there is no half-made body to send. The same
    // buffer is used again for the next refusal.
    EXPECT_EQ(b.str(), "");
    EXPECT_EQ(aug->result, KD_RESULT_INVALIDUSE);
    EXPECT_EQ(error(aug), "emv start called when emv support is disabled");
    // An amount past 12 digits cannot be sent.
    fresh(aug);
    idtech_param_set_u64(aug, P_IFACES, KD_IFACE_CONTACT);
    // 1000000000000 has 13 digits and is one more than 999999999999, which the French row above
    // sends successfully. The two together pin the limit from both sides.
    idtech_param_set_u64(aug, P_AMOUNT, 1000000000000ull);
    EXPECT_FALSE(idtech_emv_start_build(aug, b, 0, P_IFACES, P_AMOUNT, P_TXN));
    EXPECT_EQ(aug->result, KD_RESULT_INVALIDUSE);
    EXPECT_EQ(b.str(), "");
}

// Covers the continue body on both readers, then the complete body on the Augusta with good and
// bad host responses.
TEST_F(IdtechEmv, ContinueAndCompleteBodies)
{
    for (KD_t *d : {aug, spec}) {
        SCOPED_TRACE(d == aug ? "Augusta" : "Spectrum Pro");
        fresh(d);
        idtech_param_set_u64(d, P_AMOUNT, 2500);
        buf_ptr b;
        idtech_emv_continue_build(d, b, P_AMOUNT);
        const Bytes list = cat({tlv("9F02", hexb("000000002500")), tlv("DF10", en_pref), tlv("DFEE1A", continue_tags)});
        // The continue header is three bytes, against five for the start body, and the list
        // carries only the amount, the languages and the wanted tags.
        Bytes expected = hexb("00FFFF");
        // The length is again two bytes, low byte first. The high byte can be a plain 0 because
        // this list stays well below 256 bytes; a much longer tag list would need it computed as
        // in the start test.
        if (d == spec)
            expected.insert(expected.end(), {static_cast<uint8_t>(list.size()), 0});
        expected.insert(expected.end(), list.begin(), list.end());
        EXPECT_EQ(b.str(), hexs(expected));
    }
    struct row {
        const char *name;
        const char *host; // NULL: not set
        bool offline;
        bool ok;
        // The expected body without its closing DF10 element, which is added at the comparison.
        // The first byte is 01 when the host answered and 00 when the offline flag is set.
        const char *body;
    };
    const std::string df10 = hexs(tlv("DF10", en_pref));
    // The good rows show that lower-case hex is accepted and that a missing host response is
    // allowed, leaving just the flag byte and DF10. The bad rows fail for different reasons: nine
    // hex digits, a character that is not hex, and 8A05, which promises five bytes where one
    // follows.
    const row rows[] = {
        {"approved by the host", "8A023030", false, true, "018A023030"},
        {"host not reached", "8a025a33", true, true, "008A025A33"},
        {"with an issuer script", "8A0230307109860700112233445566", false, true, "018A0230307109860700112233445566"},
        {"nothing from the host", nullptr, true, true, "00"},
        {"odd hex", "8A0230303", false, false, nullptr},
        {"not hex", "8A02ZZ30", false, false, nullptr},
        {"a TLV cut short", "8A0530", false, false, nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        fresh(aug);
        if (r.host)
            idtech_param_set_str(aug, P_HOST, r.host);
        idtech_param_set_flag(aug, P_OFFLINE, r.offline);
        buf_ptr b;
        EXPECT_EQ(idtech_emv_complete_build(aug, b, P_HOST, P_OFFLINE), r.ok);
        if (r.ok) {
            EXPECT_EQ(b.str(), std::string(r.body) + df10);
            EXPECT_EQ(aug->result, KD_RESULT_SUCCESS);
        } else {
            // The host response is checked before anything is kept: even the flag byte and DF10
            // are absent after a refusal.
            EXPECT_EQ(b.str(), "");
            EXPECT_EQ(aug->result, KD_RESULT_INVALIDUSE);
            EXPECT_EQ(error(aug), "emv complete - host response is not valid TLV data");
        }
    }
}

// Needs no device, so it uses plain TEST. It has a suite name of its own because GoogleTest does
// not allow TEST and TEST_F to share one.
TEST(IdtechEmvCodes, ResultCodesAndNames)
{
    struct row {
        const char *reply;
        // Chooses where the code is read from: the first two bytes of the reply when false, the
        // DFEE25 element when true.
        bool spectrum;
        bool found;
        uint16_t code;
        // Two bits of the high byte are reported apart from the code. 0x8301 comes back as 0x8001
        // with both set, and 0x8100 as 0x8000 with only f0 set, so 0x0100 feeds f0 and 0x0200
        // feeds f1.
        int f0, f1;
        const char *name;
        // Zero means not checked. "8301AA" leaves 1 since the two code bytes are consumed, and
        // "00" also leaves 1 since a reply too short for a code is not consumed.
        size_t left; // bytes the parser holds afterwards
    };
    // An encrypted element whose value contains the bytes DFEE25 02 AABB. A plain byte search
    // would report 0xAABB, while walking the elements steps over it and finds the real 0002 added
    // in behind.
    const std::string hidden = hexs(tlv("DFEF4D", hexb("11DFEE2502AABB22"), false, true));
    // Read as TLV, 07 11 announces 17 bytes but only 7 follow, so the walk fails. The search then
    // finds DFEE25 02 0004 and yields code 4.
    const std::string fallback = std::string("0711") + "DFEE250200049A";
    // The rows keep bare pointers into these strings, so the strings must be declared before the
    // table and outlive it.
    const std::string behind = hidden + "DFEE25020002";
    const row rows[] = {
        {"8100", false, true, 0x8000, 1, 0, "<UNKNOWN>", 0},
        {"8301AA", false, true, 0x8001, 1, 1, "NO CARDHOLDER CONFIRMATION", 1},
        {"0010", false, true, 0x0010, 0, 0, "SUCCESSFUL EMV START (GO TO AUTH)", 0},
        {"00", false, false, 0, 0, 0, nullptr, 1},
        {"9A03160305DFEE2502000457A1021234", true, true, 0x0004, 0, 0, "GO ONLINE", 16},
        // The result element's bytes inside another element's value are
        // not the result.
        {behind.c_str(), true, true, 0x0002, 0, 0, "APPROVED", 0},
        {"9A03160305", true, false, 0, 0, 0, nullptr, 5},
        // A reply that does not read as TLV is searched for the element.
        {fallback.c_str(), true, true, 0x0004, 0, 0, "GO ONLINE", 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.reply);
        const Bytes reply = hexb(r.reply);
        parser_ptr p(reply);
        // Start values that no row expects, so an output the function failed to write would show
        // up as a mismatch.
        uint16_t code = 0xFFFF;
        int f0 = -1, f1 = -1;
        EXPECT_EQ(idtech_emv_result_code(p, r.spectrum, &code, &f0, &f1), r.found);
        if (r.found) {
            EXPECT_EQ(code, r.code);
            EXPECT_EQ(f0, r.f0);
            EXPECT_EQ(f1, r.f1);
            EXPECT_STREQ(idtech_emv_result_name(code), r.name);
        }
        if (r.left) {
            // For the Spectrum Pro the parser must stand where it stood before the call, with the
            // whole reply still ahead, so that the elements can be read again for the ICC data.
            EXPECT_EQ(K_parser_remaining(p), r.spectrum ? reply.size() : r.left);
        }
    }
    EXPECT_STREQ(idtech_emv_result_name(0x6008), "PIN BYPASSSED BEFORE");
    // A code without a name still gives a printable string and not a null pointer, so it can go
    // straight into an error message.
    EXPECT_STREQ(idtech_emv_result_name(0x0009), "<UNKNOWN>");
    struct txn {
        uint32_t type;
        const char *c9;
    };
    // Uses bare numbers to cover types 0 to 9 without a gap. 42 stands for a type outside that
    // range and falls back to "00", the purchase value.
    for (const txn &t : {txn{0, "00"}, txn{1, "00"}, txn{2, "20"}, txn{3, "00"}, txn{4, "30"}, txn{5, "00"}, txn{6, "20"},
                         txn{7, "20"}, txn{8, "20"}, txn{9, "20"}, txn{42, "00"}})
        EXPECT_STREQ(idtech_txn_type_9c(t.type), t.c9) << t.type;
}

// A change is made only for a supported code that differs from the current language. Then the
// language, the result key and the log line all follow.
TEST_F(IdtechEmv, Language)
{
    struct row {
        int from;
        const char *text;
        int to;
        const char *key; // "language" afterwards, NULL: absent
        const char *log;
    };
    // Case does not matter, as "fr" and "ES" both work. "en" while already English and an empty
    // text do nothing. "enfr" is refused as a whole, although it begins with a supported code.
    const row rows[] = {
        {KD_LANG_EN, "fr", KD_LANG_FR, "FR", "Changing language from \"EN\" to \"FR\" due to card or user request."},
        {KD_LANG_FR, "ES", KD_LANG_ES, "ES", "Changing language from \"FR\" to \"ES\" due to card or user request."},
        {KD_LANG_EN, "en", KD_LANG_EN, nullptr, nullptr},
        {KD_LANG_EN, "de", KD_LANG_EN, nullptr,
         "Requested language \"de\" is unsupported, keeping current language setting \"EN\"."},
        {KD_LANG_ES, "enfr", KD_LANG_ES, nullptr, "Requested language \"enfr\" is unsupported"},
        {KD_LANG_EN, "", KD_LANG_EN, nullptr, nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        fresh(aug);
        aug->language = static_cast<KD_language_t>(r.from);
        idtech_change_language(aug, r.text);
        EXPECT_EQ(aug->language, r.to);
        EXPECT_EQ(result_get(aug, "language"), r.key ? r.key : "<absent>");
        // A null log means the row makes no claim about the log, not that the log must be empty.
        if (r.log) {
            EXPECT_TRUE(has(take_log(aug), r.log));
        }
    }
    buf_ptr b;
    // An id with no language list adds no element at all, not even an empty DF10.
    idtech_language_tag(b, 9);
    EXPECT_EQ(b.str(), "");
}

// Feeds both readers a reply with code 0010 and checks how its elements are split between the
// track data, the key id, the ICC list and the language.
TEST_F(IdtechEmv, StartGoesToAuth)
{
    const Bytes ksn = hexb("FFFF9876543210E00001");
    const Bytes masked = kdsim::bytes(";4111********1111=2512?");
    const Bytes cipher = hexb("00112233445566778899AABBCCDDEEFF0011223344556677");
    // The reply's elements: the ICC list takes the plain ones in order.
    const Bytes aid = tlv("4F", hexb("A0000000031010"));
    const Bytes lang = tlv("5F2D", kdsim::bytes("fr"));
    const Bytes caps = tlv("9F33", hexb("E0F8C8"));
    const Bytes ksn_tlv = tlv("DFEE12", ksn);
    // Mixes elements that must reach the ICC list with ones that must not: the code, the masked 57
    // and 5A, the encrypted data, DFEE26 and the empty DFEE23.
    const Bytes tlvs = cat({tlv("DFEE25", hexb("0010")), aid, tlv("57", masked, true), lang, ksn_tlv,
                            tlv("DFEF4D", cipher, false, true), tlv("DFEE26", hexb("00")), tlv("DFEE23", {}), caps,
                            tlv("5A", kdsim::bytes("4111"), true)});
    // What remains, in reply order. The language and the KSN are used on their own and still stay
    // in the list.
    const std::string icc = hexs(cat({aid, lang, ksn_tlv, caps}));
    for (KD_t *d : {aug, spec}) {
        SCOPED_TRACE(d == aug ? "Augusta" : "Spectrum Pro");
        fresh(d);
        // The Augusta puts the code and one more byte ahead of the elements; on the Spectrum Pro
        // the same facts come as DFEE25 and DFEE26. In the failure table a 02 in either place is
        // refused as AES mode.
        const Bytes reply = d == aug ? cat({hexb("0010 00"), tlvs}) : tlvs;
        parser_ptr p(reply);
        // The last argument is the interface mask itself, whereas the build function takes the id
        // of the parameter holding it.
        EXPECT_EQ(idtech_emv_start_result(d, p, info, P_ENC, P_FALLBACK, P_ICC, KD_IFACE_CONTACT), IDTECH_START_GO_AUTH)
            << error(d);
        EXPECT_EQ(d->result, KD_RESULT_SUCCESS);
        EXPECT_EQ(result_get(d, "e_trackdata"), hexs(masked) + "|" + hexs(cipher));
        EXPECT_EQ(result_get(d, "e_id"), "CardShield|" + hexs(ksn));
        EXPECT_EQ(result_get(d, "icc"), icc);
        EXPECT_EQ(result_get(d, "needcontinue"), "yes");
        EXPECT_EQ(result_get(d, "language"), "FR");
        EXPECT_EQ(d->language, KD_LANG_FR);
        // The same list is kept as an op parameter as well, because the continue step puts it in
        // front of the elements from its own reply.
        EXPECT_STREQ(idtech_param_str(d, P_ICC), icc.c_str());
        // Card data and the KSN never reach the log.
        const std::string log = take_log(d);
        EXPECT_TRUE(has(log, "Successful EMV start - proceeding to AUTH"));
        EXPECT_FALSE(has(log, hexs(cipher))) << log;
        EXPECT_FALSE(has(log, hexs(masked))) << log;
        EXPECT_FALSE(has(log, hexs(ksn))) << log;
    }
    // Only a masked track 2 and the encrypted data: the ICC list is empty.
    fresh(aug);
    parser_ptr p(cat({hexb("0010 00"), tlv("57", masked, true), tlv("DFEF4D", cipher, false, true)}));
    EXPECT_EQ(idtech_emv_start_result(aug, p, info, P_ENC, P_FALLBACK, P_ICC, KD_IFACE_CONTACT), IDTECH_START_GO_AUTH);
    // With nothing left for the list the key is still set, to "yes", so its presence alone marks a
    // chip transaction.
    EXPECT_EQ(result_get(aug, "icc"), "yes");
    EXPECT_EQ(result_get(aug, "e_trackdata"), hexs(masked) + "|" + hexs(cipher));
    // A track 2 that comes encrypted is not the masked one: the masked one
    // after it is taken.
    fresh(aug);
    // The encrypted data stands before the masked track here, yet the result is still masked first
    // and cipher second: the order in the reply does not matter.
    parser_ptr e(cat({hexb("0010 00"), tlv("57", hexb("A1B2C3D4"), true, true), tlv("DFEF4D", cipher, false, true),
                      tlv("57", masked, true)}));
    EXPECT_EQ(idtech_emv_start_result(aug, e, info, P_ENC, P_FALLBACK, P_ICC, KD_IFACE_CONTACT), IDTECH_START_GO_AUTH);
    EXPECT_EQ(result_get(aug, "e_trackdata"), hexs(masked) + "|" + hexs(cipher));
    EXPECT_EQ(result_get(aug, "icc"), "yes");
    // Encrypted data alone.
    fresh(aug);
    parser_ptr q(cat({hexb("0010 00"), tlv("DFEF4D", cipher, false, true), aid}));
    EXPECT_EQ(idtech_emv_start_result(aug, q, info, P_ENC, P_FALLBACK, P_ICC, KD_IFACE_CONTACT), IDTECH_START_GO_AUTH);
    // With no masked track there is no "|" either; the value is the cipher text alone.
    EXPECT_EQ(result_get(aug, "e_trackdata"), hexs(cipher));
    EXPECT_EQ(result_get(aug, "icc"), hexs(aid));
}

// Each row must end in IDTECH_START_FAILED with its own result code and message, and without the
// "needcontinue" key.
TEST_F(IdtechEmv, StartFailures)
{
    const Bytes cipher = hexb("0011223344556677");
    struct row {
        const char *name;
        KD_t *IdtechEmv::*dev;
        Bytes reply;
        uint32_t ifaces;
        KD_result_t result;
        const char *error;
    };
    // Besides refused codes there are replies with a good code and bad contents: 9F02 06 promises
    // six bytes and has three, and 0010 without DFEF4D has no track data. In the last row 0007
    // fails only because the mask lacks KD_IFACE_MSR; the magstripe test accepts that code with
    // it.
    const row rows[] = {
        {"no result code", &IdtechEmv::aug, hexb("00"), KD_IFACE_CONTACT, KD_RESULT_DEVICE_ERROR,
         "emv start response is missing the response code"},
        {"no encrypted track data", &IdtechEmv::aug, cat({hexb("0010 00"), tlv("4F", hexb("A0000000031010"))}),
         KD_IFACE_CONTACT, KD_RESULT_FAILURE_ICC, "Encrypted track data (tag DFEF4D) was missing."},
        {"AES mode (Augusta)", &IdtechEmv::aug, cat({hexb("0010 02"), tlv("DFEF4D", cipher)}), KD_IFACE_CONTACT,
         KD_RESULT_FUNCNOTSUPPORTED, "emv start icc failed: AES mode not supported"},
        {"AES mode (Spectrum Pro)", &IdtechEmv::spec,
         cat({tlv("DFEE25", hexb("0010")), tlv("DFEE26", hexb("02")), tlv("DFEF4D", cipher)}), KD_IFACE_CONTACT,
         KD_RESULT_FUNCNOTSUPPORTED, "emv start icc failed: AES mode not supported"},
        {"an element cut short", &IdtechEmv::aug, cat({hexb("0010 00"), hexb("9F0206000000")}), KD_IFACE_CONTACT,
         KD_RESULT_GENERICFAIL, "emv start icc failed: couldn't read TLV tag"},
        {"timeout", &IdtechEmv::aug, hexb("0008"), KD_IFACE_CONTACT, KD_RESULT_TIMEOUT, "emv start - timeout"},
        {"bad swipe", &IdtechEmv::aug, hexb("3007"), KD_IFACE_CONTACT, KD_RESULT_BADREAD, "emv start - bad swipe read"},
        {"no matching AID", &IdtechEmv::aug, hexb("5005"), KD_IFACE_CONTACT, KD_RESULT_UNSUPPORTEDCARD,
         "emv start - unsupported card (no matching AID)"},
        {"card removed", &IdtechEmv::spec, tlv("DFEE25", hexb("5025")), KD_IFACE_CONTACT, KD_RESULT_CARDREMOVED,
         "emv start - card removed prematurely"},
        {"other code", &IdtechEmv::aug, hexb("5001"), KD_IFACE_CONTACT, KD_RESULT_GENERICFAIL,
         "emv start - unexpected error code 0x5001: EMV PARSING TAGS FAILED"},
        {"fallback swipe not allowed", &IdtechEmv::aug, hexb("0007"), KD_IFACE_CONTACT, KD_RESULT_BADREAD,
         "Cancelling swipe because it exceeds the max number of allowed swipes"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        KD_t *d = this->*r.dev;
        fresh(d);
        parser_ptr p(r.reply);
        EXPECT_EQ(idtech_emv_start_result(d, p, info, P_ENC, P_FALLBACK, P_ICC, r.ifaces), IDTECH_START_FAILED);
        EXPECT_EQ(d->result, r.result);
        EXPECT_EQ(error(d), r.error);
        EXPECT_EQ(result_get(d, "needcontinue"), "<absent>");
    }
}

// Covers codes 0007 and 0011, where the start reply carries a swipe in place of chip data. The
// Augusta sends the card data directly after its header, the Spectrum Pro sends it framed inside
// DFEE23.
TEST_F(IdtechEmv, StartReadByMagstripe)
{
    sim::Swipe s;
    s.tracks[0].text = "%B4111********1111^CARDHOLDER/VISA^2512?";
    s.tracks[1].text = ";4111********1111=2512?";
    s.ksn = hexb("FFFF9876543210E00001");
    // Stays set for every row, including the non-EMV one that expects no "emv_fallback". That key
    // therefore follows the reply code and not the card data.
    s.fallback = true;
    const Bytes card = sim::card_data(s, true);
    // The track texts are joined as they are, then the two ciphers follow in hex. In the chip case
    // the masked track is in hex too.
    const std::string trackdata = s.tracks[0].text + s.tracks[1].text + "|" + hexs(sim::cipher_of(s, 0)) + "|" +
                                  hexs(sim::cipher_of(s, 1));
    // A copy of the same swipe without its KSN, so that row differs from a good one in nothing
    // else.
    sim::Swipe no_ksn = s;
    no_ksn.ksn.clear();
    sim::FrameFaults bad_lrc;
    bad_lrc.bad_lrc = true;
    struct row {
        const char *name;
        KD_t *IdtechEmv::*dev;
        Bytes reply;
        int rc;
        KD_result_t result;
        const char *error;   // on failure
        const char *fallback; // "emv_fallback" on success
    };
    // In the Augusta rows the byte after the code must be 06; 15 there counts as a missing ACK.
    // The extra 05 in the unsupported row lands where the card data begins and is read as its
    // type. DFEE23 05 AA promises five bytes and has one.
    const row rows[] = {
        {"Augusta fallback", &IdtechEmv::aug, cat({hexb("0007 06 00"), card}), IDTECH_START_MAGSTRIPE,
         KD_RESULT_SUCCESS, nullptr, "chipmalfunction"},
        {"Augusta non-EMV card", &IdtechEmv::aug, cat({hexb("0011 06 00"), card}), IDTECH_START_MAGSTRIPE,
         KD_RESULT_SUCCESS, nullptr, "<absent>"},
        {"Spectrum Pro fallback", &IdtechEmv::spec,
         cat({tlv("DFEE25", hexb("0007")), tlv("DFEE23", sim::frame(card))}), IDTECH_START_MAGSTRIPE,
         KD_RESULT_SUCCESS, nullptr, "chipmalfunction"},
        {"Augusta: no ACK", &IdtechEmv::aug, cat({hexb("0007 15 00"), card}), IDTECH_START_FAILED,
         KD_RESULT_DEVICE_ERROR, "emv start magswipe response missing ACK", nullptr},
        {"Augusta: too short", &IdtechEmv::aug, hexb("0007 06"), IDTECH_START_FAILED, KD_RESULT_DEVICE_ERROR,
         "emv start magswipe response incorrectly formatted", nullptr},
        {"unsupported card data type", &IdtechEmv::aug, cat({hexb("0011 06 00 05"), card}), IDTECH_START_FAILED,
         KD_RESULT_UNSUPPORTEDCARD, "emv start magswipe failed: card data type unsupported (0x05)", nullptr},
        {"card data without its KSN", &IdtechEmv::aug, cat({hexb("0011 06 00"), sim::card_data(no_ksn, true)}),
         IDTECH_START_FAILED, KD_RESULT_DEVICE_ERROR,
         "emv start parse magswipe data failed: DUKPT KSN missing from card data", nullptr},
        {"Spectrum Pro: no swipe data", &IdtechEmv::spec, tlv("DFEE25", hexb("0011")), IDTECH_START_FAILED,
         KD_RESULT_BADREAD, "emv start magstripe failed: swipe data not found", nullptr},
        {"Spectrum Pro: swipe data corrupted", &IdtechEmv::spec,
         cat({tlv("DFEE25", hexb("0011")), tlv("DFEE23", sim::frame(card, bad_lrc))}), IDTECH_START_FAILED,
         KD_RESULT_BADREAD, "emv start magstripe failed: swipe data corrupted", nullptr},
        {"Spectrum Pro: elements cut short", &IdtechEmv::spec, cat({tlv("DFEE25", hexb("0011")), hexb("DFEE2305AA")}),
         IDTECH_START_FAILED, KD_RESULT_GENERICFAIL, "emv start magswipe failed: couldn't read TLV tag", nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        KD_t *d = this->*r.dev;
        fresh(d);
        parser_ptr p(r.reply);
        EXPECT_EQ(idtech_emv_start_result(d, p, info, P_ENC, P_FALLBACK, P_ICC, KD_IFACE_CONTACT | KD_IFACE_MSR), r.rc);
        EXPECT_EQ(d->result, r.result) << error(d);
        if (r.rc == IDTECH_START_MAGSTRIPE) {
            EXPECT_EQ(result_get(d, "e_trackdata"), trackdata);
            EXPECT_EQ(result_get(d, "emv_fallback"), r.fallback);
            EXPECT_STREQ(idtech_param_str(d, P_ENC), "CardShield");
            // Set for every accepted swipe, the non-EMV card included, so it does not mean the
            // same as the "emv_fallback" result key.
            EXPECT_TRUE(idtech_param_flag(d, P_FALLBACK));
            EXPECT_TRUE(has(take_log(d), "Successful mag swipe"));
        } else {
            EXPECT_EQ(error(d), r.error);
            // No part of the track data may be left behind when the reply is refused.
            EXPECT_EQ(result_get(d, "e_trackdata"), "<absent>");
        }
    }
}

// Starts each row as if a start had succeeded, with the active flag and the saved ICC list in
// place, and runs the same codes on both readers.
TEST_F(IdtechEmv, ContinueResults)
{
    const Bytes saved = tlv("9F33", hexb("E0F8C8"));
    const Bytes crypt = tlv("9F26", hexb("0102030405060708"));
    const Bytes cid = tlv("9F27", hexb("80"));
    // The empty 99, the DFEE25 and the masked 5A must be dropped from the ICC data. The DFEE25
    // holds 0004 in all rows, so on the Spectrum Pro a reply has two of them and the expected
    // results follow the first.
    const Bytes reply_tlvs = cat({crypt, tlv("99", {}), tlv("DFEE25", hexb("0004")), tlv("5A", hexb("4111"), true),
                                  tlv("5F2D", kdsim::bytes("es")), cid});
    // The list saved at the start comes first, then the new elements in reply order.
    const std::string icc = hexs(cat({saved, crypt, tlv("5F2D", kdsim::bytes("es")), cid}));
    struct row {
        const char *name;
        uint16_t code;
        bool ok;
        KD_result_t result;
        const char *error;
        // The transaction ends here on an offline approval and on a bad PIN. The other failures
        // leave the flag set, as does going online.
        bool active_after;
    };
    const row rows[] = {
        {"go online", 0x0004, true, KD_RESULT_SUCCESS, nullptr, true},
        {"approved offline", 0x0000, true, KD_RESULT_SUCCESS, nullptr, false},
        {"declined by the card", 0x0001, false, KD_RESULT_CARDDECLINE, "emv continue - declined by card", true},
        {"declined", 0x0003, false, KD_RESULT_DECLINE, "emv continue - declined", true},
        {"timeout", 0x0008, false, KD_RESULT_TIMEOUT, "emv continue - timeout", true},
        {"bad PIN", 0x1001, false, KD_RESULT_BADPIN, "emv continue - bad or canceled PIN", false},
        {"card removed", 0x5025, false, KD_RESULT_CARDREMOVED, "emv continue - card removed prematurely", true},
        {"other", 0x6007, false, KD_RESULT_GENERICFAIL, "emv continue - unexpected error code 0x6007: NO MORE CVM", true},
    };
    for (KD_t *d : {aug, spec}) {
        for (const row &r : rows) {
            SCOPED_TRACE(std::string(d == aug ? "Augusta: " : "Spectrum Pro: ") + r.name);
            fresh(d);
            idtech_param_set_flag(d, P_ACTIVE, true);
            idtech_param_set_str(d, P_ICC, hexs(saved));
            // High byte first: 0x5025 becomes 50 25.
            const Bytes code = {static_cast<uint8_t>(r.code >> 8), static_cast<uint8_t>(r.code)};
            const Bytes reply = d == aug ? cat({code, hexb("00"), reply_tlvs})
                                         : cat({tlv("DFEE25", code), reply_tlvs});
            parser_ptr p(reply);
            EXPECT_EQ(idtech_emv_continue_result(d, p, P_ICC, P_ACTIVE), r.ok);
            EXPECT_EQ(d->result, r.result);
            EXPECT_EQ(idtech_param_flag(d, P_ACTIVE), r.active_after);
            if (r.ok) {
                // The Spectrum Pro's result element is no ICC data either.
                EXPECT_EQ(result_get(d, "icc"), icc);
                EXPECT_EQ(d->language, KD_LANG_ES);
                // Only 0004 asks the caller to go to the host and then complete. An offline
                // approval is final, so neither key is set.
                EXPECT_EQ(result_get(d, "needcomplete"), r.code == 0x0004 ? "yes" : "<absent>");
                EXPECT_EQ(result_get(d, "goonline"), r.code == 0x0004 ? "yes" : "<absent>");
            } else {
                EXPECT_EQ(error(d), r.error);
                EXPECT_EQ(result_get(d, "needcomplete"), "<absent>");
            }
        }
    }
    fresh(aug);
    // The code says go online, but 9F26 promises eight bytes and has two. The unreadable element
    // turns the whole step into a failure.
    parser_ptr p(hexb("0004 00 9F2608AABB"));
    EXPECT_FALSE(idtech_emv_continue_result(aug, p, P_ICC, P_ACTIVE));
    EXPECT_EQ(error(aug), "emv continue - icc failed: couldn't read TLV tag");
    fresh(aug);
    parser_ptr q(hexb("00"));
    EXPECT_FALSE(idtech_emv_continue_result(aug, q, P_ICC, P_ACTIVE));
    EXPECT_EQ(error(aug), "emv continue response is missing the response code");
}

// The last step: here a code is either a final decision or an error that leaves the transaction
// open.
TEST_F(IdtechEmv, CompleteResults)
{
    const Bytes tc = cat({tlv("9F27", hexb("40")), tlv("9F26", hexb("1112131415161718")), tlv("DFEE26", hexb("00"))});
    // DFEE26 is left out, and nothing from the earlier steps is expected in front.
    const std::string icc = hexs(cat({tlv("9F27", hexb("40")), tlv("9F26", hexb("1112131415161718"))}));
    struct row {
        const char *name;
        uint16_t code;
        bool ok;
        KD_result_t result;
        const char *error;
        // True when the reply's elements must reach "icc". A declined transaction delivers them
        // just as an approved one does; a timeout or a removed card does not.
        bool merged;
        // Cleared exactly in the rows where a decision was reached, approved or declined.
        bool active_after;
    };
    // Code 0001 gives KD_RESULT_DECLINE here but KD_RESULT_CARDDECLINE in the continue step. The
    // message for 0x0005 prints it as 0x05, so the code is not padded to four digits.
    const row rows[] = {
        {"approved", 0x0002, true, KD_RESULT_SUCCESS, nullptr, true, false},
        {"approved offline", 0x0000, true, KD_RESULT_SUCCESS, nullptr, true, false},
        {"declined", 0x0003, false, KD_RESULT_DECLINE, "emv complete - transaction declined", true, false},
        {"declined offline", 0x0001, false, KD_RESULT_DECLINE, "emv complete - transaction declined", true, false},
        {"timeout", 0x0008, false, KD_RESULT_TIMEOUT, "emv complete - timeout", false, true},
        {"card removed", 0x5025, false, KD_RESULT_CARDREMOVED, "emv complete - card removed prematurely", false, true},
        {"other", 0x0005, false, KD_RESULT_GENERICFAIL, "emv complete - unexpected error code 0x05: CALL YOUR BANK", false,
         true},
    };
    for (KD_t *d : {aug, spec}) {
        for (const row &r : rows) {
            SCOPED_TRACE(std::string(d == aug ? "Augusta: " : "Spectrum Pro: ") + r.name);
            fresh(d);
            idtech_param_set_flag(d, P_ACTIVE, true);
            const Bytes code = {static_cast<uint8_t>(r.code >> 8), static_cast<uint8_t>(r.code)};
            const Bytes reply = d == aug ? cat({code, hexb("00"), tc}) : cat({tlv("DFEE25", code), tc});
            parser_ptr p(reply);
            EXPECT_EQ(idtech_emv_complete_result(d, p, P_ACTIVE), r.ok);
            EXPECT_EQ(d->result, r.result);
            EXPECT_EQ(error(d), r.error ? r.error : "<absent>");
            EXPECT_EQ(result_get(d, "icc"), r.merged ? icc : "<absent>");
            EXPECT_EQ(idtech_param_flag(d, P_ACTIVE), r.active_after);
        }
    }
    fresh(aug);
    // A bare code with neither the third byte nor any elements is still a valid approval, unlike
    // at the start, where missing track data is an error.
    parser_ptr p(hexb("0002"));
    EXPECT_TRUE(idtech_emv_complete_result(aug, p, P_ACTIVE));
    EXPECT_TRUE(has(take_log(aug), "TXN RESULT: APPROVED"));
}

} // namespace
} // namespace idtest
