// Daemonising and the restart watchdog.
//
// do_daemon detaches in two forks; the grandchild becomes the watchdog
// ("monitor"): it owns the pid file (pidfile.h), runs the clean-up script,
// forks the worker and restarts it when it dies by a signal other than
// SIGKILL or exits with a restart reason stored in the state block
// (zorb_states.h), waiting 1000 << (n-1) ms before restart n and giving up
// after more than 7 starts within 512 s (restart_throttle.h).
//
// The watchdog is single-threaded. Its signal handlers only record and pass
// signals on (async-signal-safe); their log lines are written by the
// watchdog's own flow when the wait they interrupted returns.
#pragma once

#include <string>

// Returns 0 in the worker; 1 when another daemon runs. The starting process,
// the intermediate child and the watchdog end inside with exit(). The
// starting process waits on a pipe for the watchdog's word: it exits 0 once
// the watchdog holds the pid file and a worker has completed its start-up
// (tell_watchdog_started), 1 with the reason on standard error when the
// watchdog could not start (state block, pid file, fork) or the worker
// failed its start-up and was not restarted. While a worker that died in
// its start-up is restarted, the starting process waits for the next one.
//
// The worker gets SIGTERM when its watchdog dies (PR_SET_PDEATHSIG).
int do_daemon(const char* work_dir);

// In the worker, once its start-up is complete: lets the watchdog give the
// starting process its word. Nothing in a foreground run or a worker
// started after the word was given.
void tell_watchdog_started();

// The clean-up command: ZORB_CORE_MAX='c' ZORB_BT_MAX='b' ZORB_GDB_BT_MAX='g'
// <bin dir>wox_am.cleanup
std::string cleanup_command();
