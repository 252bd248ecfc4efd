// The main window's widgets: four pages in the stack `screens` (input,
// progress, result, test-plan result), the File menu and the status bar.
// Built in code; every widget, layout, menu and action carries the object
// name it is known by, so that the window's slots, tests and style sheets
// find it. The form holds no logic: the window connects every signal itself.
#ifndef PRAVINETESTER_FORM_H
#define PRAVINETESTER_FORM_H

#include <QAction>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTableWidget>
#include <QTextEdit>
#include <QToolButton>
#include <QVBoxLayout>

class QMainWindow;

struct Ui_PravineTester {
    QAction *action_Quit;
    QAction *actionClose_Test_Plan;
    QAction *actionKalvex_Logging;
    QAction *actionLoad_Test_Plan;
    QAction *actionSave_Profile;
    QAction *actionRemember_Last; // checkable, off
    QWidget *centralwidget;
    QVBoxLayout *verticalLayout;
    QStackedWidget *screens;

    // page 0: the request form
    QWidget *inputPage;
    QVBoxLayout *verticalLayout_2;
    QHBoxLayout *horizontalLayout;
    QGroupBox *groupBox; // Kalvex
    QGridLayout *gridLayout;
    QLabel *label;
    QLineEdit *kalvexUsername;
    QLabel *label_2;
    QLineEdit *kalvexPassword;
    QGroupBox *groupBox_3; // Pravine Connection
    QGridLayout *gridLayout_3;
    QLabel *label_6;
    QLineEdit *pravineLocation;
    QLabel *label_7;
    QLineEdit *pravineSharedSecret;
    QGroupBox *groupBox_6; // Pravine Transaction
    QGridLayout *gridLayout_6;
    QLabel *pravineFlagsLabel;
    QLineEdit *pravineFlags;
    QToolButton *pravineFlagsSelect;
    QLabel *pravineCardclassLabel;
    QLineEdit *pravineCardclass;
    QToolButton *pravineCardclassSelect;
    QLabel *pravineActionLabel;
    QComboBox *pravineAction;
    QLabel *logDirLabel;
    QLineEdit *logDir;
    QToolButton *logDirSelect;
    QGroupBox *groupBox_2; // Device
    QGridLayout *gridLayout_2;
    QLabel *label_4;
    QComboBox *deviceDeviceConnectivity;
    QLabel *label_11;
    QComboBox *deviceDevicePath;
    QLabel *label_5;
    QComboBox *deviceDeviceType;
    QLabel *label_9;
    QLineEdit *deviceIdleMessage;
    QHBoxLayout *horizontalLayout_2;
    QStackedWidget *Actions;
    // Actions page 0: presets and the request table
    QWidget *page;
    QVBoxLayout *verticalLayout_3;
    QGroupBox *groupBox_7; // Common Actions
    QGridLayout *gridLayout_7;
    QPushButton *saleBtn;
    QPushButton *preauthBtn;
    QPushButton *preauthcompleteBtn;
    QPushButton *returnBtn;
    QPushButton *reversalBtn;
    QPushButton *voidBtn;
    QPushButton *settleBtn;
    QPushButton *quickSaleStartBtn;
    QPushButton *quickSaleFinishBtn;
    QPushButton *uploadFileBtn;
    QGroupBox *groupBox_4; // Parameters
    QHBoxLayout *horizontalLayout_4;
    QTableWidget *kvsTable;
    QVBoxLayout *verticalLayout_4;
    QPushButton *kvsAdd;
    QPushButton *kvsEdit;
    QPushButton *kvsRemove;
    QPushButton *kvsClear;
    // Actions page 1: the test plan
    QWidget *page_2;
    QVBoxLayout *verticalLayout_5;
    QGroupBox *groupBox_8; // Test Plan
    QVBoxLayout *verticalLayout_6;
    QLabel *testPlanFilename;
    QHBoxLayout *horizontalLayout_5;
    QTableWidget *testPlanTable;
    QVBoxLayout *verticalLayout_7;
    QPushButton *testPlanSelectAll;
    QPushButton *testPlanSelectPassed;
    QPushButton *testPlanSelectFailed;
    QPushButton *testPlanSelectUnknown;
    QPushButton *testPlanSelectNotRun;
    QPushButton *testPlanDeselectAll;
    QPushButton *testPlanDeleteData;
    QPushButton *testPlanGenerateReport;
    QPushButton *send;

    // page 1: a request in progress
    QWidget *progressPage;
    QGridLayout *gridLayout_8;
    QVBoxLayout *verticalLayout_8;
    QVBoxLayout *verticalLayout_9;
    QLabel *statusTest;
    QLabel *statusNotes;
    QLabel *label_3;
    QLabel *statusAction;
    QLabel *statusAmount;
    QProgressBar *wait;
    QLabel *status;
    QDialogButtonBox *cancel;

    // page 2: the result of one request
    QWidget *resultPage;
    QVBoxLayout *verticalLayout_10;
    QGroupBox *groupBox_5; // Result
    QVBoxLayout *verticalLayout_11;
    QTextEdit *resultEdit;
    QHBoxLayout *horizontalLayout_6;
    QLabel *logFilenamePrefixLabel;
    QLineEdit *logFilename;
    QPushButton *renameLogFiles;
    QPushButton *paramsOpenKvxLog;
    QPushButton *paramsOpenLKDLog;
    QPushButton *printReceipt;
    QPushButton *restart;

    // page 3: the result of one test of a test plan
    QWidget *testPlanResultPage;
    QGridLayout *gridLayout_9;
    QGroupBox *testPlanResultBox;
    QVBoxLayout *verticalLayout_12;
    QTextEdit *testPlanResultEdit;
    QGroupBox *groupBox_9; // Status
    QHBoxLayout *horizontalLayout_7;
    QRadioButton *testPlanDispositionUnknown;
    QRadioButton *testPlanDispositionPass;
    QRadioButton *testPlanDispositionFail;
    QGroupBox *groupBox_12; // Expected Outcome
    QVBoxLayout *verticalLayout_13;
    QTextEdit *testPlanExpectedOutcome;
    QGroupBox *groupBox_10; // Comments
    QVBoxLayout *verticalLayout_14;
    QPlainTextEdit *testPlanComments;
    QGroupBox *groupBox_11; // Next
    QVBoxLayout *verticalLayout_15;
    QTextEdit *testPlanNextEdit;
    QHBoxLayout *horizontalLayout_8;
    QPushButton *testPlanOpenKvxLog;
    QPushButton *testPlanOpenLKDLog;
    QPushButton *testPlanStop;
    QPushButton *testPlanRetry;
    QPushButton *testPlanNext;

    QStatusBar *statusbar;
    QMenuBar *menubar;
    QMenu *menuFile;
    QMenu *menuProfiles;
    QMenu *menuDelete_Profile;
    QMenu *menuTest_Plans;

    void setupUi(QMainWindow *window);
    void retranslateUi(QMainWindow *window);
    // Widths and heights from the texts the fields and boxes show, so that
    // none is cut at the window's default size.
    void sizeToContent();
    // Widens the Path field to its text (a device link under a temporary
    // directory is longer than the default's sample), within half the
    // screen; the window grows with it.
    void fitDevicePath();

private:
    int devicePathMinimum = 0; // the width sizeToContent gave the Path field
};

#endif
