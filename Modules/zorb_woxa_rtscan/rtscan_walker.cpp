// The task's thread and its walker. The walk's calls on the tree (open,
// stat, listing, path resolution) may never return on a hung mount, and
// nothing ends a thread the kernel holds; so the walk runs on a walker
// thread of its own, never joined, watched by the daemon's hung-call watch,
// while the task's thread (the one a stop joins) only waits, within bounds,
// and always sends the task's end report.
#include <string.h>

#include <chrono>
#include <thread>

#include "rtscan_internal.h"
#include "zorb_cpu_mask.h"
#include "zorb_logger.h"
#include "zorb_thread_start.h"

namespace {

void Walker(woxa_rtscan_task* task) {
  zorb_log_set_uuid(task->uuid);
  woxa_walk_roots(task);
  const bool late = task->walk_job != nullptr ? task->walk_job->Finish() == ZorbHungEnd::kGivenUp
                                              : task->walk_given_up.load();
  if (late) {
    // The task ended without it; its report is sent.
    ZORB_LOG(3, "[RTSCAN][%s] the walk given up came back: dropped", task->uuid);
  } else {
    {
      std::lock_guard<std::mutex> hold(task->wait_lock);
      task->walk_done = true;
    }
    task->walk_end.notify_all();
  }
  woxa_task_unref(task);
}

// The walk counts as not complete: one failed and unanswered entry, the
// one it was held on.
void CountWalkGivenUp(woxa_rtscan_task* task) {
  task->walk_given_up.store(true);
  task->nr_failed.fetch_add(1);
  task->nr_unanswered.fetch_add(1);
  woxa_task_wake_waiters(task);
  woxa_task_wake_walk_end(task);
}

void WatchWalk(woxa_rtscan_task* task) {
  ZorbHungJob::Hooks hooks;
  try {
    hooks.given_up = [task](const ZorbHungCall& call) {
      ZORB_LOG(2, "[RTSCAN][%s] no answer from the walk at %s for %ld s: counted as failed, the walk is given up",
               task->uuid, call.label, static_cast<long>(call.held_seconds));
      CountWalkGivenUp(task);
    };
    hooks.at_cap = [task](const ZorbHungCall& call) {
      // A walker given up starts no thread in its place: the task's thread
      // gives it up past the cap rather than hold the task.
      ZORB_LOG(2, "[RTSCAN][%s] the walk at %s has not answered for %ld s; %d scan threads are given up already",
               task->uuid, call.label, static_cast<long>(call.held_seconds), call.given_up);
      task->walk_at_cap.store(true);
      woxa_task_wake_walk_end(task);
    };
  } catch (...) {
    return;  // no memory: the walk goes unwatched
  }
  task->walk_job = ZorbHungJob::Register(reinterpret_cast<const void*>(&woxa_rtscan_do_task_thread), std::move(hooks));
}

bool StartWalker(woxa_rtscan_task* task) {
  WatchWalk(task);
  woxa_task_ref(task);  // the walker's, dropped when it leaves
  std::thread walker;
  int rc;
  {
    ZorbThreadStartScope starting;
    rc = ZorbStartThread(&walker, Walker, task);
  }
  if (rc != 0) {
    ZORB_LOG(2, "[RTSCAN][%s] no thread for the walk: %s(%d)", task->uuid, strerror(rc), rc);
    if (task->walk_job != nullptr) task->walk_job->Finish();
    task->walking.store(false);
    woxa_task_unref(task);
    return false;
  }
  // Never joined: it may be held in a call on the tree for good.
  walker.detach();
  return true;
}

// Waits for the walker to end its walk, or to be given up by the watch. A
// stop waits at most the bound for it to leave, then gives it up; so does a
// walker held past the bound with the watch at its cap.
void WaitForWalker(woxa_rtscan_task* task) {
  std::unique_lock<std::mutex> hold(task->wait_lock);
  auto done = [task] { return task->walk_done || task->walk_given_up.load(); };
  bool at_cap = false;
  while (!done()) {
    const int32_t state = task->state.load();
    at_cap = task->walk_at_cap.load();
    if (state == WOXA_TASK_STOP || state == WOXA_TASK_ERROR || at_cap) break;
    task->walk_end.wait_for(hold, std::chrono::milliseconds(100));
  }
  if (done()) return;
  // Stopped: the walk leaves at its next entry, unless a call holds it.
  if (!at_cap && ZorbWaitBounded(hold, task->walk_end, done, [] { return false; }) == ZorbWaitEnd::kDone) return;
  hold.unlock();
  if (at_cap)
    ZORB_LOG(2, "[RTSCAN][%s] the walk is held past the bound at the cap: its thread is given up", task->uuid);
  else
    ZORB_LOG(2, "[RTSCAN][%s] the walk did not leave within %d s of the stop: its thread is given up", task->uuid,
             zorb_hung_watch_bound_seconds());
  if (task->walk_job == nullptr) CountWalkGivenUp(task);
  else task->walk_job->GiveUp();
}

}  // namespace

void* woxa_rtscan_do_task_thread(void* arg) {
  auto* task = static_cast<woxa_rtscan_task*>(arg);
  zorb_log_set_uuid(task->uuid);
  gettimeofday(&task->end_time, nullptr);
  task->cpu_at_start = task->cpu_baseline = get_cpu_time();
  DumpCPUTime(task);
  if (StartWalker(task)) {
    WaitForWalker(task);
  } else {
    // No walk: never reported complete.
    task->nr_failed.fetch_add(1);
    task->nr_unanswered.fetch_add(1);
  }
  woxa_end_task(task);
  return nullptr;
}
