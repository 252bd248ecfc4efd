// The entry dialog on Qt's offscreen platform: pages, keyed and phone
// capture, empty-field messages, keypad, cancel and time-out, swipe capture
// once the text stops growing, and the window's refusal to close.
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTextDocument>
#include <QWidget>

#include "gui_test_util.h"
#include "pravine/swipe_capture.h"

using namespace guitest;

namespace {

class DialogTest : public GuiTest {};

// The digits a field holds (a masked field's text keeps its separators).
std::string digits(const QLineEdit *e)
{
    std::string out;
    for (QChar c : e->text())
        if (c.isDigit())
            out += static_cast<char>(c.toLatin1());
    return out;
}

class TouchDialogTest : public GuiTest {
protected:
    int mode() const override { return GUI_MODE_TOUCHSCREEN; }
};

} // namespace

TEST_F(DialogTest, PagesTitlesAndButtons)
{
    dlg->show();
    ASSERT_TRUE(dlg->isVisible());
    EXPECT_EQ(dlg->current_page(), 0);
    EXPECT_EQ(dlg->windowTitle(), "Pravine");
    EXPECT_EQ(dlg->form().statusLabel->text(), ""); // the form's "Status" is cleared
    EXPECT_EQ(buttons(dlg), QDialogButtonBox::Cancel); // never the form's Ok on the status page
    EXPECT_EQ(dlg->windowFlags() & ~Qt::WindowType_Mask,
              Qt::WindowTitleHint | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint);
    EXPECT_EQ(dlg->size(), QSize(400, 300));
    EXPECT_FALSE(dlg->form().keyPadGroup->isVisible());

    recorder r;
    dlg->show_swipe(recorder::on_done, &r);
    EXPECT_EQ(dlg->current_page(), 1);
    EXPECT_EQ(dlg->windowTitle(), "Swipe Card...");
    EXPECT_EQ(buttons(dlg), QDialogButtonBox::Cancel);

    dlg->show_keyed(0, recorder::on_done, &r, "", "", "");
    EXPECT_EQ(dlg->current_page(), 2);
    EXPECT_EQ(dlg->windowTitle(), "Enter Card Information...");
    EXPECT_EQ(buttons(dlg), QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    EXPECT_TRUE(dlg->form().cardGroup->isVisible());
    EXPECT_FALSE(dlg->form().phoneGroup->isVisible());

    dlg->show_phone(recorder::on_done, &r);
    EXPECT_EQ(dlg->windowTitle(), "Enter Phone Number...");
    EXPECT_FALSE(dlg->form().cardGroup->isVisible());
    EXPECT_TRUE(dlg->form().phoneGroup->isVisible());

    dlg->set_status("Waiting for card");
    dlg->show_status();
    EXPECT_EQ(dlg->current_page(), 0);
    EXPECT_EQ(dlg->windowTitle(), "Status..");
    EXPECT_EQ(dlg->form().statusLabel->text(), "Waiting for card");
    EXPECT_EQ(buttons(dlg), QDialogButtonBox::Cancel);

    dlg->set_status("<b>not markup</b>");
    EXPECT_EQ(dlg->form().statusLabel->textFormat(), Qt::PlainText);

    dlg->hide();
    EXPECT_FALSE(dlg->isVisible());
}

TEST_F(DialogTest, KeyedFieldsFollowTheFlags)
{
    struct row {
        const char *name;
        int flags;
        bool exp, zip, cvv, pin;
    };
    const row rows[] = {
        {"card number alone", 0, false, false, false, false},
        {"expiry", GUI_KEYED_EXPIRY, true, false, false, false},
        {"zip", GUI_KEYED_ZIP, false, true, false, false},
        {"cvv", GUI_KEYED_CVV, false, false, true, false},
        {"gift pin", GUI_KEYED_GIFTPIN, false, false, false, true},
        {"everything", 15, true, true, true, true},
    };
    dlg->show();
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        dlg->show_keyed(r.flags, nullptr, nullptr, "4111", "1225", "12345");
        const auto &f = dlg->form();
        EXPECT_EQ(f.cardNumEdit->text(), "4111");
        EXPECT_EQ(f.expDateEdit->isVisible(), r.exp);
        EXPECT_EQ(f.expDateLabel->isVisible(), r.exp);
        EXPECT_EQ(f.expDateEdit->text(), r.exp ? "1225" : "");
        EXPECT_EQ(f.zipCodeEdit->isVisible(), r.zip);
        EXPECT_EQ(f.zipCodeEdit->text(), r.zip ? "12345" : "");
        EXPECT_EQ(f.cvvEdit->isVisible(), r.cvv);
        EXPECT_EQ(f.giftPinEdit->isVisible(), r.pin);
        EXPECT_EQ(f.giftPinEdit->echoMode(), QLineEdit::Password);
    }
}

