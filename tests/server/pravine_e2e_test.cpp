// pravine as a process on loopback, reached through real TLS clients:
// openssl s_client (STX frames), curl (XML over HTTP, replies checked with
// xmllint), the project's own TLS client, and openssl x509 for the
// generated certificate.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "kstd/time.h"
#include "pravine_harness.h"

using namespace ptest;

namespace {

const char kVersion[] = "8.4.1 BUILD 51439 (linux x64)";
const char kIni[] = "[pravine]\nport={port}\n[kalvex]\nhost=127.0.0.1\nport=19443\n";
const std::string STX = "\x02", FS = "\x1c", ETX = "\x03";

std::string frame(const std::string &id, const std::string &body) { return STX + id + FS + body + ETX; }

Pairs creds(Pairs p)
{
    p.emplace_back("username", "acme:clerk");
    p.emplace_back("password", "pw");
    return p;
}

// text against a pattern in which '#' stands for one digit.
bool matches(const std::string &text, const std::string &pattern)
{
    if (text.size() != pattern.size())
        return false;
    for (size_t i = 0; i < text.size(); i++)
        if (pattern[i] == '#' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != pattern[i])
            return false;
    return true;
}

// Waits (bounded) for a status answer of p_id to have the given error code.
bool wait_status(Client &c, const std::string &p_id, const std::string &code)
{
    for (int i = 0; i < 200; i++) {
        Reply r = c.call("s", creds({{"p_action", "status"}, {"p_id", p_id}}));
        if (r.get("p_errorcode") == code)
            return true;
        K_time_sleep_ms(25);
    }
    return false;
}

}  // namespace

