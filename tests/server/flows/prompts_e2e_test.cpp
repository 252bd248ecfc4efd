// The transaction's device prompts end to end: pravine (its test build with
// the real flows), kalvex-sim and a terminal as processes — the RBA
// terminal simulator on a pseudo-terminal, or the scripted test device
// where the RBA application cannot show a case (MAC keys, a signature that
// times out). Requests go through kvx; the assertions read the replies,
// what the payment-server simulator recorded and what the terminal was
// sent.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "pravine_harness.h"

using namespace ptest;

namespace {

// Request pairs that name the scripted device. The tests that build a bare FlowRig merge them into
// their requests with with(); RbaRig takes its pairs from the running terminal simulator instead.
const Pairs kScripted = {{"p_device", "SER:/dev/scripted0"}, {"p_devicetype", "scripted_test"}};

// A prepared iSC250 answering with a card, keys on its forms, a PIN as
// more says (JSON members, each ending with a comma), and a signature.
std::string rba_terminal(const std::string &more)
{
    // The signature member follows whatever more holds, so each unit built here has a good
    // signature to give. A sale that comes to ask for one can complete without the test having to
    // describe it.
    return rba_prepared_unit(more + R"( "signature": {"status": "0", "sample": true, "block_size": 50},)");
}

// Has no PIN member, and ends with a comma so that a test can put its "keys" list straight after
// it.
const char *const kCreditSwipe =
    R"("cards": [{"kind": "swipe", "pan": "4111111111111111", "expiry": "2812", "name": "DOE/JANE"}],)";
// The ksn has 20 characters, the first four of them FFFF padding. The Pin test expects the
// remaining 16, "9876543210E00007", at the payment server, so changing one value means changing
// the other.
const char *const kDebitSwipe =
    R"("cards": [{"kind": "swipe", "pan": "4000056655665556", "expiry": "2712", "name": "DEBIT/TEST"}],
  "pin": {"status": "0", "block": "8B3C2F1E0A9D4C57", "ksn": "FFFF9876543210E00007"},)";

// One terminal simulator and one set of server processes per test or case. C++ destroys members in
// reverse order, so rig goes before term; keep term declared first so that the terminal outlives
// what talks to it.
struct RbaRig {
    RbaTerminal term{KDSIM_BIN};
    FlowRig rig{KALVEX_SIM_BIN, KVX_BIN};

    // Must succeed before sale() is used. The terminal starts first, and && leaves the rig
    // unstarted if that fails, which is why callers print term.err() with a failed start.
    // pravine_lines are INI lines, each with its own newline.
    bool start(const std::string &terminal, const std::string &scenario = "", const std::string &pravine_lines = "",
               const std::vector<std::string> &sim_extra = {})
    {
        return term.start(terminal) && rig.start(scenario, pravine_lines, "", {}, sim_extra);
    }
    // Builds the request in two merges: the extra pairs of the test, then the terminal's device
    // pairs. term.device() is asked on each call, so it is read after start().
    Reply sale(const std::string &amount, const Pairs &more = {})
    {
        return rig.ask(with(with({{"p_action", "txnrequest"}, {"action", "sale"}, {"amount", amount}}, more),
                            term.device()));
    }
};

// Checks r.ok for refusals too: a declined or timed-out sale still has to come back as a
// well-delivered reply that carries its error in p_errorcode. EXPECT rather than ASSERT lets the
// caller's later checks run and report as well.
void expect_answer(const Reply &r, const std::string &errorcode, const std::string &verbiage)
{
    EXPECT_TRUE(r.ok) << r.body;
    EXPECT_EQ(r.get("p_errorcode"), errorcode) << r.body;
    EXPECT_EQ(r.get("verbiage"), verbiage) << r.body;
}

// The messages the terminal got that begin with prefix.
std::vector<std::string> sent(const RbaTerminal &term, const std::string &prefix)
{
    std::vector<std::string> out;
    // rfind with position 0 can match at the very start alone, so this is a "begins with" test
    // that doesn't search the rest of the message. The order in which the terminal received the
    // messages is kept.
    for (const std::string &m : term.received())
        if (m.rfind(prefix, 0) == 0)
            out.push_back(m);
    return out;
}

// A scripted terminal that reads a swiped card (track 2 of pan), takes the
// card class credit and answers every other operation at once; ops adds or
// replaces operations (JSON members, each ending with a comma).
std::string scripted_swipe(const std::string &pan, const std::string &caps, const std::string &ops)
{
    // ops stands before the defaults, so a replaced operation is in the JSON twice with the
    // caller's version first, as cardclass is in the EBT food test. Moving ops below the defaults
    // would reverse that order. The track is built as ";", pan, "=", then expiry 2812 and service
    // code 101.
    return R"({"capabilities": )" + caps + R"(, "serialnum": "SN-4242",
      "ops": {)" + ops + R"(
        "payment_start": {"default": {"dict": {"trackdata": ";)" + pan + R"(=28121010000000000?"}}},
        "cardclass": {"default": {"dict": {"cardclass": "1"}}},
        "*": {}}})";
}

} // namespace

