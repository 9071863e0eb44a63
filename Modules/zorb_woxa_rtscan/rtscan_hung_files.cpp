// Files held in a call that never returns (a read of a hung network or
// FUSE mount): the pool threads' jobs on the daemon's hung-call watch, the
// pool's size with the threads given up, a pool whose threads are all held,
// and what keeps the module's code for a thread that may come back late.
#include <mutex>
#include <new>

#include "rtscan_internal.h"
#include "zorb_cpu_mask.h"
#include "zorb_module.h"

namespace {

// Settles one file of the task as failed and unanswered, unless the task
// settled all of its files already.
void SettleUnanswered(woxa_rtscan_task* task) {
  std::lock_guard<std::mutex> hold(task->settle_lock);
  if (task->files_abandoned) return;
  task->nr_failed.fetch_add(1);
  task->nr_unanswered.fetch_add(1);
  task->in_pool.fetch_sub(1);
}

// The hooks of a watcher's job. They run only while a call of its thread
// is marked, that is while the watcher's file (task, path) is set, and its
// thread's Next() or the job's last drop waits for one in progress.
ZorbHungJob::Hooks HooksOf(WoxaFileWatcher* on) {
  ZorbHungJob::Hooks hooks;
  hooks.given_up = [on](const ZorbHungCall& call) {
    if (call.with_held_place)
      ZORB_LOG(2, "[RTSCAN][%s] %s is read on a file system held by a call given up: counted as failed, its scan "
               "thread is given up with it", on->task->uuid, on->path);
    else
      ZORB_LOG(2, "[RTSCAN][%s] no answer from a read of %s for %ld s: counted as failed, its scan thread is given up",
               on->task->uuid, on->path, static_cast<long>(call.held_seconds));
    // Left at the cap first: the file was counted then, and its thread is
    // no longer one held there.
    if (call.left_at_cap) on->ctx->pool_held_at_cap.fetch_sub(1);
    else SettleUnanswered(on->task);
    on->ctx->pool_given_up.fetch_add(1);
    woxa_size_pool(on->ctx);
    // The walk waiting for this file goes on.
    woxa_task_wake_waiters(on->task);
  };
  hooks.at_cap = [on](const ZorbHungCall& call) {
    ZORB_LOG(2, "[RTSCAN][%s] %s has not answered for %ld s; %d scan threads are given up already, none more",
             on->task->uuid, on->path, static_cast<long>(call.held_seconds), call.given_up);
    on->ctx->pool_held_at_cap.fetch_add(1);
    // Its task ends without it: the file counts as failed and unanswered
    // now, while its thread stays held in the pool (none more may be
    // given up), and its answer, if it ever comes, is dropped (the job is
    // left: leave_at_cap).
    SettleUnanswered(on->task);
    // Walks waiting for the pool look again whether it can still serve them.
    woxa_task_wake_waiters(on->task);
  };
  hooks.leave_at_cap = true;
  return hooks;
}

}  // namespace

WoxaFileWatchers::WoxaFileWatchers() = default;

// The idle watchers' jobs leave the watch with them.
WoxaFileWatchers::~WoxaFileWatchers() = default;

WoxaFileWatcher* WoxaFileWatchers::Take(zorb_woxa_rtscan_ctx* ctx) noexcept {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!idle_.empty()) {
      WoxaFileWatcher* watcher = idle_.back().release();
      idle_.pop_back();
      return watcher;
    }
  }
  auto* watcher = new (std::nothrow) WoxaFileWatcher;
  if (watcher != nullptr) watcher->ctx = ctx;
  return watcher;
}

void WoxaFileWatchers::Give(WoxaFileWatcher* watcher) noexcept {
  std::unique_ptr<WoxaFileWatcher> owned(watcher);
  std::lock_guard<std::mutex> hold(lock_);
  try {
    idle_.push_back(std::move(owned));
  } catch (...) {
    // No memory to keep it: it goes, its job with it.
  }
}

void woxa_pin_module() { zorb_hung_watch_keep_code(reinterpret_cast<const void*>(&ods_event_worker)); }

