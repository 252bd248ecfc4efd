// The command line's options applied to the form, the profile menus (save,
// load, delete, remember the last one) and the payment server's log capture
// settings.
#include <QFile>
#include <QInputDialog>
#include <QMessageBox>
#include <QSignalMapper>

#include "dialogs.h"
#include "pravinetester.h"
#include "pravinetester/location.h"

namespace {

// Joins host and port into the one string that the log dialog shows and the profile stores;
// parseLocation takes such a string apart again. Host "loghost" with port 8080 gives
// "loghost:8080"; an empty host or port 0 gives an empty string, never a half such as ":8080" or
// "loghost:0". The two-argument arg() fills both places in one pass, so a "%2" inside the host
// stays as it is.
QString location_text(const QString &host, quint16 port)
{
    return host.isEmpty() || port == 0 ? QString() : QStringLiteral("%1:%2").arg(host, QString::number(port));
}

} // namespace

// Applies the options in a fixed order: the profile first, so that single options override what it
// loaded, and the test plan last, because loadProfile closes the open plan and may open the
// profile's own. An option that is absent leaves its field alone.
void PravineTester::applyOptions(const QHash<QString, QString> &options)
{
    const auto has = [&options](const char *key) { return options.contains(QLatin1String(key)); };
    const auto value = [&options](const char *key) { return options.value(QLatin1String(key)); };

    if (has("profile"))
        loadProfile(value("profile"));
    const std::pair<const char *, QLineEdit *> fields[] = {
        {"username", ui.kalvexUsername}, {"password", ui.kalvexPassword}, {"location", ui.pravineLocation},
        {"sharedsecret", ui.pravineSharedSecret}, {"flags", ui.pravineFlags}, {"cardclass", ui.pravineCardclass}};
    // The test is for presence, not for content: an option given with an empty value clears its
    // field, while a missing one keeps the text from the profile or the form.
    for (const auto &[key, edit] : fields)
        if (has(key))
            edit->setText(value(key));
    if (has("action")) {
        // MatchFixedString ignores case, so "sale" selects an item "Sale". Text that matches no
        // item gives -1 and the current choice stays.
        const int index = ui.pravineAction->findText(value("action"), Qt::MatchFixedString);
        if (index >= 0)
            ui.pravineAction->setCurrentIndex(index);
    }
    if (has("logdir")) {
        // setLogDir takes no argument, so the field is filled before the call; loadProfile keeps
        // the same order.
        ui.logDir->setText(value("logdir"));
        setLogDir();
    }
    if (has("connectivity")) {
        const int index = ui.deviceDeviceConnectivity->findText(value("connectivity"), Qt::MatchFixedString);
        if (index >= 0)
            ui.deviceDeviceConnectivity->setCurrentIndex(index);
    }
    if (has("path")) {
        // setEditText changes only the text on show, not the current index or its data, so a
        // commit call follows it here, for the type below and in loadProfile.
        ui.deviceDevicePath->setEditText(value("path"));
        commitDevicePathData();
    }
    if (has("type")) {
        ui.deviceDeviceType->setEditText(value("type"));
        commitDeviceTypeData();
        // Not offered (yet): the next list of types decides.
        typedTypePending_ = !value("type").trimmed().isEmpty() &&
                            ui.deviceDeviceType->currentData().toString().isEmpty();
    }
    if (has("idlemessage"))
        ui.deviceIdleMessage->setText(value("idlemessage"));
    if (has("kvs"))
        for (const QString &piece : value("kvs").split(QLatin1Char(','))) {
            // Only pieces with exactly one '=' become rows: "a=1,b,c=2=3" adds a row for a alone,
            // since b splits into one part and c=2=3 into three. "a=" still adds a row, with an
            // empty value.
            const QStringList parts = piece.split(QLatin1Char('='));
            if (parts.size() == 2)
                addRequestRow(parts.at(0), parts.at(1));
        }
    if (has("kadmin-loglevel"))
        kadminLogLevels = value("kadmin-loglevel");
    // The login counts only when all three options are given. A location that does not parse drops
    // the credentials set just above, so that no login is left without a server.
    if (has("kadmin-username") && has("kadmin-password") && has("kadmin-location")) {
        kadminUsername = value("kadmin-username");
        kadminPassword = value("kadmin-password");
        if (!parseLocation(value("kadmin-location"), &kadminHost, &kadminPort))
            clearKadminCredentials();
    }
    if (has("testplan"))
        openTestPlan(value("testplan"));
}

