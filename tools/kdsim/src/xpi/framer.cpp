// What the XPI terminal reads from the POS, cut into units: frames (STX,
// data, ETX, LRC over the data and ETX), lone ACK, NAK and EOT, and the
// noise between them. The commands with a length field are measured by
// that length, for their data may hold any byte, ETX included; the other
// commands run to their first ETX. Also the small text and byte helpers of
// the terminal.
#include <algorithm>
#include <cstring>

#include "xpi_sim.h"

namespace kdsim::xpi {

namespace {

// Reads three bytes from id without a length check, so the caller must hold at least that many.
// The ids are compared byte for byte and need no terminating NUL.
bool length_command(const uint8_t *id)
{
    for (const char *c : kLengthCommands)
        if (std::memcmp(id, c, 3) == 0)
            return true;
    return false;
}

// Keeps one rule: the front of buf_ is where the next unit starts. Each unit put out is erased
// from the front, and a frame still incomplete stays there until a later feed() completes it, so
// input may arrive in pieces of any size.
class XpiFramer : public Framer {
public:
    explicit XpiFramer(std::shared_ptr<const bool> download) : download_(std::move(download)) {}

    void feed(const uint8_t *data, size_t len, Clock::time_point when, std::vector<kdsim::Unit> &out) override
    {
        buf_.insert(buf_.end(), data, data + len);
        while (!buf_.empty()) {
            // The flag is read again for each unit, so a change of mode also applies to bytes
            // already buffered. A null pointer means normal mode throughout.
            if (download_ && *download_) {
                if (!feed_download(when, out))
                    return;
                continue;
            }
            const uint8_t b = buf_[0];
            // These bytes count as units only at the front. Inside a frame they are data, because
            // the frame is measured and removed whole.
            if (b == ACK || b == NAK || b == EOT) {
                emit(b == ACK ? kdsim::Unit::Kind::ack : b == NAK ? kdsim::Unit::Kind::nak : kdsim::Unit::Kind::eot, 1,
                     when, out);
                continue;
            }
            if (b != STX) {
                // The first byte is already known to be noise, so the run is at least 1 long and
                // the loop advances. Noise is not held back: a run split over two feeds comes out
                // as two units.
                size_t n = 1;
                while (n < buf_.size() && buf_[n] != STX && buf_[n] != ACK && buf_[n] != NAK && buf_[n] != EOT)
                    ++n;
                emit(kdsim::Unit::Kind::bytes, n, when, out);
                continue;
            }
            const size_t size = frame_size();
            if (size == 0) {
                // Incomplete: held, up to the largest frame there can be.
                if (buf_.size() > kMaxFrame)
                    emit(kdsim::Unit::Kind::bytes, buf_.size(), when, out);
                return;
            }
            emit(kdsim::Unit::Kind::frame, size, when, out);
        }
    }
    void reset() override { buf_.clear(); }

private:
    // Download mode: STX, data, ETX (not in "W" data packets, which are
    // measured by their length field), CRC-16 high byte first; ACK, NAK,
    // ENQ and EOT alone. false while the frame at the front is not all there.
    bool feed_download(Clock::time_point when, std::vector<kdsim::Unit> &out)
    {
        const uint8_t b = buf_[0];
        if (b == ACK || b == NAK || b == EOT) {
            emit(b == ACK ? kdsim::Unit::Kind::ack : b == NAK ? kdsim::Unit::Kind::nak : kdsim::Unit::Kind::eot, 1,
                 when, out);
            return true;
        }
        if (b != STX) {
            size_t n = 1;
            while (n < buf_.size() && buf_[n] != STX && buf_[n] != ACK && buf_[n] != NAK && buf_[n] != EOT)
                ++n;
            emit(kdsim::Unit::Kind::bytes, n, when, out);
            return true;
        }
        size_t body_end = 0;  // index past the last byte the CRC covers
        size_t data_end = 0;  // index past the data
        // The length counts only what follows seven header bytes, "W" and the length itself
        // included. With length bytes 01 00 (256) the data ends at index 264, the CRC takes 264
        // and 265, and the frame needs 266 bytes. With only STX buffered, the other branch finds
        // no ETX and waits.
        if (buf_.size() >= 2 && buf_[1] == 'W') {
            if (buf_.size() < 4)
                return false;
            const size_t len = (size_t(buf_[2]) << 8) | buf_[3];
            data_end = body_end = 1 + 7 + len;
        } else {
            const auto etx = std::find(buf_.begin() + 1, buf_.end(), ETX);
            if (etx == buf_.end()) {
                if (buf_.size() > kMaxFrame)
                    emit(kdsim::Unit::Kind::bytes, buf_.size(), when, out);
                return false;
            }
            data_end = static_cast<size_t>(etx - buf_.begin());
            // The ETX is under the CRC but not part of the data, hence two separate ends. A "W"
            // packet has no ETX, so there they are equal.
            body_end = data_end + 1;
        }
        if (buf_.size() < body_end + 2)
            return false;
        // Built here and not by emit(), which expects a one-byte XOR check after an ETX.
        kdsim::Unit u;
        u.kind = kdsim::Unit::Kind::frame;
        u.when = when;
        u.raw.assign(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(body_end + 2));
        u.data.assign(buf_.begin() + 1, buf_.begin() + static_cast<std::ptrdiff_t>(data_end));
        const uint16_t crc = crc16(buf_.data() + 1, body_end - 1);
        // lrc_ok carries the CRC result in this mode. A frame that fails is still passed on,
        // marked false.
        u.lrc_ok = crc == ((uint16_t(buf_[body_end]) << 8) | buf_[body_end + 1]);
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(body_end + 2));
        out.push_back(std::move(u));
        return true;
    }