void woxa_size_pool(zorb_woxa_rtscan_ctx* ctx) {
  // Counted and set in one go, so two sizings never leave the older count.
  static std::mutex sizing;
  std::lock_guard<std::mutex> hold(sizing);
  if (ctx->pool_left.load()) return;
  const gint threads = ctx->settings->thread_scan_count.load() + ctx->pool_given_up.load();
  ZorbThreadStartScope starting;
  g_thread_pool_set_max_threads(ctx->pool, threads, nullptr);
}

bool woxa_pool_threads_held(zorb_woxa_rtscan_ctx* ctx) {
  return ctx->pool_busy.load() > 0 || ctx->pool_given_up.load() > 0;
}

bool woxa_pool_stuck(zorb_woxa_rtscan_ctx* ctx) {
  return zorb_hung_watch_full() != 0 && ctx->pool_held_at_cap.load() >= ctx->settings->thread_scan_count.load();
}

void woxa_watch_file(zorb_woxa_rtscan_ctx* ctx, woxa_rtscan_task* task, const char* path, uint64_t device,
                     WoxaFileWatch* watch) {
  WoxaFileWatcher* watcher = ctx->watchers.Take(ctx);
  if (watcher == nullptr) return;  // no memory: scanned unwatched
  if (watcher->job == nullptr) {
    try {
      watcher->job = ZorbHungJob::Register(reinterpret_cast<const void*>(&ods_event_worker), HooksOf(watcher));
    } catch (...) {
      // No memory for the hooks: scanned unwatched.
    }
    if (watcher->job == nullptr) {
      ctx->watchers.Give(watcher);
      return;
    }
  }
  // Set before the first call on the file is marked, which the sweep reads
  // before any hook runs.
  watcher->task = task;
  watcher->path = path;
  // Named for the watch: a file given up holds its file system (the
  // thread's calls are all on its opened descriptor) until its call comes
  // back; later scans and digest waits do not enter it.
  if (device != kZorbHungNoDevice) watcher->job->LabelOpened(path, device);
  else watcher->job->Label(path);
  watch->watcher = watcher;
  watch->job = watcher->job;
}

bool woxa_file_back(zorb_woxa_rtscan_ctx* ctx, woxa_rtscan_task* task, WoxaFileWatch* watch, const char* path) {
  WoxaFileWatcher* watcher = watch->watcher;
  if (watcher == nullptr) return true;
  // Next() waits for a hook in progress, and none runs after it until the
  // watcher's next file marks a call.
  const ZorbHungEnd end = watcher->job->Next();
  const bool late = end == ZorbHungEnd::kGivenUp;
  // Back while held at the cap: no longer one of the pool's held threads.
  if (end == ZorbHungEnd::kLeftAtCap) ctx->pool_held_at_cap.fetch_sub(1);
  watcher->task = nullptr;
  watcher->path = nullptr;
  watch->job.reset();
  watch->watcher = nullptr;
  // A job given up has ended: the watcher's next file registers a new one.
  if (late) watcher->job.reset();
  ctx->watchers.Give(watcher);
  if (end == ZorbHungEnd::kLeftAtCap) {
    ZORB_LOG(3, "[RTSCAN][%s] late answer for %s dropped: the file was counted at the cap", task->uuid, path);
    return false;
  }
  if (!late) return true;
  // Counted as failed when it was given up; its pool thread was replaced,
  // and it leaves the pool now that it is back.
  ZORB_LOG(3, "[RTSCAN][%s] late answer for %s dropped: the file was given up", task->uuid, path);
  ctx->pool_given_up.fetch_sub(1);
  woxa_size_pool(ctx);
  return false;
}

void woxa_abandon_files(woxa_rtscan_task* task) {
  int32_t left;
  {
    std::lock_guard<std::mutex> hold(task->settle_lock);
    if (task->files_abandoned) return;
    task->files_abandoned = true;
    left = task->in_pool.exchange(0);
    task->nr_failed.fetch_add(left);
    task->nr_unanswered.fetch_add(left);
  }
  ZORB_LOG(2, "[RTSCAN][%s] every scan thread is held by a call that never returned and none more may be given up: "
           "%d files of the task counted as failed, the task ends",
           task->uuid, left);
  woxa_task_wake_waiters(task);
}
