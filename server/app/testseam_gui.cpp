// pravine-testseam's stand-in for a person at the on-screen dialog (test
// builds with the dialog only). With PRAVINE_TEST_GUI_PHONE set, every time
// the dialog shows its phone-number page the value is typed into the phone
// field and Ok is pressed, through the dialog's own widgets, so the capture
// runs exactly as it does for a person; the value "!cancel" presses Cancel
// instead. An empty value presses Ok on an empty field. With
// PRAVINE_TEST_GUI_SWIPE set, every time the dialog shows its swipe page the
// value is put into the swipe field at once, as a card reader attached as a
// keyboard types it. With PRAVINE_TEST_GUI_KEYED set to
// "ACCOUNT|EXPIRY|CVV|ZIP" (the last ones may be left out), every time the
// dialog shows its keyed page the fields it shows are set and Ok is pressed.
#include <QApplication>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QStringList>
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

// Every 20 ms: while showing(dialog) holds, answer(dialog) runs until it
// says it answered, once per showing of the page. A showing begins with a
// change of page, also one this timer never saw the dialog leave (sales in
// a row can go from one entry page through the status page to the next
// between two ticks).
template <typename Showing, typename Answer> void watch_page(Showing showing, Answer answer)
{
    struct watch {
        bool answered = false;
        QPointer<QStackedWidget> hooked;
    };
    auto *timer = new QTimer(QCoreApplication::instance());
    auto *w = new watch;
    QObject::connect(timer, &QTimer::destroyed, [w] { delete w; });
    QObject::connect(timer, &QTimer::timeout, timer, [timer, showing, answer, w] {
        QWidget *d = dialog();
        auto *pages = d ? d->findChild<QStackedWidget *>(QStringLiteral("stackedWidget")) : nullptr;
        if (pages && w->hooked != pages) {
            w->hooked = pages;
            QObject::connect(pages, &QStackedWidget::currentChanged, timer, [w] { w->answered = false; });
        }
        if (!pages || !d->isVisible() || !showing(d, pages->currentIndex())) {
            w->answered = false; // the next showing gets its answer
            return;
        }
        if (!w->answered)
            w->answered = answer(d);
    });
    timer->start(20);
}

template <typename T> T *child(QWidget *d, const char *name) { return d->findChild<T *>(QString::fromLatin1(name)); }

// A button of the dialog's row that a person could press now (shown and
// enabled); NULL while the row is not ready, so the page is tried again.
QPushButton *button(QWidget *d, QDialogButtonBox::StandardButton which)
{
    auto *box = child<QDialogButtonBox>(d, "buttonBox");
    QPushButton *b = box ? box->button(which) : nullptr;
    return b && b->isVisible() && b->isEnabled() ? b : nullptr;
}

// The entry page with one of its two groups showing.
bool entry_page(QWidget *d, int page, const char *group)
{
    auto *g = child<QWidget>(d, group);
    return page == kPhonePage && g && !g->isHidden();
}

void answer_phone_page()
{
    const char *value = std::getenv("PRAVINE_TEST_GUI_PHONE");
    if (!value)
        return;
    watch_page([](QWidget *d, int page) { return entry_page(d, page, "phoneGroup"); },
               [value](QWidget *d) {
                   if (QString::fromLatin1(value) == QLatin1String("!cancel")) {
                       QPushButton *cancel = button(d, QDialogButtonBox::Cancel);
                       if (cancel)
                           cancel->click();
                       return cancel != nullptr;
                   }
                   QPushButton *ok = button(d, QDialogButtonBox::Ok);
                   auto *edit = child<QLineEdit>(d, "phoneEdit");
                   if (!ok || !edit)
                       return false;
                   edit->setText(QString::fromLatin1(value));
                   ok->click();
                   return true;
               });
}

void answer_swipe_page()
{
    const char *value = std::getenv("PRAVINE_TEST_GUI_SWIPE");
    if (!value)
        return;
    watch_page([](QWidget *, int page) { return page == kSwipePage; },
               [value](QWidget *d) {
                   auto *sink = child<QTextEdit>(d, "cardEntryEdit");
                   if (sink)
                       sink->insertPlainText(QString::fromLatin1(value));
                   return sink != nullptr;
               });
}

void answer_keyed_page()
{
    const char *value = std::getenv("PRAVINE_TEST_GUI_KEYED");
    if (!value)
        return;
    watch_page([](QWidget *d, int page) { return entry_page(d, page, "cardGroup"); },
               [value](QWidget *d) {
                   QPushButton *ok = button(d, QDialogButtonBox::Ok);
                   auto *account = child<QLineEdit>(d, "cardNumEdit");
                   auto *expiry = child<QLineEdit>(d, "expDateEdit");
                   auto *cvv = child<QLineEdit>(d, "cvvEdit");
                   auto *zip = child<QLineEdit>(d, "zipCodeEdit");
                   if (!ok || !account || !expiry || !cvv || !zip)
                       return false;
                   const QStringList parts = QString::fromLatin1(value).split(QLatin1Char('|'));
                   account->setText(parts.value(0));
                   if (!expiry->isHidden())
                       expiry->setText(parts.value(1));
                   if (!cvv->isHidden())
                       cvv->setText(parts.value(2));
                   if (!zip->isHidden())
                       zip->setText(parts.value(3));
                   ok->click();
                   return true;
               });
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(answer_phone_page)
Q_COREAPP_STARTUP_FUNCTION(answer_keyed_page)
Q_COREAPP_STARTUP_FUNCTION(answer_swipe_page)
