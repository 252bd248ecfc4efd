/* Process frame of pravine: start-up and shutdown in their order, the
 * command line, the program's paths, the version text, the running flag,
 * the event-loop thread and the main (dialog) loop, the instance lock and
 * the device IP servers of the configuration. */
#ifndef PRAVINE_APP_H
#define PRAVINE_APP_H

#include <stddef.h>
#include <stdint.h>

#include "kstd/event.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PRAVINE_VERSION_MAJOR 8
#define PRAVINE_VERSION_MINOR 4
#define PRAVINE_VERSION_PATCH 1
#define PRAVINE_BUILD 51439
#define PRAVINE_SYSTEM_WORD "linux"
#define PRAVINE_ARCH_WORD "x64"
#define PRAVINE_BUILD_TIME "2017-09-18T00:20:43Z"

/* Exit codes. */
enum { APP_EXIT_OK = 0, APP_EXIT_USAGE = 1, APP_EXIT_START = 2 };

/* The whole program; returns the exit code. */
int pravine_main(int argc, char **argv);

/* "8.4.1 BUILD 51439 (linux x64)". */
const char *app_version_text(void);
/* The build time in Unix seconds. */
int64_t app_build_time(void);
/* The program's directory (absolute), "" when unknown. */
const char *app_program_dir(void);
/* The server's event loop. */
K_event_t *app_loop(void);

/* Running flag: set once start-up is done, cleared when shutdown begins.
 * Any thread. */
int app_is_running(void);
/* Begins the orderly shutdown (the shutdown action, SIGINT, SIGTERM): logs
 * once and clears the running flag; the main loop ends once no record is
 * alive. Loop thread. */
void app_begin_shutdown(void);
/* 1 once a shutdown is pending: new work is refused. */
int app_shutdown_pending(void);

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
