// Fixture of the Augusta driver's in-process tests: KD_* devices of the
// driver against kdsim's Augusta reader on a fake USB HID device (written
// apart from the driver), the loop run until a condition holds, and the
// driver's clock: a test reads the interval a running timer was given and
// fires it at once instead of waiting it out.
#ifndef AUGUSTA_FIXTURE_H
#define AUGUSTA_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "augusta.h"
#include "kd_framework.h"
#include "kdevices.h"
#include "../idtech_clock.h"
#include "kdsim/augusta.h"

namespace augtest {

using idclock::count_prefix;

using namespace std::chrono_literals;
namespace it = kdsim::idtech;
using Scenario = kdsim::augusta::Scenario;

inline std::string error_of(KD_t *dev)
{
    const char *e = dev->result_dict ? K_hash_dict_get(dev->result_dict, "error") : nullptr;
    return e ? e : "";
}

inline bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// What an operation's callback received.
struct outcome {
    int calls = 0;
    KD_result_t result = KD_RESULT_NONE;
    std::string loadid, error;
    std::map<std::string, std::string> dict;
    std::vector<int> statuses;
    std::string get(const std::string &key) const
    {
        auto f = dict.find(key);
        return f == dict.end() ? "<absent>" : f->second;
    }
    static void cb(KD_result_t r, const K_hash_dict_t *d, void *arg)
    {
        auto *o = static_cast<outcome *>(arg);
        ++o->calls;
        o->result = r;
        o->dict.clear();
        size_t pos = 0;
        const char *k = nullptr;
        const char *val = nullptr;
        while (d && K_hash_dict_next(d, &pos, &k, &val))
            o->dict[k] = val;
        const char *v = d ? K_hash_dict_get(d, "loadid") : nullptr;
        o->loadid = v ? v : "";
        v = d ? K_hash_dict_get(d, "error") : nullptr;
        o->error = v ? v : "";
    }
    static void status(KD_status_t s, void *arg) { static_cast<outcome *>(arg)->statuses.push_back(s); }
};

class AugustaTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { KD_init(); }
    static void TearDownTestSuite() { KD_deinit(); }

    void SetUp() override
    {
        setenv("TZ", "UTC0", 1);
        tzset();
        loop = K_event_create(0);
    }
    void TearDown() override
    {
        drop_devices();
        K_event_destroy(loop);
    }
    void drop_devices()
    {
        for (KD_t *d : devices)
            KD_destroy(d, nullptr, nullptr);
        devices.clear();
        logs.text.clear();
        run_for(20);
        reader.reset();
        sim.reset();
    }

    KD_t *make(const std::string &serial)
    {
        KD_t *d = KD_create(loop, KD_CONN_HID, KD_DEV_IDTECH_AUGUSTA, serial.c_str(), nullptr, 0);
        if (d) {
            devices.push_back(d);
            idclock::device_logs::enable(d);
        }
        return d;
    }

    // The device's log so far (every level), and how often a line is in it.
    std::string log_of(KD_t *d) { return logs.of(d); }
    size_t log_count(KD_t *d, const std::string &line) { return logs.count(d, line); }

