// The entry dialog's widgets; see gui_form.h.
#include "gui_form.h"

#include <QDialog>
#include <QSpacerItem>

namespace {

// Builds the dialog's whole widget tree in one pass and then fills in its texts. The three small
// helpers make uniformly configured edits, labels and keypad buttons; setupUi creates the pages in
// stack order, nests their layouts, chains the tab order and finishes by calling retranslateUi,
// which needs every labelled widget to exist. Each pointer is kept in the struct for the dialog
// class to use, but Qt's parent-child tree owns the widgets, so they go with the dialog and must
// not be deleted separately. No signals are connected here.
QLineEdit *line_edit(QWidget *parent, const char *name, int max_length, bool digits)
{
    auto *e = new QLineEdit(parent);
    e->setObjectName(name);
    // Zero means no limit of its own: the edit keeps Qt's default maximum length.
    if (max_length > 0)
        e->setMaxLength(max_length);
    // The hint only asks an input method, such as an on-screen keyboard, for digits. It does not
    // filter what a physical keyboard types, so readers of the field still have to check its
    // content.
    if (digits)
        e->setInputMethodHints(Qt::ImhDigitsOnly);
    return e;
}

// Callers pass the horizontal alignment only; vertical centring is added here, so AlignRight
// becomes right-aligned and vertically centred.
QLabel *field_label(QWidget *parent, const char *name, Qt::Alignment align)
{
    auto *l = new QLabel(parent);
    l->setObjectName(name);
    l->setAlignment(align | Qt::AlignVCenter);
    return l;
}

QToolButton *key_button(QWidget *parent, const char *name)
{
    auto *b = new QToolButton(parent);
    b->setObjectName(name);
    // A tool button has a fixed size policy by default; expanding both ways lets the keys fill
    // their grid cells and grow with the window.
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    return b;
}

} // namespace

