// Files held in a call that never returns (a read of a hung network or
// FUSE mount): the pool threads' jobs on the daemon's hung-call watch, the
// pool's size with the threads given up, a pool whose threads are all held,
// and what keeps the module's code for a thread that may come back late.
#include <mutex>

#include "rtscan_internal.h"
#include "zorb_cpu_mask.h"
#include "zorb_module.h"

namespace {

// What the hooks of one file need; the watch record and the path are its
// thread's, alive until its Finish(), after which no hook runs.
struct FileHooks {
  zorb_woxa_rtscan_ctx* ctx;
  woxa_rtscan_task* task;
  const char* path;
  WoxaFileWatch* watch;
};

// Settles one file of the task as failed and unanswered, unless the task
// settled all of its files already.
void SettleUnanswered(woxa_rtscan_task* task) {
  std::lock_guard<std::mutex> hold(task->settle_lock);
  if (task->files_abandoned) return;
  task->nr_failed.fetch_add(1);
  task->nr_unanswered.fetch_add(1);
  task->in_pool.fetch_sub(1);
}

}  // namespace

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

void woxa_watch_file(zorb_woxa_rtscan_ctx* ctx, woxa_rtscan_task* task, const char* path, WoxaFileWatch* watch) {
  const FileHooks on{ctx, task, path, watch};
  ZorbHungJob::Hooks hooks;
  try {
    hooks.given_up = [on](const ZorbHungCall& call) {
      ZORB_LOG(2, "[RTSCAN][%s] no answer from a read of %s for %ld s: counted as failed, its scan thread is given up",
               on.task->uuid, on.path, static_cast<long>(call.held_seconds));
      if (on.watch->held_at_cap.exchange(false)) on.ctx->pool_held_at_cap.fetch_sub(1);
      // Held at the cap first: the file was counted then.
      if (!on.watch->settled_at_cap) SettleUnanswered(on.task);
      on.ctx->pool_given_up.fetch_add(1);
      woxa_size_pool(on.ctx);
      // The walk waiting for this file goes on.
      woxa_task_wake_waiters(on.task);
    };
    hooks.at_cap = [on](const ZorbHungCall& call) {
      ZORB_LOG(2, "[RTSCAN][%s] %s has not answered for %ld s; %d scan threads are given up already, none more",
               on.task->uuid, on.path, static_cast<long>(call.held_seconds), call.given_up);
      on.watch->held_at_cap.store(true);
      on.ctx->pool_held_at_cap.fetch_add(1);
      // Its task ends without it: the file counts as failed and unanswered
      // now, while its thread stays held in the pool (none more may be
      // given up), and its answer, if it ever comes, is dropped.
      on.watch->settled_at_cap = true;
      SettleUnanswered(on.task);
      // Walks waiting for the pool look again whether it can still serve them.
      woxa_task_wake_waiters(on.task);
    };
  } catch (...) {
    return;  // no memory: scanned unwatched
  }
  watch->job = ZorbHungJob::Register(reinterpret_cast<const void*>(&ods_event_worker), std::move(hooks));
  if (watch->job != nullptr) watch->job->Label(path);
}

bool woxa_file_back(zorb_woxa_rtscan_ctx* ctx, woxa_rtscan_task* task, WoxaFileWatch* watch, const char* path) {
  if (watch->job == nullptr) return true;
  // Finish() waits for a hook in progress, and none runs after it.
  const bool late = watch->job->Finish() == ZorbHungEnd::kGivenUp;
  if (watch->held_at_cap.exchange(false)) ctx->pool_held_at_cap.fetch_sub(1);
  watch->job.reset();
  if (!late && watch->settled_at_cap) {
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
