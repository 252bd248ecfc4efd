// Text forms of Bluetooth: device addresses, service UUIDs and BlueZ's
// per-device "info" files.
#ifndef KSTD_IO_BLUETOOTH_PARSE_H
#define KSTD_IO_BLUETOOTH_PARSE_H

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kstd::io {

// A device address, most significant byte first (as written).
using BtAddress = std::array<uint8_t, 6>;
// A 128-bit UUID, most significant byte first.
using BtUuid = std::array<uint8_t, 16>;

// Parses "00:11:22:33:44:55", "00-11-22-33-44-55" or "001122334455"
// (either letter case, blanks around allowed). False otherwise.
bool bt_parse_address(std::string_view text, BtAddress *address);
// "00:11:22:33:44:55" in upper case.
std::string bt_address_text(const BtAddress &address);

// Parses a service UUID: 16-bit ("1101", "0x1101"), 32-bit ("00001101",
// "0x00001101") or 128-bit ("00001101-0000-1000-8000-00805F9B34FB", with or
// without braces), blanks around allowed. Short forms are placed in the
// Bluetooth base UUID (Bluetooth Core, Vol 3 Part B 2.5.1). False otherwise.
bool bt_parse_uuid(std::string_view text, BtUuid *uuid);
// "00001101-0000-1000-8000-00805F9B34FB".
std::string bt_uuid_text(const BtUuid &uuid);
// The 16- or 32-bit short form when the UUID lies in the base UUID (for
// SDP searches), else 0 with *bits 128.
uint32_t bt_uuid_short(const BtUuid &uuid, int *bits);

// The serial port profile, 0x1101.
BtUuid bt_uuid_spp();

// What a BlueZ device "info" file says about a device.
struct BtDeviceInfo {
    std::string name;                  // Alias when set, else Name
    std::vector<BtUuid> services;      // [General] Services, in order
    bool paired = false;               // has a link key or long-term key
};

// Parses an info file (INI groups and keys; unknown entries and malformed
// UUIDs are skipped; at most 64 KiB and 256 services are read).
BtDeviceInfo bt_parse_info(std::string_view text);

}  // namespace kstd::io

#endif
