/* Crash reports: on a fatal signal, a report (signal, backtrace, version)
 * is written into the Pravine/ct directory of the user's configuration
 * directory, named after the program, the platform, the version and the
 * UTC time, and the signal is raised again so that the system's own
 * handling (a core dump) follows. */
#ifndef PRAVINE_CRASHDUMP_H
#define PRAVINE_CRASHDUMP_H

#ifdef __cplusplus
extern "C" {
#endif

/* Makes the directory and installs the handlers (on an alternate stack).
 * program: the program's absolute path (its file name names the reports). */
void crashdump_init(const char *program);
/* Gives the calling thread an alternate signal stack of its own (threads
 * other than the main one call it first), so that a stack overflow there
 * still gets its report. */
void crashdump_thread_init(void);
void crashdump_thread_deinit(void);
/* Removes the handlers and forgets the settings. */
void crashdump_deinit(void);
/* The report directory ("" before init). */
const char *crashdump_dir(void);

#ifdef __cplusplus
}
#endif

#endif
