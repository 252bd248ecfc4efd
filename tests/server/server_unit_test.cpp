// Pieces of the server that are plain functions: amounts, device IP server
// items, log redaction, card number masking, and the request server fed in
// process (no TLS) with a server that has no usable configuration.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kstd/common.h"
#include "kstd/event.h"
#include "kstd/io.h"
#include "pravine/app.h"
#include "pravine/config.h"
#include "pravine/dialog_use.h"
#include "pravine/dispatch.h"
#include "pravine/flows.h"
#include "pravine/log.h"
#include "pravine/names.h"
#include "pravine/registry.h"
#include "pravine/reqserver.h"
#include "pravine/txn.h"

TEST(ServerAmounts, NormaliseRefusesWhatIsNotAnAmount)
{
    struct Case {
        const char *text;
        int ok;
        int64_t cents;
        int why;
    } cases[] = {
        {"12.5", 1, 1250, 0},      {"12", 1, 1200, 0},        {"0.07", 1, 7, 0},       {"0.5", 1, 50, 0},
        {"1.230", 1, 123, 0},      {"0", 1, 0, 0},            {"007.10", 1, 710, 0},
        // Read as given: blanks, a sign, a point without digits on both
        // sides are no amount (every amount key of a request is read so).
        {" 0.07 ", 0, 0, 1},       {" 10.00", 0, 0, 1},       {"10.00 ", 0, 0, 1},     {"\t1.00", 0, 0, 1},
        {".5", 0, 0, 1},           {".50", 0, 0, 1},          {"3.", 0, 0, 1},         {"10.", 0, 0, 1},
        {"-5", 0, 0, 1},           {"-5.00", 0, 0, 1},        {"+5", 0, 0, 1},         {"abc", 0, 0, 1},
        {"", 0, 0, 1},             {".", 0, 0, 1},            {"1.2.3", 0, 0, 1},      {"1,00", 0, 0, 1},
        {"1e3", 0, 0, 1},          {"0x10", 0, 0, 1},         {"1 000.00", 0, 0, 1},   {"1.234", 0, 0, 2},
        // Past 64 bits of cents an amount is still one, too large (3), not
        // one that could not be read (2).
        {"92233720368547758.07", 1, INT64_MAX, 0},              {"92233720368547758.08", 0, 0, 3},
        {"99999999999999999999", 0, 0, 3},                      {"0000000000000000000000012.50", 1, 1250, 0},
        {"123456789012345678901234567890.00", 0, 0, 3},         {"99999999999999999999.123", 0, 0, 3},
        // Fractions of a cent: no amount, unless past the largest total a
        // card holds, where it is too large whatever its last digits.
        {"9999999999.991", 0, 0, 3},                            {"9999999999.999", 0, 0, 3},
        {"9999999999.989", 0, 0, 2},                            {"0.001", 0, 0, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        int64_t cents = -1;
        int why = -1;
        EXPECT_EQ(amount_normalise(c.text, &cents, &why), c.ok);
        EXPECT_EQ(why, c.why);
        if (c.ok) {
            EXPECT_EQ(cents, c.cents);
        }
    }
}

TEST(ServerAmounts, ThePaymentServersAmountsAreReadAsItWritesThem)
{
    // An approval's amount is taken in the forms the payment server has
    // always used; only what is no amount at all is refused.
    struct Case {
        const char *text;
        int ok;
        int64_t cents;
    } cases[] = {
        {"7.", 1, 700},   {".50", 1, 50},   {" 10.00 ", 1, 1000}, {"\t3.10", 1, 310}, {"12", 1, 1200},
        {"", 0, 0},       {".", 0, 0},      {"-5.00", 0, 0},      {"1,00", 0, 0},     {"abc", 0, 0},
        {"1.234", 0, 0},  {" ", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        int64_t cents = -1;
        EXPECT_EQ(amount_read_answer(c.text, &cents), c.ok);
        if (c.ok) {
            EXPECT_EQ(cents, c.cents);
        }
    }
}

// A request's amounts as the Verify machine and txnfinish check them:
// "amount" (required, not zero, at most 12 digits, none for an action that
// takes no amount), then tip, cashback, examount, cashbackamount and tax,
// each read as the amount is and written back in its normal form, the tip
// and cashback counted into the total; the food amount apart.
TEST(ServerAmounts, ARequestsAmountsAreCheckedAndNormalised)
{
    enum Check { AMOUNTS, EXTRA, FOOD };
    using Keys = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char *name;
        Check check;
        Keys request;
        uint32_t rc;
        std::string text; // the refusal ("" when passed)
        Keys after;       // values the request holds after the check ("<absent>": none)
        uint32_t requested_class = 0;
    } cases[] = {
        {"amount normalised", AMOUNTS, {{"action", "sale"}, {"amount", "12.5"}}, RESULT_SUCCESS, "", {{"amount", "12.50"}}},
        {"the smallest amount", AMOUNTS, {{"action", "sale"}, {"amount", "0.01"}}, RESULT_SUCCESS, "", {{"amount", "0.01"}}},
        {"the largest amount", AMOUNTS, {{"action", "sale"}, {"amount", "9999999999.99"}}, RESULT_SUCCESS, "",
         {{"amount", "9999999999.99"}}},
        {"amount missing", AMOUNTS, {{"action", "sale"}}, RESULT_MISSING_PARAM, "Missing parameter: amount is required", {}},
        {"amount empty", AMOUNTS, {{"action", "sale"}, {"amount", ""}}, RESULT_MISSING_PARAM,
         "Missing parameter: amount is required", {}},
        {"a return needs none", AMOUNTS, {{"action", "return"}}, RESULT_SUCCESS, "", {{"amount", "<absent>"}}},
        {"amount zero", AMOUNTS, {{"action", "sale"}, {"amount", "0.00"}}, RESULT_INVALID_PARAM,
         "Invalid parameter: amount cannot be 0.00", {}},
        {"amount past 12 digits", AMOUNTS, {{"action", "sale"}, {"amount", "10000000000.00"}}, RESULT_INVALID_PARAM,
         "Invalid parameter: amount cannot be more than 9999999999.99", {}},
        {"amount no amount", AMOUNTS, {{"action", "sale"}, {"amount", "1O.00"}}, RESULT_INVALID_PARAM,
         "Invalid parameter: amount is not a monetary format", {}},
        {"amount of three decimals", AMOUNTS, {{"action", "sale"}, {"amount", "1.005"}}, RESULT_INVALID_PARAM,
         "Invalid parameter: amount could not be determined", {}},
        {"an amount to a balance inquiry", AMOUNTS, {{"action", "balanceinq"}, {"amount", "0.01"}},
         RESULT_INVALID_PARAM, "Invalid parameter: amount cannot be specified", {}},
        {"a zero amount to a balance inquiry is dropped", AMOUNTS, {{"action", "balanceinq"}, {"amount", "0.00"}},
         RESULT_SUCCESS, "", {{"amount", "<absent>"}}},
        {"every other amount normalised", AMOUNTS,
         {{"action", "sale"}, {"amount", "5"}, {"tip", "1"}, {"cashback", "2.5"}, {"examount", "3"},
          {"cashbackamount", "4.0"}, {"tax", "0.5"}},
         RESULT_SUCCESS, "",
         {{"amount", "5.00"}, {"tip", "1.00"}, {"cashback", "2.50"}, {"examount", "3.00"}, {"cashbackamount", "4.00"},
          {"tax", "0.50"}}},
        {"an empty tip is none", AMOUNTS, {{"action", "sale"}, {"amount", "5.00"}, {"tip", ""}}, RESULT_SUCCESS, "",
         {{"tip", ""}}},
        {"tip no amount", AMOUNTS, {{"action", "sale"}, {"amount", "5.00"}, {"tip", "-1"}}, RESULT_INVALID_PARAM,
         "Invalid parameter: tip is not a monetary format", {}},
        {"cashback no amount", AMOUNTS, {{"action", "sale"}, {"amount", "5.00"}, {"cashback", "x"}},
         RESULT_INVALID_PARAM, "Invalid parameter: cashback is not a monetary format", {}},
        {"examount no amount", AMOUNTS, {{"action", "sale"}, {"amount", "5.00"}, {"examount", "1,0"}},
         RESULT_INVALID_PARAM, "Invalid parameter: examount is not a monetary format", {}},
        {"cashbackamount no amount", AMOUNTS, {{"action", "sale"}, {"amount", "5.00"}, {"cashbackamount", "+1"}},
         RESULT_INVALID_PARAM, "Invalid parameter: cashbackamount is not a monetary format", {}},
        {"tax of three decimals", AMOUNTS, {{"action", "sale"}, {"amount", "5.00"}, {"tax", "0.125"}},
         RESULT_INVALID_PARAM, "Invalid parameter: tax could not be determined", {}},
        {"the total at 12 digits", AMOUNTS,
         {{"action", "sale"}, {"amount", "9999999998.99"}, {"tip", "0.50"}, {"cashback", "0.50"}}, RESULT_SUCCESS, "",
         {{"amount", "9999999998.99"}}},
        {"the total past 12 digits by the tip", AMOUNTS,
         {{"action", "sale"}, {"amount", "9999999999.00"}, {"tip", "0.50"}, {"cashback", "0.50"}},
         RESULT_INVALID_PARAM, "Invalid parameter: total amount cannot be more than 9999999999.99", {}},
        {"the total past 12 digits by the cashback", AMOUNTS,
         {{"action", "sale"}, {"amount", "9999999999.99"}, {"cashback", "0.01"}}, RESULT_INVALID_PARAM,
         "Invalid parameter: total amount cannot be more than 9999999999.99", {}},
        {"the server's own amounts are not in the total", AMOUNTS,
         {{"action", "sale"}, {"amount", "9999999999.99"}, {"examount", "1"}, {"cashbackamount", "1"}, {"tax", "1"}},
         RESULT_SUCCESS, "", {{"tax", "1.00"}}},
        {"a tip alone at 12 digits", EXTRA, {{"action", "sale"}, {"tip", "9999999999.99"}}, RESULT_SUCCESS, "",
         {{"tip", "9999999999.99"}}},
        {"a tip alone past 12 digits", EXTRA, {{"action", "sale"}, {"tip", "10000000000.00"}}, RESULT_INVALID_PARAM,
         "Invalid parameter: tip cannot be more than 9999999999.99", {}},
        {"a tax past 12 digits", EXTRA, {{"action", "sale"}, {"tax", "10000000000"}}, RESULT_INVALID_PARAM,
         "Invalid parameter: tax cannot be more than 9999999999.99", {}},
        {"food normalised", FOOD, {{"amount", "10.00"}, {"p_foodamount", "5"}}, RESULT_SUCCESS, "",
         {{"p_foodamount", "5.00"}}},
        {"food equal to the amount", FOOD, {{"amount", "10.00"}, {"p_foodamount", "10"}}, RESULT_SUCCESS, "",
         {{"p_foodamount", "10.00"}}},
        {"food past the amount", FOOD, {{"amount", "10.00"}, {"p_foodamount", "10.01"}}, RESULT_INVALID_PARAM,
         "Invalid parameter: food amount ($10.01) cannot be greater than amount ($10.00)", {}},
        {"food without amount", FOOD, {{"p_foodamount", "1.00"}}, RESULT_INVALID_PARAM,
         "Invalid parameter: p_foodamount can only be specified with amount", {}},
        {"food zero", FOOD, {{"amount", "10.00"}, {"p_foodamount", "0.00"}}, RESULT_INVALID_PARAM,
         "Invalid parameter: p_foodamount cannot be 0.00", {}},
        {"food no amount", FOOD, {{"amount", "10.00"}, {"p_foodamount", "-1"}}, RESULT_INVALID_PARAM,
         "Invalid parameter: p_foodamount is not a monetary format", {}},
        {"food of three decimals", FOOD, {{"amount", "10.00"}, {"p_foodamount", "1.001"}}, RESULT_INVALID_PARAM,
         "Invalid parameter: p_foodamount could not be determined", {}},
        {"food maybe", FOOD, {{"p_foodamount", "maybe"}}, RESULT_SUCCESS, "", {{"p_foodamount", "maybe"}}},
        {"EBT food without a food amount", FOOD, {{"amount", "10.00"}}, RESULT_INVALID_PARAM,
         "Invalid parameter: p_foodamount must be specified with EBTFS cardclass", {}, CARDCLASS_EBTFS},
        {"another class without a food amount", FOOD, {{"amount", "10.00"}}, RESULT_SUCCESS, "", {}, CARDCLASS_CREDIT},
    };
    K_event_t *loop = K_event_create(0);
    txn_module_init(loop);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        K_hash_dict_t *req = K_hash_dict_create(K_HASH_DICT_ICASE);
        K_hash_dict_insert(req, "p_action", "txnrequest");
        for (const auto &[k, v] : c.request)
            K_hash_dict_insert(req, k.c_str(), v.c_str());
        txn_t *txn = txn_create(req, route_create());
        K_hash_dict_destroy(req);
        ASSERT_NE(txn, nullptr);
        txn->pos.action = ACTION_TXNREQUEST;
        txn->pos.requested_class = c.requested_class;
        char text[256] = "";
        const uint32_t rc = c.check == AMOUNTS ? verify_amount_check(txn, text, sizeof text)
                            : c.check == EXTRA ? verify_extra_amounts_check(txn, text, sizeof text)
                                               : verify_food_amount_check(txn, text, sizeof text);
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(std::string(rc == RESULT_SUCCESS ? "" : text), c.text);
        for (const auto &[k, v] : c.after) {
            const char *have = txn_req(txn, k.c_str());
            EXPECT_EQ(have ? std::string(have) : "<absent>", v) << k;
        }
        txn_destroy(txn);
    }
    txn_module_deinit();
    K_event_destroy(loop);
}

