// kdsim's XPI terminal without a pty or a driver: the POS's bytes written
// by hand, cut by the terminal's framer and handed to its core; what the
// core writes read back frame by frame (the replies with a length field
// measured by it). Timers run at once, in order.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "xpi_sim.h"

namespace {

using namespace kdsim;
using namespace kdsim::xpi;

// A string and not a char, so that it joins with the literals around it: "0" + kFs builds a body,
// while "0" plus a char would only move a pointer.
const std::string kFs(1, static_cast<char>(FS));

// A host on a clock of its own, counted in milliseconds from 0: no test sleeps, and time moves
// only inside run(). What the core writes piles up in out until a test takes it, and the link
// calls just leave a flag behind, so connected() stays true even after drop_link().
class TestHost : public xpi::Host {
public:
    void write(const Bytes &data) override { out.insert(out.end(), data.begin(), data.end()); }
    void after(Ms delay, std::function<void()> fn) override
    {
        // The key is the due time and then a running number, so timers due at the same millisecond
        // run in the order they were armed. With the time alone as key, emplace would drop the
        // second of them.
        timers.emplace(std::make_pair(now + delay.count(), seq++), std::move(fn));
    }
    void drop_link() override { dropped = true; }
    void vanish() override { vanished = true; }
    void come_back() override { came_back = true; }
    bool connected() const override { return true; }

    // Runs timers due within ms from now (all of them by default).
    void run(int64_t ms = INT64_MAX / 2)
    {
        // The default is half of INT64_MAX to leave room for adding now without signed overflow.
        const int64_t until = now + ms;
        // The limit is inclusive, so run(0) fires what is due at this very moment. The map is
        // looked at afresh each round, so a timer armed by a callback still runs in this call if
        // it falls within the limit.
        while (!timers.empty() && timers.begin()->first.first <= until) {
            auto it = timers.begin();
            // The clock goes to the timer's own due time before its callback runs, so a delay
            // armed inside the callback counts from there and not from the end of the window.
            now = it->first.first;
            auto fn = std::move(it->second);
            // The callback is moved out and its entry erased before the call, because the callback
            // may arm timers itself and the loop must not find the finished one again.
            timers.erase(it);
            fn();
        }
        now = std::max(now, until == INT64_MAX / 2 ? now : until);
    }