// ------------------------------------------------------------------ tip

TEST(Tip, FifteenPercentOfTenOhOneGoesWithTheSale)
{
    RbaRig t;
    // Key B picks the second entry of tippercent, so 10|15|20 gives 15 percent. Reordering the INI
    // list changes the tip that this test expects.
    ASSERT_TRUE(t.start(rba_terminal(std::string(kCreditSwipe) + R"(
      "keys": [{"form": "PVASEL.K3Z", "key": "B"}, {"form": "PVCSEL.K3Z", "key": "B"}],)"),
                        "", "tippercent=10|15|20\n"))
        << t.term.err();
    // 15 percent of 10.01 is 1.5015, so the odd cent makes the tip need rounding: 1.50, and a
    // total of 11.51.
    Reply r = t.sale("10.01");
    expect_answer(r, "SUCCESS", "Approved");
    EXPECT_EQ(r.get("p_tip"), "1.50");
    const auto sales = t.rig.sim_records("sale");
    ASSERT_EQ(sales.size(), 1u) << t.rig.sim_ops();
    // The tip is already inside amount; examount repeats it as the part that is tip. A check of
    // one field alone would miss a tip that was reported but not charged.
    EXPECT_EQ(sales[0].key("amount"), "11.51");
    EXPECT_EQ(sales[0].key("examount"), "1.50");
    // The tip form offered the INI's percentages.
    const auto forms = sent(t.term, "24.PVASEL.K3Z");
    ASSERT_EQ(forms.size(), 1u);
    for (const char *label : {"10%", "15%", "20%"})
        EXPECT_NE(forms[0].find(label), std::string::npos) << forms[0];
    EXPECT_EQ(t.rig.pv.stop(), 0);
}

// The key rules and tippercent are the same as in the test before, so a tip form shown by mistake
// would be answered and the sale would still be approved. The form count is what catches it, and
// since both sales share one terminal, a single count of 0 covers them both.
TEST(Tip, NoQuestionWhenTheRequestCarriesATipOrSaysNotip)
{
    RbaRig t;
    ASSERT_TRUE(t.start(rba_terminal(std::string(kCreditSwipe) + R"(
      "keys": [{"form": "PVASEL.K3Z", "key": "B"}, {"form": "PVCSEL.K3Z", "key": "B"}],)"),
                        "", "tippercent=10|15|20\n"))
        << t.term.err();
    expect_answer(t.sale("10.00", {{"examount", "2.00"}}), "SUCCESS", "Approved");
    expect_answer(t.sale("10.00", {{"p_flags", "notip"}}), "SUCCESS", "Approved");
    EXPECT_EQ(t.term.count_prefix("24.PVASEL.K3Z"), 0);
    const auto sales = t.rig.sim_records("sale");
    ASSERT_EQ(sales.size(), 2u);
    EXPECT_EQ(sales[0].key("examount"), "2.00");
    EXPECT_EQ(sales[1].key("amount"), "10.00");
    EXPECT_EQ(t.rig.pv.stop(), 0);
}

// ------------------------------------------------------------- cashback

TEST(Cashback, OverTheMaximumShowsTheMessageAndAsksAgain)
{
    RbaRig t;
    // The first rule is spent after one press, so the form's first showing gets A (150) and its
    // second gets B (100). Without "times" the terminal would go on choosing the amount that is
    // over the limit. 100 equals the maximum, so the test also shows that the limit itself is
    // allowed.
    ASSERT_TRUE(t.start(rba_terminal(std::string(kDebitSwipe) + R"(
      "keys": [{"form": "PVASEL.K3Z", "key": "A", "times": 1}, {"form": "PVASEL.K3Z", "key": "B"}],)"),
                        "", "cashbackamount=150|100\n"))
        << t.term.err();
    Reply r = t.sale("10.00");
    expect_answer(r, "SUCCESS", "Approved");
    EXPECT_EQ(r.get("p_cashback"), "100.00");
    const auto sales = t.rig.sim_records("sale");
    ASSERT_EQ(sales.size(), 1u) << t.rig.sim_ops();
    EXPECT_EQ(sales[0].key("cashbackamount"), "100.00");
    // 150.00 was over the 100.00 default maximum: the message, then the
    // same question again.
    EXPECT_EQ(t.term.count_prefix("24.PVASEL.K3Z"), 2);
    // Counts by text and not by form, because a message form can carry other messages too. Each
    // comparison adds 1 or 0.
    int shown = 0;
    for (const std::string &m : sent(t.term, "24.MSG.K3Z"))
        shown += m.find("CASHBACK MAX EXCEEDED") != std::string::npos;
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(t.rig.pv.stop(), 0);
}

// ------------------------------------------------------------------ PIN

