// The local scan's walker: a thread per task that runs the walk's steps
// (each a call or a few on the tree) while the task's worker waits for
// them within bounds. A walker held in a call that never returns is given
// up by the daemon's watch, and the worker goes on to end its task; the
// walker, if it ever comes back, touches nothing but the walk it shares.
#include <string.h>

#include <chrono>

#include "full_scan_internal.h"
#include "full_scan_local.h"

namespace {

constexpr auto kSlice = std::chrono::milliseconds(100);

void Walker(std::shared_ptr<LocalWalk> walk) {
  std::unique_lock<std::mutex> hold(walk->lock);
  for (;;) {
    // The task posts a step or quits; a slice keeps the wait bounded.
    while (!walk->quit && !walk->abandoned && !walk->walker_given_up && walk->step == nullptr)
      walk->cond.wait_for(hold, kSlice * 10);
    if (walk->quit || walk->abandoned || walk->walker_given_up) break;
    std::function<int(LocalWalk*)> step = std::move(walk->step);
    walk->step = nullptr;
    hold.unlock();
    int rc;
    try {
      rc = step(walk.get());
    } catch (...) {
      ZORB_LOG(2, "local scan: a step of the walk failed without memory");
      rc = -1;
    }
    hold.lock();
    if (walk->abandoned || walk->walker_given_up) break;
    walk->step_rc = rc;
    walk->step_done = true;
    walk->cond.notify_all();
  }
  bool late = walk->abandoned;
  hold.unlock();
  if (walk->job != nullptr && walk->job->Finish() == ZorbHungEnd::kGivenUp) late = true;
  if (late) ZORB_LOG(3, "local scan: the walk given up came back: dropped");
  // The directories go with the walker: only it may use them.
  while (walk->depth > 0) {
    walk->depth -= 1;
    closedir(walk->dirs[walk->depth]);
  }
}

void Watch(const std::shared_ptr<LocalWalk>& walk) {
  ZorbHungJob::Hooks hooks;
  LocalWalk* w = walk.get();  // alive while its walker runs, which the hooks need
  try {
    hooks.given_up = [w](const ZorbHungCall& call) {
      ZORB_LOG(2, "local scan: no answer from the walk at %s for %ld s: counted as failed, the walk is given up",
               call.label, static_cast<long>(call.held_seconds));
      std::lock_guard<std::mutex> hold(w->lock);
      w->walker_given_up = true;
      w->cond.notify_all();
    };
    hooks.at_cap = [w](const ZorbHungCall& call) {
      ZORB_LOG(2, "local scan: the walk at %s has not answered for %ld s; %d scan threads are given up already",
               call.label, static_cast<long>(call.held_seconds), call.given_up);
      std::lock_guard<std::mutex> hold(w->lock);
      w->walker_at_cap = true;
      w->cond.notify_all();
    };
  } catch (...) {
    return;  // no memory: the walk goes unwatched
  }
  walk->job = ZorbHungJob::Register(reinterpret_cast<const void*>(&full_scan_local_start_walker), std::move(hooks));
}

}  // namespace

LocalWalk::~LocalWalk() {
  while (depth > 0) closedir(dirs[--depth]);
}

bool full_scan_local_start_walker(const std::shared_ptr<LocalWalk>& walk) {
  Watch(walk);
  if (const int rc = full_scan_local_start_detached(Walker, walk); rc != 0) {
    ZORB_LOG(2, "local scan: no thread for the walk: %s(%d)", strerror(rc), rc);
    if (walk->job != nullptr) walk->job->Finish();
    walk->job = nullptr;
    return false;
  }
  return true;
}

LocalStepEnd full_scan_local_run_step(LocalWalk* walk, std::function<int(LocalWalk*)> step,
                                      const std::function<bool()>& stopping, int* rc) {
  std::unique_lock<std::mutex> hold(walk->lock);
  if (walk->abandoned) return LocalStepEnd::kHeld;
  walk->step = std::move(step);
  walk->step_done = false;
  walk->cond.notify_all();
  // Flags only: the hooks that set them run under the job's lock and then
  // take this one, so nothing here may ask the job while holding it.
  const auto done = [walk] { return walk->step_done || walk->walker_at_cap || walk->walker_given_up; };
  while (!done()) {
    hold.unlock();
    const bool stop = stopping();
    hold.lock();
    if (stop) {
      // It leaves at its next entry or file wait, unless a call holds it.
      walk->stop = true;
      walk->cond.notify_all();
      ZorbWaitBounded(hold, walk->cond, done, [] { return false; });
      break;
    }
    walk->cond.wait_for(hold, kSlice);
  }
  // A walker the watch gave up is watched no more: it takes no other step,
  // even when its call came back just after.
  if (walk->step_done && !walk->walker_given_up) {
    *rc = walk->step_rc;
    return LocalStepEnd::kDone;
  }
  // Held in a call: past the bound, at the cap, or past a stop's wait.
  const bool step_done = walk->step_done;
  walk->abandoned = true;
  walk->cond.notify_all();
  const bool at_cap = walk->walker_at_cap, given_up = walk->walker_given_up;
  hold.unlock();
  if (at_cap) ZORB_LOG(2, "local scan: the walk is held past the bound at the cap: its thread is given up");
  else if (!given_up) ZORB_LOG(2, "local scan: the walk did not leave within %d s of the stop: its thread is given up",
                                 zorb_hung_watch_bound_seconds());
  if (walk->job != nullptr) walk->job->GiveUp();
  // The entry it was held on went unscanned.
  if (!step_done) walk->counters[2] += 1;
  walk->given_up += 1;
  if (at_cap) walk->cap_reached = true;
  return LocalStepEnd::kHeld;
}

void full_scan_local_quit_walker(LocalWalk* walk) {
  std::lock_guard<std::mutex> hold(walk->lock);
  walk->quit = true;
  walk->cond.notify_all();
}
