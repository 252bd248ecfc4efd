// The receipt of one result: the merchant's layout, built twice.
#include "pravinetester/receipt.h"

#include "receipt_fields.h"

// Renders one result as two copies in one text, merchant first, then customer. The response's
// merch_proc picks one layout for both, and the clock is read once here so that both copies print
// the same fallback time.
QString buildReceipt(const QMap<QString, QString> &request, const QMap<QString, QString> &response)
{
    return buildReceipt(request, response, QDateTime::currentDateTime());
}

QString buildReceipt(const QMap<QString, QString> &request, const QMap<QString, QString> &response,
                     const QDateTime &now)
{
    const bool spdh = receipt_fields::has(response, "merch_proc") &&
                      receipt_fields::same(receipt_fields::value(response, "merch_proc"), "spdh");
    const auto build = spdh ? buildSpdhReceipt : buildStandardReceipt;
    return build(request, response, false, now) + QStringLiteral("\n\n------\n\n") + build(request, response, true, now);
}
