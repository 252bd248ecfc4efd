// Sending frames on an ID TECH reader's link (HID reports or serial
// pieces, with faults), the matcher of the host's commands, and Reader,
// the base of the readers' protocol plug-ins.
#include "kdsim/idtech.h"

namespace kdsim::idtech {

// Carries data between a reader plug-in and its link. On the way out, reply frames the data once
// and cuts the frame into timed steps of a Script, which send runs on the simulator. On the way
// in, the framer chosen for the link yields units, and Reader::on_unit sorts them into commands
// and bad input. Framer and answers both follow link_, so the two directions agree.
Script reply(Link link, const Bytes &data, const SendOptions &options)
{
    const Bytes f = frame(data, options.frame);
    Script s;
    bool first = true;
    auto gap = [&] {
        // The pause goes between pieces, so a single-piece reply has no delay.
        if (!first && options.gap.count() > 0)
            s.delay(options.gap);
        first = false;
    };
    if (link == Link::hid) {
        for (const Bytes &r : reports(f, options.reports)) {
            gap();
            s.report(r);
        }
        return s;
    }
    size_t at = 0;
    for (size_t cut : options.serial_splits) {
        // Cuts that are out of order, repeated or past the end are skipped, so no piece is empty.
        // For a 20-byte frame, the cuts 3, 3, 10, 8 give pieces of 3, 7 and 10 bytes.
        if (cut <= at || cut >= f.size())
            continue;
        gap();
        s.send(Bytes(f.begin() + static_cast<long>(at), f.begin() + static_cast<long>(cut)));
        at = cut;
    }
    gap();
    s.send(Bytes(f.begin() + static_cast<long>(at), f.end()));
    return s;
}

void send(Sim &sim, Link link, const Bytes &data, const SendOptions &options)
{
    sim.run(reply(link, data, options));
}

namespace match {

Matcher command(std::string_view hex_prefix)
{
    const Bytes prefix = kdsim::hex(hex_prefix);
    return Matcher{"ID TECH command " + std::string(hex_prefix), [prefix](const Unit &u) {
                       // The size test must precede std::equal, which would otherwise read past
                       // short data. An empty prefix matches any good frame.
                       return u.kind == Unit::Kind::frame && u.lrc_ok && u.data.size() >= prefix.size() &&
                              std::equal(prefix.begin(), prefix.end(), u.data.begin());
                   }};
}

}  // namespace match

std::unique_ptr<Framer> Reader::make_framer()
{
    return link_ == Link::hid ? make_hid_framer() : make_serial_framer();
}

bool Reader::on_unit(Sim &sim, const Unit &unit)
{
    if (unit.kind == Unit::Kind::frame && unit.lrc_ok) {
        on_command(sim, unit.data);
        return true;
    }
    on_bad_input(sim, unit);
    return false;
}

void Reader::answer(Sim &sim, const Bytes &data, const SendOptions &options) const
{
    send(sim, link_, data, options);
}

namespace {

// Supplies the framer for the link and no command handling of its own.
class Wire : public Protocol {
public:
    explicit Wire(Link link) : link_(link) {}
    std::unique_ptr<Framer> make_framer() override
    {
        return link_ == Link::hid ? make_hid_framer() : make_serial_framer();
    }

private:
    Link link_;
};

}  // namespace

std::shared_ptr<Protocol> wire(Link link)
{
    return std::make_shared<Wire>(link);
}

}  // namespace kdsim::idtech
