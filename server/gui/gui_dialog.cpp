// PravineGUIDialog: pages, timers, keypad, cancel and time-out, and the
// captures of the swipe and entry pages. See gui_dialog.h for the threading
// invariant.
#include "gui_dialog.h"

#include <QAbstractButton>
#include <QApplication>
#include <QByteArray>
#include <QCloseEvent>
#include <QFont>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QStyle>
#include <QThread>
#include <QWindow>

#include <string>
#include <string_view>

#include "pravine/keyed_capture.h"
#include "pravine/swipe_capture.h"

namespace {

// Overwrites a copy of entered text before it is released. A copy still
// shared with its source (a widget's own text) is only let go: filling it
// would merely detach it.
void wipe(QString &s)
{
    if (s.isDetached())
        s.fill(QChar(0));
    s.clear();
}
void wipe(QByteArray &b)
{
    if (b.isDetached())
        b.fill(0);
    b.clear();
}

// The field's text as Latin-1 bytes; the intermediate copies are wiped.
std::string latin1_text(const QLineEdit *edit)
{
    QString text = edit->text();
    QByteArray bytes = text.toLatin1();
    std::string out(bytes.constData(), static_cast<size_t>(bytes.size()));
    wipe(bytes);
    wipe(text);
    return out;
}

// Empties a field for good: QLineEdit::clear() is an edit that undo takes
// back, so every page change would add to the field's undo history (with
// what was typed into it, card numbers included) for the life of the
// dialog. setText() starts the history afresh; the cursor goes back to the
// start, where clear() leaves it (a masked field types from there).
void empty_field(QLineEdit *e)
{
    e->setText(QString());
    e->setCursorPosition(0);
}

} // namespace

PravineGUIDialog::PravineGUIDialog(int mode) : QDialog(nullptr), guimode(mode)
{
    ui.setupUi(this);

    const Qt::WindowFlags keep_on_top = Qt::WindowTitleHint | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint;
    if (guimode & GUI_MODE_FULLSCREEN) {
        setWindowFlags(keep_on_top);
        setWindowState(Qt::WindowFullScreen);
    } else {
        // On top, with a title bar and no close, minimise or maximise button.
        setWindowFlags(Qt::Window | keep_on_top);
    }
    if (guimode & GUI_MODE_TOUCHSCREEN) {
        QFont f = font();
        f.setPointSize(32);
        setFont(f);
        QFont keys = f;
        keys.setPointSize(42);
        for (QToolButton *b : ui.keyBtn)
            b->setFont(keys);
        if (!(guimode & GUI_MODE_FULLSCREEN))
            setFixedSize(800, 600);
    } else {
        ui.keyPadGroup->hide();
        if (!(guimode & GUI_MODE_FULLSCREEN))
            setFixedSize(400, 300);
    }

    // The swipe sink holds the keyboard focus but shows nothing, and keeps no
    // undo history of the card data typed into it.
    ui.cardEntryEdit->setMinimumSize(0, 0);
    ui.cardEntryEdit->setMaximumSize(0, 0);
    ui.cardEntryEdit->setUndoRedoEnabled(false);
    ui.cardEntryEdit->setAcceptRichText(false);
    // Status texts are shown as they are, never read as markup.
    ui.statusLabel->setTextFormat(Qt::PlainText);
    ui.page_4->installEventFilter(this); // places the status label

    auto *digits = new QRegularExpressionValidator(QRegularExpression(QStringLiteral("\\d+")), this);
    ui.cardNumEdit->setValidator(digits);
    ui.expDateEdit->setValidator(digits);
    ui.cvvEdit->setValidator(digits);

    reset_entry();
    // Return in a field already takes the entry; a default button would take
    // it a second time once the key reaches the dialog.
    for (QAbstractButton *b : ui.buttonBox->buttons())
        if (auto *pb = qobject_cast<QPushButton *>(b)) {
            pb->setAutoDefault(false);
            pb->setDefault(false);
        }
    // The form's Ok would run a keyed check on the status page, where the
    // dialog starts: only the status page's own buttons are offered.
    update_buttons(0, can_cancel);

    connect(&swipe_poll_timer, &QTimer::timeout, this, &PravineGUIDialog::get_entry_data_swipe);
    connect(&entry_timer, &QTimer::timeout, this, &PravineGUIDialog::do_timeout);
    connect(&focus_timer, &QTimer::timeout, this, &PravineGUIDialog::focus_dialog);
    for (QLineEdit *e : {ui.cardNumEdit, ui.expDateEdit, ui.giftPinEdit, ui.cvvEdit, ui.zipCodeEdit, ui.phoneEdit})
        connect(e, &QLineEdit::returnPressed, this, &PravineGUIDialog::get_entry_data_keyed);
    connect(ui.buttonBox, &QDialogButtonBox::accepted, this, &PravineGUIDialog::get_entry_data_keyed);
    connect(ui.buttonBox, &QDialogButtonBox::rejected, this, &PravineGUIDialog::do_canceled);
    connect(ui.keyNextBtn, &QPushButton::clicked, this, &PravineGUIDialog::keyedNext);
    connect(ui.keyPreviousBtn, &QPushButton::clicked, this, &PravineGUIDialog::keyedPrevious);
    connect(qApp, &QApplication::focusChanged, this, &PravineGUIDialog::widgetFocusChanged);
    for (int d = 0; d < 10; d++)
        connect(ui.keyBtn[d], &QToolButton::clicked, this, [this, d] { keyedButton(QString::number(d)); });
    connect(ui.keyClearBtn, &QToolButton::clicked, this, &PravineGUIDialog::keyedClear);
    connect(ui.keyBackspaceBtn, &QToolButton::clicked, this, &PravineGUIDialog::keyedBackspace);
}

