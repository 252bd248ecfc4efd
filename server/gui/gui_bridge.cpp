// The entry dialog bridge: owns the Qt application object and the one
// dialog, and carries every call from the server's threads to the dialog.
//
// Invariant: only the Qt thread (the one that ran gui_init) changes which
// dialog exists. Other threads use the dialog only while holding g_lock,
// which gui_destroy takes to forget it before deleting it; so no call from
// another thread can reach a deleted dialog, and everything posted to it is
// dropped with it. The Qt thread itself never waits on g_lock.
#include "gui_internal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QApplication>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "gui_dialog.h"
#include "pravine/keyed_capture.h"

namespace {

const char kInitFailed[] = "could not inialize GUI";

std::mutex g_lock;
QApplication *g_app = nullptr;       // owned when we created it
bool g_app_owned = false;
PravineGUIDialog *g_dialog = nullptr; // written by the Qt thread only
std::atomic<std::thread::id> g_qt_thread{};

// gui_wait_events' wake-ups: an event counter that gui_wake writes (safe in
// a signal handler) and the Qt thread watches, and the timer of its time
// limit. The counter stays open for the life of the process, so that a
// signal arriving during gui_destroy never writes to a file descriptor
// number reused by then.
std::atomic<int> g_wake_fd{-1};
QSocketNotifier *g_wake_notifier = nullptr; // Qt thread only
QTimer *g_wait_timer = nullptr;             // Qt thread only

void wake_watch_start()
{
    int fd = g_wake_fd.load();
    if (fd < 0) {
        fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd < 0)
            return; // gui_wait_events then wakes only for Qt's own events and its time limit
        g_wake_fd.store(fd);
    }
    g_wake_notifier = new QSocketNotifier(fd, QSocketNotifier::Read);
    QObject::connect(g_wake_notifier, &QSocketNotifier::activated, [fd] {
        uint64_t count = 0;
        while (read(fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count)) {
        }
    });
    g_wait_timer = new QTimer();
    g_wait_timer->setSingleShot(true);
    g_wait_timer->setTimerType(Qt::PreciseTimer);
}

void wake_watch_stop()
{
    delete g_wake_notifier;
    g_wake_notifier = nullptr;
    delete g_wait_timer;
    g_wait_timer = nullptr;
}

bool on_qt_thread() { return g_qt_thread.load() == std::this_thread::get_id(); }

// Runs fn(dialog) with the dialog kept alive for the call; dialog may be NULL.
template <class Fn> auto with_dialog(Fn fn)
{
    if (on_qt_thread())
        return fn(g_dialog);
    std::lock_guard<std::mutex> lock(g_lock);
    return fn(g_dialog);
}

// Status texts come in bursts (a transaction's runs often follow one
// another within milliseconds, each ending with a text of its own). A text
// opens a slot and is shown at the end of its frame (kStatusFrameMs) as the
// last text posted meanwhile: the texts that follow within the frame only
// replace the text of the slot. So the Qt thread wakes and paints the
// status once a frame at most (a text posted alone waits up to a frame),
// and what stays on the screen is the burst's last text. Any other call
// posted while a slot is open closes it, first posting what the slot holds
// unshown (and stopping the frame's timer): every call still runs in
// posting order.
constexpr int kStatusFrameMs = 50;
struct StatusSlot {
    QString text;
    bool unshown = false;
};
std::mutex g_post_lock;
std::shared_ptr<StatusSlot> g_open_status; // under g_post_lock
// The status text the dialog will show once everything posted so far has
// run, when known (under g_post_lock): a text equal to it is not posted
// again. A page change (show, show_swipe, show_keyed, show_phone) empties
// the status, so after one the text is unknown until the next is posted.
QString g_status_after_posts;
bool g_status_known = false;
// The frame's timer and the slot it ends (Qt thread only).
QTimer *g_frame_timer = nullptr;
std::shared_ptr<StatusSlot> g_framed_slot;

// Qt thread: shows what the slot holds unshown. With close, the slot is
// closed in the same step (no text can land in it unshown afterwards).
void show_status_slot(PravineGUIDialog *d, const std::shared_ptr<StatusSlot> &slot, bool close)
{
    QString text;
    bool unshown;
    {
        std::lock_guard<std::mutex> lock(g_post_lock);
        unshown = slot->unshown;
        slot->unshown = false;
        if (unshown)
            text = std::move(slot->text);
        if (close && g_open_status == slot)
            g_open_status.reset();
    }
    if (unshown)
        d->set_status(text);
}

// Qt thread: the frame of slot begins.
void frame_start(const std::shared_ptr<StatusSlot> &slot)
{
    g_framed_slot = slot;
    if (g_frame_timer)
        g_frame_timer->start(kStatusFrameMs);
}

// Qt thread: the frame's end shows (and closes) its slot.
void frame_end(PravineGUIDialog *d)
{
    std::shared_ptr<StatusSlot> slot = std::move(g_framed_slot);
    g_framed_slot.reset();
    if (slot && d)
        show_status_slot(d, slot, true);
}

