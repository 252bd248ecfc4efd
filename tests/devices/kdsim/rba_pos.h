// The POS side of a conversation with kdsim's RBA terminal, for its tests:
// frames written by hand (STX, payload, ETX, LRC), the terminal's bytes cut
// into units by kdsim's own framer and taken one at a time, in order, over
// a kstd io (serial line, TCP, or the terminal's 32-byte HID reports).
#ifndef KD_KDSIM_RBA_POS_H
#define KD_KDSIM_RBA_POS_H

#include <deque>
#include <optional>
#include <string>

#include "kdsim/rba.h"
#include "kdsim_test_util.h"

namespace kdsim_test {

class Pos {
public:
    Pos() = default;
    Pos(const Pos &) = delete;
    Pos &operator=(const Pos &) = delete;

    void attach(K_io_t *io, bool hid = false)
    {
        ASSERT_NE(io, nullptr);
        lp_ = &l;
        cp_ = &c;
        hid_ = hid;
        c.attach(l, io);
        restart();
    }
    // Talks over a connection of another loop (a listener's client).
    void use(Loop &loop, Conn &conn)
    {
        lp_ = &loop;
        cp_ = &conn;
        restart();
    }

    // Bytes to the terminal (over HID cut into reports of 30).
    void write(const kdsim::Bytes &b)
    {
        if (!hid_) {
            cp_->write(b);
            return;
        }
        for (size_t at = 0; at < b.size(); at += 30) {
            const size_t n = std::min<size_t>(30, b.size() - at);
            kdsim::Bytes r(32, 0);
            r[0] = 2;
            r[1] = static_cast<uint8_t>(n);
            std::copy(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n),
                      r.begin() + 2);
            cp_->write(r);
        }
    }
    void send(std::string_view payload, bool good_lrc = true) { write(kdsim::stx_frame(payload, good_lrc)); }
    void ack() { write({kdsim::ACK}); }
    void nak() { write({kdsim::NAK}); }

    // The terminal's next unit; nullopt after the wait time.
    std::optional<kdsim::Unit> next()
    {
        if (!lp_->run_until([&] {
                feed();
                return !units_.empty();
            }))
            return std::nullopt;
        kdsim::Unit u = units_.front();
        units_.pop_front();
        return u;
    }

    // The next unit must be of that kind.
    ::testing::AssertionResult expect(kdsim::Unit::Kind kind)
    {
        const auto u = next();
        if (!u)
            return ::testing::AssertionFailure() << "nothing came, " << kdsim::to_string(kind) << " expected";
        if (u->kind != kind)
            return ::testing::AssertionFailure() << kdsim::to_string(u->kind) << " \"" << kdsim::printable(u->raw)
                                                 << "\" came, " << kdsim::to_string(kind) << " expected";
        return ::testing::AssertionSuccess();
    }

    // The terminal's next frame (ACKed unless told otherwise); "<none>" or
    // "<...>" naming what came instead.
    std::string msg(bool ack_it = true)
    {
        const auto u = next();
        if (!u)
            return "<none>";
        if (u->kind != kdsim::Unit::Kind::frame)
            return std::string("<") + kdsim::to_string(u->kind) + " " + kdsim::printable(u->raw) + ">";
        if (!u->lrc_ok)
            return "<bad LRC " + kdsim::printable(u->raw) + ">";
        if (ack_it)
            ack();
        return u->text();
    }

    // A message the terminal answers: its ACK, then the answer.
    std::string ask(std::string_view payload)
    {
        send(payload);
        if (auto r = expect(kdsim::Unit::Kind::ack); !r)
            return std::string("<") + r.message() + ">";
        return msg();
    }

    // A message the terminal only ACKs.
    ::testing::AssertionResult tell(std::string_view payload)
    {
        send(payload);
        return expect(kdsim::Unit::Kind::ack);
    }

    Loop l;
    Conn c;

private:
    void restart()
    {
        fed_ = 0;
        units_.clear();
        framer_ = kdsim::make_stx_framer();
    }

    void feed()
    {
        const kdsim::Bytes &got = cp_->got;
        if (got.size() <= fed_)
            return;
        std::vector<kdsim::Unit> out;
        if (!hid_) {
            framer_->feed(got.data() + fed_, got.size() - fed_, kdsim::Clock::now(), out);
            fed_ = got.size();
        } else {
            while (got.size() - fed_ >= 32) {
                const uint8_t *r = got.data() + fed_;
                EXPECT_EQ(r[0], 2) << "report id";
                EXPECT_TRUE(r[1] >= 1 && r[1] <= 30) << "report length " << int(r[1]);
                if (r[1] >= 1 && r[1] <= 30)
                    framer_->feed(r + 2, r[1], kdsim::Clock::now(), out);
                fed_ += 32;
            }
        }
        units_.insert(units_.end(), out.begin(), out.end());
    }

    Loop *lp_ = &l;
    Conn *cp_ = &c;
    bool hid_ = false;
    size_t fed_ = 0;
    std::deque<kdsim::Unit> units_;
    std::unique_ptr<kdsim::Framer> framer_ = kdsim::make_stx_framer();
};

}  // namespace kdsim_test

#endif
