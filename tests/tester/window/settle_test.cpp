// The settle batch: the payment server's open batches through pravine's
// passthrough, one picked in the Settle dialog, the settlement request
// written into the request table and sent; and, against kalvex-sim
// standing in for the middleware, the refusals, the request's keys, an
// answer without a column and the bounded wait.
#include <QElapsedTimer>
#include <QHeaderView>

#include "dialogs.h"
#include "sim_window.h"

using namespace ttest;
using Rows = QList<QPair<QString, QString>>;

namespace {

// The Settle dialog's table, row by row, its five cells joined by "|".
QStringList table(const SettleDialog &d)
{
    QStringList out;
    auto *t = const_cast<SettleDialog &>(d).form().settleTable;
    for (int r = 0; r < t->rowCount(); r++) {
        QStringList cells;
        for (int c = 0; c < t->columnCount(); c++)
            cells << (t->item(r, c) ? t->item(r, c)->text() : "<none>");
        out << cells.join('|');
    }
    return out;
}

// Answers the Settle dialog: checks its rows, picks row (none when -1),
// chooses a forced settlement when force, then OK.
ScriptedPrompt::Handler pick(QStringList *shown, int row, bool force)
{
    return [=](QDialog *d) {
        auto *s = qobject_cast<SettleDialog *>(d);
        EXPECT_NE(s, nullptr);
        if (!s)
            return int(QDialog::Rejected);
        *shown = table(*s);
        EXPECT_TRUE(s->form().uploadSettle->isChecked()) << "a normal settlement unless chosen";
        if (row >= 0)
            s->form().settleTable->selectRow(row);
        if (force)
            s->form().forceSettle->setChecked(true);
        return int(QDialog::Accepted);
    };
}

} // namespace

