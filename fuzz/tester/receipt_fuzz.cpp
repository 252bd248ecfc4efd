// Receipts from arbitrary input. The input is two header bytes (indent and
// width for a direct wrap), then the request's text, a NUL, and the
// response's, in either layout the reader takes (key=value lines, the
// client's "key = value" listing, or both). Whatever comes: the reader
// accepts it or refuses it with a message and an empty map; the layout check
// names a fault exactly when the text holds STX or ETX or has lines but no
// pair with a name for its key; the map's own listing reads back as the map
// wherever the listing can tell its keys and values apart; a receipt always
// holds its separator; no line of the 25-column layout (nor of the 25-column
// helpers) is wider than 25 code units; nothing splits a surrogate pair;
// amounts are always "$D.CC".
#include <cstdint>
#include <cstdlib>

#include <QDateTime>
#include <QRegularExpression>

#include "pravinetester/kv_file.h"
#include "pravinetester/receipt.h"
#include "pravinetester/receipt_text.h"

namespace {

[[noreturn]] void broken()
{
    std::abort();
}

// Every line at most width code units.
void check_width(const QString &text, qsizetype width)
{
    for (const QString &line : text.split(QLatin1Char('\n')))
        if (line.size() > width)
            broken();
}

// No half of a surrogate pair stands alone.
void check_pairs(const QString &text)
{
    for (qsizetype i = 0; i < text.size(); i++) {
        if (text.at(i).isHighSurrogate()) {
            if (i + 1 >= text.size() || !text.at(i + 1).isLowSurrogate())
                broken();
            i++;
        } else if (text.at(i).isLowSurrogate()) {
            broken();
        }
    }
}

bool is_name(const QString &key)
{
    static const QRegularExpression name(QRegularExpression::anchoredPattern(QStringLiteral("[a-z0-9_]+")));
    return name.match(key).hasMatch();
}

// The layout check against its rule, worked out here apart from the reader.
void check_layout(const QByteArray &text, const QMap<QString, QString> &map)
{
    const QString why = otherLayout(text, map);
    const bool framed = text.contains('\x02') || text.contains('\x03');
    bool named = false;
    for (const QString &key : map.keys())
        named = named || is_name(key);
    QByteArray rest = text.startsWith("\xEF\xBB\xBF") ? text.mid(3) : text;
    for (const char blank : {' ', '\t', '\r', '\n'})
        rest.replace(blank, QByteArray());
    if (why.isNull() != (!framed && (named || rest.isEmpty())))
        broken();
}

// A listing reads back as its map when no key is empty, begins with a blank
// or ends with one (the padding would take it), and no value ends with CR
// (a line end would take it); the first key must not begin with a
// byte-order mark (the reader skips one there).
void check_listing(const QMap<QString, QString> &map)
{
    QMap<QString, QString> shown;
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        const QString &k = it.key();
        if (k.isEmpty() || k.startsWith(QLatin1Char(' ')) || k.endsWith(QLatin1Char(' ')) ||
            k.startsWith(QChar(0xFEFF)) || it.value().endsWith(QLatin1Char('\r')))
            continue;
        shown.insert(k, it.value());
    }
    QMap<QString, QString> back;
    QString error;
    if (!parseKeyValueText(formatKeyValues(shown).toUtf8() + '\n', &back, &error) || back != shown)
        broken();
}

QMap<QString, QString> read(const QByteArray &text)
{
    QMap<QString, QString> map{{QStringLiteral("stale"), QStringLiteral("x")}};
    QString error;
    if (!parseKeyValueText(text, &map, &error)) {
        if (error.isEmpty() || !map.isEmpty())
            broken();
        return {};
    }
    if (!error.isEmpty())
        broken();
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        if (it.key() != it.key().toLower() || it.key().contains(QLatin1Char('=')) ||
            it.key().contains(QLatin1Char('\n')) || it.value().contains(QLatin1Char('\n')))
            broken();
        check_pairs(it.key());
        check_pairs(it.value());
    }
    check_layout(text, map);
    check_listing(map);
    return map;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const int indent = int(int8_t(data[0]));
    const int width = int(data[1]) - 5;
    const QByteArray rest(reinterpret_cast<const char *>(data + 2), qsizetype(size - 2));
    const qsizetype nul = rest.indexOf('\0');
    const QMap<QString, QString> request = read(nul < 0 ? QByteArray() : rest.left(nul));
    const QMap<QString, QString> response = read(nul < 0 ? rest : rest.mid(nul + 1));

    const QDateTime now(QDate(2025, 1, 15), QTime(14, 30, 0), Qt::UTC);
    const QString receipt = buildReceipt(request, response, now);
    if (!receipt.contains(QStringLiteral("\n\n------\n\n")))
        broken();
    check_pairs(receipt);
    const bool wide = response.value(QStringLiteral("merch_proc")).compare(QLatin1String("spdh"), Qt::CaseInsensitive) == 0 &&
                      response.contains(QStringLiteral("merch_proc"));
    if (!wide)
        check_width(receipt, kReceiptColumns);

    // The helpers on every value, and a wrap at the header's indent and width.
    static const QRegularExpression money(QRegularExpression::anchoredPattern(QStringLiteral("\\$[0-9]+\\.[0-9]{2}")));
    QStringList values = response.values();
    values << request.values();
    for (const QString &v : values) {
        check_width(centerLine(v), kReceiptColumns);
        check_width(rightJustify(v), kReceiptColumns);
        check_width(labelValueLine(v, v), kReceiptColumns);
        check_width(wrapLine(v), kReceiptColumns);
        check_pairs(centerLine(v));
        if (!money.match(formatAmount(v)).hasMatch())
            broken();
    }
    if (!money.match(formatAmounts(values)).hasMatch())
        broken();

    const QString text = values.join(QLatin1Char('\n'));
    const QString wrapped = wrapText(text, indent, width);
    int w = width < 1 ? 10 : width;
    int in = indent < 0 || indent > w || w - indent < 1 ? 0 : indent;
    check_width(wrapped, in + qMax(w - in, 10));
    check_pairs(wrapped);
    return 0;
}
