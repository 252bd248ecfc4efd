// The request protocol's name tables, both ways.
#include <gtest/gtest.h>

#include <string>

#include "codec_test_util.h"
#include "pravine/names.h"

using namespace test;

TEST(Names, ActionsBothWays)
{
    ASSERT_EQ(action_row_count, 26u);
    uint32_t all = 0;
    for (size_t i = 0; i < action_row_count; i++) {
        const name_row_t &r = action_rows[i];
        SCOPED_TRACE(r.name);
        // A bit already in the union would mean that two actions share it, and a lookup by value
        // could not tell them apart.
        EXPECT_EQ(all & r.value, 0u) << "bit used twice";
        all |= r.value;
        EXPECT_EQ(action_from_name(r.name), r.value);
        EXPECT_STREQ(action_name(r.value), r.name);
    }
    // 0x3FFFFFF is the lowest 26 bits, so the 26 rows fill them with no gap and no overlap.
    EXPECT_EQ(all, 0x3FFFFFFu);
    // Names are matched whole and without regard to case; an empty, null or longer text gives 0.
    EXPECT_EQ(action_from_name("TxnRequest"), (uint32_t)ACTION_TXNREQUEST);
    EXPECT_EQ(action_from_name("PASSTHROUGHMAC"), (uint32_t)ACTION_PASSTHROUGHMAC);
    EXPECT_EQ(action_from_name(""), 0u);
    EXPECT_EQ(action_from_name(nullptr), 0u);
    EXPECT_EQ(action_from_name("txnrequestx"), 0u);
    // Two bits together have no single name.
    EXPECT_EQ(action_name(ACTION_PING | ACTION_VERSION), nullptr);
}

TEST(Names, Flags)
{
    struct row {
        const char *text;
        uint32_t bits;
        const char *err;
    };
    // One unknown entry refuses the whole text: notip|x gives 0, not the bit of notip, and the
    // message quotes the entry. Blanks are not trimmed, so " | " fails on its first entry, a
    // single space, and the message ends in two spaces.
    const row rows[] = {
        {"notip|NOCASHBACK", 0x600, ""},
        {"notip|x", 0, "unrecognized flag: x"},
        {"", FLAGS_NONE, ""},
        {nullptr, FLAGS_NONE, ""},
        {"DelayResponse", FLAG_DELAYRESPONSE, ""},
        {"key|cvv|avs|giftpin|encryptedonly", 0x1F0, ""},
        {"deviceonly|guionly|noconfirm|nosignature", 0x180C, ""},
        // An empty entry between separators is refused like an unknown
        // name; only an empty text means no flags.
        {"notip|", 0, "unrecognized flag: "},
        {"|notip", 0, "unrecognized flag: "},
        {"notip||key", 0, "unrecognized flag: "},
        {"|", 0, "unrecognized flag: "},
        {" | ", 0, "unrecognized flag:  "},
        {" notip", 0, "unrecognized flag:  notip"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text ? r.text : "(null)");
        // Filled beforehand so that the rows expecting an empty message show that a successful
        // parse clears the buffer.
        char err[64] = "junk";
        EXPECT_EQ(flags_parse(r.text, err, sizeof err), r.bits);
        EXPECT_STREQ(err, r.err);
    }
    for (size_t i = 0; i < flag_row_count; i++) {
        EXPECT_EQ(flag_from_name(flag_rows[i].name), flag_rows[i].value);
        EXPECT_STREQ(flag_name(flag_rows[i].value), flag_rows[i].name);
    }
}

