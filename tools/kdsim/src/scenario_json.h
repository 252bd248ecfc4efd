// Reading a protocol plug-in's scenario file: JSON read with kstd's reader,
// every value checked as it is taken. Unknown keys and wrong types are
// refused with the path of the value ("cards[1].emv.cvm: ..."); a "comment"
// key is allowed anywhere. Strings that carry message bytes take every
// character as one byte (U+0000 to U+00FF).
#ifndef KDSIM_SRC_SCENARIO_JSON_H
#define KDSIM_SRC_SCENARIO_JSON_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kdsim/kdsim.h"
#include "kstd/codec.h"
#include "kstd/fs.h"
#include "kstd/json.h"

namespace kdsim::scenario_json {

// The largest file a scenario reads (itself, or a file it names).
constexpr size_t kMaxScenarioFile = 16u << 20;

inline bool read_file(const std::string &path, std::string &out)
{
    char *data = nullptr;
    size_t len = 0;
    if (K_fs_file_read_bytes(path.c_str(), kMaxScenarioFile, &data, &len) != K_OK)
        return false;
    out.assign(data, len);
    K_free(data);
    return true;
}

struct Json {
    K_json_t *root = nullptr;
    ~Json() { K_json_destroy(root); }
};

class Reader {
public:
    explicit Reader(std::string base_dir) : base_dir_(std::move(base_dir)) {}

    bool fail(const std::string &where, const std::string &what)
    {
        if (err.empty())
            err = (where.empty() ? std::string("scenario") : where) + ": " + what;
        return false;
    }

    // An object whose member names are all in names (or "comment").
    bool object(const K_json_t *v, const std::string &where, std::initializer_list<const char *> names)
    {
        if (K_json_type(v) != K_JSON_OBJECT)
            return fail(where, "must be an object");
        const char *name = nullptr;
        K_json_t *member = nullptr;
        for (size_t i = 0; K_json_member_at(v, i, &name, &member); ++i) {
            if (std::strcmp(name, "comment") == 0)
                continue;
            if (std::none_of(names.begin(), names.end(), [&](const char *n) { return std::strcmp(n, name) == 0; }))
                return fail(where, std::string("unknown key \"") + name + "\"");
        }
        return true;
    }

    bool array(const K_json_t *v, const std::string &where)
    {
        return K_json_type(v) == K_JSON_ARRAY || fail(where, "must be an array");
    }

    // A text: a string (each character one byte) or a whole number.
    bool text(const K_json_t *v, const std::string &where, std::string &out)
    {
        if (K_json_type(v) == K_JSON_INT) {
            out = std::to_string(K_json_int(v));
            return true;
        }
        if (K_json_type(v) != K_JSON_STRING)
            return fail(where, "must be a string");
        out.clear();
        const unsigned char *s = reinterpret_cast<const unsigned char *>(K_json_str(v));
        for (size_t i = 0; s[i];) {
            if (s[i] < 0x80) {
                out += static_cast<char>(s[i++]);
            } else if ((s[i] == 0xC2 || s[i] == 0xC3) && (s[i + 1] & 0xC0) == 0x80) {
                out += static_cast<char>(((s[i] & 0x1F) << 6) | (s[i + 1] & 0x3F));
                i += 2;
            } else {
                return fail(where, "holds a character above U+00FF (each character stands for one byte)");
            }
        }
        return true;
    }

    bool number(const K_json_t *v, const std::string &where, int64_t lo, int64_t hi, int64_t &out)
    {
        if (K_json_type(v) != K_JSON_INT || K_json_int(v) < lo || K_json_int(v) > hi)
            return fail(where, "must be a whole number from " + std::to_string(lo) + " to " + std::to_string(hi));
        out = K_json_int(v);
        return true;
    }

    bool ms(const K_json_t *v, const std::string &where, Ms &out, int64_t lo = 0)
    {
        int64_t n;
        if (!number(v, where, lo, 86400000, n))
            return false;
        out = Ms(n);
        return true;
    }

