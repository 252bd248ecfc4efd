// Fixture of the TCPX driver's tests: devices of type "ingenico_tcpx" with
// the real driver, driven through KD_* against kdsim's TCPX terminal on a
// pty, or taken apart in process (the driver's message layer and VEGA
// channel on a device that is not connected).
#ifndef TCPX_FIXTURE_H
#define TCPX_FIXTURE_H

#include <string>
#include <vector>

#include "kdsim/tcpx.h"
#include "sim_fixture.h"
#include "tcpx.h"
#include "timer_arms.h"

namespace tcpxtest {

using namespace kdtest;
using kdsim::Bytes;
using kdsim::Ms;
namespace tsim = kdsim::tcpx;

inline Bytes hexb(const std::string &h)
{
    return kdsim::hex(h);
}

inline std::string str(const Bytes &b)
{
    return std::string(b.begin(), b.end());
}

// A VEGA request as the terminal writes it, made by hand: length, type 4,
// sequence id, status, version 1, the names, service, reason, data length
// (little-endian), data.
inline Bytes vega_request(uint8_t seq, uint8_t service, uint8_t reason, const Bytes &data, uint8_t status = 0,
                          uint8_t version = 1)
{
    const size_t len = 32 + data.size();
    Bytes p;
    p.push_back(static_cast<uint8_t>(len >> 8));
    p.push_back(static_cast<uint8_t>(len));
    p.push_back(4);
    p.push_back(seq);
    p.push_back(status);
    p.push_back(version);
    for (const std::string name : {"VEGA", "PRAVINE"}) {
        for (size_t i = 0; i < 12; ++i)
            p.push_back(i < name.size() ? static_cast<uint8_t>(name[i]) : 0);
    }
    p.push_back(service);
    p.push_back(reason);
    p.push_back(static_cast<uint8_t>(data.size()));
    p.push_back(static_cast<uint8_t>(data.size() >> 8));
    for (uint8_t b : data)
        p.push_back(b);
    return p;
}

// An application list entry of VEGA: its length, the label, a line feed,
// the AID.
inline Bytes app(const std::string &label, const std::string &aid)
{
    const std::string e = label + "\n" + aid;
    Bytes b(e.size() + 1);
    b[0] = static_cast<uint8_t>(e.size());
    std::copy(e.begin(), e.end(), b.begin() + 1);
    return b;
}

// What VEGA sends after an EMV command of the service (-1: any).
inline tsim::VegaAnswer answer(int service, std::vector<tsim::VegaMessage> send, int times = -1, int subcode = -1)
{
    tsim::VegaAnswer a;
    a.service = service;
    a.subcode = subcode;
    a.send = std::move(send);
    a.times = times;
    return a;
}

inline tsim::VegaMessage vmsg(uint8_t service, uint8_t reason, const Bytes &data = {})
{
    tsim::VegaMessage m;
    m.service = service;
    m.reason = reason;
    m.data = data;
    return m;
}

// A fault of the terminal on demand (for a status: the answer's status
// character or byte).
inline tsim::Fault fault(const char *match, tsim::Fault::Action action, int status = 0, int times = 1)
{
    tsim::Fault f;
    f.match = match;
    f.action = action;
    f.status = status;
    f.times = times;
    return f;
}

// A text answer as a reply state takes it.
inline tcpx_reply_t reply(const char *id, char status, const std::string &data)
{
    tcpx_reply_t r;
    r.id = id;
    r.status = status;
    r.data = data;
    return r;
}

// A chip card that comes at once and leaves the reader soon after it is
// asked to.
inline tsim::Scenario chip_card()
{
    tsim::Scenario s;
    s.card.kind = tsim::Card::Kind::insert;
    s.card.delay = Ms(20);
    s.settings.removal_delay = Ms(20);
    return s;
}

// An EMV command as the terminal received it (an F1 packet of type 4).
struct emv_command {
    uint8_t seq = 0;
    uint8_t service = 0;
    uint8_t sub = 0;
    std::string data;
};

// The EMV commands among received messages, in order; of one service when
// service is not negative. A command the driver sent again because its
// acknowledgement was late (the same sequence id and bytes) counts once
// unless resends is set.
inline std::vector<emv_command> emv_commands(const std::vector<std::string> &msgs, int service = -1,
                                             bool resends = false)
{
    std::vector<emv_command> out;
    std::vector<std::string> seen;
    for (const std::string &m : msgs) {
        if (!resends && std::find(seen.begin(), seen.end(), m) != seen.end())
            continue;
        seen.push_back(m);
        // "F1.", length, type 4, sequence id, status, version, the names,
        // service, sub-code, data length, data.
        if (m.size() < 3 + 34 || m.compare(0, 3, "F1.") != 0 || m[3 + 2] != 4)
            continue;
        emv_command c;
        c.seq = static_cast<uint8_t>(m[3 + 3]);
        c.service = static_cast<uint8_t>(m[3 + 30]);
        c.sub = static_cast<uint8_t>(m[3 + 31]);
        c.data = m.substr(3 + 34);
        if (service < 0 || c.service == service)
            out.push_back(c);
    }
    return out;
}

// The frames a device writes, each with the time it left the driver (its
// io's trace; F0 and F1 data decoded from P1.6): what timing tests measure,
// free of the time the line and the simulator take.
class written_frames {
public:
    explicit written_frames(KD_t *dev) : io_(dev->io) { K_io_add_trace(io_, on_trace, this); }
    ~written_frames() { K_io_add_trace(io_, nullptr, nullptr); }
    written_frames(const written_frames &) = delete;
    written_frames &operator=(const written_frames &) = delete;

