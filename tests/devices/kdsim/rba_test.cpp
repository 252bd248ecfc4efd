// kdsim's RBA terminal driven by hand-made frames: the housekeeping and
// configuration messages, file upload and print reassembly, card requests
// in each track layout, a whole contact chip exchange, contactless, the
// signature blocks, the cardholder prompts, every fault switch, the unit
// swap, the reboot, each transport, the scenario file and the record.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "io/hid_fake.h"
#include "kdsim/rba.h"
#include "kstd/io_dev.h"
#include "rba_pos.h"
#include "sigimage.h"

using namespace kdsim;
using namespace kdsim::rba;
using namespace kdsim_test;
namespace fs = std::filesystem;

namespace {

// Cuts fields, writes control characters as text and builds expected records, so that the tests
// below can state message exchanges in readable form. Bench starts a terminal on a pty and
// connects a Pos to it; a test then calls ask, tell, msg and expect in the order in which the
// terminal has to send. A unit that a step leaves behind stays queued and makes a later step fail,
// so the order of the calls is part of the check. What the line does not show is read from the
// terminal's state, its events or the simulator's records. Cards, faults and timings go into the
// Scenario before the terminal starts; update and swap change it while it runs.
std::vector<std::string> split(const std::string &s, char sep)
{
    // Starts with one empty field, so n separators give n + 1 fields and an empty string gives
    // one; the field counts asserted below rely on that.
    std::vector<std::string> out(1);
    for (char c : s) {
        if (c == sep)
            out.emplace_back();
        else
            out.back() += c;
    }
    return out;
}

// The first list is taken by value and grown in place, so the caller's own bytes stay as they
// were.
Bytes cat_bytes(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Message text with <FS>, <GS> and <ESC> written out.
std::string m(const std::string &t)
{
    const std::pair<std::string_view, char> marks[] = {{"<FS>", '\x1c'}, {"<GS>", '\x1d'}, {"<ESC>", '\x1b'}};
    std::string out;
    // The loop has no step of its own: a mark moves i on by its length (4 for <FS>, 5 for <ESC>),
    // any other character by one. A "<" that begins no mark is copied as it is.
    for (size_t i = 0; i < t.size();) {
        bool marked = false;
        for (const auto &[mark, byte] : marks)
            if (std::string_view(t).substr(i, mark.size()) == mark) {
                out += byte;
                i += mark.size();
                marked = true;
                break;
            }
        if (!marked)
            out += t[i++];
    }
    return out;
}

::testing::AssertionResult begins(const std::string &s, const std::string &prefix)
{
    if (s.compare(0, prefix.size(), prefix) == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "\"" << printable(bytes(s)) << "\" does not begin with \""
                                         << printable(bytes(prefix)) << "\"";
}

// Quick timings so that the kernel's own messages and the card's removal
// come at once.
Scenario fast()
{
    Scenario s;
    s.settings.kernel_delay = Ms(1);
    s.settings.removal_delay = Ms(20);
    s.settings.reboot_drop = Ms(10);
    s.settings.reboot_down = Ms(50);
    return s;
}

// A terminal on a pty with the POS connected.
struct Bench {
    // The terminal is declared before the POS, so it is destroyed after it: the POS side of the
    // line goes first.
    Device dev;
    Pos pos;
    explicit Bench(const Scenario &s = fast(), const Options &o = {})
    {
        dev = start_pty(s, {}, o);
        pos.attach(open_serial(dev.sim->path()));
        // EXPECT, because a constructor cannot use ASSERT, which returns from the function.
        // Waiting here keeps a test from sending before the simulator has seen the connection.
        EXPECT_TRUE(dev.sim->wait_connected(wait_time));
    }
    Terminal &t() { return *dev.term; }
};

// A row: what the POS sends and what the terminal answers ("": only ACK).
struct Exchange {
    std::string send, answer;
};

// Sends the rows over one connection, so a later row sees what an earlier one changed. Marks are
// expanded on both sides. tell takes the ACK alone: an answer that should not have come stays
// queued and is found by the next row, which expects an ACK first.
void converse(Bench &b, const std::vector<Exchange> &rows)
{
    for (const Exchange &x : rows) {
        SCOPED_TRACE(printable(bytes(m(x.send))));
        if (x.answer.empty())
            EXPECT_TRUE(b.pos.tell(m(x.send)));
        else
            EXPECT_EQ(b.pos.ask(m(x.send)), m(x.answer));
    }
    // Nothing came after an ACK-only message: the next answer is this one.
    EXPECT_EQ(b.pos.ask("11."), "11.00") << b.t().transcript();
}

// The file data escaping of the upload blocks, written out here on its own.
std::string escape(const Bytes &data)
{
    std::string out;
    for (uint8_t c : data) {
        // A byte below 20 becomes FF and the byte plus 20, so 1C goes out as FF 3C, and FF itself
        // is doubled. The data thus holds no FS, which ends the file name, and no ETX, which would
        // end the frame.
        if (c == 0xFF)
            out += "\xFF\xFF";
        else if (c < 0x20)
            out += std::string(1, '\xFF') + static_cast<char>(c + 0x20);
        else
            out += static_cast<char>(c);
    }
    return out;
}

std::string crc_hex(const Bytes &data)
{
    // Eight digits and the closing zero fit easily; %08lX keeps leading zeros, so the result has
    // eight characters for any CRC.
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08lX", crc32(0L, data.data(), static_cast<uInt>(data.size())));
    return buf;
}

const std::string kStatusHead = "33.01.0000";  // then 30 filler characters (index 10 after "33." the card) and the step

// Builds the whole 41-character status message: the 10 of the head, 30 filler characters and the
// step. The card letter goes to filler index 3, which is index 13 of the message. With 'I' and 'F'
// the result is 33.01.0000, then 000I and 26 zeros, then F.
std::string status_record(char card, char step)
{
    std::string filler(30, '0');
    filler[3] = card;
    return kStatusHead + filler + step;
}

}  // namespace

// ------------------------------------------------------------- housekeeping

TEST(rbaTerminal, HousekeepingAndConfiguration)
{
    // The process id in the name keeps test runs at the same time from writing to one record file.
    fs::path rec = fs::temp_directory_path() / ("rba-rec-" + std::to_string(::getpid()) + ".jsonl");
    Options o;
    o.record_file = rec.string();
    Bench b(fast(), o);
    // The order of the rows matters. Setting 4.10 is read empty, written by 60. and read back;
    // variable 000409 is 1 until 28. sets it to 2. In "28.90000202070324" the variable is 000202
    // and the rest, 070324, its value. The reset 00.0000 comes after the display text, the type
    // and the amount, so the checks below also show what it leaves alone.
    converse(b, {
                    {"11.", "11.00"},
                    {"07.", "07.INGENICO<FS>iSC250<FS>80012345<FS><FS><FS><FS><FS><FS>2100<FS><FS><FS><FS><FS><FS>526"
                            "<FS><FS><FS><FS><FS><FS><FS><FS><FS>"},
                    {"61.4<GS>10<FS>", "61.24<GS>10<FS>"},
                    {"60.4<GS>10<GS>80012345", "60.2"},
                    {"61.4<GS>10<FS>", "61.24<GS>10<FS>80012345"},
                    {"61.91<GS>1", "61.291<GS>1<FS>0"},
                    {"61.0091<GS>0015", "61.20091<GS>0015<FS>"},
                    {"61.99<GS>99", "61.3"},
                    {"60.4<GS>x<GS>1", "60.3"},
                    {"29.00000409", "29.200004091"},
                    {"28.900004092", ""},
                    {"29.00000409", "29.200004092"},
                    {"28.90000201140509", ""},
                    {"28.90000202070324", ""},
                    {"29.00000201", "29.20000201140509"},
                    {"29.00000606", "29.6"},
                    {"15.8", ""},
                    {"24.MSG.K3Z<FS>TPROMPTLINE1,PLEASE WAIT", ""},
                    {"14.01", ""},
                    {"13.1000", ""},
                    {"63./HOST/PVCSEL.K3Z", "63.1/HOST/PVCSEL.K3Z"},
                    {"00.0000", "00.0000"},
                    {"99.something", ""},
                });
    EXPECT_EQ(b.t().config("4.10"), "80012345");
    EXPECT_EQ(b.t().variable("000202"), "070324");
    // The amount from "13.1000" and the type from "14.01" outlive the reset, unlike the display
    // text.
    EXPECT_EQ(b.t().amount(), 1000);
    EXPECT_EQ(b.t().txn_type(), "01");
    EXPECT_EQ(b.t().display(), "");  // the reset cleared "PLEASE WAIT"

    // The record holds both directions byte for byte, in order, and so does
    // its file, one JSON line each.
    const std::vector<std::string> in = b.t().received();
    // Index 2 is the third row in both lists, which holds for sent() because the terminal's ACKs
    // are not among its messages. They do appear in the file, as lines of kind "ack".
    ASSERT_GE(in.size(), 3u);
    EXPECT_EQ(in[0], "11.");
    EXPECT_EQ(in[2], m("61.4<GS>10<FS>"));
    const std::vector<std::string> out = b.t().sent();
    EXPECT_EQ(out[2], m("61.24<GS>10<FS>"));
    std::ifstream f(rec);
    std::string line, all;
    while (std::getline(f, line))
        all += line + "\n";
    // FS and GS are written as JSON escapes, so a record stays on one line and can be searched as
    // text. The file is read while the terminal is still running, so lines must reach it as they
    // are recorded.
    EXPECT_NE(all.find(R"("dir":"in","kind":"msg","data":"61.4\u001d10\u001c"})"), std::string::npos) << all;
    EXPECT_NE(all.find(R"("dir":"out","kind":"ack","data":"\u0006"})"), std::string::npos);
    fs::remove(rec);
}

TEST(rbaTerminal, RecordLinesTakeEveryByteAsOneCharacter)
{
    Entry e;
    e.dir = Entry::Dir::out;
    e.kind = "msg";
    // The length is given because the data holds a zero byte, at which a plain literal would end.
    // The ten bytes cover a zero, a control character, the quote, the backslash, a newline, 7F and
    // FF.
    e.data = std::string("62.\x00\x1f\"\\\n\x7f\xff", 10);
    e.when = Clock::time_point() + Ms(1500);
    // The time is counted in milliseconds from the start passed in, here 1500. The byte FF becomes
    // the character U+00FF, in UTF-8 C3 BF; those two stand in an ordinary literal because a raw
    // one does not read escapes.
    EXPECT_EQ(json_line(e, Clock::time_point()),
              R"({"t":1500,"dir":"out","kind":"msg","data":"62.\u0000\u001f\"\\\n\u007f)"
              "\xc3\xbf"
              R"("})");
}

TEST(rbaTerminal, ConfigReadSeparators)
{
    struct Row {
        const char *name;
        ConfigSeparator setting;
        bool fault;
        std::string first, second;
    };
    // The replies differ in the character between a setting's index and its value; the FS between
    // the two settings stays in both. After "61.2" come group 10, index 1 and value 1, then group
    // 7, index 15 and value 1.
    const std::string fs_reply = m("61.210<GS>1<FS>1<FS>7<GS>15<FS>1");
    const std::string gs_reply = m("61.210<GS>1<GS>1<FS>7<GS>15<GS>1");
    const Row rows[] = {
        {"FS before the value", ConfigSeparator::fs, false, fs_reply, fs_reply},
        {"GS before the value", ConfigSeparator::gs, false, gs_reply, gs_reply},
        {"GS once as a fault", ConfigSeparator::fs, true, gs_reply, fs_reply},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Scenario s = fast();
        s.settings.config_separator = r.setting;
        if (r.fault) {
            Fault f;
            // The fault is given no count and is spent after one use: the first read has GS before
            // the values, the second is back to the configured FS.
            f.match = "61.";
            f.action = Fault::Action::gs;
            s.faults.push_back(f);
        }
        Bench b(s);
        EXPECT_EQ(b.pos.ask(m("61.10<GS>1<FS>7<GS>15")), r.first);
        EXPECT_EQ(b.pos.ask(m("61.10<GS>1<FS>7<GS>15")), r.second);
    }
}

// ----------------------------------------------------------- upload, print

TEST(rbaTerminal, UploadBlocksAreReassembledAndKept)
{
    const fs::path dir = fs::temp_directory_path() / ("rba-save-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    Scenario s = fast();
    s.settings.save_dir = dir.string();
    Bench b(s);

    Bytes data;
    // Since 7 is odd, i * 7 runs through all 256 byte values in each 256 steps, so everything that
    // needs an escape occurs at least ten times. Here 338 bytes need one and the 2600 bytes grow
    // to 2938 characters.
    for (int i = 0; i < 2600; ++i)
        data.push_back(static_cast<uint8_t>(i * 7));
    const std::string esc = escape(data);
    ASSERT_GT(esc.size(), 2600u);
    // Three blocks cut anywhere, even inside an escape pair.
    const size_t cut1 = 1001, cut2 = 2203;
    // The digit after "62." marks the first block (1), a middle one (2), the last (3) or a file in
    // one block (0). Blocks 1 and 2 get just an ACK, the last one the result. The first cut falls
    // between the FF and the 3E that stand for a byte 1E, so a terminal that undid the escapes
    // block by block would get this file wrong.
    EXPECT_TRUE(b.pos.tell("62.1801000011TEST.BIN\x1c" + esc.substr(0, cut1)));
    EXPECT_TRUE(b.pos.tell("62.2802000011" + esc.substr(cut1, cut2 - cut1)));
    EXPECT_EQ(b.pos.ask("62.3803000011" + esc.substr(cut2)), "62.0");
    // Asked for in lower case although it was sent as TEST.BIN: the lookup does not depend on the
    // case of the name.
    const auto f = b.t().file("test.bin");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->data, data);
    // With the extra field "1" the answer ends in the file's CRC-32, taken over the 2600 bytes as
    // they were before escaping.
    EXPECT_EQ(b.pos.ask(m("63./HOST/TEST.BIN<FS>1")), m("63.0/HOST/TEST.BIN<FS>") + crc_hex(data));
    std::ifstream saved(dir / "TEST.BIN", std::ios::binary);
    // The copy in save_dir has to equal the unescaped data too, which is why it is read in binary
    // mode.
    EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(saved), {}), data);
    // The directory goes before the next uploads, so those are checked through file() and the
    // answers alone.
    fs::remove_all(dir);

    // One block alone; a block out of its order fails the file.
    EXPECT_EQ(b.pos.ask(m("62.0801000011A.TXT<FS>hello")), "62.0");
    EXPECT_EQ(b.t().file("A.TXT")->data, bytes("hello"));
    EXPECT_TRUE(b.pos.tell(m("62.1801000011B.TXT<FS>one")));
    // Block 3 follows block 1, so the upload fails and nothing of B.TXT is kept.
    EXPECT_EQ(b.pos.ask("62.3803000011two"), "62.1");
    EXPECT_FALSE(b.t().file("B.TXT"));
    // A last block numbered 2 would have fitted after block 1 of B.TXT. It is refused, which shows
    // that the failed upload was dropped and does not wait for more.
    EXPECT_EQ(b.pos.ask("62.3802000011orphan"), "62.1");
}

