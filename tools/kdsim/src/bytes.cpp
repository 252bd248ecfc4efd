// Byte helpers, matchers, scripts, record formatting and the framers.
#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "kdsim/kdsim.h"

namespace kdsim {

// The view's length decides how much is copied, so embedded zero bytes are kept and no terminator
// is added.
Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Pairs up digits in either case, skipping separators wherever they stand, even inside a pair: "1
// 2:34" gives 12 34. Empty text gives no bytes. Anything else throws std::invalid_argument, which
// callers taking outside text must catch, as read_code() does.
Bytes hex(std::string_view text)
{
    Bytes out;
    // Holds the first digit of a pair; -1 means none is waiting, which can't be confused with the
    // digit 0.
    int hi = -1;
    for (char c : text) {
        if (c == ' ' || c == ':' || c == '\t' || c == '\n')
            continue;
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            throw std::invalid_argument("not hexadecimal: " + std::string(text));
        if (hi < 0) {
            hi = v;
        } else {
            // The shift binds tighter than the or: with hi 1 and v 10 this stores 0x1A.
            out.push_back(static_cast<uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    // A digit still waiting has no partner, as with "123", where 12 is complete and 3 is left
    // over.
    if (hi >= 0)
        throw std::invalid_argument("odd number of hexadecimal digits: " + std::string(text));
    return out;
}

// Writes 01 AB for the bytes 0x01 and 0xAB, a form hex() reads back to the same bytes.
std::string to_hex(const Bytes &data)
{
    std::string out;
    // Exactly enough for a space, two digits and the terminating zero.
    char b[4];
    for (size_t i = 0; i < data.size(); ++i) {
        std::snprintf(b, sizeof b, i ? " %02X" : "%02X", data[i]);
        out += b;
    }
    return out;
}

// Escapes the backslash as well as the unprintable bytes, so a backslash in the result always
// begins an escape: 41 5C 02 becomes A\x5C\x02.
std::string printable(const Bytes &data)
{
    std::string out;
    char b[8];
    for (uint8_t c : data) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            std::snprintf(b, sizeof b, "\\x%02X", c);
            out += b;
        }
    }
    return out;
}

// XOR of all the bytes, zero for an empty range. 0x41 and 0x03 give 0x42.
uint8_t lrc(const uint8_t *data, size_t len)
{
    uint8_t x = 0;
    for (size_t i = 0; i < len; ++i)
        x ^= data[i];
    return x;
}

// Wraps data as STX, data, ETX, LRC. Nothing is escaped, so data must hold no ETX if StxFramer is
// to read it back whole.
Bytes stx_frame(const Bytes &data, bool good_lrc)
{
    Bytes f;
    f.reserve(data.size() + 3);
    f.push_back(STX);
    f.insert(f.end(), data.begin(), data.end());
    f.push_back(ETX);
    // The sum skips STX but takes in ETX, the same span StxFramer checks. For the data "A" it
    // covers 41 03 and gives 42.
    uint8_t l = lrc(f.data() + 1, f.size() - 1);
    // The complement differs from l in every bit, so a deliberately bad frame can never pass by
    // chance.
    f.push_back(good_lrc ? l : static_cast<uint8_t>(~l));
    return f;
}

Bytes stx_frame(std::string_view data, bool good_lrc) { return stx_frame(bytes(data), good_lrc); }

Bytes noise(size_t n)
{
    // Printable letters: never a control byte of the framed protocols.
    static constexpr char pool[] = "xyzqjkw";
    Bytes out;
    // sizeof counts the terminating zero, hence the minus one: the seven letters repeat, and n of
    // 9 gives xyzqjkwxy.
    for (size_t i = 0; i < n; ++i)
        out.push_back(static_cast<uint8_t>(pool[i % (sizeof pool - 1)]));
    return out;
}

const char *to_string(Unit::Kind kind)
{
    switch (kind) {
    case Unit::Kind::frame:
        return "frame";
    case Unit::Kind::ack:
        return "ACK";
    case Unit::Kind::nak:
        return "NAK";
    case Unit::Kind::eot:
        return "EOT";
    case Unit::Kind::bytes:
        return "bytes";
    case Unit::Kind::report:
        return "report";
    }
    // Reached only by a value outside the cases above.
    return "?";
}

// ---------------------------------------------------------------- matchers

namespace match {

namespace {
bool starts(const Bytes &data, const Bytes &prefix)
{
    // The size test must come first, because std::equal reads as many bytes from data as the
    // prefix has. An empty prefix matches everything.
    return data.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), data.begin());
}
}  // namespace

// Each matcher pairs a description with a predicate over one Unit.
Matcher any() { return {"any unit", [](const Unit &) { return true; }}; }

Matcher frame()
{
    return {"a frame", [](const Unit &u) { return u.kind == Unit::Kind::frame && u.lrc_ok; }};
}

// The prefix is compared with what lies between STX and ETX, and a frame with a wrong LRC does not
// match. The predicate holds its own copy of the bytes, since the view's text may be gone by the
// time it runs.
Matcher frame(std::string_view prefix)
{
    Bytes p = bytes(prefix);
    return {"a frame starting \"" + printable(p) + "\"",
            [p](const Unit &u) { return u.kind == Unit::Kind::frame && u.lrc_ok && starts(u.data, p); }};
}

// Unlike frame() with a prefix, trailing data makes this fail.
Matcher frame_eq(std::string_view data)
{
    Bytes d = bytes(data);
    return {"the frame \"" + printable(d) + "\"",
            [d](const Unit &u) { return u.kind == Unit::Kind::frame && u.lrc_ok && u.data == d; }};
}

Matcher bad_frame()
{
    return {"a frame with a wrong LRC", [](const Unit &u) { return u.kind == Unit::Kind::frame && !u.lrc_ok; }};
}

Matcher ack() { return {"ACK", [](const Unit &u) { return u.kind == Unit::Kind::ack; }}; }
Matcher nak() { return {"NAK", [](const Unit &u) { return u.kind == Unit::Kind::nak; }}; }
Matcher eot() { return {"EOT", [](const Unit &u) { return u.kind == Unit::Kind::eot; }}; }

// Searches raw, so for a frame the pattern may also hit STX, ETX or the LRC.
Matcher contains(const Bytes &pattern)
{
    return {"a unit containing " + to_hex(pattern), [pattern](const Unit &u) {
                // Needed for a unit without bytes: there std::search returns the end even for an
                // empty pattern, which would read as no match.
                return pattern.empty() ||
                       std::search(u.raw.begin(), u.raw.end(), pattern.begin(), pattern.end()) != u.raw.end();
            }};
}

Matcher starts_with(const Bytes &prefix)
{
    // Looks at neither the kind nor the LRC, and compares data, so a prefix meant for a frame must
    // leave out STX.
    return {"a unit starting " + to_hex(prefix), [prefix](const Unit &u) { return starts(u.data, prefix); }};
}

Matcher report(const Bytes &prefix)
{
    return {"a report starting " + to_hex(prefix),
            [prefix](const Unit &u) { return u.kind == Unit::Kind::report && starts(u.data, prefix); }};
}

}  // namespace match

