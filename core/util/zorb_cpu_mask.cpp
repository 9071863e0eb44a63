#include "zorb_cpu_mask.h"

namespace {

cpu_set_t g_process_cpus;
bool g_known = false;

// Run when the library is loaded, before main and before any module or
// thread exists that could narrow the loading thread's set.
__attribute__((constructor)) void RecordProcessCpus() {
  CPU_ZERO(&g_process_cpus);
  g_known = sched_getaffinity(0, sizeof g_process_cpus, &g_process_cpus) == 0 && CPU_COUNT(&g_process_cpus) > 0;
}

}  // namespace

extern "C" {

int zorb_process_cpus(cpu_set_t* out) {
  if (!g_known || out == nullptr) return -1;
  *out = g_process_cpus;
  return 0;
}

int zorb_thread_take_process_cpus(pid_t tid) {
  if (!g_known) return -1;
  return sched_setaffinity(tid, sizeof g_process_cpus, &g_process_cpus) == 0 ? 0 : -1;
}

int zorb_thread_widen(cpu_set_t* saved) {
  if (!g_known || saved == nullptr) return 0;
  if (sched_getaffinity(0, sizeof *saved, saved) != 0 || CPU_EQUAL(saved, &g_process_cpus)) return 0;
  return sched_setaffinity(0, sizeof g_process_cpus, &g_process_cpus) == 0 ? 1 : 0;
}

void zorb_thread_narrow_again(const cpu_set_t* saved) {
  if (saved != nullptr) sched_setaffinity(0, sizeof *saved, saved);
}

}  // extern "C"
