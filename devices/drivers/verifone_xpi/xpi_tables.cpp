// The XPI driver's constant tables: the models it runs and their
// capabilities, the versions it accepts, the terminal configurations it
// offers, and the three tables that turn a reply's two-digit status into a
// result.
//
// Invariant: every lookup answers for any input (unknown: 0 or NULL); the
// tables are never changed.
#include <algorithm>
#include <cctype>

#include "xpi.h"

namespace {

// Answers the driver's fixed questions from constant data: which code a model name stands for,
// what that model can do, whether a version is new enough and what a reply status means. A model
// name is first turned into a code, and that code then selects the capability set. The status
// lookups share one search template over separate tables, because the same number differs between
// reply families: 1 is a bad read in one and an invalid command code in another. Nothing here
// changes at run time, so calls need no particular order.
struct model_row {
    const char *name;
    int32_t code;
};

// Names must be written in lower case here, since the lookup lowers only the caller's text.
const model_row models[] = {
    {"e210", XPI_MODEL_E210},     {"e255", XPI_MODEL_E255},     {"e315", XPI_MODEL_E315},
    {"e335", XPI_MODEL_E335},     {"mx860", XPI_MODEL_MX860},   {"mx870", XPI_MODEL_MX870},
    {"mx880", XPI_MODEL_MX880},   {"mx915", XPI_MODEL_MX915},   {"mx925", XPI_MODEL_MX925},
    {"sc5000", XPI_MODEL_SC5000}, {"vx805", XPI_MODEL_VX805},   {"vsp200", XPI_MODEL_VSP200},
    {"vx700", XPI_MODEL_VX700},   {"vx810", XPI_MODEL_VX810},   {"vx520", XPI_MODEL_VX520},
    {"vx680", XPI_MODEL_VX680},   {"vx820", XPI_MODEL_VX820},
};

// The MX8xx and MX9xx have the signature-capable colour screen.
constexpr uint32_t CAPS_MX = 0x27FFB;
// Differs from CAPS_MX in a single bit, 0x10.
constexpr uint32_t CAPS_OTHER = 0x27FEB;

// The lowest XPI version the driver runs with, in hundredths.
constexpr int64_t MIN_VERSION = 823;

const xpi_status_row s_table[] = {
    {0, KD_RESULT_SUCCESS, ""},
    {1, KD_RESULT_BADREAD, "Bad read"},
    {2, KD_RESULT_TIMEOUT, "Timeout"},
    {3, KD_RESULT_CANCEL, "Canceled"},
};

// Several statuses may share a result, such as 0 and 21 for success, but a status should appear
// once, because the first match wins.
const xpi_status_row emv_table[] = {
    {0, KD_RESULT_SUCCESS, ""},
    {21, KD_RESULT_SUCCESS, ""},
    {1, KD_RESULT_DEVICE_ERROR, "Invalid command code"},
    {2, KD_RESULT_DEVICE_ERROR, "Invalid format"},
    {3, KD_RESULT_DEVICE_ERROR, "Response has more packets"},
    {4, KD_RESULT_DEVICE_ERROR, "Previous step missing"},
    {5, KD_RESULT_DEVICE_ERROR, "Invalid configuration"},
    {6, KD_RESULT_TIMEOUT, "Timeout"},
    {7, KD_RESULT_TIMEOUT, "Timeout"},
    {8, KD_RESULT_CANCEL, "Canceled"},
    {9, KD_RESULT_DEVICE_ERROR, "Communication with device failed"},
    {10, KD_RESULT_DEVICE_ERROR, "Chip reader failure"},
    {22, KD_RESULT_FAILURE_ICC, "ICC failure"},
    {23, KD_RESULT_CARDREMOVED, "Card removed"},
    {24, KD_RESULT_CARDAPPBLOCKED, "Card blocked"},
    {25, KD_RESULT_UNSUPPORTEDCARD, "Unsupported card"},
    {42, KD_RESULT_UNSUPPORTEDCARD, "Unsupported card"},
    {26, KD_RESULT_BADREAD, "Bad read"},
    {31, KD_RESULT_FAILURE_CLESS, "Contactless failure"},
    {91, KD_RESULT_CARDDECLINE, "Declined by card"},
};

// 03 is not a D-reply status: it falls to "Unknown response code".
const xpi_status_row d_table[] = {
    {0, KD_RESULT_SUCCESS, ""},
    {1, KD_RESULT_DEVICE_ERROR, "Failure. Wrong or invalid parameter"},
    {2, KD_RESULT_DEVICE_ERROR, "Invalid data format"},
    {4, KD_RESULT_DEVICE_ERROR, "Error opening file"},
    {5, KD_RESULT_DEVICE_ERROR, "Error reading file"},
    {6, KD_RESULT_DEVICE_ERROR, "Error writing to file"},
    {7, KD_RESULT_DEVICE_ERROR, "Error closing file"},
    {8, KD_RESULT_DEVICE_ERROR, "Error in table record"},
    {9, KD_RESULT_DEVICE_ERROR, "Table filename duplication"},
};

// The array size is deduced from the table, so rows can be added without keeping a count. A null
// return means the status is unknown, and the caller has to handle it.
template <size_t N>
const xpi_status_row *find(const xpi_status_row (&table)[N], int status)
{
    for (const xpi_status_row &row : table)
        if (row.status == status)
            return &row;
    return nullptr;
}

} // namespace

int32_t xpi_model_from_name(std::string_view name)
{
    for (const model_row &row : models) {
        const std::string_view n(row.name);
        // The sizes are compared first because std::equal takes only the start of the second range
        // and would read past a shorter name.
        if (n.size() == name.size() &&
            std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
                // The cast is needed because std::tolower is undefined for negative char values.
                return a == std::tolower(static_cast<unsigned char>(b));
            }))
            return row.code;
    }
    return 0;
}

uint32_t xpi_model_caps(int32_t model)
{
    // Also catches the 0 that xpi_model_from_name returns for an unknown name.
    if (model <= 0)
        return 0;
    // Relies on the MX codes being contiguous: a model numbered between MX860 and MX925 gets the
    // MX set, any other positive code the common one.
    return model >= XPI_MODEL_MX860 && model <= XPI_MODEL_MX925 ? CAPS_MX : CAPS_OTHER;
}

bool xpi_version_supported(int64_t hundredths)
{
    // Version 8.23 arrives as 823 and is accepted; 822 is not.
    return hundredths >= MIN_VERSION;
}

const char *xpi_loa_csv()
{
    // A string literal with static lifetime, so callers must not free it. The header line names
    // the columns, and each row ends in a newline, the last included.
    return "id,termtype,termcaps,addltermcaps\n"
           "1C,22,E0F8C8,F000F0A001\n"
           "2C,22,E0B8C8,F000F0A001\n"
           "5C,25,60D8C8,6000F05001\n"
           "7C,25,6098C8,6000F05001\n"
           "9C,22,E008C8,F000F0A001\n"
           "10C,22,E068C8,F000F0A001\n";
}

const xpi_status_row *xpi_status_s(int status)
{
    return find(s_table, status);
}

const xpi_status_row *xpi_status_emv(int status)
{
    return find(emv_table, status);
}

const xpi_status_row *xpi_status_d(int status)
{
    return find(d_table, status);
}
