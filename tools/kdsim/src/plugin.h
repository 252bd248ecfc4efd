// What the protocol plug-ins of kdsim share beside the record (record.h)
// and the scenario file reader (scenario_json.h): the seam to the
// transport (Host), the terminal's side of the STX/ETX/LRC link
// (FrameLink), the choice of a scripted fault, and text helpers.
#ifndef KDSIM_PLUGIN_H
#define KDSIM_PLUGIN_H

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kdsim/kdsim.h"
#include "kdsim/terminal.h"
#include "record.h"

namespace kdsim::plugin {

// ------------------------------------------------------------------ helpers

std::string text_of(const Bytes &b);
Bytes bytes_of(std::string_view s);
std::string upper(std::string s);
bool starts(std::string_view s, std::string_view prefix);
std::vector<std::string> split(std::string_view s, char sep);
std::string hex_of(std::string_view bytes);          // upper-case hex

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
    virtual uint32_t baud() const { return 0; }                    // the line's speed as the POS set it (0 unknown)
};

// ----------------------------------------------------------------- on a Sim

// The Host of a terminal plugged into a Sim: its Core runs on the Sim's
// thread in turns, one at a time; an event that comes while a turn is under
// way (a link change one of the Core's own writes reports) waits for the
// end of that turn. The Core's timers are Sim scripts whose call steps hold
// the terminal (owner) only weakly.
class SimHost : public Host {
public:
    explicit SimHost(Sim &sim) : sim_(sim) {}

    // Runs fn as a turn of the terminal, now or after the turn under way.
    void turn(std::function<void()> fn);
    // From the test's thread: fn as a turn on the Sim's thread; gives back
    // what fn gives.
    template <typename Fn>
    auto call(Fn fn) -> decltype(fn())
    {
        using R = decltype(fn());
        if constexpr (std::is_void_v<R>) {
            sim_.invoke([&] { turn([&] { fn(); }); });
        } else {
            std::optional<R> out;
            sim_.invoke([&] { turn([&] { out = fn(); }); });
            return std::move(*out);
        }
    }
    // From the test's thread: a change of core's scenario, between turns.
    template <typename Core, typename Change>
    void change(Core &core, const Change &fn)
    {
        call([&] {
            fn(core.scenario());
            core.scenario_changed();
        });
    }
    // Plugs terminal in: it becomes the owner and sim's protocol.
    template <typename Terminal>
    std::shared_ptr<Terminal> plug(std::shared_ptr<Terminal> terminal)
    {
        owner_ = terminal;
        sim_.set_protocol(terminal);
        return terminal;
    }

    void write(const Bytes &data) override;
    void after(Ms delay, std::function<void()> fn) override;
    void drop_link() override;
    void vanish() override;
    void come_back() override;
    bool connected() const override;
    uint32_t baud() const override;

private:
    Sim &sim_;
    std::weak_ptr<void> owner_;
    bool busy_ = false;
    std::deque<std::function<void()>> turns_;
};

}  // namespace kdsim::plugin

namespace kdsim {

// ------------------------------------------------------- PluggedTerminal

template <typename Core>
template <typename... CoreArgs>
PluggedTerminal<Core>::PluggedTerminal(Sim &sim, const std::string &record_file, CoreArgs &&...core_args)
    : Recorded(record_file), host_(std::make_unique<plugin::SimHost>(sim)),
      core_(std::make_unique<Core>(*host_, std::forward<CoreArgs>(core_args)..., record_))
{
}

template <typename Core>
PluggedTerminal<Core>::~PluggedTerminal() = default;

template <typename Core>
void PluggedTerminal<Core>::on_connect(Sim &)
{
    host_->turn([this] { core_->on_connect(); });
}

template <typename Core>
bool PluggedTerminal<Core>::on_unit(Sim &, const kdsim::Unit &u)
{
    host_->turn([this, u] { core_->on_unit(u); });
    return true;
}

template <typename Core>
void PluggedTerminal<Core>::on_disconnect(Sim &)
{
    host_->turn([this] { core_->on_disconnect(); });
}

template <typename Core>
template <typename Fn>
auto PluggedTerminal<Core>::on_loop(Fn fn) const -> decltype(fn())
{
    return host_->call(std::move(fn));
}

template <typename Core>
template <typename Terminal>
std::shared_ptr<Terminal> PluggedTerminal<Core>::plug(std::shared_ptr<Terminal> terminal)
{
    plugin::SimHost &host = *terminal->host_;
    return host.plug(std::move(terminal));
}

}  // namespace kdsim