// ----------------------------------------------------------------- scripts

Script &Script::send(const Bytes &data)
{
    // The builder methods only queue an Action and return the script for chaining; nothing is
    // transmitted while the script is being built.
    Action a;
    a.kind = Action::Kind::send;
    a.data = data;
    actions_.push_back(std::move(a));
    return *this;
}

// Queues the text as it is, with no STX, ETX or LRC around it.
Script &Script::text(std::string_view t) { return send(bytes(t)); }
Script &Script::frame(std::string_view data) { return send(stx_frame(data)); }
Script &Script::frame(const Bytes &data) { return send(stx_frame(data)); }
Script &Script::bad_frame(std::string_view data) { return send(stx_frame(data, false)); }
Script &Script::ack() { return send({ACK}); }
Script &Script::nak() { return send({NAK}); }
Script &Script::eot() { return send({EOT}); }

Script &Script::ack_and_frame(std::string_view data)
{
    // ACK and frame go into one send action, so no other action can come between them. The frame
    // is built on its own first, which keeps ACK out of the LRC.
    Bytes b{ACK};
    Bytes f = stx_frame(data);
    b.insert(b.end(), f.begin(), f.end());
    return send(b);
}

Script &Script::nak_and_frame(std::string_view data)
{
    Bytes b{NAK};
    Bytes f = stx_frame(data);
    b.insert(b.end(), f.begin(), f.end());
    return send(b);
}

