// kdsim's ID TECH piece on its own: frames and their faults, HID report
// cutting, the framers that cut the host's commands, answers, TLV with the
// reader's flags, enhanced MSR card data byte by byte, and a reader
// plug-in answering over a pty and over a fake USB HID device.
#include "kdsim/idtech.h"

#include "io/hid_fake.h"
#include "kdsim_test_util.h"

using namespace kdsim;
using namespace kdsim_test;
namespace it = kdsim::idtech;

namespace {

// Hands each piece to the framer in its own call and gathers the units in one list. It never
// resets the framer, so a frame begun in one piece can end in a later one, and a caller that
// reuses a framer must reset it first.
std::vector<Unit> feed(Framer &f, const std::vector<Bytes> &pieces)
{
    std::vector<Unit> out;
    for (const Bytes &p : pieces)
        f.feed(p.data(), p.size(), Clock::now(), out);
    return out;
}

// A frame is 02, the data length in two bytes with the low byte first, the data, the XOR of the
// data, its sum modulo 256, then 03. For 78 31 the XOR is 49; FF + 02 is 101 hex, so the sum byte
// is 01.
TEST(kdsimIdtech, FramesAndFaults)
{
    EXPECT_EQ(it::frame(hex("00 01 02")), hex("02 03 00 00 01 02 03 03 03"));
    EXPECT_EQ(it::frame({}), hex("02 00 00 00 00 03"));
    EXPECT_EQ(it::lrc(hex("78 31")), 0x49);
    EXPECT_EQ(it::cksum(hex("FF 02")), 0x01);
    struct row {
        const char *name;
        it::FrameFaults faults;
        const char *why;
    };
    // Each of these carries a single fault, so the reason unframe gives must name exactly that one
    // and cannot come from another check.
    it::FrameFaults stx, lrc, ck, etx, len;
    stx.bad_stx = true;
    lrc.bad_lrc = true;
    ck.bad_cksum = true;
    etx.bad_etx = true;
    len.length_delta = 1;
    for (const row &r : {row{"good", {}, nullptr}, row{"STX", stx, "no STX"}, row{"LRC", lrc, "LRC"},
                         row{"CKSUM", ck, "CKSUM"}, row{"ETX", etx, "no ETX"}, row{"length", len, "length"}}) {
        SCOPED_TRACE(r.name);
        std::string why;
        const std::optional<Bytes> data = it::unframe(it::frame(hex("06 41 42"), r.faults), &why);
        EXPECT_EQ(data.has_value(), r.why == nullptr);
        if (r.why)
            EXPECT_EQ(why, r.why);
        else
            EXPECT_EQ(*data, hex("06 41 42"));
    }
    // Five bytes are one less than the empty frame's six, so the length check must answer before
    // any field is read.
    std::string why;
    EXPECT_FALSE(it::unframe(hex("02 00 00 00 00"), &why));
    EXPECT_EQ(why, "short");
}

// A report's first byte holds the data count in its low six bits, and bit 80 says more reports
// follow. 130 bytes are cut as 63 + 63 + 4, giving BF, BF, 04.
TEST(kdsimIdtech, ReportsAndAnswers)
{
    struct row {
        size_t n;
        std::vector<uint8_t> controls;
    };
    for (const row &r : {row{63, {0x3F}}, row{64, {0xBF, 0x01}}, row{130, {0xBF, 0xBF, 0x04}}}) {
        // The bytes run from 1 up without repeats or zeros, so swapped reports or padding taken
        // for data would show in the comparison.
        Bytes data(r.n);
        for (size_t i = 0; i < r.n; ++i)
            data[i] = static_cast<uint8_t>(i + 1);
        const std::vector<Bytes> reps = it::reports(data);
        ASSERT_EQ(reps.size(), r.controls.size()) << r.n;
        Bytes back;
        for (size_t i = 0; i < reps.size(); ++i) {
            ASSERT_EQ(reps[i].size(), 64u);
            EXPECT_EQ(reps[i][0], r.controls[i]);
            // Reports are padded to 64 bytes; only the counted ones belong to the data.
            back.insert(back.end(), reps[i].begin() + 1, reps[i].begin() + 1 + (reps[i][0] & 0x3F));
        }
        EXPECT_EQ(back, data);
    }
    // The error report's index starts at 0 and its mark is bit 40. With ten bytes a report, 25
    // bytes give 10, 10 and 5, so the second control byte is 80 + 40 + 0A = CA.
    it::ReportFaults f;
    f.error_report = 1;
    f.per_report = 10;
    const std::vector<Bytes> reps = it::reports(Bytes(25, 7), f);
    ASSERT_EQ(reps.size(), 3u);
    EXPECT_EQ(reps[0][0], 0x8A);
    EXPECT_EQ(reps[1][0], 0xCA);
    EXPECT_EQ(reps[2][0], 0x05);

    EXPECT_EQ(it::ack(bytes("V1")), hex("06 56 31"));
    EXPECT_EQ(it::nak(0xF201), hex("15 F2 01"));
    EXPECT_EQ(it::nak(0x8100, hex("AA")), hex("15 81 00 AA"));
    EXPECT_EQ(it::keep_waiting(), hex("62 46 A3"));
    const HidOptions h = it::hid_options(it::kSpectrumProduct, "SP1");
    EXPECT_EQ(h.vendor, 0x0ACD);
    EXPECT_EQ(h.report_id, 0);
    // One more than the 64 bytes of a cut report: the report id goes in front.
    EXPECT_EQ(h.report_length, 65u);
}

TEST(kdsimIdtech, HidFramer)
{
    auto f = it::make_hid_framer();
    // The frame is 106 bytes long and so needs two reports, 63 and 43 bytes, which the framer has
    // to join.
    const Bytes cmd = it::frame(Bytes(100, 0x55));
    std::vector<Bytes> pieces = it::reports(cmd);
    // Not a full 64-byte report, so it must come out as a raw report unit and leave the frame
    // after it undisturbed.
    const Bytes short_report = hex("01 02");
    pieces.push_back(short_report);
    // A wrong LRC does not make the framer drop the frame; the unit still comes out, with lrc_ok
    // false.
    it::FrameFaults lrc;
    lrc.bad_lrc = true;
    for (const Bytes &r : it::reports(it::frame(hex("72 46"), lrc)))
        pieces.push_back(r);
    const std::vector<Unit> units = feed(*f, pieces);
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(units[0].kind, Unit::Kind::frame);
    EXPECT_TRUE(units[0].lrc_ok);
    EXPECT_EQ(units[0].data, Bytes(100, 0x55));
    EXPECT_EQ(units[0].raw, cmd);
    EXPECT_EQ(units[1].kind, Unit::Kind::report);
    EXPECT_EQ(units[1].raw, short_report);
    EXPECT_EQ(units[2].kind, Unit::Kind::frame);
    EXPECT_FALSE(units[2].lrc_ok);
    // A reset drops a frame in the making: its last report alone is no
    // good frame.
    const std::vector<Bytes> two = it::reports(cmd);
    ASSERT_EQ(two.size(), 2u);
    std::vector<Unit> out;
    f->feed(two[0].data(), two[0].size(), Clock::now(), out);
    // Without this reset the two halves would join into a good frame. The second report has no
    // continuation bit, so it still ends a message and yields one unit.
    f->reset();
    f->feed(two[1].data(), two[1].size(), Clock::now(), out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_FALSE(out[0].lrc_ok);
}

TEST(kdsimIdtech, SerialFramer)
{
    auto f = it::make_serial_framer();
    const Bytes a = it::frame(hex("78 31"));
    // 300 data bytes make the length 2C 01, so the high length byte counts too.
    const Bytes b = it::frame(Bytes(300, 1));
    Bytes stream = hex("FF FF");
    stream.insert(stream.end(), a.begin(), a.end());
    stream.insert(stream.end(), b.begin(), b.end());
    // Every split of the stream gives the same units.
    for (size_t cut : {size_t{1}, size_t{3}, size_t{7}, size_t{200}, stream.size()}) {
        SCOPED_TRACE(cut);
        f->reset();
        std::vector<Bytes> pieces;
        for (size_t at = 0; at < stream.size(); at += cut)
            pieces.emplace_back(stream.begin() + static_cast<long>(at),
                                stream.begin() + static_cast<long>(std::min(stream.size(), at + cut)));
        const std::vector<Unit> units = feed(*f, pieces);
        std::vector<Unit> frames;
        // Noise is joined before it is compared, because how many units it comes in may depend on
        // the cut: at 1 the two FF bytes arrive apart.
        Bytes noise;
        for (const Unit &u : units) {
            if (u.kind == Unit::Kind::frame)
                frames.push_back(u);
            else
                noise.insert(noise.end(), u.raw.begin(), u.raw.end());
        }
        EXPECT_EQ(noise, hex("FF FF"));
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[0].data, hex("78 31"));
        EXPECT_EQ(frames[1].data, Bytes(300, 1));
        EXPECT_TRUE(frames[0].lrc_ok && frames[1].lrc_ok);
    }
}

TEST(kdsimIdtech, TlvAndCardData)
{
    EXPECT_EQ(it::tlv(hex("9F02"), hex("000000000123")), hex("9F 02 06 000000000123"));
    // The third argument puts A1 between tag and length, the fourth C1.
    EXPECT_EQ(it::tlv(hex("57"), hex("1234"), true), hex("57 A1 02 1234"));
    EXPECT_EQ(it::tlv(hex("DFEF4D"), hex("AA"), false, true), hex("DFEF4D C1 01 AA"));
    // Lengths above 127 take the long form: 200 is 81 C8, two bytes, and 300 starts with 82. The
    // fifth argument forces the 81 form even for an empty value.
    EXPECT_EQ(it::tlv(hex("9F02"), Bytes(200, 0)).size(), 2u + 2u + 200u);
    EXPECT_EQ(it::tlv(hex("DF25"), Bytes(300, 0))[2], 0x82);
    EXPECT_EQ(it::tlv(hex("9A"), {}, false, false, true), hex("9A 81 00"));

    // Track 2 of 5 characters under CardShield with a KSN, byte by byte.
    it::Swipe s;
    s.tracks[1].text = ";123?";
    s.ksn = hex("0102030405060708090A");
    // After the type byte 80, 00 05 00 are the three track lengths, of which only the second is
    // filled. The clear text, its cipher padded from 5 to 8 bytes, and the ten-byte KSN follow.
    Bytes expected = hex("80 02 00 05 00 02 82");
    const Bytes text = bytes(";123?");
    expected.insert(expected.end(), text.begin(), text.end());
    const Bytes cipher = it::cipher_of(s, 1);
    ASSERT_EQ(cipher.size(), 8u);
    expected.insert(expected.end(), cipher.begin(), cipher.end());
    expected.insert(expected.end(), s.ksn.begin(), s.ksn.end());
    EXPECT_EQ(it::card_data(s), expected);
    EXPECT_EQ(it::card_data(s, false), Bytes(expected.begin() + 1, expected.end()));

    // TransArmor: the extra status block names it; 344 encrypted bytes.
    s.encryption = it::Encryption::transarmor;
    s.fallback = true;
    s.serial = "SN00000001";
    s.extra_count = 2;
    const Bytes ta = it::card_data(s, false);
    EXPECT_EQ(Bytes(ta.begin(), ta.begin() + 9), hex("42 00 05 00 A2 82 02 02 EE"));
    // Header, clear track, encrypted part, serial number and KSN, in bytes.
    EXPECT_EQ(ta.size(), 9u + 5u + 344u + 10u + 10u);
    // AES rounds 37 up to a multiple of 16, CardShield to a multiple of 8.
    EXPECT_EQ(it::encrypted_length(it::Encryption::aes, 37), 48u);
    EXPECT_EQ(it::encrypted_length(it::Encryption::cardshield, 37), 40u);
    EXPECT_EQ(it::encrypted_length(it::Encryption::voltage, 37), 0u);
}

// A reader that answers 78 31 with its version and everything else with
// NAK 9031, and counts what it could not read.
class Reader : public it::Reader {
public:
    using it::Reader::Reader;
    // The command arrives without its frame, and answer puts the frame around the reply.
    void on_command(Sim &sim, const Bytes &cmd) override
    {
        if (cmd == hex("78 31"))
            answer(sim, it::ack(bytes("V1.2.3")));
        else
            answer(sim, it::nak(0x9031));
    }
    void on_bad_input(Sim &, const Unit &) override { ++bad; }
    // Atomic, so the test can read it even if the reader is called on another thread.
    std::atomic<int> bad{0};
};

TEST(kdsimIdtech, ReaderOverAPty)
{
    auto sim = Sim::pty();
    auto reader = std::make_shared<Reader>(it::Link::serial);
    sim->set_protocol(reader);
    Loop l;
    Conn c;
    c.attach(l, open_serial(sim->path()));
    ASSERT_NE(c.io, nullptr);
    ASSERT_TRUE(sim->wait_connected(wait_time));
    c.write(it::frame(hex("78 31")));
    ASSERT_TRUE(l.run_until([&] { return c.got == it::frame(it::ack(bytes("V1.2.3"))); }));
    // Emptied so that the next comparison sees only what comes after the first answer.
    c.got.clear();
    it::FrameFaults bad;
    bad.bad_cksum = true;
    // The broken frame gets no answer, so the NAK to the next command must be all that arrives.
    // Once it has, the broken frame before it has been counted.
    c.write(it::frame(hex("78 31"), bad));
    c.write(it::frame(hex("72 46")));
    ASSERT_TRUE(l.run_until([&] { return c.got == it::frame(it::nak(0x9031)); }));
    EXPECT_EQ(reader->bad.load(), 1);
    ASSERT_TRUE(sim->wait_received(it::match::command("7246"), wait_time).has_value());
}

TEST(kdsimIdtech, ReaderOverHid)
{
    // Declared first and so destroyed last: the fake-only mode outlasts the simulator and the
    // connection, and ends even when an ASSERT leaves the test early.
    struct FakeOnly {
        FakeOnly() { K_io_hid_fake_only(1); }
        ~FakeOnly() { K_io_hid_fake_only(0); }
    } only;
    auto sim = Sim::hid(it::hid_options(it::kAugustaProduct, "A1"));
    sim->set_protocol(std::make_shared<Reader>(it::Link::hid));
    Loop l;
    Conn c;
    K_io_t *io = nullptr;
    const uint16_t product = it::kAugustaProduct;
    ASSERT_EQ(K_io_hid_create_one(&io, it::kVendor, &product, 1, "A1"), K_OK);
    c.attach(l, io);
    ASSERT_TRUE(sim->wait_connected(wait_time));
    // The host's command in two reports (the first carries one byte only).
    const Bytes cmd = it::frame(hex("78 31"));
    // Byte 0 is the report id, byte 1 the control byte, and data starts at 2. 81 means one byte
    // with more to follow, so the STX travels alone and the other seven bytes come in the second
    // report.
    Bytes r1(65, 0), r2(65, 0);
    r1[1] = 0x81;
    r1[2] = cmd[0];
    r2[1] = static_cast<uint8_t>(cmd.size() - 1);
    std::copy(cmd.begin() + 1, cmd.end(), r2.begin() + 2);
    c.write(r1);
    c.write(r2);
    // The answer: one report with id 0, the count, the frame, zeros.
    const Bytes answer = it::frame(it::ack(bytes("V1.2.3")));
    Bytes expected(65, 0);
    // The six version characters with the ACK make 7 data bytes, and the frame adds 6, so the
    // count is 13.
    expected[1] = static_cast<uint8_t>(answer.size());
    std::copy(answer.begin(), answer.end(), expected.begin() + 2);
    ASSERT_TRUE(l.run_until([&] { return c.got.size() >= 65; }));
    EXPECT_EQ(c.got, expected);
    ASSERT_TRUE(sim->wait_received(it::match::command("7831"), wait_time).has_value());
    c.close();
}

}  // namespace
