// Process and thread ids of the calling thread, cached: every log call
// stamps both, and two system calls were most of a call's cost.
#include <pthread.h>
#include <unistd.h>

#include "log_internal.h"

namespace {

uint32_t g_pid = 0;  // 0: not read yet
thread_local uint32_t t_tid = 0;

// A fork child has a new pid, and its only thread a new tid.
void ForgetIdsInChild() {
  __atomic_store_n(&g_pid, 0, __ATOMIC_RELAXED);
  t_tid = 0;
}

struct AtForkRegistration {
  AtForkRegistration() { pthread_atfork(nullptr, nullptr, ForgetIdsInChild); }
} g_at_fork;

}  // namespace

uint32_t zorb_log_self_pid(void) {
  uint32_t pid = __atomic_load_n(&g_pid, __ATOMIC_RELAXED);
  if (pid == 0) {
    pid = static_cast<uint32_t>(getpid());
    __atomic_store_n(&g_pid, pid, __ATOMIC_RELAXED);
  }
  return pid;
}

uint32_t zorb_log_self_tid(void) {
  if (t_tid == 0) t_tid = static_cast<uint32_t>(gettid());
  return t_tid;
}
