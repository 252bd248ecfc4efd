// The editing dialogs; see dialogs.h.
#include "dialogs.h"

#include <QCoreApplication>
#include <QHeaderView>

#include <iterator>

namespace {

// The Ui_ classes pass the dialog's class name as the context under which a translation is looked
// up. Without a translation the source text comes back unchanged.
QString tr(const char *context, const char *text)
{
    return QCoreApplication::translate(context, text);
}

// The box is a child of the dialog and is deleted with it. Its two signals end the dialog as
// Accepted or Rejected, which is what callers of exec test.
QDialogButtonBox *ok_cancel(QDialog *dialog)
{
    auto *box = new QDialogButtonBox(dialog);
    box->setObjectName("buttonBox");
    box->setOrientation(Qt::Horizontal);
    box->setStandardButtons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    QObject::connect(box, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(box, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    return box;
}

// A group box holding one list, above the OK/Cancel box: the card class and
// flags dialogs share this shape.
template <class Ui>
void list_form(Ui &ui, QDialog *dialog, const char *name, QListWidget *&list, const char *list_name)
{
    dialog->setObjectName(name);
    dialog->resize(245, 267);
    ui.verticalLayout = new QVBoxLayout(dialog);
    ui.verticalLayout->setObjectName("verticalLayout");
    ui.groupBox = new QGroupBox(dialog);
    ui.groupBox->setObjectName("groupBox");
    ui.verticalLayout_2 = new QVBoxLayout(ui.groupBox);
    ui.verticalLayout_2->setObjectName("verticalLayout_2");
    // list is a reference to the caller's own pointer, so this sets cardclassList or flagsList in
    // the class that passed it.
    list = new QListWidget(ui.groupBox);
    list->setObjectName(list_name);
    ui.verticalLayout_2->addWidget(list);
    ui.verticalLayout->addWidget(ui.groupBox);
    ui.buttonBox = ok_cancel(dialog);
    ui.verticalLayout->addWidget(ui.buttonBox);
}

// Checks, for every "|"-separated piece of text, the first item whose text
// equals it ignoring case; pieces that name no item are dropped.
void check_named(QListWidget *list, const QString &text)
{
    // Only ever sets check marks and never clears them, so it expects a list whose items start out
    // unchecked. Pieces are compared untrimmed, and an empty text checks nothing because no item
    // has an empty name.
    for (const QString &piece : text.split(QLatin1Char('|'), Qt::KeepEmptyParts))
        for (int i = 0; i < list->count(); i++)
            if (list->item(i)->text().compare(piece, Qt::CaseInsensitive) == 0) {
                list->item(i)->setCheckState(Qt::Checked);
                break;
            }
}

// The checked items' texts in list order joined with "|".
QString checked_texts(const QListWidget *list)
{
    QStringList checked;
    for (int i = 0; i < list->count(); i++)
        if (list->item(i)->checkState() == Qt::Checked)
            checked << list->item(i)->text();
    return checked.join(QLatin1Char('|'));
}

// The order matters: retranslateUi gives text i to item i, and selectItem falls back to item 0, so
// "NONE" has to stay first.
const char *const kCardclassItems[] = {"NONE", "Credit", "Debit", "EBTFS", "EBTCB", "Gift", "Interac"};
// A flag added here gets its item and text without other changes, since setupUi sizes the list
// from this array. The position also decides where the flag stands in the joined text.
const char *const kFlagItems[] = {"DEVICEONLY", "GUIONLY",   "KEY",         "AVS",           "CVV",
                                  "GIFTPIN",    "NOTIP",     "NOCASHBACK",  "NOCONFIRM",     "NOSIGNATURE",
                                  "DELAYRESPONSE", "ENCRYPTEDONLY"};

} // namespace

void Ui_CardclassDialog::setupUi(QDialog *dialog)
{
    list_form(*this, dialog, "CardclassDialog", cardclassList, "cardclassList");
    cardclassList->setSelectionMode(QAbstractItemView::SingleSelection);
    cardclassList->setSelectionBehavior(QAbstractItemView::SelectItems);
    cardclassList->setSelectionRectVisible(false);
    // The items are created blank, one for each name, and are appended to and owned by the list.
    // retranslateUi then fills in the texts by position, so it must run after this loop.
    for (size_t i = 0; i < std::size(kCardclassItems); i++)
        new QListWidgetItem(cardclassList);
    retranslateUi(dialog);
}

// The item texts are more than labels: selectItem compares against them and cardclass() returns
// the selected one, so what is shown is also what is read back.
void Ui_CardclassDialog::retranslateUi(QDialog *dialog)
{
    dialog->setWindowTitle(tr("CardclassDialog", "Card Class"));
    groupBox->setTitle(tr("CardclassDialog", "Card Classes"));
    for (int i = 0; i < cardclassList->count(); i++)
        cardclassList->item(i)->setText(tr("CardclassDialog", kCardclassItems[i]));
}

void Ui_FlagsDialog::setupUi(QDialog *dialog)
{
    list_form(*this, dialog, "FlagsDialog", flagsList, "flagsList");
    for (size_t i = 0; i < std::size(kFlagItems); i++) {
        auto *item = new QListWidgetItem(flagsList);
        // The check mark, not the selection, decides whether a flag is returned; highlighting a
        // row has no effect on the result.
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Unchecked);
    }
    retranslateUi(dialog);
}

// check_named and checked_texts work on these texts, so they have to be set before the dialog
// loads any flags.
void Ui_FlagsDialog::retranslateUi(QDialog *dialog)
{
    dialog->setWindowTitle(tr("FlagsDialog", "Flags"));
    groupBox->setTitle(tr("FlagsDialog", "Flags"));
    for (int i = 0; i < flagsList->count(); i++)
        flagsList->item(i)->setText(tr("FlagsDialog", kFlagItems[i]));
}

void Ui_KVDialog::setupUi(QDialog *dialog)
{
    dialog->setObjectName("KVDialog");
    dialog->resize(237, 93);
    gridLayout = new QGridLayout(dialog);
    gridLayout->setObjectName("gridLayout");
    label = new QLabel(dialog);
    label->setObjectName("label");
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    kvKey = new QLineEdit(dialog);
    kvKey->setObjectName("kvKey");
    label_2 = new QLabel(dialog);
    label_2->setObjectName("label_2");
    label_2->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    kvValue = new QLineEdit(dialog);
    kvValue->setObjectName("kvValue");
    gridLayout->addWidget(label, 0, 0);
    gridLayout->addWidget(kvKey, 0, 1);
    gridLayout->addWidget(label_2, 1, 0);
    gridLayout->addWidget(kvValue, 1, 1);
    // The expanding spacer takes up extra height, so the two fields stay together at the top and
    // the buttons at the bottom when the dialog grows.
    gridLayout->addItem(new QSpacerItem(20, 10, QSizePolicy::Minimum, QSizePolicy::Expanding), 2, 1);
    buttonBox = ok_cancel(dialog);
    gridLayout->addWidget(buttonBox, 4, 0, 1, 2);
    retranslateUi(dialog);
}

void Ui_KVDialog::retranslateUi(QDialog *dialog)
{
    dialog->setWindowTitle(tr("KVDialog", "Key/Value"));
    label->setText(tr("KVDialog", "Key:"));
    label_2->setText(tr("KVDialog", "Value:"));
}

void Ui_SettleDialog::setupUi(QDialog *dialog)
{
    dialog->setObjectName("SettleDialog");
    dialog->resize(517, 297);
    verticalLayout = new QVBoxLayout(dialog);
    verticalLayout->setObjectName("verticalLayout");
    settleTable = new QTableWidget(dialog);
    settleTable->setObjectName("settleTable");
    settleTable->setColumnCount(5);
    // The header items must exist before retranslateUi runs, because it sets their texts through
    // horizontalHeaderItem, which returns null for a column without one.
    for (int c = 0; c < 5; c++)
        settleTable->setHorizontalHeaderItem(c, new QTableWidgetItem());
    // One whole row at a time can be selected, which lets selected() take the batch from the first
    // selected item.
    settleTable->setSelectionMode(QAbstractItemView::SingleSelection);
    settleTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    // The tester picks a batch the server reported; a number typed over it
    // would settle a batch nobody listed.
    settleTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    settleTable->horizontalHeader()->setStretchLastSection(true);
    verticalLayout->addWidget(settleTable);
    // Created without a parent; addLayout below hands it over to the dialog's layout.
    horizontalLayout = new QHBoxLayout();
    horizontalLayout->setObjectName("horizontalLayout");
    uploadSettle = new QRadioButton(dialog);
    uploadSettle->setObjectName("uploadSettle");
    // The two radio buttons share a parent, so checking one clears the other. Upload is the
    // default, and isForceSettle() is false until the user switches.
    uploadSettle->setChecked(true);
    horizontalLayout->addWidget(uploadSettle);
    forceSettle = new QRadioButton(dialog);
    forceSettle->setObjectName("forceSettle");
    horizontalLayout->addWidget(forceSettle);
    verticalLayout->addLayout(horizontalLayout);
    buttonBox = ok_cancel(dialog);
    verticalLayout->addWidget(buttonBox);
    retranslateUi(dialog);
}

void Ui_SettleDialog::retranslateUi(QDialog *dialog)
{
    dialog->setWindowTitle(tr("SettleDialog", "Settle"));
    // The columns must keep the order of the keys in SettleDialog's constructor, which fills the
    // cells by the same index; selected() also counts on Batch and Sub being the first two.
    const char *const headers[] = {"Batch", "Sub", "Status", "Trans", "Amount"};
    for (int c = 0; c < 5; c++)
        settleTable->horizontalHeaderItem(c)->setText(tr("SettleDialog", headers[c]));
    uploadSettle->setText(tr("SettleDialog", "Upload Settlement File"));
    forceSettle->setText(tr("SettleDialog", "Force Settle Offline"));
}

// The declared size and the number of names have to agree: with fewer names the remaining entries
// would be null pointers, and retranslateUi would still create a text from each of them.
const char *const KalvexLogDialog::kLevels[18] = {
    "INIT",       "CONF",        "WARN",       "INFO",     "TRAN",  "TRAN_DETAIL", "TRAN_TRACE", "CONN",  "PROC",
    "PROC_DETAIL", "PROC_TRACE", "TRACE_IN", "TRACE_OUT", "SQL",   "ERROR",       "CRIT",       "DEBUG", "DEV"};

void Ui_KalvexLogDialog::setupUi(QDialog *dialog)
{
    dialog->setObjectName("KalvexLogDialog");
    dialog->resize(311, 358);
    gridLayout = new QGridLayout(dialog);
    gridLayout->setObjectName("gridLayout");
    // Builds one label and field pair in grid row r. Both pointers are taken by reference, so the
    // members named in the calls below are the ones assigned.
    const auto row = [&](QLabel *&l, const char *label_name, QLineEdit *&e, const char *edit_name, int r) {
        l = new QLabel(dialog);
        l->setObjectName(label_name);
        l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        e = new QLineEdit(dialog);
        e->setObjectName(edit_name);
        gridLayout->addWidget(l, r, 0);
        gridLayout->addWidget(e, r, 1);
    };
    row(label, "label", kadmin_username, "kadmin_username", 0);
    row(label_2, "label_2", kadmin_password, "kadmin_password", 1);
    kadmin_password->setEchoMode(QLineEdit::Password);
    row(label_5, "label_5", kadmin_location, "kadmin_location", 2);
    adminTransGroup = new QGroupBox(dialog);
    adminTransGroup->setObjectName("adminTransGroup");
    gridLayout_2 = new QGridLayout(adminTransGroup);
    gridLayout_2->setObjectName("gridLayout_2");
    logLevel = new QListWidget(adminTransGroup);
    logLevel->setObjectName("logLevel");
    // Single selection concerns only the highlighted row. Each item has its own check box, so
    // several levels can be chosen together, and logLevels() reads just the check marks.
    logLevel->setSelectionMode(QAbstractItemView::SingleSelection);
    for (size_t i = 0; i < std::size(KalvexLogDialog::kLevels); i++) {
        auto *item = new QListWidgetItem(logLevel);
        item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
        item->setCheckState(Qt::Unchecked);
    }
    gridLayout_2->addWidget(logLevel, 0, 0);
    // The group spans both columns, beneath the three rows of labels and fields.
    gridLayout->addWidget(adminTransGroup, 3, 0, 1, 2);
    buttonBox = ok_cancel(dialog);
    gridLayout->addWidget(buttonBox, 4, 0, 1, 2);
    retranslateUi(dialog);
}

void Ui_KalvexLogDialog::retranslateUi(QDialog *dialog)
{
    dialog->setWindowTitle(tr("KalvexLogDialog", "Kalvex Logging"));
    label->setText(tr("KalvexLogDialog", "Username:"));
    label_2->setText(tr("KalvexLogDialog", "Password:"));
    label_5->setText(tr("KalvexLogDialog", "Location:"));
    adminTransGroup->setTitle(tr("KalvexLogDialog", "Log Level"));
    for (int i = 0; i < logLevel->count(); i++)
        logLevel->item(i)->setText(tr("KalvexLogDialog", KalvexLogDialog::kLevels[i]));
}

// ---------------------------------------------------------- CardclassDialog

CardclassDialog::CardclassDialog(const QString &cardclass, QWidget *parent, Qt::WindowFlags f) : QDialog(parent, f)
{
    // Must come first: it creates the items and their texts, which selectItem searches.
    ui.setupUi(this);
    selectItem(cardclass);
}

void CardclassDialog::selectItem(const QString &text)
{
    // An empty or unknown card class keeps index 0, the NONE entry, so the dialog opens with a row
    // selected.
    int found = 0;
    for (int i = 0; i < ui.cardclassList->count(); i++)
        if (ui.cardclassList->item(i)->text().compare(text, Qt::CaseInsensitive) == 0) {
            found = i;
            break;
        }
    // ClearAndSelect makes the row selected as well as current, which matters because cardclass()
    // reads the selection.
    ui.cardclassList->setCurrentRow(found, QItemSelectionModel::ClearAndSelect);
}

// Returns the class in upper case, so "Credit" gives "CREDIT"; selectItem ignores case and finds
// it again when the dialog is reopened. Both NONE and no selection give an empty string.
QString CardclassDialog::cardclass() const
{
    const QList<QListWidgetItem *> selected = ui.cardclassList->selectedItems();
    if (selected.isEmpty())
        return QString();
    const QString text = selected.first()->text();
    if (text.compare(QLatin1String("none"), Qt::CaseInsensitive) == 0)
        return QString();
    return text.toUpper();
}

// -------------------------------------------------------------- FlagsDialog

FlagsDialog::FlagsDialog(const QString &flags, QWidget *parent, Qt::WindowFlags f) : QDialog(parent, f)
{
    // The list must be filled with its texts before setFlags can match any piece against them.
    ui.setupUi(this);
    setFlags(flags);
}

void FlagsDialog::setFlags(const QString &text)
{
    check_named(ui.flagsList, text);
}

// With nothing checked the result is an empty string, which clears the flags field when the dialog
// is accepted.
QString FlagsDialog::flags() const
{
    return checked_texts(ui.flagsList);
}

// ----------------------------------------------------------------- KVDialog

KVDialog::KVDialog(const QString &key, const QString &value, QWidget *parent, Qt::WindowFlags f) : QDialog(parent, f)
{
    ui.setupUi(this);
    ui.kvKey->setText(key);
    ui.kvValue->setText(value);
}

// The text comes back as typed, without trimming, and may be empty; the dialog itself checks
// neither field.
QString KVDialog::key() const
{
    return ui.kvKey->text();
}

QString KVDialog::value() const
{
    return ui.kvValue->text();
}

// ------------------------------------------------------------- SettleDialog

SettleDialog::SettleDialog(const QList<QMap<QString, QString>> &batches, QWidget *parent) : QDialog(parent)
{
    ui.setupUi(this);
    // The rows have to exist before the cells are set, since setItem has no effect outside the
    // table's size.
    ui.settleTable->setRowCount(static_cast<int>(batches.size()));
    // These are the keys read from each batch map, in column order. A batch lacking one of them
    // shows an empty cell, because value() then returns an empty string.
    const char *const keys[] = {"batch", "sub", "status", "trans", "amount"};
    for (int r = 0; r < batches.size(); r++)
        for (int c = 0; c < 5; c++)
            ui.settleTable->setItem(r, c, new QTableWidgetItem(batches.at(r).value(QLatin1String(keys[c]))));
}

// Returns the batch and sub of the chosen row. With nothing selected both are "-1", so a caller
// has to test for that before using them.
QPair<QString, QString> SettleDialog::selected() const
{
    const QList<QTableWidgetItem *> items = ui.settleTable->selectedItems();
    if (items.isEmpty())
        return {QStringLiteral("-1"), QStringLiteral("-1")};
    const int row = items.first()->row();
    const auto text = [this, row](int column) {
        const QTableWidgetItem *item = ui.settleTable->item(row, column);
        return item ? item->text() : QString();
    };
    return {text(0), text(1)};
}

// False means that the upload button is the one checked.
bool SettleDialog::isForceSettle() const
{
    return ui.forceSettle->isChecked();
}

// ---------------------------------------------------------- KalvexLogDialog

KalvexLogDialog::KalvexLogDialog(const QString &username, const QString &location, const QString &levels,
                                 QWidget *parent, Qt::WindowFlags f)
    : QDialog(parent, f)
{
    // The username and location are filled in from the arguments, but the password field starts
    // empty and has to be typed each time. The levels are checked last, once setupUi has given the
    // items their texts.
    ui.setupUi(this);
    ui.kadmin_username->setText(username);
    ui.kadmin_location->setText(location);
    check_named(ui.logLevel, levels);
}

QString KalvexLogDialog::username() const
{
    return ui.kadmin_username->text();
}

QString KalvexLogDialog::password() const
{
    return ui.kadmin_password->text();
}

QString KalvexLogDialog::location() const
{
    return ui.kadmin_location->text();
}

// The levels come back in the order of kLevels, whatever order they were given in: opened with
// "error|warn" and accepted unchanged, the dialog returns "WARN|ERROR".
QString KalvexLogDialog::logLevels() const
{
    return checked_texts(ui.logLevel);
}
