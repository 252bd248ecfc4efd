// Fake HID devices of another process, found in the directory that
// KSTD_FAKEHID_DIR names. The one invariant: while this process holds a
// device open it holds flock(LOCK_EX) on the device's description, so a
// second open, from this process or another, answers busy before it ever
// reaches the device's socket.
#include "io/hid_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/internal.h"
#include "io/hid_rdesc.h"
#include "io/serial_devutil.h"
#include "kstd/fs.h"
#include "kstd/json.h"
#include "kstd/log.h"

namespace kstd::io {

namespace {

// Turns subdirectories of a chosen directory into HID devices: each holds a device.json that
// describes it and a socket that carries its reports. hid_dir_choose() decides from the
// environment whether the directory counts, hid_dir_scan() lists what is in it, and hid_dir_open()
// connects to one entry. Scan and open both read the description through load_desc(), which checks
// the file and passes its text to hid_dir_parse_desc(). Opening reads it afresh, because the
// device may have changed since the scan, and keeps that file open to carry the lock.
bool read_int(const K_json_t *root, const char *name, int64_t min, int64_t max, int64_t *out, std::string *why)
{
    const K_json_t *v = K_json_get(root, name);
    if (!v) {
        *why = std::string("no \"") + name + "\"";
        return false;
    }
    // Only JSON integers pass; a number written as a string, such as "4660", is refused.
    if (K_json_type(v) != K_JSON_INT) {
        *why = std::string("\"") + name + "\" is not an integer";
        return false;
    }
    const int64_t n = K_json_int(v);
    if (n < min || n > max) {
        *why = std::string("\"") + name + "\" is " + std::to_string(n) + ", not in " + std::to_string(min) + "-" +
               std::to_string(max);
        return false;
    }
    *out = n;
    return true;
}

bool read_text(const K_json_t *root, const char *name, std::string *out, std::string *why)
{
    const K_json_t *v = K_json_get(root, name);
    if (!v) {
        *why = std::string("no \"") + name + "\"";
        return false;
    }
    if (K_json_type(v) != K_JSON_STRING) {
        *why = std::string("\"") + name + "\" is not a string";
        return false;
    }
    const std::string s = K_json_str(v);
    if (s.size() > 255) {
        *why = std::string("\"") + name + "\" is longer than 255 bytes";
        return false;
    }
    // The char is unsigned so that bytes from 0x80 up, as in UTF-8 text, are not taken for control
    // characters.
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7F) {
            *why = std::string("\"") + name + "\" holds a control character";
            return false;
        }
    }
    *out = s;
    return true;
}

// Reads a description from an open file. K_OK with *text; else a code with *why.
int read_desc(int fd, std::string *text, std::string *why)
{
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        *why = dev::errno_text(errno);
        return K_EIO;
    }
    // The check is made on the open descriptor, so it concerns the very file that is read next,
    // whatever the path names by then.
    if (!S_ISREG(st.st_mode)) {
        *why = "not a regular file";
        return K_EPARSE;
    }
    text->clear();
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // A signal can interrupt the read before any data arrives; that is no failure, so it is
        // tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *why = dev::errno_text(errno);
            return K_EIO;
        }
        if (n == 0)
            return K_OK;
        // The limit is tested on the bytes really read, before they are appended, so it also holds
        // for a file that grows meanwhile. A file of exactly the maximum size still passes.
        if (text->size() + static_cast<size_t>(n) > hid_dir_max_desc) {
            *why = "larger than " + std::to_string(hid_dir_max_desc) + " bytes";
            return K_ETOOBIG;
        }
        text->append(buf, static_cast<size_t>(n));
    }
}

// Opens and reads the description of the device directory d. K_OK with
// *desc (and the open file in *fd when fd is not NULL); K_ENOENT when it
// is gone; another code with *why.
int load_desc(const std::string &d, HidDirDesc *desc, int *fd, std::string *why)
{
    const std::string path = d + "/device.json";
    // O_NOFOLLOW refuses a device.json that is a symbolic link. O_NONBLOCK keeps the open from
    // waiting on a FIFO, which read_desc() then turns down as not regular.
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (f.fd < 0) {
        const int err = errno;
        *why = "cannot open device.json: " + dev::errno_text(err);
        // A missing file gets a code of its own, so that hid_dir_open() can report the device as
        // gone and not as broken.
        return err == ENOENT || err == ENOTDIR ? K_ENOENT : dev::code_from_errno(err);
    }
    std::string text;
    if (int rc = read_desc(f.fd, &text, why); rc != K_OK) {
        *why = "cannot read device.json: " + *why;
        return rc;
    }
    if (int rc = hid_dir_parse_desc(text.data(), text.size(), desc, why); rc != K_OK) {
        *why = "device.json: " + *why;
        return rc;
    }
    // The caller gets the descriptor the text was read from, not a second open of the path, so a
    // lock on it belongs to exactly this description.
    if (fd)
        *fd = f.release();
    return K_OK;
}

}  // namespace

