// The stop gate: once the daemon is stopping (module notify_stop, or the
// agent's stop request 33) every request is refused and the accept loop ends.
#pragma once

#include <stdint.h>

#include <atomic>

namespace cmd {

// The stop flag (am_cmd_handler_stop): 0 -> 1 once; cleared only by module
// init.
extern std::atomic<int32_t> am_cmd_handler_stop;

// Sets the flag (under the stop-flag mutex).
void SetStopFlag();
// Clears it; module init only.
void ClearStopFlag();

// False, with "cmd_handler - Ingore %s() since ZORB is not at ready state"
// logged at level 4, once the flag is set; true otherwise.
bool should_execute_ipc_command(const char* caller);

// Request 33: sends ZORB_EVENT_MAIN_EXIT asynchronously to the main loop and
// sets the stop flag. The send status (0); -1 when refused by the gate or
// when the event cannot be allocated.
int32_t am_stop_process();

}  // namespace cmd
