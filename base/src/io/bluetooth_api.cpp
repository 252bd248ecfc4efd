// Public call that creates Bluetooth RFCOMM ios.
#include "io/bluetooth_transport.h"
#include "io/serial_devutil.h"
#include "kstd/io_dev.h"

using namespace kstd::io;

// Arguments are checked before the machine, so a malformed address gets K_EINVAL even where no
// adapter exists. Once past the null check, *io is null on each failure return.
extern "C" K_API int K_io_bluetooth_create(K_io_t **io, const char *address, const char *uuid)
{
    if (!io)
        return dev::fail(K_EINVAL, "no io to create");
    *io = nullptr;
    // std::bad_alloc becomes K_ENOMEM here, since a C caller cannot catch it.
    try {
        BtTarget target;
        if (!address || !bt_parse_address(address, &target.address))
            return dev::fail(K_EINVAL, "invalid Bluetooth address \"" + dev::printable(address ? address : "", 64) +
                                           "\"");
        // The serial port profile is the default; a null or empty uuid keeps it.
        target.uuid = bt_uuid_spp();
        if (uuid && *uuid && !bt_parse_uuid(uuid, &target.uuid))
            return dev::fail(K_EINVAL, "invalid Bluetooth service UUID \"" + dev::printable(uuid, 64) + "\"");
        std::string why;
        if (int rc = bt_check_support(&why); rc != K_OK)
            return dev::fail(rc, why);
        *io = io_create_from_transport(std::make_unique<BluetoothTransport>(target, bt_rfcomm_backend()));
        dev::clear_failure();
        return K_OK;
    } catch (const std::bad_alloc &) {
        return dev::fail(K_ENOMEM, "out of memory");
    }
}
