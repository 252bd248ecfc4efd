// kalvex-sim as a separate process on an ephemeral port: openssl s_client
// and a kstd TLS client send framed requests and check the framed answers,
// the scenario outcomes on the wire, the record file and the certificate.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <openssl/evp.h>

#include <memory>
#include <set>

#include "kstd/codec.h"
#include "kstd/csv.h"
#include "kstd/json.h"
#include "kstd/thread.h"
#include "kstd/time.h"
#include "kstd/tls.h"
#include "sim_harness.h"

using namespace simtest;

namespace {

// A simulator in a temporary directory with a record file, and the means
// to talk to it.
class Sim {
public:
    // Starts the simulator with a certificate directory and a record file of its own. Port 0 lets
    // the system choose a free port, so tests can run side by side. Options in extra come last,
    // which lets a test give --record a second time and have the later one count. A gtest ASSERT
    // cannot be used in a constructor, so the result is kept in started and error for START to
    // check.
    explicit Sim(const std::string &scenario = "", std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--cert-dir", dir.file("certs"), "--record",
                                         record()};
        // An empty text means that no scenario is given at all; the simulator then runs on its
        // defaults.
        if (!scenario.empty()) {
            write_file(dir.file("scenario.json"), scenario);
            args.push_back("--scenario");
            args.push_back(dir.file("scenario.json"));
        }
        args.insert(args.end(), extra.begin(), extra.end());
        started = proc.start(args, &error);
    }
    // Where the record goes unless extra names another file; record_lines() reads this path alone.
    std::string record() const { return dir.file("record.jsonl"); }
    std::string ca() const { return dir.file("certs/cert.pem"); }
    // Returns a connected client that checks the server against the simulator's own certificate. A
    // failed connection is reported by EXPECT, with the simulator's error output, but the client
    // is still returned, so the pointer is not null.
    std::unique_ptr<SimClient> client()
    {
        auto c = std::make_unique<SimClient>(proc.port(), ca());
        EXPECT_TRUE(c->wait_connected()) << c->error() << proc.stderr_text();
        return c;
    }
    // Polls the record until done(lines) holds (60 s guard); each poll also
    // runs between(), e.g. a client's I/O. Whether it held.
    template <typename Done, typename Between = void (*)()>
    bool wait_records(Done done, Between between = [] {}) const
    {
        // The monotonic clock keeps the guard right when the system time is changed during a run.
        const uint64_t deadline = K_time_monotonic_ms() + 60000;
        // The file is read afresh on each round, and done is called again for the return value. It
        // may run many times and should do nothing but look at the lines.
        while (!done(record_lines()) && K_time_monotonic_ms() < deadline) {
            between();
            K_msleep(10);
        }
        // Looks once more after the loop, so lines that came in just as the time ran out still
        // count.
        return done(record_lines());
    }
    // The record's lines as JSON objects (owned by the caller's vector).
    std::vector<std::string> record_lines() const
    {
        std::vector<std::string> out;
        std::string text = read_file(record());
        size_t pos = 0;
        while (pos < text.size()) {
            size_t nl = text.find('\n', pos);
            // A last line without a newline is returned up to the end of the text, so a record
            // caught in the middle of a write shows up as a shortened line.
            if (nl == std::string::npos)
                nl = text.size();
            out.push_back(text.substr(pos, nl - pos));
            pos = nl + 1;
        }
        return out;
    }

    // Declared before proc, and members are destroyed in reverse order: the process object goes
    // first and the directory with its files after it.
    TempDir dir;
    SimProcess proc;
    bool started = false;
    std::string error;
};

// Holds a parsed CSV answer for the length of a scope. When the text cannot be parsed t stays
// null, and header(), rows() and cell() then give empty results, so a test can go on to a readable
// failure.
struct Csv {
    K_csv_t *t = nullptr;
    explicit Csv(const std::string &text) { t = K_csv_parse(text.data(), text.size(), ',', '"', K_CSV_HEADER); }
    ~Csv() { K_csv_destroy(t); }
    std::vector<std::string> header() const
    {
        std::vector<std::string> h;
        for (size_t i = 0; t && i < K_csv_header_count(t); i++)
            h.push_back(K_csv_header(t, i));
        return h;
    }
    size_t rows() const { return t ? K_csv_rows(t) : 0; }
    std::string cell(size_t row, const char *name) const
    {
        // A missing column and an empty cell both come back as an empty string; a test that has to
        // tell them apart looks at header().
        const char *c = t ? K_csv_cell_by_name(t, row, name) : nullptr;
        return c ? c : "";
    }
};

// Decodes through kstd. The result is copied into a string so that the library's buffer can be
// freed here, and ok separates a decoding error from data that is rightly empty.
std::string base64_decode(const std::string &text, bool *ok)
{
    size_t len = 0;
    int err = 0;
    uint8_t *b = K_bincodec_decode_alloc(K_BINCODEC_BASE64, text.data(), text.size(), &len, &err);
    *ok = b != nullptr && err == K_OK;
    std::string out = b ? std::string(reinterpret_cast<char *>(b), len) : std::string();
    K_free(b);
    return out;
}

// Takes two digits at a time; a single digit left at the end is ignored. std::stoi throws on text
// that is not hex, which gtest reports as a failure of the test.
std::string unhex(const std::string &h)
{
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

// The result is in upper case, the form of the checksum column it is compared with: 20 bytes of
// hash become 40 digits.
std::string sha1_hex(const std::string &bytes)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha1(), nullptr);
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned i = 0; i < len; i++) {
        // High half first: the byte hex 5C gives '5' and then 'C'.
        out.push_back(digits[md[i] >> 4]);
        out.push_back(digits[md[i] & 15]);
    }
    return out;
}

// Track 1 and track 2 of one card. After the expiry 2512 comes service code 101, which marks a
// card without a chip; the card type test depends on that.
const char visa_track[] = "%B4111111111111111^DOE/JANE^2512101000000000000?;4111111111111111=2512101000000000?";
// Chip data: 5A card number, 9F34 CVM results (signature), 4F AID, 50 label.
const char visa_icc[] = "5A0847617300000000109F34031E03004F07A0000000031010500B5649534120435245444954";

}  // namespace

// A macro and not a function, because ASSERT_TRUE leaves the function it stands in: used this way
// it ends the test itself when the simulator did not come up.
#define START(sim) ASSERT_TRUE((sim).started) << (sim).error

// --------------------------------------------------------------- s_client

TEST(kalvex_sim_wire, openssl_s_client_gets_a_framed_answer)
{
    // The drop rule is what lets the command finish: s_client runs with -ign_eof and would keep
    // the connection open after its input ends.
    Sim sim(R"({"rules": [{"match": {"action": "quit"}, "outcome": "drop"}]})");
    START(sim);
    // Two frames: a password check, then a request the scenario answers by
    // closing the connection, which ends s_client.
    const std::string out = sim.dir.file("s_client.out");
    int status = -1;
    // The frames are written out with printf octal escapes: \002 starts a frame, then the
    // identifier, \034 before the keys and \003 at the end. An escape takes at most three digits,
    // so "\0021" is the start byte followed by the identifier 1. The answer goes to one file and
    // the messages to another, which is printed into the log for failure output.
    std::string log = run_command(
        "(printf '\\0021\\034action=chkpwd\\r\\nusername=acme:clerk\\r\\npassword=pw\\r\\n\\003"
        "\\0022\\034action=quit\\r\\n\\003' | timeout 60 openssl s_client -quiet -ign_eof -connect 127.0.0.1:" +
            std::to_string(sim.proc.port()) + " -CAfile '" + sim.ca() +
            "' -verify_return_error -verify_hostname localhost > '" + out + "' 2> '" + out + ".err'); cat '" + out +
            ".err'",
        &status);
    EXPECT_EQ(0, status) << log;
    const std::string got = read_file(out);
    ASSERT_GE(got.size(), 4u) << log;
    // The literal is split because "\x021" would be read as one hex escape. The answer repeats the
    // request's identifier right after the start byte.
    EXPECT_EQ(std::string("\x02" "1\x1c"), got.substr(0, 3));
    EXPECT_NE(std::string::npos, got.find("code=AUTH\r\n")) << got;
    // Ending in the closing byte shows that the answer was complete before the connection went
    // away.
    EXPECT_EQ('\x03', got.back());
    EXPECT_EQ(1u, std::count(got.begin(), got.end(), '\x02')) << "no answer to the dropped request";
    EXPECT_EQ(0, sim.proc.stop());
}