TEST(ServerDeviceServers, ItemsOutsideThePortRangeAreSkipped)
{
    struct Case {
        const char *item;
        int ok;
        const char *type;
        uint32_t port;
    } cases[] = {
        {"ingenico_rba:9001", 1, "ingenico_rba", 9001}, {"ingenico_rba:65535", 1, "ingenico_rba", 65535},
        {"ingenico_rba:1", 1, "ingenico_rba", 1},       {"ingenico_rba:0", 0, "", 0},
        {"ingenico_rba:65536", 0, "", 0},               {"ingenico_rba:70000", 0, "", 0},
        {"ingenico_rba:4294967297", 0, "", 0},          {"ingenico_rba", 0, "", 0},
        {"a:b:1", 0, "", 0},                            {"ingenico_rba:-1", 0, "", 0},
        {"ingenico_rba: 80", 0, "", 0},                 {"unknown_type:9000", 1, "unknown_type", 9000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.item);
        char type[64] = "";
        uint32_t port = 0;
        EXPECT_EQ(device_server_item_parse(c.item, type, sizeof type, &port), c.ok);
        if (c.ok) {
            EXPECT_STREQ(type, c.type);
            EXPECT_EQ(port, c.port);
        }
    }
}

TEST(ServerLog, SecretsAndCardNumbersAreRedacted)
{
    struct Case {
        const char *key, *value, *logged;
    } cases[] = {
        {"password", "pw", "<redacted>"},
        {"P_SHAREDSECRET", "s", "<redacted>"},
        {"account", "4111111111111111", "<redacted>"},
        {"trackdata", "%B4111^X^25?", "<redacted>"},
        {"e_trackdata", "abc", "<redacted>"},
        {"pin", "1234", "<redacted>"},
        {"ksn", "FFFF", "<redacted>"},
        {"cvv2", "123", "<redacted>"},
        {"tpk", "00", "<redacted>"},
        {"mac", "00", "<redacted>"},
        {"macdata", "00", "<redacted>"},
        {"image", "SUkq", "<redacted>"},
        {"p_b64data", "QQ==", "<redacted>"},
        {"expdate", "1225", "<redacted>"},
        {"icc", "5A08", "<redacted>"},
        // Every key the entry dialog and the device drivers use for card
        // data, in any letter case.
        {"cv", "737", "<redacted>"},
        {"CV", "737", "<redacted>"},
        {"zip", "60601", "<redacted>"},
        {"street", "100 Main", "<redacted>"},
        {"e_account", "enc", "<redacted>"},
        {"e_datafield", "enc", "<redacted>"},
        {"e_datafieldmasked", "411111XXXXXX1111", "<redacted>"},
        {"e_datafieldfmt", "fmt", "<redacted>"},
        {"e_id", "CardShield|9012345678", "<redacted>"},
        {"icc_nonemv", "5A08", "<redacted>"},
        {"cardholdername", "DOE/JOHN", "<redacted>"},
        {"keyblock", "00", "<redacted>"},
        {"tak", "00", "<redacted>"},
        {"pinblock", "00", "<redacted>"},
        {"track2", ";4111=25?", "<redacted>"},
        {"password", "", ""},
        {"rcpt_emv_cvm", "signature", "signature"},
        {"language", "EN", "EN"},
        {"p_action", "txnrequest", "txnrequest"},
        {"amount", "12.50", "12.50"},
        {"notes", "card 4111 1111 1111 1111 ok", "card XXXX XXXX XXXX 1111 ok"},
        {"ref", "12345678901", "12345678901"},
        {"ref", "5500-0000-0000-0004", "XXXX-XXXX-XXXX-0004"},
        // Card numbers by what they are: 12 to 19 digits that pass the
        // Luhn check (Amex 15, Maestro 12 and 19); other long numbers stay.
        {"ref", "378282246310005", "XXXXXXXXXXX0005"},
        {"ref", "6759649826438453", "XXXXXXXXXXXX8453"},
        {"ref", "4111111111111112", "4111111111111112"},
        {"ref", "123456789012345", "123456789012345"},
        {"ref", "41111111111111110000", "41111111111111110000"},
        // The bounds: 12 and 19 digits are card numbers, 11 and 20 are not
        // (each of these passes the Luhn check), wherever the run sits.
        {"ref", "500000000009", "XXXXXXXX0009"},
        {"ref", "5000 0000 0009", "XXXX XXXX 0009"},
        {"ref", "6759649826438453003", "XXXXXXXXXXXXXXX3003"},
        {"ref", "pan 6759649826438453003.", "pan XXXXXXXXXXXXXXX3003."},
        {"ref", "50000000005", "50000000005"},
        {"ref", "67596498264384530000", "67596498264384530000"},
        {"ref", "a500000000009 and 50000000005", "aXXXXXXXX0009 and 50000000005"},
        {"note", "sigterm1-2-1234569788", "sigterm1-2-1234569788"},
        // Identifiers are never masked, even when they pass the check.
        {"p_id", "378282246310005", "378282246310005"},
        {"P_ID", "p_int_id:12345678901234562171", "p_int_id:12345678901234562171"},
        {"identifier", "4111111111111111", "4111111111111111"},
        {"p_groupid", "4111111111111111", "4111111111111111"},
        {"ttid", "5500000000000004", "5500000000000004"},
        {"TTID", "5500000000000004", "5500000000000004"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        char *r = log_redact_value(c.key, c.value);
        EXPECT_STREQ(r, c.logged);
        K_free(r);
    }
}

TEST(ServerCard, MaskKeepsTheLastFourAndTheBinOnlyWhenLongEnough)
{
    struct Case {
        const char *pan;
        int keep_bin;
        const char *masked;
    } cases[] = {
        {"4111111111111111", 0, "XXXXXXXXXXXX1111"}, {"4111111111111111", 1, "411111XXXXXX1111"},
        {"4111111111", 1, "XXXXXX1111"},             {"41111111111", 1, "411111X1111"},
        {"1234", 0, "1234"},                         {"12345", 0, "X2345"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pan);
        char *m = pan_mask(c.pan, c.keep_bin);
        EXPECT_STREQ(m, c.masked);
        K_free(m);
    }
    EXPECT_EQ(pan_mask("", 0), nullptr);
}

// The request server in process, without a usable configuration: every
// request is answered at once, several requests in one read are answered in
// order, a malformed frame does not stop the frames behind it.
class ServerInProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        loop_ = K_event_create(0);
        txn_module_init(loop_);
        reqserver_init_core();
        conn_ = reqserver_conn_open(nullptr);
    }
    void TearDown() override
    {
        reqserver_conn_closed(conn_);
        drain();
        EXPECT_EQ(txn_count(), 0);
        reqserver_deinit();
        txn_module_deinit();
        K_event_destroy(loop_);
    }
    void drain()
    {
        while (K_event_poll(loop_) > 0) {
        }
    }
    std::string feed(const std::string &bytes)
    {
        reqserver_feed(conn_, bytes.data(), bytes.size());
        drain();
        size_t len = 0;
        const uint8_t *out = reqserver_conn_output(conn_, &len);
        std::string s(reinterpret_cast<const char *>(out), len);
        reqserver_conn_output_consume(conn_, len);
        return s;
    }
    K_event_t *loop_ = nullptr;
    rs_conn_t *conn_ = nullptr;
};

