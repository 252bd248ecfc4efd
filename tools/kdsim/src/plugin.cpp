// The pieces the protocol plug-ins of kdsim share (plugin.h).
#include "plugin.h"

#include <cctype>
#include <chrono>
#include <stdexcept>

#include "kstd/fs.h"

namespace kdsim::plugin {

// ------------------------------------------------------------------ text

std::string text_of(const Bytes &b) { return std::string(b.begin(), b.end()); }

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string upper(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool starts(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::vector<std::string> split(std::string_view s, char sep)
{
    std::vector<std::string> out;
    size_t from = 0;
    while (true) {
        const size_t at = s.find(sep, from);
        out.emplace_back(s.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
        if (at == std::string_view::npos)
            return out;
        from = at + 1;
    }
}

std::string hex_of(std::string_view bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// ------------------------------------------------------------------ record

namespace {

// JSON string of bytes: each byte one character (U+0000 to U+00FF).
std::string json_string(std::string_view bytes)
{
    std::string out = "\"";
    for (unsigned char c : bytes) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else if (c >= 0x80) {
                out += static_cast<char>(0xC0 | (c >> 6));
                out += static_cast<char>(0x80 | (c & 0x3F));
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

const char *dir_name(Entry::Dir d)
{
    switch (d) {
    case Entry::Dir::in: return "in";
    case Entry::Dir::out: return "out";
    case Entry::Dir::event: return "event";
    }
    return "?";
}

}  // namespace

}  // namespace kdsim::plugin

namespace kdsim {

std::string json_line(const Entry &e, Clock::time_point base)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(e.when - base).count();
    return "{\"t\":" + std::to_string(ms) + ",\"dir\":\"" + plugin::dir_name(e.dir) +
           "\",\"kind\":" + plugin::json_string(e.kind) + ",\"data\":" + plugin::json_string(e.data) + "}";
}

}  // namespace kdsim

namespace kdsim::plugin {

Recorder::Recorder(const std::string &file)
{
    if (!file.empty()) {
        file_ = std::fopen(file.c_str(), "wb");
        if (!file_)
            throw std::runtime_error("kdsim: cannot write the record file " + file);
    }
}

Recorder::~Recorder()
{
    if (file_)
        std::fclose(file_);
}

void Recorder::add(Entry::Dir dir, std::string kind, std::string data)
{
    Entry e;
    e.dir = dir;
    e.kind = std::move(kind);
    e.data = std::move(data);
    e.when = Clock::now();
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (file_) {
            const std::string line = json_line(e, base_) + "\n";
            std::fwrite(line.data(), 1, line.size(), file_);
            std::fflush(file_);
        }
        entries_.push_back(std::move(e));
    }
    cv_.notify_all();
}

std::vector<Entry> Recorder::entries() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return entries_;
}

std::vector<std::string> Recorder::messages(Entry::Dir dir) const
{
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const Entry &e : entries_)
        if (e.dir == dir && e.kind == "msg")
            out.push_back(e.data);
    return out;
}

void Recorder::clear()
{
    std::lock_guard<std::mutex> lock(mu_);
    entries_.clear();
}

std::optional<std::string> Recorder::wait(Entry::Dir dir, std::string_view prefix, Ms timeout) const
{
    std::optional<std::string> found;
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, timeout, [&] {
        for (const Entry &e : entries_)
            if (e.dir == dir && e.kind == "msg" && starts(e.data, prefix)) {
                found = e.data;
                return true;
            }
        return false;
    });
    return found;
}

bool Recorder::wait_event(std::string_view prefix, Ms timeout) const
{
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
        for (const Entry &e : entries_)
            if (e.dir == Entry::Dir::event && starts(e.data, prefix))
                return true;
        return false;
    });
}

std::string Recorder::transcript() const
{
    std::lock_guard<std::mutex> lock(mu_);
    std::string out;
    for (const Entry &e : entries_)
        out += json_line(e, base_) + "\n";
    return out;
}


// ----------------------------------------------------------- scenario files

bool read_file(const std::string &path, std::string &out)
{
    char *data = nullptr;
    size_t len = 0;
    if (K_fs_file_read_bytes(path.c_str(), kMaxScenarioFile, &data, &len) != K_OK)
        return false;
    out.assign(data, len);
    K_free(data);
    return true;
}

bool read_texts(Reader &r, const K_json_t *v, const std::string &w, std::vector<std::string> &out)
{
    return read_list(r, v, w, out, [](Reader &rr, const K_json_t *item, const std::string &p, std::string &t) {
        return rr.text(item, p, t);
    });
}

bool read_times(Reader &r, const K_json_t *m, const std::string &p, int &times)
{
    int64_t k = 0;
    if (!r.number(m, p, -1, 1000000, k))
        return false;
    times = static_cast<int>(k);
    return true;
}

}  // namespace kdsim::plugin
