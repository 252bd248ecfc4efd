// kdsim's Spectrum Pro reader without the driver: the scenario reader's
// refusals and examples, and the answers to frames a test writes on the
// pty itself (passthrough switched, a PIN pad command refused without it).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "kdsim/idtech.h"
#include "kdsim/spectrum.h"

namespace {

using namespace std::chrono_literals;
namespace sp = kdsim::spectrum;

TEST(SpectrumSim, ScenarioRefusalsSayWhere)
{
    struct Case {
        const char *json;
        const char *err;
    } cases[] = {
        {R"({"pinpad": "blue"})", "pinpad"},
        {R"({"keys": ["F4"]})", "keys[0]"},
        {R"({"pair": "90"})", "pair: must be \"ack\" or a NAK status"},
        {R"({"input": "12a"})", "input: must be up to 16 digits"},
        {R"({"faults": [{"match": "8A46", "action": "explode"}]})", "faults[0].action"},
        {R"({"cards": [{"ksn": "XYZ"}]})", "cards[0].ksn"},
        {R"({"terminal_field": "00"})", "terminal_field: two bytes of hex"},
        {R"({"terminal_field": "0G00"})", "terminal_field"},
        {R"({"colour": 1})", "unknown key \"colour\""},
        {"not json", "not JSON"},
    };
    for (const Case &c : cases) {
        std::string err;
        EXPECT_FALSE(sp::parse_scenario(c.json, &err)) << c.json;
        EXPECT_NE(err.find(c.err), std::string::npos) << c.json << ": " << err;
    }
    std::string err;
    const auto sc = sp::parse_scenario(R"({"terminal_field": "ffff"})", &err);
    ASSERT_TRUE(sc) << err;
    EXPECT_EQ(sc->terminal_field, "FFFF");
    for (const char *name : {"spectrum-reader-only.json", "spectrum-paired-l100.json", "spectrum-faults.json"}) {
        std::string err;
        EXPECT_TRUE(sp::load_scenario(std::string(KDSIM_EXAMPLES) + "/" + name, &err)) << name << ": " << err;
    }
}

// The host's side of the pty: writes frames, reads one answer frame.
struct Host {
    int fd = -1;
    kdsim::Bytes got; // read and not yet handed out
    explicit Host(const std::string &path)
    {
        fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
        if (fd >= 0) {
            termios t{};
            tcgetattr(fd, &t);
            cfmakeraw(&t);
            tcsetattr(fd, TCSANOW, &t);
        }
    }
    ~Host()
    {
        if (fd >= 0)
            ::close(fd);
    }
    void send(const std::string &hex)
    {
        const kdsim::Bytes f = kdsim::idtech::frame(kdsim::hex(hex));
        ASSERT_EQ(::write(fd, f.data(), f.size()), static_cast<ssize_t>(f.size()));
    }
    // The data of the next whole frame (what came after it stays for the
    // next call).
    kdsim::Bytes answer()
    {
        for (;;) {
            if (got.size() >= 3) {
                const size_t n = got[1] | (got[2] << 8);
                if (got.size() >= n + 6) {
                    auto data = kdsim::idtech::unframe(kdsim::Bytes(got.begin(), got.begin() + static_cast<long>(n + 6)));
                    got.erase(got.begin(), got.begin() + static_cast<long>(n + 6));
                    return data ? *data : kdsim::Bytes{};
                }
            }
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0)
                return {};
            uint8_t buf[256];
            const ssize_t r = ::read(fd, buf, sizeof buf);
            if (r <= 0)
                return {};
            got.insert(got.end(), buf, buf + r);
        }
    }
};

