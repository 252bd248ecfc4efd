// Public calls of serial line ios.
#include "io/serial_devutil.h"
#include "io/serial_transport.h"
#include "kstd/io_dev.h"

using namespace kstd::io;

// Opens a serial line as an io and changes its baud rate later. Creation nulls the output before
// anything can fail, then moves the opened transport into the io and clears this thread's old
// failure text.
extern "C" K_API int K_io_serial_create(K_io_t **io, const char *path, uint32_t baud, uint32_t flow, uint32_t mode,
                                        uint32_t flags)
{
    if (!io)
        return dev::fail(K_EINVAL, "no io to create");
    *io = nullptr;
    try {
        std::unique_ptr<SerialTransport> t;
        SerialSettings settings{baud, flow, mode, flags};
        if (int rc = SerialTransport::open(path ? path : "", settings, &t); rc != K_OK)
            return rc;
        *io = io_create_from_transport(std::move(t));
        dev::clear_failure();
        return K_OK;
    } catch (const std::bad_alloc &) {
        return dev::fail(K_ENOMEM, "out of memory");
    }
}

extern "C" K_API int K_io_serial_set_baud(K_io_t *io, uint32_t baud)
{
    // The cast gives null for an io over another transport, which then ends in K_EINVAL like a
    // null io.
    auto *serial = io ? dynamic_cast<SerialTransport *>(io_transport(io)) : nullptr;
    if (!serial)
        return K_EINVAL;
    return serial->set_baud(baud);
}
