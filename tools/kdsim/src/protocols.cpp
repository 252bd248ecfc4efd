// The kdsim command line's protocol table (see protocols.h). A new
// protocol adds its loader here and a row to the table.
#include "protocols.h"

#include "kdsim/augusta.h"
#include "kdsim/rba.h"
#include "kdsim/spectrum.h"
#include "kdsim/tcpx.h"
#include "kdsim/xpi.h"

namespace kdsim::cli {
namespace {

// Turns the command line's options into a function that plugs one protocol's terminal into a Sim.
// find_protocol() searches the table of protocols() by name, and the entry's loader then works in
// two stages: it reads the scenario at once, so that a bad file shows before any device does, and
// returns an Attach that does the plugging later. The Attach holds its scenario and options by
// value and so does not depend on the ProtocolOptions it was made from. An empty Attach means
// failure, and callers must test for it.
Attach load_rba(const ProtocolOptions &options, std::string *err)
{
    std::optional<rba::Scenario> scenario =
        options.scenario_file.empty() ? rba::Scenario() : rba::load_scenario(options.scenario_file, err);
    if (!scenario)
        return {};
    // A directory from the command line wins over the scenario's own; an empty option leaves the
    // scenario's setting alone.
    if (!options.save_dir.empty())
        scenario->settings.save_dir = options.save_dir;
    rba::Options o;
    o.hid = options.hid;
    o.connect_in = options.connect_in;
    o.record_file = options.record_file;
    return [scenario = std::move(*scenario), o](Sim &sim) -> std::shared_ptr<void> {
        return rba::Terminal::attach(sim, scenario, o);
    };
}

Attach load_tcpx(const ProtocolOptions &options, std::string *err)
{
    // A TCPX terminal is reached over its serial line only.
    if (options.mode != "pty" || options.hid) {
        *err = "a TCPX terminal plays on a pty (mode pty)";
        return {};
    }
    // Without a file the default scenario is used and this step cannot fail; an empty optional
    // comes from load_scenario() only.
    std::optional<tcpx::Scenario> scenario =
        options.scenario_file.empty() ? tcpx::Scenario() : tcpx::load_scenario(options.scenario_file, err);
    if (!scenario)
        return {};
    tcpx::Options o;
    o.record_file = options.record_file;
    return [scenario = std::move(*scenario), o](Sim &sim) -> std::shared_ptr<void> {
        return tcpx::Terminal::attach(sim, scenario, o);
    };
}

// A Verifone XPI terminal has a serial line: it neither connects in nor
// speaks USB HID.
Attach load_xpi(const ProtocolOptions &options, std::string *err)
{
    if (options.connect_in || options.hid) {
        *err = "an XPI terminal has a serial line (mode pty) and does not connect in";
        return {};
    }
    std::optional<xpi::Scenario> scenario =
        options.scenario_file.empty() ? xpi::Scenario() : xpi::load_scenario(options.scenario_file, err);
    if (!scenario)
        return {};
    xpi::Options o;
    o.record_file = options.record_file;
    return [scenario = std::move(*scenario), o](Sim &sim) -> std::shared_ptr<void> {
        return xpi::Terminal::attach(sim, scenario, o);
    };
}

// An ID TECH Augusta reader is a USB HID device only.
Attach load_augusta(const ProtocolOptions &options, std::string *err)
{
    if (!options.hid) {
        *err = "an Augusta reader is a USB HID device (mode hid)";
        return {};
    }
    std::optional<augusta::Scenario> scenario =
        options.scenario_file.empty() ? augusta::Scenario() : augusta::load_scenario(options.scenario_file, err);
    if (!scenario)
        return {};
    augusta::Options o;
    o.record_file = options.record_file;
    o.identity = options.hid_identity;
    return [scenario = std::move(*scenario), o](Sim &sim) -> std::shared_ptr<void> {
        return augusta::Reader::attach(sim, scenario, o);
    };
}

// An ID TECH Spectrum Pro reader: a serial line (pty) or USB HID.
Attach load_spectrum(const ProtocolOptions &options, std::string *err)
{
    // With hid set the mode text is not looked at, so mode "hid" passes here, while mode "listen"
    // without hid is refused.
    if (options.connect_in || (options.mode != "pty" && !options.hid)) {
        *err = "a Spectrum Pro reader plays on a pty or as a HID device";
        return {};
    }
    std::optional<spectrum::Scenario> scenario = options.scenario_file.empty()
                                                     ? spectrum::Scenario()
                                                     : spectrum::load_scenario(options.scenario_file, err);
    if (!scenario)
        return {};
    spectrum::Options o;
    o.hid = options.hid;
    o.record_file = options.record_file;
    return [scenario = std::move(*scenario), o](Sim &sim) -> std::shared_ptr<void> {
        return spectrum::Terminal::attach(sim, scenario, o);
    };
}

}  // namespace

const std::vector<ProtocolEntry> &protocols()
{
    // Built on the first call and never changed afterwards, so the pointers find_protocol() gives
    // out stay valid until the program ends.
    static const std::vector<ProtocolEntry> table = {
        {"rba", "an Ingenico RBA terminal", load_rba},
        {"xpi", "a Verifone XPI terminal", load_xpi},
        {"spectrum", "an ID TECH Spectrum Pro reader with its L100 PIN pad (pty or hid)", load_spectrum},
        {"tcpx", "an Ingenico TCPX terminal with its VEGA EMV module (pty only)", load_tcpx},
        {"augusta", "an ID TECH Augusta reader (hid only)", load_augusta},
    };
    return table;
}

const ProtocolEntry *find_protocol(const std::string &name)
{
    // Comparing a std::string with a const char * compares the text, case included: "rba" is found
    // and "RBA" is not. An unknown name gives null, which the caller must check.
    for (const ProtocolEntry &p : protocols())
        if (name == p.name)
            return &p;
    return nullptr;
}

}  // namespace kdsim::cli
