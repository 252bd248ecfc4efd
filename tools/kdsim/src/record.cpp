// The record of the protocol plug-ins: entries in memory and as JSON lines.
#include "record.h"

#include <chrono>
#include <stdexcept>

#include "kstd/fs.h"

namespace kdsim {

namespace {

// substr stops at the end of s, so a text shorter than the prefix simply compares unequal. An
// empty prefix matches everything.
bool starts(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

namespace {

// JSON string of bytes: each byte one character (U+0000 to U+00FF).
std::string json_string(std::string_view bytes)
{
    std::string out = "\"";
    // Taken as unsigned, or bytes from 0x80 up could turn negative and fail the range tests below.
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
                // Bytes from 0x80 up become the two UTF-8 bytes of the same code point, so E9 is
                // written C3 A9. This keeps the line valid UTF-8 whatever the message held.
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
    // Reached only by a value outside the enumeration.
    return "?";
}

}  // namespace

// Time is given in whole milliseconds since base, with the fraction cut off. Kind and data are
// escaped because they can hold any byte; the direction comes from dir_name's fixed words and
// needs no escaping.
std::string json_line(const Entry &e, Clock::time_point base)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(e.when - base).count();
    return "{\"t\":" + std::to_string(ms) + ",\"dir\":\"" + dir_name(e.dir) + "\",\"kind\":" + json_string(e.kind) +
           ",\"data\":" + json_string(e.data) + "}";
}

Recorder::Recorder(const std::string &file)
{
    if (!file.empty()) {
        // The record holds what the terminal was told and typed: card
        // numbers, PIN blocks, keys. Its owner alone may read it.
        file_ = K_fs_file_open_private(file.c_str());
        if (!file_)
            throw std::runtime_error("kdsim: cannot write the record file " + file);
    }
}

Recorder::~Recorder()
{
    // Without a record file there is nothing to close, and fclose must not be given a null
    // pointer.
    if (file_)
        std::fclose(file_);
}

// Stores one entry in the file, if there is one, and in memory, then wakes the waiting tests. The
// entry is built before the lock is taken, to keep the locked part short.
void Recorder::add(Entry::Dir dir, std::string kind, std::string data)
{
    Entry e;
    e.dir = dir;
    e.kind = std::move(kind);
    e.data = std::move(data);
    e.when = Clock::now();
    {
        // One lock covers both the file and the list, so they hold their entries in the same
        // order.
        std::lock_guard<std::mutex> lock(mu_);
        if (file_) {
            // The line has to be made before the entry is moved into the list below, which empties
            // its strings.
            const std::string line = json_line(e, base_) + "\n";
            std::fwrite(line.data(), 1, line.size(), file_);
            // Flushed after each line so that the file is up to date while the program runs, and
            // keeps its lines if the program crashes.
            std::fflush(file_);
        }
        entries_.push_back(std::move(e));
    }
    // All waiters are woken, since each looks for its own direction and prefix and a single
    // wake-up could go to the wrong one.
    cv_.notify_all();
}

std::vector<Entry> Recorder::entries() const
{
    std::lock_guard<std::mutex> lock(mu_);
    // The copy is made under the lock, so the caller can walk it while add goes on.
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
    // Only the list in memory is emptied: lines already in the file stay, and times still count
    // from the same base_.
    entries_.clear();
}

// Looks through the stored entries before sleeping, so a message that came earlier is returned at
// once, the oldest match first. To wait for a new one, clear the record beforehand. Gives nullopt
// when the time runs out.
std::optional<std::string> Recorder::wait(Entry::Dir dir, std::string_view prefix, Ms timeout) const
{
    std::optional<std::string> found;
    std::unique_lock<std::mutex> lock(mu_);
    // The lock is released while sleeping, which lets add get in, and held again whenever the
    // condition is tested.
    cv_.wait_for(lock, timeout, [&] {
        for (const Entry &e : entries_)
            if (e.dir == dir && e.kind == "msg" && starts(e.data, prefix)) {
                // Copied while the lock is held, because the entry may be moved or cleared once it
                // is released.
                found = e.data;
                return true;
            }
        return false;
    });
    return found;
}

// Like wait, but for entries of direction event, with any kind; the prefix is tested against the
// data.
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
    // Uses the same base_ and format as the file, so the lines match those written there; after a
    // clear only the later ones appear.
    for (const Entry &e : entries_)
        out += json_line(e, base_) + "\n";
    return out;
}

// ---------------------------------------------------------------- Recorded

Recorded::Recorded(const std::string &file) : record_(std::make_shared<Recorder>(file)) {}

Recorded::~Recorded() = default;

std::vector<Entry> Recorded::entries() const { return record_->entries(); }

// Directions are seen from the terminal: in is what it received, out what it sent.
std::vector<std::string> Recorded::received() const { return record_->messages(Entry::Dir::in); }

std::vector<std::string> Recorded::sent() const { return record_->messages(Entry::Dir::out); }

void Recorded::clear_record() { record_->clear(); }

std::optional<std::string> Recorded::wait_in(std::string_view prefix, Ms timeout) const
{
    return record_->wait(Entry::Dir::in, prefix, timeout);
}

std::optional<std::string> Recorded::wait_out(std::string_view prefix, Ms timeout) const
{
    return record_->wait(Entry::Dir::out, prefix, timeout);
}

bool Recorded::wait_event(std::string_view prefix, Ms timeout) const { return record_->wait_event(prefix, timeout); }

std::string Recorded::transcript() const { return record_->transcript(); }

}  // namespace kdsim
