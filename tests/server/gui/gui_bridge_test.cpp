// The bridge: life without a dialog, the start without a display, queued
// calls in posting order, the direct calls and their copies, the blocking
// error box, callbacks cleared on release, a real event-loop thread driving
// the dialog, and the direct calls hammered from a second thread.
#include <QElapsedTimer>
#include <QMetaObject>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <string>
#include <thread>

#include "gui_test_util.h"
#include "kstd/event.h"

using namespace guitest;

namespace {

class BridgeTest : public GuiTest {};

// Sets or removes an environment variable for the life of the object.
class env_override {
public:
    env_override(const char *name, const char *value) : name_(name)
    {
        if (const char *old = std::getenv(name)) {
            had_ = true;
            old_ = old;
        }
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~env_override()
    {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char *name_;
    bool had_ = false;
    std::string old_;
};

void type_swipe(QTextEdit *sink, PravineGUIDialog *dlg, const char *text)
{
    QTest::keyClicks(sink, text);
    QMetaObject::invokeMethod(dlg, "get_entry_data_swipe");
    QMetaObject::invokeMethod(dlg, "get_entry_data_swipe");
}

} // namespace

TEST(BridgeWithoutDialog, EveryCallIsHarmless)
{
    static int argc = 1;
    static char arg0[] = "x", *argv[] = {arg0, nullptr};
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round == 0 ? "before gui_init" : "after gui_destroy");
        recorder r;
        gui_show();
        gui_show_status();
        gui_hide();
        gui_set_status("x");
        gui_set_can_cancel(1);
        gui_set_cancel_cb(recorder::on_cancel, &r);
        gui_show_swipe(recorder::on_done, &r);
        gui_show_keyed(15, recorder::on_done, &r, nullptr, nullptr, nullptr);
        gui_show_phone(recorder::on_done, &r);
        gui_reset_data();
        gui_clear_callbacks();
        gui_process_events();
        gui_wake();
        gui_wait_events(0);
        gui_display_error("x");
        EXPECT_EQ(gui_entry_type(), GUI_ENTRY_NONE);
        EXPECT_EQ(gui_entry_data(), nullptr);
        EXPECT_EQ(gui_capabilities(), 11);
        if (round == 0) {
            char err[64];
            ASSERT_EQ(gui_init(argc, argv, 0, err, sizeof err), 1);
            gui_destroy();
        }
    }
}

TEST(BridgeWithoutDialog, NoDisplayFailsCleanly)
{
    static int argc = 1;
    static char arg0[] = "x", *argv[] = {arg0, nullptr};
    env_override display("DISPLAY", nullptr), wayland("WAYLAND_DISPLAY", nullptr);
    struct row {
        const char *name;
        const char *platform;
    };
    const row rows[] = {{"nothing configured", nullptr}, {"xcb without DISPLAY", "xcb"},
                        {"wayland without WAYLAND_DISPLAY", "wayland"}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        env_override platform("QT_QPA_PLATFORM", r.platform);
        char err[255] = "";
        EXPECT_EQ(gui_init(argc, argv, 0, err, sizeof err), 0);
        EXPECT_STREQ(err, "could not inialize GUI");
        EXPECT_EQ(QCoreApplication::instance(), nullptr); // Qt was never asked
        char small[6];
        EXPECT_EQ(gui_init(argc, argv, 0, small, sizeof small), 0);
        EXPECT_STREQ(small, "could");
    }
}

