// The task's thread and its walker. The walk's calls on the tree (open,
// stat, listing, path resolution) may never return on a hung mount, and
// nothing ends a thread the kernel holds; so the walk runs as the core's
// one watched call (zorb_watched_call.h), on a thread never joined, while
// the task's thread (the one a stop joins) only waits, within bounds, and
// always sends the task's end report.
#include <string.h>

#include "rtscan_internal.h"
#include "zorb_logger.h"
#include "zorb_watched_call.h"

namespace {

// The walk counts as not complete: one failed and unanswered entry, the
// one it was held on.
void CountWalkGivenUp(woxa_rtscan_task* task) {
  task->nr_failed.fetch_add(1);
  task->nr_unanswered.fetch_add(1);
}

ZorbHungJob::Hooks WalkHooks(woxa_rtscan_task* task) {
  ZorbHungJob::Hooks hooks;
  hooks.given_up = [task](const ZorbHungCall& call) {
    if (call.cancelled)
      ZORB_LOG(2, "[RTSCAN][%s] the walk at %s is left at a cancel, %ld s into its call: counted as failed, "
                  "nothing is held",
               task->uuid, call.label, static_cast<long>(call.held_seconds));
    else
      ZORB_LOG(2, "[RTSCAN][%s] no answer from the walk at %s for %ld s: counted as failed, the walk is given up",
               task->uuid, call.label, static_cast<long>(call.held_seconds));
    CountWalkGivenUp(task);
  };
  hooks.at_cap = [task](const ZorbHungCall& call) {
    ZORB_LOG(2, "[RTSCAN][%s] the walk at %s has not answered for %ld s; %d scan threads are given up already",
             task->uuid, call.label, static_cast<long>(call.held_seconds), call.given_up);
  };
  return hooks;
}

// The walk's own thread: its reference on the task is dropped here, inside
// the watched work, so nothing of the module runs once its end is told.
void Walk(woxa_rtscan_task* task) {
  zorb_log_set_uuid(task->uuid);
  woxa_walk_roots(task);
  if (zorb_watched_call_given_up() != 0) ZORB_LOG(3, "[RTSCAN][%s] the walk given up came back: dropped", task->uuid);
  rtscan_walker_leaving();
  woxa_task_unref(task);
}

// The walker's end: done, or given up (counted by its hook, or here when it
// was never started).
bool RunWalker(woxa_rtscan_task* task) {
  woxa_task_ref(task);  // the walker's, dropped when it leaves
  ZorbWatchedEnd end = ZorbWatchedEnd::kRefused;
  try {
    end = ZorbWatchedCall::Run(
        reinterpret_cast<const void*>(&woxa_rtscan_do_task_thread), [task] { Walk(task); }, WalkHooks(task),
        [task] {
          const int32_t state = task->state.load();
          return state == WOXA_TASK_STOP || state == WOXA_TASK_ERROR;
        });
  } catch (...) {
    // No memory for the callables: nothing started.
  }
  if (end == ZorbWatchedEnd::kDone) return true;
  if (end == ZorbWatchedEnd::kRefused) {
    ZORB_LOG(2, "[RTSCAN][%s] no thread for the walk", task->uuid);
    task->walking.store(false);
    woxa_task_unref(task);
    // No walk: never reported complete.
    CountWalkGivenUp(task);
  }
  return false;
}

}  // namespace

void* woxa_rtscan_do_task_thread(void* arg) {
  auto* task = static_cast<woxa_rtscan_task*>(arg);
  zorb_log_set_uuid(task->uuid);
  gettimeofday(&task->end_time, nullptr);
  task->cpu_at_start = task->cpu_baseline = get_cpu_time();
  DumpCPUTime(task);
  const bool walked = RunWalker(task);
  woxa_end_task(task, walked);
  return nullptr;
}
