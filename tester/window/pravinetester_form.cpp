// The main window's widgets; see pravinetester_form.h.
#include "pravinetester_form.h"

#include <QCoreApplication>
#include <QFontMetrics>
#include <QHeaderView>
#include <QScreen>
#include <QStyle>
#include <QMainWindow>
#include <QSpacerItem>

#include <algorithm>
#include <iterator>

namespace {

// Builds a widget and gives it an object name in one step, so that name lookups such as the
// connectSlotsByName call at the end of setupUi can find it. The parent owns the widget. The pages
// pass nullptr and have no owner until addWidget puts them into their stack.
template <class W>
W *make(QWidget *parent, const char *name)
{
    auto *w = new W(parent);
    w->setObjectName(QString::fromLatin1(name));
    return w;
}

// The labels in front of fields stand right, centred vertically.
QLabel *field_label(QWidget *parent, const char *name)
{
    // This alignment lasts only for labels placed beside a field, as logFilenamePrefixLabel is;
    // add_fields replaces it for each label it puts above a field.
    auto *l = make<QLabel>(parent, name);
    l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return l;
}

// One labelled field of a group: the label above its field, the field's
// button (when it has one) to the field's right.
struct Field {
    QLabel *label;
    QWidget *field;
    // The default lets a field without a button be written as a pair, {label, field}, in the lists
    // given to add_fields.
    QWidget *button = nullptr;
};

// Declared ahead of its definition because add_fields, which comes first, ends its grid with one.
QSpacerItem *v_gap();

// Every group of the input page puts its labels above the fields: the
// fields then have the group's whole width, and at the window's default
// size each of them shows the text it is there for whole.
void add_fields(QGridLayout *grid, std::initializer_list<Field> fields)
{
    // row counts grid rows, not fields, since each field takes two. The four fields of the
    // transaction group give labels in rows 0, 2, 4 and 6, fields in rows 1, 3, 5 and 7, and the
    // closing gap in row 8.
    int row = 0;
    for (const Field &f : fields) {
        // Overrides the alignment set by field_label, so that the text sits directly on top of its
        // field's left edge.
        f.label->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
        grid->addWidget(f.label, row++, 0, 1, 2);
        if (f.button) {
            // row is not advanced here but with the button below, which keeps the two side by side
            // in the same row. Advancing it twice would push the button a row down.
            grid->addWidget(f.field, row, 0);
            grid->addWidget(f.button, row++, 1);
        } else {
            // Spans both columns, so a field without a button ends at the same right edge as the
            // buttons of its neighbours.
            grid->addWidget(f.field, row++, 0, 1, 2);
        }
    }
    // The gap takes all spare height below the last field. Groups of two fields stand next to
    // groups of four, and without it their fields would spread out instead of lining up at the
    // top.
    grid->addItem(v_gap(), row, 0, 1, 2);
}

// Each call makes a new item because a layout takes ownership of what addItem gets; one item must
// not be added to two places.
QSpacerItem *h_gap()
{
    return new QSpacerItem(20, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
}

QSpacerItem *v_gap()
{
    return new QSpacerItem(20, 20, QSizePolicy::Minimum, QSizePolicy::Expanding);
}

QGroupBox *group(QWidget *parent, const char *name)
{
    return make<QGroupBox>(parent, name);
}

// Passing the parent to the constructor installs the layout on that widget at once, so it must be
// used at most once per widget. Layouts nested in another one use the overload without a parent.
template <class L>
L *layout(QWidget *parent, const char *name)
{
    auto *l = new L(parent);
    l->setObjectName(QString::fromLatin1(name));
    return l;
}

// For nested layouts: the result belongs to nobody until addLayout hands it to an outer layout,
// which also gives the widgets in it their place on the page.
template <class L>
L *layout(const char *name)
{
    auto *l = new L();
    l->setObjectName(QString::fromLatin1(name));
    return l;
}

// The window owns the action, so it outlives the menus' use of it; a menu that gets it through
// addAction only refers to it.
QAction *action(QMainWindow *w, const char *name)
{
    auto *a = new QAction(w);
    a->setObjectName(QString::fromLatin1(name));
    return a;
}

// The form's functions call this in place of QObject::tr. The context is fixed to the window's
// class name, so translations have to be filed under it; without one the source text comes back
// unchanged.
QString tr(const char *text)
{
    return QCoreApplication::translate("PravineTester", text);
}

} // namespace

// Builds the whole tree once per window, in an order that matters: the widgets and pages first,
// then the bars and menus, then the tab order, and at the end the texts, the sizes and the
// automatic connections, which all need the finished widgets.
void Ui_PravineTester::setupUi(QMainWindow *window)
{
    // A name the caller has already set is kept.
    if (window->objectName().isEmpty())
        window->setObjectName("PravineTester");
    // Only the starting size: the minimum widths that sizeToContent sets later can force the
    // window wider when the font is large.
    window->resize(931, 659);

    action_Quit = action(window, "action_Quit");
    actionClose_Test_Plan = action(window, "actionClose_Test_Plan");
    actionKalvex_Logging = action(window, "actionKalvex_Logging");
    actionLoad_Test_Plan = action(window, "actionLoad_Test_Plan");
    actionSave_Profile = action(window, "actionSave_Profile");
    actionRemember_Last = action(window, "actionRemember_Last");
    // The one action with a lasting on/off state; the others are plain triggers.
    actionRemember_Last->setCheckable(true);

    centralwidget = make<QWidget>(window, "centralwidget");
    verticalLayout = layout<QVBoxLayout>(centralwidget, "verticalLayout");
    // The pages get their index from the order of the addWidget calls below: input 0, progress 1,
    // result 2, test plan result 3. Inserting a page earlier shifts the later ones, and
    // setCurrentIndex(0) at the end relies on the input page being first.
    screens = make<QStackedWidget>(centralwidget, "screens");

    // ---------------------------------------------------------- input page
    inputPage = make<QWidget>(nullptr, "inputPage");
    verticalLayout_2 = layout<QVBoxLayout>(inputPage, "verticalLayout_2");
    horizontalLayout = layout<QHBoxLayout>("horizontalLayout");

    groupBox = group(inputPage, "groupBox");
    gridLayout = layout<QGridLayout>(groupBox, "gridLayout");
    label = field_label(groupBox, "label");
    kalvexUsername = make<QLineEdit>(groupBox, "kalvexUsername");
    label_2 = field_label(groupBox, "label_2");
    kalvexPassword = make<QLineEdit>(groupBox, "kalvexPassword");
    // Masks what is displayed only; text() still returns what was typed.
    kalvexPassword->setEchoMode(QLineEdit::Password);
    add_fields(gridLayout, {{label, kalvexUsername}, {label_2, kalvexPassword}});
    horizontalLayout->addWidget(groupBox);

    groupBox_3 = group(inputPage, "groupBox_3");
    gridLayout_3 = layout<QGridLayout>(groupBox_3, "gridLayout_3");
    label_6 = field_label(groupBox_3, "label_6");
    pravineLocation = make<QLineEdit>(groupBox_3, "pravineLocation");
    label_7 = field_label(groupBox_3, "label_7");
    pravineSharedSecret = make<QLineEdit>(groupBox_3, "pravineSharedSecret");
    add_fields(gridLayout_3, {{label_6, pravineLocation}, {label_7, pravineSharedSecret}});
    horizontalLayout->addWidget(groupBox_3);

    groupBox_6 = group(inputPage, "groupBox_6");
    gridLayout_6 = layout<QGridLayout>(groupBox_6, "gridLayout_6");
    pravineFlagsLabel = field_label(groupBox_6, "pravineFlagsLabel");
    pravineFlags = make<QLineEdit>(groupBox_6, "pravineFlags");
    pravineFlagsSelect = make<QToolButton>(groupBox_6, "pravineFlagsSelect");
    pravineCardclassLabel = field_label(groupBox_6, "pravineCardclassLabel");
    pravineCardclass = make<QLineEdit>(groupBox_6, "pravineCardclass");
    pravineCardclassSelect = make<QToolButton>(groupBox_6, "pravineCardclassSelect");
    pravineActionLabel = field_label(groupBox_6, "pravineActionLabel");
    pravineAction = make<QComboBox>(groupBox_6, "pravineAction");
    logDirLabel = field_label(groupBox_6, "logDirLabel");
    logDir = make<QLineEdit>(groupBox_6, "logDir");
    logDirSelect = make<QToolButton>(groupBox_6, "logDirSelect");
    add_fields(gridLayout_6, {{pravineFlagsLabel, pravineFlags, pravineFlagsSelect},
                              {pravineCardclassLabel, pravineCardclass, pravineCardclassSelect},
                              {pravineActionLabel, pravineAction},
                              {logDirLabel, logDir, logDirSelect}});
    horizontalLayout->addWidget(groupBox_6);

    groupBox_2 = group(inputPage, "groupBox_2");
    gridLayout_2 = layout<QGridLayout>(groupBox_2, "gridLayout_2");
    label_4 = field_label(groupBox_2, "label_4");
    deviceDeviceConnectivity = make<QComboBox>(groupBox_2, "deviceDeviceConnectivity");
    // The connectivity can only be picked from the list, while the path and type boxes below
    // accept typed text, so values read from those two need not match any item.
    deviceDeviceConnectivity->setEditable(false);
    label_11 = field_label(groupBox_2, "label_11");
    deviceDevicePath = make<QComboBox>(groupBox_2, "deviceDevicePath");
    deviceDevicePath->setEditable(true);
    // Lifts Qt's default of ten visible rows, so that a long device list opens without scrolling
    // where the style and the screen allow it.
    deviceDevicePath->setMaxVisibleItems(10000);
    // Text confirmed with Return becomes a new item at the end, which leaves the indexes of the
    // items already listed unchanged.
    deviceDevicePath->setInsertPolicy(QComboBox::InsertAtBottom);
    label_5 = field_label(groupBox_2, "label_5");
    deviceDeviceType = make<QComboBox>(groupBox_2, "deviceDeviceType");
    deviceDeviceType->setEditable(true);
    deviceDeviceType->setMaxVisibleItems(10000);
    deviceDeviceType->setInsertPolicy(QComboBox::InsertAtBottom);
    label_9 = field_label(groupBox_2, "label_9");
    deviceIdleMessage = make<QLineEdit>(groupBox_2, "deviceIdleMessage");
    add_fields(gridLayout_2, {{label_4, deviceDeviceConnectivity},
                              {label_11, deviceDevicePath},
                              {label_5, deviceDeviceType},
                              {label_9, deviceIdleMessage}});
    // This group is the fourth in the row, index 3, and sizeToContent gives its stretch by that
    // index. Adding a group before it, or reordering them, means changing the index there too.
    horizontalLayout->addWidget(groupBox_2);
    verticalLayout_2->addLayout(horizontalLayout);

    horizontalLayout_2 = layout<QHBoxLayout>("horizontalLayout_2");
    // An inner stack that swaps just the lower left part of the input page: index 0 holds the
    // common actions and parameters, index 1 the test plan. The connection groups above and the
    // send button beside it stay visible for both.
    Actions = make<QStackedWidget>(inputPage, "Actions");

    page = make<QWidget>(nullptr, "page");
    verticalLayout_3 = layout<QVBoxLayout>(page, "verticalLayout_3");
    // The page sits inside inputPage, whose layout already has margins; a second set would indent
    // it against the groups above.
    verticalLayout_3->setContentsMargins(0, 0, 0, 0);
    groupBox_7 = group(page, "groupBox_7");
    gridLayout_7 = layout<QGridLayout>(groupBox_7, "gridLayout_7");
    saleBtn = make<QPushButton>(groupBox_7, "saleBtn");
    preauthBtn = make<QPushButton>(groupBox_7, "preauthBtn");
    preauthcompleteBtn = make<QPushButton>(groupBox_7, "preauthcompleteBtn");
    returnBtn = make<QPushButton>(groupBox_7, "returnBtn");
    reversalBtn = make<QPushButton>(groupBox_7, "reversalBtn");
    voidBtn = make<QPushButton>(groupBox_7, "voidBtn");
    settleBtn = make<QPushButton>(groupBox_7, "settleBtn");
    quickSaleStartBtn = make<QPushButton>(groupBox_7, "quickSaleStartBtn");
    quickSaleFinishBtn = make<QPushButton>(groupBox_7, "quickSaleFinishBtn");
    uploadFileBtn = make<QPushButton>(groupBox_7, "uploadFileBtn");
    // Expanding gaps in columns 0, 5, 8 and 10 split the buttons into three clusters, columns 1 to
    // 4, 6 to 7 and 9, and share the spare width evenly between them. The second row reuses
    // columns 1, 2 and 9, so its buttons line up with those above.
    gridLayout_7->addItem(h_gap(), 0, 0);
    gridLayout_7->addWidget(saleBtn, 0, 1);
    gridLayout_7->addWidget(preauthBtn, 0, 2);
    gridLayout_7->addWidget(preauthcompleteBtn, 0, 3);
    gridLayout_7->addWidget(returnBtn, 0, 4);
    gridLayout_7->addItem(h_gap(), 0, 5);
    gridLayout_7->addWidget(reversalBtn, 0, 6);
    gridLayout_7->addWidget(voidBtn, 0, 7);
    gridLayout_7->addItem(h_gap(), 0, 8);
    gridLayout_7->addWidget(settleBtn, 0, 9);
    gridLayout_7->addItem(h_gap(), 0, 10);
    gridLayout_7->addWidget(quickSaleStartBtn, 1, 1);
    gridLayout_7->addWidget(quickSaleFinishBtn, 1, 2);
    gridLayout_7->addWidget(uploadFileBtn, 1, 9);
    verticalLayout_3->addWidget(groupBox_7);

    groupBox_4 = group(page, "groupBox_4");
    horizontalLayout_4 = layout<QHBoxLayout>(groupBox_4, "horizontalLayout_4");
    kvsTable = make<QTableWidget>(groupBox_4, "kvsTable");
    kvsTable->setColumnCount(2);
    // The header items are created empty because retranslateUi sets their text through
    // horizontalHeaderItem(), which returns nullptr for a column that has no item.
    kvsTable->setHorizontalHeaderItem(0, new QTableWidgetItem());
    kvsTable->setHorizontalHeaderItem(1, new QTableWidgetItem());
    kvsTable->setAlternatingRowColors(true);
    // Together with row selection this means that at most one parameter, key and value together,
    // is selected at a time.
    kvsTable->setSelectionMode(QAbstractItemView::SingleSelection);
    kvsTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    kvsTable->setShowGrid(true);
    kvsTable->horizontalHeader()->setStretchLastSection(true);
    kvsTable->verticalHeader()->setVisible(false);
    horizontalLayout_4->addWidget(kvsTable);
    verticalLayout_4 = layout<QVBoxLayout>("verticalLayout_4");
    kvsAdd = make<QPushButton>(groupBox_4, "kvsAdd");
    kvsEdit = make<QPushButton>(groupBox_4, "kvsEdit");
    // A new table has no row to edit. Nothing in the form enables the button again; that is left
    // to the window.
    kvsEdit->setEnabled(false);
    kvsRemove = make<QPushButton>(groupBox_4, "kvsRemove");
    kvsClear = make<QPushButton>(groupBox_4, "kvsClear");
    verticalLayout_4->addWidget(kvsAdd);
    verticalLayout_4->addWidget(kvsEdit);
    verticalLayout_4->addWidget(kvsRemove);
    verticalLayout_4->addWidget(kvsClear);
    verticalLayout_4->addItem(v_gap());
    horizontalLayout_4->addLayout(verticalLayout_4);
    verticalLayout_3->addWidget(groupBox_4);
    Actions->addWidget(page);

    page_2 = make<QWidget>(nullptr, "page_2");
    verticalLayout_5 = layout<QVBoxLayout>(page_2, "verticalLayout_5");
    verticalLayout_5->setContentsMargins(0, 0, 0, 0);
    groupBox_8 = group(page_2, "groupBox_8");
    verticalLayout_6 = layout<QVBoxLayout>(groupBox_8, "verticalLayout_6");
    testPlanFilename = make<QLabel>(groupBox_8, "testPlanFilename");
    verticalLayout_6->addWidget(testPlanFilename);
    horizontalLayout_5 = layout<QHBoxLayout>("horizontalLayout_5");
    testPlanTable = make<QTableWidget>(groupBox_8, "testPlanTable");
    // The number of columns is repeated elsewhere: the loop below, the header texts in
    // retranslateUi and the resize modes in sizeToContent all count on seven, with the check box
    // in column 0 and the comments in column 6.
    testPlanTable->setColumnCount(7);
    for (int c = 0; c < 7; c++)
        testPlanTable->setHorizontalHeaderItem(c, new QTableWidgetItem());
    // Stops text editing only. The check boxes of items that are user-checkable can still be
    // toggled, and they, not the table's selection, mark the tests, which is why selection is
    // turned off below.
    testPlanTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    testPlanTable->setAlternatingRowColors(true);
    testPlanTable->setSelectionMode(QAbstractItemView::NoSelection);
    testPlanTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    testPlanTable->horizontalHeader()->setStretchLastSection(true);
    testPlanTable->verticalHeader()->setVisible(false);
    // A right click then emits customContextMenuRequested instead of opening a menu. The position
    // it carries is relative to the table's viewport, so it has to be mapped from there to find
    // the row or to place a menu.
    testPlanTable->setContextMenuPolicy(Qt::CustomContextMenu);
    horizontalLayout_5->addWidget(testPlanTable);
    verticalLayout_7 = layout<QVBoxLayout>("verticalLayout_7");
    testPlanSelectAll = make<QPushButton>(groupBox_8, "testPlanSelectAll");
    testPlanSelectPassed = make<QPushButton>(groupBox_8, "testPlanSelectPassed");
    testPlanSelectFailed = make<QPushButton>(groupBox_8, "testPlanSelectFailed");
    testPlanSelectUnknown = make<QPushButton>(groupBox_8, "testPlanSelectUnknown");
    testPlanSelectNotRun = make<QPushButton>(groupBox_8, "testPlanSelectNotRun");
    testPlanDeselectAll = make<QPushButton>(groupBox_8, "testPlanDeselectAll");
    testPlanDeleteData = make<QPushButton>(groupBox_8, "testPlanDeleteData");
    testPlanGenerateReport = make<QPushButton>(groupBox_8, "testPlanGenerateReport");
    for (QPushButton *b : {testPlanSelectAll, testPlanSelectPassed, testPlanSelectFailed, testPlanSelectUnknown,
                           testPlanSelectNotRun, testPlanDeselectAll})
        verticalLayout_7->addWidget(b);
    // This gap and the one after the next button set Delete Data apart from the selection buttons
    // above and from the report button below, halving the spare height between them.
    verticalLayout_7->addItem(v_gap());
    verticalLayout_7->addWidget(testPlanDeleteData);
    verticalLayout_7->addItem(v_gap());
    verticalLayout_7->addWidget(testPlanGenerateReport);
    horizontalLayout_5->addLayout(verticalLayout_7);
    verticalLayout_6->addLayout(horizontalLayout_5);
    verticalLayout_5->addWidget(groupBox_8);
    Actions->addWidget(page_2);
    horizontalLayout_2->addWidget(Actions);

    send = make<QPushButton>(inputPage, "send");
    // With a fixed policy in both directions the button ignores spare room. It stays at 100 by 100
    // pixels, set below, unless its text needs more.
    send->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    send->setMinimumSize(100, 100);
    horizontalLayout_2->addWidget(send);
    verticalLayout_2->addLayout(horizontalLayout_2);
    screens->addWidget(inputPage);

    // ------------------------------------------------------- progress page
    progressPage = make<QWidget>(nullptr, "progressPage");
    gridLayout_8 = layout<QGridLayout>(progressPage, "gridLayout_8");
    verticalLayout_8 = layout<QVBoxLayout>("verticalLayout_8");
    verticalLayout_9 = layout<QVBoxLayout>("verticalLayout_9");
    statusTest = make<QLabel>(progressPage, "statusTest");
    statusNotes = make<QLabel>(progressPage, "statusNotes");
    label_3 = make<QLabel>(progressPage, "label_3");
    statusAction = make<QLabel>(progressPage, "statusAction");
    statusAmount = make<QLabel>(progressPage, "statusAmount");
    // The order of this list is the order on the page, top to bottom. label_3 gets no text from
    // the form and stands between the notes and the action.
    for (QLabel *l : {statusTest, statusNotes, label_3, statusAction, statusAmount})
        verticalLayout_9->addWidget(l);
    verticalLayout_8->addLayout(verticalLayout_9);
    wait = make<QProgressBar>(progressPage, "wait");
    // The minimum is 0 as well, and an empty range makes QProgressBar show a moving busy
    // indicator: how long a transaction takes is not known, so there is no percentage to show.
    wait->setMaximum(0);
    wait->setValue(-1);
    verticalLayout_8->addWidget(wait);
    status = make<QLabel>(progressPage, "status");
    verticalLayout_8->addWidget(status);
    // What the middleware and the test notes say is shown as text, never
    // interpreted as markup.
    for (QLabel *l : {statusTest, statusNotes, statusAction, statusAmount, status}) {
        l->setAlignment(Qt::AlignCenter);
        // Qt's default, AutoText, guesses the format from the content: an answer such as
        // "<b>ok</b>" would appear as a bold "ok" instead of the characters received.
        l->setTextFormat(Qt::PlainText);
    }
    cancel = make<QDialogButtonBox>(progressPage, "cancel");
    // The standard button brings its own text, so retranslateUi sets none for it. The box's
    // clicked signal passes the button pressed, which is the argument that the window's doCancel
    // takes.
    cancel->setStandardButtons(QDialogButtonBox::Cancel);
    // Four expanding gaps, above, left, right and below, keep the block in cell (1, 1) centred
    // however large the window is. The cancel box lies outside this cross, in row 3 and column 2,
    // and so stays in the bottom right corner.
    gridLayout_8->addItem(v_gap(), 0, 1);
    gridLayout_8->addItem(h_gap(), 1, 0);
    gridLayout_8->addLayout(verticalLayout_8, 1, 1);
    gridLayout_8->addItem(h_gap(), 1, 2);
    gridLayout_8->addItem(v_gap(), 2, 1);
    gridLayout_8->addWidget(cancel, 3, 2, Qt::AlignRight | Qt::AlignBottom);
    screens->addWidget(progressPage);

    // --------------------------------------------------------- result page
    resultPage = make<QWidget>(nullptr, "resultPage");
    verticalLayout_10 = layout<QVBoxLayout>(resultPage, "verticalLayout_10");
    groupBox_5 = group(resultPage, "groupBox_5");
    verticalLayout_11 = layout<QVBoxLayout>(groupBox_5, "verticalLayout_11");
    resultEdit = make<QTextEdit>(groupBox_5, "resultEdit");
    resultEdit->setReadOnly(true);
    // Long lines stay on one line and scroll sideways, so each line of an answer remains one line
    // on the screen.
    resultEdit->setLineWrapMode(QTextEdit::NoWrap);
    verticalLayout_11->addWidget(resultEdit);
    verticalLayout_10->addWidget(groupBox_5);
    horizontalLayout_6 = layout<QHBoxLayout>("horizontalLayout_6");
    logFilenamePrefixLabel = field_label(resultPage, "logFilenamePrefixLabel");
    logFilename = make<QLineEdit>(resultPage, "logFilename");
    // Several widgets, such as this one, restart and printReceipt, share their names with slots of
    // the window. That works because the window holds the form as its member ui; inheriting from
    // the form would make the names collide.
    renameLogFiles = make<QPushButton>(resultPage, "renameLogFiles");
    paramsOpenKvxLog = make<QPushButton>(resultPage, "paramsOpenKvxLog");
    paramsOpenLKDLog = make<QPushButton>(resultPage, "paramsOpenLKDLog");
    printReceipt = make<QPushButton>(resultPage, "printReceipt");
    restart = make<QPushButton>(resultPage, "restart");
    horizontalLayout_6->addWidget(logFilenamePrefixLabel);
    horizontalLayout_6->addWidget(logFilename);
    horizontalLayout_6->addWidget(renameLogFiles);
    horizontalLayout_6->addItem(h_gap());
    horizontalLayout_6->addWidget(paramsOpenKvxLog);
    horizontalLayout_6->addWidget(paramsOpenLKDLog);
    horizontalLayout_6->addItem(h_gap());
    horizontalLayout_6->addWidget(printReceipt);
    horizontalLayout_6->addItem(h_gap());
    horizontalLayout_6->addWidget(restart);
    verticalLayout_10->addLayout(horizontalLayout_6);
    screens->addWidget(resultPage);

    // ----------------------------------------------- test plan result page
    testPlanResultPage = make<QWidget>(nullptr, "testPlanResultPage");
    gridLayout_9 = layout<QGridLayout>(testPlanResultPage, "gridLayout_9");
    testPlanResultBox = group(testPlanResultPage, "testPlanResultBox");
    verticalLayout_12 = layout<QVBoxLayout>(testPlanResultBox, "verticalLayout_12");
    testPlanResultEdit = make<QTextEdit>(testPlanResultBox, "testPlanResultEdit");
    testPlanResultEdit->setReadOnly(true);
    testPlanResultEdit->setLineWrapMode(QTextEdit::NoWrap);
    verticalLayout_12->addWidget(testPlanResultEdit);
    // Spans rows 0 to 3 of the left column, next to the four groups stacked in the right column.
    // The button row below is row 4 and spans both columns.
    gridLayout_9->addWidget(testPlanResultBox, 0, 0, 4, 1);
    groupBox_9 = group(testPlanResultPage, "groupBox_9");
    horizontalLayout_7 = layout<QHBoxLayout>(groupBox_9, "horizontalLayout_7");
    testPlanDispositionUnknown = make<QRadioButton>(groupBox_9, "testPlanDispositionUnknown");
    testPlanDispositionPass = make<QRadioButton>(groupBox_9, "testPlanDispositionPass");
    testPlanDispositionFail = make<QRadioButton>(groupBox_9, "testPlanDispositionFail");
    horizontalLayout_7->addWidget(testPlanDispositionUnknown);
    horizontalLayout_7->addWidget(testPlanDispositionPass);
    horizontalLayout_7->addWidget(testPlanDispositionFail);
    gridLayout_9->addWidget(groupBox_9, 0, 1);
    groupBox_12 = group(testPlanResultPage, "groupBox_12");
    verticalLayout_13 = layout<QVBoxLayout>(groupBox_12, "verticalLayout_13");
    testPlanExpectedOutcome = make<QTextEdit>(groupBox_12, "testPlanExpectedOutcome");
    testPlanExpectedOutcome->setReadOnly(true);
    verticalLayout_13->addWidget(testPlanExpectedOutcome);
    gridLayout_9->addWidget(groupBox_12, 1, 1);
    groupBox_10 = group(testPlanResultPage, "groupBox_10");
    verticalLayout_14 = layout<QVBoxLayout>(groupBox_10, "verticalLayout_14");
    // The only text box on this page that can be edited. A plain text editor drops the formatting
    // of pasted text, so the comments are plain characters.
    testPlanComments = make<QPlainTextEdit>(groupBox_10, "testPlanComments");
    verticalLayout_14->addWidget(testPlanComments);
    gridLayout_9->addWidget(groupBox_10, 2, 1);
    groupBox_11 = group(testPlanResultPage, "groupBox_11");
    verticalLayout_15 = layout<QVBoxLayout>(groupBox_11, "verticalLayout_15");
    testPlanNextEdit = make<QTextEdit>(groupBox_11, "testPlanNextEdit");
    testPlanNextEdit->setReadOnly(true);
    verticalLayout_15->addWidget(testPlanNextEdit);
    gridLayout_9->addWidget(groupBox_11, 3, 1);
    horizontalLayout_8 = layout<QHBoxLayout>("horizontalLayout_8");
    testPlanOpenKvxLog = make<QPushButton>(testPlanResultPage, "testPlanOpenKvxLog");
    testPlanOpenLKDLog = make<QPushButton>(testPlanResultPage, "testPlanOpenLKDLog");
    testPlanStop = make<QPushButton>(testPlanResultPage, "testPlanStop");
    testPlanRetry = make<QPushButton>(testPlanResultPage, "testPlanRetry");
    testPlanNext = make<QPushButton>(testPlanResultPage, "testPlanNext");
    horizontalLayout_8->addWidget(testPlanOpenKvxLog);
    horizontalLayout_8->addWidget(testPlanOpenLKDLog);
    horizontalLayout_8->addItem(h_gap());
    horizontalLayout_8->addWidget(testPlanStop);
    horizontalLayout_8->addWidget(testPlanRetry);
    horizontalLayout_8->addWidget(testPlanNext);
    gridLayout_9->addLayout(horizontalLayout_8, 4, 0, 1, 2);
    // Of the five rows only 1 and 3, the expected outcome and the next test, have a stretch and
    // take the spare height in equal parts. The status, comments and button rows keep the height
    // they ask for.
    for (int r = 0; r < 5; r++)
        gridLayout_9->setRowStretch(r, r == 1 || r == 3 ? 1 : 0);
    screens->addWidget(testPlanResultPage);

    verticalLayout->addWidget(screens);
    // The window takes ownership of the central widget, and through it of every page added to the
    // stacks above.
    window->setCentralWidget(centralwidget);

    statusbar = make<QStatusBar>(window, "statusbar");
    window->setStatusBar(statusbar);

    menubar = make<QMenuBar>(window, "menubar");
    menuFile = make<QMenu>(menubar, "menuFile");
    // A parent alone does not show a menu inside another; it appears where its menuAction() is
    // added below, and the order of those calls is the order on screen.
    menuProfiles = make<QMenu>(menuFile, "menuProfiles");
    menuDelete_Profile = make<QMenu>(menuProfiles, "menuDelete_Profile");
    menuTest_Plans = make<QMenu>(menuFile, "menuTest_Plans");
    window->setMenuBar(menubar);
    menubar->addAction(menuFile->menuAction());
    menuFile->addAction(menuProfiles->menuAction());
    menuFile->addAction(menuTest_Plans->menuAction());
    menuFile->addSeparator();
    menuFile->addAction(actionKalvex_Logging);
    menuFile->addSeparator();
    menuFile->addAction(action_Quit);
    menuProfiles->addAction(actionSave_Profile);
    // The submenu is empty at this point. Its entries depend on the saved profiles, which the form
    // does not know, so the window has to fill it.
    menuProfiles->addAction(menuDelete_Profile->menuAction());
    menuProfiles->addAction(actionRemember_Last);
    menuTest_Plans->addAction(actionLoad_Test_Plan);
    menuTest_Plans->addAction(actionClose_Test_Plan);

    // One tab chain runs through all pages; widgets on a page that is not showing are skipped when
    // Tab is pressed. It can be built only now, because setTabOrder needs both widgets in the same
    // window and the pages had no parent before they joined their stacks.
    QWidget *const order[] = {
        kalvexUsername, kalvexPassword, pravineLocation, pravineSharedSecret, pravineFlags, pravineFlagsSelect,
        pravineCardclass, pravineCardclassSelect, pravineAction, logDir, logDirSelect, deviceDeviceConnectivity,
        deviceDevicePath, deviceDeviceType, deviceIdleMessage, saleBtn, preauthBtn, quickSaleStartBtn,
        quickSaleFinishBtn, preauthcompleteBtn, returnBtn, reversalBtn, voidBtn, settleBtn, uploadFileBtn, kvsAdd,
        kvsEdit, kvsRemove, kvsClear, kvsTable, send, cancel, logFilename, renameLogFiles, paramsOpenKvxLog,
        paramsOpenLKDLog, resultEdit, restart, testPlanDispositionUnknown, testPlanDispositionPass,
        testPlanDispositionFail, testPlanExpectedOutcome, testPlanComments, testPlanNextEdit, testPlanOpenKvxLog,
        testPlanOpenLKDLog, testPlanResultEdit, testPlanStop, testPlanRetry, testPlanNext, testPlanSelectNotRun,
        testPlanDeselectAll, testPlanGenerateReport, testPlanSelectUnknown, testPlanSelectFailed, testPlanDeleteData,
        testPlanTable, testPlanSelectPassed, testPlanSelectAll};
    // Links neighbours from the front, first kalvexUsername to kalvexPassword, then that to
    // pravineLocation. The pairs must go in this order, since each call moves its second widget to
    // just after the first.
    for (size_t i = 1; i < std::size(order); i++)
        QWidget::setTabOrder(order[i - 1], order[i]);

    // Needs every widget and table header item to exist.
    retranslateUi(window);
    // Also sets devicePathMinimum, so fitDevicePath may be called only after setupUi has come this
    // far.
    sizeToContent();

    screens->setCurrentIndex(0);
    Actions->setCurrentIndex(0);
    // Connects slots of the window named on_<object>_<signal> to child widgets, which must exist
    // and be named by now. The slots that PravineTester declares do not follow this pattern and
    // need explicit connections; a slot that did both would run twice per signal.
    QMetaObject::connectSlotsByName(window);
}

// Widens the path box to show its current text whole, and narrows it again when the text gets
// shorter. The width never drops below devicePathMinimum, and the text can claim at most half of
// the screen.
void Ui_PravineTester::fitDevicePath()
{
    // Null when the box is not editable; then there is no typed text to fit.
    QLineEdit *edit = deviceDevicePath->lineEdit();
    if (!edit)
        return;
    // The scroll bar's width plus 8 pixels stands for the drop-down arrow, as in sizeToContent;
    // the two have to agree, or the floor and the wanted width would count the arrow differently.
    const int arrow = deviceDevicePath->style()->pixelMetric(QStyle::PM_ScrollBarExtent) + 8;
    // 12 pixels allow for the frame and the inner margins. With a scroll bar 16 pixels wide the
    // arrow counts 24, so a text of 300 pixels asks for 336.
    int want = edit->fontMetrics().horizontalAdvance(edit->text()) + 12 + arrow;
    // Without this cap a very long path would push the window's minimum width beyond the screen.
    // If no screen is known, the text's width is used as it is.
    if (const QScreen *screen = deviceDevicePath->screen())
        want = std::min(want, screen->availableGeometry().width() / 2);
    // The floor is applied after the cap and therefore wins: if half the screen is 320 pixels and
    // the minimum is 340, the result is 340.
    const int width = std::max(devicePathMinimum, want);
    // Compares for any difference, not just growth, so the box can shrink again, and the layout is
    // left alone when nothing changed.
    if (width != deviceDevicePath->minimumWidth())
        deviceDevicePath->setMinimumWidth(width);
}

void Ui_PravineTester::sizeToContent()
{
    // Each field is as wide as the text it is there to show (its default, a
    // location with a five-digit port, a device path under a home
    // directory, the longest device model); the Device group takes the room
    // left over, so that nothing the form shows at its default size is cut.
    const QFontMetrics fm(kalvexUsername->font());
    // Turns a sample text into a field width, with the same 12 pixels that fitDevicePath adds. All
    // samples are measured in the font of kalvexUsername at the time of the call, so a later font
    // change has no effect until this method runs again.
    const auto room = [&fm](const char *sample) { return fm.horizontalAdvance(QString::fromLatin1(sample)) + 12; };
    for (QLineEdit *e : {kalvexUsername, kalvexPassword})
        e->setMinimumWidth(room("xonp_zuuhjg:gzryzm"));
    for (QLineEdit *e : {pravineLocation, pravineSharedSecret})
        e->setMinimumWidth(room("192.168.100.200:18123"));
    // The three fields are stacked in one group, so the widest need, a log directory, sets the
    // width for all of them.
    for (QLineEdit *e : {pravineFlags, pravineCardclass, logDir})
        e->setMinimumWidth(room("/home/user/pravinetester-logs"));
    const int arrow = deviceDeviceType->style()->pixelMetric(QStyle::PM_ScrollBarExtent) + 8;
    // Kept in a member because fitDevicePath uses it as its floor each time the path changes.
    devicePathMinimum = room("/home/user/.config/kdsim/rba-tty") + arrow;
    deviceDevicePath->setMinimumWidth(devicePathMinimum);
    deviceDeviceType->setMinimumWidth(room("ID TECH Spectrum Pro") + arrow);
    // QLineEdit's default is Expanding, which would compete for spare width. Minimum lets these
    // fields grow but makes no claim, which leaves the room to the Device group.
    for (QLineEdit *e : {kalvexUsername, kalvexPassword, pravineLocation, pravineSharedSecret, pravineFlags,
                         pravineCardclass, logDir})
        e->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    horizontalLayout->setStretch(3, 1);

    // The plan table: the check box's column as wide as the box, the
    // names and short columns as wide as their longest text, the comments
    // in the rest.
    QHeaderView *header = testPlanTable->horizontalHeader();
    // An indicator 16 pixels wide gives a column of 28. The same value becomes the header's
    // minimum section size, which holds for all columns and so must not exceed the narrowest one.
    const int box = testPlanTable->style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, testPlanTable);
    header->setMinimumSectionSize(box + 12);
    // Fixed stops the user from dragging the column's edge; resizeSection still works from code.
    header->setSectionResizeMode(0, QHeaderView::Fixed);
    header->resizeSection(0, box + 12);
    // Covers columns 1 to 5 only: column 0 has its fixed width, and column 6, the comments, fills
    // the rest because setupUi made the last section stretch.
    for (int c = 1; c < 6; c++)
        header->setSectionResizeMode(c, QHeaderView::ResizeToContents);
    // Keeps each test on one line; a comment too long for its column is cut with an ellipsis.
    testPlanTable->setWordWrap(false);

