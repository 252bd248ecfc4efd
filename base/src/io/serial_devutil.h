// Helpers shared by the device transports (serial, HID, Bluetooth): the
// per-thread text of the last failed create, errno mapping, reading sysfs
// attributes and uevent files, udev properties, and the roots of the
// system trees that enumeration reads (replaceable by tests).
#ifndef KSTD_IO_SERIAL_DEVUTIL_H
#define KSTD_IO_SERIAL_DEVUTIL_H

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kstd/common.h"

namespace kstd::io::dev {

// Records text as the calling thread's last create failure with code and
// returns code.
int fail(int code, std::string text);
// Forgets the calling thread's last failure (a create that succeeds).
void clear_failure();
// The detailed text when the last failure had this code, else nullptr.
const char *failure_text(int code);

// Diagnostics of enumeration and open (level K_LOG_WARN or K_LOG_DEBUG):
// into the log K_io_dev_set_log named; without one, warnings go to
// standard error and debug lines nowhere.
void diag(unsigned level, const std::string &text);
// A warning given once per process: the same text again is dropped.
void warn_once(const std::string &text);

// K_E* code for an errno value of open/ioctl/connect.
int code_from_errno(int err);
// strerror text of err (thread-safe).
std::string errno_text(int err);

// Roots of the trees enumeration reads: "/sys", "/dev" and the Bluetooth
// state directory. real is false once a test replaced them (udev is then
// not asked, since it only knows the real /sys).
struct Roots {
    std::string sys = "/sys";
    std::string dev = "/dev";
    std::string bluetooth = "/var/lib/bluetooth";
    bool real = true;
};
Roots roots();

// Reads a small text file whole (at most max bytes). False when it cannot
// be read.
bool read_file(const std::string &path, std::string &out, size_t max = 65536);
// One sysfs attribute of dir, trailing blanks and newlines removed; "" when
// absent.
std::string read_attr(const std::string &dir, const char *name);
// The last path component of a symbolic link's target ("" when path is no
// link).
std::string link_basename(const std::string &path);
// Canonical absolute path, "" when it does not resolve.
std::string real_path(const std::string &path);
bool exists(const std::string &path);
// Names in a directory (no "." and ".."), unsorted; empty when unreadable.
std::vector<std::string> list_dir(const std::string &dir);

// KEY=VALUE lines of a uevent file (or of any such text): later keys
// replace earlier ones; lines without '=' or with an empty key are skipped;
// at most 256 keys, keys of at most 64 bytes and values of at most 4096
// bytes are kept (longer ones are skipped).
std::map<std::string, std::string> parse_uevent(std::string_view text);

// udev database properties of the device with this subsystem and kernel
// name; empty when udev knows nothing or the roots are not the real ones.
std::map<std::string, std::string> udev_properties(const char *subsystem, const std::string &sysname);

// Undoes udev's \xNN escapes (ID_MODEL_ENC); control characters are
// dropped and the result is trimmed.
std::string udev_unescape(std::string_view text);

// Order of device names with numbers compared by value (ttyS2 < ttyS10).
bool natural_less(const std::string &a, const std::string &b);

// Text with control characters replaced by blanks and both ends trimmed,
// cut to at most max bytes (device strings end up in lists and logs).
std::string printable(std::string_view text, size_t max = 255);

}  // namespace kstd::io::dev

extern "C" {
// Test hook: replaces the roots of /sys, /dev and the Bluetooth state
// directory that enumeration and device lookup read (NULL restores the
// real one). Not for production use.
K_API void K_io_dev_test_set_roots(const char *sys, const char *dev, const char *bluetooth);
}

#endif