TEST(rbaTerminal, PrintBlocksMakeOneDocument)
{
    Bench b;
    const std::string first(1015, 'A');
    // The digit after "91." works as in the uploads: 1 first, 2 middle, 3 last, 0 a document in
    // one block. The first two blocks are only ACKed, and the text is joined without anything
    // added at the seams.
    EXPECT_TRUE(b.pos.tell("91.1" + first));
    EXPECT_TRUE(b.pos.tell("91.2" + std::string(1015, 'B')));
    EXPECT_EQ(b.pos.ask("91.3C"), "91.0");
    EXPECT_EQ(b.pos.ask("91.0single"), "91.0");
    const auto docs = b.t().printed();
    ASSERT_EQ(docs.size(), 2u);
    EXPECT_EQ(docs[0], first + std::string(1015, 'B') + "C");
    EXPECT_EQ(docs[1], "single");
}

// ------------------------------------------------------------- card requests

TEST(rbaTerminal, SwipeInEachTrackLayout)
{
    // The last field lists the ways the card may be presented; M alone asks for the stripe. The
    // letter after the status in the answer says which one was used.
    const std::string request = m("23.SWIPE CARD<FS>PVCCOD.K3Z<FS>1<FS>M");
    const std::string t1 = "B4761739001010010^CARDHOLDER/VISA^25121010000000000000";
    const std::string t2 = "4761739001010010=251210100000000";
    const std::string mt1 = "B476173******0010^CARDHOLDER/VISA^25121010000000000000";
    const std::string mt2 = "476173******0010=251210100000000";

    // Clear tracks, byte for byte.
    {
        Bench b;
        EXPECT_EQ(b.pos.ask(request), "23.0M" + t1 + "\x1c" + t2);
    }
    struct Row {
        const char *name, *setting, *request_id;
        // Returns nothing, as ASSERT requires. A failed ASSERT leaves this check alone, and the
        // loop goes on with the next layout.
        std::function<void(const std::string &data)> check;
    };
    const Row rows[] = {
        {"CardShield", "7", "23.",
         [&](const std::string &d) {
             const auto f = split(d, '\x1c');
             ASSERT_EQ(f.size(), 3u);
             EXPECT_EQ(f[0], mt1);
             EXPECT_EQ(f[1], mt2);
             // The third field holds two parts around a colon. The test knows the key data after
             // it and asks of the encrypted part only that it is not empty.
             const size_t colon = f[2].find(':');
             ASSERT_NE(colon, std::string::npos);
             EXPECT_GT(colon, 0u);                                     // the encrypted part
             EXPECT_EQ(f[2].substr(colon + 1), "FFFF9876543210E00002");  // the key data after it
         }},
        {"TransArmor", "10", "23.",
         [&](const std::string &d) {
             const auto f = split(d, '\x1c');
             ASSERT_EQ(f.size(), 3u);
             const auto p = split(f[2], ':');
             ASSERT_EQ(p.size(), 3u);
             EXPECT_EQ(p[1], "2");  // track 2 encrypted: the name comes from track 1
             EXPECT_EQ(p[2], "TAKEY0001");
         }},
        {"IngenicoDUKPT", "11", "23.",
         [&](const std::string &d) {
             const auto f = split(d, '\x1c');
             ASSERT_EQ(f.size(), 3u);
             const auto p = split(f[2], ':');
             ASSERT_EQ(p.size(), 4u);
             EXPECT_EQ(p[0], "FFFF9876543210E00003");
             EXPECT_EQ(p[1], "2");
             // The length of the last part is checked and not its content.
             EXPECT_EQ(p[3].size(), 80u);
         }},
        {"On-Guard", "2", "87.",
         [&](const std::string &d) {
             // This layout has fixed positions and lengths in place of FS. The offsets add up: 6 +
             // 4 + 2 + 1 + 8 characters bring the name's length to 21, and "15" with 15 letters of
             // name brings the next field to 38.
             EXPECT_EQ(d.find('\x1c'), std::string::npos);
             ASSERT_GE(d.size(), 49u);
             // first six, last four, length, filler, then expiry and service code
             EXPECT_TRUE(begins(d, "476173" "0010" "16" "0" "25121010"));
             EXPECT_EQ(d.substr(21, 17), "15CARDHOLDER/VISA");
             EXPECT_EQ(d.substr(38, 2), "1B");  // IC data follows, format B
             EXPECT_EQ(d.substr(40, 24), "FFFF9876543210E000000004");
             EXPECT_NE(d.find('=', 49), std::string::npos);
         }},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Scenario s = fast();
        // Setting 91.1 selects the layout and is in place before the terminal starts. In the block
        // above, without it, the tracks come in clear.
        s.config["91.1"] = r.setting;
        Bench b(s);
        // The same request goes out under another message number: the first three characters,
        // "23.", are replaced by the row's id. The check then gets the answer without the five
        // characters of id, status and "M".
        const std::string answer = b.pos.ask(std::string(r.request_id) + request.substr(3));
        ASSERT_TRUE(begins(answer, std::string(r.request_id) + "0M"));
        r.check(answer.substr(5));
    }
}

