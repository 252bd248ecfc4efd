// Card data, TLV and display texts of the ID TECH layer: enhanced MSR card
// data built by kdsim's reader (written apart from the parser) in every
// encryption and with every optional field, cut short anywhere; the
// reader's TLV both ways, with openssl reading what the writer wrote; the
// display codes, LCD commands and display lines.
#include <random>

#include "idtech_fixture.h"

namespace idtest {
namespace {

// Fixture for parsing card data. It adds to the base fixture's device a dictionary of stored
// settings, which the parser takes as its second argument and in which the device swap test puts
// the expected serial number.
class IdtechCard : public IdtechOffline {
protected:
    K_hash_dict_t *info = nullptr;
    void SetUp() override
    {
        // The base set-up runs first and tear-down goes the other way round, so the dictionary
        // lives strictly inside the lifetime of the base fixture.
        IdtechOffline::SetUp();
        info = K_hash_dict_create(0);
    }
    void TearDown() override
    {
        K_hash_dict_destroy(info);
        IdtechOffline::TearDown();
    }
    // One parse call flattened into plain values, so a test can compare them after the parser
    // object and the result dictionary have moved on. A result key that was not set shows up as
    // the text "<absent>".
    struct parsed {
        KD_result_t rc;
        std::string msg;
        idtech_msr_info_t info;
        std::string trackdata, id;
        size_t left;
    };
    // Runs the parser over one complete card message. The settings in info are deliberately not
    // cleared here: a test fills them before the call and clears them itself.
    parsed parse(const Bytes &card)
    {
        // Without this, track data left by an earlier card would still be in the dictionary, and
        // the checks that a failed read hands out nothing would fail or mean nothing.
        K_hash_dict_clear(dev->result_dict);
        parser_ptr p(card);
        parsed out{};
        const char *msg = nullptr;
        out.rc = idtech_msr_parse(dev, info, p, &msg, &out.info);
        // The message pointer starts as null and may stay so on success; a std::string must not be
        // built from null, so that becomes an empty text.
        out.msg = msg ? msg : "";
        out.trackdata = result_get(dev, "e_trackdata");
        out.id = result_get(dev, "e_id");
        // Bytes the parser did not consume. Successful reads are expected to leave 0, which shows
        // that the lengths of all the optional fields were added up correctly.
        out.left = K_parser_remaining(p);
        return out;
    }
};

// The two sizes matter: a KSN is 10 bytes and a TransArmor KeyID 11, and both travel in the same
// field of the card data.
const Bytes ksn10 = hexb("FFFF9876543210E00001");
const Bytes keyid11 = hexb("0102030405060708090A0B");

// A swipe with masked text on tracks 1 and 2 and nothing on track 3, the starting point that most
// rows then alter. It comes with a key identifier for every encryption, so rows for types that
// must not carry one clear it first.
sim::Swipe two_tracks(sim::Encryption enc = sim::Encryption::cardshield)
{
    sim::Swipe s;
    s.encryption = enc;
    s.tracks[0].text = "%B4111********1111^CARDHOLDER/VISA^2512?";
    s.tracks[1].text = ";4111********1111=2512?";
    s.ksn = enc == sim::Encryption::transarmor ? keyid11 : ksn10;
    return s;
}

// The e_trackdata value expected when tracks 1 and 2 are both usable: the two masked texts joined
// without a separator, then a bar and the hex of each cipher, as in "T1T2|E1|E2". Track 3 has no
// place in it, so rows that add a third track expect the same value.
std::string trackdata_of(const sim::Swipe &s)
{
    return s.tracks[0].text + s.tracks[1].text + "|" + hexs(sim::cipher_of(s, 0)) + "|" + hexs(sim::cipher_of(s, 1));
}

TEST_F(IdtechCard, SwipesInEveryForm)
{
    // One swipe with its expected outcome. For a success msg is ignored and the parser's message
    // must be empty; for a failure trackdata and id are ignored and both results must be absent.
    struct row {
        const char *name;
        sim::Swipe swipe;
        KD_result_t rc;
        const char *msg;       // failure text
        std::string trackdata; // on success
        std::string id;        // "<absent>" when none
    };
    // Each row stores its own copy of the swipe, so the blocks below can go on changing s after
    // pushing it and build the next case from the last one.
    std::vector<row> rows;
    {
        sim::Swipe s = two_tracks();
        s.serial = "SN00000001";
        rows.push_back({"CardShield, both tracks, serial", s, KD_RESULT_SUCCESS, "", trackdata_of(s),
                        "CardShield|" + hexs(ksn10)});
    }
    {
        sim::Swipe s = two_tracks(sim::Encryption::aes);
        // For AES and Voltage the KSN decides the outcome: without one the card is accepted and
        // gets no e_id, with one it is refused as unsupported. CardShield is the reverse, since a
        // missing KSN is an error there.
        s.ksn.clear();
        rows.push_back({"AES without KSN", s, KD_RESULT_SUCCESS, "", trackdata_of(s), "<absent>"});
        s.ksn = ksn10;
        rows.push_back({"AES with a KSN", s, KD_RESULT_DEVICE_UNSUPPORTED, "Unsupported encryption type", "", ""});
    }
    {
        sim::Swipe s = two_tracks(sim::Encryption::transarmor);
        rows.push_back({"TransArmor with its KeyID", s, KD_RESULT_SUCCESS, "", trackdata_of(s),
                        "TransArmor|" + hexs(keyid11)});
        // The same swipe minus its KeyID is a device error and not merely a success without e_id,
        // because TransArmor data needs the identifier.
        s.ksn.clear();
        rows.push_back({"TransArmor without KeyID", s, KD_RESULT_DEVICE_ERROR, "TransArmor KeyID missing from card data",
                        "", ""});
    }
    {
        sim::Swipe s = two_tracks(sim::Encryption::voltage);
        s.ksn.clear();
        // Voltage carries no encrypted bytes: the text, then the bars.
        rows.push_back({"Voltage without KSN", s, KD_RESULT_SUCCESS, "", s.tracks[0].text + s.tracks[1].text + "||",
                        "<absent>"});
        s.ksn = ksn10;
        rows.push_back({"Voltage with a KSN", s, KD_RESULT_DEVICE_UNSUPPORTED, "Unsupported encryption type", "", ""});
    }
    {
        sim::Swipe s = two_tracks();
        s.ksn.clear();
        rows.push_back({"CardShield without KSN", s, KD_RESULT_DEVICE_ERROR, "DUKPT KSN missing from card data", "", ""});
    }
    {
        sim::Swipe s = two_tracks();
        // A track counts when it has both masked and encrypted data. Track 1 now has masked text
        // alone, so its text disappears as well and the result has a single bar: "T2|E2".
        s.tracks[0].encrypted = false;
        rows.push_back({"track 1 masked only: left out", s, KD_RESULT_SUCCESS, "",
                        s.tracks[1].text + "|" + hexs(sim::cipher_of(s, 1)), "CardShield|" + hexs(ksn10)});
    }
    {
        sim::Swipe s = two_tracks();
        s.tracks[2].text = ";0123456789012345678901234567890123456789?";
        // Hashes and track 3 lie between fields the parser needs, so they must be stepped over by
        // their exact size. A wrong size would shift the serial number and KSN, and the id check
        // would show it.
        s.tracks[0].hashed = s.tracks[1].hashed = s.tracks[2].hashed = true;
        rows.push_back({"track 3 and hashes skipped", s, KD_RESULT_SUCCESS, "", trackdata_of(s),
                        "CardShield|" + hexs(ksn10)});
        // The same card with hashes of 32 bytes each. The parser has to take the hash size from
        // the card data, or everything after the hashes is read from the wrong place.
        s.hash32 = true;
        rows.push_back({"32-byte hashes", s, KD_RESULT_SUCCESS, "", trackdata_of(s), "CardShield|" + hexs(ksn10)});
    }
    {
        sim::Swipe s;
        // Track 3 is complete, yet the card is refused: it does not count towards the one track
        // with both forms that a read needs.
        s.tracks[2].text = ";0123456789?";
        s.ksn = ksn10;
        rows.push_back({"only track 3 has both", s, KD_RESULT_UNSUPPORTEDCARD,
                        "masked+encrypted track data missing (need at least one track with both)", "", ""});
    }
    {
        sim::Swipe s = two_tracks();
        s.mac = true;
        s.mac_length = 8;
        rows.push_back({"with a MAC", s, KD_RESULT_SUCCESS, "", trackdata_of(s), "CardShield|" + hexs(ksn10)});
        // A block of three bytes: the two after the flag byte are skipped
        // too, so the fields after them stay in place.
        s.extra_count = 3;
        s.hash32 = true;
        s.tracks[1].hashed = true;
        rows.push_back({"a longer extra status block", s, KD_RESULT_SUCCESS, "", trackdata_of(s),
                        "CardShield|" + hexs(ksn10)});
    }
    {
        sim::Swipe s = two_tracks();
        // A single surplus byte fails the whole read, although every field before it is well
        // formed. Leftover data means the layout was misjudged, so nothing of it is passed on.
        s.trailing = {0x00};
        rows.push_back({"one byte too many", s, KD_RESULT_DEVICE_ERROR,
                        "Unrecognized additional card data at end of message.", "", ""});
    }
    {
        sim::Swipe s = two_tracks();
        // The longest accepted tracks are 79, 40 and 107 characters. The first row sits exactly on
        // all three limits, and each later row puts one track a single character over.
        s.tracks[0].text = std::string(79, 'A');
        s.tracks[1].text = std::string(40, 'B');
        s.tracks[2].text = std::string(107, 'C');
        rows.push_back({"longest tracks", s, KD_RESULT_SUCCESS, "", trackdata_of(s), "CardShield|" + hexs(ksn10)});
        s.tracks[0].text += "A";
        rows.push_back({"track 1 too long", s, KD_RESULT_DEVICE_ERROR,
                        "card data corrupted, track length 1 exceeds max (79 chars)", "", ""});
        // Taking the extra character off again keeps one track at a time over its limit, so the
        // message must name the track that the row is about.
        s.tracks[0].text.pop_back();
        s.tracks[1].text += "B";
        rows.push_back({"track 2 too long", s, KD_RESULT_DEVICE_ERROR,
                        "card data corrupted, track length 2 exceeds max (40 chars)", "", ""});
        s.tracks[1].text.pop_back();
        s.tracks[2].text += "C";
        rows.push_back({"track 3 too long", s, KD_RESULT_DEVICE_ERROR,
                        "card data corrupted, track legnth 3 exceeds max (107 chars)", "", ""});
    }
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const parsed got = parse(sim::card_data(r.swipe, false));
        EXPECT_EQ(got.rc, r.rc);
        if (r.rc == KD_RESULT_SUCCESS) {
            EXPECT_EQ(got.msg, "");
            EXPECT_EQ(got.trackdata, r.trackdata);
            EXPECT_EQ(got.id, r.id);
            EXPECT_EQ(got.left, 0u);
        } else {
            EXPECT_EQ(got.msg, r.msg);
            // A failed read hands out nothing.
            EXPECT_EQ(got.trackdata, "<absent>");
            EXPECT_EQ(got.id, "<absent>");
        }
    }
}

// Looks at the parsed fields themselves and not just the results. One 37-character track goes
// through the encryption types in turn, to show how the type changes the number of encrypted
// bytes.
TEST_F(IdtechCard, EncryptedLengthsAndStatusFlags)
{
    sim::Swipe s;
    s.tracks[1].text = std::string(37, '5');
    s.ksn = ksn10;
    s.fallback = true;
    parsed got = parse(sim::card_data(s, false));
    ASSERT_EQ(got.rc, KD_RESULT_SUCCESS) << got.msg;
    EXPECT_EQ(got.info.encryption, IDTECH_ENC_CARDSHIELD);
    EXPECT_TRUE(got.info.fallback);
    EXPECT_EQ(got.info.track_len[1], 37);
    // The cipher is padded to whole blocks: 37 rounds up to 40 with blocks of 8 bytes here, and to
    // 48 with the 16-byte blocks of AES below.
    EXPECT_EQ(got.info.enc_len[1], 40u);
    EXPECT_EQ(got.trackdata, std::string(37, '5') + "|" + hexs(sim::cipher_of(s, 1)));
    // The 37 masked characters, one bar, and two hex digits for each of the 40 encrypted bytes,
    // 118 in all.
    EXPECT_EQ(got.trackdata.size(), 37 + 1 + 80u);

    s.encryption = sim::Encryption::aes;
    s.ksn.clear();
    got = parse(sim::card_data(s, false));
    ASSERT_EQ(got.rc, KD_RESULT_SUCCESS) << got.msg;
    EXPECT_EQ(got.info.encryption, IDTECH_ENC_AES);
    EXPECT_EQ(got.info.enc_len[1], 48u);

    s.encryption = sim::Encryption::transarmor;
    s.ksn = keyid11;
    got = parse(sim::card_data(s, false));
    ASSERT_EQ(got.rc, KD_RESULT_SUCCESS) << got.msg;
    // This length does not come from padding 37 characters to a block. The parser must treat
    // TransArmor apart, or it would look for the KeyID in the middle of the cipher.
    EXPECT_EQ(got.info.enc_len[1], 344u);
    EXPECT_EQ(got.info.ksn_len, 11u);

    // Both FPE types carry no separate encrypted bytes, so the length must be 0 and the read must
    // still succeed. The KSN is cleared because s still holds the KeyID of the step before.
    for (auto [enc, type] : {std::pair{sim::Encryption::visa_fpe, IDTECH_ENC_VISA_FPE},
                             std::pair{sim::Encryption::verifone_fpe, IDTECH_ENC_VERIFONE_FPE}}) {
        s.encryption = enc;
        s.ksn.clear();
        got = parse(sim::card_data(s, false));
        EXPECT_EQ(got.rc, KD_RESULT_SUCCESS) << got.msg;
        EXPECT_EQ(got.info.encryption, type);
        EXPECT_EQ(got.info.enc_len[1], 0u);
    }
    // Encryption names, both ways.
    EXPECT_STREQ(idtech_encryption_name(IDTECH_ENC_TRANSARMOR), "TransArmor");
    // Type numbers outside the known range give "ERROR", and looking up that text gives 0 again,
    // so 0 serves as the value for no known type.
    EXPECT_STREQ(idtech_encryption_name(0), "ERROR");
    EXPECT_STREQ(idtech_encryption_name(7), "ERROR");
    EXPECT_EQ(idtech_encryption_from_name("verifone fpe"), IDTECH_ENC_VERIFONE_FPE);
    EXPECT_EQ(idtech_encryption_from_name("ERROR"), 0);
    // Bits are counted from 0 at the low end: 0x40 is 1 << 6, so bit 6 is set and bit 5 is not.
    EXPECT_TRUE(idtech_msr_status_bit(0x40, 6));
    EXPECT_FALSE(idtech_msr_status_bit(0x40, 5));
}

// The serial number in the card data is compared with the stored one. A swap is reported when a
// stored value exists and differs; a missing or empty one means there is nothing to compare with,
// and the card is accepted.
TEST_F(IdtechCard, DeviceSwapFromTheSerialNumber)
{
    sim::Swipe s = two_tracks();
    s.serial = "SN00000001";
    const Bytes card = sim::card_data(s, false);
    struct row {
        const char *stored; // NULL: no "serialnum"
        KD_result_t rc;
    };
    for (const row &r : {row{nullptr, KD_RESULT_SUCCESS}, row{"", KD_RESULT_SUCCESS},
                         row{"SN00000001", KD_RESULT_SUCCESS}, row{"SN00000002", KD_RESULT_DEVICE_SWAPPED}}) {
        SCOPED_TRACE(r.stored ? r.stored : "none");
        // parse() leaves info alone, so the value of the previous row has to go here. Otherwise
        // the stored number would outlive its row.
        K_hash_dict_clear(info);
        if (r.stored)
            K_hash_dict_insert(info, "serialnum", r.stored);
        const parsed got = parse(card);
        EXPECT_EQ(got.rc, r.rc);
        if (r.rc == KD_RESULT_DEVICE_SWAPPED) {
            EXPECT_EQ(got.msg,
                      "Unexpected device swap! Device serial number in MSR card data doesn't match stored value.");
            // The card itself is well formed, but its data must be withheld when it comes from
            // another device.
            EXPECT_EQ(got.trackdata, "<absent>");
        }
    }
}

// Builds a card with every field listed below, works out where each field starts, and cuts the
// message inside each one. The error must name the very field that is incomplete, and no track
// data may be handed out.
TEST_F(IdtechCard, CutShortAnywhere)
{
    sim::Swipe s = two_tracks();
    s.tracks[0].hashed = s.tracks[1].hashed = true;
    s.serial = "SN00000001";
    s.mac = true;
    s.mac_length = 4;
    const Bytes full = sim::card_data(s, false);
    const size_t t1 = s.tracks[0].text.size(), t2 = s.tracks[1].text.size();
    const size_t e1 = sim::cipher_of(s, 0).size(), e2 = sim::cipher_of(s, 1).size();
    // Where each field starts, in the order of the card data.
    size_t at = 0;
    // One stretch of the card data and the error expected when it is incomplete. A null message
    // marks a stretch that is not cut in the loop.
    struct field {
        size_t start, len;
        const char *msg;
    };
    std::vector<field> fields;
    // Appends a field at the running offset and moves the offset past it, so the order of the
    // calls is the order of the bytes. The first four fields take bytes 0 to 5, the extra status
    // block 6 and 7, and the masked text begins at 8.
    auto add = [&](size_t len, const char *msg) {
        fields.push_back({at, len, msg});
        at += len;
    };
    add(1, "track status byte was missing");
    add(3, "track lengths were missing");
    add(1, "cleared/masked status byte was missing");
    add(1, "encrypted/hashed status byte was missing");
    add(2, nullptr); // the extra status block (count 1, flag byte)
    add(t1 + t2, "masked track data was incorrectly formatted");
    add(e1 + e2, "encrypted track data was incorrectly formatted");
    // Two hashes of 20 bytes, one for each hashed track, as the 32-byte form is not switched on.
    add(40, "hashed track data was incorrectly formatted");
    add(10, "device serial number was incorrectly formatted");
    add(10, "Auxiliary encryption info (KSN/KeyID) incorrectly formatted");
    add(2, "MAC sent, but MAC length is missing");
    // This is the mac_length of 4 set above; the two bytes before it carry that length.
    add(4, "MAC sent, but MAC value is missing");
    add(10, "MAC sent, but MAC DUKPT KSN is missing");
    // The table has to cover the message exactly. If the layout and the table drifted apart, the
    // cuts below would land in the wrong fields and the messages would mislead.
    ASSERT_EQ(at, full.size());
    // The uncut card must parse, so that each failure below can be put down to the cut alone.
    ASSERT_EQ(parse(full).rc, KD_RESULT_SUCCESS);
    for (const field &f : fields) {
        if (!f.msg)
            continue;
        // Each field is cut once with nothing of it left and once with its last byte gone. The
        // masked text starts at 8 and is 40 + 23 = 63 bytes long, so the message is cut to 8 and
        // to 70 bytes. For a field of one byte both cuts are the same.
        for (size_t cut : {f.start, f.start + f.len - 1}) {
            SCOPED_TRACE(std::string(f.msg) + " at " + std::to_string(cut));
            const parsed got = parse(Bytes(full.begin(), full.begin() + static_cast<long>(cut)));
            EXPECT_EQ(got.rc, KD_RESULT_DEVICE_ERROR);
            EXPECT_EQ(got.msg, f.msg);
            EXPECT_EQ(got.trackdata, "<absent>");
        }
    }
    // An extra status block that says more bytes than there are.
    sim::Swipe b = two_tracks();
    // Asks for a card that announces an extra status block, so the parser still expects one after
    // the rest has been cut away.
    b.extra_block = true;
    Bytes card = sim::card_data(b, false);
    // Keeps the track status, the three lengths and the two status bytes, six in all. The next
    // byte pushed is therefore the count of the extra status block.
    card.resize(6);
    card.push_back(0x09); // count 9, then only two bytes
    card.push_back(0x00);
    card.push_back(0x00);
    parsed got = parse(card);
    EXPECT_EQ(got.rc, KD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(got.msg, "extra status block was incorrectly formatted");
    // A flag byte naming an encryption type that does not exist.
    card.resize(6);
    card.push_back(0x01);
    // The encryption type sits above the two lowest bits of the flag byte: 5 << 2 is 0x14, which
    // makes the byte 0x16. The block is complete this time, so the result is unsupported and not a
    // device error.
    card.push_back(0x02 | (5 << 2));
    got = parse(card);
    EXPECT_EQ(got.rc, KD_RESULT_DEVICE_UNSUPPORTED);
    EXPECT_EQ(got.msg, "unrecognized card data encryption type");
}

// ---------------------------------------------------------------- TLV

TEST(IdtechTlv, Read)
{
    // One element as hex and what reading it must yield. text is the element written out again
    // without the reader's flags in the length byte, and left is what stays unread for the next
    // call.
    struct row {
        const char *input;
        bool ok;
        const char *tag, *value, *text;
        bool masked, encrypted;
        const char *left;
    };
    // In a long-form length byte, bit 0x20 means masked and 0x40 encrypted, and the low bits count
    // the length bytes. So A1 is masked with one length byte, and text shows it as 81; C1 is
    // encrypted likewise. Lengths with needless leading zeros are accepted and kept as sent. The
    // failing rows end inside the tag, the length or the value, or claim a length far beyond the
    // input.
    const row rows[] = {
        {"57A1021234", true, "57", "1234", "5781021234", true, false, ""},
        {"DFEF4DC103AABBCC9A01", true, "DFEF4D", "AABBCC", "DFEF4D8103AABBCC", false, true, "9A01"},
        {"9F0206000000000123", true, "9F02", "000000000123", "9F0206000000000123", false, false, ""},
        {"DFEE2600", true, "DFEE26", "", "DFEE2600", false, false, ""},
        {"9F8182030101", true, "9F818203", "01", "9F8182030101", false, false, ""},
        {"5A8200020102", true, "5A", "0102", "5A8200020102", false, false, ""},
        {"5A8800000000000000020102", true, "5A", "0102", "5A8800000000000000020102", false, false, ""},
        {"9F", false, nullptr, nullptr, nullptr, false, false, nullptr},
        {"9F02", false, nullptr, nullptr, nullptr, false, false, nullptr},
        {"9F02060000", false, nullptr, nullptr, nullptr, false, false, nullptr},
        {"578201", false, nullptr, nullptr, nullptr, false, false, nullptr},
        {"578FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00", false, nullptr, nullptr, nullptr, false, false, nullptr},
        {"9F8182", false, nullptr, nullptr, nullptr, false, false, nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.input);
        parser_ptr p(hexb(r.input));
        idtech_tlv_t e;
        // Both flags start out true, so a reader that merely leaves them alone for a plain element
        // is caught by the rows that expect false.
        e.masked = e.encrypted = true;
        ASSERT_EQ(idtech_tlv_read(p, &e), r.ok);
        if (!r.ok)
            continue;
        EXPECT_EQ(e.tag, r.tag);
        EXPECT_EQ(e.value, r.value);
        EXPECT_EQ(e.text, r.text);
        EXPECT_EQ(e.masked, r.masked);
        EXPECT_EQ(e.encrypted, r.encrypted);
        EXPECT_EQ(rest_hex(p), r.left);
    }
    // What the reader builds reads back.
    std::mt19937 rng(7);
    // The generator has a fixed seed, so a failing round comes back on the next run.
    for (int i = 0; i < 200; ++i) {
        // Lengths from 0 to 399 cover values below 128, those that need one length byte up to 255,
        // and those that need two.
        Bytes value(rng() % 400);
        for (uint8_t &b : value)
            b = static_cast<uint8_t>(rng());
        const bool masked = rng() % 2, encrypted = rng() % 2, long_form = rng() % 2;
        parser_ptr p(sim::tlv(hexb("DFEE23"), value, masked, encrypted, long_form));
        idtech_tlv_t e;
        ASSERT_TRUE(idtech_tlv_read(p, &e));
        EXPECT_EQ(e.tag, "DFEE23");
        EXPECT_EQ(e.value, hexs(value));
        EXPECT_EQ(e.masked, masked);
        EXPECT_EQ(e.encrypted, encrypted);
        EXPECT_TRUE(K_parser_empty(p));
    }
}

// Checks the writer twice: against exact hex, and by joining the accepted elements into one stream
// for openssl to parse. A wrong length byte would throw off every element after it.
TEST(IdtechTlv, WriteAndOpensslReadsIt)
{
    struct row {
        const char *tag;
        std::string value;
        bool ok;
        std::string text;
    };
    // Values are hex text, two digits to a byte, so 400 digits are 200 bytes (C8) and 600 are 300
    // (012C). vmax is 0xFFFF bytes, the most that two length bytes can express; vover is one byte
    // more and must be refused. The lower-case digits of v300 must come out in upper case.
    const std::string v200(400, 'A'), v300(600, 'b'), vmax(0x1FFFE, 'C'), vover(0x20000, 'C');
    const std::string v127(254, '1'), v128(256, '2'), v255(510, '3'), v256(512, '4');
    // The writer picks the shortest length form: 127 is 7F, 128 is 8180, 255 is 81FF and 256 is
    // 820100. It refuses an empty value, an odd number of digits, a digit that is not hex, and an
    // incomplete or empty tag, and leaves the buffer empty when it does.
    const row rows[] = {
        {"9F02", "000000000123", true, "9F0206000000000123"},
        {"DF01", v127, true, "DF017F" + v127},
        {"DF01", v128, true, "DF018180" + v128},
        {"DF01", v255, true, "DF0181FF" + v255},
        {"DF01", v256, true, "DF01820100" + v256},
        {"9F02", v200, true, "9F0281C8" + v200},
        {"DF25", v300, true, "DF2582012C" + std::string(600, 'B')},
        {"DFEE1A", vmax, true, "DFEE1A82FFFF" + vmax},
        {"DFEE1A", vover, false, ""},
        {"9F02", "", false, ""},
        {"9F02", "123", false, ""},
        {"9F02", "12G4", false, ""},
        {"9F0", "12", false, ""},
        {"", "12", false, ""},
    };
    std::string all;
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.tag) + "=" + r.value.substr(0, 16));
        buf_ptr b;
        EXPECT_EQ(idtech_tlv_write(b, r.tag, r.value.c_str()), r.ok);
        EXPECT_EQ(b.str(), r.text);
        // Keeps the 64 KB value out of the openssl input. That leaves seven elements from this
        // table, the first number in the count below.
        if (r.ok && r.value.size() < 1000)
            all += b.str();
    }
    // width is the number of digits to reach with zeros on the left. "1" with width 10 becomes
    // 0000000001, five bytes. Width 0 just fills up to whole bytes, so "123" becomes 0123, and a
    // value longer than a non-zero width is refused, not cut.
    struct padded {
        const char *tag, *value;
        size_t width;
        bool ok;
        const char *text;
    };
    for (const padded &r : {padded{"5F36", "2", 2, true, "5F360102"}, padded{"9F1A", "12345", 4, false, ""},
                            padded{"9F4E", "123", 0, true, "9F4E020123"}, padded{"9F35", "22", 2, true, "9F350122"},
                            padded{"DF13", "1", 10, true, "DF13050000000001"}}) {
        SCOPED_TRACE(r.tag);
        buf_ptr b;
        EXPECT_EQ(idtech_tlv_write_padded(b, r.tag, r.value, r.width), r.ok);
        EXPECT_EQ(b.str(), r.text);
        all += b.str();
    }
    // openssl reads every element, each with the length the writer gave it.
    int status = 0;
    const std::string out = asn1parse(hexb(all), &status);
    EXPECT_EQ(status, 0) << out;
    // openssl prints "prim:" once for each primitive element: seven from the first table and the
    // four accepted padded ones.
    EXPECT_EQ(count_of(out, "prim:"), 7u + 4u) << out;
    // hl is the size of tag and length together, l that of the value. With two-byte tags, hl is 3
    // for the short form, 4 with one extra length byte and 5 with two, so these texts also confirm
    // which form the writer chose.
    for (const char *l : {"hl=3 l=   6", "hl=4 l= 200", "hl=5 l= 300", "hl=3 l=   1", "hl=3 l=   2", "hl=3 l=   5",
                          "hl=3 l= 127", "hl=4 l= 128", "hl=4 l= 255", "hl=5 l= 256"})
        EXPECT_TRUE(has(out, l)) << l << "\n" << out;
}

