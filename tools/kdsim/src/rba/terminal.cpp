// The RBA terminal as a kdsim protocol plug-in: the Core runs on the Sim's
// thread; the test's calls are carried there with Sim::invoke; the Core's
// timers are Sim scripts whose call steps hold the terminal only weakly.
// A link event that a write of the Core itself causes (a peer gone while we
// write) is handled after the Core's current step, never inside it.
#include <optional>
#include <type_traits>

#include "rba_internal.h"

namespace kdsim::rba {

namespace {

// STX framing inside the terminal's 32-byte HID reports: report id, payload
// length (1 to 30), payload, padding.
class HidFramer : public Framer {
public:
    void feed(const uint8_t *data, size_t len, Clock::time_point when, std::vector<kdsim::Unit> &out) override
    {
        if (len >= 2 && data[1] >= 1 && data[1] <= kHidPayload && size_t(data[1]) + 2 <= len) {
            inner_->feed(data + 2, data[1], when, out);
            return;
        }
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

struct Terminal::Host : public rba::Host {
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
};

Terminal::Terminal(Sim &sim, Scenario scenario, const Options &options)
    : sim_(sim), opt_(options), record_(std::make_shared<Recorder>(options.record_file)),
      host_(std::make_unique<Host>(sim))
{
    core_ = std::make_unique<Core>(*host_, std::move(scenario), options, record_);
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
        // Inside a step of the Core: the event waits for it to finish.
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

// ---- Protocol

std::unique_ptr<Framer> Terminal::make_framer()
{
    if (opt_.hid)
        return std::make_unique<HidFramer>();
    return make_stx_framer();
}

void Terminal::on_connect(Sim &) { step([this] { core_->on_connect(); }); }

bool Terminal::on_unit(Sim &, const kdsim::Unit &u)
{
    step([this, u] { core_->on_unit(u); });
    return true;
}

void Terminal::on_disconnect(Sim &) { step([this] { core_->on_disconnect(); }); }

// ---- the scenario between steps

void Terminal::set_scenario(const Scenario &scenario)
{
    on_loop([&] {
        core_->scenario() = scenario;
        core_->scenario_changed();
    });
}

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

void Terminal::clear_faults()
{
    update([](Scenario &s) { s.faults.clear(); });
}

void Terminal::swap(const UnitData &unit)
{
    on_loop([&] { core_->swap(unit); });
}

void Terminal::swap()
{
    on_loop([&] { core_->swap_next(); });
}

void Terminal::present_card(const Card &card)
{
    on_loop([&] { core_->present_card(card); });
}

void Terminal::insert_card(const Card &card)
{
    on_loop([&] { core_->insert_card(card); });
}

void Terminal::remove_card()
{
    on_loop([&] { core_->remove_card(); });
}

void Terminal::send_message(std::string_view payload)
{
    const std::string p(payload);
    on_loop([&] { core_->send_message(p); });
}

void Terminal::reboot()
{
    on_loop([&] { core_->reboot(); });
}

// ---- state

UnitData Terminal::unit() const
{
    return on_loop([&] { return core_->unit(); });
}

std::string Terminal::config(std::string_view group_index) const
{
    const std::string k(group_index);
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

std::vector<std::string> Terminal::printed() const
{
    return on_loop([&] { return core_->printed(); });
}

std::string Terminal::display() const
{
    return on_loop([&] { return core_->display(); });
}

bool Terminal::card_in_reader() const
{
    return on_loop([&] { return core_->card_in_reader(); });
}

int64_t Terminal::amount() const
{
    return on_loop([&] { return core_->amount(); });
}

std::string Terminal::txn_type() const
{
    return on_loop([&] { return core_->txn_type(); });
}

// ---- record

std::vector<Entry> Terminal::entries() const { return record_->entries(); }

std::vector<std::string> Terminal::received() const { return record_->messages(Entry::Dir::in); }

std::vector<std::string> Terminal::sent() const { return record_->messages(Entry::Dir::out); }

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

// ------------------------------------------------------------- factories

HidOptions hid_options(const UnitData &unit, uint16_t product)
{
    HidOptions h;
    h.vendor = 0x0B00;
    h.product = product ? product : 0x0071;
    h.product_string = unit.model;
    h.manufacturer = "Ingenico";
    h.serial = unit.serial;
    h.report_id = kHidReportId;
    h.report_length = kHidReport;
    return h;
}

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
    connect.connect_now = false;
    Options o = options;
    o.connect_in = true;
    Device d;
    d.sim = Sim::connect_in(connect);
    d.term = Terminal::attach(*d.sim, scenario, o);
    d.sim->come_back();
    return d;
}

Device start_hid(const Scenario &scenario, uint16_t product, const Options &options)
{
    Options o = options;
    o.hid = true;
    Device d;
    d.sim = Sim::hid(hid_options(scenario.unit, product));
    d.term = Terminal::attach(*d.sim, scenario, o);
    return d;
}

}  // namespace kdsim::rba
