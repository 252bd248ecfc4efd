// Helpers shared by the io and TLS tests: loops run on the test thread or on
// a thread of their own, and an event recorder that can echo.
#ifndef KSTD_TESTS_IO_TEST_UTIL_H
#define KSTD_TESTS_IO_TEST_UTIL_H

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kstd/event.h"
#include "kstd/io.h"

namespace iotest {

// Runs the loop on this thread until pred() holds or 30 s have passed.
inline bool run_until(K_event_t *loop, const std::function<bool()> &pred, int seconds = 30)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        K_event_run_once(loop, 20);
    }
    return true;
}

// Waits (without running any loop) until pred() holds or 30 s have passed.
inline bool wait_for(const std::function<bool()> &pred, int seconds = 30)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

struct Loop {
    K_event_t *loop = K_event_create(0);
    ~Loop() { K_event_destroy(loop); }
};

// A loop run by a thread of its own until stop() (or destruction).
class LoopThread {
public:
    LoopThread() : loop_(K_event_create(0)), thread_([this] { K_event_run(loop_); }) {}
    ~LoopThread()
    {
        stop();
        K_event_destroy(loop_);
    }
    K_event_t *loop() const { return loop_; }
    void stop()
    {
        if (thread_.joinable()) {
            K_event_done(loop_);
            thread_.join();
        }
    }
    void join() // for a loop that ends by itself
    {
        if (thread_.joinable())
            thread_.join();
    }
    // Runs fn on the loop thread and waits for it.
    void call(std::function<void()> fn)
    {
        struct Job {
            std::function<void()> fn;
            std::promise<void> done;
        } job{std::move(fn), {}};
        auto f = job.done.get_future();
        K_event_queue_task(
            loop_,
            [](K_event_t *, void *arg) {
                auto *j = static_cast<Job *>(arg);
                j->fn();
                j->done.set_value();
            },
            &job);
        f.wait();
    }

private:
    K_event_t *loop_;
    std::thread thread_;
};

// Records the events of one io; reads what arrives; may echo it back.
struct Peer {
    std::mutex mutex;
    K_io_t *io = nullptr;
    std::vector<int> events;
    std::string received;
    std::string error;
    bool echo = false;
    bool destroy_on_end = false;
    std::atomic<int> connected{0};
    std::atomic<int> ended{0}; // DISCONNECTED or ERROR seen
    std::atomic<int> writes{0};

    size_t received_size()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return received.size();
    }
    std::string text()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }
    bool saw(int event)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (int e : events)
            if (e == event)
                return true;
        return false;
    }
    int last_event()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events.empty() ? -1 : events.back();
    }

    static void dispatch(K_io_t *io, int event, void *arg)
    {
        auto *p = static_cast<Peer *>(arg);
        {
            std::lock_guard<std::mutex> lock(p->mutex);
            p->events.push_back(event);
        }
        if (event == K_IO_EVENT_CONNECTED)
            ++p->connected;
        if (event == K_IO_EVENT_WRITE)
            ++p->writes;
        if (event == K_IO_EVENT_READ) {
            char buf[65536];
            size_t got = 0;
            while (K_io_read(io, buf, sizeof buf, &got) == K_OK) {
                {
                    std::lock_guard<std::mutex> lock(p->mutex);
                    p->received.append(buf, got);
                }
                if (p->echo)
                    K_io_write(io, buf, got, nullptr);
            }
        }
        if (event == K_IO_EVENT_DISCONNECTED || event == K_IO_EVENT_ERROR) {
            char text[256];
            K_io_get_error(io, text, sizeof text);
            {
                std::lock_guard<std::mutex> lock(p->mutex);
                p->error = text;
            }
            ++p->ended;
            if (p->destroy_on_end) {
                K_io_destroy(io);
                p->io = nullptr;
            }
        }
    }
};

// A pattern of n bytes that shows misordering or loss.
inline std::string pattern(size_t n, unsigned seed = 1)
{
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

}  // namespace iotest

#endif