PravineGUIDialog::~PravineGUIDialog()
{
    // The form's widgets go with QDialog's destructor, after this class is
    // gone: focus changes they cause must not reach this object any more.
    disconnect(qApp, nullptr, this, nullptr);
    swipe_poll_timer.stop();
    focus_timer.stop();
    entry_timer.stop();
    std::lock_guard<std::recursive_mutex> lock(entry_lock_);
    entry_data_free(captured_data);
    captured_data = nullptr;
}

void PravineGUIDialog::set_intervals(int swipe_poll, int focus, int entry)
{
    swipe_poll_ms = swipe_poll;
    focus_ms = focus;
    entry_ms = entry;
}

void PravineGUIDialog::clear_callbacks()
{
    std::lock_guard<std::recursive_mutex> lock(entry_lock_);
    cb_epoch_++;
    done_cb = nullptr;
    done_thunk = nullptr;
    cancel_cb = nullptr;
    cancel_thunk = nullptr;
}

uint64_t PravineGUIDialog::callback_epoch()
{
    std::lock_guard<std::recursive_mutex> lock(entry_lock_);
    return cb_epoch_;
}

// ------------------------------------------------------------ public slots

void PravineGUIDialog::show()
{
    reset_entry();
    focus_dialog();
    focus_timer.start(focus_ms);
    if (guimode & GUI_MODE_FULLSCREEN)
        QDialog::showFullScreen();
    else
        QDialog::show();
}

void PravineGUIDialog::hide()
{
    entry_open = false;
    focus_timer.stop();
    swipe_poll_timer.stop();
    entry_timer.stop();
    QDialog::hide();
}

void PravineGUIDialog::show_status()
{
    QString status = ui.statusLabel->text();
    reset_entry();
    ui.statusLabel->setText(status);
    setWindowTitle(QStringLiteral("Status.."));
    swipe_poll_timer.stop();
    entry_timer.stop();
    ui.stackedWidget->setCurrentIndex(0);
    update_buttons(0, can_cancel);
    std::lock_guard<std::recursive_mutex> lock(entry_lock_);
    done_cb = nullptr;
    done_thunk = nullptr;
}

void PravineGUIDialog::show_swipe(p_gui_cb cb, void *thunk)
{
    reset_entry();
    setWindowTitle(QStringLiteral("Swipe Card..."));
    ui.stackedWidget->setCurrentIndex(1);
    update_buttons(1, true);
    ui.cardEntryEdit->setFocus();
    swipe_poll_timer.start(swipe_poll_ms);
    start_entry(cb, thunk);
}

