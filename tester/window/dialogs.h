// The small modal dialogs of the main window: those that edit one value of
// the request form (the card class, CardclassDialog; the device flags,
// FlagsDialog; one key/value row of the request table, KVDialog), the
// choice of an open batch to settle (SettleDialog) and the payment server's
// log capture settings (KalvexLogDialog). Each is built with the current
// values, run through the window's Prompt and read only when accepted.
#ifndef PRAVINETESTER_DIALOGS_H
#define PRAVINETESTER_DIALOGS_H

#include <QDialog>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMap>
#include <QPair>
#include <QRadioButton>
#include <QSpacerItem>
#include <QTableWidget>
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

struct Ui_SettleDialog {
    QVBoxLayout *verticalLayout;
    QTableWidget *settleTable;
    QHBoxLayout *horizontalLayout;
    QRadioButton *uploadSettle;
    QRadioButton *forceSettle;
    QDialogButtonBox *buttonBox;
    void setupUi(QDialog *dialog);
    void retranslateUi(QDialog *dialog);
};

struct Ui_KalvexLogDialog {
    QGridLayout *gridLayout;
    QLabel *label;
    QLineEdit *kadmin_username;
    QLabel *label_2;
    QLineEdit *kadmin_password;
    QLabel *label_5;
    QLineEdit *kadmin_location;
    QGroupBox *adminTransGroup;
    QGridLayout *gridLayout_2;
    QListWidget *logLevel;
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

// Lists the open batches of the payment server (one row per batch record,
// with its "batch", "sub", "status", "trans" and "amount") for the tester to
// pick one and choose a normal or a forced offline settlement.
class SettleDialog : public QDialog {
    Q_OBJECT
public:
    SettleDialog(const QList<QMap<QString, QString>> &batches, QWidget *parent = nullptr);
    // The batch and sub-batch of the row of the first selected item, as the
    // cells read now; ("-1", "-1") when nothing is selected.
    QPair<QString, QString> selected() const;
    bool isForceSettle() const;
    Ui_SettleDialog &form() { return ui; }

private:
    Ui_SettleDialog ui;
};

// The kadmin login, the payment server's location and the debug levels of
// the log capture. The password field starts empty: the stored password is
// never shown.
class KalvexLogDialog : public QDialog {
    Q_OBJECT
public:
    // The levels of the list, in its order.
    static const char *const kLevels[18];

    // levels is split at "|"; each piece checks the first level equal to it
    // ignoring case (pieces that name none are dropped).
    KalvexLogDialog(const QString &username, const QString &location, const QString &levels,
                    QWidget *parent = nullptr, Qt::WindowFlags f = {});
    QString username() const;
    QString password() const;
    QString location() const;
    // The checked levels in list order joined with "|"; "" when none.
    QString logLevels() const;
    Ui_KalvexLogDialog &form() { return ui; }

private:
    Ui_KalvexLogDialog ui;
};

#endif