// Call once per dialog, before any member is read, since the struct's pointers have no initial
// values. The order in which pages are added to the stack fixes their indexes: 0 status, 1 swipe,
// 2 entry. Code that selects or compares pages by number depends on it.
void Ui_PravineGUIDialog::setupUi(QDialog *dialog)
{
    // A name the caller has already given the dialog is kept.
    if (dialog->objectName().isEmpty())
        dialog->setObjectName("PravineGUIDialog");
    dialog->resize(460, 378);

    verticalLayout = new QVBoxLayout(dialog);
    verticalLayout->setObjectName("verticalLayout");
    stackedWidget = new QStackedWidget(dialog);
    stackedWidget->setObjectName("stackedWidget");

    // The status label fills its page inside the margins a layout would
    // leave (PravineGUIDialog places it when the page is resized), and is
    // in no layout: a new status text is painted, without laying out the
    // dialog again.
    page_4 = new QWidget();
    page_4->setObjectName("page_4");
    statusLabel = new QLabel(page_4);
    statusLabel->setObjectName("statusLabel");
    statusLabel->setAlignment(Qt::AlignCenter);
    statusLabel->setWordWrap(true);
    // The page was created without a parent; adding it to the stack gives it one and with that an
    // owner. The same holds for the two pages below.
    stackedWidget->addWidget(page_4);

    page_3 = new QWidget();
    page_3->setObjectName("page_3");
    verticalLayout_3 = new QVBoxLayout(page_3);
    verticalLayout_3->setObjectName("verticalLayout_3");
    label = new QLabel(page_3);
    label->setObjectName("label");
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    verticalLayout_3->addWidget(label);
    cardEntryEdit = new QTextEdit(page_3);
    cardEntryEdit->setObjectName("cardEntryEdit");
    cardEntryEdit->setEnabled(true);
    cardEntryEdit->setMaximumSize(500, 500);
    cardEntryEdit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    cardEntryEdit->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    verticalLayout_3->addWidget(cardEntryEdit);
    stackedWidget->addWidget(page_3);

    page = new QWidget();
    page->setObjectName("page");
    gridLayout_4 = new QGridLayout(page);
    gridLayout_4->setObjectName("gridLayout_4");
    // Created without a parent and adopted when it is added to gridLayout_4 further down. Its
    // groups are made as children of the page, so they have an owner before that.
    verticalLayout_7 = new QVBoxLayout();
    verticalLayout_7->setObjectName("verticalLayout_7");

    cardGroup = new QGroupBox(page);
    cardGroup->setObjectName("cardGroup");
    horizontalLayout_2 = new QHBoxLayout(cardGroup);
    horizontalLayout_2->setObjectName("horizontalLayout_2");
    gridLayout = new QGridLayout();
    gridLayout->setObjectName("gridLayout");
    horizontalLayout_3 = new QHBoxLayout();
    horizontalLayout_3->setObjectName("horizontalLayout_3");
    cardNumLabel = field_label(cardGroup, "cardNumLabel", Qt::AlignLeft);
    cardNumEdit = line_edit(cardGroup, "cardNumEdit", 30, true);
    horizontalLayout_3->addWidget(cardNumLabel);
    horizontalLayout_3->addWidget(cardNumEdit);
    // Number label and edit share one row layout that spans both columns, so the edit's left edge
    // is not tied to the label column of the rows below.
    gridLayout->addLayout(horizontalLayout_3, 2, 0, 1, 2);
    expDateLabel = field_label(cardGroup, "expDateLabel", Qt::AlignRight);
    expDateEdit = line_edit(cardGroup, "expDateEdit", 4, true);
    gridLayout->addWidget(expDateLabel, 3, 0);
    gridLayout->addWidget(expDateEdit, 3, 1);
    giftPinLabel = field_label(cardGroup, "giftPinLabel", Qt::AlignRight);
    giftPinEdit = line_edit(cardGroup, "giftPinEdit", 0, false);
    giftPinEdit->setEchoMode(QLineEdit::Password);
    gridLayout->addWidget(giftPinLabel, 4, 0);
    gridLayout->addWidget(giftPinEdit, 4, 1);
    cvvLabel = field_label(cardGroup, "cvvLabel", Qt::AlignRight);
    cvvEdit = line_edit(cardGroup, "cvvEdit", 4, true);
    gridLayout->addWidget(cvvLabel, 5, 0);
    gridLayout->addWidget(cvvEdit, 5, 1);
    zipCodeLabel = field_label(cardGroup, "zipCodeLabel", Qt::AlignRight);
    // Nine characters hold a ZIP+4 code typed without its hyphen, such as 123456789.
    zipCodeEdit = line_edit(cardGroup, "zipCodeEdit", 9, false);
    gridLayout->addWidget(zipCodeLabel, 6, 0);
    gridLayout->addWidget(zipCodeEdit, 6, 1);
    horizontalLayout_2->addLayout(gridLayout);
    verticalLayout_7->addWidget(cardGroup);

    phoneGroup = new QGroupBox(page);
    phoneGroup->setObjectName("phoneGroup");
    gridLayout_2 = new QGridLayout(phoneGroup);
    gridLayout_2->setObjectName("gridLayout_2");
    label_2 = new QLabel(phoneGroup);
    label_2->setObjectName("label_2");
    phoneEdit = line_edit(phoneGroup, "phoneEdit", 0, false);
    phoneEdit->setAlignment(Qt::AlignCenter);
    // The mask sets the length itself, 14 characters, which is why the edit was made without a
    // limit. The punctuation is part of text(): an untouched field reads "() -", not an empty
    // string, so only the digits tell whether something was entered.
    phoneEdit->setInputMask("(999) 999-9999");
    gridLayout_2->addWidget(label_2, 0, 0);
    gridLayout_2->addWidget(phoneEdit, 0, 1);
    verticalLayout_7->addWidget(phoneGroup);
    verticalLayout_7->addItem(new QSpacerItem(20, 100, QSizePolicy::Minimum, QSizePolicy::Expanding));
    gridLayout_4->addLayout(verticalLayout_7, 0, 0);

    keyPadGroup = new QGroupBox(page);
    keyPadGroup->setObjectName("keyPadGroup");
    gridLayout_3 = new QGridLayout(keyPadGroup);
    gridLayout_3->setObjectName("gridLayout_3");
    // Each digit from 0 to 9 must appear exactly once: the digit is also the index into keyBtn,
    // and the tab order and retranslateUi dereference all ten slots. Row 5 leaves columns 0 and 2
    // free for the clear and backspace keys on either side of 0.
    static const struct {
        int digit, row, col;
    } keys[] = {{7, 1, 0}, {8, 1, 1}, {9, 1, 2}, {4, 3, 0}, {5, 3, 1}, {6, 3, 2},
                {1, 4, 0}, {2, 4, 1}, {3, 4, 2}, {0, 5, 1}};
    for (const auto &k : keys) {
        // Digit 7 gives the name key7Btn. The temporary Latin-1 buffer lives until the call has
        // returned, and setObjectName makes its own string from it.
        keyBtn[k.digit] = key_button(keyPadGroup, QStringLiteral("key%1Btn").arg(k.digit).toLatin1().constData());
        gridLayout_3->addWidget(keyBtn[k.digit], k.row, k.col);
    }
    keyClearBtn = key_button(keyPadGroup, "keyClearBtn");
    gridLayout_3->addWidget(keyClearBtn, 5, 0);
    keyBackspaceBtn = key_button(keyPadGroup, "keyBackspaceBtn");
    gridLayout_3->addWidget(keyBackspaceBtn, 5, 2);
    verticalLayout_9 = new QVBoxLayout();
    verticalLayout_9->setObjectName("verticalLayout_9");
    keyNextBtn = new QPushButton(keyPadGroup);
    keyNextBtn->setObjectName("keyNextBtn");
    keyPreviousBtn = new QPushButton(keyPadGroup);
    keyPreviousBtn->setObjectName("keyPreviousBtn");
    verticalLayout_9->addWidget(keyNextBtn);
    verticalLayout_9->addWidget(keyPreviousBtn);
    gridLayout_3->addLayout(verticalLayout_9, 7, 0, 1, 3);
    gridLayout_3->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding), 9, 1);
    gridLayout_4->addWidget(keyPadGroup, 0, 1);
    stackedWidget->addWidget(page);

    verticalLayout->addWidget(stackedWidget);
    horizontalLayout = new QHBoxLayout();
    horizontalLayout->setObjectName("horizontalLayout");
    // The expanding spacer takes the spare width and pushes the buttons to the right edge.
    horizontalLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    buttonBox = new QDialogButtonBox(dialog);
    buttonBox->setObjectName("buttonBox");
    // Qt supplies the labels of standard buttons and places them in the platform's order, so
    // retranslateUi sets no text for them.
    buttonBox->setStandardButtons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    horizontalLayout->addWidget(buttonBox);
    verticalLayout->addLayout(horizontalLayout);

    cardNumLabel->setBuddy(cardNumEdit);
    expDateLabel->setBuddy(expDateEdit);
    cvvLabel->setBuddy(cvvEdit);
    zipCodeLabel->setBuddy(zipCodeEdit);

    QWidget *order[] = {cardEntryEdit, cardNumEdit, expDateEdit, giftPinEdit, cvvEdit, zipCodeEdit, phoneEdit,
                        keyBtn[7], keyBtn[8], keyBtn[9], keyBtn[4], keyBtn[5], keyBtn[6], keyBtn[1], keyBtn[2],
                        keyBtn[3], keyClearBtn, keyBtn[0], keyBackspaceBtn, keyNextBtn, keyPreviousBtn};
    // Each call links one neighbouring pair, so 21 widgets take 20 calls, made from front to back
    // to form one chain. Both widgets of a pair must be in the same window, so this has to follow
    // the adding of the pages to the stack.
    for (size_t i = 1; i < sizeof order / sizeof order[0]; i++)
        QWidget::setTabOrder(order[i - 1], order[i]);

    retranslateUi(dialog);
    stackedWidget->setCurrentIndex(0);
}

// Can be called again after setup, but it also puts the status and swipe labels back to their
// initial texts, so a status shown at that moment is overwritten.
void Ui_PravineGUIDialog::retranslateUi(QDialog *dialog)
{
    dialog->setWindowTitle("Pravine");
    statusLabel->setText("Status");
    label->setText("Swipe Card");
    cardGroup->setTitle(QString());
    cardNumLabel->setText("Card #:");
    expDateLabel->setText("Expires (MMYY):");
    giftPinLabel->setText("Gift Card Pin:");
    cvvLabel->setText("Card Code(CVV):");
    zipCodeLabel->setText("ZipCode:");
    phoneGroup->setTitle(QString());
    label_2->setText("Phone Number:");
    keyPadGroup->setTitle(QString());
    for (int d = 0; d < 10; d++)
        keyBtn[d]->setText(QString::number(d));
    keyClearBtn->setText("C");
    keyBackspaceBtn->setText("<");
    keyNextBtn->setText("Next");
    keyPreviousBtn->setText("Prev");
}
