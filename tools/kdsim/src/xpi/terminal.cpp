// The XPI terminal as a kdsim protocol plug-in: the Core runs on the Sim's
// thread; the test's calls are carried there with Sim::invoke; the Core's
// timers are Sim scripts whose call steps hold the terminal only weakly. A
// link event that a write of the Core itself causes is handled after the
// Core's current step, never inside it.
#include <optional>
#include <type_traits>

#include "xpi_sim.h"

namespace kdsim::xpi {

struct Terminal::Host : public xpi::Host {
    Sim &sim;
    std::weak_ptr<Terminal> self;
    explicit Host(Sim &s) : sim(s) {}

    void write(const Bytes &data) override { sim.send(data); }
    void after(Ms delay, std::function<void()> fn) override
    {
        std::weak_ptr<Terminal> w = self;
        sim.run(Script().delay(delay).call([w, fn = std::move(fn)] {
            if (auto t = w.lock())
                t->step([&] { fn(); });
        }));
    }
    void drop_link() override
    {
        after(Ms(0), [this] { sim.disconnect(); });
    }
    void vanish() override { sim.vanish(); }
    void come_back() override { sim.come_back(); }
    bool connected() const override { return sim.connected(); }
    uint32_t baud() const override { return sim.pty_baud(); }
};

Terminal::Terminal(Sim &sim, Scenario scenario, const Options &options)
    : sim_(sim), record_(std::make_shared<Recorder>(options.record_file)), host_(std::make_unique<Host>(sim))
{
    core_ = std::make_unique<Core>(*host_, std::move(scenario), record_);
}

Terminal::~Terminal() = default;

std::shared_ptr<Terminal> Terminal::attach(Sim &sim, Scenario scenario, const Options &options)
{
    std::shared_ptr<Terminal> t(new Terminal(sim, std::move(scenario), options));
    t->host_->self = t;
    sim.set_protocol(t);
    return t;
}

void Terminal::step(const std::function<void()> &fn)
{
    if (busy_) {
        std::weak_ptr<Terminal> w = weak_from_this();
        sim_.run(Script().delay(Ms(0)).call([w, fn] {
            if (auto t = w.lock())
                t->step(fn);
        }));
        return;
    }
    busy_ = true;
    fn();
    busy_ = false;
}

template <typename Fn>
auto Terminal::on_loop(Fn fn) const -> decltype(fn())
{
    using R = decltype(fn());
    auto *self = const_cast<Terminal *>(this);
    if constexpr (std::is_void_v<R>) {
        sim_.invoke([&] { self->step([&] { fn(); }); });
    } else {
        std::optional<R> out;
        sim_.invoke([&] { self->step([&] { out = fn(); }); });
        return std::move(*out);
    }
}

std::unique_ptr<Framer> Terminal::make_framer() { return xpi::make_framer(core_->download_flag()); }
void Terminal::on_connect(Sim &) { step([this] { core_->on_connect(); }); }
bool Terminal::on_unit(Sim &, const kdsim::Unit &u)
{
    step([this, u] { core_->on_unit(u); });
    return true;
}
void Terminal::on_disconnect(Sim &) { step([this] { core_->on_disconnect(); }); }

void Terminal::update(const std::function<void(Scenario &)> &change)
{
    on_loop([&] {
        change(core_->scenario());
        core_->scenario_changed();
    });
}

void Terminal::add_fault(const Fault &fault)
{
    update([&](Scenario &s) { s.faults.push_back(fault); });
}

void Terminal::present_card(const Card &card)
{
    on_loop([&] { core_->present_card(card); });
}

void Terminal::swap(const Info &info)
{
    on_loop([&] { core_->swap(info); });
}

void Terminal::send_message(std::string_view payload)
{
    const std::string p(payload);
    on_loop([&] { core_->send_message(p); });
}

void Terminal::send_eot()
{
    on_loop([&] { core_->send_eot(); });
}

Info Terminal::info() const
{
    return on_loop([&] { return core_->info(); });
}
std::string Terminal::idle_prompt() const
{
    return on_loop([&] { return core_->idle_prompt(); });
}
std::string Terminal::display() const
{
    return on_loop([&] { return core_->display(); });
}
bool Terminal::request_pending() const
{
    return on_loop([&] { return core_->request_pending(); });
}
int64_t Terminal::amount() const
{
    return on_loop([&] { return core_->amount(); });
}

std::vector<Entry> Terminal::entries() const { return record_->entries(); }

std::vector<std::string> Terminal::received() const
{
    std::vector<std::string> out;
    for (const Entry &e : record_->entries())
        if (e.dir == Entry::Dir::in && e.kind == "msg")
            out.push_back(e.data);
    return out;
}

std::vector<std::string> Terminal::sent() const
{
    std::vector<std::string> out;
    for (const Entry &e : record_->entries())
        if (e.dir == Entry::Dir::out && e.kind == "msg")
            out.push_back(e.data);
    return out;
}

void Terminal::clear_record() { record_->clear(); }

std::optional<std::string> Terminal::wait_in(std::string_view prefix, Ms timeout) const
{
    return record_->wait(Entry::Dir::in, prefix, timeout);
}

std::optional<std::string> Terminal::wait_out(std::string_view prefix, Ms timeout) const
{
    return record_->wait(Entry::Dir::out, prefix, timeout);
}

bool Terminal::wait_event(std::string_view prefix, Ms timeout) const { return record_->wait_event(prefix, timeout); }

std::string Terminal::transcript() const { return record_->transcript(); }

Device start_pty(const Scenario &scenario, const PtyOptions &pty, const Options &options)
{
    Device d;
    d.sim = Sim::pty(pty);
    d.term = Terminal::attach(*d.sim, scenario, options);
    return d;
}

}  // namespace kdsim::xpi

namespace kdsim::xpi {

std::map<std::string, std::string> Terminal::files() const
{
    return on_loop([&] { return core_->files(); });
}

bool Terminal::download_mode() const
{
    return on_loop([&] { return core_->download_mode(); });
}

}  // namespace kdsim::xpi
