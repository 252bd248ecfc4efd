// Names of the library's numbered values (results, device types,
// languages, interfaces, keyed checks, PIN keys, input types, connection
// types) and the prompt lookups over the constant prompt table.
#include "kd_framework.h"

#include "kstd/str.h"

namespace {

// The position is the numeric result code, so the order is fixed: 5 gives INVALIDUSE and 8 gives
// OPRUNNING. A name inserted in the middle would shift the text of every later code.
const char *const result_names[] = {
    "NONE", "SUCCESS", "FUNCNOTSUPPORTED", "CANNOTRUN", "VERSIONNOTSUPPORTED", "INVALIDUSE",
    "PARAMNOTSUPPORTED", "NOTFOUND", "OPRUNNING", "NOTOPEN", "ALREADYOPEN", "MUSTREBOOT",
    "GENERICFAIL", "DEVICECONNUNSUPPORTED", "DEVICE_SWAPPED", "DEVICE_UNSUPPORTED", "DEVICE_ERROR",
    "DEVICE_DISCONNECTED", "DECLINE", "CANCEL", "CORRECTION", "TIMEOUT", "BADREAD", "MACFAILURE",
    "BADPIN", "CARDDECLINE", "CARDREMOVED", "EXPIRED", "CARDAPPBLOCKED", "UNSUPPORTEDCARD",
    "CHIPCARDSWIPED", "FAILURE_ICC", "FAILURE_CLESS", "CLESS_OVERLIMIT", "DEVICENOTLOADED",
};

// Indexed by the low three bits of the flags.
const char *const interface_names[] = {
    "UNKNOWN", "MSR", "CONTACT", "CONTACT|MSR", "CONTACTLESS", "CONTACTLESS|MSR", "CONTACT|CONTACTLESS",
    "CONTACT|CONTACTLESS|MSR",
};
// Indexed by the low three bits: 1 is EXP, 2 is CVV, 4 is ZIP, so 5 reads "EXP|ZIP".
const char *const keyed_verify_names[] = {
    "UNKNOWN", "EXP", "CVV", "EXP|CVV", "ZIP", "EXP|ZIP", "CVV|ZIP", "EXP|CVV|ZIP",
};

// N is deduced from the array, so the accepted range grows with the table. Values outside it,
// negative ones included, yield the fallback instead of reading past the end.
template <size_t N>
const char *name_at(const char *const (&names)[N], long long value, const char *other)
{
    return value >= 0 && static_cast<size_t>(value) < N ? names[value] : other;
}

} // namespace

extern "C" KD_API const char *KD_result_to_str(KD_result_t result)
{
    return name_at(result_names, static_cast<long long>(result), "UNKNOWN");
}

extern "C" KD_API const char *KD_dev_type_to_str(KD_dev_type_t type)
{
    const kd_type_info *t = kd_dev_type_info(type);
    return t ? t->name : "UNKNOWN";
}

// Built-in types are searched before the registered drivers, so a built-in name wins over a
// driver's row of the same name. The driver count covers empty slots too, hence the check on each
// entry.
extern "C" KD_API KD_dev_type_t KD_dev_type_from_string(const char *name)
{
    if (!name)
        return KD_DEV_NONE;
    // The row is used without a NULL check: every value between these two bounds must have a type
    // row.
    for (int type = KD_DEV_INGENICO_RBA; type <= KD_DEV_IDTECH_AUGUSTA; ++type)
        if (K_str_icmp(name, kd_dev_type_info(type)->name) == 0)
            return static_cast<KD_dev_type_t>(type);
    // A type a driver brings has a row only while the driver offers it.
    for (size_t i = 0; i < kd_driver_count(); ++i)
        if (const kd_driver *driver = kd_driver_at(i); driver && driver->type_info)
            if (const kd_type_info *row = driver->type_info(); row && K_str_icmp(name, row->name) == 0)
                return row->type;
    return KD_DEV_NONE;
}

extern "C" KD_API const char *KD_msg_to_string(KD_language_t lang, int prompt_id)
{
    if (prompt_id <= 0)
        return nullptr;
    for (size_t i = 0; i < prompt_table_rows; ++i) {
        const kd_prompt_row &row = prompt_table[i];
        if (row.id != prompt_id)
            continue;
        // The chosen column is returned as it stands. Only an unlisted language falls back to
        // English; a missing translation does not.
        switch (lang) {
        case KD_LANG_ES: return row.es;
        case KD_LANG_FR: return row.fr;
        default: return row.en;
        }
    }
    return nullptr;
}

extern "C" KD_API const char *KD_msg_to_string_dev(KD_t *dev, int prompt_id)
{
    return dev ? KD_msg_to_string(dev->language, prompt_id) : nullptr;
}

const char *lang_to_str(int lang)
{
    static const char *const names[] = {"EN", "ES", "FR"};
    return name_at(names, lang, "UNKNOWN");
}

const char *lang_to_name(int lang)
{
    static const char *const names[] = {"ENGLISH", "ESPANOL", "FRANCAIS"};
    return name_at(names, lang, "UNKNOWN");
}

