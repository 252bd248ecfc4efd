// Test fixture of the framework tests: an event loop, a TCP peer on
// loopback that plays the device (records what it receives, answers scripted
// replies, can hang up), devices created with the test driver standing in
// for a device type, and recorders for operation callbacks.
#ifndef FW_FIXTURE_H
#define FW_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kd_test_driver.h"
#include "kstd/io.h"

namespace kdtest {

// What one operation's callback received.
struct cb_rec {
    int calls = 0;
    KD_result_t result = KD_RESULT_NONE;
    bool had_dict = false;
    std::map<std::string, std::string> dict;
    std::vector<int> statuses;
    std::function<void(KD_result_t)> then; // runs inside the callback

    static void cb(KD_result_t result, const K_hash_dict_t *dict, void *arg)
    {
        auto *rec = static_cast<cb_rec *>(arg);
        ++rec->calls;
        rec->result = result;
        rec->had_dict = dict != nullptr;
        rec->dict.clear();
        size_t pos = 0;
        const char *k = nullptr;
        const char *v = nullptr;
        while (dict && K_hash_dict_next(dict, &pos, &k, &v))
            rec->dict[k] = v;
        if (rec->then)
            rec->then(result);
    }
    static void status(KD_status_t status, void *arg) { static_cast<cb_rec *>(arg)->statuses.push_back(status); }
    std::string get(const std::string &key) const
    {
        auto it = dict.find(key);
        return it == dict.end() ? "<absent>" : it->second;
    }
};

class FwTest : public ::testing::Test {
public:
    static void SetUpTestSuite() { KD_init(); }
    static void TearDownTestSuite() { KD_deinit(); }

protected:
    void SetUp() override
    {
        install(KD_DEV_INGENICO_RBA);
        loop = K_event_create(0);
        ASSERT_EQ(K_io_net_server_create(&listener, "127.0.0.1", 0, K_NET_IPV4), K_OK);
        port = K_io_local_port(listener);
        ASSERT_EQ(K_event_io_add(loop, listener, on_listener, this), K_OK);
        addr = "127.0.0.1:" + std::to_string(port);
    }

    void TearDown() override
    {
        for (KD_t *dev : devices)
            KD_destroy(dev, nullptr, nullptr);
        devices.clear();
        pump(20);
        for (K_io_t *p : peers)
            K_io_destroy(p);
        K_io_destroy(listener);
        K_event_destroy(loop);
        uninstall(KD_DEV_INGENICO_RBA);
    }

public:
    // A device of the test driver (standing in for type 1) over IP to the peer.
    KD_t *make(KD_conn_type_t conn = KD_CONN_IP, const std::string &conn_str = "")
    {
        KD_t *dev = KD_create(loop, conn, KD_DEV_INGENICO_RBA, conn_str.empty() ? addr.c_str() : conn_str.c_str(),
                              nullptr, 0);
        if (dev)
            devices.push_back(dev);
        return dev;
    }
    // Forgets a device the test destroyed itself.
    void forget(KD_t *dev) { std::erase(devices, dev); }

    // Opens the device and waits for the open's callback.
    void open(KD_t *dev)
    {
        cb_rec rec;
        char msg[128];
        ASSERT_EQ(KD_open(dev, cb_rec::cb, &rec, msg, sizeof msg), KD_RESULT_SUCCESS) << msg;
        ASSERT_TRUE(run_until([&] { return rec.calls > 0; }));
        ASSERT_EQ(rec.result, KD_RESULT_SUCCESS);
        ASSERT_TRUE(run_until([&] { return !peers.empty(); }));
    }

    // Runs the loop until the tasks queued on it so far have run: an entry's
    // machine has started and reached its first wait (a task queued now
    // runs after them).
    void settle()
    {
        bool ran = false;
        K_event_queue_task(
            loop, [](K_event_t *, void *arg) { *static_cast<bool *>(arg) = true; }, &ran);
        ASSERT_TRUE(run_until([&] { return ran; }));
    }

    bool run_until(const std::function<bool()> &done, int ms = 60000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            K_event_run_once(loop, 10);
        }
        return true;
    }
    // Runs the loop for a while (to see that nothing more happens).
    void pump(int ms)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end)
            K_event_run_once(loop, 5);
    }

    // Runs fn from a task of the loop (as a caller's code runs, with the
    // loop running) and waits for it.
    void in_loop(std::function<void()> fn)
    {
        struct call {
            std::function<void()> fn;
            bool done = false;
        } c{std::move(fn)};
        K_event_queue_task(
            loop,
            [](K_event_t *, void *arg) {
                auto *c = static_cast<call *>(arg);
                c->fn();
                c->done = true;
            },
            &c);
        run_until([&] { return c.done; });
    }

    // The peer hangs up.
    void peer_hangup()
    {
        for (K_io_t *p : peers)
            K_io_disconnect(p);
    }
    void peer_send(const std::string &bytes)
    {
        for (K_io_t *p : peers)
            K_io_write(p, bytes.data(), bytes.size(), nullptr);
    }

    K_event_t *loop = nullptr;
    K_io_t *listener = nullptr;
    std::vector<K_io_t *> peers;
    std::string peer_rx;                        // everything the peer received
    std::map<std::string, std::string> replies; // the peer answers key with value
    int port = 0;
    std::string addr;
    std::vector<KD_t *> devices;

private:
    static void on_listener(K_io_t *io, int event, void *arg)
    {
        auto *t = static_cast<FwTest *>(arg);
        if (event != K_IO_EVENT_ACCEPT)
            return;
        K_io_t *client = nullptr;
        while (K_io_accept(io, &client) == K_OK) {
            t->peers.push_back(client);
            K_event_io_add(t->loop, client, on_peer, t);
        }
    }
    static void on_peer(K_io_t *io, int event, void *arg)
    {
        auto *t = static_cast<FwTest *>(arg);
        if (event != K_IO_EVENT_READ)
            return;
        char buf[4096];
        size_t got = 0;
        while (K_io_read(io, buf, sizeof buf, &got) == K_OK && got > 0) {
            t->peer_rx.append(buf, got);
            for (const auto &[key, value] : t->replies)
                if (t->peer_rx.find(key) != std::string::npos) {
                    K_io_write(io, value.data(), value.size(), nullptr);
                    t->peer_rx.clear();
                    break;
                }
        }
    }
};

// A script slot.
inline slot_script script(std::vector<step> steps)
{
    slot_script s;
    s.machine = true;
    s.steps = std::move(steps);
    return s;
}
inline slot_script refusing(int code)
{
    slot_script s;
    s.refuse = code;
    return s;
}
inline slot_script empty_slot()
{
    slot_script s;
    s.empty = true;
    return s;
}

// Lines of a buffer log taken out of the device (and a new buffer module at
// the same mask).
inline std::string take_log(KD_t *dev, uint32_t mask = 0x7F)
{
    char *text = KD_dev_logging_get_buffer(dev);
    std::string out = text ? text : "";
    K_free(text);
    KD_dev_logging_enable_buffer(dev, mask, 0, 0);
    return out;
}

inline bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

} // namespace kdtest

#endif
