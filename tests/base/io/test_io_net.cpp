// TCP: echo over IPv4 and IPv6, refused connects, bad ports, several
// connections behind one accept event, and ending a loop with its ios.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <cstring>
#include <string>

#include "io_test_util.h"
#include "kstd/io.h"

using namespace iotest;

namespace {

// The sanitizer runtimes open descriptors of their own while checking (a
// pipe to probe memory), so they cannot run with none left.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// A listener that accepts one connection per ACCEPT event (as the servers of
// the system do) and echoes on every connection.
struct EchoServer {
    K_io_t *listener = nullptr;
    std::vector<std::unique_ptr<Peer>> conns;
    std::mutex mutex;
    bool echo = true;
    std::atomic<int> accepted{0};
    int listener_events = 0;
    int listener_final = -1;

    static void on_listener(K_io_t *io, int event, void *arg)
    {
        auto *s = static_cast<EchoServer *>(arg);
        ++s->listener_events;
        if (event == K_IO_EVENT_DISCONNECTED || event == K_IO_EVENT_ERROR) {
            s->listener_final = event;
            return;
        }
        if (event != K_IO_EVENT_ACCEPT)
            return;
        K_io_t *client = nullptr;
        if (K_io_accept(io, &client) != K_OK)
            return;
        auto peer = std::make_unique<Peer>();
        peer->io = client;
        peer->echo = s->echo;
        Peer *raw = peer.get();
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            s->conns.push_back(std::move(peer));
        }
        ASSERT_EQ(K_OK, K_event_io_add(K_io_loop(io), client, Peer::dispatch, raw));
        ++s->accepted;
    }

    ~EchoServer()
    {
        for (auto &c : conns)
            K_io_destroy(c->io);
        K_io_destroy(listener);
    }
};

TEST(kstd_io_tcp, echo_over_ipv4_and_ipv6)
{
    const struct {
        const char *listen;
        int family;
        const char *connect_to;
        int peer_family;
    } cases[] = {
        {"127.0.0.1", K_NET_IPV4, "127.0.0.1", 4},
        {"::1", K_NET_IPV6, "::1", 6},
        {"127.0.0.1", K_NET_ANY, "localhost", 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.connect_to);
        Loop l;
        EchoServer server;
        int rc = K_io_net_server_create(&server.listener, c.listen, 0, c.family);
        if (rc != K_OK && c.family == K_NET_IPV6) {
            std::printf("no IPv6 loopback here (%s): case skipped\n", K_io_last_create_error());
            continue;
        }
        ASSERT_EQ(K_OK, rc) << K_io_last_create_error();
        int port = K_io_local_port(server.listener);
        ASSERT_GT(port, 0);
        ASSERT_EQ(K_OK, K_event_io_add(l.loop, server.listener, EchoServer::on_listener, &server));

        Peer client;
        ASSERT_EQ(K_OK, K_io_net_client_create(&client.io, nullptr, c.connect_to, static_cast<uint32_t>(port), K_NET_ANY));
        // Written before the connection exists: held until it does.
        std::string payload = pattern(300000);
        ASSERT_EQ(K_OK, K_io_write(client.io, payload.data(), payload.size(), nullptr));
        ASSERT_EQ(K_OK, K_event_io_add(l.loop, client.io, Peer::dispatch, &client));
        ASSERT_TRUE(run_until(l.loop, [&] { return client.received_size() >= payload.size() || client.ended; }));
        EXPECT_EQ(payload, client.text());
        EXPECT_EQ(K_IO_EVENT_CONNECTED, client.events.front());
        EXPECT_TRUE(client.saw(K_IO_EVENT_WRITE)); // 300 kB did not fit at once

        ASSERT_EQ(1, server.accepted.load());
        Peer &conn = *server.conns[0];
        EXPECT_EQ(K_IO_EVENT_CONNECTED, conn.events.front());
        char addr[64];
        K_io_peer_addr(conn.io, addr, sizeof addr);
        EXPECT_STREQ(c.peer_family == 6 ? "::1" : "127.0.0.1", addr);
        EXPECT_EQ(c.peer_family, K_io_peer_family(conn.io));
        EXPECT_EQ(port, K_io_peer_port(client.io));
        EXPECT_EQ(K_io_local_port(client.io), K_io_peer_port(conn.io));
        EXPECT_STREQ("tcp", K_io_kind(conn.io));

        ASSERT_EQ(K_OK, K_io_disconnect(client.io));
        ASSERT_TRUE(run_until(l.loop, [&] { return client.ended && conn.ended; }));
        EXPECT_EQ(K_IO_EVENT_DISCONNECTED, client.last_event());
        EXPECT_EQ(K_IO_EVENT_DISCONNECTED, conn.last_event());
        EXPECT_FALSE(K_io_is_connected(client.io));
        char buf[8];
        size_t got;
        EXPECT_EQ(K_ECLOSED, K_io_read(client.io, buf, sizeof buf, &got));
        EXPECT_EQ(K_ECLOSED, K_io_write(client.io, "x", 1, nullptr));
        // A closed io cannot be attached again.
        ASSERT_EQ(K_OK, K_event_io_remove(client.io));
        EXPECT_EQ(K_ECLOSED, K_event_io_add(l.loop, client.io, Peer::dispatch, &client));
        K_io_destroy(client.io);
    }
}

