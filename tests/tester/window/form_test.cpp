// The main window's form as built: object names and kinds, captions and
// defaults, the 25 actions, the connectivity items, fixed properties, menus
// and the tab order.
#include <QAction>
#include <QHeaderView>
#include <QMenuBar>

#include "tester_test_util.h"

using namespace ttest;

namespace {

// GoogleTest builds a fresh fixture for each test, so every test below starts with its own newly
// built window. What one test changes, such as the text typed into the combo boxes or the focus
// that was moved, can't reach the next one. The window is not shown by the fixture; a test that
// needs real focus shows it itself.
struct FormTest : ::testing::Test {
    PravineTester w;
    // Done in the constructor, so it has taken effect before a test body looks at the window.
    // DefaultsAsBuilt expects the device path and device type lists to be empty at that point.
    FormTest() { PravineTesterProbe(w).noDiscovery(); }
    // Looks a child up by object name at any depth. T takes part in the search: an object with the
    // right name that can't be cast to T is not found, so a wrong kind shows up as a missing
    // widget. A base class is accepted, which is why get<QWidget>("kalvexUsername") finds a line
    // edit.
    template <class T>
    T *get(const char *name)
    {
        T *t = w.findChild<T *>(QString::fromLatin1(name));
        // EXPECT and not ASSERT, because the ASSERT macros return without a value and can't stand
        // in a function that returns a pointer. The message names the object that was looked for.
        EXPECT_NE(t, nullptr) << name;
        return t;
    }
};

} // namespace