TEST(Names, ErrorCodesStatusesRepresent)
{
    EXPECT_STREQ(errorcode_name(RESULT_DEVICE_OP_FAILED), "FAILURE");
    EXPECT_STREQ(errorcode_name(RESULT_SUCCESS), "SUCCESS");
    EXPECT_STREQ(errorcode_name(RESULT_INI_INVALID_PARAM), "INI_INVALID_PARAM");
    EXPECT_EQ(errorcode_name(28), nullptr);
    // RESULT_DEVICE_OP_FAILED goes by the name FAILURE, which is not required here to read back as
    // the same code, so the way back is tested for the other codes only.
    for (uint32_t v = 0; v < errorcode_name_count; v++) {
        if (v != RESULT_DEVICE_OP_FAILED) {
            EXPECT_EQ(errorcode_from_name(errorcode_name(v)), (int)v) << v;
        }
    }
    EXPECT_EQ(errorcode_from_name("canceled"), RESULT_CANCELED);
    EXPECT_EQ(errorcode_from_name("nope"), -1);

    // Error texts by name: FALLBACK_NOTALLOWED reads as its text; a value
    // without one, or without a name, has none.
    const struct {
        const char *name;
        const char *text;
    } texts[] = {
        {"FALLBACK_NOTALLOWED", "Fallback to magstripe is not allowed for this card type"},
        {"SUCCESS", nullptr},
        {"CARD_NOT_SUPPORTED", nullptr},
        {"DEVICE_NOT_LOADED", nullptr},
    };
    for (const auto &t : texts) {
        const int value = errorcode_from_name(t.name);
        // An unknown name gives -1, which the cast below would turn into a huge unsigned value, so
        // the test stops here first.
        ASSERT_GE(value, 0) << t.name;
        EXPECT_STREQ(errorcode_text((uint32_t)value), t.text) << t.name;
    }
    EXPECT_EQ(errorcode_from_name("FALLBACK_NOTALLOWED"), RESULT_FALLBACK_NOTALLOWED);
    EXPECT_EQ(errorcode_text(errorcode_name_count), nullptr);

    EXPECT_STREQ(status_name(STATUS_CARD_IST), "CARD_IST");
    EXPECT_STREQ(status_name(STATUS_CANCEL), "CANCEL");
    // Status values 31 and 1000 both read as WORKING, whereas an error code without a name gives
    // null. The loop after them needs a distinct name for each value below the count, or the way
    // back would give another number.
    EXPECT_STREQ(status_name(31), "WORKING");
    EXPECT_STREQ(status_name(1000), "WORKING");
    for (uint32_t v = 0; v < status_name_count; v++)
        EXPECT_EQ(status_from_name(status_name(v)), (int)v);

    EXPECT_STREQ(represent_name(REPRESENT_CHIP_CARD_SWIPED), "CHIP_CARD_SWIPED");
    EXPECT_EQ(represent_name(0), nullptr);
    EXPECT_EQ(represent_name(8), nullptr);
    EXPECT_EQ(represent_from_name("retry"), REPRESENT_RETRY);
}

TEST(Names, CardPrompts)
{
    struct row {
        uint32_t mask, status;
        const char *text;
    };
    // The mask adds 1 for swipe, 2 for insert and 4 for tap: 6 is insert or tap, 5 swipe or tap.
    // With none of these bits, as in 0 and 8, the status is the plain STATUS_CARD.
    const row rows[] = {
        {7, STATUS_CARD_IST, "Requesting card"},
        {6, STATUS_CARD_IT, "Requesting card insert or tap"},
        {3, STATUS_CARD_IS, "Requesting card insert or swipe"},
        {5, STATUS_CARD_ST, "Requesting card swipe or tap"},
        {2, STATUS_CARD_I, "Requesting card insert"},
        {1, STATUS_CARD_S, "Requesting card swipe"},
        {4, STATUS_CARD_T, "Requesting card tap"},
        {0, STATUS_CARD, "Working..."},
        {8, STATUS_CARD, "Working..."},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.mask);
        EXPECT_EQ(entry_mask_status(r.mask), r.status);
        EXPECT_STREQ(status_prompt_text(entry_mask_status(r.mask)), r.text);
    }
    // A PIN status gets the same general text as a request without a known entry mode.
    EXPECT_STREQ(status_prompt_text(STATUS_PIN), "Working...");
}