// What may appear in a log: an element is shown in full unless it is flagged masked or encrypted,
// or its tag is known to carry card data. Tag C1 shows the flag alone at work: hidden when sent
// with A1, shown when sent with 81.
TEST(IdtechTlv, LogTextHidesCardData)
{
    struct row {
        const char *input;
        const char *shown;
    };
    const row rows[] = {
        {"9F02060000000012349C0100", "9F0206000000001234"},
        {"5A084111111111111111", "5A <8 bytes hidden>"},
        {"57A1021234", "57 <2 bytes hidden>"},
        {"DFEF4D03AABBCC", "DFEF4D <3 bytes hidden>"},
        {"DFEE120AFFFF9876543210E00001", "DFEE12 <10 bytes hidden>"},
        {"9F20C1020102", "9F20 <2 bytes hidden>"},
        {"5F2D02656E", "5F2D02656E"},
        {"C1A102AABB", "C1 <2 bytes hidden>"},
        {"C18102AABB", "C18102AABB"},
    };
    // Lower-cases the tag to show that hiding does not depend on how its hex digits are written. A
    // comparison that minded the case would let card data into the log.
    const auto lower = [](std::string t) {
        for (char &c : t)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        return t;
    };
    // Every tag that carries card data is hidden when the reader sends it
    // plain, in either case of its hex name.
    for (const char *tag : {"56", "57", "5A", "5F20", "5F24", "99", "9F0B", "9F1F", "9F20", "9F6B", "DFEE12", "DFEE23",
                            "DFEF4D"}) {
        SCOPED_TRACE(tag);
        parser_ptr p(hexb(std::string(tag) + "03414243"));
        idtech_tlv_t e;
        ASSERT_TRUE(idtech_tlv_read(p, &e));
        EXPECT_EQ(idtech_tlv_log_text(e), std::string(tag) + " <3 bytes hidden>");
        // Just the name is changed and the element stays as read, so the second check differs from
        // the first in nothing but the case.
        e.tag = lower(e.tag);
        EXPECT_EQ(idtech_tlv_log_text(e), lower(tag) + " <3 bytes hidden>");
    }
    for (const row &r : rows) {
        parser_ptr p(hexb(r.input));
        idtech_tlv_t e;
        ASSERT_TRUE(idtech_tlv_read(p, &e)) << r.input;
        EXPECT_EQ(idtech_tlv_log_text(e), r.shown) << r.input;
    }
}