    Bytes out;
    std::map<std::pair<int64_t, uint64_t>, std::function<void()>> timers;
    int64_t now = 0;
    uint64_t seq = 0;
    bool dropped = false, vanished = false, came_back = false;
};

// The POS's command: id, (for the length commands) 16-bit length, body.
Bytes command(const std::string &id, const std::string &body, bool with_length)
{
    std::string p = id;
    if (with_length) {
        // High byte first, counting the body alone and not the id: a body of 300 bytes gives 01
        // 2C.
        p += static_cast<char>(body.size() >> 8);
        p += static_cast<char>(body.size() & 0xFF);
    }
    return stx_frame(p + body);
}

// What the terminal wrote, one item a unit: "ACK", "NAK", "EOT", a frame's
// payload, "BAD:" and the payload of a frame with a wrong LRC, "NOISE".
// Replies C31, C33, C34 and C36 are measured by their length field.
std::vector<std::string> items_of(const Bytes &b)
{
    // The walk looks at one byte at a time until it meets an STX, so each stray byte is a "NOISE"
    // of its own, while a frame is taken whole.
    std::vector<std::string> out;
    size_t at = 0;
    while (at < b.size()) {
        const uint8_t c = b[at];
        if (c == ACK || c == NAK || c == EOT) {
            out.push_back(c == ACK ? "ACK" : c == NAK ? "NAK" : "EOT");
            ++at;
            continue;
        }
        if (c != STX) {
            out.push_back("NOISE");
            ++at;
            continue;
        }
        // The end is clamped to the buffer: output that stops inside the id gives a shorter
        // string, which matches none of the measured ids.
        const std::string id(b.begin() + static_cast<long>(at + 1), b.begin() + static_cast<long>(std::min(b.size(), at + 4)));
        size_t etx = 0;
        // Counted from the STX at 0, the id is at 1 to 3, the status at 4 and 5, the length at 6
        // and 7 and the data from 8. A length of 01 02 is 258, so the ETX is expected at 266.
        // These replies carry binary data in which an ETX byte may occur, so a search for the
        // first one could cut them short.
        if ((id == "C31" || id == "C33" || id == "C34" || id == "C36") && at + 8 <= b.size()) {
            const size_t len = (size_t(b[at + 6]) << 8) | b[at + 7];
            etx = at + 8 + len;
        } else {
            etx = at + 1;
            while (etx < b.size() && b[etx] != ETX)
                ++etx;
        }
        // The LRC byte must be there as well as the ETX. Without a sure end of the frame there is
        // no telling where the next unit starts, so the walk stops with a last item "TRUNCATED".
        if (etx + 1 >= b.size() || b[etx] != ETX) {
            out.push_back("TRUNCATED");
            return out;
        }
        // The XOR runs from the byte after the STX up to and including the ETX. For the payload
        // "03" it is 30 ^ 33 ^ 03, which is 00.
        uint8_t lrc = 0;
        for (size_t i = at + 1; i <= etx; ++i)
            lrc ^= b[i];
        const std::string payload(b.begin() + static_cast<long>(at + 1), b.begin() + static_cast<long>(etx));
        out.push_back(lrc == b[etx + 1] ? payload : "BAD:" + payload);
        // Steps over the ETX and the LRC, also after a wrong LRC, so the items behind a bad frame
        // are still read.
        at = etx + 2;
    }
    return out;
}

// Each test starts with a core on the default scenario; one that needs another calls make() again,
// which replaces core and framer but keeps the host with its clock, its timers and its unread
// output. feed() is one read with no acknowledgement of the replies, ask() a whole exchange.
class XpiSim : public ::testing::Test {
protected:
    void SetUp() override { make(Scenario()); }

    void make(const Scenario &s)
    {
        core = std::make_unique<Core>(host, s, nullptr);
        core->on_connect();
        framer = make_framer();
    }

    // Feeds bytes as one read, runs what is due, and gives what was written.
    std::vector<std::string> feed(const Bytes &b)
    {
        // The framer cuts the whole read first and only then does the core see the units, in their
        // order. The run(0) afterwards fires just what is due now: a resend timer set for later
        // stays armed, so feeding alone never brings a resend forward.
        std::vector<Unit> units;
        framer->feed(b.data(), b.size(), Clock::now(), units);
        for (const Unit &u : units)
            core->on_unit(u);
        host.run(0);
        return take();
    }
    std::vector<std::string> take()
    {
        std::vector<std::string> out = items_of(host.out);
        host.out.clear();
        return out;
    }
    // A command and the POS's ACK of every frame the terminal sent.
    std::vector<std::string> ask(const std::string &id, const std::string &body = "", bool with_length = false)
    {
        // One ACK is sent even when the command brought nothing but an ACK, and the loop ends at
        // the first ACK that brings nothing more. Tests about missing acknowledgements must
        // therefore use feed().
        std::vector<std::string> out = feed(command(id, body, with_length));
        std::vector<std::string> more;
        do {
            more = feed({ACK});
            out.insert(out.end(), more.begin(), more.end());
        } while (!more.empty());
        return out;
    }