    struct frame {
        kdsim::Clock::time_point at;
        std::string data;
    };
    std::vector<frame> frames;

    // The times of the frames whose data begins with prefix.
    std::vector<kdsim::Clock::time_point> times(const std::string &prefix) const
    {
        std::vector<kdsim::Clock::time_point> out;
        for (const frame &f : frames)
            if (f.data.rfind(prefix, 0) == 0)
                out.push_back(f.at);
        return out;
    }

private:
    static void on_trace(K_io_t *, int type, const uint8_t *data, size_t len, void *arg)
    {
        auto *self = static_cast<written_frames *>(arg);
        if (type != K_IO_TRACE_WRITE)
            return;
        std::vector<kdsim::Unit> units;
        self->framer_->feed(data, len, kdsim::Clock::now(), units);
        for (const kdsim::Unit &u : units) {
            if (u.kind != kdsim::Unit::Kind::frame)
                continue;
            std::string t = u.text();
            if (t.rfind("F0.", 0) == 0 || t.rfind("F1.", 0) == 0) {
                const auto bytes = tsim::p16_decode(t.substr(3));
                t = t.substr(0, 3) + (bytes ? str(*bytes) : "<no P1.6>");
            }
            self->frames.push_back({u.when, t});
        }
    }

    K_io_t *io_;
    std::unique_ptr<kdsim::Framer> framer_ = kdsim::make_stx_framer();
};

// Table tests against the terminal stop at the first row that failed: with
// the driver broken the rows after it would only wait out their guards.
class TcpxTest : public SimTest {
protected:
    void TearDown() override
    {
        SimTest::TearDown();
        term.reset();
        sim.reset();
    }

    // A device of the TCPX driver on path (not opened); its log in a buffer.
    KD_t *device(const std::string &path)
    {
        KD_t *dev = KD_create(loop, KD_CONN_SERIAL, KD_DEV_INGENICO_TCPX, path.c_str(), nullptr, 0);
        if (dev) {
            devices.push_back(dev);
            KD_dev_logging_enable_buffer(dev, 0x7F, 0, 0);
        }
        return dev;
    }

    // The terminal playing s on a pty, and a device on it (not opened).
    KD_t *on_pty(const tsim::Scenario &s = {})
    {
        tsim::Device d = tsim::start_pty(s);
        term = d.term;
        sim = std::move(d.sim);
        return device(sim->path());
    }

    // ... opened: the open must succeed.
    KD_t *open_on_pty(const tsim::Scenario &s = {})
    {
        KD_t *dev = on_pty(s);
        const cb_rec rec = opened(dev);
        EXPECT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error") << "\n" << term->transcript();
        return dev;
    }

    // Closes dev and waits until the terminal saw its line close, so that
    // an open after it is a new connection there too.
    cb_rec closed_seen(KD_t *dev)
    {
        const size_t before = sim->count(kdsim::Counter::disconnects);
        const cb_rec rec = closed(dev);
        run_until([&] { return sim->count(kdsim::Counter::disconnects) > before; });
        return rec;
    }
    // An open that failed lets the line go: the same wait.
    cb_rec opened_seen(KD_t *dev)
    {
        const size_t before = sim->count(kdsim::Counter::disconnects);
        const cb_rec rec = opened(dev);
        if (rec.result != KD_RESULT_SUCCESS)
            run_until([&] { return sim->count(kdsim::Counter::disconnects) > before; });
        return rec;
    }

    // The messages the terminal received that begin with prefix, in order.
    std::vector<std::string> received_with(const std::string &prefix) const
    {
        std::vector<std::string> out;
        for (const std::string &m : term->received())
            if (m.rfind(prefix, 0) == 0)
                out.push_back(m);
        return out;
    }

    // Lets a row's device go with its terminal: the next row starts afresh.
    void drop(KD_t *dev)
    {
        forget(dev);
        KD_destroy(dev, nullptr, nullptr);
        pump(20);
        term.reset();
        sim.reset();
        seen = 0;
    }

    // What the terminal received since the last call.
    std::vector<std::string> received()
    {
        std::vector<std::string> got = term->received();
        std::vector<std::string> fresh(got.begin() + static_cast<long>(std::min(seen, got.size())), got.end());
        seen = got.size();
        return fresh;
    }

    std::shared_ptr<tsim::Terminal> term;
    std::unique_ptr<kdsim::Sim> sim;
    size_t seen = 0;
};

// The messages of an open as the terminal records them (F1 decoded).
inline const std::string session_cmd(uint8_t cmd)
{
    std::string p = std::string("F1.") + '\0' + '\x1b' + static_cast<char>(cmd) + '\0' + '\x01';
    p += std::string("PRAVINE") + std::string(5, '\0') + std::string("VEGA") + std::string(8, '\0');
    return p;
}

inline std::vector<std::string> open_messages()
{
    return {"50.", "51.S", "5D.4", "5D.3", "5D.5", "60.0", session_cmd(2)};
}

// The messages of a close with no card in the reader and bitmap 0 held.
inline std::vector<std::string> close_messages()
{
    return {session_cmd(3), std::string("F0.") + '\0' + '\x04' + '\x07' + '\0' + '\0' + '\x0c',
            "58.0040" + std::string(64, ' '), "6U.0000000"};
}

} // namespace tcpxtest

#endif