// ---------------------------------------------------- answers per action

TEST(kalvex_sim_wire, every_action_answers_with_its_keys_or_csv_header)
{
    Sim sim;
    START(sim);
    auto c = sim.client();
    ASSERT_TRUE(c);

    // A small CSV of terminal settings with one row. The answers below have to give back its id 5C
    // and its capabilities 60D8C8, which shows that the text was read.
    const std::string loa = "id,termtype,termcaps,addltermcaps,pinbypass\n5C,25,60D8C8,6000F05001,yes\n";
    struct KeyCase {
        const char *what;
        Pairs pairs;
        const char *code;
        std::vector<const char *> keys;
    };
    // A row passes when the code is right and each listed key has a non-empty value; further keys
    // in the answer do no harm. Refusals appear here as well, since they too must come as a proper
    // answer with a reason.
    const KeyCase key_cases[] = {
        {"chkpwd", {{"action", "chkpwd"}}, "AUTH", {"verbiage"}},
        {"merchant termparams", {{"action", "admin"}, {"admin", "merchinfo"}, {"merchinfo", "termparams"}}, "AUTH",
         {"merch_name", "merch_addr1", "merch_addr2", "merch_addr3", "merch_phone", "merch_email", "merch_url", "e2ekeys"}},
        {"termload loadid", {{"action", "termload"}, {"termload", "loadid"}, {"loa", loa}}, "AUTH", {"id"}},
        {"termload termparams", {{"action", "termload"}, {"termload", "termparams"}, {"loa", loa}}, "AUTH",
         {"countrycode", "currencycode", "currencyexp", "termcaps", "addltermcaps", "termtype", "loa_id"}},
        {"termload interackeys", {{"action", "termload"}, {"termload", "interackeys"}}, "AUTH", {"tpk", "tak"}},
        {"termload e2ekeys", {{"action", "termload"}, {"termload", "e2ekeys"}}, "AUTH", {"keyblock"}},
        {"cardtype swiped", {{"action", "cardtype"}, {"trackdata", visa_track}}, "AUTH",
         {"cardtype", "ksoft_code", "emv_capable", "emv_fallback_allowed", "mac_required"}},
        {"interacmac", {{"action", "interacmac"}, {"interacmac", "sale"}, {"amount", "10.00"}}, "AUTH", {"macdata"}},
        {"sale swiped", {{"action", "sale"}, {"amount", "10.00"}, {"trackdata", visa_track}}, "AUTH",
         {"ttid", "auth", "account", "cardtype", "cardholdername", "rcpt_resp_code"}},
        {"sale chip", {{"action", "sale"}, {"amount", "20.00"}, {"icc", visa_icc}}, "AUTH",
         {"ttid", "icc", "rcpt_emv_cvm", "rcpt_emv_aid", "rcpt_emv_appname", "account"}},
        {"return", {{"action", "return"}, {"amount", "1.00"}, {"account", "5555555555554444"}, {"expdate", "1230"}}, "AUTH",
         {"ttid", "auth"}},
        {"preauth", {{"action", "preauth"}, {"amount", "50"}, {"trackdata", visa_track}}, "AUTH", {"ttid"}},
        {"balance inquiry", {{"action", "balanceinq"}, {"trackdata", visa_track}}, "AUTH", {"ttid", "balance"}},
        {"avsonly", {{"action", "avsonly"}, {"account", "4111111111111111"}, {"zip", "12345"}}, "AUTH", {"ttid", "avs_resp"}},
        {"ebt food sale", {{"action", "ebtfssale"}, {"amount", "3.00"}, {"account", "5077000000000006"}}, "AUTH", {"ttid"}},
        {"gift activate", {{"action", "activate"}, {"amount", "25.00"}, {"account", "6277000000000004"}}, "AUTH", {"ttid"}},
        {"cashout", {{"action", "cashout"}, {"account", "6277000000000004"}}, "AUTH", {"ttid"}},
        {"emvcomplete offline", {{"action", "emvcomplete"}, {"icc", visa_icc}}, "AUTH", {"verbiage"}},
        {"settle of no open batch", {{"action", "settle"}, {"batch", "999"}}, "DENY", {"verbiage"}},
        {"setlogging unknown", {{"action", "setlogging"}, {"setlogging", "what"}}, "DENY", {"verbiage"}},
        {"unknown action", {{"action", "frobnicate"}}, "DENY", {"verbiage"}},
        {"unknown admin", {{"action", "admin"}, {"admin", "frob"}}, "DENY", {"verbiage"}},
        {"unknown termload", {{"action", "termload"}, {"termload", "frob"}}, "DENY", {"verbiage"}},
        {"missing action", {}, "DENY", {"verbiage"}},
        {"sale without card", {{"action", "sale"}, {"amount", "1.00"}}, "DENY", {"ksoft_code"}},
        {"sale bad amount", {{"action", "sale"}, {"amount", "1,00"}, {"trackdata", visa_track}}, "DENY", {"verbiage"}},
        {"cardtype bad track", {{"action", "cardtype"}, {"trackdata", "garbage"}}, "DENY", {"ksoft_code"}},
        {"cardtype unknown card", {{"action", "cardtype"}, {"account", "9999999999999995"}}, "DENY", {"ksoft_code", "cardtype"}},
        {"cardtype card the merchant lacks", {{"action", "cardtype"}, {"account", "5892000000000008"}}, "DENY",
         {"ksoft_code", "cardtype"}},
    };
    // A new identifier for each request, compared with the one in the answer, so that an answer
    // belonging to an earlier case is noticed.
    int n = 0;
    for (const auto &kc : key_cases) {
        SCOPED_TRACE(kc.what);
        Reply r = c->call(std::to_string(++n), with_user(kc.pairs));
        ASSERT_FALSE(r.malformed) << r.error;
        EXPECT_EQ(std::to_string(n), r.id);
        // From here on the keys are read, which makes sense for a key answer alone; a CSV body
        // ends the test with its text shown.
        ASSERT_FALSE(r.raw) << r.body;
        EXPECT_EQ(kc.code, r.get("code")) << r.body;
        for (const char *k : kc.keys)
            EXPECT_FALSE(r.get(k).empty()) << k << " missing in " << r.body;
    }

    // Details the flows rely on.
    Reply r = c->call("a", with_user({{"action", "cardtype"}, {"trackdata", visa_track}}));
    EXPECT_EQ("VISA", r.get("cardtype"));
    EXPECT_EQ("INT_SUCCESS", r.get("ksoft_code"));
    // Service code 101 on this track starts with 1, so the terminal is not asked for the chip. The
    // next request differs in the 201 after the expiry.
    EXPECT_EQ("no", r.get("emv_capable"));
    r = c->call("b", with_user({{"action", "cardtype"}, {"trackdata", ";4111111111111111=2512201000000000?"}}));
    EXPECT_EQ("yes", r.get("emv_capable")) << "service code 2xx is a chip card";
    r = c->call("c", with_user({{"action", "cardtype"}, {"trackdata", "garbage"}}));
    EXPECT_EQ("DATA_TRACKDATA", r.get("ksoft_code"));
    // The card is known but not among the merchant's types; the refusal names the card type as
    // well as the reason, so a client can tell this from an unknown card.
    r = c->call("d", with_user({{"action", "cardtype"}, {"account", "5892000000000008"}}));
    EXPECT_EQ("SETUP_CARDTYPE", r.get("ksoft_code"));
    EXPECT_EQ("INTERAC", r.get("cardtype"));
    r = c->call("e", with_user({{"action", "sale"}, {"amount", "1.00"}}));
    EXPECT_EQ("DATA_BADTRANS", r.get("ksoft_code"));
    // The amount is given with one decimal place on purpose: "12.5" is accepted.
    r = c->call("f", with_user({{"action", "sale"}, {"amount", "12.5"}, {"icc", visa_icc}}));
    EXPECT_FALSE(r.has("authamount")) << "a full approval names no authorised amount";
    // The account is masked to its last four digits, with one X for each of the 12 before them.
    EXPECT_EQ("XXXXXXXXXXXX0010", r.get("account"));
    // Comes from tag 9F34 in the chip data sent, and the next check from tag 4F: the receipt
    // fields reflect the request and are not fixed texts.
    EXPECT_EQ("sig", r.get("rcpt_emv_cvm"));
    EXPECT_EQ("A0000000031010", r.get("rcpt_emv_aid"));
    // rfind with position 0 is a test for the start of the text. The chip data returned has to
    // begin with tag 8A, length 02 and the value 3030, two ASCII zeros.
    EXPECT_EQ(0u, r.get("icc").rfind("8A023030", 0)) << r.get("icc");
    // Sent without an amount this time; there is still MAC data, and it has to be valid Base64.
    r = c->call("g", with_user({{"action", "interacmac"}, {"interacmac", "sale"}}));
    bool ok = false;
    EXPECT_FALSE(base64_decode(r.get("macdata"), &ok).empty());
    EXPECT_TRUE(ok);
    r = c->call("h", with_user({{"action", "termload"}, {"termload", "termparams"}, {"loa", loa}}));
    EXPECT_EQ("5C", r.get("loa_id"));
    EXPECT_EQ("60D8C8", r.get("termcaps"));
    EXPECT_EQ("25", r.get("termtype"));
    // The load id is stable for the same LOAs and changes with them.
    Reply id1 = c->call("i", with_user({{"action", "termload"}, {"termload", "loadid"}, {"loa", loa}}));
    Reply id2 = c->call("j", with_user({{"action", "termload"}, {"termload", "loadid"}, {"loa", loa}}));
    Reply id3 = c->call("k", with_user({{"action", "termload"}, {"termload", "loadid"},
                                        {"loa", "id,termtype,termcaps,addltermcaps\n4C,25,6008C8,6000F05001\n"}}));
    // Two requests with the same LOA text give one id, so a terminal can compare it with the one
    // it has stored; the third text differs in its id and capabilities and must give another.
    EXPECT_EQ(id1.get("id"), id2.get("id"));
    EXPECT_NE(id1.get("id"), id3.get("id"));

    // CSV answers: header and rows.
    struct CsvCase {
        const char *what;
        Pairs pairs;
        std::vector<std::string> header;
        size_t min_rows;
    };
    const std::vector<std::string> cardparam_header = {
        "rid_or_aid", "is_contactless", "offline_floor_limit", "threshold_value_biased", "max_percent_biased",
        "target_percent_random", "tac_default", "tac_deny", "tac_online", "default_ddol", "default_tdol",
        "term_ctls_rcpt_req", "term_option_status", "term_trans_info", "merch_type_ind", "ctls_floor_limit",
        "ctls_nocvm_limit", "ctls_msr_aid_version", "ctls_aid_version_list", "ctls_default_udol", "termcaps",
        "pinbypass_allowed"};
    const CsvCase csv_cases[] = {
        {"getperms", {{"action", "admin"}, {"admin", "getperms"}}, {"obscure", "trantypes", "admintypes"}, 1},
        {"merchant cardparams", {{"action", "admin"}, {"admin", "merchinfo"}, {"merchinfo", "cardparams"}},
         {"cardtype", "auth_merchid", "auth_proc", "indcode", "emv"}, 5},
        {"capks", {{"action", "termload"}, {"termload", "capks"}}, {"rid", "key_index", "modulus", "exponent", "checksum"}, 4},
        {"aidlist", {{"action", "termload"}, {"termload", "aidlist"}}, {"aid", "description", "aid_version", "partial_matching"}, 4},
        {"termload cardparams", {{"action", "termload"}, {"termload", "cardparams"}, {"loa", loa}}, cardparam_header, 4},
        {"batch totals", {{"action", "admin"}, {"admin", "bt"}}, {"batchnum", "sub", "status", "totaltransnum", "totaltransamount"}, 1},
    };
    // The description serves as request identifier too, so this also shows that identifiers may
    // hold spaces and come back unchanged. The batch totals case wants at least one row and gets
    // it from the sales made earlier on this simulator.
    for (const auto &cc : csv_cases) {
        SCOPED_TRACE(cc.what);
        Reply rr = c->call(cc.what, with_user(cc.pairs));
        ASSERT_TRUE(rr.raw) << rr.body;
        EXPECT_EQ(cc.what, rr.id);
        Csv t(rr.body);
        // Ends the test when the body is not CSV, before the column counts are read from the
        // table.
        ASSERT_NE(nullptr, t.t) << rr.body;
        EXPECT_EQ(cc.header, t.header());
        EXPECT_GE(t.rows(), cc.min_rows) << rr.body;
        // A row with too many or too few cells would shift the values under the wrong names, so
        // the width is checked for each one.
        for (size_t row = 0; row < t.rows(); row++)
            EXPECT_EQ(cc.header.size(), K_csv_cols(t.t, row)) << "row " << row;
    }

    // The getperms row carries a non-empty obscure flag; card parameters
    // take the LOA's terminal capabilities and say which rows are contactless.
    Csv perms(c->call("p", with_user({{"action", "admin"}, {"admin", "getperms"}})).body);
    EXPECT_FALSE(perms.cell(0, "obscure").empty());
    EXPECT_NE(std::string::npos, perms.cell(0, "trantypes").find("sale"));
    Csv cp(c->call("q", with_user({{"action", "termload"}, {"termload", "cardparams"}, {"loa", loa}})).body);
    std::set<std::string> ctls;
    for (size_t row = 0; row < cp.rows(); row++) {
        // Ten hex digits are the five bytes of a RID, the shortest entry allowed here; a full AID
        // is longer.
        EXPECT_GE(cp.cell(row, "rid_or_aid").size(), 10u);
        EXPECT_EQ("60D8C8", cp.cell(row, "termcaps"));
        ctls.insert(cp.cell(row, "is_contactless"));
    }
    // A set drops repeats, so this asks that both kinds of rows occur and that the column holds no
    // third value.
    EXPECT_EQ((std::set<std::string>{"no", "yes"}), ctls);

    // CA keys: each check sum is SHA-1 over RID, index, modulus and
    // exponent, and the modulus has the key's size.
    Csv capks(c->call("r", with_user({{"action", "termload"}, {"termload", "capks"}})).body);
    // An empty table would pass this loop unseen; the CSV case above has already asked for at
    // least four keys.
    for (size_t row = 0; row < capks.rows(); row++) {
        const std::string rid = capks.cell(row, "rid"), idx = capks.cell(row, "key_index");
        const std::string mod = capks.cell(row, "modulus"), exp = capks.cell(row, "exponent");
        SCOPED_TRACE(rid + " " + idx);
        EXPECT_EQ(10u, rid.size());
        // The hash is taken over the decoded bytes, not over the hex text, and in this fixed order
        // of fields.
        EXPECT_EQ(sha1_hex(unhex(rid) + unhex(idx) + unhex(mod) + unhex(exp)), capks.cell(row, "checksum"));
        // 352 hex digits are 176 bytes, a modulus of 1408 bits.
        if (rid == "A000000003" && idx == "92") {
            EXPECT_EQ(352u, mod.size());
        }
    }
    EXPECT_EQ(0, sim.proc.stop());
}

