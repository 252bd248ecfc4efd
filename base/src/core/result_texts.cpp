// English texts of the kstd result codes, indexed by code (common.h).
#include "core/result_texts.h"

namespace kstd {

const char *const k_result_texts[] = {
    "success",                   // K_OK
    "would block",               // K_EWOULDBLOCK
    "incomplete input",          // K_EINCOMPLETE
    "input/output error",        // K_EIO
    "out of memory",             // K_ENOMEM
    "checksum mismatch",         // K_ECHECKSUM
    "malformed input",           // K_EPARSE
    "not found",                 // K_ENOTFOUND
    "busy",                      // K_EBUSY
    "no such file or directory", // K_ENOENT
    "already exists",            // K_EEXIST
    "permission denied",         // K_EPERM
    "too large",                 // K_ETOOBIG
    "timed out",                 // K_ETIMEOUT
    "invalid argument",          // K_EINVAL
    "closed",                    // K_ECLOSED
    "not supported",             // K_EUNSUPPORTED
    "value out of range",        // K_ERANGE
};

const int k_result_text_count = sizeof k_result_texts / sizeof k_result_texts[0];

} // namespace kstd
