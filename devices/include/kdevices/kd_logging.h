/* kdevices per-device logging: each device can log its own lines to a file,
 * to a memory buffer taken out later, and to the console, each filtered by a
 * mask of KD_log_level_t bits. Lines carry the prefix " [Dev 0x<device>]: ".
 * Logging never fails its caller: without KD_init, a device or a mask every
 * call does nothing. */
#ifndef KDEVICES_KD_LOGGING_H
#define KDEVICES_KD_LOGGING_H

#include "kdevices/kd_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Appends the device's lines to the file at path (replacing an earlier file
 * module). 1 when added; 0 for mask 0, no device or a file that cannot be
 * opened. */
KD_API int KD_dev_logging_enable_file(KD_t *dev, const char *path, uint32_t mask);
/* Keeps the device's lines in memory, dropping the oldest beyond size_limit
 * bytes or time_limit_s seconds (0: no limit). */
KD_API void KD_dev_logging_enable_buffer(KD_t *dev, uint32_t mask, size_t size_limit, uint32_t time_limit_s);
/* Prints the device's lines on standard output. */
KD_API void KD_dev_logging_enable_console(KD_t *dev, uint32_t mask);
/* Everything the buffer module collected (caller frees with K_free), or NULL
 * without a buffer module; the module is removed. */
KD_API char *KD_dev_logging_get_buffer(KD_t *dev);
/* Removes all modules, or one. */
KD_API void KD_dev_logging_cancel(KD_t *dev);
KD_API void KD_dev_logging_cancel_file(KD_t *dev);
KD_API void KD_dev_logging_cancel_buffer(KD_t *dev);
KD_API void KD_dev_logging_cancel_console(KD_t *dev);

#ifdef __cplusplus
}
#endif

#endif