TEST_F(DialogTest, KeyedCapture)
{
    struct row {
        const char *name;
        int flags;
        const char *exp, *zip;
        const char *typed_cvv;
        std::map<std::string, std::string> expected;
    };
    const row rows[] = {
        {"card number alone", 0, "", "", "", {{"account", "4111111111111111"}}},
        {"prefilled expiry and zip", GUI_KEYED_EXPIRY | GUI_KEYED_ZIP, "1225", "12345", "",
         {{"account", "4111111111111111"}, {"expdate", "1225"}, {"zip", "12345"}}},
        {"cvv typed", GUI_KEYED_CVV, "", "", "123", {{"account", "4111111111111111"}, {"cv", "123"}}},
    };
    dlg->show();
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        recorder rec;
        dlg->show_keyed(r.flags, recorder::on_done, &rec, "", r.exp, r.zip);
        QTest::keyClicks(dlg->form().cardNumEdit, "4111111111111111");
        QTest::keyClicks(dlg->form().cvvEdit, r.typed_cvv);
        click(dlg, QDialogButtonBox::Ok);
        EXPECT_EQ(rec.done, 1);
        EXPECT_EQ(gui_entry_type(), GUI_ENTRY_KEYED);
        EXPECT_EQ(captured(), r.expected);
    }
}

TEST_F(DialogTest, FieldLimits)
{
    dlg->show();
    dlg->show_keyed(15, nullptr, nullptr, "", "", "");
    const auto &f = dlg->form();
    QTest::keyClicks(f.cardNumEdit, "41a1-1");
    EXPECT_EQ(f.cardNumEdit->text(), "4111");
    QTest::keyClicks(f.cardNumEdit, std::string(40, '1').c_str());
    EXPECT_EQ(f.cardNumEdit->text().size(), 30);
    QTest::keyClicks(f.expDateEdit, "12/25");
    EXPECT_EQ(f.expDateEdit->text(), "1225");
    QTest::keyClicks(f.cvvEdit, "12345");
    EXPECT_EQ(f.cvvEdit->text(), "1234");
    QTest::keyClicks(f.zipCodeEdit, "K1A 0B1-9999");
    EXPECT_EQ(f.zipCodeEdit->text(), "K1A 0B1-9");
}

TEST_F(DialogTest, EmptyFieldsAreRefusedWithAMessage)
{
    struct row {
        const char *name;
        int flags;
        const char *account;
        const char *message;
    };
    const row rows[] = {
        {"no card number", 0, "", "Account cannot be empty"},
        {"zip named last", GUI_KEYED_ZIP, "", "Zipcode cannot be empty"},
        {"expiry", GUI_KEYED_EXPIRY, "4111", "Expiration date cannot be empty"},
        {"gift pin", GUI_KEYED_GIFTPIN, "4111", "Gift Pin cannot be empty"},
        {"cvv", GUI_KEYED_CVV, "4111", "CVV date cannot be empty"},
    };
    dlg->show();
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        recorder rec;
        dlg->show_keyed(r.flags, recorder::on_done, &rec, r.account, "", "");
        box_answer box;
        answer_next_box(&box);
        click(dlg, QDialogButtonBox::Ok);
        EXPECT_EQ(box.seen, 1);
        EXPECT_EQ(box.title, "ERROR");
        EXPECT_EQ(box.text, r.message);
        EXPECT_EQ(rec.done, 0);
        EXPECT_EQ(gui_entry_type(), GUI_ENTRY_NONE);
        EXPECT_EQ(dlg->current_page(), 2); // the entry goes on
    }
}

