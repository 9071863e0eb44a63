// The task list and the ODS commands (start, pause, resume, stop), the
// worker pool setting, the metrics and the machine query.
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "rtscan_internal.h"
#include "zorb_cpu_mask.h"
#include "zorb_dispatch.h"

namespace {

constexpr size_t kMetricsMtOds = 312;
constexpr size_t kMetricsThreadCount = 316;
constexpr size_t kMetricsQueued = 320;
constexpr size_t kMetricsBypass = 324;

// Under woxa_rtscan_mutex.
woxa_rtscan_task* FindLocked(zorb_woxa_rtscan_ctx* ctx, const char* uuid) {
  for (woxa_rtscan_task* task : ctx->tasks)
    if (strncmp(task->uuid, uuid, 48) == 0) return task;
  return nullptr;
}

// The task with a reference of the caller's own, so it outlives a STOP that
// runs meanwhile. unlink: also removes it from the list (the caller then
// owns the list's reference too).
woxa_rtscan_task* Lookup(zorb_woxa_rtscan_ctx* ctx, const char* uuid, bool unlink) {
  RtscanMutexHold hold;
  woxa_rtscan_task* task = FindLocked(ctx, uuid);
  if (task == nullptr) return nullptr;
  woxa_task_ref(task);
  if (unlink) ctx->tasks.erase(std::find(ctx->tasks.begin(), ctx->tasks.end(), task));
  return task;
}

// Drops the list's reference of an unlinked task.
void DropListReference(zorb_woxa_rtscan_ctx* ctx, woxa_rtscan_task* task) {
  char uuid[48];
  memcpy(uuid, task->uuid, sizeof uuid);
  const int32_t left = woxa_task_unref(task);
  if (left != 0) {
    ZORB_LOG(2, "[RTSCAN] task [%s] can't be free because of refcnt %d.", uuid, left);
    ctx->settings->bypass_scan_count.fetch_add(1);
  }
}

int AddTask(zorb_woxa_rtscan_ctx* ctx, const zorb_event_ods_cmd* cmd, woxa_ods_answer* answer) {
  // Every thread the daemon may give up is held by a call that never
  // returned: a new walk, or its files, could wait behind them for good, so
  // it is refused before anything of it is queued, with a code that says
  // why.
  if (zorb_hung_watch_full()) {
    ZORB_LOG(2, "[RTSCAN] task [%.47s] refused: %d scan threads are held by calls that never returned",
             cmd->vm_uuid, zorb_hung_watch_given_up());
    answer->rc = ZORB_ODS_REFUSED_HELD;
    return -1;
  }
  woxa_rtscan_task* task = nullptr;
  {
    RtscanMutexHold hold;
    if (FindLocked(ctx, cmd->vm_uuid) != nullptr) {
      ZORB_LOG(3, "[RTSCAN][RTSCAN] the task already in the list!!!");
    } else {
      char uuid[48] = {};
      memcpy(uuid, cmd->vm_uuid, sizeof uuid - 1);
      task = woxa_task_init(ctx, uuid, cmd->profile_type, cmd->target, cmd->filter);
      if (task != nullptr) {
        ctx->tasks.push_back(task);
        ZORB_LOG(6, "[RTSCAN][RTSCAN] add new task [%s]", task->uuid);
        // The list's reference and the one held for this call.
        task->refcnt.store(2);
      }
    }
  }
  if (task == nullptr) {
    ZORB_LOG(3, "[RTSCAN][RTSCAN] Add task [%.47s] failed", cmd->vm_uuid);
    ZORB_LOG(3, "[RTSCAN][RTSCAN] ERROR %s", __func__);
    answer->rc = -1;
    return -1;
  }
  if (task->op->start(task) != 0) {
    // No walk thread: the task can never finish, so it is not kept. A stop
    // that came first (the module's, or a cancel) took it off the list and
    // dropped the list's reference already.
    ZORB_LOG(3, "[RTSCAN][RTSCAN] ERROR %s", __func__);
    bool listed = false;
    {
      RtscanMutexHold hold;
      const auto it = std::find(ctx->tasks.begin(), ctx->tasks.end(), task);
      listed = it != ctx->tasks.end();
      if (listed) ctx->tasks.erase(it);
    }
    if (listed) woxa_task_unref(task);
    woxa_task_unref(task);
    answer->rc = -1;
    return -1;
  }
  answer->rc = 0;
  answer->nr_file = static_cast<uint32_t>(task->nr_file.load());
  answer->nr_infected = static_cast<uint32_t>(task->nr_infected.load());
  answer->nr_failed = static_cast<uint32_t>(task->nr_failed.load());
  woxa_task_unref(task);
  return 0;
}

}  // namespace

