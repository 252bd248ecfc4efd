// TCP clients and listeners, socket pairs and the DNS resolver. Sockets are
// plain non-blocking descriptors handed to the io core as transports; name
// lookups run getaddrinfo on a resolver's worker thread.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "io/io_internal.h"

namespace kstd::io {
namespace {

// Each thread has its own text, so a failed create on one thread does not overwrite the message
// another thread is about to read.
thread_local std::string t_last_create_error;

std::string errno_text(const char *what, int err)
{
    return std::string(what) + ": " + std::strerror(err);
}

// Gives the numeric address and sets *family to 4 or 6. Another socket family, such as a UNIX
// socket, gives an empty string with port and family 0, which learn_peer takes as "no peer known".
// Ports arrive in network byte order: the bytes 0x1F 0x90 become 8080.
std::string sockaddr_text(const sockaddr *sa, int *port, int *family)
{
    // The IPv6 size is also enough for a dotted IPv4 address, so one buffer serves both branches.
    char buf[INET6_ADDRSTRLEN] = "";
    *port = 0;
    *family = 0;
    if (sa->sa_family == AF_INET) {
        auto *in = reinterpret_cast<const sockaddr_in *>(sa);
        ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
        *port = ntohs(in->sin_port);
        *family = 4;
    } else if (sa->sa_family == AF_INET6) {
        auto *in6 = reinterpret_cast<const sockaddr_in6 *>(sa);
        // The last four of the sixteen bytes hold the IPv4 address, hence the offset 12 below; the
        // peer is then reported as plain IPv4, family 4.
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            // A dual-stack listener sees IPv4 peers as ::ffff:a.b.c.d.
            ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], buf, sizeof buf);
            *family = 4;
        } else {
            ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
            *family = 6;
        }
        *port = ntohs(in6->sin6_port);
    }
    return buf;
}

std::string endpoint_text(const sockaddr *sa)
{
    int port = 0;
    int family = 0;
    std::string addr = sockaddr_text(sa, &port, &family);
    return (family == 6 ? "[" + addr + "]" : addr) + ":" + std::to_string(port);
}

// A connected stream socket or other stream descriptor.
class FdTransport : public Transport {
public:
    // Takes ownership of fd. The kind pointer is stored, not copied, so it must outlive the
    // transport; the callers here pass string literals. Only the kind "tcp" turns on the
    // TCP-specific queries below.
    FdTransport(int fd, const char *kind) : fd_(fd), kind_(kind), tcp_(std::strcmp(kind, "tcp") == 0) {}
    ~FdTransport() override { close(); }

    int fd() const override { return fd_; }

    int read(uint8_t *buf, size_t len, size_t *got) override
    {
        *got = 0;
        if (fd_ < 0)
            return K_ECLOSED;
        for (;;) {
            ssize_t n = ::read(fd_, buf, len);
            if (n > 0) {
                *got = static_cast<size_t>(n);
                return K_OK;
            }
            // End of stream from the peer. A zero-length buffer would give 0 as well, so len has
            // to be positive.
            if (n == 0)
                return K_ECLOSED;
            // A signal interrupted the call before any data moved, so it is simply repeated.
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return K_EWOULDBLOCK;
            error_ = errno_text("read", errno);
            return K_EIO;
        }
    }

    int write(const uint8_t *data, size_t len, size_t *written) override
    {
        *written = 0;
        if (fd_ < 0)
            return K_ECLOSED;
        for (;;) {
            // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a
            // SIGPIPE, whose default action ends the process.
            ssize_t n = ::send(fd_, data, len, MSG_NOSIGNAL);
            // send works on sockets only; other stream descriptors, such as pipes, fail with
            // ENOTSOCK and go through plain write.
            if (n < 0 && errno == ENOTSOCK)
                n = ::write(fd_, data, len);
            if (n >= 0) {
                *written = static_cast<size_t>(n);
                // A short write is still K_OK, with *written telling how much was taken; the
                // caller keeps the rest. Zero bytes taken counts as "try again later".
                return n > 0 ? K_OK : K_EWOULDBLOCK;
            }
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return K_EWOULDBLOCK;
            error_ = errno_text("write", errno);
            return K_EIO;
        }
    }