TEST_F(DialogTest, ReturnInAFieldCapturesOnce)
{
    dlg->show();
    recorder rec;
    dlg->show_keyed(0, recorder::on_done, &rec, "", "", "");
    dlg->form().cardNumEdit->setFocus();
    QTest::keyClicks(dlg->form().cardNumEdit, "4111111111111111");
    QTest::keyClick(dlg->form().cardNumEdit, Qt::Key_Return);
    EXPECT_EQ(rec.done, 1);
    EXPECT_EQ(captured(), (std::map<std::string, std::string>{{"account", "4111111111111111"}}));
}

TEST_F(DialogTest, AnEntryIsTakenOnce)
{
    dlg->show();
    recorder rec;
    dlg->set_cancel_cb(recorder::on_cancel, &rec);
    dlg->show_keyed(0, recorder::on_done, &rec, "4111", "", "");
    click(dlg, QDialogButtonBox::Ok);
    click(dlg, QDialogButtonBox::Ok); // a double click
    QTest::keyClick(dlg->form().cardNumEdit, Qt::Key_Return);
    EXPECT_EQ(rec.done, 1);

    // After Cancel the page stays, but Return in a field takes nothing.
    dlg->show_keyed(0, recorder::on_done, &rec, "4111", "", "");
    click(dlg, QDialogButtonBox::Cancel);
    QTest::keyClick(dlg->form().cardNumEdit, Qt::Key_Return);
    EXPECT_EQ(rec.cancels, 1);
    EXPECT_EQ(rec.done, 1);
    EXPECT_EQ(gui_entry_type(), GUI_ENTRY_NONE);
}

// A page change empties the fields and forgets what was typed into them:
// no undo step holds a card number afterwards, and a long run of status
// pages (several a sale) adds nothing the fields keep.
TEST_F(DialogTest, EmptiedFieldsKeepNoUndoHistory)
{
    dlg->show();
    const auto &f = dlg->form();
    const QList<QLineEdit *> fields = {f.cardNumEdit, f.expDateEdit, f.giftPinEdit,
                                       f.cvvEdit,     f.zipCodeEdit, f.phoneEdit};
    recorder rec;
    dlg->show_keyed(15, recorder::on_done, &rec, "", "1225", "12345");
    QTest::keyClicks(f.cardNumEdit, "4111111111111111");
    QTest::keyClicks(f.cvvEdit, "123");
    QTest::keyClicks(f.giftPinEdit, "9876");
    ASSERT_TRUE(f.cardNumEdit->isUndoAvailable());
    click(dlg, QDialogButtonBox::Ok);
    ASSERT_EQ(rec.done, 1);
    for (int i = 0; i < 500; i++) {
        dlg->set_status("Working...");
        dlg->show_status();
    }
    for (QLineEdit *e : fields) {
        SCOPED_TRACE(e->objectName().toStdString());
        EXPECT_EQ(digits(e), "");
        EXPECT_FALSE(e->isUndoAvailable());
        e->undo();
        EXPECT_EQ(digits(e), "") << "an undo brought typed text back";
    }
    // The keypad's clear is as final.
    dlg->show_phone(recorder::on_done, &rec);
    QTest::keyClicks(f.phoneEdit, "5551234567");
    f.keyClearBtn->click();
    EXPECT_EQ(digits(f.phoneEdit), "");
    EXPECT_FALSE(f.phoneEdit->isUndoAvailable());
}

