// pravine-testseam's stand-in for a person at the on-screen dialog (test
// builds with the dialog only). With PRAVINE_TEST_GUI_PHONE set, every time
// the dialog shows its phone-number page the value is typed into the phone
// field and Ok is pressed, through the dialog's own widgets, so the capture
// runs exactly as it does for a person; the value "!cancel" presses Cancel
// instead. An empty value presses Ok on an empty field. With
// PRAVINE_TEST_GUI_SWIPE set, every time the dialog shows its swipe page the
// value is put into the swipe field at once, as a card reader attached as a
// keyboard types it.
#include <QApplication>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTextEdit>
#include <QTimer>
#include <QWidget>

#include <cstdlib>

namespace {

constexpr int kSwipePage = 1;
constexpr int kPhonePage = 2;

QWidget *dialog()
{
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String("PravineGUIDialog"))
            return w;
    return nullptr;
}

void answer_phone_page()
{
    const char *value = std::getenv("PRAVINE_TEST_GUI_PHONE");
    if (!value)
        return;
    auto *timer = new QTimer(QCoreApplication::instance());
    auto *answered = new bool(false);
    QObject::connect(timer, &QTimer::destroyed, [answered] { delete answered; });
    QObject::connect(timer, &QTimer::timeout, [value, answered] {
        QWidget *d = dialog();
        auto *pages = d ? d->findChild<QStackedWidget *>(QStringLiteral("stackedWidget")) : nullptr;
        auto *group = d ? d->findChild<QWidget *>(QStringLiteral("phoneGroup")) : nullptr;
        auto *edit = d ? d->findChild<QLineEdit *>(QStringLiteral("phoneEdit")) : nullptr;
        auto *box = d ? d->findChild<QDialogButtonBox *>(QStringLiteral("buttonBox")) : nullptr;
        const bool showing = pages && group && edit && box && d->isVisible() &&
                             pages->currentIndex() == kPhonePage && !group->isHidden();
        if (!showing) {
            *answered = false; // the next showing gets its answer
            return;
        }
        if (*answered)
            return;
        QPushButton *ok = box->button(QDialogButtonBox::Ok);
        QPushButton *cancel = box->button(QDialogButtonBox::Cancel);
        if (QString::fromLatin1(value) == QLatin1String("!cancel")) {
            if (!cancel)
                return;
            *answered = true;
            cancel->click();
            return;
        }
        if (!ok)
            return;
        *answered = true;
        edit->setText(QString::fromLatin1(value));
        ok->click();
    });
    timer->start(20);
}

void answer_swipe_page()
{
    const char *value = std::getenv("PRAVINE_TEST_GUI_SWIPE");
    if (!value)
        return;
    auto *timer = new QTimer(QCoreApplication::instance());
    auto *answered = new bool(false);
    QObject::connect(timer, &QTimer::destroyed, [answered] { delete answered; });
    QObject::connect(timer, &QTimer::timeout, [value, answered] {
        QWidget *d = dialog();
        auto *pages = d ? d->findChild<QStackedWidget *>(QStringLiteral("stackedWidget")) : nullptr;
        auto *sink = d ? d->findChild<QTextEdit *>(QStringLiteral("cardEntryEdit")) : nullptr;
        const bool showing = pages && sink && d->isVisible() && pages->currentIndex() == kSwipePage;
        if (!showing) {
            *answered = false;
            return;
        }
        if (*answered)
            return;
        *answered = true;
        sink->insertPlainText(QString::fromLatin1(value));
    });
    timer->start(20);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(answer_phone_page)
Q_COREAPP_STARTUP_FUNCTION(answer_swipe_page)