// Under g_post_lock: closes the open slot before another call is posted.
// With drop, the text it holds unshown goes unshown: the call empties the
// status or hides the dialog, so it would never be seen.
void close_status_slot(PravineGUIDialog *d, bool drop)
{
    if (!g_open_status)
        return;
    std::shared_ptr<StatusSlot> slot = std::move(g_open_status);
    g_open_status.reset();
    if (drop)
        slot->unshown = false;
    QMetaObject::invokeMethod(
        d,
        [d, slot] {
            show_status_slot(d, slot, false);
            if (g_framed_slot == slot) {
                g_framed_slot.reset();
                if (g_frame_timer)
                    g_frame_timer->stop();
            }
        },
        Qt::QueuedConnection);
}

// What a posted call does to the status text: keeps it, empties it (a page
// change), or hides it with the dialog (which keeps the label's text, but
// the next showing empties it).
enum class status_effect { keeps, empties, hides };

// Posts fn to run on the Qt thread with the dialog, in posting order.
template <class Fn> void post(Fn fn, status_effect effect = status_effect::keeps)
{
    with_dialog([&](PravineGUIDialog *d) {
        if (!d)
            return;
        std::lock_guard<std::mutex> lock(g_post_lock);
        close_status_slot(d, effect != status_effect::keeps);
        if (effect != status_effect::keeps)
            g_status_known = false;
        QMetaObject::invokeMethod(d, [d, fn] { fn(d); }, Qt::QueuedConnection);
    });
}

void post_status(QString text)
{
    with_dialog([&](PravineGUIDialog *d) {
        if (!d)
            return;
        std::lock_guard<std::mutex> lock(g_post_lock);
        if (g_status_known && text == g_status_after_posts)
            return; // shown already, or about to be
        g_status_after_posts = text;
        g_status_known = true;
        if (g_open_status) {
            g_open_status->text = std::move(text);
            g_open_status->unshown = true;
            return;
        }
        auto slot = std::make_shared<StatusSlot>();
        slot->text = std::move(text);
        slot->unshown = true;
        g_open_status = slot;
        QMetaObject::invokeMethod(d, [slot] { frame_start(slot); }, Qt::QueuedConnection);
    });
}

// Posts a call that installs a callback: it carries the callback epoch of
// the moment it was posted, so that a gui_clear_callbacks made before it
// runs makes it install nothing.
template <class Fn> void post_with_callback(Fn fn, status_effect effect = status_effect::keeps)
{
    with_dialog([&](PravineGUIDialog *d) {
        if (!d)
            return;
        const uint64_t epoch = d->callback_epoch();
        std::lock_guard<std::mutex> lock(g_post_lock);
        close_status_slot(d, effect != status_effect::keeps);
        if (effect != status_effect::keeps)
            g_status_known = false;
        QMetaObject::invokeMethod(d, [d, fn, epoch] { d->run_posted(epoch, [&] { fn(d); }); },
                                  Qt::QueuedConnection);
    });
}

QString text_arg(const char *text) { return text ? QString::fromLatin1(text) : QString(); }

bool has_env(const char *name)
{
    const char *v = std::getenv(name);
    return v && *v;
}

// Whether Qt can find a display: it aborts the whole process, rather than
// failing, when its platform cannot connect to one.
bool display_configured()
{
    const char *platform = std::getenv("QT_QPA_PLATFORM");
    if (!platform || !*platform)
        return has_env("DISPLAY") || has_env("WAYLAND_DISPLAY");
    // A list of platforms to try in turn: one that needs no display server,
    // or one whose server is named, is enough.
    QString list = QString::fromLocal8Bit(platform);
    for (const QString &entry : list.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        QString name = entry.section(QLatin1Char(':'), 0, 0).trimmed();
        if (name == QLatin1String("xcb")) {
            if (has_env("DISPLAY"))
                return true;
        } else if (name.startsWith(QLatin1String("wayland"))) {
            if (has_env("WAYLAND_DISPLAY"))
                return true;
        } else if (!name.isEmpty()) {
            return true;
        }
    }
    return false;
}

void set_error(char *err, size_t errlen, const char *text)
{
    if (!err || !errlen)
        return;
    size_t n = std::strlen(text);
    if (n >= errlen)
        n = errlen - 1;
    std::memcpy(err, text, n);
    err[n] = 0;
}

} // namespace