    bool flag(const K_json_t *v, const std::string &where, bool &out)
    {
        if (K_json_type(v) != K_JSON_BOOL)
            return fail(where, "must be true or false");
        out = K_json_bool(v) != 0;
        return true;
    }

    bool one_of(const K_json_t *v, const std::string &where, std::initializer_list<const char *> values, std::string &out)
    {
        if (!text(v, where, out))
            return false;
        if (std::none_of(values.begin(), values.end(), [&](const char *n) { return out == n; })) {
            std::string list;
            for (const char *n : values)
                list += (list.empty() ? "" : ", ") + std::string(n);
            return fail(where, "must be one of " + list);
        }
        return true;
    }

    bool hex(const K_json_t *v, const std::string &where, Bytes &out)
    {
        std::string t;
        if (!text(v, where, t))
            return false;
        out.clear();
        int hi = -1;
        for (char c : t) {
            if (c == ' ' || c == ':')
                continue;
            const int d = K_hex_digit_value(static_cast<unsigned char>(c));
            if (d < 0)
                return fail(where, "must be hexadecimal");
            if (hi < 0) {
                hi = d;
            } else {
                out.push_back(static_cast<uint8_t>(hi * 16 + d));
                hi = -1;
            }
        }
        return hi < 0 || fail(where, "has an odd number of hex digits");
    }

    bool file(const K_json_t *v, const std::string &where, Bytes &out)
    {
        std::string path;
        if (!text(v, where, path))
            return false;
        if (!path.empty() && path[0] != '/' && !base_dir_.empty())
            path = base_dir_ + "/" + path;
        std::string data;
        if (!read_file(path, data))
            return fail(where, "cannot read " + path + " (at most 16 MiB)");
        out.assign(data.begin(), data.end());
        return true;
    }

