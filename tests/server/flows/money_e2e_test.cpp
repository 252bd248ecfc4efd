// What a point of sale can rely on when something fails after a payment
// has gone to the payment server, end to end: pravine (its test build with
// the real flows, or the program itself), kalvex-sim and a device (the
// scripted test device, or the RBA terminal simulator) as processes. Every
// case ends with the approval undone at the payment server (its record
// shows the reversal or void), or with the reply carrying the approval that
// stands; never a refusal with the charge standing, never silence.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "pravine_harness.h"

using namespace ptest;

namespace {

const Pairs kDevice = {{"p_device", "SER:/dev/scripted0"}, {"p_devicetype", "scripted_test"}};
const std::string kVisa = "4111111111111111", kVisaDebit = "4000056655665556";

Pairs sale(const std::string &amount, const Pairs &more = {})
{
    return with({{"p_action", "txnrequest"}, {"action", "sale"}, {"amount", amount}}, more);
}

// A terminal that reads a swiped card (track 2 of pan); ops adds or
// replaces operations (JSON members, each ending with a comma).
// card adds members to the card's data (JSON members, each ending with a
// comma).
std::string swipe_script(const std::string &pan, const std::string &ops = "", const std::string &card = "")
{
    return R"({"capabilities": ["PIN", 16384], "serialnum": "SN-M1", "ops": {)" + ops +
           R"( "payment_start": {"default": {"dict": {)" + card + R"("trackdata": ";)" + pan +
           R"(=2812101000?"}}}, "*": {}}})";
}

const std::string kChipIcc = "5A0841111111111111115F24032812319F34031E0300570C4111111111111111D2812201";
// What an encrypting reader adds to a card's data.
const std::string kEncTrack = "9A3F00C1E2|77B2", kEncId = "CardShield|00A1B2";
const std::string kEncrypted = R"("e_trackdata": ")" + kEncTrack + R"(", "e_id": ")" + kEncId + R"(",)";

// A Visa chip card that goes online; ops and card as above.
std::string chip_script(const std::string &ops = "", const std::string &card = "")
{
    return R"({"capabilities": ["EMV", "PIN", 16384], "serialnum": "SN-M2", "ops": {)" + ops + R"(
      "payment_start": {"default": {"dict": {)" + card + R"("icc": ")" + kChipIcc + R"(",
                                            "needcontinue": "yes"}}},
      "payment_continue": {"default": {"dict": {"goonline": "yes", "needcomplete": "yes"}}},
      "*": {}}})";
}

// text with the Visa test card's number replaced by pan.
std::string with_pan(std::string text, const std::string &pan)
{
    for (size_t at = 0; (at = text.find(kVisa, at)) != std::string::npos; at += pan.size())
        text.replace(at, kVisa.size(), pan);
    return text;
}

// The undo of a chip payment carries the card's chip data as the reader
// gave it (icc, and the encrypted track and its key's id); any other
// card's undo carries none of it.
void expect_chip_data(const Sim::Record &rec, bool chip, const std::string &icc = kChipIcc)
{
    EXPECT_EQ(rec.key("icc"), chip ? icc : "<absent>") << rec.op;
    EXPECT_EQ(rec.key("e_trackdata"), chip ? kEncTrack : "<absent>") << rec.op;
    EXPECT_EQ(rec.key("e_id"), chip ? kEncId : "<absent>") << rec.op;
}

struct Rig : FlowRig {
    explicit Rig(const std::string &script) : FlowRig(KALVEX_SIM_BIN, KVX_BIN, script) {}
    bool start(const std::string &scenario = "", const std::vector<std::string> &env = {})
    {
        return FlowRig::start(scenario, "", "", env);
    }
    // A POS connection with a request sent on it (answered once the device
    // is closed when delay).
    Client *send(const Pairs &p, bool delay = false)
    {
        pos = std::make_unique<Client>("127.0.0.1", pv.port(), pv.cert());
        if (!pos->wait_connected())
            return nullptr;
        pos->send("P", creds(p, "acme:clerk", delay));
        return pos.get();
    }
    Reply cancel(const std::string &p_id) const { return ask({{"p_action", "cancel"}, {"p_id", p_id}}, "acme:clerk", false); }
    // Sends the request, waits until the payment server has its sale (or
    // the operation held: which the scenario holds until released), cancels
    // it by p_id, lets the held answer go and returns the request's answer.
    std::optional<Reply> cancel_held(const Pairs &request, const std::string &p_id, const std::string &held = "sale")
    {
        Client *c = send(request);
        if (!c || !sim.wait_count(held, 1))
            return std::nullopt;
        const Reply canceling = cancel(p_id);
        EXPECT_EQ(canceling.get("verbiage"), "Canceling transaction") << canceling.body;
        EXPECT_EQ(sim.release({{"op", held}}), 1);
        return c->next(60);
    }
    Sim::Record last(const std::string &op) const
    {
        const std::vector<Sim::Record> recs = sim_records(op);
        return recs.empty() ? Sim::Record{} : recs.back();
    }
    // Waits until the device has started op n times.
    bool wait_calls(const std::string &op, int n) const { return dev.wait_calls(op, n); }
    // The reversals and voids the payment server was asked, in order.
    std::vector<Sim::Record> undos() const
    {
        std::vector<Sim::Record> out;
        for (const Sim::Record &rec : sim.records())
            if (rec.op == "reversal" || rec.op == "void")
                out.push_back(rec);
        return out;
    }
    // Their operations, joined by blanks.
    std::string undo_ops() const
    {
        std::string ops;
        for (const Sim::Record &rec : undos())
            ops += (ops.empty() ? "" : " ") + rec.op;
        return ops;
    }
    std::unique_ptr<Client> pos;
};

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// The end of a server's log, for a failure message.
std::string tail(const Server &pv)
{
    const std::string log = pv.log();
    return log.size() > 6000 ? log.substr(log.size() - 6000) : log;
}

// The log lines of the server that contain part.
std::string log_lines(const Server &pv, const std::string &part)
{
    std::string out;
    const std::string log = pv.log();
    size_t at = 0;
    while (at < log.size()) {
        size_t end = log.find('\n', at);
        if (end == std::string::npos)
            end = log.size();
        const std::string line = log.substr(at, end - at);
        if (contains(line, part))
            out += line + "\n";
        at = end + 1;
    }
    return out;
}

// 2,000 pings in one piece: their answers fill the machine of a point of
// sale that reads nothing (its receive buffer small), so that the answer of
// a request sent behind them waits in pravine's socket.
std::string ping_flood()
{
    std::string pings;
    for (int i = 0; i < 2000; i++)
        pings += "\x02" "p" + std::to_string(i) + "\x1cPING\x03";
    return pings;
}

// A passthrough sale with the Visa test card.
Pairs pass_sale(const std::string &amount, const Pairs &more = {})
{
    return with({{"p_action", "passthrough"}, {"action", "sale"}, {"amount", amount}, {"account", kVisa},
                 {"expdate", "2812"}},
                more);
}

// Waits (up to ms) until pravine's debug log shows the reply that carries
// ttid (other lines name the ttid before it).
bool reply_written(const Server &pv, const std::string &ttid, int ms)
{
    return poll_until(ms, [&] { return contains(log_lines(pv, "Reply"), "ttid=" + ttid); });
}

// The point of sale behind ping_flood() reads the pings' answers and then
// the sale's (request identifier "S"): the approval, ttid 1000001.
void expect_reads_the_approval(Client &pos, const Server &pv)
{
    std::optional<Reply> r;
    for (int i = 0; i <= 2000; i++)
        ASSERT_TRUE(r = pos.next(60)) << i << tail(pv);
    EXPECT_EQ(r->id, "S");
    EXPECT_EQ(r->get("code"), "AUTH") << r->body;
    EXPECT_EQ(r->get("ttid"), "1000001") << r->body;
}

// The approval ttid 1000001 is taken back with undo ("reversal" or "void"),
// DELIVERYFAILURE; the log says why ("not delivered " followed by why) and
// that the payment server accepted it.
void expect_taken_back(const Sim &sim, const Server &pv, const std::string &undo, const std::string &why, int ms)
{
    ASSERT_TRUE(sim.wait_count(undo, 1, ms)) << tail(pv);
    const std::vector<Sim::Record> recs = sim.records();
    const auto v = std::find_if(recs.rbegin(), recs.rend(), [&](const Sim::Record &r) { return r.op == undo; });
    ASSERT_NE(v, recs.rend());
    EXPECT_EQ(v->key("ttid"), "1000001");
    EXPECT_EQ(v->key("reversal_reason"), "DELIVERYFAILURE");
    EXPECT_TRUE(pv.wait_log("Approval ttid 1000001 not delivered ", 1, ms)) << tail(pv);
    const std::string said = log_lines(pv, "Approval ttid 1000001 not delivered ");
    EXPECT_TRUE(contains(said, "not delivered " + why)) << said << tail(pv);
    EXPECT_TRUE(pv.wait_log("Undelivered approval ttid 1000001 taken back: " + undo + " accepted", 1, ms)) << tail(pv);
}

// What reaches a point of sale that reads now is what its machine had
// taken before pravine ended the connection: never the answer to id.
void expect_never_reads(Client &pos, const std::string &id)
{
    pos.reading(true);
    EXPECT_TRUE(pos.wait_closed(120));
    while (std::optional<Reply> r = pos.next(0))
        EXPECT_NE(r->id, id) << r->body;
}

// The approved charges that stand at the payment server for acme:clerk:
// the count of its open batch as admin=bt tells it (0 when none is open);
// -1 when it could not be read.
int charges_standing(const FlowRig &rig)
{
    const Reply bt = rig.ask({{"p_action", "passthrough"}, {"action", "admin"}, {"admin", "bt"}}, "acme:clerk", false);
    if (!bt.ok || bt.body.rfind("batchnum,sub,status,totaltransnum,totaltransamount", 0) != 0)
        return -1;
    std::istringstream lines(bt.body);
    std::string line;
    std::getline(lines, line);
    int n = 0;
    while (std::getline(lines, line)) {
        std::vector<std::string> cells;
        std::istringstream row(line);
        for (std::string cell; std::getline(row, cell, ',');)
            cells.push_back(cell);
        if (cells.size() == 5 && cells[1] == "clerk")
            n += std::stoi(cells[3]);
    }
    return n;
}

// pravine stops (exit code 0) having taken one approval back, once.
void expect_one_taken_back(Server &pv, const Sim &sim)
{
    EXPECT_EQ(pv.stop(), 0);
    EXPECT_EQ(sim.count("void") + sim.count("reversal"), 1);
    EXPECT_EQ(count_of(pv.log(), "not delivered"), 1) << tail(pv);
}

} // namespace

// ---------------------------------------------- a payment without an answer