TEST(SpectrumSim, PassthroughGatesThePinPadsCommands)
{
    auto sim = kdsim::Sim::pty();
    sp::Scenario sc;
    sc.pinpad = "paired";
    auto term = sp::Terminal::attach(*sim, sc);
    Host host(sim->path());
    ASSERT_GE(host.fd, 0);
    // Without passthrough the PIN pad is not reached.
    host.send("784601");
    EXPECT_EQ(host.answer(), (kdsim::Bytes{0x15, 0x73, 0x00}));
    EXPECT_TRUE(term->wait_event("pinpad command without passthrough", 5s));
    host.send("724620010001");
    EXPECT_EQ(host.answer(), (kdsim::Bytes{0x06, 0x27, 0x46, 0x20, 0x00, 0x00}));
    EXPECT_TRUE(term->passthrough());
    host.send("784601");
    const kdsim::Bytes fw = host.answer();
    ASSERT_FALSE(fw.empty());
    EXPECT_EQ(fw[0], 0x06);
    EXPECT_EQ(std::string(fw.begin() + 1, fw.end()), "L100 Firmware V1.00.005");
    host.send("8A462602414243");
    EXPECT_EQ(host.answer(), (kdsim::Bytes{0x06}));
    EXPECT_EQ(term->display()[2], "ABC");
    host.send("724620010000");
    host.answer();
    EXPECT_FALSE(term->passthrough());
    // The reader status: a paired PIN pad, connected.
    host.send("7646250000");
    const kdsim::Bytes st = host.answer();
    ASSERT_EQ(st.size(), 12u);
    EXPECT_EQ(st[7] & 0x3C, 0x3C);
    EXPECT_EQ(st[11] & 0x10, 0x10);
}

// A display line answered only once the host sends it again: a busy
// reader leaves that copy unanswered, a late one answers it after the
// host's next command, ahead of that one's own answer.
TEST(SpectrumSim, ALineAnsweredOnceItsCopyComes)
{
    const kdsim::Bytes ack{0x06}, off{0x06, 0x27, 0x46, 0x20, 0x00, 0x00};
    for (const std::string action : {"busy", "late"}) {
        SCOPED_TRACE(action);
        auto sim = kdsim::Sim::pty();
        sp::Scenario sc;
        sc.pinpad = "paired";
        sp::Scenario::Fault f;
        f.match = "8A4626";
        f.action = action;
        sc.faults = {f};
        auto term = sp::Terminal::attach(*sim, sc);
        Host host(sim->path());
        ASSERT_GE(host.fd, 0);
        host.send("724620010001");
        host.answer();
        host.send("8A462600414243");
        ASSERT_TRUE(term->wait_event("fault " + action, 5s));
        host.send("8A462600414243");
        EXPECT_EQ(host.answer(), ack) << "the first's answer";
        host.send("724620010000");
        if (action == "late") {
            EXPECT_EQ(host.answer(), ack) << "the copy's answer";
        }
        EXPECT_EQ(host.answer(), off);
        EXPECT_EQ(term->display()[0], "ABC");
        if (action == "busy") {
            EXPECT_TRUE(term->wait_event("copy ignored", 5s));
        }
    }
}

// A swiped card shows at the second poll of a wait for it and goes out with
// the first card data request; one the host never took out (a session that
// only polled, as a close does) comes out with the session, and the next
// session starts without it.
TEST(SpectrumSim, ACardTheHostNeverTookComesOutWithTheSession)
{
    auto sim = kdsim::Sim::pty();
    sp::Scenario sc;
    sc.cards.push_back({"%B476173******0010^CARDHOLDER/VISA^2812?", ";476173******0010=2812?", "FFFF9876543210E00010",
                        "", "CardShield"});
    auto term = sp::Terminal::attach(*sim, sc);
    Host host(sim->path());
    ASSERT_GE(host.fd, 0);
    // The status's fifth byte, bit 4: a card seated.
    auto seated = [&] {
        host.send("7646250000");
        const kdsim::Bytes st = host.answer();
        EXPECT_EQ(st.size(), 12u);
        return st.size() == 12 && (st[10] & 0x10) != 0;
    };
    const std::string start = "7646210E00080000010203040506070200FFFF", end = "7646210E000800000102030405060702000000";
    for (int session = 1; session <= 3; ++session) {
        SCOPED_TRACE(session);
        host.send(start);
        host.answer();
        EXPECT_FALSE(seated()) << "the open's poll";
        EXPECT_FALSE(seated()) << "the close's poll";
        host.send(end);
        host.answer();
    }
    host.send(start);
    host.answer();
    EXPECT_FALSE(seated()) << "the open's poll";
    EXPECT_FALSE(seated());
    EXPECT_TRUE(seated()) << "the card wait's second poll";
    host.send("7646300000");
    EXPECT_EQ(host.answer(), (kdsim::Bytes{0x06}));
    EXPECT_FALSE(seated());
    host.send("7646300000");
    EXPECT_GT(host.answer().size(), 20u) << "no card data";
    EXPECT_TRUE(term->wait_event("card read", 5s));
}

} // namespace
