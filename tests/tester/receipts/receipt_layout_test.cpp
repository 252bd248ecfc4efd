// Both receipt layouts and the choice between them, from the layouts' edge
// cases. The process runs five hours west of UTC (TZ=XYZ5).
#include <gtest/gtest.h>

#include <QDateTime>

#include "../qstring_print.h"
#include "pravinetester/receipt.h"
#include "pravinetester/receipt_text.h"

namespace {

using Map = QMap<QString, QString>;

// Passed to the builders as the current time, so that the printed time can be compared as fixed
// text. It is local time, because the receipts print local time.
const QDateTime kNow(QDate(2025, 1, 15), QTime(14, 30, 0), Qt::LocalTime);
const QString kNowText = QStringLiteral("01/15/25 14:30:00");

QString sp(int n)
{
    // Expected lines spell their padding as counts, which makes the column sums checkable: "Time:"
    // + sp(3) + 17 characters of date and time is 25.
    return QString(n, QLatin1Char(' '));
}

QStringList standard(const Map &req, const Map &rsp, bool customer_copy = false)
{
    // The split keeps empty parts, so an empty line of the receipt is an empty element and counts
    // in every index used below.
    return buildStandardReceipt(req, rsp, customer_copy, kNow).split(QLatin1Char('\n'));
}

QStringList spdh(const Map &req, const Map &rsp, bool customer_copy = false)
{
    return buildSpdhReceipt(req, rsp, customer_copy, kNow).split(QLatin1Char('\n'));
}

// The lines after the first line that starts with prefix, up to the next
// empty line.
QStringList block_after(const QStringList &lines, const QString &prefix)
{
    QStringList out;
    qsizetype i = 0;
    // Stops at the first match, or at the end when there is none. An empty prefix matches the very
    // first line, which the amounts test makes use of.
    while (i < lines.size() && !lines.at(i).startsWith(prefix))
        i++;
    // The first i++ steps over the heading itself. Without a match it moves i past the end, the
    // loop does not run, and the result is an empty list.
    for (i++; i < lines.size() && !lines.at(i).isEmpty(); i++)
        out << lines.at(i);
    return out;
}

// The lines from the first one equal to first, count of them.
QStringList run_from(const QStringList &lines, const QString &first, qsizetype count)
{
    const qsizetype at = lines.indexOf(first);
    // A missing line gives an empty list and a receipt that ends early gives a shorter one, so the
    // comparison with the expected lines fails without an index out of range.
    return at < 0 ? QStringList() : lines.mid(at, count);
}

QString spdh_line(const QStringList &lines, const QString &prefix)
{
    for (const QString &l : lines)
        if (l.startsWith(prefix))
            return l.mid(prefix.size());
    // A line that is there but has nothing after its prefix returns an empty string; this marker
    // keeps a missing line apart from it.
    return QStringLiteral("<absent>");
}

// Centred lines in 25 columns get half the free width, rounded down, on both sides. MERCHANT COPY
// has 13 characters: (25 - 13) / 2 = 6 blanks each side, 25 in all. APPROVED has 8: 17 / 2 gives 8
// each side, so that line is only 24 long.
const QString kMerchantLabel25 = sp(6) + "MERCHANT COPY" + sp(6);
const QString kCustomerLabel25 = sp(6) + "CUSTOMER COPY" + sp(6);
const QString kApproved25 = sp(8) + "APPROVED" + sp(8);
const QString kDeclined25 = sp(8) + "DECLINED" + sp(8);

} // namespace

// ---------------------------------------------------------------- dispatch

TEST(BuildReceipt, ProcessorPicksTheLayout)
{
    struct row {
        const char *name;
        // Separates a response without merch_proc from one where it is empty; both must give the
        // 25-column layout.
        bool has_proc;
        QString proc;
        bool wide;
    };
    const row rows[] = {
        {"spdh", true, "spdh", true},   {"SPDH", true, "SPDH", true},     {"Spdh", true, "Spdh", true},
        {"absent", false, "", false},   {"empty", true, "", false},       {"other", true, "tsys", false},
        {"blank after", true, "spdh ", false},
    };
    for (const row &r : rows) {
        Map rsp;
        if (r.has_proc)
            rsp.insert("merch_proc", r.proc);
        const QString receipt = buildReceipt({}, rsp, kNow);
        // Each layout is known by a line that the other does not print for an empty request, and
        // both are checked. The name is matched without regard to case but as a whole, so "spdh "
        // with a blank after it does not pick the wide layout.
        EXPECT_EQ(receipt.contains("\nTYPE:   UNKNOWN\n"), r.wide) << r.name;
        EXPECT_EQ(receipt.contains("UNKNOWN PHONE #"), !r.wide) << r.name;
    }
}

// The same response is run through both layouts. Its need for a signature shapes the first copy
// and its balance the second; the credit card class is there because the 25-column layout shows a
// balance for a sale only with some classes.
TEST(BuildReceipt, SignedCopyFirstThenBalanceCopy)
{
    const Map req{{"action", "sale"}, {"amount", "5.00"}};
    for (const char *proc : {"spdh", "tsys"}) {
        const Map rsp{{"merch_proc", proc}, {"code", "AUTH"}, {"p_need_signature", "yes"},
                      {"balance", "9.00"}, {"p_cardclass", "credit"}};
        const QString receipt = buildReceipt(req, rsp, kNow);
        const QStringList copies = receipt.split("\n\n------\n\n");
        // Must stop the test when it fails, since the lines below index both copies.
        ASSERT_EQ(copies.size(), 2) << proc;
        EXPECT_TRUE(copies.at(0).contains("SIGNATURE")) << proc;
        EXPECT_FALSE(copies.at(1).contains("SIGNATURE")) << proc;
        EXPECT_FALSE(copies.at(0).contains("BALANCE")) << proc;
        EXPECT_TRUE(copies.at(1).contains("BALANCE")) << proc;
        EXPECT_TRUE(copies.at(0).contains("MERCHANT COPY")) << proc;
        EXPECT_FALSE(copies.at(0).contains("CUSTOMER COPY")) << proc;
        EXPECT_TRUE(copies.at(1).contains("CUSTOMER COPY")) << proc;
        EXPECT_FALSE(copies.at(1).contains("MERCHANT COPY")) << proc;
        // The joined receipt has to hold the merchant copy exactly as the single builder returns
        // it, with no line added or lost at the separator. Wrapping the literal in a QString makes
        // the comparison one of text and not of pointers.
        EXPECT_EQ(copies.at(0), proc == QString("spdh") ? buildSpdhReceipt(req, rsp, false, kNow)
                                                         : buildStandardReceipt(req, rsp, false, kNow));
    }
}

