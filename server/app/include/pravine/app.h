/* Process frame of pravine: start-up and shutdown in their order, the
 * command line, the program's paths, the event-loop thread and the main
 * (dialog) loop, the instance lock and the device IP servers of the
 * configuration. What the layers below read of the process (version, loop,
 * running flag, pending shutdown) is pravine/process.h, which start-up
 * fills. */
#ifndef PRAVINE_APP_H
#define PRAVINE_APP_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Exit codes. */
enum { APP_EXIT_OK = 0, APP_EXIT_USAGE = 1, APP_EXIT_START = 2 };

/* The whole program; returns the exit code. */
int pravine_main(int argc, char **argv);

/* Instance lock on the port: 1 taken; 0 with "Another instance of the Kalvex
 * Pravine is already running on port %u" in err. */
int instance_lock(uint32_t port, char *err, size_t errlen);
void instance_release(void);

/* Device IP servers of device_server/ipserver and device_server/sslserver;
 * returns how many started. An item is "type:port" with port in 1..65535;
 * others are skipped. */
int device_servers_start(void);
/* The items of one list that would start, as "type:port" checks (for tests):
 * 1 when item parses to a known port in range. */
int device_server_item_parse(const char *item, char *type, size_t typelen, uint32_t *port);

#ifdef __cplusplus
}
#endif

#endif