TEST(Pin, BadPinTwiceThenApprovedAndAThirdBadPinStops)
{
    // The rule is cut in two around its count so that each case can fill in which sales are
    // declined: "1-2" refuses the first and second and lets the third through, while "1-" has no
    // end and refuses them all.
    const std::string bad_pin = R"({"rules": [{"match": {"action": "sale"}, "count": ")";
    const std::string rule_end =
        R"(", "outcome": "decline", "phard_code": "BAD_PIN", "verbiage": "PIN ERROR"}]})";
    // Both cases make three sales and ask two retry questions; what differs is the answer to the
    // third sale. That is why the checks in the loop below need no branch.
    struct Case {
        const char *name, *declined;
        std::string errorcode, verbiage;
    } cases[] = {
        {"approved at the third PIN", "1-2", "SUCCESS", "Approved"},
        {"a third BAD_PIN is not retried", "1-", "KALVEX_ERROR", "PIN ERROR"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RbaRig t;
        // The retry form is always answered Y. If a third refusal were to ask again, the customer
        // would agree and a fourth sale would follow, so the exact counts below prove that the
        // limit holds.
        ASSERT_TRUE(t.start(rba_terminal(std::string(kDebitSwipe) + R"(
          "keys": [{"form": "AMTV.K3Z", "key": "Y"}],)"),
                            bad_pin + c.declined + rule_end))
            << t.term.err();
        expect_answer(t.sale("20.00"), c.errorcode, c.verbiage);
        const auto sales = t.rig.sim_records("sale");
        ASSERT_EQ(sales.size(), 3u) << t.rig.sim_ops();
        // The simulated terminal gives the same PIN block at every entry, so equal values here
        // don't show that the PIN was asked for again. The count of "31." messages further down
        // does.
        for (const auto &s : sales) {
            EXPECT_EQ(s.key("pin"), "8B3C2F1E0A9D4C57");
            EXPECT_EQ(s.key("ksn"), "9876543210E00007"); // the driver drops the padding
        }
        // Each refusal asked "retry?" with the server's text, and each
        // retry asked for the PIN again.
        const auto questions = sent(t.term, "24.AMTV.K3Z");
        ASSERT_EQ(questions.size(), 2u);
        for (const std::string &q : questions)
            EXPECT_NE(q.find("PIN ERROR -RETRY?"), std::string::npos) << q;
        EXPECT_EQ(t.term.count_prefix("31."), 3);
        // pravine is stopped before its log is searched, so lines written during shutdown are
        // covered as well.
        EXPECT_EQ(t.rig.pv.stop(), 0);
        // The PIN block never reaches the log.
        EXPECT_EQ(t.rig.pv.log().find("8B3C2F1E0A9D4C57"), std::string::npos);
    }
}

// ------------------------------------------------------------------ MAC

TEST(Mac, AVerificationFailingAfterApprovalReloadsTheKeysAndVoids)
{
    // An Interac chip card (the payment server asks for MACs).
    FlowRig rig(KALVEX_SIM_BIN, KVX_BIN, R"({"capabilities": ["EMV", "MAC", 16384], "serialnum": "SN-4343",
      "ops": {
        "payment_start": {"default": {"dict": {"icc": "5A0858920000000000085F24032812319F34031E0300",
                                              "needcontinue": "yes"}}},
        "payment_continue": {"default": {"dict": {"goonline": "yes", "needcomplete": "yes"}}},
        "macgen": {"default": {"dict": {"mac": "0A1B2C3D4E5F6071"}}},
        "macverify": {"default": {"result": "MACFAILURE", "dict": {"error": "MAC mismatch"}}},
        "*": {}}})");
    ASSERT_TRUE(rig.start(R"({"merchant": {"cardtypes": "VISA|MC|INTERAC", "indcode": "r"}})")) << rig.pv.log();
    Reply r = rig.ask(with({{"p_action", "txnrequest"}, {"action", "sale"}, {"amount", "12.00"}}, kScripted));
    // The verbiage joins pravine's own text to the error text that the scripted macverify
    // returned, so "MAC mismatch" here must agree with the script above.
    expect_answer(r, "MAC_FAILURE", "MAC verification failed: MAC mismatch");
    // The payment server had already approved the sale when the check failed, so the reply has to
    // say that it was undone. The flag is searched for, not compared, which leaves room for other
    // flags beside it.
    EXPECT_NE(r.get("p_flowflags").find("REVERSED"), std::string::npos) << r.body;
    // The MAC data came from the payment server and went to the device.
    ASSERT_EQ(rig.sim_records("interacmac").size(), 1u) << rig.sim_ops();
    // The request for MAC data names the action that the MAC is for, here the sale.
    EXPECT_EQ(rig.sim_records("interacmac")[0].key("interacmac"), "sale");
    const auto sales = rig.sim_records("sale");
    ASSERT_EQ(sales.size(), 1u);
    EXPECT_EQ(sales[0].key("mac"), "0A1B2C3D4E5F6071");
    ASSERT_EQ(rig.dev.count("macverify"), 1);
    // The MAC to verify comes from the payment server's answer and not from the script, so the
    // test has no fixed value to compare and asks just that it isn't empty.
    EXPECT_NE(rig.dev.calls("macverify")[0].at("args.mac"), "");
    // The answer's keys were loaded and loaded again for the reversal;
    // the approval was voided for the MAC failure.
    EXPECT_GE(rig.dev.count("load_ms_keys"), 2);
    const auto voids = rig.sim_records("void");
    ASSERT_EQ(voids.size(), 1u) << rig.sim_ops();
    EXPECT_EQ(voids[0].key("reversal_reason"), "MACFAILURE");
    // "<absent>" is the text these helpers give for a field that was not sent. The void has to
    // name the transaction it undoes, so a missing ttid is a failure.
    EXPECT_NE(voids[0].key("ttid"), "<absent>");
    EXPECT_EQ(rig.pv.stop(), 0);
}