TEST(SettleDialogForm, AsBuilt)
{
    SettleDialog d({{{"batch", "7"}, {"sub", "clerk"}, {"status", "open"}, {"trans", "2"}, {"amount", "15.00"}},
                    {{"batch", "8"}, {"sub", "other"}}});
    EXPECT_EQ(d.objectName(), "SettleDialog");
    EXPECT_EQ(d.windowTitle(), "Settle");
    EXPECT_EQ(d.size(), QSize(517, 297));
    auto *t = d.form().settleTable;
    QStringList headers;
    for (int c = 0; c < t->columnCount(); c++)
        headers << t->horizontalHeaderItem(c)->text();
    EXPECT_EQ(headers, (QStringList{"Batch", "Sub", "Status", "Trans", "Amount"}));
    EXPECT_EQ(table(d), (QStringList{"7|clerk|open|2|15.00", "8|other|||"})) << "an absent key is an empty cell";
    EXPECT_EQ(t->selectionMode(), QAbstractItemView::SingleSelection);
    EXPECT_EQ(t->selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_TRUE(t->horizontalHeader()->stretchLastSection());
    EXPECT_EQ(d.form().uploadSettle->text(), "Upload Settlement File");
    EXPECT_EQ(d.form().forceSettle->text(), "Force Settle Offline");
    EXPECT_TRUE(d.form().uploadSettle->isChecked());
    EXPECT_FALSE(d.isForceSettle());
    EXPECT_EQ(d.selected(), (QPair<QString, QString>{"-1", "-1"}));
    // A click on a cell picks its row.
    t->setCurrentCell(1, 3);
    EXPECT_EQ(d.selected(), (QPair<QString, QString>{"8", "other"}));
    d.form().forceSettle->setChecked(true);
    EXPECT_TRUE(d.isForceSettle());
    EXPECT_FALSE(d.form().uploadSettle->isChecked());
}

// ---------------------------------------------------------- with pravine

namespace {

struct SettleWithPravine : ::testing::Test {
    ptest::FlowRig rig{KALVEX_SIM_BIN, KVX_BIN};
    PravineTester w;
    PravineTesterProbe p{w};
    ScriptedPrompt *prompt = new ScriptedPrompt;

    SettleWithPravine()
    {
        w.setPrompt(std::unique_ptr<Prompt>(prompt));
        p.noDiscovery();
    }
    ~SettleWithPravine() override { EXPECT_TRUE(prompt->handlers.empty()) << "a scripted answer was not used"; }
    void SetUp() override
    {
        ASSERT_TRUE(rig.start()) << rig.pv.log();
        p.ui().pravineLocation->setText(QStringLiteral("127.0.0.1:%1").arg(rig.pv.port()));
        p.ui().pravineSharedSecret->setText(ptest::FlowRig::kSecret);
        p.ui().kalvexUsername->setText("acme:clerk");
        p.ui().kalvexPassword->setText("pw");
        p.ui().pravineFlags->clear();
    }
    void TearDown() override { EXPECT_EQ(rig.pv.stop(), 0); }
    // A keyed sale through pravine's passthrough, by user.
    void sale(const std::string &user, const std::string &amount)
    {
        const ptest::Reply r = rig.ask({{"p_action", "passthrough"}, {"action", "sale"}, {"amount", amount},
                                        {"account", "4111111111111111"}, {"expdate", "1230"}},
                                       user);
        ASSERT_EQ(r.get("code"), "AUTH") << r.body;
    }
    // The open batches as the payment server lists them for the merchant,
    // "batch|sub|status|count|amount" each.
    QStringList openBatches()
    {
        const std::string out = ptest::run_command(std::string(KVX_BIN) + " --cafile " + rig.sim.cert() +
                                                   " localhost:" + std::to_string(rig.sim.port()) +
                                                   " action=admin admin=bt username=acme:clerk password=pw");
        QStringList rows = QString::fromStdString(out).split(QRegularExpression("\r?\n"), Qt::SkipEmptyParts);
        if (!rows.isEmpty())
            rows.removeFirst();
        for (QString &r : rows)
            r.replace(',', '|');
        return rows;
    }
    bool done()
    {
        return wait_for([this] { return p.page() == 2 && w.runningWorkers() == 0; }, 60000);
    }
};

} // namespace

TEST_F(SettleWithPravine, PickABatchSettleItThenForceTheOther)
{
    sale("acme:clerk", "10.00");
    sale("acme:clerk", "5.00");
    sale("acme:other", "2.50");
    const QStringList open = openBatches();
    ASSERT_EQ(open.size(), 2) << open.join("\n").toStdString();
    p.addRequestRow("left", "over");

    // Both open batches, in the server's order; the second is picked.
    QStringList shown;
    prompt->handlers.push_back(pick(&shown, 1, false));
    p.ui().settleBtn->click();
    EXPECT_EQ(p.page(), 0) << p.result().toStdString();
    EXPECT_EQ(shown, open);
    const QStringList second = open[1].split('|');
    EXPECT_EQ(p.rows(), (Rows{{"action", "settle"}, {"batch", second[0]}, {"sub", second[1]}}))
        << "the rows before are gone";
    EXPECT_EQ(p.ui().pravineAction->currentText(), "passthrough");
    // The batch totals were asked as the window's user, with nothing of
    // pravine's own reaching the payment server.
    const auto asked = rig.sim_records("admin/bt");
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back().key("username"), "acme:clerk");
    EXPECT_EQ(asked.back().key("p_sharedsecret"), "<absent>");

    p.ui().send->click();
    ASSERT_TRUE(done()) << p.result().toStdString();
    EXPECT_TRUE(p.result().contains("Batch settled")) << p.result().toStdString();
    const auto settled = rig.sim_records("settle");
    ASSERT_EQ(settled.size(), 1u);
    EXPECT_EQ(settled[0].key("batch"), second[0].toStdString());
    EXPECT_EQ(settled[0].key("sub"), second[1].toStdString());
    EXPECT_EQ(openBatches(), QStringList{open[0]});

    // The one left, settled offline.
    p.ui().restart->click();
    prompt->handlers.push_back(pick(&shown, 0, true));
    p.ui().settleBtn->click();
    EXPECT_EQ(shown, QStringList{open[0]});
    const QStringList first = open[0].split('|');
    EXPECT_EQ(p.rows(), (Rows{{"action", "admin"}, {"admin", "forcesettle"}, {"batch", first[0]}, {"sub", first[1]}}));
    p.ui().send->click();
    ASSERT_TRUE(done());
    EXPECT_TRUE(p.result().contains("Batch force settled")) << p.result().toStdString();
    EXPECT_TRUE(openBatches().isEmpty());

    // Nothing open: said so, no dialog, the table as it was.
    p.ui().restart->click();
    const Rows before = p.rows();
    p.ui().settleBtn->click();
    EXPECT_EQ(p.page(), 2);
    EXPECT_EQ(p.result(), "No open batches");
    EXPECT_EQ(p.rows(), before);
}

