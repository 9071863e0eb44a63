#include "zorb_cpu_mask.h"

#include <unistd.h>

namespace {

// The process's CPUs as they are now. A CPU set belongs to a thread; an
// administrator who narrows or widens a running process sets it on its
// threads (`taskset -a -p`), the main thread among them, and the daemon
// keeps walks and workers to fewer CPUs but never its main thread. So the
// main thread's set, read at each use, is the process's: one read at load
// would hand every later scan the set the process was started with.
bool ReadProcessCpus(cpu_set_t* out) {
  CPU_ZERO(out);
  return sched_getaffinity(getpid(), sizeof *out, out) == 0 && CPU_COUNT(out) > 0;
}

}  // namespace

extern "C" {

int zorb_process_cpus(cpu_set_t* out) {
  if (out == nullptr) return -1;
  return ReadProcessCpus(out) ? 0 : -1;
}

int zorb_thread_take_process_cpus(pid_t tid) {
  cpu_set_t process;
  if (!ReadProcessCpus(&process)) return -1;
  return sched_setaffinity(tid, sizeof process, &process) == 0 ? 0 : -1;
}

int zorb_thread_widen(cpu_set_t* saved) {
  cpu_set_t process;
  if (saved == nullptr || !ReadProcessCpus(&process)) return 0;
  if (sched_getaffinity(0, sizeof *saved, saved) != 0 || CPU_EQUAL(saved, &process)) return 0;
  return sched_setaffinity(0, sizeof process, &process) == 0 ? 1 : 0;
}

void zorb_thread_narrow_again(const cpu_set_t* saved) {
  if (saved != nullptr) sched_setaffinity(0, sizeof *saved, saved);
}

int zorb_thread_is_main(void) { return gettid() == getpid() ? 1 : 0; }

}  // extern "C"