TEST_F(FormTest, EveryWidgetByNameAndKind)
{
    // Object name against exact class name. The names matter beyond this test: findChild, the
    // probe's ui() members and the tab order below all address widgets by them, so renaming one
    // means changing it here too.
    const std::pair<const char *, const char *> widgets[] = {
        {"centralwidget", "QWidget"}, {"screens", "QStackedWidget"}, {"statusbar", "QStatusBar"},
        {"menubar", "QMenuBar"}, {"inputPage", "QWidget"}, {"progressPage", "QWidget"}, {"resultPage", "QWidget"},
        {"testPlanResultPage", "QWidget"}, {"groupBox", "QGroupBox"}, {"groupBox_2", "QGroupBox"},
        {"groupBox_3", "QGroupBox"}, {"groupBox_4", "QGroupBox"}, {"groupBox_5", "QGroupBox"},
        {"groupBox_6", "QGroupBox"}, {"groupBox_7", "QGroupBox"}, {"groupBox_8", "QGroupBox"},
        {"groupBox_9", "QGroupBox"}, {"groupBox_10", "QGroupBox"}, {"groupBox_11", "QGroupBox"},
        {"groupBox_12", "QGroupBox"}, {"testPlanResultBox", "QGroupBox"}, {"label", "QLabel"},
        {"label_2", "QLabel"}, {"label_3", "QLabel"}, {"label_4", "QLabel"}, {"label_5", "QLabel"},
        {"label_6", "QLabel"}, {"label_7", "QLabel"}, {"label_9", "QLabel"}, {"label_11", "QLabel"},
        {"kalvexUsername", "QLineEdit"}, {"kalvexPassword", "QLineEdit"}, {"pravineLocation", "QLineEdit"},
        {"pravineSharedSecret", "QLineEdit"}, {"pravineFlagsLabel", "QLabel"}, {"pravineFlags", "QLineEdit"},
        {"pravineFlagsSelect", "QToolButton"}, {"pravineCardclassLabel", "QLabel"},
        {"pravineCardclass", "QLineEdit"}, {"pravineCardclassSelect", "QToolButton"},
        {"pravineActionLabel", "QLabel"}, {"pravineAction", "QComboBox"}, {"logDirLabel", "QLabel"},
        {"logDir", "QLineEdit"}, {"logDirSelect", "QToolButton"}, {"deviceDeviceConnectivity", "QComboBox"},
        {"deviceDevicePath", "QComboBox"}, {"deviceDeviceType", "QComboBox"}, {"deviceIdleMessage", "QLineEdit"},
        {"Actions", "QStackedWidget"}, {"page", "QWidget"}, {"page_2", "QWidget"}, {"saleBtn", "QPushButton"},
        {"preauthBtn", "QPushButton"}, {"preauthcompleteBtn", "QPushButton"}, {"returnBtn", "QPushButton"},
        {"reversalBtn", "QPushButton"}, {"voidBtn", "QPushButton"}, {"settleBtn", "QPushButton"},
        {"quickSaleStartBtn", "QPushButton"}, {"quickSaleFinishBtn", "QPushButton"},
        {"uploadFileBtn", "QPushButton"}, {"kvsTable", "QTableWidget"}, {"kvsAdd", "QPushButton"},
        {"kvsEdit", "QPushButton"}, {"kvsRemove", "QPushButton"}, {"kvsClear", "QPushButton"},
        {"testPlanFilename", "QLabel"}, {"testPlanTable", "QTableWidget"}, {"testPlanSelectAll", "QPushButton"},
        {"testPlanSelectPassed", "QPushButton"}, {"testPlanSelectFailed", "QPushButton"},
        {"testPlanSelectUnknown", "QPushButton"}, {"testPlanSelectNotRun", "QPushButton"},
        {"testPlanDeselectAll", "QPushButton"}, {"testPlanDeleteData", "QPushButton"},
        {"testPlanGenerateReport", "QPushButton"}, {"send", "QPushButton"}, {"statusTest", "QLabel"},
        {"statusNotes", "QLabel"}, {"statusAction", "QLabel"}, {"statusAmount", "QLabel"},
        {"wait", "QProgressBar"}, {"status", "QLabel"}, {"cancel", "QDialogButtonBox"},
        {"resultEdit", "QTextEdit"}, {"logFilenamePrefixLabel", "QLabel"}, {"logFilename", "QLineEdit"},
        {"renameLogFiles", "QPushButton"}, {"paramsOpenKvxLog", "QPushButton"},
        {"paramsOpenLKDLog", "QPushButton"}, {"printReceipt", "QPushButton"}, {"restart", "QPushButton"},
        {"testPlanResultEdit", "QTextEdit"}, {"testPlanDispositionUnknown", "QRadioButton"},
        {"testPlanDispositionPass", "QRadioButton"}, {"testPlanDispositionFail", "QRadioButton"},
        {"testPlanExpectedOutcome", "QTextEdit"}, {"testPlanComments", "QPlainTextEdit"},
        {"testPlanNextEdit", "QTextEdit"}, {"testPlanOpenKvxLog", "QPushButton"},
        {"testPlanOpenLKDLog", "QPushButton"}, {"testPlanStop", "QPushButton"}, {"testPlanRetry", "QPushButton"},
        {"testPlanNext", "QPushButton"}, {"menuFile", "QMenu"}, {"menuProfiles", "QMenu"},
        {"menuDelete_Profile", "QMenu"}, {"menuTest_Plans", "QMenu"},
    };
    for (const auto &[name, kind] : widgets) {
        // Searched as a plain QObject, so that an object of the wrong kind is still found and
        // reported by its real class below instead of as missing.
        QObject *o = w.findChild<QObject *>(QString::fromLatin1(name));
        // Fatal, since the next line dereferences the pointer; the table is not checked past the
        // first missing name. A wrong kind is not fatal, so the loop goes on and reports further
        // ones.
        ASSERT_NE(o, nullptr) << name;
        // className() gives the most derived class that has its own meta-object, so this is
        // stricter than get<T>(): a subclass of QComboBox declared with Q_OBJECT would pass a cast
        // but fail here.
        EXPECT_STREQ(o->metaObject()->className(), kind) << name;
    }
    EXPECT_STREQ(w.metaObject()->className(), "PravineTester");
    EXPECT_EQ(w.objectName(), "PravineTester");
    EXPECT_EQ(w.windowTitle(), "Pravine Tester");
    // The window has not been shown yet, so this is the size set while building it, before a
    // window manager could change it.
    EXPECT_EQ(w.size(), QSize(931, 659));
    // The pages in their places.
    auto *screens = get<QStackedWidget>("screens");
    // The index of a page is part of what other tests rely on: the tests that send requests wait
    // until page 2, the result page, is current, and expect page 1 while a request is running.
    // Moving a page in the stack would break those waits.
    const char *pages[] = {"inputPage", "progressPage", "resultPage", "testPlanResultPage"};
    // Fatal, because widget(i) returns null for an index outside the stack and the loop
    // dereferences it.
    ASSERT_EQ(screens->count(), 4);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(screens->widget(i)->objectName(), pages[i]);
    auto *actions = get<QStackedWidget>("Actions");
    ASSERT_EQ(actions->count(), 2);
    EXPECT_EQ(actions->widget(0)->objectName(), "page");
    EXPECT_EQ(actions->widget(1)->objectName(), "page_2");
}

