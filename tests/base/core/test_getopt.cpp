// Command-line parsing: forms, failures and the help text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kstd/getopt.h"

namespace {

using Calls = std::vector<std::string>;

// Records "letter|long|value"; refuses the value "bad".
bool record(char s, const char *l, const char *value, void *arg)
{
    auto *calls = static_cast<Calls *>(arg);
    // A dash stands for a missing letter or name and "(null)" for a missing value. An empty value
    // therefore stays distinct: "--port=" gives "p|port|", a flag gives "s|silent-startup|(null)".
    calls->push_back(std::string(s ? std::string(1, s) : "-") + "|" + (l ? l : "-") + "|" + (value ? value : "(null)"));
    // The call is recorded before it is refused, so "bad" appears in the list although the parse
    // fails.
    return !value || std::string(value) != "bad";
}

// Refuses before recording, unlike record(): "-u test" fails and leaves the list empty, while "-u
// user:sub" is passed on and recorded.
bool username_needs_colon(char s, const char *l, const char *value, void *arg)
{
    if (!value || !std::strchr(value, ':'))
        return false;
    return record(s, l, value, arg);
}

bool refuse_nonopt(char, const char *, const char *, void *) { return false; }

// Registers the options shared by the tests; the caller destroys the parser. The order matters,
// because the help text lists options as they were added. EXPECT is used since ASSERT cannot
// appear in a function that returns a value.
K_getopt_t *make_parser(K_getopt_cb nonopt)
{
    K_getopt_t *o = K_getopt_create(nonopt, nullptr);
    EXPECT_EQ(K_getopt_addstring(o, 'p', "port", "Port override", record), K_OK);
    EXPECT_EQ(K_getopt_addstring(o, 'c', "config", "Configuration file", record), K_OK);
    EXPECT_EQ(K_getopt_addboolean(o, 's', "silent-startup", "Don't show gui message", record), K_OK);
    EXPECT_EQ(K_getopt_addstring(o, 'u', "username", "Kalvex username including sub user", username_needs_colon), K_OK);
    EXPECT_EQ(K_getopt_addstring(o, 0, "idlemessage", "Default device idle message", record), K_OK);
    EXPECT_EQ(K_getopt_addboolean(o, 'h', "help", "Display this help and exit", record), K_OK);
    return o;
}

TEST(kstd_core_getopt, parse_table)
{
    // A failed row can still list calls: options are handled as they are met and earlier ones are
    // not undone. "-sx" reports s and then fails on x.
    struct Case {
        std::vector<const char *> args;
        int ok;
        Calls calls;
        // The text the parser blames, or null on success. In a cluster it is the single letter, so
        // "-sx" gives "-x". An unknown long name loses its value, so "--bogus=1" gives "--bogus",
        // but a value refused by a callback is shown as typed: "-p bad", "-pbad" or "--port=bad".
        const char *failed;
    } cases[] = {
        {{"-p", "8123"}, 1, {"p|port|8123"}, nullptr},
        {{"-p8123"}, 1, {"p|port|8123"}, nullptr},
        {{"--port", "8123"}, 1, {"p|port|8123"}, nullptr},
        {{"--port=8123"}, 1, {"p|port|8123"}, nullptr},
        {{"--port="}, 1, {"p|port|"}, nullptr},
        {{"-p", "-s"}, 1, {"p|port|-s"}, nullptr}, // a value may begin with '-'
        {{"-s", "--config", "a.ini", "-p", "1", "-p", "2"}, 1,
         {"s|silent-startup|(null)", "c|config|a.ini", "p|port|1", "p|port|2"}, nullptr},
        {{"-hs"}, 1, {"h|help|(null)", "s|silent-startup|(null)"}, nullptr},
        {{"-sp", "9"}, 1, {"s|silent-startup|(null)", "p|port|9"}, nullptr},
        {{"-sp9"}, 1, {"s|silent-startup|(null)", "p|port|9"}, nullptr},
        {{"--idlemessage", "WELCOME"}, 1, {"-|idlemessage|WELCOME"}, nullptr},
        {{"-u", "user:sub"}, 1, {"u|username|user:sub"}, nullptr},
        {{}, 1, {}, nullptr},
        {{"-x"}, 0, {}, "-x"},
        {{"-sx"}, 0, {"s|silent-startup|(null)"}, "-x"},
        {{"--bogus"}, 0, {}, "--bogus"},
        {{"--bogus=1"}, 0, {}, "--bogus"},
        {{"--por", "1"}, 0, {}, "--por"},                // no abbreviations
        {{"-P", "1"}, 0, {}, "-P"},                      // letters are case-sensitive
        {{"-p"}, 0, {}, "-p"},                           // missing value
        {{"--port"}, 0, {}, "--port"},
        {{"-s", "--config"}, 0, {"s|silent-startup|(null)"}, "--config"},
        {{"--silent-startup=1"}, 0, {}, "--silent-startup=1"},
        {{"-p", "bad"}, 0, {"p|port|bad"}, "-p bad"},     // refused by its callback
        {{"--port=bad"}, 0, {"p|port|bad"}, "--port=bad"},
        {{"-pbad"}, 0, {"p|port|bad"}, "-pbad"},
        {{"-u", "test"}, 0, {}, "-u test"},
        {{"stray"}, 0, {}, "stray"},                     // non-option refused
        {{"-"}, 0, {}, "-"},
        {{"--", "-p"}, 0, {}, "-p"},                     // after "--" all are non-options
    };
    for (const Case &c : cases) {
        std::string name;
        for (const char *a : c.args)
            name += std::string(a) + " ";
        SCOPED_TRACE(name);
        K_getopt_t *o = make_parser(refuse_nonopt);
        // The first element is the program name, which the parser skips; options start at index 1.
        std::vector<char *> argv = {const_cast<char *>("prog")};
        for (const char *a : c.args)
            argv.push_back(const_cast<char *>(a));
        Calls calls;
        // Starts as a non-null text, so the success rows prove that the parser itself resets it to
        // null.
        const char *failed = "unset";
        EXPECT_EQ(K_getopt_parse(o, static_cast<int>(argv.size()), argv.data(), &calls, &failed), c.ok);
        EXPECT_EQ(calls, c.calls);
        if (c.failed)
            EXPECT_STREQ(failed, c.failed);
        else
            EXPECT_EQ(failed, nullptr);
        K_getopt_destroy(o);
    }
}

TEST(kstd_core_getopt, non_options_and_user_argument)
{
    Calls created_with;
    K_getopt_t *o = K_getopt_create(record, &created_with);
    // A letter alone is enough to register an option; its callback then gets a null name, recorded
    // as a dash.
    ASSERT_EQ(K_getopt_addboolean(o, 'v', nullptr, "Verbose", record), K_OK);
    char *argv[] = {const_cast<char *>("prog"), const_cast<char *>("one"), const_cast<char *>("-v"),
                    const_cast<char *>("--"), const_cast<char *>("-v"), nullptr};
    // NULL at parse: the argument given at creation is used.
    EXPECT_EQ(K_getopt_parse(o, 5, argv, nullptr, nullptr), 1);
    // "--" itself reaches no callback. It turns the second "-v" into a plain argument, so that one
    // has no letter and carries "-v" as its value.
    EXPECT_EQ(created_with, (Calls{"-|-|one", "v|-|(null)", "-|-|-v"}));
    Calls given;
    // A count of 2 ends the parse after "one". The argument passed here takes the place of the one
    // from creation, for non-options too.
    EXPECT_EQ(K_getopt_parse(o, 2, argv, &given, nullptr), 1);
    EXPECT_EQ(given, (Calls{"-|-|one"}));
    K_getopt_destroy(o);

    // Without a non-option callback, non-options fail the parse.
    K_getopt_t *strict = K_getopt_create(nullptr, nullptr);
    const char *failed = nullptr;
    EXPECT_EQ(K_getopt_parse(strict, 2, argv, nullptr, &failed), 0);
    EXPECT_STREQ(failed, "one");
    K_getopt_destroy(strict);
}

TEST(kstd_core_getopt, registration_and_help)
{
    K_getopt_t *o = make_parser(nullptr);
    // A clash in either the letter or the name is enough to be refused, even when the other half
    // is new.
    EXPECT_EQ(K_getopt_addstring(o, 'p', "other", "dup letter", record), K_EEXIST);
    EXPECT_EQ(K_getopt_addstring(o, 'q', "port", "dup name", record), K_EEXIST);
    EXPECT_EQ(K_getopt_addstring(o, 0, nullptr, "no name", record), K_EINVAL);
    // A dash as letter would make the option look like "--", the end of the options.
    EXPECT_EQ(K_getopt_addstring(o, '-', "dash", "bad letter", record), K_EINVAL);
    // "=" separates name and value in "--name=value", so a name containing it could not be told
    // from a name with a value.
    EXPECT_EQ(K_getopt_addstring(o, 0, "a=b", "bad name", record), K_EINVAL);
    EXPECT_EQ(K_getopt_addstring(o, 0, "", "empty name", record), K_EINVAL);
    // Built after the refused registrations, so the six entries below also show that none of those
    // left a trace.
    char *help = K_getopt_help(o);
    ASSERT_NE(help, nullptr);
    // Descriptions start thirty characters in, three spaces after the longest option. An option
    // without a letter is indented to keep the long names in line.
    EXPECT_STREQ(help,
                 "  -p, --port <value>          Port override\n"
                 "  -c, --config <value>        Configuration file\n"
                 "  -s, --silent-startup        Don't show gui message\n"
                 "  -u, --username <value>      Kalvex username including sub user\n"
                 "      --idlemessage <value>   Default device idle message\n"
                 "  -h, --help                  Display this help and exit\n");
    K_free(help);
    K_getopt_destroy(o);
}

} // namespace