TEST_F(ServerInProcess, AnswersEveryRequestOfOneReadInOrder)
{
    const std::string in = std::string("\x02" "1\x1cPING\x03") + "\x01" +
                           "\x02" "2\x1cp_action=Ping\r\n\x03" "\x02" "3\x1c\x03" "\x02" "4\x1cPING\x03";
    const std::string out = feed(in);
    const std::string want = std::string("\x02" "1\x1cverbiage=PONG\r\np_errorcode=SUCCESS\r\ncode=AUTH\r\n\x03") +
                             "\x02\x1cverbiage=Missing STX\r\np_errorcode=INVALID_USE\r\ncode=DENY\r\n\x03" +
                             "\x02" "2\x1cverbiage=PONG\r\np_errorcode=SUCCESS\r\ncode=AUTH\r\n\x03" +
                             "\x02" "3\x1cverbiage=No content returned\r\np_errorcode=INVALID_USE\r\ncode=DENY\r\n\x03" +
                             "\x02" "4\x1cverbiage=PONG\r\np_errorcode=SUCCESS\r\ncode=AUTH\r\n\x03";
    EXPECT_EQ(out, want);
}

TEST_F(ServerInProcess, IncompleteInputWaits)
{
    EXPECT_EQ(feed("\x02" "1\x1c"), "");
    EXPECT_EQ(feed("PI"), "");
    EXPECT_NE(feed("NG\x03").find("verbiage=PONG"), std::string::npos);
}