TEST_F(DialogTest, TimeOutBehindAnErrorBox)
{
    dlg->show();
    recorder rec;
    dlg->set_cancel_cb(recorder::on_cancel, &rec);
    dlg->set_intervals(3600000, 20, 50);
    dlg->show_keyed(0, recorder::on_done, &rec, "", "", "");
    box_answer box;
    answer_next_box(&box, [&] { return rec.cancels > 0; }); // the box stays open until the time-out
    click(dlg, QDialogButtonBox::Ok);
    EXPECT_EQ(box.text, "Account cannot be empty");
    EXPECT_EQ(rec.cancels, 1);
    EXPECT_EQ(rec.reason, GUI_CANCEL_TIMEOUT);
    EXPECT_EQ(rec.done, 0);
}

TEST_F(DialogTest, PhoneCapture)
{
    struct row {
        const char *name;
        const char *typed;
        std::string input;
    };
    const row rows[] = {
        {"nothing typed", "", ""},
        {"ten digits without the mask", "5551234567", "5551234567"},
        {"a short number", "555", "555"},
    };
    dlg->show();
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        recorder rec;
        dlg->show_phone(recorder::on_done, &rec);
        dlg->form().phoneEdit->setCursorPosition(0);
        QTest::keyClicks(dlg->form().phoneEdit, r.typed);
        click(dlg, QDialogButtonBox::Ok);
        EXPECT_EQ(rec.done, 1);
        EXPECT_EQ(gui_entry_type(), GUI_ENTRY_PHONE);
        EXPECT_EQ(captured(), (std::map<std::string, std::string>{{"input", r.input}}));
    }
}

TEST_F(DialogTest, CancelAndTimeOutReasons)
{
    dlg->show();
    recorder rec;
    dlg->set_cancel_cb(recorder::on_cancel, &rec);

    dlg->show_swipe(recorder::on_done, &rec);
    click(dlg, QDialogButtonBox::Cancel);
    EXPECT_EQ(rec.cancels, 1);
    EXPECT_EQ(rec.reason, GUI_CANCEL_USER);
    EXPECT_EQ(buttons(dlg), QDialogButtonBox::StandardButtons());
    EXPECT_FALSE(dlg->cancel_allowed());
    EXPECT_EQ(dlg->current_page(), 1); // the page stays

    dlg->set_intervals(3600000, 20, 30);
    dlg->show_keyed(0, recorder::on_done, &rec, "", "", "");
    GUI_WAIT_EQ(rec.cancels.load(), 2, 5000);
    EXPECT_EQ(rec.reason, GUI_CANCEL_TIMEOUT);
    ASSERT_TRUE(run_past(100)); // the time-out ends the entry once: no second one due meanwhile
    EXPECT_EQ(rec.cancels, 2);

    // Cancel on the status page; without a callback it only clears the buttons.
    dlg->set_intervals(3600000, 20, 3600000);
    dlg->show_status();
    click(dlg, QDialogButtonBox::Cancel);
    EXPECT_EQ(rec.cancels, 3);
    EXPECT_EQ(rec.reason, GUI_CANCEL_USER);
    dlg->set_cancel_cb(nullptr, nullptr);
    dlg->show_status();
    click(dlg, QDialogButtonBox::Cancel);
    EXPECT_EQ(rec.cancels, 3);
    EXPECT_EQ(buttons(dlg), QDialogButtonBox::StandardButtons());
    EXPECT_EQ(rec.done, 0);
}