// ---------------------------------------------------------------- display

TEST(IdtechDisplay, CodesAndTexts)
{
    struct row {
        int code, row;
    };
    // A device code is not always the row number. The samples up to 39 map to themselves, 64 and
    // 65 move to rows 40 and 41, and the gap between, higher codes and negative ones fall to row
    // 0, whose text is "<NULL>".
    for (const row &r : {row{0, 0}, row{1, 1}, row{14, 14}, row{39, 39}, row{40, 0}, row{63, 0}, row{64, 40},
                         row{65, 41}, row{66, 0}, row{255, 0}, row{-1, 0}})
        EXPECT_EQ(idtech_display_code_map(r.code), r.row) << r.code;
    struct text_row {
        int row, language;
        const char *text;
    };
    // An unknown language such as 7 falls back to English, but a row without a translation does
    // not: row 40 is "<NULL>" in French. Rows outside the table, below or above, give "<NULL>" as
    // well and must not be read past its ends.
    for (const text_row &r : {text_row{14, KD_LANG_EN, "USE CHIP READER"}, text_row{14, KD_LANG_FR, "UTI LECTEUR CHIP"},
                              text_row{14, KD_LANG_ES, "USO CHIP LECTOR"}, text_row{40, KD_LANG_EN, "TRY SWIPE AGAIN"},
                              text_row{40, KD_LANG_FR, "<NULL>"}, text_row{40, KD_LANG_ES, "<NULL>"},
                              text_row{41, KD_LANG_EN, "LAST SWIPE TRY"}, text_row{39, KD_LANG_ES, "RETIRE LA TARGETA"},
                              text_row{1, 7, "AMOUNT"}, text_row{0, KD_LANG_EN, "<NULL>"},
                              text_row{42, KD_LANG_FR, "<CUSTOM>"}, text_row{43, KD_LANG_EN, "<NULL>"},
                              text_row{-5, KD_LANG_EN, "<NULL>"}})
        EXPECT_STREQ(idtech_display_text(r.row, r.language), r.text) << r.row << "/" << r.language;
}

