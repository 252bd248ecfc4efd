// Profiles and the settings file; see profiles.h.
#include "pravinetester/profiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <functional>
#include <memory>

#include "kstd/fs.h"
#include "kstd/json.h"
#include "pravinetester/log_files.h"

namespace {

// Frees a whole tree through its root. Members found with K_json_get are never freed on their own.
struct JsonDeleter {
    void operator()(K_json_t *j) const { K_json_destroy(j); }
};
using Json = std::unique_ptr<K_json_t, JsonDeleter>;

// Strings handed out by kstd go back through K_free, not delete.
struct FreeDeleter {
    void operator()(char *p) const { K_free(p); }
};
using KString = std::unique_ptr<char, FreeDeleter>;

// The configuration directory with sub appended, normalised; "" when the
// user's configuration directory cannot be worked out.
QString config_path(const char *sub)
{
    KString base(K_fs_path_user_confdir());
    if (!base)
        return QString();
    // sub is joined on before the path is normalised, so it has to bring its own leading slash.
    const QByteArray joined = QByteArray(base.get()) + sub;
    KString norm(K_fs_path_norm(joined.constData(), K_FS_NORM_EXPAND_ENV));
    return norm ? QFile::decodeName(norm.get()) : QString();
}

// One text member of a known object: absent reads as empty; any other type
// is refused.
struct TextField {
    // The section of the root object that holds the key; also named in the error text.
    const char *object;
    const char *key;
    // Points into the Profile or Settings being filled, so it is valid only as long as that object
    // is.
    QString *value;
};

// A missing section is no error: the result is true with *out null, and only a member of another
// type is refused.
bool read_object(const K_json_t *root, const char *name, const K_json_t **out, QString *error)
{
    *out = K_json_get(root, name);
    if (*out && K_json_type(*out) != K_JSON_OBJECT) {
        *error = QStringLiteral("\"%1\" is not an object").arg(QLatin1String(name));
        return false;
    }
    return true;
}

bool read_text(const K_json_t *obj, const TextField &f, QString *error)
{
    // Cleared before the lookup, so an absent key leaves an empty text and not the value of an
    // earlier load.
    f.value->clear();
    const K_json_t *v = K_json_get(obj, f.key);
    if (!v)
        return true;
    // A number is not converted: a "location" of 5 without quotes makes the whole read fail.
    if (K_json_type(v) != K_JSON_STRING) {
        *error = QStringLiteral("\"%1\".\"%2\" is not a text").arg(QLatin1String(f.object), QLatin1String(f.key));
        return false;
    }
    *f.value = QString::fromUtf8(K_json_str(v));
    return true;
}

// Parses text that must hold a JSON object; the root, or null with *error.
Json parse_object(const QByteArray &text, QString *error)
{
    K_json_t *root = nullptr;
    char err[256] = {0};
    if (K_json_parse(text.constData(), static_cast<size_t>(text.size()), &root, err, sizeof err) != K_OK) {
        *error = QStringLiteral("not JSON: %1").arg(QString::fromUtf8(err));
        return nullptr;
    }
    // Taken over before the type check, so that a root which is an array or a number is freed on
    // the way out.
    Json owned(root);
    if (K_json_type(root) != K_JSON_OBJECT) {
        *error = QStringLiteral("not a JSON object");
        return nullptr;
    }
    return owned;
}

// Reads the fields of table (object, key, member of self).
template <class T, class F, size_t N>
bool read_fields(const K_json_t *root, T *self, const F (&table)[N], QString *error)
{
    // Stops at the first bad entry. The fields before it are already filled by then, so the
    // callers clear everything when this returns false.
    for (const F &entry : table) {
        const TextField f{entry.object, entry.key, &(self->*entry.value)};
        const K_json_t *obj = nullptr;
        if (!read_object(root, f.object, &obj, error) || !read_text(obj, f, error))
            return false;
    }
    return true;
}

// The root to write: the text last read (its unknown members kept), or a
// new object.
Json base_object(const QByteArray &original)
{
    // The error can be dropped because original_ is only ever set to text that has already been
    // parsed as an object.
    QString ignored;
    Json root = original.isEmpty() ? nullptr : parse_object(original, &ignored);
    return root ? std::move(root) : Json(K_json_object_create());
}

// The object member name of root, made an object when it is something else.
K_json_t *object_member(K_json_t *root, const char *name)
{
    // A member of the wrong type is replaced by a new object, since the fields could not be
    // written into it otherwise.
    K_json_t *obj = K_json_get(root, name);
    return obj && K_json_type(obj) == K_JSON_OBJECT ? obj : K_json_set_object(root, name);
}

void write_text(K_json_t *root, const char *object, const char *key, const QString &value)
{
    K_json_set_str(object_member(root, object), key, value.toUtf8().constData());
}

// The counterpart of read_fields over the same table. Every entry is written, empty ones too, so a
// key absent from the file appears as "" after a save and reads back the same.
template <class T, class F, size_t N>
void write_fields(K_json_t *root, const T *self, const F (&table)[N])
{
    for (const F &entry : table)
        write_text(root, entry.object, entry.key, self->*entry.value);
}

// An empty result means the text could not be made; save() then hands it to parse_object before it
// touches the file.
QByteArray to_text(const K_json_t *root)
{
    size_t len = 0;
    KString text(K_json_to_string(root, K_JSON_PRETTY, &len));
    return text ? QByteArray(text.get(), static_cast<qsizetype>(len)) : QByteArray();
}

// Reads a file of at most kTesterFileMax bytes. 1 read, 0 missing, -1 error.
int read_file(const QString &path, QByteArray *out, QString *error)
{
    char *data = nullptr;
    size_t len = 0;
    // The size limit is given to the read itself, so a huge file is refused with K_ETOOBIG instead
    // of being taken in.
    const int rc = K_fs_file_read_bytes(QFile::encodeName(path).constData(), kTesterFileMax, &data, &len);
    // Owns the buffer from here on, whichever case returns. The QByteArray below makes its own
    // copy of the bytes.
    KString owned(data);
    switch (rc) {
    case K_OK:
        *out = QByteArray(data, static_cast<qsizetype>(len));
        return 1;
    // A missing file is kept apart from an error: read_and_parse treats it as a first start with
    // nothing stored.
    case K_ENOENT:
        return 0;
    case K_ETOOBIG:
        *error = QStringLiteral("larger than %1 KiB").arg(kTesterFileMax / 1024);
        return -1;
    case K_EPERM:
        *error = QStringLiteral("permission denied");
        return -1;
    default:
        *error = QStringLiteral("could not be read");
        return -1;
    }
}

// Reads the file at path and hands its text to parse. "" when it was read
// and parsed, or does not exist; otherwise "<path>: <why>".
QString read_and_parse(const QString &path, const std::function<bool(const QByteArray &, QString *)> &parse)
{
    QByteArray text;
    QString why;
    const int rc = read_file(path, &text, &why);
    // parse runs only when there is text. On a missing file it is not called, so the caller must
    // have cleared its values beforehand, as both load() methods do.
    if (rc == 0 || (rc > 0 && parse(text, &why)))
        return QString();
    return QStringLiteral("%1: %2").arg(path, why);
}

// Creates the file's directory and writes root over the file.
bool write_file(const QString &path, const K_json_t *root, QString *error)
{
    const QByteArray dir = QFile::encodeName(QFileInfo(path).path());
    // Mode 0700 keeps the directory to the user alone, unlike the log folder, which is asked for
    // with 0777.
    if (K_fs_mkdir_p(dir.constData(), 0700) != K_OK) {
        *error = QStringLiteral("the directory %1 could not be created").arg(QFileInfo(path).path());
        return false;
    }
    char err[256] = {0};
    // err may stay empty on failure, hence the general text below.
    if (K_json_write_file(QFile::encodeName(path).constData(), root, K_JSON_PRETTY, err, sizeof err) != K_OK) {
        *error = err[0] ? QString::fromUtf8(err) : QStringLiteral("the file could not be written");
        return false;
    }
    return true;
}

} // namespace