TEST_F(BridgeTest, QueuedCallsRunInPostingOrderWhenThePumpRuns)
{
    recorder r;
    gui_set_cancel_cb(recorder::on_cancel, &r);
    gui_show();
    gui_set_status("Reading card");
    gui_set_can_cancel(2);
    EXPECT_FALSE(dlg->isVisible()); // nothing happens before the pump
    pump();
    EXPECT_TRUE(dlg->isVisible());
    EXPECT_EQ(dlg->form().statusLabel->text(), "Reading card");
    EXPECT_TRUE(dlg->cancel_allowed());
    gui_set_can_cancel(0);
    gui_show_status(); // its reset allows Cancel again
    gui_set_status("Approved");
    gui_set_status(nullptr);
    gui_set_status("Done");
    pump();
    GUI_WAIT_EQ(dlg->form().statusLabel->text(), QString("Done"), 5000); // by its frame's end
    click(dlg, QDialogButtonBox::Cancel); // the callback posted first is in place
    EXPECT_EQ(r.cancels, 1);
    EXPECT_EQ(r.reason, GUI_CANCEL_USER);
    gui_hide();
    pump();
    EXPECT_FALSE(dlg->isVisible());
}

// Status texts posted one after another are shown as their last one (at
// the end of the first one's frame); a call posted between them keeps its
// place in the order.
TEST_F(BridgeTest, StatusTextsKeepThePostingOrder)
{
    // Past the end of a frame posted before: it begins at the pump, and a
    // timer longer than a frame started after it has fired.
    const auto settle = [] {
        pump();
        ASSERT_TRUE(run_past(100));
        pump();
    };
    struct row {
        const char *name;
        std::function<void()> calls;
        int page;
        const char *status;
    };
    const row rows[] = {
        {"a burst", [] { for (const char *t : {"A", "B", "C"}) gui_set_status(t); }, 0, "C"},
        // The swipe page empties the status; the text after it stays.
        {"a page between",
         [] {
             gui_set_status("A");
             gui_show_swipe(nullptr, nullptr);
             gui_set_status("B");
             gui_set_status("C");
         },
         1, "C"},
        {"a page last",
         [] {
             gui_set_status("A");
             gui_set_status("B");
             gui_show_swipe(nullptr, nullptr);
         },
         1, ""},
        // A text the dialog shows already is not posted again, but one that
        // a page change emptied meanwhile is.
        {"the same text again after a page",
         [] {
             gui_set_status("A");
             gui_show_swipe(nullptr, nullptr);
             gui_set_status("A");
         },
         1, "A"},
        {"the same text again after the dialog was shown",
         [] {
             gui_set_status("A");
             gui_show();
             gui_set_status("A");
             gui_show_status();
         },
         0, "A"},
        // A text that a hide follows is never seen: it is not painted.
        {"hidden right after", [] { gui_set_status("A"); gui_hide(); }, 0, "before"},
        // The status page keeps the text it finds.
        {"back to the status page",
         [] {
             gui_show_swipe(nullptr, nullptr);
             gui_set_status("A");
             gui_show_status();
             gui_set_status("B");
             gui_show_status();
         },
         0, "B"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        gui_show_status();
        gui_set_status("before");
        settle();
        ASSERT_EQ(dlg->form().statusLabel->text(), "before");
        r.calls();
        settle();
        EXPECT_EQ(dlg->current_page(), r.page);
        EXPECT_EQ(dlg->form().statusLabel->text(), r.status);
    }
    // From another thread while the Qt thread takes them: the last one stays.
    std::thread t([] {
        for (int i = 0; i <= 2000; i++)
            gui_set_status(std::to_string(i).c_str());
    });
    while (dlg->form().statusLabel->text() != "2000")
        pump();
    t.join();
    settle();
    EXPECT_EQ(dlg->form().statusLabel->text(), "2000");

    // A text posted alone shows by its frame's end; one posted within the
    // frame of another shows instead of it, at that frame's end; a call
    // posted meanwhile shows the text first.
    gui_set_status("first");
    GUI_WAIT_EQ(dlg->form().statusLabel->text(), QString("first"), 5000);
    const auto posted = std::chrono::steady_clock::now();
    gui_set_status("second");
    gui_set_status("third");
    GUI_WAIT_EQ(dlg->form().statusLabel->text(), QString("third"), 60000);
    EXPECT_GE(std::chrono::steady_clock::now() - posted, std::chrono::milliseconds(50))
        << "shown before its frame ended";
    settle();
    EXPECT_EQ(dlg->form().statusLabel->text(), "third");
    gui_set_status("fourth");
    gui_set_can_cancel(0);
    pump();
    EXPECT_EQ(dlg->form().statusLabel->text(), "fourth");
    EXPECT_FALSE(dlg->cancel_allowed());
}

namespace {
std::atomic<int> g_woken{0};
void wake_on_signal(int)
{
    g_woken = 1;
    gui_wake();
}
} // namespace

// gui_wait_events sleeps until something comes: a wait that never wakes
// hangs the test (the run's time-out fails it).
TEST_F(BridgeTest, WaitEventsWakesForCallsWakesAndSignals)
{
    struct sigaction sa = {}, old = {};
    sa.sa_handler = wake_on_signal;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    struct row {
        const char *name;
        std::function<void()> before;      // on this thread, before the wait
        std::function<void()> meanwhile;   // on another thread, while it sleeps
        std::function<bool()> came;        // what the wait must have seen
    };
    const row rows[] = {
        {"a call posted before", [] { gui_set_can_cancel(0); }, {}, [this] { return !dlg->cancel_allowed(); }},
        {"a call posted while it sleeps", {}, [] { gui_set_can_cancel(0); }, [this] { return !dlg->cancel_allowed(); }},
        {"gui_wake before", [] { g_woken = 1; gui_wake(); }, {}, [] { return g_woken.load() == 1; }},
        {"gui_wake while it sleeps", {}, [] { g_woken = 1; gui_wake(); }, [] { return g_woken.load() == 1; }},
        {"a signal while it sleeps", {}, [] { kill(getpid(), SIGUSR1); }, [] { return g_woken.load() == 1; }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        dlg->set_can_cancel(true);
        g_woken = 0;
        // Nothing left over from before.
        for (int i = 0; i < 5; i++)
            pump();
        if (r.before)
            r.before();
        std::thread t([&r] {
            if (!r.meanwhile)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            r.meanwhile();
        });
        gui_wait_events(-1);
        t.join();
        EXPECT_TRUE(r.came());
    }
    sigaction(SIGUSR1, &old, nullptr);

    // With nothing coming it sleeps its time limit, at least.
    for (int i = 0; i < 5; i++)
        pump();
    QElapsedTimer waited;
    waited.start();
    gui_wait_events(100);
    EXPECT_GE(waited.elapsed(), 95);
}

TEST_F(BridgeTest, KeyedPageWithoutPrefills)
{
    gui_show();
    gui_show_keyed(GUI_KEYED_EXPIRY | GUI_KEYED_ZIP, nullptr, nullptr, nullptr, nullptr, nullptr);
    pump();
    EXPECT_EQ(dlg->current_page(), 2);
    EXPECT_EQ(dlg->form().cardNumEdit->text(), "");
    EXPECT_EQ(dlg->form().expDateEdit->text(), "");
    EXPECT_EQ(dlg->form().zipCodeEdit->text(), "");
    EXPECT_TRUE(dlg->form().zipCodeEdit->isVisible());
}

TEST_F(BridgeTest, EntryDataIsACopy)
{
    recorder r;
    gui_show();
    gui_show_keyed(GUI_KEYED_EXPIRY, recorder::on_done, &r, "4111111111111111", "1225", nullptr);
    pump();
    click(dlg, QDialogButtonBox::Ok);
    ASSERT_EQ(r.done, 1);
    ASSERT_EQ(gui_entry_type(), GUI_ENTRY_KEYED);
    K_hash_dict_t *copy = gui_entry_data();
    K_hash_dict_destroy(gui_entry_data()); // destroying one copy leaves the dialog's data
    EXPECT_EQ(captured(), contents(copy));
    gui_reset_data();
    EXPECT_EQ(gui_entry_type(), GUI_ENTRY_NONE);
    EXPECT_TRUE(captured().empty());
    EXPECT_EQ(contents(copy), (std::map<std::string, std::string>{{"account", "4111111111111111"}, {"expdate", "1225"}}));
    gui_entry_data_free(copy);
}

TEST_F(BridgeTest, DisplayErrorBlocksUntilDismissed)
{
    box_answer box;
    answer_next_box(&box);
    gui_display_error("Pravine cannnot start:\n\nport in use");
    EXPECT_EQ(box.seen, 1); // the box was answered before the call returned
    EXPECT_EQ(box.title, "ERROR");
    EXPECT_EQ(box.text, "Pravine cannnot start:\n\nport in use");
}

TEST_F(BridgeTest, SlotsCanBeInvokedByNameWithTheCallbackTypes)
{
    recorder r;
    ASSERT_TRUE(QMetaObject::invokeMethod(dlg, "set_cancel_cb", Qt::QueuedConnection,
                                          Q_ARG(p_gui_cancel_cb, recorder::on_cancel), Q_ARG(void *, &r)));
    ASSERT_TRUE(QMetaObject::invokeMethod(dlg, "show_swipe", Qt::QueuedConnection, Q_ARG(p_gui_cb, recorder::on_done),
                                          Q_ARG(void *, &r)));
    pump();
    EXPECT_EQ(dlg->current_page(), 1);
    type_swipe(sink(), dlg, ";4111=25?");
    EXPECT_EQ(r.done, 1);
    dlg->show_swipe(nullptr, nullptr);
    click(dlg, QDialogButtonBox::Cancel);
    EXPECT_EQ(r.cancels, 1);
}

TEST_F(BridgeTest, ClearedCallbacksNeverRunAgain)
{
    recorder released, next;
    gui_show();
    pump();

    // Installed, then cleared: neither a capture nor a cancel reaches them.
    gui_set_cancel_cb(recorder::on_cancel, &released);
    gui_show_swipe(recorder::on_done, &released);
    pump();
    gui_clear_callbacks();
    type_swipe(sink(), dlg, ";4111=25?");
    EXPECT_EQ(gui_entry_type(), GUI_ENTRY_SWIPE);
    dlg->show_swipe(nullptr, nullptr);
    click(dlg, QDialogButtonBox::Cancel);

    // Posted, then cleared before the Qt thread ran them: they install nothing.
    gui_set_cancel_cb(recorder::on_cancel, &released);
    gui_show_swipe(recorder::on_done, &released);
    gui_clear_callbacks();
    pump();
    type_swipe(sink(), dlg, ";4111=25?");
    EXPECT_EQ(gui_entry_type(), GUI_ENTRY_SWIPE);
    dlg->show_swipe(nullptr, nullptr);
    click(dlg, QDialogButtonBox::Cancel);
    EXPECT_EQ(released.done, 0);
    EXPECT_EQ(released.cancels, 0);

    // The next holder's calls, posted after the clear, install as usual.
    gui_set_cancel_cb(recorder::on_cancel, &next);
    gui_show_phone(recorder::on_done, &next);
    pump();
    click(dlg, QDialogButtonBox::Ok);
    click(dlg, QDialogButtonBox::Cancel);
    EXPECT_EQ(next.done, 1);
    EXPECT_EQ(next.cancels, 1);
}

namespace {

// A completion callback that is still running when another thread clears
// the callbacks: the clear must wait for it.
struct slow_callback {
    std::atomic<bool> entered{false}, clearing{false}, finished{false};
    static void on_done(void *thunk)
    {
        auto *s = static_cast<slow_callback *>(thunk);
        s->entered = true;
        while (!s->clearing)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        s->finished = true;
    }
};

} // namespace

TEST_F(BridgeTest, ClearWaitsForACallbackThatRuns)
{
    slow_callback s;
    gui_show_phone(slow_callback::on_done, &s);
    pump();
    bool finished_when_cleared = false;
    std::thread other([&] {
        while (!s.entered)
            std::this_thread::yield();
        s.clearing = true;
        gui_clear_callbacks();
        finished_when_cleared = s.finished;
    });
    click(dlg, QDialogButtonBox::Ok);
    other.join();
    EXPECT_TRUE(finished_when_cleared);
}

namespace {

// What the event-loop side of the test saw, written on the loop's thread.
struct loop_side {
    K_event_t *loop = nullptr;
    std::atomic<int> runs{0};
    std::atomic<uint32_t> id{0}, generation{0};
    p_gui_entrytype_t type = GUI_ENTRY_NONE;
    std::map<std::string, std::string> data;
    std::atomic<bool> taken{false};
};
loop_side *g_side = nullptr;

// The server's shape: the Qt-thread callback only queues a task carrying the
// thunk by value; the task, on the loop, reads the entry through the direct
// calls and puts the dialog back on its status page.
void loop_take_entry(K_event_t *, void *thunk)
{
    g_side->id = gui_thunk_id(thunk);
    g_side->generation = gui_thunk_generation(thunk);
    g_side->type = gui_entry_type();
    K_hash_dict_t *d = gui_entry_data();
    g_side->data = contents(d);
    gui_entry_data_free(d);
    gui_show_status();
    g_side->taken = true;
}
void qt_done_cb(void *thunk) { K_event_queue_task(g_side->loop, loop_take_entry, thunk); }

void loop_start_swipe(K_event_t *, void *)
{
    gui_reset_data();
    gui_show();
    gui_show_swipe(qt_done_cb, gui_thunk_make(7, 3));
}

} // namespace

TEST_F(BridgeTest, DrivenFromAnEventLoopThread)
{
    loop_side side;
    side.loop = K_event_create(0);
    ASSERT_NE(side.loop, nullptr);
    g_side = &side;
    std::thread runner([&] { K_event_run(side.loop); });
    ASSERT_EQ(K_event_queue_task(side.loop, loop_start_swipe, nullptr), K_OK);
    GUI_WAIT_TRUE((pump(), dlg->current_page() == 1), 5000);
    type_swipe(sink(), dlg, "%B4111111111111111^DOE/J^2512?");
    GUI_WAIT_TRUE((pump(), side.taken.load() && dlg->current_page() == 0), 5000);
    K_event_done(side.loop);
    runner.join();
    K_event_destroy(side.loop);
    g_side = nullptr;
    EXPECT_EQ(side.id, 7u);
    EXPECT_EQ(side.generation, 3u);
    EXPECT_EQ(side.type, GUI_ENTRY_SWIPE);
    EXPECT_EQ(side.data, (std::map<std::string, std::string>{{"trackdata", "%B4111111111111111^DOE/J^2512?"}}));
}

TEST_F(BridgeTest, DirectCallsFromAnotherThreadDuringCaptures)
{
    // The Qt thread captures over and over while a second thread reads,
    // copies, resets and clears; every copy it gets is empty or one whole
    // capture, never a mix. (A reset may end an entry before its capture.)
    const std::map<std::string, std::string> keyed = {{"account", "4111111111111111"}};
    const std::map<std::string, std::string> swiped = {{"trackdata", ";4111111111111111=2512?"}};
    std::atomic<bool> stop{false};
    std::atomic<int> copies{0}, bad{0};
    std::thread other([&] {
        for (unsigned i = 0; !stop; i++) {
            (void)gui_entry_type();
            K_hash_dict_t *d = gui_entry_data();
            auto m = contents(d);
            gui_entry_data_free(d);
            if (!m.empty() && m != keyed && m != swiped)
                bad++;
            copies++;
            if (i % 97 == 0)
                gui_reset_data();
            if (i % 89 == 0)
                gui_clear_callbacks();
            if (i % 83 == 0)
                gui_set_status("working");
            std::this_thread::yield();
        }
    });
    recorder r;
    gui_show();
    pump();
    for (int round = 0; round < 300; round++) {
        dlg->show_keyed(0, recorder::on_done, &r, "4111111111111111", "", "");
        click(dlg, QDialogButtonBox::Ok);
        dlg->show_swipe(recorder::on_done, &r);
        type_swipe(sink(), dlg, ";4111111111111111=2512?");
        pump();
    }
    while (copies < 1000)
        std::this_thread::yield();
    stop = true;
    other.join();
    EXPECT_EQ(bad, 0);
    EXPECT_GT(r.done, 0);
}
