// The simulator's constant data. Values are plausible for a US retail
// merchant on test hosts; they are not any real processor's settings.
#include "tables.h"

#include <iterator>

namespace ksim {

// Holds the fixed rows the simulator answers from, as plain arrays with an element count after
// each table of rows. The tables refer to each other by text: an AID row names a card type of the
// first table, and the scheme and key tables use the same five RIDs. Nothing here checks those
// links, so renaming a card type means changing its AID rows too. Rows fill the structs of
// tables.h by position, so their values must keep the field order.
const CardTypeRow cardtype_rows[] = {
    // card type    auth_merchid        auth_proc  emv                    default
    {"VISA",        "4445000010001111", "tsys",    "CONTACT|CONTACTLESS", true},
    {"MC",          "5555000010002222", "tsys",    "CONTACT|CONTACTLESS", true},
    {"AMEX",        "3700000010003333", "amex",    "CONTACT|CONTACTLESS", true},
    {"DISC",        "6011000010004444", "tsys",    "CONTACT|CONTACTLESS", true},
    {"VISADEBIT",   "4445000010005555", "tsys",    "CONTACT|CONTACTLESS", true},
    {"MCDEBIT",     "5555000010006666", "tsys",    "CONTACT|CONTACTLESS", true},
    {"OTHERDEBIT",  "9999000010007777", "tsys",    "",                    true},
    {"EBT",         "9999000010008888", "fdcebt",  "",                    true},
    {"GIFT",        "9999000010009999", "kgift",   "",                    true},
    {"INTERAC",     "4506000010001010", "interac", "CONTACT",             false},
    {"DINERS",      "3600000010001212", "tsys",    "",                    false},
    {"JCB",         "3500000010001313", "tsys",    "",                    false},
};
// The header declares the array without a size, so its users cannot apply std::size themselves.
// Taking the count here, where the rows are visible, keeps it right when rows are added.
const size_t cardtype_row_count = std::size(cardtype_rows);

// Several AIDs can lead to one card type: VISA has two rows, of which only the first is
// contactless.
const AidRow aid_rows[] = {
    // AID               card type    description       version partial  contactless
    {"A0000000031010",   "VISA",      "VISA CREDIT",    "0140", "yes",   true},
    {"A0000000032010",   "VISA",      "VISA ELECTRON",  "0140", "yes",   false},
    {"A0000000980840",   "VISADEBIT", "US DEBIT",       "0140", "no",    true},
    {"A0000000041010",   "MC",        "MASTERCARD",     "0002", "yes",   true},
    {"A0000000043060",   "MC",        "MAESTRO",        "0002", "yes",   false},
    {"A0000000042203",   "MCDEBIT",   "US MAESTRO",     "0002", "no",    true},
    {"A000000025010801", "AMEX",      "AMERICAN EXPRESS", "0001", "yes", true},
    {"A0000001523010",   "DISC",      "DISCOVER",       "0001", "yes",   true},
    {"A0000001524010",   "DISC",      "DISCOVER DEBIT", "0001", "no",    true},
    {"A0000002771010",   "INTERAC",   "INTERAC",        "0001", "yes",   false},
};
const size_t aid_row_count = std::size(aid_rows);

// A RID is the first ten hex digits of an AID, so A0000000041010 and A0000000043060 both fall
// under A000000004. The fields are all strings, so two swapped values would still compile.
const SchemeRow scheme_rows[] = {
    // RID         TAC default   TAC deny      TAC online    ctls floor ctls no CVM UDOL      MSR ver  ver list     TTQ
    {"A000000003", "DC4000A800", "0010000000", "DC4004F800", "0.00",   "50.00",    "",       "",      "0140|0096", "36004000"},
    {"A000000004", "FE50BCA000", "0000000000", "FE50BCF800", "0.00",   "50.00",    "9F6A04", "0002",  "0002",      ""},
    {"A000000025", "DC50FC9800", "0010000000", "DE00FC9800", "0.00",   "50.00",    "",       "",      "0001",      ""},
    {"A000000152", "DC00002000", "0010000000", "FCE09CF800", "0.00",   "50.00",    "",       "",      "0001",      ""},
    {"A000000277", "D84000A800", "0010000000", "D84004F800", "0.00",   "0.00",     "",       "",      "0001",      ""},
};
const size_t scheme_row_count = std::size(scheme_rows);

// RID and index together identify a key, since a RID has several. The length counts bytes, not
// bits: 176 means a 1408-bit modulus.
const CapkRow capk_rows[] = {
    // RID         index bytes exponent
    {"A000000003", "92", 176, "03"},
    {"A000000003", "94", 248, "03"},
    {"A000000004", "F1", 176, "03"},
    {"A000000004", "EF", 248, "03"},
    {"A000000025", "C8", 144, "03"},
    {"A000000025", "C9", 176, "03"},
    {"A000000152", "5A", 128, "03"},
    {"A000000152", "5B", 176, "03"},
    {"A000000277", "0C", 176, "03"},
};
const size_t capk_row_count = std::size(capk_rows);

// The compiler joins these literals into one string, so the '|' ending a line is needed: without
// it "issue" and "balanceinq" would fuse into one name.
const char default_trantypes[] =
    "sale|return|preauth|force|incremental|credit|reload|merchreturn|redemption|activate|issue|"
    "balanceinq|avsonly|cashout|void|reversal|cardtype|emvcomplete|interacmac|termload|admin|settle|"
    "ebtfssale|ebtfsreturn|ebtfsbalance|ebtfsvoucher|ebtcbsale|ebtcbcash|ebtcbbalance|ebtcbreturn";
const char default_admintypes[] = "getperms|merchinfo|bt|imageadd|forcesettle";

// The order differs from SchemeRow, where the UDOL comes before the two version fields, so values
// must be matched to columns by name and not by position.
const char *const cardparam_columns[] = {
    "rid_or_aid",
    "is_contactless",
    "offline_floor_limit",
    "threshold_value_biased",
    "max_percent_biased",
    "target_percent_random",
    "tac_default",
    "tac_deny",
    "tac_online",
    "default_ddol",
    "default_tdol",
    "term_ctls_rcpt_req",
    "term_option_status",
    "term_trans_info",
    "merch_type_ind",
    "ctls_floor_limit",
    "ctls_nocvm_limit",
    "ctls_msr_aid_version",
    "ctls_aid_version_list",
    "ctls_default_udol",
    "termcaps",
    "pinbypass_allowed",
};
const size_t cardparam_column_count = std::size(cardparam_columns);

}  // namespace ksim