    // A well-formed C30 body.
    static std::string c30_body(uint64_t amount, char txn = 0, char lang = '1')
    {
        std::string b;
        // One element: the byte C1, a length of one byte and the value, so a value may have 255
        // bytes at most. An empty value still gives its two bytes, C1 00.
        auto c1 = [&](const std::string &v) {
            b += '\xC1';
            b += static_cast<char>(v.size());
            b += v;
        };
        // Built by count, since a literal "\0" would be read as an empty C string and give C1 00
        // in place of C1 01 00.
        c1(std::string(1, '\0'));
        c1("\x01");
        c1("\x26\x12\x13");
        c1("\x03\x44\x29");
        c1(std::string(1, txn));
        c1(std::string(1, lang));
        c1("");
        std::string a;
        // Puts each byte in front of the last, which gives the amount in binary, high byte first
        // and without leading zeros: 100 becomes 64, 0x0303 becomes 03 03, and 0 leaves the value
        // empty.
        for (uint64_t v = amount; v; v >>= 8)
            a.insert(a.begin(), static_cast<char>(v & 0xFF));
        c1(a);
        c1("");
        c1(std::string(1, txn));
        return b;
    }

    // Declared before the core, which writes to it and arms timers on it, so it is destroyed after
    // the core.
    TestHost host;
    std::unique_ptr<Core> core;
    std::unique_ptr<Framer> framer;
};

TEST_F(XpiSim, FramerCutsTheSameUnitsAtEverySplitPoint)
{
    const std::string body_with_etx = c30_body(0x0303);  // 0x03 bytes in the data and in the length field
    Bytes stream = command("C30", body_with_etx, true);
    // The eight units cover frames with and without a length field, single control bytes and
    // noise. The last frame has a wrong LRC, which the framer must still deliver as a unit, marked
    // as bad.
    for (const Bytes &b : {command("C32", std::string("\xC1\x01\x03\xC1\x00", 5), true), stx_frame("S01"), Bytes{ACK},
                           Bytes{NAK}, bytes("zz"), Bytes{EOT}, stx_frame("S95", false)})
        stream.insert(stream.end(), b.begin(), b.end());
    std::vector<Unit> whole;
    make_framer()->feed(stream.data(), stream.size(), Clock::now(), whole);
    std::vector<std::string> want;
    for (const Unit &u : whole)
        want.push_back(std::string(to_string(u.kind)) + (u.lrc_ok ? ":" : ":bad:") + printable(u.data));
    ASSERT_EQ(want.size(), 8u) << ::testing::PrintToString(want);
    // The unit's data holds the id, the length field and the body, without STX, ETX and LRC: 3 + 2
    // + 33 bytes here.
    EXPECT_EQ(whole[0].data.size(), 3 + 2 + body_with_etx.size());
    // Both ends are included, where one of the two reads is empty. A new framer for each split
    // keeps the state of one round out of the next.
    for (size_t split = 0; split <= stream.size(); ++split) {
        auto f = make_framer();
        std::vector<Unit> units;
        f->feed(stream.data(), split, Clock::now(), units);
        f->feed(stream.data() + split, stream.size() - split, Clock::now(), units);
        std::vector<std::string> got;
        for (const Unit &u : units)
            got.push_back(std::string(to_string(u.kind)) + (u.lrc_ok ? ":" : ":bad:") + printable(u.data));
        // Noise may come in pieces: joined, it is the same.
        std::vector<std::string> joined;
        // A split between the two z gives "bytes:z" twice; cutting the six characters of the
        // prefix from the second and appending the rest makes "bytes:zz" again. Other units are
        // never joined, so a frame delivered in pieces fails the comparison.
        for (const std::string &g : got)
            if (!joined.empty() && g.rfind("bytes:", 0) == 0 && joined.back().rfind("bytes:", 0) == 0)
                joined.back() += g.substr(6);
            else
                joined.push_back(g);
        ASSERT_EQ(joined, want) << "split at " << split;
    }
}

TEST_F(XpiSim, AnswersOfAnOpen)
{
    EXPECT_EQ(ask("S00200"), (std::vector<std::string>{"ACK"}));
    EXPECT_EQ(ask("Z8", "WELCOME"), (std::vector<std::string>{"ACK"}));
    EXPECT_EQ(core->idle_prompt(), "WELCOME");
    EXPECT_EQ(ask("S01"), (std::vector<std::string>{"ACK"}));
    const std::vector<std::string> info = ask("S95");
    // Asserted and not just expected, because the lines below index the second item.
    ASSERT_EQ(info.size(), 2u);
    EXPECT_EQ(info[0], "ACK");
    // Status, model, version, then library (9), kernel (9), serial (16).
    EXPECT_EQ(info[1].substr(0, 25), "00MX915 P" + kFs + "08.30" + kFs + "XPILIB830");
    // The first 25 characters end with the library's nine; the next 25 are the kernel and the
    // serial, whose 11 characters are filled up with five spaces.
    EXPECT_EQ(info[1].substr(25, 9 + 16), "EMVK62000804-123-456     ");
    EXPECT_GT(info[1].size() - 2, 89u);
    EXPECT_EQ(ask("E00"), (std::vector<std::string>{"ACK", "E01NOE"}));
    EXPECT_EQ(ask("E14"), (std::vector<std::string>{"ACK", "E1400TAKEY00001"}));
}

TEST_F(XpiSim, ChipCardThroughItsCommands)
{
    EXPECT_EQ(ask("D30", kFs + "1" + kFs + "0PURCHASE" + kFs + "0$1.00" + kFs + "0INSERT " + kFs + "0"),
              (std::vector<std::string>{"ACK", "D3000"}));
    // Out of order: no card entry yet.
    std::vector<std::string> early = ask("C32", std::string("\xC1\x01\x64\xC1\x00", 5), true);
    ASSERT_EQ(early.size(), 2u);
    EXPECT_EQ(early[1].substr(0, 5), "C3302") << "a body without the constant tail is no C32";

    const std::vector<std::string> entry = ask("C30", c30_body(100), true);
    ASSERT_EQ(entry.size(), 2u);
    const std::string &c31 = entry[1];
    ASSERT_EQ(c31.substr(0, 5), "C3100");
    // In the payload the STX is gone, so the length sits at 5 and 6 and the data starts at 7. The
    // casts to uint8_t matter where char is signed: a byte above 7F would otherwise widen to a
    // negative number.
    const size_t len = (size_t(uint8_t(c31[5])) << 8) | uint8_t(c31[6]);
    EXPECT_EQ(len, c31.size() - 7);
    // The PAN element and the language element.
    EXPECT_NE(c31.find(std::string("\x5A\x08\x47\x61\x73\x90\x01\x01\x00\x10", 10)), std::string::npos);
    EXPECT_NE(c31.find(std::string("\xC2\x01\x01", 3)), std::string::npos);

    // A body that is no C30 is answered "invalid format".
    const std::vector<std::string> bad = ask("C30", "\xC1\x05", true);
    // The body announces an element of five bytes and ends there. The frame itself is well formed,
    // so it is ACKed and the refusal comes as a C31.
    ASSERT_EQ(bad.size(), 2u);
    EXPECT_EQ(bad[1].substr(0, 5), "C3102");
}

TEST_F(XpiSim, CancelAnswersThePendingSwipe)
{
    Scenario s;
    Card none;
    // With no card coming the S20 gets its ACK and nothing else, which leaves a pending request
    // for the cancel to meet.
    none.kind = Card::Kind::none;
    s.cards = {none};
    make(s);
    EXPECT_EQ(ask("S20", "000" + kFs + "250"), (std::vector<std::string>{"ACK"}));
    EXPECT_TRUE(core->request_pending());
    EXPECT_EQ(core->amount(), 250);
    EXPECT_EQ(ask("S00200"), (std::vector<std::string>{"ACK", "03"}));
    EXPECT_FALSE(core->request_pending());
    // A reset ends a pending request without an answer.
    EXPECT_EQ(ask("S20", "000"), (std::vector<std::string>{"ACK"}));
    EXPECT_EQ(ask("S00211"), (std::vector<std::string>{"ACK"}));
    EXPECT_FALSE(core->request_pending());
}

TEST_F(XpiSim, CardholderCancelAtTheChipPromptIsALoneEot)
{
    Scenario s;
    Card c;
    c.kind = Card::Kind::cancel;
    s.cards = {c};
    make(s);
    EXPECT_EQ(ask("C30", c30_body(100), true), (std::vector<std::string>{"ACK", "EOT"}));
}

TEST_F(XpiSim, UnansweredFramesAreSentAgainAndThenGivenUp)
{
    Scenario s;
    // The two resends are one budget for both causes: the NAK below uses the first and the silence
    // the second, so the last run() brings nothing more.
    s.settings.max_resends = 2;
    s.settings.resend = Ms(1000);
    make(s);
    // Uses feed() because ask() would acknowledge the reply, and then nothing would be sent again.
    EXPECT_EQ(feed(stx_frame("E00")), (std::vector<std::string>{"ACK", "E01NOE"}));
    // A NAK brings the frame again.
    EXPECT_EQ(feed({NAK}), (std::vector<std::string>{"E01NOE"}));
    // Silence: one more resend after the resend time, then no more.
    host.run(999);
    EXPECT_EQ(take(), (std::vector<std::string>{}));
    host.run(1);
    EXPECT_EQ(take(), (std::vector<std::string>{"E01NOE"}));
    host.run();
    EXPECT_EQ(take(), (std::vector<std::string>{}));
    // A bad frame from the POS is NAKed.
    EXPECT_EQ(feed(stx_frame("S01", false)), (std::vector<std::string>{"NAK"}));
}

TEST_F(XpiSim, FaultsChangeTheAnswer)
{
    struct row {
        const char *name;
        Fault::Action action;
        std::vector<std::string> first;  // what the E00 brings
    };
    const row rows[] = {
        {"nak", Fault::Action::nak, {"NAK"}},
        {"ignore", Fault::Action::ignore, {}},
        {"silent", Fault::Action::silent, {"ACK"}},
        {"bad_lrc", Fault::Action::bad_lrc, {"ACK", "BAD:E01NOE"}},
        {"ack_with_reply", Fault::Action::ack_with_reply, {"ACK", "E01NOE"}},
        {"eot_before", Fault::Action::eot_before, {"ACK", "EOT", "E01NOE"}},
        {"noise", Fault::Action::noise, {"ACK", "NOISE", "E01NOE"}},
    };
    // The items don't show how the bytes were split into writes, so ack_with_reply reads just like
    // an ordinary answer here.
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        Scenario s;
        Fault f;
        f.match = "E00";
        f.action = r.action;
        s.faults = {f};
        make(s);
        // The host is the same in every round; the output is emptied so that only the answer to
        // this E00 is compared.
        host.out.clear();
        EXPECT_EQ(feed(stx_frame("E00")), r.first);
    }
}

