// Driver choice by device type. Every driver registers the same way: a
// const descriptor (struct kd_driver, kd_driver.h) handed to
// kd_driver_register when the library loads (KD_DRIVER_REGISTER). A type
// of the framework's table without a registered driver gets a device with
// no slots, whose operations answer FUNCNOTSUPPORTED.
#include "kd_framework.h"

#include <array>
#include <atomic>

namespace {

// The registered descriptors (an empty entry is NULL). Filled while the
// library loads (before anything else of it runs) and read by every
// KD_create, also from the IP server's thread: read and written atomically.
// Constant-initialised, so registering never waits on another module's
// initialisation.
constinit std::array<std::atomic<const kd_driver *>, 16> drivers{};

} // namespace

const kd_driver *kd_driver_register(const kd_driver *driver)
{
    if (!driver)
        return nullptr;
    for (std::atomic<const kd_driver *> &slot : drivers) {
        const kd_driver *held = slot.load();
        if (held && held->type == driver->type) {
            slot.store(driver);
            return held;
        }
    }
    for (std::atomic<const kd_driver *> &slot : drivers) {
        const kd_driver *empty = nullptr;
        if (slot.compare_exchange_strong(empty, driver))
            return nullptr;
    }
    return nullptr;
}

void kd_driver_unregister(int type)
{
    for (std::atomic<const kd_driver *> &slot : drivers) {
        const kd_driver *held = slot.load();
        if (held && held->type == type)
            slot.store(nullptr);
    }
}

const kd_driver *kd_driver_find(int type)
{
    for (const std::atomic<const kd_driver *> &slot : drivers)
        if (const kd_driver *held = slot.load(); held && held->type == type)
            return held;
    return nullptr;
}

size_t kd_driver_count()
{
    return drivers.size();
}

const kd_driver *kd_driver_at(size_t index)
{
    return index < drivers.size() ? drivers[index].load() : nullptr;
}

int kd_driver_init(KD_t *dev)
{
    if (const kd_driver *driver = kd_driver_find(dev->dev_type))
        return driver->init ? driver->init(dev) : 0;
    // A type of the table whose driver has not joined the library: no slots.
    const int type = dev->dev_type;
    return type >= KD_DEV_INGENICO_RBA && type <= KD_DEV_IDTECH_AUGUSTA ? 1 : 0;
}