// A payment that got no answer says whether it can have reached the
// payment server: "not sent" may be sent again, "outcome unknown" must be
// looked up first. Nothing is reversed (there is no ttid to reverse), and
// the log says it as a failure with the point of sale's ids and the amount.
// An answer that does not say what became of the payment (no code, an empty
// one, an empty body, raw text) is such an answer: told as unknown, never as
// a refusal, and a ttid it names is taken back as a late approval is.
TEST(Money, APaymentWithoutAnAnswerSaysWhetherItWasSent)
{
    const std::string kUnread = "Kalvex answered without saying what became of the payment ";
    struct Case {
        const char *name;
        std::string rules;
        std::vector<std::string> env;
        bool stop_before_sale, stop_while_held;
        std::string outcome, reason, errorcode;
        int sales_recorded;
        std::string undo_ops = "";  // what the payment server was asked to undo (reason TIMEOUT)
        int standing = -1;          // the charges that stand there in the end (-1: not asked)
        std::string verdict = "";   // the undo's verdict in the log, when not "taken back"
    } cases[] = {
        {"the link dropped after the sale arrived", R"({"match": {"action": "sale"}, "outcome": "drop"})", {},
         false, false, "unknown", "", "", 1},
        {"the guard timer ran out", R"({"match": {"action": "sale"}, "outcome": "never"})",
         // Only the sale's guard is short: the card type request before it
         // keeps its own, which a loaded machine cannot outlast.
         {"PRAVINE_TEST_KALVEX_GUARD=sale=2000"}, false, false, "unknown", "Transaction timeout", "KALVEX_ERROR", 1},
        {"the payment server went away while it held the sale", R"({"match": {"action": "sale"}, "hold": true})",
         {}, false, true, "unknown", "", "", 1},
        {"the payment server was gone before the sale", "", {}, true, false, "notsent", "", "", 0},
        {"answered without a code", R"({"match": {"action": "sale"}, "remove": ["code"]})", {}, false, false,
         "unknown", kUnread + "(no code)", "KALVEX_ERROR", 1, "reversal", 0},
        // Nothing says it was approved: its undo refused leaves it unknown.
        {"answered without a code, its reversal and void refused",
         R"({"match": {"action": "sale"}, "remove": ["code"]},
            {"match": {"action": "reversal"}, "outcome": "decline", "verbiage": "Reversal not allowed"},
            {"match": {"action": "void"}, "outcome": "decline", "verbiage": "Void not allowed"})",
         {}, false, false, "unknown", kUnread + "(no code)", "KALVEX_ERROR", 1, "reversal void", 1,
         "Unread payment answer ttid 1000001: void not accepted: Void not allowed: outcome unknown, the approval may "
         "stand; check with Kalvex: p_id=U1 "},
        {"answered with an empty code", R"({"match": {"action": "sale"}, "set": {"code": ""}})", {}, false, false,
         "unknown", kUnread + "(no code)", "KALVEX_ERROR", 1, "reversal", 0},
        {"answered with an empty body", R"({"match": {"action": "sale"}, "remove": "*"})", {}, false, false,
         "unknown", kUnread + "(no code)", "KALVEX_ERROR", 1, "", 1},
        {"answered with raw text", R"({"match": {"action": "sale"}, "outcome": "raw", "raw": "APPROVED"})", {}, false,
         false, "unknown", kUnread + "(not key=value)", "KALVEX_ERROR", 1, "", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The wait message before the sale (the second message, after the
        // card's) waits for the test, so that the payment server can go in
        // between.
        Rig rig(swipe_script(kVisa, c.stop_before_sale
                                        ? R"("display_string": {"calls": [{}, {"until_file": "gone"}]},)"
                                        : ""));
        ASSERT_TRUE(rig.start(c.rules.empty() ? "" : R"({"rules": [)" + c.rules + "]}", c.env)) << rig.pv.log();
        Client *pos = rig.send(with(sale("12.34", {{"p_id", "U1"}, {"timeout", "10"}}), kDevice));
        ASSERT_NE(pos, nullptr);
        if (c.stop_before_sale) {
            ASSERT_TRUE(rig.sim.wait_count("cardtype", 1));
            ASSERT_TRUE(rig.wait_calls("display_string", 2)) << rig.dev.ops();
            ASSERT_EQ(rig.sim.stop(), 0);
            rig.dev.release("gone");
        }
        if (c.stop_while_held) {
            ASSERT_TRUE(rig.sim.wait_count("sale", 1)) << tail(rig.pv);
            ASSERT_EQ(rig.sim.stop(), 0);
        }
        std::optional<Reply> r = pos->next(60);
        ASSERT_TRUE(r) << tail(rig.pv);
        EXPECT_EQ(r->get("p_kalvex_outcome"), c.outcome) << r->body;
        EXPECT_EQ(r->get("code"), c.outcome == "unknown" ? "TIMEOUT" : "DENY") << r->body;
        EXPECT_NE(r->get("p_errorcode"), "SUCCESS") << r->body;
        if (!c.errorcode.empty()) {
            EXPECT_EQ(r->get("p_errorcode"), c.errorcode) << r->body;
        }
        const std::string verbiage = r->get("verbiage");
        EXPECT_TRUE(contains(verbiage, c.outcome == "unknown" ? "sent to Kalvex, outcome unknown"
                                                             : "not sent to Kalvex; it can be sent again"))
            << verbiage;
        if (!c.reason.empty()) {
            EXPECT_EQ(verbiage.rfind(c.reason + ": ", 0), 0u) << verbiage;
        }
        EXPECT_EQ(r->get("ttid"), "<absent>") << r->body;
        EXPECT_EQ(r->get("auth"), "<absent>") << r->body;
        ASSERT_TRUE(rig.dev.wait_ends("close", 1));
        EXPECT_EQ(rig.sim.count("sale"), c.sales_recorded);
        if (c.reason.rfind(kUnread, 0) == 0) {
            if (!c.undo_ops.empty()) {
                ASSERT_TRUE(rig.pv.wait_log(c.verdict.empty() ? "Unread payment answer ttid 1000001 taken back: " +
                                                                    c.undo_ops + " accepted"
                                                              : c.verdict))
                    << tail(rig.pv);
            }
            const std::string unread = log_lines(rig.pv, "Kalvex answered the payment without saying");
            EXPECT_TRUE(contains(unread, "FAIL")) << rig.pv.log();
            EXPECT_TRUE(contains(unread, c.undo_ops.empty() ? "without a ttid" : "ttid 1000001")) << unread;
            EXPECT_TRUE(contains(unread, "p_id=U1")) << unread;
        }
        EXPECT_EQ(rig.undo_ops(), c.undo_ops);
        for (const Sim::Record &rec : rig.undos())
            EXPECT_EQ(rec.key("reversal_reason"), "TIMEOUT");
        if (c.standing >= 0) {
            EXPECT_EQ(charges_standing(rig), c.standing) << tail(rig.pv);
        }
        EXPECT_EQ(rig.pv.stop(), 0);
        const std::string failure = log_lines(rig.pv, c.outcome == "unknown" ? "Payment sent to Kalvex without an answer"
                                                                            : "Payment not sent to Kalvex");
        EXPECT_TRUE(contains(failure, "FAIL")) << rig.pv.log();
        EXPECT_TRUE(contains(failure, "p_id=U1")) << failure;
        EXPECT_TRUE(contains(failure, "id=P")) << failure;
        EXPECT_TRUE(contains(failure, "amount=12.34")) << failure;
        EXPECT_FALSE(contains(rig.pv.log(), kVisa));
    }
}

// A clerk cancels while the payment server holds the sale, and then the
// link drops, or the answer does not say what became of the sale: the
// cancel's answer still says the sale may stand there. An answer that came
// is traced as every payment's is, and a ttid it names is taken back.
TEST(Money, ACanceledPaymentWithoutAnAnswerSaysItMayStand)
{
    struct Case {
        const char *name;
        std::string answer;   // the sale rule's outcome keys
        std::string answered; // the log's line of the payment's answer ("": none)
        std::string undo_ops;
    } cases[] = {
        {"the link dropped", R"("outcome": "drop")", "", ""},
        {"answered without a code", R"("remove": ["code"])",
         "[P_ID V1] Kalvex answered the payment: code none, ttid 1000001", "reversal"},
        {"answered with raw text", R"("outcome": "raw", "raw": "Transaction 1000001 approved")",
         "[P_ID V1] Kalvex answered the payment: code none (raw text), ttid none", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(swipe_script(kVisa));
        ASSERT_TRUE(rig.start(R"({"rules": [{"match": {"action": "sale"}, "hold": true, )" + c.answer + "}]}"))
            << rig.pv.log();
        std::optional<Reply> r = rig.cancel_held(with(sale("3.10", {{"p_id", "V1"}}), kDevice), "V1");
        ASSERT_TRUE(r) << tail(rig.pv);
        EXPECT_EQ(r->get("p_errorcode"), "CANCELED") << r->body;
        EXPECT_EQ(r->get("p_kalvex_outcome"), "unknown") << r->body;
        EXPECT_EQ(r->get("code"), "TIMEOUT") << r->body;
        EXPECT_EQ(r->get("ttid"), "<absent>") << r->body;
        ASSERT_TRUE(rig.dev.wait_ends("close", 1));
        if (!c.undo_ops.empty()) {
            ASSERT_TRUE(rig.pv.wait_log("Unread payment answer ttid 1000001 taken back: " + c.undo_ops + " accepted"))
                << tail(rig.pv);
        }
        EXPECT_EQ(rig.undo_ops(), c.undo_ops);
        EXPECT_EQ(rig.pv.stop(), 0);
        EXPECT_TRUE(contains(log_lines(rig.pv, "Payment sent to Kalvex without an answer"), "p_id=V1")) << rig.pv.log();
        EXPECT_EQ(count_of(rig.pv.log(), "Kalvex answered the payment: "), c.answered.empty() ? 0 : 1) << tail(rig.pv);
        if (!c.answered.empty()) {
            EXPECT_TRUE(contains(rig.pv.log(), c.answered)) << tail(rig.pv);
        }
    }
}

// A passthrough the payment server never answered says the same, and so
// does one of a payment whose answer does not say what became of it (an
// empty body, no code, raw text); a ttid such an answer names is voided as a
// late approval is.
TEST(Money, APassthroughWithoutAnAnswerSaysItWasSent)
{
    struct Case {
        const char *name;
        std::string answer; // the sale rule's outcome keys
        std::string undo_ops;
        int standing;
    } cases[] = {
        {"the link dropped", R"("outcome": "drop")", "", 1},
        {"an empty body", R"("remove": "*")", "", 1},
        {"no code", R"("remove": ["code"])", "void", 0},
        {"raw text", R"("outcome": "raw", "raw": "APPROVED")", "", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig("{}");
        ASSERT_TRUE(rig.start(R"({"rules": [{"match": {"action": "sale"}, )" + c.answer + "}]}")) << rig.pv.log();
        Reply r = rig.ask(pass_sale("5.00", {{"p_id", "T1"}}), "acme:clerk", false);
        EXPECT_EQ(r.get("p_errorcode"), "KALVEX_ERROR") << r.body;
        EXPECT_EQ(r.get("p_kalvex_outcome"), "unknown") << r.body;
        EXPECT_EQ(r.get("code"), "TIMEOUT") << r.body;
        EXPECT_EQ(r.get("ttid"), "<absent>") << r.body;
        EXPECT_TRUE(contains(r.get("verbiage"), "sent to Kalvex, outcome unknown")) << r.body;
        EXPECT_EQ(rig.sim.count("sale"), 1);
        if (!c.undo_ops.empty()) {
            ASSERT_TRUE(rig.pv.wait_log("Unread payment answer ttid 1000001 taken back: " + c.undo_ops + " accepted"))
                << tail(rig.pv);
        }
        EXPECT_EQ(rig.undo_ops(), c.undo_ops);
        EXPECT_EQ(charges_standing(rig), c.standing) << tail(rig.pv);
        EXPECT_EQ(rig.pv.stop(), 0);
        EXPECT_TRUE(contains(log_lines(rig.pv, "Payment sent to Kalvex without an answer"), "p_id=T1")) << rig.pv.log();
    }
}

// ------------------------------------------- an undo that does not happen

// A reversal and void the payment server refuses, or one that cannot be
// sent, leave the approval standing: the reply says so with its code,
// ttid and amount beside the failure that came after, and p_kalvex_outcome
// "approved".
TEST(Money, AnApprovalThatCannotBeUndoneStandsInTheReply)
{
    struct Case {
        const char *name;
        std::string script, rules;
        bool cancel, stop_sim_at_completion;
        std::string errorcode, why, undo_ops;
        std::string authamount;  // as the payment server's approval gave it
        std::string unsendable = {};  // the action the link cannot hand over (test build)
    } cases[] = {
        {"clerk cancel of a partial approval, reversal and void refused", swipe_script(kVisa),
         R"({"match": {"action": "sale"}, "hold": true, "set": {"authamount": "7.00"}},
            {"match": {"action": "reversal"}, "outcome": "decline", "verbiage": "Reversal not allowed"},
            {"match": {"action": "void"}, "outcome": "decline", "verbiage": "Void not allowed"})",
         true, false, "CANCELED", "void not accepted: Void not allowed", "reversal void", "7.00"},
        // A refusal that holds the words but does not say them of this ttid
        // takes nothing back.
        {"clerk cancel, reversal and void refused as not already undone", swipe_script(kVisa),
         R"({"match": {"action": "sale"}, "hold": true},
            {"match": {"action": "reversal"}, "outcome": "decline", "verbiage": "Transaction 1000001 is not already reversed"},
            {"match": {"action": "void"}, "outcome": "decline", "verbiage": "transaction 1000001 is not already voided"})",
         true, false, "CANCELED", "void not accepted: transaction 1000001 is not already voided", "reversal void",
         "<absent>"},
        {"the card refuses the approval and the reversal cannot be sent",
         chip_script(R"("payment_complete": {"default": {"until_file": "gone", "result": "CARDDECLINE"}},)"), "", false,
         true, "EMV_CARD_DENY", "(void could not be sent: ", "", "<absent>"},
        // The link takes no reversal at all (as when its output is full):
        // nothing reaches the payment server and the reply says why.
        {"an approval that does not read as one, its reversal not taken", swipe_script(kVisa),
         R"({"match": {"action": "sale"}, "set": {"authamount": "7,00"}})", false, false, "KALVEX_ERROR",
         "Invalid amount in Kalvex response; reversal failed (could not be sent: Failed to send transaction to "
         "Kalvex): the approval stands",
         "", "7,00", "reversal"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.script);
        std::vector<std::string> env;
        if (!c.unsendable.empty())
            env.push_back("PRAVINE_TEST_KALVEX_UNSENDABLE=" + c.unsendable);
        ASSERT_TRUE(rig.start(c.rules.empty() ? "" : R"({"rules": [)" + c.rules + "]}", env)) << rig.pv.log();
        Client *pos = rig.send(with(sale("9.00", {{"p_id", "R1"}}), kDevice));
        ASSERT_NE(pos, nullptr);
        ASSERT_TRUE(rig.sim.wait_count("sale", 1)) << tail(rig.pv);
        if (c.cancel) {
            Reply canceling = rig.cancel("R1");
            EXPECT_EQ(canceling.get("verbiage"), "Canceling transaction") << canceling.body;
            EXPECT_EQ(rig.sim.release({{"op", "sale"}}), 1);
        }
        if (c.stop_sim_at_completion) {
            // The approval is in (the card is being told), then the payment
            // server goes away.
            ASSERT_TRUE(rig.wait_calls("payment_complete", 1));
            ASSERT_EQ(rig.sim.stop(), 0);
            rig.dev.release("gone");
        }
        std::optional<Reply> r = pos->next(60);
        ASSERT_TRUE(r) << tail(rig.pv);
        const Sim::Record s = rig.last("sale");
        ASSERT_EQ(s.outcome, "answer");
        EXPECT_EQ(r->get("p_errorcode"), c.errorcode) << r->body;
        EXPECT_EQ(r->get("code"), "AUTH") << r->body;
        EXPECT_EQ(r->get("p_kalvex_outcome"), "approved") << r->body;
        EXPECT_NE(r->get("ttid"), "<absent>") << r->body;
        EXPECT_EQ(r->get("authamount"), c.authamount) << r->body;
        EXPECT_NE(r->get("auth"), "<absent>") << r->body;
        EXPECT_EQ(r->get("p_flowflags").find("REVERSED"), std::string::npos) << r->body;
        EXPECT_TRUE(contains(r->get("verbiage"), "reversal failed (")) << r->body;
        EXPECT_TRUE(contains(r->get("verbiage"), c.why)) << r->body;
        EXPECT_TRUE(contains(r->get("verbiage"), "the approval stands")) << r->body;
        // What the payment server was asked to undo, all of it for this ttid.
        std::string undo;
        for (const Sim::Record &rec : rig.sim.records())
            if (rec.op == "reversal" || rec.op == "void") {
                undo += (undo.empty() ? "" : " ") + rec.op;
                EXPECT_EQ(rec.key("ttid"), r->get("ttid"));
            }
        EXPECT_EQ(undo, c.undo_ops);
        ASSERT_TRUE(rig.dev.wait_ends("close", 1));
        if (!c.stop_sim_at_completion) {
            EXPECT_EQ(charges_standing(rig), 1) << tail(rig.pv);
        }
        EXPECT_EQ(rig.pv.stop(), 0);
        // The failure names the approval and whose it is.
        const std::string stands = log_lines(rig.pv, "the approval stands");
        EXPECT_TRUE(contains(stands, "FAIL")) << rig.pv.log();
        EXPECT_TRUE(contains(stands, "Undo of ttid " + r->get("ttid") + " ")) << stands;
        EXPECT_TRUE(contains(stands, "p_id=R1 id=P user=acme:clerk")) << stands;
    }
}

// An undo whose answer is lost (the link drops, or the answer never comes)
// may have taken the approval back: the payment server is asked again, by a
// void of the same ttid, which it answers "already reversed" or "already
// voided" once the first undo went through. Such an answer takes the
// approval back as an accepted undo does (REVERSED, with the ttid undone);
// what is still unknown after that is told as unknown (code TIMEOUT, "check
// with Kalvex", the ttid), never as an approval that stands. A void whose
// guard time ran out is not asked again: the undo has no time left. An
// answer that does not say what became of the undo (no code, an empty one,
// an empty body, raw text, an acceptance of another ttid) is read as lost:
// neither taken back nor standing.
TEST(Money, AnUndoWhoseAnswerIsLostIsAskedAgain)
{
    const std::string kRbaChip = rba_prepared_unit(R"("cards": [{"kind": "chip", "pan": "4761739001010010",
        "expiry": "2812", "name": "CARDHOLDER/VISA", "emv": {"aid": "A0000000031010", "label": "VISA CREDIT",
        "decision": "online", "card_decision": "host", "cvm": "none"}}],)");
    struct Case {
        const char *name;
        bool rba;             // a chip sale on the RBA terminal, else one on the scripted device
        std::string script;   // the scripted device's
        std::string rules, guard;
        std::string undo_ops; // what the payment server was asked to undo, in order
        bool taken_back;      // else the outcome is unknown
        // A failure after the approval, not a clerk's cancel while the
        // payment server holds the sale, when other than CANCELED.
        const char *errorcode = "CANCELED", *reason = "CLERKCANCEL";
        int standing = 0;     // the charges that stand at the payment server in the end
    } cases[] = {
        {"a chip sale: the reversal's answer dropped, the void answered already reversed", true, "",
         R"({"match": {"action": "reversal"}, "outcome": "drop"})", "", "reversal void", true},
        {"the reversal never answered, the void answered already reversed", false, swipe_script(kVisa),
         R"({"match": {"action": "reversal"}, "outcome": "never"})", "reversal=2000", "reversal void", true},
        {"the reversal refused, the void's answer dropped, asked again: already voided", false, swipe_script(kVisa),
         R"({"match": {"action": "reversal"}, "outcome": "decline", "verbiage": "Reversal not allowed"},
            {"match": {"action": "void"}, "times": 1, "outcome": "drop"})",
         "", "reversal void void", true},
        {"a debit card: the void's answer dropped, asked again: already voided", false, swipe_script(kVisaDebit),
         R"({"match": {"action": "void"}, "times": 1, "outcome": "drop"})", "", "void void", true},
        {"the reversal refused, both voids' answers dropped", false, swipe_script(kVisa),
         R"({"match": {"action": "reversal"}, "outcome": "decline", "verbiage": "Reversal not allowed"},
            {"match": {"action": "void"}, "outcome": "drop"})",
         "", "reversal void void", false},
        {"the reversal refused, the void never answered within its guard time", false, swipe_script(kVisa),
         R"({"match": {"action": "reversal"}, "outcome": "decline", "verbiage": "Reversal not allowed"},
            {"match": {"action": "void"}, "outcome": "never"})",
         "void=2000", "reversal void", false},
        // The undo's time-out leaves the result of the failure that
        // called for it.
        {"the card refuses the completion: the reversal never answered, the void answered already reversed", false,
         chip_script(R"("payment_complete": {"default": {"result": "CARDDECLINE"}},)"),
         R"({"match": {"action": "reversal"}, "outcome": "never"})", "reversal=2000", "reversal void", true,
         "EMV_CARD_DENY", "CARDDECLINE"},
        // The refusal does not say whether the reversal went through.
        {"the reversal's answer dropped, the void refused", false, swipe_script(kVisa),
         R"({"match": {"action": "reversal"}, "outcome": "drop"},
            {"match": {"action": "void"}, "outcome": "decline", "verbiage": "Void not allowed"})",
         "", "reversal void", false},
        {"the card refuses the completion: the reversal refused, the void answered without a code, asked again: "
         "already voided",
         false, chip_script(R"("payment_complete": {"default": {"result": "CARDDECLINE"}},)"),
         R"({"match": {"action": "reversal"}, "outcome": "decline", "verbiage": "Reversal not allowed"},
            {"match": {"action": "void"}, "times": 1, "remove": ["code"]})",
         "", "reversal void void", true, "EMV_CARD_DENY", "CARDDECLINE"},
        {"a debit card: the void answered with an empty code, asked again: already voided", false,
         swipe_script(kVisaDebit), R"({"match": {"action": "void"}, "times": 1, "set": {"code": ""}})", "",
         "void void", true},
        {"a debit card: the void answered with raw text, asked again: already voided", false, swipe_script(kVisaDebit),
         R"({"match": {"action": "void"}, "times": 1, "outcome": "raw", "raw": "APPROVED"})", "", "void void", true},
        {"a debit card: both voids answered with an empty body", false, swipe_script(kVisaDebit),
         R"({"match": {"action": "void"}, "remove": "*"})", "", "void void", false},
        {"a debit card: both voids refused but answered AUTH for another ttid", false, swipe_script(kVisaDebit),
         R"({"match": {"action": "void"}, "outcome": "decline", "set": {"code": "AUTH", "ttid": "1000009"}})", "",
         "void void", false, "CANCELED", "CLERKCANCEL", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RbaTerminal term(KDSIM_BIN);
        Pairs device = kDevice;
        if (c.rba) {
            ASSERT_TRUE(term.start(kRbaChip)) << term.err();
            device = term.device();
        }
        Rig rig(c.rba ? "{}" : c.script);
        std::vector<std::string> env;
        if (!c.guard.empty())
            env.push_back("PRAVINE_TEST_KALVEX_GUARD=" + c.guard);
        const bool cancel = std::string(c.errorcode) == "CANCELED";
        ASSERT_TRUE(rig.start(std::string(R"({"rules": [)") +
                                  (cancel ? R"({"match": {"action": "sale"}, "hold": true}, )" : "") + c.rules + "]}",
                              env))
            << rig.pv.log();
        const Pairs request = with(sale("8.25", {{"p_id", "Q1"}}), device);
        std::optional<Reply> r;
        if (cancel)
            r = rig.cancel_held(request, "Q1");
        else if (Client *pos = rig.send(request))
            r = pos->next(60);
        ASSERT_TRUE(r) << tail(rig.pv);
        EXPECT_EQ(rig.undo_ops(), c.undo_ops);
        for (const Sim::Record &rec : rig.undos()) {
            EXPECT_EQ(rec.key("ttid"), "1000001");
            EXPECT_EQ(rec.key("reversal_reason"), c.reason);
        }
        EXPECT_EQ(r->get("p_errorcode"), c.errorcode) << r->body;
        EXPECT_EQ(r->get("ttid"), "1000001") << r->body;
        EXPECT_FALSE(contains(r->get("verbiage"), "stands")) << r->body;
        if (c.taken_back) {
            EXPECT_EQ(r->get("p_flowflags"), "REVERSED") << r->body;
            EXPECT_EQ(r->get("code"), "DENY") << r->body;
            EXPECT_EQ(r->get("p_kalvex_outcome"), "<absent>") << r->body;
        } else {
            EXPECT_EQ(r->get("p_flowflags"), "<absent>") << r->body;
            EXPECT_EQ(r->get("code"), "TIMEOUT") << r->body;
            EXPECT_EQ(r->get("p_kalvex_outcome"), "unknown") << r->body;
            EXPECT_TRUE(contains(r->get("verbiage"), "outcome unknown")) << r->body;
            EXPECT_TRUE(contains(r->get("verbiage"), "check with Kalvex")) << r->body;
            EXPECT_EQ(r->get("auth"), "<absent>") << r->body;
        }
        if (!c.rba) {
            ASSERT_TRUE(rig.dev.wait_ends("close", 1));
        }
        EXPECT_EQ(charges_standing(rig), c.standing) << tail(rig.pv);
        EXPECT_EQ(rig.pv.stop(), 0);
        EXPECT_FALSE(contains(rig.pv.log(), "stands")) << tail(rig.pv);
        // A void is asked again only after a void whose answer was lost and
        // while its guard time lasts: each void after the first is one.
        const int voids = count_of(c.undo_ops, "void");
        EXPECT_EQ(count_of(rig.pv.log(), "; asking again"), voids > 1 ? voids - 1 : 0) << tail(rig.pv);
        const std::string said = log_lines(rig.pv, c.taken_back ? "taken back" : "outcome unknown");
        EXPECT_TRUE(contains(said, "ttid 1000001")) << rig.pv.log();
        if (!c.taken_back) {
            EXPECT_TRUE(contains(said, "FAIL")) << said;
            EXPECT_TRUE(contains(said, "p_id=Q1")) << said;
        }
    }
}

