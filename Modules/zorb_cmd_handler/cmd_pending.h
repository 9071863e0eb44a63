// Calls into parts of the command handler that are still to be filled in.
// Each logs that it ran and reports success, so the callers behave as they
// will once the real work is here.
#pragma once

#include <stdint.h>

struct _zorb_event;

namespace cmd {

// Reads the stored global and per-machine configuration and hands it to the
// modules (events 0x11900c, 0x13200e, 0x0ffffc07). Returns 0.
int32_t woxam_reload();

// Turns one daemon event (0x132001-0x132019 but 0x132013) into agent events
// on the event sockets. Returns 0. For 0x13200c it releases the reference its
// sender handed over with the event.
int32_t HandleDaemonEventForAgent(_zorb_event* event);

// Resets the loop-prevention failure count of the kernel drivers (requests 8
// and 9). Returns 0.
int32_t am_reset_blp_failure_count();

}  // namespace cmd
