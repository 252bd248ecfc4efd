// Bluetooth RFCOMM transport and its BlueZ backend.
#include "io/bluetooth_transport.h"

#include <bluetooth/bluetooth.h>
#include <bluetooth/hci.h>
#include <bluetooth/hci_lib.h>
#include <bluetooth/rfcomm.h>
#include <bluetooth/sdp.h>
#include <bluetooth/sdp_lib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "io/serial_devutil.h"
#include "kstd/common.h"

namespace kstd::io {

namespace {

// Channels found by earlier lookups, so that a reconnect (after a device
// reboot, say) goes straight to the connect. Dropped when a connect to a
// remembered channel fails.
struct ChannelCache {
    std::mutex mutex;
    std::map<std::pair<BtAddress, BtUuid>, uint8_t> channels;
};

// Built on first use and shared by all transports in the process, so each access takes its mutex.
ChannelCache &channel_cache()
{
    static ChannelCache cache;
    return cache;
}

bool cache_get(const BtTarget &t, uint8_t *channel)
{
    ChannelCache &c = channel_cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    auto it = c.channels.find({t.address, t.uuid});
    if (it == c.channels.end())
        return false;
    *channel = it->second;
    return true;
}

void cache_put(const BtTarget &t, uint8_t channel)
{
    ChannelCache &c = channel_cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.channels[{t.address, t.uuid}] = channel;
}

void cache_forget(const BtTarget &t)
{
    ChannelCache &c = channel_cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.channels.erase({t.address, t.uuid});
}

bdaddr_t to_bdaddr(const BtAddress &a)
{
    // BlueZ keeps addresses least significant byte first.
    bdaddr_t b;
    for (size_t i = 0; i < 6; ++i)
        b.b[i] = a[5 - i];
    return b;
}

// Errors that mean the link is gone; fail_errno() reports them as K_ECLOSED and others as K_EIO.
bool is_disconnect(int err)
{
    return err == ECONNRESET || err == EPIPE || err == ENOTCONN || err == ETIMEDOUT || err == EHOSTDOWN ||
           err == ECONNABORTED || err == EHOSTUNREACH || err == ENETDOWN;
}

// Blocks while it talks to the device, so prepare() runs it on a separate thread. It works only
// from its arguments, not from a transport.
int sdp_lookup(const BtTarget &t, uint8_t *channel, std::string *why)
{
    const std::string who = bt_address_text(t.address);
    bdaddr_t any{};
    bdaddr_t dst = to_bdaddr(t.address);
    sdp_session_t *session = sdp_connect(&any, &dst, SDP_RETRY_IF_BUSY);
    if (!session) {
        // Saved before the string work below, which could change errno.
        int err = errno;
        *why = "cannot reach Bluetooth device " + who + " for its service list: " + dev::errno_text(err);
        return err == ETIMEDOUT ? K_ETIMEOUT : K_ENOTFOUND;
    }
    // Search with the shortest form of the UUID: some devices match only
    // the form their record holds.
    uuid_t svc;
    int bits;
    uint32_t value = bt_uuid_short(t.uuid, &bits);
    if (bits == 16)
        sdp_uuid16_create(&svc, static_cast<uint16_t>(value));
    else if (bits == 32)
        sdp_uuid32_create(&svc, value);
    else
        sdp_uuid128_create(&svc, t.uuid.data());
    // An attribute range packs the first id in the upper 16 bits and the last in the lower, so
    // this asks for 0x0000 to 0xFFFF, all attributes.
    uint32_t range = 0x0000FFFF;
    sdp_list_t *search = sdp_list_append(nullptr, &svc);
    sdp_list_t *attrs = sdp_list_append(nullptr, &range);
    sdp_list_t *records = nullptr;
    int rc = sdp_service_search_attr_req(session, search, SDP_ATTR_REQ_RANGE, attrs, &records);
    int err = errno;
    // svc and range live on the stack, so only the list nodes are freed.
    sdp_list_free(search, nullptr);
    sdp_list_free(attrs, nullptr);
    int found = -1;
    // The first record with a usable channel wins, but the loop goes on because each record must
    // be freed.
    for (sdp_list_t *r = records; r; r = r->next) {
        auto *record = static_cast<sdp_record_t *>(r->data);
        sdp_list_t *protos = nullptr;
        if (found < 0 && sdp_get_access_protos(record, &protos) == 0) {
            int port = sdp_get_proto_port(protos, RFCOMM_UUID);
            // RFCOMM server channels run from 1 to 30; sdp_get_proto_port() gives 0 when the
            // record has no RFCOMM entry.
            if (port > 0 && port <= 30)
                found = port;
            for (sdp_list_t *p = protos; p; p = p->next)
                sdp_list_free(static_cast<sdp_list_t *>(p->data), nullptr);
            sdp_list_free(protos, nullptr);
        }
        sdp_record_free(record);
    }
    sdp_list_free(records, nullptr);
    sdp_close(session);
    if (rc < 0) {
        *why = "service lookup on Bluetooth device " + who + " failed: " + dev::errno_text(err);
        return K_EIO;
    }
    if (found < 0) {
        *why = "Bluetooth device " + who + " offers no service " + bt_uuid_text(t.uuid) + " over RFCOMM";
        return K_ENOTFOUND;
    }
    *channel = static_cast<uint8_t>(found);
    return K_OK;
}

// Only starts the connect: the socket is non-blocking, so K_OK may mean still in progress, and
// finish_connect() reads the outcome. On K_OK the caller owns *fd; on failure no socket is left
// open and *fd is untouched.
int rfcomm_connect(const BtTarget &t, uint8_t channel, int *fd, std::string *why)
{
    int s = ::socket(AF_BLUETOOTH, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, BTPROTO_RFCOMM);
    if (s < 0) {
        int err = errno;
        *why = "cannot create a Bluetooth socket: " + dev::errno_text(err);
        return dev::code_from_errno(err);
    }
    struct sockaddr_rc addr {};
    addr.rc_family = AF_BLUETOOTH;
    addr.rc_bdaddr = to_bdaddr(t.address);
    addr.rc_channel = channel;
    if (::connect(s, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
        int err = errno;
        ::close(s);
        *why = "cannot connect to Bluetooth device " + bt_address_text(t.address) + " (RFCOMM channel " +
               std::to_string(channel) + "): " + dev::errno_text(err);
        return dev::code_from_errno(err);
    }
    *fd = s;
    return K_OK;
}

}  // namespace

BtBackend bt_rfcomm_backend() { return BtBackend{sdp_lookup, rfcomm_connect}; }

int bt_check_support(std::string *why)
{
    int s = ::socket(AF_BLUETOOTH, SOCK_STREAM | SOCK_CLOEXEC, BTPROTO_RFCOMM);
    if (s < 0) {
        int err = errno;
        int code = dev::code_from_errno(err);
        *why = code == K_EUNSUPPORTED ? "Bluetooth is not supported on this machine (" + dev::errno_text(err) + ")"
                                      : "cannot create a Bluetooth socket: " + dev::errno_text(err);
        return code;
    }
    ::close(s);
    // A socket can be created without a usable adapter, so ask for one that is up; a null address
    // means no particular device.
    if (hci_get_route(nullptr) < 0) {
        *why = "no Bluetooth adapter is available (none present or all switched off)";
        return K_ENOTFOUND;
    }
    return K_OK;
}

void bt_forget_channels()
{
    ChannelCache &c = channel_cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.channels.clear();
}

// Shared by the transport and the detached lookup thread through a shared_ptr, so it outlives a
// transport closed in mid-lookup. The mutex guards the other fields.
struct BluetoothTransport::Lookup {
    std::mutex mutex;
    bool done = false;
    int rc = K_OK;
    uint8_t channel = 0;
    std::string why;
    std::function<void()> wake; // cleared when the transport closes
};

BluetoothTransport::BluetoothTransport(const BtTarget &target, BtBackend backend)
    : target_(target), backend_(std::move(backend)), name_(bt_address_text(target.address))
{
}

BluetoothTransport::~BluetoothTransport() { close(); }

int BluetoothTransport::start_connect(uint8_t channel)
{
    int fd = -1;
    std::string why;
    int rc = backend_.connect(target_, channel, &fd, &why);
    if (rc != K_OK) {
        error_ = why;
        return rc;
    }
    fd_ = fd;
    return K_OK;
}

// Brings the transport to a socket in fd_, from a remembered channel if there is one, else through
// a lookup. K_OK means a connect was started, for finish_connect() to complete; K_EWOULDBLOCK
// means a lookup is running, and wake asks for another call.
int BluetoothTransport::prepare(const std::function<void()> &wake)
{
    if (closed_) {
        error_ = "connection closed";
        return K_EIO;
    }
    if (fd_ >= 0 || connected_)
        return K_OK;

    if (lookup_) {
        std::lock_guard<std::mutex> lock(lookup_->mutex);
        if (!lookup_->done)
            return K_EWOULDBLOCK;
        if (lookup_->rc != K_OK) {
            error_ = lookup_->why;
            lookup_.reset();
            return K_EIO;
        }
        channel_ = lookup_->channel;
        channel_from_cache_ = false;
        cache_put(target_, channel_);
    } else if (channel_ == 0 && cache_get(target_, &channel_)) {
        channel_from_cache_ = true;
    }
    // A finished lookup must go, or a later call would take its result again instead of starting
    // afresh.
    lookup_.reset();

    if (channel_ != 0) {
        if (start_connect(channel_) == K_OK)
            return K_OK;
        if (!channel_from_cache_)
            return K_EIO;
        // The remembered channel may be stale: look it up again.
        cache_forget(target_);
        channel_ = 0;
        channel_from_cache_ = false;
    }

    // The lookup waits for the device (seconds when it is out of reach), so
    // it runs on a thread of its own and wakes the loop when it is done.
    auto lookup = std::make_shared<Lookup>();
    lookup->wake = wake;
    try {
        // The thread captures copies and never this, since the transport may be destroyed while
        // the lookup still waits.
        std::thread([lookup, find = backend_.lookup, target = target_] {
            uint8_t channel = 0;
            std::string why;
            int rc = find(target, &channel, &why);
            // wake runs with this mutex held, so it must not call prepare() or close() itself;
            // both would wait for the same lock.
            std::lock_guard<std::mutex> lock(lookup->mutex);
            lookup->done = true;
            lookup->rc = rc;
            lookup->channel = channel;
            lookup->why = std::move(why);
            // Under the lock, so that no wake-up reaches a closed transport.
            if (lookup->wake)
                lookup->wake();
            lookup->wake = nullptr;
        }).detach();
    } catch (const std::system_error &e) {
        error_ = std::string("cannot start the Bluetooth service lookup: ") + e.what();
        return K_EIO;
    }
    // The thread may have finished already; its result waits in the shared Lookup for the next
    // prepare().
    lookup_ = std::move(lookup);
    return K_EWOULDBLOCK;
}

// To be called once the socket polls writable: SO_ERROR also reads 0 while a connect is still
// pending, and 0 is taken as connected here.
int BluetoothTransport::finish_connect()
{
    if (fd_ < 0)
        return closed_ ? K_EIO : K_EWOULDBLOCK;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        err = errno;
    if (err == 0) {
        connected_ = true;
        return K_OK;
    }
    if (err == EINPROGRESS || err == EALREADY)
        return K_EWOULDBLOCK;
    error_ = "cannot connect to Bluetooth device " + name_ + " (RFCOMM channel " + std::to_string(channel_) +
             "): " + dev::errno_text(err);
    ::close(fd_);
    fd_ = -1;
    // Example: cached channel 3 is refused, prepare() misses the cache and looks up channel 5; if
    // that fails too, channel_from_cache_ is false and K_EIO ends the attempt.
    if (channel_from_cache_) {
        // Perhaps the device moved its service: ask for prepare() again,
        // which looks the channel up anew.
        cache_forget(target_);
        channel_ = 0;
        channel_from_cache_ = false;
        return K_EWOULDBLOCK;
    }
    return K_EIO;
}

int BluetoothTransport::fail_errno(int err, const char *what)
{
    error_ = std::string(what) + " Bluetooth device " + name_ + ": " + dev::errno_text(err);
    return is_disconnect(err) ? K_ECLOSED : K_EIO;
}

// len must not be 0: recv() then returns 0, which is taken for the end of the stream.
int BluetoothTransport::read(uint8_t *buf, size_t len, size_t *got)
{
    *got = 0;
    if (fd_ < 0 || !connected_)
        return fd_ < 0 ? K_ECLOSED : K_EWOULDBLOCK;
    for (;;) {
        ssize_t n = ::recv(fd_, buf, len, 0);
        if (n > 0) {
            *got = static_cast<size_t>(n);
            return K_OK;
        }
        if (n == 0) {
            error_ = "Bluetooth device " + name_ + " closed the connection";
            return K_ECLOSED;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return K_EWOULDBLOCK;
        return fail_errno(errno, "cannot read from");
    }
}

int BluetoothTransport::write(const uint8_t *data, size_t len, size_t *written)
{
    *written = 0;
    if (fd_ < 0 || !connected_)
        return fd_ < 0 ? K_ECLOSED : K_EWOULDBLOCK;
    for (;;) {
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE, which would
        // end the process by default.
        ssize_t n = ::send(fd_, data, len, MSG_NOSIGNAL);
        if (n >= 0) {
            *written = static_cast<size_t>(n);
            // Part of the data may have gone out; the caller sends the rest from data + *written.
            return n == 0 && len > 0 ? K_EWOULDBLOCK : K_OK;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return K_EWOULDBLOCK;
        return fail_errno(errno, "cannot write to");
    }
}

// Ends the sending side only; read() still delivers what the device sends until it closes.
void BluetoothTransport::shutdown_write()
{
    if (fd_ >= 0 && connected_)
        ::shutdown(fd_, SHUT_WR);
}

// Final and repeatable: closed_ makes prepare() refuse for good, and the destructor may call it
// again.
void BluetoothTransport::close()
{
    closed_ = true;
    connected_ = false;
    if (lookup_) {
        // Taking the lock waits out a wake in progress; after it no further one can come, though
        // the lookup thread may run on.
        std::lock_guard<std::mutex> lock(lookup_->mutex);
        lookup_->wake = nullptr;
    }
    lookup_.reset();
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

}  // namespace kstd::io