Script &Script::noise(size_t n) { return send(kdsim::noise(n)); }

// Five bytes with a chunk of 2 become sends of 2, 2 and 1 bytes with a delay between neighbours.
// Empty data queues nothing.
Script &Script::split(const Bytes &data, size_t chunk, Ms gap)
{
    // With a step of zero the loop below would never advance.
    if (chunk == 0)
        chunk = 1;
    for (size_t i = 0; i < data.size(); i += chunk) {
        // Skipped for the first piece, so the gap falls between pieces and not before or after
        // them.
        if (i)
            delay(gap);
        // The last piece may be short, so its end is capped at the size of the data.
        send(Bytes(data.begin() + static_cast<std::ptrdiff_t>(i),
                   data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), i + chunk))));
    }
    return *this;
}

Script &Script::report(const Bytes &payload)
{
    Action a;
    a.kind = Action::Kind::report;
    a.data = payload;
    actions_.push_back(std::move(a));
    return *this;
}

Script &Script::then(const Script &other)
{
    // Appends copies, so other is unchanged and can be reused in further scripts.
    actions_.insert(actions_.end(), other.actions_.begin(), other.actions_.end());
    return *this;
}

Script &Script::delay(Ms ms)
{
    Action a;
    a.kind = Action::Kind::delay;
    a.delay = ms;
    actions_.push_back(std::move(a));
    return *this;
}

Script &Script::disconnect(bool reset)
{
    Action a;
    a.kind = Action::Kind::disconnect;
    a.reset = reset;
    actions_.push_back(std::move(a));
    return *this;
}

Script &Script::vanish()
{
    Action a;
    a.kind = Action::Kind::vanish;
    actions_.push_back(std::move(a));
    return *this;
}

Script &Script::come_back()
{
    Action a;
    a.kind = Action::Kind::come_back;
    actions_.push_back(std::move(a));
    return *this;
}

Script &Script::refuse(int count)
{
    Action a;
    a.kind = Action::Kind::refuse;
    a.count = count;
    actions_.push_back(std::move(a));
    return *this;
}

// fn is stored for later, so whatever it captures by reference must still exist when the action
// runs.
Script &Script::call(std::function<void()> fn)
{
    Action a;
    a.kind = Action::Kind::call;
    a.fn = std::move(fn);
    actions_.push_back(std::move(a));
    return *this;
}

// ----------------------------------------------------------------- records

std::string format(const Record &r, Clock::time_point base)
{
    char t[32];
    // Seconds relative to base, printed with a sign and three decimals: 1.5 s after it gives
    // +1.500, and a record before it gets a minus.
    const double s = std::chrono::duration<double>(r.when - base).count();
    std::snprintf(t, sizeof t, "%+.3f ", s);
    std::string out = t;
    const std::string hexed = to_hex(r.data);
    const std::string shown = printable(r.data);
    switch (r.dir) {
    case Record::Dir::in:
        // Only incoming records name a unit kind; both directions show the bytes twice, as hex and
        // as printable text.
        out.append("< ").append(to_string(r.kind)).append(" ").append(hexed).append("  \"").append(shown).append("\"");
        break;
    case Record::Dir::out:
        out.append("> ").append(hexed).append("  \"").append(shown).append("\"");
        break;
    case Record::Dir::event:
        out.append("* ").append(r.text);
        break;
    }
    return out;
}

// ----------------------------------------------------------------- framers