TEST(rbaTerminal, CardRequestsWaitForTheirInterface)
{
    Scenario s = fast();
    Card chip;
    chip.kind = Card::Kind::chip;
    Card keyed;
    keyed.kind = Card::Kind::keyed;
    Card cancel;
    cancel.kind = Card::Kind::cancel;
    // The cards are a queue: one is used up when a request takes it, and a request that does not
    // fit leaves the first in its place. The three answers below therefore have to come in this
    // order.
    s.cards = {chip, keyed, cancel};
    Bench b(s);
    // A swipe-only request does not take the chip card...
    EXPECT_TRUE(b.pos.tell(m("23.SWIPE CARD<FS>PVCCOD.K3Z<FS>1<FS>M")));
    // The event shows that the terminal looked at the card and passed it over; without it, silence
    // could also mean that it had not got that far. The request stays without an answer.
    EXPECT_TRUE(b.t().wait_event("card not taken", wait_time));
    // ... the same request for the chip does.
    EXPECT_EQ(b.pos.ask(m("23.INSERT CARD<FS>PVCCOD.K3Z<FS>1<FS>MS")), "23.0S");
    EXPECT_TRUE(b.t().card_in_reader());
    EXPECT_EQ(b.pos.ask("00.0000"), "00.0000");
    EXPECT_EQ(b.pos.msg(), "09.000000R");  // it leaves after the reset ended its transaction
    // With the chip card gone the keyed one is next. Its answer has the number, an empty name and
    // the expiry after "=".
    EXPECT_EQ(b.pos.ask(m("23.<FS>PVCCOD.K3Z<FS>1<FS>H")), "23.0H4761739001010010^=2512");
    // The cancelling cardholder gives status 2 and nothing after it.
    EXPECT_EQ(b.pos.ask(m("23.TAP CARD<FS>PVCCOD.K3Z<FS>1<FS>C")), "23.2");
}

// Asked for a swipe alone (a card read, a payment's fallback to the
// stripe), the cardholder swipes the scenario's swipes in turn, the last one
// again and again; a request that allows more takes the cards, from where
// they were.
TEST(rbaTerminal, ASwipeAloneTakesTheScenariosSwipes)
{
    std::string err;
    // Both lists are filled, so the test can tell which one a request draws from. Fields left out
    // take their defaults: the second swipe has no name and comes out as CARDHOLDER/VISA.
    const auto s = parse_scenario(R"({
      "settings": {"kernel_delay_ms": 1, "removal_delay_ms": 20},
      "cards": [{"kind": "chip"}, {"kind": "keyed"}],
      "swipes": [{"pan": "6035710000000001", "name": "MEMBER/LOYALTY", "expiry": "2812"},
                 {"pan": "4761739001010010", "expiry": "2812", "service_code": "201"}]})",
                                  &err);
    ASSERT_TRUE(s) << err;
    Bench b(*s);
    const std::string swipe = m("23.SWIPE CARD<FS>PVCCOD.K3Z<FS>1<FS>M");
    // The service code 201 stands right after the expiry in both tracks, "2812" and "201". The
    // first swipe names none and gets 101.
    const std::string visa =
        m("23.0MB4761739001010010^CARDHOLDER/VISA^28122010000000000000<FS>4761739001010010=281220100000000");
    EXPECT_EQ(b.pos.ask(swipe),
              m("23.0MB6035710000000001^MEMBER/LOYALTY^28121010000000000000<FS>6035710000000001=281210100000000"));
    EXPECT_EQ(b.pos.ask(swipe), visa);
    // The third request gets the second swipe again, as it is the last of the list. Message 87.
    // draws from the same list and, with no layout set, gives the same clear tracks.
    EXPECT_EQ(b.pos.ask("87." + swipe.substr(3)), "87." + visa.substr(3));
    // Allowing the chip as well switches to the cards, and the first of them is still there: three
    // swipes have used up none. The keyed card follows once the chip card is out.
    EXPECT_EQ(b.pos.ask(m("23.INSERT CARD<FS>PVCCOD.K3Z<FS>1<FS>MS")), "23.0S");
    EXPECT_EQ(b.pos.ask("00.0000"), "00.0000");
    EXPECT_EQ(b.pos.msg(), "09.000000R");
    EXPECT_EQ(b.pos.ask(m("23.<FS>PVCCOD.K3Z<FS>1<FS>H")), "23.0H4761739001010010^=2512");
}

// ----------------------------------------------------------------- chip