TEST(kstd_io_tcp, refused_connect_reports_error_event)
{
    Loop l;
    // A socket bound to the port without listening holds it: nothing else
    // can listen there while the connect is refused.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    ASSERT_EQ(0, ::bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof a));
    ASSERT_EQ(0, ::getsockname(holder, reinterpret_cast<sockaddr *>(&a), &alen));
    const int port = ntohs(a.sin_port);

    Peer client;
    ASSERT_EQ(K_OK, K_io_net_client_create(&client.io, nullptr, "127.0.0.1", static_cast<uint32_t>(port), K_NET_IPV4));
    ASSERT_EQ(K_OK, K_event_io_add(l.loop, client.io, Peer::dispatch, &client));
    ASSERT_TRUE(run_until(l.loop, [&] { return client.ended.load() > 0; }));
    ASSERT_EQ(1u, client.events.size());
    EXPECT_EQ(K_IO_EVENT_ERROR, client.events[0]);
    EXPECT_NE(std::string::npos, client.error.find("refused")) << client.error;
    K_io_destroy(client.io);
    ::close(holder);
}

TEST(kstd_io_tcp, bad_arguments_are_refused_at_create)
{
    const struct {
        const char *host;
        uint32_t port;
        int family;
    } clients[] = {
        {"127.0.0.1", 0, K_NET_ANY},     {"127.0.0.1", 65536, K_NET_ANY}, {"127.0.0.1", 70000, K_NET_ANY},
        {"", 8123, K_NET_ANY},           {nullptr, 8123, K_NET_ANY},      {"127.0.0.1", 8123, 2},
    };
    for (const auto &c : clients) {
        K_io_t *io = reinterpret_cast<K_io_t *>(1);
        EXPECT_EQ(K_EINVAL, K_io_net_client_create(&io, nullptr, c.host, c.port, c.family)) << c.port;
        EXPECT_EQ(nullptr, io);
    }
    K_io_t *io = nullptr;
    EXPECT_EQ(K_EINVAL, K_io_net_server_create(&io, "127.0.0.1", 70000, K_NET_ANY));
    EXPECT_EQ(K_EINVAL, K_io_net_server_create(&io, "not an address", 0, K_NET_ANY));
    EXPECT_EQ(nullptr, io);
    // A port that is taken.
    K_io_t *first = nullptr;
    ASSERT_EQ(K_OK, K_io_net_server_create(&first, "127.0.0.1", 0, K_NET_IPV4));
    EXPECT_EQ(K_EIO, K_io_net_server_create(&io, "127.0.0.1", static_cast<uint32_t>(K_io_local_port(first)), K_NET_IPV4));
    EXPECT_NE(std::string::npos, std::string(K_io_last_create_error()).find("in use"));
    K_io_destroy(first);
}

