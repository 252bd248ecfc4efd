// The 40-column receipt of merchants whose processor is "spdh". Lines are
// written as built: fixed texts up to 46 columns, values unchanged.
#include "pravinetester/receipt.h"

#include <QStringList>

#include "receipt_amounts.h"
#include "receipt_fields.h"

using namespace receipt_fields;

namespace {

// Lays out one copy of the 40-column receipt as a list of lines joined at the end. Small helpers
// turn the card type, the action and the outcome into printed words; the builder settles the
// derived values first and then appends lines strictly in print order. Optional lines mostly
// depend on a key being held, not on its value, so an empty value still prints its label. The two
// copies differ in three places: the balance is for the customer, the signature block for the
// merchant, and the closing line names the copy.
QString card_name(const Map &rsp)
{
    const QString name = value(rsp, "cardtype", QStringLiteral("UNKNOWN")).toUpper();
    if (same(name, "mc"))
        return QStringLiteral("MASTERCARD");
    if (same(name, "disc"))
        return QStringLiteral("DISCOVER");
    if (same(name, "amex"))
        return QStringLiteral("AMERICAN EXPRESS");
    return name;
}

// Sale and preauth both print as a purchase. Any other action falls through and prints as its own
// name in capitals, so a new action needs no change here unless it wants another wording.
QString transaction_type(const Map &req)
{
    const QString action = value(req, "action", QStringLiteral("UNKNOWN")).toUpper();
    if (same(action, "sale") || same(action, "preauth"))
        return QStringLiteral("PURCHASE");
    if (same(action, "return"))
        return QStringLiteral("REFUND");
    return action;
}

// The first match wins, so the order matters: approval hides any error code, and a cancellation is
// reported as such even when issuer_decline is also "yes".
QString result_text(const Map &rsp, bool approved)
{
    if (approved)
        return QStringLiteral("APPROVED - THANK YOU");
    if (value(rsp, "p_errorcode") == QLatin1String("CANCELED"))
        return QStringLiteral("TRANSACTION CANCELLED");
    if (same(value(rsp, "issuer_decline"), "yes"))
        return QStringLiteral("TRANSACTION NOT APPROVED");
    return QStringLiteral("TRANSACTION NOT COMPLETED");
}

} // namespace

