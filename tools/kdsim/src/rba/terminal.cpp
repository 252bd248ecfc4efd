// The RBA terminal as a kdsim protocol plug-in: a PluggedTerminal
// (kdsim/terminal.h, plugin.h), whose Core runs on the Sim's thread in
// turns; here its own calls, carried there.
#include "rba_internal.h"

namespace kdsim::rba {

namespace {

// STX framing inside the terminal's 32-byte HID reports: report id, payload
// length (1 to 30), payload, padding.
class HidFramer : public Framer {
public:
    // The first two bytes are stripped and only the payload goes to inner_, which stays the same
    // object from call to call, so a message split over several reports reaches it as one run of
    // bytes.
    void feed(const uint8_t *data, size_t len, Clock::time_point when, std::vector<kdsim::Unit> &out) override
    {
        // The test of len comes first because data[1] may be read only when two bytes are there. A
        // full report passes with length 30, since 30 + 2 fits in 32; the padding after a shorter
        // payload is dropped.
        if (len >= 2 && data[1] >= 1 && data[1] <= kHidPayload && size_t(data[1]) + 2 <= len) {
            inner_->feed(data + 2, data[1], when, out);
            return;
        }
        // A report with a zero, oversized or overrunning length is passed up whole as a bytes
        // unit, and inner_ keeps whatever it had gathered.
        kdsim::Unit u;
        u.kind = kdsim::Unit::Kind::bytes;
        u.raw.assign(data, data + len);
        u.data = u.raw;
        u.when = when;
        out.push_back(std::move(u));
    }
    void reset() override { inner_->reset(); }

private:
    std::unique_ptr<Framer> inner_ = make_stx_framer();
};

}  // namespace

// The base is built before opt_, so make_framer, which reads opt_, must not run until this
// constructor has finished.
Terminal::Terminal(Sim &sim, Scenario scenario, const Options &options)
    : PluggedTerminal(sim, options.record_file, std::move(scenario), options), opt_(options)
{
}

std::shared_ptr<Terminal> Terminal::attach(Sim &sim, Scenario scenario, const Options &options)
{
    return plug(std::shared_ptr<Terminal>(new Terminal(sim, std::move(scenario), options)));
}

// ---- Protocol

std::unique_ptr<Framer> Terminal::make_framer()
{
    // opt_.hid must agree with the kind of Sim attached to: start_hid sets both together.
    if (opt_.hid)
        return std::make_unique<HidFramer>();
    return make_stx_framer();
}

// ---- the scenario between steps

void Terminal::set_scenario(const Scenario &scenario)
{
    // The scenario is replaced and the core told of it in one turn on the loop, so no other turn
    // falls between the two. The lambda borrows the argument by reference, so it has to run before
    // on_loop returns.
    on_loop([&] {
        core_->scenario() = scenario;
        core_->scenario_changed();
    });
}

// Edits the scenario in place through the callback, where set_scenario replaces it whole;
// add_fault and clear_faults are both built on this.
void Terminal::update(const std::function<void(Scenario &)> &change) { host_->change(*core_, change); }

// The new fault goes to the end of the list, behind those already there.
void Terminal::add_fault(const Fault &fault) { update([&](Scenario &s) { s.faults.push_back(fault); }); }

void Terminal::clear_faults() { update([](Scenario &s) { s.faults.clear(); }); }

void Terminal::swap(const UnitData &unit) { on_loop([&] { core_->swap(unit); }); }

void Terminal::swap() { on_loop([&] { core_->swap_next(); }); }

void Terminal::present_card(const Card &card) { on_loop([&] { core_->present_card(card); }); }

void Terminal::insert_card(const Card &card) { on_loop([&] { core_->insert_card(card); }); }

void Terminal::remove_card() { on_loop([&] { core_->remove_card(); }); }

void Terminal::send_message(std::string_view payload)
{
    // The lambda works on this owned copy, so the core's call does not depend on the caller's
    // buffer. The lookups by name below do the same.
    const std::string p(payload);
    on_loop([&] { core_->send_message(p); });
}

void Terminal::reboot() { on_loop([&] { core_->reboot(); }); }

// ---- state

UnitData Terminal::unit() const { return on_loop([&] { return core_->unit(); }); }

std::string Terminal::config(std::string_view group_index) const
{
    const std::string k(group_index);
    // The lambda returns by value, so the caller gets its own copy, made during the turn on the
    // loop.
    return on_loop([&] { return core_->config(k); });
}

std::string Terminal::variable(std::string_view number) const
{
    const std::string k(number);
    return on_loop([&] { return core_->variable(k); });
}

std::optional<File> Terminal::file(std::string_view name) const
{
    const std::string k(name);
    return on_loop([&] { return core_->file(k); });
}

std::vector<std::string> Terminal::printed() const { return on_loop([&] { return core_->printed(); }); }

std::string Terminal::display() const { return on_loop([&] { return core_->display(); }); }

bool Terminal::card_in_reader() const { return on_loop([&] { return core_->card_in_reader(); }); }

int64_t Terminal::amount() const { return on_loop([&] { return core_->amount(); }); }

std::string Terminal::txn_type() const { return on_loop([&] { return core_->txn_type(); }); }

// ------------------------------------------------------------- factories

HidOptions hid_options(const UnitData &unit, uint16_t product)
{
    HidOptions h;
    h.vendor = 0x0B00;
    // Product 0 means the default id.
    h.product = product ? product : 0x0071;
    h.product_string = unit.model;
    h.manufacturer = "Ingenico";
    h.serial = unit.serial;
    // The report id and length set here give the report shape that HidFramer takes apart.
    h.report_id = kHidReportId;
    h.report_length = kHidReport;
    return h;
}

// The Sim has to exist before the terminal, which attaches to it; the Device returned holds both.
Device start_pty(const Scenario &scenario, const PtyOptions &pty, const Options &options)
{
    Device d;
    d.sim = Sim::pty(pty);
    d.term = Terminal::attach(*d.sim, scenario, options);
    return d;
}

Device start_listen(const Scenario &scenario, const ListenOptions &listen, const Options &options)
{
    Device d;
    d.sim = Sim::tcp_listen(listen);
    d.term = Terminal::attach(*d.sim, scenario, options);
    return d;
}

Device start_connect(const Scenario &scenario, ConnectOptions connect, const Options &options)
{
    // Connecting is held back until the terminal is attached; connect is a by-value copy, so the
    // caller's options stay as they were.
    connect.connect_now = false;
    Options o = options;
    o.connect_in = true;
    Device d;
    d.sim = Sim::connect_in(connect);
    d.term = Terminal::attach(*d.sim, scenario, o);
    // This comes last so that the terminal is already in place when the Sim acts on it.
    d.sim->come_back();
    return d;
}

Device start_hid(const Scenario &scenario, uint16_t product, const Options &options)
{
    // Works on a copy because options is const; the hid flag makes make_framer choose the report
    // framing.
    Options o = options;
    o.hid = true;
    Device d;
    d.sim = Sim::hid(hid_options(scenario.unit, product));
    d.term = Terminal::attach(*d.sim, scenario, o);
    return d;
}

}  // namespace kdsim::rba

// Instantiates the template's members for Core in this source file. It stands outside kdsim::rba
// because an explicit instantiation must be in a namespace that encloses the template's own.
template class kdsim::PluggedTerminal<kdsim::rba::Core>;
