// The cases that make pravine listen on its default port 8123 (no usable
// INI file anywhere, and -p 0): one test, run alone. Another program on
// that port (scripts/run.sh's pravine, run beside the tests) makes it skip.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include "pravine_harness.h"

using namespace ptest;

namespace {

// Whether a server could listen on 127.0.0.1:port now (as pravine binds:
// a connection of an earlier run waiting out its close does not count).
bool ipv4_loopback_free(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
    return ok;
}

} // namespace

TEST(PravineDefaultPort, NoIniAndPortZeroAnswerTheIniErrorOn8123)
{
    // Every run of this test on the machine wants the same port (another
    // build's suite, two suites at once): one at a time. The others wait for
    // the lock, which the kernel lets go when its holder ends, however.
    const int lock = ::open("/tmp/pravine-test-port-8123.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(lock, 0);
    ASSERT_TRUE(poll_until(60000, [lock] { return ::flock(lock, LOCK_EX | LOCK_NB) == 0; }))
        << "another run held port 8123 for good";
    // A program that is no test (scripts/run.sh's pravine on its default
    // port) may hold the port for as long as it runs: after a while the test
    // skips rather than fail on a machine where the two are used side by
    // side.
    if (!poll_until(30000, [] { return ipv4_loopback_free(8123); })) {
        ::close(lock);
        GTEST_SKIP() << "port 8123 on 127.0.0.1 is taken by another program (scripts/run.sh's pravine listens "
                        "there by default; `ss -ltnp 'sport = :8123'` names it): this test needs pravine's default "
                        "port, where pravine listens when it finds no usable INI file or is given -p 0; stop that "
                        "program to run it";
    }
    struct Case {
        const char *name;
        bool ini;
        std::vector<std::string> args;
        std::string errorcode, verbiage;
    } cases[] = {
        {"no INI anywhere", false, {"-p", "9999"}, "INI_CANNOT_FIND",
         std::string("INI FILE: does not exist, '") + PRAVINE_BIN_DIR + "/pravine.ini'. Correct and restart Pravine."},
        {"-p 0", true, {"-p", "0"}, "INI_INVALID_PARAM", "Pravine port (0) is invalid"},
        {"-p 70000", true, {"-p", "70000"}, "INI_INVALID_PARAM", "Pravine port (70000) is invalid"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Server s;
        s.set_port(8123);
        if (c.ini)
            s.set_ini("[pravine]\nport=1234\n[kalvex]\nhost=h\nport=1\n");
        ASSERT_TRUE(s.start(c.args, false, false)) << s.log();
        Client cl("127.0.0.1", 8123, s.cert());
        Reply r = cl.call("1", {{"p_action", "hidlist"}});
        EXPECT_EQ(r.get("p_errorcode"), c.errorcode);
        EXPECT_EQ(r.get("code"), "DENY");
        EXPECT_EQ(r.get("verbiage"), c.verbiage);
        EXPECT_EQ(cl.call("2", {{"p_action", "shutdown"}}).get("verbiage"), "Shutdown");
        EXPECT_EQ(s.wait_exit(), 0);
    }
    ::close(lock);
}
