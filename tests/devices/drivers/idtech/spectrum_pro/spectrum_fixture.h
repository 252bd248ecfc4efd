// Fixture of the Spectrum Pro driver's in-process tests: KD_* devices of the
// driver against kdsim's Spectrum Pro reader on a pty (written apart from
// the driver), operations run until their callback, and the driver's
// clock: a test reads the interval a running timer was given and fires it
// at once instead of waiting it out.
#ifndef SPECTRUM_FIXTURE_H
#define SPECTRUM_FIXTURE_H

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fw_fixture.h"
#include "../idtech_clock.h"
#include "kdsim/spectrum.h"
#include "spectrum_pro.h"

namespace sptest {

using idclock::count_prefix;

using namespace kdtest;
using namespace std::chrono_literals;
using Scenario = kdsim::spectrum::Scenario;

inline bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

inline K_parser_t *bytes(const std::vector<uint8_t> &b)
{
    return K_parser_create_copy(b.data(), b.size());
}

// LOA 4C (no PIN pad pairing), one CA key, two contact AIDs.
inline KD_load_t *load_4c(const char *loadid)
{
    KD_load_t *load = KD_load_create();
    KD_load_set_emvfield(load, nullptr, KD_EMVFIELD_LOA_ID, "4C", 0);
    KD_load_set_emvfield(load, nullptr, KD_EMVFIELD_TERMCAPS, "6008C8", 0);
    KD_load_set_emvfield(load, nullptr, KD_EMVFIELD_TERMTYPE, "25", 0);
    if (loadid)
        KD_load_set_emvfield(load, nullptr, KD_EMVFIELD_LOAD_ID, loadid, 0);
    KD_load_set_emvfield(load, "A0000000031010", KD_EMVFIELD_DESCRIPTION, "VISA CREDIT", KD_LOAD_CONTACT);
    KD_load_set_emvfield(load, "A0000000041010", KD_EMVFIELD_DESCRIPTION, "MASTERCARD", KD_LOAD_CONTACT);
    KD_load_add_capk(load, "A000000003", "92", "996AF56F569187D09293C14810450ED8", "03",
                     "429C954A3859CEF91295F663C963E582ED6EB253");
    return load;
}

class SpectrumTest : public FwTest {
protected:
    void TearDown() override
    {
        FwTest::TearDown(); // the devices first, then the reader
        term.reset();
        sim.reset();
    }
    void start(const Scenario &sc, const std::string &link = "")
    {
        kdsim::PtyOptions o;
        o.link = link;
        sim = kdsim::Sim::pty(o);
        term = kdsim::spectrum::Terminal::attach(*sim, sc);
    }
    // Destroys the devices and the reader (for the next row of a table).
    void drop()
    {
        for (KD_t *dev : devices)
            KD_destroy(dev, nullptr, nullptr);
        devices.clear();
        logs.text.clear();
        pump(20);
        term.reset();
        sim.reset();
    }
    KD_t *device()
    {
        KD_t *dev = KD_create(loop, KD_CONN_SERIAL, KD_DEV_IDTECH_SPECTRUM_PRO, sim->path().c_str(), nullptr, 0);
        if (dev) {
            devices.push_back(dev);
            idclock::device_logs::enable(dev);
        }
        return dev;
    }
    // The device's log so far (every level), and how often a line is in it.
    std::string log_of(KD_t *d) { return logs.of(d); }
    size_t log_count(KD_t *d, const std::string &line) { return logs.count(d, line); }
    // The display line events the reader recorded ("display line N: text").
    std::vector<std::string> lines() const
    {
        std::vector<std::string> out;
        for (const kdsim::Entry &e : term->entries())
            if (e.dir == kdsim::Entry::Dir::event && e.kind.rfind("display line ", 0) == 0)
                out.push_back(e.data);
        return out;
    }
    bool showed(const std::string &line) const
    {
        for (const std::string &l : lines())
            if (l == line)
                return true;
        return false;
    }
    cb_rec opened(KD_t *dev)
    {
        cb_rec rec;
        char msg[128] = "";
        if (KD_open(dev, cb_rec::cb, &rec, msg, sizeof msg) != KD_RESULT_SUCCESS)
            return rec;
        run_until([&] { return rec.calls > 0; }, 15000);
        return rec;
    }
    // A reader with the scenario and an open device on it.
    KD_t *open_reader(const Scenario &sc)
    {
        start(sc);
        KD_t *dev = device();
        const cb_rec r = opened(dev);
        EXPECT_EQ(r.result, KD_RESULT_SUCCESS) << r.get("error");
        return dev;
    }
    cb_rec closed(KD_t *dev)
    {
        cb_rec rec;
        KD_close(dev, cb_rec::cb, &rec);
        run_until([&] { return rec.calls > 0; }, 15000);
        return rec;
    }
    cb_rec run(const std::function<KD_result_t(KD_op_cb, void *)> &begin, int ms = 15000)
    {
        cb_rec rec;
        const KD_result_t rc = begin(cb_rec::cb, &rec);
        if (rc != KD_RESULT_SUCCESS) {
            rec.result = rc;
            return rec;
        }
        EXPECT_TRUE(run_until([&] { return rec.calls > 0; }, ms)) << "no answer";
        return rec;
    }
    // Starts an operation and returns at once; the callback fills *rec.
    void begin(cb_rec *rec, const std::function<KD_result_t(KD_op_cb, void *)> &start_op)
    {
        const KD_result_t rc = start_op(cb_rec::cb, rec);
        if (rc != KD_RESULT_SUCCESS) {
            rec->result = rc;
            rec->calls = -1;
        }
    }
    bool finished(cb_rec *rec, int ms = 15000) { return run_until([&] { return rec->calls != 0; }, ms); }

    // The commands the reader received since `from`.
    std::vector<std::string> commands_since(size_t from) const
    {
        const std::vector<std::string> all = term->commands();
        return from < all.size() ? std::vector<std::string>(all.begin() + static_cast<long>(from), all.end())
                                 : std::vector<std::string>{};
    }
    bool received_n(const std::string &prefix, size_t n)
    {
        return run_until([&] { return count_prefix(term->commands(), prefix) >= n; });
    }
    // The reader's events (kinds), in order.
    std::vector<std::string> events() const
    {
        std::vector<std::string> out;
        for (const kdsim::Entry &e : term->entries())
            if (e.dir == kdsim::Entry::Dir::event)
                out.push_back(e.kind);
        return out;
    }

    // The driver's clock (idtech_clock.h).
    static uint64_t expire(K_event_timer_t *t) { return idclock::expire(t); }
    static uint64_t interval(K_event_timer_t *t) { return idclock::interval(t); }
    static spectrum_data_t *data(KD_t *dev) { return spectrum_data(dev); }

    std::unique_ptr<kdsim::Sim> sim;
    std::shared_ptr<kdsim::spectrum::Terminal> term;
    idclock::device_logs logs;
};

} // namespace sptest

#endif
