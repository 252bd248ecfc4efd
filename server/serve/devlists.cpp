// Device lists as CSV: device types, USB HID devices, serial ports and
// Bluetooth devices, each a header row and one row per item.
#include "pravine/devlists.h"

#include <cstring>

#include "kdevices/kd_enumerate.h"
#include "kdevices/kd_names.h"
#include "kstd/buf.h"
#include "kstd/common.h"
#include "kstd/io_dev.h"
#include "pravine/csvrow.h"

namespace {

// A null or empty string leaves the cell zero-initialised instead of marked as text, so a missing
// serial number and an empty one give the same cell. The cell only points at s, so the string has
// to outlive the csvrow_add call that reads it.
csvcell_t text_cell(const char *s)
{
    csvcell_t c{};
    if (s && *s) {
        c.kind = CSVCELL_TEXT;
        c.text = s;
        c.length = std::strlen(s);
    }
    return c;
}

void header(K_buf_t *buf, const char *const *names, size_t n)
{
    // Room for eight columns and no check on n: a wider list needs a larger array. The widest
    // header here has 5 names.
    csvcell_t cells[8];
    for (size_t i = 0; i < n; i++)
        cells[i] = text_cell(names[i]);
    csvrow_add(buf, '"', cells, n);
}

// Takes the text out before the buffer is destroyed. The caller owns the returned string and frees
// it with K_free.
char *finish(K_buf_t *buf)
{
    char *out = K_buf_detach(buf, nullptr);
    K_buf_destroy(buf);
    return out;
}

} // namespace

extern "C" {

char *devicetypes_csv(void)
{
    K_buf_t *buf = K_buf_create(512);
    if (!buf)
        return nullptr;
    static const char *const names[] = {"devicetype", "manufacturer", "model", "connectivity", "functionality"};
    // The 5 has to match the length of names, and the cells of each row below have to follow the
    // same column order.
    header(buf, names, 5);
    KD_enumerate_types_t *list = KD_enumerate_types_create(0);
    const size_t n = KD_enumerate_types_len(list);
    for (size_t i = 0; i < n; i++) {
        // Both strings are allocated for this row and the cells only point at them, so they are
        // freed after csvrow_add and not before.
        char *conns = KD_conns_to_string(KD_enumerate_types_conns(list, i));
        char *caps = devcaps_to_str(KD_enumerate_types_generic_caps(list, i));
        csvcell_t cells[5] = {text_cell(KD_dev_type_to_str(KD_enumerate_types_type(list, i))),
                              text_cell(KD_enumerate_types_manuf(list, i)), text_cell(KD_enumerate_types_model(list, i)),
                              text_cell(conns), text_cell(caps)};
        csvrow_add(buf, '"', cells, 5);
        K_free(conns);
        K_free(caps);
    }
    KD_enumerate_types_destroy(list);
    return finish(buf);
}

// With no device found the result is still the header row; nullptr comes back when the buffer
// cannot be created, which the caller reports as out of memory.
char *hidlist_csv(void)
{
    K_buf_t *buf = K_buf_create(256);
    if (!buf)
        return nullptr;
    static const char *const names[] = {"devicetype", "manufacturer", "model", "product", "serialnum"};
    header(buf, names, 5);
    KD_enumerate_hid_t *scan = KD_enumerate_hid_create();
    const size_t n = KD_enumerate_hid_len(scan);
    for (size_t i = 0; i < n; i++) {
        csvcell_t cells[5] = {text_cell(KD_dev_type_to_str(KD_enumerate_hid_type(scan, i))),
                              text_cell(KD_enumerate_hid_manuf(scan, i)), text_cell(KD_enumerate_hid_model(scan, i)),
                              text_cell(KD_enumerate_hid_product(scan, i)),
                              text_cell(KD_enumerate_hid_serialnum(scan, i))};
        csvrow_add(buf, '"', cells, 5);
    }
    // Destroyed only after the last row, since the cells were filled with strings obtained from
    // the scan.
    KD_enumerate_hid_destroy(scan);
    return finish(buf);
}

char *seriallist_csv(void)
{
    K_buf_t *buf = K_buf_create(256);
    if (!buf)
        return nullptr;
    static const char *const names[] = {"port", "desc"};
    header(buf, names, 2);
    K_io_serial_enum_t *e = K_io_serial_enum(0);
    const size_t n = K_io_serial_enum_count(e);
    for (size_t i = 0; i < n; i++) {
        csvcell_t cells[2] = {text_cell(K_io_serial_enum_path(e, i)), text_cell(K_io_serial_enum_name(e, i))};
        csvrow_add(buf, '"', cells, 2);
    }
    // The enumeration stays alive through the loop because path and name are read from it for each
    // row.
    K_io_serial_enum_destroy(e);
    return finish(buf);
}

char *bluetoothlist_csv(void)
{
    K_buf_t *buf = K_buf_create(256);
    if (!buf)
        return nullptr;
    static const char *const names[] = {"name", "mac", "uuid"};
    header(buf, names, 3);
    K_io_bluetooth_enum_t *e = K_io_bluetooth_enum(0);
    const size_t n = K_io_bluetooth_enum_count(e);
    for (size_t i = 0; i < n; i++) {
        csvcell_t cells[3] = {text_cell(K_io_bluetooth_enum_name(e, i)), text_cell(K_io_bluetooth_enum_mac(e, i)),
                              text_cell(K_io_bluetooth_enum_uuid(e, i))};
        csvrow_add(buf, '"', cells, 3);
    }
    // As with the other lists, the enumeration goes only after its strings have been written out
    // as rows.
    K_io_bluetooth_enum_destroy(e);
    return finish(buf);
}

} // extern "C"