void PravineGUIDialog::show_keyed(int data, p_gui_cb cb, void *thunk, QString account, QString exp, QString zip)
{
    reset_entry();
    setWindowTitle(QStringLiteral("Enter Card Information..."));
    swipe_poll_timer.stop();
    ui.stackedWidget->setCurrentIndex(2);
    update_buttons(2, true);
    keyed_mode = 0;
    ui.cardNumEdit->setText(account);
    for (QWidget *w : {static_cast<QWidget *>(ui.expDateLabel), static_cast<QWidget *>(ui.expDateEdit),
                       static_cast<QWidget *>(ui.cvvLabel), static_cast<QWidget *>(ui.cvvEdit),
                       static_cast<QWidget *>(ui.giftPinLabel), static_cast<QWidget *>(ui.giftPinEdit),
                       static_cast<QWidget *>(ui.zipCodeLabel), static_cast<QWidget *>(ui.zipCodeEdit)})
        w->hide();
    empty_field(ui.expDateEdit);
    if (data & GUI_KEYED_EXPIRY) {
        ui.expDateLabel->show();
        ui.expDateEdit->show();
        ui.expDateEdit->setText(exp);
    }
    if (data & GUI_KEYED_GIFTPIN) {
        ui.giftPinLabel->show();
        ui.giftPinEdit->show();
    }
    if (data & GUI_KEYED_CVV) {
        ui.cvvLabel->show();
        ui.cvvEdit->show();
    }
    if (data & GUI_KEYED_ZIP) {
        ui.zipCodeLabel->show();
        ui.zipCodeEdit->show();
        ui.zipCodeEdit->setText(zip);
    }
    ui.cardGroup->show();
    ui.keyNextBtn->show();
    ui.keyPreviousBtn->show();
    ui.phoneGroup->hide();
    keypad_target = ui.cardNumEdit;
    ui.cardNumEdit->setFocus();
    start_entry(cb, thunk);
}

void PravineGUIDialog::show_phone(p_gui_cb cb, void *thunk)
{
    reset_entry();
    setWindowTitle(QStringLiteral("Enter Phone Number..."));
    ui.stackedWidget->setCurrentIndex(2);
    update_buttons(2, true);
    keyed_mode = 1;
    ui.cardGroup->hide();
    ui.keyNextBtn->hide();
    ui.keyPreviousBtn->hide();
    ui.phoneGroup->show();
    keypad_target = ui.phoneEdit;
    ui.phoneEdit->setFocus();
    start_entry(cb, thunk);
}

void PravineGUIDialog::set_status(QString status) { ui.statusLabel->setText(status); }

void PravineGUIDialog::set_cancel_cb(p_gui_cancel_cb cb, void *thunk)
{
    std::lock_guard<std::recursive_mutex> lock(entry_lock_);
    if (posted_epoch_ && *posted_epoch_ != cb_epoch_)
        return; // posted before the callbacks were cleared: its owner is gone
    cancel_cb = cb;
    cancel_thunk = thunk;
}

void PravineGUIDialog::set_can_cancel(bool can)
{
    can_cancel = can;
    if (current_page() == 0)
        update_buttons(0, can);
}

p_gui_entrytype_t PravineGUIDialog::entry_type()
{
    std::lock_guard<std::recursive_mutex> lock(entry_lock_);
    return captured_type;
}

K_hash_dict_t *PravineGUIDialog::entry_data()
{
    std::lock_guard<std::recursive_mutex> lock(entry_lock_);
    return captured_data ? K_hash_dict_dup(captured_data) : K_hash_dict_create(0);
}

void PravineGUIDialog::reset_data()
{
    {
        std::lock_guard<std::recursive_mutex> lock(entry_lock_);
        captured_type = GUI_ENTRY_NONE;
        entry_data_free(captured_data);
        captured_data = K_hash_dict_create(0);
        can_cancel = true;
        entry_open = false;
        done_cb = nullptr;
        done_thunk = nullptr;
    }
    // A timer belongs to its thread: from elsewhere, the stop is posted.
    if (QThread::currentThread() == thread())
        entry_timer.stop();
    else
        QMetaObject::invokeMethod(&entry_timer, "stop", Qt::QueuedConnection);
}

void PravineGUIDialog::display_error(QString msg)
{
    QMessageBox::critical(nullptr, QStringLiteral("ERROR"), msg, QMessageBox::Ok);
}

// ----------------------------------------------------------- private slots

void PravineGUIDialog::get_entry_data_swipe()
{
    if (!entry_open)
        return;
    QString text = ui.cardEntryEdit->toPlainText();
    if (text.isEmpty())
        return;
    if (static_cast<size_t>(text.size()) > SWIPE_TEXT_MAX) {
        // Far longer than any card read (a key held down, a paste): drop it
        // and keep listening, so that the next swipe starts clean.
        wipe(text);
        clear_swipe_sink();
        swipe_last_length = 0;
        return;
    }
    const int previous = swipe_last_length;
    swipe_last_length = static_cast<int>(text.size());
    if (previous != swipe_last_length) {
        wipe(text); // the reader may still be typing
        return;
    }
    text.remove(QLatin1Char('\n'));
    if (text.isEmpty())
        return;

    swipe_poll_timer.stop();
    QByteArray bytes = text.toLatin1();
    wipe(text);
    K_hash_dict_t *data = K_hash_dict_create(0);
    if (data)
        swipe_classify(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())), data);
    wipe(bytes);
    entry_timer.stop();
    swipe_last_length = 0;
    clear_swipe_sink();
    capture_done(GUI_ENTRY_SWIPE, data);
}

