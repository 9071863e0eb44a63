// The path of one file from the walk to the scan: queueing in the module's
// worker pool, the worker, the scan request sent through the dispatcher,
// and the CPU throttle of a single-threaded pool.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "rtscan_internal.h"
#include "zorb_actions.h"
#include "zorb_dispatch.h"
#include "zorb_time.h"
#include "zorb_work_stop.h"

namespace {

constexpr uint32_t kNoPlugin = 0x800;

struct ods_scan_data {
  int32_t profile_type;
  int32_t op_type;
  woxa_scan_priv* priv;
  int32_t reserved;
  const char* path;  // the file record's own path (priv->path), freed with it
  int32_t action;
  int32_t extra;
  char* text;
  woxa_rtscan_task* task;
};

std::atomic<uint32_t> g_file_id{0};

// Operation types of hook file events and their event codes.
const struct {
  int32_t op;
  uint32_t code;
} kHookEvents[] = {
    {1, ZORB_EVENT_RT_FILE_PRE_READ},
    {2, ZORB_EVENT_RT_FILE_POST_CLOSE},
    {4, ZORB_EVENT_RT_FILE_POST_READ},
    {5, ZORB_EVENT_RT_FILE_PRE_CLOSE},
    {6, ZORB_EVENT_RT_FILE_PRE_DELETE},
    {7, ZORB_EVENT_RT_FILE_POST_DELETE},
    {8, ZORB_EVENT_RT_FILE_PRE_RENAME},
    {9, ZORB_EVENT_RT_FILE_POST_RENAME},
    {10, ZORB_EVENT_RT_FILE_PRE_CHOWN},
    {11, ZORB_EVENT_RT_FILE_POST_CHOWN},
    {12, ZORB_EVENT_RT_FILE_PRE_CHMOD},
    {13, ZORB_EVENT_RT_FILE_POST_CHMOD},
};

uint32_t EventCode(int32_t profile_type, int32_t op_type) {
  if (profile_type == 1) {
    for (const auto& row : kHookEvents)
      if (row.op == op_type) return row.code;
    return 0;
  }
  if (profile_type == 6) return ZORB_EVENT_DISPATCHER_SCAN_SYNC_TYPE6;
  if (profile_type == 7) return ZORB_EVENT_DISPATCHER_SCAN_SYNC_TYPE7;
  return ZORB_EVENT_DISPATCHER_SCAN_SYNC;
}

// Settles a file the pool is done with: counted by `count` and out of the
// pool, unless the task settled all its files already (woxa_abandon_files).
template <typename Count>
void SettleFile(woxa_rtscan_task* task, Count count) {
  std::lock_guard<std::mutex> hold(task->settle_lock);
  if (task->files_abandoned) return;
  count();
  task->in_pool.fetch_sub(1);
}

// The question a file's scan asks between its steps: its task was stopped,
// or no longer waits for its files, or the module stops.
bool TaskLeft(const void* arg) {
  const auto* task = static_cast<const woxa_rtscan_task*>(arg);
  const int32_t state = task->state.load();
  return state == WOXA_TASK_STOP || state == WOXA_TASK_ERROR || task->files_abandoned.load() ||
         (task->ctx != nullptr && task->ctx->stopping.load());
}

void FreeData(ods_scan_data* data) {
  if (data == nullptr) return;
  free(data->text);
  free(data);
}

}  // namespace

void woxa_count_result(woxa_rtscan_task* task, int rc, const char* path) {
  if (rc > 0 && (rc & kScanInPart) != 0) {
    // The engine had no room for part of it: the walk is not complete.
    ZORB_LOG(3, "[RTSCAN][%s] File %s not read whole for want of the engine's memory or disk", task->uuid, path);
    task->nr_lost.fetch_add(1);
    rc &= ~kScanInPart;
    if (rc != ZORB_SCAN_OUTCOME_INFECTED) rc = ZORB_SCAN_OUTCOME_SCAN_ERROR;
  }
  if (rc == ZORB_SCAN_OUTCOME_INFECTED) {
    task->nr_infected.fetch_add(1);
  } else if (rc == ZORB_SCAN_OUTCOME_SCAN_ERROR || rc == kScanUnscannable) {
    // A file the engine could not scan whole is not a scanned file.
    task->nr_failed.fetch_add(1);
  } else if (rc == kScanUnanswered) {
    // Never scanned: a failed file, never a clean one.
    ZORB_LOG(3, "[RTSCAN][%s] no scanner answered for %s, counted as failed", task->uuid, path);
    task->nr_failed.fetch_add(1);
    task->nr_unanswered.fetch_add(1);
  } else if (rc == kScanSkipped) {
    ZORB_LOG(6, "[RTSCAN]SKIP not scanned for its size or location, counted as failed: %s", path);
    task->nr_failed.fetch_add(1);
  } else if (rc == kScanNotSent) {
    // Lost for want of memory: the walk is not complete.
    ZORB_LOG(2, "woxa_rtscan_scan_file(%s) failed: %d", path, rc);
    task->nr_failed.fetch_add(1);
    task->nr_lost.fetch_add(1);
  } else if (rc < 0) {
    ZORB_LOG(2, "woxa_rtscan_scan_file(%s) failed: %d", path, rc);
    task->nr_failed.fetch_add(1);
  }
}

