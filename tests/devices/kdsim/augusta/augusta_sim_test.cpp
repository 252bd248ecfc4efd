// kdsim's Augusta reader on its own, answering hand-made commands over a
// fake USB HID device: each answer as the reader's protocol has it, byte by
// byte; an EMV transaction left open until it is cancelled; the terminal
// data with its load identifier; the bootloader's identity, status and the
// way back with the new firmware.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "kdsim/augusta.h"
#include "io/hid_fake.h"
#include "kdsim_test_util.h"

using namespace kdsim;
using namespace kdsim_test;
namespace it = kdsim::idtech;

namespace {

struct FakeOnly {
    FakeOnly() { K_io_hid_fake_only(1); }
    ~FakeOnly() { K_io_hid_fake_only(0); }
};

// The host's side: opens the reader by serial number, sends one command
// (a frame in one report) and takes the frames of the answers.
struct Host {
    Loop l;
    Conn c;

    bool open(const std::string &serial)
    {
        K_io_t *io = nullptr;
        const uint16_t product = it::kAugustaProduct;
        if (K_io_hid_create_one(&io, it::kVendor, &product, 1, serial.c_str()) != K_OK)
            return false;
        c.attach(l, io);
        return true;
    }
    // Sends one command (a frame in one report).
    void send(const std::string &cmd_hex)
    {
        const Bytes f = it::frame(hex(cmd_hex));
        Bytes r(65, 0);
        r[1] = static_cast<uint8_t>(f.size());
        std::copy(f.begin(), f.end(), r.begin() + 2);
        c.write(r);
    }
    // The data of the next n frames the reader sends after cmd.
    std::vector<Bytes> ask(const std::string &cmd_hex, size_t n = 1)
    {
        c.got.clear();
        send(cmd_hex);
        std::vector<Bytes> out;
        l.run_until([&] {
            out = frames();
            return out.size() >= n;
        });
        return out;
    }
    // The frames in what came: each 65-byte report adds its counted bytes.
    std::vector<Bytes> frames() const
    {
        Bytes stream;
        for (size_t at = 0; at + 65 <= c.got.size(); at += 65)
            stream.insert(stream.end(), c.got.begin() + static_cast<long>(at) + 2,
                          c.got.begin() + static_cast<long>(at) + 2 + (c.got[at + 1] & 0x3F));
        std::vector<Bytes> out;
        size_t at = 0;
        while (at + 6 <= stream.size()) {
            const size_t len = stream[at + 1] | (stream[at + 2] << 8);
            if (at + len + 6 > stream.size())
                break;
            const std::optional<Bytes> data =
                it::unframe(Bytes(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + len + 6)));
            if (!data)
                break;
            out.push_back(*data);
            at += len + 6;
        }
        return out;
    }
};

std::shared_ptr<augusta::Reader> attach(Sim &sim, augusta::Scenario sc)
{
    augusta::Options o;
    o.identity = it::hid_options(it::kAugustaProduct, "A1");
    return augusta::Reader::attach(sim, std::move(sc), o);
}

TEST(kdsimAugusta, AnswersAndTheOpenTransaction)
{
    FakeOnly only;
    auto sim = Sim::hid(it::hid_options(it::kAugustaProduct, "A1"));
    augusta::Scenario sc;
    sc.orphaned_emv = true;
    sc.serial = "SER0000001";
    auto reader = attach(*sim, sc);
    Host h;
    ASSERT_TRUE(h.open("A1"));
    ASSERT_TRUE(sim->wait_connected(wait_time));
    struct row {
        const char *cmd;
        const char *answer;
    } rows[] = {
        {"784602", "15 6A 01"},  // refused while the transaction is open
        {"724606", "06"},
        {"784602", "06 53 45 52 30 30 30 30 30 30 31"},
        {"784620", "06 49 44 54 20 41 75 67 75 73 74 61"},
        // terminal data: ACK, the count 2, 9F1A 0840, 9F4E "LOAD01"
        {"72460201", "06 02 00 9F 1A 02 08 40 9F 4E 06 4C 4F 41 44 30 31"},
        {"724624", "06 01"},     // no card seated
        {"785301500806160305070809 00", "06"},
        {"72460404", "06"},
        {"72460404", "15 F2 04"}, // no keys left to clear
        {"7346510130", "15 90 4B"}, // a poll without arming
    };
    for (const row &r : rows) {
        const std::vector<Bytes> got = h.ask(r.cmd);
        ASSERT_FALSE(got.empty()) << r.cmd;
        EXPECT_EQ(got[0], hex(r.answer)) << r.cmd;
    }
    EXPECT_TRUE(reader->wait_event("clock 16030507080900", wait_time));
    EXPECT_EQ(reader->received().front(), "784602");
}

