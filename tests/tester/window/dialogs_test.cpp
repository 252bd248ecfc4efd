// The card class, flags and key/value dialogs: what each returns for what it
// was opened with and what the user did, and the window's fields after OK
// and Cancel.
#include "dialogs.h"
#include "tester_test_util.h"

using namespace ttest;

// The order of the entries matters beyond looks: the tests below pick card classes and flags by
// row number, so a changed list has to be followed there.
TEST(Dialogs, FormsAsBuilt)
{
    CardclassDialog c("");
    EXPECT_EQ(c.objectName(), "CardclassDialog");
    EXPECT_EQ(c.windowTitle(), "Card Class");
    EXPECT_EQ(c.size(), QSize(245, 267));
    EXPECT_EQ(c.form().groupBox->title(), "Card Classes");
    QStringList classes;
    for (int i = 0; i < c.form().cardclassList->count(); i++)
        classes << c.form().cardclassList->item(i)->text();
    EXPECT_EQ(classes, (QStringList{"NONE", "Credit", "Debit", "EBTFS", "EBTCB", "Gift", "Interac"}));
    EXPECT_EQ(c.form().cardclassList->selectionMode(), QAbstractItemView::SingleSelection);

    FlagsDialog f("");
    EXPECT_EQ(f.objectName(), "FlagsDialog");
    EXPECT_EQ(f.windowTitle(), "Flags");
    EXPECT_EQ(f.size(), QSize(245, 267));
    QStringList flags;
    for (int i = 0; i < f.form().flagsList->count(); i++) {
        flags << f.form().flagsList->item(i)->text();
        EXPECT_EQ(f.form().flagsList->item(i)->checkState(), Qt::Unchecked);
        // Without this item flag a user could not tick the box, even though code could still set
        // its state.
        EXPECT_TRUE(f.form().flagsList->item(i)->flags() & Qt::ItemIsUserCheckable);
    }
    EXPECT_EQ(flags, (QStringList{"DEVICEONLY", "GUIONLY", "KEY", "AVS", "CVV", "GIFTPIN", "NOTIP", "NOCASHBACK",
                                  "NOCONFIRM", "NOSIGNATURE", "DELAYRESPONSE", "ENCRYPTEDONLY"}));

    KVDialog k("", "");
    EXPECT_EQ(k.objectName(), "KVDialog");
    EXPECT_EQ(k.windowTitle(), "Key/Value");
    EXPECT_EQ(k.size(), QSize(237, 93));
    EXPECT_EQ(k.form().label->text(), "Key:");
    EXPECT_EQ(k.form().label_2->text(), "Value:");
    // The three forms are of different types, so the button box is looked up by its object name
    // through the common base QDialog. The list type is spelled out because the three pointers
    // differ in type.
    for (QDialog *d : std::initializer_list<QDialog *>{&c, &f, &k}) {
        auto *box = d->findChild<QDialogButtonBox *>("buttonBox");
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->standardButtons(), QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    }
}

// The dialogs are never shown or run. Clicking a button still ends them and sets result(), so no
// event loop is needed.
TEST(Dialogs, OkAndCancelEndTheDialog)
{
    KVDialog k("a", "b");
    k.form().buttonBox->button(QDialogButtonBox::Ok)->click();
    EXPECT_EQ(k.result(), QDialog::Accepted);
    KVDialog r("a", "b");
    r.form().buttonBox->button(QDialogButtonBox::Cancel)->click();
    EXPECT_EQ(r.result(), QDialog::Rejected);
}