// ------------------------------------------------------------ signature

TEST(Signature, ASwipedCreditSaleStoresItsSignatureAsGroup4)
{
    RbaRig t;
    TempDir images;
    // --image-dir goes to the payment-server simulator, which writes the images it is given there.
    // That lets the test examine the stored file and not just the request.
    ASSERT_TRUE(t.start(rba_terminal(std::string(kCreditSwipe) + R"(
      "keys": [{"form": "PVCSEL.K3Z", "key": "B"}],)"),
                        "", "", {"--image-dir", images.path()}))
        << t.term.err();
    Reply r = t.sale("3.00");
    expect_answer(r, "SUCCESS", "Approved");
    // An exact comparison: a captured signature sets this flag and no other, and a signature that
    // was stored leaves no request for one on paper.
    EXPECT_EQ(r.get("p_flowflags"), "SIGCAPTURED");
    EXPECT_EQ(r.get("p_need_signature"), "<absent>");
    EXPECT_EQ(t.term.count_prefix("20."), 1);
    const auto adds = t.rig.sim_records("admin/imageadd");
    ASSERT_EQ(adds.size(), 1u) << t.rig.sim_ops();
    // The image is filed under the sale's own ttid, taken from the reply. The file name below is
    // built from the same value.
    EXPECT_EQ(adds[0].key("ttid"), r.get("ttid"));
    EXPECT_EQ(adds[0].key("image_type"), "signature");
    // What the payment server stored is a TIFF that libtiff reads as
    // CCITT Group 4.
    const std::string file = images.sub(r.get("ttid") + "-signature-1.tif");
    // Starts at -1 so that a command which never sets a status can't pass for success. tiffinfo
    // has to be installed on the machine that runs the test.
    int status = -1;
    const std::string info = run_command("tiffinfo " + file, &status);
    EXPECT_EQ(status, 0) << info;
    EXPECT_NE(info.find("CCITT Group 4"), std::string::npos) << info;
    EXPECT_EQ(t.rig.pv.stop(), 0);
    // Looks for the first 40 characters of the encoded image, so a log line that cut the image
    // short would still be found. An empty image would fail here, since an empty string is found
    // at position 0.
    EXPECT_EQ(t.rig.pv.log().find(adds[0].key("image").substr(0, 40)), std::string::npos);
}

TEST(Signature, ATimeOutIsIgnoredOrReversesTheSale)
{
    // The same time-out with and without the setting. With IGNORE the approval stands and the
    // caller learns through need and timeout that a signature is still owed; by default the sale
    // is undone, and neither field is sent.
    struct Case {
        const char *name, *setting;
        std::string errorcode, verbiage, need, timeout;
        size_t reversals;
    } cases[] = {
        {"signaturetimeout=ignore", "signaturetimeout=IGNORE\n", "SUCCESS", "Approved", "yes", "yes", 0},
        {"a time-out reverses", "", "TIMEOUT", "Signature not captured", "<absent>", "<absent>", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FlowRig rig(KALVEX_SIM_BIN, KVX_BIN,
                    scripted_swipe("4111111111111111", R"(["SIGNATURE"])", R"(
            "signature": {"default": {"result": "TIMEOUT", "dict": {"error": "Timeout"}}},)"));
        ASSERT_TRUE(rig.start("", c.setting)) << rig.pv.log();
        Reply r = rig.ask(with({{"p_action", "txnrequest"}, {"action", "sale"}, {"amount", "7.00"}}, kScripted));
        expect_answer(r, c.errorcode, c.verbiage);
        EXPECT_EQ(r.get("p_need_signature"), c.need);
        EXPECT_EQ(r.get("p_signature_timeout"), c.timeout);
        EXPECT_EQ(rig.dev.count("signature"), 1);
        EXPECT_EQ(rig.sim.count("admin/imageadd"), 0);
        std::vector<Sim::Record> reversals = rig.sim_records("reversal");
        for (const auto &v : rig.sim_records("void"))
            reversals.push_back(v);
        // A sale can be undone by a reversal or by a void, so both lists are joined and the test
        // compares whether there is one, not how many: two records still count as 1. The ASSERT
        // also guards the access to element 0 below.
        ASSERT_EQ(reversals.size() > 0 ? 1u : 0u, c.reversals) << rig.sim_ops();
        if (c.reversals) {
            EXPECT_EQ(reversals[0].key("reversal_reason"), "CUSTOMERCANCEL");
        }
        EXPECT_EQ(rig.pv.stop(), 0);
    }
}

TEST(Signature, ChipDebitWithoutCvmSignsFromFiftyDollars)
{
    // The two amounts sit on either side of the limit: 50.00 signs, 49.99 does not. signed is a
    // C++ keyword, hence the underscore.
    struct Case {
        const char *amount;
        int signed_;
    } cases[] = {{"50.00", 1}, {"49.99", 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.amount);
        RbaRig t;
        // The card says that it used no cardholder verification, and the rule makes the server's
        // answer to the sale say the same.
        ASSERT_TRUE(t.start(rba_terminal(R"(
          "cards": [{"kind": "chip", "pan": "4000056655665556", "expiry": "2712", "name": "DEBIT/CHIP",
                     "emv": {"aid": "A0000000032010", "label": "VISA DEBIT", "decision": "online",
                             "card_decision": "host", "cvm": "none"}}],)"),
                            R"({"rules": [{"match": {"action": "sale"},
                                            "set": {"rcpt_emv_cvm": "none", "rcpt_emv_pinbypass": "yes"}}]})"))
            << t.term.err();
        Reply r = t.sale(c.amount);
        expect_answer(r, "SUCCESS", "Approved");
        EXPECT_EQ(t.term.count_prefix("20."), c.signed_);
        EXPECT_EQ(t.rig.sim.count("admin/imageadd"), c.signed_);
        EXPECT_EQ(r.get("p_flowflags"), c.signed_ ? "SIGCAPTURED" : "<absent>");
        // Absent at both amounts: below the limit the customer isn't asked to sign on paper
        // either.
        EXPECT_EQ(r.get("p_need_signature"), "<absent>");
        EXPECT_EQ(t.rig.pv.stop(), 0);
    }
}


