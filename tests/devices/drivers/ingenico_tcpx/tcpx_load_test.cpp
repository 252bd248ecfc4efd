// The TCPX driver's EMV load through KD_* against kdsim's TCPX terminal on a
// pty: VEGA's init data checked byte for byte against a layout written here
// from the description of VEGA's format (the terminal block, the RIDs with
// their CA keys, the AIDs, the contactless marks, defaults, amounts and
// padding), its chunks, how VEGA's answers to a chunk end the load, the
// load id record, automatic initialisation, and what the load arms.
#include "tcpx_fixture.h"

namespace tcpxtest {
namespace {

// ------------------------------------------------ the layout, written here

using bytes = std::string;

bytes le16(size_t v)
{
    return bytes{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
}

bytes le32(uint32_t v)
{
    return le16(v & 0xFFFF) + le16(v >> 16);
}

bytes zeros(size_t n)
{
    return bytes(n, '\0');
}

bytes block(const bytes &b)
{
    return le16(b.size()) + b;
}

bytes hx(const std::string &h)
{
    const Bytes b = hexb(h);
    return bytes(b.begin(), b.end());
}

// Left in a field of n, zero bytes after.
bytes left(const bytes &v, size_t n)
{
    return v + zeros(n - v.size());
}

// The 36 tags VEGA is asked to keep, each two bytes little-endian.
bytes tag_list()
{
    bytes t;
    for (unsigned tag : {0x4Fu, 0x50u, 0x57u, 0x82u, 0x84u, 0x8Au, 0x95u, 0x9Au, 0x9Bu, 0x9Cu, 0x5F24u, 0x5F2Au,
                         0x5F2Du, 0x5F34u, 0x99u, 0x9F02u, 0x9F03u, 0x9F06u, 0x9F09u, 0x9F10u, 0x9F12u, 0x9F1Au,
                         0x9F1Eu, 0x9F26u, 0x9F27u, 0x9F33u, 0x9F34u, 0x9F35u, 0x9F36u, 0x9F37u, 0x9F39u, 0x9F41u,
                         0x9F53u, 0x9F6Eu, 0xFF0Bu, 0xFF18u})
        t += le16(tag);
    return t;
}

const bytes kMark = hx("FF090000"); // VEGA tag FF09 without data: contactless

bytes tl1()
{
    return bytes(1, static_cast<char>(tag_list().size())) + tag_list();
}

bytes tl2()
{
    return block(tag_list());
}

bytes terminal_block()
{
    bytes t = zeros(1);
    t += hx("00F8C8") + hx("F000F0A001") + hx("0840") + hx("22") + hx("0840") + hx("02") + hx("0840") + hx("02");
    t += zeros(4) + zeros(6) + zeros(2) + bytes(15, ' ') + bytes(8, '0') + "12345678" + bytes(8, '0') +
         "Y1Z1Y2Z2Y3Z300050104" + hx("A00400");
    t += block(kMark);
    t += zeros(20);
    bytes lang = hx("01");
    lang += left("ENTER PIN AND OK", 250) + left("COMPOSEZ NIP +OK", 250) + left("ENTRE PIN +OK", 250);
    lang += zeros(250) + zeros(36) + le32(0) + le32(0) + le32(0) + le32(2) + zeros(60) + hx("040C2A0001") + zeros(4) +
            le32(15000) + le32(2000) + zeros(8);
    t += block(lang);
    t += left("enfres", 8) + zeros(4) + le16(0) + le16(0);
    t += block("CA0C00_ApVis A000000003 A000000004\n");
    return t;
}

bytes rid_part(const bytes &rid, const bytes &keys, bool contactless)
{
    bytes r = rid + block(keys) + tl2();
    r += block(tl1() + zeros(2) + tl1() + zeros(3));
    r += bytes(7, '\x08') + le16(0);
    const bytes inner = zeros(12) + zeros(2) + tl1() + tl1() + zeros(20);
    const bytes parts = block(inner + zeros(72)) + block(inner + zeros(108));
    r += le16(parts.size() + 2) + parts;
    r += le16(0) + le16(0) + zeros(1) + zeros(1);
    if (contactless)
        r += block(kMark);
    return r;
}

bytes capk(const std::string &index, const std::string &modulus, const std::string &exponent, const std::string &sum)
{
    const bytes m = hx(modulus), e = hx(exponent);
    return hx(index) + hx("0101") + bytes(1, static_cast<char>(m.size())) + left(m, 248) +
           bytes(1, static_cast<char>(e.size())) + left(e, 3) + hx(sum);
}

bytes aid_part(bool partial, bool contactless, const std::string &aid, const bytes &fields, const std::string &tdol,
               const std::string &ddol)
{
    const bytes a = hx(aid);
    bytes r = bytes(1, partial ? 1 : 0);
    r += contactless ? bytes(1, 4) + kMark : zeros(1);
    r += bytes(1, static_cast<char>(a.size())) + left(a, 16) + a.substr(0, 5);
    r += fields + block(hx(tdol)) + block(hx(ddol));
    return r;
}

// Two RIDs: Visa with a contactless AID (1010, also on contact) and a
// contact-only one (2010), Mastercard with contactless settings at the RID
// level; a CA key each; values at the AID, RID and terminal levels. Without
// the terminal's floor limit, the AIDs that set none have a floor of 0.
void configure(KD_load_t *load, const char *loadid, bool terminal_floor = true)
{
    auto set = [&](const char *aid, uint64_t id, const char *v, uint32_t iface = KD_LOAD_CONTACT) {
        KD_load_set_emvfield(load, aid, id, v, iface);
    };
    set(nullptr, KD_EMVFIELD_TERMCAPS, "F8C8"); // shorter than its field: zeros before it
    set(nullptr, KD_EMVFIELD_ADDLTERMCAPS, "F000F0A001");
    set(nullptr, KD_EMVFIELD_COUNTRYCODE, "0840");
    set(nullptr, KD_EMVFIELD_TERMTYPE, "22");
    set(nullptr, KD_EMVFIELD_CURRENCYCODE, "0840");
    set(nullptr, KD_EMVFIELD_CURRENCYEXP, "02");
    if (terminal_floor)
        set(nullptr, KD_EMVFIELD_OFFLINE_FLOOR_LIMIT, "5");
    set(nullptr, KD_EMVFIELD_LOAD_ID, loadid);

    set("A000000003", KD_EMVFIELD_TAC_DEFAULT, "D84000A800");
    set("A0000000031010", KD_EMVFIELD_PARTIAL_MATCHING, "no");
    set("A0000000031010", KD_EMVFIELD_AID_VERSION, "008C");
    set("A0000000031010", KD_EMVFIELD_TAC_DENY, "0010000000");
    set("A0000000031010", KD_EMVFIELD_TAC_ONLINE, "D84004F800");
    set("A0000000031010", KD_EMVFIELD_MAX_PERCENT_BIASED, "5");
    set("A0000000031010", KD_EMVFIELD_TARGET_PERCENT_RANDOM, "14");
    set("A0000000031010", KD_EMVFIELD_THRESHOLD_VALUE_BIASED, "10.00");
    set("A0000000031010", KD_EMVFIELD_OFFLINE_FLOOR_LIMIT, "12.34");
    set("A0000000031010", KD_EMVFIELD_DEFAULT_TDOL, "9F0206");
    set("A0000000031010", KD_EMVFIELD_DEFAULT_DDOL, "9F3704");
    // Contactless values: they do not reach the contact fields.
    set("A0000000031010", KD_EMVFIELD_AID_VERSION, "0099", KD_LOAD_CONTACTLESS);
    set("A0000000031010", KD_EMVFIELD_CTLS_FLOOR_LIMIT, "25.00", KD_LOAD_CONTACTLESS);
    // An AID on contactless only.
    set("A0000000033010", KD_EMVFIELD_CTLS_FLOOR_LIMIT, "10.00", KD_LOAD_CONTACTLESS);
    // Exponent 0 counts as 2.
    set("A0000000032010", KD_EMVFIELD_CURRENCYEXP, "00");
    set("A0000000032010", KD_EMVFIELD_TAC_DENY, "0000000001");

    set("A000000004", KD_EMVFIELD_CTLS_FLOOR_LIMIT, "40.00", KD_LOAD_CONTACTLESS);
    set("A000000004", KD_EMVFIELD_DEFAULT_DDOL, "9F37");
    set("A0000000041010", KD_EMVFIELD_PARTIAL_MATCHING, "yes");
    set("A0000000041010", KD_EMVFIELD_CURRENCYEXP, "03");
    set("A0000000041010", KD_EMVFIELD_OFFLINE_FLOOR_LIMIT, "1.5");
    set("A0000000041010", KD_EMVFIELD_THRESHOLD_VALUE_BIASED, "-0.001");

    KD_load_add_capk(load, "A000000003", "92", "00112233445566778899AABBCCDDEEFF", "03",
                     "0102030405060708090A0B0C0D0E0F1011121314");
    KD_load_add_capk(load, "A000000004", "05", "1122334455667788", "010001", "AABB");
}

bytes expected_init_data(bool terminal_floor = true)
{
    const bytes floor = terminal_floor ? hx("000001F4") : zeros(4);
    const bytes term = terminal_block();
    const bytes rids = rid_part(hx("A000000003"), capk("92", "00112233445566778899AABBCCDDEEFF", "03",
                                                       "0102030405060708090A0B0C0D0E0F1011121314"), false) +
                       rid_part(hx("A000000004"), capk("05", "1122334455667788", "010001", "AABB"), true);
    // aid_version, tac default, deny, online, max and target percent,
    // threshold, floor limit.
    const bytes visa_credit = hx("008C") + hx("D84000A800") + hx("0010000000") + hx("D84004F800") + hx("05") +
                              hx("14") + hx("000003E8") + hx("000004D2");
    const bytes visa_debit = hx("0002") + hx("D84000A800") + hx("0000000001") + zeros(5) + zeros(1) + zeros(1) +
                             zeros(4) + floor;
    const bytes mastercard = hx("0002") + zeros(5) + zeros(5) + zeros(5) + zeros(1) + zeros(1) + hx("00000001") +
                             hx("000005DC");
    // The contactless-only AID: contact fields from the RID and terminal
    // levels.
    const bytes visa_ctls = hx("0002") + hx("D84000A800") + zeros(5) + zeros(5) + zeros(1) + zeros(1) + zeros(4) +
                            floor;
    const bytes aids = aid_part(false, true, "A0000000031010", visa_credit, "9F0206", "9F3704") +
                       aid_part(true, false, "A0000000032010", visa_debit, "", "") +
                       aid_part(true, true, "A0000000033010", visa_ctls, "", "") +
                       aid_part(true, true, "A0000000041010", mastercard, "", "9F37");
    return block(term) + block(rids) + block(aids) + le16(0) + zeros(1) + le16(0) + hx("01") + zeros(4);
}

class TcpxLoad : public TcpxTest {
protected:
    cb_rec load(KD_t *dev)
    {
        return run([&](KD_op_cb cb, void *arg) { return KD_dev_load(dev, 0, cb, arg); }, 30000);
    }
    // The device owns its load configuration.
    KD_t *loaded_device(const tsim::Scenario &s, const char *loadid)
    {
        KD_t *dev = open_on_pty(s);
        dev->load_config = KD_load_create();
        configure(dev->load_config, loadid);
        return dev;
    }
};

TEST_F(TcpxLoad, InitDataLayout)
{
    // The second time without the terminal's floor limit: an AID without
    // one at any level gets 0.
    KD_t *dev = nullptr;
    for (const bool terminal_floor : {false, true}) {
        SCOPED_TRACE(terminal_floor ? "terminal floor limit" : "no floor limit at any level");
        dev = device("/nonexistent/tty");
        dev->load_config = KD_load_create();
        configure(dev->load_config, "L1", terminal_floor);
        const bytes want = expected_init_data(terminal_floor);
        const bytes got = tcpx_init_data_build(dev);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i)
            ASSERT_EQ(static_cast<uint8_t>(got[i]), static_cast<uint8_t>(want[i])) << "at byte " << i;
    }
    const std::string log = take_log(dev);
    for (const char *line : {"Adding RID A000000003", " -- Adding CAPK 92", "Adding AID A0000000031010",
                             "Adding AID A0000000032010", "Adding AID A0000000033010", "Adding RID A000000004",
                             "Adding AID A0000000041010"})
        EXPECT_TRUE(has(log, line)) << line;
    EXPECT_EQ(count_of(log, "Adding AID A0000000031010"), 1u);
    EXPECT_TRUE(has(log, "Generated terminal data (" + std::to_string(terminal_block().size()) + " bytes)"));
}

// The whole load: the loading message, the data in chunks of a flag byte
// and at most 497 bytes as EMV_INIT 255, the new load id stored in the
// terminal's table (older records deleted first), automatic initialisation
// switched on; what each step arms.
TEST_F(TcpxLoad, ChunksLoadIdAndAutoinit)
{
    tsim::Scenario s;
    s.loadid = "OLD";
    KD_t *dev = loaded_device(s, "LOAD-7");
    received();
    timer_arms_clear();
    const cb_rec rec = load(dev);
    ASSERT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error") << "\n" << term->transcript();
    const Bytes loaded = term->init_data();
    EXPECT_EQ(str(loaded), expected_init_data());
    EXPECT_EQ(term->loadid(), "LOAD-7");
    EXPECT_TRUE(term->wait_event("automatic initialisation on", Ms(5000)));

    const std::vector<std::string> got = received();
    ASSERT_FALSE(got.empty());
    K_buf_t *screen = K_buf_create(0);
    tcpx_text_lines_fs(dev, screen, "LOADING...");
    EXPECT_EQ(got[0], "58.0040" + std::string(K_buf_str(screen), K_buf_len(screen)));
    K_buf_destroy(screen);
    const std::vector<emv_command> chunks = emv_commands(got, 0);
    const size_t n = (expected_init_data().size() + 496) / 497;
    ASSERT_EQ(chunks.size(), n);
    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(chunks[i].sub, 255);
        EXPECT_EQ(chunks[i].data[0], i + 1 < n ? 1 : 0);
        if (i + 1 < n) {
            EXPECT_EQ(chunks[i].data.size(), 498u);
        }
    }
    EXPECT_EQ(received_with("60.2FF").size(), 1u);
    EXPECT_EQ(received_with("60.1"), std::vector<std::string>{"60.1LOAD-7" + std::string(300 - 6, '\0')});
    const std::vector<std::string> autoinit = received_with(session_cmd(16));
    EXPECT_EQ(autoinit.size(), 1u);
    // 5000 ms for the message, for each chunk and its answer, for the two
    // load id requests; 600000 ms for the session command.
    std::vector<uint64_t> arms{5000};
    for (size_t i = 0; i < 2 * n; ++i)
        arms.push_back(5000);
    arms.insert(arms.end(), {5000, 5000, 600000});
    EXPECT_EQ(timer_arms_of(dev->timeout_timer), arms);
    EXPECT_EQ(timer_arms_of(dev->delay_timer), std::vector<uint64_t>{10});
    // The last chunk is sent again every 1000 ms until acknowledged.
    EXPECT_EQ(tcpx_data(dev)->resend_period, 1000u);
    const cb_rec id = run([&](KD_op_cb cb, void *arg) { return KD_dev_get_loadidentifier(dev, cb, arg); });
    EXPECT_EQ(id.get("loadid"), "LOAD-7");
}

// A chunk that is not acknowledged is sent again every 300 ms while more
// follow.
TEST_F(TcpxLoad, AChunkWithMoreToComeIsResentEvery300Ms)
{
    tsim::Scenario s;
    s.faults = {fault("F1:emv:0", tsim::Fault::Action::no_vega_ack)};
    KD_t *dev = loaded_device(s, "L2");
    timer_arms_clear();
    const cb_rec rec = load(dev);
    ASSERT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error") << "\n" << term->transcript();
    const std::vector<uint64_t> ack = timer_arms_of(tcpx_data(dev)->ack_timer);
    ASSERT_GE(ack.size(), 2u);
    EXPECT_EQ(ack[0], 25u);
    EXPECT_EQ(ack[1], 300u);
    EXPECT_EQ(str(term->init_data()), expected_init_data());
}

// VEGA's answer to a chunk ends the load or lets it go on; a failure
// leaves the terminal's load id as it was.
TEST_F(TcpxLoad, VegasAnswersToAChunk)
{
    const std::string mac = "send EMV init data failed (vega): this device expects EMV load data to be MAC'd: need to "
                            "remove MAC session key from slot #4 in NAR to disable init MAC'ing";
    const std::string ctls = "send EMV init data failed (vega): contactless enabled, but contactless EMV parameters "
                             "weren't accepted during initialization";
    const struct {
        bool contactless;
        uint8_t service, reason;
        int times;
        KD_result_t rc;
        std::string error;
    } rows[] = {
        {true, 0, 17, 1, KD_RESULT_FUNCNOTSUPPORTED, ctls},
        {true, 0, 18, 1, KD_RESULT_FUNCNOTSUPPORTED, ctls},
        {false, 0, 17, 1, KD_RESULT_SUCCESS, ""},
        {false, 0, 18, 1, KD_RESULT_SUCCESS, ""},
        {false, 0, 9, 1, KD_RESULT_SUCCESS, ""},
        {false, 0, 1, 1, KD_RESULT_SUCCESS, ""},
        {false, 0, 10, -1, KD_RESULT_INVALIDUSE, "send init data called without any init data"},
        {false, 0, 161, 1, KD_RESULT_INVALIDUSE, "send EMV init data failed (vega): init data bad, validation failed"},
        {false, 0, 174, 1, KD_RESULT_DEVICE_UNSUPPORTED, mac},
        {false, 0, 177, 1, KD_RESULT_DEVICE_UNSUPPORTED, mac},
        {false, 0, 178, 1, KD_RESULT_DEVICE_UNSUPPORTED, mac},
        {false, 0, 176, 1, KD_RESULT_GENERICFAIL,
         "send EMV init data failed (vega): comms error, size mismatch in last chunk of init data"},
        {false, 0, 99, 1, KD_RESULT_GENERICFAIL, "send EMV init data failed (vega): unexpected reason code 0x63 in response"},
        {false, 2, 1, 1, KD_RESULT_DEVICE_ERROR, "send EMV init data failed (vega): wrong scode 0x02 in response"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::to_string(r.reason) + (r.contactless ? " contactless" : ""));
        tsim::Scenario s;
        s.loadid = "OLD";
        s.identity.contactless = r.contactless;
        s.vega = {answer(0, {vmsg(r.service, r.reason)}, r.times)};
        KD_t *dev = loaded_device(s, "NEW");
        const cb_rec rec = load(dev);
        EXPECT_EQ(rec.result, r.rc) << rec.get("error") << "\n" << term->transcript();
        EXPECT_EQ(rec.get("error"), r.error.empty() ? "<absent>" : r.error);
        EXPECT_EQ(term->loadid(), r.rc == KD_RESULT_SUCCESS ? "NEW" : "OLD");
        // Going on, every chunk went out (VEGA's answer here stood for the
        // first one's: the terminal kept no data of it).
        const size_t n = (expected_init_data().size() + 496) / 497;
        const size_t sent = emv_commands(term->received(), 0).size();
        if (r.rc == KD_RESULT_SUCCESS) {
            EXPECT_EQ(sent, n);
        } else if (r.times > 0) {
            EXPECT_EQ(sent, 1u);
        }
        drop(dev);
        if (HasFailure())
            break;
    }
}

// The load id record holds at most 300 characters; automatic
// initialisation refused fails the load.
TEST_F(TcpxLoad, LoadIdBoundAndAutoinitRefused)
{
    tsim::Scenario s;
    s.loadid = "OLD";
    const std::string longest(300, 'L');
    KD_t *dev = loaded_device(s, longest.c_str());
    cb_rec rec = load(dev);
    ASSERT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error");
    EXPECT_EQ(received_with("60.1"), std::vector<std::string>{"60.1" + longest});
    EXPECT_EQ(term->loadid(), longest);

    KD_load_set_emvfield(dev->load_config, nullptr, KD_EMVFIELD_LOAD_ID, (longest + "X").c_str(), KD_LOAD_CONTACT);
    rec = load(dev);
    EXPECT_EQ(rec.result, KD_RESULT_INVALIDUSE);
    EXPECT_EQ(rec.get("error"), "loadid too long (must be < 300 chars, was 301)");
    EXPECT_EQ(term->loadid(), "");  // the old records went first

    KD_load_set_emvfield(dev->load_config, nullptr, KD_EMVFIELD_LOAD_ID, "NEW", KD_LOAD_CONTACT);
    term->add_fault(fault("F1:autoinit", tsim::Fault::Action::status, 1));
    rec = load(dev);
    EXPECT_EQ(rec.result, KD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(rec.get("error"), "autoinit enable failed");
}

} // namespace
} // namespace tcpxtest