// ---------------------------------------------- with kalvex-sim as pravine

TEST_F(SimWindow, SettleRefusalsAndCancel)
{
    // The simulator picks its answer by the window user's sub-user.
    start(R"({"rules": [
        {"match": {"p_action": "passthrough", "subuser": "refused"}, "outcome": "decline", "verbiage": "Permission denied for bt"},
        {"match": {"p_action": "passthrough", "subuser": "nostatus"},
         "raw": ["batchnum,sub,totaltransamount,totaltransnum", "7,clerk,15.00,2", "9,other,1.00,1"]},
        {"match": {"p_action": "passthrough", "subuser": "empty"}, "raw": ["batchnum,sub,status,totaltransnum,totaltransamount"]},
        {"match": {"p_action": "passthrough", "subuser": "slow"}, "outcome": "never"},
        {"match": {"p_action": "passthrough"}, "raw": ["batchnum,sub,status,totaltransnum,totaltransamount", "7,clerk,open,2,15.00"]}]})");
    struct row {
        const char *what;
        QString user;
        ScriptedPrompt::Handler answer; // none: no dialog
        QString error;                  // the result page's text; none: back on the input page
        Rows rows;                      // the table afterwards
    };
    const Rows before{{"left", "over"}};
    QStringList shown;
    const row rows[] = {
        {"refused", "acme:refused", {}, "Error: Batch totals was not returned as CSV:\n\nPermission denied for bt", before},
        {"nothing open", "acme:empty", {}, "No open batches", before},
        {"no answer", "acme:slow", {}, "Error: No answer from Pravine to the batch totals within 1 s", before},
        {"OK without a pick", "acme:clerk", pick(&shown, -1, false), "No batch selected", before},
        {"cancelled", "acme:clerk", reject(), "", before},
        {"no status column", "acme:nostatus", pick(&shown, 1, false), "",
         {{"action", "settle"}, {"batch", "9"}, {"sub", "other"}}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        this->rows(before);
        p.ui().kalvexUsername->setText(r.user);
        if (r.answer)
            prompt->handlers.push_back(r.answer);
        // The time limit is what the unanswered row shows; the others are
        // answered, however long that takes.
        const bool unanswered = r.error.contains("No answer");
        w.setQueryTimeoutMs(unanswered ? 1000 : 600000);
        QElapsedTimer clock;
        clock.start();
        p.ui().settleBtn->click();
        EXPECT_TRUE(prompt->handlers.empty());
        if (r.error.isEmpty()) {
            EXPECT_EQ(p.page(), 0);
        } else {
            EXPECT_EQ(p.page(), 2);
            EXPECT_EQ(p.result(), r.error);
        }
        if (unanswered) {
            EXPECT_GE(clock.elapsed(), 1000);
        }
        EXPECT_EQ(p.rows(), r.rows);
        EXPECT_FALSE(w.queryRunning());
        p.ui().restart->click();
    }
    EXPECT_EQ(shown, (QStringList{"7|clerk||2|15.00", "9|other||1|1.00"})) << "the Status column is empty";

    // What was asked: the batch totals as the form's user, the empty shared
    // secret sent (the middleware takes it as none).
    const ptest::Sim::Record asked = last("passthrough");
    EXPECT_EQ(asked.keys, (std::map<std::string, std::string>{{"p_action", "passthrough"},
                                                              {"p_sharedsecret", ""},
                                                              {"action", "admin"},
                                                              {"admin", "bt"},
                                                              {"username", "acme:nostatus"},
                                                              {"password", "pw"}}));
}
