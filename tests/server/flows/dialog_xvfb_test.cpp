// pravine itself on a real X server (run through run_under_xvfb.sh): a
// phone number asked for on the entry dialog is typed with real keys, as a
// person at the screen would, and comes back in the reply.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <string>

#include "pravine_harness.h"

using namespace ptest;

namespace {

const std::string kSecret = "Sh4red";

// Runs xdotool; its output, trailing newline removed. ok: exit code 0.
std::string xdotool(const std::string &args, bool *ok)
{
    int status = -1;
    std::string out = run_command("timeout 20 xdotool " + args, &status);
    *ok = status == 0;
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

} // namespace

TEST(PravineDialog, PhoneNumberTypedOnTheScreen)
{
    ASSERT_STREQ(std::getenv("QT_QPA_PLATFORM"), "xcb") << "run through run_under_xvfb.sh";
    Sim sim{KALVEX_SIM_BIN};
    ASSERT_TRUE(sim.start());
    Server pv;
    pv.set_ini("[pravine]\nport={port}\nsharedsecret=" + kSecret + "\n[kalvex]\nhost=localhost\nport=" +
               std::to_string(sim.port()) + "\nssl_cert_validate=full\nssl_cadir=" + sim.ca_dir() + "\n");
    // The real program, on the X server this test runs under.
    ASSERT_TRUE(pv.start({}, false, true, {"QT_QPA_PLATFORM=xcb"})) << pv.log();

    std::future<Reply> answer = std::async(std::launch::async, [&pv] {
        return kvx(KVX_BIN, pv.port(), pv.cert(),
                   {{"p_action", "reqinput"}, {"p_inputtype", "PhoneNum"}, {"username", "acme:clerk"},
                    {"password", "pw"}, {"p_sharedsecret", kSecret}});
    });
    bool ok = false;
    const std::string window = xdotool("search --sync --onlyvisible --name 'Enter Phone Number'", &ok);
    ASSERT_TRUE(ok) << "the dialog never showed its phone page\n" << pv.log();
    // The dialog keeps the keyboard focus itself; wait until it has it.
    for (int i = 0; i < 200 && xdotool("getwindowfocus", &ok) != window; i++)
        run_command("sleep 0.05");
    xdotool("type --delay 5 '(555) 123-4567'", &ok);
    ASSERT_TRUE(ok);
    xdotool("key Return", &ok);
    ASSERT_TRUE(ok);

    const Reply r = answer.get();
    EXPECT_EQ(r.get("p_errorcode"), "SUCCESS") << pv.log();
    EXPECT_EQ(r.get("p_input"), "5551234567");
    EXPECT_EQ(pv.stop(), 0);
}
