// The TCPX terminal as a kdsim protocol plug-in: a PluggedTerminal
// (kdsim/terminal.h, plugin.h), whose Core runs on the Sim's thread in
// turns; here its own calls, carried there.
#include "tcpx_internal.h"

namespace kdsim::tcpx {

Terminal::Terminal(Sim &sim, Scenario scenario, const Options &options)
    : PluggedTerminal(sim, options.record_file, std::move(scenario))
{
}

std::shared_ptr<Terminal> Terminal::attach(Sim &sim, Scenario scenario, const Options &options)
{
    // The new terminal passes through plug before the caller gets it, so constructing one alone is
    // not enough; new ways to create a terminal should go through here.
    return plug(std::shared_ptr<Terminal>(new Terminal(sim, std::move(scenario), options)));
}

// ---- Protocol

std::unique_ptr<Framer> Terminal::make_framer() { return make_stx_framer(); }

// ---- the scenario between steps

void Terminal::update(const std::function<void(Scenario &)> &change) { host_->change(*core_, change); }

// The change holds the fault by reference, so it has to be applied before update returns. New
// faults go behind those already in the scenario.
void Terminal::add_fault(const Fault &fault) { update([&](Scenario &s) { s.faults.push_back(fault); }); }

// Removes the faults the scenario came with as well as those added by add_fault.
void Terminal::clear_faults() { update([](Scenario &s) { s.faults.clear(); }); }

void Terminal::swap(const Identity &identity) { on_loop([&] { core_->swap(identity); }); }

void Terminal::swap() { on_loop([&] { core_->swap_next(); }); }

void Terminal::insert_card() { on_loop([&] { core_->insert_card(); }); }

void Terminal::remove_card() { on_loop([&] { core_->remove_card(); }); }

void Terminal::send_vega(const VegaMessage &message) { on_loop([&] { core_->send_vega(message); }); }

void Terminal::send_message(std::string_view payload)
{
    const std::string p(payload);
    on_loop([&] { core_->send_message(p); });
}

// ---- state

Identity Terminal::identity() const { return on_loop([&] { return core_->identity(); }); }

// Core returns a reference, but the lambda's deduced return type is a plain std::string, so the
// copy is made in the Sim's turn. Returning the reference instead would let the caller read the
// string while Core changes it.
std::string Terminal::loadid() const { return on_loop([&] { return core_->loadid(); }); }

bool Terminal::session_open() const { return on_loop([&] { return core_->session_open(); }); }

bool Terminal::card_in_reader() const { return on_loop([&] { return core_->card_in_reader(); }); }

std::string Terminal::display() const { return on_loop([&] { return core_->display(); }); }

std::string Terminal::datetime() const { return on_loop([&] { return core_->datetime(); }); }

Bytes Terminal::init_data() const { return on_loop([&] { return core_->init_data(); }); }

// Takes a full copy through init_data() and counts that.
size_t Terminal::init_data_size() const { return init_data().size(); }

unsigned Terminal::beeps() const { return on_loop([&] { return core_->beeps(); }); }

uint8_t Terminal::vega_seq() const { return on_loop([&] { return core_->vega_seq(); }); }

// -1 until an EMV command has been taken, which is why this is an int, unlike vega_seq(). The two
// are read in separate turns, so Core may move on between the calls.
int Terminal::last_command_seq() const { return on_loop([&] { return core_->last_command_seq(); }); }

// ------------------------------------------------------------- factories

Device start_pty(const Scenario &scenario, const PtyOptions &pty, const Options &options)
{
    // The Sim must exist before attach, which is given a reference to it; the Device then keeps
    // both.
    Device d;
    d.sim = Sim::pty(pty);
    d.term = Terminal::attach(*d.sim, scenario, options);
    return d;
}

}  // namespace kdsim::tcpx

// Instantiated here because Core is a complete type in this file, through tcpx_internal.h.
template class kdsim::PluggedTerminal<kdsim::tcpx::Core>;
