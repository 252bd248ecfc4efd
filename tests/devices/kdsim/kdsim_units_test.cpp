// kdsim without a connection: byte helpers, the STX framer, matchers,
// scripts and the rule language of the command line.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "kdsim/kdsim.h"
#include "kdsim/script_text.h"

using namespace kdsim;

namespace {

// Turns the units cut from a stream into one line of text, so that the framer tests can compare a
// whole result as a string: units are joined by " | ", frames and stray bytes show their data, and
// a wrong LRC adds "(bad)". The tests feed a new framer by hand with chunks and the current time,
// and it appends what it cuts to a vector of the caller. Matchers are tried on units from that
// same framer, and parsed rules are examined down to the actions of their scripts.
std::string describe(const std::vector<Unit> &units)
{
    std::string out;
    for (const Unit &u : units) {
        if (!out.empty())
            out.append(" | ");
        out.append(to_string(u.kind));
        if (u.kind == Unit::Kind::frame || u.kind == Unit::Kind::bytes)
            out.append(":").append(printable(u.data));
        if (u.kind == Unit::Kind::frame && !u.lrc_ok)
            out.append("(bad)");
    }
    return out;
}

TEST(kdsimBytes, FramesAndHex)
{
    // The LRC is the XOR of the payload and ETX, with STX left out: 41^42^03 is 00, and for "11."
    // 31^31^2E^03 is 2D.
    EXPECT_EQ(stx_frame("AB"), hex("02 41 42 03 00"));
    EXPECT_EQ(stx_frame("11."), hex("02 31 31 2E 03 2D"));
    EXPECT_EQ(stx_frame("AB", false), hex("02 41 42 03 FF"));
    EXPECT_EQ(to_hex(hex("0a:0B 1c")), "0A 0B 1C");
    // The backslash is escaped as well, so a printed \x1C cannot be confused with those four
    // characters in the data.
    EXPECT_EQ(printable(bytes("A\x1c\\")), "A\\x1C\\x5C");
    EXPECT_THROW(hex("0G"), std::invalid_argument);
    EXPECT_THROW(hex("123"), std::invalid_argument);
    // Noise must stay one run of stray bytes: an STX, ACK, NAK or EOT among them would be cut out
    // as a unit of its own.
    for (uint8_t b : noise(40))
        EXPECT_TRUE(b != STX && b != ETX && b != EOT && b != ACK && b != NAK);
}

TEST(kdsimFramer, CutsTheStream)
{
    struct Case {
        std::vector<Bytes> chunks;
        const char *units;
    };
    const Case cases[] = {
        {{stx_frame("AB")}, "frame:AB"},
        {{stx_frame("AB", false)}, "frame:AB(bad)"},
        {{hex("06 15 04")}, "ACK | NAK | EOT"},
        {{hex("78 79 7A 02 31 03 32 02 31 03 00")}, "bytes:xyz | frame:1 | frame:1(bad)"},
        // A frame in pieces, the LRC last.
        {{hex("02 41"), hex("42 03"), hex("00")}, "frame:AB"},
        // An ACK and a reply in one write.
        {{hex("06 02 41 42 03 00 15")}, "ACK | frame:AB | NAK"},
        {{bytes("noise"), stx_frame("x")}, "bytes:noise | frame:x"},
        // An unfinished frame waits.
        {{hex("02 41 42")}, ""},
        {{stx_frame("")}, "frame:"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.units);
        // A new framer for each case: the unfinished "02 41 42" would otherwise swallow the start
        // of the case after it.
        auto f = make_stx_framer();
        std::vector<Unit> units;
        for (const Bytes &b : c.chunks)
            f->feed(b.data(), b.size(), Clock::now(), units);
        EXPECT_EQ(describe(units), c.units);
    }
}

TEST(kdsimFramer, AnEndlessFrameIsBounded)
{
    auto f = make_stx_framer();
    std::vector<Unit> units;
    Bytes start{STX};
    f->feed(start.data(), start.size(), Clock::now(), units);
    const Bytes chunk(4096, 'a');
    for (int i = 0; i < 20; ++i)
        f->feed(chunk.data(), chunk.size(), Clock::now(), units);
    // Given out as bytes once past 64 KiB; nothing is lost.
    ASSERT_FALSE(units.empty());
    size_t total = 0;
    for (const Unit &u : units) {
        EXPECT_EQ(u.kind, Unit::Kind::bytes);
        // The limit is looked at by whole chunks, so a unit may overshoot 64 KiB by one chunk and
        // the STX: 65536 + 4096 + 1 bytes at most.
        EXPECT_LE(u.raw.size(), 64u * 1024 + chunk.size() + 1);
        total += u.raw.size();
    }
    // The STX and 20 chunks of 4096 make 81921 bytes; those fed after the overflow have no STX
    // before them and still count.
    EXPECT_EQ(total, 1 + 20 * chunk.size());
    // The framer starts afresh after it.
    Bytes f2 = stx_frame("ok");
    units.clear();
    f->feed(f2.data(), f2.size(), Clock::now(), units);
    EXPECT_EQ(describe(units), "frame:ok");
}

TEST(kdsimMatch, Matchers)
{
    auto unit_of = [](const Bytes &b) {
        auto f = make_stx_framer();
        std::vector<Unit> u;
        f->feed(b.data(), b.size(), Clock::now(), u);
        return u.at(0);
    };
    const Unit good = unit_of(stx_frame("11.00"));
    const Unit bad = unit_of(stx_frame("11.00", false));
    EXPECT_TRUE(match::frame("11.")(good));
    EXPECT_FALSE(match::frame("11.")(bad));
    EXPECT_TRUE(match::bad_frame()(bad));
    EXPECT_TRUE(match::frame_eq("11.00")(good));
    EXPECT_FALSE(match::frame_eq("11.")(good));
    // The payload "11.00" holds no 03, so the match comes from the ETX: contains looks at the raw
    // bytes, while starts_with below matches the payload behind the STX.
    EXPECT_TRUE(match::contains(hex("03"))(good));
    EXPECT_TRUE(match::starts_with(bytes("11"))(good));
    EXPECT_FALSE(match::ack()(good));
    EXPECT_TRUE(match::any()(bad));
}

TEST(kdsimScript, Builders)
{
    Script s;
    s.ack_and_frame("A").delay(Ms(5)).split(bytes("abc"), 2, Ms(1)).refuse(2).vanish();
    const auto &a = s.actions();
    // One action for ACK and frame together, one delay, three for the split ("ab", a pause, "c"),
    // one refuse and one vanish.
    ASSERT_EQ(a.size(), 7u);
    EXPECT_EQ(a[0].data, hex("06 02 41 03 42"));
    EXPECT_EQ(a[1].kind, Action::Kind::delay);
    EXPECT_EQ(a[2].data, bytes("ab"));
    EXPECT_EQ(a[3].delay, Ms(1));
    EXPECT_EQ(a[4].data, bytes("c"));
    EXPECT_EQ(a[5].count, 2);
    EXPECT_EQ(a[6].kind, Action::Kind::vanish);
}

TEST(kdsimScriptText, Rules)
{
    std::string err;
    auto r = parse_rule(R"(once frame:"11." => ack delay:20 frame:"11.00\x1c1")", &err);
    ASSERT_TRUE(r) << err;
    EXPECT_EQ(r->times, 1);
    ASSERT_EQ(r->script.actions().size(), 3u);
    // The literal is in two parts because C++ would read \x1c1 as one escape; the rule parser
    // takes exactly two digits and leaves the "1" as text.
    EXPECT_EQ(r->script.actions()[2].data, stx_frame("11.00\x1c" "1"));
    EXPECT_TRUE(r->matcher(Unit{Unit::Kind::frame, stx_frame("11.x"), bytes("11.x"), true, Clock::now()}));

    // Words end at a space, so the unquoted text writes its own space as \s. Without "once" or
    // "N*", as in the next rule, times is -1.
    r = parse_rule("3* hex:0206 => hex:15 text:hi\\sthere noise:3 reset", &err);
    ASSERT_TRUE(r) << err;
    EXPECT_EQ(r->times, 3);
    EXPECT_EQ(r->script.actions()[1].data, bytes("hi there"));
    EXPECT_TRUE(r->script.actions()[3].reset);

    r = parse_rule("frame=ABC => ackframe:X", &err);
    ASSERT_TRUE(r) << err;
    EXPECT_EQ(r->times, -1);

    struct Bad {
        const char *text;
        const char *error;
    };
    const Bad bad[] = {
        {"frame:x", "a rule is: [once | N*] matcher => action..."},
        {"bogus => ack", "unknown matcher: bogus"},
        {"ack => jump", "unknown action: jump"},
        {"ack => delay:soon", "delay needs a number: soon"},
        {"ack => hex:0", "odd number of hexadecimal digits: 0"},
        {"ack => text:\"open", "a quoted text is not closed"},
        {"ack => text:\\q", "unknown escape \\q"},
        {"ack => text:\\x4", "\\x needs two hexadecimal digits"},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.text);
        // Cleared so that a row which sets no error cannot pass on the text of the row before.
        err.clear();
        EXPECT_FALSE(parse_rule(b.text, &err));
        EXPECT_EQ(err, b.error);
    }
    EXPECT_TRUE(parse_script("", &err));
    EXPECT_FALSE(parse_matcher("ack nak", &err));
}

}  // namespace