// ----------------------------------------------------------------- profiles

void PravineTester::populateProfiles()
{
    // Rebuilds both menus from the profiles on disk. The three fixed entries are spared because
    // they are added again below; the profile entries and the separator go.
    for (QAction *a : ui.menuProfiles->actions())
        if (a != ui.actionSave_Profile && a != ui.actionRemember_Last && a != ui.menuDelete_Profile->menuAction())
            a->deleteLater();
    ui.menuProfiles->clear();
    for (QAction *a : ui.menuDelete_Profile->actions()) {
        // The mapper must forget an action before it is destroyed; the names are mapped afresh
        // below.
        deleteProfileMapper->removeMappings(a);
        a->deleteLater();
    }
    ui.menuDelete_Profile->clear();

    ui.menuProfiles->addAction(ui.actionSave_Profile);
    const QStringList names = Profile::list();
    // With no profiles the menu offers saving alone: there is nothing to remember or delete.
    if (names.isEmpty())
        return;
    ui.actionRemember_Last->setChecked(settings.rememberLast());
    ui.menuProfiles->addAction(ui.actionRemember_Last);
    ui.menuProfiles->addMenu(ui.menuDelete_Profile);
    ui.menuProfiles->addSeparator();
    for (const QString &name : names) {
        QAction *load = ui.menuProfiles->addAction(name);
        // map() carries no name itself: the mapper looks up the string set for the action that
        // sent the signal. One mapper thus serves all the load entries, and a second one the
        // delete entries.
        connect(load, &QAction::triggered, loadProfileMapper, qOverload<>(&QSignalMapper::map));
        loadProfileMapper->setMapping(load, name);
        QAction *remove = ui.menuDelete_Profile->addAction(name);
        connect(remove, &QAction::triggered, deleteProfileMapper, qOverload<>(&QSignalMapper::map));
        deleteProfileMapper->setMapping(remove, name);
    }
}

void PravineTester::saveProfile()
{
    QInputDialog dialog(this);
    dialog.setWindowTitle(QStringLiteral("Save Profile"));
    dialog.setLabelText(QStringLiteral("Profile Name:"));
    dialog.setTextValue(currentProfile);
    if (prompt_->exec(&dialog) != QDialog::Accepted || dialog.textValue().isEmpty())
        return;
    const QString name = dialog.textValue();
    // The name becomes a file name in the profiles directory: one that could
    // point elsewhere is refused.
    if (!Profile::isValidName(name)) {
        message(QMessageBox::Critical, QStringLiteral("Error"),
                QStringLiteral("Profile name cannot be \".\" or \"..\" nor hold '/', '\\' or control characters"));
        return;
    }
    currentProfile = name;
    settings.setLastProfile(name);

    Profile profile(name);
    profile.setUsername(ui.kalvexUsername->text());
    profile.setPassword(ui.kalvexPassword->text());
    profile.setLocation(ui.pravineLocation->text());
    profile.setSharedSecret(ui.pravineSharedSecret->text());
    profile.setFlags(ui.pravineFlags->text());
    profile.setCardclass(ui.pravineCardclass->text());
    profile.setLogDir(ui.logDir->text());
    profile.setConnectivity(ui.deviceDeviceConnectivity->currentText());
    profile.setDevicePath(ui.deviceDevicePath->currentText());
    profile.setDeviceType(ui.deviceDeviceType->currentText());
    profile.setIdleMessage(ui.deviceIdleMessage->text());
    // Of the log server's settings only location and levels are written. Without a host or port
    // the stored location is empty, which loadProfile does not try to parse.
    profile.setKadminLocation(location_text(kadminHost, kadminPort));
    profile.setKadminLogLevel(kadminLogLevels);
    profile.setTestPlanFilename(testPlanPath);
    if (!profile.save())
        message(QMessageBox::Critical, QStringLiteral("Error"),
                QStringLiteral("Could not save profile %1:\n%2").arg(name, profile.error()));
    populateProfiles();
}

