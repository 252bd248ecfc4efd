// The XPI terminal as a kdsim protocol plug-in: its Core runs on the
// Sim's thread in turns through the plug-ins' SimHost (plugin.h), which
// carries the test's calls there and holds the terminal only weakly in the
// Core's timers.
#include "xpi_sim.h"

namespace kdsim::xpi {

struct Terminal::Host : plugin::SimHost {
    using SimHost::SimHost;
};

Terminal::Terminal(Sim &sim, Scenario scenario, const Options &options)
    : Recorded(options.record_file), host_(std::make_unique<Host>(sim))
{
    core_ = std::make_unique<Core>(*host_, std::move(scenario), record_);
}

Terminal::~Terminal() = default;

std::shared_ptr<Terminal> Terminal::attach(Sim &sim, Scenario scenario, const Options &options)
{
    std::shared_ptr<Terminal> t(new Terminal(sim, std::move(scenario), options));
    return t->host_->plug(t);
}

template <typename Fn>
auto Terminal::on_loop(Fn fn) const -> decltype(fn())
{
    return host_->call(std::move(fn));
}

std::unique_ptr<Framer> Terminal::make_framer() { return xpi::make_framer(core_->download_flag()); }
void Terminal::on_connect(Sim &) { host_->turn([this] { core_->on_connect(); }); }
bool Terminal::on_unit(Sim &, const kdsim::Unit &u)
{
    host_->turn([this, u] { core_->on_unit(u); });
    return true;
}
void Terminal::on_disconnect(Sim &) { host_->turn([this] { core_->on_disconnect(); }); }

void Terminal::update(const std::function<void(Scenario &)> &change) { host_->change(*core_, change); }

void Terminal::add_fault(const Fault &fault) { update([&](Scenario &s) { s.faults.push_back(fault); }); }

void Terminal::present_card(const Card &card) { on_loop([&] { core_->present_card(card); }); }

void Terminal::swap(const Info &info) { on_loop([&] { core_->swap(info); }); }

void Terminal::send_message(std::string_view payload)
{
    const std::string p(payload);
    on_loop([&] { core_->send_message(p); });
}

void Terminal::send_eot() { on_loop([&] { core_->send_eot(); }); }

Info Terminal::info() const { return on_loop([&] { return core_->info(); }); }
std::string Terminal::idle_prompt() const { return on_loop([&] { return core_->idle_prompt(); }); }
std::string Terminal::display() const { return on_loop([&] { return core_->display(); }); }
bool Terminal::request_pending() const { return on_loop([&] { return core_->request_pending(); }); }
int64_t Terminal::amount() const { return on_loop([&] { return core_->amount(); }); }

Device start_pty(const Scenario &scenario, const PtyOptions &pty, const Options &options)
{
    Device d;
    d.sim = Sim::pty(pty);
    d.term = Terminal::attach(*d.sim, scenario, options);
    return d;
}

}  // namespace kdsim::xpi

namespace kdsim::xpi {

std::map<std::string, std::string> Terminal::files() const { return on_loop([&] { return core_->files(); }); }

bool Terminal::download_mode() const { return on_loop([&] { return core_->download_mode(); }); }

}  // namespace kdsim::xpi
