// Public calls that create USB HID ios and tell their report layout.
#include "io/hid_devices.h"
#include "io/serial_devutil.h"
#include "kstd/io_dev.h"

using namespace kstd::io;

// Opens the first matching HID device and wraps it in an io, and copies the report lengths of such
// an io out to the caller. Both calls answer with codes; running out of memory while creating is
// turned into one, so that exception does not reach C callers.
extern "C" K_API int K_io_hid_create_one(K_io_t **io, uint16_t vendor, const uint16_t *products, size_t count,
                                         const char *serial)
{
    if (!io)
        return dev::fail(K_EINVAL, "no io to create");
    *io = nullptr;
    if (count > 0 && !products)
        return dev::fail(K_EINVAL, "no product ids given");
    if (serial && !*serial)
        serial = nullptr; // an empty filter takes the first matching device
    try {
        std::unique_ptr<HidTransport> t;
        if (int rc = hid_open_first(vendor, products, count, serial, &t); rc != K_OK)
            return rc;
        *io = io_create_from_transport(std::move(t));
        // hid_open_first() records a not-found failure before it searches, so success has to clear
        // it.
        dev::clear_failure();
        return K_OK;
    } catch (const std::bad_alloc &) {
        return dev::fail(K_ENOMEM, "out of memory");
    }
}

extern "C" K_API int K_io_hid_layout(K_io_t *io, K_io_hid_layout_t *layout)
{
    // A null io and an io over another transport both end up as null here and give K_EINVAL.
    auto *hid = io ? dynamic_cast<HidTransport *>(io_transport(io)) : nullptr;
    if (!hid || !layout)
        return K_EINVAL;
    layout->input_length = hid->layout().input_length;
    layout->output_length = hid->layout().output_length;
    layout->feature_length = hid->layout().feature_length;
    layout->numbered = hid->layout().numbered ? 1 : 0;
    return K_OK;
}
