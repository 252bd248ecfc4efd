// The XPI driver's payment and EMV operations against kdsim's XPI
// terminal: a contact payment through start, continue and complete with
// the exact commands, the card's language, contactless and debit
// decisions, the swipe, cancels from the library and the cardholder, the
// card's failures, issuer scripts, a KSN marker inside a cryptogram, a
// stale card-entry time-out, and the encrypted card data of a TransArmor
// terminal.
#include <set>

#include "kstd/codec.h"
#include "ktlv.h"
#include "xpi_fixture.h"

namespace xpitest {
namespace {

// Each helper wraps one driver call in the fixture's run and hands back the callback record, so a
// test reads as a plain sequence of operations. Start, continue and complete must go to the same
// device in that order: continue is told just the amount and the debit flag, so the type and the
// way the card was read have to come from what the start left on the device.
class XpiPay : public XpiTest {
protected:
    // The configuration is prepared before the device opens. SwipeWhenNoContactPaymentIsPossible
    // shows the other side: with no configuration, a start that asks for contact or swipe sends a
    // plain S20.
    KD_t *open_with_config(const xsim::Scenario &s = {})
    {
        with_emv_config();
        return open_on(s);
    }

    // The interfaces come as a plain integer so that a test can OR several flags without a cast;
    // the cast back to the enum is here. The default time-out of 30000 ms is the figure that turns
    // up as "@30000" behind C30 in the armed timers.
    cb_rec start_payment(KD_t *dev, KD_txn_type_t type, uint64_t amount, uint32_t ifaces, int64_t timeout = 30000)
    {
        return run([&](KD_op_cb cb, void *arg) {
            return KD_dev_payment_start(dev, type, amount, static_cast<KD_interface_t>(ifaces), timeout, cb, nullptr,
                                        arg);
        });
    }
    // The amount is given again because it travels in C32. With debit 1 the continuation asks for
    // both going online and a completion, whatever the type or interface, in the debit rows of
    // ContinueDecisions.
    cb_rec continue_payment(KD_t *dev, uint64_t amount, int debit)
    {
        return run([&](KD_op_cb cb, void *arg) { return KD_dev_payment_continue(dev, amount, debit, cb, nullptr, arg); });
    }
    // The host's answer is TLV written as hex text, for example "8A023030" for tag 8A with two
    // bytes. An empty string means that no host answered, which ends in a decline by the card.
    cb_rec complete_payment(KD_t *dev, const char *host)
    {
        return run([&](KD_op_cb cb, void *arg) { return KD_dev_payment_complete(dev, host, cb, nullptr, arg); });
    }

    // The value of a tag in TLV text ("" when absent).
    static std::string hex(const std::string &bytes)
    {
        // Upper case, because the expected strings in the tests are upper case and are compared
        // character by character.
        static const char digits[] = "0123456789ABCDEF";
        std::string out;
        for (const char c : bytes) {
            // The cast comes before the shift since a plain char may be signed: byte C1 would then
            // be negative and index outside the table. With the cast, C1 gives index 12, then
            // index 1, so "C1".
            out += digits[static_cast<uint8_t>(c) >> 4];
            out += digits[static_cast<uint8_t>(c) & 15];
        }
        return out;
    }

    // Text that does not parse and a tag that is not there both give "". An expectation of ""
    // therefore proves a tag's absence only beside another tag that is found in the same text.
    static std::string tag_of(const std::string &tlv, const char *tag)
    {
        K_hash_dict_t *d = K_tlv_parse_tlv(tlv.c_str(), nullptr, 0);
        const char *v = d ? K_tlv_tag_get_data_raw(d, tag) : nullptr;
        // The value is copied into a string of its own before the dictionary is destroyed, so the
        // result does not depend on the dictionary's memory.
        std::string out = v ? v : "";
        K_hash_dict_destroy(d);
        return out;
    }

    // A reply of the length table as the terminal frames it: id, status,
    // 16-bit length, data.
    static std::string length_reply(const std::string &id, const std::string &status, const std::string &data)
    {
        // High byte first: 300 bytes of data give 01 2C. The length is taken from the string's own
        // size, so data with zero bytes inside must be built with an explicit length, or it is cut
        // at the first zero before it gets here.
        return id + status + static_cast<char>(data.size() >> 8) + static_cast<char>(data.size() & 0xFF) + data;
    }
    static xsim::Card card_of(xsim::Card::Kind kind)
    {
        xsim::Card c;
        c.kind = kind;
        return c;
    }