namespace kdsim::plugin {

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

// ------------------------------------------------------------------- link

// A frame of the terminal and how it is written.
struct Out {
    std::string payload;
    std::string shown{};        // what the record shows, when not the payload
    bool eot = false;           // a lone EOT, not a frame (nothing waits for its ACK)
    bool bad_lrc = false;       // the first transmission only
    size_t chunk = 0;           // split writes: bytes per piece, gap apart
    Ms gap{0};
    size_t noise = 0;           // noise bytes before the frame
    bool eot_before = false;    // a lone EOT before the frame
    uint8_t prefix = 0;         // ACK or NAK written with the frame
    bool sent_once = false;
};

// What the fault of the message being handled does to its answer.
struct Style {
    Ms delay{0};
    bool bad_lrc = false;
    size_t chunk = 0;
    Ms gap{0};
    size_t noise = 0;
    bool eot_before = false;
    uint8_t prefix = 0;         // the ACK or NAK goes with the answer
    std::string before, after;  // messages of their own around the answer
    Ms after_delay{0};
};

// The terminal's side of the STX/ETX/LRC link: a good frame is ACKed, a
// bad one NAKed; its own frames wait in a queue and go out one at a time,
// each until the POS ACKs it; a NAK sends it again at once, silence after
// the resend time, and after the last resend it is given up. Timers set
// through later() die with the link. It records what crosses the link,
// and holds the terminal's scenario (its settings resend and max_resends,
// its faults). The terminal (Derived) supplies:
//   void frame_in(const kdsim::Unit &u);   a frame arrived
// and may replace how written bytes are cut (HID reports):
//   size_t piece_limit() const;  (0: as they come)  void wrap_piece(Bytes &piece) const;
template <typename Derived, typename Scenario>
class FrameLink {
public:
    // ---- from the test
    Scenario &scenario() { return sc_; }
    void scenario_changed() { fault_hits_.assign(sc_.faults.size(), 0); }

protected:
    FrameLink(Host &host, Scenario scenario, std::shared_ptr<Recorder> record)
        : host_(host), rec_(std::move(record)), sc_(std::move(scenario))
    {
        scenario_changed();
    }