QString buildSpdhReceipt(const Map &req, const Map &response, bool customer_copy, const QDateTime &now)
{
    // Works on a copy with the receipt's own keys filled in, so batch and rcpt_emv_name can be
    // read under one name and the caller's map stays as it was.
    const Map rsp = with_receipt_keys(response);
    const QString card = card_name(rsp);
    const QString entry = value(rsp, "rcpt_entry_mode", QStringLiteral("S")).toUpper();
    // Stays empty for every card but Interac; the ACCT line then ends in the card name and a
    // space.
    QString account_type;
    if (same(card, "interac")) {
        account_type = value(rsp, "rcpt_acct_type").toUpper();
        if (same(account_type, "checking"))
            account_type = QStringLiteral("CHEQUING");
        // Comes after the checking test because entry mode T overrides whatever account type the
        // response holds.
        if (same(entry, "t"))
            account_type = QStringLiteral("FLASH DEFAULT");
    }
    const bool approved = same(value(rsp, "code"), "auth");
    // Both tests look at entry, not at the letter being built, so the mappings cannot chain: T
    // prints as H, and R prints as T without going on to H. Other modes print as they are.
    QString reference_letter = entry;
    if (same(entry, "t"))
        reference_letter = QStringLiteral("H");
    else if (same(entry, "r"))
        reference_letter = QStringLiteral("T");
    // Keeps the text after the last colon: "A:B:123" gives "123", and a text without a colon is
    // kept whole. The split keeps empty parts, so there is at least one part and last() has
    // something to return.
    const QString reference = value(rsp, "rcpt_custom", QStringLiteral("N/A")).split(QLatin1Char(':')).last();
    const QString resp_code_raw = value(rsp, "rcpt_resp_code");
    // Codes 990 and 991 get a line of their own further down, so both codes are blanked for the
    // result line. The raw code is kept because those later lines test it.
    const bool card_decided = resp_code_raw == QLatin1String("990") || resp_code_raw == QLatin1String("991");
    const QString issuer_code = card_decided ? QString() : value(rsp, "rcpt_issuer_resp_code");
    const QString resp_code = card_decided ? QString() : resp_code_raw;

    QStringList lines;
    lines << value(rsp, "merch_name", QStringLiteral("UNKNOWN MERCHANT NAME")).toUpper();
    lines << value(rsp, "merch_addr1", QStringLiteral("UNKNOWN ADDRESS")).toUpper();
    if (has(rsp, "merch_addr2"))
        lines << value(rsp, "merch_addr2").toUpper();
    if (has(rsp, "merch_addr3"))
        lines << value(rsp, "merch_addr3").toUpper();
    lines << QString();
    lines << QStringLiteral("TYPE:   ") + transaction_type(req);
    lines << QString();
    lines << QStringLiteral("ACCT:   ") + card + QLatin1Char(' ') + account_type;
    if (has(req, "amount"))
        lines << QStringLiteral("AMOUNT             $    ") + value(req, "amount");
    if (approved && has(rsp, "authamount"))
        lines << QStringLiteral("PARTIALLY APPROVED $    ") + value(rsp, "authamount");
    if (has(req, "amount") && has(rsp, "authamount")) {
        // Subtracts in whole cents, so no rounding creeps in: "50.00" less "30.00" is 5000 - 3000
        // = 2000, printed as "20.00". A text that is no amount counts as 0, and an authorized
        // amount above the requested one gives a negative figure.
        const qint64 due = receipt_amounts::cents_of(value(req, "amount")) -
                           receipt_amounts::cents_of(value(rsp, "authamount"));
        lines << QStringLiteral("AMOUNT DUE         $    ") + receipt_amounts::text_of(due);
    }
    if (has(req, "amount"))
        lines << QStringLiteral("TOTAL              $    ") + value(req, "amount");
    if (customer_copy && has(rsp, "balance"))
        lines << QStringLiteral("ACCT BALANCE       $    ") + value(rsp, "balance");
    lines << QString();
    if (has(rsp, "account"))
        lines << QStringLiteral("CARD NUMBER:      ") + printed_account(rsp);
    lines << QStringLiteral("DATE/TIME:        ") + date_time(rsp, now);
    lines << QStringLiteral("REFERENCE #:      ") + reference + QLatin1Char(' ') + reference_letter;
    if (approved && has(rsp, "auth"))
        lines << QStringLiteral("AUTH #:           ") + value(rsp, "auth");
    if (has(rsp, "rcpt_emv_name"))
        lines << value(rsp, "rcpt_emv_name");
    if (has(rsp, "rcpt_emv_aid"))
        lines << value(rsp, "rcpt_emv_aid").toUpper();
    // Either key is enough for the line; an absent one adds nothing, and the two values are joined
    // without a space.
    if (has(rsp, "rcpt_emv_tvr") || has(rsp, "rcpt_emv_tsi"))
        lines << value(rsp, "rcpt_emv_tvr").toUpper() + value(rsp, "rcpt_emv_tsi");
    lines << QString();
    if (same(resp_code_raw, "990"))
        lines << QStringLiteral("DECLINED BY CARD - 990");
    if (same(resp_code_raw, "991"))
        lines << QStringLiteral("CARD REMOVED - 991");
    // Depends on the key alone, so a response code other than 990 or 991 also gets this extra
    // blank line.
    if (has(rsp, "rcpt_resp_code"))
        lines << QString();
    const QString cvm = value(rsp, "rcpt_emv_cvm");
    if (approved && (same(cvm, "pin") || same(cvm, "pinsig")) && !same(value(rsp, "phard_code"), "bad_pin"))
        lines << QStringLiteral("VERIFIED BY PIN");
    if (same(value(rsp, "rcpt_emv_pinbypass"), "true"))
        lines << QStringLiteral("PIN BYPASSED");
    // Only entry mode F can match here, since the mapped letters are H and T.
    if (approved && same(reference_letter, "f"))
        lines << QStringLiteral("CHIP CARD SWIPED");
    if (has(rsp, "authamount"))
        lines << QStringLiteral("TRANSACTION PARTIALLY APPROVED");
    lines << QString();
    QString invoice;
    // A flag rather than a test for empty text: an ordernum that is held but empty still wins over
    // ptrannum and ttid, and prints the label with nothing after it.
    bool has_invoice = true;
    if (has(req, "ordernum"))
        invoice = value(req, "ordernum");
    else if (has(req, "ptrannum"))
        invoice = value(req, "ptrannum");
    else if (has(rsp, "ttid"))
        invoice = value(rsp, "ttid");
    else
        has_invoice = false;
    if (has_invoice) {
        lines << QStringLiteral("INVOICE NUMBER      ") + invoice.toUpper();
        lines << QString();
    }
    // With issuer code 00 and response code 001 an approval reads "00 APPROVED - THANK YOU 001"
    // after the indent. The spaces around the text stay when the codes are empty.
    lines << QStringLiteral("       ") + issuer_code + QLatin1Char(' ') + result_text(rsp, approved) +
                 QLatin1Char(' ') + resp_code;
    lines << QString();
    if (!customer_copy && same(value(rsp, "p_need_signature"), "yes")) {
        lines << QStringLiteral("SIGNATURE") << QString() << QString() << QString();
        lines << QString(39, QLatin1Char('_'));
        lines << QStringLiteral("CARDHOLDER WILL PAY CARD ISSUER ABOVE");
        lines << QStringLiteral("AMOUNT PURSUANT TO CARDHOLDER AGREEMENT");
        lines << QString();
    }
    lines << QStringLiteral("*IMPORTANT - RETAIN THIS COPY FOR YOUR RECORDS");
    // The signed copy stays with the merchant, as on the narrow receipt.
    lines << (customer_copy ? QStringLiteral("             CUSTOMER COPY")
                            : QStringLiteral("             MERCHANT COPY"));
    // Lines are separated, not terminated: the text ends without a newline, and buildReceipt adds
    // the breaks between the copies.
    return lines.join(QLatin1Char('\n'));
}
