// The RBA driver's tables: the models the unit data names with their
// selection buttons, line display and capabilities; the versions that may
// not run every operation; the encryption types of configuration 91.1; the
// supported terminal configurations (LOA) per EMV kernel; the EMV kernel's
// result letters and error codes. One row a line.
#include <cstring>

#include "kstd/str.h"
#include "rba.h"

namespace {

struct model_row {
    const char *name;  // compared without case
    bool prefix;       // name is a prefix of the unit data's name
    int32_t model;     // RBA_MODEL_*
    unsigned buttons;  // selection buttons of the card-class and amount forms
    bool pole;         // a line (pole) display
    uint32_t caps;     // capability bits (0x80000 only from RBA_V_POLE_CAP)
};

// In the order the names are tried; the first match wins.
const model_row models[] = {
    // name      prefix  model             buttons pole   caps
    {"ipp320",  false, RBA_MODEL_IPP320,  4, false, 0x6FEEB},
    {"ipp350",  false, RBA_MODEL_IPP350,  4, true,  0xEFEEB},
    {"isc250",  false, RBA_MODEL_ISC250,  5, true,  0xEFEFB},
    {"isc350",  false, RBA_MODEL_ISC350,  5, true,  0xEFEFB},
    {"isc480",  false, RBA_MODEL_ISC480,  5, true,  0xEFEFB},
    {"isc480a", false, RBA_MODEL_ISC480A, 5, true,  0xEFEFB},
    {"imp350",  false, RBA_MODEL_IMP350,  4, false, 0x6FEEB},
    {"imp657",  false, RBA_MODEL_IMP657,  4, true,  0x6FEEB},
    {"ismp4",   false, RBA_MODEL_IMP657,  4, true,  0x6FEEB},
    {"imp352",  false, RBA_MODEL_IMP352,  4, false, 0x6FEEB},
    {"ismp",    true,  RBA_MODEL_IMP352,  4, false, 0x6FEEB},
    {"icm122",  false, RBA_MODEL_ICM122,  4, false, 0x6FEEB},
    {"iup250",  false, RBA_MODEL_IUP250,  2, false, 0x6F2EB},
    {"iwl250",  false, RBA_MODEL_IWL250,  4, true,  0x7FEEB},
    {"iuc285",  false, RBA_MODEL_IUC285,  2, false, 0x6D00B},
};

// Versions refused for most operations: every version whose decimal text
// begins with one of these (10.x to 13.x, and three single releases).
const char *const unsupported_versions[] = {"10", "11", "12", "13", "150102", "170002", "190002"};

const rba_encryption_row encryptions[] = {
    // value kind                     name
    {0,  RBA_ENC_NONE,           "None"},
    {1,  RBA_ENC_UNKNOWN,        "Magtek MagneSafe"},
    {2,  RBA_ENC_ONGUARD,        "On-Guard"},
    {3,  RBA_ENC_UNKNOWN,        "EPS"},
    {4,  RBA_ENC_UNKNOWN,        "Voltage TEP1"},
    {5,  RBA_ENC_UNKNOWN,        "Voltage TEP2"},
    {6,  RBA_ENC_UNKNOWN,        "Voltage TEP3"},
    {7,  RBA_ENC_CARDSHIELD,     "CardShield"},
    {8,  RBA_ENC_UNKNOWN,        "MPS"},
    {9,  RBA_ENC_UNKNOWN,        "RSA_OAEP"},
    {10, RBA_ENC_TRANSARMOR,     "TransArmor"},
    {11, RBA_ENC_INGENICO_DUKPT, "IngenicoDUKPT"},
    {12, RBA_ENC_UNKNOWN,        "S1"},
    {14, RBA_ENC_UNKNOWN,        "NCR/Retalix"},
};
const rba_encryption_row unknown_encryption = {-1, RBA_ENC_UNKNOWN, "Unknown"};

// Supported terminal configurations by EMV kernel version.
const char loa_header[] = "id,termtype,termcaps,addltermcaps,pinbypass\n";
const char loa_467[] =
    "1C,22,E0F8C8,F000F0A001,yes\n"
    "2C,22,E0B8C8,F000F0A001,no\n"
    "6C,22,E008C8,F000F0A001,no\n"
    "11C,22,E028C8,F000F0A001,no\n";
const char loa_526[] =
    "3C,25,6008C8,6000F05001,no\n"
    "8C,22,E008C8,F000F0A001,no\n"
    "10C,22,E028C8,F000F0A001,no\n";
const char loa_526_not_iuc285[] =
    "1C,22,E0F8C8,F000F0A001,yes\n"
    "11C,25,60D8C8,6000F05001,no\n";

const model_row *row_of(int32_t model)
{
    for (const model_row &row : models)
        if (row.model == model)
            return &row;
    return nullptr;
}

// The EMV kernel's result letter (D1003).
const rba_emv_result_row emv_results[] = {
    {'A', "Approved", KD_RESULT_SUCCESS},
    {'D', "Declined by card", KD_RESULT_CARDDECLINE},
    {'C', "Complete", KD_RESULT_SUCCESS},
    {'E', "Error incompletion", KD_RESULT_DEVICE_ERROR},
    {'F', "FATAL ERROR", KD_RESULT_DEVICE_ERROR},
};

// The EMV kernel's error code (D1010).
const rba_emv_error_row emv_errors[] = {
    {"APBLK", "Application Blocked", KD_RESULT_CARDAPPBLOCKED},
    {"ARRT", "Timed out", KD_RESULT_TIMEOUT},
    {"ARSF", "Authorization send failure", KD_RESULT_DEVICE_ERROR},
    {"CABLK", "Card/Application blocked", KD_RESULT_CARDAPPBLOCKED},
    {"CAN", "Canceled", KD_RESULT_CANCEL},
    {"CDIV", "Card data invalid", KD_RESULT_FAILURE_ICC},
    {"CDIVN", "Card data invalid", KD_RESULT_FAILURE_ICC},
    {"CEXP", "Card or application expired", KD_RESULT_EXPIRED},
    {"CNSUP", "Card not supported", KD_RESULT_UNSUPPORTEDCARD},
    {"CRPRE", "Card removed", KD_RESULT_CARDREMOVED},
    {"CRSF", "Confirmation response failed", KD_RESULT_DEVICE_ERROR},
    {"FATAL", "FATAL ERROR", KD_RESULT_DEVICE_ERROR},
    {"T2CF", "Track 2 invalid", KD_RESULT_BADREAD},
    {"TPSF", "Transaction preparation send failed", KD_RESULT_DEVICE_ERROR},
    {"UITMO", "Timeout", KD_RESULT_TIMEOUT},
};

} // namespace