int gui_init(int &argc, char **argv, int mode, char *err, size_t errlen)
{
    if (g_dialog || !display_configured()) {
        set_error(err, errlen, kInitFailed);
        return 0;
    }
    if (auto *existing = qobject_cast<QApplication *>(QCoreApplication::instance())) {
        g_app = existing;
        g_app_owned = false;
    } else if (QCoreApplication::instance()) {
        set_error(err, errlen, kInitFailed); // a non-widget application cannot show a dialog
        return 0;
    } else {
        g_app = new (std::nothrow) QApplication(argc, argv);
        g_app_owned = true;
    }
    PravineGUIDialog *dialog = g_app ? new (std::nothrow) PravineGUIDialog(mode) : nullptr;
    if (!dialog) {
        if (g_app_owned)
            delete g_app;
        g_app = nullptr;
        set_error(err, errlen, kInitFailed);
        return 0;
    }
    // Queued invocations by slot name carry the callback types by value.
    qRegisterMetaType<p_gui_cb>("p_gui_cb");
    qRegisterMetaType<p_gui_cancel_cb>("p_gui_cancel_cb");
    g_qt_thread = std::this_thread::get_id();
    wake_watch_start();
    g_frame_timer = new QTimer();
    g_frame_timer->setSingleShot(true);
    g_frame_timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(g_frame_timer, &QTimer::timeout, [] { frame_end(g_dialog); });
    std::lock_guard<std::mutex> lock(g_lock);
    g_dialog = dialog;
    return 1;
}

void gui_destroy(void)
{
    PravineGUIDialog *d;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        d = g_dialog;
        g_dialog = nullptr;
    }
    {
        // The status call still on its way went with the dialog.
        std::lock_guard<std::mutex> lock(g_post_lock);
        g_open_status.reset();
        g_status_known = false;
    }
    delete g_frame_timer;
    g_frame_timer = nullptr;
    g_framed_slot.reset();
    delete d;
    wake_watch_stop();
    if (g_app_owned)
        delete g_app;
    g_app = nullptr;
    g_app_owned = false;
    g_qt_thread = std::thread::id();
}

void gui_process_events(void)
{
    if (g_app)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void gui_wait_events(int timeout_ms)
{
    if (!g_app || !g_wait_timer) {
        usleep(timeout_ms >= 0 && timeout_ms < 10 ? static_cast<useconds_t>(timeout_ms) * 1000 : 10000);
        return;
    }
    // Processes what is pending; with nothing pending it sleeps until
    // something comes, the timer included, and processes that.
    if (timeout_ms >= 0)
        g_wait_timer->start(timeout_ms);
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    g_wait_timer->stop();
}

void gui_wake(void)
{
    const int fd = g_wake_fd.load();
    if (fd < 0)
        return;
    const uint64_t one = 1;
    const ssize_t n = write(fd, &one, sizeof one); // full (counter at its limit) is awake enough
    (void)n;
}

void gui_display_error(const char *text)
{
    if (g_dialog)
        QMetaObject::invokeMethod(g_dialog, "display_error", Qt::DirectConnection, Q_ARG(QString, text_arg(text)));
}

int gui_capabilities(void) { return GUI_CAPABILITIES; }

void gui_show(void)
{
    post([](PravineGUIDialog *d) { d->show(); }, status_effect::empties);
}

void gui_show_status(void)
{
    post([](PravineGUIDialog *d) { d->show_status(); });
}

void gui_hide(void)
{
    post([](PravineGUIDialog *d) { d->hide(); }, status_effect::hides);
}

void gui_set_status(const char *text) { post_status(text_arg(text)); }

void gui_set_can_cancel(int can)
{
    const bool b = can != 0;
    post([b](PravineGUIDialog *d) { d->set_can_cancel(b); });
}

void gui_set_cancel_cb(p_gui_cancel_cb cb, void *thunk)
{
    post_with_callback([cb, thunk](PravineGUIDialog *d) { d->set_cancel_cb(cb, thunk); });
}

void gui_show_swipe(p_gui_cb done, void *thunk)
{
    post_with_callback([done, thunk](PravineGUIDialog *d) { d->show_swipe(done, thunk); }, status_effect::empties);
}

void gui_show_keyed(int fields, p_gui_cb done, void *thunk, const char *account, const char *exp, const char *zip)
{
    QString a = text_arg(account), e = text_arg(exp), z = text_arg(zip);
    post_with_callback(
        [fields, done, thunk, a, e, z](PravineGUIDialog *d) { d->show_keyed(fields, done, thunk, a, e, z); },
        status_effect::empties);
}

void gui_show_phone(p_gui_cb done, void *thunk)
{
    post_with_callback([done, thunk](PravineGUIDialog *d) { d->show_phone(done, thunk); }, status_effect::empties);
}

p_gui_entrytype_t gui_entry_type(void)
{
    return with_dialog([](PravineGUIDialog *d) { return d ? d->entry_type() : GUI_ENTRY_NONE; });
}

K_hash_dict_t *gui_entry_data(void)
{
    return with_dialog([](PravineGUIDialog *d) { return d ? d->entry_data() : nullptr; });
}

void gui_reset_data(void)
{
    with_dialog([](PravineGUIDialog *d) {
        if (d)
            d->reset_data();
    });
}

void gui_clear_callbacks(void)
{
    with_dialog([](PravineGUIDialog *d) {
        if (d)
            d->clear_callbacks();
    });
}

void gui_entry_data_free(K_hash_dict_t *data) { entry_data_free(data); }

PravineGUIDialog *gui_dialog(void) { return g_dialog; }