// Pins the whole text table, rows 0 to 42, letter for letter. Any change to a display text, even
// to its spelling or where it is shortened, has to be made here too.
TEST(IdtechDisplay, EveryRowInEveryLanguage)
{
    struct row {
        int row;
        const char *en, *fr, *es;
    };
    const row rows[] = {
        {0, "<NULL>", "<NULL>", "<NULL>"},
        {1, "AMOUNT", "MONTANT", "CANTIDAD"},
        {2, "AMOUNT OK?", "MONTANT OK", "MONTO CORRECTO?"},
        {3, "APPROVED", "APPROUVE", "APROVADO"},
        {4, "CALL YOUR BANK", "APPE VOTRE BANQE", "LLAME A SU BANCO"},
        {5, "CANCEL OR ENTER", "ANNULE OU ENTRER", "CANCEL O ENTRAR"},
        {6, "CARD ERROR", "ERREUR CARTE", "ERROR DE TARJETA"},
        {7, "DECLINED", "REFUSE", "DECLINADO"},
        {8, "ENTER AMOUNT", "ENTRER MONTANT", "INGRESE MONTO"},
        {9, "ENTER PIN:", "ENTRER PIN:", "ENTRAR NPI:"},
        {10, "INCORRECT PIN", "NIP INCORRECT", "NPI INCORRECTO"},
        {11, "SWIPE OR INSERT", "PASSER OU INSERT", "MOVER O INSERT"},
        {12, "CARD", "CARTE", "TARJETA"},
        {13, "INSERT CARD", "INSERT CARTE", "INSERTAR TARJETA"},
        {14, "USE CHIP READER", "UTI LECTEUR CHIP", "USO CHIP LECTOR"},
        {15, "NOT ACCEPTED", "PAS ACCEPTE", "DENEGADO"},
        {16, "PIN OK?", "PIN OK", "PIN CORRECTO?"},
        {17, "PLEASE WAIT...", "ATTENDRE...", "POR FAVOR ESPERE"},
        {18, "PROCESSING ERROR", "ERREUR DE TRAITE", "ERROR PROCESANDO"},
        {19, "USE MAGSTRIPE", "USAGE MAGSTRIPE", "USO DE MAGSTRIPE"},
        {20, "TRY AGAIN", "REESSAYER", "VUELV INTENTARLO"},
        {21, "GO ONLINE", "GO LIGNE", "GO LINEA"},
        {22, "TRANSACTION ERR", "ERREUR DE TRANS", "ERROR DE TRANSAC"},
        {23, "TERMINATE", "RESILIER", "TERMINAR"},
        {24, "ADVICE", "CONSEILS", "CONSEJOS"},
        {25, "TIMEOUT", "TIMEOUT", "TIEMPO DE ESPERA"},
        {26, "PROCESSING...", "PROCESSUS...", "PROCESANDO..."},
        {27, "PIN TRY LIMIT EX", "PIN TRY DEPASSE", "TRY PIN SUPERADA"},
        {28, "ISSUER AUTH FAIL", "EMETTEUR FAIL", "EMISOR FALLA"},
        {29, "CONTINUE PROCESS", "CONTINUER LA", "CONTINUAR PROCES"},
        {30, "GET PIN ERROR", "GET PIN ERROR", "OBTENER PIN ERR"},
        {31, "GET PIN FAIL", "GET PIN FAIL", "OBTENER PIN FAIL"},
        {32, "NO KEY GET PIN", "NO KEY GET PIN", "NO CLAVE GET PIN"},
        {33, "CANCELLED", "ANNULE", "CANCELADO"},
        {34, "LAST PIN TRY", "DERNIER NIP TEST", "PIN ULTIMO ATENTO"},
        {35, "WELCOME", "BIENVENUE", "BIENVENIDOS"},
        {36, "AMOUNT OTHER", "MONTANT AUTRES", "IMPORTE OTRAS"},
        {37, "ENTER AMOUNT OTHER", "ENTRER MONTANT AUTRES", "ENTRAR IMPORTE OTRAS"},
        {38, "CAPK HASH VALUE FAIL", "CAPK HASH VALEUR FAIL", "CAPK HASH VALOR FAIL"},
        {39, "REMOVE CARD", "RETIRER LA CARTE", "RETIRE LA TARGETA"},
        {40, "TRY SWIPE AGAIN", "<NULL>", "<NULL>"},
        {41, "LAST SWIPE TRY", "<NULL>", "<NULL>"},
        {42, "<CUSTOM>", "<CUSTOM>", "<CUSTOM>"},

    };
    for (const row &r : rows) {
        EXPECT_STREQ(idtech_display_text(r.row, KD_LANG_EN), r.en) << r.row;
        EXPECT_STREQ(idtech_display_text(r.row, KD_LANG_FR), r.fr) << r.row;
        EXPECT_STREQ(idtech_display_text(r.row, KD_LANG_ES), r.es) << r.row;
    }
    // Row 43 is the first one past the end of the table.
    EXPECT_STREQ(idtech_display_text(43, KD_LANG_FR), "<NULL>");
}