int hid_dir_parse_desc(const char *text, size_t len, HidDirDesc *out, std::string *why)
{
    K_json_t *root = nullptr;
    char err[160] = "";
    if (K_json_parse(text, len, &root, err, sizeof err) != K_OK) {
        *why = std::string("not JSON: ") + err;
        return K_EPARSE;
    }
    // From here on each return frees the parsed tree through the guard.
    std::unique_ptr<K_json_t, decltype(&K_json_destroy)> guard(root, &K_json_destroy);
    if (K_json_type(root) != K_JSON_OBJECT) {
        *why = "not a JSON object";
        return K_EPARSE;
    }
    // The fields are gathered in a local and moved to *out at the end, so a failed parse leaves
    // *out unchanged.
    HidDirDesc d;
    int64_t vendor = 0, product = 0, id = 0, length = 0;
    // The checks run from left to right and stop at the first failure, whose text stays in *why.
    // report_length counts the report id byte too: the minimum of 2 is one id byte and one data
    // byte, and the maximum is one above hid_max_report.
    if (!read_int(root, "vendor", 0, 0xFFFF, &vendor, why) || !read_int(root, "product", 0, 0xFFFF, &product, why) ||
        !read_int(root, "report_id", 0, 0xFF, &id, why) ||
        !read_int(root, "report_length", 2, static_cast<int64_t>(hid_max_report) + 1, &length, why) ||
        !read_text(root, "product_string", &d.product_string, why) ||
        !read_text(root, "manufacturer", &d.manufacturer, why) || !read_text(root, "serial", &d.serial, why))
        return K_EPARSE;
    // The ranges checked above make these narrowing casts lossless.
    d.vendor = static_cast<uint16_t>(vendor);
    d.product = static_cast<uint16_t>(product);
    d.report_id = static_cast<uint8_t>(id);
    d.report_length = static_cast<uint32_t>(length);
    *out = std::move(d);
    return K_OK;
}

HidDirChoice hid_dir_choose()
{
    HidDirChoice c;
    const char *value = std::getenv(hid_dir_variable);
    if (!value || !*value)
        return c;
    // This is set before the path is checked, so each failure below returns a choice that is set
    // but not usable. hid_scan_all() then leaves out the hidraw nodes instead of falling back to
    // them.
    c.set = true;
    // The normalized path comes from malloc, hence the std::free deleter. Being absolute, it keeps
    // the device paths built from it valid after a change of working directory.
    std::unique_ptr<char, decltype(&std::free)> abs(K_fs_path_norm(value, K_FS_NORM_ABSOLUTE), &std::free);
    if (!abs) {
        dev::warn_once(std::string(hid_dir_variable) + " names \"" + dev::printable(value) +
                       "\", which is no usable path: no HID device is listed");
        return c;
    }
    c.dir = abs.get();
    const std::string named = std::string(hid_dir_variable) + " names " + dev::printable(c.dir, 4096);
    struct stat st;
    // stat() follows links, so the variable may name a link to a directory; the type, owner and
    // mode tested below are those of its target.
    if (::stat(c.dir.c_str(), &st) != 0) {
        dev::warn_once(named + ", which cannot be used (" + dev::errno_text(errno) + "): no HID device is listed");
        return c;
    }
    if (!S_ISDIR(st.st_mode)) {
        dev::warn_once(named + ", which is no directory: no HID device is listed");
        return c;
    }
    // Whoever can put a device there can play a payment device to us.
    if (st.st_uid != ::geteuid()) {
        dev::warn_once(named + ", which belongs to another user (uid " + std::to_string(st.st_uid) +
                       "): its devices are ignored");
        return c;
    }
    if (st.st_mode & S_IWOTH) {
        dev::warn_once(named + ", which is writable by others: its devices are ignored");
        return c;
    }
    c.usable = true;
    return c;
}

