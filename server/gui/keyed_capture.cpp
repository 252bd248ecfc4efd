// Keyed and phone entry rules; see keyed_capture.h.
#include "pravine/keyed_capture.h"

#include "pravine/swipe_capture.h"

namespace {

const char *const kKeys[KEYED_FIELDS] = {"account", "expdate", "pin", "cv", "zip"};

// Message of each field's empty check, in field order.
const char *const kEmpty[KEYED_FIELDS] = {
    "Account cannot be empty",
    "Expiration date cannot be empty",
    "Gift Pin cannot be empty",
    "CVV date cannot be empty",
    "Zipcode cannot be empty",
};

} // namespace

keyed_entry::~keyed_entry()
{
    for (auto &t : text)
        swipe_wipe(t);
}

const char *keyed_key(keyed_field f) { return f >= 0 && f < KEYED_FIELDS ? kKeys[f] : nullptr; }

const char *keyed_check(const keyed_entry &e)
{
    const char *msg = nullptr;
    for (int f = 0; f < KEYED_FIELDS; f++)
        if (e.text[f].empty() && (f == KEYED_ACCOUNT || e.visible[f]))
            msg = kEmpty[f];
    return msg;
}

void keyed_store(const keyed_entry &e, K_hash_dict_t *out)
{
    for (int f = 0; f < KEYED_FIELDS; f++)
        if (!e.text[f].empty())
            K_hash_dict_insert_len(out, kKeys[f], e.text[f].data(), e.text[f].size());
}

std::string phone_digits(std::string_view text)
{
    std::string digits;
    for (char c : text)
        if (c >= '0' && c <= '9')
            digits.push_back(c);
    return digits;
}

keyed_field keyed_next(keyed_field from, const bool visible[KEYED_FIELDS])
{
    if (from >= KEYED_ACCOUNT && from < KEYED_ZIP)
        for (int f = from + 1; f < KEYED_FIELDS; f++)
            if (visible[f])
                return static_cast<keyed_field>(f);
    return KEYED_ACCOUNT;
}

keyed_field keyed_previous(keyed_field from, const bool visible[KEYED_FIELDS])
{
    // From the card number the search wraps to the last shown field; from the
    // phone field or no field it starts as from the zip field.
    int start = from == KEYED_ACCOUNT ? KEYED_FIELDS : from == KEYED_NONE ? KEYED_ZIP : from;
    for (int f = start - 1; f > KEYED_ACCOUNT; f--)
        if (visible[f])
            return static_cast<keyed_field>(f);
    return KEYED_ACCOUNT;
}

void entry_data_wipe(K_hash_dict_t *data)
{
    if (!data)
        return;
    // The values are the dictionary's own writable copies; overwrite them
    // where they lie before the memory goes back to the allocator.
    size_t pos = 0;
    const char *key, *value;
    while (K_hash_dict_next(data, &pos, &key, &value)) {
        volatile char *p = const_cast<char *>(value);
        for (size_t i = 0, n = K_hash_dict_get_len(data, key); i < n; i++)
            p[i] = 0;
    }
}

void entry_data_free(K_hash_dict_t *data)
{
    entry_data_wipe(data);
    K_hash_dict_destroy(data);
}