TEST_F(XpiSim, ExampleScenariosLoad)
{
    size_t n = 0;
    for (const auto &e : std::filesystem::directory_iterator(KDSIM_EXAMPLES)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("xpi-", 0) != 0)
            continue;
        std::string err;
        EXPECT_TRUE(load_scenario(e.path().string(), &err).has_value()) << name << ": " << err;
        ++n;
    }
    // Keeps the test from passing without having read a single scenario, as it would if the names
    // no longer began with "xpi-".
    EXPECT_GE(n, 4u);
}

// A keyed card on a TransArmor terminal: E06 gives the account encrypted;
// on a terminal without TransArmor there is nothing to give.
TEST_F(XpiSim, KeyedCardEncryptedData)
{
    for (const bool tra : {true, false}) {
        SCOPED_TRACE(tra ? "TRA" : "NOE");
        Scenario s;
        s.info.encryption = tra ? "TRA" : "NOE";
        make(s);
        const std::vector<std::string> keyed = ask("S16", "0" + kFs + "0101" + kFs + "00" + kFs + "999");
        ASSERT_EQ(keyed.size(), 2u);
        // This reply has no id in front: two status digits and then the sixteen digits of the
        // account.
        EXPECT_EQ(keyed[1].substr(0, 18), "004111111111111111");
        const std::vector<std::string> e07 = ask("E06");
        ASSERT_EQ(e07.size(), 2u);
        EXPECT_EQ(e07[1].substr(0, 5), tra ? "E0700" : "E0701") << e07[1];
    }
}