// The MSR LED commands exactly as the reader knows them; the EMV
// configuration it holds through a load, refusals from the n-th match on,
// commands it does not answer; the scenario file's keys for them.
TEST(kdsimAugusta, MsrLedConfigurationAndRefusals)
{
    FakeOnly only;
    auto sim = Sim::hid(it::hid_options(it::kAugustaProduct, "A1"));
    augusta::Scenario sc;
    sc.refuse_commands = {"72460103"};
    sc.refuse_from = 2;
    sc.refuse_status = 0xF203;
    sc.ignore_commands = {"784620"};
    sc.busy_commands = {"7346500130"};
    auto reader = attach(*sim, sc);
    Host h;
    ASSERT_TRUE(h.open("A1"));
    ASSERT_TRUE(sim->wait_connected(wait_time));
    struct row {
        const char *cmd;
        const char *answer;
    } rows[] = {
        {"78530111080101000000000000", "06"},
        {"78530111080201000000000000", "15 6B 00"},  // not a command of the reader
        {"72460202", "06"},
        {"72460202", "15 F2 01"},                    // nothing left to clear
        {"72460201", "15 F2 01"},
        {"72460404", "06"},
        {"72460403 A000000003 92 0101", "06"},
        {"7253012801 34", "06"},
        {"72460203 0100 9F1A020840", "06"},
        {"72460201", "06 01 00 9F 1A 02 08 40"},      // terminal data without a load identifier
        {"72460104", "06"},
        {"72460103 0700 A0000000031010", "06"},
        {"72460103 0700 A0000000041010", "15 F2 03"}, // the second AID record refused
    };
    for (const row &r : rows) {
        const std::vector<Bytes> got = h.ask(r.cmd);
        ASSERT_FALSE(got.empty()) << r.cmd;
        EXPECT_EQ(got[0], hex(r.answer)) << r.cmd;
    }
    augusta::Reader::Stored st = reader->stored();
    EXPECT_TRUE(st.msr_led_host);
    EXPECT_EQ(st.capks, 1);
    EXPECT_EQ(st.aids, 1);
    EXPECT_EQ(st.major, "4");
    EXPECT_TRUE(st.has_terminal);
    EXPECT_EQ(st.terminal, hex("0100 9F1A020840"));
    EXPECT_EQ(h.ask("78530111080001000000000000").at(0), hex("06"));
    EXPECT_FALSE(reader->stored().msr_led_host);
    // Not answered: the next command's answer is the first to come.
    h.c.got.clear();
    h.send("784620");
    ASSERT_TRUE(reader->wait_event("ignored 784620", wait_time));
    const Bytes fw = h.ask("7831").at(0);
    EXPECT_EQ(std::string(fw.begin() + 1, fw.end()), "ID TECH Augusta USB-HID V1.01.003");
    // Busy: answered once the host sends it again; that copy never is.
    h.c.got.clear();
    h.send("7346500130");
    ASSERT_TRUE(reader->wait_event("busy 7346500130", wait_time));
    EXPECT_EQ(h.ask("7346500130").at(0), hex("06"));
    EXPECT_EQ(h.ask("7831").at(0), fw);
    EXPECT_TRUE(reader->wait_event("copy ignored 7346500130", wait_time));
    EXPECT_EQ(h.ask("7346500130").at(0), hex("06")) << "busy once";
    for (const char *e : {"msr led taken", "terminal cleared", "capks cleared", "terminal config 4",
                          "aids cleared", "refused 72460103", "msr led released"})
        EXPECT_TRUE(reader->wait_event(e, wait_time)) << e;

    char path[] = "/tmp/kdsim_augusta_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string json = R"({"refuse_commands": ["72460203", "72460103"], "refuse_from": 3,
        "refuse_status": "F203", "ignore_commands": ["7831"], "busy_commands": ["7346500130"], "has_capks": false})";
    ASSERT_EQ(write(fd, json.data(), json.size()), static_cast<ssize_t>(json.size()));
    close(fd);
    std::string err;
    const std::optional<augusta::Scenario> read = augusta::load_scenario(path, &err);
    ASSERT_TRUE(read) << err;
    EXPECT_EQ(read->refuse_commands, (std::vector<std::string>{"72460203", "72460103"}));
    EXPECT_EQ(read->refuse_from, 3);
    EXPECT_EQ(read->refuse_status, 0xF203);
    EXPECT_EQ(read->ignore_commands, std::vector<std::string>{"7831"});
    EXPECT_EQ(read->busy_commands, std::vector<std::string>{"7346500130"});
    EXPECT_FALSE(read->has_capks);
    for (const char *bad : {R"({"refuse_from": 0})", R"({"refuse_status": "F2"})", R"({"ignore_commands": "7831"})",
                            R"({"busy_commands": "7346500130"})"}) {
        const int f = open(path, O_WRONLY | O_TRUNC);
        ASSERT_GE(f, 0);
        ASSERT_EQ(write(f, bad, strlen(bad)), static_cast<ssize_t>(strlen(bad)));
        close(f);
        EXPECT_FALSE(augusta::load_scenario(path, &err)) << bad;
    }
    unlink(path);
}