namespace {

// After a request no scanner answered: waits a little for scan control to
// come back (it reloads its engine after an update) and says whether to send
// the request again. Never for a stopped task or a stopping module, and not
// once the task's scanners have been silent for kScannerWaitUs.
bool WaitForScanner(zorb_woxa_rtscan_ctx* ctx, woxa_rtscan_task* task) {
  const int64_t now = zorb_monotonic_us();
  int64_t since = 0;
  task->unanswered_since.compare_exchange_strong(since, now);
  if (since == 0) since = now;
  if (now - since >= kScannerWaitUs || ctx->stopping.load()) return false;
  std::unique_lock<std::mutex> hold(task->lock);
  auto stopped = [task] {
    const int32_t state = task->state.load();
    return state == WOXA_TASK_STOP || state == WOXA_TASK_ERROR;
  };
  if (stopped()) return false;
  // The stop wakes this wait (woxa_task_stop notifies cond).
  task->cond.wait_for(hold, std::chrono::milliseconds(250), stopped);
  return !stopped() && !ctx->stopping.load();
}

// What the walk counts for a scanner's answer. An answer of a scan that
// never ran (outcome unknown: scan control without the machine's
// configuration or without an engine) is no answer: asked again like one.
// Outcome 8 is a scan only when the engine ran (every detection a "PACP_"
// one) or the file is empty; otherwise the file was skipped unscanned for
// its size or its location. An answer whose engine left part of the file
// unread for want of its own room carries kScanInPart.
int32_t CountedResult(const EventDispatchResultScan& scan, uint64_t size) {
  if (scan.scan_rc == ZORB_SCAN_OUTCOME_UNKNOWN) return kScanUnanswered;
  const int32_t in_part = scan.engine_scanned == ZORB_ENGINE_SCANNED_IN_PART ? kScanInPart : 0;
  if (scan.scan_rc == ZORB_SCAN_OUTCOME_NOT_SCANNED)
    return scan.engine_scanned == ZORB_ENGINE_NOT_SCANNED && size > 0 ? kScanSkipped
                                                                      : ZORB_SCAN_OUTCOME_NOT_INFECTED | in_part;
  return scan.scan_rc | in_part;
}

// Takes the basic attribute record of the file into the request.
void FillAttributes(zorb_scan_request* request, woxa_scan_priv* priv) {
  uint8_t record[72] = {};
  int32_t size = sizeof record;
  if (woxa_rtscan_local_getattr_ex(priv, 0x1, record, &size) != 0) return;
  uint32_t mode, uid, gid;
  uint64_t ct, mt, at, fsize;
  memcpy(&mode, record + 16, 4);
  memcpy(&ct, record + 24, 8);
  memcpy(&mt, record + 32, 8);
  memcpy(&at, record + 40, 8);
  memcpy(&fsize, record + 48, 8);
  memcpy(&uid, record + 64, 4);
  memcpy(&gid, record + 68, 4);
  request->mode = mode;
  request->ctime_ns = ct;
  request->mtime_ns = mt;
  request->atime_ns = at;
  request->target_size = fsize;
  request->uid = uid;
  request->gid = gid;
}

char* CopyText(const char* text, bool* failed) {
  if (text == nullptr) return nullptr;
  char* copy = strdup(text);
  if (copy == nullptr) *failed = true;
  return copy;
}

}  // namespace