// ------------------------------------------------------------------ Profile

const Profile::Field Profile::kFields[14] = {
    {"kalvex", "username", &Profile::username_},       {"kalvex", "password", &Profile::password_},
    {"pravine", "location", &Profile::location_},      {"pravine", "sharedsecret", &Profile::sharedSecret_},
    {"pravine", "flags", &Profile::flags_},            {"pravine", "cardclass", &Profile::cardclass_},
    {"logging", "logdir", &Profile::logDir_},          {"device", "connectivity", &Profile::connectivity_},
    {"device", "path", &Profile::devicePath_},         {"device", "type", &Profile::deviceType_},
    {"device", "idlemessage", &Profile::idleMessage_}, {"kadmin", "location", &Profile::kadminLocation_},
    {"kadmin", "loglevel", &Profile::kadminLogLevel_}, {"testplan", "filename", &Profile::testPlanFilename_},
};

// Loads at once. A bad name or a missing configuration directory leaves path_ empty and the reason
// in error_, and save() then refuses to write.
Profile::Profile(const QString &name, QObject *parent) : QObject(parent)
{
    path_ = pathFor(name);
    if (path_.isEmpty()) {
        // pathFor returns "" for two causes, so the name is checked again to tell which one
        // applies.
        error_ = isValidName(name) ? QStringLiteral("no configuration directory")
                                   : QStringLiteral("a profile name cannot be empty, \".\" or \"..\", nor hold '/', "
                                                    "'\\' or control characters");
        return;
    }
    load();
}

