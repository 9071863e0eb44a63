// Loop prevention of the kernel drivers.
#pragma once

#include <stdint.h>

#include "cmd_request.h"

namespace cmd {

// Tells the kernel hook module to reset the drivers' failure counts (event
// 0x11901f, sent to it directly). 0, or -1 when the event cannot be
// allocated or the send fails.
int32_t am_reset_blp_failure_count();

// Request 51.
int32_t do_rq_reset_blp_failure_count(const CmdRequest& rq, CmdReply& reply);

}  // namespace cmd