    bool run_until(const std::function<bool()> &done, int ms = 20000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            K_event_run_once(loop, 5);
        }
        return true;
    }
    // Only to let the devices' destruction finish (never a test's wait).
    void run_for(int ms)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end)
            K_event_run_once(loop, 5);
    }

    outcome wait(const std::function<KD_result_t(KD_op_cb, void *)> &start)
    {
        outcome o;
        const KD_result_t rc = start(outcome::cb, &o);
        if (rc != KD_RESULT_SUCCESS) {
            o.result = rc;
            return o;
        }
        EXPECT_TRUE(run_until([&] { return o.calls > 0; })) << "no answer";
        return o;
    }
    // Starts an operation and returns at once; the callback fills *o.
    void begin(outcome *o, const std::function<KD_result_t(KD_op_cb, void *)> &start)
    {
        const KD_result_t rc = start(outcome::cb, o);
        if (rc != KD_RESULT_SUCCESS) {
            o->result = rc;
            o->calls = -1;
        }
    }
    bool finished(outcome *o) { return run_until([&] { return o->calls != 0; }); }

    // Runs until the operation has answered, firing the driver's op_timer
    // whenever it runs a wait of a second or more (the wait after an EMV
    // cancel) and noting each such interval in *long_waits.
    bool finish_fast(KD_t *dev, outcome *o, std::vector<uint64_t> *long_waits = nullptr)
    {
        return run_until([&] {
            K_event_timer_t *t = data(dev)->op_timer;
            if (K_event_timer_get_status(t) && K_event_timer_get_interval(t) >= 1000) {
                const uint64_t ms = expire(t);
                if (long_waits)
                    long_waits->push_back(ms);
            }
            return o->calls != 0;
        });
    }
    outcome wait_fast(KD_t *dev, const std::function<KD_result_t(KD_op_cb, void *)> &start,
                      std::vector<uint64_t> *long_waits = nullptr)
    {
        outcome o;
        begin(&o, start);
        if (o.calls < 0)
            return o;
        EXPECT_TRUE(finish_fast(dev, &o, long_waits)) << "no answer";
        return o;
    }

    // A reader on a fake HID device (its serial number AUG-T1) and the
    // device of the driver on it; opened when open is set.
    KD_t *attach_reader(const Scenario &sc)
    {
        sim = kdsim::Sim::hid(it::hid_options(it::kAugustaProduct, "AUG-T1"));
        kdsim::augusta::Options o;
        o.identity = it::hid_options(it::kAugustaProduct, "AUG-T1");
        reader = kdsim::augusta::Reader::attach(*sim, sc, o);
        return make("AUG-T1");
    }
    outcome open_dev(KD_t *d)
    {
        outcome opened;
        char msg[128] = "";
        if (KD_open(d, outcome::cb, &opened, msg, sizeof msg) != KD_RESULT_SUCCESS) {
            ADD_FAILURE() << msg;
            return opened;
        }
        EXPECT_TRUE(run_until([&] { return opened.calls > 0; }));
        return opened;
    }
    KD_t *open_reader(const Scenario &sc)
    {
        KD_t *d = attach_reader(sc);
        const outcome opened = open_dev(d);
        EXPECT_EQ(opened.result, KD_RESULT_SUCCESS) << opened.error << reader->transcript();
        return d;
    }
    outcome close_dev(KD_t *d)
    {
        return wait([&](KD_op_cb cb, void *arg) {
            return KD_close(d, cb, arg) == 1 ? KD_RESULT_SUCCESS : KD_RESULT_INVALIDUSE;
        });
    }

    // The commands the reader received since `from` (hexadecimal text).
    std::vector<std::string> received_since(size_t from) const
    {
        const std::vector<std::string> all = reader->received();
        return from < all.size() ? std::vector<std::string>(all.begin() + static_cast<long>(from), all.end())
                                 : std::vector<std::string>{};
    }
    // The reader's events, in order.
    std::vector<std::string> events() const
    {
        std::vector<std::string> out;
        for (const kdsim::Entry &e : reader->entries())
            if (e.dir == kdsim::Entry::Dir::event)
                out.push_back(e.data);
        return out;
    }
    // Waits until the reader has received n commands starting with prefix.
    bool received_n(const std::string &prefix, size_t n)
    {
        return run_until([&] { return count_prefix(reader->received(), prefix) >= n; });
    }
    // Runs the loop until the driver has just sent a command starting with
    // prefix with that many resends to come (idclock::just_sent): the
    // timers it armed with it are then as it left them.
    bool sent(KD_t *dev, const std::string &prefix, uint64_t resends)
    {
        return run_until([&] { return idclock::just_sent(data(dev)->messenger, prefix, resends); });
    }
    // The same for a poll, never resent, paced by the op_timer (false as
    // well when the operation ended first).
    bool polled(KD_t *dev, const std::string &prefix, const outcome *o)
    {
        return run_until([&] {
                   return o->calls != 0 || idclock::just_polled(data(dev)->messenger, data(dev)->op_timer, prefix);
               }) &&
               o->calls == 0;
    }

    // The driver's clock (idtech_clock.h).
    static uint64_t expire(K_event_timer_t *t) { return idclock::expire(t); }
    static uint64_t interval(K_event_timer_t *t) { return idclock::interval(t); }
    static augusta_data_t *data(KD_t *d) { return aug_data(d); }

    K_event_t *loop = nullptr;
    std::vector<KD_t *> devices;
    idclock::device_logs logs;
    std::unique_ptr<kdsim::Sim> sim;
    std::shared_ptr<kdsim::augusta::Reader> reader;
};

// A load configuration for the reader: LOA 5C, one contact AID, one CA key
// and the load identifier given.
inline KD_load_t *load_5c(const char *loadid)
{
    KD_load_t *load = KD_load_create();
    KD_load_set_emvfield(load, nullptr, KD_EMVFIELD_LOA_ID, "5C", 0);
    KD_load_set_emvfield(load, nullptr, KD_EMVFIELD_TERMCAPS, "6028C8", 0);
    KD_load_set_emvfield(load, nullptr, KD_EMVFIELD_TERMTYPE, "21", 0);
    if (loadid)
        KD_load_set_emvfield(load, nullptr, KD_EMVFIELD_LOAD_ID, loadid, 0);
    // A RID with no contact AID comes first: the AID loop passes it over.
    KD_load_set_emvfield(load, "A0000000025010", KD_EMVFIELD_CTLS_FLOOR_LIMIT, "10.00", KD_LOAD_CONTACTLESS);
    KD_load_set_emvfield(load, "A0000000031010", KD_EMVFIELD_DESCRIPTION, "VISA CREDIT", KD_LOAD_CONTACT);
    KD_load_set_emvfield(load, "A0000000041010", KD_EMVFIELD_DESCRIPTION, "MASTERCARD", KD_LOAD_CONTACT);
    KD_load_add_capk(load, "A000000003", "92",
                     "996AF56F569187D09293C14810450ED8EE3357397B18A2458EFAA92DA3B6DF6514EC060195318FD43BE9B8F0CC669E3F8",
                     "03", "429C954A3859CEF91295F663C963E582ED6EB253");
    return load;
}

} // namespace augtest

#endif
