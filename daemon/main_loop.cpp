#include "main_loop.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "crypto_setup.h"
#include "daemon_state.h"
#include "main_events.h"
#include "module_reloader.h"
#include "pidfile.h"
#include "settings.h"
#include "shutdown_countdown.h"
#include "wx_log_target.h"
#include "zorb_atomic.h"
#include "zorb_ctx.h"
#include "zorb_event.h"
#include "zorb_healthcheck.h"
#include "zorb_hung_watch.h"
#include "zorb_log.h"
#include "zorb_logger.h"
#include "zorb_module_mgr.h"
#include "zorb_scancache.h"
#include "zorb_states.h"

namespace {

constexpr gint64 kPopTimeoutUs = 10 * G_USEC_PER_SEC;

ModuleReloader g_reloader;

void OnExit(const _zorb_event*) {
  is_running = 0;
  ZORB_LOG(2, "event is received. exit application");
}

void OnReloadModule(const _zorb_event* event) {
  ZORB_LOG(5, "event is received. reload module\n");
  if (!event->data || event->data_size < sizeof(uint32_t)) {
    ZORB_LOG(3, "reload module event without module id, ignored");
    return;
  }
  uint32_t id = 0;
  memcpy(&id, event->data, sizeof id);
  // On the reloader's thread: a reload may wait for a scan stuck inside the
  // module, and the main loop must still take the stop.
  if (!g_reloader.Ask(id)) ZORB_LOG(3, "reload of module 0x%08x not done", id);
}

void OnThreadPoolModeChanged(const _zorb_event*) {
  is_running = 0;
  if (!ZORBStates::GetInstance()->SetRestartReason(ZORB_RESTART_REASON_CHANGE_THREAD_POOL))
    ZORB_LOG(2, "Set restart reason %d failed", ZORB_RESTART_REASON_CHANGE_THREAD_POOL);
  else
    ZORB_LOG(2, "Change thread pool mode, exit application");
}

const struct {
  uint32_t code;
  void (*action)(const _zorb_event*);
} kMainEvents[] = {
    {ZORB_EVENT_MAIN_EXIT, OnExit},
    {ZORB_EVENT_MAIN_RELOAD_MODULE, OnReloadModule},
    {ZORB_EVENT_MAIN_THREAD_POOL_MODE_CHANGED, OnThreadPoolModeChanged},
};

[[noreturn]] void CutShutdownOff() { _Exit(1); }

// A worker whose watchdog is gone may find a successor daemon already
// running in the same directory: then the dump, the health-check state and
// the state block are that daemon's, and this worker leaves them alone.
bool SharedFilesTakenOver() {
  if (zorb_is_daemon != 1) return false;
  const pid_t named = pidfile_pid();
  if (named == monitor_pid) return false;
  ZORB_LOG(2, "The pid file names %d, not our watchdog %d: leaving the shared files alone", static_cast<int>(named),
           static_cast<int>(monitor_pid));
  return true;
}

}  // namespace

void main_handle_event(const _zorb_event* event) {
  for (const auto& row : kMainEvents) {
    if (row.code == event->type) {
      row.action(event);
      return;
    }
  }
}

int main_runloop(_zorb_ctx* ctx) {
  ScopedZorbWxLog wx_log;
  for (;;) {
    if (zorb_is_daemon == 1 && getppid() != monitor_pid) {
      ZORB_LOG(3, "ppid %X != %X exit, and pid %X break mainloop", static_cast<unsigned>(getppid()),
               static_cast<unsigned>(monitor_pid), static_cast<unsigned>(getpid()));
      is_running = 0;
      return 0;
    }
    auto* event = static_cast<_zorb_event*>(g_async_queue_timeout_pop(ctx->main_queue, kPopTimeoutUs));
    if (event) {
      main_handle_event(event);
      zorb_event_release(event);
    }
    wxLog::FlushActive();
    if (is_running == 0) return 0;
  }
}

void main_shutdown() {
  ShutdownCountdown countdown;
  countdown.Start(zorb_exit_timeout, CutShutdownOff);
  // A scan thread waiting for room in the agent's queue must not hold the
  // stop of its module: from here on its findings are queued at once.
  zorb_event_stop_waits(1);
  // A reload under way ends first (the modules are stopped after it); one
  // that still waits for a stuck scan to leave the module gives up.
  ModuleMgr* modules = ModuleMgr::GetInstance();
  // The modules wait for threads still inside them (one the kernel holds in
  // a file system no hung-call job watches never leaves) for half the
  // countdown at most, all together: the other half is for what follows.
  modules->BeginStopping(int64_t{zorb_exit_timeout} * 1000 / 2);
  g_reloader.Stop();
  ZORB_LOG(6, "wait child threads");
  const bool taken_over = SharedFilesTakenOver();
  if (taken_over) modules->DisownModuleDumpFile();
  modules->StopAllModules();
  modules->ReleaseAllModules();
  // Nothing registers calls any more; threads it gave up stay given up.
  zorb_hung_watch_stop();
  if (const int32_t dropped = zorb_atomic_read_32(&get_zorb_ctx()->dropped))
    ZORB_LOG(3, "%d events dropped since start", dropped);
  if (!taken_over) FiniHCEngine();
  scancache_flush_all();
  ZORBStates::GetInstance()->DeinitStates();
  crypto_term();
  ZORB_LOG(6, "end");
  // Ended before the logger it writes to, and before main returns.
  countdown.Stop();
  zorb_log_fini();
}