QString Profile::profilesDir()
{
    return config_path("/Dunmoor/PravineTester/profiles/");
}

// A profile's name becomes its file name, so the rule is the one used for log files and test
// names.
bool Profile::isValidName(const QString &name)
{
    return isSafeFileName(name);
}

QString Profile::pathFor(const QString &name)
{
    const QString dir = profilesDir();
    if (dir.isEmpty() || !isValidName(name))
        return QString();
    return QStringLiteral("%1/%2.json").arg(dir, name);
}

// Gives the names without their suffix, in name order. A file that cannot be read by the user is
// left out, and no file is opened to see whether its content parses.
QStringList Profile::list()
{
    const QString dir = profilesDir();
    if (dir.isEmpty())
        return {};
    QStringList names;
    const QDir d(dir, QStringLiteral("*.json"), QDir::Name,
                 QDir::Files | QDir::Readable | QDir::NoDotAndDotDot | QDir::CaseSensitive);
    for (const QString &file : d.entryList()) {
        if (!file.endsWith(QLatin1String(".json")))
            continue;
        // Cuts the five characters of ".json": "till.json" becomes "till", which pathFor turns
        // back into the same file.
        const QString name = file.chopped(5);
        if (isValidName(name))
            names << name;
    }
    return names;
}

// Empties the fields of the table only; path_, error_ and original_ are left to the caller.
void Profile::clearFields()
{
    for (const Field &f : kFields)
        (this->*f.value).clear();
}

// True also when the file does not exist, which gives a profile with empty fields that save() can
// create.
bool Profile::load()
{
    clearFields();
    original_.clear();
    error_.clear();
    if (path_.isEmpty())
        return false;
    error_ = read_and_parse(path_, [this](const QByteArray &text, QString *why) { return parse(text, why); });
    return error_.isEmpty();
}

// All or nothing: after a failure every field is empty and original_ too, so no half-read profile
// is left behind.
bool Profile::parse(const QByteArray &json, QString *error)
{
    clearFields();
    original_.clear();
    Json root = parse_object(json, error);
    const bool ok = root && read_fields(root.get(), this, kFields, error);
    if (!ok) {
        clearFields();
        return false;
    }
    // Kept only once every field was read. toJson() starts from this text, which is how members
    // unknown to this program survive a save.
    original_ = json;
    return true;
}

// Lays the current fields over the last text read or saved. The object itself is not changed, so
// unsaved edits do not alter original_.
QByteArray Profile::toJson() const
{
    Json root = base_object(original_);
    if (!root)
        return QByteArray();
    write_fields(root.get(), this, kFields);
    return to_text(root.get());
}

bool Profile::save()
{
    if (path_.isEmpty())
        return false;
    const QByteArray text = toJson();
    QString why;
    // The text is parsed again and that tree is written, so text that is not a JSON object never
    // reaches the file, and original_ is known to parse.
    Json root = parse_object(text, &why);
    if (!root || !write_file(path_, root.get(), &why)) {
        error_ = QStringLiteral("%1: %2").arg(path_, why);
        return false;
    }
    error_.clear();
    // Updated only after the write succeeded, so the next save builds on what the file now holds.
    original_ = text;
    return true;
}

// ----------------------------------------------------------------- Settings