TEST(BuildReceipt, ClockReadWhenNoTimeGiven)
{
    const QDateTime before = QDateTime::currentDateTime();
    const QString receipt = buildReceipt({}, {});
    const QDateTime after = QDateTime::currentDateTime();
    // The Time line comes directly after the MID line. Its first 8 characters are "Time:" and
    // three blanks, and the rest is the printed date and time.
    const QString time = block_after(receipt.split('\n'), "MID: ").value(0).mid(8);
    // Read back as printed (two-digit year in this century), it lies between
    // the clock before and after the call, to the second.
    const QDateTime printed = QDateTime::fromString(time, "MM/dd/yy hh:mm:ss").addYears(100);
    ASSERT_TRUE(printed.isValid()) << time.toStdString();
    // Whole seconds are compared because the printed time has no milliseconds. With milliseconds,
    // a start at 10.7 s would seem later than a receipt printed as 10 s.
    EXPECT_GE(printed.toSecsSinceEpoch(), before.toSecsSinceEpoch());
    EXPECT_LE(printed.toSecsSinceEpoch(), after.toSecsSinceEpoch());
}

// ---------------------------------------------------------------- 25 columns

TEST(StandardReceipt, EmptyRequestAndResponse)
{
    // With nothing given, the header falls back to its UNKNOWN texts, and a missing code counts as
    // declined. The two empty lines after the outcome belong to the layout and stay even when no
    // block stands between them.
    const QStringList expected{sp(2) + "UNKNOWN MERCHANT NAME" + sp(2),
                               sp(5) + "UNKNOWN ADDRESS" + sp(5),
                               sp(5) + "UNKNOWN PHONE #" + sp(5),
                               "",
                               "MID: 0000" + sp(9) + "Lane: 1",
                               "Time:" + sp(3) + kNowText,
                               "",
                               kDeclined25,
                               "",
                               "",
                               sp(1) + "IMPORTANT - RETAIN THIS" + sp(1),
                               sp(2) + "COPY FOR YOUR RECORDS" + sp(2),
                               "",
                               kMerchantLabel25};
    EXPECT_EQ(standard({}, {}), expected);
    QStringList customer = expected;
    customer.last() = kCustomerLabel25;
    EXPECT_EQ(standard({}, {}, true), customer);
}

// Authorisation and batch share a line when both fit in 25 columns with at least one blank
// between. "Auth: ABCDEFGHIJ" (16) and "Batch: 7" (8) make 24 and fit. One more character makes 25
// and leaves no room for the blank, so each gets a line of its own.
TEST(StandardReceipt, AuthAndBatch)
{
    struct row {
        const char *name;
        QString code;
        const char *auth; // nullptr: absent
        const char *batch;
        QStringList expected;
    };
    const row rows[] = {
        {"one pair", "AUTH", "123456", "7", {"Auth: 123456" + sp(5) + "Batch: 7"}},
        {"24 together: one pair", "AUTH", "ABCDEFGHIJ", "7", {"Auth: ABCDEFGHIJ Batch: 7"}},
        {"25 together: two pairs", "AUTH", "ABCDEFGHIJK", "7", {"Auth:" + sp(9) + "ABCDEFGHIJK", "Batch:" + sp(18) + "7"}},
        {"12-character authorisation", "AUTH", "ABCDEFGHIJKL", "7",
         {"Auth:" + sp(8) + "ABCDEFGHIJKL", "Batch:" + sp(18) + "7"}},
        {"declined: no authorisation", "DENY", "123456", "7", {"Batch:" + sp(18) + "7"}},
        {"authorisation alone", "auth", "123456", nullptr, {"Auth:" + sp(14) + "123456"}},
        {"batch alone", "AUTH", nullptr, "12", {"Batch:" + sp(17) + "12"}},
        {"both empty", "AUTH", "", "", {}},
    };
    for (const row &r : rows) {
        Map rsp{{"code", r.code}};
        // A null pointer leaves the key out, while "" inserts an empty value. Neither prints a
        // line, as the "both empty" row shows.
        if (r.auth)
            rsp.insert("auth", r.auth);
        if (r.batch)
            rsp.insert("batch", r.batch);
        // A batch is printed for a declined sale as well; the authorisation needs an approved
        // code, in upper or lower case.
        EXPECT_EQ(block_after(standard({}, rsp), "Time:"), r.expected) << r.name;
    }
}

