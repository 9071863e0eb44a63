// Process-wide flags of the daemon program, shared by the watchdog, the
// signal handling and the main loop. Lock-free atomics: signal handlers and
// the signal thread write them.
#pragma once

#include <sys/types.h>

#include <atomic>

// 1 from the start of main; 0 ends the main loop (worker) or the restart loop
// (monitor).
extern std::atomic<int> is_running;
// The signal being handled by the fatal and abort handlers, 0 when none.
extern std::atomic<int> fatal_signal;
// Pid of the watchdog (monitor) process; 0 in a foreground run.
extern pid_t monitor_pid;

static_assert(std::atomic<int>::is_always_lock_free, "used from signal handlers");
