// The TCPX terminal as a kdsim protocol plug-in: the Core runs on the Sim's
// thread in turns, one at a time; an event that comes while a turn is under
// way (a link change reported by one of the Core's own writes) waits for
// the end of that turn. The test's calls are carried to the Sim's thread
// with Sim::invoke; the Core's timers are Sim scripts whose call steps hold
// the terminal only weakly.
#include <deque>

#include "tcpx_internal.h"

namespace kdsim::tcpx {

struct Terminal::Link : public plugin::Host {
    Sim &sim;
    std::weak_ptr<Terminal> self;
    bool busy = false;
    std::deque<std::function<void()>> turns;

    explicit Link(Sim &s) : sim(s) {}

    // Runs fn as a turn of the terminal, now or after the turn under way.
    void turn(std::function<void()> fn)
    {
        turns.push_back(std::move(fn));
        if (busy)
            return;
        busy = true;
        while (!turns.empty()) {
            std::function<void()> next = std::move(turns.front());
            turns.pop_front();
            next();
        }
        busy = false;
    }

    void write(const Bytes &data) override { sim.send(data); }
    void after(Ms delay, std::function<void()> fn) override
    {
        std::weak_ptr<Terminal> w = self;
        sim.run(Script().delay(delay).call([w, fn = std::move(fn)] {
            if (auto t = w.lock())
                t->link_->turn(fn);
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
    : sim_(sim), record_(std::make_shared<Recorder>(options.record_file)), link_(std::make_unique<Link>(sim))
{
    core_ = std::make_unique<Core>(*link_, std::move(scenario), record_);
}

Terminal::~Terminal() = default;

std::shared_ptr<Terminal> Terminal::attach(Sim &sim, Scenario scenario, const Options &options)
{
    std::shared_ptr<Terminal> t(new Terminal(sim, std::move(scenario), options));
    t->link_->self = t;
    sim.set_protocol(t);
    return t;
}

void Terminal::on_loop(const std::function<void()> &fn) const
{
    Link *link = link_.get();
    sim_.invoke([&] { link->turn(fn); });
}

// ---- Protocol

std::unique_ptr<Framer> Terminal::make_framer() { return make_stx_framer(); }

void Terminal::on_connect(Sim &) { link_->turn([this] { core_->on_connect(); }); }

bool Terminal::on_unit(Sim &, const kdsim::Unit &u)
{
    link_->turn([this, u] { core_->on_unit(u); });
    return true;
}

void Terminal::on_disconnect(Sim &) { link_->turn([this] { core_->on_disconnect(); }); }

// ---- the scenario between steps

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

void Terminal::swap(const Identity &identity)
{
    on_loop([&] { core_->swap(identity); });
}

void Terminal::swap()
{
    on_loop([&] { core_->swap_next(); });
}

void Terminal::insert_card()
{
    on_loop([&] { core_->insert_card(); });
}

void Terminal::remove_card()
{
    on_loop([&] { core_->remove_card(); });
}

void Terminal::send_vega(const VegaMessage &message)
{
    on_loop([&] { core_->send_vega(message); });
}

void Terminal::send_message(std::string_view payload)
{
    const std::string p(payload);
    on_loop([&] { core_->send_message(p); });
}

// ---- state

Identity Terminal::identity() const
{
    Identity out;
    on_loop([&] { out = core_->identity(); });
    return out;
}

std::string Terminal::loadid() const
{
    std::string out;
    on_loop([&] { out = core_->loadid(); });
    return out;
}

bool Terminal::session_open() const
{
    bool out = false;
    on_loop([&] { out = core_->session_open(); });
    return out;
}

bool Terminal::card_in_reader() const
{
    bool out = false;
    on_loop([&] { out = core_->card_in_reader(); });
    return out;
}

std::string Terminal::display() const
{
    std::string out;
    on_loop([&] { out = core_->display(); });
    return out;
}

std::string Terminal::datetime() const
{
    std::string out;
    on_loop([&] { out = core_->datetime(); });
    return out;
}

Bytes Terminal::init_data() const
{
    Bytes out;
    on_loop([&] { out = core_->init_data(); });
    return out;
}

size_t Terminal::init_data_size() const { return init_data().size(); }

unsigned Terminal::beeps() const
{
    unsigned out = 0;
    on_loop([&] { out = core_->beeps(); });
    return out;
}

uint8_t Terminal::vega_seq() const
{
    uint8_t out = 0;
    on_loop([&] { out = core_->vega_seq(); });
    return out;
}

int Terminal::last_command_seq() const
{
    int out = -1;
    on_loop([&] { out = core_->last_command_seq(); });
    return out;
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

Device start_pty(const Scenario &scenario, const PtyOptions &pty, const Options &options)
{
    Device d;
    d.sim = Sim::pty(pty);
    d.term = Terminal::attach(*d.sim, scenario, options);
    return d;
}

}  // namespace kdsim::tcpx
