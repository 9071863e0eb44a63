// The line a fatal signal leaves in the daemon's log before the process
// ends: which signal it was, by name. A crash otherwise shows only as the
// abort that ends it.
#pragma once

// Start-up, before the fatal handlers can run: builds one whole line per
// fatal signal (and SIGABRT) and remembers the log file's absolute path
// (a relative log directory is taken against the current directory now).
// Allocates; call outside any handler.
void fatal_signal_note_prepare(const char* log_dir, const char* process_name);

// Async-signal-safe: appends the prepared line of sig to the log file with
// open(2), write(2) and close(2) only. Does nothing for a signal without a
// line or before fatal_signal_note_prepare.
void fatal_signal_note_write(int sig);
