// The daemon's pid file ZORBPrefix::GetPidFile(): the watchdog's pid in
// decimal and a newline, mode 0600. The watchdog holds a lockf (write) lock
// on it for its whole life, so two starts racing past the check cannot both
// run; the write lock, not the recorded pid, is what marks a running daemon
// (a process's command line proves nothing: any user can start one whose
// argv[0] is the daemon's path; nor does a read lock, which any reader of an
// older, wider file could take: such a file is replaced).
#pragma once

#include <sys/types.h>

#include <string>

// Before any fork: false, with reason set, when another daemon runs
// (another process holds the pid file's write lock) or the pid file is no regular
// file. A missing, stale or unreadable pid file passes, even when its pid now
// belongs to a process carrying the daemon's command line. Never removes it.
bool check_pidfile(std::string& reason);

// In the watchdog: takes the lock, replaces stale contents and writes its own
// pid. False, with reason set, when another daemon holds the file or it
// cannot be opened as a regular file.
bool init_pidfile(std::string& reason);

// The pid the pid file names; 0 when it is missing or unreadable. Read
// without taking the lock (a watchdog must not use it on its own file: any
// close of another descriptor would drop its lock).
pid_t pidfile_pid();

// Removes the pid file when called by the watchdog and the file names it,
// then drops the lock. Elsewhere only logs.
void fini_pidfile();
