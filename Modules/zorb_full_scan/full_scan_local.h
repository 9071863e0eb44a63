// The local-directory scan's walk: what its task and its walker thread
// share, the walker's step protocol and one file's scan. Every call the
// walk makes on the tree (open, stat, listing, a file's reads) may never
// return on a hung mount, so none runs on the module's worker: the walk's
// own calls run on a walker thread per task and each file's scan on a
// thread of its own, both watched by the daemon's hung-call watch
// (zorb_hung_watch.h) and never joined.
#pragma once

#include <dirent.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include <thread>
#include <utility>

#include "zorb_cpu_mask.h"
#include "zorb_hung_watch.h"
#include "zorb_scan_records.h"
#include "zorb_thread_start.h"

constexpr int kLocalMaxDepth = 32;
constexpr size_t kLocalPathSize = 1024;

// The plug-in's context for one file: its descriptor and the call clock of
// its scan thread's job (NULL: unwatched).
struct full_scan_local_file {
  int fd = -1;
  std::atomic<int64_t>* clock = nullptr;
};

// One local scan's walk, shared by its task and its walker thread and freed
// by the last to let go: a walker given up may come back after its task
// ended, and then touches only this.
struct LocalWalk {
  // The task's identity, for the scan requests.
  char uuid[48] = {};
  uint32_t profile_type = 0;

  // The walk itself, touched only by the step in progress (or, with no
  // step in progress, by the task).
  DIR* dirs[kLocalMaxDepth] = {};
  int32_t seg_len[kLocalMaxDepth] = {};
  int32_t depth = 0;
  char path[kLocalPathSize] = {};
  int32_t path_len = 0;

  // Files, infected, failed: read by the task while a step may be held.
  std::atomic<uint32_t> counters[3] = {};
  // What leaves the walk not complete, for its end line.
  std::atomic<int32_t> unwalked{0};    // directories whose listing failed
  std::atomic<int32_t> given_up{0};    // files and walk calls given up
  std::atomic<bool> depth_limited{false};
  std::atomic<bool> cap_reached{false};  // a held call met the watch's cap
  // The task is to stop: a file's wait ends at once.
  std::atomic<bool> stop{false};

  // The step protocol, under lock.
  std::mutex lock;
  std::condition_variable cond;
  std::function<int(LocalWalk*)> step;  // posted by the task, taken by the walker
  bool step_done = true;
  int step_rc = 0;
  bool quit = false;       // the walker leaves after its step
  bool abandoned = false;  // the task no longer waits for the walker
  bool walker_given_up = false;  // set by the watch's hook
  bool walker_at_cap = false;    // set by the watch's hook
  std::shared_ptr<ZorbHungJob> job;  // the walker's; NULL: unwatched

  ~LocalWalk();
};

// Runs a thread of the local scan, detached: it may be held in a call on
// the tree for good, so it is never joined. 0 or the error of the start.
template <typename... Args>
int full_scan_local_start_detached(Args&&... args) {
  return ZorbStartDetached(std::forward<Args>(args)...);
}

// Starts the walk's thread; false (logged) when there is none.
bool full_scan_local_start_walker(const std::shared_ptr<LocalWalk>& walk);

enum class LocalStepEnd {
  kDone,  // the step ended; its answer is in *rc
  kHeld,  // a call of the walk passed the bound (or a stop's wait for it):
          // the walker is given up and the entry it held counts as failed
};
// Runs `step` on the walker and waits for it. `stopping` is asked at least
// every 100 ms; once it says yes the walk is told to stop, and a step still
// held after the bound gives the walker up.
LocalStepEnd full_scan_local_run_step(LocalWalk* walk, std::function<int(LocalWalk*)> step,
                                      const std::function<bool()>& stopping, int* rc);
// The walker leaves after its step; never joined.
void full_scan_local_quit_walker(LocalWalk* walk);

enum class LocalFileEnd {
  kAnswered,   // *result holds scan control's answer (the caller's)
  kNotScanned, // not opened, not a regular file any more, or no answer
  kGivenUp,    // a call on it passed the bound: its thread is given up
  kStopped,    // the task is to stop: its thread is given up
  kAtCap,      // held with the watch at its cap, or refused there
};
// Scans the file `entry` of the directory `dir_fd` (its full path `name`)
// on a thread of its own, which opens it, and waits for its answer, its
// thread being given up or the walk's stop. *size: the file's size when
// it was opened.
LocalFileEnd full_scan_local_scan_file(LocalWalk* walk, int dir_fd, const char* entry, const char* name,
                                       zorb_scan_result** result, int64_t* size);