const Settings::Field Settings::kFields[3] = {
    {"lastdirs", "log", &Settings::lastLogDir_},
    {"lastdirs", "testplan", &Settings::lastTestPlanDir_},
    {"profile", "last", &Settings::lastProfile_},
};

// With no configuration directory path_ stays empty, and load() records that in loadError_.
Settings::Settings(QObject *parent) : QObject(parent)
{
    const QString dir = configDir();
    if (!dir.isEmpty())
        path_ = QStringLiteral("%1/settings.json").arg(dir);
    load();
}

QString Settings::configDir()
{
    return config_path("/Dunmoor/PravineTester/");
}

// Besides the texts of kFields this resets remember_, which is a boolean and so is handled outside
// the table in parse() and toJson() as well.
void Settings::clearValues()
{
    lastLogDir_.clear();
    lastTestPlanDir_.clear();
    lastProfile_.clear();
    remember_ = false;
}

// loadError_ outlives this call: as long as it is set, save() refuses to write. A missing file
// sets no error, so the first save can create it.
bool Settings::load()
{
    clearValues();
    original_.clear();
    loadError_.clear();
    if (path_.isEmpty()) {
        loadError_ = QStringLiteral("the user's configuration directory cannot be worked out");
        return false;
    }
    loadError_ = read_and_parse(path_, [this](const QByteArray &text, QString *why) { return parse(text, why); });
    return loadError_.isEmpty();
}

bool Settings::parse(const QByteArray &json, QString *error)
{
    clearValues();
    original_.clear();
    Json root = parse_object(json, error);
    bool ok = root && read_fields(root.get(), this, kFields, error);
    if (ok) {
        // Read after the table, which has already refused a "profile" that is not an object.
        const K_json_t *profile = K_json_get(root.get(), "profile");
        const K_json_t *remember = K_json_get(profile, "remember");
        if (remember && K_json_type(remember) != K_JSON_BOOL) {
            *error = QStringLiteral("\"profile\".\"remember\" is not true or false");
            ok = false;
        } else {
            // An absent member reads as false; only a true in the file turns it on.
            remember_ = remember && K_json_bool(remember);
        }
    }
    if (!ok) {
        clearValues();
        return false;
    }
    original_ = json;
    return true;
}

// Works as the profile's does, from the last good text, and adds "remember" to the "profile"
// object that write_fields has just filled.
QByteArray Settings::toJson() const
{
    Json root = base_object(original_);
    if (!root)
        return QByteArray();
    write_fields(root.get(), this, kFields);
    K_json_set_bool(object_member(root.get(), "profile"), "remember", remember_);
    return to_text(root.get());
}

bool Settings::save(QString *error)
{
    // A file that could not be read or parsed would otherwise be replaced by one built from the
    // cleared values, losing what the user had in it.
    if (!loadError_.isEmpty()) {
        *error = QStringLiteral("The settings were not saved: %1. The file is left as it is.").arg(loadError_);
        return false;
    }
    const QByteArray text = toJson();
    QString why;
    Json root = parse_object(text, &why);
    if (!root || !write_file(path_, root.get(), &why)) {
        *error = QStringLiteral("The settings were not saved: %1: %2").arg(path_, why);
        return false;
    }
    original_ = text;
    return true;
}

// Falls back to the home directory for the caller only; the stored value stays empty and is saved
// as such.
QString Settings::lastLogDir() const
{
    return lastLogDir_.isEmpty() ? QDir::homePath() : lastLogDir_;
}

QString Settings::lastTestPlanDir() const
{
    return lastTestPlanDir_.isEmpty() ? QDir::homePath() : lastTestPlanDir_;
}

// An empty dir is ignored, so a cancelled choice does not wipe the last one or count as a change.
void Settings::setLastLogDir(const QString &dir)
{
    if (dir.isEmpty())
        return;
    lastLogDir_ = dir;
    revision_++;
}

void Settings::setLastTestPlanDir(const QString &dir)
{
    if (dir.isEmpty())
        return;
    lastTestPlanDir_ = dir;
    revision_++;
}

// revision_ goes up on each call, even when the value is the same; load() and save() leave it
// alone.
void Settings::setRememberLast(bool remember)
{
    remember_ = remember;
    revision_++;
}

// Unlike the directories, an empty name is taken and clears the last profile.
void Settings::setLastProfile(const QString &name)
{
    lastProfile_ = name;
    revision_++;
}