// There is no error result: NULL and codes other than the two tested below all mean English.
int lang_from_code(const char *code)
{
    if (!code)
        return KD_LANG_EN;
    if (K_str_icmp(code, "fr") == 0)
        return KD_LANG_FR;
    if (K_str_icmp(code, "es") == 0)
        return KD_LANG_ES;
    return KD_LANG_EN;
}

// Zero is answered before masking, so "UNKNOWN" appears only when just higher bits are set: 8 & 7
// is 0, while 9 & 7 is 1 and reads "MSR".
const char *interfaces_to_str(uint32_t ifaces)
{
    return ifaces == 0 ? "NONE" : interface_names[ifaces & 7u];
}

const char *keyed_verify_to_str(uint32_t verify)
{
    return verify == 0 ? "NONE" : keyed_verify_names[verify & 7u];
}

const char *pin_key_type_to_str(int type)
{
    static const char *const names[] = {"UNKNOWN", "DUKPT", "MASTERSESSION", "SECCODE"};
    return name_at(names, type, "UNKNOWN");
}

const char *input_type_to_str(int type)
{
    static const char *const names[] = {"none", "phonenum", "invoicenum", "zip"};
    return name_at(names, type, "unknown");
}

// Expects a single flag. A combination matches no case and reads "UNKNOWN"; KD_conns_to_string
// handles sets.
const char *conn_type_to_str(int conn)
{
    switch (conn) {
    case KD_CONN_NONE: return "NONE";
    case KD_CONN_HID: return "HID";
    case KD_CONN_SERIAL: return "SERIAL";
    case KD_CONN_BLUETOOTH: return "BLUETOOTH";
    case KD_CONN_IP: return "IP";
    case KD_CONN_IPCLIENT: return "IPCLIENT";
    default: return "UNKNOWN";
    }
}

const char *prompt_card_entry(KD_t *dev, uint32_t ifaces)
{
    // Indexed by the interface flags 1..7.
    static const int prompt_ids[] = {0, 86, 85, 83, 87, 84, 82, 81};
    // Higher bits are refused here, not masked off as in interfaces_to_str.
    if (!dev || ifaces == 0 || ifaces > 7)
        return nullptr;
    // Flags 3 (contact and stripe) select prompt 83, flags 5 select 84.
    return KD_msg_to_string(dev->language, prompt_ids[ifaces]);
}

const char *prompt_txn_type(int lang, int txn_type)
{
    // Indexed by KD_txn_type_t 1..9; anything else is the "UNKNOWN" prompt.
    static const int prompt_ids[] = {1, 19, 21, 30, 29, 31, 32, 33, 34, 35};
    // Type 3 selects prompt 30; 0, 10 or a negative type selects prompt 1.
    const int id = txn_type >= 1 && txn_type <= 9 ? prompt_ids[txn_type] : 1;
    return KD_msg_to_string(static_cast<KD_language_t>(lang), id);
}

// ---------------------------------------------------------------- connection names

extern "C" KD_API uint32_t KD_conn_from_string(const char *text)
{
    // IPCLIENT is not a connection a caller configures by name: it is
    // chosen by the IP server's callers themselves.
    static const struct {
        const char *name;
        uint32_t flag;
    } words[] = {{"HID", KD_CONN_HID}, {"SERIAL", KD_CONN_SERIAL}, {"BLUETOOTH", KD_CONN_BLUETOOTH}, {"IP", KD_CONN_IP}};
    if (!text || !*text)
        return 0;
    uint32_t flags = 0;
    // Unrecognised words are skipped and repeated ones change nothing, so 0 means that no word was
    // recognised.
    K_list_str_t *parts = K_list_str_split(text, "|");
    for (size_t i = 0; parts && i < K_list_str_count(parts); ++i)
        for (const auto &w : words)
            if (K_str_icmp(K_list_str_get(parts, i), w.name) == 0)
                flags |= w.flag;
    K_list_str_destroy(parts);
    return flags;
}

extern "C" KD_API const char *KD_conn_to_string(uint32_t conn)
{
    return conn_type_to_str(static_cast<int>(conn));
}

// The caller owns the returned text. It does not always convert back: KD_conn_from_string ignores
// "IPCLIENT".
extern "C" KD_API char *KD_conns_to_string(uint32_t conns)
{
    // This array fixes the order of the names in the text, and a flag absent from it is dropped
    // silently.
    static const uint32_t order[] = {KD_CONN_HID, KD_CONN_SERIAL, KD_CONN_BLUETOOTH, KD_CONN_IP, KD_CONN_IPCLIENT};
    K_buf_t *buf = K_buf_create(48);
    if (!buf)
        return nullptr;
    for (uint32_t flag : order)
        if (conns & flag) {
            // A non-empty buffer means a name came before, so the separator never leads or trails.
            if (K_buf_len(buf))
                K_buf_add_byte(buf, '|');
            K_buf_add_str(buf, conn_type_to_str(static_cast<int>(flag)));
        }
    // Reached for 0 and also for a value made only of unlisted bits.
    if (!K_buf_len(buf))
        K_buf_add_str(buf, "NONE");
    // The text must be taken out of the buffer before the buffer is destroyed, as it outlives it.
    char *text = K_buf_detach(buf, nullptr);
    K_buf_destroy(buf);
    return text;
}
