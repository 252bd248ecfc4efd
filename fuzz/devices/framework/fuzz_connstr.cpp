// Connection strings and names, which come from the caller's configuration:
// connection-type names, "host:port" with its port, and Bluetooth
// "address[,uuid]". Invariants: no crash; names give only the four
// configurable flags; a port is accepted only within 1..65535; the names
// of a flag set read back to the same set.
#include <cstdlib>
#include <cstring>
#include <string>

#include "kd_framework.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    const char *t = text.c_str();

    if (KD_conn_from_string(t) & ~15u)
        std::abort();

    std::string host, port_text;
    if (conn_split_ip(t, host, port_text)) {
        if (host.find(':') != std::string::npos || port_text.find(':') != std::string::npos)
            std::abort();
        uint32_t port = 0;
        if (conn_parse_port(port_text.c_str(), &port) == K_OK && (port < 1 || port > 65535))
            std::abort();
    }
    std::string address, uuid;
    bool has_uuid = false;
    if (conn_split_bluetooth(t, address, uuid, has_uuid) && address.find(',') != std::string::npos)
        std::abort();

    uint32_t flags = 0;
    std::memcpy(&flags, data, size < 4 ? size : 4);
    char *names = KD_conns_to_string(flags);
    if (!names)
        std::abort();
    if (KD_conn_from_string(names) != (flags & 15u))
        std::abort();
    K_free(names);
    if (!KD_conn_to_string(flags))
        std::abort();
    return 0;
}