// Connections over socket pairs on the test's loop, served as the listener
// serves its TLS connections; the other end of each pair is the test's
// client, which reads its answers only while reading.
class ServerConnections : public ::testing::Test {
protected:
    struct Peer {
        K_io_t *server = nullptr, *client = nullptr;
        rs_conn_t *conn = nullptr;
        std::string got; // what the client read
        size_t answers = 0; // ETX bytes in it
        bool reading = true;
        std::function<void()> on_data;
    };

    void SetUp() override
    {
        limits_ = *reqserver_get_limits();
        loop_ = K_event_create(0);
        txn_module_init(loop_);
    }
    void TearDown() override
    {
        for (auto &p : peers_) {
            if (p->server) {
                reqserver_conn_closed(p->conn);
                K_io_destroy(p->server);
            }
            K_io_destroy(p->client);
        }
        drain();
        reqserver_deinit();
        txn_module_deinit();
        K_event_destroy(loop_);
        reqserver_configure(&limits_);
    }
    // The server with an input budget of budget bytes (0: the default).
    void start(size_t budget = 0)
    {
        reqserver_limits_t l = limits_;
        if (budget)
            l.input_budget = budget;
        reqserver_configure(&l);
        reqserver_init_core();
    }
    // A connection, its client having written bytes (what the socket does
    // not take waits in the client's io) before the server sees it.
    Peer &open(const std::string &bytes, bool reading = true)
    {
        auto p = std::make_unique<Peer>();
        EXPECT_EQ(K_io_pair_create(&p->server, &p->client), K_OK);
        p->reading = reading;
        p->conn = reqserver_conn_open(p->server);
        EXPECT_NE(p->conn, nullptr);
        K_io_write(p->client, bytes.data(), bytes.size(), nullptr);
        K_event_io_add(loop_, p->server, server_event, p.get());
        K_event_io_add(loop_, p->client, client_event, p.get());
        peers_.push_back(std::move(p));
        return *peers_.back();
    }
    // Runs what is ready until nothing is, or until done holds.
    void drain(const std::function<bool()> &done = nullptr)
    {
        while ((!done || !done()) && K_event_poll(loop_) > 0) {
        }
    }
    static void server_event(K_io_t *io, int event, void *arg)
    {
        auto *p = static_cast<Peer *>(arg);
        if (event == K_IO_EVENT_READ) {
            reqserver_on_read(p->conn);
        } else if (event == K_IO_EVENT_WRITE) {
            reqserver_flush(p->conn);
        } else if (event == K_IO_EVENT_INPUT_END) {
            reqserver_input_ended(p->conn);
        } else if (event == K_IO_EVENT_DISCONNECTED || event == K_IO_EVENT_ERROR) {
            reqserver_conn_closed(p->conn);
            p->conn = nullptr;
            p->server = nullptr;
            K_io_destroy(io);
        }
    }
    static void client_event(K_io_t *io, int event, void *arg)
    {
        auto *p = static_cast<Peer *>(arg);
        if (event != K_IO_EVENT_READ || !p->reading)
            return;
        char buf[65536];
        size_t n = 0;
        while (K_io_read(io, buf, sizeof buf, &n) == K_OK && n) {
            p->got.append(buf, n);
            p->answers += static_cast<size_t>(std::count(buf, buf + n, '\x03'));
        }
        if (p->on_data)
            p->on_data();
    }
    static size_t count(const std::string &text, const std::string &part)
    {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
            n++;
        return n;
    }