namespace {

// Cuts a byte stream into units regardless of how it was split across feed() calls. New bytes join
// buf_, pos walks over whole units, and what remains for the next call is an unfinished frame
// starting at STX.
class StxFramer : public Framer {
public:
    void feed(const uint8_t *data, size_t len, Clock::time_point when, std::vector<Unit> &out) override
    {
        buf_.insert(buf_.end(), data, data + len);
        size_t pos = 0;
        while (pos < buf_.size()) {
            const uint8_t b = buf_[pos];
            // These count as units of their own only outside a frame; inside one the search for
            // ETX passes over them as data.
            if (b == ACK || b == NAK || b == EOT) {
                Unit u;
                u.kind = b == ACK ? Unit::Kind::ack : b == NAK ? Unit::Kind::nak : Unit::Kind::eot;
                u.raw = u.data = {b};
                u.when = when;
                out.push_back(std::move(u));
                ++pos;
                continue;
            }
            if (b == STX) {
                size_t etx = pos + 1;
                while (etx < buf_.size() && buf_[etx] != ETX)
                    ++etx;
                // True when ETX is absent and also when it is the last byte so far: with STX, A,
                // ETX buffered, etx is 2 and the size 3, so the LRC is still to come.
                if (etx + 1 >= buf_.size()) {
                    // No whole frame yet; hold a bounded amount of it.
                    if (buf_.size() - pos > max_pending) {
                        // Past the limit the bytes go out as a plain unit and pos moves to the
                        // end, so the erase below empties the buffer.
                        emit_bytes(pos, buf_.size(), when, out);
                        pos = buf_.size();
                    }
                    break;
                }
                Unit u;
                u.kind = Unit::Kind::frame;
                // The end is exclusive, so etx + 2 takes in ETX and the LRC. data below holds just
                // the bytes between STX and ETX.
                u.raw.assign(buf_.begin() + static_cast<std::ptrdiff_t>(pos),
                             buf_.begin() + static_cast<std::ptrdiff_t>(etx + 2));
                u.data.assign(buf_.begin() + static_cast<std::ptrdiff_t>(pos + 1),
                              buf_.begin() + static_cast<std::ptrdiff_t>(etx));
                // From pos + 1, a length of etx - pos covers the data and ETX. A mismatch still
                // yields a frame, with lrc_ok false, for bad_frame() to match.
                u.lrc_ok = lrc(&buf_[pos + 1], etx - pos) == buf_[etx + 1];
                u.when = when;
                out.push_back(std::move(u));
                pos = etx + 2;
                continue;
            }
            size_t end = pos;
            // b is none of the four stop bytes, so end moves at least one step and the outer loop
            // can't stall. A stray ETX is not a stop byte and joins the run.
            while (end < buf_.size() && buf_[end] != STX && buf_[end] != ACK && buf_[end] != NAK && buf_[end] != EOT)
                ++end;
            emit_bytes(pos, end, when, out);
            pos = end;
        }
        // Drops what was turned into units; bytes from pos on wait for the next feed().
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos));
    }

    // Forgets a half-received frame, so that later bytes aren't taken as its continuation.
    void reset() override { buf_.clear(); }

private:
    static constexpr size_t max_pending = 64 * 1024;

    void emit_bytes(size_t from, size_t to, Clock::time_point when, std::vector<Unit> &out)
    {
        Unit u;
        u.kind = Unit::Kind::bytes;
        u.raw.assign(buf_.begin() + static_cast<std::ptrdiff_t>(from), buf_.begin() + static_cast<std::ptrdiff_t>(to));
        u.data = u.raw;
        u.when = when;
        out.push_back(std::move(u));
    }

    Bytes buf_;
};

// Makes one unit of each feed() call and buffers nothing, so the unit boundaries are those of the
// caller's chunks. A length of zero still yields a unit, with no bytes.
class ChunkFramer : public Framer {
public:
    explicit ChunkFramer(Unit::Kind kind) : kind_(kind) {}
    void feed(const uint8_t *data, size_t len, Clock::time_point when, std::vector<Unit> &out) override
    {
        Unit u;
        u.kind = kind_;
        u.raw.assign(data, data + len);
        u.data = u.raw;
        u.when = when;
        out.push_back(std::move(u));
    }

private:
    Unit::Kind kind_;
};

}  // namespace

// StxFramer and ChunkFramer are local to this source file, so these two functions are how other
// code obtains them; the caller owns the result.
std::unique_ptr<Framer> make_stx_framer() { return std::make_unique<StxFramer>(); }

std::unique_ptr<Framer> make_chunk_framer(Unit::Kind kind) { return std::make_unique<ChunkFramer>(kind); }

}  // namespace kdsim
