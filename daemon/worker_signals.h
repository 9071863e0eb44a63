// Signals of the worker process.
//
// The stop signals (SIGINT, SIGTERM) and the debug signals (SIGUSR1 raises,
// SIGUSR2 lowers the debug level) are blocked in every thread from start-up
// on and taken by one signal thread with sigwait once start-up is complete;
// its work (allocating and sending events, logging) would not be safe inside
// a signal handler. The fatal signals keep real handlers, which only write
// the signal's prepared line to the log (fatal_signal_note.h), close the
// hook descriptors and set flags before the process aborts.
#pragma once

// Start-up: installs the dispositions and the start-up mask of the calling
// (main) thread: stop, debug signals and SIGALRM blocked, fatal signals
// unblocked. Threads created afterwards inherit the mask.
void install_worker_signals();

// After start-up: starts the signal thread. False (logged) when it cannot be
// created; the stop signals are then unblocked in the calling thread, where
// they only clear is_running.
bool start_signal_thread();

// What the signal thread does for each signal; callable from any thread.
// shutdown_process sends the stop event 0x100401 to the main loop
// (asynchronously), or clears is_running when no event can be allocated.
void shutdown_process(int sig);
void inc_debug_level(int sig);
void dec_debug_level(int sig);