// A keyed entry whose cardholder never finishes waits; the cancel answers
// it "03" after its own ACK.
TEST_F(XpiSim, WaitingKeyedEntryAnswersTheCancel)
{
    Scenario s;
    s.entries.keyed_waits = true;
    make(s);
    EXPECT_EQ(ask("S16", "0" + kFs + "0101" + kFs + "00" + kFs + "999"), (std::vector<std::string>{"ACK"}));
    EXPECT_TRUE(core->request_pending());
    EXPECT_EQ(ask("S00200"), (std::vector<std::string>{"ACK", "03"}));
    EXPECT_FALSE(core->request_pending());
}

// Download mode as the scenario plays it: ENQs left unanswered, the key id
// the terminal reports after "S", and the answers of E16 and E10.
TEST_F(XpiSim, DownloadModeAsTheScenarioPlaysIt)
{
    Scenario s;
    s.download.ignore_enq = 2;
    s.download.reboot = false;
    s.download.keyid_after = "OTHERKEY";
    s.download.termid_status = "02";
    s.download.mode_answer = "NOE";
    make(s);
    // Made after make(s), since the flag belongs to the new core. Through it the framer learns of
    // download mode, in which frames end in a two-byte CRC and not in a one-byte LRC.
    framer = make_framer(core->download_flag());
    auto dl = [](const std::string &data) {
        std::string body = data + static_cast<char>(ETX);
        // The CRC covers the data and the ETX but not the STX, and goes out high byte first.
        const uint16_t crc = crc16(reinterpret_cast<const uint8_t *>(body.data()), body.size());
        return bytes("\x02" + body + static_cast<char>(crc >> 8) + static_cast<char>(crc & 0xFF));
    };
    EXPECT_EQ(feed(command("*01P00", "", false)), (std::vector<std::string>{"ACK"}));
    // Two ENQs go unanswered, the third gets the packet size (its frame
    // carries a CRC, which items_of cannot read: it is not empty).
    EXPECT_TRUE(feed({0x05}).empty());
    EXPECT_TRUE(feed({0x05}).empty());
    EXPECT_FALSE(feed({0x05}).empty());
    // With reboot off in the scenario, this "S" is answered by a plain ACK, and the core has left
    // download mode and taken the new key id by the time feed() returns.
    EXPECT_EQ(feed(dl("S")), (std::vector<std::string>{"ACK"}));
    EXPECT_FALSE(core->download_mode());
    EXPECT_EQ(core->info().keyid, "OTHERKEY");
    // The commands below are ordinary LRC frames again, so they get a framer made without the
    // download flag.
    framer = make_framer();
    EXPECT_EQ(ask("E16", "TID" + kFs + "12345678"), (std::vector<std::string>{"ACK", "E1602"}));
    // The answer and the state are set apart: the terminal reports the scenario's NOE, yet its
    // encryption does change to the TRA it was asked for.
    EXPECT_EQ(ask("E10", "TRA"), (std::vector<std::string>{"ACK", "E11NOE"}));
    EXPECT_EQ(core->info().encryption, "TRA");
}