    reqserver_limits_t limits_{};
    K_event_t *loop_ = nullptr;
    std::vector<std::unique_ptr<Peer>> peers_;
};

const std::string kPingFrame = "\x02" "1\x1cPING\x03";

// Peers that send stray bytes without end (each draws its own answer) take
// turns with the others: a ping that comes behind four of them is answered
// once each has had a few turns of 64 requests, not once their input is
// read.
TEST_F(ServerConnections, AFloodingPeerCostsTheOthersAFewTurnsOfWork)
{
    start();
    const int kFlooders = 4;
    for (int i = 0; i < kFlooders; i++)
        open(std::string(1 << 20, 'x'), false);
    Peer &probe = open(kPingFrame);
    uint64_t flood_answered = 0;
    probe.on_data = [&] {
        if (probe.got.find("PONG") != std::string::npos && !flood_answered)
            flood_answered = reqserver_stats().malformed;
    };
    drain([&] { return flood_answered != 0; });
    ASSERT_NE(flood_answered, 0u);
    std::printf("flood answers before the ping's: %llu\n", static_cast<unsigned long long>(flood_answered));
    EXPECT_LE(flood_answered, kFlooders * 8 * 64u);
}

// Peers that pipeline requests and read none of their answers (pings, each
// answered by a record; stray bytes, each answered at once): the server
// reads a peer's input no further than a turn beyond what it answers, so
// the rest waits with the peer and the input budget (here far smaller than
// what they send) is never needed; another connection is served meanwhile,
// and once the peer reads, every request is answered.
TEST_F(ServerConnections, APipeliningPeerIsReadOnlyAsFarAsItIsAnswered)
{
    start(64 << 10);
    struct Kind {
        const char *name;
        std::string request, answer;
        size_t count;
    } kinds[] = {{"pings", kPingFrame, "verbiage=PONG", 131072}, // 1 MiB
                 {"stray bytes", "x", "verbiage=Missing STX", 512 << 10}};
    for (const Kind &k : kinds) {
        SCOPED_TRACE(k.name);
        std::string input;
        for (size_t i = 0; i < k.count; i++)
            input += k.request;
        Peer &peer = open(input, false);
        drain();
        EXPECT_EQ(reqserver_stats().refused, 0u);
        ASSERT_NE(peer.conn, nullptr);
        EXPECT_GT(K_io_pending_output(peer.client), 0u); // the rest waits with the peer
        Peer &other = open(kPingFrame);
        drain([&] { return other.answers == 1; });
        EXPECT_NE(other.got.find("verbiage=PONG"), std::string::npos) << other.got;
        peer.reading = true;
        client_event(peer.client, K_IO_EVENT_READ, &peer);
        drain([&] { return peer.answers == k.count; });
        EXPECT_EQ(peer.answers, k.count);
        EXPECT_EQ(count(peer.got, k.answer), k.count);
        EXPECT_EQ(reqserver_stats().refused, 0u);
    }
}

