// The editing dialogs; see dialogs.h.
#include "dialogs.h"

#include <QCoreApplication>

#include <iterator>

namespace {

QString tr(const char *context, const char *text)
{
    return QCoreApplication::translate(context, text);
}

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
    list = new QListWidget(ui.groupBox);
    list->setObjectName(list_name);
    ui.verticalLayout_2->addWidget(list);
    ui.verticalLayout->addWidget(ui.groupBox);
    ui.buttonBox = ok_cancel(dialog);
    ui.verticalLayout->addWidget(ui.buttonBox);
}

const char *const kCardclassItems[] = {"NONE", "Credit", "Debit", "EBTFS", "EBTCB", "Gift", "Interac"};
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
    for (size_t i = 0; i < std::size(kCardclassItems); i++)
        new QListWidgetItem(cardclassList);
    retranslateUi(dialog);
}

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
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Unchecked);
    }
    retranslateUi(dialog);
}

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

// ---------------------------------------------------------- CardclassDialog

CardclassDialog::CardclassDialog(const QString &cardclass, QWidget *parent, Qt::WindowFlags f) : QDialog(parent, f)
{
    ui.setupUi(this);
    selectItem(cardclass);
}

void CardclassDialog::selectItem(const QString &text)
{
    int found = 0;
    for (int i = 0; i < ui.cardclassList->count(); i++)
        if (ui.cardclassList->item(i)->text().compare(text, Qt::CaseInsensitive) == 0) {
            found = i;
            break;
        }
    ui.cardclassList->setCurrentRow(found, QItemSelectionModel::ClearAndSelect);
}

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
    ui.setupUi(this);
    setFlags(flags);
}

void FlagsDialog::setFlags(const QString &text)
{
    for (const QString &part : text.split(QLatin1Char('|'), Qt::KeepEmptyParts))
        for (int i = 0; i < ui.flagsList->count(); i++)
            if (ui.flagsList->item(i)->text().compare(part, Qt::CaseInsensitive) == 0) {
                ui.flagsList->item(i)->setCheckState(Qt::Checked);
                break;
            }
}

QString FlagsDialog::flags() const
{
    QStringList ticked;
    for (int i = 0; i < ui.flagsList->count(); i++)
        if (ui.flagsList->item(i)->checkState() == Qt::Checked)
            ticked << ui.flagsList->item(i)->text();
    return ticked.join(QLatin1Char('|'));
}

// ----------------------------------------------------------------- KVDialog

KVDialog::KVDialog(const QString &key, const QString &value, QWidget *parent, Qt::WindowFlags f) : QDialog(parent, f)
{
    ui.setupUi(this);
    ui.kvKey->setText(key);
    ui.kvValue->setText(value);
}

QString KVDialog::key() const
{
    return ui.kvKey->text();
}

QString KVDialog::value() const
{
    return ui.kvValue->text();
}