TEST(kalvex_sim_wire, bad_credentials_are_denied)
{
    // With a user list, a login has to match an entry. The second user has permissions of its own:
    // one transaction type and an empty list of admin types.
    Sim sim(R"({"users": [{"username": "acme:clerk", "password": "pw"},
                          {"username": "acme:boss", "password": "secret", "trantypes": "return", "admintypes": ""}]})");
    START(sim);
    auto c = sim.client();
    const struct {
        // The names are compared without regard to case, the password exactly: "ACME:Clerk" with
        // "pw" passes, "acme:clerk" with "PW" does not. A name without a subuser gets a message of
        // its own, also when the colon is there but nothing follows it.
        const char *user;
        const char *password;
        const char *code;
        const char *verbiage;
    } cases[] = {
        {"acme:clerk", "pw", "AUTH", nullptr},
        {"ACME:Clerk", "pw", "AUTH", nullptr},
        {"acme:clerk", "PW", "DENY", "Invalid username or password"},
        {"acme:clerk", "", "DENY", "Missing username or password"},
        {"", "pw", "DENY", "Missing username or password"},
        {"acme", "pw", "DENY", "Username must name a subuser (merchant:subuser)"},
        {"acme:", "pw", "DENY", "Username must name a subuser (merchant:subuser)"},
        {"acme:other", "pw", "DENY", "Invalid username or password"},
    };
    int n = 0;
    for (const auto &cs : cases) {
        SCOPED_TRACE(std::string(cs.user) + "/" + cs.password);
        // Each login is tried with a plain check and with a sale, to show that both go through the
        // same test. The sale is otherwise in order, so a denial has to come from the login.
        for (const char *action : {"chkpwd", "sale"}) {
            Pairs p = {{"action", action}, {"amount", "1.00"}, {"account", "4111111111111111"}};
            Reply r = c->call(std::to_string(++n), with_user(p, cs.user, cs.password));
            EXPECT_EQ(cs.code, r.get("code")) << action << ": " << r.body;
            // A null pointer in the table means that the wording is not checked for that row.
            if (cs.verbiage) {
                EXPECT_EQ(cs.verbiage, r.get("verbiage"));
            }
        }
    }
    // A user's own permissions: return brings credit along, sale is not
    // allowed, and without admin types batch totals are refused.
    Pairs card = {{"amount", "1.00"}, {"account", "4111111111111111"}};
    // Puts the action in front of the given pairs and sends them as the restricted user. The pairs
    // are taken by value, so card can be used for several calls.
    auto as_boss = [&](const std::string &action, Pairs extra) {
        extra.insert(extra.begin(), {"action", action});
        return c->call(std::to_string(++n), with_user(extra, "acme:boss", "secret"));
    };
    EXPECT_EQ("AUTH", as_boss("credit", card).get("code"));
    EXPECT_EQ("DENY", as_boss("sale", card).get("code"));
    Reply bt = as_boss("admin", {{"admin", "bt"}});
    // A refused query is answered with keys and a code, not with an empty CSV.
    EXPECT_FALSE(bt.raw);
    EXPECT_EQ("DENY", bt.get("code"));
    // The query for the user's own permissions works even with an empty list of admin types;
    // otherwise a client could not find out what it may do.
    Csv perms(as_boss("admin", {{"admin", "getperms"}}).body);
    EXPECT_EQ("return", perms.cell(0, "trantypes"));
    EXPECT_EQ("AUTH", as_boss("admin", {{"admin", "merchinfo"}, {"merchinfo", "termparams"}}).get("code"))
        << "everyone may read the merchant setup";
}

