// The two dialogs of test plans: the report of the checked tests, which the
// tester can save as a text file (TestReportDialog), and the editor of one
// test's comments (TestCommentsDialog). Both run through the window's Prompt,
// as does the report's own file chooser and message box.
#ifndef PRAVINETESTER_TEST_DIALOGS_H
#define PRAVINETESTER_TEST_DIALOGS_H

#include <QDialog>
#include <QDialogButtonBox>
#include <QList>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QVBoxLayout>

#include "pravinetester/test_plan.h"

class Prompt;
class QAbstractButton;

struct Ui_TestReportDialog {
    QVBoxLayout *verticalLayout;
    QTextEdit *reportEdit;
    QDialogButtonBox *buttonBox;
    void setupUi(QDialog *dialog);
    void retranslateUi(QDialog *dialog);
};

struct Ui_TestCommentsDialog {
    QVBoxLayout *verticalLayout;
    QPlainTextEdit *commentsEdit;
    QDialogButtonBox *buttonBox;
    void setupUi(QDialog *dialog);
    void retranslateUi(QDialog *dialog);
};

class TestReportDialog : public QDialog {
    Q_OBJECT
public:
    // dir: where the report is first offered for saving (the home
    // directory when empty); prompt runs the dialog's own file chooser and
    // message box.
    TestReportDialog(const QString &planName, const QList<TestPlanEntry> &tests, const QString &dir, Prompt *prompt,
                     QWidget *parent = nullptr, Qt::WindowFlags f = {});
    void setReport(const QString &planName, const QList<TestPlanEntry> &tests);
    // The report as shown (and saved).
    QString report() const;
    // Asks for a file and writes the report into it; false when nothing
    // was written.
    bool saveReport();

    Ui_TestReportDialog ui;

private slots:
    void doButton(QAbstractButton *b);

private:
    QString dir_;
    Prompt *prompt_;
};

class TestCommentsDialog : public QDialog {
    Q_OBJECT
public:
    explicit TestCommentsDialog(const QString &comments, QWidget *parent = nullptr, Qt::WindowFlags f = {});
    QString comments() const;

    Ui_TestCommentsDialog ui;
};

#endif