    bool connected() const override { return fd_ >= 0 && connected_; }
    void shutdown_write() override
    {
        // fin_sent_ is set only when the shutdown succeeded. It makes a second call do nothing and
        // tells queued() that a FIN is part of the kernel's count.
        if (fd_ >= 0 && !fin_sent_ && ::shutdown(fd_, SHUT_WR) == 0)
            fin_sent_ = true;
    }
    bool unacknowledged(size_t *n) const override { return queued(SIOCOUTQ, n); }
    bool unsent(size_t *n) const override { return queued(SIOCOUTQNSD, n); }
    // Asks the kernel for the TCP state, so a dead connection shows without a read or write. A
    // closed descriptor, a non-TCP one or a failed query gives false.
    bool reset() const override
    {
        struct tcp_info info {};
        socklen_t len = sizeof info;
        return fd_ >= 0 && tcp_ && ::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
               info.tcpi_state == TCP_CLOSE;
    }
    void abort_on_close() override
    {
        if (fd_ < 0 || !tcp_)
            return;
        // Linger on with a timeout of zero makes the later close drop unsent data and send a reset
        // instead of a FIN. It has to be set while the descriptor is still open.
        const struct linger reset = {1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    void close() override
    {
        if (fd_ >= 0)
            ::close(fd_);
        // Marks the transport closed, so a second close, including the one from the destructor,
        // cannot close a descriptor number that has been reused meanwhile. connected() turns false
        // through this as well.
        fd_ = -1;
    }
    const char *kind() const override { return kind_; }
    bool short_read_drains() const override { return tcp_; }
    std::string error_text() const override { return error_; }

    // Returns the family, 4 or 6, or 0 with the outputs untouched when no peer was learned, as for
    // socket pairs.
    int peer(std::string *address, int *port) const override
    {
        if (!peer_known_)
            return 0;
        *address = peer_addr_;
        *port = peer_port_;
        return peer_family_;
    }
    // Asked from the kernel on each call, so it also gives the port the system picked for a
    // listener created with port 0.
    int local_port() const override
    {
        if (fd_ < 0)
            return 0;
        sockaddr_storage ss{};
        socklen_t sl = sizeof ss;
        if (::getsockname(fd_, reinterpret_cast<sockaddr *>(&ss), &sl) != 0)
            return 0;
        int port = 0;
        int family = 0;
        sockaddr_text(reinterpret_cast<sockaddr *>(&ss), &port, &family);
        return port;
    }

    // Stores the peer while the connection is up, because getpeername fails once it is gone;
    // peer() keeps answering from the copy after close.
    void learn_peer()
    {
        sockaddr_storage ss{};
        socklen_t sl = sizeof ss;
        if (fd_ >= 0 && ::getpeername(fd_, reinterpret_cast<sockaddr *>(&ss), &sl) == 0) {
            peer_addr_ = sockaddr_text(reinterpret_cast<sockaddr *>(&ss), &peer_port_, &peer_family_);
            peer_known_ = peer_family_ != 0;
        }
    }

protected:
    // The sequence space a TCP socket still holds (SIOCOUTQ: not
    // acknowledged; SIOCOUTQNSD: not sent), less the FIN's one byte when it
    // is among it. A socket pair's answer would mean something else (what
    // its peer has not read).
    bool queued(unsigned long request, size_t *n) const
    {
        int bytes = 0;
        if (fd_ < 0 || !tcp_ || ::ioctl(fd_, request, &bytes) != 0 || bytes < 0)
            return false;
        size_t q = static_cast<size_t>(bytes);
        // With 100 data bytes and the FIN outstanding the kernel reports 101, and 100 is returned.
        // A count of 0 means the FIN is no longer among them, so nothing is taken off.
        if (fin_sent_ && q > 0)
            q--;
        *n = q;
        return true;
    }

    int fd_;
    const char *kind_;
    bool tcp_;
    bool connected_ = true;
    bool fin_sent_ = false;
    std::string error_;
    bool peer_known_ = false;
    std::string peer_addr_;
    int peer_port_ = 0;
    int peer_family_ = 0;
};

}  // namespace

std::unique_ptr<Transport> make_fd_transport(int fd, const char *kind)
{
    return std::make_unique<FdTransport>(fd, kind);
}

// ------------------------------------------------------------- resolver

struct Lookup {
    // Guards the fields below while the worker may still write them. Once done is set, finish()
    // has filled the results and they stay unchanged, so the client then walks the addresses
    // without the lock.
    std::mutex mutex;
    bool done = false;
    int gai_error = 0;
    std::vector<sockaddr_storage> addrs;
    // Runs parallel to addrs: lens[i] is the length connect needs for addrs[i], as IPv4 and IPv6
    // addresses differ in size.
    std::vector<socklen_t> lens;
    std::function<void()> wake; // latest wake-up of the io waiting for it
};

}  // namespace kstd::io