void PravineGUIDialog::get_entry_data_keyed()
{
    // An entry is taken once: a second Ok or Return after the capture, or
    // one after Cancel or the time-out, reports nothing more.
    if (!entry_open || current_page() != 2)
        return;
    if (keyed_mode == 0)
        validate_keyed();
    else if (keyed_mode == 1)
        take_phone();
}

void PravineGUIDialog::do_canceled() { end_entry(GUI_CANCEL_USER); }

void PravineGUIDialog::do_timeout() { end_entry(GUI_CANCEL_TIMEOUT); }

void PravineGUIDialog::focus_dialog()
{
    if (!isVisible() || isActiveWindow()) {
        // Until the dialog is shown again or another window takes the front
        // (changeEvent).
        focus_timer.stop();
        return;
    }
    if (windowHandle() && QGuiApplication::focusWindow() == windowHandle()) {
        // The window system gives this window the keys already, but the
        // widgets were never told: where no window manager takes the focus
        // from a hidden window (the offscreen platform), the window shown
        // again still has it, and asking for it changes nothing.
        QT_WARNING_PUSH
        QT_WARNING_DISABLE_DEPRECATED
        QApplication::setActiveWindow(this);
        QT_WARNING_POP
    } else {
        QDialog::show();
        activateWindow();
        raise();
        setFocus();
        bring_to_front();
    }
    if (current_page() == 1)
        ui.cardEntryEdit->setFocus();
    else if (current_page() == 2)
        (keyed_mode == 0 ? ui.cardNumEdit : ui.phoneEdit)->setFocus();
}

void PravineGUIDialog::keyedNext() { move_keypad_target(keyed_next); }

void PravineGUIDialog::keyedPrevious() { move_keypad_target(keyed_previous); }

void PravineGUIDialog::widgetFocusChanged(QWidget *, QWidget *now)
{
    for (QLineEdit *e : {ui.cardNumEdit, ui.expDateEdit, ui.giftPinEdit, ui.cvvEdit, ui.zipCodeEdit, ui.phoneEdit})
        if (now == e)
            keypad_target = e;
}

void PravineGUIDialog::keyedButton(QString num)
{
    if (keypad_target)
        keypad_target->insert(num);
}

void PravineGUIDialog::keyedClear()
{
    if (keypad_target)
        empty_field(keypad_target);
}

void PravineGUIDialog::keyedBackspace()
{
    if (keypad_target)
        keypad_target->backspace();
}

// ------------------------------------------------------ events and helpers

void PravineGUIDialog::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        event->accept(); // QDialog would close on Escape
        return;
    }
    QDialog::keyPressEvent(event);
}

void PravineGUIDialog::closeEvent(QCloseEvent *event) { event->ignore(); }

bool PravineGUIDialog::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == ui.page_4 && event->type() == QEvent::Resize) {
        // Where the page's layout would put its one widget: the whole page
        // inside the style's layout margins.
        QStyle *s = ui.page_4->style();
        const QMargins m(s->pixelMetric(QStyle::PM_LayoutLeftMargin, nullptr, ui.page_4),
                         s->pixelMetric(QStyle::PM_LayoutTopMargin, nullptr, ui.page_4),
                         s->pixelMetric(QStyle::PM_LayoutRightMargin, nullptr, ui.page_4),
                         s->pixelMetric(QStyle::PM_LayoutBottomMargin, nullptr, ui.page_4));
        ui.statusLabel->setGeometry(ui.page_4->rect().marginsRemoved(m));
    }
    return QDialog::eventFilter(watched, event);
}

void PravineGUIDialog::changeEvent(QEvent *event)
{
    QDialog::changeEvent(event);
    // The focus keeper runs only while another window holds the front, and
    // not while the dialog's own error box holds it.
    if (event->type() == QEvent::ActivationChange && isVisible() && !isActiveWindow() && !error_box_open)
        focus_timer.start(focus_ms);
}

void PravineGUIDialog::update_buttons(int page, bool cancel)
{
    // The form's two buttons stay in the row and are shown or hidden: a row
    // made anew at every change (buttons deleted, made, polished and laid
    // out) cost more than the rest of the page change. A button that is
    // offered already stays as it is.
    ui.buttonBox->button(QDialogButtonBox::Ok)->setHidden(page != 2);
    ui.buttonBox->button(QDialogButtonBox::Cancel)->setHidden(!cancel);
}