TEST_F(DialogTest, CanCancelActsOnTheStatusPageOnly)
{
    dlg->show();
    dlg->show_status();
    EXPECT_EQ(buttons(dlg), QDialogButtonBox::Cancel);
    dlg->set_can_cancel(false);
    EXPECT_EQ(buttons(dlg), QDialogButtonBox::StandardButtons());
    dlg->set_can_cancel(true);
    EXPECT_EQ(buttons(dlg), QDialogButtonBox::Cancel);

    dlg->show_swipe(nullptr, nullptr);
    dlg->set_can_cancel(false);
    EXPECT_EQ(buttons(dlg), QDialogButtonBox::Cancel);
    dlg->show_keyed(0, nullptr, nullptr, "", "", "");
    dlg->set_can_cancel(false);
    EXPECT_EQ(buttons(dlg), QDialogButtonBox::Ok | QDialogButtonBox::Cancel);

    dlg->show_status(); // its reset allows Cancel again
    EXPECT_EQ(buttons(dlg), QDialogButtonBox::Cancel);
}

TEST_F(DialogTest, EscapeAndCloseLeaveTheDialogOpen)
{
    dlg->show();
    dlg->show_swipe(nullptr, nullptr);
    QTest::keyClick(dlg, Qt::Key_Escape);
    EXPECT_TRUE(dlg->isVisible());
    EXPECT_FALSE(dlg->close());
    EXPECT_TRUE(dlg->isVisible());
    EXPECT_EQ(dlg->current_page(), 1);
    EXPECT_EQ(buttons(dlg), QDialogButtonBox::Cancel);
}

TEST_F(DialogTest, SwipeIsTakenOnceTheTextStopsGrowing)
{
    dlg->show();
    recorder rec;
    dlg->show_swipe(recorder::on_done, &rec);
    tick();
    QTest::keyClicks(sink(), "%B4111111111111111^DOE/JOHN^25");
    tick(); // first sight of the text
    QTest::keyClicks(sink(), "12101?");
    tick(); // still growing
    EXPECT_EQ(rec.done, 0);
    QTest::keyClick(sink(), Qt::Key_Return);
    QTest::keyClicks(sink(), ";4111111111111111=2512101?");
    QTest::keyClick(sink(), Qt::Key_Return);
    tick();
    EXPECT_EQ(rec.done, 0);
    tick(); // same length twice: taken
    EXPECT_EQ(rec.done, 1);
    EXPECT_EQ(gui_entry_type(), GUI_ENTRY_SWIPE);
    EXPECT_EQ(captured(), (std::map<std::string, std::string>{
                              {"trackdata", "%B4111111111111111^DOE/JOHN^2512101?;4111111111111111=2512101?"}}));
    // The card data does not stay in the sink, nor in an undo history.
    EXPECT_EQ(sink()->toPlainText(), "");
    EXPECT_FALSE(sink()->document()->isUndoAvailable());
    tick();
    EXPECT_EQ(rec.done, 1);
}

TEST_F(DialogTest, LineBreaksAloneAreNeverTaken)
{
    dlg->show();
    recorder rec;
    dlg->show_swipe(recorder::on_done, &rec);
    QTest::keyClick(sink(), Qt::Key_Return);
    QTest::keyClick(sink(), Qt::Key_Return);
    tick();
    tick();
    tick();
    EXPECT_EQ(rec.done, 0);
    EXPECT_EQ(gui_entry_type(), GUI_ENTRY_NONE);
}

TEST_F(DialogTest, ACancelledSwipeDoesNotCutTheNextOneShort)
{
    dlg->show();
    recorder rec;
    dlg->set_cancel_cb(recorder::on_cancel, &rec);
    dlg->show_swipe(recorder::on_done, &rec);
    QTest::keyClicks(sink(), ";4111111111"); // 11 characters, then the clerk cancels
    tick();
    click(dlg, QDialogButtonBox::Cancel);
    ASSERT_EQ(rec.cancels, 1);

    dlg->show_swipe(recorder::on_done, &rec);
    QTest::keyClicks(sink(), ";4111111111"); // the next swipe, 11 characters in
    tick();
    EXPECT_EQ(rec.done, 0); // not taken as if its first tick had been seen before
    QTest::keyClicks(sink(), "111111=2512?");
    tick();
    tick();
    EXPECT_EQ(rec.done, 1);
    EXPECT_EQ(captured(), (std::map<std::string, std::string>{{"trackdata", ";4111111111111111=2512?"}}));
}

