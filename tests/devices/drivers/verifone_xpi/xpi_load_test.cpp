// The XPI driver's EMV configuration upload against kdsim's XPI terminal,
// which decodes every record from its own layout: the tables of two RIDs
// with their record counts and numbering, an AID of an unknown scheme,
// the MVT's threshold and codes, the Mastercard contactless records, a
// configuration without RIDs, a failing record and a terminal that is
// still busy taking the load.
#include <fstream>

#include "kdsim/record.h"
#include "xpi_fixture.h"

namespace xpitest {
namespace {

class XpiLoad : public XpiTest {
protected:
    void SetUp() override
    {
        XpiTest::SetUp();
        load = KD_load_create();
    }

    void set(const char *aid, KD_emvfield_t id, const char *value, bool ctls = false)
    {
        KD_load_set_emvfield(load, aid, id, value, ctls ? KD_LOAD_CONTACTLESS : KD_LOAD_CONTACT);
    }

    // Visa with two contact AIDs, Mastercard with one contact and one
    // contactless AID.
    void two_rids()
    {
        set("", KD_EMVFIELD_TERMCAPS, "E0F8C8");
        set("", KD_EMVFIELD_COUNTRYCODE, "840");
        set("", KD_EMVFIELD_CURRENCYCODE, "840");
        set("A000000003", KD_EMVFIELD_THRESHOLD_VALUE_BIASED, "25.00");
        set("A000000003", KD_EMVFIELD_OFFLINE_FLOOR_LIMIT, "10.00");
        set("A0000000031010", KD_EMVFIELD_DESCRIPTION, "VISA CREDIT");
        set("A0000000032010", KD_EMVFIELD_DESCRIPTION, "VISA ELECTRON");
        set("A0000000041010", KD_EMVFIELD_DESCRIPTION, "MASTERCARD");
        set("A0000000043060", KD_EMVFIELD_CTLS_FLOOR_LIMIT, "0.00", true);
        set("A000000004", KD_EMVFIELD_CTLS_NOCVM_LIMIT, "100.00", true);
        set("A000000004", KD_EMVFIELD_CTLS_DEFAULT_UDOL, "9F6A04", true);
    }

    cb_rec load_it(KD_t *dev)
    {
        return run([&](KD_op_cb cb, void *a) { return KD_dev_load(dev, 0, cb, a); }, 60000);
    }

