// USB HID enumeration: the fake devices of the tests and the hidraw nodes.
#include <algorithm>
#include <memory>

#include "io/hid_devices.h"
#include "kstd/io_dev.h"

using namespace kstd::io;

// Gives C callers a snapshot of the HID devices: one call scans, keeps those that match the wanted
// ids and returns them behind a handle, and the getters then read from that handle by index.
// Nothing is scanned again later, so a listed device may be gone by the time its path is opened.
// The handle stays valid until it is destroyed.
struct K_io_hid_enum {
    std::vector<HidDeviceInfo> devices;
};

namespace {

const HidDeviceInfo *at(const K_io_hid_enum_t *e, size_t index)
{
    return e && index < e->devices.size() ? &e->devices[index] : nullptr;
}

}  // namespace

extern "C" K_API K_io_hid_enum_t *K_io_hid_enum(uint16_t vendor, const uint16_t *products, size_t count)
{
    try {
        auto e = std::make_unique<K_io_hid_enum_t>();
        for (HidDeviceInfo &d : hid_scan_all())
            if (hid_matches(d, vendor, products, count))
                e->devices.push_back(std::move(d));
        return e.release();
    } catch (...) {
        // No exception may leave a C function, so a failure becomes null; a scan that matches
        // nothing gives a non-null, empty list instead.
        return nullptr;
    }
}

extern "C" K_API void K_io_hid_enum_destroy(K_io_hid_enum_t *e) { delete e; }

extern "C" K_API size_t K_io_hid_enum_count(const K_io_hid_enum_t *e) { return e ? e->devices.size() : 0; }

extern "C" K_API uint16_t K_io_hid_enum_vendor(const K_io_hid_enum_t *e, size_t index)
{
    const HidDeviceInfo *d = at(e, index);
    return d ? d->vendor : 0;
}

extern "C" K_API uint16_t K_io_hid_enum_product(const K_io_hid_enum_t *e, size_t index)
{
    const HidDeviceInfo *d = at(e, index);
    return d ? d->product : 0;
}

extern "C" K_API const char *K_io_hid_enum_product_string(const K_io_hid_enum_t *e, size_t index)
{
    const HidDeviceInfo *d = at(e, index);
    // The pointer refers to the list's own string and dies with the list. An empty text gives "",
    // a bad index null.
    return d ? d->product_string.c_str() : nullptr;
}

extern "C" K_API const char *K_io_hid_enum_manufacturer(const K_io_hid_enum_t *e, size_t index)
{
    const HidDeviceInfo *d = at(e, index);
    return d ? d->manufacturer.c_str() : nullptr;
}

extern "C" K_API const char *K_io_hid_enum_serial(const K_io_hid_enum_t *e, size_t index)
{
    const HidDeviceInfo *d = at(e, index);
    return d ? d->serial.c_str() : nullptr;
}

extern "C" K_API const char *K_io_hid_enum_path(const K_io_hid_enum_t *e, size_t index)
{
    const HidDeviceInfo *d = at(e, index);
    return d ? d->path.c_str() : nullptr;
}