TEST_F(DialogTest, OverlongSinkTextIsDropped)
{
    dlg->show();
    recorder rec;
    dlg->show_swipe(recorder::on_done, &rec);
    sink()->setPlainText(QString(int(SWIPE_TEXT_MAX) + 1, QLatin1Char('7')));
    tick();
    tick();
    EXPECT_EQ(rec.done, 0);
    EXPECT_EQ(sink()->toPlainText(), "");
    QTest::keyClicks(sink(), ";4111=25?");
    tick();
    tick();
    EXPECT_EQ(rec.done, 1);
    EXPECT_EQ(captured(), (std::map<std::string, std::string>{{"trackdata", ";4111=25?"}}));
}

TEST_F(DialogTest, SwipeCompletesOnePollIntervalAfterTheLastKeystroke)
{
    dlg->set_intervals(PravineGUIDialog::kSwipePollMs, 20, 3600000);
    dlg->show();
    recorder rec;
    dlg->show_swipe(recorder::on_done, &rec);
    QTest::keyClicks(sink(), ";4111111111111111=2512101?");
    QElapsedTimer since_last_key;
    since_last_key.start();
    GUI_WAIT_EQ(rec.done.load(), 1, 10000);
    // Two ticks must see the same length, so the capture never comes sooner
    // than one interval (less the timer's allowed slack) after the last key.
    EXPECT_GE(since_last_key.elapsed(), PravineGUIDialog::kSwipePollMs * 95 / 100);
    EXPECT_EQ(captured(), (std::map<std::string, std::string>{{"trackdata", ";4111111111111111=2512101?"}}));
}

TEST_F(DialogTest, FocusKeeperTakesTheFrontBack)
{
    dlg->show();
    dlg->show_swipe(nullptr, nullptr);
    GUI_WAIT_TRUE(dlg->isActiveWindow(), 5000);
    QWidget other;
    other.show();
    other.activateWindow();
    GUI_WAIT_TRUE(other.isActiveWindow() || dlg->isActiveWindow(), 5000);
    GUI_WAIT_TRUE(dlg->isActiveWindow(), 5000);
    EXPECT_EQ(QApplication::focusWidget(), sink());

    dlg->show_phone(nullptr, nullptr);
    other.activateWindow();
    GUI_WAIT_TRUE(dlg->isActiveWindow() && QApplication::focusWidget() == dlg->form().phoneEdit, 5000);
}

TEST_F(DialogTest, FocusKeeperTakesTheKeysAgainAfterAHide)
{
    // Hidden after a sale and shown for the next one, it has the keys again
    // (on the offscreen platform the window keeps the window system's focus
    // while hidden, and only the widgets lose it).
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        dlg->show();
        dlg->show_swipe(nullptr, nullptr);
        GUI_WAIT_TRUE(dlg->isActiveWindow() && QApplication::focusWidget() == sink(), 5000);
        dlg->hide();
        EXPECT_FALSE(dlg->isActiveWindow());
    }
}

TEST_F(DialogTest, APageChangeClosesAnOpenErrorBox)
{
    dlg->show();
    dlg->show_keyed(0, nullptr, nullptr, "", "", "");
    // While the box of the failed check is open, the server moves the dialog
    // to its status page: the box closes and the entry page is left.
    QTimer::singleShot(50, [] { gui_show_status(); });
    QTimer::singleShot(60, [] { gui_process_events(); });
    // A box the page change left open would keep the click from returning:
    // the guard closes it then, and says so.
    bool forced = false;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&forced] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            forced = true;
            box->close();
        }
    });
    guard.start(120000);
    click(dlg, QDialogButtonBox::Ok); // returns when the box is gone
    guard.stop();
    EXPECT_FALSE(forced) << "the page change left the box open";
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_EQ(dlg->current_page(), 0);
}

