// Task operations of the local-directory scan: the module walks one tree
// itself and has scan control scan each regular file through callbacks
// over an open descriptor. The walk, its files included, runs on a walker
// (full_scan_local.h), one watched call per run of the task; the worker
// only waits for it, within bounds.
#include <errno.h>
#include <string.h>

#include <memory>
#include <string>

#include "full_scan_internal.h"
#include "full_scan_local.h"
#include "zorb_watched_call.h"

const char* full_scan_local_root = "/tmp";

namespace {

// The walk a task's operations share with its walkers (task->priv).
struct LocalTaskWalk {
  std::shared_ptr<LocalWalk> walk;
};

const std::shared_ptr<LocalWalk>& walk_of(zorb_full_scan_task* task) {
  return static_cast<LocalTaskWalk*>(task->priv)->walk;
}

int16_t command_of(zorb_full_scan_ctx* ctx, zorb_full_scan_task* task) {
  std::lock_guard<std::mutex> hold(ctx->lock);
  return task->command;
}

ZorbHungJob::Hooks WalkerHooks(const std::shared_ptr<LocalWalk>& walk) {
  ZorbHungJob::Hooks hooks;
  // The walk outlives its walker's job: the work holds it.
  LocalWalk* w = walk.get();
  hooks.given_up = [w](const ZorbHungCall& call) {
    if (call.cancelled)
      ZORB_LOG(2, "local scan: the %s at %s is left at a cancel, %ld s into its call: counted as failed, nothing is held",
               w->in_file ? "read" : "walk", call.label, static_cast<long>(call.held_seconds));
    else if (w->in_file)
      ZORB_LOG(2, "local scan: no answer from a read of %s for %ld s: counted as failed, the walk goes on without it",
               call.label, static_cast<long>(call.held_seconds));
    else
      ZORB_LOG(2, "local scan: no answer from the walk at %s for %ld s: counted as failed, the walk is given up",
               call.label, static_cast<long>(call.held_seconds));
    // The entry it was held on went unscanned.
    w->counters[2] += 1;
    w->given_up += 1;
  };
  hooks.at_cap = [](const ZorbHungCall& call) {
    ZORB_LOG(2, "local scan: %s has not answered for %ld s; %d scan threads are given up already", call.label,
             static_cast<long>(call.held_seconds), call.given_up);
  };
  return hooks;
}

// Runs `body` on a walker and waits for it. A pause asks it to leave at its
// next entry; a stop cancels it (given up at once when held in a call).
ZorbWatchedEnd RunWalker(zorb_full_scan_ctx* ctx, zorb_full_scan_task* task, int (*body)(LocalWalk*, const char*),
                         const char* arg) {
  const std::shared_ptr<LocalWalk>& walk = walk_of(task);
  LocalWalk* w = walk.get();
  ZorbWatchedEnd end = ZorbWatchedEnd::kRefused;
  try {
    end = ZorbWatchedCall::Run(
        reinterpret_cast<const void*>(&RunWalker),
        [walk, body, what = std::string(arg != nullptr ? arg : "")] {
          walk->in_file = false;
          const int walked = body(walk.get(), what.c_str());
          // A walker given up leaves the walk to the next one.
          if (zorb_hung_watch_self_given_up() == 0) walk->walk_end = walked;
        },
        WalkerHooks(walk), [ctx, task, w] {
          const int16_t command = command_of(ctx, task);
          if (command == CMD_PAUSE) w->yield = true;
          return command == CMD_STOP;
        });
  } catch (...) {
    // No memory for the callables: nothing started.
  }
  w->yield = false;
  return end;
}

int OpenRoot(LocalWalk* w, const char* root) { return full_scan_local_open_root(w, root); }
int Walk(LocalWalk* w, const char*) { return full_scan_local_walk(w); }

// The task's counts are the walk's as they stand.
void take_counts(zorb_full_scan_task* task, const LocalWalk* w) {
  for (int i = 0; i < 3; ++i) task->counters[i] = w->counters[i].load();
}

// What the end line says of a walk that ended: cut short at the depth
// limit (10), calls given up (11, how many), directories unwalked or files
// not read whole (12, how many), or complete (0).
void set_end_reason(zorb_full_scan_ctx* ctx, zorb_full_scan_task* task, const LocalWalk* w) {
  std::lock_guard<std::mutex> hold(ctx->lock);
  if (w->depth_limited) {
    task->reason = REASON_DEPTH_LIMIT;
    task->value = kLocalMaxDepth;
  } else if (w->given_up > 0) {
    task->reason = REASON_UNANSWERED;
    task->value = w->given_up;
  } else if (w->lost > 0) {
    task->reason = REASON_DIRS_UNWALKED;
    task->value = w->lost;
  }
}

// A walker refused (the watch at its cap, no thread): never reported
// complete.
void log_refused(const char* what) {
  if (zorb_hung_watch_full() != 0)
    ZORB_LOG(2, "%s refused: %d scan threads are given up already", what, zorb_hung_watch_given_up());
  else
    ZORB_LOG(2, "%s: no thread for the walk", what);
}

int local_scan_init(zorb_full_scan_ctx*, zorb_full_scan_task* task) {
  ZORB_LOG(6, "local_scan_init()");
  try {
    auto holder = std::make_unique<LocalTaskWalk>(LocalTaskWalk{std::make_shared<LocalWalk>()});
    memcpy(holder->walk->uuid, task->uuid, sizeof holder->walk->uuid);
    holder->walk->profile_type = task->profile_type;
    task->priv = holder.release();
  } catch (...) {
    return -1;
  }
  return 0;
}

int local_scan_start(zorb_full_scan_ctx* ctx, zorb_full_scan_task* task) {
  ZORB_LOG(6, "local_scan_start()");
  if (zorb_hung_watch_full() != 0) {
    // Its files could only wait behind calls that never return.
    ZORB_LOG(2, "local_scan_start() refused: %d scan threads are given up already", zorb_hung_watch_given_up());
    return ZORB_ODS_REFUSED_HELD;
  }
  LocalWalk* w = walk_of(task).get();
  for (int i = 0; i < 3; ++i) w->counters[i] = task->counters[i];
  // The root's own trailing "/" comes from the walk.
  std::string root;
  try {
    root = full_scan_local_root;
  } catch (...) {
    return -1;
  }
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  switch (RunWalker(ctx, task, OpenRoot, root.c_str())) {
    case ZorbWatchedEnd::kDone:
      break;
    case ZorbWatchedEnd::kGivenUp:
      take_counts(task, w);
      return -ETIMEDOUT;
    case ZorbWatchedEnd::kRefused:
      log_refused("local_scan_start()");
      return zorb_hung_watch_full() != 0 ? ZORB_ODS_REFUSED_HELD : -1;
  }
  const int rc = w->walk_end;
  if (rc == -ETIMEDOUT) return rc;
  if (rc != 0) ZORB_LOG(2, "local_scan_start() open(%s) failed: %s", root.c_str(), strerror(-rc));
  return rc == 0 ? 0 : -1;
}

int local_scan_stop(zorb_full_scan_ctx*, zorb_full_scan_task*) {
  ZORB_LOG(6, "local_scan_stop()");
  return 0;
}

int local_scan_pause(zorb_full_scan_ctx*, zorb_full_scan_task*) {
  ZORB_LOG(6, "local_scan_pause()");
  return 0;
}

// Only a walk that is open can go on. A task restored from a saved state
// has no open directory: its walk was left behind on the other host, and
// going on from nothing would report the tree complete without a file seen.
// Between runs no walker touches the walk (one given up in a file's scan
// leaves it be).
int local_scan_resume(zorb_full_scan_ctx*, zorb_full_scan_task* task) {
  ZORB_LOG(6, "local_scan_resume()");
  const LocalWalk* w = walk_of(task).get();
  return w->depth > 0 || w->root_file >= 0 ? 0 : -1;
}

int local_scan_run(zorb_full_scan_ctx* ctx, zorb_full_scan_task* task) {
  LocalWalk* w = walk_of(task).get();
  const ZorbWatchedEnd end = RunWalker(ctx, task, Walk, nullptr);
  take_counts(task, w);
  // A stop ends the task as stopped, whatever held its walk.
  if (command_of(ctx, task) == CMD_STOP) return 0;
  switch (end) {
    case ZorbWatchedEnd::kDone:
      if (w->walk_end == kWalkGoesOn) return 0;
      break;
    case ZorbWatchedEnd::kGivenUp:
      // Held in a file's scan: the file counts as failed and the walk goes
      // on with another walker. Held in a call of the walk itself: its
      // listings are the held walker's, and the scan ends.
      if (w->in_file) return 0;
      break;
    case ZorbWatchedEnd::kRefused:
      log_refused("local_scan_run()");
      // Not walked on: never reported complete.
      if (w->given_up == 0) w->given_up += 1;
      take_counts(task, w);
      break;
  }
  set_end_reason(ctx, task, w);
  return 1;
}

int local_scan_finished(zorb_full_scan_ctx*, zorb_full_scan_task* task) {
  ZORB_LOG(6, "local_scan_finished()");
  task->command = CMD_STOP;
  return 0;
}

// The walk goes with its last holder: a walker given up may still hold it.
int local_scan_fini(zorb_full_scan_ctx*, zorb_full_scan_task* task) {
  ZORB_LOG(6, "local_scan_fini()");
  delete static_cast<LocalTaskWalk*>(task->priv);
  task->priv = nullptr;
  return 0;
}

}  // namespace

extern "C" {
const zorb_full_scan_op zorb_full_scan_local_op = {
    local_scan_init,   local_scan_start, local_scan_stop,     local_scan_pause,
    local_scan_resume, local_scan_run,   local_scan_finished, local_scan_fini,
};
}
