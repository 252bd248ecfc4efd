// The HID devices the io system can open: hidraw nodes found in sysfs, fake
// devices registered by tests and fake devices other processes play through
// the fake HID directory, listed alike and opened as transports.
#ifndef KSTD_IO_HID_DEVICES_H
#define KSTD_IO_HID_DEVICES_H

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "io/hid_transport.h"

namespace kstd::io {

struct HidDeviceInfo {
    std::string path;           // "/dev/hidraw0"; "fakehid:N" (in-process fake); "fakehiddir:/dir/dev"
    uint16_t vendor = 0;
    uint16_t product = 0;
    std::string product_string; // USB product string, else the HID name
    std::string manufacturer;   // USB manufacturer string, "" when unknown
    std::string serial;         // USB serial number, else the HID unique id
};

// Parses a HID_ID value "BBBB:VVVVVVVV:PPPPPPPP" (bus, vendor, product in
// hex). False when malformed or when the ids do not fit 16 bits.
bool hid_parse_id(std::string_view text, uint32_t *bus, uint16_t *vendor, uint16_t *product);

// hidraw nodes of the system, in node name order.
std::vector<HidDeviceInfo> hid_scan_hidraw();

// Opens a hidraw node and reads its report descriptor. K_OK with *out, or
// an error code recorded as the thread's last device failure.
int hid_open_hidraw(const std::string &path, std::unique_ptr<HidTransport> *out);

// Fake devices, in registration order.
std::vector<HidDeviceInfo> hid_fake_scan();
// Opens a fake device by its path; error as for hid_open_hidraw.
int hid_fake_open(const std::string &path, std::unique_ptr<HidTransport> *out);
// True when a test asked to see only the fake devices.
bool hid_fake_only();

// True when the device has the vendor (0: any) and one of the products
// (NULL or count 0: any).
bool hid_matches(const HidDeviceInfo &d, uint16_t vendor, const uint16_t *products, size_t count);

// Every device: the in-process fakes first, then the devices of the fake
// HID directory while KSTD_FAKEHID_DIR names one, else the hidraw nodes
// (unless only fakes are wanted).
std::vector<HidDeviceInfo> hid_scan_all();
// Opens a device of hid_scan_all.
int hid_open(const HidDeviceInfo &info, std::unique_ptr<HidTransport> *out);

// Opens the first device that matches (hid_matches) and, when serial is
// not NULL, has that serial number. K_OK with *out; K_ENOTFOUND when none
// matches; else the error of the last matching device that failed to open.
// The error text is recorded as the thread's last device failure.
int hid_open_first(uint16_t vendor, const uint16_t *products, size_t count, const char *serial,
                   std::unique_ptr<HidTransport> *out);

}  // namespace kstd::io

#endif