    std::vector<std::string> events(const std::string &prefix)
    {
        std::vector<std::string> out;
        for (const kdsim::Entry &e : term->entries())
            if (e.dir == kdsim::Entry::Dir::event && e.data.rfind(prefix, 0) == 0)
                out.push_back(e.data);
        return out;
    }
};

// The configuration of xpi-load-2rid.json (the kdtool test's), set field by
// field.
void two_rid_file(KD_load_t *load)
{
    auto set = [&](const char *aid, KD_emvfield_t id, const char *value, bool ctls = false) {
        KD_load_set_emvfield(load, aid, id, value, ctls ? KD_LOAD_CONTACTLESS : KD_LOAD_CONTACT);
    };
    set("", KD_EMVFIELD_TERMTYPE, "22");
    set("", KD_EMVFIELD_TERMCAPS, "E0F8C8");
    set("", KD_EMVFIELD_ADDLTERMCAPS, "F000F0A001");
    set("", KD_EMVFIELD_COUNTRYCODE, "840");
    set("", KD_EMVFIELD_CURRENCYCODE, "840");
    const char *visa = "A000000003";
    set(visa, KD_EMVFIELD_DESCRIPTION, "VISA");
    set(visa, KD_EMVFIELD_OFFLINE_FLOOR_LIMIT, "10.00");
    set(visa, KD_EMVFIELD_THRESHOLD_VALUE_BIASED, "25.00");
    set(visa, KD_EMVFIELD_TARGET_PERCENT_RANDOM, "20");
    set(visa, KD_EMVFIELD_MAX_PERCENT_BIASED, "50");
    set(visa, KD_EMVFIELD_TAC_DEFAULT, "DC4000A800");
    set(visa, KD_EMVFIELD_TAC_ONLINE, "DC4004F800");
    set(visa, KD_EMVFIELD_TAC_DENY, "0010000000");
    set(visa, KD_EMVFIELD_DEFAULT_TDOL, "9F0206");
    set(visa, KD_EMVFIELD_DEFAULT_DDOL, "9F3704");
    set(visa, KD_EMVFIELD_CTLS_FLOOR_LIMIT, "25.00", true);
    set(visa, KD_EMVFIELD_CTLS_NOCVM_LIMIT, "50.00", true);
    set("A0000000031010", KD_EMVFIELD_DESCRIPTION, "VISA CREDIT");
    set("A0000000031010", KD_EMVFIELD_AID_VERSION, "008C");
    set("A0000000032010", KD_EMVFIELD_DESCRIPTION, "VISA ELECTRON");
    set("A0000000032010", KD_EMVFIELD_AID_VERSION, "008C");
    set("A0000000032010", KD_EMVFIELD_PARTIAL_MATCHING, "yes");
    const char *mc = "A000000004";
    set(mc, KD_EMVFIELD_DESCRIPTION, "MASTERCARD");
    set(mc, KD_EMVFIELD_OFFLINE_FLOOR_LIMIT, "0.00");
    set(mc, KD_EMVFIELD_THRESHOLD_VALUE_BIASED, "0.00");
    set(mc, KD_EMVFIELD_TAC_DEFAULT, "FC50BCA000");
    set(mc, KD_EMVFIELD_TAC_ONLINE, "FC50BCF800");
    set(mc, KD_EMVFIELD_TAC_DENY, "0000000000");
    set(mc, KD_EMVFIELD_CTLS_FLOOR_LIMIT, "30.00", true);
    set(mc, KD_EMVFIELD_CTLS_NOCVM_LIMIT, "100.00", true);
    set(mc, KD_EMVFIELD_CTLS_DEFAULT_UDOL, "9F6A04", true);
    set(mc, KD_EMVFIELD_TERMCAPS, "E0F8C8", true);
    set("A0000000041010", KD_EMVFIELD_DESCRIPTION, "MASTERCARD");
    set("A0000000041010", KD_EMVFIELD_AID_VERSION, "0002");
    set("A0000000043060", KD_EMVFIELD_DESCRIPTION, "MAESTRO", true);
    set("A0000000043060", KD_EMVFIELD_CTLS_FLOOR_LIMIT, "0.00", true);
    KD_load_add_capk(load, visa, "92", "C3A1B2C3D4E5F60718293A4B5C6D7E8F", "03",
                     "429C954A3859CEF91295F663C963E582ED6EB253");
    KD_load_add_capk(load, visa, "94", "ACD2B12302EE644F3F835ABD1FC7A6F6", "010001",
                     "C4A3C43CCF87327D136B804160E47D43B60E6E0F");
    KD_load_add_capk(load, mc, "05", "B8048ABC30C90D976336543E3FD7091C", "03",
                     "EBFA0D5D06D8CE702DA3EAE890701D45E274C845");
}

// Every byte of every record against the transcript kept with the kdtool
// test (the commands as the terminal's record writes them), from the
// loading message to the reset.
TEST_F(XpiLoad, EveryRecordByteForByte)
{
    two_rid_file(load);
    KD_t *dev = open_on();
    const cb_rec rec = load_it(dev);
    ASSERT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error") << term->transcript();
    std::vector<std::string> got;
    for (const kdsim::Entry &e : term->entries())
        if (e.dir == kdsim::Entry::Dir::in && e.kind == "msg") {
            const std::string line = kdsim::json_line(e, e.when);
            const size_t at = line.find(",\"data\":\"");
            got.push_back(line.substr(at + 9, line.size() - at - 9 - 2));
        }
    std::ifstream in(K_SOURCE_DIR "/tests/devices/drivers/verifone_xpi/xpi-load-2rid.transcript");
    std::vector<std::string> want;
    for (std::string line; std::getline(in, line);)
        want.push_back(line);
    // The transcript has the open's five commands first and the close's two
    // last.
    ASSERT_GT(want.size(), 7u);
    want = std::vector<std::string>(want.begin() + 5, want.end() - 2);
    const auto from = std::find_if(got.begin(), got.end(), [](const std::string &c) { return c.rfind("S14", 0) == 0; });
    ASSERT_NE(from, got.end());
    got.erase(got.begin(), from);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(got[i], want[i]) << "command " << i;
}

TEST_F(XpiLoad, TwoRidsGiveTheirTablesAndRecords)
{
    two_rids();
    KD_t *dev = open_on();
    const cb_rec rec = load_it(dev);
    ASSERT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error") << term->transcript();
    EXPECT_EQ(ids(received()),
              (std::vector<std::string>{"S14", "D12", "D16", "D15", "D15", "D13", "D13", "D13", "D16", "D14", "D14",
                                        "D16", "D17", "D17", "D17", "D17", "D16", "D19", "D19", "D21", "D23", "D18",
                                        "D25", "S95", "S95", "S07", "S00211", "S01"}));
    EXPECT_EQ(events("table "), (std::vector<std::string>{
                                    "table 1 (EST) created for 2 records",
                                    "table 2 (MVT) created for 2 records",
                                    "table 3 (EEST) created for 4 records",
                                    "table 4 (EMVT) created for 2 records",
                                    "table 1: declared 2, written 2",
                                    "table 2: declared 2, written 2",
                                    "table 3: declared 4, written 4",
                                    "table 4: declared 2, written 2",
                                }));
    const std::vector<std::string> eest = events("EEST record");
    ASSERT_EQ(eest.size(), 4u);
    for (size_t i = 0; i < eest.size(); ++i)
        EXPECT_EQ(eest[i].rfind("EEST record 00" + std::to_string(i) + ": ", 0), 0u) << eest[i];
    EXPECT_EQ(events("EST record"),
              (std::vector<std::string>{
                  "EST record: RID index 00, AID 01 A0000000031010, partial 1, version , name \"VISA CREDIT\"",
                  "EST record: RID index 00, AID 02 A0000000032010, partial 1, version , name \"VISA ELECTRON\"",
                  "EST record: RID index 01, AID 01 A0000000041010, partial 1, version , name \"MASTERCARD\"",
              }));
    // The threshold as hundredths; the country code in four digits in the
    // MVT and in three in the EMVT; the CVM bits cleared in the PayPass
    // capabilities.
    const std::vector<std::string> mvt = events("MVT record");
    ASSERT_EQ(mvt.size(), 2u);
    EXPECT_EQ(mvt[0], "MVT record: RID index 00, floor 00001000, threshold 2500, country 0840, currency 0840, "
                      "termcaps E0F8C8, serial 804-123-4");
    const std::vector<std::string> emvt = events("EMVT record");
    ASSERT_EQ(emvt.size(), 2u);
    EXPECT_NE(emvt[0].find("\"VISA\""), std::string::npos) << emvt[0];
    EXPECT_NE(emvt[0].find("visa B2000000"), std::string::npos) << emvt[0];
    EXPECT_NE(emvt[1].find("\"MASTERCARD\""), std::string::npos) << emvt[1];
    EXPECT_NE(emvt[1].find("country 840, currency 840"), std::string::npos) << emvt[1];
    EXPECT_EQ(events("PayPass record"), (std::vector<std::string>{"PayPass record 001: caps E0C8F808F808, udol \"9F6A04\""}));
    EXPECT_EQ(events("PayPass limits"), (std::vector<std::string>{"PayPass limits 01: caps \"E0F8C8\" C8F808"}));
    EXPECT_EQ(events("optional flags"), (std::vector<std::string>{"optional flags 1100010100000000"}));
    EXPECT_EQ(events("timer values"), (std::vector<std::string>{"timer values: 00\\x1C00\\x1C00"}));
}

// An AID of a scheme the terminal's kernels do not know goes into EST only,
// and the EEST table is created for the records actually written.
TEST_F(XpiLoad, UnknownSchemeIsLeftOutOfTheEestAndItsCount)
{
    set("A0000000031010", KD_EMVFIELD_DESCRIPTION, "VISA CREDIT");
    set("A0000002771010", KD_EMVFIELD_DESCRIPTION, "INTERAC");
    KD_t *dev = open_on();
    const cb_rec rec = load_it(dev);
    ASSERT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error") << term->transcript();
    EXPECT_EQ(events("EST record").size(), 2u);
    const std::vector<std::string> eest = events("EEST record");
    ASSERT_EQ(eest.size(), 1u);
    EXPECT_EQ(eest[0].rfind("EEST record 000: A0000000031010", 0), 0u) << eest[0];
    EXPECT_EQ(events("table 3: "), (std::vector<std::string>{"table 3: declared 1, written 1"}));
    EXPECT_EQ(events("EMVT record 001"), (std::vector<std::string>{
                                             "EMVT record 001: \"OTHER: 77\", floor \"0\", nocvm \"0\", ctls floor "
                                             "\"0\", visa 00000000, termcaps , country 000, currency 000"}));
    // No contactless configuration for Mastercard: no PayPass records.
    EXPECT_TRUE(events("PayPass").empty());
}

TEST_F(XpiLoad, WithoutRidsOnlyTheEestTableIsCreated)
{
    KD_t *dev = open_on();
    const cb_rec rec = load_it(dev);
    ASSERT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error") << term->transcript();
    const std::vector<std::string> cmds = received();
    EXPECT_EQ(ids(cmds), (std::vector<std::string>{"S14", "D12", "D16", "D18", "D25", "S95", "S95", "S07", "S00211",
                                                   "S01"}));
    EXPECT_EQ(cmds[0], "S14LOADING..." FS " " FS FS FS "99999");
    EXPECT_EQ(cmds[1], "D1200");
    EXPECT_EQ(cmds[2], "D1603000");
    // A minute for the contactless reader to start and for the device to
    // take the load, asked again every five seconds at most.
    // (A read without an answer, such as the ACK of S95, starts the wait
    // again: repeats are left out.)
    std::vector<std::string> timers = armed(dev);
    timers.erase(std::unique(timers.begin(), timers.end()), timers.end());
    EXPECT_EQ(timers, (std::vector<std::string>{"S14", "@150000", "D12", "@5000", "D16", "@5000", "D18", "@60000",
                                                "D25", "@5000", "@60000", "S95", "~5000", "S95", "~5000", "S07",
                                                "@5000", "S00211", "@5000", "S01", "@5000"}));
}

TEST_F(XpiLoad, FailingRecordEndsTheLoadWithItsStatusText)
{
    struct row {
        const char *command, *status, *error;
    };
    const row rows[] = {
        {"D17", "08", "Error in table record"},
        {"D12", "03", "Unknown response code (3)"},  // 03 is no D status
        {"D16", "x", "Missing response code"},
        {"D13", "01", "Failure. Wrong or invalid parameter"},
        {"D18", "09", "Table filename duplication"},
    };
    two_rids();
    for (const row &r : rows) {
        SCOPED_TRACE(r.command);
        xsim::Scenario s;
        s.load.status[r.command] = r.status;
        KD_t *dev = open_on(s);
        const cb_rec rec = load_it(dev);
        EXPECT_EQ(rec.result, KD_RESULT_DEVICE_ERROR);
        EXPECT_EQ(rec.get("error"), r.error);
        const std::vector<std::string> got = ids(received());
        EXPECT_EQ(std::count(got.begin(), got.end(), r.command), 1);
        EXPECT_EQ(std::count(got.begin(), got.end(), "D25"), 0);
        drop(dev);
    }
}

// The defaults of a sparse configuration: an AID without a description is
// named "UNKNOWN" in EST; a CA key checksum shorter than its field is
// padded with zero bytes to its 20, so the record keeps its length.
TEST_F(XpiLoad, SparseConfigurationKeepsItsFields)
{
    set("A0000000031010", KD_EMVFIELD_AID_VERSION, "008C");
    KD_load_add_capk(load, "A000000003", "92", "C3A1B2C3D4E5F60718293A4B5C6D7E8F", "03", "ABCD");
    KD_t *dev = open_on();
    const cb_rec rec = load_it(dev);
    ASSERT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error") << term->transcript();
    EXPECT_EQ(events("EST record"),
              (std::vector<std::string>{
                  "EST record: RID index 00, AID 01 A0000000031010, partial 1, version 008C, name \"UNKNOWN\""}));
    EXPECT_EQ(events("CAPK A000000003"),
              (std::vector<std::string>{"CAPK A000000003 92: modulus 16 bytes, exponent 03, checksum "
                                        "ABCD000000000000000000000000000000000000"}));
}

// A D-reply of another command in front of the awaited one is set aside:
// the record's own answer decides.
TEST_F(XpiLoad, ReplyOfAnotherRecordIsNotTaken)
{
    two_rids();
    KD_t *dev = open_on();
    term->add_fault(before("D13", "D1708"));
    const cb_rec rec = load_it(dev);
    ASSERT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error") << term->transcript();
    const std::vector<std::string> got = ids(received());
    EXPECT_EQ(std::count(got.begin(), got.end(), "D13"), 3);
    EXPECT_EQ(std::count(got.begin(), got.end(), "D25"), 1);
}

// The terminal answers "99" while it takes the load; the driver asks again
// until it answers otherwise.
TEST_F(XpiLoad, BusyTerminalIsAskedAgain)
{
    xsim::Scenario s;
    s.load.busy = 3;
    KD_t *dev = open_on(s);
    const cb_rec rec = load_it(dev);
    ASSERT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error") << term->transcript();
    const std::vector<std::string> got = ids(received());
    EXPECT_EQ(std::count(got.begin(), got.end(), "S95"), 4);
    EXPECT_EQ(events("still loading").size(), 3u);
}

// A terminal that does not answer S95 while it takes the load is asked
// again once the wait runs out.
TEST_F(XpiLoad, SilentTerminalIsAskedAgain)
{
    xsim::Scenario s;
    xsim::Fault silent;
    silent.match = "S95";
    silent.action = xsim::Fault::Action::silent;
    silent.skip = 1;  // the open's
    s.faults = {silent};
    s.load.busy = 0;
    KD_t *dev = open_on(s);
    xpi_test_delay_cap_ms = 200;  // the wait for each answer; the load's own minute stays
    const cb_rec rec = load_it(dev);
    ASSERT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error") << term->transcript();
    const std::vector<std::string> got = ids(received());
    EXPECT_EQ(std::count(got.begin(), got.end(), "S95"), 2);

    // One that stays silent is asked until the load's minute is over.
    xsim::Fault mute = silent;
    mute.skip = 0;
    mute.times = -1;
    term->add_fault(mute);
    xpi_test_timer_cap_ms = 1000;
    const cb_rec silent_rec = load_it(dev);
    EXPECT_EQ(silent_rec.result, KD_RESULT_TIMEOUT);
    const std::vector<std::string> asked = ids(received());
    EXPECT_GE(std::count(asked.begin(), asked.end(), "S95"), 3);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "S07"), 0);
}

