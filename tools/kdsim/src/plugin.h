// What the protocol plug-ins of kdsim share beside the record (record.h)
// and the scenario file reader (scenario_json.h): the seam to the
// transport (Host), the terminal's side of the STX/ETX/LRC link
// (FrameLink), the choice of a scripted fault, and text helpers.
#ifndef KDSIM_PLUGIN_H
#define KDSIM_PLUGIN_H

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kdsim/kdsim.h"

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

// ------------------------------------------------------------------ helpers

std::string text_of(const Bytes &b);
Bytes bytes_of(std::string_view s);
std::string upper(std::string s);
bool starts(std::string_view s, std::string_view prefix);
std::vector<std::string> split(std::string_view s, char sep);
std::string hex_of(std::string_view bytes);          // upper-case hex

}  // namespace kdsim::plugin

#endif
