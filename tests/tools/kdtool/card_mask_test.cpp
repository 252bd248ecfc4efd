// What kdtool prints of a result value by default: card data in chip data,
// under card data keys and in card numbers anywhere masked, everything else
// as it came.
#include "card_mask.h"

#include <gtest/gtest.h>

namespace {

// One row of a test table: key and value go into mask_result_value, shown is the exact text
// expected back, and what names the row in a failure.
struct mask_case {
    const char *what;
    const char *key;
    const char *value;
    const char *shown;
};

// Runs one row. The expectation is non-fatal, so a failing row does not stop the loop in the
// caller and a single run reports every row that differs.
void check(const mask_case &c)
{
    // All rows fail at the same source line, so the trace carries the row's label into the message
    // and tells them apart.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(kdtool::mask_result_value(c.key, c.value), c.shown) << c.key << "=" << c.value;
}

// Masking here replaces characters one for one, so tags, lengths and the total length of the text
// survive and the result still reads as TLV. Only a value that cannot be read as a whole becomes
// "<redacted>".
TEST(kdtool_card_mask, ChipDataKeepsItsShapeWithoutTheCardData)
{
    // In 5A08 the length 08 covers 16 digits: twelve become stars and 0010 stays. In 5713 the 38
    // digits split into 16 for the number, the D, and 21 that are hidden. The unreadable template
    // 7704 holds 5A084761, where 5A claims eight bytes but two follow; just those four bytes are
    // starred, and 9F27 after the template stays readable.
    const mask_case cases[] = {
        {"card number and expiry among other tags", "icc",
         "5A0847617390010100105F24032512314F07A00000000310109F36020001",
         "5A08************00105F2403******4F07A00000000310109F36020001"},
        {"track 2 equivalent: last four and the separator", "icc", "57134761739001010010D25121010000000000000F",
         "5713************0010D*********************"},
        {"contactless track 2", "icc", "9F6B0A4761739001010010D251",
         "9F6B0A************0010D***"},
        {"track 1, names, PIN data, discretionary data hidden whole", "icc",
         "56054142434445" "5F2004444F452F" "9902ABCD" "9F0B0141" "9F1F023132" "9F20023334",
         "5605**********" "5F2004********" "9902****" "9F0B01**" "9F1F02****" "9F2002****"},
        {"a card number inside a template is found", "icc", "700A5A0847617390010100109F2701408A023030",
         "700A5A08************00109F2701408A023030"},
        {"templates nested", "icc", "770E700C5F2004444F452F9F360200019B02E800",
         "770E700C5F2004********9F360200019B02E800"},
        {"a template that does not read as TLV is hidden", "icc", "77045A0847619F270140",
         "7704********9F270140"},
        {"lower case, a two-byte length, padding", "icc", "005a81084761739001010010ff9f2701408a023030",
         "005a8108************0010ff9f2701408a023030"},
        {"no card data: unchanged", "icc", "9F270140950500000080009B02E800", "9F270140950500000080009B02E800"},
        {"vendor tags unchanged", "icc", "4F07A0000000031010DFEE120AFFFF9876543210E00001",
         "4F07A0000000031010DFEE120AFFFF9876543210E00001"},
        {"other chip data keys", "icc_nonemv", "5A0847617390010100108A023030", "5A08************00108A023030"},
        {"odd length", "icc", "5A084761739001010010F", "<redacted>"},
        {"not hexadecimal", "icc", "5A08476173900101001G", "<redacted>"},
        {"value past the end", "icc", "5A0A4761739001010010", "<redacted>"},
        {"tag without length", "icc", "9F27", "<redacted>"},
        {"tag longer than four bytes", "icc", "9F8181818101AA", "<redacted>"},
        {"indefinite length", "icc", "7080", "<redacted>"},
        {"empty", "icc", "", ""},
    };
    for (const auto &c : cases)
        check(c);
}

// Under these keys the value is replaced whole, whatever its format, so not even its length shows.
// An empty value stays empty.
TEST(kdtool_card_mask, CardDataKeysAreRedacted)
{
    // The last rows guard against matching by prefix: pinpad_status begins with pin and
    // accounttype with account, yet both must come through unchanged.
    const mask_case cases[] = {
        {"PIN block", "pin", "1A2B3C4D5E6F7081", "<redacted>"},
        {"key serial number", "ksn", "FFFF9876543210E00001", "<redacted>"},
        {"any case", "KSN", "FFFF9876543210E00001", "<redacted>"},
        {"track data", "trackdata", "%B4761739001010010^TEST/CARD^2512101?;4761739001010010=2512101?", "<redacted>"},
        {"device-encrypted track data", "e_trackdata", ";541333******0012=27112010000000000?|0A1B", "<redacted>"},
        {"key identification with the KSN", "e_id", "CardShield|FFFF9876543210E00002", "<redacted>"},
        {"keyed card number", "account", "4761739001010010", "<redacted>"},
        {"keyed CVV", "cv", "012", "<redacted>"},
        {"expiry", "expdate", "1127", "<redacted>"},
        {"cardholder", "cardholdername", "DOE/JANE", "<redacted>"},
        {"encrypted data field", "e_datafield", "00112233", "<redacted>"},
        {"a track by number", "track2", ";4761739001010010=2512101?", "<redacted>"},
        {"empty stays empty", "pin", "", ""},
        {"PIN pad, not PIN", "pinpad_status", "1", "1"},
        {"account type, not account", "accounttype", "savings", "savings"},
        {"key id of the device", "device_encryption_keyid", "TAKEY00077", "TAKEY00077"},
        {"serial number", "serialnum", "80012345", "80012345"},
    };
    for (const auto &c : cases)
        check(c);
}

// Under other keys a number is masked when it has 12 to 19 digits and passes the Luhn check;
// dashes and blanks between the digits stay in place.
TEST(kdtool_card_mask, CardNumbersElsewhereKeepTheirLastFour)
{
    // The number ending in 0010 has a Luhn sum of 40 and is masked; ending in 0011 it gives 41 and
    // stays. Runs of 11 and 20 digits test the limits from outside. The 20-digit row begins with a
    // valid 16-digit number, so a run must be judged whole, not by its parts.
    const mask_case cases[] = {
        {"16 digits passing Luhn", "error", "4761739001010010", "************0010"},
        {"with dashes, inside a text", "error", "card 4761-7390-0101-0010 refused", "card ****-****-****-0010 refused"},
        {"with blanks", "message", "4111 1111 1111 1111", "**** **** **** 1111"},
        {"12 digits passing Luhn", "error", "123456789007", "********9007"},
        {"19 digits passing Luhn", "error", "6011000990139424009", "***************4009"},
        {"16 digits failing Luhn", "loadid", "4761739001010011", "4761739001010011"},
        {"11 digits passing Luhn", "serialnum", "12345678903", "12345678903"},
        {"20 digits", "p_id", "47617390010100100000", "47617390010100100000"},
        {"amount and time", "status", "10.00 at 2025-01-31 12:00", "10.00 at 2025-01-31 12:00"},
    };
    for (const auto &c : cases)
        check(c);
}

} // namespace