TEST_F(DialogTest, KeypadIsHiddenWithoutTouchscreen)
{
    dlg->show();
    dlg->show_keyed(15, nullptr, nullptr, "", "", "");
    EXPECT_FALSE(dlg->form().keyPadGroup->isVisible());
    EXPECT_FALSE(dlg->form().keyNextBtn->isVisible());
}

TEST_F(TouchDialogTest, KeypadEditsTheLastFocusedField)
{
    dlg->show();
    EXPECT_EQ(dlg->size(), QSize(800, 600));
    EXPECT_EQ(dlg->font().pointSize(), 32);
    EXPECT_EQ(dlg->form().keyBtn[5]->font().pointSize(), 42);
    dlg->show_keyed(GUI_KEYED_EXPIRY | GUI_KEYED_CVV, nullptr, nullptr, "", "", "");
    GUI_WAIT_TRUE(dlg->isActiveWindow(), 5000);
    const auto &f = dlg->form();
    ASSERT_TRUE(f.keyPadGroup->isVisible());
    for (int d : {4, 1, 1, 1})
        f.keyBtn[d]->click();
    EXPECT_EQ(f.cardNumEdit->text(), "4111");
    f.keyBackspaceBtn->click();
    EXPECT_EQ(f.cardNumEdit->text(), "411");

    f.keyNextBtn->click(); // to the expiry
    GUI_WAIT_EQ(dlg->keypad_widget(), f.expDateEdit, 5000);
    f.keyBtn[1]->click();
    f.keyBtn[2]->click();
    EXPECT_EQ(f.expDateEdit->text(), "12");
    f.keyClearBtn->click();
    EXPECT_EQ(f.expDateEdit->text(), "");
    EXPECT_EQ(f.cardNumEdit->text(), "411");

    f.keyNextBtn->click(); // over the hidden gift pin to the cvv
    GUI_WAIT_EQ(dlg->keypad_widget(), f.cvvEdit, 5000);
    f.keyNextBtn->click(); // the zip is hidden: back to the card number
    GUI_WAIT_EQ(dlg->keypad_widget(), f.cardNumEdit, 5000);
    f.keyPreviousBtn->click(); // the last shown field
    GUI_WAIT_EQ(dlg->keypad_widget(), f.cvvEdit, 5000);
    f.keyPreviousBtn->click();
    GUI_WAIT_EQ(dlg->keypad_widget(), f.expDateEdit, 5000);

    // The phone page: the keypad fills the masked field, Next and Prev are gone.
    dlg->show_phone(nullptr, nullptr);
    EXPECT_FALSE(f.keyNextBtn->isVisible());
    for (int d : {5, 5, 5, 1})
        f.keyBtn[d]->click();
    click(dlg, QDialogButtonBox::Ok);
    EXPECT_EQ(captured(), (std::map<std::string, std::string>{{"input", "5551"}}));
}

// The status label, in no layout, sits where a layout would put it: the
// whole page inside the layout margins, also on a page of another size.
TEST_F(DialogTest, StatusLabelFillsItsPageAsALayoutWould)
{
    dlg->show();
    dlg->set_status("A status text long enough to be wrapped over more than one line of the page it is on");
    QWidget *page = dlg->form().page_4;
    for (QSize size : {page->size(), QSize(700, 500)}) {
        page->resize(size);
        QWidget holder; // the page is no window: neither is the reference
        auto *reference = new QWidget(&holder);
        auto *layout = new QVBoxLayout(reference);
        auto *label = new QLabel(reference);
        label->setWordWrap(true);
        layout->addWidget(label);
        reference->resize(size);
        layout->activate();
        EXPECT_EQ(dlg->form().statusLabel->geometry(), label->geometry()) << size.width() << "x" << size.height();
    }
}
