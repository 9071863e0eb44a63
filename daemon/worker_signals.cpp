#include "worker_signals.h"

#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include "daemon_state.h"
#include "fatal_signal_note.h"
#include "main_events.h"
#include "settings.h"
#include "zorb_ctx.h"
#include "zorb_event.h"
#include "zorb_log.h"
#include "zorb_logger.h"
#include "zorb_prefix.h"

namespace {

const int kStopAndDebugSignals[] = {SIGINT, SIGTERM, SIGUSR1, SIGUSR2};
const int kFatalSignals[] = {SIGQUIT, SIGILL, SIGFPE, SIGSEGV, SIGBUS, SIGSYS, SIGTRAP, SIGXCPU, SIGXFSZ};

// Only close(2) and plain stores: async-signal-safe.
void CloseHookDescriptors() {
  for (int32_t* fd : {&zorb_rtscan_hook_fd, &zorb_bm_hook_fd, &zorb_fanotify_hook_fd}) {
    if (*fd >= 0) {
      close(*fd);
      *fd = -1;
    }
  }
}

// The pid file belongs to the watchdog; in the worker, removing it is only a
// line through the logger, which a signal handler must not call. So neither
// handler below touches it; the only line they leave is their signal's own,
// made at start-up.
void fatal_signal_handler(int sig) {
  fatal_signal_note_write(sig);
  CloseHookDescriptors();
  fatal_signal = sig;
  is_running = 0;
  abort();
}

void abort_signal_handler(int sig) {
  if (fatal_signal == 0) {
    // An abort of its own or one sent from outside (not the end of a fatal
    // handler, which named its signal already).
    fatal_signal_note_write(sig);
    CloseHookDescriptors();
    fatal_signal = sig;
  }
  is_running = 0;
  fatal_signal = 0;
  // Ends the process by the signal itself, as a crash would: the watchdog
  // then starts a new worker. Returning alone is enough after abort(), but
  // a SIGABRT sent by another process (kill -ABRT, for a core dump) would
  // then only end the main loop, a plain exit that the watchdog takes as a
  // stop. Blocked in this handler, the raised signal ends the process as
  // soon as it returns.
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGABRT, &dfl, nullptr);
  raise(SIGABRT);
}

// Never runs while the signal thread does: the signals it is installed for
// stay blocked in every thread and are taken by sigwait. It keeps them from
// being ignored, which an inherited SIG_IGN would do to a pending signal.
// Without a signal thread it is the fallback: a stop signal ends the main
// loop at its next pass (a plain store is all a handler may do).
void held_signal_handler(int sig) {
  if (sig == SIGINT || sig == SIGTERM) is_running = 0;
}

bool Install(int sig, void (*handler)(int)) {
  struct sigaction sa = {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  return sigaction(sig, &sa, nullptr) == 0;
}

void* signal_thread(void*) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kStopAndDebugSignals) sigaddset(&set, s);
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    switch (sig) {
      case SIGINT:
      case SIGTERM:
        shutdown_process(sig);
        break;
      case SIGUSR1:
        inc_debug_level(sig);
        break;
      case SIGUSR2:
        dec_debug_level(sig);
        break;
    }
  }
  return nullptr;
}

void ChangeDebugLevel(int delta) {
  const int32_t old = debug_level;
  ZORB_LOG(0, "debug_level changed: %d->%d\n", old, old + delta);
  debug_level = old + delta;
  apply_debug_level();
}

}  // namespace

void install_worker_signals() {
  // The log names the fatal signal that ends the daemon; its line is made
  // now, as a handler may not allocate or format.
  fatal_signal_note_prepare(zorb_log_path, ZORBPrefix::GetInstance()->GetProcessName().c_str());
  // Installed in this order; the first failure ends the installation.
  bool ok = true;
  for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2})
    if (ok) ok = Install(s, held_signal_handler);
  for (int s : kFatalSignals)
    if (ok) ok = Install(s, fatal_signal_handler);
  if (ok) ok = Install(SIGABRT, abort_signal_handler);
  if (ok) Install(SIGPIPE, SIG_IGN);

  sigset_t block, unblock;
  sigemptyset(&block);
  for (int s : {SIGINT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2}) sigaddset(&block, s);
  sigemptyset(&unblock);
  for (int s : kFatalSignals) sigaddset(&unblock, s);
  pthread_sigmask(SIG_BLOCK, &block, nullptr);
  pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
}

bool start_signal_thread() {
  pthread_t thread;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int rc = pthread_create(&thread, &attr, signal_thread, nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    ZORB_LOG(3, "pthread_create signal thread failed: %s(%d)", strerror(rc), rc);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
    return false;
  }
  return true;
}

void shutdown_process(int) {
  _zorb_event* event = zorb_event_alloc(0);
  if (event) {
    event->to = ZORB_MAIN_LOOP_ID;
    event->from = ZORB_MAIN_LOOP_ID;
    event->type = ZORB_EVENT_MAIN_EXIT;
    send_zorb_event_async(event);
    zorb_event_release(event);
  } else {
    is_running = 0;
  }
  ZORB_LOG(6, "shutdown process");
}

void inc_debug_level(int) { ChangeDebugLevel(+1); }
void dec_debug_level(int) { ChangeDebugLevel(-1); }