TEST(kalvex_sim_wire, reversal_and_void_need_an_approved_ttid_of_the_merchant)
{
    // An amount of 13.13 is declined, which gives the test a transaction that exists but was not
    // approved.
    Sim sim(R"({"rules": [{"match": {"action": "sale", "amount": 13.13}, "outcome": "decline"}]})");
    START(sim);
    auto c = sim.client();
    int n = 0;
    auto call = [&](Pairs p, const std::string &user = "acme:clerk") { return c->call(std::to_string(++n), with_user(p, user)); };
    // Returns the transaction number of a sale. The declined one below is made by hand, because
    // its code is wanted too.
    auto sale = [&](const char *amount) {
        return call({{"action", "sale"}, {"amount", amount}, {"trackdata", visa_track}}).get("ttid");
    };
    // Three approvals with separate uses: t1 is reversed, t2 is voided, and t3 stays untouched for
    // the image, the EMV completion and the settlement.
    const std::string t1 = sale("10.00"), t2 = sale("11.00"), t3 = sale("12.00");
    Reply declined = call({{"action", "sale"}, {"amount", "13.13"}, {"trackdata", visa_track}});
    EXPECT_EQ("DENY", declined.get("code"));
    // A declined sale has a number as well. Without one the "declined transaction" row would test
    // a missing ttid instead.
    ASSERT_FALSE(declined.get("ttid").empty());
    ASSERT_FALSE(t1.empty());

    // The rows build on each other and have to stay in this order: "reversal again" and "void
    // after reversal" need the reversal of t1 before them, and "void again" the void of t2.
    const struct {
        const char *what;
        const char *action;
        std::string ttid;
        const char *user;
        const char *code;
        const char *verbiage_part;
    } cases[] = {
        {"unknown ttid", "reversal", "999", "acme:clerk", "DENY", "Unknown ttid"},
        {"no ttid", "void", "", "acme:clerk", "DENY", "Missing ttid"},
        {"another merchant's ttid", "void", t1, "other:clerk", "DENY", "Unknown ttid"},
        {"declined transaction", "reversal", declined.get("ttid"), "acme:clerk", "DENY", "not approved"},
        {"reversal of an approval", "reversal", t1, "acme:clerk", "AUTH", "reversed"},
        {"reversal again", "reversal", t1, "acme:clerk", "DENY", "already reversed"},
        {"void after reversal", "void", t1, "acme:clerk", "DENY", "already reversed"},
        {"void of an approval", "void", t2, "acme:clerk", "AUTH", "voided"},
        {"void again", "void", t2, "acme:clerk", "DENY", "already voided"},
        {"image for an approval", "admin", t3, "acme:clerk", "AUTH", "stored"},
    };
    for (const auto &cs : cases) {
        SCOPED_TRACE(cs.what);
        Pairs p = {{"action", cs.action}, {"ttid", cs.ttid}, {"reversal_reason", "CLERKCANCEL"}};
        // For this one row the pairs are replaced altogether, since an image is added by an admin
        // request with its own keys.
        if (std::string(cs.action) == "admin")
            p = {{"action", "admin"}, {"admin", "imageadd"}, {"image_type", "signature"}, {"ttid", cs.ttid},
                 {"image", "SUkqAAgAAAA="}};
        Reply r = call(p, cs.user);
        EXPECT_EQ(cs.code, r.get("code")) << r.body;
        // A part of the message is enough here, so that the words around it may change.
        EXPECT_NE(std::string::npos, r.get("verbiage").find(cs.verbiage_part)) << r.get("verbiage");
    }
    // The EMV completion and the card type by ttid know the transaction.
    EXPECT_EQ("AUTH", call({{"action", "emvcomplete"}, {"ttid", t3}, {"icc", visa_icc}}).get("code"));
    EXPECT_EQ("DENY", call({{"action", "emvcomplete"}, {"ttid", "424242"}}).get("code"));
    EXPECT_EQ("VISA", call({{"action", "cardtype"}, {"ttid", t3}}).get("cardtype"));
    EXPECT_EQ("DATA_BADTRANS", call({{"action", "cardtype"}, {"ttid", "424242"}}).get("ksoft_code"));
    // Once settled, a transaction can no longer be voided.
    EXPECT_EQ("AUTH", call({{"action", "settle"}}).get("code"));
    Reply late = call({{"action", "void"}, {"ttid", t3}});
    EXPECT_EQ("DENY", late.get("code"));
    EXPECT_NE(std::string::npos, late.get("verbiage").find("settled"));
}

TEST(kalvex_sim_wire, images_are_stored_decoded)
{
    // A directory of the test's own, declared before the simulator so that it outlives the process
    // object writing to it.
    TempDir images;
    Sim sim("", {"--image-dir", images.path()});
    START(sim);
    auto c = sim.client();
    // The start of a little-endian TIFF file. It holds NUL bytes, so the length 8 is given; it
    // also makes sure that decoded binary data is stored whole and not cut at the first NUL.
    const std::string tiff = std::string("II*\0\x08\0\0\0", 8) + "image-bytes";
    size_t len = 0;
    char *b64 = K_bincodec_encode_alloc(K_BINCODEC_BASE64, tiff.data(), tiff.size(), 0, &len);
    // Copied into a string so that the encoder's buffer can be freed on the next line.
    const std::string image(b64, len);
    K_free(b64);
    // An image belongs to a transaction, so an approved sale has to come first.
    const std::string ttid =
        c->call("1", with_user({{"action", "sale"}, {"amount", "5.00"}, {"trackdata", visa_track}})).get("ttid");
    // The two refused images come before the good one. The file name expected below still ends in
    // 1, so a refused image does not use up a number.
    const struct {
        const char *what;
        std::string image;
        const char *code;
    } cases[] = {
        {"not Base64", "***", "DENY"},
        {"empty", "", "DENY"},
        {"a TIFF image", image, "AUTH"},
    };
    int n = 1;
    for (const auto &cs : cases) {
        SCOPED_TRACE(cs.what);
        Reply r = c->call(std::to_string(++n), with_user({{"action", "admin"}, {"admin", "imageadd"},
                                                           {"image_type", "signature"}, {"ttid", ttid}, {"image", cs.image}}));
        EXPECT_EQ(cs.code, r.get("code")) << r.body;
    }
    EXPECT_EQ(tiff, read_file(images.file(ttid + "-signature-1.tif")));
}