// A clerk cancels while the reversal that a failure after the approval
// called for is out (the card refused the completion): the reversal's answer
// is no answer to the payment, and the cancel's own undo takes the approval
// up again, reading the payment server as any undo does.
TEST(Money, ACancelWhileTheUndoIsOutKeepsItGoing)
{
    struct Case {
        const char *name;
        std::string reversal; // the rule's outcome keys for a reversal
        std::string undo_ops;
    } cases[] = {
        {"the reversal accepted", "", "reversal reversal"},
        {"the reversal refused", R"(, "outcome": "decline", "verbiage": "Reversal not allowed")",
         "reversal reversal void"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(chip_script(R"("payment_complete": {"default": {"result": "CARDDECLINE"}},)"));
        ASSERT_TRUE(rig.start(R"({"rules": [{"match": {"action": "reversal"}, "count": 1, "hold": true)" + c.reversal +
                              R"(}, {"match": {"action": "reversal"})" + c.reversal + "}]}"))
            << rig.pv.log();
        std::optional<Reply> r = rig.cancel_held(with(sale("4.75", {{"p_id", "K1"}}), kDevice), "K1", "reversal");
        ASSERT_TRUE(r) << tail(rig.pv);
        EXPECT_EQ(r->get("p_flowflags"), "REVERSED") << r->body;
        EXPECT_EQ(r->get("code"), "DENY") << r->body;
        EXPECT_EQ(r->get("ttid"), "1000001") << r->body;
        EXPECT_EQ(r->get("p_kalvex_outcome"), "<absent>") << r->body;
        EXPECT_EQ(rig.undo_ops(), c.undo_ops);
        for (const Sim::Record &rec : rig.undos())
            EXPECT_EQ(rec.key("ttid"), "1000001");
        ASSERT_TRUE(rig.dev.wait_ends("close", 1));
        EXPECT_EQ(rig.pv.stop(), 0);
        EXPECT_FALSE(contains(rig.pv.log(), "stands")) << tail(rig.pv);
    }
}

// ------------------------------------------------------ the undo's content

// The reversal or void of an approval names it by its ttid and reason and,
// for a chip card, carries the card's chip data (icc, and the encrypted
// track with its key's id when the reader gave them); a swiped card's carries
// none, even an encrypted one. The payment itself goes with the point of
// sale's timeout, or 30 when it gives none; every other exchange with 30.
TEST(Money, AnUndoCarriesWhatThePaymentServerNeeds)
{
    struct Case {
        const char *name;
        std::string script, more_rules;
        bool chip, pos_gone;
        std::string timeout, undo_ops, reason;
    } cases[] = {
        {"a chip card canceled by the clerk", chip_script("", kEncrypted), "", true, false, "", "reversal",
         "CLERKCANCEL"},
        {"a chip card whose point of sale went away", chip_script("", kEncrypted), "", true, true, "12", "reversal",
         "DELIVERYFAILURE"},
        {"a chip card whose reversal is refused", chip_script("", kEncrypted),
         R"(, {"match": {"action": "reversal"}, "outcome": "decline", "verbiage": "Reversal not allowed"})", true,
         false, "", "reversal void", "CLERKCANCEL"},
        {"a chip debit card", chip_script("", kEncrypted), "", true, false, "7", "void", "CLERKCANCEL"},
        {"an encrypted swipe", swipe_script(kVisa, "", kEncrypted), "", false, false, "", "reversal", "CLERKCANCEL"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A void: the same chip with a Visa debit card's number.
        const std::string pan = c.undo_ops == "void" ? kVisaDebit : kVisa;
        Rig rig(with_pan(c.script, pan));
        ASSERT_TRUE(rig.start(R"({"rules": [{"match": {"action": "sale"}, "hold": true})" + c.more_rules + "]}"))
            << rig.pv.log();
        Pairs more = {{"p_id", "U5"}};
        if (!c.timeout.empty())
            more.push_back({"timeout", c.timeout});
        Client *pos = rig.send(with(sale("6.40", more), kDevice));
        ASSERT_NE(pos, nullptr);
        ASSERT_TRUE(rig.sim.wait_count("sale", 1)) << tail(rig.pv);
        EXPECT_EQ(rig.last("sale").key("timeout"), c.timeout.empty() ? "30" : c.timeout);
        EXPECT_EQ(rig.last("cardtype").key("timeout"), "30");
        if (c.pos_gone) {
            pos->reset();
            ASSERT_TRUE(rig.pv.wait_log("Client disconnect")) << tail(rig.pv);
            EXPECT_EQ(rig.sim.release({{"op", "sale"}}), 1);
        } else {
            Reply canceling = rig.cancel("U5");
            EXPECT_EQ(canceling.get("verbiage"), "Canceling transaction") << canceling.body;
            EXPECT_EQ(rig.sim.release({{"op", "sale"}}), 1);
            std::optional<Reply> r = pos->next(60);
            ASSERT_TRUE(r) << tail(rig.pv);
            EXPECT_EQ(r->get("p_errorcode"), "CANCELED") << r->body;
            EXPECT_EQ(r->get("p_flowflags"), "REVERSED") << r->body;
            // Undone: a refusal, never the approval's AUTH nor the
            // CANCEL of a payment that never reached the payment server;
            // with the ttid it undid.
            EXPECT_EQ(r->get("code"), "DENY") << r->body;
            EXPECT_EQ(r->get("ttid"), "1000001") << r->body;
        }
        const std::string last_op = c.undo_ops.substr(c.undo_ops.rfind(' ') + 1);
        ASSERT_TRUE(rig.sim.wait_count(last_op, 1)) << tail(rig.pv);
        // The payment's answer, read by the cancel, is traced as every
        // payment's is.
        EXPECT_TRUE(rig.pv.wait_log("[P_ID U5] Kalvex answered the payment: code AUTH, ttid 1000001")) << tail(rig.pv);
        ASSERT_TRUE(rig.dev.wait_ends("close", 1));
        std::string undo;
        for (const Sim::Record &rec : rig.sim.records())
            if (rec.op == "reversal" || rec.op == "void") {
                undo += (undo.empty() ? "" : " ") + rec.op;
                EXPECT_EQ(rec.key("ttid"), "1000001");
                EXPECT_EQ(rec.key("reversal_reason"), c.reason);
                EXPECT_EQ(rec.key("serialnum"), c.chip ? "SN-M2" : "SN-M1");
                // The link's own default: an undo names no timeout of its own.
                EXPECT_EQ(rec.key("timeout"), "30");
                expect_chip_data(rec, c.chip, with_pan(kChipIcc, pan));
            }
        EXPECT_EQ(undo, c.undo_ops);
        EXPECT_EQ(rig.pv.stop(), 0);
        EXPECT_FALSE(contains(rig.pv.log(), kEncTrack));
    }
}

// The completion the server sends for a chip card that declined offline
// goes with the payment's own keys and timeout (the point
// of sale's, or 30 when it gives none), and the server waits for its answer
// as long as for the payment's: the timeout and 45 s. The completion of an
// approval the card took names no timeout and is waited for 5 s.
TEST(Money, AChipCompletionIsWaitedForAsItsTimeoutSays)
{
    struct Case {
        bool card_declines;
        std::string timeout, sent_timeout, guard;
    } cases[] = {
        {true, "", "30", "Kalvex guard timer 75000 ms"},
        {true, "12", "12", "Kalvex guard timer 57000 ms"},
        {false, "12", "30", "Kalvex guard timer 5000 ms"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.guard);
        // A card that declines offline at once.
        const std::string declines = R"({"capabilities": ["EMV", "PIN", 16384], "serialnum": "SN-M2", "ops": {
          "payment_start": {"default": {"result": "CARDDECLINE", "dict": {"icc": ")" + kChipIcc + R"("}}},
          "*": {}}})";
        Rig rig(c.card_declines ? declines : chip_script());
        ASSERT_TRUE(rig.start()) << rig.pv.log();
        Pairs more = {{"p_id", "G1"}};
        if (!c.timeout.empty())
            more.push_back({"timeout", c.timeout});
        Reply r = rig.ask(with(sale("4.20", more), kDevice));
        EXPECT_EQ(r.get("p_errorcode"), c.card_declines ? "EMV_CARD_DENY" : "SUCCESS") << r.body;
        ASSERT_EQ(rig.sim.count("emvcomplete"), 1) << rig.sim_ops();
        EXPECT_EQ(rig.last("emvcomplete").key("timeout"), c.sent_timeout);
        EXPECT_EQ(rig.pv.stop(), 0);
        // The guard line that follows the completion's request.
        const std::string log = rig.pv.log();
        const size_t sent = log.find("action=emvcomplete");
        ASSERT_NE(sent, std::string::npos) << tail(rig.pv);
        const size_t guard = log.find("Kalvex guard timer", sent);
        ASSERT_NE(guard, std::string::npos) << tail(rig.pv);
        EXPECT_EQ(log.compare(guard, c.guard.size(), c.guard), 0) << log.substr(guard, 60);
    }
}

// A sale the payment server declines (its decline names a ttid) while a
// cancel waits, or after its point of sale went away, is not undone:
// nothing stands to take back, and the reply never reads as an approval.
TEST(Money, ADeclineUnderACancelIsNotUndone)
{
    for (bool pos_gone : {false, true}) {
        SCOPED_TRACE(pos_gone ? "the point of sale went away" : "a clerk cancel");
        Rig rig(swipe_script(kVisa));
        ASSERT_TRUE(rig.start(R"({"rules": [{"match": {"action": "sale"}, "hold": true, "outcome": "decline",
                                             "set": {"ttid": "7000007"}}]})"))
            << rig.pv.log();
        Client *pos = rig.send(with(sale("8.80", {{"p_id", "N1"}}), kDevice));
        ASSERT_NE(pos, nullptr);
        ASSERT_TRUE(rig.sim.wait_count("sale", 1)) << tail(rig.pv);
        if (pos_gone) {
            pos->reset();
            ASSERT_TRUE(rig.pv.wait_log("Client disconnect")) << tail(rig.pv);
            EXPECT_EQ(rig.sim.release({{"op", "sale"}}), 1);
        } else {
            EXPECT_EQ(rig.cancel("N1").get("verbiage"), "Canceling transaction");
            EXPECT_EQ(rig.sim.release({{"op", "sale"}}), 1);
            std::optional<Reply> r = pos->next(60);
            ASSERT_TRUE(r) << tail(rig.pv);
            EXPECT_EQ(r->get("p_errorcode"), "CANCELED") << r->body;
            EXPECT_EQ(r->get("code"), "DENY") << r->body;
            EXPECT_EQ(r->get("p_kalvex_outcome"), "<absent>") << r->body;
            EXPECT_EQ(r->get("p_flowflags").find("REVERSED"), std::string::npos) << r->body;
        }
        ASSERT_TRUE(rig.dev.wait_ends("close", 1));
        EXPECT_EQ(rig.pv.stop(), 0);
        EXPECT_EQ(rig.sim.count("reversal") + rig.sim.count("void"), 0) << rig.sim_ops();
        EXPECT_FALSE(contains(rig.pv.log(), "the approval stands")) << tail(rig.pv);
    }
}

