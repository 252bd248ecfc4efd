// The XPI terminal without a simulator around it, for the fuzz targets
// (the plug-ins' fuzz host).
#ifndef KDSIM_XPI_FUZZ_HOST_H
#define KDSIM_XPI_FUZZ_HOST_H

#include "plugin_fuzz_host.h"
#include "xpi_sim.h"

namespace kdsim::xpi {

using plugin::FuzzHost;

}  // namespace kdsim::xpi

#endif