TEST_F(FormTest, DefaultsAsBuilt)
{
    EXPECT_EQ(get<QStackedWidget>("screens")->currentIndex(), 0);
    EXPECT_EQ(get<QStackedWidget>("Actions")->currentIndex(), 0);
    EXPECT_EQ(get<QLineEdit>("kalvexUsername")->text(), "xonp_zuuhjg:gzryzm");
    EXPECT_EQ(get<QLineEdit>("kalvexPassword")->text(), "v4lden7ray");
    EXPECT_EQ(get<QLineEdit>("kalvexPassword")->echoMode(), QLineEdit::Password);
    EXPECT_EQ(get<QLineEdit>("pravineSharedSecret")->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(get<QLineEdit>("pravineLocation")->text(), "localhost:8123");
    EXPECT_EQ(get<QLineEdit>("pravineFlags")->text(), "DEVICEONLY");
    EXPECT_EQ(get<QLineEdit>("deviceIdleMessage")->text(), "WELCOME");
    for (const char *empty : {"pravineSharedSecret", "pravineCardclass", "logDir", "logFilename"})
        EXPECT_EQ(get<QLineEdit>(empty)->text(), "") << empty;
    // Both tables start without rows. The empty parameter table is also why the Edit button below
    // is disabled, which the Tab test takes into account.
    EXPECT_EQ(get<QTableWidget>("kvsTable")->rowCount(), 0);
    EXPECT_EQ(get<QTableWidget>("testPlanTable")->rowCount(), 0);
    EXPECT_EQ(get<QComboBox>("deviceDevicePath")->count(), 0);
    EXPECT_EQ(get<QComboBox>("deviceDeviceType")->count(), 0);
    EXPECT_FALSE(get<QPushButton>("kvsEdit")->isEnabled());
    // Radio buttons in a group exclude one another, but Qt lets a group start with none checked.
    // The disposition therefore has no preset value until one is chosen.
    for (const char *radio : {"testPlanDispositionUnknown", "testPlanDispositionPass", "testPlanDispositionFail"})
        EXPECT_FALSE(get<QRadioButton>(radio)->isChecked()) << radio;
    for (const char *label : {"statusTest", "statusNotes", "label_3", "statusAction", "statusAmount", "status"})
        EXPECT_EQ(get<QLabel>(label)->text(), "") << label;
    // An action is a child object of the window whether or not a menu lists it. So this one is
    // found here even though the window's Profiles menu leaves it out while no profile is saved,
    // as the FileMenu test shows.
    auto *remember = get<QAction>("actionRemember_Last");
    EXPECT_TRUE(remember->isCheckable());
    EXPECT_FALSE(remember->isChecked());
}

TEST_F(FormTest, TheTwentyFiveActions)
{
    // The order counts as well as the names: the first entry is the default action, and the lists
    // are compared as a whole. An action added in the middle fails here even if nothing else
    // changes.
    const QStringList expected{"txnrequest",   "txnstart",     "txnfinish",      "cardrequest",  "passthrough",
                               "passthroughmac", "deviceload", "deviceinfo",     "deviceupload", "deviceprint",
                               "devicereboot", "devicepolemsg", "reqsignature",  "reqconfirm",   "reqinput",
                               "status",       "cancel",       "ping",           "version",      "modifyconfig",
                               "shutdown",     "seriallist",   "hidlist",        "bluetoothlist", "devicetypes"};
    auto *combo = get<QComboBox>("pravineAction");
    // The texts are gathered first and compared in one go, so a failure prints both complete lists
    // and not just the first differing entry.
    QStringList items;
    for (int i = 0; i < combo->count(); i++)
        items << combo->itemText(i);
    EXPECT_EQ(items, expected);
    EXPECT_EQ(combo->count(), 25);
    EXPECT_EQ(combo->currentIndex(), 0);
    EXPECT_EQ(combo->currentText(), "txnrequest");
    // The last valid index is 24, one less than the 25 items.
    EXPECT_EQ(combo->itemText(24), "devicetypes");
    // Not editable, so the action can only be one of the listed texts. Other tests pick one with
    // findText(), which gives -1 for an unknown text, and setting index -1 would leave the box
    // with no selection.
    EXPECT_FALSE(combo->isEditable());
}

TEST_F(FormTest, ConnectivityItemsAndEditableCombos)
{
    // The visible caption and the data stored behind it. The data is the prefix of the device name
    // in a request: with Serial chosen, the end-to-end sale expects p_device to be "SER:" followed
    // by the terminal's path. "None" has no colon, as no path follows it.
    const std::pair<const char *, const char *> items[] = {{"HID", "HID:"}, {"Serial", "SER:"}, {"Bluetooth", "BT:"},
                                                           {"IP", "IP:"},   {"IP Client", "IPCLIENT:"},
                                                           {"None", "None"}};
    auto *c = get<QComboBox>("deviceDeviceConnectivity");
    // Fatal, so that the loop below stays within the six entries of the table and within the box.
    ASSERT_EQ(c->count(), 6);
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(c->itemText(i), items[i].first);
        EXPECT_EQ(c->itemData(i).toString(), items[i].second);
    }
    // HID is what a user gets without choosing anything.
    EXPECT_EQ(c->currentIndex(), 0);
    EXPECT_FALSE(c->isEditable());
    for (const char *name : {"deviceDevicePath", "deviceDeviceType"}) {
        auto *combo = get<QComboBox>(name);
        EXPECT_TRUE(combo->isEditable()) << name;
        // The limit is far above the number of entries a list would normally hold, so the popup is
        // not cut down to Qt's default of ten visible items.
        EXPECT_EQ(combo->maxVisibleItems(), 10000) << name;
        // A typed text confirmed with Enter becomes an item.
        combo->setFocus();
        // Setting the text alone adds no item; a combo box inserts a typed text when Return is
        // pressed in its line edit. Both steps are needed, and the key goes straight to the line
        // edit, so the window needn't be visible.
        combo->lineEdit()->setText("typed text");
        QTest::keyClick(combo->lineEdit(), Qt::Key_Return);
        // findText() returns -1 when no item matches, so any other value proves that the text was
        // added to the list.
        EXPECT_NE(combo->findText("typed text"), -1) << name;
    }
}

