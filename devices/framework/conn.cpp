// Connections: turning a device's connection type and string into an io
// object on the device's loop, and letting go of it again. Serial lines and
// TCP clients are made here; USB HID and Bluetooth in conn_devices.cpp, and
// connections that devices opened to the library's IP server come from
// conn_ipclient.cpp.
#include "kd_framework.h"

#include <string>

#include "kstd/str.h"

bool conn_split_ip(const char *text, std::string &host, std::string &port)
{
    K_list_str_t *parts = K_list_str_split(text ? text : "", ":");
    const bool two = parts && K_list_str_count(parts) == 2;
    if (two) {
        host = K_list_str_get(parts, 0);
        port = K_list_str_get(parts, 1);
    }
    K_list_str_destroy(parts);
    return two;
}

int conn_parse_port(const char *text, uint32_t *port)
{
    uint64_t value = 0;
    // A number too large for 16 bits names no port: it must not wrap onto
    // another one.
    int rc = K_str_to_uint64(text ? text : "", 10, &value);
    if (rc == K_ERANGE || (rc == K_OK && (value < 1 || value > 65535)))
        return K_ERANGE;
    if (rc != K_OK)
        return K_EPARSE;
    *port = static_cast<uint32_t>(value);
    return K_OK;
}

bool conn_split_bluetooth(const char *text, std::string &address, std::string &uuid, bool &has_uuid)
{
    K_list_str_t *parts = K_list_str_split(text ? text : "", ",");
    const size_t n = parts ? K_list_str_count(parts) : 0;
    if (n == 1 || n == 2) {
        address = K_list_str_get(parts, 0);
        has_uuid = n == 2;
        uuid = has_uuid ? K_list_str_get(parts, 1) : "";
    }
    K_list_str_destroy(parts);
    return n == 1 || n == 2;
}

namespace {

// "host:port" with exactly one ':' and a port of 1..65535.
int create_ip(KD_t *dev, char *msg, size_t size, K_io_t **io)
{
    std::string host;
    std::string port_text;
    if (!conn_split_ip(dev->conn_str.c_str(), host, port_text)) {
        K_snprintf(msg, size, "%s", "Failed to connect via IP: the connection is not host:port");
        dev_log(dev, KD_LOG_ERROR, "%s", msg);
        return 0;
    }
    uint32_t port = 0;
    int rc = conn_parse_port(port_text.c_str(), &port);
    if (rc == K_OK)
        rc = K_io_net_client_create(io, dns_resolver, host.c_str(), port, K_NET_ANY);
    if (rc != K_OK) {
        const char *why = rc == K_ERANGE ? "port out of range"
                          : rc == K_EPARSE ? "port is not a number"
                                           : K_strerror(rc);
        K_snprintf(msg, size, "Failed to connect via IP: %s", why);
        dev_log(dev, KD_LOG_ERROR, "%s", msg);
        return 0;
    }
    return 1;
}

int create_serial(KD_t *dev, char *msg, size_t size, K_io_t **io)
{
    if (dev->serial_baud == 0) {
        // The device type's driver set no serial line up.
        K_snprintf(msg, size, "%s", "Failed to connect via serial: the device type has no serial settings");
        dev_log(dev, KD_LOG_ERROR, "%s", msg);
        return 0;
    }
    const int rc = K_io_serial_create(io, dev->conn_str.c_str(), dev->serial_baud, dev->serial_flow,
                                      dev->serial_mode, dev->serial_flags);
    if (rc != K_OK) {
        K_snprintf(msg, size, "Failed to connect via serial: %s", K_io_dev_strerror(rc));
        dev_log(dev, KD_LOG_ERROR, "%s", msg);
        return 0;
    }
    return 1;
}

// The IP server's own device object already holds the accepted connection,
// which stays on the server's loop under the server's dispatcher: it only
// needs to hear that it is connected, from the loop as any io would say so.
void deliver_connected(KD_t *dev)
{
    if (dev->io)
        dev_io_event(dev->io, K_IO_EVENT_CONNECTED, dev);
}

} // namespace

int conn_create(KD_t *dev, char *msg, size_t size)
{
    char local[128];
    if (!msg || size == 0) {
        msg = local;
        size = sizeof local;
    }
    msg[0] = '\0';
    // A driver that makes its own connection, whatever the connection type.
    if (const kd_driver *driver = kd_driver_find(dev->dev_type); driver && driver->conn_create)
        return driver->conn_create(dev, msg, size);
    K_io_t *io = nullptr;
    int ok = 0;
    switch (dev->conn_type) {
    case KD_CONN_NONE:
        K_snprintf(msg, size, "%s", "Non-supported connection");
        return 0;
    case KD_CONN_SERIAL:
        ok = create_serial(dev, msg, size, &io);
        break;
    case KD_CONN_IP:
        ok = create_ip(dev, msg, size, &io);
        break;
    case KD_CONN_HID:
        ok = conn_create_hid(dev, msg, size, &io);
        break;
    case KD_CONN_BLUETOOTH:
        ok = conn_create_bluetooth(dev, msg, size, &io);
        break;
    case KD_CONN_IPCLIENT:
        if (dev->from_ipserver) {
            if (!dev->io) {
                K_snprintf(msg, size, "%s", "Client not connected");
                return 0;
            }
            dev_queue(dev, deliver_connected);
            return 1;
        }
        ok = conn_create_ipclient(dev, msg, size, &io);
        if (ok && !io)
            return 1; // awaited: the IP server hands it over later
        break;
    default:
        K_snprintf(msg, size, "%s", "Non-supported connection");
        return 0;
    }
    if (!ok || !io) {
        // Every creator says why it failed; a refusal without a word of
        // its own still gets one.
        if (!msg[0])
            K_snprintf(msg, size, "%s", "The connection could not be created");
        return 0;
    }
    if (!conn_attach(dev, io)) {
        K_snprintf(msg, size, "%s", "Failed to add io device to event loop");
        dev_log(dev, KD_LOG_ERROR, "%s", msg);
        if (dev->conn_type == KD_CONN_IPCLIENT)
            ipserver_drop(dev->dev_type, io);
        else
            conn_io_destroy(io);
        return 0;
    }
    return 1;
}

int conn_attach(KD_t *dev, K_io_t *io)
{
    if (!dev || !io)
        return 0;
    if (dev->slots.io_attach)
        dev->slots.io_attach(dev, io);
    // For a connection lent by the IP server this re-points the trace that
    // the server installed to this device.
    dev_io_trace_attach(io, dev);
    if (K_event_io_add(dev->loop, io, dev_io_event, dev) != K_OK)
        return 0;
    dev->io = io;
    return 1;
}

void conn_release(KD_t *dev, bool failed)
{
    K_io_t *io = dev->io;
    dev->io = nullptr;
    if (!io)
        return;
    if (dev->conn_type == KD_CONN_IPCLIENT) {
        if (dev->from_ipserver)
            return; // the IP server's own object: the connection stays with the server
        K_event_io_remove(io);
        if (failed)
            ipserver_drop(dev->dev_type, io);
        else
            ipserver_release(dev->dev_type, dev->conn_str.c_str(), io);
        return;
    }
    conn_io_destroy(io);
}

void conn_io_destroy(K_io_t *io)
{
    if (!io)
        return;
    K_io_add_trace(io, nullptr, nullptr);
    K_io_destroy(io);
}