    // The entry's whole text must match, and commands or replies with the same text do not count
    // because the direction is checked too. An amount of 1000 is therefore not mistaken for 10000.
    static bool has_event(const std::vector<kdsim::Entry> &entries, const std::string &text)
    {
        for (const kdsim::Entry &e : entries)
            if (e.dir == kdsim::Entry::Dir::event && e.data == text)
                return true;
        return false;
    }
};

// The three steps share one device, and each is checked from three sides: the callback's results,
// the commands with their timers, and the terminal's own record of what it understood. received()
// and armed() give what has come since they were last called, so they must be read after each
// step, before the next one adds to them.
TEST_F(XpiPay, ContactPaymentStartContinueComplete)
{
    KD_t *dev = open_with_config();
    const cb_rec start = start_payment(dev, KD_TXN_PURCHASE, 1000, KD_IFACE_CONTACT);
    ASSERT_EQ(start.result, KD_RESULT_SUCCESS) << start.get("error") << term->transcript();
    EXPECT_EQ(start.get("needcontinue"), "yes");
    EXPECT_EQ(start.get("goonline"), "yes");
    // The card and the device are both English, and a language is reported only when the card
    // changes the device's. "<absent>" is what the record gives for a key that was not set.
    EXPECT_EQ(start.get("language"), "<absent>");
    EXPECT_EQ(start.get("rfid"), "<absent>");
    const std::string icc = start.get("icc");
    EXPECT_EQ(tag_of(icc, "5A"), "4761739001010010");
    EXPECT_EQ(tag_of(icc, "9F02"), "000000001000");
    EXPECT_EQ(tag_of(icc, "C2"), "") << "the card's language went to the host";
    const std::vector<std::string> start_cmds = received();
    ASSERT_EQ(ids(start_cmds), (std::vector<std::string>{"S00211", "S01", "D30", "C30"})) << show(start_cmds);
    // The fields are the title, the amount and one word for each way to present the card. 1000 is
    // in cents, hence $10.00. "INSERT " keeps its trailing space because the swipe word would
    // follow it in the same field, and the last field, for the tap, holds nothing but its leading
    // 0.
    EXPECT_EQ(start_cmds[2], "D30" FS "1" FS "0PURCHASE" FS "0$10.00" FS "0INSERT " FS "0");
    // The card entry waits as long as the caller said.
    EXPECT_EQ(armed(dev), (std::vector<std::string>{"S00211", "@5000", "S01", "@5000", "D30", "@5000", "C30",
                                                    "@30000"}));

    // The same amount as at the start. No debit, contact, purchase: by the rules in
    // ContinueDecisions this goes online and needs a completion.
    const cb_rec cont = continue_payment(dev, 1000, 0);
    ASSERT_EQ(cont.result, KD_RESULT_SUCCESS) << cont.get("error") << term->transcript();
    EXPECT_EQ(cont.get("needcomplete"), "yes");
    EXPECT_EQ(cont.get("goonline"), "yes");
    EXPECT_EQ(cont.get("ksn"), "<absent>");
    // This chip data has three sources: the card entry (C30), the continuation (C32) and the data
    // read (C36). A tag of each is checked by value first, then the complete set of tags.
    const std::string icc2 = cont.get("icc");
    EXPECT_EQ(tag_of(icc2, "5A"), "4761739001010010") << "the card entry's data is kept";
    EXPECT_EQ(tag_of(icc2, "9F26"), "1A2B3C4D5E6F7081");
    EXPECT_EQ(tag_of(icc2, "9F27"), "80");
    EXPECT_EQ(tag_of(icc2, "9F1E"), "53494D3030303031") << "the data read (C36) is merged";
    // Exactly the tags of the card entry, the continuation and the data
    // read: nothing misread.
    std::set<std::string> tags;
    // The names are gathered in a set so that the dictionary's order does not matter. Comparing
    // whole sets catches a surplus tag as well as a lost one, which single look-ups would not.
    K_hash_dict_t *d = K_tlv_parse_tlv(icc2.c_str(), nullptr, 0);
    size_t pos = 0;
    const char *k = nullptr, *v = nullptr;
    // pos carries the place between calls and must start at 0. If the text did not parse, the loop
    // is skipped, the set stays empty and the comparison below fails.
    while (d && K_hash_dict_next(d, &pos, &k, &v))
        tags.insert(k);
    K_hash_dict_destroy(d);
    EXPECT_EQ(tags, (std::set<std::string>{"4F", "50", "57", "5A", "5F20", "5F24", "5F2A", "82", "84", "95", "9A",
                                           "9C", "9F02", "9F06", "9F09", "9F10", "9F1A", "9F1E", "9F21", "9F26",
                                           "9F27", "9F33", "9F34", "9F35", "9F36", "9F37", "9F39", "9F41", "9F53",
                                           "9F6E", "9F7C"}));
    const std::vector<std::string> cont_cmds = received();
    // How to read the C32 bytes below: 433332 is "C32" in ASCII, 0033 counts the 51 bytes that
    // follow, and C1 02 03E8 is the amount, 1000 in two bytes.
    EXPECT_EQ(ids(cont_cmds), (std::vector<std::string>{"C32", "C36"}));
    // C32: the amount, C1 00 and the constant tail; C36: the tag list.
    EXPECT_EQ(hex(cont_cmds.at(0)),
              "4333320033C10203E8C100C10100C10100C10100C10100C10101C10100C10100E116829F10345F289F419F0D9F0E9F0F9F029F03"
              "8A919F1E");
    // 0040 counts 64 bytes: E1, its own length 3E, and the 62 bytes of the tag list. A change to
    // the list has to move both lengths.
    EXPECT_EQ(hex(cont_cmds.at(1)),
              "4333360040E13E5F2A82848A919A9C9F069F099F0D9F0E9F0F9F109F1A9F1E9F219F349F359F379F409F419F4C9F539F669F6B"
              "9F6E9F7C9F089F119F5B9F6C9F6D71729F7C");
    // The cardholder has as long as he needs for the PIN.
    EXPECT_EQ(armed(dev), (std::vector<std::string>{"C32", "@150000", "C36", "@5000"}));

    // 8A holds the host's answer code as ASCII digits: 3030 is "00", which the terminal records
    // below as decision 00 and an approval by the card.
    const cb_rec done = complete_payment(dev, "8A023030");
    ASSERT_EQ(done.result, KD_RESULT_SUCCESS) << done.get("error") << term->transcript();
    const std::string icc3 = done.get("icc");
    EXPECT_EQ(tag_of(icc3, "8A"), "3030");
    // The continuation gave 80 here, the card's request to go online; 40 is its approval. The
    // change shows that this is the completion's own data and not a copy of the earlier chip data.
    EXPECT_EQ(tag_of(icc3, "9F27"), "40");
    EXPECT_EQ(tag_of(icc3, "5A"), "") << "the completion's chip data replaces the earlier";
    const std::vector<std::string> done_cmds = received();
    EXPECT_EQ(ids(done_cmds), (std::vector<std::string>{"C34", "S002"}));
    // 433334 is "C34" and 000C counts 12 bytes: two one-byte C1 fields take six, E1 with its
    // length takes two, and the host's 8A element, passed on unchanged, takes four.
    EXPECT_EQ(hex(done_cmds.at(0)), "433334000CC10100C10100E1048A023030");
    EXPECT_EQ(armed(dev), (std::vector<std::string>{"C34", "@5000", "S002", "@5000"}));

    // The terminal's record shows that it decoded the amounts and the decision as they were meant,
    // which the byte comparisons alone do not.
    const std::vector<kdsim::Entry> entries = term->entries();
    EXPECT_TRUE(has_event(entries, "card entry: amount=1000 txn=00 lang=1")) << term->transcript();
    EXPECT_TRUE(has_event(entries, "continue: amount=1000"));
    EXPECT_TRUE(has_event(entries, "complete: decision=00 code=00 card=approves"));
    // A completed payment forgets its card data.
    for (uint64_t id : {XPI_P_CTLS, XPI_P_CARD_TLV, XPI_P_HOST_TLV})
        EXPECT_FALSE(xpi_param_has(dev, id)) << id;
}

TEST_F(XpiPay, TheDeviceFollowsTheCardsLanguage)
{
    // device is the language set before the start, after the one the device must have when the
    // start is done. c30_lang is the digit the card entry carries: 1 for English, 2 for French, 3
    // for Spanish. It follows the device's language, since the card has not been read when C30
    // goes out.
    struct row {
        const char *name;
        KD_language_t device;
        const char *card;  // C2 of the card entry; "" none
        const char *reported;
        KD_language_t after;
        char c30_lang;
    };
    // A language is reported only where card and device differ. An unknown or missing code counts
    // as English and not as "leave it alone": the Spanish device with card code 07 sends digit 3,
    // then ends up English and reports "EN".
    const row rows[] = {
        {"French card (C2 02) on an English device", KD_LANG_EN, "fr", "FR", KD_LANG_FR, '1'},
        {"English card on a French device", KD_LANG_FR, "en", "EN", KD_LANG_EN, '2'},
        {"Spanish card", KD_LANG_EN, "es", "ES", KD_LANG_ES, '1'},
        {"same language: nothing reported", KD_LANG_EN, "en", "<absent>", KD_LANG_EN, '1'},
        {"unknown code is English", KD_LANG_ES, "07", "EN", KD_LANG_EN, '3'},
        {"no C2 is English", KD_LANG_FR, "", "EN", KD_LANG_EN, '2'},
    };
    // Each row opens a device of its own, because a start changes the device's language and the
    // next row would begin from the wrong one.
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        xsim::Scenario s;
        xsim::Card c;
        if (*r.card)
            c.emv.language = r.card;
        else
            c.emv.tags["C2"] = "";
        s.cards = {c};
        KD_t *dev = open_with_config(s);
        // Set after the open and before the start, because the start sends the current language
        // with C30 and compares the card's with it.
        ASSERT_EQ(KD_dev_set_current_language(dev, r.device), KD_RESULT_SUCCESS);
        const cb_rec rec = start_payment(dev, KD_TXN_PURCHASE, 500, KD_IFACE_CONTACT);
        ASSERT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error");
        EXPECT_EQ(rec.get("language"), r.reported);
        EXPECT_EQ(dev->language, r.after);
        EXPECT_TRUE(has_event(term->entries(), std::string("card entry: amount=500 txn=00 lang=") + r.c30_lang))
            << term->transcript();
        drop(dev);
    }
}

// Who goes online and who completes, by debit, contactless and type.
TEST_F(XpiPay, ContinueDecisions)
{
    // needcomplete and goonline are the exact texts expected in the record, "<absent>" meaning
    // that the key must not be set at all.
    struct row {
        const char *name;
        KD_txn_type_t type;
        bool contactless;
        int debit;
        const char *needcomplete, *goonline;
    };
    // The rule the rows spell out: debit sets both keys in any case shown. Without debit, purchase
    // and verification go online, and they need a completion only if the card was inserted; a
    // tapped purchase is finished after the host. Refund, cashout, activation, reload and
    // administrative set neither key.
    const row rows[] = {
        {"contact purchase", KD_TXN_PURCHASE, false, 0, "yes", "yes"},
        {"contactless purchase", KD_TXN_PURCHASE, true, 0, "<absent>", "yes"},
        {"debit contactless purchase", KD_TXN_PURCHASE, true, 1, "yes", "yes"},
        {"contact refund", KD_TXN_REFUND, false, 0, "<absent>", "<absent>"},
        {"debit refund", KD_TXN_REFUND, false, 1, "yes", "yes"},
        {"contact cashout", KD_TXN_CASHOUT, false, 0, "<absent>", "<absent>"},
        {"contact activation", KD_TXN_ACTIVATION, false, 0, "<absent>", "<absent>"},
        {"contact reload", KD_TXN_RELOAD, false, 0, "<absent>", "<absent>"},
        {"contact administrative", KD_TXN_ADMINISTRATIVE, false, 0, "<absent>", "<absent>"},
        {"contactless refund", KD_TXN_REFUND, true, 0, "<absent>", "<absent>"},
        {"contact verification", KD_TXN_VERIFICATION, false, 0, "yes", "yes"},
        {"debit contactless reload", KD_TXN_RELOAD, true, 1, "yes", "yes"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        xsim::Scenario s;
        xsim::Card c;
        c.kind = r.contactless ? xsim::Card::Kind::contactless : xsim::Card::Kind::chip;
        s.cards = {c};
        KD_t *dev = open_with_config(s);
        // Both interfaces are open in each row, so it is the simulated card and not the request
        // that decides between inserted and tapped.
        const cb_rec start = start_payment(dev, r.type, 700, KD_IFACE_CONTACT | KD_IFACE_CONTACTLESS);
        ASSERT_EQ(start.result, KD_RESULT_SUCCESS) << start.get("error");
        EXPECT_EQ(start.get("rfid"), r.contactless ? "yes" : "<absent>");
        // 9F39 tells how the card was read: 07 for a tap, 05 for the chip. It must agree with
        // "rfid", as the decisions after the continuation depend on the same distinction.
        EXPECT_EQ(tag_of(start.get("icc"), "9F39"), r.contactless ? "07" : "05");
        const cb_rec cont = continue_payment(dev, 700, r.debit);
        ASSERT_EQ(cont.result, KD_RESULT_SUCCESS) << cont.get("error");
        EXPECT_EQ(cont.get("needcomplete"), r.needcomplete);
        EXPECT_EQ(cont.get("goonline"), r.goonline);
        drop(dev);
    }
}

// The prompt and the card entry treat a zero amount differently. The prompt's amount field stays
// empty, while C30 carries 123, and the refund shows as txn=20 in the terminal's record.
TEST_F(XpiPay, RefundWithoutAmountShowsOneTwentyThree)
{
    KD_t *dev = open_with_config();
    const cb_rec rec = start_payment(dev, KD_TXN_REFUND, 0, KD_IFACE_CONTACT | KD_IFACE_MSR | KD_IFACE_CONTACTLESS);
    ASSERT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error");
    EXPECT_TRUE(has_event(term->entries(), "card entry: amount=123 txn=20 lang=1")) << term->transcript();
    const std::vector<std::string> cmds = received();
    // at() throws on a list that is too short, so a missing D30 fails the test here instead of
    // reading past the end on the next check.
    ASSERT_EQ(ids(cmds).at(2), "D30");
    // No amount on the prompt; every interface's word.
    EXPECT_EQ(cmds[2], "D30" FS "1" FS "0REFUND" FS "0" FS "0INSERT SWIPE" FS "0TAP");
}

TEST_F(XpiPay, SwipeWhenNoContactPaymentIsPossible)
{
    // config says whether a contact configuration is prepared before the open; s20 is the one
    // command the whole start may send.
    struct row {
        const char *name;
        bool config;
        uint32_t ifaces;
        uint64_t amount;
        const char *s20;
    };
    // Two ways lead to the plain swipe: contact was not asked for, or it was asked for without a
    // configuration. An amount of 0 leaves out the separator as well as the digits, so the second
    // command ends after "S20000".
    const row rows[] = {
        {"MSR only", true, KD_IFACE_MSR, 1234, "S20000" FS "1234"},
        {"no contact configuration", false, KD_IFACE_CONTACT | KD_IFACE_MSR, 0, "S20000"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        xsim::Scenario s;
        xsim::Card c;
        c.kind = xsim::Card::Kind::swipe;
        s.cards = {c};
        if (r.config)
            with_emv_config();
        KD_t *dev = open_on(s);
        const cb_rec rec = start_payment(dev, KD_TXN_PURCHASE, r.amount, r.ifaces);
        ASSERT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error");
        // The full list is compared: the reset, the prompt and the card entry of a chip payment
        // (S00211, S01, D30, C30) must not appear beside the swipe.
        EXPECT_EQ(received(), (std::vector<std::string>{r.s20}));
        EXPECT_EQ(rec.get("trackdata"), "%B4761739001010010^CARDHOLDER/VISA^25122010000000000000?"
                                        ";4761739001010010=25122010000000000?");
        EXPECT_EQ(rec.get("icc"), "<absent>");
        drop(dev);
        // The load goes after the device that was opened with it, and the pointer is cleared so
        // that the next row, which wants no configuration, does not find the first row's. The row
        // without a configuration may have no load, hence the check.
        if (load) {
            KD_load_destroy(load);
            load = nullptr;
        }
    }
}

// S20 also accepts a tapped card. The caller learns of the tap through "rfid", and with no amount
// in this operation the command has no amount field.
TEST_F(XpiPay, NonFinancialSwipeIsTappedToo)
{
    xsim::Scenario s;
    xsim::Card c;
    c.kind = xsim::Card::Kind::contactless;
    s.cards = {c};
    KD_t *dev = open_with_config(s);
    const cb_rec rec = run([&](KD_op_cb cb, void *arg) { return KD_dev_nonfinancial_swipe(dev, cb, arg); });
    ASSERT_EQ(rec.result, KD_RESULT_SUCCESS);
    EXPECT_EQ(rec.get("rfid"), "yes");
    EXPECT_EQ(received(), (std::vector<std::string>{"S20000"}));
}

// A cancel from the library while the swipe waits: the terminal's request
// is cancelled, its answer taken, the idle screen shown. The cancel's ACK
// and the cancelled request's answer may come in one read: the answer
// must not be lost with the ACK.
TEST_F(XpiPay, CancelDuringASwipe)
{
    // Two passes with the same expectations. In the second, the fault on S00200 makes the terminal
    // send the ACK and the cancelled swipe's answer in one write, so that both may lie in the same
    // read.
    for (const bool together : {false, true}) {
        SCOPED_TRACE(together ? "ACK and answer in one write" : "ACK, then the answer");
        xsim::Scenario s;
        xsim::Card c;
        // No card is presented, so the request stays open until something cancels it.
        c.kind = xsim::Card::Kind::none;
        s.cards = {c};
        if (together) {
            xsim::Fault f;
            f.match = "S00200";
            f.action = xsim::Fault::Action::ack_with_reply;
            s.faults = {f};
        }
        KD_t *dev = open_on(s);
        cb_rec rec;
        // Called directly and not through start_payment, which waits for the callback: the cancel
        // has to come while the operation is still running. The record is declared first because
        // the callback writes into it later.
        ASSERT_EQ(KD_dev_payment_start(dev, KD_TXN_PURCHASE, 100, KD_IFACE_MSR, 30000, cb_rec::cb, nullptr, &rec),
                  KD_RESULT_SUCCESS);
        // The terminal must hold the request before the cancel is sent. A cancel that came earlier
        // would meet another step of the operation, and the order of commands checked below would
        // not hold.
        ASSERT_TRUE(run_until([&] { return term->request_pending(); }));
        ASSERT_EQ(KD_cancel(dev), KD_RESULT_SUCCESS);
        ASSERT_TRUE(run_until([&] { return rec.calls > 0; }, 15000)) << term->transcript();
        EXPECT_EQ(rec.result, KD_RESULT_CANCEL);
        // "Cancel" marks a cancel from the library. When the cardholder or the terminal cancels,
        // the text is "Canceled", with the same result code.
        EXPECT_EQ(rec.get("error"), "Cancel");
        // The idle screen is shown only after the cancelled swipe's answer
        // was taken.
        EXPECT_EQ(received(), (std::vector<std::string>{"S20000" FS "100", "S00200", "S01"})) << term->transcript();
        // The terminal's own state: the request is closed there too, and not merely given up by
        // the library.
        EXPECT_FALSE(term->request_pending());
        drop(dev);
    }
}

// The chip path cleans up differently from the swipe: the commands end with S002 and hold neither
// S00200 nor a second S01.
TEST_F(XpiPay, CancelDuringTheCardEntry)
{
    xsim::Scenario s;
    xsim::Card c;
    c.kind = xsim::Card::Kind::none;
    s.cards = {c};
    KD_t *dev = open_with_config(s);
    cb_rec rec;
    // A time-out of -1 means that the caller sets none; the driver then uses its own 150000 ms,
    // checked at the end.
    ASSERT_EQ(KD_dev_payment_start(dev, KD_TXN_PURCHASE, 100, KD_IFACE_CONTACT, -1, cb_rec::cb, nullptr, &rec),
              KD_RESULT_SUCCESS);
    ASSERT_TRUE(run_until([&] { return term->request_pending(); }));
    ASSERT_EQ(KD_cancel(dev), KD_RESULT_SUCCESS);
    // The callback alone is no proof that the clean-up has been sent, so S002 is awaited
    // separately afterwards.
    ASSERT_TRUE(run_until([&] { return rec.calls > 0; })) << term->transcript();
    EXPECT_EQ(rec.result, KD_RESULT_CANCEL);
    // The chip transaction is over: its screen cleared, its data forgotten.
    ASSERT_TRUE(run_until([&] {
        // This looks at the terminal's list directly. The fixture's received() would move its
        // position on each poll, and the check below could no longer see all five commands.
        const std::vector<std::string> r = term->received();
        return std::find(r.begin(), r.end(), "S002") != r.end();
    }));
    EXPECT_EQ(ids(received()), (std::vector<std::string>{"S00211", "S01", "D30", "C30", "S002"}));
    EXPECT_FALSE(xpi_param_has(dev, XPI_P_CARD_TLV));
    // A start without a time-out of its own waits 150 seconds for the card.
    const std::vector<std::string> timers = armed(dev);
    // The list holds a command followed by the timer armed for it, so the entry after C30 is its
    // time-out. Both positions are checked against the end before they are read.
    const auto c30 = std::find(timers.begin(), timers.end(), "C30");
    ASSERT_NE(c30, timers.end());
    ASSERT_NE(c30 + 1, timers.end());
    EXPECT_EQ(*(c30 + 1), "@150000");
}

// What the card entry answers besides chip data.
TEST_F(XpiPay, CardEntryOutcomes)
{
    // card changes a default chip card into the one the row needs. An empty error and a null
    // trackdata mean that the row does not check them; they do not mean that the value must be
    // absent.
    struct row {
        const char *name;
        std::function<void(xsim::Card &)> card;
        KD_result_t result;
        const char *error;
        const char *trackdata;
    };
    // A cancel can come in two forms, as an EOT in place of an answer or as status 08, and both
    // must give the same result. A status outside the table keeps its number in the error text, as
    // 55 does.
    const row rows[] = {
        {"cardholder cancels (EOT)", [](xsim::Card &c) { c.kind = xsim::Card::Kind::cancel; }, KD_RESULT_CANCEL,
         "Canceled", nullptr},
        {"card removed", [](xsim::Card &c) { c.emv.entry_status = "23"; }, KD_RESULT_CARDREMOVED, "Card removed",
         nullptr},
        {"declined by card", [](xsim::Card &c) { c.emv.entry_status = "91"; }, KD_RESULT_CARDDECLINE,
         "Declined by card", nullptr},
        {"status 07 is a time-out", [](xsim::Card &c) { c.emv.entry_status = "07"; }, KD_RESULT_TIMEOUT, "Timeout",
         nullptr},
        {"unknown status", [](xsim::Card &c) { c.emv.entry_status = "55"; }, KD_RESULT_DEVICE_ERROR,
         "Unknown response code (55)", nullptr},
        {"terminal canceled (08)", [](xsim::Card &c) { c.emv.entry_status = "08"; }, KD_RESULT_CANCEL, "Canceled",
         nullptr},
        {"chip failure (22)", [](xsim::Card &c) { c.emv.entry_status = "22"; }, KD_RESULT_FAILURE_ICC,
         "ICC failure", nullptr},
        {"card blocked (24)", [](xsim::Card &c) { c.emv.entry_status = "24"; }, KD_RESULT_CARDAPPBLOCKED,
         "Card blocked", nullptr},
        {"unsupported card (42)", [](xsim::Card &c) { c.emv.entry_status = "42"; }, KD_RESULT_UNSUPPORTEDCARD,
         "Unsupported card", nullptr},
        {"bad read (26)", [](xsim::Card &c) { c.emv.entry_status = "26"; }, KD_RESULT_BADREAD, "Bad read", nullptr},
        {"swiped at the chip prompt", [](xsim::Card &c) { c.kind = xsim::Card::Kind::swipe; }, KD_RESULT_SUCCESS, "",
         "%B4761739001010010^CARDHOLDER/VISA^25122010000000000000?;4761739001010010=25122010000000000?"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        xsim::Scenario s;
        xsim::Card c;
        r.card(c);
        s.cards = {c};
        KD_t *dev = open_with_config(s);
        // Contact and swipe are both asked for, since the last row swipes at the chip prompt and
        // must succeed with track data instead of chip data.
        const cb_rec rec = start_payment(dev, KD_TXN_PURCHASE, 100, KD_IFACE_CONTACT | KD_IFACE_MSR);
        EXPECT_EQ(rec.result, r.result) << term->transcript();
        if (*r.error) {
            EXPECT_EQ(rec.get("error"), r.error);
        }
        if (r.trackdata) {
            EXPECT_EQ(rec.get("trackdata"), r.trackdata);
        }
        const std::vector<std::string> cmds = ids(received());
        // A failed chip transaction clears the screen.
        EXPECT_EQ(cmds.back(), r.result == KD_RESULT_SUCCESS ? "C30" : "S002") << show(cmds);
        drop(dev);
    }
}

TEST_F(XpiPay, CompletionWithIssuerScripts)
{
    // A null decision means that C34 must not have been sent, so the terminal has no completion to
    // record. results is the value of 9F5B, checked only when the row succeeds, and "" when no
    // script was run.
    struct row {
        const char *name;
        const char *host;
        std::vector<std::string> commands;
        const char *decision;
        const char *results;  // 9F5B
        KD_result_t result;
    };
    // The outer lengths in the host's answer have to match these scripts. This one is 23 bytes,
    // hence "17" after the 71; the next is 14 bytes, hence "0E" after the 72. Whoever edits a
    // script must correct its length too.
    const std::string script71 = "9F180400000001860E04DA9F580903A5A5A5A5A5A5A5A5";
    const std::string script72 = "9F180400000002860504DA000000";
    const std::string host = "8A023030" "71" "17" + script71 + "72" "0E" + script72 + "910A0102030405060708" "3030";
    // 82 announces a length of two bytes, and 03E8 is 1000, the number of AB bytes appended below.
    // That is one more than three digits can count.
    std::string long_script = "8A023030" "718203E8";
    for (int i = 0; i < 1000; ++i)
        long_script += "AB";
    // The rows keep pointers into host and long_script, so both strings must be complete before
    // this table is built and must not change while it is in use. The two refused answers send
    // S002 and nothing else: no script and no completion goes out first.
    const row rows[] = {
        {"two scripts, approved", host.c_str(), {"C25", "C25", "C34", "S002"}, "decision=00 code=00 card=approves",
         "C20A20000000002000000000", KD_RESULT_SUCCESS},
        {"no host answer", "", {"C34", "S002"}, "decision=03 code=Z3 card=declines", "", KD_RESULT_SUCCESS},
        {"declined", "8A023035", {"C34", "S002"}, "decision=01 code=05 card=declines", "", KD_RESULT_SUCCESS},
        {"an answer that is no TLV", "8A02303", {"S002"}, nullptr, "", KD_RESULT_INVALIDUSE},
        // C25 counts a script in three digits: a longer one is refused, not cut.
        {"a script of 1000 bytes", long_script.c_str(), {"S002"}, nullptr, "", KD_RESULT_INVALIDUSE},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        KD_t *dev = open_with_config();
        ASSERT_EQ(start_payment(dev, KD_TXN_PURCHASE, 900, KD_IFACE_CONTACT).result, KD_RESULT_SUCCESS);
        ASSERT_EQ(continue_payment(dev, 900, 0).result, KD_RESULT_SUCCESS);
        // Discards the commands of the start and the continuation, so that the list below holds
        // only those of the completion.
        received();
        const cb_rec rec = complete_payment(dev, r.host);
        EXPECT_EQ(rec.result, r.result) << rec.get("error") << term->transcript();
        EXPECT_EQ(ids(received()), r.commands);
        if (r.decision) {
            EXPECT_TRUE(has_event(term->entries(), std::string("complete: ") + r.decision)) << term->transcript();
        }
        if (r.result == KD_RESULT_SUCCESS) {
            EXPECT_EQ(tag_of(rec.get("icc"), "9F5B"), r.results);
        }
        drop(dev);
        // Each row prepares a new configuration when it opens its device, so the old one is
        // released after its device is gone.
        KD_load_destroy(load);
        load = nullptr;
    }
    // The scripts go first, as the terminal got them: 71 whole, then 72.
}

// The KSN and PIN block are an element of the continuation's chip data: a
// cryptogram that happens to hold the element's tag bytes is no KSN.
TEST_F(XpiPay, KsnIsAnElementNotABytePattern)
{
    // With a PIN the real element and its look-alike are both present and the real one must be
    // taken; without a PIN only the look-alike is there and nothing may be reported.
    for (const bool pin : {false, true}) {
        SCOPED_TRACE(pin ? "PIN entered" : "no PIN");
        xsim::Scenario s;
        xsim::Card c;
        // The cryptogram's first three bytes are 9F A0 05, the same as the element's tag. A search
        // for these bytes would stop inside 9F26 and read the rest as a KSN.
        c.emv.cryptogram = "9FA0050102034455";
        if (pin) {
            c.emv.ksn = "FFFF9876543210E00001";
            c.emv.pin_block = "0123456789ABCDEF";
        }
        s.cards = {c};
        KD_t *dev = open_with_config(s);
        ASSERT_EQ(start_payment(dev, KD_TXN_PURCHASE, 900, KD_IFACE_CONTACT).result, KD_RESULT_SUCCESS);
        // Debit is set, the case in which a PIN block is of use to the caller. The KSN and the PIN
        // block come back under keys of their own.
        const cb_rec rec = continue_payment(dev, 900, 1);
        ASSERT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error");
        EXPECT_EQ(tag_of(rec.get("icc"), "9F26"), "9FA0050102034455");
        // The element itself stays out of the chip data handed to the caller, with or without a
        // PIN.
        EXPECT_EQ(tag_of(rec.get("icc"), "9FA005"), "");
        EXPECT_EQ(rec.get("ksn"), pin ? "FFFF9876543210E00001" : "<absent>");
        EXPECT_EQ(rec.get("pin"), pin ? "0123456789ABCDEF" : "<absent>");
        // Neither reaches the log.
        const std::string log = take_log(dev);
        EXPECT_FALSE(has(log, "0123456789ABCDEF")) << log;
        EXPECT_FALSE(has(log, "4761739001010010")) << log;
        drop(dev);
        KD_load_destroy(load);
        load = nullptr;
    }
}

// A card-entry time-out of one start does not cut the card entry of a
// later begin (which waits without one).
TEST_F(XpiPay, BeginDoesNotInheritTheCardEntryTimeout)
{
    xsim::Scenario s;
    xsim::Card none, late;
    none.kind = xsim::Card::Kind::none;
    // The numbers carry the test: the first start gives up after 300 ms, and the second card comes
    // after 700 ms. If the begin still had the old time-out, it would end 400 ms before its card.
    late.delay = 700ms;
    s.cards = {none, late};
    KD_t *dev = open_with_config(s);
    const cb_rec timed = start_payment(dev, KD_TXN_PURCHASE, 100, KD_IFACE_CONTACT, 300);
    EXPECT_EQ(timed.result, KD_RESULT_TIMEOUT);
    // Throws away the timers of the start that timed out, so the exact list at the end describes
    // the begin alone.
    armed(dev);
    // Begin takes no time-out argument, so there is nothing in the call that would replace an old
    // value.
    const cb_rec begun = run([&](KD_op_cb cb, void *arg) {
        return KD_dev_payment_begin(dev, KD_TXN_PURCHASE, 100, KD_IFACE_CONTACT, cb, nullptr, arg);
    });
    EXPECT_EQ(begun.result, KD_RESULT_SUCCESS) << begun.get("error") << term->transcript();
    // Begin goes on into the continuation at once.
    EXPECT_EQ(begun.get("needcontinue"), "<absent>");
    EXPECT_EQ(begun.get("needcomplete"), "yes");
    // Only the last six commands are compared, because the list still begins with those of the
    // start that timed out.
    const std::vector<std::string> cmds = ids(received());
    EXPECT_EQ(std::vector<std::string>(cmds.end() - 6, cmds.end()),
              (std::vector<std::string>{"S00211", "S01", "D30", "C30", "C32", "C36"}));
    // No timer for the card entry at all.
    EXPECT_EQ(armed(dev), (std::vector<std::string>{"S00211", "@5000", "S01", "@5000", "D30", "@5000", "C30", "C32",
                                                    "@150000", "C36", "@5000"}));
}

// A stray EOT in front of a reply: the reply is found in the same read.
TEST_F(XpiPay, StrayEotInFrontOfTheD30Reply)
{
    // At the card entry an EOT means that the cardholder cancelled. In front of the D30 reply it
    // must be passed over, and the reply behind it must be found without waiting for more input,
    // since none may come.
    xsim::Scenario s;
    xsim::Fault f;
    f.match = "D30";
    f.action = xsim::Fault::Action::eot_before;
    s.faults = {f};
    KD_t *dev = open_with_config(s);
    xpi_test_timer_cap_ms = 3000;  // without the reply the wait would end in TIMEOUT
    const cb_rec rec = start_payment(dev, KD_TXN_PURCHASE, 100, KD_IFACE_CONTACT);
    EXPECT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error") << term->transcript();
}

TEST_F(XpiPay, TransArmorSwipeAndChip)
{
    xsim::Scenario s;
    s.info.encryption = "TRA";
    xsim::Card swipe;
    swipe.kind = xsim::Card::Kind::swipe;
    // The cards are used in turn: the swipe serves the first start, the default chip card the
    // second.
    s.cards = {swipe, xsim::Card()};
    KD_t *dev = open_with_config(s);

    const cb_rec swiped = start_payment(dev, KD_TXN_PURCHASE, 100, KD_IFACE_MSR);
    ASSERT_EQ(swiped.result, KD_RESULT_SUCCESS) << swiped.get("error");
    // On this terminal the card data is followed by E06, which fetches the encrypted part. The
    // same step comes after C30 in the chip payment below.
    EXPECT_EQ(ids(received()), (std::vector<std::string>{"S20", "E06"}));
    // S20 is armed with 150 seconds although start_payment passed 30000 ms. In the contact test
    // above the caller's figure is the one armed for C30.
    EXPECT_EQ(armed(dev), (std::vector<std::string>{"S20", "@150000", "E06", "@5000"}));
    EXPECT_EQ(swiped.get("e_id"), "TransArmor|TAKEY00001");
    // The track has the expiry as 2512, year first; the caller gets the month first.
    EXPECT_EQ(swiped.get("expdate"), "1225");
    EXPECT_EQ(swiped.get("cardholdername"), "CARDHOLDER/VISA");
    // Once the encrypted data is taken, the plain "trackdata" key is gone, and the masked track
    // lives on only in front of the bar in "e_trackdata".
    EXPECT_EQ(swiped.get("trackdata"), "<absent>");
    const std::string e = swiped.get("e_trackdata");
    // The last track cipher is track 2's: paired with masked track 2.
    EXPECT_EQ(e.substr(0, e.find('|')), ";476173******0010=25122010000000000?") << e;

    // Same device, now with the chip. The masked track is built from the chip data here, as no
    // track was swiped.
    const cb_rec chip = start_payment(dev, KD_TXN_PURCHASE, 100, KD_IFACE_CONTACT);
    ASSERT_EQ(chip.result, KD_RESULT_SUCCESS) << chip.get("error");
    EXPECT_EQ(ids(received()), (std::vector<std::string>{"S00211", "S01", "D30", "C30", "E06"}));
    const std::string ce = chip.get("e_trackdata");
    EXPECT_EQ(ce.substr(0, ce.find('|')), ";4761739001010010=25122010000000?") << ce;
    EXPECT_EQ(chip.get("needcontinue"), "yes");
    // The clear expiry and name of the encrypted data, and the ciphers,
    // stay out of the log.
    const std::string log = take_log(dev);
    EXPECT_FALSE(has(log, "CARDHOLDER/VISA")) << log;
    // Everything after the bar is the cipher. It is searched for without the masked part, because
    // the pair as a whole might be missing from the log while the cipher is there.
    EXPECT_FALSE(has(log, e.substr(e.find('|') + 1))) << log;
    // Proves that the decoding was logged at all. Without this, an empty log would satisfy the two
    // checks before it.
    EXPECT_TRUE(has(log, "Encrypted Data Payload Decoded:")) << log;
}

// The same without the terminal, so that the ACK and the answer are
// surely read together: the cancel's clean-up takes the ACK, then the
// cancelled swipe's answer, and goes on to the idle screen.
TEST_F(XpiPay, CancelTakesTheAnswerReadWithItsAck)
{
    // The path cannot be opened, so no terminal answers. What the driver sends is read from its
    // transmit buffer, and what it receives is put into its parser by hand, which settles how the
    // bytes are grouped.
    KD_t *dev = KD_create(loop, KD_CONN_SERIAL, KD_DEV_VERIFONE_VX, "/nonexistent", nullptr, 0);
    ASSERT_NE(dev, nullptr);
    // Handed to the fixture's list, as this test does not drop the device itself.
    devices.push_back(dev);
    // The swipe machine is run without KD_dev_payment_start, so the amount it expects has to be
    // set here; 0 stands for no amount.
    xpi_param_set_u64(dev, XPI_P_AMOUNT, 0);
    K_state_machine_t *sm = xpi_sm_swipe();
    ASSERT_NE(sm, nullptr);
    ASSERT_EQ(K_state_machine_run(sm, dev), SM_WAIT);  // S20 sent, its answer awaited
    // The reset with the cancel reason does not send anything yet; the next run starts the
    // clean-up with S00200.
    K_state_machine_reset(sm, SM_REASON_CANCEL);
    ASSERT_EQ(K_state_machine_run(sm, dev), SM_WAIT);  // S00200 sent, its ACK awaited
    auto written = [&] { return std::string(reinterpret_cast<const char *>(K_buf_data(dev->tx_buf)), K_buf_len(dev->tx_buf)); };
    // The ACK and the framed answer "03", a cancelled swipe, are joined before the append, so the
    // one framing_on_read below finds both.
    kdsim::Bytes in{kdsim::ACK};
    const kdsim::Bytes answer = kdsim::stx_frame("03");
    in.insert(in.end(), answer.begin(), answer.end());
    K_parser_append(dev->rx_parser, in.data(), in.size());
    framing_on_read(dev);
    // This single run has to use the ACK, then the answer, and move on to S01. If the answer were
    // dropped with the ACK, the machine would still be waiting for it and S01 would not be in the
    // buffer.
    ASSERT_EQ(K_state_machine_run(sm, dev), SM_WAIT);  // the idle screen's ACK awaited
    const kdsim::Bytes s01 = kdsim::stx_frame("S01");
    // A search and not a comparison, because the buffer may still hold the earlier frames in front
    // of this one.
    EXPECT_NE(written().find(std::string(s01.begin(), s01.end())), std::string::npos)
        << kdsim::printable(kdsim::bytes(written()));
    K_state_machine_destroy(sm);
    // The runs above armed timers for a machine that no longer exists. They are stopped and the
    // framing is reset so that nothing is left to fire when the fixture uses the loop again.
    K_event_timer_stop(dev->delay_timer);
    K_event_timer_stop(dev->timeout_timer);
    framing_reset(dev);
}

// The card entry command: its ten C1 fields, the date and time the
// terminal's own clock would give.
TEST_F(XpiPay, CardEntryCarriesTheLocalDateAndTime)
{
    KD_t *dev = open_with_config();
    // The driver reads the clock somewhere between these two readings, so its time must be one of
    // the seconds from before to after, both included.
    const time_t before = time(nullptr);
    ASSERT_EQ(start_payment(dev, KD_TXN_PURCHASE, 258, KD_IFACE_CONTACT).result, KD_RESULT_SUCCESS);
    const time_t after = time(nullptr);
    const std::vector<std::string> cmds = received();
    ASSERT_EQ(ids(cmds).back(), "C30");
    const std::string c30 = cmds.back();
    // C30, the 16-bit length, then the fields.
    ASSERT_GE(c30.size(), 5u);
    std::vector<std::string> f;
    // The fields start at 5: three characters of command id and two bytes of length. Each step
    // reads C1 and a length n and moves on by 2 + n, so C1 02 01 02 moves by four. The condition
    // makes sure that both the tag and the length byte exist.
    for (size_t at = 5; at + 1 < c30.size();) {
        ASSERT_EQ(static_cast<uint8_t>(c30[at]), 0xC1) << hex(c30);
        // Cast first, since a length byte of 80 or more would be negative in a signed char and
        // turn into a huge size.
        const size_t n = static_cast<uint8_t>(c30[at + 1]);
        f.push_back(c30.substr(at + 2, n));
        at += 2 + n;
    }
    ASSERT_EQ(f.size(), 10u) << hex(c30);
    EXPECT_EQ(hex(f[0]), "00");
    EXPECT_EQ(hex(f[1]), "01");
    EXPECT_EQ(hex(f[4]), "00");
    EXPECT_EQ(f[5], "1");
    EXPECT_EQ(f[6], "");
    // The amount 258 is 0x0102. Its two bytes differ, so a swapped byte order would show.
    EXPECT_EQ(hex(f[7]), "0102");
    EXPECT_EQ(f[8], "");
    EXPECT_EQ(hex(f[9]), "00");
    // Gives the six digits that the packed field shows when printed by hex(): year, month, day or
    // hour, minute, second. tm_year counts from 1900 and tm_mon from 0, so 125 and 0 become "25"
    // and "01".
    auto bcd_of = [](time_t t, bool date) {
        struct tm tm {};
        localtime_r(&t, &tm);
        char text[48];
        if (date)
            snprintf(text, sizeof text, "%02d%02d%02d", tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday);
        else
            snprintf(text, sizeof text, "%02d%02d%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
        return std::string(text);
    };
    // Each second of the interval adds its date and its time. Usually that is one or two times and
    // one date; when midnight falls in between, both dates are accepted.
    std::set<std::string> dates, times;
    for (time_t t = before; t <= after; ++t) {
        dates.insert(bcd_of(t, true));
        times.insert(bcd_of(t, false));
    }
    EXPECT_TRUE(dates.count(hex(f[2]))) << hex(f[2]);
    EXPECT_TRUE(times.count(hex(f[3]))) << hex(f[3]);
}

// An amount of 0 is shown as 1.23 for the types that want one on the
// terminal's screen; a refund carries its flag; a payment without a type
// is refused before the card entry.
TEST_F(XpiPay, ZeroAmountAndFlagByTransactionType)
{
    struct row {
        KD_txn_type_t type;
        const char *word;  // on the card prompt
        const char *entry; // the terminal's record of the card entry
    };
    // Purchase, refund, activation and reload replace a zero amount with 123; cashout,
    // verification, balance inquiry and administrative send 0 as it is. The flag is 20 for the
    // refund and 00 for the other types.
    const row rows[] = {
        {KD_TXN_PURCHASE, "PURCHASE", "card entry: amount=123 txn=00 lang=1"},
        {KD_TXN_REFUND, "REFUND", "card entry: amount=123 txn=20 lang=1"},
        {KD_TXN_ACTIVATION, "ACTIVATION", "card entry: amount=123 txn=00 lang=1"},
        {KD_TXN_RELOAD, "RELOAD", "card entry: amount=123 txn=00 lang=1"},
        {KD_TXN_CASHOUT, "CASHOUT", "card entry: amount=0 txn=00 lang=1"},
        {KD_TXN_VERIFICATION, "VERIFICATION", "card entry: amount=0 txn=00 lang=1"},
        {KD_TXN_BALANCE_INQUIRY, "BALANCE INQUIRY", "card entry: amount=0 txn=00 lang=1"},
        {KD_TXN_ADMINISTRATIVE, "ADMINISTRATIVE", "card entry: amount=0 txn=00 lang=1"},
    };
    KD_t *dev = open_with_config();
    for (const row &r : rows) {
        SCOPED_TRACE(r.word);
        term->clear_record();
        // seen is the fixture's position in the terminal's record. It must go back to 0 whenever
        // the record is cleared, or received() would skip the first new commands.
        seen = 0;
        const cb_rec rec = start_payment(dev, r.type, 0, KD_IFACE_CONTACT);
        ASSERT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error") << term->transcript();
        const std::vector<std::string> cmds = received();
        ASSERT_EQ(ids(cmds).at(2), "D30");
        // The substitute amount does not reach the prompt: its field holds nothing but the leading
        // 0, even for the types whose card entry carries 123.
        EXPECT_EQ(cmds[2], std::string("D30" FS "1" FS "0") + r.word + FS "0" FS "0INSERT " FS "0");
        EXPECT_TRUE(has_event(term->entries(), r.entry)) << term->transcript();
    }
    term->clear_record();
    seen = 0;
    // The missing type is noticed only after the prompt is up: S00211, S01 and D30 have gone out,
    // no C30 follows, and S002 clears the screen again.
    const cb_rec none = start_payment(dev, KD_TXN_NONE, 100, KD_IFACE_CONTACT);
    EXPECT_EQ(none.result, KD_RESULT_INVALIDUSE);
    EXPECT_EQ(none.get("error"), "Failed to determine transaction type");
    EXPECT_EQ(ids(received()), (std::vector<std::string>{"S00211", "S01", "D30", "S002"}));
}

// The continuation's C2 gives the card's language too: a device set back
// to English in between follows the French card again.
TEST_F(XpiPay, ContinueFollowsTheCardsLanguage)
{
    xsim::Scenario s;
    xsim::Card c;
    c.emv.language = "fr";
    s.cards = {c};
    KD_t *dev = open_with_config(s);
    ASSERT_EQ(start_payment(dev, KD_TXN_PURCHASE, 500, KD_IFACE_CONTACT).get("language"), "FR");
    // Without this the device would already be French after the start, and the continuation would
    // find no difference and report nothing.
    ASSERT_EQ(KD_dev_set_current_language(dev, KD_LANG_EN), KD_RESULT_SUCCESS);
    const cb_rec rec = continue_payment(dev, 500, 0);
    ASSERT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error");
    EXPECT_EQ(rec.get("language"), "FR");
    EXPECT_EQ(dev->language, KD_LANG_FR);
}

// The answers of a plain swipe: its status table, and an answer that holds
// no tracks.
TEST_F(XpiPay, SwipeAnswers)
{
    // A row that is not crafted uses a swiped card whose status is set. The crafted row has no
    // card, and its answer is put in front of the terminal's own, because an ordinary swipe with
    // status 00 would bring its tracks along.
    struct row {
        const char *name;
        std::string status;  // the whole answer when not "00"
        bool crafted;        // the answer comes in front of nothing else
        KD_result_t result;
        const char *error;
    };
    // The status is read as a number, which is why "07" is reported as 7. Text without a number is
    // a different error from a number outside the table. Status 00 alone is not enough for
    // success: the tracks must follow.
    const row rows[] = {
        {"bad read", "01", false, KD_RESULT_BADREAD, "Bad read"},
        {"terminal time-out", "02", false, KD_RESULT_TIMEOUT, "Timeout"},
        {"cardholder cancel", "03", false, KD_RESULT_CANCEL, "Canceled"},
        {"unknown status", "07", false, KD_RESULT_DEVICE_ERROR, "Unknown response code (7)"},
        {"no status", "X", false, KD_RESULT_DEVICE_ERROR, "Missing response code"},
        {"no tracks", "00", true, KD_RESULT_BADREAD, "Failed to parse trackdata"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        xsim::Scenario s;
        xsim::Card c = card_of(r.crafted ? xsim::Card::Kind::none : xsim::Card::Kind::swipe);
        c.swipe_status = r.status;
        s.cards = {c};
        if (r.crafted)
            s.faults = {before("S20", r.status)};
        KD_t *dev = open_on(s);
        const cb_rec rec = start_payment(dev, KD_TXN_PURCHASE, 100, KD_IFACE_MSR);
        EXPECT_EQ(rec.result, r.result) << term->transcript();
        EXPECT_EQ(rec.get("error"), r.error);
        EXPECT_EQ(rec.get("trackdata"), "<absent>");
        // The terminal answered: nothing to cancel there.
        EXPECT_EQ(ids(received()), (std::vector<std::string>{"S20"}));
        drop(dev);
    }
}

// Replies of the chip commands that do not read as they should, each in
// front of the terminal's own answer.
TEST_F(XpiPay, ChipRepliesThatDoNotRead)
{
    // The explicit length 6 keeps the zero at the end, which a plain literal would lose. Each
    // field is C2, the length 04 and four bytes, the last of them the zero that ends the track.
    const std::string tracks = std::string("\xC2\x04;12\0", 6) + std::string("\xC2\x04%AB\0", 6);
    // command names the request whose answer is preceded by reply, and so also the operation that
    // must fail: C30 belongs to the start, C32 and C36 to the continuation.
    struct row {
        const char *name;
        const char *command;  // the reply goes in front of its answer
        std::string reply;
        KD_result_t result;
        const char *error;
    };
    // The rows cover the layers of a reply in turn: the id, the status, then the data. A reply
    // with status 00 still fails if its data lacks the structure the command expects, as with a
    // C33 without C2 fields or a C36 without E2.
    const std::vector<row> rows = {
        {"chip data that is no TLV", "C30", length_reply("C31", "00", "\x5F"), KD_RESULT_BADREAD,
         "Failed to parse icc data"},
        {"swiped, both tracks empty", "C30", length_reply("C31", "21", std::string("\xC2\x01\0\xC2\x01\0", 6)),
         KD_RESULT_BADREAD, "Failed to parse trackdata"},
        {"another reply id", "C30", "C3700", KD_RESULT_DEVICE_ERROR, "Unknown return code: C37"},
        {"no status", "C30", length_reply("C31", "x0", ""), KD_RESULT_DEVICE_ERROR,
         "Could not parse card entry response"},
        {"status 05", "C30", length_reply("C31", "05", ""), KD_RESULT_DEVICE_ERROR, "Invalid configuration"},
        {"swiped during the continuation", "C32", length_reply("C33", "21", tracks), KD_RESULT_DEVICE_ERROR,
         "Received trackdata response during EMV"},
        {"continuation without its C2 fields", "C32", length_reply("C33", "00", "\x01"), KD_RESULT_BADREAD,
         "Failed to parse icc data"},
        {"read data without E2", "C36", length_reply("C36", "00", "\x5A\x01\x01"), KD_RESULT_BADREAD,
         "Failed to parse icc data"},
        {"read data answered C34", "C36", length_reply("C34", "01", ""), KD_RESULT_DEVICE_ERROR,
         "Invalid command code"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        xsim::Scenario s;
        // For the C30 rows no card is presented, so the crafted reply is the only answer. The
        // other rows need the default card, as their start has to succeed first.
        if (std::string(r.command) == "C30")
            s.cards = {card_of(xsim::Card::Kind::none)};
        KD_t *dev = open_with_config(s);
        term->add_fault(before(r.command, r.reply));
        cb_rec rec = start_payment(dev, KD_TXN_PURCHASE, 100, KD_IFACE_CONTACT);
        if (std::string(r.command) != "C30") {
            // A fault meant for the continuation must leave the start alone; if it did not, the
            // row would test the wrong command.
            ASSERT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error");
            rec = continue_payment(dev, 100, 0);
        }
        EXPECT_EQ(rec.result, r.result) << term->transcript();
        EXPECT_EQ(rec.get("error"), r.error);
        // The failed chip transaction clears the screen and forgets its card.
        EXPECT_TRUE(got("S002")) << term->transcript();
        EXPECT_FALSE(xpi_param_has(dev, XPI_P_CARD_TLV));
        drop(dev);
        KD_load_destroy(load);
        load = nullptr;
    }
}

// A card swiped at the chip prompt: a third C2 field is skipped, and 9F39
// 91 means it was tapped.
TEST_F(XpiPay, SwipedAtTheChipPromptWithAThirdFieldAndTapped)
{
    xsim::Scenario s;
    s.cards = {card_of(xsim::Card::Kind::none)};
    // The fields come with track 2 first, while the caller gets "%ABC;123", track 1 first. The
    // lengths 7, 7 and 4 are given because of the zeros inside; the last piece, 9F39, holds no
    // zero and can be a plain literal. The bytes "XY" must not show up in the result.
    const std::string data = std::string("\xC2\x05;123\0", 7) + std::string("\xC2\x05%ABC\0", 7) +
                             std::string("\xC2\x02XY", 4) + "\x9F\x39\x01\x91";
    s.faults = {before("C30", length_reply("C31", "21", data))};
    KD_t *dev = open_with_config(s);
    const cb_rec rec = start_payment(dev, KD_TXN_PURCHASE, 100, KD_IFACE_CONTACT | KD_IFACE_MSR);
    ASSERT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error") << term->transcript();
    EXPECT_EQ(rec.get("trackdata"), "%ABC;123");
    EXPECT_EQ(rec.get("rfid"), "yes");
}

// The statuses of the later chip commands end the chip transaction: the
// screen is cleared and the card's data forgotten.
TEST_F(XpiPay, LaterChipStatuses)
{
    // change sets one status on the simulated card; complete tells whether the continuation must
    // still succeed, because the status belongs to C25 or C34.
    struct row {
        const char *name;
        std::function<void(xsim::Emv &)> change;
        bool complete;  // the status comes at the completion
        KD_result_t result;
        const char *error;
    };
    // One row for each command after the card entry: C32, C36, C34 and C25. A refused script ends
    // the transaction with a text of its own and not with one from the status table.
    const std::vector<row> rows = {
        {"card blocked at the continuation", [](xsim::Emv &e) { e.continue_status = "24"; }, false,
         KD_RESULT_CARDAPPBLOCKED, "Card blocked"},
        {"contactless failure at the read", [](xsim::Emv &e) { e.read_status = "31"; }, false,
         KD_RESULT_FAILURE_CLESS, "Contactless failure"},
        {"chip failure at the completion", [](xsim::Emv &e) { e.complete_status = "22"; }, true,
         KD_RESULT_FAILURE_ICC, "ICC failure"},
        {"issuer script refused", [](xsim::Emv &e) { e.script_status = "01"; }, true, KD_RESULT_DEVICE_ERROR,
         "Failed to load issuer script"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        xsim::Scenario s;
        xsim::Card c;
        r.change(c.emv);
        s.cards = {c};
        KD_t *dev = open_with_config(s);
        ASSERT_EQ(start_payment(dev, KD_TXN_PURCHASE, 100, KD_IFACE_CONTACT).result, KD_RESULT_SUCCESS);
        cb_rec rec = continue_payment(dev, 100, 0);
        if (r.complete) {
            ASSERT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error");
            // The answer includes a small script, 71 with five bytes, so that C25 is sent; without
            // a script the last row would have no command to be refused.
            rec = complete_payment(dev, "8A023030" "7105" "9F18020001");
        }
        EXPECT_EQ(rec.result, r.result) << term->transcript();
        EXPECT_EQ(rec.get("error"), r.error);
        EXPECT_EQ(ids(received()).back(), "S002");
        // The same three values that a successful completion forgets, so a failure leaves nothing
        // behind for the next payment.
        for (uint64_t id : {XPI_P_CTLS, XPI_P_CARD_TLV, XPI_P_HOST_TLV})
            EXPECT_FALSE(xpi_param_has(dev, id)) << id;
        drop(dev);
        KD_load_destroy(load);
        load = nullptr;
    }
}

// Issuer scripts: 71 before 72, each whole; a script of 999 bytes (the
// most three digits count) goes; a host answer that is no TLV is refused
// with the reason.
TEST_F(XpiPay, IssuerScriptLimitsAndOrder)
{
    KD_t *dev = open_with_config();
    // Runs a payment up to the completion and then clears the record, the position and the timers,
    // so the checks see the completion alone. It uses EXPECT because ASSERT returns without a
    // value, which a function with a result cannot do.
    auto complete_after_continue = [&](const std::string &host) {
        EXPECT_EQ(start_payment(dev, KD_TXN_PURCHASE, 900, KD_IFACE_CONTACT).result, KD_RESULT_SUCCESS);
        EXPECT_EQ(continue_payment(dev, 900, 0).result, KD_RESULT_SUCCESS);
        term->clear_record();
        seen = 0;
        armed(dev);
        return complete_payment(dev, host.c_str());
    };
    const cb_rec two =
        complete_after_continue("8A023030" "7205" "9F18020002" "7106" "9F1803000001" "910A0102030405060708090A");
    // The host's answer lists 72 before 71, so the order checked below comes from the driver and
    // not from the input.
    ASSERT_EQ(two.result, KD_RESULT_SUCCESS) << two.get("error");
    std::vector<std::string> scripts;
    // rfind with position 0 matches at the start of the text only, so it picks the entries that
    // begin with "issuer script".
    for (const kdsim::Entry &e : term->entries())
        if (e.dir == kdsim::Entry::Dir::event && e.data.rfind("issuer script", 0) == 0)
            scripts.push_back(e.data);
    EXPECT_EQ(scripts, (std::vector<std::string>{"issuer script 71 of 6 bytes", "issuer script 72 of 5 bytes"}));
    const std::vector<std::string> cmds = received();
    // Both scripts travel in C25 and are left out of C34. Its data is 24 bytes (0018): six for the
    // two C1 fields, two for E1 and its length, and 16 for 8A (four bytes) and 91 (twelve bytes).
    ASSERT_EQ(ids(cmds), (std::vector<std::string>{"C25", "C25", "C34", "S002"}));
    // After the script's tag and 001 come three digits for its size, 006 here, then the six bytes
    // as hex text.
    EXPECT_EQ(cmds[0], "C257100100" "69F1803000001");
    EXPECT_EQ(cmds[1], "C257200100" "59F18020002");
    // The host's answer code and authentication data go to the card.
    EXPECT_EQ(hex(cmds[2]), "4333340018C10100C10100E1108A023030910A0102030405060708090A");
    EXPECT_EQ(armed(dev), (std::vector<std::string>{"C25", "@5000", "C25", "@5000", "C34", "@5000", "S002", "@5000"}));

    // 03E7 is 999, the largest size that fits the three digits. CompletionWithIssuerScripts has
    // the neighbour, 1000 bytes, which is refused.
    std::string host999 = "8A023030" "718203E7";
    for (int i = 0; i < 999; ++i)
        host999 += "AB";
    const cb_rec long_one = complete_after_continue(host999);
    EXPECT_EQ(long_one.result, KD_RESULT_SUCCESS) << long_one.get("error");
    EXPECT_EQ(ids(received()), (std::vector<std::string>{"C25", "C34", "S002"}));

    // Seven hex digits are half a byte short of whole bytes. The answer is refused with a reason;
    // only the fixed beginning of the text is checked, since the parser's own words follow it.
    const cb_rec no_tlv = complete_after_continue("8A02303");
    EXPECT_EQ(no_tlv.result, KD_RESULT_INVALIDUSE);
    EXPECT_EQ(no_tlv.get("error").rfind("Could not parse host response: ", 0), 0u) << no_tlv.get("error");
}

// The KSN and the PIN block may hold 31 characters each.
TEST_F(XpiPay, KsnOfThirtyOneCharacters)
{
    xsim::Scenario s;
    xsim::Card c;
    // 31 characters, an odd number, so the value cannot be treated as whole bytes of hex; it must
    // come back as text, neither cut nor padded.
    c.emv.ksn = "FFFF9876543210E0000123456789012";
    c.emv.pin_block = "0123456789ABCDEF0123456789ABCDE";
    s.cards = {c};
    KD_t *dev = open_with_config(s);
    ASSERT_EQ(start_payment(dev, KD_TXN_PURCHASE, 900, KD_IFACE_CONTACT).result, KD_RESULT_SUCCESS);
    const cb_rec rec = continue_payment(dev, 900, 1);
    ASSERT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error");
    EXPECT_EQ(rec.get("ksn"), c.emv.ksn);
    EXPECT_EQ(rec.get("pin"), c.emv.pin_block);
}

// A swipe whose time runs out is cancelled on the terminal as a cancel
// from the library is: S00200, its answer, the idle screen.
TEST_F(XpiPay, SwipeThatTimesOutIsCancelledOnTheTerminal)
{
    xsim::Scenario s;
    s.cards = {card_of(xsim::Card::Kind::none)};
    KD_t *dev = open_on(s);
    // The cap shortens the real wait to 300 ms. armed() still shows the time that was asked for,
    // so the list below has "@150000" for S20.
    xpi_test_timer_cap_ms = 300;
    const cb_rec rec = start_payment(dev, KD_TXN_PURCHASE, 100, KD_IFACE_MSR);
    EXPECT_EQ(rec.result, KD_RESULT_TIMEOUT);
    EXPECT_EQ(received(), (std::vector<std::string>{"S20000" FS "100", "S00200", "S01"}));
    // The library's time-out has ended the request on the terminal as well, so the next operation
    // does not meet an open swipe.
    EXPECT_FALSE(term->request_pending());
    // The idle screen's acknowledgement is awaited up to a second.
    const std::vector<std::string> timers = armed(dev);
    // Only the first five entries are fixed. The wait for the idle screen's ACK is marked "~"
    // instead of "@", and it is searched for without regard to its exact place.
    EXPECT_EQ(std::vector<std::string>(timers.begin(), timers.begin() + 5),
              (std::vector<std::string>{"S20", "@150000", "S00200", "@5000", "S01"}));
    EXPECT_NE(std::find(timers.begin(), timers.end(), "~1000"), timers.end()) << show(timers);
}

// A terminal that never acknowledges the idle screen does not keep the line
// closed: after a cancel (whose clean-up asks for the idle screen), and
// after resets that end with TIMEOUT for want of its ACK (the second
// attempt's S01 goes out as the first did), the next operation's command
// goes out and is answered.
TEST_F(XpiPay, UnacknowledgedIdleScreenLeavesTheLineOpen)
{
    xsim::Scenario s;
    s.cards = {card_of(xsim::Card::Kind::none)};
    xsim::Fault ignore;
    ignore.match = "S01";
    ignore.action = xsim::Fault::Action::ignore;
    // The open's own S01 must be acknowledged, or there would be no device to test. From the next
    // one on, times = -1 leaves each S01 without an answer.
    ignore.skip = 1;  // the open's
    ignore.times = -1;
    s.faults = {ignore};
    KD_t *dev = open_on(s);
    // Set after the open, so it shortens the waits for the missing ACKs and not the opening
    // itself.
    xpi_test_timer_cap_ms = 300;
    // The display command stands for any next operation. It is checked on the terminal's screen
    // too, as proof that it arrived and was not just reported as sent.
    const auto next_command_goes = [&] {
        const cb_rec shown = run([&](KD_op_cb cb, void *a) { return KD_dev_display_string(dev, "HELLO", cb, a); });
        EXPECT_EQ(shown.result, KD_RESULT_SUCCESS) << shown.get("error") << term->transcript();
        EXPECT_EQ(term->display(), "HELLO| ||");
    };

    cb_rec rec;
    ASSERT_EQ(KD_dev_payment_start(dev, KD_TXN_PURCHASE, 100, KD_IFACE_MSR, 30000, cb_rec::cb, nullptr, &rec),
              KD_RESULT_SUCCESS);
    ASSERT_TRUE(run_until([&] { return term->request_pending(); }));
    ASSERT_EQ(KD_cancel(dev), KD_RESULT_SUCCESS);
    ASSERT_TRUE(run_until([&] { return rec.calls > 0; }));
    EXPECT_EQ(rec.result, KD_RESULT_CANCEL);
    next_command_goes();

    received();
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        // An empty text asks for the reset and the idle screen, S00211 and S01. Here the missing
        // ACK is the operation's own failure, so it ends in TIMEOUT, whereas after the cancel
        // above the result stays CANCEL.
        const cb_rec reset = run([&](KD_op_cb cb, void *a) { return KD_dev_display_string(dev, "", cb, a); });
        EXPECT_EQ(reset.result, KD_RESULT_TIMEOUT) << reset.get("error") << term->transcript();
        EXPECT_EQ(received(), (std::vector<std::string>{"S00211", "S01"})) << term->transcript();
    }
    // After two resets in a row without an ACK the line must still be usable, not only after the
    // single clean-up tested before.
    next_command_goes();
}

// A begin whose card request leaves no "needcontinue" (a swipe) ends with
// the card request: nothing of the chip continuation is sent.
TEST_F(XpiPay, BeginWithoutNeedcontinueDoesNotContinue)
{
    xsim::Scenario s;
    xsim::Card c;
    c.kind = xsim::Card::Kind::swipe;
    s.cards = {c};
    KD_t *dev = open_with_config(s);
    // Drops whatever is on record so far, so the last check can demand that S20 is the only
    // command of the begin.
    received();
    const cb_rec rec = run([&](KD_op_cb cb, void *arg) {
        return KD_dev_payment_begin(dev, KD_TXN_PURCHASE, 1234, KD_IFACE_MSR, cb, nullptr, arg);
    });
    ASSERT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error") << term->transcript();
    EXPECT_EQ(rec.get("trackdata"), "%B4761739001010010^CARDHOLDER/VISA^25122010000000000000?"
                                    ";4761739001010010=25122010000000000?");
    // The three keys belong to the chip path. A begin goes on to C32 only if the card request has
    // set "needcontinue", so a swipe is complete with its track data.
    EXPECT_EQ(rec.get("needcontinue"), "<absent>");
    EXPECT_EQ(rec.get("needcomplete"), "<absent>");
    EXPECT_EQ(rec.get("goonline"), "<absent>");
    EXPECT_EQ(received(), (std::vector<std::string>{"S20000" FS "1234"})) << term->transcript();
}

// ---------------------------------------------------------------- E07 alone

std::string e07(const std::vector<std::pair<std::string, std::string>> &items, uint32_t format = 0x02000000,
                const std::string &status = "00", const std::string &kind = "08", const std::string &type = "02")
{
    // Builds the part of an E07 reply behind the command id. The payload is the format as four
    // bytes, high byte first (02 00 00 00 by default), then the size of the items in two bytes,
    // then the items as tag, length and value.
    std::string payload;
    for (int s = 24; s >= 0; s -= 8)
        payload += static_cast<char>((format >> s) & 0xFF);
    std::string body;
    for (const auto &[tag, value] : items) {
        // The tag comes as hex text and is sent as bytes: "DF9052" becomes DF 90 52.
        std::string t;
        for (size_t i = 0; i < tag.size(); i += 2)
            t += static_cast<char>(std::stoi(tag.substr(i, 2), nullptr, 16));
        body += t;
        // The length takes the shortest TLV form: one byte up to 127, 81 and one byte up to 255,
        // otherwise 82 and two bytes. 200 gives 81 C8, and 300 gives 82 01 2C.
        if (value.size() < 0x80)
            body += static_cast<char>(value.size());
        else if (value.size() < 0x100)
            body += std::string("\x81") + static_cast<char>(value.size());
        else
            body += std::string("\x82") + static_cast<char>(value.size() >> 8) + static_cast<char>(value.size() & 0xFF);
        body += value;
    }
    payload += static_cast<char>(body.size() >> 8);
    payload += static_cast<char>(body.size() & 0xFF);
    payload += body;
    // The encoder allocates its result. The text is copied into out before the buffer is freed, so
    // the caller has nothing to release.
    char *b64 = K_bincodec_encode_alloc(K_BINCODEC_BASE64, payload.data(), payload.size(), 0, nullptr);
    // The encryption kind and the key's name stand side by side without a separator; the data type
    // and the Base64 text each follow an FS.
    const std::string out = status + kind + "KEY01" FS + type + FS + b64;
    K_free(b64);
    return out;
}

class XpiCard : public XpiTest {};

// The parser is called directly on a prepared result, so any mix and order of items can be tried
// without a terminal that would send them.
TEST_F(XpiCard, EncryptedDataPairsEachCipherWithItsOwnMaskedPart)
{
    const std::string t1 = "%B476173******0010^NAME/A^2512?", t2 = ";476173******0010=2512?";
    struct row {
        const char *name;
        std::vector<std::pair<std::string, std::string>> items;
        const char *key;
        std::string value;
    };
    // The rule behind the rows: the first track item that is not empty is used, whether an account
    // stands before or after it, and the account is used only when there is no track. Each cipher
    // is joined to the masked text of its own kind; track 2's cipher beside track 1's mask would
    // be a wrong pair.
    const std::vector<row> rows = {
        {"track 2 only", {{"DF9052", "C2"}}, "e_trackdata", t2 + "|C2"},
        {"track 1 only", {{"DF9051", "C1"}}, "e_trackdata", t1 + "|C1"},
        {"track 2, then the account: track with track", {{"DF9052", "C2"}, {"DF9053", "CA"}}, "e_trackdata",
         t2 + "|C2"},
        {"account, then track 1", {{"DF9053", "CA"}, {"DF9051", "C1"}}, "e_trackdata", t1 + "|C1"},
        {"track 1 after track 2 is not taken", {{"DF9052", "C2"}, {"DF9051", "C1"}}, "e_trackdata", t2 + "|C2"},
        {"account only", {{"DF9053", "CA"}}, "e_account", "4761730000000010|CA"},
        {"empty items are skipped", {{"DF9052", ""}, {"DF9053", "CA"}}, "e_account", "4761730000000010|CA"},
        {"expiry halves swapped", {{"DF9003", "2512"}, {"DF9052", "C2"}}, "expdate", "1225"},
        {"card verification value", {{"DF9004", "123"}, {"DF9052", "C2"}}, "cv", "123"},
        {"cardholder name", {{"DF9008", "DOE/JANE"}, {"DF9052", "C2"}}, "cardholdername", "DOE/JANE"},
        {"chip track: masked from tag 57", {{"DF9020", "CC"}}, "e_trackdata", ";4761739001010010=2512201?|CC"},
        {"a value with a one-byte long length", {{"DF9052", std::string(200, 'L')}}, "e_trackdata",
         t2 + "|" + std::string(200, 'L')},
        {"a value with a two-byte long length", {{"DF9052", std::string(300, 'M')}}, "e_trackdata",
         t2 + "|" + std::string(300, 'M')},
    };
    KD_t *dev = nullptr;
    start();
    dev = device();
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // A new dictionary for each row, as the call both reads and removes entries and the next
        // row would otherwise see what this one left.
        K_hash_dict_destroy(dev->result_dict);
        dev->result_dict = K_hash_dict_create(0);
        dev->result = KD_RESULT_SUCCESS;
        // All three possible sources of a masked part are present in each row, so the function has
        // to choose and cannot succeed by finding just one.
        xpi_result_set(dev, "trackdata", t1 + t2);
        xpi_result_set(dev, "account", "4761730000000010");
        // Tag 57 with 0C, 12 bytes. In the masked track the D between the number and the expiry
        // turns into "=", with ";" in front and "?" behind.
        xpi_result_set(dev, "icc", "570C4761739001010010D2512201");
        ASSERT_EQ(xpi_encrypted_data(dev, e07(r.items)), SM_NEXT) << xpi_result_get(dev, "error");
        // Checked before the comparison because comparing a null pointer with a std::string is
        // undefined.
        ASSERT_NE(xpi_result_get(dev, r.key), nullptr);
        EXPECT_EQ(xpi_result_get(dev, r.key), r.value);
        EXPECT_STREQ(xpi_result_get(dev, "e_id"), "TransArmor|KEY01");
        // The plain entries are removed in each case, also the one that was not used for the pair.
        EXPECT_EQ(xpi_result_get(dev, "trackdata"), nullptr);
        EXPECT_EQ(xpi_result_get(dev, "account"), nullptr);
    }
}

// Data types 1 to 5 are taken; 0 and 6 are not.
TEST_F(XpiCard, EncryptedDataTypes)
{
    start();
    KD_t *dev = device();
    // Both ends of the range and the value just outside each, so a bound that is off by one shows.
    for (const auto &[type, taken] : {std::pair{"01", true}, std::pair{"05", true}, std::pair{"00", false},
                                      std::pair{"06", false}}) {
        SCOPED_TRACE(type);
        K_hash_dict_destroy(dev->result_dict);
        dev->result_dict = K_hash_dict_create(0);
        dev->result = KD_RESULT_SUCCESS;
        xpi_result_set(dev, "trackdata", ";4761=2512?");
        EXPECT_EQ(xpi_encrypted_data(dev, e07({{"DF9052", "C"}}, 0x02000000, "00", "08", type)),
                  taken ? SM_NEXT : SM_ERROR);
    }
}

TEST_F(XpiCard, EncryptedDataFailures)
{
    struct row {
        const char *name;
        std::string rest;
        const char *error;
    };
    // A number that cannot be read is reported as -1, and a format is printed in decimal:
    // 0x01000000 is 16777216. The item that is longer than its payload is written out by hand
    // because e07() takes each length from the value itself and cannot produce a wrong one.
    const std::vector<row> rows = {
        {"status 01", "01", "No Encrypted Track Data"},
        {"status 02", "02", "Crypto Error"},
        {"status 99", "99", "Command currently not supported"},
        {"status 42", "42", "Unknown response code (42)"},
        {"no status", "", "Unknown response code (-1)"},
        {"encryption 07", e07({{"DF9052", "C"}}, 0x02000000, "00", "07"), "Unknown or unsuppored encrypted used (7)"},
        {"data type 06", e07({{"DF9052", "C"}}, 0x02000000, "00", "08", "06"), "Unknown data type returned (6)"},
        {"no FS", "0008KEY", "Unknown data type returned (-1)"},
        {"not Base64", "0008KEY" FS "02" FS "!!!", "Could not decode encrypted payload"},
        {"other format", e07({{"DF9052", "C"}}, 0x01000000), "Unsupported Encrypted TLV format (16777216)"},
        {"no items", e07({}), "No encrypted payload"},
        {"item longer than the payload", "0008KEY" FS "02" FS "AgAAAAAE35BSBQ==", "Could not decode encrypted payload"},
        {"chip track without chip data", e07({{"DF9020", "C"}}),
         "Failed to parse icc data for masked track 2: input must be hex-encoded"},
    };
    start();
    KD_t *dev = device();
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        K_hash_dict_destroy(dev->result_dict);
        dev->result_dict = K_hash_dict_create(0);
        // Set to success before the call, so the device error checked below must have been written
        // by the call. The code is the same for all rows; only the text tells the failures apart.
        dev->result = KD_RESULT_SUCCESS;
        EXPECT_EQ(xpi_encrypted_data(dev, r.rest), SM_ERROR);
        EXPECT_EQ(dev->result, KD_RESULT_DEVICE_ERROR);
        EXPECT_STREQ(xpi_result_get(dev, "error"), r.error);
    }
}

} // namespace
} // namespace xpitest
