// The RBA driver's card-data readers on fixture replies: clear tracks and
// each encrypted format (CardShield, TransArmor, IngenicoDUKPT, On-Guard
// swiped and keyed), the RBA TLV list with its D-fields and the kernel's
// result and error tables, the host's answer as an RBA TLV list, and the
// message log's masked copy of card data.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ktlv.h"
#include "rba.h"

namespace {

// A literal of its own, so the preprocessor can glue it between fields. Written inline as
// "\x1c4111", the hex escape would swallow the digits after it; ending the literal right after 1c
// stops that before adjacent literals are joined.
#define FS "\x1c"

using keys = std::map<std::string, std::string>;

// Gives each test its own event loop and RBA device. The table tests run many rows on that one
// device, so they depend on fresh() to keep one row's result, flags and language out of the next.
class RbaCard : public ::testing::Test {
protected:
    // Runs once for the whole RbaCard suite, ahead of the first SetUp, so the library is up before
    // any device is created. The suites declared with plain TEST further down do not get this
    // setup.
    static void SetUpTestSuite() { KD_init(); }
    static void TearDownTestSuite() { KD_deinit(); }

    void SetUp() override
    {
        // The loop has to exist first because KD_create takes it.
        loop = K_event_create(0);
        dev = KD_create(loop, KD_CONN_SERIAL, KD_DEV_INGENICO_RBA, "", nullptr, 0);
        ASSERT_NE(dev, nullptr);
        // fresh() writes through rba_data(dev) without a check, so a missing driver state has to
        // stop the test here.
        ASSERT_NE(rba_data(dev), nullptr);
    }
    void TearDown() override
    {
        // Reverse order of SetUp: the device was created on the loop, so it goes while the loop
        // still exists.
        KD_destroy(dev, nullptr, nullptr);
        K_event_destroy(loop);
    }

    // A fresh result for the next row, on a terminal of that encryption.
    void fresh(int32_t encryption, bool contactless = false)
    {
        // A new dictionary rather than overwritten keys: the tests compare the whole content, so
        // one key left from the previous row would fail the next.
        K_hash_dict_destroy(dev->result_dict);
        dev->result_dict = K_hash_dict_create(0);
        // Success is the starting value, and the passing track rows check that parsing leaves it
        // there.
        dev->result = KD_RESULT_SUCCESS;
        dev->language = KD_LANG_EN;
        rba_data(dev)->encryption = encryption;
        rba_op_params_clear(dev, true);
        rba_param_remove(dev, RBA_PARAM_LANGUAGE_CHANGED);
        // A tapped card is marked in two places, the operation parameter and the "rfid" result.
        // That key therefore sits in the dictionary before parsing starts, and the TLV table test
        // has to remove it before comparing.
        if (contactless) {
            rba_param_set_flag(dev, RBA_PARAM_CONTACTLESS, true);
            rba_result_set(dev, "rfid", "yes");
        }
    }

    // Copies the device's result into an ordered map, so a single EXPECT_EQ covers missing, wrong
    // and surplus keys alike, whatever order the dictionary yields them in. The cursor pos has to
    // start at 0 and is carried from call to call.
    keys result() const
    {
        keys out;
        size_t pos = 0;
        const char *k = nullptr;
        const char *v = nullptr;
        while (K_hash_dict_next(dev->result_dict, &pos, &k, &v))
            out[k] = v;
        return out;
    }

    // An absent "error" key becomes an empty string, since building a std::string from a null
    // pointer is undefined.
    std::string error() const
    {
        const char *e = K_hash_dict_get(dev->result_dict, "error");
        return e ? e : "";
    }