TEST(kstd_io_tcp, ipv6_and_ipv4_listeners_share_a_port)
{
    K_io_t *v4 = nullptr, *v6 = nullptr;
    ASSERT_EQ(K_OK, K_io_net_server_create(&v4, "127.0.0.1", 0, K_NET_ANY));
    int port = K_io_local_port(v4);
    int rc = K_io_net_server_create(&v6, "::1", static_cast<uint32_t>(port), K_NET_ANY);
    if (rc == K_OK)
        EXPECT_EQ(port, K_io_local_port(v6));
    else
        std::printf("no IPv6 loopback here: %s\n", K_io_last_create_error());
    K_io_destroy(v6);
    K_io_destroy(v4);
    // The wildcard listener of K_NET_ANY takes both families.
    K_io_t *any = nullptr;
    ASSERT_EQ(K_OK, K_io_net_server_create(&any, nullptr, 0, K_NET_ANY));
    Loop l;
    EchoServer server;
    server.listener = any;
    ASSERT_EQ(K_OK, K_event_io_add(l.loop, any, EchoServer::on_listener, &server));
    Peer client;
    ASSERT_EQ(K_OK, K_io_net_client_create(&client.io, nullptr, "127.0.0.1", static_cast<uint32_t>(K_io_local_port(any)),
                                           K_NET_IPV4));
    K_io_write(client.io, "ping", 4, nullptr);
    ASSERT_EQ(K_OK, K_event_io_add(l.loop, client.io, Peer::dispatch, &client));
    ASSERT_TRUE(run_until(l.loop, [&] { return client.text() == "ping"; }));
    K_io_destroy(client.io);
}

TEST(kstd_io_tcp, connections_waiting_together_are_all_accepted)
{
    Loop l;
    EchoServer server;
    ASSERT_EQ(K_OK, K_io_net_server_create(&server.listener, "127.0.0.1", 0, K_NET_IPV4));
    uint32_t port = static_cast<uint32_t>(K_io_local_port(server.listener));
    // Five clients connect before the listener is attached, so one readiness
    // report stands for all of them.
    Peer clients[5];
    for (Peer &c : clients) {
        ASSERT_EQ(K_OK, K_io_net_client_create(&c.io, nullptr, "127.0.0.1", port, K_NET_IPV4));
        K_io_write(c.io, "hi", 2, nullptr);
        ASSERT_EQ(K_OK, K_event_io_add(l.loop, c.io, Peer::dispatch, &c));
    }
    ASSERT_TRUE(run_until(l.loop, [&] {
        for (Peer &c : clients)
            if (!c.connected)
                return false;
        return true;
    }));
    ASSERT_EQ(K_OK, K_event_io_add(l.loop, server.listener, EchoServer::on_listener, &server));
    ASSERT_TRUE(run_until(l.loop, [&] {
        for (Peer &c : clients)
            if (c.text() != "hi")
                return false;
        return true;
    }));
    EXPECT_EQ(5, server.accepted.load());
    for (Peer &c : clients)
        K_io_destroy(c.io);
}