TEST(rbaTerminal, ContactChipExchange)
{
    struct Row {
        const char *name;
        std::string host_code, card_decision, letter, cryptogram_info;
    };
    // The codes are the ASCII digits in hexadecimal: 3030 is "00", 3035 is "05". In the third row
    // the host approves and the card still refuses, so the result follows the card: D with
    // cryptogram information 00. An approval gives 40.
    const Row rows[] = {
        {"approved by the host", "3030", "host", "A", "40"},
        {"declined by the host", "3035", "host", "D", "00"},
        {"declined by the card", "3030", "decline", "D", "00"},
    };
    // Each item is tag, length and value with a format letter. The length is in hexadecimal and
    // counts bytes: 32 digits after T57 are 10 (16 bytes), the 15 letters of the name are 0F.
    const std::string list02 =
        m("T57:10:h4761739001010010D251220100000000<FS>T5A:08:h4761739001010010<FS>T5F20:0F:aCARDHOLDER/VISA<FS>"
          "T5F24:03:h251231<FS>T5F34:01:h01<FS>T4F:07:hA0000000031010<FS>T50:0B:aVISA CREDIT<FS>"
          "T84:07:hA0000000031010<FS>T82:02:h1C00");
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Scenario s = fast();
        s.settings.removal_delay = Ms(-1);  // the test takes the card out
        Card c;
        c.kind = Card::Kind::chip;
        c.emv.card_decision = r.card_decision;
        s.cards = {c};
        Bench b(s);
        Pos &p = b.pos;
        EXPECT_EQ(p.ask(m("23.INSERT CARD<FS>PVCCOD.K3Z<FS>1<FS>S")), "23.0S");
        // The letters FHU name the steps at which the kernel is to stop. At each it sends a status
        // record ending in that letter and waits for a 33.09 from the POS.
        EXPECT_EQ(p.ask(m("33.00.0000<FS><FS>FHU<FS>36000<FS><FS>")), "33.00.0000");
        EXPECT_EQ(p.msg(), status_record('I', 'F'));
        // Resumes from F and hands over the amount in the same message. The kernel confirms first,
        // then sends the tag list and stops at H, so the two msg() calls below cannot change
        // places.
        EXPECT_EQ(p.ask(m("33.09.0000<FS>R<FS>T9F02:06:h000000001000<FS>")), "33.09.0000");
        EXPECT_EQ(p.msg(), m("33.02.0000<FS>") + list02);
        EXPECT_EQ(p.msg(), status_record('I', 'H'));
        EXPECT_EQ(p.ask(m("33.09.0000<FS>R<FS><FS>36000<FS><FS>")), "33.09.0000");
        // T in place of R carries a tag to set. It gets the same confirmation, and the kernel goes
        // on to wait for the amount.
        EXPECT_EQ(p.ask(m("33.09.0000<FS>T<FS>T9F33:03:h6008C8<FS>")), "33.09.0000");
        EXPECT_EQ(p.ask("04.1B000001000"), "04.0");
        EXPECT_TRUE(p.tell("13.1000"));
        // The cryptogram for the host comes once the amount has been given by 13.; before that the
        // POS has nothing to read.
        const std::string arqc = p.msg();
        EXPECT_TRUE(begins(arqc, m("33.03.0000<FS>T9F26:08:h")));
        // Cryptogram information 80 asks for the host's decision; after the host's reply it
        // changes to 40 or 00, as the rows give it.
        EXPECT_NE(arqc.find(m("<FS>T9F27:01:h80<FS>")), std::string::npos);
        EXPECT_NE(arqc.find(m("<FS>T9F02:06:h000000001000<FS>")), std::string::npos);
        EXPECT_NE(arqc.find(m("<FS>T9F34:03:h1F0302")), std::string::npos);
        EXPECT_TRUE(p.tell(m("33.04.0000<FS>D1004:01:a1<FS>T8A:02:h" + r.host_code +
                             "<FS>T91:08:h1122334455667788<FS>T71:05:h9F18020001<FS>")));
        const std::string result = p.msg();
        EXPECT_TRUE(begins(result, m("33.05.0000<FS>D1003:01:a" + r.letter + "<FS>T9F27:01:h" + r.cryptogram_info +
                                          "<FS>T9F26:08:h")));
        // The host's tags come back in the result as they were sent and in the same order, in the
        // declined rows too.
        EXPECT_NE(result.find(m("<FS>T8A:02:h" + r.host_code + "<FS>T91:08:h1122334455667788<FS>T71:05:h9F18020001")),
                  std::string::npos);
        EXPECT_NE(result.find(m("<FS>D0F11:05:h2000000000")), std::string::npos);  // the script ran
        // U is the last stop: the result is out, but the transaction ends with the resume below.
        // After that the status query reports step 0 with the card still inserted.
        EXPECT_EQ(p.msg(), status_record('I', 'U'));
        EXPECT_EQ(p.ask(m("33.09.0000<FS>R<FS><FS>")), "33.09.0000");
        EXPECT_EQ(p.ask(m("33.01.0000<FS><FS><FS><FS>")), status_record('I', '0'));
        b.t().remove_card();
        EXPECT_EQ(p.msg(), "09.000000R");
        EXPECT_EQ(p.ask(m("33.01.0000<FS><FS><FS><FS>")), status_record('R', '0'));
    }
}

TEST(rbaTerminal, ChipStopsOnlyWhereAskedAndPinSteps)
{
    // An older POS lists only F: no H, no U; the amount comes as 13.; the
    // offline PIN step N is reported when listed.
    Scenario s = fast();
    Card c;
    c.kind = Card::Kind::chip;
    c.emv.cvm = "offline_pin";
    c.emv.decision = "approve";
    s.cards = {c};
    s.settings.removal_delay = Ms(-1);
    Bench b(s);
    Pos &p = b.pos;
    EXPECT_EQ(p.ask(m("23.INSERT CARD<FS>PVCCOD.K3Z<FS>1<FS>S")), "23.0S");
    // Here the step letters stand in the first field after the header, while the other chip tests
    // put them in the second; the terminal has to take them from either.
    EXPECT_EQ(p.ask(m("33.00.0000<FS>FN<FS><FS>36000<FS><FS>")), "33.00.0000");
    EXPECT_EQ(p.msg(), status_record('I', 'F'));
    // At step F the amount message alone resumes the kernel, with no 33.09. The second 13.2500
    // below, after the tag list and the payment type, moves it on to the PIN step.
    EXPECT_TRUE(p.tell("13.2500"));
    EXPECT_TRUE(begins(p.msg(), m("33.02.0000<FS>")));
    EXPECT_EQ(p.ask("04.1A000002500"), "04.0");
    EXPECT_TRUE(p.tell("13.2500"));
    EXPECT_EQ(p.msg(), status_record('I', 'N'));
    EXPECT_EQ(p.ask(m("33.09.0000<FS>R<FS><FS>36000<FS><FS>")), "33.09.0000");
    // The card decides by itself, so the result follows the PIN step directly: no 33.03 comes and
    // no 33.04 is sent.
    const std::string result = p.msg();
    EXPECT_TRUE(begins(result, m("33.05.0000<FS>D1003:01:aA<FS>")));
    EXPECT_NE(result.find(m("<FS>T8A:02:h5931")), std::string::npos) << printable(bytes(result));  // Y1: approved offline
    // The card stays until taken out; the query sees it, then its removal.
    EXPECT_EQ(p.ask(m("33.01.0000<FS><FS><FS><FS>")), status_record('I', '0'));
    b.t().remove_card();
    EXPECT_EQ(p.msg(), "09.000000R");
}

