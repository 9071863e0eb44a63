/*
 * Runs a one-shot countdown on its own pthread. Each second is a timed wait that Stop cuts short
 * by setting m_stop. A countdown that runs out unlocks the mutex and calls expire.
 */
#include "shutdown_countdown.h"

#include <string.h>

#include <chrono>

#include "settings.h"
#include "zorb_log.h"

int ShutdownCountdown::Start(int32_t seconds, void (*expire)()) {
  m_seconds = seconds;
  m_expire = expire;
  // Cleared so the object can be started again after an earlier Stop; m_started is set only on
  // success, so Stop after a failed Start returns at once.
  m_stop = false;
  int rc = pthread_create(&m_thread, nullptr, Run, this);
  if (rc != 0) {
    ZORB_LOG(3, "pthread_create main_exit failed: %s(%d)", strerror(rc), rc);
    return rc;
  }
  m_started = true;
  ZORB_LOG(2, "Create main_exit thread successfully");
  return 0;
}

void ShutdownCountdown::Stop() {
  if (!m_started) return;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = true;
  }
  m_wake.notify_all();
  pthread_join(m_thread, nullptr);
  m_started = false;
}

void* ShutdownCountdown::Run(void* arg) {
  auto* self = static_cast<ShutdownCountdown*>(arg);
  const int32_t total = self->m_seconds;
  ZORB_LOG(2, "[MainExit] >> %s Countdown %d", "main_exit", total);
  std::unique_lock<std::mutex> lock(self->m_mutex);
  // e.g. 5 logs 5/5 down to 1/5; a wait ends early, and the thread returns, once Stop has set
  // m_stop.
  for (int32_t n = total; n >= 1; --n) {
    ZORB_LOG(2, "[MainExit] Countdown %d/%d seconds ...", n, total);
    if (self->m_wake.wait_for(lock, std::chrono::seconds(1), [self] { return self->m_stop; })) return nullptr;
  }
  if (self->m_stop) return nullptr;
  ZORB_LOG(2, "[MainExit] << %s", "main_exit");
  lock.unlock();
  self->m_expire();
  return nullptr;
}

void exit_timeout_check() {
  if (zorb_exit_timeout >= 1) return;
  ZORB_LOG(4, "zorb_exit_timeout %d set too low, has been reset to 1", zorb_exit_timeout);
  zorb_exit_timeout = 1;
}
