// The cases that make pravine listen on its default port 8123 (no usable
// INI file anywhere, and -p 0): one test, run alone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "pravine_harness.h"

using namespace ptest;

TEST(PravineDefaultPort, NoIniAndPortZeroAnswerTheIniErrorOn8123)
{
    // Every run of this test on the machine wants the same port (another
    // build's suite, two suites at once): one at a time. The others wait for
    // the lock, which the kernel lets go when its holder ends, however.
    const int lock = ::open("/tmp/pravine-test-port-8123.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(lock, 0);
    ASSERT_TRUE(poll_until(100000, [lock] { return ::flock(lock, LOCK_EX | LOCK_NB) == 0; }))
        << "another run held port 8123 for good";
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
