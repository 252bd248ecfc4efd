// The library's side of a kdsim conversation for the kdsim tests: kstd io
// objects (serial line, TCP client, TCP/TLS server, HID) on a kstd loop run
// by the test thread, as the device library uses them.
#ifndef KD_KDSIM_TEST_UTIL_H
#define KD_KDSIM_TEST_UTIL_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kdsim/kdsim.h"
#include "kstd/event.h"
#include "kstd/io.h"
#include "kstd/io_dev.h"
#include "kstd/tls.h"

namespace kdsim_test {

using namespace std::chrono_literals;

// Generous: the CI machine may be loaded.
constexpr auto wait_time = std::chrono::seconds(20);

// The library's side of each connection, as the device library opens it.
inline K_io_t *open_serial(const std::string &path)
{
    K_io_t *io = nullptr;
    return K_io_serial_create(&io, path.c_str(), 115200, K_IO_SERIAL_FLOW_NONE, K_IO_SERIAL_MODE_8N1, 0) == K_OK ? io
                                                                                                              : nullptr;
}

inline K_io_t *open_tcp(int port)
{
    K_io_t *io = nullptr;
    return K_io_net_client_create(&io, nullptr, "127.0.0.1", static_cast<uint32_t>(port), K_NET_IPV4) == K_OK ? io
                                                                                                             : nullptr;
}

// One loop on the test thread.
struct Loop {
    K_event_t *loop = K_event_create(0);
    ~Loop() { K_event_destroy(loop); }

    // Runs the loop until pred() holds; false after the wait time.
    bool run_until(const std::function<bool()> &pred)
    {
        const auto end = std::chrono::steady_clock::now() + wait_time;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            K_event_run_once(loop, 10);
        }
        return true;
    }

    // Runs the loop for a while (to see that something does NOT happen).
    void run_for(std::chrono::milliseconds ms)
    {
        const auto end = std::chrono::steady_clock::now() + ms;
        while (std::chrono::steady_clock::now() < end)
            K_event_run_once(loop, 10);
    }
};

// One io of the library's side, with what it received and how it ended.
struct Conn {
    K_io_t *io = nullptr;
    kdsim::Bytes got;
    int connected = 0;
    bool ended = false;  // DISCONNECTED or ERROR
    bool error = false;
    std::string error_text;

    Conn() = default;
    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;
    ~Conn() { close(); }

    void attach(Loop &l, K_io_t *i)
    {
        close();
        io = i;
        K_event_io_add(l.loop, io, dispatch, this);
    }

    void close()
    {
        if (io)
            K_io_destroy(io);
        io = nullptr;
        got.clear();
        connected = 0;
        ended = error = false;
        error_text.clear();
    }

    void write(const kdsim::Bytes &b) { K_io_write(io, b.data(), b.size(), nullptr); }

    bool has(const kdsim::Bytes &pattern) const
    {
        return std::search(got.begin(), got.end(), pattern.begin(), pattern.end()) != got.end();
    }

    static void dispatch(K_io_t *io, int event, void *arg)
    {
        auto *c = static_cast<Conn *>(arg);
        if (event == K_IO_EVENT_CONNECTED)
            ++c->connected;
        if (event == K_IO_EVENT_READ) {
            uint8_t buf[4096];
            size_t n = 0;
            while (K_io_read(io, buf, sizeof buf, &n) == K_OK)
                c->got.insert(c->got.end(), buf, buf + n);
        }
        if (event == K_IO_EVENT_DISCONNECTED || event == K_IO_EVENT_ERROR) {
            char text[256];
            K_io_get_error(io, text, sizeof text);
            c->ended = true;
            c->error = event == K_IO_EVENT_ERROR;
            c->error_text = text;
        }
    }
};

// A listener of the library's side that keeps every accepted connection.
struct Server {
    K_io_t *io = nullptr;
    Loop *loop = nullptr;
    std::vector<std::unique_ptr<Conn>> clients;

    ~Server()
    {
        clients.clear();
        if (io)
            K_io_destroy(io);
    }

    void attach(Loop &l, K_io_t *listener)
    {
        loop = &l;
        io = listener;
        K_event_io_add(l.loop, io, dispatch, this);
    }

    static void dispatch(K_io_t *io, int event, void *arg)
    {
        auto *s = static_cast<Server *>(arg);
        if (event != K_IO_EVENT_ACCEPT)
            return;
        K_io_t *client = nullptr;
        while (K_io_accept(io, &client) == K_OK) {
            s->clients.push_back(std::make_unique<Conn>());
            s->clients.back()->attach(*s->loop, client);
        }
    }
};

// A listener of the library's side on an ephemeral port, plain or TLS.
struct Listener {
    Loop l;
    Server s;
    int port = 0;

    explicit Listener(K_tls_ctx_t *tls = nullptr)
    {
        K_io_t *io = nullptr;
        EXPECT_EQ(K_io_net_server_create(&io, "127.0.0.1", 0, K_NET_IPV4), K_OK);
        if (tls) {
            EXPECT_EQ(K_io_add_tls_server(io, tls), K_OK);
        }
        port = K_io_local_port(io);
        s.attach(l, io);
    }
    Conn &client(size_t i) { return *s.clients.at(i); }
};

// A self-signed certificate for localhost made by the openssl tool.
struct CertFiles {
    std::filesystem::path dir;
    std::string key, cert;
    bool ok = false;

    explicit CertFiles(const std::string &name)
    {
        dir = std::filesystem::temp_directory_path() / ("kdsim-tls-" + std::to_string(::getpid()) + "-" + name);
        std::filesystem::create_directories(dir);
        key = (dir / "key.pem").string();
        cert = (dir / "cert.pem").string();
        const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost"
                                " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" +
                                key + "' -out '" + cert + "' >/dev/null 2>&1";
        ok = std::system(cmd.c_str()) == 0;
    }
    ~CertFiles()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// A fake HID directory of kstd for one test: a new private directory that
// KSTD_FAKEHID_DIR names while the object lives (the machine's HID devices
// are then out of sight).
struct FakeHidDir {
    std::string path;

    FakeHidDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "kdsim-hid-XXXXXX").string();
        if (::mkdtemp(pattern.data()))
            path = pattern;
        ::setenv("KSTD_FAKEHID_DIR", path.c_str(), 1);
    }
    ~FakeHidDir()
    {
        ::unsetenv("KSTD_FAKEHID_DIR");
        std::error_code ec;
        if (!path.empty())
            std::filesystem::remove_all(path, ec);
    }
    // The names in the directory, sorted (dot names too).
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(path, ec))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

}  // namespace kdsim_test

#endif
