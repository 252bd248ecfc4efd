// The device types the library knows: name, model and maker, framing kind,
// allowed connections, the capabilities any model of the type may have, and
// the USB HID ids of its devices. One row per type; a driver may bring a
// type of its own (kd_driver.type_info).
#include "kd_framework.h"

namespace {

const uint16_t rba_hid_products[] = {0x0071, 0x0072, 0x0073, 0x0074, 0x0076};
const uint16_t spectrum_hid_products[] = {0x4010};
const uint16_t augusta_hid_products[] = {0x3820, 0x3920};

const hid_id_entry rba_hid_table[] = {
    {0x0B00, rba_hid_products, sizeof(rba_hid_products) / sizeof(rba_hid_products[0])},
    {0, nullptr, 0},
};
const hid_id_entry spectrum_hid_table[] = {
    {0x0ACD, spectrum_hid_products, sizeof(spectrum_hid_products) / sizeof(spectrum_hid_products[0])},
    {0, nullptr, 0},
};
const hid_id_entry augusta_hid_table[] = {
    {0x0ACD, augusta_hid_products, sizeof(augusta_hid_products) / sizeof(augusta_hid_products[0])},
    {0, nullptr, 0},
};

const kd_type_info type_table[] = {
    // type                        name                   model                   maker       framing conns caps     HID ids
    {KD_DEV_INGENICO_RBA, "ingenico_rba", "Ingenico RBA 14+", "Ingenico", 3, 31, 0xFFFFB, rba_hid_table},
    {KD_DEV_INGENICO_TCPX, "ingenico_tcpx", "Ingenico TCPX", "Ingenico", 3, 2, 0x65241, nullptr},
    {KD_DEV_VERIFONE_VX, "verifone_vx", "Verifone XPI", "Verifone", 3, 2, 0x27FFB, nullptr},
    {KD_DEV_IDTECH_SPECTRUM_PRO, "idtech_spectrum_pro", "ID TECH Spectrum Pro", "ID TECH", 0, 3, 0x2F640, spectrum_hid_table},
    {KD_DEV_IDTECH_AUGUSTA, "idtech_augusta", "ID TECH Augusta", "ID TECH", 0, 1, 0x28000, augusta_hid_table},
};

} // namespace

const kd_type_info *kd_dev_type_info(int type)
{
    for (const auto &row : type_table)
        if (row.type == type)
            return &row;
    // A type that only its driver knows, while the driver offers it.
    if (const kd_driver *driver = kd_driver_find(type); driver && driver->type_info)
        return driver->type_info();
    return nullptr;
}