// A chip card leaves when its transaction has ended: stopped at step U the
// kernel waits for the POS's resume however long it takes, and only then
// does removal_delay start. The fault's late message is timed on the
// terminal's own loop, five removal delays after the result: a card that
// left at the result would have been reported before it.
TEST(rbaTerminal, ChipCardStaysInTheReaderUntilTheResumeAtStepU)
{
    // Both resume letters have to end the transaction and let the card go without sending a second
    // result.
    for (const char action : {'R', 'J'}) {
        SCOPED_TRACE(std::string("resume ") + action);
        Scenario s = fast();
        Card c;
        c.kind = Card::Kind::chip;
        s.cards = {c};
        Fault late;
        late.match = "33.04";
        late.action = Fault::Action::send_after;
        late.message = "99.LATE";
        // Taken from the setting so that the ratio holds if fast() changes: with a removal delay
        // of 20 ms the message comes 100 ms after the host's reply.
        late.ms = Ms(5 * s.settings.removal_delay.count());
        s.faults = {late};
        Bench b(s);
        Pos &p = b.pos;
        EXPECT_EQ(p.ask(m("23.INSERT CARD<FS>PVCCOD.K3Z<FS>1<FS>S")), "23.0S");
        EXPECT_EQ(p.ask(m("33.00.0000<FS><FS>U<FS>36000<FS><FS>")), "33.00.0000");
        EXPECT_TRUE(begins(p.msg(), m("33.02.0000<FS>")));
        EXPECT_TRUE(p.tell("13.1000"));
        EXPECT_TRUE(begins(p.msg(), m("33.03.0000<FS>")));
        EXPECT_TRUE(p.tell(m("33.04.0000<FS>D1004:01:a1<FS>T8A:02:h3030<FS>")));
        EXPECT_TRUE(begins(p.msg(), m("33.05.0000<FS>D1003:01:aA<FS>")));
        EXPECT_EQ(p.msg(), status_record('I', 'U'));
        // Pos gives out units in the order of arrival, so a card that left too early would put
        // 09.000000R here and fail the comparison.
        EXPECT_EQ(p.msg(), "99.LATE") << "the card left before the transaction ended";
        EXPECT_TRUE(b.t().card_in_reader());
        EXPECT_EQ(p.ask(m(std::string("33.09.0000<FS>") + action + "<FS><FS>")), "33.09.0000");
        EXPECT_EQ(p.msg(), "09.000000R") << "no second result: the transaction had ended";
        EXPECT_FALSE(b.t().card_in_reader());
    }
}

TEST(rbaTerminal, CardPulledInTheMiddleOfTheKernel)
{
    Scenario s = fast();
    Card c;
    c.kind = Card::Kind::chip;
    s.cards = {c};
    Fault f;
    // The card is pulled by the first resume message itself, at a moment when the kernel is
    // stopped at F.
    f.match = "33.09";
    f.action = Fault::Action::remove_card;
    s.faults = {f};
    Bench b(s);
    Pos &p = b.pos;
    EXPECT_EQ(p.ask(m("23.INSERT CARD<FS>PVCCOD.K3Z<FS>1<FS>S")), "23.0S");
    EXPECT_EQ(p.ask(m("33.00.0000<FS><FS>FH<FS>36000<FS><FS>")), "33.00.0000");
    EXPECT_EQ(p.msg(), status_record('I', 'F'));
    // send and not ask: after the ACK come the declined result and the removal, and the answer to
    // 33.09 itself arrives last. ask would take the result for that answer.
    p.send(m("33.09.0000<FS>R<FS>T9F02:06:h000000000500<FS>"));
    EXPECT_TRUE(p.expect(Unit::Kind::ack));
    // The result is a decline with the reason CRPRE in D1010, although no host was asked.
    EXPECT_TRUE(begins(p.msg(), m("33.05.0000<FS>D1003:01:aD<FS>D1010:05:aCRPRE<FS>")));
    EXPECT_EQ(p.msg(), "09.000000R");
    EXPECT_EQ(p.msg(), "33.09.0000");
    EXPECT_FALSE(b.t().card_in_reader());
}

TEST(rbaTerminal, ContactlessChip)
{
    Scenario s = fast();
    Card c;
    c.kind = Card::Kind::contactless_chip;
    s.cards = {c};
    Bench b(s);
    Pos &p = b.pos;
    // The request allows stripe and tap, and the chip card held to the reader answers with E.
    EXPECT_EQ(p.ask(m("23.TAP CARD<FS>PVCCOD.K3Z<FS>1<FS>MC")), "23.0E");
    // The tag list and the cryptogram follow by themselves: no 33.00 starts a kernel here, and
    // there are no steps to resume.
    const std::string list = p.msg();
    EXPECT_TRUE(begins(list, m("33.02.0000<FS>")));
    EXPECT_NE(list.find(m("<FS>D101C:01:a1")), std::string::npos);  // no cardholder verification
    const std::string arqc = p.msg();
    EXPECT_TRUE(begins(arqc, m("33.03.0000<FS>")));
    // No verification took place, so the tag with its result is left out and not sent empty.
    EXPECT_EQ(arqc.find("T9F34"), std::string::npos);
    EXPECT_TRUE(p.tell(m("33.04.0000<FS>D1004:01:a1<FS>T8A:02:h3030<FS>")));
    EXPECT_TRUE(begins(p.msg(), m("33.05.0000<FS>D1003:01:aA<FS>")));
    EXPECT_FALSE(b.t().card_in_reader());
    EXPECT_EQ(p.ask("11."), "11.00");  // no removal message follows a tap
}

// -------------------------------------------------------- cardholder side

TEST(rbaTerminal, SignatureBlocks)
{
    Scenario s = fast();
    s.signature.points = sample_signature();
    s.signature.block_size = 50;
    Bench b(s);
    const Bytes &pts = s.signature.points;
    // Rounded up, so a last block of less than 50 bytes counts: 120 bytes would make 3 blocks.
    const size_t blocks = (pts.size() + 49) / 50;
    // The block number is appended as a single digit to "00070". More than nine blocks would break
    // the six-digit names, also that of the query one past the end.
    ASSERT_LE(blocks, 9u);
    EXPECT_EQ(b.pos.ask("20.PLEASE SIGN"), "20.0");
    // Variable 000712 holds the number of blocks; the blocks themselves start at 000700.
    EXPECT_EQ(b.pos.ask("29.10000712"), "29.20000712" + std::to_string(blocks));
    Bytes joined;
    for (size_t n = 0; n < blocks; ++n) {
        const std::string var = "00070" + std::to_string(n);
        const std::string a = b.pos.ask("29.10" + var);
        ASSERT_TRUE(begins(a, "29.20" + var));
        // The answer's head is 11 characters long, "29.20" and the six digits of the variable.
        // What follows is signature data, taken without any unescaping.
        joined.insert(joined.end(), a.begin() + 11, a.end());
    }
    EXPECT_EQ(joined, pts);
    // Blocks are counted from 0, so this asks for the one after the last and gets the status of a
    // variable that has no value.
    EXPECT_EQ(b.pos.ask("29.1000070" + std::to_string(blocks)), "29.6");

    // The sample is a stream the signature converter draws.
    uint8_t *tiff = nullptr;
    size_t tiff_len = 0;
    ASSERT_EQ(sig_device_to_tiff(0, pts.data(), pts.size(), 0, &tiff, &tiff_len), 1);
    // A TIFF header alone takes 8 bytes, so more than that means an image was written.
    EXPECT_GT(tiff_len, 8u);
    K_free(tiff);

    // Changes the scenario of the running terminal. The next request already gets the status 1,
    // though the signature points are still there.
    b.t().update([](Scenario &sc) { sc.signature.status = std::string(1, '1'); });
    EXPECT_EQ(b.pos.ask("20.PLEASE SIGN"), "20.1");
}

TEST(rbaTerminal, PromptsPinAndInputs)
{
    Scenario s = fast();
    // A rule has the prompt number, the text, the status, a delay and a count. Prompt -1 fits any
    // number, and it stands last so that 155 and 251 find their own rules first. The prompt is the
    // last three digits of the request: 00304155 is answered by the rule for 155, status 0 and
    // "012".
    s.inputs = {{155, "012", "0", Ms(0), -1}, {251, "", "1", Ms(0), -1}, {-1, "5551234567", "0", Ms(0), 1}};
    s.keys = {{"PVCSEL.K3Z", "B", "0", Ms(0), -1}, {"AMTV.K3Z", "\x1b", "0", Ms(0), -1}};
    Bench b(s);
    // Status 1 comes back without text. The two PIN requests differ in one letter: D adds the key
    // data behind the PIN block, M gives the block alone.
    converse(b, {
                    {"21.00304155<FS>%z%m3%M4", "21.0012"},
                    {"21.00509251<FS>%m5%M9", "21.1"},
                    {"21.00110202<FS>%m10%M10", "21.05551234567"},
                    {"24.PVCSEL.K3Z<FS>Bbtna,S<FS>Bbtna,DEBIT<FS>Bbtnb,S<FS>Bbtnb,CREDIT<FS>", "24.0B"},
                    {"31.D*14<FS>4761739001010010<FS>PIN", "31.00123456789ABCDEFFFFF9876543210E00001"},
                    {"31.M*14<FS>4761739001010010<FS>PIN", "31.00123456789ABCDEF"},
                    {"24.AMTV.K3Z<FS>TPROMPTLINE1,TOTAL OK?", "24.0<ESC>"},
                });
    // The last row's form set this text, and the cardholder's key did not clear it.
    EXPECT_EQ(b.t().display(), "TOTAL OK?");
    // The third input rule was for one answer only: now nobody answers.
    EXPECT_TRUE(b.pos.tell(m("21.00110202<FS>%m10%M10")));
    EXPECT_TRUE(b.t().wait_event("input 202: the cardholder does not answer", wait_time));
    b.t().update([](Scenario &sc) { sc.pin.status = std::string(1, '3'); });
    EXPECT_EQ(b.pos.ask(m("31.D*14<FS>4761739001010010<FS>PIN")), "31.3");
}

