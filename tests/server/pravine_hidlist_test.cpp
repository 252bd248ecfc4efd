// pravine's HID device list with USB HID devices that kdsim plays, as
// another process, in the fake HID directory pravine was started with: the
// devices of known types are listed, the list follows unplugging and
// re-enumeration from one request to the next, and a directory others may
// write to is ignored with one warning.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "kstd/time.h"
#include "pravine_harness.h"

using namespace ptest;

namespace {

const char kIni[] = "[pravine]\nport={port}\n[kalvex]\nhost=127.0.0.1\nport=19443\n";
const char kHeader[] = "devicetype,manufacturer,model,product,serialnum\r\n";

// kdsim playing one HID device in dir (without a protocol: a list needs no
// answers), until stopped or destroyed.
class PlayedDevice {
public:
    PlayedDevice(const std::string &dir, const std::vector<std::string> &ids)
    {
        std::vector<std::string> argv = {KDSIM_BIN, "hid", "--dir", dir};
        argv.insert(argv.end(), ids.begin(), ids.end());
        argv.push_back("--quiet");
        started_ = proc_.start(argv, {}) &&
                   proc_.read_until(20000, [](const std::string &out) { return out.find('\n') != std::string::npos; });
    }
    bool started() const { return started_; }
    // The first line: "hid DIR/NAME".
    std::string line() const { return proc_.out().substr(0, proc_.out().find('\n')); }
    // Unplugs the device as kdsim does when told to stop.
    int stop()
    {
        ::kill(proc_.pid(), SIGTERM);
        return proc_.wait_exit(20000);
    }

private:
    Proc proc_;
    bool started_ = false;
};

std::string hidlist(Client &c)
{
    Reply r = c.call("h", {{"p_action", "hidlist"}});
    EXPECT_TRUE(r.raw);
    return r.body;
}

}  // namespace

TEST(PravineHidList, ListsWhatKdsimPlaysInTheFakeHidDirectory)
{
    TempDir dir;
    const std::string hid = dir.sub("hid");
    ASSERT_EQ(::mkdir(hid.c_str(), 0700), 0);
    PlayedDevice rba(hid, {"--vendor", "0b00", "--product", "0071", "--serial", "80012345", "--report-id", "2",
                           "--report-length", "32", "--product-string", "iPP320"});
    auto augusta = std::make_unique<PlayedDevice>(
        hid, std::vector<std::string>{"--vendor", "0acd", "--product", "3820", "--serial", "A1", "--product-string",
                                      "Augusta", "--manufacturer", "ID TECH"});
    PlayedDevice unknown(hid, {"--vendor", "1234", "--product", "5678", "--serial", "X1"});
    ASSERT_TRUE(rba.started() && augusta->started() && unknown.started());
    EXPECT_EQ(rba.line(), "hid " + hid + "/0b00-0071-80012345");

    Server s;
    s.set_ini(kIni);
    ASSERT_TRUE(s.start({}, false, true, {"KSTD_FAKEHID_DIR=" + hid})) << s.log();
    Client c("127.0.0.1", s.port(), s.cert());
    // The types' rows in their order; the device of unknown ids is not one.
    EXPECT_EQ(hidlist(c), std::string(kHeader) + "ingenico_rba,Ingenico,Ingenico RBA 14+,iPP320,80012345\r\n" +
                              "idtech_augusta,ID TECH,ID TECH Augusta,Augusta,A1\r\n");

    // Unplugged, then back as its bootloader: each request sees the
    // directory as it is now.
    EXPECT_EQ(augusta->stop(), 0);
    EXPECT_EQ(hidlist(c), std::string(kHeader) + "ingenico_rba,Ingenico,Ingenico RBA 14+,iPP320,80012345\r\n");
    augusta = std::make_unique<PlayedDevice>(
        hid, std::vector<std::string>{"--vendor", "0acd", "--product", "3920", "--serial", "Bootloader0001",
                                      "--product-string", "Augusta KB"});
    ASSERT_TRUE(augusta->started());
    EXPECT_EQ(hidlist(c), std::string(kHeader) + "ingenico_rba,Ingenico,Ingenico RBA 14+,iPP320,80012345\r\n" +
                              "idtech_augusta,ID TECH,ID TECH Augusta,Augusta KB,Bootloader0001\r\n");

    // Writable by others: ignored, with one warning however often it is asked.
    ASSERT_EQ(::chmod(hid.c_str(), 0703), 0);
    EXPECT_EQ(hidlist(c), kHeader);
    EXPECT_EQ(hidlist(c), kHeader);
    const std::string warning = "KSTD_FAKEHID_DIR names " + hid + ", which is writable by others";
    const std::string log = s.log();
    const size_t at = log.find(warning);
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(warning, at + 1), std::string::npos) << log;
    ASSERT_EQ(::chmod(hid.c_str(), 0700), 0);
    EXPECT_EQ(s.stop(), 0);
}