TEST(kalvex_sim_wire, log_buffer_start_and_fetch)
{
    Sim sim;
    START(sim);
    auto c = sim.client();
    int n = 0;
    // The password is a word that appears nowhere else in the test, so finding it in the log later
    // could have no other cause than the login.
    auto call = [&](Pairs p, const std::string &user = "kadmin:logs") { return c->call(std::to_string(++n), with_user(p, user, "s3cret")); };
    // Fetching before a buffer was started is refused with a message, not answered with an empty
    // log.
    Reply none = call({{"action", "setlogging"}, {"setlogging", "getbuffer"}});
    EXPECT_EQ("DENY", none.get("code"));
    EXPECT_EQ("No current buffer", none.get("verbiage"));
    // The size is in bytes: 20 * 1024 * 1024 = 20971520.
    Reply start = call({{"action", "setlogging"}, {"setlogging", "buffer"}, {"buffer_size", "20971520"}, {"debug", "1|2"}});
    EXPECT_EQ("AUTH", start.get("code"));
    // One buffer at a time. The request is also one that carries the password while the log is
    // running, which gives the check for it below something to catch.
    Reply again = call({{"action", "setlogging"}, {"setlogging", "buffer"}, {"buffer_size", "20971520"}});
    EXPECT_EQ("A buffer already exists", again.get("verbiage"));
    // Made by another merchant's user than the one who started the buffer; it has to be in the log
    // all the same.
    Reply sale = call({{"action", "sale"}, {"amount", "7.00"}, {"trackdata", visa_track}}, "acme:clerk");
    EXPECT_EQ("AUTH", sale.get("code"));
    Reply pulled = call({{"action", "setlogging"}, {"setlogging", "getbuffer"}});
    EXPECT_EQ("AUTH", pulled.get("code"));
    const std::string log = pulled.get("buffer");
    EXPECT_NE(std::string::npos, log.find("action=sale")) << log;
    // The number is in the answer and not in the request, so finding it shows that answers are
    // logged too.
    EXPECT_NE(std::string::npos, log.find("ttid=" + sale.get("ttid"))) << log;
    // Passwords and card data never reach the log.
    EXPECT_EQ(std::string::npos, log.find("s3cret"));
    EXPECT_EQ(std::string::npos, log.find("4111111111111111"));
    // Fetching ends the buffer: a second fetch gets the same refusal as at the start.
    EXPECT_EQ("No current buffer", call({{"action", "setlogging"}, {"setlogging", "getbuffer"}}).get("verbiage"));
}

// --------------------------------------------------------------- scenarios

TEST(kalvex_sim_wire, scenario_rules_pick_the_outcome)
{
    // Each rule matches its own action or user name, so they do not get in each other's way on the
    // shared simulator. The user patterns start with "*:" and so apply to any merchant.
    Sim sim(R"({
      "rules": [
        {"name": "bad pin", "match": {"action": "sale", "card_last4": "0002"},
         "outcome": "decline", "phard_code": "BAD_PIN", "ksoft_code": "PIN_ERR", "verbiage": "Wrong PIN"},
        {"name": "second return", "match": {"action": "return"}, "count": 2, "outcome": "decline"},
        {"name": "once", "match": {"action": "preauth"}, "times": 1, "outcome": "decline"},
        {"name": "forced", "match": {"action": "chkpwd", "username": "*:approve*"}, "outcome": "approve"},
        {"name": "odd values", "match": {"action": "chkpwd", "username": "*:odd"},
         "set": {"verbiage": " \"quoted\"\r\nnext line ", "code": "Auth"}, "remove": ["nothing"]},
        {"name": "empty", "match": {"action": "chkpwd", "username": "*:empty"}, "remove": "*"},
        {"name": "csv instead", "match": {"action": "chkpwd", "username": "*:csv"}, "raw": ["a,b", "1,2"]},
        {"name": "dict instead", "match": {"op": "admin/bt"}, "set": {"code": "DENY", "verbiage": "No batches here"}}
      ]})");
    START(sim);
    auto c = sim.client();
    int n = 0;
    auto call = [&](Pairs p, const std::string &user = "acme:clerk", const std::string &pw = "pw") {
        return c->call(std::to_string(++n), with_user(p, user, pw));
    };
    // The rule looks at the last four digits, 0002. The sale after it has the same amount and
    // another card, and passes.
    Reply bad = call({{"action", "sale"}, {"amount", "5.00"}, {"account", "4000000000000002"}});
    EXPECT_EQ("DENY", bad.get("code"));
    EXPECT_EQ("BAD_PIN", bad.get("phard_code"));
    EXPECT_EQ("PIN_ERR", bad.get("ksoft_code"));
    EXPECT_EQ("Wrong PIN", bad.get("verbiage"));
    EXPECT_EQ("AUTH", call({{"action", "sale"}, {"amount", "5.00"}, {"account", "4111111111111111"}}).get("code"));

    std::vector<std::string> returns;
    // A count of 2 means the second matching call and no other, so the calls before and after it
    // are approved.
    for (int i = 0; i < 3; i++)
        returns.push_back(call({{"action", "return"}, {"amount", "1.00"}, {"account", "4111111111111111"}}).get("code"));
    EXPECT_EQ((std::vector<std::string>{"AUTH", "DENY", "AUTH"}), returns);
    std::vector<std::string> preauths;
    // With times 1 the rule is used up after its first match: one denial, then the normal answer.
    for (int i = 0; i < 2; i++)
        preauths.push_back(call({{"action", "preauth"}, {"amount", "1.00"}, {"account", "4111111111111111"}}).get("code"));
    EXPECT_EQ((std::vector<std::string>{"DENY", "AUTH"}), preauths);

    // The password is empty, which is refused without this rule.
    EXPECT_EQ("AUTH", call({{"action", "chkpwd"}}, "acme:approveme", "").get("code")) << "approve skips the checks";
    // The value has quotes, a line break and spaces at both ends, all of which mean something in a
    // line of key=value. It has to arrive exactly as the scenario has it.
    Reply odd = call({{"action", "chkpwd"}}, "acme:odd");
    EXPECT_EQ("Auth", odd.get("code"));
    EXPECT_EQ(" \"quoted\"\r\nnext line ", odd.get("verbiage")) << "quoting survives the codec";
    // Removing every key leaves an empty body. The frame around it stays valid, so this is an
    // answer and no broken one.
    Reply empty = call({{"action", "chkpwd"}}, "acme:empty");
    EXPECT_FALSE(empty.malformed);
    EXPECT_EQ("", empty.body);
    Reply csv = call({{"action", "chkpwd"}}, "acme:csv");
    EXPECT_TRUE(csv.raw);
    EXPECT_EQ("a,b\r\n1,2\r\n", csv.body);
    // Setting keys on an operation that normally answers with CSV turns the answer into keys.
    Reply bt = call({{"action", "admin"}, {"admin", "bt"}});
    EXPECT_FALSE(bt.raw);
    EXPECT_EQ("No batches here", bt.get("verbiage"));

    // The record names the rule that applied.
    std::vector<std::string> lines = sim.record_lines();
    // One line for each call made, which is why n can serve as the expected number.
    ASSERT_EQ(static_cast<size_t>(n), lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("\"rule\":\"bad pin\"")) << lines[0];
    // The key is left out when no rule applied, and is not written with an empty value.
    EXPECT_EQ(std::string::npos, lines[1].find("\"rule\"")) << lines[1];
}

TEST(kalvex_sim_wire, held_answer_is_overtaken_by_a_later_one)
{
    Sim sim(R"({"rules": [{"name": "slow", "match": {"action": "sale"}, "hold": true}]})");
    START(sim);
    auto c = sim.client();
    c->send("slow", with_user({{"action", "sale"}, {"amount", "1.00"}, {"account", "4111111111111111"}}));
    c->send("fast", with_user({{"action", "chkpwd"}}));
    // The two requests went out on one connection, so the order of the answers shows that holding
    // one does not block those behind it.
    std::optional<Reply> first = c->next();
    ASSERT_TRUE(first);
    EXPECT_EQ("fast", first->id);
    // Released on the same connection: the held answer is written before
    // the release is answered.
    c->send("release", {{"action", "sim_release"}});
    // Two variables in one declaration are initialised from left to right, so second really is the
    // earlier answer.
    std::optional<Reply> second = c->next(), third = c->next();
    ASSERT_TRUE(second && third);
    EXPECT_EQ("slow", second->id);
    EXPECT_EQ("AUTH", second->get("code"));
    EXPECT_FALSE(second->get("ttid").empty());
    EXPECT_EQ("release", third->id);
    EXPECT_EQ("1", third->get("released"));
    // The control request is not a request of the payment server: it is
    // not recorded.
    const std::vector<std::string> lines = sim.record_lines();
    // Three requests were sent and two are recorded.
    ASSERT_EQ(2u, lines.size());
    // The sale comes first although it was answered last: the record follows the order of arrival.
    EXPECT_NE(std::string::npos, lines[0].find("\"rule\":\"slow\",\"hold\":true")) << lines[0];
}

