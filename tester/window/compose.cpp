// Request composition: the form and the request table made into one request,
// the common-action presets, Upload File, and the editing dialogs of the
// form's fields.
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QMessageBox>
#include <QDir>

#include "dialogs.h"
#include "kstd/fs.h"
#include "pravinetester.h"
#include "pravinetester/location.h"
#include "pravinetester/request_map.h"

namespace {

bool is_one_of(const QString &action, std::initializer_list<const char *> names)
{
    for (const char *n : names)
        if (action.compare(QLatin1String(n), Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// The combo boxes show "None" for no choice; comboValue and offeredDeviceTypes both use this test,
// which ignores case but not surrounding spaces.
bool is_none(const QString &text)
{
    return text.compare(QLatin1String("None"), Qt::CaseInsensitive) == 0;
}

} // namespace

// Copies the form's credentials, secret and location into the txn members that the request is
// built from. A false return comes with the text for the user in error; the username and password
// are not checked here, because only some actions need them.
bool PravineTester::setGlobals(QString &error)
{
    clearGlobals();
    txnUsername = ui.kalvexUsername->text();
    txnPassword = ui.kalvexPassword->text();
    txnSharedSecret = ui.pravineSharedSecret->text();
    const QString location = ui.pravineLocation->text();
    if (location.isEmpty()) {
        // The username, password and secret were stored just above, so a refused location has to
        // clear them again.
        clearGlobals();
        error = QStringLiteral("Error: Pravine location cannot be empty");
        return false;
    }
    // The leading :: picks the free function, which writes the host and port straight into the
    // members.
    if (!::parseLocation(location, &txnHost, &txnPort)) {
        clearGlobals();
        error = QStringLiteral("Error: Could parse port from Pravine location: %1").arg(location);
        return false;
    }
    return true;
}

// An item's data when it has any, else the combo box's current text.
QString PravineTester::comboValue(const QComboBox *combo) const
{
    const QString data = combo->currentData().toString();
    const QString value = data.isEmpty() ? combo->currentText() : data;
    // "None" becomes an empty string whether it came from the data or the text, so callers need
    // only isEmpty() to see that nothing was chosen.
    return is_none(value) ? QString() : value;
}

// Builds the part of the request that comes from the form. An empty map means failure, with the
// reason in error: a successful one holds at least username, password and p_action, even where
// their values are empty, so sendRequest can rely on isEmpty().
QMap<QString, QString> PravineTester::buildRequest(QString &error)
{
    if (!setGlobals(error))
        return {};
    const QString action = ui.pravineAction->currentText();
    const QString connectivity = comboValue(ui.deviceDeviceConnectivity);
    const QString path = comboValue(ui.deviceDevicePath);
    const QString type = comboValue(ui.deviceDeviceType);
    // The device is the connectivity directly followed by the path, so "A" and "B" give "AB". It
    // needs a connectivity and a type; the path may be empty.
    const QString device =
        !connectivity.isEmpty() && !type.isEmpty() ? QStringLiteral("%1%2").arg(connectivity, path) : QString();

    // Only these three actions insist on credentials; a txnstart, for example, passes with both
    // fields empty. The test sees the form alone, since table rows are merged later in
    // sendRequest.
    if ((txnUsername.isEmpty() || txnPassword.isEmpty()) && is_one_of(action, {"txnrequest", "deviceload", "passthrough"})) {
        error = QStringLiteral("Error: Kalvex username and password cannot be empty");
        return {};
    }
    bool deviceOnly = false;
    // A whole piece between the bars has to match, without trimming: "GUIONLY|DeviceOnly" sets
    // deviceOnly, while "GUIONLY| deviceonly" does not.
    for (const QString &flag : ui.pravineFlags->text().split(QLatin1Char('|')))
        deviceOnly = deviceOnly || flag.compare(QLatin1String("deviceonly"), Qt::CaseInsensitive) == 0;
    // A missing device matters only when the flag is set; without it the same actions go out with
    // no p_device.
    if ((device.isEmpty() || type.isEmpty()) && deviceOnly && is_one_of(action, {"txnrequest", "deviceload", "deviceinfo"})) {
        error = QStringLiteral("Error: Device and device type cannot be empty");
        return {};
    }

    QMap<QString, QString> request;
    request.insert(QStringLiteral("username"), txnUsername);
    request.insert(QStringLiteral("password"), txnPassword);
    // Leaves an empty field out altogether, so the request has no such key instead of a key with
    // an empty value.
    const auto optional = [&request](const char *key, const QString &value) {
        if (!value.isEmpty())
            request.insert(QString::fromLatin1(key), value);
    };
    optional("p_sharedsecret", ui.pravineSharedSecret->text());
    optional("p_flags", ui.pravineFlags->text());
    optional("p_cardclass", ui.pravineCardclass->text());
    request.insert(QStringLiteral("p_action"), action);
    optional("p_device", device);
    optional("p_devicetype", type);
    optional("p_deviceidlemessage", ui.deviceIdleMessage->text());
    return request;
}

void PravineTester::sendTableRequest()
{
    QList<QPair<QString, QString>> rows;
    for (int r = 0; r < ui.kvsTable->rowCount(); r++) {
        // item() returns null for a cell that was never filled, which is read here as empty text.
        const QTableWidgetItem *k = ui.kvsTable->item(r, 0);
        const QTableWidgetItem *v = ui.kvsTable->item(r, 1);
        rows.append({k ? k->text() : QString(), v ? v->text() : QString()});
    }
    sendRequest(requestFromRows(rows));
}

// Merges the table over the form, records what later steps need and starts the transaction. The
// order matters: buildRequest refills the txn members from the form, and the merged values must
// overwrite them afterwards.
void PravineTester::sendRequest(const QMap<QString, QString> &table)
{
    QString error;
    QMap<QString, QString> request = buildRequest(error);
    if (request.isEmpty()) {
        setResultError(error, QString());
        return;
    }
    txnPid.clear();
    // insert replaces a value already stored under the same key, so a p_action row wins over the
    // action chosen in the form.
    for (auto it = table.cbegin(); it != table.cend(); ++it)
        request.insert(it.key(), it.value());
    // A missing p_id and an empty one are treated alike: both get a new number, which then becomes
    // txnPid and pendingPid.
    if (request.value(QStringLiteral("p_id")).isEmpty())
        request.insert(QStringLiteral("p_id"), newRequestNumber());
    txnPid = request.value(QStringLiteral("p_id"));
    pendingPid = txnPid;
    // The status polls and cancels act for the request as it is sent: table
    // rows may have replaced the form's credentials and secret, and the
    // middleware answers only the same ones.
    txnUsername = request.value(QStringLiteral("username"));
    txnPassword = request.value(QStringLiteral("password"));
    txnSharedSecret = request.value(QStringLiteral("p_sharedsecret"));

    const QString pAction = request.value(QStringLiteral("p_action"));
    // A txnstart or txnfinish without an action of its own keeps the earlier pendingAction. The
    // quick sale finish preset has only an amount and a p_id, so the "sale" remembered from its
    // start still holds; other requests without an action clear it.
    if (request.contains(QStringLiteral("action")))
        pendingAction = request.value(QStringLiteral("action"));
    else if (pAction != QLatin1String("txnstart") && pAction != QLatin1String("txnfinish"))
        pendingAction.clear();
    // The sale, preauth and return presets offer this amount the next time; a request without one
    // leaves it as it was.
    if (request.contains(QStringLiteral("amount")))
        lastAmount = request.value(QStringLiteral("amount"));
    showRunningPage(request);
    lastSent_ = request;
    runTransaction(request);
}

void PravineTester::doSend()
{
    receiptText.clear();
    // Nothing is sent, neither the test plan nor the table, until the log directory is ready.
    if (!logDirReady())
        return;
    if (testPlanMode)
        runTestPlan();
    else
        sendTableRequest();
}

// ---------------------------------------------------------- request table

void PravineTester::addRequestRow(const QString &key, const QString &value)
{
    const int row = ui.kvsTable->rowCount();
    ui.kvsTable->insertRow(row);
    ui.kvsTable->setItem(row, 0, new QTableWidgetItem(key));
    ui.kvsTable->setItem(row, 1, new QTableWidgetItem(value));
}

void PravineTester::KVSClear()
{
    // Runs from the last row up, so removing one does not shift the rows still to be removed.
    for (int r = ui.kvsTable->rowCount() - 1; r >= 0; r--)
        ui.kvsTable->removeRow(r);
}

void PravineTester::KVSSetEditable()
{
    ui.kvsEdit->setEnabled(!ui.kvsTable->selectedItems().isEmpty());
}

void PravineTester::KVSAdd()
{
    KVDialog dialog(QString(), QString(), this);
    if (prompt_->exec(&dialog) == QDialog::Accepted)
        addRequestRow(dialog.key(), dialog.value());
}

void PravineTester::KVSEdit()
{
    const QList<QTableWidgetItem *> selected = ui.kvsTable->selectedItems();
    if (selected.isEmpty())
        return;
    // Any selected cell stands for its whole row; with several rows selected, only the first
    // item's row is edited.
    const int row = selected.first()->row();
    const auto text = [this, row](int column) {
        const QTableWidgetItem *item = ui.kvsTable->item(row, column);
        return item ? item->text() : QString();
    };
    KVDialog dialog(text(0), text(1), this);
    if (prompt_->exec(&dialog) != QDialog::Accepted)
        return;
    // setItem takes ownership of the new item and deletes the one it replaces; it also fills a
    // cell that had none.
    ui.kvsTable->setItem(row, 0, new QTableWidgetItem(dialog.key()));
    ui.kvsTable->setItem(row, 1, new QTableWidgetItem(dialog.value()));
}

void PravineTester::KVSRemove()
{
    const QList<QTableWidgetItem *> selected = ui.kvsTable->selectedItems();
    if (!selected.isEmpty())
        ui.kvsTable->removeRow(selected.first()->row());
}

// Cancelling leaves the field alone. Choosing NONE returns an empty text, which makes buildRequest
// leave out p_cardclass.
void PravineTester::CardclassEdit()
{
    CardclassDialog dialog(ui.pravineCardclass->text(), this);
    if (prompt_->exec(&dialog) == QDialog::Accepted)
        ui.pravineCardclass->setText(dialog.cardclass());
}

// Accepting rewrites the field from the dialog's list, in list order and without pieces the list
// doesn't know: "avs|foo|DEVICEONLY" comes back as "DEVICEONLY|AVS".
void PravineTester::FlagsEdit()
{
    FlagsDialog dialog(ui.pravineFlags->text(), this);
    if (prompt_->exec(&dialog) == QDialog::Accepted)
        ui.pravineFlags->setText(dialog.flags());
}

// ----------------------------------------------------------------- presets

void PravineTester::fillPreset(const char *action, const QList<QPair<QString, QString>> &rows)
{
    // MatchFixedString ignores case. An action the combo box does not offer leaves the current one
    // selected, though the rows below are still replaced.
    const int index = ui.pravineAction->findText(QString::fromLatin1(action), Qt::MatchFixedString);
    if (index >= 0)
        ui.pravineAction->setCurrentIndex(index);
    KVSClear();
    for (const auto &[k, v] : rows)
        addRequestRow(k, v);
}

void PravineTester::fillSale()
{
    // One number serves as both p_id and ordernum, so the request and its order can be matched by
    // the same value.
    const QString n = newRequestNumber();
    fillPreset("txnrequest", {{"action", "sale"}, {"amount", lastAmount}, {"p_id", n}, {"ordernum", n},
                              {"laneid", "1"}, {"nsf", "yes"}});
}

void PravineTester::fillPreauth()
{
    const QString n = newRequestNumber();
    fillPreset("txnrequest", {{"action", "preauth"}, {"amount", lastAmount}, {"p_id", n}, {"ordernum", n},
                              {"laneid", "1"}, {"nsf", "yes"}});
}

void PravineTester::fillPreauthcomplete()
{
    // No p_id row is given here, so sendRequest assigns a number when the request goes out; the
    // transaction acted on is named by lastTtid. The reversal and void presets work the same way.
    fillPreset("passthrough", {{"action", "force"}, {"ttid", lastTtid}});
}

void PravineTester::fillReturn()
{
    const QString n = newRequestNumber();
    fillPreset("txnrequest", {{"action", "return"}, {"amount", lastAmount}, {"p_id", n}, {"ordernum", n}});
}

void PravineTester::fillReversal()
{
    fillPreset("passthrough", {{"action", "reversal"}, {"ttid", lastTtid}});
}

void PravineTester::fillVoid()
{
    fillPreset("passthrough", {{"action", "void"}, {"ttid", lastTtid}});
}

// The start carries no amount, because the finish supplies it. When this is sent, its p_id becomes
// the pendingPid that fillQuickSaleFinish uses.
void PravineTester::fillQuickSaleStart()
{
    const QString n = newRequestNumber();
    fillPreset("txnstart", {{"action", "sale"}, {"p_id", n}, {"ordernum", n}, {"laneid", "1"}, {"nsf", "yes"}});
}

// Must follow the start it completes: sendRequest overwrites pendingPid on each send, so another
// request sent in between would make this preset name that one instead.
void PravineTester::fillQuickSaleFinish()
{
    QInputDialog dialog(this);
    dialog.setWindowTitle(QStringLiteral("Enter Amount"));
    dialog.setLabelText(QStringLiteral("Amount"));
    dialog.setTextValue(QString());
    if (prompt_->exec(&dialog) != QDialog::Accepted || dialog.textValue().isEmpty())
        return;
    fillPreset("txnfinish", {{"amount", dialog.textValue()}, {"p_id", pendingPid}});
}

// Unlike the other presets, this one sends at once: it asks for a local file and its name on the
// device, reads and encodes the file, then calls sendRequest itself. Cancelling either dialog ends
// it with nothing sent.
void PravineTester::fillUploadFile()
{
    if (lastUploadDir.isEmpty())
        lastUploadDir = QDir::homePath();
    // "All files" is "*": a "*.*" pattern would hide the files without an
    // extension, which devices' files often are.
    QFileDialog chooser(this, QStringLiteral("Upload File"), lastUploadDir,
                        QStringLiteral("All files (*);;Images (*.png *.jpg);;Text files (*.txt);;XML files (*.xml);;"
                                       "Ingenico files(*.K3Z *.OGZ)"));
    chooser.setFileMode(QFileDialog::ExistingFile);
    chooser.setAcceptMode(QFileDialog::AcceptOpen);
    if (prompt_->exec(&chooser) != QDialog::Accepted || chooser.selectedFiles().isEmpty())
        return;
    const QString path = chooser.selectedFiles().first();
    if (path.isEmpty())
        return;
    const QFileInfo info(path);
    // Remembered as soon as a file is picked, so the next upload starts in this directory even if
    // the name dialog is cancelled.
    lastUploadDir = info.absolutePath();

    QInputDialog name(this);
    name.setWindowTitle(QStringLiteral("Enter Upload Location"));
    name.setLabelText(QStringLiteral("Filename on device"));
    name.setTextValue(info.fileName());
    if (prompt_->exec(&name) != QDialog::Accepted || name.textValue().isEmpty())
        return;

    char *data = nullptr;
    size_t len = 0;
    // The limit applies to the raw bytes. Base64 turns every 3 bytes into 4 characters, so a file
    // of 3,000,000 bytes becomes 4,000,000 characters in the request.
    const int rc = K_fs_file_read_bytes(QFile::encodeName(path).constData(), static_cast<size_t>(kUploadMaxBytes),
                                        &data, &len);
    if (rc == K_ETOOBIG) {
        message(QMessageBox::Critical, QStringLiteral("Error"),
                QStringLiteral("%1 is larger than %2 MiB, the most one upload can carry")
                    .arg(path, QString::number(kUploadMaxBytes / (1024 * 1024))));
        return;
    }
    const QString base64 =
        rc == K_OK ? QString::fromLatin1(QByteArray(data, static_cast<qsizetype>(len)).toBase64()) : QString();
    // The Base64 text is a copy of its own, so the file buffer can be released before the request
    // is sent.
    K_free(data);
    // An empty file encodes to an empty text, just as a failed read gives one, and neither makes a
    // request.
    if (base64.isEmpty())
        return;

    // Has to come before sendRequest, because buildRequest reads the action from the combo box
    // this sets. The name and contents go directly into the request and don't appear in the table.
    fillPreset("deviceupload", {});
    sendRequest({{QStringLiteral("p_filename"), name.textValue()}, {QStringLiteral("p_b64data"), base64}});
}

// ------------------------------------------------- typed device path and type

void PravineTester::commitComboText(QComboBox *combo)
{
    const QString text = combo->currentText();
    // Case counts here, so "abc" typed beside an existing "ABC" becomes an item of its own.
    int index = combo->findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (index < 0) {
        // The item gets empty data, which makes comboValue fall back to its text; the typed value
        // is thus what the request carries.
        combo->addItem(text, QString());
        index = combo->count() - 1;
    }
    combo->setCurrentIndex(index);
}

void PravineTester::commitDevicePathData()
{
    commitComboText(ui.deviceDevicePath);
}

void PravineTester::commitDeviceTypeData()
{
    // A type named by its name or its model, in any case, is the offered
    // one: the request then carries its name.
    if (!selectDeviceType(ui.deviceDeviceType->currentText()))
        commitComboText(ui.deviceDeviceType);
}

// Collects the types that a typed text may name: first those in the combo box, then those known
// for the current connectivity but not listed.
QList<DeviceTypeChoice> PravineTester::offeredDeviceTypes() const
{
    QList<DeviceTypeChoice> offered;
    const QComboBox *types = ui.deviceDeviceType;
    for (int i = 0; i < types->count(); i++) {
        // An item's data is the type's name and its text the model. Items added by commitComboText
        // have empty data and are skipped, so free text never counts as an offered type.
        const QString name = types->itemData(i).toString();
        if (!name.isEmpty() && !is_none(name))
            offered.append({name, types->itemText(i)});
    }
    // Each candidate is looked up in the list as it grows, so a name appears once and the combo
    // box's own entry takes precedence.
    for (const DeviceTypeChoice &c :
         unlistedDeviceTypes(connectivityWord(ui.deviceDeviceConnectivity->currentData().toString())))
        if (findDeviceType(offered, c.name) < 0)
            offered.append(c);
    return offered;
}

// Selects the offered type that the text names and returns true, or returns false and leaves the
// combo box untouched, so that commitDeviceTypeData can add the text as typed.
bool PravineTester::selectDeviceType(const QString &typed)
{
    const QList<DeviceTypeChoice> offered = offeredDeviceTypes();
    const int found = findDeviceType(offered, typed);
    if (found < 0)
        return false;
    QComboBox *types = ui.deviceDeviceType;
    int index = types->findData(offered[found].name);
    // The match came from the unlisted types, so it is added with its name as data; from then on
    // it is a listed type like the others.
    if (index < 0) {
        types->addItem(offered[found].model, offered[found].name);
        index = types->count() - 1;
    }
    types->setCurrentIndex(index);
    return true;
}