std::vector<HidDeviceInfo> hid_dir_scan(const std::string &dir)
{
    std::vector<HidDeviceInfo> out;
    std::vector<std::string> names = dev::list_dir(dir);
    // Sorting makes the listing independent of the order in which the directory returns its names.
    std::sort(names.begin(), names.end(), dev::natural_less);
    const uid_t me = ::geteuid();
    for (const std::string &name : names) {
        // A device is built under a dot name and renamed into place.
        if (name.empty() || name[0] == '.')
            continue;
        // The root directory is handled apart so that the path does not begin with two slashes.
        const std::string d = dir == "/" ? "/" + name : dir + "/" + name;
        const std::string shown = "fake HID device " + dev::printable(d, 4096);
        struct stat st;
        // lstat() does not follow links, so a symbolic link to a device directory is skipped.
        if (::lstat(d.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            dev::diag(K_LOG_DEBUG, shown + " skipped: not a directory");
            continue;
        }
        if (st.st_uid != me) {
            dev::diag(K_LOG_DEBUG, shown + " skipped: it belongs to another user");
            continue;
        }
        HidDirDesc desc;
        std::string why;
        // One bad entry costs only itself. No descriptor is asked for and no lock is taken, so a
        // device that is in use is still listed.
        if (load_desc(d, &desc, nullptr, &why) != K_OK) {
            dev::diag(K_LOG_DEBUG, shown + " skipped: " + why);
            continue;
        }
        HidDeviceInfo info;
        // The prefix leads hid_open() to hid_dir_open(), which cuts it off again to get the
        // directory.
        info.path = hid_dir_prefix + d;
        info.vendor = desc.vendor;
        info.product = desc.product;
        info.product_string = std::move(desc.product_string);
        info.manufacturer = std::move(desc.manufacturer);
        info.serial = std::move(desc.serial);
        out.push_back(std::move(info));
    }
    return out;
}

int hid_dir_open(const HidDeviceInfo &info, std::unique_ptr<HidTransport> *out)
{
    const std::string &path = info.path;
    // The path must start with hid_dir_prefix, as hid_open() has checked; its length is cut off
    // without another look.
    const std::string d = path.substr(std::strlen(hid_dir_prefix));
    const std::string socket_path = d + "/socket";
    // This is tested before anything is opened, and the copy into sun_path further down relies on
    // it.
    if (socket_path.size() > hid_dir_max_socket_path)
        return dev::fail(K_EINVAL, "cannot open HID device " + path + ": its socket path is " +
                                       std::to_string(socket_path.size()) + " bytes long, more than the " +
                                       std::to_string(hid_dir_max_socket_path) + " a Unix socket address holds");
    HidDirDesc desc;
    std::string why;
    int lock_fd = -1;
    if (int rc = load_desc(d, &desc, &lock_fd, &why); rc != K_OK) {
        if (rc == K_ENOENT)
            return dev::fail(K_ENOTFOUND, "HID device " + path + " is gone");
        // A description that is malformed or too large is reported as an I/O error of the device,
        // so parser codes do not reach the caller.
        return dev::fail(rc == K_EPARSE || rc == K_ETOOBIG ? K_EIO : rc,
                         "cannot open HID device " + path + ": " + why);
    }
    Fd lock(lock_fd);
    // flock() belongs to the open file description, and load_desc() has just made a new one, so a
    // second open within this process conflicts as well. LOCK_NB makes it fail at once instead of
    // waiting for the holder.
    if (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err == EWOULDBLOCK)
            return dev::fail(K_EBUSY, "HID device " + path + " is in use");
        return dev::fail(K_EIO, "cannot lock HID device " + path + ": " + dev::errno_text(err));
    }
    // A device that re-enumerated under another identity is another device.
    if (desc.vendor != info.vendor || desc.product != info.product || desc.serial != info.serial)
        return dev::fail(K_ENOTFOUND, "HID device " + path + " is gone");

    HidReportLayout layout;
    // The description gives only an id and a length, so a report descriptor is made from them and
    // parsed like a real one. The id byte is taken off the length: 65 becomes 64 data bytes.
    const std::vector<uint8_t> rdesc = hid_make_report_descriptor(desc.report_id, desc.report_length - 1);
    if (hid_parse_report_descriptor(rdesc.data(), rdesc.size(), &layout, &why) != K_OK)
        return dev::fail(K_EIO, "cannot open HID device " + path + ": " + why);

    // A SEQPACKET socket keeps message boundaries, which a byte stream would lose.
    Fd sock(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (sock.fd < 0) {
        const int err = errno;
        return dev::fail(dev::code_from_errno(err), "cannot open HID device " + path + ": " + dev::errno_text(err));
    }
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // The extra byte copies the terminating zero.
    std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
    int rc;
    do {
        rc = ::connect(sock.fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int err = errno;
        // No socket, or nobody listening on it: the player is gone.
        if (err == ENOENT || err == ECONNREFUSED || err == ENOTDIR)
            return dev::fail(K_ENOTFOUND, "HID device " + path + " is gone");
        // On a non-blocking Unix socket this means that the listener's backlog is full: the device
        // exists but cannot take the connection yet.
        if (err == EAGAIN)
            return dev::fail(K_EBUSY, "HID device " + path + " does not take connections now");
        return dev::fail(dev::code_from_errno(err), "cannot open HID device " + path + ": " + dev::errno_text(err));
    }
    auto t = std::make_unique<HidTransport>(sock.release(), path, layout, HidTransport::Node::wire);
    // The transport takes over the lock descriptor, so the device stays locked beyond this
    // function. Closing it here would let a second open reach the socket.
    t->hold(lock.release());
    *out = std::move(t);
    return K_OK;
}

}  // namespace kstd::io
