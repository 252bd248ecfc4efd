// The 25-column receipt of every merchant whose processor is not "spdh".
// Every line goes through the 25-column helpers, so none is wider than 25
// code units whatever the values hold.
#include "pravinetester/receipt.h"

#include <QStringList>

#include "pravinetester/receipt_text.h"
#include "receipt_fields.h"

using namespace receipt_fields;

namespace {

// Lays out one copy of the 25-column receipt, from the merchant's heading through transaction
// details, amounts, outcome, signature and chip data to the closing lines. The builder and its
// helpers append to one shared list, so the order of statements and calls is the order in print.
// One entry of that list may itself hold several printed lines, because the text helpers wrap long
// values with newlines; the list's size is therefore no line count. Blank entries separate the
// groups, and several are added only when their group printed something.
void add_auth_and_batch(QStringList &lines, const Map &rsp, bool approved)
{
    // An auth value on a result that is not approved is treated as absent, and so is an empty one.
    // Such a receipt can still show its batch.
    const QString auth = approved && has(rsp, "auth") ? value(rsp, "auth") : QString();
    const QString batch = value(rsp, "batch");
    if (!auth.isEmpty() && !batch.isEmpty()) {
        const QString a = QStringLiteral("Auth: ") + auth;
        const QString b = QStringLiteral("Batch: ") + batch;
        // The limit is 24, not 25, to leave at least one space between the two. "Auth: 123456"
        // (12) and "Batch: 12" (9) make 21 and share a line with 4 spaces between them; "Batch:
        // 123456" (13) would make 25, so each gets its own line.
        if (a.size() + b.size() <= 24) {
            lines << labelValueLine(a, b);
        } else {
            lines << labelValueLine(QStringLiteral("Auth:"), auth);
            lines << labelValueLine(QStringLiteral("Batch:"), batch);
        }
    } else if (!auth.isEmpty()) {
        lines << labelValueLine(QStringLiteral("Auth:"), auth);
    } else if (!batch.isEmpty()) {
        lines << labelValueLine(QStringLiteral("Batch:"), batch);
    }
}

// "Name:value" parts give a label and a value; any other part is printed as
// it stands.
void add_custom(QStringList &lines, const QString &custom)
{
    // Empty parts are dropped, so doubled or trailing commas leave no blank lines.
    const QStringList parts = custom.split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString &part : parts) {
        const QStringList pieces = part.split(QLatin1Char(':'), Qt::SkipEmptyParts);
        // Only exactly two non-empty pieces count as name and value: "Ref:123" becomes label
        // "Ref:" and value "123", while "10:30:15" has three pieces and prints whole. A part made
        // of colons alone has none and prints nothing.
        if (pieces.size() == 2)
            lines << labelValueLine(pieces.at(0) + QLatin1Char(':'), pieces.at(1));
        else if (!pieces.isEmpty())
            lines << wrapLine(part);
    }
}

// Adds a block to sign, a note that the signature was captured, or nothing. A required signature
// is tested first, so the two blocks never appear together.
void add_signature(QStringList &lines, const Map &rsp)
{
    if (same(value(rsp, "p_need_signature"), "yes")) {
        lines << QStringLiteral("SIGNATURE") << QString();
        // One X and 24 underscores fill the 25 columns exactly.
        lines << QLatin1Char('X') + QString(24, QLatin1Char('_'));
        if (has(rsp, "cardholdername"))
            lines << centerLine(value(rsp, "cardholdername"));
        lines << QString();
        lines << centerLine(QStringLiteral("CARDHOLDER WILL PAY CARD"));
        lines << centerLine(QStringLiteral("ISSUER ABOVE AMOUNT"));
        lines << centerLine(QStringLiteral("PURSUANT TO CARDHOLDER"));
        lines << centerLine(QStringLiteral("AGREEMENT"));
        lines << QString();
    } else if (value(rsp, "p_flowflags").toUpper().contains(QLatin1String("SIGCAPTURED"))) {
        // Reached when the flag text contains SIGCAPTURED anywhere, in any case, and no signature
        // on paper is asked for.
        lines << QString();
        lines << centerLine(QStringLiteral("SIGNATURE CAPTURED"));
        lines << centerLine(QStringLiteral("ELECTRONICALLY"));
        lines << QString();
    }
}

} // namespace