TEST(Dialogs, CardclassCases)
{
    struct row {
        const char *what, *opened;
        int pick;       // -1: leave the selection, -2: deselect
        const char *selected, *result;
    };
    // The text a dialog is opened with is matched without regard to case, and the result is the
    // selected entry in capitals. NONE, and no selection at all, give an empty string. An unknown
    // class such as VISA falls back to NONE and so is lost on OK.
    const row rows[] = {
        {"debit preselects Debit", "debit", -1, "Debit", "DEBIT"},
        {"credit in any case", "cReDiT", -1, "Credit", "CREDIT"},
        {"empty text is NONE", "", -1, "NONE", ""},
        {"an unknown class is NONE", "VISA", -1, "NONE", ""},
        {"Interac chosen", "", 6, "Interac", "INTERAC"},
        {"EBTCB chosen", "gift", 4, "EBTCB", "EBTCB"},
        {"deselected", "credit", -2, nullptr, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        CardclassDialog d(r.opened);
        QListWidget *list = d.form().cardclassList;
        // ClearAndSelect replaces the entry preselected from the opening text: "gift" selects Gift
        // first, then row 4 makes it EBTCB.
        if (r.pick >= 0)
            list->setCurrentRow(r.pick, QItemSelectionModel::ClearAndSelect);
        if (r.pick == -2)
            list->clearSelection();
        const QList<QListWidgetItem *> sel = list->selectedItems();
        // A null name means that nothing may be selected, which is not the same as NONE being
        // selected, though both return an empty string.
        if (r.selected) {
            ASSERT_EQ(sel.size(), 1);
            EXPECT_EQ(sel.first()->text(), r.selected);
        } else {
            EXPECT_TRUE(sel.isEmpty());
        }
        EXPECT_EQ(d.cardclass(), r.result);
    }
}

TEST(Dialogs, FlagsCases)
{
    struct row {
        const char *what, *opened;
        // Rows of the flag list to flip after opening; 0 is DEVICEONLY and 2 is KEY.
        QList<int> toggle;
        const char *result;
    };
    // The result is built from the ticked boxes in list order, not in the order of the text or the
    // clicks: ENCRYPTEDONLY at first, then rows 10 and 1, gives
    // GUIONLY|DELAYRESPONSE|ENCRYPTEDONLY. Duplicates collapse and unknown names such as FOO
    // vanish. Names are not trimmed, so " KEY" matches nothing.
    const row rows[] = {
        {"the form's default", "DEVICEONLY", {}, "DEVICEONLY"},
        {"names in any case, duplicates and unknowns", "key|deviceonly|FOO|KEY", {}, "DEVICEONLY|KEY"},
        {"a blank before a name ticks nothing", "DEVICEONLY| KEY", {}, "DEVICEONLY"},
        {"a trailing bar is passed over", "KEY|", {}, "KEY"},
        {"empty", "", {}, ""},
        {"all unticked", "DEVICEONLY|KEY", {0, 2}, ""},
        {"ticked by the user in list order", "ENCRYPTEDONLY", {10, 1}, "GUIONLY|DELAYRESPONSE|ENCRYPTEDONLY"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        FlagsDialog d(r.opened);
        for (int i : r.toggle) {
            QListWidgetItem *item = d.form().flagsList->item(i);
            item->setCheckState(item->checkState() == Qt::Checked ? Qt::Unchecked : Qt::Checked);
        }
        EXPECT_EQ(d.flags(), r.result);
    }
}

// Blanks around the texts survive and empty texts are accepted; the dialog neither trims nor
// checks what was typed.
TEST(Dialogs, KeyValueAsTyped)
{
    KVDialog d(" key ", " value ");
    EXPECT_EQ(d.key(), " key ");
    EXPECT_EQ(d.value(), " value ");
    d.form().kvKey->setText("");
    d.form().kvValue->setText("");
    EXPECT_EQ(d.key(), "");
    EXPECT_EQ(d.value(), "");
}

namespace {

// A window whose dialogs are answered by a script. A test adds one handler per dialog it expects,
// then clicks the button that opens it.
struct WindowDialogs : ::testing::Test {
    // The window has to be declared before the probe, which is built from it.
    PravineTester w;
    PravineTesterProbe p{w};
    // The window takes ownership in the constructor; this plain pointer is kept to add answers and
    // read what was shown, and must not be deleted.
    ScriptedPrompt *prompt = new ScriptedPrompt;
    WindowDialogs()
    {
        w.setPrompt(std::unique_ptr<Prompt>(prompt));
        p.noDiscovery();
    }
    // A leftover answer means that an expected dialog never opened. The check can still use the
    // prompt, because the window is destroyed only after this body has run.
    ~WindowDialogs() override { EXPECT_TRUE(prompt->handlers.empty()) << "a scripted answer was not used"; }
};

} // namespace

// Cancel leaves a field exactly as typed, even with odd case or unknown names. OK writes back the
// dialog's own form of it, so "debit" becomes "DEBIT" without any change by the user.
TEST_F(WindowDialogs, FieldsChangeOnlyOnOk)
{
    p.ui().pravineCardclass->setText("debit");
    prompt->handlers.push_back(reject());
    p.ui().pravineCardclassSelect->click();
    EXPECT_EQ(p.ui().pravineCardclass->text(), "debit");
    prompt->handlers.push_back(edit<CardclassDialog>([](CardclassDialog &d) {
        EXPECT_EQ(d.cardclass(), "DEBIT") << "opened with the field's text";
    }));
    p.ui().pravineCardclassSelect->click();
    EXPECT_EQ(p.ui().pravineCardclass->text(), "DEBIT");

    p.ui().pravineFlags->setText("key|deviceonly|FOO");
    prompt->handlers.push_back(reject());
    p.ui().pravineFlagsSelect->click();
    EXPECT_EQ(p.ui().pravineFlags->text(), "key|deviceonly|FOO");
    prompt->handlers.push_back(edit<FlagsDialog>([](FlagsDialog &d) { d.form().flagsList->item(6)->setCheckState(Qt::Checked); }));
    p.ui().pravineFlagsSelect->click();
    // Row 6 added NOTIP, and the rest was rewritten in list order and capitals, with the unknown
    // FOO dropped.
    EXPECT_EQ(p.ui().pravineFlags->text(), "DEVICEONLY|KEY|NOTIP");
    // Each dialog was opened twice, first cancelled and then accepted, so the flags dialogs start
    // at index 2.
    ASSERT_EQ(prompt->shown.size(), 4u);
    EXPECT_EQ(prompt->shown[0].className, "CardclassDialog");
    EXPECT_EQ(prompt->shown[2].className, "FlagsDialog");
}

TEST_F(WindowDialogs, RequestTableRows)
{
    // Add: the accepted key and value, as typed, in a new last row.
    prompt->handlers.push_back(edit<KVDialog>([](KVDialog &d) {
        EXPECT_EQ(d.key(), "");
        d.form().kvKey->setText(" amount ");
        d.form().kvValue->setText("5.00 ");
    }));
    p.ui().kvsAdd->click();
    prompt->handlers.push_back(reject());
    p.ui().kvsAdd->click();
    p.addRequestRow("b", "2");
    using Rows = QList<QPair<QString, QString>>;
    // The cancelled Add left no row behind, so "b" follows directly.
    EXPECT_EQ(p.rows(), (Rows{{" amount ", "5.00 "}, {"b", "2"}}));

    // Edit and Remove act on the selected row; without one they do nothing.
    EXPECT_FALSE(p.ui().kvsEdit->isEnabled());
    // A disabled button ignores click(), so no dialog opens and no scripted answer is needed.
    p.ui().kvsEdit->click();
    p.ui().kvsRemove->click();
    EXPECT_EQ(p.rows().size(), 2);
    // Selecting a row enables Edit, and the dialog then opens with that row's key and value. The
    // new text goes back into the same row.
    p.ui().kvsTable->selectRow(1);
    EXPECT_TRUE(p.ui().kvsEdit->isEnabled());
    prompt->handlers.push_back(edit<KVDialog>([](KVDialog &d) {
        EXPECT_EQ(d.key(), "b");
        EXPECT_EQ(d.value(), "2");
        d.form().kvValue->setText("3");
    }));
    p.ui().kvsEdit->click();
    prompt->handlers.push_back(edit<KVDialog>([](KVDialog &d) { d.form().kvValue->setText("ignored"); }));
    prompt->handlers.back() = [](QDialog *) { return int(QDialog::Rejected); };
    p.ui().kvsEdit->click();
    EXPECT_EQ(p.rows(), (Rows{{" amount ", "5.00 "}, {"b", "3"}}));
    p.ui().kvsTable->selectRow(0);
    p.ui().kvsRemove->click();
    EXPECT_EQ(p.rows(), (Rows{{"b", "3"}}));
    // The selection is cleared explicitly, so the check does not depend on what Remove left
    // selected.
    p.ui().kvsTable->clearSelection();
    EXPECT_FALSE(p.ui().kvsEdit->isEnabled());
    // A second row shows that Clear empties the whole table, with nothing selected.
    p.addRequestRow("c", "4");
    p.ui().kvsClear->click();
    EXPECT_TRUE(p.rows().isEmpty());
}