// A card read that times out, or that the customer cancels, on the device
// reaches nobody: the reply says which with its own code (TIMEOUT, CANCEL),
// never the DENY of a refusal.
TEST(Money, ACardReadThatEndsOnTheDeviceSaysHow)
{
    struct Case {
        const char *result, *errorcode, *code;
    } cases[] = {{"TIMEOUT", "TIMEOUT", "TIMEOUT"}, {"CANCEL", "CANCELED", "CANCEL"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.result);
        Rig rig(std::string(R"({"capabilities": ["PIN", 16384], "serialnum": "SN-M7", "ops": {
          "payment_start": {"default": {"result": ")") + c.result + R"("}}, "*": {}}})");
        ASSERT_TRUE(rig.start()) << rig.pv.log();
        Reply r = rig.ask(with(sale("2.00", {{"p_id", "E1"}}), kDevice));
        EXPECT_EQ(r.get("p_errorcode"), c.errorcode) << r.body;
        EXPECT_EQ(r.get("code"), c.code) << r.body;
        EXPECT_EQ(r.get("p_kalvex_outcome"), "<absent>") << r.body;
        ASSERT_EQ(rig.dev.count("payment_start"), 1) << rig.dev.ops();
        EXPECT_EQ(rig.sim.count("sale"), 0) << rig.sim_ops();
        EXPECT_EQ(rig.pv.stop(), 0);
    }
}

// ------------------------------------------------------------- late cancel

// A cancel that comes once the answer is decided (out already, or waiting
// for the device with delayresponse) cancels nothing and says so.
TEST(Money, ACancelAfterTheAnswerSaysTheTransactionCompleted)
{
    for (bool delay : {false, true}) {
        SCOPED_TRACE(delay ? "delayresponse" : "answered at once");
        // The card stays in the reader after the approval until the cancel
        // and the status request have found the transaction still there.
        Rig rig(chip_script(R"("remove_card": {"default": {"until_file": "removed"}},)"));
        ASSERT_TRUE(rig.start()) << rig.pv.log();
        Client *pos = rig.send(with(sale("4.00", {{"p_id", "L1"}}), kDevice), delay);
        ASSERT_NE(pos, nullptr);
        std::optional<Reply> r;
        if (!delay) {
            r = pos->next(60);
            ASSERT_TRUE(r) << tail(rig.pv);
        }
        ASSERT_TRUE(rig.wait_calls("remove_card", 1)) << tail(rig.pv);
        Reply late = rig.cancel("L1");
        EXPECT_EQ(late.get("p_errorcode"), "INVALID_USE") << late.body;
        EXPECT_EQ(late.get("verbiage"), "Transaction already completed") << late.body;
        Reply st = rig.ask({{"p_action", "status"}, {"p_id", "L1"}}, "acme:clerk", false);
        EXPECT_EQ(st.get("p_cancelable"), "no") << st.body;
        rig.dev.release("removed");
        if (delay) {
            r = pos->next(60);
            ASSERT_TRUE(r) << tail(rig.pv);
        }
        EXPECT_EQ(r->get("p_errorcode"), "SUCCESS") << r->body;
        EXPECT_EQ(r->get("code"), "AUTH") << r->body;
        ASSERT_TRUE(rig.dev.wait_ends("close", 1));
        EXPECT_EQ(rig.sim.count("reversal") + rig.sim.count("void"), 0);
        EXPECT_EQ(rig.dev.count("remove_card"), 1);
        // Gone: no transaction answers to the p_id any more.
        EXPECT_EQ(rig.cancel("L1").get("p_errorcode"), "PID_NOT_FOUND");
        EXPECT_EQ(rig.pv.stop(), 0);
    }
}

// ------------------------------------- a cancel during a step that drops it

// A cancel that comes while a device step runs whose result the flow does
// not read (a message on the device, the wait after a bad read, the card's
// removal after a chip failure) is acted on as soon as that step is back:
// nothing more reaches the payment server or the card reader.
TEST(Money, ACancelDuringADeviceStepIsNeverLost)
{
    struct Case {
        const char *name;
        std::string script;
        std::string busy_op; // the device operation the cancel comes during
        int starts;          // card requests made
        bool delay = false;  // delayresponse: answered once the device is done
    } cases[] = {
        {"the wait message", swipe_script(kVisa, R"("display_string": {"calls": [{"until_cancel": true}]},)"),
         "display_string", 1},
        {"the wait message, answered once the device is done",
         swipe_script(kVisa, R"("display_string": {"calls": [{"until_cancel": true}]},)"), "display_string", 1, true},
        {"the message after a bad read",
         R"({"capabilities": [16384], "serialnum": "SN-M3", "ops": {
            "payment_start": {"calls": [{"result": "BADREAD"}], "default": {"dict": {"trackdata": ";4111111111111111=2812101000?"}}},
            "display_string": {"calls": [{"until_cancel": true}]}, "*": {}}})",
         "display_string", 1},
        {"the card's removal after a chip failure",
         R"({"capabilities": ["EMV", 16384], "serialnum": "SN-M4", "ops": {
            "payment_start": {"calls": [{"result": "FAILURE_ICC", "dict": {"icc": "5A0841111111111111115F24032812319F34031E0300"}}],
                              "default": {"dict": {"trackdata": ";4111111111111111=2812201000?"}}},
            "remove_card": {"calls": [{"until_cancel": true}]}, "*": {}}})",
         "remove_card", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.script);
        ASSERT_TRUE(rig.start()) << rig.pv.log();
        Client *pos = rig.send(with(sale("6.00", {{"p_id", "K1"}}), kDevice), c.delay);
        ASSERT_NE(pos, nullptr);
        ASSERT_TRUE(rig.wait_calls(c.busy_op, 1)) << tail(rig.pv);
        const std::string before = rig.sim_ops();
        Reply canceling = rig.cancel("K1");
        EXPECT_EQ(canceling.get("verbiage"), "Canceling transaction") << canceling.body;
        std::optional<Reply> r = pos->next(30);
        ASSERT_TRUE(r) << tail(rig.pv);
        EXPECT_EQ(r->get("p_errorcode"), "CANCELED") << r->body;
        // Answered after the device's closing message, the answer carries
        // that message's result.
        EXPECT_EQ(r->get("verbiage"), c.delay ? "Canceled" : "Transaction canceled") << r->body;
        ASSERT_TRUE(rig.dev.wait_ends("close", 1));
        // The terminal closes with the cancel's own message.
        const std::vector<ScriptedDevice::Line> shown = rig.dev.calls("display_string");
        ASSERT_FALSE(shown.empty()) << rig.dev.ops();
        EXPECT_EQ(field(shown.back(), "args.text"), "CANCELED") << rig.dev.ops();
        // Nothing after the cancel but what the cancel itself does (the
        // card's EMV result): no card type, no sale, no new card request.
        const std::string after = rig.sim_ops().substr(before.size());
        EXPECT_EQ(after.find("cardtype"), std::string::npos) << after;
        EXPECT_EQ(rig.sim.count("sale"), 0);
        EXPECT_EQ(rig.dev.count("payment_start"), c.starts) << rig.dev.ops();
        ASSERT_GE(rig.dev.calls(c.busy_op).size(), 1u);
        EXPECT_EQ(rig.pv.stop(), 0);
    }
}

// -------------------------------------------------------------- passthrough

// A passthrough canceled, or whose point of sale went away, after it was
// sent: the answer the payment server gave is what the point of sale gets,
// or the approval is voided.
TEST(Money, APassthroughAlreadySentIsAnsweredOrUndone)
{
    const Pairs pass = {{"p_action", "passthrough"}, {"action", "sale"}, {"amount", "5.00"},
                        {"account", kVisa},          {"expdate", "2812"},  {"p_id", "P1"}};
    {
        SCOPED_TRACE("canceled: the answer comes");
        Rig rig("{}");
        ASSERT_TRUE(rig.start(R"({"rules": [{"match": {"action": "sale"}, "hold": true}]})")) << rig.pv.log();
        std::optional<Reply> r = rig.cancel_held(pass, "P1");
        ASSERT_TRUE(r) << tail(rig.pv);
        EXPECT_EQ(r->get("p_errorcode"), "SUCCESS") << r->body;
        EXPECT_EQ(r->get("code"), "AUTH") << r->body;
        EXPECT_NE(r->get("ttid"), "<absent>") << r->body;
        EXPECT_EQ(rig.sim.count("void") + rig.sim.count("reversal"), 0);
        EXPECT_EQ(rig.pv.stop(), 0);
    }
    // The point of sale goes away while the payment server holds the sale:
    // its approval is voided once, by the cancel the lost connection makes,
    // also when that void is refused (nothing else voids it again). The
    // void is pravine's own undo, guarded as any: one never answered ends
    // unknown within its guard time, and a shutdown with it.
    struct Case {
        const char *name;
        std::string void_rule;
        std::vector<std::string> env;
        std::string verdict; // the log's verdict ("": taken back)
    } cases[] = {
        {"the point of sale went away: voided", "", {}, ""},
        {"the point of sale went away, the void refused",
         R"(, {"match": {"action": "void"}, "outcome": "decline", "verbiage": "Void not allowed"})", {},
         "Undo of ttid 1000001 (DELIVERYFAILURE): void not accepted: Void not allowed; the approval stands: "},
        {"the point of sale went away, the void never answered", R"(, {"match": {"action": "void"}, "outcome": "never"})",
         {"PRAVINE_TEST_KALVEX_GUARD=void=2000"},
         "Undo of ttid 1000001 (DELIVERYFAILURE): void not answered: Transaction timeout: outcome unknown, the "
         "approval may stand; check with Kalvex: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig("{}");
        ASSERT_TRUE(rig.start(R"({"rules": [{"match": {"action": "sale"}, "hold": true})" + c.void_rule + "]}", c.env))
            << rig.pv.log();
        Client *pos = rig.send(pass);
        ASSERT_NE(pos, nullptr);
        ASSERT_TRUE(rig.sim.wait_count("sale", 1)) << tail(rig.pv);
        // The payment sent leaves its trace before any answer.
        EXPECT_TRUE(rig.pv.wait_log("Payment to Kalvex: p_id=P1 ")) << tail(rig.pv);
        pos->reset();
        // pravine saw the point of sale go; only then does the approval come.
        ASSERT_TRUE(rig.pv.wait_log("Client disconnect")) << tail(rig.pv);
        EXPECT_EQ(rig.sim.release(), 1);
        ASSERT_TRUE(rig.sim.wait_count("void", 1));
        EXPECT_EQ(rig.last("void").key("reversal_reason"), "DELIVERYFAILURE");
        EXPECT_EQ(rig.last("void").key("ttid"), "1000001");
        // Its answer is traced as every payment's is.
        EXPECT_TRUE(rig.pv.wait_log("[P_ID P1] Kalvex answered the payment: code AUTH, ttid 1000001")) << tail(rig.pv);
        if (!c.env.empty()) {
            // A shutdown while the void is out ends within its guard time.
            EXPECT_EQ(rig.pv.stop(), 0);
        } else {
            // The record's reply is written (to nobody) once its undo is
            // judged; a request sent after that reaches the payment server
            // behind anything the record sent.
            ASSERT_TRUE(rig.pv.wait_log("p_errorcode=CANCELED")) << tail(rig.pv);
            EXPECT_EQ(charges_standing(rig), c.verdict.empty() ? 0 : 1) << tail(rig.pv);
            ASSERT_EQ(rig.sim.count("admin/bt"), 1) << rig.sim_ops();
            EXPECT_EQ(rig.pv.stop(), 0);
        }
        EXPECT_EQ(rig.sim.count("void"), 1) << rig.sim_ops();
        EXPECT_FALSE(contains(rig.pv.log(), "not delivered")) << tail(rig.pv);
        EXPECT_FALSE(contains(rig.pv.log(), "Late approval")) << tail(rig.pv);
        // The payment's answer was read: only the void was left unanswered.
        EXPECT_FALSE(contains(rig.pv.log(), "Kalvex may still approve it")) << tail(rig.pv);
        if (!c.verdict.empty()) {
            // The failure names the approval and whose it is.
            const std::string said = log_lines(rig.pv, c.verdict);
            EXPECT_TRUE(contains(said, "FAIL")) << tail(rig.pv);
            EXPECT_TRUE(contains(said, c.verdict + "p_id=P1 id=P user=acme:clerk")) << said;
        }
    }
    {
        SCOPED_TRACE("passthroughmac canceled: voided");
        Rig rig(R"({"capabilities": ["MAC"], "serialnum": "SN-M5",
          "ops": {"macgen": {"default": {"dict": {"mac": "1111111111111111"}}}, "*": {}}})");
        ASSERT_TRUE(rig.start(R"({"merchant": {"cardtypes": "VISA|INTERAC", "indcode": "r"},
          "rules": [{"match": {"action": "sale"}, "hold": true}]})"))
            << rig.pv.log();
        std::optional<Reply> r = rig.cancel_held(with({{"p_action", "passthroughmac"}, {"action", "sale"},
                                                       {"amount", "5.00"}, {"account", "5892000000000008"},
                                                       {"expdate", "2812"}, {"p_id", "P2"}},
                                                      kDevice),
                                                 "P2");
        ASSERT_TRUE(r) << tail(rig.pv);
        EXPECT_EQ(r->get("p_errorcode"), "CANCELED") << r->body;
        EXPECT_NE(r->get("p_flowflags").find("REVERSED"), std::string::npos) << r->body;
        EXPECT_NE(r->get("code"), "AUTH") << r->body;
        ASSERT_TRUE(rig.sim.wait_count("void", 1));
        EXPECT_EQ(rig.last("void").key("reversal_reason"), "CLERKCANCEL");
        EXPECT_EQ(rig.last("void").key("ttid"), "1000001");
        EXPECT_EQ(rig.pv.stop(), 0);
    }
}