// One worker thread takes jobs from a queue in order, so a slow lookup delays those behind it.
// Results go into a Lookup shared with the client, which lets either side disappear first. The
// mutex guards jobs and stop only; each Lookup has its own.
struct K_dns_resolver {
    std::mutex mutex;
    std::condition_variable cv;
    struct Job {
        std::string host;
        std::string port;
        int family = K_NET_ANY;
        std::shared_ptr<kstd::io::Lookup> lookup;
    };
    std::deque<Job> jobs;
    bool stop = false;
    // Declared last so that the mutex, condition variable, queue and stop flag exist before the
    // thread starts using them.
    std::thread worker;

    K_dns_resolver() : worker([this] { run(); }) {}
    ~K_dns_resolver()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
        }
        cv.notify_all();
        // Waits for a getaddrinfo call already running, which cannot be interrupted, so
        // destruction may take as long as that lookup. After the join no other thread takes jobs
        // from the queue.
        worker.join();
        // Lookups still queued end with a temporary failure; otherwise the ios waiting for them
        // would not be woken.
        for (Job &job : jobs)
            finish(job, EAI_AGAIN, nullptr);
    }

    static void finish(Job &job, int err, addrinfo *res)
    {
        std::function<void()> wake;
        {
            std::lock_guard<std::mutex> lock(job.lookup->mutex);
            job.lookup->gai_error = err;
            for (addrinfo *ai = res; ai; ai = ai->ai_next) {
                sockaddr_storage ss{};
                // Copies each address, because run() frees the getaddrinfo list right after this
                // function returns.
                std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
                job.lookup->addrs.push_back(ss);
                job.lookup->lens.push_back(ai->ai_addrlen);
            }
            job.lookup->done = true;
            // The wake-up is copied under the lock and called after its release, since the woken
            // io may enter prepare(), which takes the same mutex.
            wake = job.lookup->wake;
        }
        if (wake)
            wake();
    }

    void run()
    {
        for (;;) {
            Job job;
            {
                std::unique_lock<std::mutex> lock(mutex);
                cv.wait(lock, [this] { return stop || !jobs.empty(); });
                // stop is checked before the queue, so shutdown does not work through the
                // remaining jobs; the destructor finishes them.
                if (stop)
                    return;
                // The job is moved out so that the queue is unlocked during the blocking lookup
                // and submit() does not have to wait for it.
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            addrinfo hints{};
            hints.ai_family = job.family == K_NET_IPV4 ? AF_INET : job.family == K_NET_IPV6 ? AF_INET6 : AF_UNSPEC;
            // Without a socket type getaddrinfo would list the same address once for each type,
            // and the client would try it repeatedly.
            hints.ai_socktype = SOCK_STREAM;
            hints.ai_protocol = IPPROTO_TCP;
            addrinfo *res = nullptr;
            int err = ::getaddrinfo(job.host.c_str(), job.port.c_str(), &hints, &res);
            finish(job, err, err == 0 ? res : nullptr);
            if (res)
                ::freeaddrinfo(res);
        }
    }

    void submit(Job job)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            jobs.push_back(std::move(job));
        }
        cv.notify_one();
    }
};

