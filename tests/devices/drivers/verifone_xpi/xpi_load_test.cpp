// The XPI driver's EMV configuration upload against kdsim's XPI terminal,
// which decodes every record from its own layout: the tables of two RIDs
// with their record counts and numbering, an AID of an unknown scheme,
// the MVT's threshold and codes, the Mastercard contactless records, a
// configuration without RIDs, a failing record and a terminal that is
// still busy taking the load.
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
    EXPECT_EQ(cmds[1], "D1200");
    EXPECT_EQ(cmds[2], "D1603000");
}

TEST_F(XpiLoad, FailingRecordEndsTheLoadWithItsStatusText)
{
    two_rids();
    xsim::Scenario s;
    s.load.status["D17"] = "08";
    KD_t *dev = open_on(s);
    const cb_rec rec = load_it(dev);
    EXPECT_EQ(rec.result, KD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(rec.get("error"), "Error in table record");
    const std::vector<std::string> got = ids(received());
    EXPECT_EQ(std::count(got.begin(), got.end(), "D17"), 1);
    EXPECT_EQ(std::count(got.begin(), got.end(), "D18"), 0);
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

} // namespace
} // namespace xpitest
