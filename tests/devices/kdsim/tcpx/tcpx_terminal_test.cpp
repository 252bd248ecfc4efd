// kdsim's TCPX terminal driven by hand-made frames over a pty: the text
// answers of the open and close, the card reader's removal wait, VEGA's
// session statuses, acknowledgements by sequence id, its own messages with
// their resends, the faults, the customer's card, keys, menu choices and
// PIN, VEGA's init data chunks, the P1.6 codec, and the scenario files with
// their errors.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kdsim/tcpx.h"
#include "rba_pos.h"

using namespace kdsim;
using namespace kdsim::tcpx;
using namespace kdsim_test;
namespace fs = std::filesystem;

namespace {

Scenario quick()
{
    Scenario s;
    s.settings.vega_delay = Ms(0);
    s.settings.vega_resend = Ms(300);
    return s;
}

struct Bench {
    Device dev;
    Pos pos;
    explicit Bench(const Scenario &s = quick())
    {
        dev = start_pty(s);
        pos.attach(open_serial(dev.sim->path()));
        EXPECT_TRUE(dev.sim->wait_connected(wait_time));
    }
    Terminal &t() { return *dev.term; }

    // A packet (F0 or F1) sent in P1.6; the answer's packet decoded, or
    // "<...>" when none came or it was no packet.
    std::string ask_packet(const char *id, const Bytes &packet)
    {
        const std::string answer = pos.ask(std::string(id) + "." + p16_encode(packet));
        return decoded(answer);
    }
    std::string next_packet() { return decoded(pos.msg()); }
    static std::string decoded(const std::string &answer)
    {
        if (answer.size() < 3 || (answer.rfind("F0.", 0) != 0 && answer.rfind("F1.", 0) != 0))
            return "<" + answer + ">";
        const auto b = p16_decode(answer.substr(3));
        return b ? answer.substr(0, 3) + to_hex(*b) : "<no P1.6>";
    }
};

Bytes session(uint8_t cmd)
{
    Bytes p = hex("001B");
    p.push_back(cmd);
    p.push_back(0);
    p.push_back(1);
    for (const std::string name : {"PRAVINE", "VEGA"})
        for (size_t i = 0; i < 12; ++i)
            p.push_back(i < name.size() ? static_cast<uint8_t>(name[i]) : 0);
    return p;
}

// An EMV command of the POS: sequence id, service, sub-code, data.
Bytes emv(uint8_t seq, uint8_t service, uint8_t sub, const Bytes &data = {})
{
    Bytes p = session(0);
    const size_t len = 32 + data.size();
    p[0] = static_cast<uint8_t>(len >> 8);
    p[1] = static_cast<uint8_t>(len);
    p[2] = 4;
    p[3] = seq;
    p[4] = 0;
    p.insert(p.begin() + 5, 1);
    p.push_back(service);
    p.push_back(sub);
    p.push_back(static_cast<uint8_t>(data.size()));
    p.push_back(static_cast<uint8_t>(data.size() >> 8));
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

// The start of a VEGA message of the terminal: length, type 4, sequence
// id, status, version, "VEGA", "PRAVINE", service, reason.
std::string vega_head(size_t data_len, uint8_t seq, uint8_t service, uint8_t reason)
{
    Bytes p = {static_cast<uint8_t>((32 + data_len) >> 8), static_cast<uint8_t>(32 + data_len), 4, seq, 0, 1};
    for (const std::string name : {"VEGA", "PRAVINE"})
        for (size_t i = 0; i < 12; ++i)
            p.push_back(i < name.size() ? static_cast<uint8_t>(name[i]) : 0);
    p.push_back(service);
    p.push_back(reason);
    p.push_back(static_cast<uint8_t>(data_len));
    p.push_back(static_cast<uint8_t>(data_len >> 8));
    return "F1." + to_hex(p);
}

TEST(tcpxCodec, P16Vectors)
{
    EXPECT_EQ(p16_encode(hex("010203")), "@PHC@");
    EXPECT_EQ(p16_encode(hex("0102")), "@PH");
    EXPECT_EQ(p16_encode({}), "@");
    EXPECT_EQ(p16_decode("@PHC@"), hex("010203"));
    EXPECT_EQ(p16_decode("@PH"), hex("0102"));
    EXPECT_EQ(p16_decode("@"), Bytes());
    EXPECT_FALSE(p16_decode("@P\x1c"));
    EXPECT_FALSE(p16_decode("\x80@"));
}

TEST(tcpxTerminal, OpenAndCloseMessages)
{
    Scenario s = quick();
    s.loadid = "ID1";
    s.identity.contactless = true;
    Bench b(s);
    const std::pair<std::string, std::string> rows[] = {
        {"50.", "50.0"},
        {"51.S", "51.0S123456 00000078 "},
        {"51.X", "51.1"},
        {"5D.4", "5D.041000 0100/1001 0200/1002 0300/3065 0412/829635 0123"},
        {"5D.3", "5D.03iPP320"},
        {"5D.5", "5D.05C"},
        {"5D.9", "5D.1"},
        {"60.0", "60.0ID1" + std::string(297, '\0')},
        {"60.2FF", "60.0"},
        {"60.0", "60.1"},
        {"60.1NEW" + std::string(297, '\0'), "60.0"},
        {"60.0", "60.0NEW" + std::string(297, '\0')},
        {"60.1" + std::string(301, 'x'), "60.1"},
        {"58.0040" + std::string(64, 'x'), "58.0"},
        {"58.00", "58.1"},
        {"5B.5C", "5B.0"},
        {"6U.0000000", "6U.0"},
        {"6U.0FF0000", "6U.3"},
        {"6U.0ZZ0000", "6U.1"},
    };
    for (const auto &[send, answer] : rows) {
        SCOPED_TRACE(printable(bytes(send.substr(0, 20))));
        EXPECT_EQ(b.pos.ask(send), answer);
    }
    EXPECT_EQ(b.t().loadid(), "NEW");
    EXPECT_EQ(b.t().display(), std::string(64, 'x'));
    EXPECT_EQ(b.t().beeps(), 1u);
    EXPECT_TRUE(b.t().wait_event("bitmap shown: 0", wait_time));
    // A command it does not know is ACKed and not answered.
    EXPECT_TRUE(b.pos.tell("ZZ.1"));
    EXPECT_EQ(b.pos.ask("50."), "50.0");
    // The record: what it took in and gave out, in order.
    EXPECT_EQ(b.t().received().front(), "50.");
    EXPECT_EQ(b.t().sent().front(), "50.0");
}

TEST(tcpxTerminal, CardRemovalWait)
{
    Scenario s = quick();
    s.card_inserted = true;
    s.settings.removal_delay = Ms(-1);
    Bench b(s);
    const Bytes wait = hex("0004 07 0000 0C");
    b.pos.send("F0." + p16_encode(wait));
    EXPECT_TRUE(b.pos.expect(Unit::Kind::ack));
    // Nothing while the card stays.
    b.pos.l.run_for(Ms(300));
    EXPECT_TRUE(b.t().card_in_reader());
    b.t().remove_card();
    EXPECT_EQ(b.next_packet(), "F0.00 02 07 00");
    // No card: answered at once; the cancel of a wait is answered too.
    EXPECT_EQ(b.ask_packet("F0", wait), "F0.00 02 07 00");
    b.t().insert_card();
    b.pos.send("F0." + p16_encode(wait));
    EXPECT_TRUE(b.pos.expect(Unit::Kind::ack));
    EXPECT_EQ(b.ask_packet("F0", hex("0004 07 0000 12")), "F0.00 02 07 00");
    EXPECT_TRUE(b.t().card_in_reader());
    // A card command of the wrong length is not answered.
    EXPECT_TRUE(b.pos.tell("F0." + p16_encode(hex("0005 07 0000 0C"))));
    EXPECT_EQ(b.pos.ask("50."), "50.0");
}

TEST(tcpxTerminal, SessionStatusesAndAcknowledgements)
{
    Scenario s = quick();
    VegaAnswer a;
    a.service = 2;
    VegaMessage lang;
    lang.service = 5;
    lang.data = bytes("en");
    VegaMessage amount;
    amount.service = 6;
    a.send = {lang, amount};
    s.vega = {a};
    Bench b(s);
    // Outside a session an EMV command is acknowledged with status 3.
    EXPECT_EQ(b.ask_packet("F1", emv(0, 2, 255)), "F1." + to_hex(hex("001C 06 00 03 01")) + " " +
                                                      to_hex(bytes(std::string("VEGA") + std::string(8, '\0') + "PRAVINE" + std::string(5, '\0'))));
    EXPECT_EQ(b.ask_packet("F1", session(3)), "F1.00 02 03 03");
    EXPECT_EQ(b.ask_packet("F1", session(2)), "F1.00 02 02 00");
    EXPECT_EQ(b.ask_packet("F1", session(2)), "F1.00 02 02 07");
    EXPECT_EQ(b.ask_packet("F1", session(16)), "F1.00 02 10 00");
    EXPECT_TRUE(b.t().session_open());

    // EMV_START: acknowledged by its sequence id, then VEGA's messages one
    // at a time, each until the POS acknowledges it.
    EXPECT_EQ(b.ask_packet("F1", emv(0, 2, 255, hex("0005"))), "F1.00 02 05 00");
    EXPECT_EQ(b.next_packet(), vega_head(2, 0, 5, 255) + " 65 6E");
    // Not acknowledged: sent again.
    EXPECT_EQ(b.next_packet(), vega_head(2, 0, 5, 255) + " 65 6E");
    // The command again (its acknowledgement was lost): acknowledged, not
    // taken twice.
    EXPECT_EQ(b.ask_packet("F1", emv(0, 2, 255, hex("0005"))), "F1.00 02 05 00");
    EXPECT_TRUE(b.t().wait_event("EMV command 0 again", wait_time));
    // Acknowledged: the next message, with the next sequence id.
    EXPECT_EQ(b.ask_packet("F1", hex("0002 05 00")), vega_head(0, 1, 6, 255));
    EXPECT_TRUE(b.pos.tell("F1." + p16_encode(hex("0002 05 01"))));
    EXPECT_EQ(b.t().vega_seq(), 2);
    EXPECT_EQ(b.t().last_command_seq(), 0);
    // Nothing more comes.
    b.pos.l.run_for(Ms(700));
    EXPECT_EQ(b.pos.ask("50."), "50.0");
    // Closing the session drops what VEGA still had to send.
    EXPECT_EQ(b.ask_packet("F1", session(3)), "F1.00 02 03 00");
    EXPECT_FALSE(b.t().session_open());
}

TEST(tcpxTerminal, VegaFaults)
{
    Scenario s = quick();
    s.settings.session_open = true;
    VegaAnswer a;
    VegaMessage m;
    m.service = 3;
    a.send = {m};
    s.vega = {a};
    Fault none;
    none.match = "F1:emv:7";
    none.action = Fault::Action::no_vega_ack;
    Fault st;
    st.match = "F1:emv:8";
    st.action = Fault::Action::vega_ack_status;
    st.status = 5;
    Fault rep;
    rep.match = "F1:emv:9";
    rep.action = Fault::Action::vega_repeat;
    Fault status;
    status.match = "51.";
    status.action = Fault::Action::status;
    status.status = '1';
    s.faults = {none, st, rep, status};
    Bench b(s);
    EXPECT_EQ(b.pos.ask("51.S"), "51.1S123456 00000078 ");
    // No acknowledgement for the first; the same command again is taken.
    EXPECT_TRUE(b.pos.tell("F1." + p16_encode(emv(0, 7, 1))));
    b.pos.l.run_for(Ms(100));
    EXPECT_EQ(b.ask_packet("F1", emv(0, 7, 1)), "F1.00 02 05 00");
    EXPECT_EQ(b.next_packet(), vega_head(0, 0, 3, 255));
    EXPECT_TRUE(b.pos.tell("F1." + p16_encode(hex("0002 05 00"))));
    // A type-6 acknowledgement with the status, and no answer.
    const std::string six = b.ask_packet("F1", emv(1, 8, 1));
    EXPECT_EQ(six.substr(0, 17), "F1.00 1C 06 01 05");
    // Each message twice with one sequence id.
    EXPECT_EQ(b.ask_packet("F1", emv(2, 9, 1)), "F1.00 02 05 02");
    EXPECT_EQ(b.next_packet(), vega_head(0, 1, 3, 255));
    EXPECT_EQ(b.next_packet(), vega_head(0, 1, 3, 255));
}

TEST(tcpxTerminal, LinkFaults)
{
    Scenario s = quick();
    Fault nak;
    nak.match = "5D.3";
    nak.action = Fault::Action::nak;
    Fault lrc;
    lrc.match = "5D.4";
    lrc.action = Fault::Action::bad_lrc;
    Fault junk;
    junk.match = "5D.5";
    junk.action = Fault::Action::garbage;
    junk.message = "5D.";
    Fault before;
    before.match = "50.";
    before.action = Fault::Action::send_before;
    before.message = "F1." + std::string("\x00\x02\x05\x09", 4);
    s.faults = {nak, lrc, junk, before};
    Bench b(s);
    b.pos.send("5D.3");
    EXPECT_TRUE(b.pos.expect(Unit::Kind::nak));
    EXPECT_EQ(b.pos.ask("5D.3"), "5D.03iPP320");
    b.pos.send("5D.4");
    EXPECT_TRUE(b.pos.expect(Unit::Kind::ack));
    EXPECT_EQ(b.pos.msg(false).substr(0, 8), "<bad LRC");
    b.pos.nak();
    EXPECT_EQ(b.pos.msg().substr(0, 5), "5D.04");
    EXPECT_EQ(b.pos.ask("5D.5"), "5D.");
    EXPECT_EQ(b.pos.ask("50."), "F1." + p16_encode(hex("0002 0509")));
    EXPECT_EQ(b.pos.msg(), "50.0");
}

// ------------------------------------------------------------- scenarios

// The customer's side: a swipe at the reader's wait, keys at a prompt that
// awaits one, a menu choice with the entry's value, PIN entry, the date and
// time, and what is refused.
TEST(tcpxTerminal, CardsPromptsMenusAndPin)
{
    Scenario s = quick();
    s.card.kind = Card::Kind::swipe;
    s.card.track1 = "AB";
    s.card.track2 = "12=";
    s.card.delay = Ms(10);
    s.customer.keys = {'F'};
    s.customer.menu_choices = {2, 7};
    s.customer.pin_block = "0123456789ABCDEF";
    s.customer.delay = Ms(10);
    Bench b(s);
    // Swipe wait (4/3): track 2 less 0x30, then status 0 and track 1 less 0x20.
    EXPECT_TRUE(b.pos.tell("F0." + p16_encode(hex("0004 04 00 00 03"))));
    EXPECT_EQ(b.next_packet(), "F0.00 0A 04 00 03 01 02 0D 00 02 21 22");
    // An insert wait finds no chip card: no answer; 7/18 ends it.
    EXPECT_TRUE(b.pos.tell("F0." + p16_encode(hex("0004 07 00 00 07"))));
    EXPECT_EQ(b.ask_packet("F0", hex("0004 07 00 00 12")), "F0.00 02 07 00");
    // A prompt awaiting a key: the customer's key; the next one none.
    EXPECT_EQ(b.pos.ask("58.A040" + std::string(64, ' ')), "58.0F");
    EXPECT_TRUE(b.pos.tell("58.A040" + std::string(64, ' ')));
    EXPECT_EQ(b.pos.ask("50."), "50.0"); // the cancel's answer comes first: the prompt had none
    // A menu: the second entry, with its value; then the seventh of two.
    const std::string rs(1, '\x1e'), fs(1, '\x1c');
    EXPECT_EQ(b.pos.ask("6C.03110101T" + rs + rs + rs + rs + "A" + fs + "0001" + rs + "B" + fs + "00AB" + rs), "6C.002" "00AB");
    EXPECT_EQ(b.pos.ask("6C.03110101T" + rs + rs + rs + rs + "A" + rs + "B" + rs), "6C.007");
    std::string many = "6C.03110101T" + rs + rs + rs;
    for (int i = 0; i < 21; ++i)
        many += rs + "E";
    EXPECT_EQ(b.pos.ask(many + rs), "6C.1");
    // PIN entry: two bytes, then the block; a malformed request refused.
    const std::string lines = std::string(16, ' ') + fs + std::string(16, ' ') + fs + std::string(16, ' ') + fs;
    EXPECT_EQ(b.pos.ask("69.0400000173900101001" "0PIN=31FF" + lines + "1"), "69.0000123456789ABCDEF");
    EXPECT_EQ(b.pos.ask("69.040"), "69.1");
    // Date and time.
    EXPECT_EQ(b.pos.ask("6T.120261213101530"), "6T.0");
    EXPECT_EQ(b.t().datetime(), "20261213101530");
    EXPECT_EQ(b.pos.ask("6T.120261313101530"), "6T.1");
}

// The customer's keys in turn, one per prompt awaiting a key; with them
// used up no key comes (the prompt waits for a cancel), or, with
// keys_repeat, the last again at every prompt. The scenario is read from
// its JSON, as run.sh writes it.
TEST(tcpxTerminal, KeysInTurnAndRepeated)
{
    const struct {
        const char *customer;
        std::vector<std::string> answers; // "" none
    } rows[] = {
        {R"({"keys": "AF", "delay_ms": 10})", {"58.0A", "58.0F", ""}},
        {R"({"keys": "AF", "keys_repeat": false, "delay_ms": 10})", {"58.0A", "58.0F", ""}},
        {R"({"keys": "AF", "keys_repeat": true, "delay_ms": 10})", {"58.0A", "58.0F", "58.0F", "58.0F"}},
        {R"({"keys": "F", "keys_repeat": true, "delay_ms": 10})", {"58.0F", "58.0F", "58.0F"}},
        {R"({"keys": "", "keys_repeat": true, "delay_ms": 10})", {""}},
    };
    const std::string prompt = "58.A040" + std::string(64, ' ');
    for (const auto &r : rows) {
        SCOPED_TRACE(r.customer);
        std::string err;
        auto s = parse_scenario(std::string(R"({"customer": )") + r.customer + "}", &err);
        ASSERT_TRUE(s) << err;
        Bench b(*s);
        for (const std::string &answer : r.answers) {
            if (!answer.empty()) {
                EXPECT_EQ(b.pos.ask(prompt), answer);
                continue;
            }
            EXPECT_TRUE(b.pos.tell(prompt));
            EXPECT_EQ(b.pos.ask("50."), "50.0"); // the cancel's answer comes first: the prompt had none
        }
    }
    std::string err;
    EXPECT_FALSE(parse_scenario(R"({"customer": {"keys_repeat": "yes"}})", &err));
    EXPECT_NE(err.find("keys_repeat"), std::string::npos) << err;
}

// VEGA's init data in chunks: a flag byte (1 when more follow) and 497
// bytes, the last chunk shorter; a chunk of more with another size is a
// size mismatch (reason 176).
TEST(tcpxTerminal, InitDataChunks)
{
    Bench b;
    EXPECT_EQ(b.ask_packet("F1", session(2)), "F1.00 02 02 00");
    Bytes first(498, 0x11);
    first[0] = 1;
    EXPECT_EQ(b.ask_packet("F1", emv(0, 0, 255, first)), "F1.00 02 05 00");
    EXPECT_EQ(b.next_packet(), vega_head(0, 0, 0, 10));
    EXPECT_TRUE(b.pos.tell("F1." + p16_encode(hex("0002 05 00"))));
    EXPECT_EQ(b.ask_packet("F1", emv(1, 0, 255, hex("00 22 33"))), "F1.00 02 05 01");
    EXPECT_EQ(b.next_packet(), vega_head(0, 1, 0, 1));
    EXPECT_TRUE(b.pos.tell("F1." + p16_encode(hex("0002 05 01"))));
    Bytes want(497, 0x11);
    want.push_back(0x22);
    want.push_back(0x33);
    EXPECT_EQ(b.t().init_data(), want);
    EXPECT_TRUE(b.t().wait_event("init data loaded: 499 bytes", wait_time));
    EXPECT_EQ(b.ask_packet("F1", emv(2, 0, 255, hex("01 44"))), "F1.00 02 05 02");
    EXPECT_EQ(b.next_packet(), vega_head(0, 2, 0, 176));
}

TEST(tcpxScenario, ExamplesAndReadmeRead)
{
    size_t n = 0;
    for (const auto &e : fs::directory_iterator(fs::path(K_SOURCE_DIR) / "tools/kdsim/examples")) {
        if (e.path().extension() != ".json" || e.path().filename().string().rfind("tcpx-", 0) != 0)
            continue;
        SCOPED_TRACE(e.path().filename().string());
        std::string err;
        EXPECT_TRUE(load_scenario(e.path().string(), &err)) << err;
        ++n;
    }
    EXPECT_GE(n, 4u);
    // So is every scenario of the README's TCPX section.
    std::ifstream readme(fs::path(K_SOURCE_DIR) / "tools/kdsim/README.md");
    const std::string all((std::istreambuf_iterator<char>(readme)), {});
    const size_t from = all.find("## The TCPX terminal");
    ASSERT_NE(from, std::string::npos);
    const size_t to = all.find("\n## ", from + 1);
    const std::string text = all.substr(from, to == std::string::npos ? std::string::npos : to - from);
    size_t blocks = 0;
    for (size_t at = text.find("```json\n"); at != std::string::npos; at = text.find("```json\n", at + 1)) {
        const size_t end = text.find("```", at + 8);
        ASSERT_NE(end, std::string::npos);
        std::string err;
        EXPECT_TRUE(parse_scenario(text.substr(at + 8, end - at - 8), &err)) << err << " in README block " << blocks;
        ++blocks;
    }
    EXPECT_GE(blocks, 1u);
    std::string err;
    const auto s = load_scenario(std::string(K_SOURCE_DIR) + "/tools/kdsim/examples/tcpx-vega.json", &err);
    ASSERT_TRUE(s) << err;
    ASSERT_EQ(s->vega.size(), 1u);
    EXPECT_EQ(s->vega[0].send.at(1).service, 6);
    EXPECT_EQ(s->vega[0].send.at(1).delay, Ms(50));
    EXPECT_EQ(s->faults.at(0).action, Fault::Action::vega_repeat);
}

TEST(tcpxScenario, Errors)
{
    const std::pair<const char *, const char *> rows[] = {
        {"[]", "scenario: must be an object"},
        {"{\"colour\": 1}", "scenario: unknown key \"colour\""},
        {"{\"identity\": {\"serial\": \"12345678901234567\"}}", "identity.serial: at most 16 characters"},
        {"{\"identity\": {\"app_version\": 10000}}", "identity.app_version: must be a whole number from 0 to 9999"},
        {"{\"faults\": [{\"match\": \"51.\"}]}", "faults[0]: needs \"do\""},
        {"{\"faults\": [{\"do\": \"explode\"}]}", "faults[0].do: unknown fault \"explode\""},
        {"{\"faults\": [{\"do\": \"garbage\"}]}", "faults[0]: needs \"message\""},
        {"{\"faults\": [{\"do\": \"status\"}]}", "faults[0]: needs \"status\""},
        {"{\"faults\": [{\"do\": \"status\", \"status\": \"10\"}]}", "faults[0].status: must be one character"},
        {"{\"vega\": [{\"send\": [{\"data\": \"6G\"}]}]}", "vega[0].send[0].data: must be hexadecimal"},
        {"{\"vega\": [{\"service\": 256}]}", "vega[0].service: must be a whole number from -1 to 255"},
        {"{\"bitmaps\": [300]}", "bitmaps[0]: must be a whole number from 0 to 255"},
        {"{\"settings\": {\"removal_delay_ms\": -2}}", "settings.removal_delay_ms: must be a whole number from -1"},
        {"{\"card\": {\"kind\": \"tap\"}}", "card.kind: must be \"none\", \"swipe\" or \"insert\""},
        {"{\"card\": {\"track2\": \"1^2\"}}", "card.track2: holds a character the track cannot carry"},
        {"{\"customer\": {\"pin_block\": \"123\"}}", "customer.pin_block: must be 16 characters"},
        {"{", "not JSON"},
    };
    for (const auto &[json, error] : rows) {
        SCOPED_TRACE(json);
        std::string err;
        EXPECT_FALSE(parse_scenario(json, &err));
        EXPECT_EQ(err.rfind(error, 0), 0u) << err;
    }
    std::string err;
    EXPECT_FALSE(parse_scenario("{\"loadid\": \"" + std::string(301, 'x') + "\"}", &err));
    EXPECT_EQ(err, "loadid: at most 300 characters, none of them a zero byte");
    const auto s = parse_scenario(R"({"comment": "x", "identity": {"comment": "y", "serial": "1"},
        "faults": [{"do": "status", "status": "7", "match": "F1:open"}]})", &err);
    ASSERT_TRUE(s) << err;
    EXPECT_EQ(s->faults[0].status, '7');
}

}  // namespace
