// Paired Bluetooth devices, from BlueZ's state directory
// (<dir>/<adapter address>/<device address>/info), listed only while an
// adapter is present.
#include <algorithm>
#include <memory>
#include <set>

#include "io/bluetooth_parse.h"
#include "io/serial_devutil.h"
#include "kstd/io_dev.h"

using namespace kstd::io;

// The handle owns copies of all strings, so pointers from the name, mac and uuid getters stay
// valid until K_io_bluetooth_enum_destroy(). The function of the same name hides this struct's,
// hence the _t alias in the code below.
struct K_io_bluetooth_enum {
    struct Device {
        std::string name;
        std::string mac;
        std::string uuid;
    };
    std::vector<Device> devices;
};

namespace {

bool adapter_present(const dev::Roots &r)
{
    for (const std::string &name : dev::list_dir(r.sys + "/class/bluetooth"))
        if (name.rfind("hci", 0) == 0)
            return true;
    return false;
}

// Prefers the serial port profile wherever it stands in the list, else takes the first service.
// With services 110A and 1101 the result is the text of 1101; with none it is empty.
std::string service_to_offer(const BtDeviceInfo &info)
{
    const BtUuid spp = bt_uuid_spp();
    if (std::find(info.services.begin(), info.services.end(), spp) != info.services.end())
        return bt_uuid_text(spp);
    return info.services.empty() ? std::string() : bt_uuid_text(info.services.front());
}

// Bounds check shared by the getters: a null handle or an index past the end gives null, which
// they pass on.
const K_io_bluetooth_enum_t::Device *at(const K_io_bluetooth_enum_t *e, size_t index)
{
    return e && index < e->devices.size() ? &e->devices[index] : nullptr;
}

}  // namespace

extern "C" K_API K_io_bluetooth_enum_t *K_io_bluetooth_enum(uint32_t flags)
{
    (void)flags;
    try {
        auto e = std::make_unique<K_io_bluetooth_enum_t>();
        const dev::Roots r = dev::roots();
        // No adapter yields an empty list, not null; null is left for exceptions.
        if (!adapter_present(r))
            return e.release();
        std::vector<std::string> adapters = dev::list_dir(r.bluetooth);
        // Sorted so that the result does not depend on directory order.
        std::sort(adapters.begin(), adapters.end());
        // A device paired with several adapters is listed once, under the first adapter in sorted
        // order where it counts as paired.
        std::set<BtAddress> seen;
        for (const std::string &adapter : adapters) {
            BtAddress a;
            if (!bt_parse_address(adapter, &a))
                continue;
            std::vector<std::string> names = dev::list_dir(r.bluetooth + "/" + adapter);
            std::sort(names.begin(), names.end());
            for (const std::string &name : names) {
                BtAddress d;
                std::string text;
                if (!bt_parse_address(name, &d) || seen.count(d) ||
                    !dev::read_file(r.bluetooth + "/" + adapter + "/" + name + "/info", text))
                    continue;
                BtDeviceInfo info = bt_parse_info(text);
                if (!info.paired)
                    continue;
                // Marked only once found paired, so an unpaired entry under one adapter does not
                // hide a paired one under the next.
                seen.insert(d);
                e->devices.push_back({info.name, bt_address_text(d), service_to_offer(info)});
            }
        }
        return e.release();
    } catch (...) {
        return nullptr;
    }
}

extern "C" K_API void K_io_bluetooth_enum_destroy(K_io_bluetooth_enum_t *e) { delete e; }

extern "C" K_API size_t K_io_bluetooth_enum_count(const K_io_bluetooth_enum_t *e)
{
    return e ? e->devices.size() : 0;
}

extern "C" K_API const char *K_io_bluetooth_enum_name(const K_io_bluetooth_enum_t *e, size_t index)
{
    const auto *d = at(e, index);
    return d ? d->name.c_str() : nullptr;
}

extern "C" K_API const char *K_io_bluetooth_enum_mac(const K_io_bluetooth_enum_t *e, size_t index)
{
    const auto *d = at(e, index);
    return d ? d->mac.c_str() : nullptr;
}

extern "C" K_API const char *K_io_bluetooth_enum_uuid(const K_io_bluetooth_enum_t *e, size_t index)
{
    const auto *d = at(e, index);
    return d ? d->uuid.c_str() : nullptr;
}
