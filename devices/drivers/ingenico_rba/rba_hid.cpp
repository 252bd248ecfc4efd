// The INGENICOHID io layer: over USB HID an RBA terminal carries the byte
// stream of the message layer in 32-byte reports: the report id 2, the
// number of data bytes (1 to 30), the data, zero bytes to the end.
//
// Writes cut the stream into reports. Reads collect whole reports from the
// HID connection below and hand their data bytes up; a report whose length
// byte is 0 or above 30 fails the connection (the device's error event).
#include <algorithm>
#include <cstring>

#include "rba.h"

namespace {

constexpr size_t report_size = 32;
constexpr size_t report_data = 30;
constexpr uint8_t report_id = 2;

struct hid_state {
    K_parser_t *in = nullptr; // whole reports read from below, not yet handed up
};

int layer_init(K_io_t *, K_io_layer_t *, void *)
{
    return K_OK;
}

int layer_write(K_io_t *io, K_io_layer_t *layer, void *, const uint8_t *data, size_t *len)
{
    const size_t total = *len;
    size_t done = 0;
    while (done < total) {
        const size_t piece = std::min(report_data, total - done);
        uint8_t report[report_size] = {};
        report[0] = report_id;
        report[1] = static_cast<uint8_t>(piece);
        memcpy(report + 2, data + done, piece);
        size_t written = report_size;
        int rc = K_io_layer_write(io, layer, report, &written);
        if (rc == K_OK && written != report_size)
            rc = K_EIO; // a report is all or nothing
        if (rc != K_OK) {
            if (done == 0)
                return rc;
            break;
        }
        done += piece;
    }
    *len = done;
    return K_OK;
}

int layer_read(K_io_t *io, K_io_layer_t *layer, void *handle, uint8_t *buf, size_t *len)
{
    auto *st = static_cast<hid_state *>(handle);
    const size_t room = *len;
    *len = 0;
    if (room < report_data)
        return K_EINVAL;
    if (K_parser_remaining(st->in) < report_size)
        return K_EWOULDBLOCK;
    // As many whole reports as the reader's buffer takes.
    size_t got = 0;
    while (K_parser_remaining(st->in) >= report_size && room - got >= report_data) {
        const uint8_t *report = K_parser_peek(st->in);
        const uint8_t n = report[1];
        if (n == 0 || n > report_data) {
            char why[80];
            K_snprintf(why, sizeof why, "INGENICOHID: report with a data length of %u", n);
            K_parser_clear(st->in);
            K_io_fail(io, why);
            if (got)
                break;
            return K_EIO;
        }
        memcpy(buf + got, report + 2, n);
        got += n;
        K_parser_skip(st->in, report_size);
    }
    *len = got;
    // Reports the buffer could not take: the reader is called again.
    if (K_parser_remaining(st->in) >= report_size)
        K_io_layer_raise_event(io, layer, K_IO_EVENT_READ);
    return K_OK;
}

int layer_event(K_io_t *io, K_io_layer_t *layer, void *handle, int event)
{
    if (event != K_IO_EVENT_READ)
        return K_IO_LAYER_PASS;
    auto *st = static_cast<hid_state *>(handle);
    for (;;) {
        uint8_t report[report_size];
        size_t n = sizeof report;
        if (K_io_layer_read(io, layer, report, &n) != K_OK || n == 0)
            break;
        K_parser_append(st->in, report, n);
    }
    return K_parser_empty(st->in) ? K_IO_LAYER_SWALLOW : K_IO_LAYER_PASS;
}

void layer_unregister(K_io_t *, K_io_layer_t *, void *)
{
}

void layer_destroy(void *handle)
{
    auto *st = static_cast<hid_state *>(handle);
    K_parser_destroy(st->in);
    delete st;
}

} // namespace

int ingenicohid_add(K_io_t *io)
{
    auto *st = new hid_state;
    st->in = K_parser_create();
    K_io_callbacks_t *callbacks =
        K_io_callbacks_create(layer_init, layer_read, layer_write, layer_event, layer_unregister, layer_destroy);
    const int rc = st->in && callbacks ? K_io_layer_add(io, "INGENICOHID", callbacks, st) : K_ENOMEM;
    K_io_callbacks_destroy(callbacks);
    if (rc != K_OK)
        layer_destroy(st);
    return rc;
}
