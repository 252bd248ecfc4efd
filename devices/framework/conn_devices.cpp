// Device connections to hardware attached to this machine: USB HID (the
// device type's vendor and product ids, optionally one device by its USB
// serial number) and Bluetooth RFCOMM ("address" or "address,service-uuid").
// kstd's HID io already reads and writes whole reports with the report id
// first and a fixed report length, the layout the drivers expect.
#include "kd_framework.h"

#include <string>

int conn_create_hid(KD_t *dev, char *msg, size_t size, K_io_t **io)
{
    const kd_type_info *info = kd_dev_type_info(dev->dev_type);
    const char *serial = dev->conn_str.empty() ? nullptr : dev->conn_str.c_str();
    int rc = K_ENOTFOUND;
    // The first row of the type's table that opens a device wins.
    for (const hid_id_entry *row = info ? info->hid_ids : nullptr; row && row->vendor; ++row) {
        rc = K_io_hid_create_one(io, row->vendor, row->products, row->nproducts, serial);
        if (rc == K_OK)
            return 1;
    }
    K_snprintf(msg, size, "Failed to connect via USB HID: %s", K_io_dev_strerror(rc));
    dev_log(dev, KD_LOG_ERROR, "%s", msg);
    return 0;
}

int conn_create_bluetooth(KD_t *dev, char *msg, size_t size, K_io_t **io)
{
    std::string address;
    std::string uuid;
    bool has_uuid = false;
    if (!conn_split_bluetooth(dev->conn_str.c_str(), address, uuid, has_uuid)) {
        K_snprintf(msg, size, "%s", "Failed to connect via bluetooth: the connection is not address[,uuid]");
        dev_log(dev, KD_LOG_ERROR, "%s", msg);
        return 0;
    }
    const int rc = K_io_bluetooth_create(io, address.c_str(), has_uuid ? uuid.c_str() : nullptr);
    if (rc != K_OK) {
        K_snprintf(msg, size, "Failed to connect via bluetooth: %s", K_io_dev_strerror(rc));
        dev_log(dev, KD_LOG_ERROR, "%s", msg);
        return 0;
    }
    return 1;
}
