// The CPU sets of this process's threads against the process's own
// (zorb_process_cpus): a thread that keeps to fewer CPUs after its work, or
// was started with fewer, shows here.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <sched.h>
#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

#include "zorb_cpu_mask.h"

// "tid: n CPUs" of every thread whose set differs from the process's, but
// the one given.
inline std::vector<std::string> ThreadsOffProcessCpus(pid_t except = 0) {
  std::vector<std::string> off;
  cpu_set_t process;
  if (zorb_process_cpus(&process) != 0) return {"the process's CPUs are not known"};
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return {"/proc/self/task cannot be read"};
  while (const struct dirent* entry = readdir(tasks)) {
    const pid_t tid = static_cast<pid_t>(atoi(entry->d_name));
    if (tid <= 0 || tid == except) continue;
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(tid, sizeof mask, &mask) != 0) continue;  // ended meanwhile
    if (!CPU_EQUAL(&mask, &process)) off.push_back(std::to_string(tid) + ": " + std::to_string(CPU_COUNT(&mask)) + " CPUs");
  }
  closedir(tasks);
  return off;
}

// Keeps the calling thread to the CPU it runs on; false on a single CPU.
inline bool KeepToOneCpu() {
  cpu_set_t process;
  const int here = sched_getcpu();
  if (zorb_process_cpus(&process) != 0 || CPU_COUNT(&process) < 2 || here < 0) return false;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(here, &one);
  return sched_setaffinity(0, sizeof one, &one) == 0;
}

// Gives every thread of this process the set, as `taskset -a -p` does to a
// running process; false when a thread refused it.
inline bool SetEveryThreadsCpus(const cpu_set_t& set) {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return false;
  bool all = true;
  while (const struct dirent* entry = readdir(tasks)) {
    const pid_t tid = static_cast<pid_t>(atoi(entry->d_name));
    if (tid > 0 && sched_setaffinity(tid, sizeof set, &set) != 0) all = all && errno == ESRCH;
  }
  closedir(tasks);
  return all;
}

// The process narrowed to its first two CPUs for the scope, and given its
// whole set back after; narrowed() is false with fewer than three CPUs,
// where two would not be fewer.
class NarrowedProcess {
 public:
  NarrowedProcess() {
    CPU_ZERO(&before_);
    CPU_ZERO(&narrow_);
    if (zorb_process_cpus(&before_) != 0 || CPU_COUNT(&before_) < 3) return;
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
      if (CPU_ISSET(cpu, &before_)) {
        CPU_SET(cpu, &narrow_);
        ++taken;
      }
    narrowed_ = SetEveryThreadsCpus(narrow_);
  }
  ~NarrowedProcess() {
    if (CPU_COUNT(&before_) > 0) SetEveryThreadsCpus(before_);
  }
  NarrowedProcess(const NarrowedProcess&) = delete;
  NarrowedProcess& operator=(const NarrowedProcess&) = delete;
  bool narrowed() const { return narrowed_; }
  const cpu_set_t& set() const { return narrow_; }

 private:
  cpu_set_t before_, narrow_;
  bool narrowed_ = false;
};
