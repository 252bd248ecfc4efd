// Fake USB HID devices for tests: a registry of devices, each open backed
// by a SOCK_SEQPACKET socketpair whose other end the test holds.
#include "io/hid_fake.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <list>
#include <mutex>

#include "io/hid_devices.h"
#include "io/serial_devutil.h"

// Keeps a process-wide list of pretend devices and joins each open to the test through a socket
// pair: the transport gets one end, the device record keeps the other. Adding a device fixes its
// layout and path, scanning copies out the descriptions, and opening looks the device up by path
// and replaces its last connection. One mutex guards the list and the connection fields. Removal
// frees the record, so the handle must not be used after it.
struct K_io_hid_fake {
    unsigned number = 0;        // the N of its path "fakehid:N"
    kstd::io::HidDeviceInfo info;
    kstd::io::HidReportLayout layout;
    int device_fd = -1;         // the test's end of the current connection
    unsigned opens = 0;
};

namespace kstd::io {

namespace {

struct Registry {
    std::mutex mutex;
    // Plain pointers: the record belongs to whoever holds the handle from the add call, and must
    // leave this list before it is deleted.
    std::list<K_io_hid_fake *> devices;
    unsigned next_number = 1;
    bool only = false;
};

Registry &registry()
{
    static Registry r;
    return r;
}

// True when the io side of the connection is still open.
bool peer_alive(int fd)
{
    // No events are asked for because poll reports hang-up and errors regardless; the zero
    // time-out makes this a check that does not wait.
    struct pollfd p = {fd, 0, 0};
    return ::poll(&p, 1, 0) >= 0 && !(p.revents & (POLLHUP | POLLERR | POLLNVAL));
}

}  // namespace

std::vector<HidDeviceInfo> hid_fake_scan()
{
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::vector<HidDeviceInfo> out;
    for (const K_io_hid_fake *f : r.devices)
        out.push_back(f->info);
    return out;
}

bool hid_fake_only()
{
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.only;
}

int hid_fake_open(const std::string &path, std::unique_ptr<HidTransport> *out)
{
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (K_io_hid_fake *f : r.devices) {
        if (f->info.path != path)
            continue;
        // Nothing tells the registry that an io closed its end, so a leftover descriptor is normal
        // here; only one whose peer still lives means busy.
        if (f->device_fd >= 0 && peer_alive(f->device_fd))
            return dev::fail(K_EBUSY, "HID device " + path + " is in use");
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
            int err = errno;
            return dev::fail(dev::code_from_errno(err), "cannot open HID device " + path + ": " + dev::errno_text(err));
        }
        ::fcntl(sv[0], F_SETFL, ::fcntl(sv[0], F_GETFL) | O_NONBLOCK);
        struct timeval tv = {10, 0};
        ::setsockopt(sv[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(sv[1], SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        // The old end is closed only once the new pair exists, so a failed socketpair leaves the
        // previous connection as it was.
        if (f->device_fd >= 0)
            ::close(f->device_fd);
        f->device_fd = sv[1];
        ++f->opens;
        *out = std::make_unique<HidTransport>(sv[0], path, f->layout, HidTransport::Node::wire);
        return K_OK;
    }
    return dev::fail(K_ENOTFOUND, "HID device " + path + " is gone");
}

}  // namespace kstd::io

using namespace kstd::io;

extern "C" K_API K_io_hid_fake_t *K_io_hid_fake_add(const K_io_hid_fake_desc_t *desc)
{
    if (!desc || desc->report_length < 2 || desc->report_length > hid_max_report + 1)
        return nullptr;
    auto f = std::make_unique<K_io_hid_fake>();
    // The layout comes from parsing a generated descriptor, as for a real device. With
    // report_length 65 and report_id 0 it describes 64 data bytes, and the parser adds the id byte
    // back: input and output length 65, not numbered.
    std::vector<uint8_t> rdesc = hid_make_report_descriptor(desc->report_id, desc->report_length - 1);
    std::string why;
    if (hid_parse_report_descriptor(rdesc.data(), rdesc.size(), &f->layout, &why) != K_OK)
        return nullptr;
    f->info.vendor = desc->vendor;
    f->info.product = desc->product;
    f->info.product_string = desc->product_string ? desc->product_string : "";
    f->info.manufacturer = desc->manufacturer ? desc->manufacturer : "";
    f->info.serial = desc->serial ? desc->serial : "";
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    f->number = r.next_number++;
    f->info.path = "fakehid:" + std::to_string(f->number);
    // Listed while the unique_ptr still owns it, so a throwing push_back frees the record.
    r.devices.push_back(f.get());
    return f.release();
}

extern "C" K_API void K_io_hid_fake_remove(K_io_hid_fake_t *fake)
{
    if (!fake)
        return;
    Registry &r = registry();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        // Once off the list the device can no longer be scanned or opened, so the rest runs
        // without the lock.
        r.devices.remove(fake);
    }
    if (fake->device_fd >= 0)
        ::close(fake->device_fd);
    delete fake;
}

extern "C" K_API int K_io_hid_fake_device_fd(K_io_hid_fake_t *fake)
{
    if (!fake)
        return -1;
    std::lock_guard<std::mutex> lock(registry().mutex);
    return fake->device_fd;
}

extern "C" K_API unsigned K_io_hid_fake_open_count(K_io_hid_fake_t *fake)
{
    if (!fake)
        return 0;
    std::lock_guard<std::mutex> lock(registry().mutex);
    return fake->opens;
}

extern "C" K_API void K_io_hid_fake_only(int on)
{
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.only = on != 0;
}