// Held answers go when a test releases them: all, or those of an
// operation, a rule, a request identifier or a connection, oldest first; a
// timed hold also ends at its time; SIGUSR1 releases every one.
TEST(kalvex_sim_wire, held_answers_are_released_by_a_control_request_or_a_signal)
{
    Sim sim(R"({"rules": [
        {"name": "held sale", "match": {"action": "sale"}, "hold": true},
        {"name": "held batch", "match": {"op": "admin/bt"}, "hold": true},
        {"name": "timed", "match": {"action": "chkpwd"}, "hold": true, "hold_ms": 50}]})");
    START(sim);
    const Pairs sale = with_user({{"action", "sale"}, {"amount", "1.00"}, {"account", "4111111111111111"}});
    // Two connections with held answers and a third that sends the releases, so that a release has
    // to work across connections.
    auto a = sim.client(), b = sim.client(), ctl = sim.client();
    // Waits until the simulator has recorded n requests. Requests on separate connections may be
    // read in either order; waiting between them settles which one is the oldest.
    auto recorded = [&](size_t n) {
        return sim.wait_records([n](const std::vector<std::string> &lines) { return lines.size() >= n; });
    };
    // Sends a release with the given filter and returns how many answers it let go. A filter that
    // matches nothing still gets AUTH, with a count of 0. No login is sent along.
    auto release = [&](const Pairs &filter) {
        Pairs req = {{"action", "sim_release"}};
        req.insert(req.end(), filter.begin(), filter.end());
        Reply r = ctl->call("r", req);
        EXPECT_EQ("AUTH", r.get("code")) << r.body;
        return r.get("released");
    };
    a->send("a-sale", sale);
    ASSERT_TRUE(recorded(1));
    b->send("b-sale", sale);
    ASSERT_TRUE(recorded(2));
    a->send("a-bt", with_user({{"action", "admin"}, {"admin", "bt"}}));
    b->send("b-bt", with_user({{"action", "admin"}, {"admin", "bt"}}));
    // The two batch queries may have come in either order, so from here they are told apart by
    // identifier and not by age.
    ASSERT_TRUE(recorded(4));

    // Both sales match; max limits the release to one, and the older is a's. The operation is
    // written in capitals to show that case does not matter.
    EXPECT_EQ("1", release({{"op", "SALE"}, {"max", "1"}})) << "the oldest sale";
    std::optional<Reply> r = a->next();
    ASSERT_TRUE(r);
    EXPECT_EQ("a-sale", r->id);
    EXPECT_EQ("1", release({{"id", "b-bt"}}));
    r = b->next();
    ASSERT_TRUE(r);
    EXPECT_EQ("b-bt", r->id);
    EXPECT_EQ("0", release({{"rule", "no such rule"}}));
    EXPECT_EQ("0", release({{"conn", "99"}}));
    // Matches by the name of the rule. Of the two sales held under it, one is already gone, so the
    // count is 1.
    EXPECT_EQ("1", release({{"rule", "held sale"}}));
    r = b->next();
    ASSERT_TRUE(r);
    EXPECT_EQ("b-sale", r->id);
    // An empty filter means every held answer. The one left is a's batch query.
    EXPECT_EQ("1", release({})) << "the rest";
    r = a->next();
    ASSERT_TRUE(r);
    EXPECT_EQ("a-bt", r->id);
    EXPECT_EQ("0", release({}));
    // A number that cannot be read is refused, so a slip in a test does not turn into a release of
    // everything.
    Reply bad = ctl->call("x", {{"action", "sim_release"}, {"max", "two"}});
    EXPECT_EQ("DENY", bad.get("code"));

    // A timed hold ends at its time without a release.
    a->send("chk", with_user({{"action", "chkpwd"}}));
    // Nobody releases this one: the rule's 50 ms run out and the answer comes by itself.
    r = a->next();
    ASSERT_TRUE(r);
    EXPECT_EQ("chk", r->id);

    // SIGUSR1 releases every held answer.
    a->send("s1", sale);
    b->send("s2", sale);
    // Four requests before, the timed one and these two make 7. Without the wait, the signal might
    // arrive before both answers are held.
    ASSERT_TRUE(recorded(7));
    ASSERT_EQ(0, ::kill(sim.proc.pid(), SIGUSR1));
    std::optional<Reply> s1 = a->next(), s2 = b->next();
    ASSERT_TRUE(s1 && s2);
    EXPECT_EQ("s1", s1->id);
    EXPECT_EQ("s2", s2->id);
    EXPECT_EQ(7u, sim.record_lines().size()) << "releases are not recorded";
    EXPECT_EQ(0, sim.proc.stop());
}

TEST(kalvex_sim_wire, never_answered_and_dropped_requests)
{
    // The drop waits 50 ms before it closes the connection, so a delay goes with this outcome too.
    Sim sim(R"({"rules": [
        {"match": {"op": "admin/bt"}, "outcome": "never"},
        {"match": {"action": "sale", "amount": 66.66}, "outcome": "drop", "hold_ms": 50}]})");
    START(sim);
    auto c = sim.client();
    c->send("lost", with_user({{"action", "admin"}, {"admin", "bt"}}));
    c->send("2", with_user({{"action", "chkpwd"}}));
    c->send("3", with_user({{"action", "chkpwd"}}));
    // Left to right again: a is the first answer to arrive and b the second.
    std::optional<Reply> a = c->next(), b = c->next();
    ASSERT_TRUE(a && b);
    // Requests are answered in the order they came unless held, so had
    // "lost" been answered it would have come first.
    EXPECT_EQ("2", a->id);
    EXPECT_EQ("3", b->id);

    c->send("gone", with_user({{"action", "sale"}, {"amount", "66.66"}, {"account", "4111111111111111"}}));
    EXPECT_TRUE(c->wait_closed());
    // Called after the close, so it asks whether a whole answer was still lying in the client's
    // buffer.
    EXPECT_FALSE(c->next(1)) << "nothing was sent before the connection closed";
    // The dropped sale was still processed and recorded.
    std::vector<std::string> lines = sim.record_lines();
    // The unanswered request, the two password checks and the dropped sale. An outcome that sends
    // nothing is recorded like any other.
    ASSERT_EQ(4u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("\"outcome\":\"never\""));
    EXPECT_NE(std::string::npos, lines[3].find("\"outcome\":\"drop\""));
    // A new connection works.
    auto c2 = sim.client();
    EXPECT_EQ("AUTH", c2->call("x", with_user({{"action", "chkpwd"}})).get("code"));
}

TEST(kalvex_sim_wire, idle_connections_are_closed_but_not_while_an_answer_is_held)
{
    // The limit of 200 ms is short so that the test is quick; the sale is held without a time
    // limit, well beyond it.
    Sim sim(R"({"settings": {"idle_close_ms": 200}, "rules": [{"match": {"action": "sale"}, "hold": true}]})");
    START(sim);
    // The request goes out with the end of the handshake, when the idle
    // time starts.
    SimClient c(sim.proc.port(), sim.ca());
    // Sent before waiting for the connection on purpose: a separate send after the wait might come
    // later than the 200 ms and find the connection closed.
    c.send("1", with_user({{"action", "sale"}, {"amount", "1.00"}, {"account", "4111111111111111"}}));
    ASSERT_TRUE(c.wait_connected());
    // The client's I/O goes on inside the wait through poll(); without it the request might never
    // leave the client.
    sim.wait_records([](const std::vector<std::string> &lines) { return !lines.empty(); }, [&c] { c.poll(); });
    ASSERT_EQ(1u, sim.record_lines().size());
    // A connection made after the request came and left idle is closed:
    // by then the held one has been idle longer than the limit too.
    SimClient idle(sim.proc.port(), sim.ca());
    // This close serves as the clock: it shows that the limit has passed for a connection that
    // began later than the held one.
    EXPECT_TRUE(idle.wait_closed());
    // Lets the client take in a close that may have arrived, so that the check below does not rest
    // on an old state.
    c.poll();
    EXPECT_FALSE(c.closed()) << "closed while its answer was held";
    // Released, the answer arrives; then the idle connection is closed.
    SimClient ctl(sim.proc.port(), sim.ca());
    EXPECT_EQ("1", ctl.call("r", {{"action", "sim_release"}}).get("released"));
    std::optional<Reply> r = c.next();
    ASSERT_TRUE(r) << c.error();
    EXPECT_EQ("AUTH", r->get("code"));
    // Once nothing is held any more, the idle limit applies to the first connection too.
    EXPECT_TRUE(c.wait_closed());
}

