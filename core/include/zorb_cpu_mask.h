// The CPUs the process runs on. A thread may keep itself to fewer (a scan
// keeps its walk on one CPU), but a thread inherits the CPUs of the thread
// that starts it, so threads are started, and kept after such work, with the
// process's own set.
#pragma once

#include <sched.h>
#include <sys/types.h>

#ifdef __cplusplus
#include <thread>
#include <utility>

#include "zorb_thread_start.h"
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Copies the process's CPU set as it is now: that of its main thread, which
// no part of the daemon keeps to fewer CPUs, so a set an administrator gave
// the running process holds for every later use. 0, or -1 when it is not
// known (a set larger than cpu_set_t holds).
int zorb_process_cpus(cpu_set_t* out);

// Gives thread tid (0: the calling thread) the process's CPU set. 0 or -1.
int zorb_thread_take_process_cpus(pid_t tid);

// When the calling thread runs on fewer CPUs than the process, saves its set
// in *saved, gives it the process's and returns 1; else 0.
int zorb_thread_widen(cpu_set_t* saved);

// Puts back a set saved by zorb_thread_widen.
void zorb_thread_narrow_again(const cpu_set_t* saved);

// 1 when the calling thread is the process's main thread, whose set is the
// process's: code that keeps a thread to fewer CPUs leaves that one alone.
int zorb_thread_is_main(void);

#ifdef __cplusplus
}

// Held around a call that may start threads (a pool made or grown): they
// start with the process's CPUs even when the caller keeps to fewer, which
// it does again at the end of the scope.
class ZorbThreadStartScope {
 public:
  explicit ZorbThreadStartScope(bool may_start = true) : widened_(may_start && zorb_thread_widen(&own_) == 1) {}
  ~ZorbThreadStartScope() {
    if (widened_) zorb_thread_narrow_again(&own_);
  }
  ZorbThreadStartScope(const ZorbThreadStartScope&) = delete;
  ZorbThreadStartScope& operator=(const ZorbThreadStartScope&) = delete;

 private:
  cpu_set_t own_;
  bool widened_;
};

// Starts std::thread(args...) with the process's CPUs, detached: for a
// thread nothing joins (it may be held in a call for good). 0, or the
// refusal as ZorbStartThread gives it.
template <typename... Args>
int ZorbStartDetached(Args&&... args) noexcept {
  std::thread thread;
  int rc;
  {
    ZorbThreadStartScope starting;
    rc = ZorbStartThread(&thread, std::forward<Args>(args)...);
  }
  if (rc == 0) thread.detach();
  return rc;
}
#endif
