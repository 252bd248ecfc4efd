// The EMV data elements the codec knows (EMV Book 3, Annex A): tag, value
// format, length bounds in bytes (0 = no bound) and name. The names are the
// ones our dumps have always shown, odd and repeated ones included, so that
// logs stay comparable. Rows are sorted by tag number so that lookups can
// bisect; the static_assert below keeps it that way.
#include "tag_table.h"

namespace ktlv {

// clang-format off
constexpr TagRow kTagTable[] = {
    {0x42, K_TLV_TYPE_NUMBER,         3,   3, "Issuer Identification Number (IIN)"},
    {0x4F, K_TLV_TYPE_BINARY,         5,  16, "Application Identifier (AID) - card"},
    {0x50, K_TLV_TYPE_ASCII,          1,  16, "Application Label"},
    {0x57, K_TLV_TYPE_CNUMBER,        0,  19, "Track 2 Equivalent Data"},
    {0x5A, K_TLV_TYPE_CNUMBER,        0,  10, "Application Primary Account Number (PAN)"},
    {0x61, K_TLV_TYPE_BINARY,         0, 252, "Application Template"},
    {0x6F, K_TLV_TYPE_BINARY,         0, 252, "File Control Information (FCI) Template"},
    {0x70, K_TLV_TYPE_BINARY,         0,   0, "EMV Proprietary Template"},
    {0x71, K_TLV_TYPE_BINARY,         0,   0, "Issuer Script Template 1"},
    {0x72, K_TLV_TYPE_BINARY,         0,   0, "Issuer Script Template 2"},
    {0x73, K_TLV_TYPE_BINARY,         0, 252, "Directory Discretionary Template"},
    {0x77, K_TLV_TYPE_BINARY,         0,   0, "Response Message Template Format 2"},
    {0x80, K_TLV_TYPE_BINARY,         0,   0, "Response Message Template Format 1"},
    {0x81, K_TLV_TYPE_MONEY_BINARY,   4,   4, "Amount, Authorised (Binary)"},
    {0x82, K_TLV_TYPE_BINARY,         2,   2, "Application Interchange Profile"},
    {0x83, K_TLV_TYPE_BINARY,         0,   0, "Command Template"},
    {0x84, K_TLV_TYPE_BINARY,         5,  16, "Dedicated File (DF) Name"},
    {0x86, K_TLV_TYPE_BINARY,         0, 261, "Issuer Script Command"},
    {0x87, K_TLV_TYPE_BINARY,         1,   1, "Application Priority Indicator"},
    {0x88, K_TLV_TYPE_BINARY,         1,   1, "Short File Identifier (SFI)"},
    {0x89, K_TLV_TYPE_BINARY,         6,   6, "Authorisation Code"},
    {0x8A, K_TLV_TYPE_ASCII,          1,   2, "Authorisation Response Code"},
    {0x8C, K_TLV_TYPE_BINARY,         0, 252, "Card Risk Management Data Object List 1 (CDOL1)"},
    {0x8D, K_TLV_TYPE_BINARY,         0, 252, "Card Risk Management Data Object List 2 (CDOL2)"},
    {0x8E, K_TLV_TYPE_BINARY,         0, 252, "Cardholder Verification Method (CVM) List"},
    {0x8F, K_TLV_TYPE_BINARY,         1,   1, "Certification Authority Public Key Index"},
    {0x90, K_TLV_TYPE_BINARY,         0,   0, "Issuer Public Key Certificate"},
    {0x91, K_TLV_TYPE_BINARY,         8,  16, "Issuer Authentication Data"},
    {0x92, K_TLV_TYPE_BINARY,         0,   0, "Issuer Public Key Remainder"},
    {0x93, K_TLV_TYPE_BINARY,         0,   0, "Signed Static Application Data"},
    {0x94, K_TLV_TYPE_BINARY,         0, 252, "Application File Locator (AFL)"},
    {0x95, K_TLV_TYPE_BINARY,         5,   5, "Terminal Verification Results"},
    {0x97, K_TLV_TYPE_BINARY,         0, 252, "Transaction Certificate Data Object List (TDOL)"},
    {0x98, K_TLV_TYPE_BINARY,        20,  20, "Transaction Certificate (TC) Hash Value"},
    {0x99, K_TLV_TYPE_BINARY,         0,   0, "Transaction Personal Identification Number (PIN) Data"},
    {0x9A, K_TLV_TYPE_NUMBER,         3,   3, "Transaction Date"},
    {0x9B, K_TLV_TYPE_BINARY,         2,   2, "Transaction Status Information"},
    {0x9C, K_TLV_TYPE_NUMBER,         1,   1, "Transaction Type"},
    {0x9D, K_TLV_TYPE_BINARY,         5,  16, "Directory Definition File (DDF) Name"},
    {0xA5, K_TLV_TYPE_BINARY,         0,   0, "File Control Information (FCI) Proprietary Template"},
    {0x5F20, K_TLV_TYPE_ASCII,          2,  26, "Cardholder Name"},
    {0x5F24, K_TLV_TYPE_NUMBER,         3,   3, "Application Expiration Date"},
    {0x5F25, K_TLV_TYPE_NUMBER,         3,   3, "Application Effective Date"},
    {0x5F28, K_TLV_TYPE_NUMBER,         2,   2, "Issuer Country Code"},
    {0x5F2A, K_TLV_TYPE_NUMBER,         2,   2, "Transaction Currency Code"},
    {0x5F2D, K_TLV_TYPE_ASCII,          2,   8, "Language Preference"},
    {0x5F30, K_TLV_TYPE_NUMBER,         2,   2, "Service Code"},
    {0x5F34, K_TLV_TYPE_NUMBER,         1,   1, "Application Primary Account Number (PAN) Sequence Number"},
    {0x5F36, K_TLV_TYPE_NUMBER,         1,   1, "Transaction Currency Exponent"},
    {0x5F50, K_TLV_TYPE_ASCII,          0,   0, "Issuer URL"},
    {0x5F53, K_TLV_TYPE_BINARY,         0,  34, "International Bank Account Number (IBAN)"},
    {0x5F54, K_TLV_TYPE_BINARY,         8,  11, "Bank Identifier Code (BIC)"},
    {0x5F55, K_TLV_TYPE_ASCII,          2,   2, "Issuer Country Code (alpha2 format)"},
    {0x5F56, K_TLV_TYPE_ASCII,          3,   3, "Issuer Country Code (alpha3 format)"},
    {0x9F01, K_TLV_TYPE_NUMBER,         6,  11, "Acquirer Identifier"},
    {0x9F02, K_TLV_TYPE_MONEY,          6,   6, "Amount, Authorised (Numeric)"},
    {0x9F03, K_TLV_TYPE_MONEY,          6,   6, "Amount, Other (Numeric)"},
    {0x9F04, K_TLV_TYPE_MONEY_BINARY,   4,   4, "Amount, Other (Binary)"},
    {0x9F05, K_TLV_TYPE_BINARY,         1,  32, "Application Discretionary Data"},
    {0x9F06, K_TLV_TYPE_BINARY,         5,  16, "Application Identifier (AID) - terminal"},
    {0x9F07, K_TLV_TYPE_BINARY,         2,   2, "Application Usage Control"},
    {0x9F08, K_TLV_TYPE_BINARY,         2,   2, "Application Version Number"},
    {0x9F09, K_TLV_TYPE_BINARY,         2,   2, "Application Version Number"},
    {0x9F0B, K_TLV_TYPE_ASCII,         27,  45, "Cardholder Name Extended"},
    {0x9F0D, K_TLV_TYPE_BINARY,         5,   5, "Issuer Action Code - Default"},
    {0x9F0E, K_TLV_TYPE_BINARY,         5,   5, "Issuer Action Code - Denial"},
    {0x9F0F, K_TLV_TYPE_BINARY,         5,   5, "Issuer Action Code - Online"},
    {0x9F10, K_TLV_TYPE_BINARY,         0,  32, "Issuer Application Data"},
    {0x9F11, K_TLV_TYPE_NUMBER,         1,   1, "Issuer Code Table Index"},
    {0x9F12, K_TLV_TYPE_ASCII,          1,  16, "Application Preferred Name"},
    {0x9F13, K_TLV_TYPE_BINARY,         2,   2, "Last Online Application Transaction Counter (ATC) Register"},
    {0x9F14, K_TLV_TYPE_BINARY,         1,   1, "Lower Consecutive Offline Limit"},
    {0x9F15, K_TLV_TYPE_NUMBER,         2,   2, "Merchant Category Code"},
    {0x9F16, K_TLV_TYPE_ASCII,         15,  15, "Merchant Identifier"},
    {0x9F17, K_TLV_TYPE_BINARY,         1,   1, "Personal Identification Number (PIN) Try Counter"},
    {0x9F18, K_TLV_TYPE_BINARY,         4,   4, "Issuer Script Identifier"},
    {0x9F1A, K_TLV_TYPE_NUMBER,         2,   2, "Terminal Country Code"},
    {0x9F1B, K_TLV_TYPE_BINARY,         4,   4, "Terminal Floor Limit"},
    {0x9F1C, K_TLV_TYPE_ASCII,          8,   8, "Terminal Identification"},
    {0x9F1D, K_TLV_TYPE_BINARY,         1,   8, "Terminal Risk Management Data"},
    {0x9F1E, K_TLV_TYPE_ASCII,          8,   8, "Interface Device (IFD) Serial Number"},
    {0x9F1F, K_TLV_TYPE_ASCII,          0,   0, "Track 1 Discretionary Data"},
    {0x9F20, K_TLV_TYPE_NUMBER,         0,   0, "Track 2 Discretionary Data"},
    {0x9F21, K_TLV_TYPE_NUMBER,         3,   3, "Transaction Time"},
    {0x9F22, K_TLV_TYPE_BINARY,         1,   1, "Certification Authority Public Key Index"},
    {0x9F23, K_TLV_TYPE_BINARY,         1,   1, "Upper Consecutive Offline Limit"},
    {0x9F26, K_TLV_TYPE_BINARY,         8,   8, "Application Cryptogram"},
    {0x9F27, K_TLV_TYPE_BINARY,         1,   1, "Cryptogram Information Data"},
    {0x9F2D, K_TLV_TYPE_BINARY,         0,   0, "Integrated Circuit Card (TLV) PIN Encipherment Public Key Certificate"},
    {0x9F2E, K_TLV_TYPE_BINARY,         1,   3, "Integrated Circuit Card (TLV) PIN Encipherment Public Key Exponent"},
    {0x9F2F, K_TLV_TYPE_BINARY,         0,   0, "Integrated Circuit Card (TLV) PIN Encipherment Public Key Remainder"},
    {0x9F32, K_TLV_TYPE_BINARY,         1,   3, "Issuer Public Key Exponent"},
    {0x9F33, K_TLV_TYPE_BINARY,         3,   3, "Terminal Capabilities"},
    {0x9F34, K_TLV_TYPE_BINARY,         3,   3, "Cardholder Verification Method (CVM) Results"},
    {0x9F35, K_TLV_TYPE_NUMBER,         1,   1, "Terminal Type"},
    {0x9F36, K_TLV_TYPE_BINARY,         2,   2, "Application Transaction Counter (ATC)"},
    {0x9F37, K_TLV_TYPE_BINARY,         4,   4, "Unpredictable Number"},
    {0x9F38, K_TLV_TYPE_BINARY,         0,   0, "Processing Options Data Object List (PDOL)"},
    {0x9F39, K_TLV_TYPE_NUMBER,         1,   1, "Point-of-Service (POS) Entry Mode"},
    {0x9F3A, K_TLV_TYPE_BINARY,         4,   4, "Amount, Reference Currency"},
    {0x9F3B, K_TLV_TYPE_NUMBER,         2,   8, "Application Reference Currency"},
    {0x9F3C, K_TLV_TYPE_NUMBER,         2,   2, "Transaction Reference Currency Code"},
    {0x9F3D, K_TLV_TYPE_NUMBER,         1,   1, "Transaction Reference Currency Exponent"},
    {0x9F40, K_TLV_TYPE_BINARY,         5,   5, "Additional Terminal Capabilities"},
    {0x9F41, K_TLV_TYPE_NUMBER,         2,   4, "Transaction Sequence Counter"},
    {0x9F42, K_TLV_TYPE_NUMBER,         2,   2, "Application Currency Code"},
    {0x9F43, K_TLV_TYPE_NUMBER,         1,   4, "Application Reference Currency Exponent"},
    {0x9F44, K_TLV_TYPE_NUMBER,         1,   1, "Application Currency Exponent"},
    {0x9F45, K_TLV_TYPE_BINARY,         2,   2, "Data Authentication Code"},
    {0x9F46, K_TLV_TYPE_BINARY,         0,   0, "Integrated Circuit Card (TLV) Public Key Certificate"},
    {0x9F47, K_TLV_TYPE_BINARY,         1,   3, "Integrated Circuit Card (TLV) Public Key Exponent"},
    {0x9F48, K_TLV_TYPE_BINARY,         0,   0, "Integrated Circuit Card (TLV) Public Key Remainder"},
    {0x9F49, K_TLV_TYPE_BINARY,         0, 252, "Dynamic Data Authentication Data Object List (DDOL)"},
    {0x9F4A, K_TLV_TYPE_BINARY,         0,   0, "Static Data Authentication Tag List"},
    {0x9F4B, K_TLV_TYPE_BINARY,         0,   0, "Signed Dynamic Application Data"},
    {0x9F4C, K_TLV_TYPE_BINARY,         2,   8, "TLV Dynamic Number"},
    {0x9F4D, K_TLV_TYPE_BINARY,         2,   2, "Log Entry"},
    {0x9F4E, K_TLV_TYPE_ASCII,          0,   0, "Merchant Name and Location"},
    {0x9F4F, K_TLV_TYPE_BINARY,         0,   0, "Log Format"},
    {0x9F53, K_TLV_TYPE_ASCII,          1,   1, "Transaction Category Code"},
    {0x9F5B, K_TLV_TYPE_BINARY,         0, 256, "Issuer Script Results"},
    {0x9F66, K_TLV_TYPE_BINARY,         4,   4, "Terminal Transaction Qualifiers (TTQ)"},
    {0x9F6C, K_TLV_TYPE_BINARY,         2,   2, "Card Transaction Qualifiers (Visa)"},
    {0x9F6E, K_TLV_TYPE_BINARY,         4,  32, "Form Factor Indicator"},
    {0xBF0C, K_TLV_TYPE_BINARY,         0, 222, "File Control Information (FCI) Issuer Discretionary Data"},
};
// clang-format on

constexpr std::size_t kTagTableSize = sizeof(kTagTable) / sizeof(kTagTable[0]);

// Checks each neighbouring pair, which is enough to prove the order of the whole table. Being
// constexpr, it runs inside the static_assert below and costs nothing at run time. The order is
// that of the numbers, not of the text: 0xA5 comes before 0x5F20 because one-byte tags are the
// smaller numbers, although "5F20" would sort ahead of "A5" as a string.
constexpr bool table_sorted() {
    // Starts at the second row because each step looks back at the one before it.
    for (std::size_t i = 1; i < kTagTableSize; ++i)
        if (kTagTable[i - 1].tag >= kTagTable[i].tag) return false;
    // Reached only when every row is strictly greater than its predecessor, so equal tags have
    // been ruled out as well.
    return true;
}
// Adding or removing a row means changing this number too, so a row lost or doubled by accident in
// an edit stops the build.
static_assert(kTagTableSize == 125, "the EMV tag table has 125 rows");
// The search below relies on this. With a row out of place, the bisection could discard the half
// that holds the tag and report a known tag as absent. With a repeated tag, it would settle on the
// first of the equal rows and the later one would never be returned.
static_assert(table_sorted(), "tag table rows must stay sorted by tag and unique");

// The tag numbers alone, in table order: the bisection walks 500 bytes
// instead of the whole rows.
struct TagNumbers {
    // Entry i belongs to row i of kTagTable. tag_table_find turns a position in this array
    // straight into a row index, so both must keep the same length and order.
    uint32_t v[kTagTableSize];
    // The empty initializer zeroes the array first, because before C++20 a constexpr constructor
    // has to initialize every member before its body runs.
    constexpr TagNumbers() : v() {
        // Copying from the table, instead of listing the numbers a second time, keeps the two in
        // step when rows are added or moved.
        for (std::size_t i = 0; i < kTagTableSize; ++i) v[i] = kTagTable[i].tag;
    }
};
// A constexpr object is built at compile time, so lookups made during the static initialization of
// other files already find it filled. It is never written afterwards, and concurrent lookups need
// no lock.
constexpr TagNumbers kTagNumbers{};

// Finds the row of a tag number, or returns nullptr when the table has none. The result points
// into the constant table, so it stays valid for the whole run and must not be freed. The range
// shrinks from 125 entries to 63, 32, 16, 8, 4, 2 and 1, which makes seven rounds for any tag,
// found or not.
const TagRow *tag_table_find(uint32_t tag) {
    // Branch-free bisection: the parser looks up every element it reads.
    const uint32_t *base = kTagNumbers.v;
    // Length of the range still in question, which starts at base. If the tag is in the table at
    // all, it lies within these n entries; each round has to preserve that.
    std::size_t n = kTagTableSize;
    // Stops at one entry, not at zero, so base still points at a real element when the loop ends.
    // This needs a table with at least one row.
    while (n > 1) {
        // Since n is at least 2 here, half is at least 1 and the index half - 1 below cannot wrap
        // around.
        std::size_t half = n / 2;
        // Compares with the last entry of the lower half. If that is smaller than the tag, the
        // whole lower half is ruled out and base moves past it. For 0x9F02 base goes from 0 to 31,
        // 47 and 55, where it stays. The comparison must be strict: for an equal entry, moving on
        // would skip the very row that was asked for.
        base = (base[half - 1] < tag) ? base + half : base;
        // The same amount is taken off whichever way the comparison went. When n is odd and base
        // stayed, this keeps one entry more than needed: 125 leaves 63 although 62 would do. The
        // surplus does no harm, and a common n is what keeps the number of rounds independent of
        // the tag.
        n -= half;
    }
    // The loop only narrows the range and never tests for a match, so the last candidate has to be
    // checked here. 0x9F6B, which has no row, ends on 0x9F6C and gives nullptr. A tag above the
    // last row ends on 0xBF0C, still inside the array. On a match, the distance from the start of
    // the numbers is the row's index.
    return *base == tag ? &kTagTable[base - kTagNumbers.v] : nullptr;
}

// Gives access to all rows for callers that walk the table instead of looking up one tag. count is
// written without a check and must not be null.
const TagRow *tag_table_rows(std::size_t *count) {
    *count = kTagTableSize;
    // The rows come in ascending tag order, and these are the same objects that tag_table_find
    // points to, so a found row minus this pointer gives its index. The caller does not own them.
    return kTagTable;
}

}  // namespace ktlv
