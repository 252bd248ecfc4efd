// What the protocol plug-ins of kdsim share: the seam to the transport
// (Host), the record with its waits (Recorder), text helpers, and the
// reader of scenario files (JSON through kstd's reader: unknown keys and
// wrong types refused with the path of the value, "comment" allowed
// anywhere, strings that carry message bytes taking every character as one
// byte, U+0000 to U+00FF).
#ifndef KDSIM_PLUGIN_H
#define KDSIM_PLUGIN_H

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kdsim/kdsim.h"
#include "kdsim/record.h"
#include "kstd/codec.h"
#include "kstd/json.h"

namespace kdsim::plugin {

// ---------------------------------------------------------------------- host

// What a terminal needs of its transport.
class Host {
public:
    virtual ~Host() = default;
    virtual void write(const Bytes &data) = 0;                    // one write (one report over HID)
    virtual void after(Ms delay, std::function<void()> fn) = 0;  // on the terminal's thread
    virtual void drop_link() = 0;                                  // close this connection
    virtual void vanish() = 0;                                     // the device goes away
    virtual void come_back() = 0;                                  // and returns
    virtual bool connected() const = 0;
};

// ------------------------------------------------------------------- link

// The terminal's side of the STX/ETX/LRC link: its own frames wait in a
// queue and go out one at a time, each until the POS ACKs it; a NAK sends
// it again at once, silence after the resend time, and after the last
// resend it is given up. Timers set through later() die with the link.
// The terminal (Derived) supplies how a frame is written and named:
//   void transmit(Out &out, bool resend);
//   Ms resend_time() const;  int max_resends() const;
//   void link_event(const std::string &text);
//   std::string describe(const Out &out) const;
template <typename Derived, typename Out>
class FrameLink {
protected:
    explicit FrameLink(Host &host) : host_(host) {}

    // A connection came up or went down: what was under way is dropped.
    void link_change(bool up)
    {
        up_ = up;
        ++link_gen_;
        link_reset();
    }
    void link_reset()
    {
        outq_.clear();
        outstanding_.reset();
        resends_ = 0;
        ++resend_gen_;
    }
    // fn after delay, unless the link changed meanwhile.
    void later(Ms delay, std::function<void()> fn)
    {
        const uint64_t g = link_gen_;
        host_.after(delay, [this, g, fn = std::move(fn)] {
            if (g == link_gen_)
                fn();
        });
    }
    // The next queued frame goes when none is outstanding.
    void pump()
    {
        if (!up_ || outstanding_ || outq_.empty())
            return;
        outstanding_ = std::move(outq_.front());
        outq_.pop_front();
        resends_ = 0;
        self().transmit(*outstanding_, false);
    }
    // The POS's answers to the outstanding frame.
    void on_ack()
    {
        if (!outstanding_)
            return;
        outstanding_.reset();
        resends_ = 0;
        ++resend_gen_;
        pump();
    }
    void on_nak()
    {
        if (!outstanding_)
            return;
        if (resends_ < self().max_resends()) {
            ++resends_;
            self().transmit(*outstanding_, true);
            return;
        }
        ++resend_gen_;
        give_up();
    }
    // After each transmission: silence sends it again.
    void arm_resend()
    {
        const uint64_t g = ++resend_gen_;
        later(self().resend_time(), [this, g] {
            if (g != resend_gen_ || !outstanding_)
                return;
            if (resends_ >= self().max_resends()) {
                give_up();
                return;
            }
            ++resends_;
            self().transmit(*outstanding_, true);
        });
    }

    Host &host_;
    bool up_ = false;
    uint64_t link_gen_ = 0;
    std::deque<Out> outq_;
    std::optional<Out> outstanding_;
    int resends_ = 0;
    uint64_t resend_gen_ = 0;

private:
    Derived &self() { return static_cast<Derived &>(*this); }
    void give_up()
    {
        self().link_event("gave up sending " + self().describe(*outstanding_));
        outstanding_.reset();
        pump();
    }
};

// The first fault of faults that matches (match(fault)), counting the
// matches of each in hits for its skip, and taking one of its times.
template <typename Fault, typename Match>
std::optional<Fault> take_fault(std::vector<Fault> &faults, std::vector<int> &hits, Match match)
{
    if (hits.size() != faults.size())
        hits.assign(faults.size(), 0);
    for (size_t i = 0; i < faults.size(); ++i) {
        Fault &f = faults[i];
        if (!match(f))
            continue;
        if (hits[i]++ < f.skip || f.times == 0)
            continue;
        if (f.times > 0)
            --f.times;
        return f;
    }
    return std::nullopt;
}

// ------------------------------------------------------------------- record

class Recorder {
public:
    explicit Recorder(const std::string &file);  // "": no file; throws when the file cannot be written
    ~Recorder();
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;
    void add(Entry::Dir dir, std::string kind, std::string data);
    std::vector<Entry> entries() const;
    // The data of the "msg" entries of dir, in order.
    std::vector<std::string> messages(Entry::Dir dir) const;
    void clear();
    // The data of the first entry of dir and kind "msg" that begins with
    // prefix, waiting up to timeout for it.
    std::optional<std::string> wait(Entry::Dir dir, std::string_view prefix, Ms timeout) const;
    bool wait_event(std::string_view prefix, Ms timeout) const;
    std::string transcript() const;

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<Entry> entries_;
    FILE *file_ = nullptr;
    Clock::time_point base_ = Clock::now();
};

// ------------------------------------------------------------------ helpers

std::string text_of(const Bytes &b);
Bytes bytes_of(std::string_view s);
std::string upper(std::string s);
bool starts(std::string_view s, std::string_view prefix);
std::vector<std::string> split(std::string_view s, char sep);
std::string hex_of(std::string_view bytes);          // upper-case hex

// ----------------------------------------------------------- scenario files

// The largest scenario file, and the largest file a scenario names.
constexpr size_t kMaxScenarioFile = 16u << 20;

bool read_file(const std::string &path, std::string &out);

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

inline bool is_number_text(const std::string &s)
{
    return !s.empty() && s.size() <= 9 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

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

bool read_texts(Reader &r, const K_json_t *v, const std::string &w, std::vector<std::string> &out);
bool read_times(Reader &r, const K_json_t *m, const std::string &p, int &times);

template <typename T>
bool read_count(Reader &r, const K_json_t *m, const std::string &p, int64_t lo, int64_t hi, T &out)
{
    int64_t k = 0;
    if (!r.number(m, p, lo, hi, k))
        return false;
    out = static_cast<T>(k);
    return true;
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

}  // namespace kdsim::plugin

#endif
