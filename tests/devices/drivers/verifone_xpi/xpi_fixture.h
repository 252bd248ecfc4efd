// Fixture of the XPI driver's tests: kdsim's XPI terminal on a pty, and
// devices of type "verifone_vx" with the real driver, driven through KD_*
// on the test's event loop.
#ifndef XPI_FIXTURE_H
#define XPI_FIXTURE_H

#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "fw_fixture.h"
#include "kdsim/xpi.h"
#include "xpi.h"

namespace xpitest {

using namespace kdtest;
using namespace std::chrono_literals;
namespace xsim = kdsim::xpi;

#define FS "\x1c"

class XpiTest : public FwTest {
protected:
    void SetUp() override
    {
        FwTest::SetUp();
        xpi_test_timer_cap_ms = 0;
        xpi_test_delay_cap_ms = 0;
    }

    void TearDown() override
    {
        for (KD_t *dev : devices)
            take_log(dev);
        // Every state that takes the answer to a command stops the op timer
        // the command started: an operation never ends with it running.
        EXPECT_EQ(timer_left_running, "") << "an operation ended with its op timer running";
        FwTest::TearDown();  // the devices go first, then their terminal
        xpi_test_timer_cap_ms = 0;
        xpi_test_delay_cap_ms = 0;
        if (load)
            KD_load_destroy(load);
        term.reset();
        sim.reset();
    }

    void start(const xsim::Scenario &s = {})
    {
        xsim::Device d = xsim::start_pty(s);
        term = d.term;
        sim = std::move(d.sim);
    }

    // A device of the driver on the terminal; its log in a buffer.
    KD_t *device()
    {
        KD_t *dev = KD_create(loop, KD_CONN_SERIAL, KD_DEV_VERIFONE_VX, sim->path().c_str(), load, 0);
        if (dev) {
            devices.push_back(dev);
            KD_dev_logging_enable_buffer(dev, 0x7F, 0, 0);
        }
        return dev;
    }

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
    cb_rec run(const std::function<KD_result_t(KD_op_cb, void *)> &begin, int ms = 15000)
    {
        cb_rec rec;
        const KD_result_t rc = begin(cb_rec::cb, &rec);
        if (rc != KD_RESULT_SUCCESS) {
            rec.result = rc;
            return rec;
        }
        if (!run_until([&] { return rec.calls > 0; }, ms))
            rec.result = KD_RESULT_NONE;
        return rec;
    }

    // An open device on a terminal playing s.
    KD_t *open_on(const xsim::Scenario &s = {})
    {
        start(s);
        KD_t *dev = device();
        const cb_rec rec = opened(dev);
        EXPECT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error") << term->transcript();
        seen = term->received().size();
        take_log(dev);  // what follows is the test's own
        return dev;
    }

    // A load configuration with contact (and contactless) configuration for
    // Visa, for devices made from now on.
    void with_emv_config()
    {
        if (!load)
            load = KD_load_create();
        KD_load_set_emvfield(load, "A000000003", KD_EMVFIELD_TERMCAPS, "E0F8C8", KD_LOAD_CONTACT);
        KD_load_set_emvfield(load, "A0000000031010", KD_EMVFIELD_AID_VERSION, "008C", KD_LOAD_CONTACT);
        KD_load_set_emvfield(load, "A0000000031010", KD_EMVFIELD_CTLS_FLOOR_LIMIT, "0.00", KD_LOAD_CONTACTLESS);
    }

    // The device's log, taken out of it (as kdtest::take_log), noting any
    // operation that ended with its op timer still running.
    std::string take_log(KD_t *dev, uint32_t mask = 0x7F)
    {
        std::string log = kdtest::take_log(dev, mask);
        std::istringstream in(log);
        std::string line, last_op;
        while (std::getline(in, line)) {
            if (line.find("OP START (") != std::string::npos)
                last_op = line.substr(line.find("OP START ("));
            if (line.find("Auto stopping timeout timer") != std::string::npos)
                timer_left_running += last_op + "\n";
        }
        return log;
    }

    // The terminal sends message in front of its answer to command.
    static xsim::Fault before(const char *command, const std::string &message)
    {
        xsim::Fault f;
        f.match = command;
        f.action = xsim::Fault::Action::send_before;
        f.message = message;
        return f;
    }

    // Destroys dev and the terminal, for the next row of a table that
    // starts each row afresh.
    void drop(KD_t *dev)
    {
        take_log(dev);
        KD_destroy(dev, nullptr, nullptr);
        forget(dev);
        pump(20);
        term.reset();
        sim.reset();
        seen = 0;
    }

    // The commands the terminal received since the last call.
    std::vector<std::string> received()
    {
        std::vector<std::string> got = term->received();
        std::vector<std::string> fresh(got.begin() + static_cast<long>(std::min(seen, got.size())), got.end());
        seen = got.size();
        return fresh;
    }

    // Their command ids (the first three characters; "S002" and the S00 ones whole).
    static std::vector<std::string> ids(const std::vector<std::string> &cmds)
    {
        std::vector<std::string> out;
        for (const std::string &c : cmds)
            out.push_back(c.rfind("S00", 0) == 0 || c.rfind("S01", 0) == 0 ? c : c.substr(0, 3));
        return out;
    }

    // What the driver sent and the timers it armed, in order, read from its
    // log (which is taken out of the device): a command as ids() reads it,
    // "@N" the op timer started with N ms, "~N" a delay of N ms, "dl:X" a
    // download-mode packet beginning with X.
    std::vector<std::string> armed(KD_t *dev)
    {
        std::vector<std::string> out;
        std::istringstream in(take_log(dev));
        std::string line;
        auto after = [&](const char *mark, std::string &rest) {
            const size_t at = line.find(mark);
            if (at == std::string::npos)
                return false;
            rest = line.substr(at + std::strlen(mark));
            return true;
        };
        std::string rest;
        while (std::getline(in, line)) {
            if (after("]: SEND: ", rest))
                out.push_back(ids({rest}).front());
            else if (after("]: SEND (download): ", rest))
                out.push_back("dl:" + rest.substr(0, 1));
            else if (after("]: Timer: ", rest))
                out.push_back("@" + rest.substr(0, rest.find(' ')));
            else if (after("]: Delay: ", rest))
                out.push_back("~" + rest.substr(0, rest.find(' ')));
        }
        return out;
    }

    static std::string show(const std::vector<std::string> &v)
    {
        std::string s;
        for (const std::string &x : v) {
            s += '[';
            s += kdsim::printable(kdsim::Bytes(x.begin(), x.end()));
            s += "] ";
        }
        return s;
    }

    // Waits, with the loop running, for the terminal to receive a command.
    bool got(const std::string &prefix, int ms = 10000)
    {
        return run_until([&] { return term->wait_in(prefix, 0ms).has_value(); }, ms);
    }
    bool event(const std::string &prefix, int ms = 10000)
    {
        return run_until([&] { return term->wait_event(prefix, 0ms); }, ms);
    }

    std::shared_ptr<xsim::Terminal> term;
    std::unique_ptr<kdsim::Sim> sim;
    KD_load_t *load = nullptr;
    size_t seen = 0;
    std::string timer_left_running;  // the operations that ended with their op timer running
};

} // namespace xpitest

#endif