namespace kstd::io {
namespace {

K_dns_resolver *default_resolver()
{
    // Lives for the whole process: ios may look names up until exit.
    static K_dns_resolver *resolver = new K_dns_resolver();
    return resolver;
}

// A TCP client: looks the name up, then tries each address in turn.
class TcpClientTransport final : public FdTransport {
public:
    TcpClientTransport(K_dns_resolver *resolver, std::string host, uint32_t port, int family)
        : FdTransport(-1, "tcp"), resolver_(resolver), host_(std::move(host)), port_(port), family_(family)
    {
        // The base class assumes a connected descriptor; here there is none until a connect
        // succeeds.
        connected_ = false;
    }

    // Called repeatedly until an address is being connected. The first call queues the lookup,
    // later ones wait for its result, and once it is there each call starts a connect to the next
    // untried address. The resolver is used in the first call only; after that the shared Lookup
    // is enough.
    int prepare(const std::function<void()> &wake) override
    {
        if (!lookup_) {
            lookup_ = std::make_shared<Lookup>();
            // Set before submit(), as the worker may finish the job at once and needs someone to
            // wake.
            lookup_->wake = wake;
            (resolver_ ? resolver_ : default_resolver())
                ->submit(K_dns_resolver::Job{host_, std::to_string(port_), family_, lookup_});
            return K_EWOULDBLOCK;
        }
        {
            std::lock_guard<std::mutex> lock(lookup_->mutex);
            if (!lookup_->done) {
                lookup_->wake = wake; // the io may have moved to another loop
                return K_EWOULDBLOCK;
            }
            if (lookup_->gai_error != 0) {
                error_ = "Cannot resolve " + host_ + ": " + ::gai_strerror(lookup_->gai_error);
                return K_EIO;
            }
        }
        return start_next();
    }

    // Reads the outcome of a non-blocking connect from SO_ERROR. A connect still under way can
    // also show 0 there, so this relies on being called once the socket has become writable.
    int finish_connect() override
    {
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
            err = errno;
        if (err == EINPROGRESS || err == EALREADY)
            return K_EWOULDBLOCK;
        if (err == 0) {
            connected_ = true;
            configure();
            return K_OK;
        }
        record_failure(err);
        close();
        // With addresses left, K_EWOULDBLOCK and fd() at -1 mean that prepare() has to be called
        // again. With two addresses, a refused first one gives K_EWOULDBLOCK and a refused second
        // one K_EIO.
        return next_ < lookup_->addrs.size() ? K_EWOULDBLOCK : K_EIO;
    }

private:
    void record_failure(int err)
    {
        error_ = "Connect to " + host_ + " (" + endpoint_text(reinterpret_cast<const sockaddr *>(&current_)) +
                 ") failed: " + std::strerror(err);
    }

    void configure()
    {
        // Turns off Nagle's algorithm, so small writes go out without waiting for earlier data to
        // be acknowledged.
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        learn_peer();
    }

    // Starts a connect to the next address; K_OK with fd() valid, or K_EIO
    // when every address failed.
    int start_next()
    {
        while (next_ < lookup_->addrs.size()) {
            current_ = lookup_->addrs[next_];
            socklen_t len = lookup_->lens[next_];
            // Advanced before the attempt, so an address that fails is not tried again, whether it
            // fails here or later in finish_connect().
            ++next_;
            int fd = ::socket(current_.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                error_ = errno_text("socket", errno);
                continue;
            }
            int rc = ::connect(fd, reinterpret_cast<const sockaddr *>(&current_), len);
            // A local connect may complete at once; then connected() is already true when this
            // returns. EINPROGRESS is the normal case and finish_connect() settles it.
            if (rc == 0 || errno == EINPROGRESS) {
                fd_ = fd;
                if (rc == 0) {
                    connected_ = true;
                    configure();
                }
                return K_OK;
            }
            record_failure(errno);
            ::close(fd);
        }
        // Empty only if no attempt was made; otherwise the text of the last failed address is
        // kept.
        if (error_.empty())
            error_ = "Cannot resolve " + host_ + ": no address";
        return K_EIO;
    }

