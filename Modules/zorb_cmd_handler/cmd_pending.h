// Calls into parts of the command handler that are still to be filled in.
// Each logs that it ran and reports success, so the callers behave as they
// will once the real work is here.
#pragma once

#include <stdint.h>

struct _zorb_event;

namespace cmd {

// Turns one daemon event (0x132001-0x132019 but 0x132013) into agent events
// on the event sockets. Returns 0. For 0x13200c it releases the reference its
// sender handed over with the event.
int32_t HandleDaemonEventForAgent(_zorb_event* event);

}  // namespace cmd