TEST(Mac, PassthroughMacGeneratesANewMacForARetry)
{
    // The script lists a different MAC for each call. With one default answer, a retry that reused
    // the first MAC would look just like one that generated its own.
    FlowRig rig(KALVEX_SIM_BIN, KVX_BIN, R"({"capabilities": ["MAC"], "serialnum": "SN-4444",
      "ops": {"macgen": {"calls": [{"dict": {"mac": "1111111111111111"}}, {"dict": {"mac": "2222222222222222"}}]},
              "*": {}}})");
    // Count 1 declines the first sale alone, so the second attempt is approved.
    ASSERT_TRUE(rig.start(R"({"merchant": {"cardtypes": "VISA|INTERAC", "indcode": "r"},
      "rules": [{"match": {"action": "sale"}, "count": 1, "outcome": "decline", "phard_code": "RETRY"}]})"))
        << rig.pv.log();
    Reply r = rig.ask(with({{"p_action", "passthroughmac"}, {"action", "sale"}, {"amount", "5.00"},
                            {"account", "5892000000000008"}, {"expdate", "2812"}},
                           kScripted));
    EXPECT_EQ(r.get("code"), "AUTH") << r.body;
    // The keys and MAC fields belong between pravine, the payment server and the terminal. The
    // caller of passthroughmac must not find them in the reply.
    for (const char *k : {"tpk", "tak", "mac", "macdata"})
        EXPECT_EQ(r.get(k), "<absent>") << k;
    const auto macs = rig.sim_records("interacmac");
    const auto sales = rig.sim_records("sale");
    // Two requests for two sales: the retry fetches MAC data afresh before it has the device
    // generate a MAC.
    ASSERT_EQ(macs.size(), 2u) << rig.sim_ops();
    ASSERT_EQ(sales.size(), 2u) << rig.sim_ops();
    EXPECT_EQ(sales[0].key("mac"), "1111111111111111");
    EXPECT_EQ(sales[1].key("mac"), "2222222222222222");
    ASSERT_EQ(rig.dev.count("macgen"), 2);
    // The approval's keys went into the terminal.
    EXPECT_GE(rig.dev.count("load_ms_keys"), 1);
    EXPECT_EQ(rig.pv.stop(), 0);
}