// Reads the values that several sections share first, then appends the sections in order. Absent
// optional keys leave their lines out, while the merchant's name, first address line, phone and id
// fall back to fixed texts.
QString buildStandardReceipt(const Map &req, const Map &response, bool customer_copy, const QDateTime &now)
{
    const Map rsp = with_receipt_keys(response);
    const bool approved = same(value(rsp, "code"), "auth");
    const QString action = value(req, "action");
    // Used only for the balance line below: these actions show the balance whatever the card
    // class.
    const bool balance_inquiry = same(action, "balanceinq") || same(action, "ebtcbbalance") ||
                                 same(action, "ebtfsbalance");
    const QString entry_mode = value(rsp, "rcpt_entry_mode");
    const QString errorcode = value(rsp, "p_errorcode");
    const QString cvm = value(rsp, "rcpt_emv_cvm");
    const bool pin_cvm = same(cvm, "pin") || same(cvm, "pinsig");
    const bool pin_bypassed = same(value(rsp, "rcpt_emv_pinbypass"), "true");

    QStringList lines;
    lines << centerLine(value(rsp, "merch_name", QStringLiteral("UNKNOWN MERCHANT NAME")));
    lines << centerLine(value(rsp, "merch_addr1", QStringLiteral("UNKNOWN ADDRESS")));
    if (has(rsp, "merch_addr2"))
        lines << centerLine(value(rsp, "merch_addr2"));
    if (has(rsp, "merch_addr3"))
        lines << centerLine(value(rsp, "merch_addr3"));
    lines << centerLine(value(rsp, "merch_phone", QStringLiteral("UNKNOWN PHONE #")));
    if (has(rsp, "merch_email"))
        lines << centerLine(value(rsp, "merch_email"));
    if (has(rsp, "merch_url"))
        lines << centerLine(value(rsp, "merch_url"));
    lines << QString();
    if (has(req, "action")) {
        lines << centerLine(action.toUpper());
        lines << QString();
    }
    // The left text ends in the id, not in a colon, so the two share a line only up to 24
    // characters together; beyond that they are wrapped and right-justified.
    lines << labelValueLine(QStringLiteral("MID: ") + value(rsp, "merch_id", QStringLiteral("0000")),
                            QStringLiteral("Lane: ") + value(req, "laneid", QStringLiteral("1")));
    // Either key is enough; the missing side is left blank and the other keeps its edge of the
    // line.
    if (has(rsp, "cardtype") || has(rsp, "rcpt_entry_mode"))
        lines << labelValueLine(value(rsp, "cardtype"), entry_mode);
    if (same(value(rsp, "cardtype"), "interac")) {
        QString type;
        const QString account_type = value(rsp, "rcpt_acct_type", QStringLiteral("unknown"));
        // Entry mode T decides first, so the account type in the response is not consulted for it.
        if (same(entry_mode, "t"))
            type = QStringLiteral("FLASH DEFAULT");
        else if (account_type == QLatin1String("checking"))
            type = QStringLiteral("CHEQUING");
        else
            type = account_type.toUpper();
        lines << labelValueLine(QStringLiteral("Acct Type:"), type);
    }
    if (has(rsp, "account"))
        lines << labelValueLine(QStringLiteral("Card:"), printed_account(rsp));
    lines << labelValueLine(QStringLiteral("Time:"), date_time(rsp, now));
    if (has(req, "ordernum") || has(req, "ptrannum"))
        lines << labelValueLine(QStringLiteral("Order #:"),
                                has(req, "ordernum") ? value(req, "ordernum") : value(req, "ptrannum"));
    if (has(req, "custref"))
        lines << labelValueLine(QStringLiteral("PO #:"), value(req, "custref"));
    // The response's ttid wins over the one in the request, whereas the order number above is read
    // from the request alone.
    if (has(rsp, "ttid") || has(req, "ttid"))
        lines << labelValueLine(QStringLiteral("TTID:"), has(rsp, "ttid") ? value(rsp, "ttid") : value(req, "ttid"));
    if (has(rsp, "rcpt_issuer_resp_code") || has(rsp, "rcpt_resp_code")) {
        // The slash appears only between two held codes: "05" and "051" print as "05/051", either
        // one alone prints without it.
        const bool both = has(rsp, "rcpt_issuer_resp_code") && has(rsp, "rcpt_resp_code");
        lines << labelValueLine(QStringLiteral("RespCode:"), value(rsp, "rcpt_issuer_resp_code") +
                                                                 (both ? QStringLiteral("/") : QString()) +
                                                                 value(rsp, "rcpt_resp_code"));
    }
    // Tests only that a key is held; the helper also weighs approval and empty values, and may add
    // no line at all.
    if (has(rsp, "batch") || has(rsp, "auth"))
        add_auth_and_batch(lines, rsp, approved);
    if (has(rsp, "stan"))
        lines << labelValueLine(QStringLiteral("STAN:"), value(rsp, "stan"));
    if (has(rsp, "rcpt_custom"))
        add_custom(lines, value(rsp, "rcpt_custom"));
    lines << QString();

    // Records whether a tip, tax, cashback or total line was printed, which decides the blank line
    // after the group. The balance line does not set it.
    bool amounts = false;
    if (has(req, "examount") || has(rsp, "p_tip")) {
        // The request's tip is preferred to the response's. A text that is no amount prints as
        // "$0.00".
        lines << labelValueLine(QStringLiteral("TIP:"),
                                formatAmount(has(req, "examount") ? value(req, "examount") : value(rsp, "p_tip")));
        amounts = true;
    }
    if (has(req, "tax")) {
        lines << labelValueLine(QStringLiteral("TAX:"), formatAmount(value(req, "tax")));
        amounts = true;
    }
    if (has(req, "cashbackamount") || has(rsp, "p_cashback")) {
        lines << labelValueLine(QStringLiteral("CASHBACK:"),
                                formatAmount(has(req, "cashbackamount") ? value(req, "cashbackamount")
                                                                        : value(rsp, "p_cashback")));
        amounts = true;
    }
    if (has(rsp, "authamount") || has(req, "amount")) {
        // An authorized amount replaces the requested one, and only the response's p_tip and
        // p_cashback are added to it: 20.00, 3.00 and 10.00 give "$33.00". The request's examount,
        // tax and cashbackamount have their own lines but never enter this sum.
        QStringList total{has(rsp, "authamount") ? value(rsp, "authamount") : value(req, "amount")};
        if (has(rsp, "p_tip"))
            total << value(rsp, "p_tip");
        if (has(rsp, "p_cashback"))
            total << value(rsp, "p_cashback");
        lines << labelValueLine(QStringLiteral("AMOUNT:"), formatAmounts(total));
        amounts = true;
    }
    // Kept off the merchant's copy. The customer sees it after a balance inquiry, or for the card
    // classes credit and gift.
    if (customer_copy && has(rsp, "balance") &&
        (balance_inquiry || same(value(rsp, "p_cardclass"), "credit") || same(value(rsp, "p_cardclass"), "gift")))
        lines << labelValueLine(QStringLiteral("BALANCE:"), formatAmount(value(rsp, "balance")));
    if (amounts)
        lines << QString();

    const bool removed = same(errorcode, "emv_card_removed");
    const bool card_deny = same(errorcode, "emv_card_deny");
    if (removed)
        lines << centerLine(QStringLiteral("CARD REMOVED"));
    if (card_deny)
        lines << centerLine(QStringLiteral("DECLINED BY CARD"));
    if (pin_cvm && !same(value(rsp, "phard_code"), "bad_pin"))
        lines << centerLine(QStringLiteral("VERIFIED BY PIN"));
    if (pin_bypassed)
        lines << centerLine(QStringLiteral("PIN BYPASSED"));
    if (same(entry_mode, "f"))
        lines << centerLine(QStringLiteral("CHIP CARD SWIPED"));
    // Repeats the conditions of the lines above so that the blank line follows them; a new message
    // line needs its condition added here too.
    if (removed || card_deny || pin_cvm || pin_bypassed || same(entry_mode, "f"))
        lines << QString();
    // Any code other than "auth", an absent one included, prints as declined.
    if (!approved) {
        lines << centerLine(QStringLiteral("DECLINED"));
        if (same(value(rsp, "code"), "call") || same(value(rsp, "phard_code"), "call"))
            lines << centerLine(QStringLiteral("CALL ISSUER"));
    } else {
        // First half of a phrase that the next line, APPROVED, completes.
        if (has(rsp, "authamount"))
            lines << centerLine(QStringLiteral("TRANSACTION PARTIALLY"));
        lines << centerLine(QStringLiteral("APPROVED"));
    }
    lines << QString();
    if (has(rsp, "printdata")) {
        // Text beyond 25 characters is wrapped and each piece centered by itself.
        lines << centerLine(value(rsp, "printdata"));
        lines << QString();
    }
    if (!customer_copy)
        add_signature(lines, rsp);
    if (has(rsp, "rcpt_emv_name"))
        lines << wrapLine(value(rsp, "rcpt_emv_name"));
    if (has(rsp, "rcpt_emv_aid"))
        lines << wrapLine(QStringLiteral("AID ") + value(rsp, "rcpt_emv_aid"));
    if (has(rsp, "rcpt_emv_tvr"))
        lines << wrapLine(QStringLiteral("TVR ") + value(rsp, "rcpt_emv_tvr"));
    if (has(rsp, "rcpt_emv_tsi"))
        lines << wrapLine(QStringLiteral("TSI ") + value(rsp, "rcpt_emv_tsi"));
    // Needs both keys, since one value without the other would print half a line.
    if (has(rsp, "rcpt_emv_actype") && has(rsp, "rcpt_emv_ac"))
        lines << wrapLine(value(rsp, "rcpt_emv_actype") + QLatin1Char(' ') + value(rsp, "rcpt_emv_ac"));
    lines << QString();
    lines << centerLine(QStringLiteral("IMPORTANT - RETAIN THIS"));
    lines << centerLine(QStringLiteral("COPY FOR YOUR RECORDS"));
    lines << QString();
    lines << centerLine(customer_copy ? QStringLiteral("CUSTOMER COPY") : QStringLiteral("MERCHANT COPY"));
    // Entries that were wrapped already carry their own newlines, so joining with the same
    // character makes one even text, with none at the end.
    return lines.join(QLatin1Char('\n'));
}
