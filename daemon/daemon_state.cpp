/*
 * Definitions of the daemon's shared flags; is_running starts at 1.
 */
#include "daemon_state.h"

std::atomic<int> is_running{1};
std::atomic<int> fatal_signal{0};
pid_t monitor_pid = 0;
