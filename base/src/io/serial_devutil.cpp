// Helpers shared by the device transports: failure texts, sysfs and udev.
#include "io/serial_devutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <libudev.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include "kstd/codec.h"
#include "kstd/io_dev.h"
#include "kstd/log.h"

namespace kstd::io::dev {

namespace {

// Keeps each thread's last failure, routes diagnostics, and reads device facts from sysfs and
// udev. A failing call stores code and text through fail, and K_io_dev_strerror later hands that
// text back on the same thread. Diagnostics and roots are shared by the whole process instead: the
// log pointer is atomic, while the warnings already given and the roots each have their own mutex.
// The file, link and directory readers report trouble as false or an empty result and record no
// failure.
struct Failure {
    int code = K_OK;
    std::string text;
};

// The object is built at a thread's first use and lives as long as the thread, so access needs no
// lock.
Failure &thread_failure()
{
    thread_local Failure failure;
    return failure;
}

std::mutex roots_mutex;
Roots current_roots;

std::atomic<K_log_t *> diag_log{nullptr};
std::mutex warned_mutex;
std::set<std::string> warned;

}  // namespace

int fail(int code, std::string text)
{
    Failure &f = thread_failure();
    f.code = code;
    f.text = std::move(text);
    return code;
}

void clear_failure()
{
    Failure &f = thread_failure();
    f.code = K_OK;
    f.text.clear();
}

void diag(unsigned level, const std::string &text)
{
    // The acquire load pairs with the release store in K_io_dev_set_log, so a log set up before
    // that call is seen complete here.
    if (K_log_t *log = diag_log.load(std::memory_order_acquire)) {
        K_log_write(log, level, nullptr, text.c_str());
        return;
    }
    if (level == K_LOG_WARN)
        std::fprintf(stderr, "kstd: %s\n", text.c_str());
}

void warn_once(const std::string &text)
{
    {
        // The lock covers only the set and is gone before diag writes, so slow output does not
        // hold up other threads. Once 256 texts are stored, the 257th distinct one is dropped too.
        std::lock_guard<std::mutex> lock(warned_mutex);
        // Bounded: a process that meets hundreds of distinct problems has
        // been told enough.
        if (warned.size() >= 256 || !warned.insert(text).second)
            return;
    }
    diag(K_LOG_WARN, text);
}

// The code must match, so a text left by an earlier, different error is not reported for this one.
// The pointer leads into this thread's record and holds only until its next fail or clear_failure.
const char *failure_text(int code)
{
    const Failure &f = thread_failure();
    if (code != K_OK && f.code == code && !f.text.empty())
        return f.text.c_str();
    return nullptr;
}

int code_from_errno(int err)
{
    // On Linux EWOULDBLOCK equals EAGAIN and EOPNOTSUPP equals ENOTSUP, so adding the twins as
    // cases would not compile.
    switch (err) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return K_ENOENT;
    case EACCES:
    case EPERM:
        return K_EPERM;
    case EBUSY:
    case EWOULDBLOCK:
        return K_EBUSY;
    case ENOTTY:
    case EAFNOSUPPORT:
    case EPROTONOSUPPORT:
    case ESOCKTNOSUPPORT:
    case EOPNOTSUPP:
        return K_EUNSUPPORTED;
    case EINVAL:
        return K_EINVAL;
    case ETIMEDOUT:
        return K_ETIMEOUT;
    case ENOMEM:
    case ENOBUFS:
        return K_ENOMEM;
    default:
        return K_EIO;
    }
}

std::string errno_text(int err)
{
    char buf[128];
    // The GNU variant returns the text, which may or may not be buf.
    const char *text = strerror_r(err, buf, sizeof buf);
    return text ? text : "unknown error";
}

Roots roots()
{
    std::lock_guard<std::mutex> lock(roots_mutex);
    return current_roots;
}