// An approval whose answer never leaves pravine: it waits behind a large
// answer the point of sale has not read, and the connection ends first. It
// is taken back as for a point of sale that went away, saying why; an
// approval whose answer the point of sale read stands, and a decline left
// unsent has nothing to take back.
TEST(Money, AnApprovalLeftInUnsentOutputIsTakenBack)
{
    // What the sockets of a connection take while its point of sale reads
    // nothing: the sender's buffer at its largest, the receiver's at its
    // start, with room to spare. The large answers are well past that, so
    // what follows the first stays in pravine's output.
    const auto sysctl = [](const std::string &name, size_t field) {
        std::istringstream in(read_file("/proc/sys/net/ipv4/" + name));
        size_t v = 0;
        for (size_t i = 0; i <= field; i++)
            in >> v;
        return v;
    };
    const size_t absorbed = sysctl("tcp_wmem", 2) + 4 * sysctl("tcp_rmem", 1);
    ASSERT_GT(absorbed, 0u);
    const size_t big = absorbed + ((size_t)3 << 20);
    // The budget lets the first large answer and the approval wait, not the
    // second large answer.
    const size_t budget = big + ((size_t)1 << 20);
    // The payment server holds its answers until it has every request: the
    // requests are all taken before the first large answer stops pravine
    // reading, and the answers come in the order of the requests, the
    // approval behind the first large one, whatever the machine's pace.
    const std::string scenario = R"({"rules": [{"match": {"op": "admin/bt"}, "hold": true, "raw": ")" +
                                 std::string(big, 'x') +
                                 R"("}, {"match": {"amount": 6.00}, "outcome": "decline", "hold": true},
                                        {"match": {"op": "sale"}, "hold": true}]})";
    const Pairs batch = {{"p_action", "passthrough"}, {"action", "admin"}, {"admin", "bt"}};
    const Pairs pass = {{"p_action", "passthrough"}, {"action", "sale"}, {"amount", "5.00"},
                        {"account", kVisa},          {"expdate", "2812"},  {"p_id", "U1"}};
    struct Case {
        const char *name;
        bool budget;     // the output budget closes the connection
        bool leave;      // the point of sale goes away once the approval is written
        bool idle;       // pravine closes it as idle (after 2 s), its answers unread
        const char *why; // "" when the answer is read
        bool declined = false;
    } cases[] = {
        {"the output budget closes the connection", true, false, false, "(the output budget was exhausted)"},
        {"the point of sale goes away without reading", false, true, false, "(the connection ended: "},
        {"the connection is closed idle with its answers unread", false, false, true, "(it was idle too long)"},
        {"the point of sale reads its answers", false, false, false, ""},
        {"a decline left unsent", false, true, false, "", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig("{}");
        std::vector<std::string> env;
        if (c.budget)
            env.push_back("PRAVINE_TEST_OUTPUT_BUDGET=" + std::to_string(budget));
        ASSERT_TRUE(rig.FlowRig::start(scenario, c.idle ? "idletimeout=2\n" : "", "", env)) << rig.pv.log();
        Client pos("127.0.0.1", rig.pv.port(), rig.pv.cert());
        ASSERT_TRUE(pos.wait_connected());
        const bool reads = !*c.why && !c.declined;
        pos.reading(reads);
        pos.send("B1", rig.creds(batch, "acme:clerk", false));
        Pairs sale = pass;
        for (auto &[k, v] : sale)
            if (k == "amount" && c.declined)
                v = "6.00";
        pos.send("S", rig.creds(sale, "acme:clerk", false));
        if (c.budget)
            pos.send("B2", rig.creds(batch, "acme:clerk", false));
        ASSERT_TRUE(rig.sim.wait_count("admin/bt", c.budget ? 2 : 1, 120000)) << rig.sim_ops() << tail(rig.pv);
        ASSERT_TRUE(rig.sim.wait_count("sale", 1, 120000)) << rig.sim_ops() << tail(rig.pv);
        ASSERT_EQ(rig.sim.release(), c.budget ? 3 : 2) << rig.sim_ops();
        if (reads) {
            for (const char *id : {"B1", "S"}) {
                std::optional<Reply> r = pos.next(60);
                ASSERT_TRUE(r) << tail(rig.pv);
                EXPECT_EQ(r->id, id);
                if (r->id == "S") {
                    EXPECT_EQ(r->get("code"), "AUTH") << r->body;
                    EXPECT_EQ(r->get("ttid"), "1000001") << r->body;
                }
            }
            EXPECT_EQ(rig.pv.stop(), 0);
            EXPECT_EQ(rig.sim.count("void") + rig.sim.count("reversal"), 0) << rig.sim_ops();
            EXPECT_FALSE(contains(rig.pv.log(), "not delivered")) << tail(rig.pv);
            continue;
        }
        if (c.leave) {
            // The approval is written (pravine's debug log shows the reply)
            // behind the large answer the point of sale did not read.
            ASSERT_TRUE(rig.pv.wait_log("ttid=1000001", 2, 120000)) << tail(rig.pv);
            ASSERT_TRUE(contains(log_lines(rig.pv, "Reply"), "ttid=1000001")) << tail(rig.pv);
            pos.close();
            if (c.declined) {
                // Whether an answer left unsent is taken back is decided as
                // pravine sees the connection end.
                ASSERT_TRUE(rig.pv.wait_log("Client disconnect", 1, 120000)) << tail(rig.pv);
                EXPECT_EQ(rig.pv.stop(), 0);
                EXPECT_TRUE(contains(log_lines(rig.pv, "Reply"), "code=DENY")) << tail(rig.pv);
                EXPECT_FALSE(contains(rig.pv.log(), "not delivered")) << tail(rig.pv);
                EXPECT_EQ(rig.sim.count("void") + rig.sim.count("reversal"), 0) << rig.sim_ops();
                continue;
            }
        } else if (c.idle) {
            ASSERT_TRUE(rig.pv.wait_log("No request for 2 s; closing the connection", 1, 120000)) << tail(rig.pv);
        } else {
            ASSERT_TRUE(rig.pv.wait_log("Output budget of " + std::to_string(budget) + " bytes exhausted", 1, 120000))
                << tail(rig.pv);
        }
        ASSERT_TRUE(rig.sim.wait_count("void", 1, 120000)) << tail(rig.pv);
        const Sim::Record v = rig.last("void");
        EXPECT_EQ(v.key("ttid"), "1000001");
        EXPECT_EQ(v.key("reversal_reason"), "DELIVERYFAILURE");
        EXPECT_EQ(v.key("username"), "acme:clerk");
        EXPECT_EQ(v.key("password"), "pw");
        EXPECT_EQ(rig.sim.count("sale"), 1);
        // The log is written by a thread of its own: its line may come after
        // the void it tells of.
        EXPECT_TRUE(rig.pv.wait_log("Approval ttid 1000001 not delivered ", 1, 120000)) << tail(rig.pv);
        const std::string said = log_lines(rig.pv, "Approval ttid 1000001 not delivered ");
        EXPECT_TRUE(contains(said, std::string("not delivered ") + c.why)) << said << tail(rig.pv);
        EXPECT_TRUE(contains(said, ": voiding it: ")) << said;
        EXPECT_TRUE(rig.pv.wait_log("Undelivered approval ttid 1000001 taken back: void accepted", 1, 120000))
            << tail(rig.pv);
        EXPECT_FALSE(contains(rig.pv.log(), "Late approval")) << tail(rig.pv);
        EXPECT_EQ(rig.pv.stop(), 0);
    }
}

