// The shutdown countdown (thread "main_exit"): runs beside the orderly
// shutdown and ends the process when that takes longer than its time.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <condition_variable>
#include <mutex>

class ShutdownCountdown {
 public:
  ShutdownCountdown() = default;
  ShutdownCountdown(const ShutdownCountdown&) = delete;
  ShutdownCountdown& operator=(const ShutdownCountdown&) = delete;
  ~ShutdownCountdown() { Stop(); }

  // Starts the thread: it logs each of seconds seconds, then calls expire
  // (which ends the process). 0, or the pthread_create error (logged).
  int Start(int32_t seconds, void (*expire)());

  // Ends a running countdown and joins its thread: expire is not called
  // once this returns. A shutdown that finishes in time calls it, so that
  // no thread of ours is left when main returns.
  void Stop();

 private:
  static void* Run(void* self);

  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_stop = false;
  bool m_started = false;
  pthread_t m_thread{};
  int32_t m_seconds = 0;
  void (*m_expire)() = nullptr;
};

// zorb_exit_timeout below 1 would cut every shutdown off at once: it is
// raised to 1 with a log line (level 4).
void exit_timeout_check();
