// The pieces the protocol plug-ins of kdsim share (plugin.h).
#include "plugin.h"

#include <cctype>

namespace kdsim::plugin {

// ---------------------------------------------------------------- on a Sim

void SimHost::turn(std::function<void()> fn)
{
    // The turn is queued even when the host is idle, so a call made from inside a running turn
    // only appends and returns; the loop below then runs the turns in the order they came.
    turns_.push_back(std::move(fn));
    if (busy_)
        return;
    busy_ = true;
    while (!turns_.empty()) {
        std::function<void()> next = std::move(turns_.front());
        turns_.pop_front();
        next();
    }
    busy_ = false;
}

void SimHost::write(const Bytes &data) { sim_.send(data); }

void SimHost::after(Ms delay, std::function<void()> fn)
{
    // The lock is tried before this is used, since the host may be gone when the script's step
    // runs. A timer set before plug() copies an empty owner_, so its fn is dropped.
    std::weak_ptr<void> w = owner_;
    sim_.run(Script().delay(delay).call([this, w, fn = std::move(fn)] {
        if (auto t = w.lock())  // the terminal, and with it this host, is still there
            turn(fn);
    }));
}

void SimHost::drop_link()
{
    // Going through after() makes the disconnect a turn of its own, behind the turn that asked for
    // it.
    after(Ms(0), [this] { sim_.disconnect(); });
}

void SimHost::vanish() { sim_.vanish(); }
void SimHost::come_back() { sim_.come_back(); }
bool SimHost::connected() const { return sim_.connected(); }
uint32_t SimHost::baud() const { return sim_.pty_baud(); }

// ------------------------------------------------------------------ text

std::string text_of(const Bytes &b) { return std::string(b.begin(), b.end()); }

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string upper(std::string s)
{
    // toupper takes unsigned char values, so bytes from 0x80 up are cast first.
    for (char &c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool starts(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::vector<std::string> split(std::string_view s, char sep)
{
    // There is one piece more than there are separators, so the result is never empty: "" gives
    // one empty string, and "a,,b" gives "a", "" and "b". Callers may take element 0 unchecked.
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

}  // namespace kdsim::plugin
