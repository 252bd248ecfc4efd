// The XPI terminal as a kdsim protocol plug-in: a PluggedTerminal
// (kdsim/terminal.h, plugin.h), whose Core runs on the Sim's thread in
// turns; here its own calls, carried there.
#include "xpi_sim.h"

namespace kdsim::xpi {

Terminal::Terminal(Sim &sim, Scenario scenario, const Options &options)
    : PluggedTerminal(sim, options.record_file, std::move(scenario))
{
}

std::shared_ptr<Terminal> Terminal::attach(Sim &sim, Scenario scenario, const Options &options)
{
    return plug(std::shared_ptr<Terminal>(new Terminal(sim, std::move(scenario), options)));
}

// The framer shares the core's download flag instead of a copy of its value, so it sees the mode
// change when the core flips it.
std::unique_ptr<Framer> Terminal::make_framer() { return xpi::make_framer(core_->download_flag()); }
void Terminal::update(const std::function<void(Scenario &)> &change) { host_->change(*core_, change); }

void Terminal::add_fault(const Fault &fault) { update([&](Scenario &s) { s.faults.push_back(fault); }); }

void Terminal::present_card(const Card &card) { on_loop([&] { core_->present_card(card); }); }

void Terminal::swap(const Info &info) { on_loop([&] { core_->swap(info); }); }

void Terminal::send_message(std::string_view payload)
{
    // The core takes a std::string, so the view is copied into one first.
    const std::string p(payload);
    on_loop([&] { core_->send_message(p); });
}

void Terminal::send_eot() { on_loop([&] { core_->send_eot(); }); }

// The core returns a reference, but the lambda's deduced return type is a plain value. The copy is
// therefore made on the Sim's thread, and the caller never reads the core's own object.
Info Terminal::info() const { return on_loop([&] { return core_->info(); }); }
std::string Terminal::idle_prompt() const { return on_loop([&] { return core_->idle_prompt(); }); }
std::string Terminal::display() const { return on_loop([&] { return core_->display(); }); }
bool Terminal::request_pending() const { return on_loop([&] { return core_->request_pending(); }); }
int64_t Terminal::amount() const { return on_loop([&] { return core_->amount(); }); }

Device start_pty(const Scenario &scenario, const PtyOptions &pty, const Options &options)
{
    // The Sim has to exist before the terminal, which is attached to it; the Device returned holds
    // both.
    Device d;
    d.sim = Sim::pty(pty);
    d.term = Terminal::attach(*d.sim, scenario, options);
    return d;
}

}  // namespace kdsim::xpi

namespace kdsim::xpi {

// Copies the whole map within the turn, so the result does not follow later downloads.
std::map<std::string, std::string> Terminal::files() const { return on_loop([&] { return core_->files(); }); }

bool Terminal::download_mode() const { return on_loop([&] { return core_->download_mode(); }); }

}  // namespace kdsim::xpi

// Instantiates the shared base for this Core here, so its members are compiled in this unit. It
// stands outside the namespaces because an explicit instantiation must appear in a namespace
// enclosing the template.
template class kdsim::PluggedTerminal<kdsim::xpi::Core>;
