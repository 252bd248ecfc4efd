/* The test client's own files under the user's configuration directory:
 * named profiles (snapshots of the request form's connection, request,
 * device, logging and test-plan settings) and the one settings file (last
 * directories used, last profile). Both are JSON objects of objects whose
 * values are texts (the settings file's "remember" is a boolean).
 *
 * Reading is strict about what it reads and lenient about what it does not:
 * a missing member reads as empty, a member this program does not know is
 * kept when the file is written again, but a file that does not parse, is
 * not an object, or holds one of the known members with another type is
 * refused with an error naming the place, and its values stay empty. A
 * settings file that could not be read is never overwritten, so that a
 * hand edit gone wrong loses nothing. Files are written whole through a
 * temporary file renamed over the old one (a reader sees the old file or
 * the new one), new files readable by their owner only: a profile holds the
 * payment server's password in clear. */
#ifndef PRAVINETESTER_PROFILES_H
#define PRAVINETESTER_PROFILES_H

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

/* Largest profile or settings file read. */
inline constexpr qint64 kTesterFileMax = 1024 * 1024;

/* One profile file, "<profiles dir>/<name>.json". */
class Profile : public QObject {
    Q_OBJECT
public:
    /* Sets the path from the profiles directory and name, then load(). A
     * name that cannot name a file in the directory (see isValidName), or
     * no profiles directory, leaves the path empty: nothing is read or
     * written, and error() says why. */
    explicit Profile(const QString &name, QObject *parent = nullptr);

    /* The user's configuration directory followed by
     * "/Dunmoor/PravineTester/profiles", normalised; empty when the
     * configuration directory cannot be worked out. */
    static QString profilesDir();
    /* The names of the readable regular files "*.json" of the profiles
     * directory (the extension matched with case), sorted, each without its
     * trailing ".json" alone; names that isValidName refuses are left out. */
    static QStringList list();
    /* Whether name can name a profile file: not empty, not "." or "..",
     * without '/', '\\' or control characters. */
    static bool isValidName(const QString &name);
    /* "%1/%2.json" of the profiles directory and name; empty when either
     * is unusable. */
    static QString pathFor(const QString &name);

    /* Reads the file at path(). A missing file reads as all empty and is
     * no error. False (every field empty, error() set) when it cannot be
     * read, is larger than kTesterFileMax or is refused by parse(). */
    bool load();
    /* Fills the fields from JSON text; false with *error (and every field
     * empty) when the text is refused. The text is kept, so that save()
     * keeps the members it does not know. */
    bool parse(const QByteArray &json, QString *error);
    /* The profile as JSON text: every field present, empty ones included,
     * over the members of the text last parsed. */
    QByteArray toJson() const;
    /* Creates the profiles directory when needed and writes the file. False
     * with error() set on any failure. */
    bool save();

    QString path() const { return path_; }
    QString error() const { return error_; }

    QString username() const { return username_; }
    QString password() const { return password_; }
    QString location() const { return location_; }
    QString sharedSecret() const { return sharedSecret_; }
    QString flags() const { return flags_; }
    QString cardclass() const { return cardclass_; }
    QString logDir() const { return logDir_; }
    QString connectivity() const { return connectivity_; }
    QString devicePath() const { return devicePath_; }
    QString deviceType() const { return deviceType_; }
    QString idleMessage() const { return idleMessage_; }
    QString kadminLocation() const { return kadminLocation_; }
    QString kadminLogLevel() const { return kadminLogLevel_; }
    QString testPlanFilename() const { return testPlanFilename_; }

    void setUsername(const QString &v) { username_ = v; }
    void setPassword(const QString &v) { password_ = v; }
    void setLocation(const QString &v) { location_ = v; }
    void setSharedSecret(const QString &v) { sharedSecret_ = v; }
    void setFlags(const QString &v) { flags_ = v; }
    void setCardclass(const QString &v) { cardclass_ = v; }
    void setLogDir(const QString &v) { logDir_ = v; }
    void setConnectivity(const QString &v) { connectivity_ = v; }
    void setDevicePath(const QString &v) { devicePath_ = v; }
    void setDeviceType(const QString &v) { deviceType_ = v; }
    void setIdleMessage(const QString &v) { idleMessage_ = v; }
    void setKadminLocation(const QString &v) { kadminLocation_ = v; }
    void setKadminLogLevel(const QString &v) { kadminLogLevel_ = v; }
    void setTestPlanFilename(const QString &v) { testPlanFilename_ = v; }

private:
    // The file's text members: object, key, field.
    struct Field {
        const char *object;
        const char *key;
        QString Profile::*value;
    };
    static const Field kFields[14];

    void clearFields();

    QString path_, error_;
    QByteArray original_;
    QString username_, password_, location_, sharedSecret_, flags_, cardclass_, logDir_, connectivity_,
        devicePath_, deviceType_, idleMessage_, kadminLocation_, kadminLogLevel_, testPlanFilename_;
};

/* The settings file, "<configuration dir>/settings.json". */
class Settings : public QObject {
    Q_OBJECT
public:
    /* Sets the path from the configuration directory, then load(). */
    explicit Settings(QObject *parent = nullptr);

    /* The user's configuration directory followed by
     * "/Dunmoor/PravineTester", normalised; empty when it cannot be worked
     * out. */
    static QString configDir();

    /* Reads the file. A missing file reads as defaults and is no error.
     * False (defaults, loadError() set) when it cannot be read or is refused
     * by parse(); save() then leaves the file alone. */
    bool load();
    bool parse(const QByteArray &json, QString *error);
    QByteArray toJson() const;
    /* Writes the file (creating the directory). False with *error when the
     * file could not be read at load() (it is not overwritten), there is no
     * configuration directory, or the write failed. */
    bool save(QString *error);

    QString path() const { return path_; }
    /* Why the file was not read; empty when it was read or did not exist. */
    QString loadError() const { return loadError_; }
    /* Counts the changes made through the setters. */
    quint64 revision() const { return revision_; }

    /* The stored directory, or the home directory when none is stored. */
    QString lastLogDir() const;
    QString lastTestPlanDir() const;
    /* Store a directory; an empty one is ignored. */
    void setLastLogDir(const QString &dir);
    void setLastTestPlanDir(const QString &dir);
    bool rememberLast() const { return remember_; }
    void setRememberLast(bool remember);
    QString lastProfile() const { return lastProfile_; }
    void setLastProfile(const QString &name);

private:
    struct Field {
        const char *object;
        const char *key;
        QString Settings::*value;
    };
    static const Field kFields[3];

    void clearValues();

    QString path_, loadError_;
    QByteArray original_;
    QString lastLogDir_, lastTestPlanDir_, lastProfile_;
    bool remember_ = false;
    quint64 revision_ = 0;
};

#endif