// A listener whose waiting connection is not taken (the server is out of
// descriptors, or chooses to wait) must not spin or hold up the loop, and
// offers the connection again later without a new one arriving.
TEST(kstd_io_tcp, connection_left_waiting_does_not_spin_the_loop)
{
    struct Acceptor {
        bool take = false; // else: leave the connection waiting
        int events = 0;
        int failures = 0;
        std::vector<K_io_t *> conns;
        static void on_event(K_io_t *io, int event, void *arg)
        {
            auto *a = static_cast<Acceptor *>(arg);
            if (event != K_IO_EVENT_ACCEPT)
                return;
            if (++a->events > 500) {
                K_io_disconnect(io); // spinning: stop it so the test can fail instead of hang
                return;
            }
            if (!a->take)
                return;
            K_io_t *c = nullptr;
            int rc;
            while ((rc = K_io_accept(io, &c)) == K_OK)
                a->conns.push_back(c);
            if (rc == K_EIO)
                ++a->failures;
        }
    };
    for (bool out_of_descriptors : {true, false}) {
        SCOPED_TRACE(out_of_descriptors ? "accept fails: no descriptor left" : "the callback does not accept");
        if (out_of_descriptors && kSanitized) {
            std::printf("sanitizer build: the case without descriptors is skipped\n");
            continue;
        }
        Loop l;
        K_io_t *listener = nullptr;
        ASSERT_EQ(K_OK, K_io_net_server_create(&listener, "127.0.0.1", 0, K_NET_IPV4));
        Peer client;
        ASSERT_EQ(K_OK, K_io_net_client_create(&client.io, nullptr, "127.0.0.1",
                                               static_cast<uint32_t>(K_io_local_port(listener)), K_NET_IPV4));
        ASSERT_EQ(K_OK, K_event_io_add(l.loop, client.io, Peer::dispatch, &client));
        ASSERT_TRUE(run_until(l.loop, [&] { return client.connected.load() > 0; })); // waits in the backlog

        rlimit old{};
        ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &old));
        if (out_of_descriptors) {
            // Every descriptor below the lowest free number is in use.
            int lowest_free = ::dup(0);
            ASSERT_GE(lowest_free, 0);
            ::close(lowest_free);
            rlimit tight = old;
            tight.rlim_cur = static_cast<rlim_t>(lowest_free);
            ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &tight));
        }
        Acceptor acceptor;
        acceptor.take = out_of_descriptors;
        int ticks = 0;
        K_event_timer_t *tick = K_event_timer_add(
            l.loop, [](K_event_timer_t *, void *a) { ++*static_cast<int *>(a); }, &ticks, K_EVENT_TIMER_PERIODIC);
        K_event_timer_start(tick, 20);
        bool added = K_event_io_add(l.loop, listener, Acceptor::on_event, &acceptor) == K_OK;
        bool ran = run_until(l.loop, [&] { return ticks >= 10 && acceptor.events > 0; });
        bool failed = acceptor.failures > 0;
        if (out_of_descriptors)
            ::setrlimit(RLIMIT_NOFILE, &old);
        ASSERT_TRUE(added);
        ASSERT_TRUE(ran);
        EXPECT_EQ(out_of_descriptors, failed);
        EXPECT_TRUE(acceptor.conns.empty());
        EXPECT_LE(acceptor.events, 100) << "ACCEPT reported again and again";
        EXPECT_TRUE(K_io_is_connected(listener));

        // Now it is taken, without a new connection arriving.
        acceptor.take = true;
        ASSERT_TRUE(run_until(l.loop, [&] { return !acceptor.conns.empty(); }));
        EXPECT_EQ(1u, acceptor.conns.size());
        K_event_timer_remove(tick);
        for (K_io_t *c : acceptor.conns)
            K_io_destroy(c);
        K_io_destroy(client.io);
        K_io_destroy(listener);
    }
}

TEST(kstd_io_tcp, done_with_disconnect_closes_every_io_then_ends_the_loop)
{
    LoopThread serverLoop;
    EchoServer server;
    ASSERT_EQ(K_OK, K_io_net_server_create(&server.listener, "127.0.0.1", 0, K_NET_IPV4));
    uint32_t port = static_cast<uint32_t>(K_io_local_port(server.listener));
    ASSERT_EQ(K_OK, K_event_io_add(serverLoop.loop(), server.listener, EchoServer::on_listener, &server));

    Loop l;
    Peer client;
    ASSERT_EQ(K_OK, K_io_net_client_create(&client.io, nullptr, "127.0.0.1", port, K_NET_IPV4));
    ASSERT_EQ(K_OK, K_event_io_add(l.loop, client.io, Peer::dispatch, &client));
    K_io_write(client.io, "abc", 3, nullptr);
    ASSERT_TRUE(run_until(l.loop, [&] { return client.text() == "abc"; }));

    // The server's answer queued right before the end still arrives.
    serverLoop.call([&] { K_io_write(server.conns[0]->io, "bye", 3, nullptr); });
    K_event_done_with_disconnect(serverLoop.loop(), 20000);
    serverLoop.join(); // the loop ends by itself once everything closed
    ASSERT_TRUE(run_until(l.loop, [&] { return client.ended.load() > 0; }));
    EXPECT_EQ("abcbye", client.text());
    EXPECT_EQ(K_IO_EVENT_DISCONNECTED, client.last_event());
    EXPECT_EQ(K_IO_EVENT_DISCONNECTED, server.conns[0]->last_event());
    EXPECT_EQ(K_IO_EVENT_DISCONNECTED, server.listener_final);
    K_io_destroy(client.io);
}