bool read_file(const std::string &path, std::string &out, size_t max)
{
    out.clear();
    // O_NONBLOCK keeps the open itself from waiting on a FIFO, before the type can be checked.
    // O_NOCTTY keeps a terminal from becoming the controlling one.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st;
    // Only regular files (sysfs attributes are): never block on a FIFO or
    // a device a test or a broken link points at.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    char buf[4096];
    bool ok = true;
    // Reads until end of file or max bytes, without relying on st_size, which sysfs does not set
    // to the real length. A longer file is cut at max and still counts as success; after a read
    // error, out may hold a partial text.
    while (out.size() < max) {
        ssize_t n = ::read(fd, buf, std::min(sizeof buf, max - out.size()));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ok = false;
            break;
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return ok;
}

// An absent attribute and a blank one both give "", so callers cannot tell them apart.
std::string read_attr(const std::string &dir, const char *name)
{
    std::string text;
    if (!read_file(dir + "/" + name, text, 4096))
        return {};
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
        text.pop_back();
    return text;
}

std::string link_basename(const std::string &path)
{
    char buf[PATH_MAX];
    // readlink writes no terminator, so the string is built from the returned length. A target
    // such as "../../drivers/abc" yields "abc".
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    if (n <= 0)
        return {};
    std::string target(buf, static_cast<size_t>(n));
    size_t slash = target.find_last_of('/');
    return slash == std::string::npos ? target : target.substr(slash + 1);
}

std::string real_path(const std::string &path)
{
    // With a null buffer realpath allocates the result with malloc, hence the free deleter.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

bool exists(const std::string &path)
{
    // stat follows links, so a dangling link counts as not existing.
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::vector<std::string> list_dir(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = ::opendir(dir.c_str());
    if (!d)
        return names;
    while (struct dirent *ent = ::readdir(d)) {
        if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0)
            continue;
        names.emplace_back(ent->d_name);
    }
    ::closedir(d);
    return names;
}

std::map<std::string, std::string> parse_uevent(std::string_view text)
{
    constexpr size_t max_keys = 256, max_key = 64, max_value = 4096;
    std::map<std::string, std::string> out;
    while (!text.empty()) {
        size_t eol = text.find('\n');
        // Without a final newline eol is npos, and substr then takes the whole rest as the last
        // line.
        std::string_view line = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        size_t eq = line.find('=');
        // The npos test must come first, since the value length is computed from eq. Only the
        // first '=' splits, so "A=b=c" gives key "A" and value "b=c".
        if (eq == std::string_view::npos || eq == 0 || eq > max_key || line.size() - eq - 1 > max_value)
            continue;
        std::string key(line.substr(0, eq));
        // A full map still accepts new values for keys it already has.
        if (out.size() >= max_keys && out.find(key) == out.end())
            continue;
        out[key] = std::string(line.substr(eq + 1));
    }
    return out;
}

std::map<std::string, std::string> udev_properties(const char *subsystem, const std::string &sysname)
{
    std::map<std::string, std::string> props;
    // Replaced roots may describe devices the real udev database does not know, or knows
    // differently.
    if (!roots().real)
        return props;
    struct udev *udev = udev_new();
    if (!udev)
        return props;
    struct udev_device *device = udev_device_new_from_subsystem_sysname(udev, subsystem, sysname.c_str());
    if (device) {
        struct udev_list_entry *entry;
        udev_list_entry_foreach(entry, udev_device_get_properties_list_entry(device))
        {
            const char *name = udev_list_entry_get_name(entry);
            const char *value = udev_list_entry_get_value(entry);
            // Names and values are copied into the map, because udev's own strings go away with
            // the device released below.
            if (name && value)
                props[name] = value;
        }
        udev_device_unref(device);
    }
    udev_unref(udev);
    return props;
}

namespace {

int hex_value(char c) { return K_hex_digit_value(static_cast<unsigned char>(c)); }

}  // namespace

std::string udev_unescape(std::string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Needs three more characters after the backslash, so a cut-off escape at the end stays as
        // it is. "\x41" becomes 4 * 16 + 1 = 65, 'A'; the skip of 3 plus the loop's step passes
        // all four characters.
        if (c == '\\' && i + 3 < text.size() && text[i + 1] == 'x' && hex_value(text[i + 2]) >= 0 &&
            hex_value(text[i + 3]) >= 0) {
            c = static_cast<char>(hex_value(text[i + 2]) * 16 + hex_value(text[i + 3]));
            i += 3;
        }
        out.push_back(c);
    }
    // Cleaning comes after decoding, so a control character hidden in an escape is turned into a
    // blank as well.
    return printable(out);
}

bool natural_less(const std::string &a, const std::string &b)
{
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        bool da = a[i] >= '0' && a[i] <= '9', db = b[j] >= '0' && b[j] <= '9';
        // Two digit runs are compared as whole numbers by length and then by digits, so no
        // conversion can overflow. For "ttyS2" and "ttyS10" the lengths 1 and 2 decide.
        if (da && db) {
            size_t ie = i, je = j;
            while (ie < a.size() && a[ie] >= '0' && a[ie] <= '9')
                ++ie;
            while (je < b.size() && b[je] >= '0' && b[je] <= '9')
                ++je;
            // Compare the numbers without their leading zeros: longer is larger.
            size_t is = i, js = j;
            // Stops before the last digit, so "000" keeps one zero and equals "0".
            while (is + 1 < ie && a[is] == '0')
                ++is;
            while (js + 1 < je && b[js] == '0')
                ++js;
            if (ie - is != je - js)
                return ie - is < je - js;
            int cmp = a.compare(is, ie - is, b, js, je - js);
            if (cmp != 0)
                return cmp < 0;
            i = ie;
            j = je;
            continue;
        }
        if (a[i] != b[j])
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        ++i;
        ++j;
    }
    // One string has run out, and the one with less left sorts first.
    if ((a.size() - i) != (b.size() - j))
        return a.size() - i < b.size() - j;
    // Names equal by value, such as "a01" and "a1", still get a fixed order from the plain
    // comparison, which sorting needs to treat them as different.
    return a < b;
}

