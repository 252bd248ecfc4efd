// The RBA terminal without a simulator around it, for the fuzz targets
// (the plug-ins' fuzz host).
#ifndef KDSIM_RBA_FUZZ_HOST_H
#define KDSIM_RBA_FUZZ_HOST_H

#include "plugin_fuzz_host.h"
#include "rba_internal.h"

namespace kdsim::rba {

using plugin::FuzzHost;

}  // namespace kdsim::rba

#endif