// Both checks come before the first change, so a name that is not listed or a file that fails to
// read leaves form, settings and open test plan as they were.
void PravineTester::loadProfile(QString profileName)
{
    if (!Profile::list().contains(profileName)) {
        ui.statusbar->showMessage(QStringLiteral("Could not load profile: %1").arg(profileName), kProfileMessageMs);
        return;
    }
    Profile profile(profileName);
    if (!profile.error().isEmpty()) {
        // A file that does not read changes nothing: an empty form would
        // look like a profile that holds nothing.
        ui.statusbar->showMessage(QStringLiteral("Could not load profile: %1: %2").arg(profileName, profile.error()),
                                  kProfileMessageMs);
        return;
    }
    // Closed before the fields change, so that a profile that names no test plan does not keep the
    // previous one open.
    closeTestPlan();
    currentProfile = profileName;
    settings.setLastProfile(profileName);

    ui.kalvexUsername->setText(profile.username());
    ui.kalvexPassword->setText(profile.password());
    ui.pravineLocation->setText(profile.location());
    ui.pravineSharedSecret->setText(profile.sharedSecret());
    ui.pravineFlags->setText(profile.flags());
    ui.pravineCardclass->setText(profile.cardclass());
    ui.logDir->setText(profile.logDir());
    setLogDir();
    ui.deviceDeviceConnectivity->setCurrentIndex(
        ui.deviceDeviceConnectivity->findText(profile.connectivity(), Qt::MatchExactly | Qt::MatchCaseSensitive));
    ui.deviceDevicePath->setEditText(profile.devicePath());
    commitDevicePathData();
    ui.deviceDeviceType->setEditText(profile.deviceType());
    commitDeviceTypeData();
    // Read after commitDeviceTypeData, as in applyOptions: a type that is not blank but has no
    // item data stays pending.
    typedTypePending_ = !profile.deviceType().trimmed().isEmpty() &&
                        ui.deviceDeviceType->currentData().toString().isEmpty();
    ui.deviceIdleMessage->setText(profile.idleMessage());

    // A failed parse resets both parts, and the empty host then keeps the log dialog below from
    // opening.
    if (!profile.kadminLocation().isEmpty() && !parseLocation(profile.kadminLocation(), &kadminHost, &kadminPort)) {
        kadminHost.clear();
        kadminPort = 0;
    }
    kadminLogLevels = profile.kadminLogLevel();
    // Profiles never hold the kadmin login: the tester gives it now.
    if (!kadminHost.isEmpty())
        setKalvexLogging();
    if (!profile.testPlanFilename().isEmpty())
        openTestPlan(profile.testPlanFilename());
    ui.statusbar->showMessage(QStringLiteral("loaded profile: %1").arg(profileName), kProfileMessageMs);
}

void PravineTester::deleteProfile(QString name)
{
    if (name == settings.lastProfile())
        settings.setLastProfile(QString());
    const QString path = Profile::pathFor(name);
    QFile file(path);
    // A file that is already gone counts as deleted; an error is shown only for a name without a
    // path or a removal that fails. The menus are rebuilt in either case, so they show what is
    // really on disk.
    if (path.isEmpty() || (file.exists() && !file.remove()))
        message(QMessageBox::Critical, QStringLiteral("Error"),
                QStringLiteral("Could not delete profile %1: %2")
                    .arg(name, path.isEmpty() ? QStringLiteral("not a profile name") : file.errorString()));
    // The menus change after the menu action that called this has finished.
    QMetaObject::invokeMethod(this, &PravineTester::populateProfiles, Qt::QueuedConnection);
}

void PravineTester::rememberProfile(bool checked)
{
    settings.setRememberLast(checked);
}

// ------------------------------------------------------ log capture settings

void PravineTester::setKalvexLogging()
{
    // The dialog receives user name, location and levels but not the password. Cancelling it
    // leaves all settings unchanged.
    KalvexLogDialog dialog(kadminUsername, location_text(kadminHost, kadminPort), kadminLogLevels, this);
    if (prompt_->exec(&dialog) != QDialog::Accepted)
        return;
    kadminUsername = dialog.username();
    kadminLogLevels = dialog.logLevels();
    // An empty password field means "keep the one in memory", as the dialog could not show it.
    // With none in memory either, the check below rejects the input.
    if (!dialog.password().isEmpty())
        kadminPassword = dialog.password();
    // The location is parsed only once the other three values are present, so the tester sees one
    // message at a time. Either failure clears the credentials.
    if (kadminUsername.isEmpty() || kadminPassword.isEmpty() || kadminLogLevels.isEmpty()) {
        badKadmin(QStringLiteral("Some logging parameters invalid"));
        clearKadminCredentials();
    } else if (!parseLocation(dialog.location(), &kadminHost, &kadminPort)) {
        badKadmin(QStringLiteral("Location invalid"));
        clearKadminCredentials();
    }
}
