// Driver choice by device type, and the registrations of the Verifone XPI
// and ID TECH types: their settings and static facts. A driver plugs in by
// defining its init (or, for XPI and ID TECH, its slot filler); until then a
// device of the type has no slots and its operations answer
// FUNCNOTSUPPORTED.
#include "kd_framework.h"
#include "kd_scripted.h"

#include <array>
#include <atomic>

namespace {

// Test builds may replace the init of a type. The IP server's thread
// creates devices too, so the table is read and written atomically.
std::array<std::atomic<int (*)(KD_t *)>, 6> init_override{};

// A type whose driver has not joined the library yet: no slots, no record.
int init_without_driver(KD_t *)
{
    return 1;
}

const kd_type_info &info(int type)
{
    return *kd_dev_type_info(type);
}

// Settings shared by the XPI and ID TECH registrations: reconnect every
// second, 60 attempts, retried.
void set_reconnect(KD_t *dev)
{
    dev->reconnect_interval = 1000;
    dev->reconnect_max = 60;
    dev->reconnect_retry = 1;
}

} // namespace

void kd_driver_override(int type, int (*init)(KD_t *dev))
{
    if (type >= 0 && static_cast<size_t>(type) < init_override.size())
        init_override[static_cast<size_t>(type)].store(init);
}

int kd_driver_init(KD_t *dev)
{
    const int type = dev->dev_type;
    if (type >= 0 && static_cast<size_t>(type) < init_override.size())
        if (int (*init)(KD_t *) = init_override[static_cast<size_t>(type)].load())
            return init(dev);
    switch (type) {
    case KD_DEV_INGENICO_RBA:
        return rba_init ? rba_init(dev) : init_without_driver(dev);
    case KD_DEV_INGENICO_TCPX:
        return tcpx_init ? tcpx_init(dev) : init_without_driver(dev);
    case KD_DEV_VERIFONE_VX:
        return xpi_init(dev);
    case KD_DEV_IDTECH_SPECTRUM_PRO:
        return spectrum_init(dev);
    case KD_DEV_IDTECH_AUGUSTA:
        return augusta_init(dev);
    case KD_DEV_SCRIPTED_TEST:
        return scripted_init ? scripted_init(dev) : 0;
    default:
        return 0;
    }
}

// ---------------------------------------------------------------- XPI

int xpi_init(KD_t *dev)
{
    set_reconnect(dev);
    dev->serial_baud = 115200;
    dev->serial_flow = 0;
    dev->serial_mode = 0;
    // The XPI device opens a frame with EOT as well as STX, and answers a
    // silent line with NAK rather than the frame again.
    framing_configure(dev, 1, 2);
    if (xpi_driver_init)
        return xpi_driver_init(dev);
    return 1;
}

const char *xpi_model_name() { return info(KD_DEV_VERIFONE_VX).model; }
const char *xpi_manufacturer() { return info(KD_DEV_VERIFONE_VX).manufacturer; }
int xpi_framing_kind() { return info(KD_DEV_VERIFONE_VX).framing_kind; }
uint32_t xpi_supported_conns() { return info(KD_DEV_VERIFONE_VX).conns; }
uint32_t xpi_generic_caps() { return info(KD_DEV_VERIFONE_VX).generic_caps; }

// ---------------------------------------------------------------- ID TECH

int spectrum_init(KD_t *dev)
{
    dev->slots = kd_slots{};
    set_reconnect(dev);
    dev->serial_baud = 115200;
    dev->serial_flow = 0;
    dev->serial_mode = 0;
    if (spectrum_driver_init)
        return spectrum_driver_init(dev);
    return 1;
}

const char *spectrum_model_name() { return info(KD_DEV_IDTECH_SPECTRUM_PRO).model; }
const char *spectrum_manufacturer() { return info(KD_DEV_IDTECH_SPECTRUM_PRO).manufacturer; }
int spectrum_framing_kind() { return info(KD_DEV_IDTECH_SPECTRUM_PRO).framing_kind; }
uint32_t spectrum_supported_conns() { return info(KD_DEV_IDTECH_SPECTRUM_PRO).conns; }
uint32_t spectrum_generic_caps() { return info(KD_DEV_IDTECH_SPECTRUM_PRO).generic_caps; }
const hid_id_entry *spectrum_hid_ids() { return info(KD_DEV_IDTECH_SPECTRUM_PRO).hid_ids; }

int augusta_init(KD_t *dev)
{
    // HID only: no serial parameters.
    dev->slots = kd_slots{};
    set_reconnect(dev);
    if (augusta_driver_init)
        return augusta_driver_init(dev);
    return 1;
}

const char *augusta_model_name() { return info(KD_DEV_IDTECH_AUGUSTA).model; }
const char *augusta_manufacturer() { return info(KD_DEV_IDTECH_AUGUSTA).manufacturer; }
int augusta_framing_kind() { return info(KD_DEV_IDTECH_AUGUSTA).framing_kind; }
uint32_t augusta_supported_conns() { return info(KD_DEV_IDTECH_AUGUSTA).conns; }
uint32_t augusta_generic_caps() { return info(KD_DEV_IDTECH_AUGUSTA).generic_caps; }
const hid_id_entry *augusta_hid_ids() { return info(KD_DEV_IDTECH_AUGUSTA).hid_ids; }