// ------------------------------------------------------------------ faults

TEST(rbaTerminal, FaultSwitches)
{
    // Builds a quick scenario with one fault on "11."; more sets what a fault needs beyond its
    // action. Unless times is set, the fault works once, which many cases use: the same message
    // sent again gets the normal answer.
    auto with = [](Fault::Action a, std::function<void(Fault &)> more = nullptr) {
        Scenario s = fast();
        // No case here waits for the terminal to send a frame again: the
        // POS's ACK may come late on a loaded machine.
        s.settings.resend = Ms(600000);
        Fault f;
        f.match = "11.";
        f.action = a;
        if (more)
            more(f);
        s.faults = {f};
        return s;
    };
    {
        SCOPED_TRACE("NAK twice, then answer");
        Scenario s = with(Fault::Action::nak, [](Fault &f) { f.times = 2; });
        Bench b(s);
        // Both NAKs use up the count; the third sending is ACKed and answered.
        for (int i = 0; i < 2; ++i) {
            b.pos.send("11.");
            EXPECT_TRUE(b.pos.expect(Unit::Kind::nak));
        }
        EXPECT_EQ(b.pos.ask("11."), "11.00");
    }
    {
        SCOPED_TRACE("never ACK");
        Bench b(with(Fault::Action::ignore));
        b.pos.send("11.");
        EXPECT_TRUE(begins(b.pos.ask("07."), "07.INGENICO"));  // the first thing back is the next ACK
        EXPECT_EQ(b.pos.ask("11."), "11.00");
    }
    {
        SCOPED_TRACE("ACK without an answer");
        Bench b(with(Fault::Action::silent));
        EXPECT_TRUE(b.pos.tell("11."));
        // The fault is spent, and nothing of the first message's missing answer is sent later: the
        // next units are this message's ACK and answer.
        EXPECT_EQ(b.pos.ask("11."), "11.00");
    }
    {
        SCOPED_TRACE("drop the link");
        Bench b(with(Fault::Action::drop));
        b.pos.send("11.");
        EXPECT_TRUE(b.t().wait_event("disconnected", wait_time));
        std::string seen;
        for (const Entry &e : b.t().entries())
            seen += e.kind + " ";
        EXPECT_EQ(seen, "event msg event ack event ");  // connected, 11., the fault, its ACK, disconnected
    }
    {
        SCOPED_TRACE("late answer");
        Bench b(with(Fault::Action::delay, [](Fault &f) { f.ms = Ms(150); }));
        // Taken before sending, so the time measured holds the whole delay and the check can set a
        // lower limit without failing on a slow machine.
        const auto start = Clock::now();
        EXPECT_EQ(b.pos.ask("11."), "11.00");
        EXPECT_GE(Clock::now() - start, Ms(150));
    }
    {
        SCOPED_TRACE("wrong LRC, then the good frame after the NAK");
        Bench b(with(Fault::Action::bad_lrc));
        EXPECT_TRUE(b.pos.tell("11."));
        // Read with next(), because msg() would report the bad LRC as a text. The fault spoils one
        // sending, so the NAK brings the same answer in a good frame.
        const auto bad = b.pos.next();
        ASSERT_TRUE(bad);
        EXPECT_EQ(bad->kind, Unit::Kind::frame);
        EXPECT_FALSE(bad->lrc_ok);
        b.pos.nak();
        EXPECT_EQ(b.pos.msg(), "11.00");
    }
    {
        SCOPED_TRACE("split writes");
        Bench b(with(Fault::Action::split, [](Fault &f) {
            f.chunk = 2;
            f.gap = Ms(2);
        }));
        EXPECT_EQ(b.pos.ask("11."), "11.00");
        // 02 31 | 31 2E | 30 30 | 03 LRC (the last is recorded just after it went)
        auto pieces = [&] {
            size_t n = 0;
            for (const Record &r : b.dev.sim->records())
                n += r.dir == Record::Dir::out && r.data.size() <= 2 && r.data != Bytes{ACK};
            // The frame 02 31 31 2E 30 30 03 2D has 8 bytes and goes out in 4 pieces of 2. The ACK
            // is short too and has to be left out of the count.
            return n;
        };
        EXPECT_TRUE(b.pos.l.run_until([&] { return pieces() == 4; })) << pieces();
    }
    {
        SCOPED_TRACE("NAK and the answer in one write, the answer again");
        Bench b(with(Fault::Action::nak_reply));
        b.pos.send("11.");
        ASSERT_TRUE(b.pos.l.run_until([&] { return b.pos.c.got.size() >= 8; }));
        EXPECT_EQ(b.pos.c.got, cat_bytes({NAK}, stx_frame("11.00")));
        // Looking at got directly took nothing from Pos, which keeps its own position, so the same
        // bytes still come out as units.
        EXPECT_TRUE(b.pos.expect(Unit::Kind::nak));
        // Not ACKed, as this POS acts on the NAK and sends its message again. The terminal then
        // ACKs it, repeats the answer and lists the message twice among those received.
        EXPECT_EQ(b.pos.msg(false), "11.00");
        b.pos.send("11.");  // the POS sends its frame again
        EXPECT_TRUE(b.pos.expect(Unit::Kind::ack));
        EXPECT_EQ(b.pos.msg(), "11.00");  // the answer is sent again
        EXPECT_EQ(b.t().received().size(), 2u);
    }
    {
        SCOPED_TRACE("ACK and the answer in one write");
        Bench b(with(Fault::Action::ack_with_reply));
        EXPECT_EQ(b.pos.ask("11."), "11.00");
        // ask succeeds whether or not the two came in one write, so the proof is in the
        // simulator's records: one outgoing record must hold the ACK and the frame together.
        auto together = [&] {
            for (const Record &r : b.dev.sim->records())
                if (r.dir == Record::Dir::out && r.data == cat_bytes({ACK}, stx_frame("11.00")))
                    return true;
            return false;
        };
        EXPECT_TRUE(b.pos.l.run_until(together)) << b.dev.sim->transcript();
    }
    {
        SCOPED_TRACE("noise before the answer");
        Bench b(with(Fault::Action::noise, [](Fault &f) { f.count = 5; }));
        EXPECT_TRUE(b.pos.tell("11."));
        // The noise comes after the ACK and has no control bytes in it, so the framer gives it out
        // as one unit when the STX of the answer arrives.
        EXPECT_TRUE(b.pos.expect(Unit::Kind::bytes));
        EXPECT_EQ(b.pos.msg(), "11.00");
    }
    {
        SCOPED_TRACE("a stray message before the answer, a late one after it");
        Scenario s = with(Fault::Action::send_before, [](Fault &f) { f.message = "29.200004101"; });
        Fault after;
        after.match = "07.";
        after.action = Fault::Action::send_after;
        after.message = "33.05.0000";
        after.ms = Ms(20);
        s.faults.push_back(after);
        Bench b(s);
        // ask takes the first frame after the ACK, which is the stray one; the real answer is
        // still queued for msg().
        EXPECT_EQ(b.pos.ask("11."), "29.200004101");
        EXPECT_EQ(b.pos.msg(), "11.00");
        EXPECT_TRUE(begins(b.pos.ask("07."), "07."));
        EXPECT_EQ(b.pos.msg(), "33.05.0000");
    }
    {
        SCOPED_TRACE("another answer: the message still acts; one without an answer gets it too");
        Scenario s = fast();
        Fault write;
        write.match = "60.";
        write.action = Fault::Action::answer;
        // The literal is split after \x1c because C++ would otherwise read the digits that follow
        // as part of the escape.
        write.message = "60.2" "\x1c" "10";
        Fault amount;
        amount.match = "13.";
        amount.action = Fault::Action::answer;
        amount.message = "13.0";
        s.faults = {write, amount};
        Bench b(s);
        EXPECT_EQ(b.pos.ask(m("60.7<GS>29<GS>2")), m("60.2<FS>10"));
        // The POS was told something else, yet the value was written: the fault replaces the
        // answer and not the work done for the message.
        EXPECT_EQ(b.t().config("7.29"), "2");
        EXPECT_EQ(b.pos.ask("13.500"), "13.0");
        EXPECT_EQ(b.t().amount(), 500);
        // Once spent, the terminal answers as itself.
        EXPECT_EQ(b.pos.ask(m("60.7<GS>29<GS>4")), "60.2");
    }
    {
        SCOPED_TRACE("an unacknowledged frame is sent again, then given up");
        Scenario s = fast();
        s.settings.resend = Ms(30);
        s.settings.max_resends = 2;
        Bench b(s);
        b.pos.send("11.");
        EXPECT_TRUE(b.pos.expect(Unit::Kind::ack));
        // The first sending and two repeats make three equal frames. msg(false) keeps the ACK
        // back, since an ACK would end the repeats.
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(b.pos.msg(false), "11.00");
        EXPECT_TRUE(b.t().wait_event("gave up sending 11.00", wait_time));
        size_t resends = 0;
        for (const Entry &e : b.t().entries())
            resends += e.kind == "resend";
        // Repeats are recorded under a kind of their own, so the first sending does not count
        // here.
        EXPECT_EQ(resends, 2u);
        // A NAK makes the terminal send its frame again at once.
        b.t().update([](Scenario &sc) { sc.settings.resend = Ms(60000); });
        b.pos.send("07.");
        EXPECT_TRUE(b.pos.expect(Unit::Kind::ack));
        // Kept without an ACK and then refused. With the repeat time now at a minute, the second
        // copy can only be the reply to the NAK.
        const std::string unit = b.pos.msg(false);
        b.pos.nak();
        EXPECT_EQ(b.pos.msg(), unit);
        // A bad LRC from the POS is NAKed.
        b.pos.send("11.", false);
        EXPECT_TRUE(b.pos.expect(Unit::Kind::nak));
    }
}