TEST(Pin, AGiftCardsSecurityCodeOnlyWithGiftpin)
{
    FlowRig rig(KALVEX_SIM_BIN, KVX_BIN,
                scripted_swipe("6277000000000004", R"(["PIN", "GIFTPIN"])", R"(
        "pin": {"default": {"dict": {"pin": "4321"}}},)"));
    ASSERT_TRUE(rig.start()) << rig.pv.log();
    // The same sale runs twice, first with giftpin and then without. The terminal can take a PIN
    // both times, so the single "pin" call counted below shows that the flag decides.
    const Pairs sale = {{"p_action", "txnrequest"}, {"action", "sale"}, {"amount", "4.00"}};
    expect_answer(rig.ask(with(with(sale, {{"p_flags", "giftpin"}}), kScripted)), "SUCCESS", "Approved");
    expect_answer(rig.ask(with(sale, kScripted)), "SUCCESS", "Approved");
    ASSERT_EQ(rig.dev.count("pin"), 1);
    EXPECT_EQ(rig.dev.calls("pin")[0].at("args.key_type"), "3");
    // A security code goes with no card number.
    EXPECT_EQ(rig.dev.calls("pin")[0].at("args.account"), "");
    const auto sales = rig.sim_records("sale");
    ASSERT_EQ(sales.size(), 2u) << rig.sim_ops();
    EXPECT_EQ(sales[0].key("pin"), "4321");
    EXPECT_EQ(sales[1].key("pin"), "<absent>");
    EXPECT_EQ(rig.pv.stop(), 0);
    // The code as a word of its own: a port (43217), an internal id or a
    // hexadecimal address that holds those digits is not it.
    const std::string log = rig.pv.log();
    // m keeps iterators into log, so log must be a named string that lives as long as m is used.
    std::smatch m;
    // The message is evaluated just when a match was found, so m is filled by then. It prints up
    // to 400 characters from 200 before the match: a match at 350 starts at 150, one at 120 starts
    // at 0, because going below zero would make substr throw.
    EXPECT_FALSE(std::regex_search(log, m, std::regex("(^|[^0-9A-Za-z])4321([^0-9A-Za-z]|$)")))
        << log.substr(m.position(0) > 200 ? m.position(0) - 200 : 0, 400);
}

TEST(Signature, PaperWhenTheTerminalCannotOrTheUserMayNotStoreImages)
{
    // need is what p_need_signature must say: "yes" asks for a paper signature, "<absent>" means
    // none is owed. An empty scenario or flags string leaves the default in place.
    struct Case {
        const char *name, *caps, *scenario, *flags;
        std::string need;
        int captures;
    } cases[] = {
        {"a request with nosignature", R"(["SIGNATURE"])", "", "nosignature", "yes", 0},
        {"a terminal without signature capture", "[]", "", "", "yes", 0},
        {"a user without the imageadd permission", R"(["SIGNATURE"])",
         R"({"users": [{"username": "acme:clerk", "password": "pw", "admintypes": "bt"}]})", "", "yes", 0},
        {"an industry that takes no paper signature", "[]", R"({"merchant": {"indcode": "rs"}})", "", "<absent>", 0},
        {"captured and stored", R"(["SIGNATURE"])", "", "", "<absent>", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FlowRig rig(KALVEX_SIM_BIN, KVX_BIN,
                    scripted_swipe("4111111111111111", c.caps, R"(
            "signature": {"default": {"dict": {"image": "SUkqAAgAAAA="}}},)"));
        ASSERT_TRUE(rig.start(c.scenario)) << rig.pv.log();
        Pairs sale = {{"p_action", "txnrequest"}, {"action", "sale"}, {"amount", "6.00"}};
        // Leaves p_flags out of the request altogether when a case has none, rather than sending
        // it empty.
        if (*c.flags)
            sale.emplace_back("p_flags", c.flags);
        Reply r = rig.ask(with(sale, kScripted));
        expect_answer(r, "SUCCESS", "Approved");
        EXPECT_EQ(r.get("p_need_signature"), c.need);
        // One number serves both counts, so the terminal is asked exactly when the image will be
        // stored. For the user without the permission this means that the customer never signs for
        // an image the server would refuse.
        EXPECT_EQ(rig.dev.count("signature"), c.captures);
        EXPECT_EQ(rig.sim.count("admin/imageadd"), c.captures);
        EXPECT_EQ(r.get("p_flowflags"), c.captures ? "SIGCAPTURED" : "<absent>");
        EXPECT_EQ(rig.pv.stop(), 0);
    }
}

TEST(Tip, ADeviceAnswerThatIsNoPlainNumberIsRefused)
{
    // The answers in "calls" are given out in order, one for each sale, so they must stay in step
    // with the cases below: "15%" belongs to the first and CANCEL to the sixth.
    FlowRig rig(KALVEX_SIM_BIN, KVX_BIN,
                scripted_swipe("4111111111111111", R"(["AMOUNT_SELECT"])", R"(
        "select_amount": {"calls": [{"dict": {"percent": "15%"}}, {"dict": {"amount": "1.50"}}, {"dict": {"amount": "-150"}},
                                    {"dict": {"percent": "99999999999999999999"}}, {"dict": {"amount": "150"}},
                                    {"result": "CANCEL"}]},)"));
    ASSERT_TRUE(rig.start("", "tippercent=15|18|20\n")) << rig.pv.log();
    // Amounts from the device are whole cents, so "150" is a tip of 1.50, while "1.50" is refused
    // and not guessed at. The 20-digit percent is larger than a 64-bit integer can hold. CANCEL at
    // the tip question drops the tip, not the sale.
    struct Case {
        const char *name;
        std::string errorcode, verbiage, tip;
    } cases[] = {
        {"a percent sign", "FAILURE", "Invalid tip percent from device", "<absent>"},
        {"a point", "FAILURE", "Invalid tip amount from device", "<absent>"},
        {"a sign", "FAILURE", "Invalid tip amount from device", "<absent>"},
        {"a percent beyond 64 bits", "FAILURE", "Invalid tip percent from device", "<absent>"},
        {"cents typed", "SUCCESS", "Approved", "1.50"},
        {"the customer says no tip", "SUCCESS", "Approved", "<absent>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Reply r = rig.ask(with({{"p_action", "txnrequest"}, {"action", "sale"}, {"amount", "10.00"}}, kScripted));
        expect_answer(r, c.errorcode, c.verbiage);
        EXPECT_EQ(r.get("p_tip"), c.tip);
    }
    // Only the good answers reached the payment server: 10.00 + 1.50, then 10.00.
    const auto sales = rig.sim_records("sale");
    ASSERT_EQ(sales.size(), 2u) << rig.sim_ops();
    EXPECT_EQ(sales[0].key("amount"), "11.50");
    EXPECT_EQ(sales[0].key("examount"), "1.50");
    EXPECT_EQ(sales[1].key("amount"), "10.00");
    EXPECT_EQ(sales[1].key("examount"), "<absent>");
    EXPECT_EQ(rig.dev.count("select_amount"), 6);
    // The INI list reaches the device unchanged, separators included.
    EXPECT_EQ(rig.dev.calls("select_amount")[0].at("args.amounts"), "15|18|20");
    EXPECT_EQ(rig.pv.stop(), 0);
}

TEST(Pin, WithoutTheRetryQuestionOnlyAPlainRetryGoesAhead)
{
    // The terminal here lists PIN but not CONFIRM, so it can't ask "retry?". A wrong PIN can't be
    // corrected without asking and ends the sale; a plain RETRY needs nothing from the customer
    // and is sent again.
    struct Case {
        const char *name, *hard_code;
        std::string errorcode;
        size_t sales;
    } cases[] = {
        {"BAD_PIN stops", "BAD_PIN", "KALVEX_ERROR", 1},
        {"RETRY sends again", "RETRY", "SUCCESS", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FlowRig rig(KALVEX_SIM_BIN, KVX_BIN,
                    scripted_swipe("4000056655665556", R"(["PIN"])", R"(
            "pin": {"default": {"dict": {"pin": "8B3C2F1E0A9D4C57", "ksn": "FFFF9876543210E00007"}}},)"));
        // Refuses the first sale alone, so a second attempt would be approved. The BAD_PIN case
        // therefore fails because pravine stops, not because the server goes on refusing.
        ASSERT_TRUE(rig.start(std::string(R"({"rules": [{"match": {"action": "sale"}, "count": 1, "outcome": "decline",
                                                          "phard_code": ")") + c.hard_code + R"("}]})"))
            << rig.pv.log();
        Reply r = rig.ask(with({{"p_action", "txnrequest"}, {"action", "sale"}, {"amount", "8.00"}}, kScripted));
        EXPECT_EQ(r.get("p_errorcode"), c.errorcode) << r.body;
        EXPECT_EQ(rig.sim_records("sale").size(), c.sales) << rig.sim_ops();
        EXPECT_EQ(rig.dev.count("confirm"), 0);
        // One PIN entry even where two sales were sent: the plain retry doesn't go back to the
        // customer.
        EXPECT_EQ(rig.dev.count("pin"), 1);
        EXPECT_EQ(rig.pv.stop(), 0);
    }
}

// ------------------------------------------------- amount and zip code

TEST(ConfirmAmount, ATxnfinishAsksTheTipThenTheTotal)
{
    struct Case {
        const char *name, *confirmed;
        std::string errorcode, verbiage;
        int sales;
    } cases[] = {
        {"confirmed", "yes", "SUCCESS", "Approved", 1},
        {"refused", "no", "CANCELED", "Canceled", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The device picks 20 percent, which on 10.00 is 2.00 and makes the total 12.00. The tip
        // has to be settled first, because the question that follows shows the total with the tip
        // in it.
        FlowRig rig(KALVEX_SIM_BIN, KVX_BIN, std::string(R"({"capabilities": ["EMV", "AMOUNT_SELECT", "CONFIRM", 16384],
          "serialnum": "SN-4545", "ops": {
            "payment_start": {"default": {"dict": {"icc": "5A0841111111111111115F24032812319F34035E0300",
                                                  "needcontinue": "yes"}}},
            "payment_continue": {"default": {"dict": {"goonline": "yes", "needcomplete": "yes"}}},
            "select_amount": {"default": {"dict": {"percent": "20"}}},
            "confirm": {"default": {"dict": {"confirmed": ")") + c.confirmed + R"("}}},
            "*": {}}})");
        ASSERT_TRUE(rig.start("", "tippercent=15|18|20\n")) << rig.pv.log();
        // Opens the transaction under p_id T1, without an amount. txnfinish must come after it
        // with the same p_id, and names no device of its own.
        expect_answer(rig.ask(with({{"p_action", "txnstart"}, {"p_id", "T1"}, {"action", "sale"}}, kScripted),
                              "acme:clerk", false),
                      "SUCCESS", "Transaction started");
        // No tip before the amount is known.
        EXPECT_EQ(rig.dev.count("select_amount"), 0);
        Reply r = rig.ask({{"p_action", "txnfinish"}, {"p_id", "T1"}, {"amount", "10.00"}}, "acme:clerk", false);
        expect_answer(r, c.errorcode, c.verbiage);
        ASSERT_EQ(rig.dev.count("select_amount"), 1);
        // The device gets the amount in cents, before the tip: 10.00 goes as "1000".
        EXPECT_EQ(rig.dev.calls("select_amount")[0].at("args.amount"), "1000");
        ASSERT_EQ(rig.dev.count("confirm"), 1);
        EXPECT_EQ(rig.dev.calls("confirm")[0].at("args.prompt"), "AMOUNT OK? $12.00");
        const auto sales = rig.sim_records("sale");
        // Refusing the total leaves no sale at the payment server at all, since the question comes
        // before the sale is sent and there is nothing to undo.
        ASSERT_EQ(static_cast<int>(sales.size()), c.sales) << rig.sim_ops();
        if (c.sales) {
            EXPECT_EQ(sales[0].key("amount"), "12.00");
            EXPECT_EQ(sales[0].key("examount"), "2.00");
            EXPECT_EQ(r.get("p_tip"), "2.00");
        }
        EXPECT_EQ(rig.pv.stop(), 0);
    }
}

TEST(ZipCode, AskedOnTheTerminalForAnAvsCreditSale)
{
    // The zip code starts with a zero on purpose: handled as a number it would reach the payment
    // server as 2134.
    FlowRig rig(KALVEX_SIM_BIN, KVX_BIN,
                scripted_swipe("4111111111111111", R"(["FREEFORM"])", R"(
        "input": {"default": {"dict": {"input": "02134"}}},)"));
    ASSERT_TRUE(rig.start()) << rig.pv.log();
    const Pairs sale = {{"p_action", "txnrequest"}, {"action", "sale"}, {"amount", "9.00"}};
    expect_answer(rig.ask(with(with(sale, {{"p_flags", "avs"}}), kScripted)), "SUCCESS", "Approved");
    // The same card and terminal without the avs flag: no question is asked, so the input count
    // stays at 1 and this sale carries no zip.
    expect_answer(rig.ask(with(sale, kScripted)), "SUCCESS", "Approved");
    ASSERT_EQ(rig.dev.count("input"), 1);
    EXPECT_EQ(rig.dev.calls("input")[0].at("args.input_type"), "3");
    const auto sales = rig.sim_records("sale");
    ASSERT_EQ(sales.size(), 2u) << rig.sim_ops();
    EXPECT_EQ(sales[0].key("zip"), "02134");
    EXPECT_EQ(sales[1].key("zip"), "<absent>");
    EXPECT_EQ(rig.pv.stop(), 0);
}

TEST(ConfirmAmount, AnEbtFoodCardConfirmsItsFoodAmount)
{
    // The question depends on whether the food part differs from the total: 6.00 of 10.00 has to
    // be confirmed, while 10.00 of 10.00 has nothing left to tell apart.
    struct Case {
        const char *name, *food;
        int asked;
    } cases[] = {
        {"part of the total", "6.00", 1},
        {"the whole total is not asked again", "10.00", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // This cardclass replaces the credit answer that scripted_swipe gives by default, so the
        // terminal agrees with the EBTFS class in the request.
        FlowRig rig(KALVEX_SIM_BIN, KVX_BIN,
                    scripted_swipe("5077000000000006", R"(["PIN", "CONFIRM"])", R"(
            "cardclass": {"default": {"dict": {"cardclass": "8"}}},
            "pin": {"default": {"dict": {"pin": "8B3C2F1E0A9D4C57", "ksn": "FFFF9876543210E00007"}}},
            "confirm": {"default": {"dict": {"confirmed": "yes"}}},)"));
        ASSERT_TRUE(rig.start()) << rig.pv.log();
        Reply r = rig.ask(with({{"p_action", "txnrequest"}, {"action", "sale"}, {"amount", "10.00"},
                                {"p_foodamount", c.food}, {"p_cardclass", "EBTFS"}},
                               kScripted));
        expect_answer(r, "SUCCESS", "Approved");
        EXPECT_EQ(r.get("p_cardclass"), "EBTFS");
        // An ASSERT, because the prompt check below reads the first confirm call and there has to
        // be one.
        ASSERT_EQ(rig.dev.count("confirm"), c.asked);
        if (c.asked) {
            EXPECT_EQ(rig.dev.calls("confirm")[0].at("args.prompt"), "FOOD AMOUNT $6.00");
        }
        // An EBT food card's sale goes as the food-stamp sale.
        EXPECT_EQ(rig.sim_records("ebtfssale").size(), 1u) << rig.sim_ops();
        EXPECT_EQ(rig.pv.stop(), 0);
    }
}
