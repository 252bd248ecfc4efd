// Per-device logging on the library-wide log: each device's file, buffer
// and console modules accept only that device's lines (the device is the
// lines' tag object), prefix them with the device's identity and filter them
// by level. Nothing is formatted for a device without modules.
#include "kd_framework.h"

#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ktlv.h"
#include "kstd/codec.h"
#include "kstd/str.h"

K_log_t *dev_log_global = nullptr;

namespace {

bool has_modules(const KD_t *dev)
{
    return dev_log_global && dev &&
           (dev->logging.file || dev->logging.buffer || dev->logging.console);
}

// Tag, prefix and mask, in that order, so that the module never sees
// another device's line.
void configure_module(KD_t *dev, K_log_module_t *mod, unsigned mask)
{
    char prefix[64];
    K_snprintf(prefix, sizeof prefix, " [Dev 0x%" PRIXPTR "]: ", reinterpret_cast<uintptr_t>(dev));
    K_log_module_set_tag(dev_log_global, mod, dev);
    K_log_module_set_prefix(dev_log_global, mod, prefix);
    K_log_module_set_mask(dev_log_global, mod, mask);
}

void remove_module(K_log_module_t *&mod)
{
    if (mod && dev_log_global)
        K_log_remove(dev_log_global, mod);
    mod = nullptr;
}

// Exact key names of card data and secrets, compared ignoring case.
const char *const sensitive_keys[] = {
    "account", "e_account", "expdate", "exp", "trackdata", "e_trackdata", "e_datafield", "cardholdername",
    "name", "cv", "cvv", "cvv2", "cvc", "zip", "pin", "pinblock", "pan", "track1", "track2", "track3",
    // Key serial numbers, the encryption key's identification, MAC data.
    "ksn", "e_id", "mac", "macdata",
};
// Parts of key names that mark card data and secrets wherever they appear.
const char *const sensitive_parts[] = {
    "track", "account", "acct", "cvv", "cvc", "pin", "key", "secret", "password", "cardholder", "expdate", "ksn",
};
// EMV tags that carry the card number, the track data or the cardholder's
// name (EMV Book 3, Annex A).
const char *const card_tags[] = {"5A", "57", "56", "9F6B", "5F20", "9F1F", "9F20", "99", "5F24", "9F0B"};

bool contains_icase(const std::string &text, const char *part)
{
    const size_t n = std::char_traits<char>::length(part);
    for (size_t i = 0; i + n <= text.size(); ++i)
        if (K_str_nicmp(text.c_str() + i, part, n) == 0)
            return true;
    return false;
}

// A constructed tag (a template such as 70 or 77) holds further tags in its
// value: bit 6 of its first byte is set.
bool is_constructed(const char *tag)
{
    const int hi = K_hex_digit_value(static_cast<unsigned char>(tag[0]));
    return hi >= 0 && (hi & 0x2) != 0;
}

// Whether TLV text may carry card data: it does not parse, or it holds a
// card tag, also inside a template. The parser reads the top level only, so
// templates are opened here (deeper than any real chip data nests: masked).
bool tlv_has_card_data(const char *value, int depth)
{
    K_hash_dict_t *tags = K_tlv_parse_tlv(value, nullptr, 0);
    if (!tags)
        return true;
    bool card = false;
    for (const char *tag : card_tags)
        card = card || K_hash_dict_has(tags, tag);
    size_t pos = 0;
    const char *tag = nullptr;
    const char *inner = nullptr;
    while (!card && K_hash_dict_next(tags, &pos, &tag, &inner))
        if (is_constructed(tag) && inner && *inner)
            card = depth >= 8 || tlv_has_card_data(inner, depth + 1);
    K_hash_dict_destroy(tags);
    return card;
}

// ICC data is shown only when it parses and carries no card number.
bool icc_is_sensitive(const char *value)
{
    if (!value || !*value || K_str_icmp(value, "yes") == 0)
        return false;
    return tlv_has_card_data(value, 0);
}

} // namespace

int dev_log_key_is_sensitive(const char *key, const char *value)
{
    if (!key)
        return 0;
    if (K_str_icmp(key, "icc") == 0)
        return icc_is_sensitive(value) ? 1 : 0;
    for (const char *k : sensitive_keys)
        if (K_str_icmp(key, k) == 0)
            return 1;
    const std::string k(key);
    for (const char *part : sensitive_parts)
        if (contains_icase(k, part))
            return 1;
    return 0;
}

char *dev_log_format_kvs(const K_hash_dict_t *dict)
{
    if (!dict || K_hash_dict_count(dict) == 0)
        return nullptr;
    std::string out;
    size_t pos = 0;
    const char *key = nullptr;
    const char *value = nullptr;
    while (K_hash_dict_next(dict, &pos, &key, &value)) {
        if (!out.empty())
            out += '\n';
        out += '\t';
        out += key;
        out += " = ";
        if (dev_log_key_is_sensitive(key, value)) {
            char masked[48];
            K_snprintf(masked, sizeof masked, "<masked, %zu bytes>", value ? strlen(value) : 0);
            out += masked;
        } else {
            out += value ? value : "";
        }
    }
    return K_strdup(out.c_str());
}

const char *log_level_to_str(unsigned level)
{
    switch (level) {
    case 0: return "NONE";
    case KD_LOG_ERROR: return "ERROR";
    case KD_LOG_WARN: return "WARN";
    case KD_LOG_INFO: return "INFO";
    case KD_LOG_DETAIL: return "DETAIL";
    case KD_LOG_TRACE: return "TRACE";
    case KD_LOG_IO: return "IO";
    case KD_LOG_DEBUG: return "DEBUG";
    default: return "UNKNOWN";
    }
}