    // The size of the whole frame at the front (STX to LRC), 0 while it is
    // not all there.
    size_t frame_size() const
    {
        size_t from = 1;
        // The id must be complete before an ETX is looked for; otherwise an ETX byte within a
        // length command's data could end the frame too early.
        if (buf_.size() >= 4 && length_command(buf_.data() + 1)) {
            if (buf_.size() < 6)
                return 0;
            const size_t len = (size_t(buf_[4]) << 8) | buf_[5];
            // Skips STX, the id, the length field and the data. For a length of 5 the search
            // starts at index 11; with ETX there and the LRC at 12, the size is 13.
            from = 6 + len;
            if (buf_.size() <= from)
                return 0;
        } else if (buf_.size() < 4) {
            return 0;
        }
        const auto etx = std::find(buf_.begin() + static_cast<std::ptrdiff_t>(from), buf_.end(), ETX);
        // The LRC is taken by position and may have any value, so the frame waits until that byte
        // has arrived.
        if (etx == buf_.end() || etx + 1 == buf_.end())
            return 0;
        return static_cast<size_t>(etx - buf_.begin()) + 2;
    }

    // Moves the first n bytes of buf_ into a unit. For a frame, n must cover STX to LRC.
    void emit(kdsim::Unit::Kind kind, size_t n, Clock::time_point when, std::vector<kdsim::Unit> &out)
    {
        kdsim::Unit u;
        u.kind = kind;
        u.when = when;
        u.raw.assign(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
        if (kind == kdsim::Unit::Kind::frame) {
            u.data.assign(u.raw.begin() + 1, u.raw.end() - 2);
            uint8_t lrc = 0;
            // Covers the data and ETX, leaving out STX and the LRC itself: data 41 with ETX 03
            // gives 42.
            for (size_t i = 1; i + 1 < n; ++i)
                lrc ^= u.raw[i];
            u.lrc_ok = lrc == u.raw[n - 1];
        } else {
            u.data = u.raw;
        }
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
        out.push_back(std::move(u));
    }

    Bytes buf_;
    // Shared with whoever switches the mode; the framer only reads it.
    std::shared_ptr<const bool> download_;
};

}  // namespace

std::unique_ptr<Framer> make_framer() { return std::make_unique<XpiFramer>(nullptr); }

std::unique_ptr<Framer> make_framer(std::shared_ptr<const bool> download)
{
    return std::make_unique<XpiFramer>(std::move(download));
}

// Takes each byte from its highest bit. For the single byte 01, seven zero bits leave the register
// at 0 and the last bit makes it 0x8005. Empty input gives 0.
uint16_t crc16(const uint8_t *data, size_t len)
{
    // Polynomial x^16 + x^15 + x^2 + 1, the register shifted left, starting at 0.
    uint16_t reg = 0;
    for (size_t i = 0; i < len; ++i) {
        for (int bit = 7; bit >= 0; --bit) {
            const bool in = (data[i] >> bit) & 1;
            const bool top = reg & 0x8000;
            reg = static_cast<uint16_t>(reg << 1);
            // The bit shifted out stands for x^16, so the constant holds only the lower terms.
            if (top != in)
                reg ^= 0x8005;
        }
    }
    return reg;
}

// ------------------------------------------------------------------ helpers

namespace {

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

}  // namespace

// An odd length fails with out empty; a bad digit fails with the bytes before it left in out. As
// out is cleared first, hex must not be a view of it.
bool unhex(std::string_view hex, std::string &out)
{
    out.clear();
    if (hex.size() % 2)
        return false;
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out += static_cast<char>(hi << 4 | lo);
    }
    return true;
}