// Each scheme's number and kernel in EEST and its name in EMVT; an AID of
// another scheme is only in EST.
TEST_F(XpiLoad, SchemeTable)
{
    struct row {
        const char *rid;
        const char *name;
        const char *number, *kernel;
    };
    const row rows[] = {
        {"A000000003", "VISA", "06", "192"},
        {"A000000004", "MASTERCARD", "01", "209"},
        {"A000000025", "AMEX", "02", "194"},
        {"A000000065", "JCB", "13", "128"},
        {"A000000152", "DINERS CLUB/DISCOVER", "14", "128"},
        {"A000000324", "DISCOVER", "14", "128"},
        {"A000000333", "CHINA UNION PAY", "14", "128"},
        {"A000000277", "OTHER: 77", nullptr, nullptr},
    };
    for (const row &r : rows)
        set((std::string(r.rid) + "1010").c_str(), KD_EMVFIELD_DESCRIPTION, r.name);
    // Written in lower case the RID is the same scheme.
    set("a0000000651020", KD_EMVFIELD_DESCRIPTION, "JCB 2");
    KD_t *dev = open_on();
    const cb_rec rec = load_it(dev);
    ASSERT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error") << term->transcript();
    const std::vector<std::string> eest = events("EEST record");
    const std::vector<std::string> emvt = events("EMVT record");
    std::string all_eest;
    for (const std::string &e : eest)
        all_eest += e + "\n";
    EXPECT_EQ(eest.size(), 8u) << all_eest;
    for (const row &r : rows) {
        SCOPED_TRACE(r.rid);
        const std::string aid = std::string(r.rid) + "1010";
        const auto in_eest = std::find_if(eest.begin(), eest.end(),
                                          [&](const std::string &e) { return e.find(aid) != std::string::npos; });
        if (!r.number) {
            EXPECT_EQ(in_eest, eest.end());
        } else {
            ASSERT_NE(in_eest, eest.end()) << all_eest;
            EXPECT_NE(in_eest->find(std::string(", scheme ") + r.number + ","), std::string::npos) << *in_eest;
            EXPECT_NE(in_eest->find(std::string(", kernel ") + r.kernel), std::string::npos) << *in_eest;
        }
        const auto in_emvt = std::find_if(emvt.begin(), emvt.end(), [&](const std::string &e) {
            return e.find(std::string("\"") + r.name + "\"") != std::string::npos;
        });
        EXPECT_NE(in_emvt, emvt.end());
    }
    EXPECT_EQ(events("table 3: "), (std::vector<std::string>{"table 3: declared 8, written 8"}));
}

} // namespace
} // namespace xpitest