// An approval whose answer pravine handed to its socket, but which the point
// of sale's machine never acknowledged: the point of sale reads nothing
// (its receive buffer small), its answers wait in pravine's socket behind
// 2,000 pings, and the connection ends. When the point of sale resets it,
// or pravine closes it (its answers not taken, or after its answers once a
// request cannot be read, when they are still not acknowledged after a
// while), the approval is taken back once, and the point of sale never
// receives it; a point of sale that read its answer before it reset, or
// that reads it while pravine waits to close, keeps its approval, and a
// decline has nothing to take back.
TEST(Money, AnApprovalThePointOfSalesMachineNeverAcknowledgedIsTakenBack)
{
    const int kWait = 120000; // ms: a failure guard, well inside ctest's time
    const std::string pings = ping_flood();
    struct Case {
        const char *name;
        bool chip;       // a chip sale on the terminal, else a passthrough sale
        bool reads;      // the point of sale reads its answers (before it resets, or
                         // once pravine began to close with unreadable)
        bool declined;   // the payment server declines it
        bool idle;       // pravine closes the connection as idle, its answers unread
        bool unreadable; // a request pravine cannot read follows: it closes after its answers
        const char *why; // "" when nothing is taken back
    } cases[] = {
        {"a passthrough sale behind unread answers, then a reset", false, false, false, false, false,
         "(the connection ended: read: Connection reset by peer)"},
        {"a chip sale behind unread answers, then a reset", true, false, false, false, false,
         "(the connection ended: read: Connection reset by peer)"},
        {"the point of sale reads its answers, then resets", false, true, false, false, false, ""},
        {"the point of sale reads its answers while pravine waits to close", false, true, false, false, true, ""},
        {"a decline behind unread answers, then a reset", false, false, true, false, false, ""},
        {"pravine closes it idle with the approval queued", false, false, false, true, false, "(it was idle too long)"},
        {"pravine closes it after its answers, which are never acknowledged", false, false, false, false, true,
         "(its input could not be read)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(chip_script());
        // A point of sale that reads while pravine waits to close has as long
        // as a starved machine needs for it; the others are reset after the
        // usual 5 s.
        std::vector<std::string> env;
        if (c.reads && c.unreadable)
            env.push_back("PRAVINE_TEST_CLOSE_WAIT_MS=" + std::to_string(kWait));
        ASSERT_TRUE(rig.FlowRig::start(R"({"rules": [{"match": {"amount": 6.00}, "outcome": "decline"}]})",
                                       c.idle ? "idletimeout=2\n" : "", "", env))
            << rig.pv.log();
        Client pos("127.0.0.1", rig.pv.port(), rig.pv.cert());
        ASSERT_TRUE(pos.wait_connected());
        if (!c.reads || c.unreadable) {
            ASSERT_TRUE(pos.receive_buffer(4096));
            pos.reading(false);
        }
        const std::string amount = c.declined ? "6.00" : "5.00";
        const Pairs request = c.chip ? with(sale(amount), kDevice) : pass_sale(amount);
        pos.send_bytes(pings + stx_frame("S", rig.creds(with(request, {{"p_id", "U2"}}), "acme:clerk", false)));
        const std::string undo = c.chip ? "reversal" : "void";
        // The answer is written: pravine's debug log shows the reply.
        const auto written = [&] { return reply_written(rig.pv, "1000001", kWait); };
        if (c.unreadable) {
            // Once the answer is written, a request pravine cannot read: it
            // answers it and then closes the connection, its answers still
            // waiting for the point of sale.
            ASSERT_TRUE(written()) << tail(rig.pv);
            pos.send_bytes("GET / HTTP/1.0\r\n\r\n");
            ASSERT_TRUE(rig.pv.wait_log("Failed to parse TRANSACTION request data", 1, kWait)) << tail(rig.pv);
        }
        if (c.reads) {
            // Its machine may not have acknowledged the last answers when
            // it resets: what was sent to it counts as delivered.
            ASSERT_TRUE(pos.delay_acks());
            if (c.unreadable)
                pos.reading(true);
            expect_reads_the_approval(pos, rig.pv);
            if (c.unreadable)
                EXPECT_TRUE(pos.wait_closed(120));
            else
                pos.reset();
            ASSERT_TRUE(rig.pv.wait_log("Client disconnect", 1, kWait)) << tail(rig.pv);
            EXPECT_EQ(rig.pv.stop(), 0);
            EXPECT_EQ(rig.sim.count("void") + rig.sim.count("reversal"), 0) << rig.sim_ops();
            EXPECT_FALSE(contains(rig.pv.log(), "not delivered")) << tail(rig.pv);
            continue;
        }
        // The answer is written into the socket the point of sale does not
        // read.
        ASSERT_TRUE(written()) << tail(rig.pv);
        if (c.idle)
            ASSERT_TRUE(rig.pv.wait_log("No request for 2 s; closing the connection", 1, kWait)) << tail(rig.pv);
        else if (!c.unreadable)
            pos.reset();
        ASSERT_TRUE(rig.pv.wait_log("Client disconnect", 1, kWait)) << tail(rig.pv);
        if (!*c.why) {
            EXPECT_EQ(rig.pv.stop(), 0);
            EXPECT_TRUE(contains(log_lines(rig.pv, "Reply"), "code=DENY")) << tail(rig.pv);
            EXPECT_FALSE(contains(rig.pv.log(), "not delivered")) << tail(rig.pv);
            EXPECT_EQ(rig.sim.count("void") + rig.sim.count("reversal"), 0) << rig.sim_ops();
            continue;
        }
        expect_taken_back(rig.sim, rig.pv, undo, c.why, kWait);
        // Some of the pings' answers reach it, never the approval.
        if (c.idle || c.unreadable)
            expect_never_reads(pos, "S");
        expect_one_taken_back(rig.pv, rig.sim);
    }
}

// A point of sale that ends its sending (its FIN: no more requests) and
// reads on is answered all it sent, the approval among it, also one the
// payment server gives after that end; pravine closes the connection once
// the point of sale's machine has taken every answer, and takes nothing
// back. One that never takes its answers has them dropped with a reset
// once the request time from its end has passed, and the approval taken
// back: it never reads it. So too one whose sending ends in bytes that are
// no TLS record.
TEST(Money, APointOfSaleThatEndsItsSendingReadsItsApprovalOrHasItTakenBack)
{
    const int kWait = 120000; // ms: a failure guard, well inside ctest's time
    struct Case {
        const char *name;
        bool chip;        // a chip sale on the terminal (reversed), else a passthrough sale (voided)
        bool held;        // the payment server answers the sale once the point of sale has ended its sending
        bool reads;       // the point of sale reads once it has ended its sending
        const char *ends; // how its sending ends: its FIN (NULL), or these bytes beneath TLS
        const char *why;  // why the approval is taken back ("" when it is not)
    } cases[] = {
        {"it ends its sending behind its unread answers, then reads", false, false, true, nullptr, ""},
        {"it ends its sending while the payment server holds the sale, then reads", false, true, true, nullptr, ""},
        {"a chip sale: it ends its sending and never takes its answers", true, false, false, nullptr,
         "(the connection ended: Output not acknowledged by the peer in time; connection reset)"},
        {"its sending ends in bytes that are no TLS record", false, false, false, "GET / HTTP/1.0\r\n\r\n",
         "(the connection ended: TLS read failed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(chip_script());
        // A point of sale that reads has as long as a starved machine needs;
        // one that does not is reset after a few seconds.
        const std::vector<std::string> env = {"PRAVINE_TEST_REQUEST_TIMEOUT_MS=" +
                                              std::to_string(c.reads ? kWait : 5000)};
        ASSERT_TRUE(rig.FlowRig::start(c.held ? R"({"rules": [{"match": {"op": "sale"}, "hold": true}]})" : "", "",
                                       "", env))
            << rig.pv.log();
        Client pos("127.0.0.1", rig.pv.port(), rig.pv.cert());
        ASSERT_TRUE(pos.wait_connected());
        ASSERT_TRUE(pos.receive_buffer(4096));
        pos.reading(false);
        const Pairs request = c.chip ? with(sale("5.00"), kDevice) : pass_sale("5.00");
        pos.send_bytes(ping_flood() + stx_frame("S", rig.creds(with(request, {{"p_id", "U3"}}), "acme:clerk", false)));
        if (c.held)
            ASSERT_TRUE(rig.sim.wait_count("sale", 1, kWait)) << tail(rig.pv);
        else
            ASSERT_TRUE(reply_written(rig.pv, "1000001", kWait)) << tail(rig.pv);
        if (c.ends)
            ASSERT_TRUE(pos.send_raw(c.ends));
        else
            ASSERT_TRUE(pos.shutdown_write());
        if (c.held) {
            // The payment server answers once pravine has seen the end (or,
            // had it taken the end for the point of sale's going, once it
            // said so).
            ASSERT_TRUE(poll_until(kWait, [&] {
                return contains(rig.pv.log(), "The peer ended its sending") || contains(rig.pv.log(), "Client disconnect");
            })) << tail(rig.pv);
            ASSERT_EQ(rig.sim.release({{"op", "sale"}}), 1);
        }
        if (c.reads) {
            pos.reading(true);
            expect_reads_the_approval(pos, rig.pv);
            // pravine closes once its answers are taken.
            EXPECT_TRUE(pos.wait_closed(120));
            ASSERT_TRUE(rig.pv.wait_log("Client disconnect", 1, kWait)) << tail(rig.pv);
            EXPECT_EQ(rig.pv.stop(), 0);
            EXPECT_EQ(rig.sim.count("void") + rig.sim.count("reversal"), 0) << rig.sim_ops();
            EXPECT_FALSE(contains(rig.pv.log(), "not delivered")) << tail(rig.pv);
            continue;
        }
        expect_taken_back(rig.sim, rig.pv, c.chip ? "reversal" : "void", c.why, kWait);
        expect_never_reads(pos, "S");
        expect_one_taken_back(rig.pv, rig.sim);
    }
}

// An approval whose point of sale goes away after the payment server's
// answer and before pravine writes it (the test build holds the reply of a
// passthrough whose flow has ended until the record is canceled): it is
// taken back once, as any approval that never reached the point of sale,
// and the log says why.
TEST(Money, AnApprovalWhoseConnectionEndsBeforeItsAnswerIsWrittenIsTakenBack)
{
    const int kWait = 120000;
    Rig rig("{}");
    ASSERT_TRUE(rig.start("", {"PRAVINE_TEST_HOLD_ANSWERED=1"})) << rig.pv.log();
    Client *pos = rig.send(pass_sale("5.00", {{"p_id", "P3"}}));
    ASSERT_NE(pos, nullptr);
    ASSERT_TRUE(rig.sim.wait_count("sale", 1, kWait)) << tail(rig.pv);
    // Held with the approval in its reply.
    ASSERT_TRUE(rig.pv.wait_log("State Holding the reply for test", 1, kWait)) << tail(rig.pv);
    pos->reset();
    expect_taken_back(rig.sim, rig.pv, "void", "(the connection ended: read: Connection reset by peer): voiding it", kWait);
    expect_one_taken_back(rig.pv, rig.sim);
}

// A shutdown (SIGTERM) with an approval written to a point of sale that
// reads nothing: once the close wait has passed without the point of sale
// taking it, its connection is reset and the approval taken back, and
// pravine waits for the payment server's answer to the void (which it may
// hold) before it exits 0. A second signal ends the wait: the void stands
// unanswered, and the log says so at failure level. A point of sale that
// reads after the signal gets its approval, and nothing is taken back.
TEST(Money, AShutdownWaitsForTheApprovalsItTakesBack)
{
    const int kWait = 120000;
    struct Case {
        const char *name;
        bool hold_void;     // the payment server holds its answer to the void
        bool second_signal; // a second SIGTERM comes while it does
        bool reads;         // the point of sale reads after the signal
    } cases[] = {
        {"the point of sale reads nothing", false, false, false},
        {"the payment server holds the void", true, false, false},
        {"a second signal while the payment server holds the void", true, true, false},
        {"the point of sale reads after the signal", false, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig("{}");
        std::vector<std::string> env;
        if (c.reads)
            env.push_back("PRAVINE_TEST_CLOSE_WAIT_MS=" + std::to_string(kWait));
        ASSERT_TRUE(rig.FlowRig::start(c.hold_void ? R"({"rules": [{"match": {"op": "void"}, "hold": true}]})" : "",
                                       "", "", env))
            << rig.pv.log();
        Client pos("127.0.0.1", rig.pv.port(), rig.pv.cert());
        ASSERT_TRUE(pos.wait_connected());
        ASSERT_TRUE(pos.receive_buffer(4096));
        pos.reading(false);
        pos.send_bytes(ping_flood() + stx_frame("S", rig.creds(pass_sale("5.00", {{"p_id", "U4"}}), "acme:clerk", false)));
        ASSERT_TRUE(reply_written(rig.pv, "1000001", kWait)) << tail(rig.pv);
        const pid_t pid = rig.pv.proc().pid();
        ASSERT_EQ(::kill(pid, SIGTERM), 0);
        if (c.reads) {
            pos.reading(true);
            expect_reads_the_approval(pos, rig.pv);
            EXPECT_EQ(rig.pv.wait_exit(kWait), 0) << tail(rig.pv);
            EXPECT_EQ(rig.sim.count("void"), 0) << rig.sim_ops();
            EXPECT_FALSE(contains(rig.pv.log(), "not delivered")) << tail(rig.pv);
            continue;
        }
        // The void comes before pravine ends (a pravine that sends none
        // ends without it).
        ASSERT_TRUE(poll_until(kWait, [&] { return rig.sim.count("void") > 0 || !rig.pv.proc().running(); }))
            << tail(rig.pv);
        ASSERT_EQ(rig.sim.count("void"), 1) << tail(rig.pv);
        const Sim::Record v = rig.last("void");
        EXPECT_EQ(v.key("ttid"), "1000001");
        EXPECT_EQ(v.key("reversal_reason"), "DELIVERYFAILURE");
        if (c.second_signal) {
            ASSERT_EQ(::kill(pid, SIGTERM), 0);
            EXPECT_EQ(rig.pv.wait_exit(kWait), 128 + SIGTERM) << tail(rig.pv);
            EXPECT_TRUE(contains(log_lines(rig.pv, "FAIL"),
                                 "Ending at once on a second signal: Undelivered approval ttid 1000001: the void is "
                                 "unanswered: outcome unknown, the approval may stand; check with Kalvex"))
                << tail(rig.pv);
            continue;
        }
        if (c.hold_void) {
            ASSERT_EQ(rig.sim.release({{"op", "void"}}), 1);
        }
        EXPECT_EQ(rig.pv.wait_exit(kWait), 0) << tail(rig.pv);
        const std::string log = rig.pv.log();
        EXPECT_TRUE(contains(log, "Approval ttid 1000001 not delivered (the server stopped): voiding it")) << tail(rig.pv);
        EXPECT_TRUE(contains(log, "Undelivered approval ttid 1000001 taken back: void accepted")) << tail(rig.pv);
        EXPECT_FALSE(contains(log, "approval stands")) << tail(rig.pv);
        EXPECT_EQ(count_of(log, "not delivered"), 1) << tail(rig.pv);
    }
}

// ------------------------------------------------------------ MAC verify

// A MAC verification the customer cancels, or that times out, on the
// device after an approval: the approval is voided as after a failed
// verification.
TEST(Money, AnUnverifiedMacAfterAnApprovalIsUndone)
{
    struct Case {
        const char *result, *reason, *errorcode;
    } cases[] = {{"CANCEL", "CUSTOMERCANCEL", "CANCELED"}, {"TIMEOUT", "MACFAILURE", "TIMEOUT"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.result);
        Rig rig(std::string(R"({"capabilities": ["EMV", "MAC", 16384], "serialnum": "SN-M6",
          "ops": {
            "payment_start": {"default": {"dict": {"icc": "5A0858920000000000085F24032812319F34031E0300",
                                                  "needcontinue": "yes"}}},
            "payment_continue": {"default": {"dict": {"goonline": "yes", "needcomplete": "yes"}}},
            "macgen": {"default": {"dict": {"mac": "0A1B2C3D4E5F6071"}}},
            "macverify": {"default": {"result": ")") + c.result + R"("}},
            "*": {}}})");
        ASSERT_TRUE(rig.start(R"({"merchant": {"cardtypes": "VISA|MC|INTERAC", "indcode": "r"}})")) << rig.pv.log();
        Reply r = rig.ask(with(sale("12.00"), kDevice));
        EXPECT_EQ(r.get("p_errorcode"), c.errorcode) << r.body;
        EXPECT_NE(r.get("p_flowflags").find("REVERSED"), std::string::npos) << r.body;
        EXPECT_EQ(r.get("code"), "DENY") << r.body;
        EXPECT_EQ(r.get("p_kalvex_outcome"), "<absent>") << r.body;
        ASSERT_EQ(rig.dev.count("macverify"), 1);
        const auto voids = rig.sim_records("void");
        ASSERT_EQ(voids.size(), 1u) << rig.sim_ops();
        EXPECT_EQ(voids[0].key("reversal_reason"), c.reason);
        EXPECT_EQ(voids[0].key("ttid"), "1000001");
        EXPECT_EQ(voids[0].key("icc"), "5A0858920000000000085F24032812319F34031E0300");
        EXPECT_EQ(rig.pv.stop(), 0);
    }
}

// ---------------------------------------------------- delayresponse

// With delayresponse the answer waits for the device; a point of sale that
// goes away meanwhile never gets it, and the approval is reversed as for
// any answer that could not be delivered.
TEST(Money, AnAnswerLostWhileTheDeviceFinishesIsReversed)
{
    // The card is taken out once the point of sale has gone.
    Rig rig(chip_script(R"("remove_card": {"default": {"until_file": "removed"}},)"));
    ASSERT_TRUE(rig.start()) << rig.pv.log();
    Client *pos = rig.send(with(sale("7.50", {{"p_id", "D2"}}), kDevice), true);
    ASSERT_NE(pos, nullptr);
    ASSERT_TRUE(rig.wait_calls("remove_card", 1)) << tail(rig.pv);
    ASSERT_EQ(rig.sim.count("sale"), 1);
    pos->reset();
    ASSERT_TRUE(rig.pv.wait_log("Client disconnect")) << tail(rig.pv);
    rig.dev.release("removed");
    ASSERT_TRUE(rig.sim.wait_count("reversal", 1));
    EXPECT_EQ(rig.last("reversal").key("reversal_reason"), "DELIVERYFAILURE");
    EXPECT_EQ(rig.last("reversal").key("ttid"), "1000001");
    ASSERT_TRUE(rig.dev.wait_ends("close", 1));
    EXPECT_EQ(rig.pv.stop(), 0);
}

// ----------------------------------------------------------------- amounts

// EMV's amount (9F02) holds 12 digits: a total beyond 9,999,999,999.99 is
// refused before the card or the payment server hears of it.
TEST(Money, AmountsBeyondTwelveDigitsAreRefused)
{
    Rig rig(swipe_script(kVisa));
    ASSERT_TRUE(rig.start()) << rig.pv.log();
    // However many digits: past the 64 bits the cents are counted in, too.
    for (const char *amount : {"10000000000.00", "10000000000", "99999999999999.99", "10000000000.000",
                               "92233720368547758.08", "99999999999999999999", "123456789012345678901234567890.00",
                               "9999999999.999", "9999999999.991", "99999999999999999999.123"}) {
        SCOPED_TRACE(amount);
        Reply r = rig.ask(with(sale(amount), kDevice));
        EXPECT_EQ(r.get("p_errorcode"), "INVALID_PARAM") << r.body;
        EXPECT_EQ(r.get("verbiage"), "Invalid parameter: amount cannot be more than 9999999999.99") << r.body;
    }
    EXPECT_EQ(rig.dev.count("payment_start"), 0);
    EXPECT_EQ(rig.sim.count("cardtype") + rig.sim.count("sale"), 0);
    // The largest amount there is goes through, to the card as it is.
    Reply r = rig.ask(with(sale("9999999999.99"), kDevice));
    EXPECT_EQ(r.get("p_errorcode"), "SUCCESS") << r.body;
    ASSERT_EQ(rig.dev.count("payment_start"), 1);
    EXPECT_EQ(field(rig.dev.calls("payment_start")[0], "args.amount"), "999999999999");
    EXPECT_EQ(rig.last("sale").key("amount"), "9999999999.99");
    EXPECT_EQ(rig.pv.stop(), 0);
}

// A txnfinish whose amount the card cannot hold is refused, and the started
// transaction still waits for a good one.
TEST(Money, ATxnfinishBeyondTwelveDigitsIsRefused)
{
    Rig rig(chip_script());
    ASSERT_TRUE(rig.start()) << rig.pv.log();
    Reply started = rig.ask(with({{"p_action", "txnstart"}, {"p_id", "Q9"}, {"action", "sale"}}, kDevice),
                            "acme:clerk", false);
    ASSERT_EQ(started.get("verbiage"), "Transaction started") << started.body;
    Reply big = rig.ask({{"p_action", "txnfinish"}, {"p_id", "Q9"}, {"amount", "10000000000.00"}}, "acme:clerk",
                        false);
    EXPECT_EQ(big.get("p_errorcode"), "INVALID_PARAM") << big.body;
    EXPECT_EQ(big.get("verbiage"), "Invalid parameter: amount cannot be more than 9999999999.99") << big.body;
    EXPECT_EQ(rig.sim.count("sale"), 0);
    Reply r = rig.ask({{"p_action", "txnfinish"}, {"p_id", "Q9"}, {"amount", "3.00"}}, "acme:clerk", false);
    EXPECT_EQ(r.get("p_errorcode"), "SUCCESS") << r.body;
    EXPECT_EQ(rig.last("sale").key("amount"), "3.00");
    EXPECT_EQ(rig.pv.stop(), 0);
}

// ---------------------------------------------------------------- shutdown

// One SIGTERM drains: the sale the payment server holds is answered and the
// server exits 0. A second one ends the server at once, but not before the
// log names every transaction in flight with its ids, amount and how far it
// got.
TEST(Money, ASecondSignalEndsAtOnceButWritesWhatIsInFlight)
{
    {
        SCOPED_TRACE("one signal");
        Rig rig(swipe_script(kVisa));
        ASSERT_TRUE(rig.start(R"({"rules": [{"match": {"action": "sale"}, "hold": true}]})")) << rig.pv.log();
        Client *pos = rig.send(with(sale("8.25", {{"p_id", "G1"}}), kDevice), true);
        ASSERT_NE(pos, nullptr);
        ASSERT_TRUE(rig.sim.wait_count("sale", 1)) << tail(rig.pv);
        ::kill(rig.pv.proc().pid(), SIGTERM);
        // Draining while the payment server still holds the sale.
        ASSERT_TRUE(rig.pv.wait_log("Stopping: new work is refused")) << tail(rig.pv);
        EXPECT_EQ(rig.sim.release(), 1);
        std::optional<Reply> r = pos->next(60);
        ASSERT_TRUE(r) << tail(rig.pv);
        EXPECT_EQ(r->get("p_errorcode"), "SUCCESS") << r->body;
        EXPECT_EQ(r->get("code"), "AUTH") << r->body;
        EXPECT_EQ(rig.pv.wait_exit(60000), 0);
        EXPECT_EQ(log_lines(rig.pv, "transaction in flight"), "");
    }
    // The second signal while the payment server holds the sale, or the
    // reversal of an approval the card refused: the line names what is out,
    // and the approval it would undo.
    struct Case {
        const char *name;
        std::string script, held, server;
    } cases[] = {
        {"two signals while the sale is out", swipe_script(kVisa), "sale", "payment server: sent sale, no answer yet"},
        {"two signals while the reversal is out",
         chip_script(R"("payment_complete": {"default": {"result": "CARDDECLINE"}},)"), "reversal",
         "payment server: sent reversal of ttid 1000001, no answer yet"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.script);
        ASSERT_TRUE(rig.start(R"({"rules": [{"match": {"action": ")" + c.held + R"("}, "hold": true}]})"))
            << rig.pv.log();
        Client *pos = rig.send(with(sale("8.25", {{"p_id", "G2"}}), kDevice), true);
        ASSERT_NE(pos, nullptr);
        ASSERT_TRUE(rig.sim.wait_count(c.held, 1)) << tail(rig.pv);
        ::kill(rig.pv.proc().pid(), SIGTERM);
        // The second signal once the first has been taken (two pending at
        // once would be one).
        ASSERT_TRUE(rig.pv.wait_log("Stopping: new work is refused")) << tail(rig.pv);
        ::kill(rig.pv.proc().pid(), SIGTERM);
        EXPECT_EQ(rig.pv.wait_exit(30000), 128 + SIGTERM);
        const std::string lines = log_lines(rig.pv, "transaction in flight");
        EXPECT_TRUE(contains(lines, "FAIL")) << rig.pv.log();
        EXPECT_TRUE(contains(lines, "p_id=G2")) << lines;
        EXPECT_TRUE(contains(lines, "amount=8.25")) << lines;
        EXPECT_TRUE(contains(lines, "action=sale")) << lines;
        EXPECT_TRUE(contains(lines, "at: Waiting for response from Kalvex")) << lines;
        EXPECT_TRUE(contains(lines, c.server)) << lines;
        EXPECT_EQ(contains(rig.pv.log(), kVisa), false);
    }
}

// ------------------------------------------------------------------ memory

// The set-up of scripts/run.sh: the program itself with its dialog shown
// (off screen) beside the payment-server simulator, sales in a row on one
// connection: on the RBA terminal simulator (each one shows its outcome on
// the terminal for 2 s, so a few), and a few hundred on a scripted chip
// reader without a display. Under AddressSanitizer the process ends with
// its leak check, which fails its exit code.
TEST(MoneyDialogSales, SalesInARowWithTheDialogShown)
{
    struct Case {
        const char *name;
        bool rba;
        int sales;
    } cases[] = {{"the RBA terminal", true, 20}, {"a scripted chip reader", false, 250}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RbaTerminal term(KDSIM_BIN);
        ScriptedDevice dev(R"({"capabilities": ["EMV"], "serialnum": "SN-M7", "ops": {
          "payment_start": {"default": {"dict": {"icc": "5A0847617390010100105F24032812319F34033F0000570C4761739001010010D2812201",
                                                "needcontinue": "yes"}}},
          "payment_continue": {"default": {"dict": {"goonline": "yes", "needcomplete": "yes"}}},
          "*": {}}})");
        Pairs device = kDevice;
        if (c.rba) {
            ASSERT_TRUE(term.start(rba_prepared_unit(R"("cards": [{"kind": "chip", "pan": "4761739001010010",
                "expiry": "2812", "name": "CARDHOLDER/VISA", "emv": {"aid": "A0000000031010", "label": "VISA CREDIT",
                "decision": "online", "card_decision": "host", "cvm": "none"}}],)")))
                << term.err();
            device = term.device();
        }
        Sim sim(KALVEX_SIM_BIN);
        ASSERT_TRUE(sim.start());
        Server pv;
        pv.set_ini("[pravine]\nport={port}\n" + kalvex_ini(sim));
        ASSERT_TRUE(pv.start({}, false, true, c.rba ? std::vector<std::string>{} : dev.env())) << pv.log();
        Client pos("127.0.0.1", pv.port(), pv.cert());
        ASSERT_TRUE(pos.wait_connected());
        const Pairs request =
            with(sale("10.00", {{"username", "acme:clerk"}, {"password", "pw"}, {"p_flags", "delayresponse"}}), device);
        int approved = 0;
        for (int i = 0; i < c.sales; i++) {
            Reply r = pos.call(std::to_string(i), request, 60);
            if (r.get("p_errorcode") != "SUCCESS") {
                // What the terminal received and sent, with its times: the
                // end of its record.
                std::string terminal = c.rba ? read_file(term.record_path()) : "";
                if (terminal.size() > 6000)
                    terminal = terminal.substr(terminal.find('\n', terminal.size() - 6000) + 1);
                ADD_FAILURE() << "sale " << i << ": " << r.body << "\n" << tail(pv) << "\nthe terminal's record:\n"
                              << terminal;
                break;
            }
            approved++;
        }
        EXPECT_EQ(approved, c.sales);
        EXPECT_EQ(sim.count("sale"), approved);
        pos.close();
        EXPECT_EQ(pv.stop(), 0) << tail(pv);
    }
}

