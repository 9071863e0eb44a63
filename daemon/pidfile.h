// The daemon's pid file ZORBPrefix::GetPidFile(): the watchdog's pid in
// decimal and a newline. The watchdog holds a lockf lock on it for its whole
// life, so two starts racing past the check cannot both run; the lock, not
// only the recorded pid, is what marks a running daemon.
#pragma once

#include <sys/types.h>

// True when pid is a running daemon: it exists and its command line begins
// with ZORBPrefix::GetAMCmdLine() (a daemon started under another path is not
// recognised this way).
bool real_wox_am(pid_t pid);

// Before any fork: false when another daemon runs (its pid file names a live
// daemon other than the caller, or another process holds the pid file's
// lock). A missing, stale or unreadable pid file passes. Never removes it.
bool check_pidfile();

// In the watchdog: takes the lock, replaces stale contents and writes its own
// pid. Ends the process with status 1 when another daemon holds the file.
void init_pidfile();

// Removes the pid file when called by the watchdog and the file names it,
// then drops the lock. Elsewhere only logs.
void fini_pidfile();