TEST(Names, CardClassFlowFlagsLanguage)
{
    // The bits are tested in order: none, undetermined (no name), credit,
    // debit or other debit, EBT food, EBT cash, gift, Interac; the first
    // one set decides.
    struct cc_row {
        uint32_t bits;
        const char *name; // NULL: no name
    };
    // 0xFF and 0xFE differ only in the lowest bit, the undetermined one, and that alone turns
    // CREDIT into no name. UNKNOWN is kept for 0: the bit 0x100 gives null by itself and is
    // ignored beside a known bit.
    const cc_row classes[] = {
        {0, "UNKNOWN"},
        {CARDCLASS_UNDETERMINED, nullptr},
        {CARDCLASS_UNDETERMINED | CARDCLASS_CREDIT, nullptr},
        {CARDCLASS_UNDETERMINED | CARDCLASS_DEBIT | CARDCLASS_OTHERDEBIT, nullptr},
        {CARDCLASS_UNDETERMINED | CARDCLASS_INTERAC, nullptr},
        {0xFF, nullptr},
        {CARDCLASS_CREDIT, "CREDIT"},
        {CARDCLASS_CREDIT | CARDCLASS_DEBIT, "CREDIT"},
        {CARDCLASS_CREDIT | CARDCLASS_INTERAC, "CREDIT"},
        {0xFE, "CREDIT"},
        {CARDCLASS_DEBIT, "DEBIT"},
        {CARDCLASS_OTHERDEBIT, "DEBIT"},
        {CARDCLASS_DEBIT | CARDCLASS_OTHERDEBIT, "DEBIT"}, // debit chosen for an unknown card type
        {CARDCLASS_OTHERDEBIT | CARDCLASS_EBTFS, "DEBIT"},
        {CARDCLASS_EBTFS, "EBTFS"},
        {CARDCLASS_EBTFS | CARDCLASS_EBTCB, "EBTFS"},
        {CARDCLASS_EBTCB, "EBTCB"},
        {CARDCLASS_EBTCB | CARDCLASS_GIFT, "EBTCB"},
        {CARDCLASS_GIFT, "GIFT"},
        {CARDCLASS_GIFT | CARDCLASS_INTERAC, "GIFT"},
        {CARDCLASS_INTERAC, "INTERAC"},
        {0x100, nullptr},
        {0x100 | CARDCLASS_CREDIT, "CREDIT"},
    };
    for (const auto &c : classes) {
        SCOPED_TRACE(c.bits);
        if (c.name)
            EXPECT_STREQ(cardclass_name(c.bits), c.name);
        else
            EXPECT_EQ(cardclass_name(c.bits), nullptr);
    }

    // No flags gives null, not an empty string.
    EXPECT_EQ(flowflags_to_str(0), nullptr);
    // The temporary kstr lasts until the whole comparison is done, so the pointer from get() can
    // still be read when the texts are compared.
    EXPECT_STREQ(kstr(flowflags_to_str(FLOWFLAG_REVERSED)).get(), "REVERSED");
    EXPECT_STREQ(kstr(flowflags_to_str(FLOWFLAG_SIGCAPTURED | FLOWFLAG_REVERSED)).get(), "SIGCAPTURED|REVERSED");

    // English is the answer for an unknown or null language, so there is no separate failure value
    // to test for.
    EXPECT_EQ(language_from_text("FR"), (uint32_t)LANGUAGE_FR);
    EXPECT_EQ(language_from_text("es"), (uint32_t)LANGUAGE_ES);
    EXPECT_EQ(language_from_text("en"), (uint32_t)LANGUAGE_EN);
    EXPECT_EQ(language_from_text("de"), (uint32_t)LANGUAGE_EN);
    EXPECT_EQ(language_from_text(nullptr), (uint32_t)LANGUAGE_EN);
}

