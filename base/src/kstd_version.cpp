// Version of the kstd base layer, so that a program can tell which build of
// the shared library it runs against.
#include "kstd/common.h"

extern "C" K_API const char *K_version(void) { return "kstd " KSTD_VERSION; }
