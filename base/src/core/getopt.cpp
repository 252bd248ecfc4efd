// Command-line option parser with callbacks and generated help.
#include "kstd/getopt.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

struct Option {
    // 0 when the option has no short name; by_short skips such options.
    char short_opt;
    std::string long_opt; // empty when none
    bool has_long;
    std::string help;
    bool takes_value;
    // May be null, in which case the option is accepted and ignored.
    K_getopt_cb cb;
};

} // namespace

struct K_getopt {
    // Receives arguments that are not options. When null, such an argument makes the parse fail.
    K_getopt_cb nonopt;
    // Default pointer for the callbacks, used when K_getopt_parse is given none.
    void *arg;
    std::vector<Option> options;
    // Text of the argument that failed. K_getopt_parse hands out a pointer into it, which stays
    // valid until the next parse or the destroy call.
    std::string failed;

    const Option *by_short(char c) const
    {
        for (const Option &o : options)
            if (o.short_opt && o.short_opt == c)
                return &o;
        return nullptr;
    }
    const Option *by_long(const std::string &name) const
    {
        for (const Option &o : options)
            if (o.has_long && o.long_opt == name)
                return &o;
        return nullptr;
    }

    int add(char s, const char *l, const char *help, K_getopt_cb cb, bool value)
    {
        // An option needs at least one name, or nothing on the command line could select it.
        if (!s && !l)
            return K_EINVAL;
        // Takes printable ASCII apart from '-' and '='. The casts matter where char is signed:
        // bytes from 0x80 up would be negative and pass the upper check.
        if (s && (s == '-' || s == '=' || static_cast<unsigned char>(s) <= ' ' || static_cast<unsigned char>(s) >= 0x7F))
            return K_EINVAL;
        // The parser cuts a long name at the first '=', so a name containing one could not be
        // matched.
        if (l && (!*l || std::strpbrk(l, "= \t\r\n") || l[0] == '-'))
            return K_EINVAL;
        // Either name already being in use refuses the whole option, so a lookup has at most one
        // match.
        if ((s && by_short(s)) || (l && by_long(l)))
            return K_EEXIST;
        try {
            options.push_back(Option{s, l ? l : "", l != nullptr, help ? help : "", value, cb});
        } catch (...) {
            return K_ENOMEM;
        }
        return K_OK;
    }

    bool call(const Option &o, const char *value, void *user)
    {
        // A callback returns nonzero to go on and zero to make the parse fail. It gets both names
        // of the option, whichever was typed, with null for a missing long one.
        return !o.cb || o.cb(o.short_opt, o.has_long ? o.long_opt.c_str() : nullptr, value, user);
    }

    bool fail(const std::string &text)
    {
        failed = text;
        return false;
    }

    // Parses one argument (and maybe its successor); false on failure.
    bool parse_one(int argc, char **argv, int &i, void *user, bool &options_done)
    {
        const char *a = argv[i];
        // A lone "-" counts as an ordinary argument, as does everything after "--". options_done
        // belongs to the caller, so it lasts from one argument to the next.
        if (options_done || a[0] != '-' || a[1] == '\0') {
            if (!nonopt || !nonopt(0, nullptr, a, user))
                return fail(a);
            return true;
        }
        if (a[1] == '-') {
            if (a[2] == '\0') {
                options_done = true;
                return true;
            }
            const char *name = a + 2;
            // The first '=' splits name from value: "--set=a=b" looks up "set" and passes "a=b".
            // "--set=" passes an empty value, which is not the same as a missing one.
            const char *eq = std::strchr(name, '=');
            std::string n = eq ? std::string(name, static_cast<size_t>(eq - name)) : std::string(name);
            const Option *o = by_long(n);
            if (!o)
                return fail("--" + n);
            const char *value = nullptr;
            bool separate = false;
            if (o->takes_value) {
                if (eq) {
                    value = eq + 1;
                } else if (i + 1 < argc && argv[i + 1]) {
                    // i is the caller's loop index, so moving it on keeps the value from being
                    // parsed again as an argument. The next argument is taken even when it starts
                    // with '-'.
                    value = argv[++i];
                    separate = true;
                } else {
                    return fail(a);
                }
            } else if (eq) {
                // A boolean option written with "=value" is an error; the value is not dropped
                // silently.
                return fail(a);
            }
            if (!call(*o, value, user))
                return fail(separate ? std::string(a) + " " + value : std::string(a));
            return true;
        }
        // One or more short options.
        for (const char *p = a + 1; *p; p++) {
            // Options before a bad letter have already had their callbacks run: in "-ax" with x
            // unknown, a is called before the parse fails.
            const Option *o = by_short(*p);
            if (!o)
                return fail(std::string("-") + *p);
            if (!o->takes_value) {
                if (!call(*o, nullptr, user))
                    return fail(std::string("-") + *p);
                continue;
            }
            const char *value;
            std::string shown = std::string("-") + *p;
            // The rest of the argument is the value. With a boolean a and b taking a value,
            // "-abfile" calls a, then b with "file", and the return below ends the group.
            if (p[1]) {
                value = p + 1;
                shown += value;
            } else if (i + 1 < argc && argv[i + 1]) {
                value = argv[++i];
                shown = shown + " " + value;
            } else {
                return fail(shown);
            }
            if (!call(*o, value, user))
                return fail(shown);
            return true;
        }
        return true;
    }
};

