// The command line of pravinetester; see options.h.
#include "options.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "kstd/common.h"
#include "kstd/getopt.h"
#include "pravinetester/profiles.h"

namespace {

// Turns argv into a CommandLine through K_getopt callbacks. String options go into the hash passed
// as the callback argument, while the two informational switches only set these file-level flags,
// which parseCommandLine reads once parsing has succeeded. A result with done set tells main to
// exit with exitCode before any window is made.
bool listProfiles = false;
bool help = false;

// Refuses bare words, since each setting has to come as a named option.
bool onNonOption(char, const char *, const char *, void *)
{
    return false;
}

// The long name is the key even when the short letter was typed, so -l and --location fill the
// same entry. Insert replaces, so the last of repeated options wins.
bool onStringOption(char, const char *longOpt, const char *value, void *arg)
{
    static_cast<QHash<QString, QString> *>(arg)->insert(QString::fromUtf8(longOpt), QString::fromLocal8Bit(value));
    return true;
}

// The user name names a sub-user after a colon.
bool onUsernameOption(char s, const char *longOpt, const char *value, void *arg)
{
    // Only the presence of a colon is checked: "shop:bob" is stored whole, "shop" is refused.
    if (!value || !strchr(value, ':'))
        return false;
    return onStringOption(s, longOpt, value, arg);
}

bool onListProfiles(char, const char *, const char *, void *)
{
    listProfiles = true;
    return true;
}

bool onHelp(char, const char *, const char *, void *)
{
    help = true;
    return true;
}

// Lets unique_ptr destroy the parser on the early returns too.
struct ParserDeleter {
    void operator()(K_getopt_t *p) const { K_getopt_destroy(p); }
};

} // namespace

CommandLine parseCommandLine(int argc, char **argv)
{
    CommandLine out;
    // The flags outlive a call, so without this reset a second parse in the same process would
    // still see an earlier --help.
    listProfiles = help = false;
    std::unique_ptr<K_getopt_t, ParserDeleter> parser(K_getopt_create(onNonOption, &out.options));
    const struct {
        char s;
        const char *name;
        const char *help;
    } strings[] = {
        {'u', "username", "Kalvex username including sub user"},
        {'p', "password", "Kalvex user's password"},
        {'l', "location", "Pravine location (host:port)"},
        {'s', "sharedsecret", "Pravine shared secret"},
        {'f', "flags", "Pipe separated list of device flags"},
        {'r', "cardclass", "Type of card that is expected to be used"},
        {'o', "action", "Pravine action that should be preformed"},
        {'c', "connectivity", "Device connectivity method"},
        {'a', "path", "Device path"},
        {'t', "type", "Device type"},
        {0, "idlemessage", "Default device idle message"},
        {'k', "kvs", "Key value pair parameters. Format is key=val,key=val..."},
        {'d', "logdir", "Directory where logs should be stored"},
        {'n', "testplan", "Test plan file to load"},
        {'i', "profile", "Profile that should be loaded"},
        {0, "kadmin-username", "Kadmin username for pulling log data from Kalvex"},
        {0, "kadmin-password", "Kadmin password for pulling log data from Kalvex"},
        {0, "kadmin-location", "Kalvex location (host:port) for pulling log data from Kalvex"},
        {0, "kadmin-loglevel", "Kalvex log level"},
    };
    // A zero letter marks an option with a long name only. The colon check hangs on the letter
    // 'u', so kadmin-username is stored unchecked.
    for (const auto &o : strings)
        K_getopt_addstring(parser.get(), o.s, o.name, o.help,
                           o.s == 'u' ? onUsernameOption : onStringOption);
    K_getopt_addboolean(parser.get(), 0, "list-profiles", "List saved profiles and exit", onListProfiles);
    K_getopt_addboolean(parser.get(), 'h', "help", "Display this help and exit", onHelp);

    const char *failed = nullptr;
    if (!K_getopt_parse(parser.get(), argc, argv, &out.options, &failed)) {
        K_printf("Unknown option or invalid option argument: %s\n", failed ? failed : "");
        K_printf("Use --help to get a list of valid options\n");
        out.done = true;
        out.exitCode = 2;
        return out;
    }
    // Tested after the parse and before the profile list: a bad option beside --help still ends
    // with 2, and --help with --list-profiles prints only the help.
    if (help) {
        char *text = K_getopt_help(parser.get());
        K_printf("Usage: %s [OPTIONS]\n%s\n", argv[0], text ? text : "");
        K_free(text);
        out.done = true;
        out.exitCode = 1;
        return out;
    }
    if (listProfiles) {
        std::fputs("Profiles:\n", stdout);
        for (const QString &name : Profile::list())
            std::printf("\t'%s'\n", name.toUtf8().constData());
        std::fflush(stdout);
        out.done = true;
        out.exitCode = 0;
        return out;
    }
    parser.reset();
    // Presence alone counts, so an empty logdir value passes. Without a logdir, a testplan ends
    // with 3; otherwise done stays false and main opens the window.
    if (out.options.contains(QStringLiteral("testplan")) && !out.options.contains(QStringLiteral("logdir"))) {
        K_printf("Error: Test plan requires a log directory\n");
        std::fflush(stdout);
        out.done = true;
        out.exitCode = 3;
    }
    return out;
}
