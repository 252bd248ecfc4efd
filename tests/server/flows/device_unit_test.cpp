// The device flows' plain pieces in process: reading p_device, the actions
// that take a device, and the language a device is set to.
#include <gtest/gtest.h>

#include <string>

#include "kdevices/kd_types.h"
#include "kstd/common.h"
#include "kstd/str.h"
#include "pravine/flows.h"
#include "pravine/flows_device.h"
#include "pravine/merchinfo.h"
#include "pravine/names.h"
#include "pravine/route.h"
#include "pravine/securestore.h"

// Checks the device flows by direct calls, with no server process, payment link or opened device.
// Each test walks a table of cases and names the current one with SCOPED_TRACE, so a failure
// points at its row. Where a transaction is needed, every row builds a fresh one, fills in just
// the fields the case is about, makes the call under test and destroys it, so no row sees
// another's leftovers. The merchant operations set by the MAC-key test are not per transaction:
// they are installed once, ahead of its rows.
TEST(DeviceParse, PrefixesAndPaths)
{
    struct Case {
        const char *text;
        int ok;
        uint32_t conn;
        std::string path;
    } cases[] = {
        {"HID:0123456789", 1, KD_CONN_HID, "0123456789"},
        {" hid ", 1, KD_CONN_HID, ""},
        {"USB", 1, KD_CONN_HID, ""},
        {"usb:1234", 1, KD_CONN_HID, ""},
        {"SER:/dev/ttyUSB0", 1, KD_CONN_SERIAL, "/dev/ttyUSB0"},
        {"ser: /dev/ttyS1 ", 1, KD_CONN_SERIAL, "/dev/ttyS1"},
        {"BT:00:11:22:33:44:55,0000-1111", 1, KD_CONN_BLUETOOTH, "00:11:22:33:44:55,0000-1111"},
        {"IP:192.0.2.7:12000", 1, KD_CONN_IP, "192.0.2.7:12000"},
        {"IPCLIENT:80012345", 1, KD_CONN_IPCLIENT, "80012345"},
        {"COM3", 0, 0, ""},
        {"", 0, 0, ""},
        {"SER:", 0, 0, ""},
        {"IP: ", 0, 0, ""},
        {"IPCLIENT:", 0, 0, ""},
        {"SER:/dev/tty\x01S0", 0, 0, ""},
        {"HID:ab\x7f", 0, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // 99 is a result no row expects. The refused rows want 0, so device_parse must write conn
        // on a refusal too; leaving it untouched would fail here.
        uint32_t conn = 99;
        char *path = nullptr;
        EXPECT_EQ(device_parse(c.text, &conn, &path), c.ok);
        EXPECT_EQ(conn, c.conn);
        EXPECT_EQ(path ? std::string(path) : std::string(), c.path);
        // The comparison above turns a null path into an empty string, so it cannot tell the two
        // apart. This one can: an accepted text must hand back a string even when it names no
        // path, as "USB" does, and a refused one must leave null.
        EXPECT_EQ(path != nullptr, c.ok == 1);
        K_free(path);
    }
}

TEST(DeviceVerifyUnit, ActionsThatTakeADeviceAndTheLanguage)
{
    struct Case {
        uint32_t action;
        // Expected membership in the three action masks. In this table they nest: a row with
        // only=1 also has naming=1, and naming=1 comes with check=1. ACTION_TXNSTART (1, 1, 0) and
        // ACTION_REQINPUT (1, 0, 0) show that the steps differ.
        int check, naming, only;
    } cases[] = {
        {ACTION_TXNREQUEST, 1, 0, 0},   {ACTION_TXNSTART, 1, 1, 0},     {ACTION_TXNFINISH, 0, 0, 0},
        {ACTION_CARDREQUEST, 1, 0, 0},  {ACTION_PASSTHROUGH, 0, 0, 0},  {ACTION_PASSTHROUGHMAC, 1, 1, 1},
        {ACTION_DEVICELOAD, 1, 1, 1},   {ACTION_DEVICEINFO, 1, 1, 1},   {ACTION_DEVICEUPLOAD, 1, 1, 1},
        {ACTION_DEVICEPRINT, 1, 1, 1},  {ACTION_DEVICEREBOOT, 1, 1, 1}, {ACTION_DEVICEPOLEMSG, 0, 0, 0},
        {ACTION_REQSIGNATURE, 1, 1, 1}, {ACTION_REQCONFIRM, 1, 1, 1},   {ACTION_REQINPUT, 1, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(action_name(c.action));
        EXPECT_EQ((c.action & ACTIONS_DEVICE_CHECK) != 0, c.check == 1);
        EXPECT_EQ((c.action & ACTIONS_DEVICE_NAMING) != 0, c.naming == 1);
        EXPECT_EQ((c.action & ACTIONS_DEVICE_ONLY) != 0, c.only == 1);
    }

    struct Lang {
        // Sources in falling precedence: "fr", "es", "en" gives KD_LANG_FR from the reply; without
        // a reply value, "es" on the card beats "fr" in the request. An unsupported "de" falls
        // back to English.
        const char *reply, *card, *request;
        uint32_t want;
    } langs[] = {
        {nullptr, nullptr, nullptr, KD_LANG_EN}, {nullptr, nullptr, "FR", KD_LANG_FR},
        {nullptr, "es", "fr", KD_LANG_ES},       {"fr", "es", "en", KD_LANG_FR},
        {"", nullptr, "es", KD_LANG_ES},         {nullptr, nullptr, "de", KD_LANG_EN},
    };
    for (const Lang &l : langs) {
        SCOPED_TRACE(std::string(l.reply ? l.reply : "-") + "/" + (l.card ? l.card : "-") + "/" +
                     (l.request ? l.request : "-"));
        K_hash_dict_t *req = K_hash_dict_create(K_HASH_DICT_ICASE);
        if (l.request)
            K_hash_dict_insert(req, "p_language", l.request);
        txn_t *txn = txn_create(req, route_create());
        // The test gives up its request dictionary before asking for the language, so p_language
        // has to be found through the transaction.
        K_hash_dict_destroy(req);
        ASSERT_NE(txn, nullptr);
        if (l.reply)
            K_hash_dict_insert(txn->answer.reply, "language", l.reply);
        if (l.card)
            securestore_put(txn->card.card_store, "language", l.card);
        EXPECT_EQ(txn_language(txn), l.want);
        txn_destroy(txn);
    }
}

// The MAC-key load a cancel or a reversal runs before it reaches the
// payment server: nothing for a merchant without Interac, a device without
// MAC or a transaction that got no keys; a device that will not start the
// load fails it as a device failure, keeping a reason set before.
TEST(MacKeysMini, LoadsOnlyWhatItMustAndKeepsTheFirstReason)
{
    flows_set_merch_ops(merchinfo_ops());
    struct Case {
        const char *name;
        uint32_t features, caps;
        const char *keys, *reason_before;
        int status;
        std::string verbiage, reason;
    } cases[] = {
        {"merchant without Interac", 0, KD_CAP_MAC, "0123456789ABCDEF", nullptr, SM_DONE, "<absent>", "<none>"},
        {"device without MAC", MERCH_FEATURE_INTERAC, KD_CAP_EMV, "0123456789ABCDEF", nullptr, SM_DONE, "<absent>",
         "<none>"},
        {"no keys came", MERCH_FEATURE_INTERAC, KD_CAP_MAC, nullptr, nullptr, SM_DONE, "<absent>", "<none>"},
        {"the device does not start the load", MERCH_FEATURE_INTERAC, KD_CAP_MAC, "0123456789ABCDEF", nullptr, SM_ERROR,
         "Loading MAC keys failed", "DEVICEFAILURE"},
        {"an earlier reason stays", MERCH_FEATURE_INTERAC, KD_CAP_MAC, "0123456789ABCDEF", "CLERKCANCEL", SM_ERROR,
         "Loading MAC keys failed", "CLERKCANCEL"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        K_hash_dict_t *req = K_hash_dict_create(K_HASH_DICT_ICASE);
        txn_t *txn = txn_create(req, route_create());
        K_hash_dict_destroy(req);
        ASSERT_NE(txn, nullptr);
        txn->flow.merchinfo = merchinfo_new();
        txn->flow.merchinfo->features = c.features;
        // Only the capability bits are set; no device is opened. With Interac, KD_CAP_MAC and both
        // keys present the load is therefore attempted and cannot start, which gives SM_ERROR.
        txn->dev.caps = c.caps;
        txn->exchange.tpk = c.keys ? K_strdup(c.keys) : nullptr;
        txn->exchange.tak = c.keys ? K_strdup(c.keys) : nullptr;
        // Unlike the duplicated keys, this is the literal's own pointer, so nothing may free it or
        // write through it.
        txn->exchange.reversal_reason = c.reason_before;
        K_state_machine_t *m = flow_load_mac_keys_mini();
        ASSERT_NE(m, nullptr);
        // The machine is run once, so it must reach its final status in that run; SM_WAIT would
        // fail every row.
        EXPECT_EQ(K_state_machine_run(m, txn), c.status);
        const char *v = K_hash_dict_get(txn->answer.reply, "verbiage");
        EXPECT_EQ(v ? v : "<absent>", c.verbiage);
        EXPECT_EQ(txn->exchange.reversal_reason ? txn->exchange.reversal_reason : "<none>", c.reason);
        K_state_machine_destroy(m);
        txn_destroy(txn);
    }
}