// A connection whose io has half-close on: the peer's FIN is the end of its
// input, not of the connection. The io reports INPUT_END after what came
// before it and goes on writing; a peer that only half-closed reads it,
// and the io closes in order when this end says so. A peer that closed its
// socket altogether answers the first bytes that reach it with a reset,
// which fails the io by itself (nothing more is written), and what it never
// acknowledged does not count as delivered; when this end is closing
// then, the reset ends its wait for the acknowledgement at once (well
// before the wait's own end). Without half-close the FIN still closes the
// io.
TEST(kstd_io_tcp, a_half_closed_peer_is_written_to_until_it_resets)
{
    struct Case {
        const char *name;
        bool half_close;   // the io's half-close
        bool closes;       // the peer closes its socket altogether, else only ends its sending
        bool closing;      // this end closes right after its answer
        int final_event;   // how the io ends
        const char *error; // its error then
    } cases[] = {
        {"the peer ends its sending and reads on", true, false, false, K_IO_EVENT_DISCONNECTED, ""},
        {"the peer closed its socket", true, true, false, K_IO_EVENT_ERROR, "Connection reset by peer"},
        {"the peer closed its socket and this end closes", true, true, true, K_IO_EVENT_DISCONNECTED,
         "Connection reset by peer before it acknowledged its output"},
        {"without half-close", false, false, false, K_IO_EVENT_DISCONNECTED, "Connection closed by peer"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Loop l;
        K_io_t *listener = nullptr;
        ASSERT_EQ(K_OK, K_io_net_server_create(&listener, "127.0.0.1", 0, K_NET_IPV4));
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(K_io_local_port(listener)));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr));
        K_io_t *io = nullptr;
        ASSERT_TRUE(wait_for([&] { return K_io_accept(listener, &io) == K_OK; }));
        K_io_set_half_close(io, c.half_close ? 1 : 0);
        K_io_set_close_acked(io, 120000); // far beyond the waits below
        Peer server;
        server.io = io;
        ASSERT_EQ(K_OK, K_event_io_add(l.loop, io, Peer::dispatch, &server));
        ASSERT_EQ(5, ::send(fd, "hello", 5, 0));
        ASSERT_EQ(0, c.closes ? ::close(fd) : ::shutdown(fd, SHUT_WR));
        ASSERT_TRUE(run_until(l.loop, [&] { return server.saw(K_IO_EVENT_INPUT_END) || server.ended.load() > 0; }));
        EXPECT_EQ("hello", server.text());
        if (!c.half_close) {
            EXPECT_EQ(c.final_event, server.last_event());
            EXPECT_EQ(c.error, server.error);
            ::close(fd);
            K_io_destroy(io);
            K_io_destroy(listener);
            continue;
        }
        EXPECT_EQ(K_IO_EVENT_INPUT_END, server.last_event());
        char buf[8];
        size_t got = 0;
        EXPECT_EQ(K_ECLOSED, K_io_read(io, buf, sizeof buf, &got));
        EXPECT_EQ(K_OK, K_io_write(io, "answer", 6, nullptr));
        if (c.closing)
            K_io_disconnect(io);
        if (c.closes) {
            ASSERT_TRUE(run_until(l.loop, [&] { return server.ended.load() > 0; }));
        } else {
            std::string read;
            ASSERT_TRUE(wait_for([&] {
                const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0)
                    read.append(buf, static_cast<size_t>(n));
                return read == "answer";
            }));
            ASSERT_TRUE(run_until(l.loop, [&] { return K_io_output_delivered(io) == 6; }));
            K_io_disconnect(io);
            ASSERT_TRUE(run_until(l.loop, [&] { return server.ended.load() > 0; }));
            EXPECT_EQ(0, ::recv(fd, buf, sizeof buf, 0)); // this end's FIN
            ::close(fd);
        }
        EXPECT_EQ(c.final_event, server.last_event());
        EXPECT_EQ(c.error, server.error);
        EXPECT_EQ(c.closes ? 0u : 6u, K_io_output_delivered(io));
        K_io_destroy(io);
        K_io_destroy(listener);
    }
}

TEST(kstd_io_tcp, host_fqdn_is_a_name)
{
    char *name = K_net_host_fqdn();
    ASSERT_NE(nullptr, name);
    EXPECT_GT(std::strlen(name), 0u);
    EXPECT_LE(std::strlen(name), 64u);
    K_free(name);
}

}  // namespace
