/* The process's own state, which every layer may read: the version, the
 * program's directory, the event loop, and whether the server runs or is
 * shutting down. The application (app/) sets it during start-up and
 * registers what a beginning shutdown must wake (its main loop), so that
 * the layers below can begin a shutdown without calling up. */
#ifndef PRAVINE_PROCESS_H
#define PRAVINE_PROCESS_H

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

/* Makes the version text and the build time from the macros above; once,
 * at start-up, before any other thread runs. */
void process_version_init(void);
/* "8.4.1 BUILD 51439 (linux x64)" ("" before process_version_init). */
const char *process_version_text(void);
/* The build time in Unix seconds (0 before process_version_init). */
int64_t process_build_time(void);

/* The program's directory (absolute), "" when unknown. */
const char *process_program_dir(void);
void process_set_program_dir(const char *dir);
/* The server's event loop (NULL before start-up). */
K_event_t *process_loop(void);
void process_set_loop(K_event_t *loop);

/* Running flag: set once start-up is done, cleared when shutdown begins.
 * Any thread. */
int process_is_running(void);
void process_set_running(int on);
/* Begins the orderly shutdown (the shutdown action, SIGINT, SIGTERM): logs
 * once, clears the running flag and calls the shutdown hook. Loop thread. */
void process_begin_shutdown(void);
/* 1 once a shutdown is pending: new work is refused. */
int process_shutdown_pending(void);
/* What a beginning shutdown wakes: the application's main loop, which then
 * waits for the transactions alive to end. NULL: nothing. */
void process_set_shutdown_hook(void (*hook)(void));

#ifdef __cplusplus
}
#endif

#endif