int woxa_handle_ods_cmd(zorb_woxa_rtscan_ctx* ctx, _zorb_event* event) {
  const auto* cmd = static_cast<const zorb_event_ods_cmd*>(event->data);
  if (cmd == nullptr || event->data_size < sizeof(zorb_event_ods_cmd)) return -1;
  auto* answer = static_cast<woxa_ods_answer*>(calloc(1, sizeof(woxa_ods_answer)));
  if (answer == nullptr) {
    ZORB_LOG(2, "[RTSCAN] error: malloc return data\n");
    return -1;
  }
  char uuid[48] = {};
  memcpy(uuid, cmd->vm_uuid, sizeof uuid - 1);
  if (event->type == ZORB_EVENT_COMMON_START_ODS) {
    AddTask(ctx, cmd, answer);
  } else {
    woxa_rtscan_task* task = Lookup(ctx, uuid, event->type == ZORB_EVENT_COMMON_STOP_ODS);
    if (task == nullptr) {
      if (event->type == ZORB_EVENT_RTSCAN_RESUME_ODS) ZORB_LOG(3, "[RTSCAN][RTSCAN] task [%s] not found", uuid);
      else ZORB_LOG(3, "[RTSCAN]task [%s] not found", uuid);
      answer->rc = -1;
    } else {
      answer->rc = 0;
      // A pause answers whether the task is quiet yet (kPauseNotQuiet: ask again).
      if (event->type == ZORB_EVENT_RTSCAN_PAUSE_ODS) answer->rc = task->op->pause(task);
      else if (event->type == ZORB_EVENT_RTSCAN_RESUME_ODS) task->op->resume(task);
      else task->op->stop(task);
      answer->nr_file = static_cast<uint32_t>(task->nr_file.load());
      answer->nr_infected = static_cast<uint32_t>(task->nr_infected.load());
      answer->nr_failed = static_cast<uint32_t>(task->nr_failed.load());
      woxa_task_unref(task);
      // The task left the list at this STOP, once: a later STOP finds none.
      if (event->type == ZORB_EVENT_COMMON_STOP_ODS) DropListReference(ctx, task);
    }
  }
  if (event->result != nullptr && event->result_free != nullptr) event->result_free(event->result);
  else free(event->result);
  event->result = answer;
  event->result_size = sizeof *answer;
  event->result_free = free;
  return -1;
}

void woxa_rtscan_stop_all_tasks(zorb_woxa_rtscan_ctx* ctx) {
  std::vector<woxa_rtscan_task*> tasks;
  {
    RtscanMutexHold hold;
    tasks.swap(ctx->tasks);
  }
  for (woxa_rtscan_task* task : tasks) {
    task->op->stop(task);
    DropListReference(ctx, task);
  }
}

void woxa_worker_pool_setting(zorb_woxa_rtscan_ctx* ctx, const zorb_global_config* config) {
  ZORB_LOG(2, "[RTSCAN] --> %s()", __func__);
  int32_t count = 1;
  if (config->multiThreadScan) {
    count = static_cast<int32_t>(config->multiThreadScanCount);
    if (config->multiThreadScanCount <= 1) {
      ZORB_LOG(6, "[RTSCAN] event_thread_scan_count is invalid, default as 2.");
      count = 2;
    } else if (config->multiThreadScanCount > static_cast<uint32_t>(kMaxWorkerThreads)) {
      count = kMaxWorkerThreads;
      ZORB_LOG(6, "[RTSCAN] event_thread_scan_count over MAX limit, force it as %d.", count);
    }
  }
  ctx->settings->mt_ods_enabled.store(config->multiThreadScan ? 1 : 0);
  if (count != ctx->settings->thread_scan_count.load()) {
    ctx->settings->thread_scan_count.store(count);
    ZORB_LOG(6, "[RTSCAN] worker_pool_setting is changed and need update, new multiThreadScanCount is %d", count);
    woxa_size_pool(ctx);
  }
  ZORB_LOG(2, "[RTSCAN] <-- %s()", __func__);
}

int woxa_rtscan_metrics(zorb_woxa_rtscan_ctx* ctx, _zorb_event* event) {
  auto* result = static_cast<EventDispatchResult*>(event->result);
  if (result == nullptr) {
    ZORB_LOG(3, "[RTSCAN]Invalid recv_data of ZORB_EVENT_DISPATCHER_GET_METRICS event");
    return -1;
  }
  if (result->payload == nullptr || result->size < sizeof(EventDispatchResultMetrics)) {
    ZORB_LOG(3, "[RTSCAN]Invalid result_data of ZORB_EVENT_DISPATCHER_GET_METRICS event");
    return -1;
  }
  auto* bytes = static_cast<uint8_t*>(result->payload);
  RtscanMutexHold hold;
  const uint8_t enabled = ctx->settings->mt_ods_enabled.load();
  const int32_t threads = ctx->settings->thread_scan_count.load();
  const int32_t queued = static_cast<int32_t>(g_thread_pool_unprocessed(ctx->pool));
  const int32_t bypass = ctx->settings->bypass_scan_count.load();
  bytes[kMetricsMtOds] = enabled;
  memcpy(bytes + kMetricsThreadCount, &threads, 4);
  memcpy(bytes + kMetricsQueued, &queued, 4);
  memcpy(bytes + kMetricsBypass, &bypass, 4);
  ZORB_LOG(7, "[RTSCAN][ODS] Metrics: MTODSEnabled=%s, numOfThreadScanCount=%d, numOfnumOfQueuedTask=%d, numOfBypassScan=%d",
           enabled ? "Yes" : "No", threads, queued, bypass);
  return 0;
}

void woxa_rtscan_query_vm(_zorb_event* event) {
  char id[48] = {};
  const char* uuid = static_cast<const char*>(event->data);
  if (uuid != nullptr) memcpy(id, uuid, std::min<uint64_t>(event->data_size, sizeof id - 1));
  const int32_t status = uuid != nullptr ? rtscan_handle_query_driver_status() : 1;
  auto* result = static_cast<EventDispatchResult*>(event->result);
  if (result == nullptr) {
    result = EventDispatchResultCreate(ZORB_DISPATCH_RESULT_TYPE_QUERY_VM);
    if (result == nullptr) return;
    event->result = result;
    event->result_size = 32;
    event->result_free = EventDispatchResultFree;
  } else if (!IsValidEventDispatchResult(result, ZORB_DISPATCH_RESULT_TYPE_QUERY_VM)) {
    return;
  }
  auto* words = static_cast<uint32_t*>(result->payload);
  words[5] = static_cast<uint32_t>(status);
  ZORB_LOG(status != 0 ? 4 : 6, "handle_query_woxa(%s) = %d,%d,%d\n", id, words[1], words[0], status);
}