// The application name and the batch as pravine passes them on from the
// payment server (rcpt_emv_appname, batchnum) are printed where the
// receipt's own keys are absent; where both are present, the receipt's own.
TEST(Receipts, ApplicationNameAndBatchUnderEitherName)
{
    struct row {
        const char *name;
        Map rsp;
        QString app; // the application name line ("" none)
        QString batch;
    };
    // Presence decides, not content: an rcpt_emv_name that is present but empty still wins over
    // rcpt_emv_appname, and no name is printed.
    const row rows[] = {
        {"the payment server's names", {{"rcpt_emv_appname", "VISA CREDIT"}, {"batchnum", "7"}}, "VISA CREDIT", "7"},
        {"the receipt's own", {{"rcpt_emv_name", "VISA DEBIT"}, {"batch", "8"}}, "VISA DEBIT", "8"},
        {"both: the receipt's own",
         {{"rcpt_emv_name", "VISA DEBIT"}, {"rcpt_emv_appname", "VISA CREDIT"}, {"batch", "8"}, {"batchnum", "7"}},
         "VISA DEBIT", "8"},
        {"both, the receipt's own empty", {{"rcpt_emv_name", ""}, {"rcpt_emv_appname", "VISA CREDIT"}}, "", ""},
        {"neither", {}, "", ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        Map rsp = r.rsp;
        rsp.insert("code", "AUTH");
        // The AID is added to every row as a landmark, because the name stands in the line
        // directly above it.
        rsp.insert("rcpt_emv_aid", "A0000000031010");
        const QStringList lines = standard({}, rsp);
        const qsizetype aid = lines.indexOf("AID A0000000031010");
        // The line above is read with at(aid - 1), so the index has to be greater than 0 and not
        // merely found.
        ASSERT_GT(aid, 0);
        EXPECT_EQ(lines.at(aid - 1), r.app);
        EXPECT_EQ(block_after(lines, "Time:"), r.batch.isEmpty() ? QStringList() : QStringList{labelValueLine("Batch:", r.batch)});
        // The 40-column layout prints the name alone, after the time and
        // reference lines.
        rsp.insert("merch_proc", "spdh");
        const QStringList wide = spdh({}, rsp);
        const qsizetype wideAid = wide.indexOf("A0000000031010");
        ASSERT_GT(wideAid, 0);
        // In the wide layout a name key that is present takes up a line even when it is empty.
        // Without either key the line above the AID is the reference line, which here is the
        // default one.
        const bool named = r.rsp.contains("rcpt_emv_name") || r.rsp.contains("rcpt_emv_appname");
        EXPECT_EQ(wide.at(wideAid - 1), named ? r.app : "REFERENCE #:      N/A S");
    }
}

// Commas divide the text into parts and colons divide a part into pieces, with empty ones dropped
// at both steps. Exactly two pieces become a label and a value spread over 25 columns; any other
// part is printed unchanged, colons included. So "x::1" is a pair, while "abc:" has a single piece
// and keeps its colon.
TEST(StandardReceipt, CustomLines)
{
    struct row {
        const char *name;
        QString custom;
        QStringList expected;
    };
    const row rows[] = {
        {"pairs and a note", "Store:12,Clerk:Bob,NOTE", {"Store:" + sp(17) + "12", "Clerk:" + sp(16) + "Bob", "NOTE"}},
        {"three pieces unchanged", "a:b:c", {"a:b:c"}},
        {"one piece unchanged", "abc:", {"abc:"}},
        {"only colons: no line", "::", {}},
        {"empty parts dropped", ",,x:1,,", {"x:" + sp(22) + "1"}},
        {"empty pieces dropped", "x::1", {"x:" + sp(22) + "1"}},
        {"long part wrapped", "A note that runs well past one line",
         {"A note that runs well", "past one line"}},
    };
    // With only rcpt_custom in the response, the lines after the time up to the next empty line
    // are the custom lines alone.
    for (const row &r : rows)
        EXPECT_EQ(block_after(standard({}, {{"rcpt_custom", r.custom}}), "Time:"), r.expected) << r.name;
}

TEST(StandardReceipt, ReferenceLines)
{
    // Order number before the request's ptrannum; the response's ttid before
    // the request's; response codes joined by "/" only when both are there.
    const Map req{{"ordernum", "O1"}, {"ptrannum", "P1"}, {"custref", "C1"}, {"ttid", "REQ"}};
    // The order number, customer reference and ttid of the request come out in this order.
    // ptrannum P1 does not show, because ordernum is present.
    const QStringList all{"Order #:" + sp(15) + "O1", "PO #:" + sp(18) + "C1", "TTID:" + sp(17) + "REQ"};
    EXPECT_EQ(block_after(standard(req, {}), "Time:"), all);
    EXPECT_EQ(block_after(standard({{"ptrannum", "P1"}}, {{"ttid", "RSP"}}), "Time:"),
              QStringList({"Order #:" + sp(15) + "P1", "TTID:" + sp(17) + "RSP"}));
    EXPECT_EQ(block_after(standard({}, {{"rcpt_issuer_resp_code", "N7"}}), "Time:"),
              QStringList{"RespCode:" + sp(14) + "N7"});
    EXPECT_EQ(block_after(standard({}, {{"rcpt_resp_code", "05"}}), "Time:"),
              QStringList{"RespCode:" + sp(14) + "05"});
    // An empty issuer code counts as present, so the slash is printed and the result is "/05". The
    // case above, where that key is absent, gives "05" without a slash.
    EXPECT_EQ(block_after(standard({}, {{"rcpt_issuer_resp_code", ""}, {"rcpt_resp_code", "05"}}), "Time:"),
              QStringList{"RespCode:" + sp(13) + "/05"});
    EXPECT_EQ(block_after(standard({}, {{"stan", "000042"}}), "Time:"), QStringList{"STAN:" + sp(14) + "000042"});
}

// The account type line belongs to interac alone. Only the exact spelling "checking" turns into
// CHEQUING here, whereas "Checking" is just put in upper case. Entry mode T overrides the account
// type with FLASH DEFAULT, and a missing type prints UNKNOWN.
TEST(StandardReceipt, CardLines)
{
    struct row {
        const char *name;
        Map rsp;
        QStringList expected; // between the MID line and the Time line
    };
    // Card type and entry mode fill a line of 25: "VISA", 20 blanks, "C". Without an entry mode
    // the line is still padded to the full width, so "interac" is followed by 18 blanks.
    const row rows[] = {
        {"card type and entry mode", {{"cardtype", "VISA"}, {"rcpt_entry_mode", "C"}}, {"VISA" + sp(20) + "C"}},
        {"entry mode alone", {{"rcpt_entry_mode", "S"}}, {sp(24) + "S"}},
        {"interac, Checking stays CHECKING",
         {{"cardtype", "interac"}, {"rcpt_acct_type", "Checking"}},
         {"interac" + sp(18), "Acct Type:" + sp(7) + "CHECKING"}},
        {"interac, checking becomes CHEQUING",
         {{"cardtype", "INTERAC"}, {"rcpt_acct_type", "checking"}},
         {"INTERAC" + sp(18), "Acct Type:" + sp(7) + "CHEQUING"}},
        {"interac tap: FLASH DEFAULT",
         {{"cardtype", "Interac"}, {"rcpt_entry_mode", "T"}, {"rcpt_acct_type", "checking"}},
         {"Interac" + sp(17) + "T", "Acct Type:" + sp(2) + "FLASH DEFAULT"}},
        {"interac without account type", {{"cardtype", "interac"}}, {"interac" + sp(18), "Acct Type:" + sp(8) + "UNKNOWN"}},
        {"card number", {{"account", "XXXXXXXXXXXX0010"}}, {"Card:" + sp(4) + "XXXXXXXXXXXX0010"}},
    };
    for (const row &r : rows) {
        const QStringList lines = standard({}, r.rsp);
        const qsizetype mid = lines.indexOf("MID: 0000" + sp(9) + "Lane: 1");
        const qsizetype time = lines.indexOf("Time:" + sp(3) + kNowText);
        ASSERT_GE(mid, 0) << r.name;
        ASSERT_GT(time, mid) << r.name;
        // Takes only what lies strictly between the two landmarks. When both are next to each
        // other, the count is 0 and the list is empty.
        EXPECT_EQ(lines.mid(mid + 1, time - mid - 1), r.expected) << r.name;
    }
}

TEST(StandardReceipt, Amounts)
{
    struct row {
        const char *name;
        Map req, rsp;
        QStringList expected; // the amounts block
    };
    // The request's examount and cashbackamount take precedence over the response's p_tip and
    // p_cashback. Text that is not an amount, such as "ten" or "-1", counts as 0.00, but its line
    // is still printed.
    const row rows[] = {
        {"authorised, tip and cashback", {}, {{"authamount", "10.00"}, {"p_tip", "2.00"}, {"p_cashback", "5.00"}},
         {"TIP:" + sp(16) + "$2.00", "CASHBACK:" + sp(11) + "$5.00", "AMOUNT:" + sp(12) + "$17.00"}},
        {"request amount", {{"amount", "8"}}, {}, {"AMOUNT:" + sp(13) + "$8.00"}},
        {"request amount with tip and cashback", {{"amount", "8"}}, {{"p_tip", "1.5"}, {"p_cashback", ".25"}},
         {"TIP:" + sp(16) + "$1.50", "CASHBACK:" + sp(11) + "$0.25", "AMOUNT:" + sp(13) + "$9.75"}},
        {"examount over p_tip", {{"examount", "1.5"}}, {{"p_tip", "3"}},
         {"TIP:" + sp(16) + "$1.50"}},
        {"cashbackamount over p_cashback", {{"cashbackamount", "20"}}, {{"p_cashback", "5"}},
         {"CASHBACK:" + sp(10) + "$20.00"}},
        {"tax", {{"tax", "0.7"}, {"amount", "10"}}, {}, {"TAX:" + sp(16) + "$0.70", "AMOUNT:" + sp(12) + "$10.00"}},
        {"authorised beats requested", {{"amount", "12.00"}}, {{"authamount", "10.00"}},
         {"AMOUNT:" + sp(12) + "$10.00"}},
        {"not amounts add nothing", {{"amount", "ten"}}, {{"p_tip", "-1"}}, {"TIP:" + sp(16) + "$0.00", "AMOUNT:" + sp(13) + "$0.00"}},
    };
    for (const row &r : rows) {
        // The amounts follow the empty line after the reference lines.
        const QStringList lines = standard(r.req, r.rsp);
        // The slice begins at the line after the time, which is empty in these rows. The empty
        // prefix matches that line at once, so the block returned is the amounts up to the next
        // empty line.
        EXPECT_EQ(block_after(lines.mid(lines.indexOf("Time:" + sp(3) + kNowText) + 1), ""), r.expected) << r.name;
    }
}

TEST(StandardReceipt, AmountFromAuthorisationAloneIsFollowedByAnEmptyLine)
{
    const QStringList lines = standard({}, {{"code", "AUTH"}, {"authamount", "10.00"}});
    // An approved response that carries authamount without a requested amount is printed as a
    // partial approval, and the word PARTIALLY stands in the line above APPROVED.
    EXPECT_EQ(run_from(lines, "AMOUNT:" + sp(12) + "$10.00", 4),
              QStringList({"AMOUNT:" + sp(12) + "$10.00", "", sp(2) + "TRANSACTION PARTIALLY" + sp(2), kApproved25}));
}

// A balance needs three things: the customer copy, a balance in the response, and either a balance
// inquiry as the action or the credit or gift card class. Case is ignored in the action and the
// class.
TEST(StandardReceipt, BalanceOnlyOnTheCustomerCopy)
{
    struct row {
        const char *name;
        QString action, cardclass;
        bool customer_copy, shown;
    };
    const row rows[] = {
        {"balance inquiry", "balanceinq", "", true, true},
        {"EBT cash balance", "EBTCBBALANCE", "", true, true},
        {"EBT food balance", "ebtfsbalance", "", true, true},
        {"credit sale", "sale", "CREDIT", true, true},
        {"gift sale", "sale", "gift", true, true},
        {"debit sale", "sale", "debit", true, false},
        {"merchant copy", "balanceinq", "gift", false, false},
    };
    for (const row &r : rows) {
        const QStringList lines = standard({{"action", r.action}}, {{"balance", "4.5"}, {"p_cardclass", r.cardclass}},
                                           r.customer_copy);
        EXPECT_EQ(lines.contains("BALANCE:" + sp(12) + "$4.50"), r.shown) << r.name;
    }
    // An inquiry whose response has no balance prints no line, and not a zero.
    EXPECT_FALSE(standard({{"action", "balanceinq"}}, {}, true).join('\n').contains("BALANCE:"));
}

// Notices about the card come before the outcome, with an empty line between. CALL ISSUER is the
// exception and follows DECLINED, as a call is not an approval.
TEST(StandardReceipt, CardAndOutcomeLines)
{
    struct row {
        const char *name;
        Map rsp;
        QStringList expected; // from the line after the Time line's empty line to the next empty line and on
    };
    const QString verified = sp(5) + "VERIFIED BY PIN" + sp(5);
    // A bad PIN suppresses the VERIFIED BY PIN text but keeps its empty line, so that row begins
    // with "". In this layout the PIN line is printed for a declined sale too; the 40-column
    // layout asks for an approval.
    const row rows[] = {
        {"approved", {{"code", "AUTH"}}, {kApproved25, ""}},
        {"declined", {{"code", "DENY"}}, {kDeclined25, ""}},
        {"call by code", {{"code", "CALL"}}, {kDeclined25, sp(7) + "CALL ISSUER" + sp(7), ""}},
        {"call by hard code", {{"code", "DENY"}, {"phard_code", "call"}}, {kDeclined25, sp(7) + "CALL ISSUER" + sp(7), ""}},
        {"partially", {{"code", "auth"}, {"authamount", "1"}}, {"AMOUNT:" + sp(13) + "$1.00", "", sp(2) + "TRANSACTION PARTIALLY" + sp(2), kApproved25, ""}},
        {"PIN verified", {{"code", "AUTH"}, {"rcpt_emv_cvm", "PINSIG"}}, {verified, "", kApproved25, ""}},
        {"PIN verified, declined", {{"code", "DENY"}, {"rcpt_emv_cvm", "pin"}}, {verified, "", kDeclined25, ""}},
        {"bad PIN: no line, still the gap", {{"code", "AUTH"}, {"rcpt_emv_cvm", "pin"}, {"phard_code", "BAD_PIN"}}, {"", kApproved25, ""}},
        {"PIN bypassed", {{"code", "AUTH"}, {"rcpt_emv_pinbypass", "TRUE"}}, {sp(6) + "PIN BYPASSED" + sp(6), "", kApproved25, ""}},
        {"chip card swiped", {{"code", "AUTH"}, {"rcpt_entry_mode", "f"}}, {sp(4) + "CHIP CARD SWIPED" + sp(4), "", kApproved25, ""}},
        {"card removed", {{"p_errorcode", "EMV_CARD_REMOVED"}}, {sp(6) + "CARD REMOVED" + sp(6), "", kDeclined25, ""}},
        {"declined by card", {{"p_errorcode", "emv_card_deny"}}, {sp(4) + "DECLINED BY CARD" + sp(4), "", kDeclined25, ""}},
    };
    for (const row &r : rows) {
        const QStringList lines = standard({}, r.rsp);
        const qsizetype time = lines.indexOf("Time:" + sp(3) + kNowText);
        ASSERT_GE(time, 0) << r.name;
        // Skips the Time line and the empty line after it. The closing "" in each row makes sure
        // that no further line follows the outcome.
        EXPECT_EQ(lines.mid(time + 2, r.expected.size()), r.expected) << r.name;
    }
}

TEST(StandardReceipt, SignatureBlocks)
{
    // The rule to sign on is an X and 24 underscores, the full 25 columns. The cardholder's name
    // is centred below it.
    const QStringList signature{"SIGNATURE", "", "X" + QString(24, '_'), sp(7) + "SMITH/JOHN" + sp(7), "",
                                "CARDHOLDER WILL PAY CARD", sp(3) + "ISSUER ABOVE AMOUNT" + sp(3),
                                sp(1) + "PURSUANT TO CARDHOLDER" + sp(1), sp(8) + "AGREEMENT" + sp(8), ""};
    // SIGCAPTURED is set as well, and the signature block is still printed in full on the merchant
    // copy.
    const Map signed_rsp{{"code", "AUTH"}, {"p_need_signature", "YES"}, {"cardholdername", "SMITH/JOHN"},
                         {"p_flowflags", "SIGCAPTURED"}};
    EXPECT_EQ(run_from(standard({}, signed_rsp), "SIGNATURE", signature.size()), signature);
    EXPECT_FALSE(standard({}, signed_rsp, true).contains("SIGNATURE"));

    QStringList no_name = signature;
    // Index 3 is the name line. Without cardholdername the line is left out altogether, with no
    // gap in its place.
    no_name.removeAt(3);
    EXPECT_EQ(run_from(standard({}, {{"p_need_signature", "yes"}}), "SIGNATURE", no_name.size()), no_name);

    // The flag is found among others joined by "|" and in either case. The notice takes the place
    // between the outcome and the closing text, and the customer copy leaves it out.
    const QStringList captured{kApproved25, "", "", sp(3) + "SIGNATURE CAPTURED" + sp(3), sp(5) + "ELECTRONICALLY" + sp(5), "", ""};
    const Map flag_rsp{{"code", "AUTH"}, {"p_flowflags", "tip|sigcaptured"}};
    EXPECT_EQ(run_from(standard({}, flag_rsp), kApproved25, captured.size()), captured);
    EXPECT_FALSE(standard({}, flag_rsp, true).join('\n').contains("CAPTURED"));
    EXPECT_FALSE(standard({}, {{"p_need_signature", "no"}}).join('\n').contains("SIGNATURE"));
}

TEST(StandardReceipt, MerchantLinesAndEmvLinesWrap)
{
    // The values "%1" and "%2" look like QString::arg placeholders. Chained arg calls would
    // replace them with later values, so their unchanged print shows that each value stays as
    // given.
    const QStringList lines = standard({{"action", "sale"}}, {{"merch_name", "GREAT NORTHERN TRADING COMPANY"},
                                                              {"printdata", "thanks"},
                                                              {"rcpt_emv_name", "VISA CREDIT"},
                                                              {"rcpt_emv_aid", "%1"},
                                                              {"rcpt_emv_tvr", "0000008000"},
                                                              {"rcpt_emv_tsi", "E800"},
                                                              {"rcpt_emv_actype", "%2"},
                                                              {"rcpt_emv_ac", "%1"}});
    // "GREAT NORTHERN TRADING" has 22 characters and the next word would make it 30, so the name
    // breaks there. Each line is then centred by itself.
    EXPECT_EQ(lines.mid(0, 2), QStringList({" GREAT NORTHERN TRADING ", sp(9) + "COMPANY" + sp(9)}));
    EXPECT_EQ(run_from(lines, sp(9) + "thanks" + sp(9), 2), QStringList({sp(9) + "thanks" + sp(9), ""}));
    EXPECT_EQ(run_from(lines, "VISA CREDIT", 6),
              QStringList({"VISA CREDIT", "AID %1", "TVR 0000008000", "TSI E800", "%2 %1", ""}));
    // The application cryptogram needs both its type and its value.
    EXPECT_FALSE(standard({}, {{"rcpt_emv_ac", "AB"}}).contains("AB"));
    // The cryptogram line is the last one before the closing text, with a single empty line
    // between them.
    EXPECT_EQ(lines.at(lines.indexOf(sp(1) + "IMPORTANT - RETAIN THIS" + sp(1)) - 2), "%2 %1");
}

// ---------------------------------------------------------------- 40 columns

TEST(SpdhReceipt, EmptyRequestAndResponse)
{
    // Missing values have defaults here as well: the entry mode is S and the reference N/A. The
    // trailing blanks after UNKNOWN and NOT COMPLETED are part of the expected text, since further
    // text can follow them: the account type in the first case, the response code in the second.
    const QStringList expected{"UNKNOWN MERCHANT NAME",
                               "UNKNOWN ADDRESS",
                               "",
                               "TYPE:   UNKNOWN",
                               "",
                               "ACCT:   UNKNOWN ",
                               "",
                               "DATE/TIME:        " + kNowText,
                               "REFERENCE #:      N/A S",
                               "",
                               "",
                               sp(8) + "TRANSACTION NOT COMPLETED ",
                               "",
                               "*IMPORTANT - RETAIN THIS COPY FOR YOUR RECORDS",
                               sp(13) + "MERCHANT COPY"};
    EXPECT_EQ(spdh({}, {}), expected);
    QStringList customer = expected;
    customer.last() = sp(13) + "CUSTOMER COPY";
    EXPECT_EQ(spdh({}, {}, true), customer);
}

TEST(SpdhReceipt, TransactionType)
{
    // An action that is present but empty gives an empty type, not UNKNOWN. An action without a
    // name of its own is put in upper case, where "ß" becomes "SS" and the text grows by a
    // character.
    const std::pair<const char *, const char *> rows[] = {
        {"Sale", "PURCHASE"}, {"PREAUTH", "PURCHASE"}, {"return", "REFUND"}, {"void", "VOID"},
        {"", ""},             {"straße", "STRASSE"},
    };
    for (const auto &[action, type] : rows)
        EXPECT_EQ(spdh_line(spdh({{"action", action}}, {}), "TYPE:   "), type) << action;
}

// The card name ends with a blank, and for interac the account type follows it. Other cards ignore
// the account type. Both "checking" and "Checking" give CHEQUING here, unlike in the 25-column
// layout.
TEST(SpdhReceipt, CardName)
{
    struct row {
        Map rsp;
        QString expected;
    };
    const row rows[] = {
        {{{"cardtype", "mc"}}, "MASTERCARD "},
        {{{"cardtype", "Disc"}}, "DISCOVER "},
        {{{"cardtype", "AMEX"}}, "AMERICAN EXPRESS "},
        {{{"cardtype", "visa"}}, "VISA "},
        {{{"cardtype", "interac"}, {"rcpt_acct_type", "checking"}}, "INTERAC CHEQUING"},
        {{{"cardtype", "interac"}, {"rcpt_acct_type", "Checking"}}, "INTERAC CHEQUING"},
        {{{"cardtype", "Interac"}, {"rcpt_acct_type", "savings"}}, "INTERAC SAVINGS"},
        {{{"cardtype", "interac"}}, "INTERAC "},
        {{{"cardtype", "interac"}, {"rcpt_acct_type", "savings"}, {"rcpt_entry_mode", "t"}}, "INTERAC FLASH DEFAULT"},
        {{{"cardtype", "visa"}, {"rcpt_acct_type", "savings"}}, "VISA "},
    };
    for (const row &r : rows)
        EXPECT_EQ(spdh_line(spdh({}, r.rsp), "ACCT:   "), r.expected) << r.expected.toStdString();
}

// The line joins a reference and the entry mode. The reference is what follows the last colon of
// rcpt_custom: "abc:123" gives 123 and "abc:" gives nothing, which is not replaced by N/A.
TEST(SpdhReceipt, ReferenceLine)
{
    struct row {
        const char *name;
        Map rsp;
        QString reference;
        bool chip_swiped;
    };
    // The mode is put in upper case and mapped once: t gives H and r gives T, and that T is not
    // mapped on to H. CHIP CARD SWIPED needs both mode F and an approval.
    const row rows[] = {
        {"tap gives H", {{"code", "AUTH"}, {"rcpt_entry_mode", "t"}}, "N/A H", false},
        {"r gives T", {{"code", "AUTH"}, {"rcpt_entry_mode", "r"}}, "N/A T", false},
        {"F stays, chip swiped", {{"code", "AUTH"}, {"rcpt_entry_mode", "F"}}, "N/A F", true},
        {"f declined: not swiped line", {{"rcpt_entry_mode", "f"}}, "N/A F", false},
        {"custom's last part", {{"rcpt_custom", "abc:123"}}, "123 S", false},
        {"custom without colon", {{"rcpt_custom", "abc"}}, "abc S", false},
        {"custom ending with colon", {{"rcpt_custom", "abc:"}}, " S", false},
        {"whole entry mode", {{"rcpt_entry_mode", "chip"}}, "N/A CHIP", false},
    };
    for (const row &r : rows) {
        const QStringList lines = spdh({}, r.rsp);
        EXPECT_EQ(spdh_line(lines, "REFERENCE #:      "), r.reference) << r.name;
        EXPECT_EQ(lines.contains("CHIP CARD SWIPED"), r.chip_swiped) << r.name;
    }
}

// The host's time comes first, then the timestamp, then the time passed in. Presence decides: an
// empty rcpt_host_ts is used, gives no time, and does not fall through to the timestamp.
TEST(SpdhReceipt, DateAndTime)
{
    struct row {
        const char *name;
        Map rsp;
        QString expected;
    };
    // The host's time is twelve digits as month, day, year, hour, minute, second; anything else,
    // or a date that does not exist, prints nothing. 29 February 2000 catches a parser that reads
    // year 00 as 1900, which had no such day. A timestamp that is not plain digits or exceeds 64
    // bits counts as 0, and five hours west of UTC that is 19:00 on 12/31/69.
    const row rows[] = {
        {"host time", {{"rcpt_host_ts", "123124235959"}}, "12/31/24 23:59:59"},
        {"year 00 is 2000", {{"rcpt_host_ts", "010100000000"}}, "01/01/00 00:00:00"},
        {"29 February 2000 exists", {{"rcpt_host_ts", "022900120000"}}, "02/29/00 12:00:00"},
        {"29 February 2025 does not", {{"rcpt_host_ts", "022925120000"}}, ""},
        {"month 13", {{"rcpt_host_ts", "133124235959"}}, ""},
        {"hour 24", {{"rcpt_host_ts", "123124245959"}}, ""},
        {"11 digits", {{"rcpt_host_ts", "12312423595"}}, ""},
        {"13 digits", {{"rcpt_host_ts", "1231242359590"}}, ""},
        {"not digits", {{"rcpt_host_ts", "12312423595x"}}, ""},
        {"empty host time beats timestamp", {{"rcpt_host_ts", ""}, {"timestamp", "0"}}, ""},
        {"host time beats timestamp", {{"rcpt_host_ts", "060124120000"}, {"timestamp", "0"}}, "06/01/24 12:00:00"},
        {"timestamp in local time", {{"timestamp", "1735689599"}}, "12/31/24 18:59:59"},
        {"timestamp 0", {{"timestamp", "0"}}, "12/31/69 19:00:00"},
        {"timestamp not digits", {{"timestamp", "abc"}}, "12/31/69 19:00:00"},
        {"timestamp empty", {{"timestamp", ""}}, "12/31/69 19:00:00"},
        {"timestamp negative", {{"timestamp", "-5"}}, "12/31/69 19:00:00"},
        {"timestamp with sign", {{"timestamp", "+5"}}, "12/31/69 19:00:00"},
        {"timestamp with blank", {{"timestamp", " 5"}}, "12/31/69 19:00:00"},
        {"timestamp in fullwidth digits", {{"timestamp", QString::fromUtf8("\xEF\xBC\x95")}}, "12/31/69 19:00:00"},
        {"timestamp beyond 64 bits", {{"timestamp", "99999999999999999999"}}, "12/31/69 19:00:00"},
        {"timestamp beyond any date", {{"timestamp", "9223372036854775807"}}, ""},
        {"neither: now", {}, kNowText},
    };
    for (const row &r : rows) {
        EXPECT_EQ(spdh_line(spdh({}, r.rsp), "DATE/TIME:        "), r.expected) << r.name;
        // The Time line of the 25-column receipt has index 5: three header lines, an empty line
        // and the MID line come first. An empty time is padded to the full width, 5 + 20 = 25.
        EXPECT_EQ(standard({}, r.rsp).value(4 + 1), "Time:" + sp(r.expected.isEmpty() ? 20 : 3) + r.expected) << r.name;
    }
}

// The result line is 7 blanks, the issuer's code, a blank, the text, a blank and the response
// code. Codes 55 and 05 give "55 TRANSACTION NOT COMPLETED 05" after the 7 blanks. Without codes,
// 8 blanks come first and one stays at the end.
TEST(SpdhReceipt, ResultLine)
{
    struct row {
        const char *name;
        Map rsp;
        QStringList expected; // from the line after the reference line to the result line
    };
    // CANCELED is matched in upper case only, while issuer_decline ignores case, and a
    // cancellation is tested before the issuer's refusal. Response codes 990 and 991 become a
    // notice of their own, and neither code is then repeated in the result line.
    const row rows[] = {
        {"approved", {{"code", "Auth"}}, {"", "", sp(8) + "APPROVED - THANK YOU "}},
        {"cancelled", {{"p_errorcode", "CANCELED"}}, {"", "", sp(8) + "TRANSACTION CANCELLED "}},
        {"canceled in lower case", {{"p_errorcode", "canceled"}}, {"", "", sp(8) + "TRANSACTION NOT COMPLETED "}},
        {"issuer declined", {{"issuer_decline", "YES"}}, {"", "", sp(8) + "TRANSACTION NOT APPROVED "}},
        {"cancel before issuer", {{"p_errorcode", "CANCELED"}, {"issuer_decline", "yes"}},
         {"", "", sp(8) + "TRANSACTION CANCELLED "}},
        {"declined by card", {{"rcpt_resp_code", "990"}, {"rcpt_issuer_resp_code", "55"}},
         {"", "DECLINED BY CARD - 990", "", "", sp(8) + "TRANSACTION NOT COMPLETED "}},
        {"card removed", {{"rcpt_resp_code", "991"}, {"rcpt_issuer_resp_code", "55"}},
         {"", "CARD REMOVED - 991", "", "", sp(8) + "TRANSACTION NOT COMPLETED "}},
        {"other code kept", {{"rcpt_resp_code", "05"}, {"rcpt_issuer_resp_code", "55"}},
         {"", "", "", sp(7) + "55 TRANSACTION NOT COMPLETED 05"}},
        {"PIN needs approval", {{"rcpt_emv_cvm", "pin"}}, {"", "", sp(8) + "TRANSACTION NOT COMPLETED "}},
        {"PIN verified", {{"code", "AUTH"}, {"rcpt_emv_cvm", "PIN"}},
         {"", "VERIFIED BY PIN", "", sp(8) + "APPROVED - THANK YOU "}},
        {"bad PIN", {{"code", "AUTH"}, {"rcpt_emv_cvm", "pinsig"}, {"phard_code", "bad_pin"}},
         {"", "", sp(8) + "APPROVED - THANK YOU "}},
        {"PIN bypassed", {{"rcpt_emv_pinbypass", "true"}}, {"", "PIN BYPASSED", "", sp(8) + "TRANSACTION NOT COMPLETED "}},
        {"invoice from ttid", {{"ttid", "abc-1"}}, {"", "", "INVOICE NUMBER      ABC-1", "", sp(8) + "TRANSACTION NOT COMPLETED "}},
    };
    for (const row &r : rows) {
        const QStringList lines = spdh({}, r.rsp);
        qsizetype at = 0;
        // Searches by prefix because the rest of the reference line depends on the response. When
        // nothing is found, the slice below is empty and the comparison fails.
        while (at < lines.size() && !lines.at(at).startsWith("REFERENCE #:"))
            at++;
        EXPECT_EQ(lines.mid(at + 1, r.expected.size()), r.expected) << r.name;
    }
}

// The first of ordernum, ptrannum and ttid that is present is printed, in upper case. With none of
// them the line is left out.
TEST(SpdhReceipt, InvoiceNumber)
{
    const Map rsp{{"ttid", "t1"}};
    EXPECT_EQ(spdh_line(spdh({{"ordernum", "o1"}, {"ptrannum", "p1"}}, rsp), "INVOICE NUMBER      "), "O1");
    EXPECT_EQ(spdh_line(spdh({{"ptrannum", "p1"}}, rsp), "INVOICE NUMBER      "), "P1");
    EXPECT_EQ(spdh_line(spdh({}, rsp), "INVOICE NUMBER      "), "T1");
    EXPECT_EQ(spdh_line(spdh({}, {}), "INVOICE NUMBER"), "<absent>");
}

// 12.00 requested and 10.00 authorised leave 2.00 due, while TOTAL still shows the requested
// 12.00. The result is announced in a line of its own.
TEST(SpdhReceipt, PartialApproval)
{
    const QStringList lines = spdh({{"amount", "12.00"}}, {{"code", "auth"}, {"authamount", "10.00"}});
    EXPECT_EQ(run_from(lines, "AMOUNT             $    12.00", 4),
              QStringList({"AMOUNT             $    12.00", "PARTIALLY APPROVED $    10.00",
                           "AMOUNT DUE         $    2.00", "TOTAL              $    12.00"}));
    EXPECT_TRUE(lines.contains("TRANSACTION PARTIALLY APPROVED"));
    // Declined: the amount due stays, the approved amount goes.
    const QStringList declined = spdh({{"amount", "12.00"}}, {{"authamount", "10.00"}});
    EXPECT_FALSE(declined.join('\n').contains("PARTIALLY APPROVED $"));
    EXPECT_TRUE(declined.contains("AMOUNT DUE         $    2.00"));
}

// The due amount is requested minus authorised and may be negative. 1.00 - 1.50 has to print
// -0.50, where the whole part is 0 and cannot carry the sign. Text that is not an amount counts as
// 0, so "abc" - "1" is -1.00.
TEST(SpdhReceipt, AmountDue)
{
    struct row {
        QString amount, authorised, due;
    };
    // 2147483647 is the largest signed 32-bit number. Counted in cents it is a hundred times
    // larger, so these rows fail if the sum is done in 32 bits.
    const row rows[] = {
        {"12.00", "10.00", "2.00"},       {"1.00", "2.50", "-1.50"},  {"1.00", "1.50", "-0.50"},
        {"abc", "1", "-1.00"},            {"10", "10", "0.00"},       {"5", "abc", "5.00"},
        {"2147483647", "0.01", "2147483646.99"}, {"0", "2147483647.99", "-2147483647.99"},
        {".5", "", "0.50"},
    };
    for (const row &r : rows)
        EXPECT_EQ(spdh_line(spdh({{"amount", r.amount}}, {{"authamount", r.authorised}}), "AMOUNT DUE         $    "),
                  r.due)
            << r.amount.toStdString() << " - " << r.authorised.toStdString();
}

TEST(SpdhReceipt, CopiesDiffer)
{
    const Map req{{"amount", "3"}};
    const Map rsp{{"balance", "7.5"}, {"p_need_signature", "Yes"}};
    const QStringList merchant = spdh(req, rsp, false);
    const QStringList customer = spdh(req, rsp, true);
    EXPECT_FALSE(merchant.join('\n').contains("ACCT BALANCE"));
    EXPECT_EQ(spdh_line(customer, "ACCT BALANCE       $    "), "7.5");
    const QStringList signature{"SIGNATURE", "", "", "", QString(39, '_'), "CARDHOLDER WILL PAY CARD ISSUER ABOVE",
                                "AMOUNT PURSUANT TO CARDHOLDER AGREEMENT", "",
                                "*IMPORTANT - RETAIN THIS COPY FOR YOUR RECORDS"};
    EXPECT_EQ(run_from(merchant, "SIGNATURE", signature.size()), signature);
    EXPECT_FALSE(customer.contains("SIGNATURE"));
}

// Not every value is put in upper case: the merchant name and the AID are, the application name
// and the TSI keep their letters. The "%1" and "%2" must again come through unreplaced.
TEST(SpdhReceipt, ValuesAsTheyStand)
{
    const QStringList lines = spdh({}, {{"merch_name", "Straße Café"},
                                        {"merch_addr2", ""},
                                        {"rcpt_emv_name", "Visa Crédit %1"},
                                        {"rcpt_emv_aid", "a0000000031010"},
                                        {"rcpt_emv_tsi", "e800"},
                                        {"auth", "%2"},
                                        {"code", "AUTH"}});
    EXPECT_EQ(lines.mid(0, 3), QStringList({"STRASSE CAFÉ", "UNKNOWN ADDRESS", ""}));
    EXPECT_EQ(run_from(lines, "AUTH #:           %2", 4),
              QStringList({"AUTH #:           %2", "Visa Crédit %1", "A0000000031010", "e800"}));
}

// ---------------------------------------------------------------- both

TEST(Receipts, NeverPrintAWholeCardNumber)
{
    struct row {
        QString account, printed;
    };
    // A number is masked from 13 digits on, and the last four digits stay. Blanks, hyphens and '='
    // keep their places and do not end the count: in "5413330089010434=2512" the last four are
    // 2512, so all sixteen digits before them turn into X. Twelve digits are printed unchanged.
    const row rows[] = {
        {"4111111111111111", "XXXXXXXXXXXX1111"},
        {"4111 1111 1111 1111", "XXXX XXXX XXXX 1111"},
        {"4111-1111-1111-1", "XXXX-XXXX-X111-1"},
        {"5413330089010434=2512", "XXXXXXXXXXXXXXXX=2512"},
        {"XXXXXXXXXXXX0010", "XXXXXXXXXXXX0010"},
        {"411111111111", "411111111111"},
        {"", ""},
    };
    for (const row &r : rows) {
        EXPECT_EQ(spdh_line(spdh({}, {{"account", r.account}}), "CARD NUMBER:      "), r.printed)
            << r.account.toStdString();
        const QString receipt = buildStandardReceipt({}, {{"account", r.account}}, false, kNow);
        // The line ends on both sides make this a match of the entire line. An empty account also
        // prints its Card line, with blanks for the value.
        EXPECT_TRUE(receipt.contains("\n" + labelValueLine("Card:", r.printed) + "\n")) << r.account.toStdString();
        // Rows that are printed unchanged contain their own account, so the check for absence
        // applies only where masking altered the value.
        if (r.account != r.printed) {
            EXPECT_FALSE(receipt.contains(r.account)) << r.account.toStdString();
        }
    }
}
