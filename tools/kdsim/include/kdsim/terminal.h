// What every terminal plug-in's Terminal (kdsim/rba.h, kdsim/xpi.h,
// kdsim/tcpx.h) is beside its own calls: a Protocol with a record whose
// Core, the terminal itself, lives on the Sim's thread and runs there in
// turns; the test's calls are carried there and wait for their turn.
#ifndef KDSIM_TERMINAL_H
#define KDSIM_TERMINAL_H

#include <memory>
#include <string>

#include "kdsim/kdsim.h"
#include "kdsim/record.h"

namespace kdsim {

namespace plugin {
class SimHost;
}

template <typename Core>
class PluggedTerminal : public Protocol, public Recorded {
public:
    ~PluggedTerminal() override;

    // ---- Protocol: each a turn of the Core
    void on_connect(Sim &sim) override;
    bool on_unit(Sim &sim, const kdsim::Unit &unit) override;
    void on_disconnect(Sim &sim) override;

protected:
    // The Core is made of the host, core_args and the record.
    template <typename... CoreArgs>
    PluggedTerminal(Sim &sim, const std::string &record_file, CoreArgs &&...core_args);
    // Runs fn on the Sim's thread as one turn of the terminal and waits;
    // gives back what fn gives.
    template <typename Fn>
    auto on_loop(Fn fn) const -> decltype(fn());
    // Plugs terminal (this) into its Sim: it becomes the Sim's protocol.
    template <typename Terminal>
    static std::shared_ptr<Terminal> plug(std::shared_ptr<Terminal> terminal);

    std::unique_ptr<plugin::SimHost> host_;
    std::unique_ptr<Core> core_;  // lives on the Sim's thread
};

}  // namespace kdsim

#endif