    K_dns_resolver *resolver_;
    std::string host_;
    uint32_t port_;
    int family_;
    std::shared_ptr<Lookup> lookup_;
    size_t next_ = 0;
    // Kept as a member because the connect result arrives in a later call, and record_failure()
    // names this address in its message.
    sockaddr_storage current_{};
};

class ListenTransport final : public FdTransport {
public:
    // The kind differs from "tcp", so the queue, reset and abort functions of the base class do
    // nothing for a listener.
    explicit ListenTransport(int fd) : FdTransport(fd, "tcp-listen") {}

    int read(uint8_t *, size_t, size_t *got) override
    {
        *got = 0;
        return K_EWOULDBLOCK;
    }
    int write(const uint8_t *, size_t, size_t *written) override
    {
        *written = 0;
        return K_EINVAL;
    }
    bool listening() const override { return true; }
    void shutdown_write() override {}

    int accept(std::unique_ptr<Transport> *out) override
    {
        for (;;) {
            // On Linux an accepted socket does not inherit the non-blocking flag from its
            // listener, so both flags are requested here.
            int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) {
                int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                auto t = std::make_unique<FdTransport>(fd, "tcp");
                t->learn_peer();
                *out = std::move(t);
                return K_OK;
            }
            // ECONNABORTED concerns one client that gave up before it was accepted; the next in
            // the queue is tried.
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return K_EWOULDBLOCK;
            error_ = errno_text("accept", errno);
            return K_EIO;
        }
    }
};

bool family_ok(int family)
{
    return family == K_NET_ANY || family == K_NET_IPV4 || family == K_NET_IPV6;
}

// Binds and listens; -1 with *why on failure.
int open_listener(const sockaddr *sa, socklen_t len, bool v6only, std::string *why)
{
    int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *why = errno_text("socket", errno);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (sa->sa_family == AF_INET6) {
        // Without IPV6_V6ONLY a wildcard IPv6 socket would also take the
        // IPv4 port and make a separate IPv4 listener fail.
        int flag = v6only ? 1 : 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &flag, sizeof flag);
    }
    if (::bind(fd, sa, len) != 0) {
        *why = "Cannot bind " + endpoint_text(sa) + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    if (::listen(fd, 128) != 0) {
        *why = "Cannot listen on " + endpoint_text(sa) + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace
}  // namespace kstd::io

using namespace kstd::io;

extern "C" {

K_dns_resolver_t *K_dns_resolver_create(void)
{
    // Starting the thread or allocating may throw, and an exception must not reach the C caller.
    try {
        return new K_dns_resolver();
    } catch (const std::exception &) {
        return nullptr;
    }
}

// Blocks until a running lookup has ended; queued ones fail. A null resolver is allowed.
void K_dns_resolver_destroy(K_dns_resolver_t *resolver)
{
    delete resolver;
}

// The pointer stays valid until the next client or server create on the same thread changes the
// text. It is empty after a success; socket pairs do not set it.
const char *K_io_last_create_error(void)
{
    return t_last_create_error.c_str();
}

// Only checks the arguments and builds the transport; name lookup and connect begin with its
// prepare(), so an unknown host is not reported here. A null resolver selects the shared default
// one.
int K_io_net_client_create(K_io_t **io, K_dns_resolver_t *resolver, const char *host, uint32_t port, int family)
{
    if (io)
        *io = nullptr;
    t_last_create_error.clear();
    if (!io)
        return K_EINVAL;
    if (!host || !*host) {
        t_last_create_error = "No host given";
        return K_EINVAL;
    }
    if (port < 1 || port > 65535) {
        t_last_create_error = "Port " + std::to_string(port) + " is outside 1..65535";
        return K_EINVAL;
    }
    if (!family_ok(family)) {
        t_last_create_error = "Unknown address family";
        return K_EINVAL;
    }
    *io = io_create_from_transport(std::make_unique<TcpClientTransport>(resolver, host, port, family));
    return K_OK;
}

int K_io_net_server_create(K_io_t **io, const char *address, uint32_t port, int family)
{
    if (io)
        *io = nullptr;
    t_last_create_error.clear();
    if (!io)
        return K_EINVAL;
    // Unlike for a client, 0 is allowed: the system then picks a free port.
    if (port > 65535) {
        t_last_create_error = "Port " + std::to_string(port) + " is outside 0..65535";
        return K_EINVAL;
    }
    if (!family_ok(family)) {
        t_last_create_error = "Unknown address family";
        return K_EINVAL;
    }
    std::string why;
    int fd = -1;
    if (!address || !*address) {
        sockaddr_in6 any6{};
        any6.sin6_family = AF_INET6;
        any6.sin6_addr = in6addr_any;
        any6.sin6_port = htons(static_cast<uint16_t>(port));
        sockaddr_in any4{};
        any4.sin_family = AF_INET;
        any4.sin_addr.s_addr = htonl(INADDR_ANY);
        any4.sin_port = htons(static_cast<uint16_t>(port));
        // For K_NET_ANY this is a dual-stack socket that serves IPv4 as well; for K_NET_IPV6 it
        // takes IPv6 only.
        if (family != K_NET_IPV4)
            fd = open_listener(reinterpret_cast<sockaddr *>(&any6), sizeof any6, family == K_NET_IPV6, &why);
        // Reached by K_NET_IPV4, or by K_NET_ANY when the IPv6 socket could not be opened, for
        // example on a host without IPv6. K_NET_IPV6 does not fall back.
        if (fd < 0 && family != K_NET_IPV6)
            fd = open_listener(reinterpret_cast<sockaddr *>(&any4), sizeof any4, false, &why);
    } else {
        addrinfo hints{};
        hints.ai_family = family == K_NET_IPV4 ? AF_INET : family == K_NET_IPV6 ? AF_INET6 : AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
        addrinfo *res = nullptr;
        std::string service = std::to_string(port);
        int err = ::getaddrinfo(address, service.c_str(), &hints, &res);
        if (err != 0) {
            t_last_create_error = std::string("Bad listen address ") + address + ": " + ::gai_strerror(err);
            return K_EINVAL;
        }
        // Stops at the first address that can be listened on, so a name with several addresses
        // gets one listener. If all fail, why holds the last error.
        for (addrinfo *ai = res; ai && fd < 0; ai = ai->ai_next)
            fd = open_listener(ai->ai_addr, ai->ai_addrlen, true, &why);
        ::freeaddrinfo(res);
    }
    if (fd < 0) {
        t_last_create_error = why;
        return K_EIO;
    }
    *io = io_create_from_transport(std::make_unique<ListenTransport>(fd));
    return K_OK;
}

int K_io_pair_create(K_io_t **a, K_io_t **b)
{
    if (!a || !b)
        return K_EINVAL;
    *a = *b = nullptr;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0)
        return K_EIO;
    *a = io_create_from_transport(make_fd_transport(sv[0], "pair"));
    *b = io_create_from_transport(make_fd_transport(sv[1], "pair"));
    return K_OK;
}

char *K_net_host_fqdn(void)
{
    char host[256] = "";
    // The size is one less than the buffer, so the final zero byte survives even if the name is
    // cut off without a terminator.
    if (::gethostname(host, sizeof host - 1) != 0 || !host[0])
        return K_strdup("localhost");
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_CANONNAME;
    addrinfo *res = nullptr;
    // The plain host name stays in place if the lookup fails or gives no canonical name.
    std::string name = host;
    if (::getaddrinfo(host, nullptr, &hints, &res) == 0) {
        if (res && res->ai_canonname && *res->ai_canonname)
            name = res->ai_canonname;
        ::freeaddrinfo(res);
    }
    // A certificate's CN holds at most 64 characters.
    if (name.size() > 64)
        name = std::strlen(host) <= 64 ? std::string(host) : std::string("localhost");
    // The result is a newly allocated string that passes to the caller.
    return K_strdup(name.c_str());
}

}  // extern "C"