void dev_log(KD_t *dev, unsigned level, const char *fmt, ...)
{
    if (!fmt || !has_modules(dev))
        return;
    va_list ap;
    va_start(ap, fmt);
    K_log_vprintf(dev_log_global, level, dev, fmt, ap);
    va_end(ap);
}

int dev_log_would(KD_t *dev, unsigned level)
{
    return has_modules(dev) && K_log_would_log(dev_log_global, level, dev) ? 1 : 0;
}

void dev_log_hexdump(KD_t *dev, unsigned level, const void *data, size_t len)
{
    if (!dev_log_would(dev, level))
        return;
    if (!data) {
        K_log_write(dev_log_global, level, dev, "\t<No Data>\n");
        return;
    }
    char *dump = K_str_hexdump(data, len, "\t");
    if (dump) {
        dev_log(dev, level, "%s\n", dump);
        K_free(dump);
    }
}

void dev_log_tlv_dict(KD_t *dev, unsigned level, const K_hash_dict_t *dict)
{
    if (!dict || !dev_log_would(dev, level))
        return;
    char *dump = K_tlv_dump_tags(dict);
    if (!dump)
        return;
    std::string text(dump);
    K_free(dump);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    dev_log(dev, level, "%s", text.c_str());
}

void dev_log_tlv(KD_t *dev, unsigned level, const char *tlv)
{
    if (!tlv || !dev_log_would(dev, level))
        return;
    K_hash_dict_t *tags = K_tlv_parse_tlv(tlv, nullptr, 0);
    if (!tags)
        return;
    dev_log_tlv_dict(dev, level, tags);
    K_hash_dict_destroy(tags);
}

namespace {

// Raw io carries card data, PIN blocks and keys in clear: it is traced only
// when a developer switches it on (KD_IO_TRACE=1 in the environment at
// KD_init, or dev_log_io_trace_enable).
std::atomic<int> io_trace_on{0};

} // namespace

void dev_log_io_trace_enable(int on)
{
    io_trace_on = on ? 1 : 0;
}

void dev_log_io_trace_from_env()
{
    const char *value = std::getenv("KD_IO_TRACE");
    dev_log_io_trace_enable(value && *value && std::strcmp(value, "0") != 0);
}

void dev_io_trace_attach(K_io_t *io, KD_t *dev)
{
    if (io_trace_on)
        K_io_add_trace(io, dev_log_io_trace, dev);
    else
        K_io_add_trace(io, nullptr, nullptr);
}

void dev_log_io_trace(K_io_t *, int type, const uint8_t *data, size_t len, void *arg)
{
    auto *dev = static_cast<KD_t *>(arg);
    if (type == 3 || !dev_log_would(dev, KD_LOG_IO))
        return;
    dev_log(dev, KD_LOG_IO, "%s", type == K_IO_TRACE_READ ? "READ:" : type == K_IO_TRACE_WRITE ? "WRITE:" : "UNKNOWN");
    dev_log_hexdump(dev, KD_LOG_IO, data, len);
}

void dev_logging_remove_all(KD_t *dev)
{
    remove_module(dev->logging.file);
    remove_module(dev->logging.buffer);
    remove_module(dev->logging.console);
    dev->logging = dev_logging{};
}

extern "C" KD_API int KD_dev_logging_enable_file(KD_t *dev, const char *path, uint32_t mask)
{
    if (!dev_log_global || !dev || !path || mask == 0)
        return 0;
    remove_module(dev->logging.file);
    K_log_module_t *mod = K_log_add_file(dev_log_global, path, 0x100000, 0);
    if (!mod)
        return 0;
    configure_module(dev, mod, mask);
    dev->logging.file = mod;
    return 1;
}

extern "C" KD_API void KD_dev_logging_enable_buffer(KD_t *dev, uint32_t mask, size_t size_limit,
                                                    uint32_t time_limit_s)
{
    if (!dev_log_global || !dev || mask == 0)
        return;
    remove_module(dev->logging.buffer);
    K_log_module_t *mod = K_log_add_buffer(dev_log_global, size_limit, time_limit_s, 0);
    if (!mod)
        return;
    configure_module(dev, mod, mask);
    dev->logging.buffer = mod;
}

extern "C" KD_API void KD_dev_logging_enable_console(KD_t *dev, uint32_t mask)
{
    if (!dev_log_global || !dev || mask == 0)
        return;
    remove_module(dev->logging.console);
    K_log_module_t *mod = K_log_add_stream(dev_log_global, K_LOG_STDOUT, 0x100000, 0);
    if (!mod)
        return;
    configure_module(dev, mod, mask);
    dev->logging.console = mod;
}

extern "C" KD_API char *KD_dev_logging_get_buffer(KD_t *dev)
{
    if (!dev_log_global || !dev || !dev->logging.buffer)
        return nullptr;
    char *text = K_log_buffer_take(dev_log_global, dev->logging.buffer, nullptr);
    dev->logging.buffer = nullptr;
    return text;
}

extern "C" KD_API void KD_dev_logging_cancel(KD_t *dev)
{
    if (dev)
        dev_logging_remove_all(dev);
}

extern "C" KD_API void KD_dev_logging_cancel_file(KD_t *dev)
{
    if (dev)
        remove_module(dev->logging.file);
}

extern "C" KD_API void KD_dev_logging_cancel_buffer(KD_t *dev)
{
    if (dev)
        remove_module(dev->logging.buffer);
}

extern "C" KD_API void KD_dev_logging_cancel_console(KD_t *dev)
{
    if (dev)
        remove_module(dev->logging.console);
}
