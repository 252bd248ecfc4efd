// The entry dialog on a real X server: a keyboard-wedge reader is a
// keyboard, so xdotool types a swipe into the focused window and the dialog
// must take it whole once the typing stops; keyed entry ends with a real
// Return; and each page is photographed from the screen for review
// (K_GUI_SHOT_DIR).
#include <QDir>
#include <QPixmap>
#include <QProcess>
#include <QScreen>

#include <string>

#include "gui_test_util.h"

using namespace guitest;

namespace {

class XvfbTest : public GuiTest {
protected:
    void SetUp() override
    {
        ASSERT_STREQ(std::getenv("QT_QPA_PLATFORM"), "xcb") << "run through run_under_xvfb.sh";
        GuiTest::SetUp();
        // The real timers: the swipe poll and the focus keeper as shipped.
        dlg->set_intervals(PravineGUIDialog::kSwipePollMs, PravineGUIDialog::kFocusMs, PravineGUIDialog::kEntryMs);
    }

    // Waits, pumping, until the dialog holds the keyboard focus in widget.
    void wait_for_focus(QWidget *widget)
    {
        GUI_WAIT_TRUE((pump(), dlg->isActiveWindow() && QApplication::focusWidget() == widget), 10000);
    }

    // Runs xdotool with args and waits for it, pumping the dialog meanwhile.
    void xdotool(const QStringList &args)
    {
        QProcess p;
        p.start("xdotool", args);
        ASSERT_TRUE(p.waitForStarted(5000)) << "xdotool is missing (scripts/deps.sh installs it)";
        GUI_WAIT_TRUE((pump(), p.state() == QProcess::NotRunning), 20000);
        ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    }

    // Photographs the whole screen as the X server shows it.
    void screenshot(const char *name)
    {
        QTest::qWait(200); // let the page be exposed and painted
        const char *dir = std::getenv("K_GUI_SHOT_DIR");
        ASSERT_NE(dir, nullptr);
        QDir().mkpath(dir);
        QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0);
        ASSERT_FALSE(shot.isNull());
        ASSERT_TRUE(shot.save(QString("%1/%2.png").arg(dir, name)));
    }
};

class XvfbTouchTest : public XvfbTest {
protected:
    int mode() const override { return GUI_MODE_TOUCHSCREEN; }
};

} // namespace

TEST_F(XvfbTest, SwipeTypedByAKeyboardWedgeReader)
{
    recorder r;
    gui_set_cancel_cb(recorder::on_cancel, &r);
    gui_show();
    gui_show_status();
    gui_set_status("Waiting for the card");
    pump();
    screenshot("status");
    gui_show_swipe(recorder::on_done, &r);
    wait_for_focus(sink());
    screenshot("swipe");

    // Escape from the reader or the clerk leaves the page as it is.
    xdotool({"key", "Escape"});
    EXPECT_TRUE(dlg->isVisible());
    EXPECT_EQ(dlg->current_page(), 1);

    const char *track = "%B4111111111111111^DOE/JOHN^2512101?;4111111111111111=2512101?";
    xdotool({"type", "--delay", "5", QString(track) + "\n"});
    GUI_WAIT_EQ((pump(), r.done.load()), 1, 10000);
    EXPECT_EQ(gui_entry_type(), GUI_ENTRY_SWIPE);
    EXPECT_EQ(captured(), (std::map<std::string, std::string>{{"trackdata", track}}));
    EXPECT_EQ(sink()->toPlainText(), "");
    EXPECT_EQ(r.cancels, 0);
}

TEST_F(XvfbTest, KeyedAndPhonePagesTakeRealKeys)
{
    recorder r;
    gui_show();
    gui_show_keyed(15, recorder::on_done, &r, nullptr, "1225", "12345");
    wait_for_focus(dlg->form().cardNumEdit);
    xdotool({"type", "--delay", "5", "4111111111111111"});
    xdotool({"key", "Tab", "Tab"}); // over the prefilled expiry to the gift card pin
    xdotool({"type", "--delay", "5", "77"});
    xdotool({"key", "Tab"});
    xdotool({"type", "--delay", "5", "123"});
    screenshot("keyed");
    xdotool({"key", "Return"});
    GUI_WAIT_EQ((pump(), r.done.load()), 1, 10000);
    QTest::qWait(100);
    EXPECT_EQ(r.done, 1); // Return takes the entry once
    EXPECT_EQ(captured(), (std::map<std::string, std::string>{
                              {"account", "4111111111111111"}, {"expdate", "1225"}, {"pin", "77"}, {"cv", "123"},
                              {"zip", "12345"}}));

    gui_show_phone(recorder::on_done, &r);
    wait_for_focus(dlg->form().phoneEdit);
    xdotool({"type", "--delay", "5", "5551234567"});
    screenshot("phone");
    click(dlg, QDialogButtonBox::Ok);
    EXPECT_EQ(r.done, 2);
    EXPECT_EQ(captured(), (std::map<std::string, std::string>{{"input", "5551234567"}}));
}

TEST_F(XvfbTouchTest, TouchscreenKeyedPage)
{
    gui_show();
    gui_show_keyed(GUI_KEYED_EXPIRY | GUI_KEYED_CVV | GUI_KEYED_ZIP, nullptr, nullptr, "4111", "", "");
    wait_for_focus(dlg->form().cardNumEdit);
    screenshot("keyed_touchscreen");
    EXPECT_TRUE(dlg->form().keyPadGroup->isVisible());
}
