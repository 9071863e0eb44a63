// Files held in a call that never returns (a read of a hung network or
// FUSE mount): the watch that gives them up at their bound, the pool's size
// with the threads given up, and what keeps the module's code and instance
// for a thread that may come back late.
#include <string.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "rtscan_internal.h"
#include "zorb_cpu_mask.h"
#include "zorb_module.h"
#include "zorb_thread_start.h"

void woxa_pin_module() {
  if (zorb_module_keep_loaded(reinterpret_cast<const void*>(&ods_event_worker)) != 0)
    ZORB_LOG(3, "[RTSCAN]the module's code may be unmapped under a scan thread given up");
}

void woxa_size_pool(zorb_woxa_rtscan_ctx* ctx) {
  // Counted and set in one go, so two sizings never leave the older count.
  static std::mutex sizing;
  std::lock_guard<std::mutex> hold(sizing);
  if (ctx->pool_left.load()) return;
  const gint threads = ctx->settings->thread_scan_count.load() + ctx->threads_given_up.load();
  ZorbThreadStartScope starting;
  g_thread_pool_set_max_threads(ctx->pool, threads, nullptr);
}

bool woxa_pool_threads_held(zorb_woxa_rtscan_ctx* ctx) {
  std::lock_guard<std::mutex> hold(ctx->jobs_lock);
  return !ctx->jobs.empty() || ctx->threads_given_up.load() > 0;
}

void woxa_give_up_hung_files(zorb_woxa_rtscan_ctx* ctx) {
  const int64_t now = zorb_monotonic_us();
  const int64_t bound = static_cast<int64_t>(rtscan_hung_call_seconds) * 1000000;
  std::vector<woxa_rtscan_task*> woken;
  {
    std::lock_guard<std::mutex> hold(ctx->jobs_lock);
    for (const std::shared_ptr<woxa_file_job>& job : ctx->jobs) {
      const int64_t since = job->call_since_us.load();
      if (since == 0 || now - since < bound || job->settled.load()) continue;
      if (ctx->threads_given_up.load() >= static_cast<int32_t>(rtscan_hung_threads_max)) {
        if (job->kept_logged) continue;
        job->kept_logged = true;
        ZORB_LOG(2, "[RTSCAN][%s] %s has not answered for %ld s; %d scan threads are given up already, none more",
                 job->task->uuid, job->path.c_str(), static_cast<long>((now - since) / 1000000),
                 ctx->threads_given_up.load());
        continue;
      }
      job->settled.store(true);
      ctx->threads_given_up.fetch_add(1);
      // Counted here, under the list's lock: the held thread takes its job
      // off the list under it too before it lets go of the task.
      woxa_rtscan_task* task = job->task;
      ZORB_LOG(2, "[RTSCAN][%s] no answer from a read of %s for %ld s: counted as failed, its scan thread is given up",
               task->uuid, job->path.c_str(), static_cast<long>((now - since) / 1000000));
      task->nr_failed.fetch_add(1);
      task->nr_unanswered.fetch_add(1);
      task->in_pool.fetch_sub(1);
      woxa_task_ref(task);
      woken.push_back(task);
    }
  }
  if (woken.empty()) return;
  woxa_pin_module();
  woxa_size_pool(ctx);
  // The walks waiting for those files go on.
  for (woxa_rtscan_task* task : woken) woxa_task_unref(task);
}

namespace {

constexpr auto kWatchPeriod = std::chrono::milliseconds(250);

void Watch(zorb_woxa_rtscan_ctx* ctx) {
  std::unique_lock<std::mutex> hold(ctx->watch_lock);
  while (!ctx->watch_stop) {
    ctx->watch_cond.wait_for(hold, kWatchPeriod, [ctx] { return ctx->watch_stop; });
    if (ctx->watch_stop) break;
    hold.unlock();
    woxa_give_up_hung_files(ctx);
    hold.lock();
  }
}

}  // namespace

bool woxa_start_hung_watch(zorb_woxa_rtscan_ctx* ctx) {
  ZorbThreadStartScope starting;
  const int rc = ZorbStartThread(&ctx->watch, Watch, ctx);
  if (rc == 0) return true;
  ZORB_LOG(2, "[RTSCAN]cannot start the watch of hung files: %s(%d)", strerror(rc), rc);
  return false;
}

void woxa_stop_hung_watch(zorb_woxa_rtscan_ctx* ctx) {
  {
    std::lock_guard<std::mutex> hold(ctx->watch_lock);
    ctx->watch_stop = true;
  }
  ctx->watch_cond.notify_all();
  if (ctx->watch.joinable()) ctx->watch.join();
}