// -------------------------------------------- an unknown outcome, late answers

namespace {

std::string xml_request(const std::string &id, const Pairs &pairs)
{
    std::string x = "<KalvexTrans><Trans identifier=\"" + id + "\">";
    for (const auto &[k, v] : pairs)
        x += "<" + k + ">" + v + "</" + k + ">";
    return x + "</Trans></KalvexTrans>";
}

} // namespace

// Both framings drop what surrounds a value before the amount is read:
// the blanks around a key=value line's value, the whitespace around an XML
// element's text. What is left is held to the amount's strict form, so a
// blank the framing keeps (inside key=value quotes, or inside the text) or
// a tab beside a key=value value is no amount, in either framing alike.
TEST(Money, BlanksAroundAnAmountAreOneRuleInBothFramings)
{
    Rig rig(swipe_script(kVisa));
    ASSERT_TRUE(rig.start()) << rig.pv.log();
    struct Case {
        bool xml;
        std::string amount; // as it stands on the wire
        std::string sold;   // the amount the payment server gets, "" when refused
    } cases[] = {
        {false, " 10.00", "10.00"},      {false, "10.00  ", "10.00"},   {false, "\" 10.00\"", ""},
        {false, "\t10.00", ""},           {false, "1 0.00", ""},         {false, "\"12.50\"", "12.50"},
        {true, " 10.00", "10.00"},       {true, "\n\t10.00 \r\n", "10.00"}, {true, "1 0.00", ""},
    };
    Client pos("127.0.0.1", rig.pv.port(), rig.pv.cert());
    ASSERT_TRUE(pos.wait_connected());
    int n = 0, sold = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.xml ? "xml " : "stx ") + c.amount);
        const std::string id = "B" + std::to_string(++n);
        Pairs request = rig.creds(with({{"p_action", "txnrequest"}, {"action", "sale"}}, kDevice));
        std::string errorcode, verbiage;
        if (c.xml) {
            request.emplace_back("amount", c.amount);
            const std::string xml =
                http_body(curl_post("https://127.0.0.1:" + std::to_string(rig.pv.port()) + "/",
                                    xml_request(id, request), rig.pv.cert()));
            EXPECT_EQ(xpath(xml, "/KalvexResp/Resp/@identifier"), id) << xml;
            errorcode = xpath(xml, "/KalvexResp/Resp/p_errorcode");
            verbiage = xpath(xml, "/KalvexResp/Resp/verbiage");
        } else {
            std::string body;
            for (const auto &[k, v] : request)
                body += k + "=" + v + "\r\n";
            pos.send_bytes("\x02" + id + "\x1c" + body + "amount=" + c.amount + "\r\n\x03");
            std::optional<Reply> r = pos.next(60);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->id, id);
            errorcode = r->get("p_errorcode");
            verbiage = r->get("verbiage");
        }
        if (c.sold.empty()) {
            EXPECT_EQ(errorcode, "INVALID_PARAM");
            EXPECT_EQ(verbiage, "Invalid parameter: amount is not a monetary format");
            EXPECT_EQ(rig.sim.count("sale"), sold);
        } else {
            EXPECT_EQ(errorcode, "SUCCESS") << verbiage;
            ASSERT_EQ(rig.sim.count("sale"), ++sold);
            EXPECT_EQ(rig.last("sale").key("amount"), c.sold);
        }
    }
    pos.close();
    EXPECT_EQ(rig.pv.stop(), 0);
}

// A payment whose answer is lost never reads as a decline (nor as an
// approval) to a point of sale that reads only code: it is TIMEOUT, with
// p_kalvex_outcome "unknown", in the XML framing as in STX, whichever way
// the answer was lost.
TEST(Money, AnUnknownOutcomeIsTimeoutInTheXmlFramingToo)
{
    struct Case {
        const char *name;
        std::string rules;
        std::vector<std::string> env;
        std::string errorcode;
    } cases[] = {
        {"the link dropped", R"({"match": {"action": "sale"}, "outcome": "drop"})", {}, "FAILURE"},
        {"the guard timer ran out", R"({"match": {"action": "sale"}, "outcome": "never"})",
         {"PRAVINE_TEST_KALVEX_GUARD=sale=200"}, "KALVEX_ERROR"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(swipe_script(kVisa));
        ASSERT_TRUE(rig.start(R"({"rules": [)" + c.rules + "]}", c.env)) << rig.pv.log();
        const std::string xml =
            http_body(curl_post("https://127.0.0.1:" + std::to_string(rig.pv.port()) + "/",
                                xml_request("X1", rig.creds(with(sale("4.44", {{"p_id", "XU1"}}), kDevice), "acme:clerk",
                                                            false)),
                                rig.pv.cert()));
        EXPECT_EQ(xpath(xml, "/KalvexResp/Resp/@identifier"), "X1") << xml;
        EXPECT_EQ(xpath(xml, "/KalvexResp/Resp/code"), "TIMEOUT") << xml;
        EXPECT_EQ(xpath(xml, "/KalvexResp/Resp/p_kalvex_outcome"), "unknown") << xml;
        EXPECT_EQ(xpath(xml, "/KalvexResp/Resp/p_errorcode"), c.errorcode) << xml;
        EXPECT_EQ(rig.sim.count("sale"), 1);
        EXPECT_EQ(rig.pv.stop(), 0);
    }
}

// An approval that comes after the guard timer gave up (the point of sale
// has its TIMEOUT) is taken back at once: a reversal for a credit card (a
// void when the reversal is refused), a void for a debit card, reason
// TIMEOUT, with the chip card's data as a cancel sends them, and a failure
// line in the log with its ttid, the point of sale's ids and the amount. A
// late decline takes nothing back.
TEST(Money, AnApprovalAfterTheGuardIsTakenBack)
{
    const std::string kApproved = "Kalvex approved the payment after its guard time";
    struct Case {
        const char *name;
        std::string script, more_rules;
        bool declined;
        std::string undo_ops, undone_line;
        bool chip;
        std::string sale_keys = "";       // added to the sale rule
        std::string answered = "";        // the log's line of the late answer, else kApproved
    } cases[] = {
        {"reversed", swipe_script(kVisa), "", false, "reversal", "taken back: reversal accepted", false},
        {"the reversal refused, voided", swipe_script(kVisa),
         R"(, {"match": {"action": "reversal"}, "outcome": "decline", "verbiage": "Too late"})", false,
         "reversal void", "taken back: void accepted", false},
        {"a debit card, voided", swipe_script(kVisaDebit, "", kEncrypted), "", false, "void", "taken back: void accepted", false},
        {"a chip card, reversed with its chip data", chip_script("", kEncrypted), "", false, "reversal",
         "taken back: reversal accepted", true},
        {"declined late", swipe_script(kVisa), "", true, "", "not approved (code DENY), nothing to take back", false},
        // An undo whose answer is lost is asked again, by a void.
        {"the reversal's answer dropped, the void answered already reversed", swipe_script(kVisa),
         R"(, {"match": {"action": "reversal"}, "outcome": "drop"})", false, "reversal void",
         "taken back: void answered: Transaction 1000001 is already reversed", false},
        {"the reversal refused, the void's answer dropped, asked again: already voided", swipe_script(kVisa),
         R"(, {"match": {"action": "reversal"}, "outcome": "decline", "verbiage": "Too late"},
            {"match": {"action": "void"}, "times": 1, "outcome": "drop"})",
         false, "reversal void void", "taken back: void answered: Transaction 1000001 is already voided", false},
        {"the reversal refused, both voids' answers dropped: unknown", swipe_script(kVisa),
         R"(, {"match": {"action": "reversal"}, "outcome": "decline", "verbiage": "Too late"},
            {"match": {"action": "void"}, "outcome": "drop"})",
         false, "reversal void void", "outcome unknown, the approval may stand; check with Kalvex", false},
        // An answer that does not say what became of the undo is read as
        // lost.
        {"the reversal refused, the void answered with raw text, asked again: already voided", swipe_script(kVisa),
         R"(, {"match": {"action": "reversal"}, "outcome": "decline", "verbiage": "Too late"},
            {"match": {"action": "void"}, "times": 1, "outcome": "raw", "raw": "Transaction 1000001 is already settled"})",
         false, "reversal void void", "taken back: void answered: Transaction 1000001 is already voided", false},
        // A late answer that does not say what became of the payment may
        // be an approval.
        {"answered late without a code", swipe_script(kVisa), "", false, "reversal",
         "Unread payment answer ttid 1000001 taken back: reversal accepted", false, R"(, "remove": ["code"])",
         "Kalvex answered the payment after its guard time without saying what became of it (no code), ttid 1000001"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.script);
        // The guard of the sale is a fifth of a second; the payment server
        // answers once the guard has given up on it.
        const std::string sale_rule = std::string(R"({"match": {"action": "sale"}, "hold": true)") +
                                      (c.declined ? R"(, "outcome": "decline")" : "") + c.sale_keys + "}";
        ASSERT_TRUE(rig.start(R"({"rules": [)" + sale_rule + c.more_rules + "]}",
                              {"PRAVINE_TEST_KALVEX_GUARD=sale=200"}))
            << rig.pv.log();
        Client *pos = rig.send(with(sale("21.50", {{"p_id", "LA7"}}), kDevice));
        ASSERT_NE(pos, nullptr);
        std::optional<Reply> r = pos->next(60);
        ASSERT_TRUE(r) << tail(rig.pv);
        EXPECT_EQ(r->get("code"), "TIMEOUT") << r->body;
        EXPECT_EQ(r->get("p_kalvex_outcome"), "unknown") << r->body;
        EXPECT_EQ(r->get("p_errorcode"), "KALVEX_ERROR") << r->body;
        EXPECT_EQ(r->get("ttid"), "<absent>") << r->body;
        ASSERT_TRUE(rig.pv.wait_log("Kalvex transaction timeout")) << tail(rig.pv);
        EXPECT_EQ(rig.sim.release({{"op", "sale"}}), 1);
        ASSERT_TRUE(rig.pv.wait_log(c.undone_line, 1, 60000)) << tail(rig.pv);
        if (contains(c.undone_line, "unknown")) {
            const std::string unknown = log_lines(rig.pv, c.undone_line);
            EXPECT_TRUE(contains(unknown, "FAIL")) << unknown;
            EXPECT_TRUE(contains(unknown, "ttid 1000001")) << unknown;
        }
        std::string undo;
        for (const Sim::Record &rec : rig.sim.records())
            if (rec.op == "reversal" || rec.op == "void") {
                undo += (undo.empty() ? "" : " ") + rec.op;
                EXPECT_EQ(rec.key("ttid"), "1000001");
                EXPECT_EQ(rec.key("reversal_reason"), "TIMEOUT");
                EXPECT_EQ(rec.key("username"), "acme:clerk");
                EXPECT_EQ(rec.key("password"), "pw");
                EXPECT_EQ(rec.key("timeout"), "30");
                EXPECT_EQ(rec.key("serialnum"), c.chip ? "SN-M2" : "SN-M1");
                // The record's extra keys, as the payment carried them.
                EXPECT_NE(rec.key("p_groupid"), "<absent>");
                EXPECT_EQ(rec.key("p_groupid"), rig.last("sale").key("p_groupid"));
                expect_chip_data(rec, c.chip);
            }
        EXPECT_EQ(undo, c.undo_ops);
        ASSERT_TRUE(rig.dev.wait_ends("close", 1));
        // Every approval here was taken back, declined, or voided unanswered.
        EXPECT_EQ(charges_standing(rig), 0) << tail(rig.pv);
        EXPECT_EQ(rig.pv.stop(), 0);
        const std::string late = log_lines(rig.pv, "after its guard time");
        if (!c.declined) {
            const std::string approval = log_lines(rig.pv, c.answered.empty() ? kApproved : c.answered);
            EXPECT_TRUE(contains(approval, "FAIL")) << rig.pv.log();
            EXPECT_TRUE(contains(approval, "ttid 1000001")) << approval;
            EXPECT_TRUE(contains(approval, "time-out " + c.undo_ops.substr(0, c.undo_ops.find(' ')))) << approval;
            EXPECT_TRUE(contains(approval, "p_id=LA7")) << approval;
            EXPECT_TRUE(contains(approval, "id=P")) << approval;
            EXPECT_TRUE(contains(approval, "amount=21.50")) << approval;
            EXPECT_FALSE(contains(rig.pv.log(), "the approval stands")) << rig.pv.log();
        } else {
            EXPECT_TRUE(contains(late, "p_id=LA7")) << late;
        }
        EXPECT_FALSE(contains(rig.pv.log(), kVisa));
        EXPECT_FALSE(contains(rig.pv.log(), kVisaDebit));
    }
}

// ---------------------------------------------------- tip, cashback, amounts