TEST(kalvex_sim_wire, malformed_answers_break_the_frame)
{
    // The first rule names no kind of damage; the expected "Missing FS" shows which one is then
    // used.
    Sim sim(R"({"rules": [
        {"match": {"action": "chkpwd", "username": "*:nofs"}, "outcome": "malformed"},
        {"match": {"action": "chkpwd", "username": "*:noetx"}, "outcome": "malformed", "malformed": "no_etx"},
        {"match": {"action": "chkpwd", "username": "*:garbage"}, "outcome": "malformed", "malformed": "garbage"}]})");
    START(sim);
    const struct {
        const char *user;
        const char *error;
    } cases[] = {
        {"acme:nofs", "Missing FS"},
        {"acme:noetx", "Missing ETX"},
        {"acme:garbage", "Missing STX"},
    };
    for (const auto &cs : cases) {
        SCOPED_TRACE(cs.user);
        // A new connection for each kind, so that what is left of one broken answer cannot run
        // into the next case.
        auto c = sim.client();
        c->send("1", with_user({{"action", "chkpwd"}}, cs.user));
        c->send("2", with_user({{"action", "chkpwd"}}));
        std::optional<Reply> r = c->next();
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->malformed);
        EXPECT_EQ(cs.error, r->error);
        // The good answer after it still arrives whole.
        for (r = c->next(); r && r->malformed; r = c->next()) {
        }
        // The loop above passes over broken pieces, as one damaged answer may be reported as more
        // than one. It also ends when nothing more comes, so r has to be checked before use.
        ASSERT_TRUE(r);
        EXPECT_EQ("2", r->id);
        EXPECT_EQ("AUTH", r->get("code"));
    }
}

// Slow clients that each hold a large unfinished frame cannot together make
// the simulator hold more than its input budget: the connections whose
// bytes do not fit are closed, the others finish their requests, and a new
// client is still served.
TEST(kalvex_sim_wire, input_budget_caps_unfinished_frames_of_all_connections)
{
    // The budget is 1 MiB, or 1024 KiB. Three frames of 300 KiB take 900 KiB, and a fourth would
    // make 1200.
    Sim sim("", {"--input-budget", "1M"});
    START(sim);
    // Six frames of 300 KiB each, all without their ETX: three fit.
    const std::string head = "\x02" "7\x1c" "action=chkpwd\r\nusername=acme:clerk\r\npassword=pw\r\npad=";
    // Keeps every client open until the end; closing one early would give its bytes back and let
    // another frame fit.
    std::vector<std::unique_ptr<SimClient>> slow;
    for (int i = 0; i < 6; i++) {
        slow.push_back(sim.client());
        // 300 << 10 is 307200 bytes. The closing byte is missing, so the simulator has to keep the
        // whole frame and cannot answer yet.
        slow.back()->send_bytes(head + std::string(300 << 10, 'x'));
        ASSERT_TRUE(slow.back()->flush());
    }
    // Counts the lines that report the refusal; each comparison adds 1 when the text is there and
    // 0 when not.
    auto refusals = [](const std::vector<std::string> &lines) {
        size_t n = 0;
        for (const std::string &line : lines)
            n += line.find("\"error\":\"Input budget exhausted\"") != std::string::npos;
        return n;
    };
    // A client that has sent its bytes does not know when they are judged, so the test waits for
    // the record. The exact number is checked after that, and a fourth refusal would fail it.
    sim.wait_records([&](const std::vector<std::string> &lines) { return refusals(lines) >= 3; });
    ASSERT_EQ(3u, refusals(sim.record_lines()));

    int answered = 0, closed = 0;
    for (auto &c : slow) {
        // Ends the padding line and the frame. A connection that is still open can now be
        // answered; on a closed one next() gives nothing.
        c->send_bytes("\r\n\x03");
        std::optional<Reply> r = c->next();
        if (r) {
            EXPECT_EQ("7", r->id);
            EXPECT_EQ("AUTH", r->get("code"));
            answered++;
        } else {
            EXPECT_TRUE(c->closed());
            closed++;
        }
    }
    // Which clients were refused is left open, as they are separate connections; the numbers have
    // to be three and three.
    EXPECT_EQ(3, answered);
    EXPECT_EQ(3, closed);
    EXPECT_EQ("AUTH", sim.client()->call("8", with_user({{"action", "chkpwd"}})).get("code"));
    // The finished frames have given their share back: the new client was served and no further
    // refusal was written.
    EXPECT_EQ(3u, refusals(sim.record_lines()));
}

// ------------------------------------------------------------------ record

TEST(kalvex_sim_wire, record_lines_are_json_with_every_key)
{
    Sim sim;
    START(sim);
    auto c = sim.client();
    // One value with what JSON has to escape or convert: a quote, a backslash, a tab, a control
    // character and a byte above ASCII.
    const std::string odd = std::string("quote\" backslash\\ tab\t latin1 \xe9 ctl \x01 end");
    c->call("1", with_user({{"action", "sale"}, {"amount", "10.00"}, {"trackdata", visa_track}, {"note", odd}}));
    c->call("2", with_user({{"action", "chkpwd"}}));
    // Bytes outside a frame, sent between two good requests. They get a line of their own, which
    // makes four lines for three calls.
    c->send_bytes("stray bytes");
    c->call("3", with_user({{"action", "chkpwd"}}));
    std::vector<std::string> lines = sim.record_lines();
    ASSERT_EQ(4u, lines.size());
    // An independent JSON reader accepts every line.
    int status = -1;
    // Uses jq where it is installed and python3 otherwise, so the check does not depend on one of
    // them. The empty command -v output keeps the log to what the reader itself has to say.
    std::string out = run_command("command -v jq >/dev/null && jq -c . '" + sim.record() +
                                      "' || python3 -c 'import json,sys; [json.loads(l) for l in open(sys.argv[1])]' '" +
                                      sim.record() + "'",
                                  &status);
    EXPECT_EQ(0, status) << out;

    K_json_t *j = nullptr;
    char err[128];
    // Ends the test when the line cannot be parsed, since everything below reads from the tree.
    ASSERT_EQ(K_OK, K_json_parse(lines[0].data(), lines[0].size(), &j, err, sizeof err)) << err;
    const char *s = nullptr;
    int64_t conn = 0;
    // A node inside j, not a copy. It and the strings read from it are used before K_json_destroy.
    K_json_t *keys = K_json_get(j, "keys");
    EXPECT_EQ(K_OK, K_json_get_str(j, "id", &s));
    EXPECT_STREQ("1", s);
    EXPECT_EQ(K_OK, K_json_get_int(j, "conn", &conn));
    // Connections are numbered from 1, and this is the first one.
    EXPECT_EQ(1, conn);
    EXPECT_EQ(K_OK, K_json_get_str(j, "time", &s));
    EXPECT_EQ(K_OK, K_json_get_str(keys, "password", &s));
    EXPECT_STREQ("pw", s) << "passwords are recorded";
    EXPECT_EQ(K_OK, K_json_get_str(keys, "trackdata", &s));
    EXPECT_STREQ(visa_track, s);
    EXPECT_EQ(K_OK, K_json_get_str(keys, "note", &s));
    // The Latin-1 byte E9 became C3 A9. The tab and the control character are back in their plain
    // form, so they were escaped in the file and not dropped.
    EXPECT_STREQ("quote\" backslash\\ tab\t latin1 \xc3\xa9 ctl \x01 end", s) << "Latin-1 becomes UTF-8";
    EXPECT_EQ(K_OK, K_json_get_str(j, "op", &s));
    EXPECT_STREQ("sale", s);
    K_json_destroy(j);
    // The stray bytes before frame 3 were recorded as broken input.
    EXPECT_NE(std::string::npos, lines[2].find("\"error\":\"Missing STX\"")) << lines[2];
}