void PravineGUIDialog::end_entry(int reason)
{
    entry_open = false;
    can_cancel = false;
    update_buttons(-1, false); // nothing more to press
    swipe_poll_timer.stop();
    entry_timer.stop();
    std::lock_guard<std::recursive_mutex> lock(entry_lock_);
    captured_type = GUI_ENTRY_NONE;
    if (cancel_cb)
        cancel_cb(reason, cancel_thunk);
}

void PravineGUIDialog::reset_entry()
{
    swipe_poll_timer.stop();
    // Message boxes left open (a start-up error, a failed keyed check) close;
    // this dialog ignores the request.
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w != this && qobject_cast<QDialog *>(w))
            w->close();
    ui.statusLabel->clear();
    clear_swipe_sink();
    // A swipe left half-read (cancelled, timed out, page changed) must not
    // count as the previous tick of the next one.
    swipe_last_length = 0;
    for (QLineEdit *e : {ui.cardNumEdit, ui.expDateEdit, ui.giftPinEdit, ui.cvvEdit, ui.zipCodeEdit, ui.phoneEdit})
        empty_field(e);
    reset_data();
}

void PravineGUIDialog::bring_to_front()
{
    raise();
    activateWindow();
}

void PravineGUIDialog::start_entry(p_gui_cb cb, void *thunk)
{
    {
        std::lock_guard<std::recursive_mutex> lock(entry_lock_);
        if (posted_epoch_ && *posted_epoch_ != cb_epoch_) {
            cb = nullptr; // posted before the callbacks were cleared
            thunk = nullptr;
        }
        done_cb = cb;
        done_thunk = thunk;
    }
    entry_open = true;
    entry_timer.start(entry_ms);
}

void PravineGUIDialog::validate_keyed()
{
    keyed_entry entry;
    for (int f = 0; f < KEYED_FIELDS; f++) {
        entry.text[f] = latin1_text(field_edit(f));
        entry.visible[f] = field_edit(f)->isVisible();
    }
    if (const char *msg = keyed_check(entry)) {
        focus_timer.stop(); // the box must be able to hold the focus
        error_box_open = true;
        QMessageBox::critical(this, QStringLiteral("ERROR"), QString::fromLatin1(msg), QMessageBox::Ok);
        error_box_open = false;
        if (current_page() == 2)
            focus_timer.start(focus_ms);
        return;
    }
    entry_timer.stop();
    K_hash_dict_t *data = K_hash_dict_create(0);
    if (data)
        keyed_store(entry, data);
    capture_done(GUI_ENTRY_KEYED, data);
}

void PravineGUIDialog::take_phone()
{
    K_hash_dict_t *data = K_hash_dict_create(0);
    std::string text = latin1_text(ui.phoneEdit);
    if (data && !text.empty()) {
        std::string digits = phone_digits(text);
        K_hash_dict_insert_len(data, "input", digits.data(), digits.size());
        swipe_wipe(digits);
    }
    swipe_wipe(text);
    entry_timer.stop();
    capture_done(GUI_ENTRY_PHONE, data);
}

void PravineGUIDialog::capture_done(p_gui_entrytype_t type, K_hash_dict_t *data)
{
    entry_open = false;
    std::lock_guard<std::recursive_mutex> lock(entry_lock_);
    entry_data_free(captured_data);
    captured_data = data;
    captured_type = type;
    if (done_cb)
        done_cb(done_thunk);
}

void PravineGUIDialog::clear_swipe_sink() { ui.cardEntryEdit->clear(); }

void PravineGUIDialog::move_keypad_target(keyed_field (*move)(keyed_field, const bool *))
{
    bool visible[KEYED_FIELDS];
    keyed_field from = KEYED_NONE;
    for (int f = 0; f < KEYED_FIELDS; f++) {
        visible[f] = field_edit(f)->isVisible();
        if (keypad_target == field_edit(f))
            from = static_cast<keyed_field>(f);
    }
    // The focus change makes the new field the keypad's target.
    field_edit(move(from, visible))->setFocus(Qt::OtherFocusReason);
}

QLineEdit *PravineGUIDialog::field_edit(int field) const
{
    switch (field) {
    case KEYED_EXPIRY:
        return ui.expDateEdit;
    case KEYED_GIFTPIN:
        return ui.giftPinEdit;
    case KEYED_CVV:
        return ui.cvvEdit;
    case KEYED_ZIP:
        return ui.zipCodeEdit;
    default:
        return ui.cardNumEdit;
    }
}