std::string printable(std::string_view text, size_t max)
{
    std::string out;
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        // Bytes from 0x80 up pass unchanged, which keeps UTF-8 text intact.
        out.push_back(u < 0x20 || u == 0x7F ? ' ' : c);
    }
    size_t start = out.find_first_not_of(' ');
    if (start == std::string::npos)
        return {};
    size_t end = out.find_last_not_of(' ');
    out = out.substr(start, end - start + 1);
    if (out.size() > max) {
        // Cut before a UTF-8 sequence that would not fit whole.
        size_t cut = max;
        size_t lead = cut;
        // Steps back over at most three continuation bytes to find the lead byte of the last
        // sequence. With max 255 and a three-byte character starting at 253, only 2 of its 3 bytes
        // fit, so the cut moves to 253; a sequence that ends exactly at max is kept.
        while (lead > 0 && (static_cast<unsigned char>(out[lead - 1]) & 0xC0) == 0x80 && cut - lead < 3)
            --lead;
        if (lead > 0 && (static_cast<unsigned char>(out[lead - 1]) & 0x80)) {
            unsigned char first = static_cast<unsigned char>(out[lead - 1]);
            size_t need = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
            if (cut - (lead - 1) < need)
                cut = lead - 1;
        }
        out.resize(cut);
    }
    return out;
}

}  // namespace kstd::io::dev

using namespace kstd::io;

// Falls back to the general text of the code when this thread has no detailed one for it.
extern "C" K_API const char *K_io_dev_strerror(int code)
{
    const char *text = dev::failure_text(code);
    return text ? text : K_strerror(code);
}

// Only the pointer is stored, so the log must stay alive while diagnostics can reach it. Null
// brings back standard error for warnings.
extern "C" K_API void K_io_dev_set_log(K_log_t *log) { dev::diag_log.store(log, std::memory_order_release); }

extern "C" K_API void K_io_dev_test_set_roots(const char *sys, const char *devdir, const char *bluetooth)
{
    std::lock_guard<std::mutex> lock(dev::roots_mutex);
    // Starts from the defaults, not the current roots, so a null argument undoes an earlier
    // replacement.
    dev::Roots fresh;
    if (sys)
        fresh.sys = sys;
    if (devdir)
        fresh.dev = devdir;
    if (bluetooth)
        fresh.bluetooth = bluetooth;
    // One replaced root is enough to turn udev lookups off; three nulls turn them on again.
    fresh.real = !sys && !devdir && !bluetooth;
    dev::current_roots = fresh;
}
