// The module's argument string.
#pragma once

#include <stdint.h>

namespace cmd {

struct ModuleArguments {
  // Overrides the configured request-thread time-out when non-zero.
  uint32_t custom_ipc_conn_timeout = 0;
  // How long one event may wait on the agent, in seconds; 0 when not given
  // (the default deadline, cmd_handler_am_event_ipc.h).
  uint32_t event_deadline_seconds = 0;
};

// Parses "key=value,key=value": at most the first 511 characters, items split
// at "," (empty items skipped), each split at its first "=" into key and
// value; parsing stops at the first item that lacks either. The keys known
// are custom_ipc_conn_timeout and event_deadline_seconds (decimal, unsigned);
// other keys are skipped. A key given twice takes its last value.
ModuleArguments ParseModuleArguments(const char* arguments);

}  // namespace cmd