// An approval a passthrough answers, over socket pairs (their output counts
// as delivered once the socket took it, with no timing of a network in
// between), followed by a stand-in keeper: it is kept from the moment it is
// answered and either dropped once it has reached the peer or taken back
// once, whenever the connection ends before that: with its answer unread,
// inside the very write that crosses the output budget, or before its
// answer is written at all (the record's runs held by the test), also
// after a cancel the answer overruled. An approval of the payment exchange
// is the cancel's to take back, not the delivery's.
class ServerDelivery : public ServerConnections {
protected:
    struct Kept {
        std::string ttid;
    };
    static std::vector<std::string> &events()
    {
        static std::vector<std::string> e;
        return e;
    }
    static void *keep(txn_t *, const char *ttid)
    {
        events().push_back(std::string("keep ") + ttid);
        return new Kept{ttid};
    }
    static void drop(void *kept)
    {
        std::unique_ptr<Kept> k(static_cast<Kept *>(kept));
        events().push_back("drop " + k->ttid);
    }
    static void undo(void *kept, const char *why)
    {
        std::unique_ptr<Kept> k(static_cast<Kept *>(kept));
        events().push_back("undo " + k->ttid + " (" + (why ? why : "") + ")");
    }
    static int pass(void *, uint32_t *) { return SM_NEXT; }
    static K_state_machine_t *step(const char *name, K_state_handler_t fn)
    {
        K_state_machine_t *m = K_state_machine_create(0, name, 0);
        K_state_machine_insert_state(m, 1, 0, name, fn, nullptr, nullptr);
        return m;
    }
    static bool wants(const txn_t *txn, const char *key)
    {
        const char *v = txn_req(txn, key);
        return v && std::string(v) == "1";
    }
    // The record whose run is held (0: none): with p_test_hold=1 its runs
    // once its flow has ended wait until the test lets them go.
    static uint64_t &held()
    {
        static uint64_t id = 0;
        return id;
    }
    static void held_run(txn_t *txn) { held() = txn->core.id; }
    static void release()
    {
        txn_t *txn = txn_by_id(held());
        held() = 0;
        ASSERT_NE(txn, nullptr);
        txn->core.run_task = txn_run;
        txn_queue_run(txn);
    }
    // The payment server's approval of the sale, its ttid p_test_ttid and
    // its memo p_test_memo bytes long; with p_test_exchange=1 the payment
    // exchange holds it too.
    static int approve(void *data, uint32_t *)
    {
        auto *txn = static_cast<txn_t *>(data);
        const char *memo = txn_req(txn, "p_test_memo");
        const char *ttid = txn_req(txn, "p_test_ttid");
        txn_set_result_msg(txn, RESULT_SUCCESS, "Approved");
        K_hash_dict_insert(txn->answer.reply, "code", "AUTH");
        K_hash_dict_insert(txn->answer.reply, "ttid", ttid);
        K_hash_dict_insert(txn->answer.reply, "memo", std::string(std::stoul(memo ? memo : "0"), 'm').c_str());
        if (wants(txn, "p_test_exchange")) {
            txn->exchange.auth_outcome = AUTH_APPROVED;
            txn->exchange.ttid = K_strdup(ttid);
        }
        if (wants(txn, "p_test_hold"))
            txn->core.run_task = held_run;
        return SM_DONE;
    }
    // As "Canceling transaction" does: the payment exchange's approval is
    // undone; a passthrough whose point of sale still waits is given the
    // payment server's answer, the cancel overruled.
    static int cancel(void *data, uint32_t *)
    {
        auto *txn = static_cast<txn_t *>(data);
        if (txn->exchange.auth_outcome == AUTH_APPROVED && txn->exchange.ttid) {
            events().push_back(std::string("cancel undoes ") + txn->exchange.ttid);
            txn->flow.flowflags |= FLOWFLAG_REVERSED;
        } else if (route_conn(txn->core.route)) {
            txn->answer.result = RESULT_SUCCESS;
            K_hash_dict_insert(txn->answer.reply, "code", "AUTH");
            txn->guard.cancel_overruled = 1;
            if (wants(txn, "p_test_hold"))
                txn->core.run_task = held_run;
        }
        return SM_DONE;
    }