std::string base64(std::string_view bytes)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The casts to uint8_t keep bytes from 0x80 up from being sign-extended into the other
        // bits.
        const uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6)
            out += alphabet[(v >> s) & 63];
    }
    // One or two bytes remain, filled up with zero bits and "=": "A" gives "QQ==", "AB" gives
    // "QUI=".
    if (i < bytes.size()) {
        const bool two = i + 1 < bytes.size();
        const uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | (two ? uint32_t(uint8_t(bytes[i + 1])) << 8 : 0);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += two ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Lengths below 128 are a single byte. Longer ones get a first byte of 0x80 plus the count of
// length bytes, highest byte first: 300 becomes 82 01 2C.
std::string ber_length(size_t n)
{
    if (n < 0x80)
        return std::string(1, static_cast<char>(n));
    std::string digits;
    for (size_t v = n; v; v >>= 8)
        digits.insert(digits.begin(), static_cast<char>(v & 0xFF));
    return static_cast<char>(0x80 | digits.size()) + digits;
}

// tag_hex must be whole pairs of hex digits, since the result of unhex() is not looked at. The
// value is raw bytes: tag "5A" with bytes 12 34 gives 5A 02 12 34.
std::string tlv(std::string_view tag_hex, std::string_view value)
{
    std::string tag;
    unhex(tag_hex, tag);
    return tag + ber_length(value.size()) + std::string(value);
}

// An odd count gets a leading zero, so "123" becomes 01 23.
std::string bcd(std::string_view digits)
{
    std::string d(digits);
    if (d.size() % 2)
        d.insert(d.begin(), '0');
    std::string out;
    unhex(d, out);
    return out;
}

std::string mask_pan(const std::string &pan)
{
    std::string m = pan;
    // Keeps the first six and last four characters; ten or fewer come back unchanged. Adding 4 to
    // i, not subtracting it from the size, avoids unsigned wrap-around on short input.
    for (size_t i = 6; i + 4 < m.size(); ++i)
        m[i] = '*';
    return m;
}

// A track given by the card is returned as it stands; otherwise one is built, with its start and
// end sentinels. The expiry is inserted as stored, so it must already be in track order.
std::string track1_of(const Card &c)
{
    if (!c.track1.empty())
        return c.track1;
    return "%B" + c.pan + "^" + c.name + "^" + c.expiry + "201" + "0000000000000?";
}

std::string track2_of(const Card &c)
{
    if (!c.track2.empty())
        return c.track2;
    return ";" + c.pan + "=" + c.expiry + "201" + "0000000000?";
}

}  // namespace kdsim::xpi