TEST_F(FormTest, TablesAndFixedProperties)
{
    auto *kvs = get<QTableWidget>("kvsTable");
    EXPECT_EQ(kvs->columnCount(), 2);
    EXPECT_EQ(kvs->horizontalHeaderItem(0)->text(), "Key");
    EXPECT_EQ(kvs->horizontalHeaderItem(1)->text(), "Value");
    EXPECT_TRUE(kvs->alternatingRowColors());
    EXPECT_EQ(kvs->selectionMode(), QAbstractItemView::SingleSelection);
    EXPECT_EQ(kvs->selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_TRUE(kvs->showGrid());
    EXPECT_TRUE(kvs->horizontalHeader()->stretchLastSection());
    // isVisibleTo() tells whether the header would appear if the table were shown. Plain
    // isVisible() would be false for every widget of this window, which is never shown here, and
    // would prove nothing.
    EXPECT_FALSE(kvs->verticalHeader()->isVisibleTo(kvs));

    auto *plan = get<QTableWidget>("testPlanTable");
    // The first column has an empty caption but still needs a header item, since the loop reads
    // the text of all seven.
    const QStringList headers{"", "Name", "PAction", "Action", "Amount", "Outcome", "Comments"};
    ASSERT_EQ(plan->columnCount(), 7);
    for (int c = 0; c < 7; c++)
        EXPECT_EQ(plan->horizontalHeaderItem(c)->text(), headers[c]);
    // The plan table can be neither edited in place nor selected. With the custom policy, a right
    // click makes the table emit customContextMenuRequested, and the menu has to be supplied by
    // whoever handles that signal.
    EXPECT_EQ(plan->editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_EQ(plan->selectionMode(), QAbstractItemView::NoSelection);
    EXPECT_EQ(plan->contextMenuPolicy(), Qt::CustomContextMenu);
    EXPECT_TRUE(plan->horizontalHeader()->stretchLastSection());

    auto *send = get<QPushButton>("send");
    EXPECT_EQ(send->text(), "Send!");
    // A fixed policy in both directions keeps the layout from stretching the button when the
    // window grows; the minimum size then keeps it from falling below 100 by 100.
    EXPECT_EQ(send->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    EXPECT_EQ(send->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    EXPECT_EQ(send->minimumSize(), QSize(100, 100));
    auto *wait = get<QProgressBar>("wait");
    // With its minimum at the default of 0 too, a maximum of 0 makes a Qt progress bar show a busy
    // indicator instead of a percentage. Any other maximum would turn it into a bar that needs
    // progress values.
    EXPECT_EQ(wait->maximum(), 0);
    auto *cancel = get<QDialogButtonBox>("cancel");
    // The standard Cancel button must be there, because the cancel test clicks what
    // button(QDialogButtonBox::Cancel) returns, and that is null without it.
    EXPECT_EQ(cancel->standardButtons(), QDialogButtonBox::Cancel);
    EXPECT_TRUE(get<QTextEdit>("resultEdit")->isReadOnly());
    // Without wrapping, long lines scroll sideways and keep their columns, which matters for the
    // printed receipt that appears in this text.
    EXPECT_EQ(get<QTextEdit>("resultEdit")->lineWrapMode(), QTextEdit::NoWrap);
    EXPECT_FALSE(get<QPlainTextEdit>("testPlanComments")->isReadOnly());
    // The caption holds a real line break, so the button shows two lines.
    EXPECT_EQ(get<QPushButton>("testPlanGenerateReport")->text(), "Generate\nReport");
    // Server texts on the progress page are never taken as markup.
    for (const char *label : {"status", "statusAction", "statusAmount", "statusTest", "statusNotes"})
        EXPECT_EQ(get<QLabel>(label)->textFormat(), Qt::PlainText) << label;
    // The input page's labels stand above their fields, the result page's
    // in front of its field.
    for (const char *label : {"label", "label_2", "label_4", "label_6", "pravineFlagsLabel"})
        EXPECT_EQ(get<QLabel>(label)->alignment(), Qt::AlignLeft | Qt::AlignBottom) << label;
    EXPECT_EQ(get<QLabel>("logFilenamePrefixLabel")->alignment(), Qt::AlignRight | Qt::AlignVCenter);

    const std::pair<const char *, const char *> captions[] = {
        {"saleBtn", "Sale"}, {"preauthBtn", "Preauth"}, {"preauthcompleteBtn", "Preauth Complete"},
        {"returnBtn", "Return"}, {"reversalBtn", "Reversal"}, {"voidBtn", "Void"}, {"settleBtn", "Settle"},
        {"quickSaleStartBtn", "Quick Sale Start"}, {"quickSaleFinishBtn", "Quick Sale Finish"},
        {"uploadFileBtn", "Upload File"}, {"renameLogFiles", "Rename Log Files"}, {"paramsOpenKvxLog", "Kvx Log"},
        {"paramsOpenLKDLog", "LKD Log"}, {"printReceipt", "Print Receipt"}, {"restart", "Restart"}};
    for (const auto &[name, text] : captions)
        EXPECT_EQ(get<QPushButton>(name)->text(), text) << name;
    // Titles are not unique: "Result" belongs both to the result page's box and to the test
    // plan's. That is why boxes are looked up by object name and the title is only compared.
    const std::pair<const char *, const char *> titles[] = {
        {"groupBox", "Kalvex"}, {"groupBox_3", "Pravine Connection"}, {"groupBox_6", "Pravine Transaction"},
        {"groupBox_2", "Device"}, {"groupBox_7", "Common Actions"}, {"groupBox_4", "Parameters"},
        {"groupBox_8", "Test Plan"}, {"groupBox_5", "Result"}, {"testPlanResultBox", "Result"},
        {"groupBox_9", "Status"}, {"groupBox_12", "Expected Outcome"}, {"groupBox_10", "Comments"},
        {"groupBox_11", "Next"}};
    for (const auto &[name, text] : titles)
        EXPECT_EQ(get<QGroupBox>(name)->title(), text) << name;
}

TEST_F(FormTest, FileMenu)
{
    // The menus as the form builds them.
    QMainWindow bare;
    // A second copy of the form, set up on a plain main window. It shows what setupUi() alone
    // produces, before PravineTester's own code has changed the Profiles menu, so the two states
    // can be checked apart.
    Ui_PravineTester form;
    form.setupUi(&bare);
    QStringList built;
    // A submenu appears in its parent as an action that the menu creates for itself, so the menu's
    // object name is recorded for it and the action's own name for the rest.
    for (QAction *a : form.menuProfiles->actions())
        built << (a->menu() ? a->menu()->objectName() : a->objectName());
    EXPECT_EQ(built, (QStringList{"actionSave_Profile", "menuDelete_Profile", "actionRemember_Last"}));

    auto *file = get<QMenu>("menuFile");
    EXPECT_EQ(file->title(), "&File");
    QStringList entries;
    // Separators are recorded as "-", so their places are compared along with the entries.
    for (QAction *a : file->actions())
        entries << (a->isSeparator() ? QString("-") : a->menu() ? a->menu()->objectName() : a->objectName());
    EXPECT_EQ(entries, (QStringList{"menuProfiles", "menuTest_Plans", "-", "actionKalvex_Logging", "-", "action_Quit"}));
    // The window keeps the Profiles menu in step with the profiles: with
    // none saved it offers only to save one.
    QStringList profiles;
    // The same menu in the real window, where Delete Profile and Remember Last are gone. This
    // holds while no profile is saved where the window looks for them, so a profile left in the
    // test's settings would make it fail.
    for (QAction *a : get<QMenu>("menuProfiles")->actions())
        profiles << (a->menu() ? a->menu()->objectName() : a->objectName());
    EXPECT_EQ(profiles, (QStringList{"actionSave_Profile"}));
    QStringList plans;
    for (QAction *a : get<QMenu>("menuTest_Plans")->actions())
        plans << a->objectName();
    EXPECT_EQ(plans, (QStringList{"actionLoad_Test_Plan", "actionClose_Test_Plan"}));
    // The ampersand marks the letter that opens the entry from the keyboard. It is part of text(),
    // so it must be in the expected string.
    const std::pair<const char *, const char *> texts[] = {
        {"action_Quit", "&Quit"}, {"actionClose_Test_Plan", "&Close Test Plan"},
        {"actionKalvex_Logging", "&Kalvex Logging..."}, {"actionLoad_Test_Plan", "&Load Test Plan"},
        {"actionSave_Profile", "&Save Profile..."}, {"actionRemember_Last", "&Remember Last"}};
    for (const auto &[name, text] : texts)
        EXPECT_EQ(get<QAction>(name)->text(), text) << name;
    EXPECT_EQ(w.menuBar()->actions().size(), 1) << "the File menu alone";
}

namespace {

// The wanted order over the pages of the window. The first 31 names, from kalvexUsername up to and
// including send, belong to the input page, and the Tab test cuts the list there. A widget put
// into the tab order needs its place here as well.
const char *const kTabOrder[] = {
    "kalvexUsername", "kalvexPassword", "pravineLocation", "pravineSharedSecret", "pravineFlags",
    "pravineFlagsSelect", "pravineCardclass", "pravineCardclassSelect", "pravineAction", "logDir", "logDirSelect",
    "deviceDeviceConnectivity", "deviceDevicePath", "deviceDeviceType", "deviceIdleMessage", "saleBtn",
    "preauthBtn", "quickSaleStartBtn", "quickSaleFinishBtn", "preauthcompleteBtn", "returnBtn", "reversalBtn",
    "voidBtn", "settleBtn", "uploadFileBtn", "kvsAdd", "kvsEdit", "kvsRemove", "kvsClear", "kvsTable", "send",
    "cancel", "logFilename", "renameLogFiles", "paramsOpenKvxLog", "paramsOpenLKDLog", "resultEdit", "restart",
    "testPlanDispositionUnknown", "testPlanDispositionPass", "testPlanDispositionFail", "testPlanExpectedOutcome",
    "testPlanComments", "testPlanNextEdit", "testPlanOpenKvxLog", "testPlanOpenLKDLog", "testPlanResultEdit",
    "testPlanStop", "testPlanRetry", "testPlanNext", "testPlanSelectNotRun", "testPlanDeselectAll",
    "testPlanGenerateReport", "testPlanSelectUnknown", "testPlanSelectFailed", "testPlanDeleteData",
    "testPlanTable", "testPlanSelectPassed", "testPlanSelectAll"};

} // namespace

TEST_F(FormTest, FocusChainHoldsTheTabOrder)
{
    // A set for quick lookup: the real chain also holds widgets that are not in the list, such as
    // labels, containers and Qt's internal children, and these are skipped.
    QSet<QString> listed;
    for (const char *n : kTabOrder)
        listed.insert(n);
    QStringList chain;
    QWidget *start = get<QWidget>("kalvexUsername");
    QWidget *at = start;
    // The focus chain is a ring, so the walk ends when it is back at the start. The test comes
    // after the body because the starting widget has to be recorded too. Hidden and disabled
    // widgets are part of the ring, which lets this test check the order on pages that are not
    // shown.
    do {
        // The second condition records a name once, even if two widgets in the ring carry it.
        if (listed.contains(at->objectName()) && !chain.contains(at->objectName()))
            chain << at->objectName();
        at = at->nextInFocusChain();
    } while (at && at != start);
    QStringList expected;
    for (const char *n : kTabOrder)
        expected << n;
    // A listed widget that is absent from the ring makes the chain shorter, so a missing widget
    // fails here as well as a misplaced one.
    EXPECT_EQ(chain, expected);
}

TEST_F(FormTest, TabWalksTheInputPageInOrder)
{
    w.show();
    w.activateWindow();
    // QApplication::focusWidget() is null while no window of the application is active, so the
    // walk can't start before this.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    QWidget *first = get<QWidget>("kalvexUsername");
    first->setFocus(Qt::TabFocusReason);
    // The focus may arrive only after events have been processed, so it is waited for instead of
    // read at once.
    ASSERT_TRUE(wait_for([&] { return QApplication::focusWidget() == first; }, 5000));
    // The shown page's widgets in their order; the other pages' are passed
    // over. An editable combo box takes the focus through its line edit.
    QStringList visited;
    // Two limits: 31 distinct names are enough to cover the input page, and 40 key presses end the
    // loop if the focus gets stuck. There are more presses than names because a widget may keep
    // the focus for a further Tab without adding a name.
    for (int i = 0; i < 40 && visited.size() < 31; i++) {
        QWidget *f = QApplication::focusWidget();
        ASSERT_NE(f, nullptr);
        // Qt gives its internal child widgets names that begin with "qt_". The climb leads from
        // such a child to the widget the form named.
        QWidget *named = f;
        while (named && named->objectName().startsWith("qt_"))
            named = named->parentWidget();
        // The parent is recognised by its class, so this works whatever name the line edit inside
        // the combo box has.
        if (f->inherits("QLineEdit") && f->parentWidget() && f->parentWidget()->inherits("QComboBox"))
            named = f->parentWidget();
        // A name equal to the last one is not added again, so focus that stays within one widget
        // counts as one stop.
        if (visited.isEmpty() || visited.last() != named->objectName())
            visited << named->objectName();
        // The key goes to the widget that really has the focus, not to the named one found above,
        // just as it would from a keyboard.
        QTest::keyClick(f, Qt::Key_Tab);
    }
    QStringList expected;
    for (const char *n : kTabOrder) {
        expected << n;
        // The break follows the append, so send itself is the last name expected.
        if (QString(n) == "send")
            break;
    }
    // Edit is disabled in an empty table, so Tab passes it.
    expected.removeAll("kvsEdit");
    // The 31 names up to send less kvsEdit leave 30 to compare. The loop may have gathered a 31st,
    // where Tab went after send, and mid() cuts it off.
    EXPECT_EQ(visited.mid(0, expected.size()), expected);
}