class IdtechLcd : public IdtechOffline {};

TEST_F(IdtechLcd, CommandsLogged)
{
    struct row {
        uint8_t mode;
        int cls;
        const char *log;
    };
    const row rows[] = {
        {0x01, IDTECH_LCD_MENU, "[LCD command]: display menu, then get line entry selected by user"},
        {0x02, IDTECH_LCD_PROMPT_KEY, "[LCD command]: display prompt, then get user function key press"},
        {0x03, IDTECH_LCD_MESSAGE, "[LCD command]: display message, no user input"},
        {0x08, IDTECH_LCD_LANGUAGE_MENU, "[LCD command]: display language menu, get language selected by user"},
        {0x10, IDTECH_LCD_CLEAR, "[LCD command]: clear screen"},
        {0x04, IDTECH_LCD_UNKNOWN, nullptr},
    };
    for (const row &r : rows) {
        // Empties the log before each call. The last row expects no LCD line at all and would
        // otherwise find the one from the row before.
        take_log(dev);
        EXPECT_EQ(idtech_lcd_command_log(dev, r.mode), r.cls);
        const std::string log = take_log(dev);
        if (r.log)
            EXPECT_TRUE(has(log, r.log)) << log;
        else
            EXPECT_FALSE(has(log, "[LCD command]")) << log;
    }
}

