// The report and comments dialogs of test plans; see test_dialogs.h.
#include "test_dialogs.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTextStream>

#include "prompt.h"

// Builds the widgets as children of dialog, which owns and deletes them; the pointers in this
// struct are just for access. It has to run before another member of the struct is used, since
// none has an initial value.
void Ui_TestReportDialog::setupUi(QDialog *dialog)
{
    dialog->setObjectName(QStringLiteral("TestReportDialog"));
    dialog->resize(595, 670);
    verticalLayout = new QVBoxLayout(dialog);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    reportEdit = new QTextEdit(dialog);
    reportEdit->setObjectName(QStringLiteral("reportEdit"));
    verticalLayout->addWidget(reportEdit);
    buttonBox = new QDialogButtonBox(dialog);
    buttonBox->setObjectName(QStringLiteral("buttonBox"));
    buttonBox->setOrientation(Qt::Horizontal);
    buttonBox->setStandardButtons(QDialogButtonBox::Close | QDialogButtonBox::Save);
    verticalLayout->addWidget(buttonBox);
    retranslateUi(dialog);
    // Save has the accept role and Close the reject role, so either button ends the dialog. The
    // writing itself hangs on the clicked signal, which doButton handles.
    QObject::connect(buttonBox, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttonBox, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    // Matches slots to widgets by object name, so it comes after the names are set.
    QMetaObject::connectSlotsByName(dialog);
}

void Ui_TestReportDialog::retranslateUi(QDialog *dialog)
{
    dialog->setWindowTitle(QCoreApplication::translate("TestReportDialog", "Result"));
}

void Ui_TestCommentsDialog::setupUi(QDialog *dialog)
{
    dialog->setObjectName(QStringLiteral("TestCommentsDialog"));
    dialog->resize(400, 300);
    verticalLayout = new QVBoxLayout(dialog);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    commentsEdit = new QPlainTextEdit(dialog);
    commentsEdit->setObjectName(QStringLiteral("commentsEdit"));
    verticalLayout->addWidget(commentsEdit);
    buttonBox = new QDialogButtonBox(dialog);
    buttonBox->setObjectName(QStringLiteral("buttonBox"));
    buttonBox->setOrientation(Qt::Horizontal);
    buttonBox->setStandardButtons(QDialogButtonBox::Cancel | QDialogButtonBox::Ok);
    verticalLayout->addWidget(buttonBox);
    retranslateUi(dialog);
    // Ok and Cancel become the dialog's result, by which testPlanContextMenu decides whether to
    // save the comments.
    QObject::connect(buttonBox, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttonBox, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    QMetaObject::connectSlotsByName(dialog);
}

void Ui_TestCommentsDialog::retranslateUi(QDialog *dialog)
{
    dialog->setWindowTitle(QCoreApplication::translate("TestCommentsDialog", "Test Comments"));
}

// The prompt is borrowed, not owned, and must outlive the dialog because saveReport uses it.
// setupUi comes first, as setReport writes into the editor it creates.
TestReportDialog::TestReportDialog(const QString &planName, const QList<TestPlanEntry> &tests, const QString &dir,
                                   Prompt *prompt, QWidget *parent, Qt::WindowFlags f)
    : QDialog(parent, f), dir_(dir), prompt_(prompt)
{
    ui.setupUi(this);
    setReport(planName, tests);
    connect(ui.buttonBox, &QDialogButtonBox::clicked, this, &TestReportDialog::doButton);
}

void TestReportDialog::setReport(const QString &planName, const QList<TestPlanEntry> &tests)
{
    // Escaping makes a test named "a<b" show as typed instead of starting a tag, and the pre
    // element keeps the report's spacing and line breaks.
    ui.reportEdit->setHtml(QStringLiteral("<pre>%1</pre>").arg(testReportText(planName, tests).toHtmlEscaped()));
}

QString TestReportDialog::report() const
{
    // Read back from the editor, not built from the tests again, so text the tester typed into the
    // report is saved too.
    return ui.reportEdit->toPlainText();
}

void TestReportDialog::doButton(QAbstractButton *b)
{
    // The clicked signal comes for Close as well, hence the comparison with the Save button.
    if (b == ui.buttonBox->button(QDialogButtonBox::Save))
        saveReport();
}

// Returns false both when the tester cancels and when writing fails, but shows a message box just
// for the failure.
bool TestReportDialog::saveReport()
{
    const QString start = (dir_.isEmpty() ? QDir::homePath() : dir_) + QStringLiteral("/report.txt");
    QFileDialog chooser(this, QStringLiteral("Save Report"), start, QStringLiteral("Text files (*.txt)"));
    chooser.setAcceptMode(QFileDialog::AcceptSave);
    chooser.selectFile(start);
    if (prompt_->exec(&chooser) != QDialog::Accepted || chooser.selectedFiles().isEmpty())
        return false;
    const QString name = chooser.selectedFiles().first();
    if (name.isEmpty())
        return false;
    QFile file(name);
    // Opened without the Text flag, so line ends stay a single "\n" on Windows too.
    bool saved = file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    if (saved) {
        // A text file's every line ends in a line end, the last one too.
        QString text = report();
        if (!text.isEmpty() && !text.endsWith(QLatin1Char('\n')))
            text += QLatin1Char('\n');
        QTextStream out(&file);
        out << text;
        out.flush();
        // Taken after flush, when the text has left the stream's buffer, and checked again after
        // close, which can fail on its own. The "saved &&" below keeps a failure found here from
        // being lost.
        saved = out.status() == QTextStream::Ok && file.error() == QFileDevice::NoError;
        file.close();
        saved = saved && file.error() == QFileDevice::NoError;
    }
    if (!saved) {
        QMessageBox box(QMessageBox::Critical, QStringLiteral("Error"), QStringLiteral("Could not save report"),
                        QMessageBox::Ok, this);
        prompt_->exec(&box);
    }
    return saved;
}

TestCommentsDialog::TestCommentsDialog(const QString &comments, QWidget *parent, Qt::WindowFlags f)
    : QDialog(parent, f)
{
    ui.setupUi(this);
    ui.commentsEdit->setPlainText(comments);
}

QString TestCommentsDialog::comments() const
{
    return ui.commentsEdit->toPlainText();
}
