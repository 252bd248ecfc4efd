// The small modal dialogs that edit one value of the request form: the card
// class (CardclassDialog), the device flags (FlagsDialog) and one key/value
// row of the request table (KVDialog). Each is built with the current value,
// run through the window's Prompt and read only when accepted.
#ifndef PRAVINETESTER_DIALOGS_H
#define PRAVINETESTER_DIALOGS_H

#include <QDialog>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QSpacerItem>
#include <QVBoxLayout>

struct Ui_CardclassDialog {
    QVBoxLayout *verticalLayout;
    QGroupBox *groupBox;
    QVBoxLayout *verticalLayout_2;
    QListWidget *cardclassList;
    QDialogButtonBox *buttonBox;
    void setupUi(QDialog *dialog);
    void retranslateUi(QDialog *dialog);
};

struct Ui_FlagsDialog {
    QVBoxLayout *verticalLayout;
    QGroupBox *groupBox;
    QVBoxLayout *verticalLayout_2;
    QListWidget *flagsList;
    QDialogButtonBox *buttonBox;
    void setupUi(QDialog *dialog);
    void retranslateUi(QDialog *dialog);
};

struct Ui_KVDialog {
    QGridLayout *gridLayout;
    QLabel *label;
    QLineEdit *kvKey;
    QLabel *label_2;
    QLineEdit *kvValue;
    QDialogButtonBox *buttonBox;
    void setupUi(QDialog *dialog);
    void retranslateUi(QDialog *dialog);
};

// Picks p_cardclass from NONE, Credit, Debit, EBTFS, EBTCB, Gift, Interac.
class CardclassDialog : public QDialog {
    Q_OBJECT
public:
    explicit CardclassDialog(const QString &cardclass, QWidget *parent = nullptr, Qt::WindowFlags f = {});
    // Selects the first item equal to text ignoring case, else "NONE".
    void selectItem(const QString &text);
    // The selected item in upper case; "" for NONE or no selection.
    QString cardclass() const;
    Ui_CardclassDialog &form() { return ui; }

private:
    Ui_CardclassDialog ui;
};

// Ticks the device flags of p_flags.
class FlagsDialog : public QDialog {
    Q_OBJECT
public:
    explicit FlagsDialog(const QString &flags, QWidget *parent = nullptr, Qt::WindowFlags f = {});
    // Ticks every listed flag named by a "|"-separated part (ignoring case,
    // parts not trimmed); unticks nothing.
    void setFlags(const QString &text);
    // The ticked flags in list order joined with "|".
    QString flags() const;
    Ui_FlagsDialog &form() { return ui; }

private:
    Ui_FlagsDialog ui;
};

// One key and its value, returned exactly as typed.
class KVDialog : public QDialog {
    Q_OBJECT
public:
    KVDialog(const QString &key, const QString &value, QWidget *parent = nullptr, Qt::WindowFlags f = {});
    QString key() const;
    QString value() const;
    Ui_KVDialog &form() { return ui; }

private:
    Ui_KVDialog ui;
};

#endif