    void SetUp() override
    {
        ServerConnections::SetUp();
        char path[] = "/tmp/pravine-delivery-XXXXXX";
        const int fd = ::mkstemp(path);
        ASSERT_GE(fd, 0);
        const std::string ini = "[pravine]\nport=18123\n[kalvex]\nhost=127.0.0.1\nport=1\n";
        ASSERT_EQ(::write(fd, ini.data(), ini.size()), static_cast<ssize_t>(ini.size()));
        ::close(fd);
        ini_ = path;
        ASSERT_EQ(config_load(ini_.c_str(), 0, 0), (uint32_t)CONFIG_USABLE) << config_error_text();
        flow_register_slot(FLOW_SLOT_CHECK_PASSWORD, [] { return step("Check password", pass); });
        flow_register_slot(FLOW_SLOT_MERCHANT_INFO, [] { return step("Merchant information", pass); });
        flow_register_slot(FLOW_SLOT_CANCEL, [] { return step("Canceling transaction", cancel); });
        flow_register_action(ACTION_PASSTHROUGH, [] { return step("Passthrough", approve); });
        static const txn_undo_ops_t ops = {keep, drop, undo};
        txn_set_undo_ops(&ops);
        events().clear();
        held() = 0;
    }
    void TearDown() override
    {
        ServerConnections::TearDown();
        txn_set_undo_ops(nullptr);
        flows_reset();
        config_free();
        std::remove(ini_.c_str());
    }
    // Sales with an answer of memo bytes each, approved with ttids from
    // 1000001 on; more are further key=value lines of each.
    static std::string sales(const std::vector<size_t> &memos, const std::string &more)
    {
        std::string out;
        for (size_t i = 0; i < memos.size(); i++)
            out += "\x02S" + std::to_string(i + 1) + "\x1c" +
                   "p_action=passthrough\r\naction=sale\r\namount=5.00\r\nusername=acme:clerk\r\npassword=pw\r\n" +
                   "p_test_ttid=" + std::to_string(1000001 + i) + "\r\np_test_memo=" + std::to_string(memos[i]) +
                   "\r\n" + more + "\x03";
        return out;
    }
    std::string ini_;
};

