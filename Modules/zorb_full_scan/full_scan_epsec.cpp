// Task operations of the on-demand scan: the target module of the scan type
// gives the scan filter, the on-demand scan module walks the machine, and
// its finished report ends the task.
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "full_scan_internal.h"
#include "zorb_config_records.h"

namespace {

// Shared by run and finished through task->priv from init to fini: run waits on cond for finished,
// which finished sets to 1 under the mutex and never resets.
struct epsec_ods_sync {
  std::mutex mutex;
  std::condition_variable cond;
  int32_t finished = 0;
};

// Answer of the on-demand scan module: result code, then the counters.
struct ods_answer {
  // rc comes first so that an answer of only four bytes still yields it; counters missing from a
  // shorter answer stay zero.
  int32_t rc;
  uint32_t counters[3];
};

// Scan types 3 to 6 go to their own module; any other value, unknown ones included, goes to the
// scan engine.
uint32_t target_module(uint32_t scan_type) {
  switch (scan_type) {
    case 3: return ZORB_EVENT_MODULE_532;
    case 4: return ZORB_EVENT_EPSEC;
    case 5: return ZORB_EVENT_AC;
    case 6: return ZORB_EVENT_IM;
    default: return ZORB_EVENT_SCANENGINE;
  }
}

// Takes over filter: on allocation failure it frees it, so a caller must never free the filter
// after this call, whatever the outcome.
zorb_event_ods_cmd* make_ods_cmd(const zorb_full_scan_task* task, zorb_rtscan_filter* filter) {
  auto* cmd = static_cast<zorb_event_ods_cmd*>(calloc(1, sizeof(zorb_event_ods_cmd)));
  if (cmd == nullptr) {
    ZORB_LOG(2, "malloc(get_rtscan_filter) failed");
    if (filter != nullptr) zorb_event_free_rtscan_filter(filter);
    return nullptr;
  }
  // Copies 47 bytes of the uuid; calloc has zeroed everything else in the record.
  memcpy(cmd->vm_uuid, task->uuid, 47);
  cmd->profile_type = static_cast<int32_t>(task->profile_type);
  cmd->scan_type = static_cast<int32_t>(task->scan_type);
  cmd->filter = filter;
  return cmd;
}

_zorb_event* send_ods(const zorb_full_scan_task* task, uint32_t to, uint32_t code, zorb_rtscan_filter* filter) {
  zorb_event_ods_cmd* cmd = make_ods_cmd(task, filter);
  return full_scan_send_sync(to, code, cmd, sizeof(zorb_event_ods_cmd),
                             reinterpret_cast<zorb_free_fn>(zorb_event_free_ods_cmd));
}

// The answer of the on-demand scan module, or false when there is none.
bool read_answer(const _zorb_event* e, ods_answer* out) {
  // An answer shorter than rc is no answer; a longer one is cut to the record, e.g. 8 bytes give
  // rc and counters[0], the other counters zero.
  if (e->result == nullptr || e->result_size < sizeof(int32_t)) return false;
  *out = ods_answer{};
  memcpy(out, e->result, e->result_size < sizeof *out ? e->result_size : sizeof *out);
  return true;
}

// Asks the target module for the task's filter; NULL when it gives none.
zorb_rtscan_filter* start_module_ods(zorb_full_scan_task* task) {
  ZORB_LOG(2, "send_zorb_event_sync(start module ods) scan_type: %d", task->scan_type);
  _zorb_event* e = send_ods(task, target_module(task->scan_type), ZORB_EVENT_COMMON_START_ODS, nullptr);
  if (e == nullptr) return nullptr;
  zorb_rtscan_filter* filter = nullptr;
  // Only an answer of the filter's size is a filter; anything else is freed
  // the way its sender asked.
  if (e->result != nullptr && e->result_size == sizeof(zorb_rtscan_filter)) {
    // Moving the result out and clearing both fields keeps zorb_event_release from freeing the
    // filter, which the caller now owns.
    filter = static_cast<zorb_rtscan_filter*>(e->result);
    e->result = nullptr;
    e->result_size = 0;
  }
  zorb_event_release(e);
  ZORB_LOG(5, "zorb_event_release(start module ods) done: %p", static_cast<void*>(filter));
  return filter;
}

int start_rtscan_ods(zorb_full_scan_task* task, zorb_rtscan_filter* filter) {
  _zorb_event* e = send_ods(task, ZORB_EVENT_RTSCAN, ZORB_EVENT_COMMON_START_ODS, filter);
  if (e == nullptr) return -1;
  ods_answer answer;
  // A missing or too-short answer counts as -12, the same code the start uses when no filter came.
  int rc = read_answer(e, &answer) ? answer.rc : -12;
  zorb_event_release(e);
  if (rc == 0) ZORB_LOG(5, "send_zorb_event_sync(START_ODS) ok");
  else if (rc == ZORB_ODS_REFUSED_HELD)
    ZORB_LOG(2, "send_zorb_event_sync(START_ODS) refused (%d): threads held by calls that never returned are at "
             "their cap; the scan ends at its start with that code", rc);
  else ZORB_LOG(2, "send_zorb_event_sync(START_ODS) failed: %d", rc);
  return rc;
}

int epsec_ods_init(zorb_full_scan_ctx*, zorb_full_scan_task* task) {
  // nothrow, so a failed allocation comes back through the C operation table as -1 rather than as
  // an exception.
  task->priv = new (std::nothrow) epsec_ods_sync;
  if (task->priv == nullptr) return -1;
  ZORB_LOG(6, "%s() done", __func__);
  return 0;
}

int epsec_ods_start(zorb_full_scan_ctx*, zorb_full_scan_task* task) {
  zorb_rtscan_filter* filter = start_module_ods(task);
  // Without a filter the on-demand scan would walk the whole file system
  // unfiltered: the start fails instead.
  if (filter == nullptr) {
    ZORB_LOG(2, "send_zorb_event_sync(START_ODS) failed: %d", -12);
    return -12;
  }
  return start_rtscan_ods(task, filter);
}

int epsec_ods_stop(zorb_full_scan_ctx*, zorb_full_scan_task* task) {
  // The target module is told first and its answer ignored; only the real-time scan's answer
  // decides the result.
  if (_zorb_event* e = send_ods(task, target_module(task->scan_type), ZORB_EVENT_COMMON_STOP_ODS, nullptr)) {
    zorb_event_release(e);
    ZORB_LOG(5, "zorb_event_release(stop module ods) done");
  }
  _zorb_event* e = send_ods(task, ZORB_EVENT_RTSCAN, ZORB_EVENT_COMMON_STOP_ODS, nullptr);
  if (e == nullptr) return -1;
  ods_answer answer;
  const int rc = read_answer(e, &answer) ? answer.rc : -12;
  zorb_event_release(e);
  if (rc == -12) {
    ZORB_LOG(2, "send_zorb_event_sync(STOP_ODS) failed: %d", rc);
    return rc;
  }
  // Counters are copied only when any is nonzero, so an answer without them keeps those already
  // recorded; they are copied even when rc is an error, e.g. rc -5 with {3,0,1} stores {3,0,1} and
  // returns -5.
  if (answer.counters[0] + answer.counters[1] + answer.counters[2] != 0)
    memcpy(task->counters, answer.counters, sizeof task->counters);
  if (rc != 0) {
    ZORB_LOG(2, "send_zorb_event_sync(STOP_ODS) failed: %d", rc);
    return rc;
  }
  ZORB_LOG(5, "send_zorb_event_sync(STOP_ODS) ok: %d,%d,%d", task->counters[0], task->counters[1], task->counters[2]);
  return 0;
}

int simple_ods(zorb_full_scan_task* task, uint32_t code, const char* name) {
  _zorb_event* e = send_ods(task, ZORB_EVENT_RTSCAN, code, nullptr);
  if (e == nullptr) return -1;
  ods_answer answer;
  const int rc = read_answer(e, &answer) ? answer.rc : -12;
  zorb_event_release(e);
  if (rc == 0) ZORB_LOG(2, "send_zorb_event_sync(%s) ok", name);
  else ZORB_LOG(2, "send_zorb_event_sync(%s) failed: %d", name, rc);
  return rc;
}

// Pause and resume go only to the real-time scan, never to the target module.
int pause_rtscan_ods(zorb_full_scan_ctx*, zorb_full_scan_task* task) { return simple_ods(task, ZORB_EVENT_RTSCAN_PAUSE_ODS, "PAUSE_ODS"); }
int resume_rtscan_ods(zorb_full_scan_ctx*, zorb_full_scan_task* task) {
  return simple_ods(task, ZORB_EVENT_RTSCAN_RESUME_ODS, "RESUME_ODS");
}

int epsec_ods_run(zorb_full_scan_ctx*, zorb_full_scan_task* task) {
  auto* sync = static_cast<epsec_ods_sync*>(task->priv);
  std::unique_lock<std::mutex> hold(sync->mutex);
  // Waits at most one second, then returns 0 while unfinished, so the caller regains control each
  // second; returns 1 once finished is set.
  if (!sync->finished) sync->cond.wait_for(hold, std::chrono::seconds(1));
  return sync->finished;
}

int epsec_ods_finished(zorb_full_scan_ctx*, zorb_full_scan_task* task) {
  auto* sync = static_cast<epsec_ods_sync*>(task->priv);
  std::lock_guard<std::mutex> hold(sync->mutex);
  // Setting the flag under the mutex means a run between its check and its wait cannot miss this
  // notify.
  sync->finished = 1;
  sync->cond.notify_all();
  return 0;
}

int epsec_ods_fini(zorb_full_scan_ctx*, zorb_full_scan_task* task) {
  // run and finished use priv unchecked, so they rely on init having succeeded and fini not having
  // run yet.
  delete static_cast<epsec_ods_sync*>(task->priv);
  task->priv = nullptr;
  ZORB_LOG(6, "%s() done", __func__);
  return 0;
}

}  // namespace

// Initializers follow the slot order of zorb_full_scan_op: init, start, stop, pause, resume, run,
// finished, fini.
extern "C" FULL_SCAN_VISIBLE const zorb_full_scan_op zorb_full_scan_epsec_op = {
    epsec_ods_init,    epsec_ods_start, epsec_ods_stop,     pause_rtscan_ods,
    resume_rtscan_ods, epsec_ods_run,   epsec_ods_finished, epsec_ods_fini,
};