int32_t get_cpu_time() {
  struct rusage usage {};
  if (getrusage(RUSAGE_THREAD, &usage) != 0) {
    ZORB_LOG(3, "getrusage() error %d.", errno);
    return 0;
  }
  const int64_t ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000LL +
                     (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
  return static_cast<int32_t>(ms);
}

int32_t CheckCPULimit(woxa_rtscan_task* task) {
  const int32_t limit = task->cpu_limit.load();
  if (limit < 1 || limit > 99) return 0;
  std::lock_guard<std::mutex> hold(task->cpu_lock);
  const int64_t now = zorb_monotonic_us();
  if (now - task->cpu_check_time <= 100000) return 0;
  const int32_t cpu = get_cpu_time();
  if (cpu <= 0) return 0;
  int64_t delay = static_cast<int64_t>(cpu - task->cpu_baseline) * (100 - limit) / limit;
  if (delay > 1000) delay = 1000;
  if (delay > 0) {
    task->cpu_baseline = cpu;
    task->cpu_check_time = now;
    task->sleep_total_ms += static_cast<int32_t>(delay);
    return static_cast<int32_t>(delay);
  }
  if (delay < 0) {
    task->cpu_baseline = cpu;
    task->cpu_check_time = now;
  }
  return 0;
}

void SetCPULimit(woxa_rtscan_task* task, int32_t percent) {
  if (percent > 100) {
    ZORB_LOG(3, "%s() limit(%d) change to 0", __func__, percent);
    percent = 0;
  }
  ZORB_LOG(5, "SetCPULimit %d -> %d", task->cpu_limit.load(), percent);
  task->cpu_limit.store(percent);
}

int32_t GetCPULimit(woxa_rtscan_task* task) { return task->cpu_limit.load(); }

void DumpCPUTime(woxa_rtscan_task* task) {
  struct timeval now {};
  gettimeofday(&now, nullptr);
  long sec = now.tv_sec - task->start_time.tv_sec;
  long usec = now.tv_usec - task->start_time.tv_usec;
  if (usec < 0) {
    usec += 1000000;
    --sec;
  }
  // A line the walk's thread logs: without memory for its texts it is
  // left out, never thrown past the walk.
  try {
    const std::string start = woxa_iso_time(task->start_time), at = woxa_iso_time(now);
    std::lock_guard<std::mutex> hold(task->cpu_lock);
    ZORB_LOG(5, "ODS CPU:%d%% file:%d Start: [%s] Now: [%s] Run: [%ld.%05ld] RealCPU: %d/%d/%d Sleep: %d/%d",
             task->cpu_limit.load(), task->nr_file.load(), start.c_str(), at.c_str(), sec, usec, task->cpu_at_start,
             task->cpu_baseline, get_cpu_time(), task->sleep_total_ms, 0);
  } catch (const std::bad_alloc&) {
  }
}

RTSCAN_EXPORT uint32_t woxa_get_fileid() {
  uint32_t current = g_file_id.load();
  while (true) {
    uint32_t next = current >= 0x7fffffffu ? 1 : current + 1;
    if (g_file_id.compare_exchange_weak(current, next)) {
      if (current >= 0x7fffffffu) ZORB_LOG(6, "%s(%d) reset file id", __func__, __LINE__);
      return next;
    }
  }
}

int woxa_rtscan_file_event_handler(int32_t profile_type, int32_t op_type, const char* path, woxa_rtscan_task* task,
                                   woxa_scan_priv* priv, int32_t value, const char* text) {
  const int32_t files = task->nr_file.fetch_add(1) + 1;
  if (files % 1000 == 0) {
    ZORB_LOG(5, "[RTSCAN]do woxa_rtscan_scan_file(%s) (%d)", path, files);
    DumpCPUTime(task);
  }
  if (profile_type == 1) {
    int32_t action = 1;
    int rc = woxa_rtscan_scan_file(task, profile_type, op_type, priv, value, path, &action, 0, text);
    woxa_scan_priv_free(priv);
    woxa_count_result(task, rc, path);
    if (action == 2) {
      ZORB_LOG(6, "[RTSCAN]rtscan_scan_file(%s) allow it once.", path);
      return 0;
    }
    if (action == 3) {
      ZORB_LOG(6, "[RTSCAN]rtscan_scan_file(%s) block it", path);
      return -1;
    }
    if (woxa_rtscan_script_ext_enabled && rtscan_hook_mode == 0 && woxa_rtscan_script_ext_matched(path)) {
      ZORB_LOG(7, "Update action to allow once due to script ext matched, target=%s", path);
      return 0;
    }
    ZORB_LOG(6, "[RTSCAN]rtscan_scan_file(%s) allow it", path);
    return 1;
  }
  auto* data = static_cast<ods_scan_data*>(calloc(1, sizeof(ods_scan_data)));
  if (data != nullptr) {
    data->path = priv->path;
    data->text = text ? strdup(text) : nullptr;
  }
  if (data == nullptr || (text != nullptr && data->text == nullptr)) {
    ZORB_LOG(3, "[RTSCAN]Memory allocation fail: %s", path);
    FreeData(data);
    woxa_scan_priv_free(priv);
    task->nr_failed.fetch_add(1);
    task->nr_lost.fetch_add(1);
    return 0;
  }
  data->profile_type = profile_type;
  data->op_type = op_type;
  data->priv = priv;
  data->action = 1;
  data->extra = value;
  data->task = task;
  woxa_task_ref(task);
  task->in_pool.fetch_add(1);
  auto* ref = static_cast<woxa_dir_ref*>(priv->dir_ref);
  if (ref) ref->count.fetch_add(1);
  GError* error = nullptr;
  if (!g_thread_pool_push(task->ctx->pool, data, &error)) {
    if (error) g_error_free(error);
    woxa_dir_ref_drop(ref, task->uuid);
    ZORB_LOG(6, "[RTSCAN][%s] Push event FAILED, recovered dir_fd_refcnt = %d", task->uuid,
             ref ? ref->count.load() : 0);
    woxa_scan_priv_free(priv);
    FreeData(data);
    SettleFile(task, [task] {
      task->nr_failed.fetch_add(1);
      task->nr_lost.fetch_add(1);
    });
    woxa_task_unref(task);
  }
  return 0;
}

void ods_event_worker(gpointer item, gpointer user_data) {
  // This module's stop joins the walks that wait for this worker.
  zorb_event_thread_of(ZORB_EVENT_RTSCAN);
  auto* data = static_cast<ods_scan_data*>(item);
  auto* ctx = static_cast<zorb_woxa_rtscan_ctx*>(user_data);
  woxa_rtscan_task* task = data->task;
  // The file's findings wait for room as the task's: its stop or pause ends
  // those waits.
  zorb_event_thread_for(task->waits_owner);
  const int32_t state = task->op->query(task);
  ctx->pool_busy.fetch_add(1);
  bool abandoned;
  {
    std::lock_guard<std::mutex> hold(task->settle_lock);
    abandoned = task->files_abandoned;
  }
  // A task that stopped waiting for its files has counted this one.
  const bool stopped = state == WOXA_TASK_STOP || state == WOXA_TASK_ERROR || abandoned;
  const uint64_t device = data->priv->st_valid ? static_cast<uint64_t>(data->priv->st.st_dev) : kZorbHungNoDevice;
  // Queued before a call on its file system was given up: never read, as
  // the walk would not have handed it out now.
  const bool held = !stopped && ZorbHungDeviceHeld(device);
  // False once the watch gave its thread up: the file was counted then.
  bool counted = true;
  int rc = 0;
  if (stopped) {
    ZORB_LOG(2, "[RTSCAN][%s]Found task status is WOXA_TASK_STOP, bypass this scan task.", task->uuid);
  } else if (held) {
    ZORB_LOG(3, "[RTSCAN][%s] %s is on a file system held by a call given up: counted as failed, not read",
             task->uuid, data->path);
  } else {
    woxa_worker_follow(task, ctx->settings->thread_scan_count.load() == 1);
    if (!ctx->settings->mt_ods_enabled.load()) {
      const int32_t delay = CheckCPULimit(task);
      if (delay > 0) usleep(static_cast<useconds_t>(delay) * 1000u);
    }
    // Watched while it is scanned and closed: a call on it that never
    // returns is given up, and then this thread's result counts nowhere.
    WoxaFileWatch watch;
    woxa_watch_file(ctx, task, data->path, device, &watch);
    if (watch.job != nullptr) data->priv->call_since_us = watch.job->clock();
    // Scan control runs on this thread (the request is sent synchronously):
    // once the job is given up, it neither acts on the file nor reports it;
    // once the task is stopped, the engine leaves the file at its next step.
    {
      ZorbHungJobBinding bound(watch.job.get());
      ZorbWorkStopBinding stop_with_task(&TaskLeft, task);
      int32_t action = 1;
      rc = woxa_rtscan_scan_file(task, data->profile_type, data->op_type, data->priv, 0, data->path, &action,
                                 data->extra, data->text);
      while (rc == kScanUnanswered && WaitForScanner(ctx, task))
        rc = woxa_rtscan_scan_file(task, data->profile_type, data->op_type, data->priv, 0, data->path, &action,
                                   data->extra, data->text);
    }
    {
      // The last close of a file on a FUSE mount waits for its server.
      ZorbCallClockMark closing(data->priv->call_since_us);
      if (data->priv->fd >= 0) close(data->priv->fd);
      data->priv->fd = -1;
    }
    data->priv->call_since_us = nullptr;
    counted = woxa_file_back(ctx, task, &watch, data->path);
    if (counted && rc != kScanUnanswered) task->unanswered_since.store(0);
  }
  if (counted)
    SettleFile(task, [&] {
      // Handed out but never scanned: a failed file in the stopped task's counts.
      if (stopped || held) task->nr_failed.fetch_add(1);
      // Never read: a file without an answer, as one given up.
      if (held) task->nr_unanswered.fetch_add(1);
      if (!stopped && !held) woxa_count_result(task, rc, data->path);
    });
  auto* ref = static_cast<woxa_dir_ref*>(data->priv->dir_ref);
  // The descriptor goes before the directory stream it was opened in.
  woxa_scan_priv_free(data->priv);
  woxa_dir_ref_drop(ref, task->uuid);
  FreeData(data);
  zorb_event_thread_for(0);
  ctx->pool_busy.fetch_sub(1);
  woxa_task_unref(task);
}

int woxa_rtscan_scan_file(woxa_rtscan_task* task, int32_t profile_type, int32_t op_type, woxa_scan_priv* priv,
                          int32_t value, const char* path, int32_t* action, int32_t, const char* text) {
  *action = 1;
  zorb_scan_request* request = zorb_event_new_scan_request();
  if (request == nullptr) {
    ZORB_LOG(2, "zorb_event_new_scan_request failed");
    return kScanNotSent;
  }
  bool failed = false;
  request->target_path = CopyText(path, &failed);
  // The file's own place, for what records where an action took it from;
  // reports keep the name given.
  request->alt_target_path = CopyText(priv->reached, &failed);
  request->text = CopyText(text, &failed);
  if (failed) {
    ZORB_LOG(2, "initiate scan_request failed");
    ZORB_LOG(2, "make_scan_request() failed");
    zorb_event_free_scan_request(request);
    return kScanNotSent;
  }
  g_strlcpy(request->vm_uuid, task ? task->uuid : ZORB_HOST_VM_UUID, sizeof request->vm_uuid);
  request->scan_kind = static_cast<uint16_t>(profile_type);
  request->kind_one = 1;
  request->op_type = static_cast<uint16_t>(op_type);
  request->op_one = 1;
  request->options[0] = priv->remote;
  request->options[1] = priv->flag0;
  request->options[2] = priv->flag1;
  request->value = static_cast<uint32_t>(value);
  request->file_id = woxa_get_fileid();
  request->request_time_ns = ZORBTimeGetTimeStampNS();
  if (profile_type == 1) {
    // Hook events carry their own attribute record; the empty hook has none.
    ZORB_LOG(2, "invalid file event");
    zorb_event_free_scan_request(request);
    return 0;
  }
  FillAttributes(request, priv);
  if (!(request->flags & (kNoPlugin | ZORB_SCAN_REQ_NO_RESULT))) {
    auto* plugin = static_cast<zorb_ioplugin*>(malloc(sizeof(zorb_ioplugin)));
    if (plugin == nullptr) {
      ZORB_LOG(2, "make_scan_request() failed");
      zorb_event_free_scan_request(request);
      return kScanNotSent;
    }
    *plugin = woxa_rtscan_local_ioplugin;
    plugin->context = priv;
    request->ioplugin = plugin;
  }
  _zorb_event* event = zorb_event_alloc(0);
  if (event == nullptr) {
    ZORB_LOG(2, "make_scan_request() failed");
    zorb_event_free_scan_request(request);
    return kScanNotSent;
  }
  event->to = ZORB_EVENT_DISPATCHER_ID;
  event->from = ZORB_EVENT_MANUALSCAN;
  event->type = EventCode(profile_type, op_type);
  event->data = request;
  event->data_size = sizeof *request;
  event->data_free = reinterpret_cast<zorb_free_fn>(zorb_event_free_scan_request);
  if (!(request->flags & ZORB_SCAN_REQ_NO_RESULT)) {
    EventDispatchResult* result = EventDispatchResultCreate(ZORB_DISPATCH_RESULT_TYPE_SCAN);
    if (result == nullptr) {
      ZORB_LOG(2, "EventDispatchResultCreate() failed");
      zorb_event_release(event);
      return kScanNotSent;
    }
    event->result = result;
    event->result_size = 32;
    event->result_free = EventDispatchResultFree;
  }
  woxa_rtscan_dump_file_events(event->type, request);
  ZORB_LOG(7, "[RTSCAN] send event type=0x%.08x from ZORB_EVENT_MANUALSCAN(0x%.08x) to ZORB_EVENT_DISPATCHER(0x%.08x)",
           event->type, event->from, event->to);
  int rc = 0;
  if (request->flags & ZORB_SCAN_REQ_NO_RESULT) {
    send_zorb_event_async(event);
  } else {
    int sent = send_zorb_event_sync(event);
    if (sent != 0) ZORB_LOG(2, "send_zorb_event_sync(SCAN_SYNC) failed: %d", sent);
    auto* result = static_cast<EventDispatchResult*>(event->result);
    if (result == nullptr) {
      ZORB_LOG(5, "send_zorb_event_sync(SCAN_SYNC) result == NULL");
      rc = kScanUnanswered;
    } else if (result->verdict == 0 && event->dispatch_flags == 0) {
      // The result is still the one attached above, untouched: no scanner
      // took the request (scan control stopping, reloading or not started).
      ZORB_LOG(5, "[RTSCAN] No scanner answered type=0x%.08x, target=%s", event->type, path);
      rc = kScanUnanswered;
    } else {
      *action = (event->dispatch_flags & 0x4) ? 3 : (event->dispatch_flags & 0x2) ? 2 : 1;
      if (IsValidEventDispatchResult(result, ZORB_DISPATCH_RESULT_TYPE_SCAN)) {
        const auto* scan = static_cast<const EventDispatchResultScan*>(result->payload);
        rc = CountedResult(*scan, request->target_size);
        if (task != nullptr && scan->cpu_limit != task->cpu_limit.load()) SetCPULimit(task, scan->cpu_limit);
        ZORB_LOG(7, "[RTSCAN] Dispatch result type=0x%.08x, scan_rc=%d, action=%d, target=%s", event->type,
                 scan->scan_rc, *action, path);
        if (rc == kScanUnanswered) ZORB_LOG(5, "[RTSCAN] Not scanned type=0x%.08x, target=%s", event->type, path);
      } else {
        *action = 1;
        ZORB_LOG(7, "[RTSCAN] No dispatch result found for type=0x%.08x, target=%s", event->type, path);
        rc = kScanUnanswered;
      }
    }
  }
  // The context stays with the caller: the request's record never owns it.
  zorb_event_release(event);
  return rc;
}

zorb_scan_request* duplicate_scan_request(const zorb_scan_request* request) {
  if (request == nullptr) return nullptr;
  zorb_scan_request* copy = zorb_event_new_scan_request();
  if (copy == nullptr) return nullptr;
  *copy = *request;
  copy->ioplugin = nullptr;
  bool failed = false;
  copy->target_path = CopyText(request->target_path, &failed);
  copy->alt_target_path = CopyText(request->alt_target_path, &failed);
  copy->text = CopyText(request->text, &failed);
  copy->hook_attr_text = CopyText(request->hook_attr_text, &failed);
  copy->process_image_path = CopyText(request->process_image_path, &failed);
  copy->extra_text1 = CopyText(request->extra_text1, &failed);
  copy->extra_text2 = CopyText(request->extra_text2, &failed);
  if (failed) {
    zorb_event_free_scan_request(copy);
    return nullptr;
  }
  return copy;
}

RTSCAN_EXPORT int woxa_rtscan_send_sync_scan(zorb_scan_request* request) {
  _zorb_event* event = zorb_event_alloc(0);
  if (event == nullptr) {
    zorb_event_free_scan_request(request);
    return 0;
  }
  event->to = ZORB_EVENT_SCANENGINE;
  event->from = ZORB_EVENT_MANUALSCAN;
  event->type = ZORB_EVENT_COMMON_SCAN_SYNC;
  event->data = request;
  event->data_size = sizeof *request;
  event->data_free = reinterpret_cast<zorb_free_fn>(zorb_event_free_scan_request);
  int rc = send_zorb_event_sync(event);
  if (event->result != nullptr) {
    if (event->result_free) event->result_free(event->result);
    else free(event->result);
    event->result = nullptr;
  }
  zorb_event_release(event);
  return rc;
}