TEST(Names, CardTypeName)
{
    struct row {
        const char *reply, *server, *record;
        uint32_t cls;
        const char *want;
    };
    // The first non-empty name of reply, server and record wins; the class gives a name when all
    // are missing. For CARDCLASS_DEBIT, DEBIT is added unless the name already ends in it in
    // either case: VISA becomes VISADEBIT, MCDebit stays. Credit has no name of its own and gives
    // null. Unlike in cardclass_name, other debit keeps its own name and EBT cash shortens to EBT.
    const row rows[] = {
        {"VISA", nullptr, nullptr, CARDCLASS_DEBIT, "VISADEBIT"},
        {"VISADEBIT", nullptr, nullptr, CARDCLASS_DEBIT, "VISADEBIT"},
        {"", "MCDebit", nullptr, CARDCLASS_DEBIT, "MCDebit"},
        {nullptr, nullptr, "AMEX", CARDCLASS_CREDIT, "AMEX"},
        {nullptr, nullptr, nullptr, CARDCLASS_DEBIT, "DEBIT"},
        {nullptr, nullptr, "", CARDCLASS_OTHERDEBIT, "OTHERDEBIT"},
        {nullptr, nullptr, nullptr, CARDCLASS_GIFT, "GIFT"},
        {nullptr, nullptr, nullptr, CARDCLASS_INTERAC, "INTERAC"},
        {nullptr, nullptr, nullptr, CARDCLASS_EBTCB, "EBT"},
        {nullptr, nullptr, nullptr, CARDCLASS_CREDIT, nullptr},
        {"VISA", "MC", "AMEX", CARDCLASS_GIFT, "VISA"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.want ? r.want : "(none)");
        kstr got(card_type_name(r.reply, r.server, r.record, r.cls));
        if (r.want)
            EXPECT_STREQ(got.get(), r.want);
        else
            EXPECT_EQ(got.get(), nullptr);
    }
}

TEST(Names, CancelableAndIniLists)
{
    // A second argument of 1 makes even these actions not cancelable, so each one is tried with
    // both values.
    for (uint32_t a : {ACTION_TXNREQUEST, ACTION_TXNSTART, ACTION_TXNFINISH, ACTION_CARDREQUEST, ACTION_PASSTHROUGH,
                       ACTION_PASSTHROUGHMAC, ACTION_DEVICELOAD, ACTION_DEVICEINFO, ACTION_DEVICEUPLOAD,
                       ACTION_DEVICEPRINT, ACTION_DEVICEREBOOT, ACTION_REQSIGNATURE, ACTION_REQCONFIRM,
                       ACTION_REQINPUT}) {
        EXPECT_EQ(action_cancelable(a, 0), 1) << a;
        EXPECT_EQ(action_cancelable(a, 1), 0) << a;
    }
    // These are refused already with a second argument of 0, the value that lets the actions above
    // be canceled.
    for (uint32_t a : {ACTION_STATUS, ACTION_CANCEL, ACTION_PING, ACTION_VERSION, ACTION_MODIFYCONFIG,
                       ACTION_SHUTDOWN, ACTION_HIDLIST, ACTION_DEVICEPOLEMSG, ACTION_DEVICETYPES})
        EXPECT_EQ(action_cancelable(a, 0), 0) << a;

    // Unlike in flags_parse, an unknown name is skipped rather than refusing the list: bogus
    // leaves the two known bits, 0x10 and 0x08.
    EXPECT_EQ(serial_quirks_parse("ASYNC_TIMEOUT|busy_polling|bogus"), 0x18u);
    EXPECT_EQ(serial_quirks_parse(""), 0u);
    // 3 is the two mode bits together; a null text sets none.
    EXPECT_EQ(gui_mode_parse("touchscreen|fullscreen"), 3u);
    EXPECT_EQ(gui_mode_parse(nullptr), 0u);
}