const rba_emv_result_row *rba_emv_result_lookup(char letter)
{
    for (const rba_emv_result_row &row : emv_results)
        if (row.letter == letter)
            return &row;
    return nullptr;
}

const rba_emv_error_row *rba_emv_error_lookup(std::string_view code)
{
    for (const rba_emv_error_row &row : emv_errors)
        if (code.size() == strlen(row.code) && K_str_nicmp(code.data(), row.code, code.size()) == 0)
            return &row;
    return nullptr;
}

int32_t rba_model_from_name(const char *name)
{
    if (!name)
        return 0;
    for (const model_row &row : models)
        if (row.prefix ? K_str_istartswith(name, row.name) : K_str_icmp(name, row.name) == 0)
            return row.model;
    return 0;
}

unsigned rba_model_button_count(int32_t model)
{
    const model_row *row = row_of(model);
    return row ? row->buttons : 0;
}

bool rba_model_has_pole(int32_t model)
{
    const model_row *row = row_of(model);
    return row && row->pole;
}

uint32_t rba_model_caps(int32_t model, uint32_t version)
{
    const model_row *row = row_of(model);
    if (!row)
        return 0;
    uint32_t caps = row->caps;
    if (version < RBA_V_POLE_CAP)
        caps &= ~static_cast<uint32_t>(KD_CAP_POLEDISPLAY);
    return caps;
}

uint32_t rba_version_from_text(const char *text)
{
    // Major: two decimal digits; minor: one hexadecimal digit; patch: the
    // rest in hexadecimal. The parts are then written side by side in
    // decimal, two digits at least each ("21A05" is 21.10.05: 211005).
    if (!text || strlen(text) < 4)
        return 0;
    const std::string major(text, 2), minor(text + 2, 1), patch(text + 3);
    uint32_t mj = 0, mn = 0, pt = 0;
    if (K_str_to_uint32(major.c_str(), 10, &mj) != K_OK || K_str_to_uint32(minor.c_str(), 16, &mn) != K_OK ||
        patch.find_first_of("xX") != std::string::npos || K_str_to_uint32(patch.c_str(), 16, &pt) != K_OK)
        return 0;
    char digits[48];
    K_snprintf(digits, sizeof digits, "%02u%02u%02u", mj, mn, pt);
    uint32_t version = 0;
    if (K_str_to_uint32(digits, 10, &version) != K_OK)
        return 0; // a patch too large for any version the driver knows
    return version;
}

bool rba_version_valid(uint32_t version)
{
    return version > 99999;
}

bool rba_version_supported(uint32_t version)
{
    if (!rba_version_valid(version))
        return false;
    char digits[16];
    K_snprintf(digits, sizeof digits, "%u", version);
    for (const char *prefix : unsupported_versions)
        if (K_str_startswith(digits, prefix))
            return false;
    return true;
}

bool rba_has_contactless(KD_t *dev)
{
    const rba_data_t *rba = rba_data(dev);
    return rba && load_has_ctls_config(dev->load_config, nullptr) && rba->version >= RBA_V_CONTACTLESS;
}

uint32_t rba_capabilities(KD_t *dev)
{
    const rba_data_t *rba = rba_data(dev);
    return rba ? rba_model_caps(rba->model, rba->version) : 0;
}

const rba_encryption_row &rba_encryption_lookup(long long value)
{
    for (const rba_encryption_row &row : encryptions)
        if (row.value == value)
            return row;
    return unknown_encryption;
}

bool rba_loa_csv(uint64_t kernel, int32_t model, std::string &csv)
{
    csv = loa_header;
    if (kernel == 467) {
        csv += loa_467;
        return true;
    }
    if (kernel == 526) {
        csv += loa_526;
        if (model != RBA_MODEL_IUC285)
            csv += loa_526_not_iuc285;
        return true;
    }
    csv.clear();
    return false;
}
