// The entry dialog's widgets: three pages in a stack (status, swipe, entry)
// above a button row. Built in code; object names match the widgets' roles
// so that tests and style sheets can find them.
#ifndef PRAVINE_GUI_FORM_H
#define PRAVINE_GUI_FORM_H

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTextEdit>
#include <QToolButton>
#include <QVBoxLayout>

class QDialog;

struct Ui_PravineGUIDialog {
    QVBoxLayout *verticalLayout;
    QStackedWidget *stackedWidget;
    // page 0: status
    QWidget *page_4;
    QLabel *statusLabel; // in no layout: PravineGUIDialog places it
    // page 1: swipe
    QWidget *page_3;
    QVBoxLayout *verticalLayout_3;
    QLabel *label;
    QTextEdit *cardEntryEdit; // the swipe sink
    // page 2: keyed card data or phone number
    QWidget *page;
    QGridLayout *gridLayout_4;
    QVBoxLayout *verticalLayout_7;
    QGroupBox *cardGroup;
    QHBoxLayout *horizontalLayout_2;
    QGridLayout *gridLayout;
    QHBoxLayout *horizontalLayout_3;
    QLabel *cardNumLabel;
    QLineEdit *cardNumEdit;
    QLabel *expDateLabel;
    QLineEdit *expDateEdit;
    QLabel *giftPinLabel;
    QLineEdit *giftPinEdit;
    QLabel *cvvLabel;
    QLineEdit *cvvEdit;
    QLabel *zipCodeLabel;
    QLineEdit *zipCodeEdit;
    QGroupBox *phoneGroup;
    QGridLayout *gridLayout_2;
    QLabel *label_2;
    QLineEdit *phoneEdit;
    QGroupBox *keyPadGroup;
    QGridLayout *gridLayout_3;
    QToolButton *keyBtn[10]; // key0Btn .. key9Btn
    QToolButton *keyClearBtn;
    QToolButton *keyBackspaceBtn;
    QVBoxLayout *verticalLayout_9;
    QPushButton *keyNextBtn;
    QPushButton *keyPreviousBtn;
    // button row
    QHBoxLayout *horizontalLayout;
    QDialogButtonBox *buttonBox;

    void setupUi(QDialog *dialog);
    void retranslateUi(QDialog *dialog);
};

#endif
