// PravineGUIDialog: the server's only window. It shows the progress of the
// transaction that holds it and, when a flow asks, captures a card swipe from
// a keyboard-wedge reader, keyed card data or a phone number, reporting back
// through a completion or a cancel callback.
//
// Invariant: every slot runs on the Qt thread that created the dialog. The
// captured entry (type and data) and the callbacks are shared with other
// threads through the bridge's direct calls; they are read and written only
// under entry_lock_, and a callback is called with that lock held, so once
// clear_callbacks() has returned no earlier callback can run. Timers are
// only ever started and stopped on the Qt thread.
#ifndef PRAVINE_GUI_DIALOG_H
#define PRAVINE_GUI_DIALOG_H

#include <QDialog>
#include <QMetaType>
#include <QString>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "gui_form.h"
#include "pravine/keyed_capture.h"
#include "pravine/gui.h"

Q_DECLARE_METATYPE(p_gui_cb)
Q_DECLARE_METATYPE(p_gui_cancel_cb)

class QLineEdit;

class PravineGUIDialog : public QDialog {
    Q_OBJECT

public:
    // Timer intervals in milliseconds.
    static constexpr int kSwipePollMs = 600;
    static constexpr int kFocusMs = 20;
    static constexpr int kEntryMs = 900000;

    explicit PravineGUIDialog(int guimode);
    ~PravineGUIDialog() override;

    // Shorter timers for tests; takes effect at the next start of each timer.
    void set_intervals(int swipe_poll_ms, int focus_ms, int entry_ms);

    // Any thread: removes both callbacks and invalidates the ones still on
    // their way in posted calls (see callback_epoch).
    void clear_callbacks();
    // Any thread: a posted call that installs a callback carries the epoch
    // read when it was posted, and runs its slot through run_posted; a
    // clear_callbacks in between makes it install nothing.
    uint64_t callback_epoch();
    template <class Fn> void run_posted(uint64_t epoch, Fn &&slot)
    {
        posted_epoch_ = epoch;
        slot();
        posted_epoch_.reset();
    }

    const Ui_PravineGUIDialog &form() const { return ui; }
    int current_page() const { return ui.stackedWidget->currentIndex(); }
    bool cancel_allowed() const { return can_cancel.load(); }
    QLineEdit *keypad_widget() const { return keypad_target; }

public slots:
    void show();
    void hide();
    void show_status();
    void show_swipe(p_gui_cb done_cb, void *thunk);
    void show_keyed(int data, p_gui_cb done_cb, void *thunk, QString account, QString exp, QString zip);
    void show_phone(p_gui_cb done_cb, void *thunk);
    void set_status(QString status);
    void set_cancel_cb(p_gui_cancel_cb cancel_cb, void *thunk);
    void set_can_cancel(bool can);
    p_gui_entrytype_t entry_type();
    K_hash_dict_t *entry_data();
    void reset_data();
    void display_error(QString msg);

private slots:
    void get_entry_data_swipe();
    void get_entry_data_keyed();
    void do_canceled();
    void do_timeout();
    void focus_dialog();
    void keyedNext();
    void keyedPrevious();
    void widgetFocusChanged(QWidget *old, QWidget *now);
    void keyedButton(QString num);
    void keyedClear();
    void keyedBackspace();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void changeEvent(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void update_buttons(int page, bool cancel);
    void end_entry(int reason);
    void reset_entry();
    void bring_to_front();
    void start_entry(p_gui_cb done_cb, void *thunk);
    void validate_keyed();
    void take_phone();
    void capture_done(p_gui_entrytype_t type, K_hash_dict_t *data);
    void clear_swipe_sink();
    QLineEdit *field_edit(int field) const;
    void move_keypad_target(keyed_field (*move)(keyed_field, const bool *));

    QTimer swipe_poll_timer;
    QTimer focus_timer;
    QTimer entry_timer;
    int swipe_poll_ms = kSwipePollMs;
    int focus_ms = kFocusMs;
    int entry_ms = kEntryMs;

    // Shared with other threads, under entry_lock_.
    std::recursive_mutex entry_lock_;
    p_gui_entrytype_t captured_type = GUI_ENTRY_NONE;
    K_hash_dict_t *captured_data = nullptr; // owned
    p_gui_cb done_cb = nullptr;
    void *done_thunk = nullptr;
    p_gui_cancel_cb cancel_cb = nullptr;
    void *cancel_thunk = nullptr;
    uint64_t cb_epoch_ = 0;
    std::atomic<bool> can_cancel{true};
    std::atomic<bool> entry_open{false}; // an entry page waits for its one capture

    // Qt thread only.
    std::optional<uint64_t> posted_epoch_; // set while a posted call runs
    int swipe_last_length = 0; // sink length at the last tick that saw text
    bool error_box_open = false; // the keyed check's error box is up

    QLineEdit *keypad_target = nullptr; // borrowed: one of the six line edits
    int keyed_mode = 0;                 // 0 card fields, 1 phone number
    int guimode;
    Ui_PravineGUIDialog ui;
};

#endif