// The tip and cashback a request names, and every other amount it carries
// to the payment server, are read as the amount is: a value that is no
// amount, a sign, or a total beyond the 12 digits of an EMV amount is
// refused naming the key before the card or the payment server hears of
// the sale. Amounts are read as given: " 10.00", "10." and ".50" are no
// amounts.
TEST(Money, TipCashbackAndTheOtherAmountsAreCheckedAsTheAmountIs)
{
    Rig rig(swipe_script(kVisa));
    ASSERT_TRUE(rig.start()) << rig.pv.log();
    struct Case {
        Pairs request;
        std::string verbiage;
    } cases[] = {
        {sale("10.00", {{"tip", "-5.00"}}), "Invalid parameter: tip is not a monetary format"},
        {sale("10.00", {{"cashback", "abc"}}), "Invalid parameter: cashback is not a monetary format"},
        {sale("10.00", {{"tip", "1.005"}}), "Invalid parameter: tip could not be determined"},
        {sale("9999999999.99", {{"tip", "1.00"}, {"cashback", "2.00"}}),
         "Invalid parameter: total amount cannot be more than 9999999999.99"},
        {sale("9999999999.00", {{"cashback", "1.00"}}),
         "Invalid parameter: total amount cannot be more than 9999999999.99"},
        {sale("1.00", {{"tip", "10000000000.00"}}), "Invalid parameter: tip cannot be more than 9999999999.99"},
        {sale("1.00", {{"cashback", "999999999999999999999.00"}}),
         "Invalid parameter: cashback cannot be more than 9999999999.99"},
        {sale("10.00", {{"p_foodamount", "99999999999999999999"}}),
         "Invalid parameter: p_foodamount cannot be more than 9999999999.99"},
        {sale("10.00", {{"examount", "+1"}}), "Invalid parameter: examount is not a monetary format"},
        {sale("10.00", {{"cashbackamount", "1,00"}}), "Invalid parameter: cashbackamount is not a monetary format"},
        {sale("10.00", {{"tax", "-0.80"}}), "Invalid parameter: tax is not a monetary format"},
        {sale(" 10.00"), "Invalid parameter: amount is not a monetary format"},
        {sale("10."), "Invalid parameter: amount is not a monetary format"},
        {sale(".50"), "Invalid parameter: amount is not a monetary format"},
        {sale("10.00", {{"tip", ".50"}}), "Invalid parameter: tip is not a monetary format"},
        {sale("10.00", {{"cashback", "5."}}), "Invalid parameter: cashback is not a monetary format"},
        {sale("10.00", {{"p_foodamount", " 1.00"}}), "Invalid parameter: p_foodamount is not a monetary format"},
        // A txnstart names no amount, but its tip is checked before the
        // card is asked for.
        {{{"p_action", "txnstart"}, {"p_id", "TS1"}, {"action", "sale"}, {"tip", "-1"}},
         "Invalid parameter: tip is not a monetary format"},
    };
    Client pos("127.0.0.1", rig.pv.port(), rig.pv.cert());
    ASSERT_TRUE(pos.wait_connected());
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.verbiage);
        Reply r = pos.call(std::to_string(++n), rig.creds(with(c.request, kDevice)), 60);
        EXPECT_EQ(r.get("p_errorcode"), "INVALID_PARAM") << r.body;
        EXPECT_EQ(r.get("verbiage"), c.verbiage) << r.body;
        EXPECT_EQ(r.get("code"), "DENY") << r.body;
    }
    EXPECT_EQ(rig.dev.count("payment_start"), 0) << rig.dev.ops();
    EXPECT_EQ(rig.sim.count("cardtype") + rig.sim.count("sale"), 0) << rig.sim_ops();
    // Good ones go through, in their normalised form.
    Reply r = pos.call("ok", rig.creds(with(sale("9999999996.99", {{"tip", "1"}, {"cashback", "2.0"}, {"tax", "0.5"}}),
                                            kDevice)),
                       60);
    EXPECT_EQ(r.get("p_errorcode"), "SUCCESS") << r.body;
    ASSERT_EQ(rig.sim.count("sale"), 1);
    const Sim::Record s = rig.last("sale");
    EXPECT_EQ(s.key("amount"), "9999999996.99");
    EXPECT_EQ(s.key("tip"), "1.00");
    EXPECT_EQ(s.key("cashback"), "2.00");
    EXPECT_EQ(s.key("tax"), "0.50");
    pos.close();
    EXPECT_EQ(rig.pv.stop(), 0);
}

// A txnfinish whose tip or cashback is no amount is refused like the
// amount, and the started transaction still waits for a good one.
TEST(Money, ATxnfinishWithABadTipIsRefused)
{
    Rig rig(chip_script());
    ASSERT_TRUE(rig.start()) << rig.pv.log();
    Reply started = rig.ask(with({{"p_action", "txnstart"}, {"p_id", "Q8"}, {"action", "sale"}}, kDevice),
                            "acme:clerk", false);
    ASSERT_EQ(started.get("verbiage"), "Transaction started") << started.body;
    for (const Pairs &bad : {Pairs{{"amount", "5.00"}, {"tip", "-1.00"}}, Pairs{{"amount", "5.00"}, {"cashback", "x"}},
                             Pairs{{"amount", "9999999999.00"}, {"tip", "1.00"}}}) {
        Reply r = rig.ask(with({{"p_action", "txnfinish"}, {"p_id", "Q8"}}, bad), "acme:clerk", false);
        EXPECT_EQ(r.get("p_errorcode"), "INVALID_PARAM") << r.body;
    }
    EXPECT_EQ(rig.sim.count("sale"), 0);
    Reply r = rig.ask({{"p_action", "txnfinish"}, {"p_id", "Q8"}, {"amount", "5.00"}, {"tip", "0.75"}}, "acme:clerk",
                      false);
    EXPECT_EQ(r.get("p_errorcode"), "SUCCESS") << r.body;
    EXPECT_EQ(rig.last("sale").key("tip"), "0.75");
    EXPECT_EQ(rig.pv.stop(), 0);
}

// ------------------------------------------------------------- the log

// The log lines an operator matches against the point of sale's sales (the
// payment sent, and what is in flight at a second signal) carry its ids as
// they are, a 15-digit p_id and the internal id of a sale without one
// included; a card number typed into another key is still masked.
TEST(Money, IdsInTheLogAreNeverMasked)
{
    const std::string p_id = "378282246310005"; // 15 digits that even pass the Luhn check
    Rig rig(swipe_script(kVisa));
    ASSERT_TRUE(rig.start(R"({"rules": [{"match": {"action": "sale"}, "hold": true}]})")) << rig.pv.log();
    // Two lanes (each its own device, neither holding the dialog); the
    // second without a p_id. The payment server holds both sales.
    Client *pos = rig.send(
        with(sale("8.25", {{"p_id", p_id}, {"ordernum", kVisa}, {"p_flags", "deviceonly"}}), kDevice));
    ASSERT_NE(pos, nullptr);
    ASSERT_TRUE(rig.sim.wait_count("sale", 1)) << tail(rig.pv);
    Client other("127.0.0.1", rig.pv.port(), rig.pv.cert());
    ASSERT_TRUE(other.wait_connected());
    other.send("Q", rig.creds(sale("1.25", {{"p_device", "SER:/dev/scripted1"}, {"p_devicetype", "scripted_test"},
                                            {"p_flags", "deviceonly"}}),
                              "acme:clerk", false));
    ASSERT_TRUE(rig.sim.wait_count("sale", 2)) << tail(rig.pv);
    ASSERT_TRUE(rig.pv.wait_log("Payment to Kalvex: p_id=" + p_id)) << tail(rig.pv);
    ::kill(rig.pv.proc().pid(), SIGTERM);
    ASSERT_TRUE(rig.pv.wait_log("Stopping: new work is refused")) << tail(rig.pv);
    ::kill(rig.pv.proc().pid(), SIGTERM);
    EXPECT_EQ(rig.pv.wait_exit(30000), 128 + SIGTERM);
    const std::string sent = log_lines(rig.pv, "Payment to Kalvex");
    EXPECT_TRUE(contains(sent, "p_id=" + p_id + " ")) << sent;
    const std::string lines = log_lines(rig.pv, "transaction in flight");
    EXPECT_TRUE(contains(lines, "p_id=" + p_id + " ")) << lines;
    EXPECT_TRUE(contains(lines, "p_id=p_int_id:")) << lines;
    EXPECT_EQ(lines.find("p_int_id:X"), std::string::npos) << lines;
    for (const std::string &line : {sent, lines})
        EXPECT_EQ(line.find("XXXX"), std::string::npos) << line;
    EXPECT_TRUE(contains(log_lines(rig.pv, "p_id=" + p_id), "ordernum=XXXXXXXXXXXX1111")) << rig.pv.log();
    EXPECT_FALSE(contains(rig.pv.log(), kVisa)) << rig.pv.log();
}

// ------------------------------------------------------------ framing

// An STX request whose identifier is empty is answered with what is wrong
// with it, not "Missing FS": the FS is there.
TEST(Money, AnEmptyIdentifierIsNamedAsSuch)
{
    Rig rig("{}");
    ASSERT_TRUE(rig.start()) << rig.pv.log();
    Client pos("127.0.0.1", rig.pv.port(), rig.pv.cert());
    ASSERT_TRUE(pos.wait_connected());
    pos.send_bytes("\x02\x1c" "p_action=ping\r\n\x03");
    std::optional<Reply> r = pos.next(30);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, "");
    EXPECT_EQ(r->get("p_errorcode"), "INVALID_USE") << r->body;
    EXPECT_EQ(r->get("verbiage"), "Missing identifier") << r->body;
    // Without the FS it is the FS that is missing; the connection goes on.
    pos.send_bytes("\x02" "42" "\x03");
    r = pos.next(30);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get("verbiage"), "Missing FS") << r->body;
    Reply pong = pos.call("7", {{"p_action", "ping"}});
    EXPECT_EQ(pong.get("verbiage"), "PONG") << pong.body;
    pos.close();
    EXPECT_EQ(rig.pv.stop(), 0);
}

// ------------------------------------------------ lanes that go away

namespace {

// A point of sale as its own process (Python's TLS client, a peer apart
// from the harness): connects, sends one STX request (hex on the command
// line), says "sent", then on "close" ends the connection in order (FIN) or
// on "reset" aborts it (SO_LINGER 0: RST), and says "gone".
const char *const kLaneScript = R"(import socket, ssl, struct, sys
port, ca, frame = int(sys.argv[1]), sys.argv[2], bytes.fromhex(sys.argv[3])
ctx = ssl.create_default_context(cafile=ca)
ctx.check_hostname = False
t = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port)), server_hostname="localhost")
t.sendall(frame)
print("sent", flush=True)
how = sys.stdin.readline().strip()
if how == "reset":
    t.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
else:
    t.shutdown(socket.SHUT_WR)
t.close()
print("gone", flush=True)
)";

std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

struct Lane {
    Proc proc;
    bool start(const std::string &script, int port, const std::string &ca, const std::string &id, const Pairs &pairs)
    {
        std::string body;
        for (const auto &[k, v] : pairs)
            body += k + "=" + v + "\r\n";
        const std::string frame = "\x02" + id + "\x1c" + body + "\x03";
        return proc.start({"python3", script, std::to_string(port), ca, hex(frame)}, {}) &&
               proc.read_until(30000, [](const std::string &out) { return contains(out, "sent\n"); });
    }
    bool leave(bool reset)
    {
        proc.write(reset ? "reset\n" : "close\n");
        return proc.read_until(30000, [](const std::string &out) { return contains(out, "gone\n"); });
    }
};

} // namespace

// Several points of sale go away at once, each at its own point of a sale,
// some closing their connection, some resetting it: while the card is asked
// for (nothing reaches the payment server), while the payment server holds
// the sale, and once it is approved while the terminal finishes (the answer
// waits for it: delayresponse). Every approval is reversed (DELIVERYFAILURE)
// and every terminal let go. A lane that closes ends its sending first:
// pravine sees that end, then the reset its close sends (it leaves bytes
// unread).
TEST(Money, LanesThatGoAwayMidSaleHaveTheirApprovalsReversed)
{
    // The first card request waits for the card until canceled; every
    // other reads a chip card, which stays in the reader after the sale
    // until the lanes have gone, while the answer waits for the terminal.
    Rig rig(R"({"capabilities": ["EMV", "PIN", 16384], "serialnum": "SN-M8", "ops": {
      "payment_start": {"calls": [{"until_cancel": true}],
        "default": {"dict": {"icc": "5A0841111111111111115F24032812319F34031E0300570C4111111111111111D2812201",
                             "needcontinue": "yes"}}},
      "payment_continue": {"default": {"dict": {"goonline": "yes", "needcomplete": "yes"}}},
      "remove_card": {"default": {"until_file": "removed"}},
      "*": {}}})");
    ASSERT_TRUE(rig.start(R"({"rules": [{"match": {"action": "sale", "amount": 2.02}, "hold": true},
                                        {"match": {"action": "sale", "amount": 3.03}, "hold": true}]})"))
        << rig.pv.log();
    TempDir dir;
    const std::string script = dir.sub("lane.py");
    write_file(script, kLaneScript);
    struct Case {
        const char *amount;
        bool reset;
    } lanes[] = {{"1.01", true}, {"2.02", false}, {"3.03", true}, {"4.04", false}, {"5.05", true}};
    std::vector<std::unique_ptr<Lane>> pos;
    for (size_t i = 0; i < std::size(lanes); i++) {
        SCOPED_TRACE(lanes[i].amount);
        auto lane = std::make_unique<Lane>();
        const Pairs request = rig.creds(sale(lanes[i].amount, {{"p_id", "W" + std::to_string(i + 1)},
                                                               {"p_device", "SER:/dev/scripted" + std::to_string(i + 1)},
                                                               {"p_devicetype", "scripted_test"},
                                                               {"p_flags", "deviceonly"}}));
        ASSERT_TRUE(lane->start(script, rig.pv.port(), rig.pv.cert(), "L" + std::to_string(i + 1), request))
            << lane->proc.err();
        // The first lane takes the card request that waits.
        if (i == 0) {
            ASSERT_TRUE(rig.wait_calls("payment_start", 1)) << tail(rig.pv);
        }
        pos.push_back(std::move(lane));
    }
    // Four sales at the payment server (two held there), and two it
    // answered waiting for their cards' removal.
    ASSERT_TRUE(rig.sim.wait_count("sale", 4)) << tail(rig.pv);
    ASSERT_TRUE(rig.wait_calls("remove_card", 2)) << tail(rig.pv);
    for (size_t i = 0; i < pos.size(); i++)
        ASSERT_TRUE(pos[i]->leave(lanes[i].reset)) << pos[i]->proc.err();
    // Once pravine has seen every lane go (or end its sending), the payment
    // server answers the sales it held and the cards are taken out.
    ASSERT_TRUE(rig.pv.wait_log("Client disconnect", 3, 60000)) << tail(rig.pv);
    ASSERT_TRUE(rig.pv.wait_log("The peer ended its sending", 2, 60000)) << tail(rig.pv);
    EXPECT_EQ(rig.sim.release({{"op", "sale"}}), 2);
    rig.dev.release("removed");
    ASSERT_TRUE(rig.sim.wait_count("reversal", 4, 60000)) << tail(rig.pv);
    ASSERT_TRUE(rig.dev.wait_ends("close", 5, 60000)) << rig.dev.ops();
    std::vector<std::string> reversed;
    for (const Sim::Record &rec : rig.sim_records("reversal")) {
        EXPECT_EQ(rec.key("reversal_reason"), "DELIVERYFAILURE");
        reversed.push_back(rec.key("ttid"));
    }
    std::sort(reversed.begin(), reversed.end());
    EXPECT_EQ(reversed, (std::vector<std::string>{"1000001", "1000002", "1000003", "1000004"}));
    EXPECT_EQ(rig.sim.count("sale"), 4);
    EXPECT_EQ(rig.sim.count("void"), 0);
    for (const Sim::Record &rec : rig.sim_records("sale"))
        EXPECT_NE(rec.key("amount"), "1.01");
    EXPECT_EQ(rig.pv.stop(), 0);
    // The server saw both ways of going away.
    auto count = [](const std::string &lines) { return std::count(lines.begin(), lines.end(), '\n'); };
    EXPECT_EQ(count(log_lines(rig.pv, "The peer ended its sending")), 2) << rig.pv.log();
    EXPECT_EQ(count(log_lines(rig.pv, "Client disconnect (unclean): read: Connection reset")), 3) << rig.pv.log();
    EXPECT_EQ(count(log_lines(rig.pv, "Client disconnect")), 5) << rig.pv.log();
}
