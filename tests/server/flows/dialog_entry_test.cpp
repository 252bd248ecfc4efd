// The entry dialog's pages driven by the real entry steps of the flows, in
// one process: the dialog on Qt's offscreen platform and the transaction's
// event loop, both stepped by the test. After every step of the event loop
// the dialog runs everything sent to it before the loop takes its next
// step: the Qt thread at its most eager, which a dialog thread that sleeps
// until it has work comes close to on a loaded machine, and which the test
// makes happen every time.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QTextEdit>

#include <cstring>
#include <functional>
#include <string>

#include "gui_test_util.h"
#include "kstd/event.h"
#include "kstd/sm.h"
#include "pravine/flow.h"
#include "pravine/flows_device.h"
#include "pravine/flows_txn.h"
#include "pravine/registry.h"
#include "pravine/securestore.h"
#include "pravine/txn.h"

using namespace guitest;

namespace {

int g_last_run = -1;

// The record's run task: its machine, as the request server runs it.
void run_machine(txn_t *txn) { g_last_run = K_state_machine_run(txn->core.machine, txn); }

class DialogEntry : public GuiTest {
protected:
    void SetUp() override
    {
        GuiTest::SetUp();
        if (HasFatalFailure())
            return;
        loop = K_event_create(0);
        ASSERT_NE(loop, nullptr);
        txn_module_init(loop);
        req = K_hash_dict_create(K_HASH_DICT_ICASE);
        K_hash_dict_insert(req, "p_action", "txnrequest");
        txn = txn_create(req, route_create());
        ASSERT_NE(txn, nullptr);
        txn->dev.dialog_in_use = 1;
        txn->core.run_task = run_machine;
        g_last_run = -1;
        gui_reset_data();
        gui_show();
        gui_show_status();
        pump();
    }
    void TearDown() override
    {
        if (txn) {
            K_state_machine_destroy(txn->core.machine);
            txn->core.machine = nullptr;
            txn->dev.dialog_in_use = 0;
            txn_destroy(txn);
        }
        txn_module_deinit();
        K_event_destroy(loop);
        K_hash_dict_destroy(req);
        GuiTest::TearDown();
    }

    // Runs the record's machine once, then lets the dialog act on it.
    void first_run()
    {
        txn_queue_run(txn);
        interleave();
    }

    // One step of the event loop, then all the dialog was sent, until the
    // loop has nothing ready.
    void interleave()
    {
        pump();
        while (K_event_run_once(loop, 1) > 0)
            pump();
    }

    // What a person does on the page shown now.
    void enter(int page_kind)
    {
        switch (page_kind) {
        case GUI_ENTRY_SWIPE:
            sink()->insertPlainText(QStringLiteral(";4761739001010010=2812101000?"));
            tick();
            tick();
            break;
        case GUI_ENTRY_KEYED:
            dlg->form().cardNumEdit->setText(QStringLiteral("4111111111111111"));
            dlg->form().expDateEdit->setText(QStringLiteral("1228"));
            click(dlg, QDialogButtonBox::Ok);
            break;
        case GUI_ENTRY_PHONE:
            dlg->form().phoneEdit->setText(QStringLiteral("(312) 555-0100"));
            click(dlg, QDialogButtonBox::Ok);
            break;
        }
    }

    std::string card(const char *name)
    {
        char *v = securestore_get_str(txn->card.card_store, name);
        std::string s = v ? v : "";
        securestore_plain_free(v);
        return s;
    }

    K_event_t *loop = nullptr;
    K_hash_dict_t *req = nullptr;
    txn_t *txn = nullptr;
};

struct EntryCase {
    const char *name;
    int kind;
    int page;
    std::function<K_state_machine_t *()> flow;
};

} // namespace

// The entry step's wait ends when the completion callback has queued the
// record's next run; that run must find the entry the dialog captured, and
// take it, however soon the dialog acts on what the loop sent it meanwhile.
// (A switch back to the status page queued ahead of that run resets the
// captured entry first: the step waits for good, the sale unanswered.)
TEST_F(DialogEntry, TheNextRunTakesTheEntryHoweverSoonTheDialogActs)
{
    const EntryCase cases[] = {
        {"swipe", GUI_ENTRY_SWIPE, 1, flow_swipe_gui},
        {"keyed", GUI_ENTRY_KEYED, 2, flow_key_gui},
        {"phone number", GUI_ENTRY_PHONE, 2, flow_request_phone_gui},
    };
    for (const EntryCase &c : cases) {
        SCOPED_TRACE(c.name);
        K_state_machine_destroy(txn->core.machine);
        txn->core.machine = c.flow();
        ASSERT_NE(txn->core.machine, nullptr);
        K_hash_dict_destroy(txn->answer.reply);
        txn->answer.reply = K_hash_dict_create(K_HASH_DICT_ICASE);
        first_run();
        ASSERT_EQ(g_last_run, SM_WAIT);
        ASSERT_EQ(dlg->current_page(), c.page);
        enter(c.kind);
        interleave();
        EXPECT_EQ(g_last_run, SM_DONE) << "the entry step still waits";
        EXPECT_EQ(dlg->current_page(), 0) << "the step puts the dialog back on its status page";
        switch (c.kind) {
        case GUI_ENTRY_SWIPE:
            EXPECT_EQ(card("trackdata"), ";4761739001010010=2812101000?");
            break;
        case GUI_ENTRY_KEYED:
            EXPECT_EQ(card("account"), "4111111111111111");
            EXPECT_EQ(card("expdate"), "1228");
            break;
        case GUI_ENTRY_PHONE:
            EXPECT_STREQ(K_hash_dict_get(txn->answer.reply, "p_input"), "3125550100");
            break;
        }
    }
}

// A run that takes one entry and goes straight on to another page of the
// dialog: that page stays up and its entry is taken too. (A switch back to
// the status page queued behind the first run would land on top of the
// second page and drop its entry.)
TEST_F(DialogEntry, APageShownByTheRunThatTookAnEntryStaysUp)
{
    K_state_machine_t *m = K_state_machine_create(0, "Swipe then keyed", 0);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(flow_insert_sub(m, 1, 0, "Swipe", flow_swipe_gui(), nullptr, nullptr), K_OK);
    ASSERT_EQ(flow_insert_sub(m, 2, 0, "Keyed", flow_key_gui(), nullptr, nullptr), K_OK);
    txn->core.machine = m;
    first_run();
    ASSERT_EQ(dlg->current_page(), 1);
    enter(GUI_ENTRY_SWIPE);
    interleave();
    EXPECT_EQ(g_last_run, SM_WAIT);
    EXPECT_EQ(card("trackdata"), ";4761739001010010=2812101000?");
    ASSERT_EQ(dlg->current_page(), 2) << "the keyed page the run showed is gone";
    enter(GUI_ENTRY_KEYED);
    interleave();
    EXPECT_EQ(g_last_run, SM_DONE);
    EXPECT_EQ(card("account"), "4111111111111111");
}