TEST(kalvex_sim_wire, record_keeps_nul_bytes_whole)
{
    Sim sim;
    START(sim);
    auto c = sim.client();
    // Written as raw bytes with an explicit length, as the identifier, a key and a value each hold
    // a NUL. The length counts the whole frame, 5 + 15 + 21 + 13 + 14 = 68, and has to be adjusted
    // when the text changes.
    c->send_bytes(std::string("\x02n\0l\x1c" "action=chkpwd\r\nusername=acme:clerk\r\npassword=pw\r\n"
                              "k\0ey=va\0lue\r\n\x03",
                              68));
    std::optional<Reply> r = c->next();
    ASSERT_TRUE(r) << c->error();
    // The identifier comes back with its NUL, so neither side cut it short.
    EXPECT_EQ(std::string("n\0l", 3), r->id);
    std::vector<std::string> lines = sim.record_lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("\"id\":\"n\\u0000l\"")) << lines[0];
    EXPECT_NE(std::string::npos, lines[0].find("\"k\\u0000ey\":\"va\\u0000lue\"")) << lines[0];
    // An independent JSON reader takes the line and gives the bytes back.
    int status = -1;
    // python3 parses the line and compares one value under its full key; the exit code carries the
    // result.
    std::string out = run_command("python3 -c 'import json,sys; k=json.loads(open(sys.argv[1]).readline())[\"keys\"];"
                                  " sys.exit(0 if k[\"k\\x00ey\"] == \"va\\x00lue\" else 1)' '" +
                                      sim.record() + "'",
                                  &status);
    EXPECT_EQ(0, status) << out;
}

// The record holds card numbers, PIN blocks and passwords: its owner alone
// may read it, whatever the umask, also when an earlier run's file with a
// wider mode is replaced.
TEST(kalvex_sim_wire, record_is_for_its_owner_only)
{
    // With this mask a file created in the usual way would be readable by others (0666 becomes
    // 0644), so a mode of 0600 has to be set by the simulator itself. The child process inherits
    // the mask.
    const mode_t old_umask = umask(022);
    TempDir other;
    const std::string earlier = other.file("earlier.jsonl");
    write_file(earlier, "an earlier run's record\n");
    ASSERT_EQ(0, chmod(earlier.c_str(), 0644));
    // The second one gets --record twice, its own path and then the earlier file, and writes to
    // the later of the two.
    Sim fresh, reused("", {"--record", earlier});
    // Put back before START, which may leave the test, so that a failure here does not change the
    // mask for the tests that follow.
    umask(old_umask);
    START(fresh);
    START(reused);
    reused.client()->call("1", with_user({{"action", "sale"}, {"amount", "1.00"}, {"trackdata", visa_track}}));
    for (const std::string &path : {fresh.record(), earlier}) {
        SCOPED_TRACE(path);
        struct stat st;
        ASSERT_EQ(0, stat(path.c_str(), &st));
        // The mask keeps the permission bits and drops the file type, which st_mode holds as well.
        EXPECT_EQ(0600u, st.st_mode & 0777);
    }
    const std::string text = read_file(earlier);
    EXPECT_EQ(std::string::npos, text.find("earlier run")) << "replaced, not appended";
    // The new record is in the old file, card data included, which is what the narrow mode is for.
    EXPECT_NE(std::string::npos, text.find(visa_track));
}

// ------------------------------------------------------------ certificates

TEST(kalvex_sim_wire, certificate_is_made_once_and_reused)
{
    TempDir certs;
    std::string first_cert, first_key;
    // Two runs over one directory: the first has to make the files and the second must find and
    // keep them.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        // Used directly and not through Sim, which would give each run a fresh certificate
        // directory.
        SimProcess proc;
        std::string err;
        ASSERT_TRUE(proc.start({"--cert-dir", certs.path()}, &err)) << err;
        const std::string key = read_file(certs.file("kalvex-sim.pem"));
        const std::string cert = read_file(certs.file("cert.pem"));
        ASSERT_NE(std::string::npos, cert.find("BEGIN CERTIFICATE"));
        EXPECT_NE(std::string::npos, key.find("PRIVATE KEY"));
        struct stat sb;
        ASSERT_EQ(0, ::stat(certs.file("kalvex-sim.pem").c_str(), &sb));
        // This file holds the private key, so its owner alone may read it.
        EXPECT_EQ(0600u, sb.st_mode & 0777);
        if (round == 0) {
            first_cert = cert;
            first_key = key;
        } else {
            // Compared byte by byte: a new certificate would break clients that had stored the
            // first one.
            EXPECT_EQ(first_cert, cert);
            EXPECT_EQ(first_key, key);
        }
        // The simulator reports two lines when it starts; the second tells where the CA directory
        // is, so that a caller need not know the layout.
        ASSERT_EQ(2u, proc.info().size());
        EXPECT_EQ("ca " + certs.file("ca"), proc.info()[1]);
        // Both the certificate file and the hashed CA directory verify the
        // server fully under the name localhost.
        for (const std::string &ca : {certs.file("cert.pem"), certs.file("ca")}) {
            SimClient c(proc.port(), ca);
            ASSERT_TRUE(c.wait_connected()) << ca << ": " << c.error();
            EXPECT_EQ("AUTH", c.call("1", with_user({{"action", "chkpwd"}})).get("code"));
        }
        // Ends the process before the next round, so that the second run starts from the files
        // alone.
        EXPECT_EQ(0, proc.stop());
    }
}

TEST(kalvex_sim_wire, client_certificates_required_with_a_ca)
{
    TempDir d;
    // Empty braces set all fields to zero, so those not named here hold no random values.
    K_tls_cert_params_t p{};
    p.common_name = "pos-client";
    char *key = nullptr, *cert = nullptr;
    ASSERT_EQ(K_OK, K_tls_make_selfsigned(&p, &key, &cert)) << K_tls_last_error();
    ASSERT_EQ(K_OK, K_tls_write_pem_file(d.file("client.key").c_str(), key, 1));
    ASSERT_EQ(K_OK, K_tls_write_pem_file(d.file("client.pem").c_str(), cert, 0));
    K_free(key);
    K_free(cert);
    // The client's certificate is self-signed and so can act as its own CA. The option is given a
    // single file here, although its name speaks of a directory.
    Sim sim("", {"--ca-dir", d.file("client.pem")});
    START(sim);
    {
        SimClient without(sim.proc.port(), sim.ca());
        // The result is not checked: with TLS 1.3 a client can see its side of the handshake
        // finished before the server turns down the missing certificate. The lines below look at
        // what counts, that no answer comes and the connection is closed.
        without.wait_connected();
        without.send("1", with_user({{"action", "chkpwd"}}));
        EXPECT_FALSE(without.next(30)) << "no answer without a client certificate";
        EXPECT_TRUE(without.closed());
    }
    // Same simulator and same request, now with key and certificate, so the certificate is the one
    // difference between the two clients.
    SimClient with(sim.proc.port(), sim.ca(), d.file("client.key"), d.file("client.pem"));
    ASSERT_TRUE(with.wait_connected()) << with.error();
    EXPECT_EQ("AUTH", with.call("1", with_user({{"action", "chkpwd"}})).get("code"));
}

TEST(kalvex_sim_wire, command_line_refusals)
{
    TempDir d;
    write_file(d.file("bad.json"), R"({"rules": [{"outcome": "explode"}]})");
    // The exit code tells two kinds of failure apart: 2 for a command line that is not accepted, 1
    // for a scenario file that is missing or faulty. The message for a faulty scenario carries the
    // path to the fault, as the parser gives it.
    const struct {
        std::vector<std::string> args;
        int code;
        const char *text;
    } cases[] = {
        {{"--listen", "0.0.0.0:0"}, 2, "not a loopback address"},
        {{"--listen", "example.com:80"}, 2, "numeric address"},
        {{"--listen", "127.0.0.1:70000"}, 2, "numeric address"},
        {{"--key", d.file("k.pem")}, 2, "--key and --cert go together"},
        {{"--input-budget", "12X"}, 2, "--input-budget wants a byte count"},
        {{"--bogus"}, 2, "bad option --bogus"},
        {{"--scenario", d.file("bad.json")}, 1, "rules[0].outcome: unknown outcome \"explode\""},
        {{"--scenario", d.file("missing.json")}, 1, "missing.json"},
    };
    for (const auto &cs : cases) {
        SCOPED_TRACE(cs.text);
        SimProcess proc;
        std::string err;
        // A refusal must end the process before it is ready, so start() fails; the exit code and
        // the error output then say why.
        EXPECT_FALSE(proc.start(cs.args, &err));
        EXPECT_EQ(cs.code, proc.wait_exit());
        EXPECT_NE(std::string::npos, proc.stderr_text().find(cs.text)) << proc.stderr_text();
    }
}