extern "C" {

K_API K_getopt_t *K_getopt_create(K_getopt_cb nonopt, void *arg)
{
    auto *o = new (std::nothrow) K_getopt();
    if (o) {
        o->nonopt = nonopt;
        o->arg = arg;
    }
    return o;
}

K_API void K_getopt_destroy(K_getopt_t *opt) { delete opt; }

K_API int K_getopt_addstring(K_getopt_t *opt, char short_opt, const char *long_opt, const char *help,
                             K_getopt_cb cb)
{
    return opt->add(short_opt, long_opt, help, cb, true);
}

K_API int K_getopt_addboolean(K_getopt_t *opt, char short_opt, const char *long_opt, const char *help,
                              K_getopt_cb cb)
{
    return opt->add(short_opt, long_opt, help, cb, false);
}

K_API int K_getopt_parse(K_getopt_t *opt, int argc, char **argv, void *arg, const char **failed)
{
    if (failed)
        *failed = nullptr;
    void *user = arg ? arg : opt->arg;
    bool options_done = false;
    try {
        opt->failed.clear();
        // Starts at 1 because argv[0] is the program name. parse_one may move i on when an option
        // takes its value from the next argument.
        for (int i = 1; i < argc; i++) {
            if (!argv[i])
                break;
            if (!opt->parse_one(argc, argv, i, user, options_done)) {
                if (failed)
                    *failed = opt->failed.c_str();
                return 0;
            }
        }
    } catch (...) {
        // Most likely out of memory, so a literal is handed out, which needs no allocation.
        if (failed)
            *failed = "";
        return 0;
    }
    return 1;
}

// Works in two passes: the first builds the option column and finds its widest entry, the second
// pads each entry to line up the help texts. The caller frees the result.
K_API char *K_getopt_help(const K_getopt_t *opt)
{
    try {
        std::vector<std::string> heads;
        size_t width = 0;
        for (const Option &o : opt->options) {
            std::string h = "  ";
            // Two spaces stand in for a missing short name, and the piece added next is equally
            // wide either way, so the long names begin in the same column.
            h += o.short_opt ? std::string("-") + o.short_opt : std::string("  ");
            if (o.has_long)
                h += (o.short_opt ? ", --" : "  --") + o.long_opt;
            if (o.takes_value)
                h += " <value>";
            width = h.size() > width ? h.size() : width;
            heads.push_back(std::move(h));
        }
        std::string out;
        for (size_t i = 0; i < heads.size(); i++) {
            out += heads[i];
            if (!opt->options[i].help.empty()) {
                // Pads to the widest entry plus a gap of 3: with width 20, a 12-character entry
                // gets 11 spaces and its help starts after 23 characters.
                out.append(width - heads[i].size() + 3, ' ');
                out += opt->options[i].help;
            }
            out += '\n';
        }
        return K_strndup(out.c_str(), out.size());
    } catch (...) {
        return nullptr;
    }
}

} // extern "C"