    // The Next box holds the next test's description whole: its name,
    // action, amount, notes, status, last run, two lines of comments and
    // its outcome.
    const QFontMetrics text(testPlanNextEdit->font());
    // Ten lines hold the nine listed above with one to spare. The frame and the document margin
    // count twice, top and bottom: with a line spacing of 17, a frame of 1 and a margin of 4 this
    // gives 170 + 2 + 8 = 180 pixels.
    testPlanNextEdit->setMinimumHeight(10 * text.lineSpacing() + 2 * testPlanNextEdit->frameWidth() +
                                       2 * int(testPlanNextEdit->document()->documentMargin()));
}

// Sets more than captions: it also writes the default values of several input fields and refills
// the action list. Calling it again, for instance on a language change, would overwrite what the
// user typed or a profile loaded. The shared secret, card class and log directory get no default
// here and are left as they are.
void Ui_PravineTester::retranslateUi(QMainWindow *window)
{
    window->setWindowTitle(tr("Pravine Tester"));
    action_Quit->setText(tr("&Quit"));
    actionClose_Test_Plan->setText(tr("&Close Test Plan"));
    actionKalvex_Logging->setText(tr("&Kalvex Logging..."));
    actionLoad_Test_Plan->setText(tr("&Load Test Plan"));
    actionSave_Profile->setText(tr("&Save Profile..."));
    actionRemember_Last->setText(tr("&Remember Last"));

    groupBox->setTitle(tr("Kalvex"));
    label->setText(tr("Username:"));
    kalvexUsername->setText(tr("xonp_zuuhjg:gzryzm"));
    label_2->setText(tr("Password:"));
    kalvexPassword->setText(tr("v4lden7ray"));
    groupBox_3->setTitle(tr("Pravine Connection"));
    label_6->setText(tr("Location:"));
    pravineLocation->setText(tr("localhost:8123"));
    label_7->setText(tr("Shared Secret:"));
    groupBox_6->setTitle(tr("Pravine Transaction"));
    pravineFlagsLabel->setText(tr("Flags:"));
    pravineFlags->setText(tr("DEVICEONLY"));
    pravineFlagsSelect->setText(tr("..."));
    pravineCardclassLabel->setText(tr("Card Class:"));
    pravineCardclassSelect->setText(tr("..."));
    pravineActionLabel->setText(tr("Action:"));
    logDirLabel->setText(tr("Log dir:"));
    logDirSelect->setText(tr("..."));
    groupBox_2->setTitle(tr("Device"));
    label_4->setText(tr("Connectivity:"));
    label_11->setText(tr("Path:"));
    label_5->setText(tr("Type:"));
    label_9->setText(tr("Idle Message:"));
    deviceIdleMessage->setText(tr("WELCOME"));

    groupBox_7->setTitle(tr("Common Actions"));
    saleBtn->setText(tr("Sale"));
    preauthBtn->setText(tr("Preauth"));
    preauthcompleteBtn->setText(tr("Preauth Complete"));
    returnBtn->setText(tr("Return"));
    reversalBtn->setText(tr("Reversal"));
    voidBtn->setText(tr("Void"));
    settleBtn->setText(tr("Settle"));
    quickSaleStartBtn->setText(tr("Quick Sale Start"));
    quickSaleFinishBtn->setText(tr("Quick Sale Finish"));
    uploadFileBtn->setText(tr("Upload File"));
    groupBox_4->setTitle(tr("Parameters"));
    kvsTable->horizontalHeaderItem(0)->setText(tr("Key"));
    kvsTable->horizontalHeaderItem(1)->setText(tr("Value"));
    kvsAdd->setText(tr("Add"));
    kvsEdit->setText(tr("Edit"));
    kvsRemove->setText(tr("Remove"));
    kvsClear->setText(tr("Clear"));

    groupBox_8->setTitle(tr("Test Plan"));
    testPlanFilename->setText(tr("Filename:"));
    // One entry per column of the plan table, in column order; the loop below reads exactly seven,
    // so a new column needs an entry here and a higher count in setupUi.
    const char *const plan_headers[] = {"", "Name", "PAction", "Action", "Amount", "Outcome", "Comments"};
    for (int c = 0; c < 7; c++)
        testPlanTable->horizontalHeaderItem(c)->setText(tr(plan_headers[c]));
    testPlanSelectAll->setText(tr("Select All"));
    testPlanSelectPassed->setText(tr("Select Passed"));
    testPlanSelectFailed->setText(tr("Select Failed"));
    testPlanSelectUnknown->setText(tr("Select Unknown"));
    testPlanSelectNotRun->setText(tr("Select Not Run"));
    testPlanDeselectAll->setText(tr("Deselect All"));
    testPlanDeleteData->setText(tr("Delete Data"));
    // The line break keeps the caption from widening the whole button column.
    testPlanGenerateReport->setText(tr("Generate\nReport"));
    send->setText(tr("Send!"));

    // Clears what the progress page shows, so a call during a transaction would blank its status
    // until the next update.
    for (QLabel *l : {statusTest, statusNotes, label_3, statusAction, statusAmount, status})
        l->setText(QString());

    groupBox_5->setTitle(tr("Result"));
    logFilenamePrefixLabel->setText(tr("Filename Prefix:"));
    renameLogFiles->setText(tr("Rename Log Files"));
    paramsOpenKvxLog->setText(tr("Kvx Log"));
    paramsOpenLKDLog->setText(tr("LKD Log"));
    printReceipt->setText(tr("Print Receipt"));
    restart->setText(tr("Restart"));

    testPlanResultBox->setTitle(tr("Result"));
    groupBox_9->setTitle(tr("Status"));
    testPlanDispositionUnknown->setText(tr("Unknown"));
    testPlanDispositionPass->setText(tr("Pass"));
    testPlanDispositionFail->setText(tr("Fail"));
    groupBox_12->setTitle(tr("Expected Outcome"));
    groupBox_10->setTitle(tr("Comments"));
    groupBox_11->setTitle(tr("Next"));
    testPlanOpenKvxLog->setText(tr("Kvx Log"));
    testPlanOpenLKDLog->setText(tr("LKD Log"));
    testPlanStop->setText(tr("Stop"));
    testPlanRetry->setText(tr("Retry"));
    testPlanNext->setText(tr("Next"));

    menuFile->setTitle(tr("&File"));
    menuProfiles->setTitle(tr("&Profiles"));
    menuDelete_Profile->setTitle(tr("&Delete Profile..."));
    menuTest_Plans->setTitle(tr("&Test Plans"));

    // Emptied first so that a repeated call does not list every action twice. This loses the
    // selection: after the refill the first entry, txnrequest, is current.
    pravineAction->clear();
    const char *const actions[] = {"txnrequest",  "txnstart",      "txnfinish",     "cardrequest",  "passthrough",
                                   "passthroughmac", "deviceload", "deviceinfo",    "deviceupload", "deviceprint",
                                   "devicereboot", "devicepolemsg", "reqsignature", "reqconfirm",   "reqinput",
                                   "status",       "cancel",        "ping",          "version",      "modifyconfig",
                                   "shutdown",     "seriallist",    "hidlist",       "bluetoothlist", "devicetypes"};
    QStringList items;
    // The items carry text and no separate data, so the displayed word is all that a reader of the
    // box gets; translating one of these words would change that value as well.
    for (const char *a : actions)
        items << tr(a);
    pravineAction->insertItems(0, items);
}