TEST(PravineCommandLine, BadOptionsPrintUsageAndExit1)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;
    } cases[] = {
        {"unknown option", {"--bogus"}},
        {"port not a number", {"-p", "abc"}},
        {"port without value", {"-p"}},
        {"port too large for a number", {"-p", "99999999999"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        Proc p;
        std::vector<std::string> argv = {PRAVINE_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ASSERT_TRUE(p.start(argv, {"XDG_CONFIG_HOME=" + d.path(), "XDG_RUNTIME_DIR=" + d.path()}));
        EXPECT_EQ(p.wait_exit(20000), 1);
        p.read_until(2000, [](const std::string &s) { return s.find("OPTIONS:") != std::string::npos; });
        EXPECT_EQ(p.out().rfind("USAGE ", 0), 0u) << p.out();
        EXPECT_NE(p.out().find("Port override"), std::string::npos);
    }
}

// A program started through PATH has its bare name in argv[0]: its own
// directory, where pravine.ini may stand, is taken from the running
// program, not from argv[0] and the current directory.
TEST(PravineCommandLine, StartedThroughPathFindsTheIniBesideTheProgram)
{
    // A copy of the program in a directory of its own, its libraries where
    // it looks for them (beside it in the build tree).
    TempDir tree, cwd, home;
    const std::string bin = tree.sub("server");
    std::filesystem::create_directory(bin);
    std::filesystem::copy_file(PRAVINE_BIN, bin + "/pravine");
    ASSERT_EQ(::chmod((bin + "/pravine").c_str(), 0755), 0);
    for (const char *lib : {"devices", "tlv", "base"})
        std::filesystem::create_directory_symlink(std::string(PRAVINE_BIN_DIR) + "/../" + lib, tree.sub(lib));
    write_file(cwd.sub("pravine.ini"), "[pravine]\nport=1\n");
    // The port was free when picked; another test's server may bind it
    // first: then another port, a few times.
    int port = 0;
    Proc p;
    for (int attempt = 0; attempt < 5; attempt++) {
        port = free_port();
        write_file(bin + "/pravine.ini",
                   "[pravine]\nport=" + std::to_string(port) + "\n[kalvex]\nhost=127.0.0.1\nport=19443\n");
        ASSERT_TRUE(p.start({"/bin/sh", "-c", "cd '" + cwd.path() + "' && exec pravine -s"},
                            {"PATH=" + bin + ":/usr/bin:/bin", "XDG_CONFIG_HOME=" + home.path(),
                             "XDG_RUNTIME_DIR=" + home.path(), "QT_QPA_PLATFORM=offscreen"},
                            false));
        const uint64_t deadline = K_time_monotonic_ms() + 60000;
        while (p.err().find(") running") == std::string::npos && p.running() && K_time_monotonic_ms() < deadline)
            K_time_sleep_ms(10);
        if (p.running() || p.err().find("Failed to bind to network") == std::string::npos)
            break;
        p.wait_exit(30000);
    }
    ASSERT_NE(p.err().find("Listening on port " + std::to_string(port)), std::string::npos) << p.err();
    Client c("127.0.0.1", port, home.sub("Pravine/server.cert"));
    Reply r = c.call("1", {{"p_action", "seriallist"}});
    EXPECT_TRUE(r.raw) << r.body << "\n" << p.err();
    ::kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.wait_exit(30000), 0);
}

TEST(PravineCommandLine, SecondInstanceOnOnePortExits2AnotherPortRuns)
{
    Server a;
    a.set_ini(kIni);
    ASSERT_TRUE(a.start()) << a.log();
    Server b;
    b.set_port(a.port());
    b.set_ini(kIni);
    EXPECT_FALSE(b.start({}, false, true, {"XDG_RUNTIME_DIR=" + a.dir().sub("run")}));
    EXPECT_EQ(b.wait_exit(), 2);
    EXPECT_NE(b.log().find("Another instance of the Kalvex Pravine is already running on port " +
                           std::to_string(a.port())),
              std::string::npos)
        << b.log();
    Server c;
    c.set_ini(kIni);
    EXPECT_TRUE(c.start({}, false, true, {"XDG_RUNTIME_DIR=" + a.dir().sub("run")})) << c.log();
    EXPECT_EQ(c.stop(), 0);
    EXPECT_EQ(a.stop(), 0);
}

TEST(PravineCertificate, GeneratedOnFirstStartThenReused)
{
    Server s;
    s.set_ini(kIni);
    ASSERT_TRUE(s.start()) << s.log();
    const std::string text = run_command("openssl x509 -noout -subject -ext subjectAltName -in " + s.cert());
    for (const char *want : {"O = Pravine", "DNS:localhost", "DNS:localhost.localdomain", "IP Address:127.0.0.1",
                             "IP Address:0:0:0:0:0:0:0:1"})
        EXPECT_NE(text.find(want), std::string::npos) << want << " in " << text;
    const std::string key = s.dir().sub("cfg/Pravine/server.key");
    EXPECT_NE(run_command("openssl rsa -noout -text -in " + key).find("Private-Key: (2048 bit"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string days = run_command("openssl x509 -noout -checkend 315000000 -in " + s.cert());
    EXPECT_NE(days.find("will not expire"), std::string::npos) << days;
    const std::string fp = run_command("openssl x509 -noout -fingerprint -sha256 -in " + s.cert());
    EXPECT_EQ(s.stop(), 0);
    ASSERT_TRUE(s.start()) << s.log();
    EXPECT_EQ(run_command("openssl x509 -noout -fingerprint -sha256 -in " + s.cert()), fp);
    Client c("127.0.0.1", s.port(), s.cert());
    EXPECT_EQ(c.call("1", {{"p_action", "ping"}}).get("verbiage"), "PONG");
    EXPECT_EQ(s.stop(), 0);
}

TEST(PravineCertificate, CertificateWithoutKeyFailsStartUp)
{
    Server s;
    s.set_ini(kIni);
    std::filesystem::create_directories(s.dir().sub("cfg/Pravine"));
    write_file(s.cert(), "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n");
    EXPECT_FALSE(s.start());
    EXPECT_EQ(s.wait_exit(), 2);
    EXPECT_NE(s.log().find("Both ssl cert and ssl key must exist in '" + s.dir().sub("cfg/Pravine") + "'"),
              std::string::npos)
        << s.log();
    EXPECT_FALSE(std::filesystem::exists(s.dir().sub("cfg/Pravine/server.key")));
}

// Root writes anywhere, so the server runs here without the capabilities
// that pass over file permissions (as root still, so it can reach its own
// build wherever the tree lives).
TEST(PravineCertificate, NoCertificateAndReadOnlyDirectoryFailsStartUp)
{
    TempDir d;
    const std::string ro = d.sub("ro"), home = d.sub("home");
    std::filesystem::create_directories(ro);
    std::filesystem::create_directories(home);
    const int port = free_port();
    write_file(home + "/pravine.ini", std::string("[pravine]\nport=") + std::to_string(port) +
                                          "\n[kalvex]\nhost=127.0.0.1\nport=19443\n");
    ::chmod(ro.c_str(), 0555);
    std::vector<std::string> argv;
    if (::getuid() == 0)
        argv = {"setpriv", "--bounding-set=-dac_override,-dac_read_search,-fowner", "--inh-caps=-all"};
    argv.insert(argv.end(), {PRAVINE_BIN, "-c", home + "/pravine.ini", "-s"});
    Proc p;
    ASSERT_TRUE(p.start(argv, {"XDG_CONFIG_HOME=" + ro, "XDG_RUNTIME_DIR=" + home, "HOME=" + home,
                         "QT_QPA_PLATFORM=offscreen"},
                        false));
    EXPECT_EQ(p.wait_exit(30000), 2) << p.err();
    EXPECT_NE(p.err().find("SSL INIT: Failed to create directory '" + ro + "/Pravine'"), std::string::npos)
        << p.err();
}

class PravineStx : public ::testing::TestWithParam<const char *> {};

TEST_P(PravineStx, FramesThroughOpensslSClient)
{
    Server s;
    s.set_ini(kIni);
    ASSERT_TRUE(s.start()) << s.log();
    const std::string host = std::string(GetParam()) + ":" + std::to_string(s.port());
    struct Case {
        const char *name;
        std::vector<std::string> chunks;
        std::vector<std::pair<std::string, std::string>> want; // id, verbiage
    } cases[] = {
        {"ping", {frame("42", "PING")}, {{"42", "PONG"}}},
        {"version", {frame("v", "p_action=version\r\n")}, {{"v", kVersion}}},
        {"two frames in one write", {frame("a", "PING") + frame("b", "p_action = version \r\n")},
         {{"a", "PONG"}, {"b", kVersion}}},
        {"frame split across writes", {STX + "7" + FS + "p_act", "ion=ping\r\n" + ETX}, {{"7", "PONG"}}},
        {"stray bytes before a frame", {"xyz" + frame("9", "PING")},
         {{"", "Missing STX"}, {"", "Missing STX"}, {"", "Missing STX"}, {"9", "PONG"}}},
        {"frame without ETX, then a good one", {STX + "1" + FS + "PING" + frame("2", "PING")},
         {{"", "Missing ETX"}, {"2", "PONG"}}},
        {"no FS", {STX + "only-identifier" + ETX + frame("3", "PING")}, {{"", "Missing FS"}, {"3", "PONG"}}},
        {"an empty identifier", {STX + FS + "PING" + ETX + frame("4", "PING")},
         {{"", "Missing identifier"}, {"4", "PONG"}}},
        // Every complete request is answered, however short.
        {"an empty frame, alone in its write", {STX + ETX}, {{"", "Missing FS"}}},
        {"a frame without a body, alone in its write", {STX + "5" + FS + ETX}, {{"5", "No content returned"}}},
        {"a frame of blank lines", {frame("6", "\r\n\r\n")}, {{"6", "No content returned"}}},
        {"one stray byte", {"x"}, {{"", "Missing STX"}}},
        // A key given twice (in any letter case) or a value holding a NUL
        // byte refuses the request instead of taking one of the values.
        {"a key twice", {frame("d", "p_action=version\r\nP_ACTION=ping\r\n") + frame("e", "PING")},
         {{"d", "Invalid parameter: P_ACTION given more than once"}, {"e", "PONG"}}},
        {"a NUL byte in a value", {frame("n", std::string("p_action=version\0x\r\n", 20))},
         {{"n", "Invalid parameter: p_action holds a NUL byte"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Reply> got =
            parse_frames(s_client(host, c.chunks, static_cast<int>(c.want.size())));
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].id, c.want[i].first);
            EXPECT_EQ(got[i].get("verbiage"), c.want[i].second);
            const bool good = c.want[i].second == "PONG" || c.want[i].second == kVersion;
            const bool param = c.want[i].second.rfind("Invalid parameter: ", 0) == 0;
            EXPECT_EQ(got[i].get("p_errorcode"), good ? "SUCCESS" : param ? "INVALID_PARAM" : "INVALID_USE");
            EXPECT_EQ(got[i].get("code"), good ? "AUTH" : "DENY");
        }
    }
    EXPECT_EQ(s.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Families, PravineStx, ::testing::Values("127.0.0.1", "[::1]"),
                         [](const auto &info) { return std::string(info.index == 0 ? "ipv4" : "ipv6"); });

TEST(PravineXml, RequestsThroughCurlCheckedWithXmllint)
{
    Server s;
    s.set_ini(kIni);
    ASSERT_TRUE(s.start()) << s.log();
    auto trans = [](const std::string &inner) { return "<KalvexTrans>" + inner + "</KalvexTrans>"; };
    struct Case {
        const char *name;
        const char *host;
        std::string body;
        std::vector<std::string> extra;
        std::string id, errorcode, verbiage;
    } cases[] = {
        {"ping", "127.0.0.1", trans("<Trans identifier=\"1\"><p_action>ping</p_action></Trans>"), {}, "1", "SUCCESS",
         "PONG"},
        {"version over IPv6", "[::1]",
         trans("<Trans identifier=\"7\"><p_action> version </p_action></Trans>"), {}, "7", "SUCCESS", kVersion},
        {"two Trans elements", "127.0.0.1",
         trans("<Trans identifier=\"1\"><p_action>ping</p_action></Trans><Trans identifier=\"2\"/>"), {}, "",
         "INVALID_USE", "Multiple XML transactions detected! Only one XML transaction is allowed"},
        {"bad XML", "127.0.0.1", "<KalvexTrans><Trans identifier=\"1\">", {}, "", "INVALID_USE",
         "Could not parse XML data"},
        {"no identifier", "127.0.0.1", trans("<Trans><p_action>ping</p_action></Trans>"), {}, "", "INVALID_USE",
         "XML transaction missing identifier"},
        {"Expect: 100-continue", "127.0.0.1",
         trans("<Trans identifier=\"c\"><p_action>ping</p_action></Trans>"),
         {"-H 'Expect: 100-continue'", "--expect100-timeout 15"}, "c", "SUCCESS", "PONG"},
        {"a key twice in another case", "127.0.0.1",
         trans("<Trans identifier=\"d\"><p_action>ping</p_action><P_Action>version</P_Action></Trans>"), {}, "d",
         "INVALID_PARAM", "Invalid parameter: P_Action given more than once"},
        {"a reference to NUL", "127.0.0.1", trans("<Trans identifier=\"n\"><p_action>ping&#0;x</p_action></Trans>"),
         {}, "", "INVALID_USE", "Could not parse XML data"},
        {"GET with a body is read like a POST", "127.0.0.1",
         trans("<Trans identifier=\"g\"><p_action>ping</p_action></Trans>"), {"-X GET"}, "g", "SUCCESS", "PONG"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string url = std::string("https://") + c.host + ":" + std::to_string(s.port()) + "/";
        const std::string ans = curl_post(url, c.body, s.cert(), c.extra);
        EXPECT_NE(ans.find("HTTP/1.0 200 OK\r\n"), std::string::npos) << ans;
        EXPECT_NE(ans.find("Server: KHTTP v1.1.0\r\n"), std::string::npos);
        if (!c.extra.empty() && c.extra[0].find("Expect") != std::string::npos) {
            EXPECT_EQ(ans.rfind("HTTP/1.1 100 Continue\r\n", 0), 0u) << ans;
        }
        const std::string xml = http_body(ans);
        EXPECT_EQ(xpath(xml, "/KalvexResp/DataTransferStatus/@code"), "SUCCESS") << xml;
        EXPECT_EQ(xpath(xml, "/KalvexResp/Resp/@identifier"), c.id);
        EXPECT_EQ(xpath(xml, "/KalvexResp/Resp/p_errorcode"), c.errorcode);
        EXPECT_EQ(xpath(xml, "/KalvexResp/Resp/verbiage"), c.verbiage);
    }
    // A device list comes back as a DataBlock.
    const std::string ans =
        curl_post("https://localhost:" + std::to_string(s.port()) + "/",
                  trans("<Trans identifier=\"L\"><p_action>seriallist</p_action></Trans>"), s.cert());
    const std::string xml = http_body(ans);
    EXPECT_EQ(xpath(xml, "/KalvexResp/Resp/code"), "SUCCESS") << xml;
    EXPECT_EQ(xpath(xml, "/KalvexResp/Resp/DataBlock").rfind("port,desc\r\n", 0), 0u) << xml;
    EXPECT_EQ(s.stop(), 0);
}

// A request with any other method than POST (a GET without a body among
// them) is answered at once with the HTTP status 405, and the connection
// closed; curl reports what it got.
TEST(PravineXml, OtherMethodsAreAnswered405)
{
    Server s;
    s.set_ini(kIni);
    ASSERT_TRUE(s.start()) << s.log();
    const std::string url = "https://127.0.0.1:" + std::to_string(s.port()) + "/";
    for (const char *how : {"-X GET", "-I", "-X PUT --data-binary x", "-X DELETE", "-X OPTIONS", "--http1.0 -X GET"}) {
        SCOPED_TRACE(how);
        // A server that did not answer would leave curl to its time limit,
        // and the answer below empty.
        const std::string ans =
            run_command("curl -s -i --max-time 120 --cacert '" + s.cert() + "' " + how + " '" + url + "'");
        EXPECT_EQ(ans.rfind("HTTP/1.0 405 Method Not Allowed\r\n", 0), 0u) << ans;
        EXPECT_NE(ans.find("\r\nAllow: POST\r\n"), std::string::npos) << ans;
        EXPECT_NE(ans.find("\r\nConnection: close\r\n"), std::string::npos) << ans;
        if (std::string(how) != "-I") {
            const std::string xml = http_body(ans);
            EXPECT_EQ(xpath(xml, "/KalvexResp/Resp/p_errorcode"), "INVALID_USE") << xml;
            EXPECT_EQ(xpath(xml, "/KalvexResp/Resp/code"), "DENY");
            EXPECT_EQ(xpath(xml, "/KalvexResp/Resp/verbiage"), "HTTP method not allowed: send requests with POST");
        }
    }
    // The server goes on serving.
    Client c("127.0.0.1", s.port(), s.cert());
    EXPECT_EQ(c.call("1", {{"p_action", "ping"}}).get("verbiage"), "PONG");
    EXPECT_EQ(s.stop(), 0);
}

TEST(PravineIniError, AnswersWithTheIniTextAndStopsOnShutdown)
{
    Server s;
    s.set_ini("[pravine]\nport={port}\n");  // the payment-server keys are missing
    ASSERT_TRUE(s.start({}, false, false)) << s.log();
    const std::string text = "kalvex/host missing from '" + s.ini_path() + "'";
    Client c("127.0.0.1", s.port(), s.cert());
    struct Case {
        const char *name;
        Pairs req;
        std::string errorcode, verbiage;
    } cases[] = {
        {"ping", {{"p_action", "ping"}}, "SUCCESS", "PONG"},
        {"version", {{"p_action", "version"}}, "SUCCESS", kVersion},
        {"device list", {{"p_action", "hidlist"}}, "INI_INVALID_PARAM", text},
        {"status", creds({{"p_action", "status"}, {"p_id", "x"}}), "INI_INVALID_PARAM", text},
        {"a sale", creds({{"p_action", "txnrequest"}, {"action", "sale"}}), "INI_INVALID_PARAM", text},
        {"secret given", {{"p_action", "version"}, {"p_sharedsecret", "x"}}, "INVALID_PARAM",
         "Shared secret should not be provided"},
        {"unknown action", {{"p_action", "bogus"}}, "INVALID_PARAM", "Unrecognized p_action: bogus"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Reply r = c.call("1", k.req);
        EXPECT_EQ(r.get("p_errorcode"), k.errorcode);
        EXPECT_EQ(r.get("verbiage"), k.verbiage);
    }
    Reply r = c.call("2", {{"p_action", "shutdown"}});
    EXPECT_EQ(r.get("p_errorcode"), "SUCCESS");
    EXPECT_EQ(r.get("verbiage"), "Shutdown");
    EXPECT_EQ(s.wait_exit(), 0);
    EXPECT_NE(s.log().find("DEINIT Pravine is exiting ..."), std::string::npos);
}

// The log line of the server's log that holds text ("" when none).
static std::string log_line(const Server &s, const std::string &text)
{
    std::istringstream lines(s.log());
    for (std::string l; std::getline(lines, l);)
        if (l.find(text) != std::string::npos)
            return l;
    return "";
}

TEST(PravineSecret, RefusalsAndTheAddressesBound)
{
    Server s;
    s.set_ini(std::string(kIni) + "[pravine]\nsharedsecret=s3cret\nlocalonly=false\n");
    ASSERT_TRUE(s.start()) << s.log();
    EXPECT_NE(log_line(s, "Listening on port " + std::to_string(s.port()) + " (every address: :: and 0.0.0.0)"), "")
        << s.log();
    const std::string ss = run_command("ss -Hltn 'sport = :" + std::to_string(s.port()) + "'");
    EXPECT_NE(ss.find("0.0.0.0:" + std::to_string(s.port())), std::string::npos) << ss;
    EXPECT_NE(ss.find("[::]:" + std::to_string(s.port())), std::string::npos) << ss;
    Client c("127.0.0.1", s.port(), s.cert());
    struct Case {
        const char *name;
        Pairs req;
        std::string errorcode, verbiage;
    } cases[] = {
        {"version without secret", {{"p_action", "version"}}, "MISSING_PARAM", "Missing parameter: p_sharedsecret"},
        {"unknown action without secret", {{"p_action", "bogus"}}, "MISSING_PARAM",
         "Missing parameter: p_sharedsecret"},
        {"secret in another case", {{"p_action", "version"}, {"p_sharedsecret", "S3cret"}}, "INVALID_PARAM",
         "Invalid sharedsecret"},
        {"longer secret", {{"p_action", "version"}, {"p_sharedsecret", "s3cret!"}}, "INVALID_PARAM",
         "Invalid sharedsecret"},
        {"ping with a wrong secret", {{"p_action", "ping"}, {"p_sharedsecret", "nope"}}, "SUCCESS", "PONG"},
        {"version with the secret", {{"p_action", "version"}, {"p_sharedsecret", "s3cret"}}, "SUCCESS", kVersion},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Reply r = c.call("1", k.req);
        EXPECT_EQ(r.get("p_errorcode"), k.errorcode);
        EXPECT_EQ(r.get("verbiage"), k.verbiage);
    }
    EXPECT_EQ(s.stop(), 0);
}

// pravine listens on ::1 and on 127.0.0.1. With another program on one of
// them it serves on the other, and its log says so: a warning naming the
// family, the address and why, and the "Listening" line naming what listens.
TEST(PravineListener, AnAddressAnotherProgramHoldsIsNamedAndTheOtherOneServes)
{
    struct Case {
        const char *name;
        int held; // the family another program holds; 0: none
        std::string warning, listening, client;
    } cases[] = {
        {"both free", 0, "", "(loopback: ::1 and 127.0.0.1)", "127.0.0.1"},
        {"127.0.0.1 held", AF_INET, "Listener ipv4 on 127.0.0.1 port {port} could not be made (",
         "(loopback: ::1 only)", "::1"},
        {"::1 held", AF_INET6, "Listener ipv6 on ::1 port {port} could not be made (", "(loopback: 127.0.0.1 only)",
         "127.0.0.1"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Server s;
        std::unique_ptr<HeldAddress> held;
        // The address left free may be taken by some other program before
        // pravine binds it: then both fail, and another port is tried.
        bool up = false;
        for (int attempt = 0; attempt < 5 && !up; attempt++) {
            if (k.held) {
                held = std::make_unique<HeldAddress>(k.held);
                ASSERT_NE(held->port(), 0);
                s.set_port(held->port());
            }
            s.set_ini(kIni);
            up = s.start();
            if (!up && s.log().find("Failed to bind to network") == std::string::npos)
                break;
        }
        ASSERT_TRUE(up) << s.log();
        const std::string port = std::to_string(s.port());
        const std::string warn = log_line(s, "could not be made");
        if (k.warning.empty()) {
            EXPECT_EQ(warn, "");
        } else {
            std::string want = k.warning;
            want.replace(want.find("{port}"), 6, port);
            EXPECT_NE(warn.find(" WARN "), std::string::npos) << warn;
            EXPECT_NE(warn.find(want), std::string::npos) << warn;
            EXPECT_NE(warn.find("Address already in use); clients of "), std::string::npos) << warn;
        }
        EXPECT_NE(log_line(s, "Listening on port " + port + " " + k.listening), "") << s.log();
        Client c(k.client, s.port(), s.cert());
        EXPECT_EQ(c.call("1", {{"p_action", "ping"}}).get("verbiage"), "PONG") << s.log();
        EXPECT_EQ(s.stop(), 0);
    }
}

TEST(PravineLists, DeviceListsAsCsv)
{
    Server s;
    s.set_ini(kIni);
    ASSERT_TRUE(s.start()) << s.log();
    Client c("::1", s.port(), s.cert());
    Reply r = c.call("t", {{"p_action", "devicetypes"}});
    EXPECT_TRUE(r.raw);
    EXPECT_EQ(r.id, "t");
    EXPECT_EQ(r.body,
              "devicetype,manufacturer,model,connectivity,functionality\r\n"
              "ingenico_rba,Ingenico,Ingenico RBA 14+,HID|SERIAL|BLUETOOTH|IP|IPCLIENT,"
              "EMV|E2E|KEY|PIN|GIFTPIN|SIGNATURE|AMOUNTPROMPT|UPLOAD|PRINT|REBOOT|CONFIRM|FREEFORM|POLEDISPLAY\r\n"
              "verifone_vx,Verifone,Verifone XPI,SERIAL,"
              "EMV|E2E|KEY|PIN|GIFTPIN|SIGNATURE|AMOUNTPROMPT|REBOOT|CONFIRM|FREEFORM\r\n"
              "idtech_spectrum_pro,ID TECH,ID TECH Spectrum Pro,HID|SERIAL,"
              "PIN|AMOUNTPROMPT|UPLOAD|REBOOT|CONFIRM|FREEFORM\r\n"
              "idtech_augusta,ID TECH,ID TECH Augusta,HID,UPLOAD|REBOOT\r\n");
    struct Case {
        const char *action, *header;
    } cases[] = {{"hidlist", "devicetype,manufacturer,model,product,serialnum\r\n"},
                 {"usblist", "devicetype,manufacturer,model,product,serialnum\r\n"},
                 {"seriallist", "port,desc\r\n"},
                 {"bluetoothlist", "name,mac,uuid\r\n"}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.action);
        Reply l = c.call("l", {{"p_action", k.action}});
        EXPECT_TRUE(l.raw);
        EXPECT_EQ(l.body.rfind(k.header, 0), 0u) << l.body;
    }
    EXPECT_EQ(s.stop(), 0);
}

TEST(PravineHeld, StatusCancelAndTheOtherOutstandingActions)
{
    Server s;
    s.set_ini(kIni);
    ASSERT_TRUE(s.start({}, true)) << s.log();
    Client a("127.0.0.1", s.port(), s.cert()), b("127.0.0.1", s.port(), s.cert());
    a.send("A", creds({{"p_action", "deviceinfo"}, {"p_id", "A"}}));
    ASSERT_TRUE(wait_status(b, "A", "SUCCESS"));
    struct Case {
        const char *name;
        Pairs req;
        std::string errorcode, verbiage;
    } cases[] = {
        {"status", creds({{"p_action", "status"}, {"p_id", "A"}}), "SUCCESS", "Holding for test"},
        {"password in another case", {{"p_action", "status"}, {"p_id", "A"}, {"username", "ACME:clerk"},
                                      {"password", "PW"}}, "SUCCESS", "Holding for test"},
        {"other username", {{"p_action", "status"}, {"p_id", "A"}, {"username", "acme:other"}, {"password", "pw"}},
         "INVALID_PARAM", "Authentication mismatch"},
        {"other password", {{"p_action", "status"}, {"p_id", "A"}, {"username", "acme:clerk"}, {"password", "px"}},
         "INVALID_PARAM", "Authentication mismatch"},
        {"no p_id", creds({{"p_action", "status"}}), "INVALID_USE", "p_id missing or invalid command"},
        {"unknown p_id", creds({{"p_action", "cancel"}, {"p_id", "nope"}}), "PID_NOT_FOUND",
         "No outstanding transaction found"},
        {"same p_id again", creds({{"p_action", "deviceinfo"}, {"p_id", "A"}}), "PENDING_TRAN",
         "Transaction id already exists"},
        {"txnfinish of a deviceinfo", creds({{"p_action", "txnfinish"}, {"p_id", "A"}, {"amount", "1"}}),
         "INVALID_PARAM", "Transaction not eligible for finish"},
        {"pole message", creds({{"p_action", "devicepolemsg"}, {"p_id", "A"}}), "INVALID_USE",
         "Pole display can only be used with quick chip"},
        {"no username", {{"p_action", "status"}, {"p_id", "A"}}, "MISSING_PARAM", "Missing parameter: username"},
        {"no subuser", {{"p_action", "status"}, {"p_id", "A"}, {"username", "acme"}}, "INVALID_PARAM",
         "Username must specify a subuser"},
        {"no password", {{"p_action", "status"}, {"p_id", "A"}, {"username", "acme:clerk"}}, "MISSING_PARAM",
         "Missing parameter: password"},
        {"txnstart without p_id", creds({{"p_action", "txnstart"}, {"action", "sale"}}), "INVALID_USE",
         "Transaction id required for txnstart"},
        {"txnstart with amount", creds({{"p_action", "txnstart"}, {"amount", ""}}), "INVALID_PARAM",
         "Amount cannot be specified with txnstart"},
        {"deviceprint without text", creds({{"p_action", "deviceprint"}}), "MISSING_PARAM",
         "Missing parameter: p_text"},
        {"bad password", {{"p_action", "deviceinfo"}, {"username", "acme:clerk"}, {"password", "bad"}},
         "KALVEX_ERROR", "Could not validate user"},
        {"an action without a flow", creds({{"p_action", "deviceload"}}), "INTERNAL_ERROR",
         "Action not supported by this build: deviceload"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Reply r = b.call("1", k.req);
        EXPECT_EQ(r.get("p_errorcode"), k.errorcode);
        EXPECT_EQ(r.get("verbiage"), k.verbiage);
    }
    Reply st = b.call("1", creds({{"p_action", "status"}, {"p_id", "A"}}));
    EXPECT_EQ(st.get("p_status"), "DEVICEOPEN");
    EXPECT_EQ(st.get("p_cancelable"), "yes");
    Reply cancel = b.call("2", creds({{"p_action", "cancel"}, {"p_id", "A"}}));
    EXPECT_EQ(cancel.get("verbiage"), "Canceling transaction");
    std::optional<Reply> done = a.next();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->id, "A");
    EXPECT_EQ(done->get("p_errorcode"), "CANCELED");
    EXPECT_EQ(done->get("code"), "CANCEL");
    EXPECT_EQ(done->get("verbiage"), "Transaction canceled");
    EXPECT_TRUE(wait_status(b, "A", "PID_NOT_FOUND"));
    EXPECT_EQ(s.stop(), 0);
}

TEST(PravineHeld, ClientThatDisconnectsCancelsItsRequest)
{
    Server s;
    s.set_ini(kIni);
    ASSERT_TRUE(s.start({}, true)) << s.log();
    Client b("127.0.0.1", s.port(), s.cert());
    {
        Client a("127.0.0.1", s.port(), s.cert());
        a.send("A", creds({{"p_action", "cardrequest"}, {"p_id", "A"}}));
        ASSERT_TRUE(wait_status(b, "A", "SUCCESS"));
    }
    EXPECT_TRUE(wait_status(b, "A", "PID_NOT_FOUND"));
    EXPECT_EQ(s.stop(), 0);
}

TEST(PravineHeld, ParkedRequestDoesNotHoldUpModifyconfig)
{
    Server s;
    // The debug log shows the states (the modifyconfig waiting) and the
    // requests read.
    s.set_ini("[pravine]\nport={port}\ndebug=true\n[kalvex]\nhost=127.0.0.1\nport=19443\n");
    ASSERT_TRUE(s.start({}, true)) << s.log();
    Client a("127.0.0.1", s.port(), s.cert()), m("127.0.0.1", s.port(), s.cert()),
        b("127.0.0.1", s.port(), s.cert()), q("127.0.0.1", s.port(), s.cert());
    a.send("A", creds({{"p_action", "deviceinfo"}, {"p_id", "A"}}));
    ASSERT_TRUE(wait_status(q, "A", "SUCCESS"));
    m.send("M", creds({{"p_action", "modifyconfig"}}));
    ASSERT_TRUE(s.wait_log("State Modifying configuration: WAIT")) << s.log();
    b.send("B", creds({{"p_action", "deviceinfo"}, {"p_id", "B"}}));
    // B is parked: read, but not even registered yet.
    ASSERT_TRUE(s.wait_log("p_id=B")) << s.log();
    EXPECT_EQ(q.call("s", creds({{"p_action", "status"}, {"p_id", "B"}})).get("p_errorcode"), "PID_NOT_FOUND");
    EXPECT_EQ(q.call("c", creds({{"p_action", "cancel"}, {"p_id", "A"}})).get("verbiage"), "Canceling transaction");
    std::optional<Reply> mr = m.next();
    ASSERT_TRUE(mr);
    EXPECT_EQ(mr->get("verbiage"), "Configuration modified");
    EXPECT_TRUE(wait_status(q, "B", "SUCCESS"));
    EXPECT_EQ(q.call("c", creds({{"p_action", "cancel"}, {"p_id", "B"}})).get("verbiage"), "Canceling transaction");
    std::optional<Reply> br = b.next();
    ASSERT_TRUE(br);
    EXPECT_EQ(br->get("p_errorcode"), "CANCELED");
    EXPECT_EQ(s.stop(), 0);
}

TEST(PravineHeld, RefusedTxnfinishLeavesTheStartWaiting)
{
    Server s;
    s.set_ini(kIni);
    ASSERT_TRUE(s.start({}, true)) << s.log();
    Client a("127.0.0.1", s.port(), s.cert()), f("127.0.0.1", s.port(), s.cert());
    Reply started = a.call("S", creds({{"p_action", "txnstart"}, {"p_id", "S"}, {"action", "sale"}}));
    EXPECT_EQ(started.get("verbiage"), "Transaction started");
    struct Case {
        const char *name;
        Pairs extra;
        std::string errorcode, verbiage;
    } cases[] = {
        {"no amount", {}, "INVALID_PARAM", "Missing amount"},
        {"amount not a number", {{"amount", "abc"}}, "INVALID_PARAM",
         "Invalid parameter: amount is not a monetary format"},
        {"negative amount", {{"amount", "-5"}}, "INVALID_PARAM", "Invalid parameter: amount is not a monetary format"},
        {"amount beyond 64 bits of cents", {{"amount", "99999999999999999999"}}, "INVALID_PARAM",
         "Invalid parameter: amount cannot be more than 9999999999.99"},
        {"amount 0", {{"amount", "0.00"}}, "INVALID_PARAM", "Invalid parameter: amount cannot be 0.00"},
        {"unknown flag", {{"amount", "5"}, {"p_flags", "notip|bogus"}}, "INVALID_PARAM",
         "Invalid parameter: unrecognized flag: bogus"},
        {"food amount over amount", {{"amount", "5"}, {"p_foodamount", "6"}}, "INVALID_PARAM",
         "Invalid parameter: food amount ($6.00) cannot be greater than amount ($5.00)"},
        {"other action", {{"amount", "5"}, {"action", "return"}}, "INVALID_PARAM",
         "Start and Finish action cannot be different"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Pairs req = creds({{"p_action", "txnfinish"}, {"p_id", "S"}});
        req.insert(req.end(), k.extra.begin(), k.extra.end());
        Reply r = f.call("F", req);
        EXPECT_EQ(r.get("p_errorcode"), k.errorcode);
        EXPECT_EQ(r.get("verbiage"), k.verbiage);
        EXPECT_EQ(f.call("s", creds({{"p_action", "status"}, {"p_id", "S"}})).get("p_errorcode"), "SUCCESS");
    }
    Reply done = f.call("F", creds({{"p_action", "txnfinish"}, {"p_id", "S"}, {"amount", "10"}}));
    EXPECT_EQ(done.id, "F");
    EXPECT_EQ(done.get("verbiage"), "Held request done");
    EXPECT_EQ(done.get("amount"), "10.00");
    EXPECT_EQ(s.stop(), 0);
}

TEST(PravineShutdown, SignalShutsDownOnceIdleAndRefusesNewWork)
{
    Server s;
    s.set_ini(kIni);
    ASSERT_TRUE(s.start({}, true)) << s.log();
    Client a("127.0.0.1", s.port(), s.cert()), b("127.0.0.1", s.port(), s.cert());
    a.send("A", creds({{"p_action", "deviceinfo"}, {"p_id", "A"}}));
    ASSERT_TRUE(wait_status(b, "A", "SUCCESS"));
    ::kill(s.proc().pid(), SIGTERM);
    Reply r;
    for (int i = 0; i < 200 && r.get("verbiage") != "Pravine is shutting down"; i++) {
        r = b.call("n", creds({{"p_action", "deviceinfo"}, {"p_test_hold", "0"}}));
        K_time_sleep_ms(10);
    }
    EXPECT_EQ(r.get("p_errorcode"), "INVALID_USE");
    EXPECT_EQ(r.get("verbiage"), "Pravine is shutting down");
    EXPECT_EQ(b.call("p", {{"p_action", "ping"}}).get("verbiage"), "PONG");
    EXPECT_TRUE(s.proc().running());
    EXPECT_EQ(b.call("c", creds({{"p_action", "cancel"}, {"p_id", "A"}})).get("verbiage"), "Canceling transaction");
    EXPECT_EQ(s.wait_exit(), 0);
    EXPECT_NE(s.log().find("DEINIT: Pravine is shutting down ..."), std::string::npos);
}

TEST(PravineShutdown, ShutdownActionAnswersAndExits0)
{
    Server s;
    s.set_ini(kIni);
    ASSERT_TRUE(s.start({}, true)) << s.log();
    Client c("127.0.0.1", s.port(), s.cert());
    Reply bad = c.call("1", {{"p_action", "shutdown"}, {"username", "acme:clerk"}, {"password", "bad"}});
    EXPECT_EQ(bad.get("p_errorcode"), "KALVEX_ERROR");
    Reply r = c.call("2", creds({{"p_action", "shutdown"}}));
    EXPECT_EQ(r.get("verbiage"), "Shutdown");
    EXPECT_EQ(r.get("p_errorcode"), "SUCCESS");
    EXPECT_EQ(r.get("code"), "AUTH") << "after a refused check on the same connection";
    EXPECT_EQ(s.wait_exit(), 0);
    EXPECT_EQ(count_processes(s.ini_path()), 0);
}

TEST(PravineCrash, FatalSignalWritesAReport)
{
    Server s;
    s.set_ini(kIni);
    ASSERT_TRUE(s.start()) << s.log();
    ::kill(s.proc().pid(), SIGSEGV);
    EXPECT_EQ(s.wait_exit(), 128 + SIGSEGV);
    const std::string dir = s.dir().sub("cfg/Pravine/ct");
    int reports = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        // Named after the program that crashed (the test build of pravine here).
        const std::string program = std::filesystem::path(PRAVINE_BIN).filename().string();
        EXPECT_TRUE(matches(name, program + "_linux-x64-8.4.1.51439_########_######.dmp")) << name;
        const std::string text = read_file(e.path().string());
        EXPECT_NE(text.find("signal 11 (SEGV)"), std::string::npos) << text;
        EXPECT_NE(text.find(kVersion), std::string::npos);
        EXPECT_NE(text.find("backtrace:"), std::string::npos);
        reports++;
    }
    EXPECT_EQ(reports, 1);
}

TEST(PravineLimits, HalfReceivedRequestTimesOut)
{
    Server s;
    s.set_ini(kIni);
    ASSERT_TRUE(s.start({}, true, true, {"PRAVINE_TEST_REQUEST_TIMEOUT_MS=300"})) << s.log();
    Client c("127.0.0.1", s.port(), s.cert());
    ASSERT_TRUE(c.wait_connected());
    c.send_bytes(STX + "1" + FS + "p_action=pi");
    EXPECT_TRUE(c.wait_closed(10));
    // The log's own thread may write the line a moment after the close:
    // read it once the server has stopped.
    EXPECT_EQ(s.stop(), 0);
    EXPECT_NE(s.log().find("Request not completed in time"), std::string::npos);
}

// At the cap the connection idle longest is closed to make room for a new
// one; a new client is turned away ("busy") only when every connection has
// a request in progress.
TEST(PravineLimits, AtTheCapTheLongestIdleConnectionMakesRoom)
{
    Server s;
    s.set_ini(std::string(kIni) + "[pravine]\nmaxconnections=2\n");
    ASSERT_TRUE(s.start({}, true)) << s.log();
    Client a("127.0.0.1", s.port(), s.cert()), b("127.0.0.1", s.port(), s.cert());
    EXPECT_EQ(a.call("1", {{"p_action", "ping"}}).get("verbiage"), "PONG");
    EXPECT_EQ(b.call("1", {{"p_action", "ping"}}).get("verbiage"), "PONG");
    // a has been idle longer than b: it goes, and the new client is served.
    Client c("127.0.0.1", s.port(), s.cert());
    EXPECT_EQ(c.call("2", {{"p_action", "ping"}}).get("verbiage"), "PONG");
    EXPECT_TRUE(a.wait_closed());
    EXPECT_FALSE(b.closed());
    EXPECT_EQ(b.call("3", {{"p_action", "ping"}}).get("verbiage"), "PONG");
    // Both places hold a request in progress: nobody is idle, the next
    // client is answered "busy" and closed, and the held requests go on.
    // (Each one's request is known to be held, through the other, before
    // the next client comes.)
    b.send("B", creds({{"p_action", "deviceinfo"}, {"p_id", "B"}}));
    ASSERT_TRUE(wait_status(c, "B", "SUCCESS"));
    c.send("C", creds({{"p_action", "deviceinfo"}, {"p_id", "C"}}));
    ASSERT_TRUE(wait_status(b, "C", "SUCCESS"));
    Client d("127.0.0.1", s.port(), s.cert());
    Reply busy = d.call("4", {{"p_action", "ping"}});
    EXPECT_EQ(busy.get("p_errorcode"), "INVALID_USE");
    EXPECT_EQ(busy.get("verbiage"), "Server busy, try again later");
    EXPECT_TRUE(d.wait_closed());
    EXPECT_FALSE(b.closed());
    EXPECT_FALSE(c.closed());
    // A connection that goes away (reset: a peer that only ends its sending
    // still waits for its answer) frees its place.
    b.reset();
    for (int i = 0; i < 100; i++) {
        Client e("127.0.0.1", s.port(), s.cert());
        if (e.call("5", creds({{"p_action", "status"}, {"p_id", "C"}})).get("verbiage") == "Holding for test") {
            EXPECT_EQ(e.call("6", creds({{"p_action", "cancel"}, {"p_id", "C"}})).get("verbiage"),
                      "Canceling transaction");
            break;
        }
        ASSERT_LT(i, 99);
        K_time_sleep_ms(20);
    }
    std::optional<Reply> done = c.next();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->get("p_errorcode"), "CANCELED");
    EXPECT_EQ(s.stop(), 0);
}

// A connection without a request is closed after pravine/idletimeout
// seconds (counted from its accept or its last answer); one whose request
// is being answered, or whose request is still arriving, is not. (3 s, so
// that a handshake on a loaded machine is not taken for idleness.)
TEST(PravineLimits, IdleConnectionsAreClosed)
{
    Server s;
    s.set_ini(std::string(kIni) + "[pravine]\nidletimeout=3\n");
    ASSERT_TRUE(s.start({}, true)) << s.log();
    // Connected, never a request.
    uint64_t t0 = K_time_monotonic_ms();
    Client a("127.0.0.1", s.port(), s.cert());
    ASSERT_TRUE(a.wait_connected());
    EXPECT_TRUE(a.wait_closed(30));
    EXPECT_GE(K_time_monotonic_ms() - t0, 3000u);
    // Idle after its answer (which left the server after the request was
    // sent).
    Client b("127.0.0.1", s.port(), s.cert());
    ASSERT_TRUE(b.wait_connected());
    t0 = K_time_monotonic_ms();
    EXPECT_EQ(b.call("1", {{"p_action", "ping"}}).get("verbiage"), "PONG");
    EXPECT_TRUE(b.wait_closed(30));
    EXPECT_GE(K_time_monotonic_ms() - t0, 3000u);
    // A held request keeps its connection past the idle time; once it is
    // answered, the connection is idle. A connection made after theirs
    // arrived and left idle marks the time: when it is closed, theirs have
    // been idle longer.
    Client h("127.0.0.1", s.port(), s.cert()), half("127.0.0.1", s.port(), s.cert());
    h.send("H", creds({{"p_action", "deviceinfo"}, {"p_id", "H"}}));
    half.send_bytes(STX + "1" + FS + "p_action=pi");
    ASSERT_TRUE(h.wait_read_by_server());
    ASSERT_TRUE(half.wait_read_by_server());
    {
        Client mark("127.0.0.1", s.port(), s.cert());
        ASSERT_TRUE(mark.wait_connected());
        EXPECT_TRUE(mark.wait_closed(30));
    }
    h.poll();
    half.poll();
    EXPECT_FALSE(h.closed());
    EXPECT_FALSE(half.closed()) << "a request still arriving has the request time";
    Client c("127.0.0.1", s.port(), s.cert());
    ASSERT_TRUE(c.wait_connected());
    t0 = K_time_monotonic_ms();
    EXPECT_EQ(c.call("c", creds({{"p_action", "cancel"}, {"p_id", "H"}})).get("verbiage"), "Canceling transaction");
    std::optional<Reply> done = h.next();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->get("p_errorcode"), "CANCELED");
    EXPECT_TRUE(h.wait_closed(30));
    EXPECT_GE(K_time_monotonic_ms() - t0, 3000u);
    // The rest of the half request comes: it is answered.
    half.send_bytes("ng\r\n" + ETX);
    std::optional<Reply> pong = half.next();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->get("verbiage"), "PONG");
    EXPECT_EQ(s.stop(), 0);
    EXPECT_NE(s.log().find("No request for 3 s; closing the connection"), std::string::npos) << s.log();
}

// Each connection holds up to 256 KiB of unfinished input as its own; what
// connections hold beyond that comes from the input budget they share. A
// connection that would pass the budget is answered busy and closed; one
// within its own 256 KiB is served whatever the others hold.
TEST(PravineLimits, UnfinishedInputIsBoundedAcrossConnections)
{
    Server s;
    s.set_ini(kIni);
    ASSERT_TRUE(s.start({}, true, true, {"PRAVINE_TEST_INPUT_BUDGET=100000"})) << s.log();
    Client a("127.0.0.1", s.port(), s.cert()), b("127.0.0.1", s.port(), s.cert()),
        c("127.0.0.1", s.port(), s.cert());
    const std::string part = STX + "1" + FS + "p_action=ping\r\nfill=" + std::string((256 << 10) + 60000, 'x');
    a.send_bytes(part);
    ASSERT_TRUE(a.wait_read_by_server());
    b.send_bytes(part);
    std::optional<Reply> rb = b.next();
    ASSERT_TRUE(rb);
    EXPECT_EQ(rb->get("verbiage"), "Server busy, try again later");
    EXPECT_TRUE(b.wait_closed());
    // The budget is as full as a leaves it: a connection within its own
    // bound still gets its request in.
    const std::string own = STX + "2" + FS + "p_action=ping\r\nfill=" + std::string(200000, 'y');
    c.send_bytes(own);
    ASSERT_TRUE(c.wait_read_by_server());
    c.send_bytes("\r\n" + ETX);
    std::optional<Reply> rc = c.next();
    ASSERT_TRUE(rc);
    EXPECT_EQ(rc->get("verbiage"), "PONG");
    a.send_bytes("\r\n" + ETX);
    std::optional<Reply> ra = a.next();
    ASSERT_TRUE(ra);
    EXPECT_EQ(ra->get("verbiage"), "PONG");
    EXPECT_EQ(s.stop(), 0);
}

// Gives the client's loop turns until pravine's log holds text; the log
// (a line per stray byte) is read every few turns only.
bool pump_until_logged(Client &c, const Server &s, const std::string &text)
{
    int turns = 0;
    return poll_until(180000, [&] {
        c.pump();
        return ++turns % 20 == 0 && s.log().find(text) != std::string::npos;
    });
}

// Every stray byte draws its "Missing STX" answer; a peer that sends many
// and reads none has them wait in the sockets and a bounded queue, not in
// pravine's memory: reading its connection stops until it reads, the other
// connections are served meanwhile, and once it reads every answer is
// there, in order, and the connection goes on.
TEST(PravineLimits, APeerThatReadsNoAnswersIsNoLongerReadUntilItDoes)
{
    Server s;
    s.set_ini(kIni);
    // Under the address sanitizer freed memory waits in a quarantine of up
    // to 256 MiB before it is used again: kept small here, the resident
    // memory is what pravine holds.
    const char *asan = std::getenv("ASAN_OPTIONS");
    ASSERT_TRUE(s.start({}, false, true,
                        {std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":quarantine_size_mb=1"}))
        << s.log();
    Client other("127.0.0.1", s.port(), s.cert()), flood("127.0.0.1", s.port(), s.cert());
    ASSERT_EQ(other.call("1", {{"p_action", "ping"}}).get("verbiage"), "PONG");
    const size_t before = rss_kib(s.proc().pid());
    ASSERT_GT(before, 0u);
    ASSERT_TRUE(flood.wait_connected());
    flood.reading(false);
    // About 60 bytes of answer each: far more than the sockets hold.
    const size_t kStray = 200000;
    flood.push(std::string(kStray, 'x'));
    ASSERT_TRUE(pump_until_logged(flood, s, "reading stops until they are taken")) << flood.unsent();
    // What waits for the peer is bounded: a few MiB, not a record per
    // answer (a few KiB each, over a GiB for these).
    const size_t held = rss_kib(s.proc().pid());
    EXPECT_LT(held, before + 48 * 1024) << before << " KiB before, " << held << " KiB held";
    std::printf("pravine resident: %zu KiB before, %zu KiB with the answers held\n", before, held);
    EXPECT_EQ(other.call("2", {{"p_action", "ping"}}).get("verbiage"), "PONG");
    EXPECT_EQ(flood.replies_waiting(), 0u);
    flood.reading(true);
    size_t answered = 0, wrong = 0;
    while (answered < kStray) {
        std::optional<Reply> r = flood.next(60);
        if (!r)
            break;
        answered++;
        if (r->get("verbiage") != "Missing STX" || r->get("p_errorcode") != "INVALID_USE" || r->get("code") != "DENY")
            wrong++;
    }
    EXPECT_EQ(answered, kStray);
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(flood.call("after", {{"p_action", "ping"}}).get("verbiage"), "PONG");
    EXPECT_EQ(s.stop(), 0);
}

// Past its budget of answers unread, a connection is closed with a line in
// the log, and only that one.
TEST(PravineLimits, APeerPastTheOutputBudgetIsClosed)
{
    Server s;
    s.set_ini(kIni);
    // Reading is held only far beyond the budget, so that the budget is
    // what the answers meet.
    ASSERT_TRUE(s.start({}, true, true, {"PRAVINE_TEST_OUTPUT_HOLD=67108864", "PRAVINE_TEST_OUTPUT_BUDGET=1048576"}))
        << s.log();
    Client other("127.0.0.1", s.port(), s.cert()), flood("127.0.0.1", s.port(), s.cert());
    ASSERT_TRUE(flood.wait_connected());
    flood.reading(false);
    flood.push(std::string(300000, 'x'));
    ASSERT_TRUE(pump_until_logged(flood, s, "Output budget of 1048576 bytes exhausted")) << flood.unsent();
    ASSERT_TRUE(s.wait_log("Client disconnect"));
    EXPECT_EQ(s.log().find("reading stops until they are taken"), std::string::npos);
    EXPECT_EQ(other.call("1", {{"p_action", "ping"}}).get("verbiage"), "PONG");
    flood.reading(true);
    EXPECT_TRUE(flood.wait_closed(60));
    EXPECT_EQ(s.stop(), 0);
}

// Far more requests in one write than a connection has answered at once:
// reading stops at the limit and goes on as answers leave, until every one
// is answered, in order. On the first connection of a fresh server the
// connection and its first requests carry the same numbers; the work queued
// to read on must still be told apart from the requests' own.
class PravinePipelined : public ::testing::TestWithParam<const char *> {};

TEST_P(PravinePipelined, AThousandRequestsInOneWriteOnAFreshServerAreAllAnsweredInOrder)
{
    const bool xml = std::string(GetParam()) == "xml";
    Server s;
    s.set_ini(kIni);
    ASSERT_TRUE(s.start()) << s.log();
    Client c("127.0.0.1", s.port(), s.cert());
    ASSERT_TRUE(c.wait_connected());
    const int kRequests = 1000;
    std::string all;
    for (int i = 1; i <= kRequests; i++) {
        const std::string id = std::to_string(i);
        if (!xml) {
            all += frame(id, "p_action=ping\r\n");
            continue;
        }
        const std::string body =
            "<KalvexTrans><Trans identifier=\"" + id + "\"><p_action>ping</p_action></Trans></KalvexTrans>";
        all += "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    c.send_bytes(all);
    std::vector<std::string> ids;
    if (xml) {
        const std::string marker = "<Resp identifier=\"";
        const std::string in = c.wait_unframed(
            120, [&](const std::string &got) { return count_of(got, "</KalvexResp>") >= kRequests; });
        for (size_t at = in.find(marker); at != std::string::npos; at = in.find(marker, at + 1)) {
            const size_t from = at + marker.size();
            ids.push_back(in.substr(from, in.find('"', from) - from));
        }
        EXPECT_EQ(count_of(in, "HTTP/1.0 200 OK\r\n"), kRequests);
        EXPECT_EQ(count_of(in, "<verbiage>PONG</verbiage>"), kRequests);
    } else {
        while (ids.size() < static_cast<size_t>(kRequests)) {
            std::optional<Reply> r = c.next(60);
            if (!r)
                break;
            EXPECT_EQ(r->get("verbiage"), "PONG") << r->body;
            ids.push_back(r->id);
        }
    }
    ASSERT_EQ(ids.size(), static_cast<size_t>(kRequests)) << s.log().substr(0, 4000);
    for (int i = 1; i <= kRequests; i++)
        ASSERT_EQ(ids[static_cast<size_t>(i - 1)], std::to_string(i));
    EXPECT_EQ(s.log().find("Answers not taken in time"), std::string::npos);
    EXPECT_EQ(s.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Framings, PravinePipelined, ::testing::Values("stx", "xml"),
                         [](const auto &info) { return std::string(info.param); });

// Every request that cannot be parsed is a warning, and a peer sending stray
// bytes draws one per byte: past the first few the log tells how many more
// came on the connection, at most once a second and once more as it ends.
// Two MiB of them grow the log by little; each is still answered.
TEST(PravineLimits, StrayBytesDoNotFloodTheLog)
{
    Server s;
    s.set_ini(kIni);
    ASSERT_TRUE(s.start()) << s.log();
    Client c("127.0.0.1", s.port(), s.cert());
    ASSERT_TRUE(c.wait_connected());
    c.discard_answers();
    const size_t before = s.log().size();
    const uint64_t t0 = K_time_monotonic_ms();
    const size_t kStray = (size_t)2 << 20;
    c.push(std::string(kStray, 'x'));
    ASSERT_TRUE(c.wait_discarded(kStray, 600)) << c.discarded();
    c.close();
    const std::string warning = "WARN   [CONN] Failed to parse TRANSACTION request data";
    // The counts of the collapsed lines, once the connection's last one is
    // written: every stray byte is told of.
    const auto told = [&](size_t *lines, size_t *counted) {
        std::istringstream in(s.log().substr(before));
        *lines = 0;
        *counted = 0;
        for (std::string line; std::getline(in, line);) {
            const size_t at = line.find(warning);
            if (at == std::string::npos)
                continue;
            const std::string rest = line.substr(at + warning.size());
            if (rest.empty()) {
                (*counted)++;
                continue;
            }
            (*lines)++;
            EXPECT_EQ(rest.substr(rest.find(" more")), " more on this connection)") << line;
            *counted += std::stoul(rest.substr(2));
        }
    };
    size_t lines = 0, counted = 0;
    EXPECT_TRUE(poll_until(60000, [&] {
        told(&lines, &counted);
        return counted >= kStray;
    })) << counted;
    const uint64_t seconds = (K_time_monotonic_ms() - t0) / 1000;
    EXPECT_EQ(counted, kStray);
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, seconds + 2) << "at most one a second, and one as the connection ends";
    EXPECT_LT(s.log().size() - before, (size_t)4 << 20);
    EXPECT_EQ(s.stop(), 0);
}

// A connection with a request in flight whose peer sends stray bytes: the
// answers to them are records beside that request, so its reading stops
// (64 requests being answered) and goes on again once for every 64 bytes.
// The log tells of the first few stops and then how many more came, at most
// once a second and once more as the connection ends.
TEST(PravineLimits, ReadingThatStopsAndGoesOnDoesNotFloodTheLog)
{
    Server s;
    s.set_ini(kIni);
    ASSERT_TRUE(s.start({}, true)) << s.log();
    Client c("127.0.0.1", s.port(), s.cert());
    c.send("A", creds({{"p_action", "deviceinfo"}, {"p_id", "A"}}));
    ASSERT_TRUE(s.wait_log("TRANSACTION parsed")) << s.log();
    c.discard_answers();
    const uint64_t t0 = K_time_monotonic_ms();
    const size_t kStray = (size_t)256 << 10;
    c.push(std::string(kStray, 'x'));
    ASSERT_TRUE(c.wait_discarded(kStray, 600)) << c.discarded();
    c.reset(); // its request in flight would keep a connection that only ended its sending
    ASSERT_TRUE(s.wait_log("Client disconnect")) << s.log().substr(0, 3000);
    const std::string collapsed = "Reading stopped until answers were taken (";
    const auto told = [&](size_t *full, size_t *lines, size_t *counted) {
        std::istringstream in(s.log());
        *full = *lines = *counted = 0;
        for (std::string line; std::getline(in, line);) {
            if (line.find("reading stops until they are taken") != std::string::npos) {
                (*full)++;
                continue;
            }
            const size_t at = line.find(collapsed);
            if (at == std::string::npos)
                continue;
            (*lines)++;
            EXPECT_NE(line.find(" more on this connection)"), std::string::npos) << line;
            *counted += std::stoul(line.substr(at + collapsed.size()));
        }
    };
    // The last count is written as the connection ends.
    size_t full = 0, lines = 0, counted = 0;
    EXPECT_TRUE(poll_until(60000, [&] {
        told(&full, &lines, &counted);
        return counted + full >= kStray / 64;
    })) << full << " + " << counted;
    const uint64_t seconds = (K_time_monotonic_ms() - t0) / 1000;
    EXPECT_EQ(full, 5u);
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, seconds + 2) << "at most one a second, and one as the connection ends";
    EXPECT_EQ(s.stop(), 0);
}

TEST(PravineLimits, OversizeRequestIsAnsweredThenClosed)
{
    Server s;
    s.set_ini(kIni);
    ASSERT_TRUE(s.start()) << s.log();
    Client c("127.0.0.1", s.port(), s.cert());
    ASSERT_TRUE(c.wait_connected());
    c.send_bytes(STX + "big" + FS + "p_action=ping\r\nfill=" + std::string((16u << 20) + 1024, 'x'));
    std::optional<Reply> r = c.next(60);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get("p_errorcode"), "INVALID_USE");
    // The reader's own text for an over-size frame.
    EXPECT_NE(r->get("verbiage"), "<absent>");
    EXPECT_NE(r->get("verbiage"), "");
    EXPECT_TRUE(c.wait_closed(60));
    EXPECT_EQ(s.stop(), 0);
}

// Large requests of the shapes that cost a reader most, each on its own
// connection and all at once, with another connection pinging beside
// them: a request of more keys than any point of sale sends is refused
// INVALID_PARAM in its framing (found without reading every key), a ping
// with one large value is answered (a value of quotes costs one look at
// each of its bytes), the other connection is answered all the while, and
// each connection goes on after its answer. The time it takes is a
// benchmark's figure (bench/README.md); the wait here is only bounded.
TEST(PravineLimits, LargeRequestsAreAnsweredBesideOtherConnections)
{
    Server s;
    s.set_ini(kIni);
    ASSERT_TRUE(s.start()) << s.log();
    const size_t size = 4 << 20;
    const auto post = [](const std::string &doc) {
        return "POST / HTTP/1.1\r\nHost: pravine\r\nContent-Length: " + std::to_string(doc.size()) + "\r\n\r\n" + doc;
    };
    std::string keys = "p_action=ping\r\n", elements = "<KalvexTrans><Trans identifier=\"X\"><p_action>ping</p_action>";
    char item[64];
    for (unsigned i = 0; keys.size() < size; i++) {
        std::snprintf(item, sizeof item, "k%06x=1\r\n", i);
        keys += item;
        std::snprintf(item, sizeof item, "<k%06x>1</k%06x>", i, i);
        elements += item;
    }
    const std::string too_many = "Invalid parameter: more than 1000 keys in one request";
    const struct {
        const char *name;
        std::string wire;
        std::string id, errorcode, verbiage; // of the answer
    } cases[] = {
        {"stx, 4 MiB of distinct keys", frame("K", keys), "K", "INVALID_PARAM", too_many},
        {"xml, 4 MiB of elements", post(elements + "</Trans></KalvexTrans>"), "X", "INVALID_PARAM", too_many},
        {"stx ping, a 4 MiB value of quotes", frame("Q", "p_action=ping\r\nfill=x" + std::string(size, '"') + "\r\n"),
         "Q", "SUCCESS", "PONG"},
        {"xml ping, a 4 MiB element",
         post("<KalvexTrans><Trans identifier=\"V\"><p_action>ping</p_action><fill>" + std::string(size, 'v') +
              "</fill></Trans></KalvexTrans>"),
         "V", "SUCCESS", "PONG"},
    };
    std::vector<std::unique_ptr<Client>> peers;
    for (size_t i = 0; i < std::size(cases); i++) {
        peers.push_back(std::make_unique<Client>("127.0.0.1", s.port(), s.cert()));
        ASSERT_TRUE(peers.back()->wait_connected());
    }
    Client probe("127.0.0.1", s.port(), s.cert());
    ASSERT_TRUE(probe.wait_connected());
    for (size_t i = 0; i < peers.size(); i++)
        peers[i]->push(cases[i].wire);
    // An answer of either framing: an STX frame, or an XML document.
    const auto answered = [](Client &c) {
        return c.replies_waiting() > 0 || c.received().find("</KalvexResp>") != std::string::npos;
    };
    int pongs = 0;
    bool pinging = false;
    const bool done = poll_until(180000, [&] {
        bool all = true;
        for (auto &p : peers) {
            p->pump();
            all = all && answered(*p);
        }
        if (!pinging) {
            probe.send("p", {{"p_action", "ping"}});
            pinging = true;
        }
        probe.pump();
        if (probe.replies_waiting() > 0) {
            pongs += probe.next(0)->get("verbiage") == "PONG" ? 1 : 0;
            pinging = false;
        }
        return all && pongs >= 3;
    });
    EXPECT_TRUE(done) << pongs << " pings answered beside them";
    for (size_t i = 0; i < peers.size(); i++) {
        SCOPED_TRACE(cases[i].name);
        Client &p = *peers[i];
        const std::string &got = p.received();
        if (p.replies_waiting() > 0) {
            const Reply r = *p.next(0);
            EXPECT_EQ(r.id, cases[i].id);
            EXPECT_EQ(r.get("p_errorcode"), cases[i].errorcode);
            EXPECT_EQ(r.get("verbiage"), cases[i].verbiage);
        } else {
            for (const std::string &part :
                 {"identifier=\"" + cases[i].id + "\"", "<p_errorcode>" + cases[i].errorcode + "</p_errorcode>",
                  "<verbiage>" + cases[i].verbiage + "</verbiage>"})
                EXPECT_NE(got.find(part), std::string::npos) << part << " not in " << got.substr(0, 2000);
        }
        // The connection goes on.
        EXPECT_EQ(p.call("again", {{"p_action", "ping"}}).get("verbiage"), "PONG");
    }
    EXPECT_EQ(s.stop(), 0);
}

// Without any display the entry dialog cannot exist: start-up stops with the
// dialog's own message and exit code 2 instead of Qt aborting the process.
TEST(PravineDisplay, NoDisplayAtAllStopsStartUp)
{
    Server s;
    s.set_ini(kIni);
    EXPECT_FALSE(s.start({}, false, true, {"-DISPLAY", "-WAYLAND_DISPLAY", "-QT_QPA_PLATFORM"}));
    EXPECT_EQ(s.wait_exit(), 2) << s.log();
    EXPECT_NE(s.log().find("could not inialize GUI"), std::string::npos) << s.log();
}