// -------------------------------------------------------- swap and reboot

TEST(rbaTerminal, SwapTheUnit)
{
    Scenario s = fast();
    s.unit.stored_serial = "80012345";
    UnitData other;
    other.model = "iPP350";
    other.serial = "90055501";
    other.app_version = "1900";
    other.stored_serial = "12345678";
    // Two entries because a swap uses one up: the first goes to swap() below, the second to the
    // reconnect.
    s.next_units = {other, other};
    s.settings.swap_on_reconnect = true;
    Bench b(s);
    EXPECT_EQ(b.pos.ask(m("61.4<GS>10<FS>")), m("61.24<GS>10<FS>80012345"));
    // The unit changes under an open connection: the POS goes on with the same line and finds
    // another model, serial and stored setting.
    b.t().swap();
    const std::string unit = b.pos.ask("07.");
    EXPECT_TRUE(begins(unit, m("07.INGENICO<FS>iPP350<FS>90055501<FS>")));
    EXPECT_EQ(b.pos.ask(m("61.4<GS>10<FS>")), m("61.24<GS>10<FS>12345678"));

    // Closing and opening the line plugs in the next unit.
    b.pos.c.close();
    // The terminal has to notice the closed line before it is opened again, or the two would not
    // count as a disconnect and a connect.
    ASSERT_TRUE(b.pos.l.run_until([&] { return b.dev.sim->count(Counter::disconnects) == 1; }));
    // Puts the first unit back by hand, so that the iPP350 found after the reconnect can only come
    // from the second entry in next_units.
    b.t().swap(s.unit);
    b.pos.attach(open_serial(b.dev.sim->path()));
    ASSERT_TRUE(b.dev.sim->wait_count(Counter::connects, 2, wait_time));
    EXPECT_TRUE(begins(b.pos.ask("07."), m("07.INGENICO<FS>iPP350<FS>90055501<FS>")));
    EXPECT_TRUE(b.t().wait_event("unit swapped: iPP350 90055501", wait_time));
}

TEST(rbaTerminal, RebootDropsTheLinkAndComesBack)
{
    struct Row {
        const char *name;
        std::string send, answer;
    };
    // Two ways into a reboot: message 97., which is only ACKed, and a file ending in .OGZ, which
    // is first answered as a good upload.
    const Row rows[] = {
        {"97.", "97.", ""},
        {"an .OGZ upload", m("62.0801000001PKG.OGZ<FS>package"), "62.0"},
    };
    // A pseudo-terminal throws away what its reader has not read yet when
    // the terminal's end goes: the line drops well after the ACK, so that a
    // loaded machine's reader has it first.
    Scenario s = fast();
    s.settings.reboot_drop = Ms(500);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Bench b(s);
        if (r.answer.empty())
            EXPECT_TRUE(b.pos.tell(r.send));
        else
            EXPECT_EQ(b.pos.ask(r.send), r.answer);
        ASSERT_TRUE(b.pos.l.run_until([&] { return b.pos.c.ended; }));
        // The line is opened again only after this event; attach then starts a new framer, so
        // nothing left over from before the reboot is mixed in.
        ASSERT_TRUE(b.t().wait_event("back after reboot", wait_time));
        b.pos.attach(open_serial(b.dev.sim->path()));
        EXPECT_EQ(b.pos.ask("11."), "11.00");
    }
}

// ---------------------------------------------------------------- transports

TEST(rbaTerminal, OverTcp)
{
    Device dev = start_listen(fast());
    Pos pos;
    pos.attach(open_tcp(dev.sim->port()));
    EXPECT_EQ(pos.ask("11."), "11.00");
}

TEST(rbaTerminal, ConnectsInAndRegisters)
{
    CertFiles cert("rba");
    K_tls_ctx_t *ctx = nullptr;
    // Without the tool that makes the certificate ctx stays null; the plain connection is still
    // tested and the TLS round skipped.
    if (cert.ok) {
        ASSERT_EQ(K_tls_server_ctx_create(&ctx, cert.key.c_str(), cert.cert.c_str()), K_OK) << K_tls_last_error();
    }
    for (bool tls : {false, true}) {
        if (tls && !ctx)
            continue;  // no openssl tool
        SCOPED_TRACE(tls ? "TLS" : "plain");
        Listener srv(tls ? ctx : nullptr);
        ConnectOptions o;
        o.port = static_cast<uint16_t>(srv.port);
        o.tls.enabled = tls;
        // The server's own certificate is given as the authority to check it against, and
        // server_name is the name expected in it.
        o.tls.ca_file = tls ? cert.cert : "";
        o.tls.server_name = "localhost";
        Scenario s = fast();
        s.settings.reconnect = Ms(20);
        Device dev = start_connect(s, o);
        // Waits for both ends: the listener has accepted a client and the simulator reports itself
        // connected. The listener's loop has to run meanwhile, as it does the accepting.
        ASSERT_TRUE(srv.l.run_until([&] { return !srv.s.clients.empty() && dev.sim->connected(); }));
        Pos pos;
        // The POS talks over the accepted client here, so it must run the listener's loop and not
        // its own, or no bytes would be read.
        pos.use(srv.l, srv.client(0));
        EXPECT_TRUE(begins(pos.ask("07."), m("07.INGENICO<FS>iSC250<FS>80012345<FS>")));
        // The server drops it: the terminal connects again by itself.
        srv.client(0).close();
        // The closed client stays in the list, so the new connection makes it two and has index 1.
        // use() starts a new framer for it.
        ASSERT_TRUE(srv.l.run_until([&] { return srv.s.clients.size() == 2; }));
        pos.use(srv.l, srv.client(1));
        EXPECT_EQ(pos.ask("11."), "11.00");
    }
    K_tls_ctx_destroy(ctx);
}

