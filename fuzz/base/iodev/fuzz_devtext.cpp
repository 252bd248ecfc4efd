// Text that devices and the system hand us: uevent files, HID_ID values,
// BlueZ info files, Bluetooth addresses and UUIDs, udev-escaped names. The
// first byte picks the reader; what parses must print back to a form that
// parses to the same value.
#include <cstdlib>
#include <string>
#include <string_view>

#include "io/bluetooth_parse.h"
#include "io/hid_devices.h"
#include "io/serial_devutil.h"

using namespace kstd::io;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    switch (data[0] % 6) {
    case 0: {
        auto ev = dev::parse_uevent(text);
        if (ev.size() > 256)
            std::abort();
        for (const auto &[key, value] : ev)
            if (key.empty() || key.size() > 64 || value.size() > 4096 || key.find('\n') != std::string::npos)
                std::abort();
        break;
    }
    case 1: {
        uint32_t bus;
        uint16_t vendor, product;
        (void)hid_parse_id(text, &bus, &vendor, &product);
        break;
    }
    case 2: {
        BtDeviceInfo info = bt_parse_info(text);
        if (info.services.size() > 256 || info.name.size() > 255)
            std::abort();
        for (char c : info.name)
            if (static_cast<unsigned char>(c) < 0x20)
                std::abort();
        break;
    }
    case 3: {
        BtAddress a, b;
        if (bt_parse_address(text, &a) && (!bt_parse_address(bt_address_text(a), &b) || a != b))
            std::abort();
        break;
    }
    case 4: {
        BtUuid a, b;
        if (bt_parse_uuid(text, &a) && (!bt_parse_uuid(bt_uuid_text(a), &b) || a != b))
            std::abort();
        break;
    }
    default: {
        std::string clean = dev::udev_unescape(text);
        std::string cut = dev::printable(text, 16);
        if (cut.size() > 16 || clean.size() > 255)
            std::abort();
        break;
    }
    }
    return 0;
}
