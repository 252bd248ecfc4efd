// Helpers of the dialog and bridge tests: the application and dialog made
// through gui_init, callback recorders, and answering message boxes from
// inside their own event loop.
#ifndef PRAVINE_TEST_GUI_UTIL_H
#define PRAVINE_TEST_GUI_UTIL_H

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDialogButtonBox>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <functional>
#include <map>
#include <string>

#include "gui_dialog.h"
#include "gui_internal.h"
#include "pravine/gui.h"

namespace guitest {

// Runs the events (QTest::qWait) until pred holds or timeout_ms have passed;
// whether it holds.
template <class Pred> bool wait_until(Pred pred, int timeout_ms)
{
    QDeadlineTimer deadline(timeout_ms);
    while (!pred()) {
        if (deadline.hasExpired())
            return pred();
        QTest::qWait(10);
    }
    return true;
}

// Runs the events until a timer started now for ms has fired, and once
// more after it: every timer due before it has fired by then (Qt fires
// timers in the order of their deadlines, however late the thread runs).
// What must not happen within a time is checked against this event, not
// against a sleep that a loaded machine may end before the timers ran.
inline bool run_past(int ms)
{
    bool past = false;
    QTimer::singleShot(ms, Qt::PreciseTimer, [&past] { past = true; });
    const bool ok = wait_until([&past] { return past; }, ms + 60000);
    QCoreApplication::processEvents();
    return ok;
}

// QTest's QTRY_ macros report to QTest's own log, which GoogleTest never
// reads: a wait that timed out ended the test early, as passed. These wait
// the same way and fail the test.
#define GUI_WAIT_TRUE(expr, timeout_ms)                                                                  \
    ASSERT_TRUE(guitest::wait_until([&] { return static_cast<bool>(expr); }, (timeout_ms))) << "waited for " #expr
#define GUI_WAIT_EQ(actual, expected, timeout_ms)                                                        \
    do {                                                                                                 \
        guitest::wait_until([&] { return (actual) == (expected); }, (timeout_ms));                      \
        ASSERT_EQ(actual, expected);                                                                     \
    } while (0)

// Counts the callbacks it receives; its address is the thunk.
struct recorder {
    std::atomic<int> done{0};
    std::atomic<int> cancels{0};
    std::atomic<int> reason{-1};

    static void on_done(void *thunk) { static_cast<recorder *>(thunk)->done++; }
    static void on_cancel(int reason, void *thunk)
    {
        auto *r = static_cast<recorder *>(thunk);
        r->reason = reason;
        r->cancels++;
    }
};

// Dictionary contents as a sorted map.
inline std::map<std::string, std::string> contents(const K_hash_dict_t *d)
{
    std::map<std::string, std::string> m;
    size_t pos = 0;
    const char *k, *v;
    while (d && K_hash_dict_next(d, &pos, &k, &v))
        m[k] = v;
    return m;
}

// The dialog's captured entry, read through the bridge.
inline std::map<std::string, std::string> captured()
{
    K_hash_dict_t *d = gui_entry_data();
    auto m = contents(d);
    gui_entry_data_free(d);
    return m;
}

// The standard buttons the button box offers now.
inline QDialogButtonBox::StandardButtons buttons(PravineGUIDialog *d)
{
    QDialogButtonBox::StandardButtons b;
    for (QAbstractButton *button : d->form().buttonBox->buttons())
        if (!button->isHidden())
            b |= d->form().buttonBox->standardButton(button);
    return b;
}

inline void click(PravineGUIDialog *d, QDialogButtonBox::StandardButton which)
{
    QAbstractButton *b = d->form().buttonBox->button(which);
    ASSERT_TRUE(b && !b->isHidden()) << "the button is not offered";
    b->click();
}

// Answers the next modal message box with Ok from inside its event loop
// (once when() holds, when given), recording its title and text.
struct box_answer {
    QString title, text;
    int seen = 0;
};
inline void answer_next_box(box_answer *answer, std::function<bool()> when = {})
{
    auto *t = new QTimer(qApp);
    t->setInterval(5);
    QObject::connect(t, &QTimer::timeout, t, [t, answer, when] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || (when && !when()))
            return;
        answer->title = box->windowTitle();
        answer->text = box->text();
        answer->seen++;
        t->stop();
        t->deleteLater();
        box->button(QMessageBox::Ok)->click();
    });
    t->start();
}

// Runs the application and its dialog for one test. Timers are made fast
// where a test waits on them; the swipe poll is left to the test.
class GuiTest : public ::testing::Test {
protected:
    virtual int mode() const { return GUI_MODE_NORMAL; }
    void SetUp() override
    {
        char err[256] = "";
        ASSERT_EQ(gui_init(argc_, argv_, mode(), err, sizeof err), 1) << err;
        dlg = gui_dialog();
        ASSERT_NE(dlg, nullptr);
        dlg->set_intervals(3600000, 20, 3600000);
    }
    void TearDown() override { gui_destroy(); }
    // Lets the queued calls and events run.
    static void pump() { gui_process_events(); }
    // One poll tick of the swipe page, as the poll timer would run it.
    void tick() { QMetaObject::invokeMethod(dlg, "get_entry_data_swipe"); }
    QTextEdit *sink() const { return dlg->form().cardEntryEdit; }

    PravineGUIDialog *dlg = nullptr;
    static inline int argc_ = 1;
    static inline char arg0_[] = "pravine_gui_tests";
    static inline char *argv_[] = {arg0_, nullptr};
};

} // namespace guitest

#endif