TEST(rbaTerminal, OverHidReports)
{
    // Applies to the whole process, so it is set before the terminal appears and taken back at the
    // end, after the device is gone.
    K_io_hid_fake_only(1);
    Device dev = start_hid(fast());
    const uint16_t product = 0x0071;
    K_io_t *io = nullptr;
    // Opened by vendor, product and serial number; the last is the serial of the default unit,
    // which the terminal also reports in 07.
    ASSERT_EQ(K_io_hid_create_one(&io, 0x0B00, &product, 1, "80012345"), K_OK);
    Pos pos;
    pos.attach(io, true);
    EXPECT_EQ(pos.ask("11."), "11.00");
    // The unit data is longer than one report: 30 bytes, then the rest.
    const std::string unit = pos.ask("07.");
    EXPECT_TRUE(begins(unit, "07.INGENICO"));
    std::vector<Bytes> reports;
    for (const Record &r : dev.sim->records())
        if (r.dir == Record::Dir::out)
            reports.push_back(r.data);
    // The order is the ACK and answer of 11., then the ACK and the first part of 07. That answer
    // has 55 characters, 58 bytes with STX, ETX and LRC, so it fills one report with 30 and leaves
    // 28 for another.
    ASSERT_GE(reports.size(), 4u);
    for (const Bytes &r : reports) {
        ASSERT_EQ(r.size(), 32u);
        EXPECT_EQ(r[0], 2);
    }
    // A report has the id 2, the number of bytes used and then the data. The ACK travels alone
    // with length 1, though the report still has 32 bytes.
    EXPECT_EQ(Bytes(reports[0].begin(), reports[0].begin() + 3), (Bytes{2, 1, ACK}));
    EXPECT_EQ(Bytes(reports[2].begin(), reports[2].begin() + 3), (Bytes{2, 1, ACK}));  // the ACK of 07.
    EXPECT_EQ(reports[3][1], 30);
    // The connection is closed while the device still exists, and the pointer is cleared because
    // pos outlives it. The device goes next, before the switch is set back.
    K_io_destroy(pos.c.io);
    pos.c.io = nullptr;
    dev = Device();
    K_io_hid_fake_only(0);
}

TEST(rbaTerminal, OverTheFakeHidDirectory)
{
    // The terminal as another process would play it: the library finds it
    // in the directory, not among this process's fakes.
    FakeHidDir dir;
    const Scenario s = fast();
    Options o;
    // The terminal is attached by hand here and not by start_hid, so it has to be told to speak in
    // reports.
    o.hid = true;
    Device dev;
    dev.sim = Sim::hid_dir(dir.path, hid_options(s.unit));
    dev.term = Terminal::attach(*dev.sim, s, o);
    // The entry's name is made of vendor, product and serial, the same three values by which the
    // library looks for it below.
    EXPECT_EQ(dev.sim->path(), "fakehiddir:" + dir.path + "/0b00-0071-80012345");
    const uint16_t product = 0x0071;
    K_io_t *io = nullptr;
    ASSERT_EQ(K_io_hid_create_one(&io, 0x0B00, &product, 1, "80012345"), K_OK) << K_io_dev_strerror(K_ENOTFOUND);
    Pos pos;
    pos.attach(io, true);
    EXPECT_EQ(pos.ask("11."), "11.00");
    EXPECT_TRUE(begins(pos.ask("07."), "07.INGENICO"));
    size_t out = 0;
    for (const Record &r : dev.sim->records()) {
        if (r.dir != Record::Dir::out)
            continue;
        ++out;
        EXPECT_EQ(r.data.size(), 32u);
        EXPECT_EQ(r.data[0], 2);
    }
    EXPECT_GE(out, 4u);
    K_io_destroy(pos.c.io);
    pos.c.io = nullptr;
}

// ------------------------------------------------------------------ scenario

TEST(rbaScenario, ExamplesRead)
{
    size_t n = 0;
    for (const auto &e : fs::directory_iterator(fs::path(K_SOURCE_DIR) / "tools/kdsim/examples")) {
        // Each protocol's examples are named after it.
        if (e.path().extension() != ".json" || e.path().filename().string().rfind("rba-", 0) != 0)
            continue;
        SCOPED_TRACE(e.path().filename().string());
        std::string err;
        EXPECT_TRUE(load_scenario(e.path().string(), &err)) << err;
        ++n;
    }
    // A lower limit, so that a moved or empty directory fails the test and does not pass with
    // nothing read.
    EXPECT_GE(n, 8u);
    // So is every scenario of the README's RBA section.
    std::ifstream readme(fs::path(K_SOURCE_DIR) / "tools/kdsim/README.md");
    const std::string all((std::istreambuf_iterator<char>(readme)), {});
    const size_t from = all.find("## The Ingenico RBA terminal");
    ASSERT_NE(from, std::string::npos);
    // The search starts one character on and wants a line break before the "## ", so it finds the
    // next heading of the same level; a "### " heading stays inside the section. With no later
    // heading the section runs to the end of the file.
    const size_t to = all.find("\n## ", from + 1);
    const std::string text = all.substr(from, to == std::string::npos ? std::string::npos : to - from);
    size_t blocks = 0;
    for (size_t at = text.find("```json\n"); at != std::string::npos; at = text.find("```json\n", at + 1)) {
        // The opening mark "```json" with its line break is 8 characters long, so the scenario
        // starts at at + 8 and has end - at - 8 characters.
        const size_t end = text.find("```", at + 8);
        ASSERT_NE(end, std::string::npos);
        std::string err;
        EXPECT_TRUE(parse_scenario(text.substr(at + 8, end - at - 8), &err)) << err << " in README block " << blocks;
        ++blocks;
    }
    EXPECT_GE(blocks, 8u);
    std::string err;
    const auto s = load_scenario(std::string(K_SOURCE_DIR) + "/tools/kdsim/examples/rba-signature.json", &err);
    ASSERT_TRUE(s) << err;
    // The points in the example file and those built in the test code are two copies of one
    // signature and have to be changed together.
    EXPECT_EQ(s->signature.points, sample_signature());
    EXPECT_EQ(s->keys.at(0).times, 1);
}

TEST(rbaScenario, Errors)
{
    // An error starts with the path to the value at fault, counted from 0: swipes[1].kind is the
    // second swipe. The rows give the beginning of each message, so long lists of permitted words
    // need not be repeated.
    const std::pair<const char *, const char *> rows[] = {
        {"[]", "scenario: must be an object"},
        {"{\"colour\": 1}", "scenario: unknown key \"colour\""},
        {"{\"cards\": [{\"kind\": \"magic\"}]}", "cards[0].kind: must be one of swipe, chip"},
        {"{\"cards\": [{\"emv\": {\"cvm\": \"retina\"}}]}", "cards[0].emv.cvm: must be one of"},
        {"{\"swipes\": [{}, {\"kind\": \"magic\"}]}", "swipes[1].kind: must be one of swipe, chip"},
        {"{\"faults\": [{\"match\": \"11.\"}]}", "faults[0]: needs \"do\""},
        {"{\"faults\": [{\"do\": \"explode\"}]}", "faults[0].do: unknown fault \"explode\""},
        {"{\"faults\": [{\"do\": \"send_after\"}]}", "faults[0]: needs \"message\""},
        {"{\"faults\": [{\"do\": \"answer\"}]}", "faults[0]: needs \"message\""},
        {"{\"config\": {\"410\": \"x\"}}", "config.410: a setting is named group.index"},
        {"{\"variables\": {\"409\": \"1\"}}", "variables.409: a variable is named by its six digits"},
        {"{\"signature\": {\"points_hex\": \"6G\"}}", "signature.points_hex: must be hexadecimal"},
        {"{\"files\": [{\"text\": \"x\"}]}", "files[0]: needs a \"name\""},
        {"{\"settings\": {\"removal_delay_ms\": -2}}", "settings.removal_delay_ms: must be a whole number from -1"},
        {"{\"unit\": {\"serial\": \"\\u0100\"}}", "unit.serial: holds a character above U+00FF"},
        {"{\"inputs\": [{\"status\": \"2\"}]}", "inputs[0].status: must be one of 0, 1"},
        {"{", "not JSON"},
    };
    for (const auto &[json, error] : rows) {
        SCOPED_TRACE(json);
        std::string err;
        EXPECT_FALSE(parse_scenario(json, &err));
        // rfind with position 0 looks at the start alone, so the result is 0 if the error begins
        // with the expected text.
        EXPECT_EQ(err.rfind(error, 0), 0u) << err;
    }
    std::string err;
    const auto s = parse_scenario(R"({"cards": [{"kind": "swipe", "data": "B1^X^\u001c4=1"}], "faults": [{"do": "gs"}]})", &err);
    ASSERT_TRUE(s) << err;
    EXPECT_EQ(*s->cards[0].data, "B1^X^\x1c" "4=1");
    EXPECT_EQ(s->faults[0].action, Fault::Action::gs);
}