TEST_F(XpiSim, ScenarioReaderRefusesWithThePlace)
{
    const std::pair<const char *, const char *> rows[] = {
        {R"({"nope": 1})", "scenario: unknown key \"nope\""},
        {R"({"info": {"status": "1"}})", "info.status: must be two digits"},
        {R"({"cards": [{"kind": "magic"}]})", "cards[0].kind: must be one of chip, swipe, contactless, cancel, none"},
        {R"({"cards": [{"emv": {"aid": "A00Z"}}]})", "cards[0].emv.aid: must be hexadecimal"},
        {R"({"cards": [{"emv": {"language": "german"}}]})",
         "cards[0].emv.language: must be en, fr, es or the C2 byte in two hex digits"},
        {R"({"cards": [{"emv": {"tags": {"9F2": "00"}}}]})", "cards[0].emv.tags.9F2: a tag is named by its hex bytes (\"9F26\")"},
        {R"({"faults": [{"match": "S95"}]})", "faults[0]: needs \"do\""},
        {R"({"faults": [{"do": "explode"}]})", "faults[0].do: unknown fault \"explode\""},
        {R"({"settings": {"resend_ms": 0}})", "settings.resend_ms: must be a whole number from 1 to 86400000"},
        {R"({"entries": {"selections": ["1"]}})", "entries.selections[0]: must be two digits"},
        {R"({"entries": {"inputs": []}})", "entries.inputs: must not be empty"},
        {R"({"entries": {"pin_status": "00"}})", "entries.pin_status: must be one character"},
        {R"({"load": {"status": {"S95": "00"}}})", "load.status.S95: a D-command is named by its id"},
        {R"({"download": {"packet_size": -1}})", "download.packet_size: must be a whole number"},
        {R"({"download": {"termid_status": "2"}})", "download.termid_status: must be two digits"},
        {"[", "not JSON"},
    };
    for (const auto &[json, want] : rows) {
        SCOPED_TRACE(json);
        std::string err;
        EXPECT_FALSE(parse_scenario(json, &err).has_value());
        // Only the start of the message is compared, so a row may leave out its end, such as the
        // range after "must be a whole number".
        EXPECT_EQ(err.substr(0, std::string(want).size()), want);
    }
    std::string err;
    const auto s = parse_scenario(
        R"({"comment": "x", "info": {"encryption": "TRA", "comment": "y"}, "cards": [{"kind": "swipe", "delay_ms": 5,
            "emv": {"language": "02", "tags": {"9f26": "0102"}}}]})",
        &err);
    ASSERT_TRUE(s.has_value()) << err;
    EXPECT_EQ(s->info.encryption, "TRA");
    ASSERT_EQ(s->cards.size(), 1u);
    EXPECT_EQ(s->cards[0].kind, Card::Kind::swipe);
    // The tag was written as "9f26" in the JSON; the reader stores its name in capitals, and a
    // lookup in small letters would throw.
    EXPECT_EQ(s->cards[0].emv.tags.at("9F26"), "0102");

    const auto t = parse_scenario(R"({"entries": {"selections": ["11", "03"], "inputs": ["\u0004"], "ksn": "K"},
        "load": {"busy": 2, "status": {"D17": "08"}}, "download": {"packet_size": 64, "reboot": false}})",
                                  &err);
    ASSERT_TRUE(t.has_value()) << err;
    EXPECT_EQ(t->entries.selections, (std::vector<std::string>{"11", "03"}));
    // In the raw string the escape reaches the JSON reader untouched, which turns it into the
    // single byte 04.
    EXPECT_EQ(t->entries.inputs, (std::vector<std::string>{"\x04"}));
    EXPECT_EQ(t->entries.ksn, "K");
    EXPECT_EQ(t->load.busy, 2);
    EXPECT_EQ(t->load.status.at("D17"), "08");
    EXPECT_EQ(t->download.packet_size, 64);
    EXPECT_FALSE(t->download.reboot);

    const auto k = parse_scenario(R"({"entries": {"keyed_waits": true}})", &err);
    ASSERT_TRUE(k.has_value()) << err;
    EXPECT_TRUE(k->entries.keyed_waits);

    const auto d = parse_scenario(R"({"download": {"ignore_enq": 2, "termid_status": "03", "mode_answer": "XYZ",
        "keyid_after": "K2"}})",
                                  &err);
    ASSERT_TRUE(d.has_value()) << err;
    EXPECT_EQ(d->download.ignore_enq, 2);
    EXPECT_EQ(d->download.termid_status, "03");
    // The answer is free text: a mode that no other test here uses is taken as it stands.
    EXPECT_EQ(d->download.mode_answer, "XYZ");
    EXPECT_EQ(d->download.keyid_after, "K2");
}

}  // namespace
