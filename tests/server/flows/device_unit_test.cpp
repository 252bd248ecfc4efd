// The device flows' plain pieces in process: reading p_device, the actions
// that take a device, and the language a device is set to.
#include <gtest/gtest.h>

#include <string>

#include "kdevices/kd_types.h"
#include "kstd/common.h"
#include "pravine/flows_device.h"
#include "pravine/names.h"
#include "pravine/route.h"
#include "pravine/securestore.h"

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
        uint32_t conn = 99;
        char *path = nullptr;
        EXPECT_EQ(device_parse(c.text, &conn, &path), c.ok);
        EXPECT_EQ(conn, c.conn);
        EXPECT_EQ(path ? std::string(path) : std::string(), c.path);
        EXPECT_EQ(path != nullptr, c.ok == 1);
        K_free(path);
    }
}

TEST(DeviceVerifyUnit, ActionsThatTakeADeviceAndTheLanguage)
{
    struct Case {
        uint32_t action;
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
        K_hash_dict_destroy(req);
        ASSERT_NE(txn, nullptr);
        if (l.reply)
            K_hash_dict_insert(txn->reply, "language", l.reply);
        if (l.card)
            securestore_put(txn->card_store, "language", l.card);
        EXPECT_EQ(txn_language(txn), l.want);
        txn_destroy(txn);
    }
}
