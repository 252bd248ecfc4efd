// Device discovery and the settle batch: the path and type choices of the
// device group filled from the middleware's own lists, and a settlement
// request prepared from the payment server's open batches. Both ask the
// middleware synchronously on the GUI thread, keeping its events flowing
// while they wait behind the progress page.
#include <QMessageBox>

#include <algorithm>

#include "conversation.h"
#include "dialogs.h"
#include "pravinetester.h"
#include "pravinetester/request_map.h"

namespace {

// Sends a list request to the middleware, turns its CSV answer into row maps and puts these into
// the path and type combos or the settle dialog. The private populateInfo picks one refresh by the
// connectivity word; the refresh goes through listRows to queryCsv, while fillSettle calls
// queryCsv itself. Events keep running during a wait, so queryBusy_ and the page index keep a
// second query from starting, and refreshPending_ remembers a refresh that came too early. Errors
// travel as text, empty meaning success, and end on the result page; callers therefore read the
// page index to learn how a refresh went.
bool same_word(const QString &a, const char *b)
{
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

const QString kNone = QStringLiteral("None");

// Every row an item (two devices of one kind attached are two items),
// sorted by text (by character code), equal texts kept in answer order.
// Rows whose texts are equal while their data differ (two adapters of one
// make on two ports) each get their data in brackets, so that they can be
// told apart.
QList<QPair<QString, QString>> distinct_items(const QList<QPair<QString, QString>> &items)
{
    // The distinct data of each text are gathered first, because whether a text needs brackets is
    // known only after the last row. Rows ("USB Serial", "COM3") and ("USB Serial", "COM4") give
    // two data for one text and become "USB Serial (COM3)" and "USB Serial (COM4)"; two rows equal
    // in both text and data count as one datum and stay two plain items.
    QMap<QString, QStringList> dataByText;
    for (const auto &[text, data] : items)
        if (!dataByText[text].contains(data))
            dataByText[text] << data;
    QList<QPair<QString, QString>> out;
    for (const auto &[text, data] : items)
        out.append({dataByText[text].size() > 1 ? QStringLiteral("%1 (%2)").arg(text, data) : text, data});
    std::stable_sort(out.begin(), out.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    return out;
}

} // namespace

// Runs one request on its own connection and returns an error text, or an empty string on success.
// An answer with no data rows is a success too, with rows left empty, so callers that need a row
// must check for it. The rows are cleared at the start, so no error return leaves rows of an
// earlier query behind.
QString PravineTester::queryCsv(const QList<QPair<QString, QString>> &pairs, const QueryTexts &texts,
                                const QStringList &columns, QList<QMap<QString, QString>> *rows)
{
    rows->clear();
    Conversation c;
    QString error = c.open(txnHost, txnPort);
    if (!error.isEmpty())
        return error;
    c.begin(pairs);
    if (!c.send())
        return with_reason(texts.sendFailed, c);
    // The abort flag as it is now: a close or Quit sets it, and replaces it
    // once the workers are gone.
    const AbortFlag abort = abort_;
    switch (c.wait(Pass::EventsMonitorSleep, abort, queryTimeoutMs_)) {
    case Wait::Answered:
        break;
    case Wait::TimedOut:
        // The limit is kept in milliseconds and shown in seconds; the division by a double keeps
        // the fraction, so 2500 reads as "2.5 s" and 15000 as "15 s".
        return QStringLiteral("Error: No answer from Pravine to %1 within %2 s")
            .arg(texts.what, QString::number(queryTimeoutMs_ / 1000.0));
    case Wait::Stopped:
        return QStringLiteral("Error: Stopped waiting: the test client is closing");
    case Wait::Failed:
        return c.disconnectText();
    }
    // An answer that is not CSV carries its explanation in "verbiage", which fills the %1 left
    // open in texts.notCsv.
    if (!c.isCsv())
        return texts.notCsv.arg(c.param("verbiage"));
    if (!c.parseCsv())
        return texts.parseFailed;
    for (long r = 0; r < c.numRows(); r++) {
        QMap<QString, QString> row;
        for (const QString &column : columns)
            row.insert(column, c.cell(column.toLatin1().constData(), r));
        rows->append(row);
    }
    return QString();
}

// The globals are cleared as well, so the host, user and password set for the failed query do not
// linger until the next request.
void PravineTester::showQueryError(const QString &error)
{
    ui.resultEdit->setHtml(preformattedHtml(error));
    showResultPage(false);
    clearGlobals();
}

// Success is judged by the error text alone, so setGlobals must fill error whenever it returns
// false. On failure the result page is already showing when this returns, and callers must not
// switch to the input page over it.
bool PravineTester::listRows(const QString &action, const QStringList &columns, QList<QMap<QString, QString>> *rows)
{
    QString error;
    if (setGlobals(error)) {
        QList<QPair<QString, QString>> pairs{{QStringLiteral("p_action"), action}};
        if (!ui.pravineSharedSecret->text().isEmpty())
            pairs.append({QStringLiteral("p_sharedsecret"), ui.pravineSharedSecret->text()});
        // The second text passes "%1" as its own second argument, which leaves a placeholder for
        // queryCsv to fill: for "seriallist" it becomes "Error: seriallist was not returned as
        // CSV:", then a blank line and "%1".
        error = queryCsv(pairs,
                         {QStringLiteral("Error: Failed to send %1 to Pravine").arg(action),
                          QStringLiteral("Error: %1 was not returned as CSV:\n\n%2").arg(action, QStringLiteral("%1")),
                          QStringLiteral("Error: Could not parse %1 CSV").arg(action), action},
                         columns, rows);
    }
    if (error.isEmpty())
        return true;
    showQueryError(error);
    rows->clear();
    return false;
}

// Gives pairs of shown text and item data. A non-empty extra column is joined to the data with a
// comma, so a Bluetooth row yields "mac,uuid" and a device type row "devicetype,connectivity",
// which queryDeviceTypes takes apart again. An empty extra adds no comma.
QList<QPair<QString, QString>> PravineTester::queryList(const QString &action, const QString &keyColumn,
                                                        const QString &valueColumn, const QString &extraColumn,
                                                        bool &failed)
{
    QStringList columns{keyColumn, valueColumn};
    if (!extraColumn.isEmpty())
        columns << extraColumn;
    QList<QMap<QString, QString>> rows;
    failed = !listRows(action, columns, &rows);
    QList<QPair<QString, QString>> items;
    for (const QMap<QString, QString> &row : rows) {
        const QString extra = extraColumn.isEmpty() ? QString() : row.value(extraColumn);
        const QString value = row.value(valueColumn);
        items.append({row.value(keyColumn), extra.isEmpty() ? value : value + QLatin1Char(',') + extra});
    }
    return items;
}

QList<QPair<QString, QString>> PravineTester::queryHidList(bool &failed)
{
    QList<QMap<QString, QString>> rows;
    failed = !listRows(QStringLiteral("hidlist"),
                       {QStringLiteral("manufacturer"), QStringLiteral("product"), QStringLiteral("serialnum")}, &rows);
    QList<QPair<QString, QString>> items;
    for (const QMap<QString, QString> &row : rows) {
        QString text = QStringLiteral("%1 - %2").arg(row.value(QStringLiteral("manufacturer")),
                                                     row.value(QStringLiteral("product")));
        QString serial = row.value(QStringLiteral("serialnum"));
        // Both strings go in through one arg call, so a percent sequence inside a product name is
        // not taken for a placeholder. A device without a serial number keeps its plain text and
        // gets "None" as its data.
        if (!serial.isEmpty())
            text = QStringLiteral("%1 (%2)").arg(text, serial);
        else
            serial = kNone;
        items.append({text, serial});
    }
    return distinct_items(items);
}

// Refills the type combo with the models that support the given connectivity. The combo is cleared
// before the query, so a failure leaves it empty, without even the "None" item; the caller learns
// of it through failed.
void PravineTester::queryDeviceTypes(const QString &connectivityWord, bool &failed)
{
    ui.deviceDeviceType->clear();
    const QList<QPair<QString, QString>> types =
        queryList(QStringLiteral("devicetypes"), QStringLiteral("model"), QStringLiteral("devicetype"),
                  QStringLiteral("connectivity"), failed);
    if (failed)
        return;
    QList<QPair<QString, QString>> offered;
    for (const auto &[model, value] : types) {
        // The connectivity is the piece after the last comma, itself a "|" list. For
        // "ingenico_rba,HID|SERIAL" the words are HID and SERIAL and the type is "ingenico_rba";
        // joining the remaining pieces restores a type that holds commas itself.
        QStringList pieces = value.split(QLatin1Char(','));
        const QStringList words = pieces.takeLast().split(QLatin1Char('|'));
        if (words.contains(connectivityWord, Qt::CaseInsensitive))
            offered.append({model, pieces.join(QLatin1Char(','))});
    }
    for (const auto &[model, type] : distinct_items(offered))
        ui.deviceDeviceType->addItem(model, type);
    ui.deviceDeviceType->addItem(kNone, kNone);
}

// The path items of a list, "None" after them, then the types of word.
void PravineTester::populateListed(const QList<QPair<QString, QString>> &items, bool failed, const char *word)
{
    if (failed)
        return;
    for (const auto &[text, data] : items)
        ui.deviceDevicePath->addItem(text, data);
    ui.deviceDevicePath->addItem(kNone, kNone);
    queryDeviceTypes(QString::fromLatin1(word), failed);
    if (!failed)
        showInputPage();
}

void PravineTester::populateHid()
{
    showRunningPage({});
    ui.deviceDevicePath->clear();
    bool failed = false;
    const auto items = queryHidList(failed);
    populateListed(items, failed, "HID");
}

void PravineTester::populateSerial()
{
    showRunningPage({});
    ui.deviceDevicePath->clear();
    bool failed = false;
    const auto items =
        queryList(QStringLiteral("seriallist"), QStringLiteral("desc"), QStringLiteral("port"), QString(), failed);
    populateListed(distinct_items(items), failed, "SERIAL");
}

void PravineTester::populateBluetooth()
{
    showRunningPage({});
    ui.deviceDevicePath->clear();
    bool failed = false;
    const auto items = queryList(QStringLiteral("bluetoothlist"), QStringLiteral("name"), QStringLiteral("mac"),
                                 QStringLiteral("uuid"), failed);
    populateListed(distinct_items(items), failed, "BLUETOOTH");
}

// IP devices have no list: the tester types the address; only the types
// come from the middleware.
void PravineTester::populateTypesOnly(const char *word)
{
    showRunningPage({});
    ui.deviceDevicePath->clear();
    bool failed = false;
    queryDeviceTypes(QString::fromLatin1(word), failed);
    ui.deviceDevicePath->addItem(kNone, kNone);
    if (!failed)
        showInputPage();
}

void PravineTester::populateIp()
{
    populateTypesOnly("IP");
}

void PravineTester::populateIpClient()
{
    populateTypesOnly("IPCLIENT");
}

// Keeps the tester's typed type in the combo although the new list does not offer it, and shows
// why on the result page. Leaving the input page here matters to populateInfo, which then keeps
// deviceTypeError_ instead of clearing it.
void PravineTester::settleTypedDeviceType(const QString &typed)
{
    ui.deviceDeviceType->setEditText(typed);
    commitComboText(ui.deviceDeviceType);
    deviceTypeError_ = unknownDeviceTypeText(typed, ui.deviceDeviceConnectivity->currentText(), offeredDeviceTypes());
    ui.resultEdit->setHtml(preformattedHtml(deviceTypeError_));
    showResultPage(false);
}

void PravineTester::resetDeviceCombos()
{
    for (QComboBox *combo : {ui.deviceDevicePath, ui.deviceDeviceType}) {
        combo->clear();
        combo->addItem(kNone, kNone);
    }
}

// Refreshes for the connectivity now chosen and keeps the path text as typed. The slot with an
// index, run when the connectivity changes, keeps the old path only if the new list offers it.
void PravineTester::populateInfo()
{
    if (ui.deviceDeviceConnectivity->currentIndex() >= 0)
        populateInfo(ui.deviceDeviceConnectivity->currentIndex(), true);
}

void PravineTester::populateInfo(int index)
{
    populateInfo(index, false);
}

void PravineTester::populateInfo(int index, bool keep_path)
{
    // One query at a time, and never over another page: a refresh asked for
    // meanwhile runs when the input page is back.
    if (queryBusy_ || ui.screens->currentIndex() != 0) {
        refreshPending_ = true;
        return;
    }
    // The item data is compared, not the visible text: "Serial" carries "SER:". An index of -1 has
    // no data, matches no word and ends the call without a query.
    const QString word = ui.deviceDeviceConnectivity->itemData(index).toString();
    void (PravineTester::*refresh)() = nullptr;
    if (same_word(word, "HID:"))
        refresh = &PravineTester::populateHid;
    else if (same_word(word, "SER:"))
        refresh = &PravineTester::populateSerial;
    else if (same_word(word, "BT:"))
        refresh = &PravineTester::populateBluetooth;
    else if (same_word(word, "IP:"))
        refresh = &PravineTester::populateIp;
    else if (same_word(word, "IPCLIENT:"))
        refresh = &PravineTester::populateIpClient;
    else if (same_word(word, "None"))
        refresh = &PravineTester::resetDeviceCombos;
    else
        return;

    // The refresh clears both combos, so the texts shown must be read before it runs.
    const QString path = ui.deviceDevicePath->currentText();
    const QString type = ui.deviceDeviceType->currentText();
    // Set around the whole refresh because the wait lets events through: a change of connectivity
    // or a finished edit in that time would otherwise start a second query inside this one.
    queryBusy_ = true;
    (this->*refresh)();
    queryBusy_ = false;
    // The types are listed when every query succeeded (the input page is
    // back); "None" lists none.
    const bool typesListed = ui.screens->currentIndex() == 0 && !same_word(word, "None");

    if (keep_path) {
        ui.deviceDevicePath->setEditText(path);
    } else {
        // MatchFixedString compares the whole text ignoring case. Without a match the combo stays
        // on what the refresh selected.
        const int found = ui.deviceDevicePath->findText(path, Qt::MatchFixedString);
        if (found >= 0)
            ui.deviceDevicePath->setCurrentIndex(found);
    }
    commitDevicePathData();
    // The type shown before, by its model text, else by its name (a type
    // given as "ingenico_rba" is the model offered as "Ingenico RBA 14+",
    // never the first item the list happens to hold).
    const int typeIndex = ui.deviceDeviceType->findText(type, Qt::MatchFixedString);
    if (typeIndex >= 0)
        ui.deviceDeviceType->setCurrentIndex(typeIndex);
    else if (!selectDeviceType(type) && typesListed && typedTypePending_)
        settleTypedDeviceType(type);
    // A typed type stays pending across failed refreshes and is judged only against a list that
    // really arrived. The page is checked again because settleTypedDeviceType may just have
    // switched to the result page, and its error must then stay.
    if (typesListed) {
        typedTypePending_ = false;
        if (ui.screens->currentIndex() == 0)
            deviceTypeError_.clear();
    }
    // The refresh ended on the input page: one asked for while it ran
    // comes now (on an error it waits for Restart).
    if (ui.screens->currentIndex() == 0 && refreshPending_) {
        refreshPending_ = false;
        QMetaObject::invokeMethod(this, qOverload<>(&PravineTester::populateInfo), Qt::QueuedConnection);
    }
}

// ------------------------------------------------------------------- settle

void PravineTester::fillSettle()
{
    if (queryBusy_ || ui.screens->currentIndex() != 0)
        return;
    queryBusy_ = true;
    showRunningPage({});
    QString error;
    QList<QMap<QString, QString>> rows;
    if (setGlobals(error))
        error = queryCsv({{QStringLiteral("p_action"), QStringLiteral("passthrough")},
                          {QStringLiteral("p_sharedsecret"), txnSharedSecret},
                          {QStringLiteral("action"), QStringLiteral("admin")},
                          {QStringLiteral("admin"), QStringLiteral("bt")},
                          {QStringLiteral("username"), txnUsername},
                          {QStringLiteral("password"), txnPassword}},
                         {QStringLiteral("Error: Failed to send get batch total"),
                          QStringLiteral("Error: Batch totals was not returned as CSV:\n\n%1"),
                          QStringLiteral("Error: Could not parse batch totals CSV"), QStringLiteral("the batch totals")},
                         {QStringLiteral("batchnum"), QStringLiteral("sub"), QStringLiteral("status"),
                          QStringLiteral("totaltransnum"), QStringLiteral("totaltransamount")},
                         &rows);
    // Cleared before the dialog and the page change, since showInputPage starts a pending refresh
    // only when no query is busy. The progress page stays up behind the dialog and still holds
    // other queries back.
    queryBusy_ = false;

    QList<QMap<QString, QString>> batches;
    for (const QMap<QString, QString> &row : rows)
        batches.append({{QStringLiteral("batch"), row.value(QStringLiteral("batchnum"))},
                        {QStringLiteral("sub"), row.value(QStringLiteral("sub"))},
                        {QStringLiteral("status"), row.value(QStringLiteral("status"))},
                        {QStringLiteral("trans"), row.value(QStringLiteral("totaltransnum"))},
                        {QStringLiteral("amount"), row.value(QStringLiteral("totaltransamount"))}});
    if (error.isEmpty() && batches.isEmpty())
        error = QStringLiteral("No open batches");
    if (error.isEmpty()) {
        SettleDialog dialog(batches, this);
        // A cancelled dialog leaves error empty and the request table untouched, and the code
        // below returns to the input page.
        if (prompt_->exec(&dialog) == QDialog::Accepted) {
            const auto [batch, sub] = dialog.selected();
            if (batch == QLatin1String("-1") || sub == QLatin1String("-1")) {
                error = QStringLiteral("No batch selected");
            } else {
                QMap<QString, QString> settle{{QStringLiteral("action"), QStringLiteral("settle")},
                                              {QStringLiteral("batch"), batch},
                                              {QStringLiteral("sub"), sub}};
                // A forced settlement replaces the action and adds a key. The map hands out its
                // keys in sorted order, so the table gets action=settle, batch, sub for a normal
                // settlement and action=admin, admin=forcesettle, batch, sub for a forced one.
                if (dialog.isForceSettle()) {
                    settle.insert(QStringLiteral("action"), QStringLiteral("admin"));
                    settle.insert(QStringLiteral("admin"), QStringLiteral("forcesettle"));
                }
                // Old rows go first, so no key of an earlier request is sent along with the
                // settlement. This happens only once a batch is chosen.
                KVSClear();
                const int index =
                    ui.pravineAction->findText(QStringLiteral("passthrough"), Qt::MatchExactly | Qt::MatchCaseSensitive);
                if (index >= 0)
                    ui.pravineAction->setCurrentIndex(index);
                for (auto it = settle.cbegin(); it != settle.cend(); ++it)
                    addRequestRow(it.key(), it.value());
            }
        }
    }
    if (!error.isEmpty()) {
        ui.resultEdit->setHtml(preformattedHtml(error));
        showResultPage(false);
    } else {
        showInputPage();
    }
}
