// Keyed and phone entry rules: empty-field messages, stored keys, phone
// digits, Next/Prev moves, and wiping released entry data.
#include <gtest/gtest.h>

#include <string>

#include "pravine/keyed_capture.h"

namespace {

// Texts and visibility as "account|expiry|pin|cvv|zip" and a mask of shown
// fields (bit f for field f; the card number is always shown).
keyed_entry entry(const char *account, const char *exp, const char *pin, const char *cvv, const char *zip,
                  unsigned shown)
{
    keyed_entry e;
    // The order here is the field numbering, since t[f] goes to field f. A change to the order or
    // number of keyed_field values has to be made here too: the loop runs to KEYED_FIELDS, and a
    // sixth field would read past these five texts.
    const char *t[] = {account, exp, pin, cvv, zip};
    for (int f = 0; f < KEYED_FIELDS; f++) {
        e.text[f] = t[f];
        // The shift binds tighter than the mask, so this tests bit f of shown. The account is
        // visible whatever the mask says, which lets 0 stand for a card number alone.
        e.visible[f] = f == KEYED_ACCOUNT || (shown >> f & 1);
    }
    return e;
}

constexpr unsigned EXP = 1u << KEYED_EXPIRY, PIN = 1u << KEYED_GIFTPIN, CVV = 1u << KEYED_CVV, ZIP = 1u << KEYED_ZIP;

} // namespace

TEST(KeyedCapture, EmptyFieldMessages)
{
    struct row {
        const char *name;
        keyed_entry e;
        const char *message; // nullptr: the entry is taken
    };
    // With the account and the zip both empty the zip message is expected, so a later failing
    // check replaces the message of an earlier one. That is why the CVV row fills the zip with
    // "1": left empty, it would name the zip instead.
    const row rows[] = {
        {"card number alone", entry("4111", "", "", "", "", 0), nullptr},
        {"no card number", entry("", "", "", "", "", 0), "Account cannot be empty"},
        {"last failing check names the message", entry("", "", "", "", "", ZIP), "Zipcode cannot be empty"},
        {"expiry shown and empty", entry("4111", "", "", "", "", EXP), "Expiration date cannot be empty"},
        {"gift pin shown and empty", entry("4111", "1225", "", "", "", EXP | PIN), "Gift Pin cannot be empty"},
        {"cvv shown and empty", entry("4111", "", "", "", "1", CVV | ZIP), "CVV date cannot be empty"},
        {"hidden empty fields are not required", entry("4111", "", "", "", "", 0), nullptr},
        {"every field filled", entry("4111", "1225", "77", "123", "12345", EXP | PIN | CVV | ZIP), nullptr},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        const char *msg = keyed_check(r.e);
        if (r.message)
            EXPECT_STREQ(msg, r.message);
        else
            EXPECT_EQ(msg, nullptr);
    }
}

TEST(KeyedCapture, StoresNonEmptyFieldsUnderTheirKeys)
{
    K_hash_dict_t *d = K_hash_dict_create(0);
    // The gift pin is empty, so no "pin" pair may show up below; its key is checked on its own at
    // the end of the test.
    keyed_store(entry("4111111111111111", "1225", "", "123", "12345", EXP | CVV | ZIP), d);
    std::string got;
    size_t pos = 0;
    const char *k, *v;
    while (K_hash_dict_next(d, &pos, &k, &v))
        got += std::string(k) + "=" + v + ";";
    // Comparing one joined string also fixes the order in which the walk returns the pairs.
    EXPECT_EQ(got, "account=4111111111111111;expdate=1225;cv=123;zip=12345;");
    K_hash_dict_destroy(d);
    EXPECT_STREQ(keyed_key(KEYED_GIFTPIN), "pin");
}

TEST(KeyedCapture, PhoneDigits)
{
    EXPECT_EQ(phone_digits("(555) 123-4567"), "5551234567");
    EXPECT_EQ(phone_digits("() -"), "");
    EXPECT_EQ(phone_digits("(555) 12 -    "), "55512");
}

TEST(KeyedCapture, NextAndPrevious)
{
    struct row {
        const char *name;
        unsigned shown;
        keyed_field from;
        keyed_field next, previous;
    };
    // Both moves run in a ring over the shown fields. From the zip, next wraps to the card number;
    // from the card number, previous wraps to the last shown field, the zip or, with EXP | CVV,
    // the CVV. Alone, the card number leads to itself.
    const row rows[] = {
        {"card number alone", 0, KEYED_ACCOUNT, KEYED_ACCOUNT, KEYED_ACCOUNT},
        {"all shown, from the card number", EXP | PIN | CVV | ZIP, KEYED_ACCOUNT, KEYED_EXPIRY, KEYED_ZIP},
        {"all shown, from the expiry", EXP | PIN | CVV | ZIP, KEYED_EXPIRY, KEYED_GIFTPIN, KEYED_ACCOUNT},
        {"from the zip back to the card number", EXP | ZIP, KEYED_ZIP, KEYED_ACCOUNT, KEYED_EXPIRY},
        {"hidden fields are skipped", EXP | ZIP, KEYED_EXPIRY, KEYED_ZIP, KEYED_ACCOUNT},
        {"last shown field wins from the card number", EXP | CVV, KEYED_ACCOUNT, KEYED_EXPIRY, KEYED_CVV},
        {"cvv with nothing shown before it", CVV, KEYED_CVV, KEYED_ACCOUNT, KEYED_ACCOUNT},
        {"no field: next is the card number, previous as from the zip", EXP | CVV | ZIP, KEYED_NONE,
         KEYED_ACCOUNT, KEYED_CVV},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        bool visible[KEYED_FIELDS];
        for (int f = 0; f < KEYED_FIELDS; f++)
            visible[f] = f == KEYED_ACCOUNT || (r.shown >> f & 1);
        EXPECT_EQ(keyed_next(r.from, visible), r.next);
        EXPECT_EQ(keyed_previous(r.from, visible), r.previous);
    }
}

TEST(KeyedCapture, EntryDataWipeOverwritesValuesWhereTheyLie)
{
    // A long value lives on the heap, a short one inside the table's entry.
    const std::string account(52, '4');
    K_hash_dict_t *d = K_hash_dict_create(0);
    K_hash_dict_insert(d, "account", account.c_str());
    K_hash_dict_insert(d, "cv", "123");
    K_hash_dict_t *copy = K_hash_dict_dup(d);
    // Both pointers are taken before the wipe so that the same bytes can be read after it. They
    // are valid until copy is freed.
    const char *heap = K_hash_dict_get(copy, "account");
    const char *inl = K_hash_dict_get(copy, "cv");
    entry_data_wipe(copy);
    EXPECT_EQ(K_hash_dict_get(copy, "account"), heap);
    // The explicit length matters: the wiped value begins with a NUL, and a string built from the
    // bare pointer would be empty and say nothing of the other 51 bytes.
    EXPECT_EQ(std::string(heap, account.size()), std::string(account.size(), '\0'));
    EXPECT_EQ(std::string(inl, 3), std::string(3, '\0'));
    EXPECT_EQ(K_hash_dict_get_len(copy, "account"), account.size());
    entry_data_free(copy);
    EXPECT_STREQ(K_hash_dict_get(d, "cv"), "123"); // the original is untouched
    entry_data_free(d);
    entry_data_free(nullptr);
}
