// Fixture of the tests that put a simulated device (kdsim) behind a
// connection: the test driver stands in for type 1 with the STX/ETX/LRC
// layer kept, and short timings.
#ifndef SIM_FIXTURE_H
#define SIM_FIXTURE_H

#include <algorithm>
#include <string>

#include "fw_fixture.h"
#include "kdsim/kdsim.h"

namespace kdtest {

using namespace std::chrono_literals;

inline kdsim::Bytes cat(kdsim::Bytes a, const kdsim::Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// How often part occurs in text.
inline size_t count_of(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

class SimTest : public FwTest {
protected:
    void SetUp() override
    {
        FwTest::SetUp();
        defaults.framing = true;
        set_defaults(defaults);
    }
    void TearDown() override
    {
        FwTest::TearDown();
        reset_defaults();
    }

    // Changes what devices made from now on start with.
    void with_defaults(const std::function<void(device_defaults &)> &change)
    {
        change(defaults);
        set_defaults(defaults);
    }

    // Opens the device; the open's result.
    KD_result_t open_result(KD_t *dev)
    {
        cb_rec rec;
        char msg[128] = "";
        const KD_result_t rc = KD_open(dev, cb_rec::cb, &rec, msg, sizeof msg);
        if (rc != KD_RESULT_SUCCESS)
            return rc;
        if (!run_until([&] { return rec.calls > 0; }))
            return KD_RESULT_NONE;
        return rec.result;
    }

    // Starts an operation through the info slot with the given script.
    void start_info(KD_t *dev, slot_script s, cb_rec &rec)
    {
        of(dev).slots[SLOT_INFO] = std::move(s);
        ASSERT_EQ(KD_dev_info(dev, cb_rec::cb, &rec), KD_RESULT_SUCCESS);
    }

    // Waits for the simulator while the test's loop runs (the devices of
    // the test live on it).
    bool sim_bytes(kdsim::Sim &sim, const kdsim::Bytes &pattern, int ms = 10000)
    {
        return run_until([&] { return sim.wait_bytes(pattern, 0ms); }, ms);
    }
    bool sim_got(kdsim::Sim &sim, const kdsim::Matcher &m, int ms = 10000)
    {
        return run_until([&] { return sim.wait_received(m, 0ms).has_value(); }, ms);
    }
    bool sim_count(kdsim::Sim &sim, kdsim::Counter c, size_t n, int ms = 10000)
    {
        return run_until([&] { return sim.count(c) >= n; }, ms);
    }

    // Opens dev: the open's callback.
    cb_rec opened(KD_t *dev)
    {
        cb_rec rec;
        char msg[128] = "";
        const KD_result_t rc = KD_open(dev, cb_rec::cb, &rec, msg, sizeof msg);
        if (rc != KD_RESULT_SUCCESS) {
            rec.result = rc;
            rec.dict["error"] = msg;
            return rec;
        }
        if (!run_until([&] { return rec.calls > 0; }))
            rec.result = KD_RESULT_NONE;
        return rec;
    }

    // Runs one operation: start(cb, arg) returns the entry's answer; the
    // operation's callback (or the refusal as result).
    cb_rec run(const std::function<KD_result_t(KD_op_cb, void *)> &start, int ms = 10000)
    {
        cb_rec rec;
        const KD_result_t rc = start(cb_rec::cb, &rec);
        if (rc != KD_RESULT_SUCCESS) {
            rec.result = rc;
            return rec;
        }
        if (!run_until([&] { return rec.calls > 0; }, ms))
            rec.result = KD_RESULT_NONE;
        return rec;
    }

    cb_rec closed(KD_t *dev)
    {
        return run([&](KD_op_cb cb, void *arg) { return KD_close(dev, cb, arg) == 1 ? KD_RESULT_SUCCESS : KD_RESULT_INVALIDUSE; });
    }

    device_defaults defaults;
};

} // namespace kdtest

#endif