TEST_F(IdtechLcd, DisplayLines)
{
    // A message body and the lines expected from it. codes doubles as the success flag: null means
    // the parse must fail, and texts then holds the error text.
    struct row {
        const char *name;
        const char *body;
        int language;
        const char *codes; // "14,42"; NULL: failure
        const char *texts; // joined by "|", or the error text
    };
    // The body is a two-byte length, low byte first, with the language field, then another such
    // length with the display lines. Each line ends in 1C. A first byte with the high bit set is
    // followed by one code, as in 81 0E 1C for code 14; otherwise text follows, and the line is
    // listed under row 42. So 0D00 is 13 bytes: the line byte, the 11 letters of INSERT CARD, and
    // 1C.
    const row rows[] = {
        {"one coded line", "0000 0300 810E1C", KD_LANG_EN, "14", "USE CHIP READER"},
        {"in French", "0000 0300 810E1C", KD_LANG_FR, "14", "UTI LECTEUR CHIP"},
        {"device code 64", "0000 0300 81401C", KD_LANG_FR, "40", "<NULL>"},
        {"a language field is skipped", "0200 656E 0300 81271C", KD_LANG_EN, "39", "REMOVE CARD"},
        {"a text line", "0000 0D00 01494E5345525420434152441C", KD_LANG_EN, "42", "INSERT CARD"},
        {"both kinds", "0000 0800 81111C 024F4B211C", KD_LANG_ES, "17,42", "POR FAVOR ESPERE|OK!"},
        {"no lines", "0000 0000", KD_LANG_EN, "", ""},
        {"no language length", "00", KD_LANG_EN, nullptr,
         "lcd: couldn't read length of language field from output message"},
        {"language field short", "0400 656E", KD_LANG_EN, nullptr, "lcd: language field missing from output message"},
        {"no display length", "0000 03", KD_LANG_EN, nullptr,
         "lcd: couldn't read length of display message field from output message"},
        {"coded line cut", "0000 0300 810E", KD_LANG_EN, nullptr, "lcd: output message ended before end of line"},
        {"line byte missing", "0000 0300", KD_LANG_EN, nullptr, "lcd: output message ended before end of line"},
        {"code not terminated", "0000 0300 810E1D", KD_LANG_EN, nullptr, "lcd: display message code not terminated"},
        {"text not terminated", "0000 0500 01414243", KD_LANG_EN, nullptr, "lcd: display message string not terminated"},
        {"text longer than the field", "0000 0400 014142431C", KD_LANG_EN, nullptr,
         "lcd: display message string length invalid"},
        {"one byte left over", "0000 0400 810E1C00", KD_LANG_EN, nullptr,
         "lcd: length inconsistency detected in LCD output message"},
        {"two bytes left over", "0000 0500 810E1C0000", KD_LANG_EN, nullptr,
         "lcd: length inconsistency detected in LCD output message"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        dev->language = static_cast<KD_language_t>(r.language);
        // The device keeps its result between rows, so it is set to success first; the error
        // checked below must then come from this very call.
        dev->result = KD_RESULT_SUCCESS;
        K_hash_dict_clear(dev->result_dict);
        take_log(dev);
        K_list_u64_t *codes = K_list_u64_create(0);
        K_list_str_t *texts = K_list_str_create(0);
        // Both lists start with an old entry, to prove that the parser clears them. The row
        // without lines expects them empty, which an append alone could not achieve.
        K_list_u64_append(codes, 99);
        K_list_str_append(texts, "stale");
        parser_ptr p(hexb(r.body));
        const bool ok = idtech_parse_display_lines(p, dev, "lcd", codes, texts);
        EXPECT_EQ(ok, r.codes != nullptr);
        if (ok) {
            std::string c, t;
            for (size_t i = 0; i < K_list_u64_count(codes); ++i) {
                if (i)
                    c += ',';
                c += std::to_string(K_list_u64_get(codes, i));
            }
            for (size_t i = 0; i < K_list_str_count(texts); ++i) {
                if (i)
                    t += '|';
                t += K_list_str_get(texts, i);
            }
            // The codes are table rows, not the raw bytes from the device: 0x40 in the message is
            // code 64 and arrives here as 40.
            EXPECT_EQ(c, r.codes);
            EXPECT_EQ(t, r.texts);
            // The row without lines has nothing to log, so the check for the first line applies
            // when there is one.
            if (K_list_str_count(texts)) {
                EXPECT_TRUE(has(take_log(dev), std::string("[LCD line 1]: ") + K_list_str_get(texts, 0)));
            }
        } else {
            EXPECT_EQ(dev->result, KD_RESULT_DEVICE_ERROR);
            EXPECT_EQ(result_get(dev, "error"), r.texts);
        }
        // Each row makes its own lists. The loop uses EXPECT rather than ASSERT, since an ASSERT
        // would return from the test at once and skip these two calls.
        K_list_u64_destroy(codes);
        K_list_str_destroy(texts);
    }
}

} // namespace
} // namespace idtest