TEST(kdsimAugusta, SwipeAfterPolls)
{
    FakeOnly only;
    auto sim = Sim::hid(it::hid_options(it::kAugustaProduct, "A1"));
    augusta::Scenario sc;
    sc.swipe_after_polls = 1;
    auto reader = attach(*sim, sc);
    Host h;
    ASSERT_TRUE(h.open("A1"));
    ASSERT_TRUE(sim->wait_connected(wait_time));
    EXPECT_EQ(h.ask("7346500130").at(0), hex("06"));
    EXPECT_EQ(h.ask("7346510130").at(0), hex("15 85 00"));
    const Bytes card = h.ask("7346510130").at(0);
    ASSERT_GE(card.size(), 4u);
    EXPECT_EQ(card[0], 0x80);  // the card data type byte, no ACK before it
    EXPECT_TRUE(reader->wait_event("card swiped", wait_time));
}

TEST(kdsimAugusta, BootloaderAndBack)
{
    FakeOnly only;
    auto sim = Sim::hid(it::hid_options(it::kAugustaProduct, "A1"));
    augusta::Scenario sc;
    sc.block_size = 2048;
    auto reader = attach(*sim, sc);
    Host h;
    ASSERT_TRUE(h.open("A1"));
    ASSERT_TRUE(sim->wait_connected(wait_time));
    EXPECT_EQ(h.ask("78467A495246570000000000000000").at(0), hex("06"));
    ASSERT_TRUE(h.l.run_until([&] { return h.c.ended; }));
    // The reader is now its bootloader.
    Host b;
    ASSERT_TRUE(b.l.run_until([&] { return b.open("Bootloader0001"); }));
    ASSERT_TRUE(sim->wait_connected(wait_time));
    const Bytes st = b.ask("784601").at(0);
    ASSERT_EQ(st.size(), 29u);
    EXPECT_EQ(st[0], 0x06);
    EXPECT_EQ(std::string(st.begin() + 1, st.begin() + 15), "Bootloader FW ");
    EXPECT_EQ(st[23] | (st[24] << 8), 2048);
    EXPECT_EQ(b.ask("7831").at(0), hex("15 6A 01"));  // not a bootloader command
    EXPECT_EQ(b.ask("42 00000000 AABB").at(0), hex("06"));
    EXPECT_EQ(b.ask("42 FFFFFFFF CCDD").at(0), hex("06"));
    EXPECT_EQ(reader->firmware_received(), hex("AABBCCDD"));
    ASSERT_TRUE(b.l.run_until([&] { return b.c.ended; }));
    // Back under its own serial number, with the new firmware.
    Host back;
    ASSERT_TRUE(back.l.run_until([&] { return back.open("A1"); }));
    ASSERT_TRUE(sim->wait_connected(wait_time));
    const Bytes fw = back.ask("7831").at(0);
    EXPECT_EQ(std::string(fw.begin() + 1, fw.end()), "ID TECH Augusta USB-HID V1.02.000");
}

}  // namespace
