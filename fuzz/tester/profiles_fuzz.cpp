// Profile and settings files as a user's hand may leave them: any bytes.
// Each reader takes the text or refuses it with a reason; a refused text
// leaves every value empty; a text taken is written back (with what this
// program does not know) as JSON that reads again to the same values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QByteArray>
#include <QString>

#include "pravinetester/profiles.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The settings object reads its file when made: none here.
    setenv("XDG_CONFIG_HOME", "/nonexistent/pravinetester-fuzz", 1);
    return 0;
}

namespace {

QStringList values(const Profile &p)
{
    return {p.username(),    p.password(),     p.location(),       p.sharedSecret(),  p.flags(),
            p.cardclass(),   p.logDir(),       p.connectivity(),   p.devicePath(),    p.deviceType(),
            p.idleMessage(), p.kadminLocation(), p.kadminLogLevel(), p.testPlanFilename()};
}

void profile(const QByteArray &text)
{
    Profile p{QString()};
    QString error;
    if (!p.parse(text, &error)) {
        if (error.isEmpty() || values(p) != QStringList(14, QString()))
            abort();
        return;
    }
    const QByteArray written = p.toJson();
    Profile again{QString()};
    if (written.isEmpty() || !again.parse(written, &error) || values(again) != values(p) ||
        again.toJson() != written)
        abort();
}

void settings(const QByteArray &text)
{
    static Settings *s = new Settings;
    QString error;
    if (!s->parse(text, &error)) {
        if (error.isEmpty() || s->rememberLast() || !s->lastProfile().isEmpty())
            abort();
        return;
    }
    const QByteArray written = s->toJson();
    const bool remember = s->rememberLast();
    const QString last = s->lastProfile(), log = s->lastLogDir(), plan = s->lastTestPlanDir();
    if (written.isEmpty() || !s->parse(written, &error) || s->rememberLast() != remember ||
        s->lastProfile() != last || s->lastLogDir() != log || s->lastTestPlanDir() != plan ||
        s->toJson() != written)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray text(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    profile(text);
    settings(text);
    return 0;
}