    std::string err;

private:
    std::string base_dir_;
};

inline std::string at(const std::string &where, const char *name) { return where.empty() ? name : where + "." + name; }
inline std::string at(const std::string &where, size_t i) { return where + "[" + std::to_string(i) + "]"; }


// Each member of an object with its path; every name but "comment" when
// names is given, which it must then be one of.
template <typename Fn>
bool members(Reader &r, const K_json_t *v, const std::string &w, std::initializer_list<const char *> names, Fn read)
{
    if (names.size() ? !r.object(v, w, names) : K_json_type(v) != K_JSON_OBJECT && !r.fail(w, "must be an object"))
        return false;
    const char *name = nullptr;
    K_json_t *m = nullptr;
    for (size_t i = 0; K_json_member_at(v, i, &name, &m); ++i)
        if ((!names.size() || std::strcmp(name, "comment") != 0) && !read(std::string(name), m, at(w, name)))
            return false;
    return true;
}

template <typename T, typename Fn>
bool read_list(Reader &r, const K_json_t *v, const std::string &w, std::vector<T> &out, Fn read)
{
    if (!r.array(v, w))
        return false;
    for (size_t i = 0; i < K_json_count(v); ++i) {
        T item;
        if (!read(r, K_json_at(v, i), at(w, i), item))
            return false;
        out.push_back(std::move(item));
    }
    return true;
}

inline bool read_texts(Reader &r, const K_json_t *v, const std::string &w, std::vector<std::string> &out)
{
    return read_list(r, v, w, out, [](Reader &rr, const K_json_t *item, const std::string &p, std::string &t) {
        return rr.text(item, p, t);
    });
}

inline bool read_times(Reader &r, const K_json_t *m, const std::string &p, int &times)
{
    int64_t k;
    if (!r.number(m, p, -1, 1000000, k))
        return false;
    times = static_cast<int>(k);
    return true;
}

template <typename T>
bool read_count(Reader &r, const K_json_t *m, const std::string &p, int64_t lo, int64_t hi, T &out)
{
    int64_t k;
    if (!r.number(m, p, lo, hi, k))
        return false;
    out = static_cast<T>(k);
    return true;
}

// The faults every terminal plays on its link, by their scenario names.
template <typename Action>
std::optional<Action> link_action(std::string_view name)
{
    static const std::pair<const char *, Action> actions[] = {
        {"nak", Action::nak},       {"ignore", Action::ignore},   {"silent", Action::silent},
        {"drop", Action::drop},     {"delay", Action::delay},     {"bad_lrc", Action::bad_lrc},
        {"send_before", Action::send_before},
    };
    for (const auto &[n, a] : actions)
        if (name == n)
            return a;
    return std::nullopt;
}

// One fault of a terminal's list: "match", "times", "skip", "count" (1 to
// most_count), "ms", "message", "chunk" and "gap_ms" where the Fault has
// them, and "do", the name of one of the link's actions or of the
// terminal's own (actions); the other keys of names are read by
// more(name, value, path). "do" must be given.
template <typename Fault, size_t N, typename More>
bool read_fault(Reader &r, const K_json_t *v, const std::string &w, Fault &f, std::initializer_list<const char *> names,
                const std::pair<const char *, typename Fault::Action> (&actions)[N], int64_t most_count, More more)
{
    const bool ok = members(r, v, w, names, [&](const std::string &n, const K_json_t *m, const std::string &p) {
        if (n == "match") return r.text(m, p, f.match);
        if (n == "times") return read_times(r, m, p, f.times);
        if (n == "skip") return read_count(r, m, p, 0, 1000000, f.skip);
        if (n == "count") return read_count(r, m, p, 1, most_count, f.count);
        if (n == "ms") return r.ms(m, p, f.ms);
        if (n == "message") return r.text(m, p, f.message);
        if constexpr (requires { f.chunk; f.gap; }) {
            if (n == "chunk") return read_count(r, m, p, 1, 65536, f.chunk);
            if (n == "gap_ms") return r.ms(m, p, f.gap);
        }
        if (n != "do") return more(n, m, p);
        std::string t;
        if (!r.text(m, p, t))
            return false;
        if (const auto a = link_action<typename Fault::Action>(t)) {
            f.action = *a;
            return true;
        }
        for (const auto &[name, action] : actions)
            if (t == name) {
                f.action = action;
                return true;
            }
        return r.fail(p, "unknown fault \"" + t + "\"");
    });
    return ok && (K_json_get(v, "do") || r.fail(w, "needs \"do\""));
}

// The same for a fault without keys of its own.
template <typename Fault, size_t N>
bool read_fault(Reader &r, const K_json_t *v, const std::string &w, Fault &f, std::initializer_list<const char *> names,
                const std::pair<const char *, typename Fault::Action> (&actions)[N], int64_t most_count)
{
    return read_fault(r, v, w, f, names, actions, most_count,
                      [&](const std::string &, const K_json_t *, const std::string &p) { return r.fail(p, "not read"); });
}

// A scenario from JSON text: read(reader, root, scenario) reads the whole
// document; files it names are relative to base_dir. nullopt with the
// place and reason in *err.
template <typename Scenario, typename Read>
std::optional<Scenario> parse_json(std::string_view json, const std::string &base_dir, std::string *err, Read read)
{
    Json j;
    char msg[256] = "";
    if (K_json_parse(json.data(), json.size(), &j.root, msg, sizeof msg) != K_OK) {
        if (err)
            *err = std::string("not JSON: ") + msg;
        return std::nullopt;
    }
    Reader r(base_dir);
    Scenario sc;
    if (!read(r, j.root, sc)) {
        if (err)
            *err = r.err;
        return std::nullopt;
    }
    return sc;
}

// The same from a file, whose directory is the base of the files it names.
template <typename Scenario, typename Read>
std::optional<Scenario> load_json(const std::string &path, std::string *err, Read read)
{
    std::string text;
    if (!read_file(path, text)) {
        if (err)
            *err = "cannot read " + path;
        return std::nullopt;
    }
    const size_t slash = path.rfind('/');
    return parse_json<Scenario>(text, slash == std::string::npos ? "." : path.substr(0, slash), err, read);
}

}  // namespace kdsim::scenario_json

#endif
