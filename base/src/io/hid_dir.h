// Fake USB HID devices played by another process through a directory (the
// one KSTD_FAKEHID_DIR names): each device is a subdirectory holding its
// description, device.json, and a listening SOCK_SEQPACKET Unix socket,
// socket, that carries one report per packet as on the wire. Another
// program (kdsim, or any emulator) plays the device; this side lists,
// opens and locks it like a real one. Nothing is cached: the variable, the
// directory and the descriptions are read again at every enumeration and
// open, so a device that re-enumerates is seen at the next scan.
#ifndef KSTD_IO_HID_DIR_H
#define KSTD_IO_HID_DIR_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "io/hid_devices.h"
#include "io/hid_transport.h"

namespace kstd::io {

// The environment variable that names the directory.
constexpr const char *hid_dir_variable = "KSTD_FAKEHID_DIR";
// Path prefix of a directory device: "fakehiddir:" + the absolute path of
// its subdirectory.
constexpr const char *hid_dir_prefix = "fakehiddir:";
// Longest socket path a Unix socket address holds (sun_path less its NUL).
constexpr size_t hid_dir_max_socket_path = 107;
// Largest device.json read.
constexpr size_t hid_dir_max_desc = 64 * 1024;

// What a device.json holds.
struct HidDirDesc {
    uint16_t vendor = 0;
    uint16_t product = 0;
    std::string product_string;
    std::string manufacturer;
    std::string serial;
    uint8_t report_id = 0;      // 0: the device does not number its reports
    uint32_t report_length = 0; // bytes per report, id byte included (2 to 16385)
};

// Reads a description: a JSON object with the integers vendor and product
// (0-65535), report_id (0-255) and report_length (2-16385), and the strings
// product_string, manufacturer and serial (at most 255 bytes, no control
// characters). Other members are ignored. K_OK with *out; K_EPARSE with
// *why saying what is wrong.
int hid_dir_parse_desc(const char *text, size_t len, HidDirDesc *out, std::string *why);

// The directory as the variable names it now.
struct HidDirChoice {
    bool set = false;    // the variable is set and not empty: the machine's hidraw nodes are not listed
    bool usable = false; // the directory exists, is ours and is not writable by others
    std::string dir;     // its absolute path
};
// Reads the variable and checks the directory. A directory that cannot be
// used is reported once per process (a warning through the device log).
HidDirChoice hid_dir_choose();

// The devices of a usable directory, in name order. Subdirectories whose
// names begin with '.' are not looked at; one that is not ours, or whose
// description cannot be read or is wrong, is skipped with a debug line.
std::vector<HidDeviceInfo> hid_dir_scan(const std::string &dir);

// Opens a device of hid_dir_scan: takes the exclusive lock on its
// description (K_EBUSY "HID device ... is in use" when another open holds
// it), checks that it is still the device listed and connects to its
// socket. The transport keeps the lock until it is closed. Errors are
// recorded as the thread's last device failure.
int hid_dir_open(const HidDeviceInfo &info, std::unique_ptr<HidTransport> *out);

}  // namespace kstd::io

#endif
