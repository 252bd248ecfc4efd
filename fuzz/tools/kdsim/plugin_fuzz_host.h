// A terminal of a kdsim protocol plug-in without a simulator around it,
// for the fuzz targets: writes are counted and dropped, timers wait in a
// list that run() works off (in time order, at once), and the link is up
// until the terminal drops it.
#ifndef KDSIM_PLUGIN_FUZZ_HOST_H
#define KDSIM_PLUGIN_FUZZ_HOST_H

#include <map>

#include "plugin.h"

namespace kdsim::plugin {

class FuzzHost : public Host {
public:
    void write(const Bytes &data) override { written += data.size(); }
    void after(Ms delay, std::function<void()> fn) override
    {
        timers.emplace(std::make_pair(now + delay.count(), seq++), std::move(fn));
    }
    void drop_link() override { up = false; }
    void vanish() override { up = false; }
    void come_back() override {}
    bool connected() const override { return up; }

    // Runs due timers, the time jumping ahead to each; false when they did
    // not come to an end within limit runs.
    bool run(size_t limit = 20000)
    {
        while (!timers.empty()) {
            if (limit-- == 0)
                return false;
            auto it = timers.begin();
            now = std::max(now, it->first.first);
            auto fn = std::move(it->second);
            timers.erase(it);
            fn();
        }
        return true;
    }

    std::map<std::pair<int64_t, uint64_t>, std::function<void()>> timers;
    int64_t now = 0;
    uint64_t seq = 0;
    size_t written = 0;
    bool up = true;
};

}  // namespace kdsim::plugin

#endif
