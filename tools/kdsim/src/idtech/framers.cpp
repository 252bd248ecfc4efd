// What an ID TECH reader makes of the host's bytes: over HID, reports
// whose data is gathered until a report without the "more" bit ends the
// frame; over a serial line, frames cut from the stream by their length
// field. Each frame is checked as a reader checks it (STX, length, LRC,
// CKSUM, ETX); what fails is handed on as a bad frame or as bytes, so that
// a test sees everything the host sent.
#include <algorithm>

#include "kdsim/idtech.h"

namespace kdsim::idtech {

namespace {

// Beyond this a frame in the making is given up (the length field cannot
// say more than 65535 data bytes).
constexpr size_t kMaxFrame = 65535 + 6;

Unit frame_unit(const Bytes &raw, Clock::time_point when)
{
    Unit u;
    u.kind = Unit::Kind::frame;
    u.raw = raw;
    u.when = when;
    if (std::optional<Bytes> data = unframe(raw)) {
        u.data = std::move(*data);
        u.lrc_ok = true;
    } else {
        u.lrc_ok = false;
    }
    return u;
}

Unit other_unit(Unit::Kind kind, const Bytes &raw, Clock::time_point when)
{
    Unit u;
    u.kind = kind;
    u.raw = raw;
    u.data = raw;
    u.when = when;
    return u;
}

class HidFramer : public Framer {
public:
    // Each piece of input is one report as it travels (no id byte).
    void feed(const uint8_t *data, size_t len, Clock::time_point when, std::vector<Unit> &out) override
    {
        if (len != 1 + kReportData) {
            out.push_back(other_unit(Unit::Kind::report, Bytes(data, data + len), when));
            return;
        }
        const uint8_t c = data[0];
        const size_t n = std::min<size_t>(c & 0x3F, kReportData);
        if (pending_.size() + n > kMaxFrame) {
            out.push_back(other_unit(Unit::Kind::bytes, pending_, when));
            pending_.clear();
            return;
        }
        pending_.insert(pending_.end(), data + 1, data + 1 + n);
        if (c & kMore)
            return;
        if (!pending_.empty())
            out.push_back(frame_unit(pending_, when));
        pending_.clear();
    }
    void reset() override { pending_.clear(); }

private:
    Bytes pending_;
};

class SerialFramer : public Framer {
public:
    void feed(const uint8_t *data, size_t len, Clock::time_point when, std::vector<Unit> &out) override
    {
        buf_.insert(buf_.end(), data, data + len);
        for (;;) {
            if (buf_.empty())
                return;
            if (buf_[0] != STX) {
                auto next = std::find(buf_.begin() + 1, buf_.end(), STX);
                out.push_back(other_unit(Unit::Kind::bytes, Bytes(buf_.begin(), next), when));
                buf_.erase(buf_.begin(), next);
                continue;
            }
            if (buf_.size() < 3)
                return;
            const size_t n = buf_[1] | static_cast<size_t>(buf_[2]) << 8;
            if (buf_.size() < n + 6)
                return;
            out.push_back(frame_unit(Bytes(buf_.begin(), buf_.begin() + static_cast<long>(n + 6)), when));
            buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(n + 6));
        }
    }
    void reset() override { buf_.clear(); }

private:
    Bytes buf_;
};

}  // namespace

std::unique_ptr<Framer> make_hid_framer()
{
    return std::make_unique<HidFramer>();
}

std::unique_ptr<Framer> make_serial_framer()
{
    return std::make_unique<SerialFramer>();
}

}  // namespace kdsim::idtech