TEST_F(ServerDelivery, AnApprovalReachesItsPeerOrIsTakenBackOnce)
{
    const std::string reset = "the connection ended: Connection reset by this end; its output was dropped";
    const std::string budget = "the output budget was exhausted";
    const std::string hold = "p_test_hold=1\r\n";
    const size_t kMiB = 1 << 20;
    // What the test does, in turn: reset the connection, cancel the held
    // record, let its held run go.
    enum Act { kReset, kCancel, kRelease };
    struct Case {
        const char *name;
        std::vector<size_t> memos; // the sales' answers
        std::string more;          // further request keys
        size_t budget;             // the output budget (0: the default)
        std::vector<Act> acts;
        bool reads;                // the peer reads its answers at the end
        std::vector<std::string> events;
    } cases[] = {
        {"the peer reads its approval", {4 * kMiB}, "", 0, {}, true, {"keep 1000001", "drop 1000001"}},
        {"the connection ends with the approval's answer unread", {4 * kMiB}, "", 0, {kReset}, false,
         {"keep 1000001", "undo 1000001 (" + reset + ")"}},
        {"the second approval's own answer crosses the output budget", {kMiB, 4 * kMiB}, "", 2 * kMiB, {}, false,
         {"keep 1000001", "keep 1000002", "undo 1000001 (" + budget + ")", "undo 1000002 (" + budget + ")"}},
        {"the connection ends before the approval's answer is written", {4 * kMiB}, hold, 0, {kReset, kRelease},
         false, {"keep 1000001", "undo 1000001 (" + reset + ")"}},
        {"a cancel the answer overruled, then the connection ends before it is written", {4 * kMiB}, hold, 0,
         {kCancel, kRelease, kReset, kRelease}, false, {"keep 1000001", "undo 1000001 (" + reset + ")"}},
        {"the payment exchange's approval, its connection ended before it is written", {4 * kMiB},
         hold + "p_test_exchange=1\r\n", 0, {kReset, kRelease}, false, {"cancel undoes 1000001"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reqserver_limits_t l = limits_;
        if (c.budget)
            l.output_budget = c.budget;
        reqserver_configure(&l);
        reqserver_init_core();
        events().clear();
        Peer &p = open(sales(c.memos, c.more), false);
        K_io_set_input_limit(p.client, 1); // the rest stays in the socket pair
        drain([&] { return held() != 0; });
        for (Act a : c.acts) {
            if (a == kReset) {
                ASSERT_NE(p.server, nullptr);
                K_io_abort(p.server);
            } else if (a == kCancel) {
                txn_cancel(txn_by_id(held()), TXN_CANCEL_CANCELED);
            } else {
                release();
            }
            drain([&] { return held() != 0; });
            drain();
        }
        ASSERT_EQ(held(), 0u) << "a record is still held";
        p.reading = true;
        if (c.reads)
            K_io_set_input_limit(p.client, 0);
        client_event(p.client, K_IO_EVENT_READ, &p);
        drain([&] { return p.answers > 0; });
        drain();
        if (c.reads) {
            EXPECT_EQ(p.answers, c.memos.size());
            EXPECT_NE(p.got.find("ttid=1000001"), std::string::npos);
        } else {
            // What the peer can still read never holds a whole answer.
            EXPECT_EQ(p.answers, 0u) << p.got.size() << " bytes read";
        }
        EXPECT_EQ(events(), c.events);
        for (auto &peer : peers_) {
            if (peer->server) {
                reqserver_conn_closed(peer->conn);
                K_io_destroy(peer->server);
            }
            K_io_destroy(peer->client);
        }
        peers_.clear();
        drain();
        EXPECT_EQ(events(), c.events) << "after the connections' end";
        EXPECT_EQ(txn_count(), 0);
        reqserver_deinit();
    }
}

// Work queued for a record carries its id: once the record is gone, a
// dialog callback from another thread, a device callback or a queued run
// finds nothing and does nothing (ASan would catch a freed record).
TEST(ServerRecords, WorkQueuedForAGoneRecordDoesNothing)
{
    K_event_t *loop = K_event_create(0);
    txn_module_init(loop);
    K_hash_dict_t *req = K_hash_dict_create(K_HASH_DICT_ICASE);
    K_hash_dict_insert(req, "p_action", "deviceinfo");
    K_hash_dict_insert(req, "password", "pw");
    txn_t *txn = txn_create(req, route_create());
    ASSERT_NE(txn, nullptr);
    EXPECT_EQ(K_hash_dict_get(txn->pos.request, "password"), nullptr) << "the password lives in the credential store only";
    char *pw = txn_password(txn);
    EXPECT_STREQ(pw, "pw");
    securestore_plain_free(pw);
    void *token = txn_token(txn);
    EXPECT_EQ(txn_from_token(token), txn);
    static int runs = 0;
    runs = 0;
    txn->core.run_task = [](txn_t *) { runs++; };
    txn_queue_run(txn);
    txn_queue_run(txn); // queued already: no second run
    while (K_event_poll(loop) > 0) {
    }
    EXPECT_EQ(runs, 1);
    txn_queue_run(txn);
    std::thread qt([token] {
        gui_done_cb(token);
        gui_cancel_cb(0, token);
    });
    qt.join();
    devop_done_cb(KD_RESULT_SUCCESS, nullptr, token);
    EXPECT_TRUE(txn_wait_idle(txn, TXN_WAIT_SHUTDOWN));
    txn_destroy(txn);
    EXPECT_EQ(txn_from_token(token), nullptr);
    EXPECT_EQ(txn_count(), 0);
    while (K_event_poll(loop) > 0) {
    }
    EXPECT_EQ(runs, 1);
    K_hash_dict_destroy(req);
    txn_module_deinit();
    K_event_destroy(loop);
}

// Every record's group id is a fresh random number, and a process forked
// from pravine does not repeat the numbers its parent hands out next.
TEST(ServerRecords, GroupIdsAreDistinctAlsoAfterAFork)
{
    K_event_t *loop = K_event_create(0);
    txn_module_init(loop);
    auto next_id = [] {
        txn_t *txn = txn_create(nullptr, route_create());
        EXPECT_NE(txn, nullptr);
        const char *v = txn ? K_hash_dict_get(txn_server_extra(txn), "p_groupid") : nullptr;
        const std::string id = v ? v : "";
        if (txn)
            txn_destroy(txn);
        return id;
    };
    std::set<std::string> seen;
    for (int i = 0; i < 100; i++)
        EXPECT_TRUE(seen.insert(next_id()).second);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const std::string id = next_id();
        const ssize_t n = ::write(fds[1], id.data(), id.size());
        ::_exit(n == static_cast<ssize_t>(id.size()) ? 0 : 1);
    }
    ::close(fds[1]);
    char buf[32] = "";
    const ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_GT(n, 0);
    const std::string child(buf, static_cast<size_t>(n));
    EXPECT_EQ(seen.count(child), 0u);
    EXPECT_NE(child, next_id());
    txn_module_deinit();
    K_event_destroy(loop);
}