    void record(Entry::Dir dir, const std::string &kind, const std::string &data)
    {
        if (rec_)
            rec_->add(dir, kind, data);
    }
    void event(const std::string &text) { record(Entry::Dir::event, "event", text); }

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
    // The link came up: true from the second connection on.
    bool link_up()
    {
        link_change(true);
        ++connections_;
        event("connected");
        return connections_ > 1;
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

    // A unit from the POS: frames go to the terminal, ACK and NAK answer
    // the outstanding frame, the rest is recorded.
    void unit_in(const kdsim::Unit &u)
    {
        switch (u.kind) {
        case kdsim::Unit::Kind::frame:
            self().frame_in(u);
            return;
        case kdsim::Unit::Kind::ack:
            record(Entry::Dir::in, "ack", text_of(u.raw));
            on_ack();
            return;
        case kdsim::Unit::Kind::nak:
            record(Entry::Dir::in, "nak", text_of(u.raw));
            on_nak();
            return;
        case kdsim::Unit::Kind::eot:
            record(Entry::Dir::in, "eot", text_of(u.raw));
            return;
        default:
            record(Entry::Dir::in, "noise", text_of(u.raw));
            return;
        }
    }
    // A frame whose LRC fails is recorded and NAKed: false.
    bool frame_ok(const kdsim::Unit &u)
    {
        if (u.lrc_ok)
            return true;
        record(Entry::Dir::in, "bad_lrc", text_of(u.raw));
        write_control(NAK);
        return false;
    }

    // The scenario's fault for the message match(fault) picks, if one is due.
    template <typename Match>
    auto fault_for(Match match)
    {
        return take_fault(sc_.faults, fault_hits_, match);
    }

    // What a fault the terminals share does as its frame arrives: true when
    // the frame is done with (NAKed, left without ACK, ACKed alone, the link
    // dropped); otherwise what it does to the answer goes into style. A
    // terminal's Fault::Action has the first seven; the rest where it plays them.
    template <typename Fault>
    bool link_fault(const Fault &f, Style &style)
    {
        using A = typename Fault::Action;
        const A a = f.action;
        if (a == A::nak) {
            event("fault: NAK");
            write_control(NAK);
            return true;
        }
        if (a == A::ignore) {
            event("fault: no ACK");
            return true;
        }
        if (a == A::silent || a == A::drop) {
            event(a == A::silent ? "fault: no answer" : "fault: drop the link");
            write_control(ACK);
            if (a == A::drop)
                host_.drop_link();
            return true;
        }
        if (a == A::delay)
            style.delay = f.ms;
        if (a == A::bad_lrc)
            style.bad_lrc = true;
        if (a == A::send_before)
            style.before = f.message;
        if constexpr (requires { A::split; }) {
            if (a == A::split) {
                style.chunk = std::max<size_t>(1, f.chunk);
                style.gap = f.gap;
            }
        }
        if constexpr (requires { A::ack_with_reply; }) {
            if (a == A::ack_with_reply)
                style.prefix = ACK;
        }
        if constexpr (requires { A::noise; }) {
            if (a == A::noise)
                style.noise = static_cast<size_t>(std::max(1, f.count));
        }
        if constexpr (requires { A::eot_before; }) {
            if (a == A::eot_before)
                style.eot_before = true;
        }
        if constexpr (requires { A::send_after; }) {
            if (a == A::send_after) {
                style.after = f.message;
                style.after_delay = f.ms;
            }
        }
        return false;
    }

    // An answer in the style its message's fault asks for, delay from now.
    // What the style adds once (the message before, noise, a lone EOT, the
    // ACK or NAK in front) goes with the first answer only.
    void answer(Style &st, std::string payload, Ms delay)
    {
        Out o;
        o.payload = std::move(payload);
        if (!st.before.empty()) {
            queue(Out{st.before});
            st.before.clear();
        }
        o.bad_lrc = st.bad_lrc;
        o.chunk = st.chunk;
        o.gap = st.gap;
        o.noise = st.noise;
        o.eot_before = st.eot_before;
        st.noise = 0;
        st.eot_before = false;
        delay += st.delay;
        if (st.prefix && delay.count() > 0)
            write_control(st.prefix);  // an ACK or NAK never waits for a late answer
        else
            o.prefix = st.prefix;
        st.prefix = 0;
        queue_in(delay, std::move(o));
    }
    // After the message is handled: what its fault has not sent yet.
    void answer_rest(Style &st)
    {
        if (!st.before.empty())
            queue(Out{st.before});
        if (st.prefix)
            write_control(st.prefix);  // nothing was answered: the ACK or NAK goes alone
        if (!st.after.empty())
            queue_in(st.after_delay, Out{st.after});
    }

    void queue_in(Ms delay, Out out)
    {
        if (delay.count() > 0)
            later(delay, [this, out] { queue(out); });
        else
            queue(std::move(out));
    }
    void queue(Out out)
    {
        if (!up_)
            return;
        if (out.eot) {
            // Not a frame: nothing waits for its ACK.
            record(Entry::Dir::out, "eot", std::string(1, static_cast<char>(EOT)));
            write_bytes({EOT}, 0, Ms(0));
            return;
        }
        if (out.prefix && (outstanding_ || !outq_.empty())) {
            write_control(out.prefix);
            out.prefix = 0;
        }
        outq_.push_back(std::move(out));
        pump();
    }
    // The next queued frame goes when none is outstanding.
    void pump()
    {
        if (!up_ || outstanding_ || outq_.empty())
            return;
        outstanding_ = std::move(outq_.front());
        outq_.pop_front();
        resends_ = 0;
        transmit(*outstanding_, false);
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
        if (resends_ < sc_.settings.max_resends) {
            ++resends_;
            transmit(*outstanding_, true);
            return;
        }
        ++resend_gen_;
        give_up();
    }

    void transmit(Out &out, bool resend)
    {
        // Copies first: writing may report the link gone, which clears the queue.
        const bool bad = out.bad_lrc && !out.sent_once;
        const std::string payload = out.payload;
        const std::string shown = shown_of(out);
        Bytes data;
        size_t chunk = 0;
        if (!resend) {
            if (out.prefix) {
                data.push_back(out.prefix);
                record(Entry::Dir::out, out.prefix == ACK ? "ack" : "nak", std::string(1, static_cast<char>(out.prefix)));
                out.prefix = 0;
            }
            if (out.noise) {
                const Bytes n = noise(out.noise);
                data.insert(data.end(), n.begin(), n.end());
                record(Entry::Dir::out, "noise", text_of(n));
                out.noise = 0;
            }
            if (out.eot_before) {
                data.push_back(EOT);
                record(Entry::Dir::out, "eot", std::string(1, static_cast<char>(EOT)));
                out.eot_before = false;
            }
            chunk = out.chunk;
        }
        const Bytes f = stx_frame(payload, !bad);
        data.insert(data.end(), f.begin(), f.end());
        out.sent_once = true;
        const Ms gap = out.gap;
        if (bad)
            event("fault: wrong LRC");
        record(Entry::Dir::out, resend ? "resend" : "msg", shown);
        arm_resend();
        write_bytes(data, chunk, gap);
    }

    // Pieces of chunk bytes (all at once: 0) gap apart, each at most the
    // terminal's piece limit.
    void write_bytes(const Bytes &data, size_t chunk, Ms gap)
    {
        const size_t limit = self().piece_limit();
        size_t per = chunk ? chunk : limit ? limit : data.size();
        if (limit)
            per = std::min(per, limit);
        for (size_t at = 0; at < data.size(); at += per) {
            const size_t n = std::min(per, data.size() - at);
            Bytes piece(data.begin() + static_cast<std::ptrdiff_t>(at), data.begin() + static_cast<std::ptrdiff_t>(at + n));
            self().wrap_piece(piece);
            if (chunk && at > 0)
                later(gap * static_cast<int64_t>(at / per), [this, piece] { host_.write(piece); });
            else
                host_.write(piece);
        }
    }
    void write_control(uint8_t byte)
    {
        record(Entry::Dir::out, byte == ACK ? "ack" : "nak", std::string(1, static_cast<char>(byte)));
        write_bytes({byte}, 0, Ms(0));
    }
    size_t piece_limit() const { return 0; }
    void wrap_piece(Bytes &) const {}

    static const std::string &shown_of(const Out &out) { return out.shown.empty() ? out.payload : out.shown; }
    // Bytes held in the queue: for the fuzz targets' bound.
    size_t queued_bytes() const
    {
        size_t n = 0;
        for (const Out &o : outq_)
            n += o.payload.size() + o.shown.size();
        if (outstanding_)
            n += outstanding_->payload.size() + outstanding_->shown.size();
        return n;
    }

    Host &host_;
    std::shared_ptr<Recorder> rec_;
    Scenario sc_;
    std::vector<int> fault_hits_;  // matches seen per fault (for skip)
    bool up_ = false;
    uint64_t link_gen_ = 0;
    size_t connections_ = 0;
    std::deque<Out> outq_;
    std::optional<Out> outstanding_;
    int resends_ = 0;
    uint64_t resend_gen_ = 0;

private:
    Derived &self() { return static_cast<Derived &>(*this); }
    const Derived &self() const { return static_cast<const Derived &>(*this); }
    // After each transmission: silence sends it again.
    void arm_resend()
    {
        const uint64_t g = ++resend_gen_;
        later(sc_.settings.resend, [this, g] {
            if (g != resend_gen_ || !outstanding_)
                return;
            if (resends_ >= sc_.settings.max_resends) {
                give_up();
                return;
            }
            ++resends_;
            transmit(*outstanding_, true);
        });
    }
    void give_up()
    {
        event("gave up sending " + shown_of(*outstanding_));
        outstanding_.reset();
        pump();
    }
};

}  // namespace kdsim::plugin

#endif