    K_event_t *loop = nullptr;
    KD_t *dev = nullptr;
};

// ---------------------------------------------------------------- tracks

// A card reply's track data by the terminal's encryption: the keys read,
// or the failure recorded.
TEST_F(RbaCard, TrackDataOfEveryFormat)
{
    // Both masked accounts are 16 characters: six digits, six asterisks, four digits. With "=2512"
    // that makes t2 21 characters long, which is the "21" written before the same text in the
    // On-Guard rows.
    const std::string t1 = "B476173******0010^CARDHOLDER/VISA^2512";
    const std::string t2 = "476173******0010=2512";
    // The 21-character masked field of On-Guard: first six, last four, the
    // account length, a filler, eight characters from the expiry on.
    const std::string og_masked = "476173" "0010" "16" "0" "25122010";
    // 24 characters. The On-Guard rows place it straight after "1B" with no length in front, so
    // the cipher's two-digit length is found only by counting off the full KSN; a shorter one, as
    // in the last row, cannot be read.
    const std::string ksn = "FFFF9876543210E000000001";
    struct row {
        const char *name;
        int32_t encryption;
        std::string data;
        keys expected;       // the result's keys (without "error")
        const char *error;   // nullptr: success
    };
    // The encrypted field differs by format. CardShield sends cipher:key data, and both tracks are
    // joined before the "|". TransArmor sends cipher:track:key, and the track number picks t1 or
    // t2; the name is a separate key only when track 2 is picked. IngenicoDUKPT puts the KSN first
    // and the cipher last. On-Guard's masked account is filled with zeros up to the stated length:
    // 476173 and 0010 at length 16 need six, giving 4761730000000010. The NUL row passes its
    // length of 7 because a plain literal would end at the NUL.
    const row rows[] = {
        {"clear, both tracks", RBA_ENC_NONE, "B4111111111111111^DOE/JANE^2812101" FS "4111111111111111=2812101",
         {{"trackdata", "%B4111111111111111^DOE/JANE^2812101?;4111111111111111=2812101?"}}, nullptr},
        {"clear, track 2 only", RBA_ENC_NONE, FS "4111111111111111=2812101",
         {{"trackdata", ";4111111111111111=2812101?"}}, nullptr},
        {"clear, track 1 only", RBA_ENC_NONE, "B4111^X^2812", {{"trackdata", "%B4111^X^2812?"}}, nullptr},
        {"clear, nothing", RBA_ENC_NONE, FS, {}, "Trackdata is empty"},
        {"encrypting terminal, clear card", RBA_ENC_CARDSHIELD, "B4111^X^2812" FS "4111=2812",
         {{"trackdata", "%B4111^X^2812?;4111=2812?"}}, nullptr},
        {"CardShield", RBA_ENC_CARDSHIELD, t1 + FS + t2 + FS "9A3F0C21B7:0102030405",
         {{"e_trackdata", t1 + t2 + "|9A3F0C21B7"}, {"e_id", "CardShield|0102030405"}}, nullptr},
        {"TransArmor, track 2 encrypted", RBA_ENC_TRANSARMOR, t1 + FS + t2 + FS "C1C2C3:2:KEY7",
         {{"e_trackdata", t2 + "|C1C2C3"}, {"e_id", "TransArmor|KEY7"}, {"cardholdername", "CARDHOLDER/VISA"}},
         nullptr},
        {"TransArmor, track 1 encrypted", RBA_ENC_TRANSARMOR, t1 + FS + t2 + FS "C1C2C3:1:KEY7",
         {{"e_trackdata", t1 + "|C1C2C3"}, {"e_id", "TransArmor|KEY7"}}, nullptr},
        {"IngenicoDUKPT", RBA_ENC_INGENICO_DUKPT, t1 + FS + t2 + FS "FFFF9876543210E00001:2:8:0A0B0C0D",
         {{"e_trackdata", t2 + "|0A0B0C0D"}, {"e_id", "IngenicoDUKPT|FFFF9876543210E00001"},
          {"cardholdername", "CARDHOLDER/VISA"}},
         nullptr},
        {"two fields", RBA_ENC_CARDSHIELD, t1 + FS "C:K", {}, "Track splitting failure"},
        {"encrypted part empty", RBA_ENC_CARDSHIELD, t1 + FS + t2 + ":" FS, {}, "Encrypted track empty"},
        {"CardShield without key data", RBA_ENC_CARDSHIELD, t1 + FS + t2 + FS "C1C2:", {},
         "Missing e_id as part of encrypted data"},
        {"no tracks", RBA_ENC_CARDSHIELD, FS FS "C1C2:K", {}, "Missing e_trackdata as part of encrypted data"},
        {"DUKPT cut short", RBA_ENC_INGENICO_DUKPT, t1 + FS + t2 + FS "KSN:2", {},
         "Missing e_trackdata as part of encrypted data"},
        {"a line break in a track", RBA_ENC_NONE, "B4111^X^2812\nkey=value" FS "4111=2812", {},
         "Card data holds bytes that are not text"},
        {"a NUL in the encrypted part", RBA_ENC_CARDSHIELD, t1 + FS + t2 + FS + std::string("C1\0C2:K", 7), {},
         "Card data holds bytes that are not text"},
        {"unknown encryption", RBA_ENC_UNKNOWN, t1 + FS + t2 + FS "C:K", {}, "track encryption failure (0)"},
        // On-Guard: masked field, name, IC data (B, KSN, cipher, masked
        // tracks); the lengths are decimal ("09" is nine).
        {"On-Guard, masked track 2 and IC data", RBA_ENC_ONGUARD,
         og_masked + "15CARDHOLDER/VISA" "1B" + ksn + "09A1B2C3D4E" "05" "XXXXX" "21" "476173******0010=2512",
         {{"e_trackdata", ";4761730000000010=25122010?|A1B2C3D4E"}, {"e_id", "OnGuard|" + ksn},
          {"cardholdername", "CARDHOLDER/VISA"}},
         nullptr},
        {"On-Guard, masked track 1 without IC data", RBA_ENC_ONGUARD,
         "476173" "0010" "16" "0" "00000000" "08DOE/JANE" "0" "304761739001010010^DOE/JANE^2512"
         "244761739001010010=2512201",
         {{"trackdata", "%B4761739001010010^DOE/JANE^2512?;4761739001010010=2512201?"}}, nullptr},
        {"On-Guard, nothing read", RBA_ENC_ONGUARD, "", {}, "Trackdata is empty"},
        {"On-Guard, short clear track 2", RBA_ENC_ONGUARD, "4761739001010010=25122010000",
         {{"trackdata", ";4761739001010010=25122010000?"}}, nullptr},
        {"On-Guard, only zeros after the last B", RBA_ENC_ONGUARD, "ABCB" + std::string(60, '0'), {},
         "Invalid data returned (all 0's). Possible track 1 only read"},
        {"On-Guard, account length 0", RBA_ENC_ONGUARD,
         "476173" "0010" "00" "0" "25122010" "00" "1B" + ksn + "04A1B2" "00" "21" "476173******0010=2512", {},
         "failed to determine PAN length"},
        {"On-Guard, IC data of another format", RBA_ENC_ONGUARD,
         og_masked + "00" "1C" + ksn + "04A1B2" "00" "21" "476173******0010=2512", {},
         "Invalid IC data format: C"},
        {"On-Guard, short KSN", RBA_ENC_ONGUARD, og_masked + "30" "ABCDEFGHIJKLMNOPQRSTUVWXYZ012=" "1B" "FFFF98",
         {}, "Failed to read KSN: invalid length"},
    };
    // A failing row expects no keys besides "error", so a reader that stored e_trackdata before
    // noticing that the key data is missing would be caught.
    for (const row &r : rows) {
        fresh(r.encryption);
        const int ok = rba_parse_track_data(dev, r.data);
        keys got = result();
        // Taken out because the table lists the other keys only; the text itself is compared below
        // through error().
        got.erase("error");
        EXPECT_EQ(got, r.expected) << r.name;
        // A failure has to show in three places at once: the return value, the device's result
        // code and the "error" text.
        if (r.error) {
            EXPECT_EQ(ok, 0) << r.name;
            EXPECT_EQ(dev->result, KD_RESULT_DEVICE_ERROR) << r.name;
            EXPECT_EQ(error(), r.error) << r.name;
        } else {
            EXPECT_EQ(ok, 1) << r.name << " " << error();
            EXPECT_EQ(dev->result, KD_RESULT_SUCCESS) << r.name;
        }
    }
}

// Keyed entry reads the same On-Guard data without the swipe's tracks: the
// account and expiry, or the masked account encrypted.
TEST_F(RbaCard, OnGuardKeyed)
{
    const std::string ksn = "FFFF9876543210E000000002";
    struct row {
        const char *name;
        std::string data;
        keys expected;
        const char *error;
    };
    // The expiry arrives year first and is stored month first: "2512" becomes "1225", and the
    // eight-character "25120000" gives the same. In the encrypted row the account is rebuilt with
    // six zeros in the middle, then "|" and the eight cipher characters announced by "08". The two
    // "00" at the end are empty masked tracks.
    const row rows[] = {
        {"clear account", "4761739001010010=2512", {{"account", "4761739001010010"}, {"expdate", "1225"}}, nullptr},
        {"masked with IC data", "476173" "0010" "16" "0" "25120000" "1B" + ksn + "08A1B2C3D4" "00" "00",
         {{"expdate", "1225"}, {"e_account", "4761730000000010|A1B2C3D4"}, {"e_id", "OnGuard|" + ksn}}, nullptr},
        {"no separator", "4761739001010010", {}, "Could not read account"},
        {"expiry cut", "4761739001010010=25", {}, "Could not read expdate"},
        {"cipher empty", "476173" "0010" "16" "0" "25120000" "1B" + ksn + "00" "00" "00", {},
         "Failed to read encrypted card data: empty"},
    };
    for (const row &r : rows) {
        fresh(RBA_ENC_ONGUARD);
        std::string err;
        const int ok = rba_parse_onguard_card(dev, r.data, false, err);
        // Compared without removing "error": unlike rba_parse_track_data, this reader hands its
        // message back through err and is expected to leave the dictionary empty when it fails.
        EXPECT_EQ(result(), r.expected) << r.name;
        EXPECT_EQ(ok, r.error ? 0 : 1) << r.name;
        EXPECT_EQ(err, r.error ? r.error : "") << r.name;
    }
}

// ---------------------------------------------------------------- TLV lists

TEST_F(RbaCard, TlvListParse)
{
    // The code and error text are checked for each row, while tlv is exact or skipped and tags_in
    // only asks that an element occurs somewhere. The tapped rows use the latter because the
    // parser adds elements of its own to what the list held.
    struct row {
        const char *name;
        bool contactless;
        std::string list;
        KD_result_t code;
        const char *error;       // the text that goes with a failing code
        const char *tlv;         // nullptr: not checked
        std::vector<const char *> tags_in;  // TLV elements the text must hold
        keys extra;              // result keys besides "rfid"
    };
    // An entry is a T or D name, a hex length, and a type letter with the value: h is hex digits,
    // a is text. "T50:0B:aVISA CREDIT" has 11 characters and comes out as 50, 0B and their hex
    // codes. A removed card overrides the earlier decline. A tapped card without its own 9F34 gets
    // one built from the verification flags: 020300 for D101B set, 1F0300 for D101C, 1E0300 for
    // D1002 with D101D, and 3F0000 when there are none. A malformed entry fails the whole list,
    // whereas an unknown type or unfit value drops just that entry.
    const row rows[] = {
        {"known tags, unknown ones dropped", false,
         "T9F02:06:h000000001000" FS "T50:0B:aVISA CREDIT" FS "TDF7F:01:h00" FS "TFF1E:03:aabc",
         KD_RESULT_SUCCESS, "", "9F0206000000001000500B5649534120435245444954", {}, {}},
        {"a list ended by FS", false, "T8A:02:h3030" FS, KD_RESULT_SUCCESS, "", "8A023030", {}, {}},
        {"approved", false, "D1003:01:aA" FS "T8A:02:h5931", KD_RESULT_SUCCESS, "", "8A025931", {}, {}},
        {"declined by the card", false, "D1003:01:aD", KD_RESULT_CARDDECLINE, "Declined by card", "", {}, {}},
        {"declined, then the card pulled", false, "D1003:01:aD" FS "D1010:05:aCRPRE", KD_RESULT_CARDREMOVED,
         "Card removed", nullptr, {}, {}},
        {"error incompletion", false, "D1003:01:aE", KD_RESULT_DEVICE_ERROR, "Error incompletion", nullptr, {}, {}},
        {"unknown letter", false, "D1003:01:aQ", KD_RESULT_GENERICFAIL, "UNKNOWN", nullptr, {}, {}},
        {"chip data invalid, contact", false, "D1010:04:aCDIV", KD_RESULT_FAILURE_ICC, "Card data invalid", nullptr,
         {}, {}},
        {"chip data invalid, tapped", true, "D1010:04:acdiv", KD_RESULT_FAILURE_CLESS, "Card data invalid", nullptr,
         {}, {}},
        {"unknown error code", false, "D1010:04:aWHAT", KD_RESULT_GENERICFAIL, "UNKNOWN", nullptr, {}, {}},
        {"tapped, no verification flag", true, "T4F:07:hA0000000041010", KD_RESULT_SUCCESS, "", nullptr,
         {"9F34033F0000", "9F530152"}, {}},
        {"tapped, online PIN", true, "T82:02:h1C00" FS "D101B:01:a1", KD_RESULT_SUCCESS, "", nullptr,
         {"9F3403020300"}, {}},
        {"tapped, no CVM", true, "T82:02:h1C00" FS "D101C:01:a1", KD_RESULT_SUCCESS, "", nullptr, {"9F34031F0300"},
         {}},
        {"tapped, signature and offline PIN", true, "T82:02:h1C00" FS "D1002:01:a1" FS "D101D:01:a1" FS "D101B:01:a0",
         KD_RESULT_SUCCESS, "", nullptr, {"9F34031E0300"}, {}},
        {"tapped, the card's own 9F34", true, "T9F34:03:h1F0302" FS "D101B:01:a1", KD_RESULT_SUCCESS, "", nullptr,
         {"9F34031F0302"}, {}},
        {"account type and language", false, "D1000:01:a1" FS "D100E:02:afr" FS "T82:02:h1C00", KD_RESULT_SUCCESS,
         "", "82021C00", {}, {{"accounttype", "savings"}, {"language", "fr"}}},
        {"script results", false, "D0F11:05:h2000000000", KD_RESULT_SUCCESS, "", "9F5B052000000000", {}, {}},
        {"nothing", false, "", KD_RESULT_DEVICE_ERROR, "TLV parse failure", "", {}, {}},
        {"tag name too long", false, "T9F021234567890123456:01:h00", KD_RESULT_DEVICE_ERROR,
         "RBA TLV parse error: Could not read tag name", "", {}, {}},
        {"no data type", false, "T9F02:06", KD_RESULT_DEVICE_ERROR,
         "RBA TLV parse error: Could not read tag data type prefix", "", {}, {}},
        {"no data", false, "T9F02:06:h", KD_RESULT_DEVICE_ERROR, "RBA TLV parse error: Could not read tag data", "",
         {}, {}},
        {"unknown data type skipped", false, "T9F02:06:x000000001000" FS "T8A:02:h3030", KD_RESULT_SUCCESS, "",
         "8A023030", {}, {}},
        {"a value the tag cannot hold skipped", false, "T9F02:02:h1000" FS "T8A:02:h3030", KD_RESULT_SUCCESS, "",
         "8A023030", {}, {}},
    };
    // The output strings are declared inside the loop, so a row that expects empty text cannot
    // pass or fail on what an earlier row wrote.
    for (const row &r : rows) {
        fresh(RBA_ENC_NONE, r.contactless);
        std::string tlv, err;
        const KD_result_t code = rba_tlv_parse(dev, r.list, tlv, nullptr, err);
        EXPECT_EQ(code, r.code) << r.name;
        EXPECT_EQ(err, r.error) << r.name;
        if (r.tlv) {
            EXPECT_EQ(tlv, r.tlv) << r.name;
        }
        for (const char *element : r.tags_in)
            EXPECT_NE(tlv.find(element), std::string::npos) << r.name << " lacks " << element << ": " << tlv;
        keys got = result();
        // "rfid" was put there by fresh() for tapped rows, not by the list. Whatever else remains
        // must be exactly what the D-fields stored.
        got.erase("rfid");
        EXPECT_EQ(got, r.extra) << r.name;
    }
    // The language the cardholder chose is the device's from now on, and
    // the payment sets it on the terminal.
    EXPECT_EQ(dev->language, KD_LANG_EN);
    // In the table the French row was undone by the next fresh(). Here the language and its flag
    // are read straight after parsing, before anything resets them.
    fresh(RBA_ENC_NONE);
    std::string tlv, err;
    rba_tlv_parse(dev, "D100E:02:aes", tlv, nullptr, err);
    EXPECT_EQ(dev->language, KD_LANG_ES);
    EXPECT_TRUE(rba_param_flag(dev, RBA_PARAM_LANGUAGE_CHANGED));

    // A tapped card's later lists carry no verification flags: the 9F34 the
    // earlier list gave stays (the merge would replace it with "none").
    fresh(RBA_ENC_NONE, true);
    // Stands for the earlier list's outcome. With it in place a list without flags yields just its
    // own tag, not the 9F34033F0000 that the table expects for a tapped card with no "icc" yet.
    rba_result_set(dev, "icc", "9F34031F0300");
    EXPECT_EQ(rba_tlv_parse(dev, "T9F27:01:h80", tlv, nullptr, err), KD_RESULT_SUCCESS);
    EXPECT_EQ(tlv, "9F270180");
    // A flag that does arrive still produces a new 9F34, even with "icc" filled. The same tlv
    // string is passed again and 9F27 is expected once, so the parser has to replace the old
    // content rather than append.
    EXPECT_EQ(rba_tlv_parse(dev, "T9F27:01:h80" FS "D101B:01:a1", tlv, nullptr, err), KD_RESULT_SUCCESS);
    EXPECT_EQ(tlv, "9F2701809F3403020300");
}

// The encrypted track fields inside a kernel list.
TEST_F(RbaCard, TlvListEncryptedTracks)
{
    // DFF1E and DFF1F supply the two tracks and DFF21 the cipher with its key data. They are
    // joined as in a CardShield swipe, and only the first colon of "C0FFEE:K1:K2" separates, so
    // the key data keeps its own. The amount still goes to the TLV text, and the track fields do
    // not.
    fresh(RBA_ENC_CARDSHIELD);
    std::string tlv, err;
    EXPECT_EQ(rba_tlv_parse(dev,
                            "DFF1E:05:aTRK1^" FS "DFF1F:04:aTRK2" FS "DFF21:0C:aC0FFEE:K1:K2" FS "T9F02:06:h000000000500",
                            tlv, nullptr, err),
              KD_RESULT_SUCCESS)
        << err;
    EXPECT_EQ(tlv, "9F0206000000000500");
    EXPECT_EQ(result(), (keys{{"e_trackdata", "TRK1^TRK2|C0FFEE"}, {"e_id", "CardShield|K1:K2"}}));

    fresh(RBA_ENC_CARDSHIELD);
    // "C0F" has no colon, so there is no key data to split off, and the whole list fails although
    // the track itself was read.
    EXPECT_EQ(rba_tlv_parse(dev, "DFF1F:04:aTRK2" FS "DFF21:03:aC0F", tlv, nullptr, err), KD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(err, "Missing e_trackdata as part of encrypted data");

    // On-Guard puts its whole read into FF1F; the chip's track stays out of
    // "trackdata".
    fresh(RBA_ENC_ONGUARD);
    // Same layout as a swiped On-Guard read: masked field, name length "00", then IC data with a
    // four-character cipher. With no name there is no cardholdername key in the result below.
    const std::string og = "476173" "0010" "16" "0" "25122010" "00" "1B" "FFFF9876543210E000000003" "04C0FE"
                           "00" "21" "476173******0010=2512";
    EXPECT_EQ(rba_tlv_parse(dev, "DFF1F:60:a" + og + FS "T82:02:h1C00", tlv, nullptr, err), KD_RESULT_SUCCESS)
        << err;
    EXPECT_EQ(result(), (keys{{"e_trackdata", ";4761730000000010=25122010?|C0FE"},
                              {"e_id", "OnGuard|FFFF9876543210E000000003"}}));
}

TEST_F(RbaCard, HostAnswerAsTlvList)
{
    // 512 hex digits, that is 256 bytes, one more than the two-digit hex length of a list entry
    // can express (FF is 255). The row gives it the BER length 82 0100.
    const std::string t72(2 * 256, 'A');
    struct row {
        const char *name;
        std::string tlv;
        const char *tags;
        bool ok;
        const char *out;  // the list, or the error
    };
    // In the request "|" separates tags and "*" marks one that must be present. With
    // "*8A|91|71|72", a missing 71 or 72 is left out quietly, while a missing 8A fails the build.
    // The values are unchanged hex: 8A 02 3030 turns into T8A:02:h3030.
    const row rows[] = {
        {"8A and 91 of four asked", "8A023030910A112233445566778899AA", "*8A|91|71|72", true,
         "T8A:02:h3030" FS "T91:0A:h112233445566778899AA"},
        {"scripts", "8A0230307105860300AA01", "*8A|91|71|72", true, "T8A:02:h3030" FS "T71:05:h860300AA01"},
        {"required tag missing", "910A112233445566778899AA", "*8A|91|71|72", false, "required tag (8A) not found"},
        {"no tags asked for", "8A023030", "", false, "no tags requested"},
        {"not TLV", "8A0230", "*8A", false, nullptr},
        {"a value too long for the list", "8A02303072820100" + t72, "*8A|72", false,
         "tag (72) is longer than 255 bytes"},
    };
    for (const row &r : rows) {
        std::string list, err;
        EXPECT_EQ(rba_tlv_request_build(r.tlv.c_str(), r.tags, list, err), r.ok) << r.name << " " << err;
        if (r.ok) {
            EXPECT_EQ(list, r.out) << r.name;
        } else if (r.out) {
            EXPECT_EQ(err, r.out) << r.name;
        } else {
            // This row has a null out: the value ends one byte short of its length 02, and the
            // test asks for some message without fixing its wording.
            EXPECT_FALSE(err.empty()) << r.name;
        }
    }
}

// A suite of its own, since the lookups need no device. The lower-case "uitmo" is found, so the
// error lookup ignores case.
TEST(RbaTables, KernelResultAndErrorCodes)
{
    // ASSERT rather than EXPECT, because the next line dereferences the pointer.
    ASSERT_NE(rba_emv_result_lookup('A'), nullptr);
    EXPECT_EQ(rba_emv_result_lookup('A')->code, KD_RESULT_SUCCESS);
    EXPECT_EQ(rba_emv_result_lookup('x'), nullptr);
    ASSERT_NE(rba_emv_error_lookup("uitmo"), nullptr);
    EXPECT_EQ(rba_emv_error_lookup("uitmo")->result, KD_RESULT_TIMEOUT);
    EXPECT_STREQ(rba_emv_error_lookup("CABLK")->text, "Card/Application blocked");
    EXPECT_EQ(rba_emv_error_lookup("CDI"), nullptr);   // no prefix match
    // The other direction: a code that merely begins with the known CDIV is not found either.
    EXPECT_EQ(rba_emv_error_lookup("CDIVNX"), nullptr);
}

// ---------------------------------------------------------------- message log

TEST(RbaMessageLog, CardDataIsMasked)
{
    // The incoming flag matters because one message number can carry card data in one direction
    // only: the 23. reply is masked, while the 23. request is shown in full.
    struct row {
        const char *name;
        std::string msg;
        bool incoming;
        std::string shown;
    };
    // The count covers all hidden bytes, separators and type letter included. In the swipe reply
    // track 1 has 31, FS 1 and track 2 21, so 53; T5A hides "h" and 16 digits, so 17. In a kernel
    // list the tag and length stay readable and only sensitive values are hidden. Template 70 is
    // masked whole because an account (5A) can sit inside it. An incoming 31. keeps its first
    // character, but the outgoing request, which holds the account, hides everything after the
    // number.
    const row rows[] = {
        {"swipe reply", "23.0MB4111111111111111^DOE/JANE^2812" FS "4111111111111111=2812", true,
         "23.0M<masked, 53 bytes>"},
        {"On-Guard reply", "87.0S1234", true, "87.0S<masked, 4 bytes>"},
        {"cancel reply", "23.2", true, "23.2"},
        {"card request", "23.SWIPE CARD" FS "PVCCOD.K3Z" FS "1" FS "M", false,
         "23.SWIPE CARD<FS>PVCCOD.K3Z<FS>1<FS>M"},
        {"kernel list", "33.02.0000" FS "T57:10:h4761739001010010D2512" FS "T5A:08:h4761739001010010" FS
                        "T5F24:03:h251231" FS "T50:0B:aVISA CREDIT",
         true,
         "33.02.0000<FS>T57:10:<masked, 22 bytes><FS>T5A:08:<masked, 17 bytes><FS>T5F24:03:<masked, 7 bytes>"
         "<FS>T50:0B:aVISA CREDIT"},
        {"template", "33.03.0000" FS "T70:0A:h5A084761739001010010" FS "T9F27:01:h80", true,
         "33.03.0000<FS>T70:0A:<masked, 21 bytes><FS>T9F27:01:h80"},
        {"encrypted tracks", "33.02.0000" FS "DFF1F:04:aTRK2", true, "33.02.0000<FS>DFF1F:04:<masked, 5 bytes>"},
        {"PIN request", "31.D*14" FS "4111111111111111" FS "PIN", false, "31.<masked, 25 bytes>"},
        {"PIN block", "31.00123456789ABCDEF", true, "31.0<masked, 16 bytes>"},
        {"entered value", "21.0012", true, "21.0<masked, 3 bytes>"},
        {"control bytes", std::string("11.\x02") + "00", true, "11.\\x0200"},
        {"unit data", "07." FS "iSC250", true, "07.<FS>iSC250"},
    };
    for (const row &r : rows)
        EXPECT_EQ(rba_msg_log_text(r.msg, r.incoming), r.shown) << r.name;
}

} // namespace
