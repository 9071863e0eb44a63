// Module ids and event codes the command handler sends or receives are named
// in zorb_ids.h; this header adds the host's machine id.
#pragma once

#include <stdint.h>

#include "zorb_ids.h"

namespace cmd {

// The host's own machine id.
constexpr const char* kHostVmId = "0000-0000-0000";

}  // namespace cmd
