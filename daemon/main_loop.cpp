#include "main_loop.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include "crypto_setup.h"
#include "daemon_state.h"
#include "main_events.h"
#include "settings.h"
#include "wx_log_target.h"
#include "zorb_event.h"
#include "zorb_healthcheck.h"
#include "zorb_log.h"
#include "zorb_logger.h"
#include "zorb_module_mgr.h"
#include "zorb_scancache.h"
#include "zorb_states.h"

namespace {

constexpr gint64 kPopTimeoutUs = 10 * G_USEC_PER_SEC;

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
  ModuleMgr::GetInstance()->ReloadModule(id);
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
    {ZORB_MAIN_EVENT_EXIT, OnExit},
    {ZORB_MAIN_EVENT_RELOAD_MODULE, OnReloadModule},
    {ZORB_MAIN_EVENT_THREAD_POOL_MODE, OnThreadPoolModeChanged},
};

void* main_exit(void*) {
  const int32_t timeout = zorb_exit_timeout;
  ZORB_LOG(2, "[MainExit] >> %s Countdown %d", "main_exit", timeout);
  for (int32_t n = timeout; n >= 1; --n) {
    ZORB_LOG(2, "[MainExit] Countdown %d/%d seconds ...", n, timeout);
    sleep(1);
  }
  ZORB_LOG(2, "[MainExit] << %s", "main_exit");
  _Exit(1);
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
  pthread_t countdown;
  int rc = pthread_create(&countdown, nullptr, main_exit, nullptr);
  if (rc != 0)
    ZORB_LOG(3, "pthread_create main_exit failed: %s(%d)", strerror(rc), rc);
  else
    ZORB_LOG(2, "Create main_exit thread successfully");
  ZORB_LOG(6, "wait child threads");
  ModuleMgr* modules = ModuleMgr::GetInstance();
  modules->StopAllModules();
  modules->ReleaseAllModules();
  FiniHCEngine();
  scancache_flush_all();
  ZORBStates::GetInstance()->DeinitStates();
  crypto_term();
  ZORB_LOG(6, "end");
  zorb_log_fini();
}
