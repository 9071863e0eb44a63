// Event entry of the module: entry checks, locking, and the handlers that
// are neither the scan path nor the configuration events.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "scanctrl_scan.h"
#include "scanctrl_topn.h"
#include "scanctrl_internal.h"
#include "scanctrl_quarantine.h"
#include "zorb_dispatch.h"

namespace {

// Payload of the machine queries.
struct VmQuery {
  // The machine id, which may fill all 48 bytes with no NUL.
  char vm_id[SCTRL_VM_ID_LEN];
  int32_t profile_type;
};
// Fixes the payload layout at 48 bytes of id plus a 4-byte profile type.
static_assert(sizeof(VmQuery) == 52);

// kHeld runs the handler under sctrl_mutex. kReleased drops the mutex first. kNeedsObject pins the
// current scan object and runs the handler unlocked.
enum class Lock { kHeld, kReleased, kNeedsObject };

// One dispatch row: the event type, the name logged, the locking mode, and the handler.
struct Handler {
  uint32_t code;
  const char* name;
  Lock lock;
  int (*run)(_sctrl_manager* m, _sctrl_obj* obj, _zorb_event* e, void** out, unsigned long* size);
};

// Allocates a 4-byte answer that the event's caller owns. When malloc fails it returns false and
// leaves out and size untouched.
bool IntAnswer(int32_t value, void** out, unsigned long* size) {
  auto* buffer = static_cast<int32_t*>(malloc(sizeof(int32_t)));
  if (buffer == nullptr) return false;
  *buffer = value;
  *out = buffer;
  *size = sizeof(int32_t);
  return true;
}

// Rejects null data. A data_size of 0 is accepted as unsized, while a nonzero size smaller than
// the struct is rejected.
const VmQuery* Query(const _zorb_event* e) {
  if (e->data == nullptr || (e->data_size != 0 && e->data_size < sizeof(VmQuery))) return nullptr;
  return static_cast<const VmQuery*>(e->data);
}

// The id of a query, never read past its 48 bytes.
std::string QueryId(const VmQuery* q) { return std::string(q->vm_id, strnlen(q->vm_id, SCTRL_VM_ID_LEN)); }

// Takes sctrl_mutex itself, and lets it go while a restart builds.
int OnGlobalConfig(_sctrl_manager* m, _sctrl_obj*, _zorb_event* e, void**, unsigned long*) {
  // The top-N cache is flushed before the global configuration is handled.
  topNScannedFiles.FlushCache();
  return scanctrl_zorb_module_handle_global_config_event(m, e);
}

// Runs without sctrl_mutex: the restart takes it only to install the new
// object, so scans and requests go on while the new set loads.
int OnRestart(_sctrl_manager* m, _sctrl_obj*, _zorb_event*, void**, unsigned long*) {
  bool serving;
  {
    std::lock_guard<std::mutex> lock(sctrl_mutex);
    // Only whether an object is serving is read under the mutex; the restart or load then runs
    // unlocked.
    serving = m->working_objs > 0;
  }
  int rc = 0;
  if (serving)
    rc = scanctrl_restart_posted(m);
  else
    scanctrl_loaded();
  // The replaced object has left the table already; this settles whether
  // the cloud server is still needed by what serves.
  std::lock_guard<std::mutex> lock(sctrl_mutex);
  // Cleans only when some object still works. The state check runs in every case, under the mutex.
  if (m->working_objs > 0) sctrl_manager_clean(m);
  sctrl_manager_check_state(m);
  return rc;
}

// The restart a global configuration left to its sender's wait; runs
// without sctrl_mutex, like the restart itself.
int OnWaitRestart(_sctrl_manager* m, _sctrl_obj*, _zorb_event*, void**, unsigned long*) {
  return sctrl_wait_config_restart(m);
}

// An engine update switches engines in place, never reloads this module:
// the engine's code is linked into it and into the other scanning modules,
// so the process holds one image of it for good and an update changes only
// what a new engine manager reads (its pattern and list files). Files in
// flight finish on the object they began on; configurations and machine
// records stay as they are. Sent asynchronously by the command handler, so
// the restart runs here, on an event thread, as a pattern update's does.
int OnEngineUpdate(_sctrl_manager* m, _sctrl_obj* obj, _zorb_event* e, void** out, unsigned long* size) {
  // Flushes the cache like the other update handlers, then follows exactly the restart path.
  topNScannedFiles.FlushCache();
  return OnRestart(m, obj, e, out, size);
}

int OnPatternUpdate(_sctrl_manager*, _sctrl_obj*, _zorb_event*, void**, unsigned long*) {
  topNScannedFiles.FlushCache();
  // The restart runs later in a pool thread, never in the caller's.
  const int rc = sctrl_send_simple_event(ZORB_EVENT_SCANENGINE, ZORB_EVENT_SCANENGINE_RESTART, false);
  if (rc != 0) {
    ZORB_LOG(3, "Send event to restart SCTRLENGINE failed: %d", rc);
    return rc == kSimpleEventNoEvent ? 15 : rc;
  }
  return 0;
}

int OnVmConfig(_sctrl_manager* m, _sctrl_obj*, _zorb_event* e, void**, unsigned long*) {
  topNScannedFiles.FlushCache();
  // The cache is flushed before a machine assignment changes which configuration scans use.
  return scanctrl_zorb_module_handle_am_assignment_event(m, e);
}

int OnDeleteVm(_sctrl_manager* m, _sctrl_obj*, _zorb_event* e, void**, unsigned long*) {
  return scanctrl_zorb_module_handle_delete_vm_config_event(m, e);
}

int OnScan(_sctrl_manager* m, _sctrl_obj* obj, _zorb_event* e, void**, unsigned long*) {
  return sctrl_scan_event(m, obj, e);
}

int OnTopN(_sctrl_manager*, _sctrl_obj*, _zorb_event* e, void**, unsigned long*) {
  // The path is the sender's text; it is read within the payload's size.
  if (e->data != nullptr) {
    const auto* text = static_cast<const char*>(e->data);
    // An unsized payload is read for at most 4096 bytes.
    const size_t limit = e->data_size != 0 ? e->data_size : 4096;
    const std::string path(text, strnlen(text, limit));
    topNScannedFiles.DumpTopNToFile(path.c_str());
  }
  return 0;
}

int OnQuarantineRestore(_sctrl_manager* m, _sctrl_obj*, _zorb_event* e, void** out, unsigned long* size) {
  // The same code is both returned and sent back as the 4-byte answer.
  const int32_t rc = scanctrl_zorb_module_handle_quarantine_file_restore_event(m, e);
  IntAnswer(rc, out, size);
  return rc;
}

int OnQuarantineDelete(_sctrl_manager* m, _sctrl_obj*, _zorb_event* e, void** out, unsigned long* size) {
  const int32_t rc = scanctrl_zorb_module_handle_quarantine_file_delete_event(m, e);
  IntAnswer(rc, out, size);
  return rc;
}

int OnQuarantineSize(_sctrl_manager*, _sctrl_obj*, _zorb_event*, void**, unsigned long*) {
  quarantine_check_usage(nullptr);
  return 0;
}

int OnQuarantineStatusReset(_sctrl_manager*, _sctrl_obj*, _zorb_event*, void**, unsigned long*) {
  // Bound to both machine query events in the table below, so such a query only resets the
  // quarantine status.
  quarantine_reset_status();
  return 0;
}

int OnEngineVersion(_sctrl_manager*, _sctrl_obj*, _zorb_event* e, void**, unsigned long*) {
  return sctrl_get_engine_version(e);
}

// Matched as a prefix: sizeof minus 1 drops the NUL, so longer names that start with this text
// also match.
constexpr char kOvkcprPatternName[] = "TOLVI Ovkcpr Pattern";

// Asks this module for its pattern versions (0x47d00b, sent to itself after
// the module lock was released) and writes the Ovkcpr one as "%ld%03d%02d";
// the text is cleared whatever the answer.
void FillOvkcprVersion(EventDispatchResultMetrics* metrics) {
  char* text = metrics->ovkcpr_version;
  // Cleared first, so every early return leaves an empty version.
  memset(text, 0, sizeof metrics->ovkcpr_version);
  _zorb_event* e = zorb_event_alloc(0);
  if (e == nullptr) {
    ZORB_LOG(2, "zorb_event_alloc() failed");
    return;
  }
  e->to = ZORB_EVENT_SCANENGINE;
  e->from = ZORB_EVENT_SCANENGINE;
  e->type = ZORB_EVENT_SCANENGINE_GET_PATTERNS_VER;
  send_zorb_event_sync(e);
  // The list is taken out of the event, and the event's result fields are cleared before release.
  // This function therefore owns the list and frees it at the end.
  auto* list = static_cast<zorb_patterns_version*>(e->result);
  e->result = nullptr;
  e->result_size = 0;
  e->result_free = nullptr;
  zorb_event_release(e);
  for (const zorb_patterns_version* node = list; node != nullptr; node = node->next) {
    if (strncmp(reinterpret_cast<const char*>(node->data), kOvkcprPatternName, sizeof kOvkcprPatternName - 1) != 0)
      continue;
    uint32_t numbers[3];
    // The three numbers sit at byte 64 of the node's data. memcpy avoids relying on alignment. For
    // example, 12, 345 and 6 become "1234506".
    memcpy(numbers, node->data + 64, sizeof numbers);
    snprintf(text, sizeof metrics->ovkcpr_version, "%ld%03d%02d", static_cast<long>(numbers[0]), static_cast<int>(numbers[1]),
             static_cast<int>(numbers[2]));
    SCAN_LOG(7, "%s version %s", kOvkcprPatternName, text);
    break;
  }
  zorb_event_free_patterns_version(list);
}

int OnMetrics(_sctrl_manager*, _sctrl_obj*, _zorb_event* e, void**, unsigned long*) {
  auto* result = static_cast<EventDispatchResult*>(e->result);
  // The event's result must be a metrics dispatch result of exactly the right size; otherwise the
  // handler returns 15 and changes nothing.
  if (e->result_size != sizeof(EventDispatchResult) ||
      !IsValidEventDispatchResult(result, ZORB_DISPATCH_RESULT_TYPE_METRICS)) {
    ZORB_LOG(3, "Invalide dispatch result pointer");
    return 15;
  }
  auto* metrics = static_cast<EventDispatchResultMetrics*>(result->payload);
  uint32_t scan_flag = 0, reason = 0;
  bool enabled = false;
  char* engine_metrics = nullptr;
  char* engine_telemetry = nullptr;
  // Any output this call cannot fill keeps the default set above: 0, false or null.
  am_engine_get_telemetry(&scan_flag, &reason, &enabled, &engine_metrics, &engine_telemetry);
  metrics->engine_scan_flag = static_cast<int32_t>(scan_flag);
  metrics->engine_disable_reason = static_cast<int32_t>(reason);
  metrics->engine_telemetry_enabled = enabled ? 1 : 0;
  // The strings left from an earlier call are freed before the new copies take their place. The
  // metrics then own the new copies.
  free(metrics->engine_metrics);
  free(metrics->engine_telemetry);
  metrics->engine_metrics = engine_metrics;
  metrics->engine_telemetry = engine_telemetry;
  SCAN_LOG(7, "scan flag %u reason %u telemetry %d", scan_flag, reason, enabled ? 1 : 0);
  FillOvkcprVersion(metrics);
  free(metrics->topn_scanned_files);
  metrics->topn_scanned_files = nullptr;
  // The old top-N text is freed and reset to null, then filled with the top 10 entries.
  topNScannedFiles.GetTopNMetrics(&metrics->topn_scanned_files, 10, true);
  return 0;
}

int OnSuspicious(_sctrl_manager*, _sctrl_obj*, _zorb_event* e, void**, unsigned long*) {
  return sctrl_process_suspicious_event(static_cast<zorb_scan_result*>(e->data));
}

int OnQueryVmConfig(_sctrl_manager*, _sctrl_obj* obj, _zorb_event* e, void** out, unsigned long* size) {
  // -2 is the answer when the payload is bad or no configuration matches.
  int32_t id = -2;
  if (const VmQuery* q = Query(e)) {
    _scanctrl_am_config_info* info = sctrl_am_get_config_info_by_uuid(obj, QueryId(q).c_str(), q->profile_type);
    if (info != nullptr) {
      id = info->am_config->config_id;
      // The configuration's reference is dropped as soon as its id has been read.
      am_config_info_ref_dec(info);
    }
  }
  IntAnswer(id, out, size);
  return 0;
}

int OnPatternsVersion(_sctrl_manager*, _sctrl_obj* obj, _zorb_event* e, void**, unsigned long*) {
  return sctrl_get_patterns_version(obj->engine_manager, e);
}

void FreeAmConfig(void* config) { zorb_event_free_am_config(static_cast<zorb_am_config*>(config)); }
void FreeRtscanFilter(void* filter) { zorb_event_free_rtscan_filter(static_cast<zorb_rtscan_filter*>(filter)); }

// Every failure returns 254 and leaves the event's result as it was.
int OnDupMsConfig(_sctrl_manager*, _sctrl_obj* obj, _zorb_event* e, void**, unsigned long*) {
  const VmQuery* q = Query(e);
  if (q == nullptr) return 254;
  _scanctrl_am_config_info* info = sctrl_am_get_config_info_by_uuid(obj, QueryId(q).c_str(), q->profile_type);
  if (info == nullptr) return 254;
  // The copy is made before the reference is dropped, because the copy reads from info.
  zorb_am_config* copy = zorb_am_config_copy(info->am_config);
  am_config_info_ref_dec(info);
  if (copy == nullptr) {
    SCAN_LOG(3, "zorb_am_config_t_copy() ERROR.");
    return 254;
  }
  // Any earlier result is freed with its own free function when it has one, otherwise with free.
  if (e->result != nullptr && e->result_free != nullptr) e->result_free(e->result);
  else free(e->result);
  e->result = copy;
  e->result_size = sizeof(zorb_am_config);
  // The event then owns the copy, and the result's free function is set to match it.
  e->result_free = FreeAmConfig;
  return 0;
}

// Duplicates a NULL-terminated list into a counted array; false when memory
// is short.
bool sctrl_strv_dup(const char** list, zorb_string_array* out) {
  // A null list is a success that leaves out untouched, so the array stays as calloc left it.
  if (list == nullptr) return true;
  uint32_t n = 0;
  while (list[n] != nullptr) ++n;
  out->items = static_cast<char**>(calloc(n, sizeof(char*)));
  if (out->items == nullptr) return false;
  for (uint32_t i = 0; i < n; ++i) {
    out->items[i] = strdup(list[i]);
    if (out->items[i] == nullptr) {
      // When a strdup fails, the copies already made and the array are freed. items is reset to
      // null and count is not set.
      for (uint32_t j = 0; j < i; ++j) free(out->items[j]);
      free(out->items);
      out->items = nullptr;
      return false;
    }
  }
  // count is set only after every string has been copied.
  out->count = n;
  return true;
}

// The caller owns the filter. exclude_procs is always left empty.
zorb_rtscan_filter* generate_rtscan_filter(const _scanctrl_am_config_info* info) {
  auto* f = static_cast<zorb_rtscan_filter*>(calloc(1, sizeof(zorb_rtscan_filter)));
  if (f == nullptr) return nullptr;
  if (!sctrl_strv_dup(info->scan_dir_array, &f->include_dirs) ||
      !sctrl_strv_dup(info->exception_dir_list, &f->exclude_dirs) ||
      !sctrl_strv_dup(nullptr, &f->exclude_procs) ||
      !sctrl_strv_dup(info->extlist_Process, &f->include_exts) ||
      !sctrl_strv_dup(info->extlist_ProcessExclude, &f->exclude_exts)) {
    // Partial copies are freed through the filter's own free function.
    zorb_event_free_rtscan_filter(f);
    return nullptr;
  }
  // The profile's flag is inverted: a scan-network setting of 0 becomes a not-scan flag of 1.
  f->cfg_not_scan_network_directory = info->am_config->cfg_scan_network_directory == 0 ? 1 : 0;
  return f;
}

int OnStartOds(_sctrl_manager*, _sctrl_obj* obj, _zorb_event* e, void**, unsigned long*) {
  const VmQuery* q = Query(e);
  // Every failure returns 0 and leaves no result.
  if (q == nullptr) return 0;
  _scanctrl_am_config_info* info = sctrl_am_get_config_info_by_uuid(obj, QueryId(q).c_str(), q->profile_type);
  if (info == nullptr) return 0;
  zorb_rtscan_filter* filter = generate_rtscan_filter(info);
  am_config_info_ref_dec(info);
  if (filter == nullptr) return 0;
  if (e->result != nullptr && e->result_free != nullptr) e->result_free(e->result);
  else free(e->result);
  e->result = filter;
  e->result_size = sizeof(zorb_rtscan_filter);
  e->result_free = FreeRtscanFilter;
  return 0;
}

int OnNothing(_sctrl_manager*, _sctrl_obj*, _zorb_event*, void**, unsigned long*) { return 0; }

int OnCloneVsc(_sctrl_manager*, _sctrl_obj* obj, _zorb_event* e, void**, unsigned long*) {
  // The sender owns both the id text and the handle it lends as result.
  const auto* id = static_cast<const char*>(e->data);
  // The data and result pointers are taken out of the event and its fields are zeroed before any
  // return, so the event never frees what the sender lent.
  auto* out = static_cast<VSCTYPE*>(e->result);
  const unsigned long out_size = e->result_size;
  e->data = nullptr;
  e->data_size = 0;
  e->result = nullptr;
  e->result_size = 0;
  // The id is read for at most 48 bytes.
  std::string wanted = id ? std::string(id, strnlen(id, SCTRL_VM_ID_LEN)) : std::string();
  _scanctrl_am_config_info* info =
      id ? sctrl_am_get_config_info_by_uuid(obj, wanted.c_str(), SCTRL_PROFILE_REALTIME) : nullptr;
  if (info == nullptr) {
    ZORB_LOG(3, "[scanctrl_zorb_module_receive_event] Failed to get AM config info for UUID: %s",
             id ? wanted.c_str() : "NULL");
    return 16;
  }
  int rc = 16;
  // The clone runs only when the lent buffer can hold a VSCTYPE; otherwise the handler returns 16.
  if (out != nullptr && out_size >= sizeof(VSCTYPE)) rc = am_engine_clone_vsc(out, info->engine);
  am_config_info_ref_dec(info);
  return rc;
}

// In the order the entry checks them; the first five run before the
// scan-object check.
const Handler kHandlers[] = {
    {ZORB_EVENT_DISPATCHER_GLOBAL_CONFIG, "ZORB_EVENT_DISPATCHER_GLOBAL_CONFIG", Lock::kReleased, OnGlobalConfig},
    {ZORB_EVENT_SCANENGINE_RESTART, "ZORB_EVENT_SCANENGINE_RESTART", Lock::kReleased, OnRestart},
    {ZORB_EVENT_DISPATCHER_PATTERN_UPDATE, "ZORB_EVENT_DISPATCHER_PATTERN_UPDATE", Lock::kReleased, OnPatternUpdate},
    {ZORB_EVENT_SCANENGINE_WAIT_RESTART, "ZORB_EVENT_SCANENGINE_WAIT_RESTART", Lock::kReleased, OnWaitRestart},
    {ZORB_EVENT_SCANENGINE_ENGINE_UPDATE, "ZORB_EVENT_SCANENGINE_ENGINE_UPDATE", Lock::kReleased, OnEngineUpdate},
    {ZORB_EVENT_DISPATCHER_VM_CONFIG, "ZORB_EVENT_DISPATCHER_VM_CONFIG", Lock::kHeld, OnVmConfig},
    {ZORB_EVENT_DISPATCHER_DELETE_VM, "ZORB_EVENT_COMMON_DELETE_VM", Lock::kHeld, OnDeleteVm},
    {ZORB_EVENT_COMMON_DELETE_VM, "ZORB_EVENT_COMMON_DELETE_VM", Lock::kHeld, OnDeleteVm},
    {ZORB_EVENT_SCANENGINE_QUARANTINE_FILE_RESTORE, "ZORB_EVENT_SCANENGINE_QUARANTINE_FILE_RESTORE", Lock::kReleased, OnQuarantineRestore},
    {ZORB_EVENT_SCANENGINE_QUARANTINE_FILE_DELETE, "ZORB_EVENT_SCANENGINE_QUARANTINE_FILE_DELETE", Lock::kReleased, OnQuarantineDelete},
    {ZORB_EVENT_SCANENGINE_QUARANTINE_SIZE_CALC, "ZORB_EVENT_SCANENGINE_QUARANTINE_SIZE_CALC", Lock::kReleased, OnQuarantineSize},
    {ZORB_EVENT_SCANENGINE_GET_ENGINE_VER, "ZORB_EVENT_SCANENGINE_GET_ENGINE_VER", Lock::kReleased, OnEngineVersion},
    {ZORB_EVENT_SCANENGINE_GET_TOPN_SCANNNED_FILES, "ZORB_EVENT_SCANENGINE_GET_TOPN_SCANNNED_FILES", Lock::kReleased, OnTopN},
    {ZORB_EVENT_DISPATCHER_GET_METRICS, "ZORB_EVENT_SCANENGINE_GET_METRICS", Lock::kReleased, OnMetrics},
    {ZORB_EVENT_SCANENGINE_SUSPICIOUS_EVENT, "ZORB_EVENT_SCANENGINE_SUSPICIOUS_EVENT", Lock::kReleased, OnSuspicious},
    {ZORB_EVENT_DISPATCHER_SCAN_SYNC, "ZORB_EVENT_COMMON_SCAN_SYNC", Lock::kNeedsObject, OnScan},
    {ZORB_EVENT_RT_FILE_PRE_READ, "ZORB_EVENT_COMMON_SCAN_SYNC", Lock::kNeedsObject, OnScan},
    {ZORB_EVENT_RT_FILE_POST_CLOSE, "ZORB_EVENT_COMMON_SCAN_SYNC", Lock::kNeedsObject, OnScan},
    {ZORB_EVENT_SCANENGINE_SCAN_SYNC, "ZORB_EVENT_COMMON_SCAN_SYNC", Lock::kNeedsObject, OnScan},
    {ZORB_EVENT_SCANENGINE_SCAN_SYNC_EX, "ZORB_EVENT_COMMON_SCAN_SYNC", Lock::kNeedsObject, OnScan},
    {ZORB_EVENT_SCANENGINE_SCAN_SYNC_RESULT, "ZORB_EVENT_COMMON_SCAN_SYNC", Lock::kNeedsObject, OnScan},
    {ZORB_EVENT_COMMON_SCAN_SYNC, "ZORB_EVENT_COMMON_SCAN_SYNC", Lock::kNeedsObject, OnScan},
    {ZORB_EVENT_COMMON_SCAN_ASYNC, "ZORB_EVENT_COMMON_SCAN_SYNC", Lock::kNeedsObject, OnScan},
    {ZORB_EVENT_SCANENGINE_QUERY_VM_CONFIG, "ZORB_EVENT_SCANENGINE_QUERY_VM_CONFIG", Lock::kNeedsObject, OnQueryVmConfig},
    {ZORB_EVENT_SCANENGINE_GET_PATTERNS_VER, "ZORB_EVENT_SCANENGINE_GET_PATTERNS_VER", Lock::kNeedsObject, OnPatternsVersion},
    {ZORB_EVENT_SCANENGINE_GET_DUP_MS_CONFIG, "ZORB_EVENT_SCANENGINE_GET_DUP_MS_CONFIG", Lock::kNeedsObject, OnDupMsConfig},
    {ZORB_EVENT_COMMON_START_ODS, "ZORB_EVENT_COMMON_START_ODS", Lock::kNeedsObject, OnStartOds},
    {ZORB_EVENT_COMMON_STOP_ODS, "ZORB_EVENT_COMMON_STOP_ODS", Lock::kNeedsObject, OnNothing},
    {ZORB_EVENT_DISPATCHER_QUERY_VM, "ZORB_EVENT_SCANENGINE_QUERY_VM", Lock::kNeedsObject, OnQuarantineStatusReset},
    {ZORB_EVENT_COMMON_QUERY_VM, "ZORB_EVENT_SCANENGINE_QUERY_VM", Lock::kNeedsObject, OnQuarantineStatusReset},
    {ZORB_EVENT_SCANENGINE_CLONE_VSC, "ZORB_EVENT_SCANENGINE_CLONE_VSC", Lock::kNeedsObject, OnCloneVsc},
};
// The first five table rows run even when no object is accessible.
constexpr size_t kAlwaysHandled = 5;

}  // namespace

// Returns 3 when there is no manager, the module is stopping, or no object is accessible, and 8
// for a null event. Otherwise the handler's code is returned, or 0 for a type that is not in the
// table.
int scanctrl_zorb_module_receive_event(void* instance, _zorb_event* event, void** out_result,
                                       unsigned long* out_size) {
  auto* m = static_cast<_sctrl_manager*>(instance);
  if (m == nullptr) {
    SCAN_LOG(3, "SCTRL object has NOT been initialized.");
    return 3;
  }
  if (event == nullptr) {
    SCAN_LOG(3, "Event is empty.");
    return 8;
  }
  std::unique_lock<std::mutex> lock(sctrl_mutex);
  // More than one working object means an old one remains, so it is cleaned before dispatch.
  if (m->working_objs > 1) {
    SCAN_LOG(5, "We found that there are more than 1 working objects: %d", m->working_objs);
    sctrl_manager_clean(m);
  }
  sctrl_manager_check_state(m);
  if (m->stopping == 1) {
    lock.unlock();
    SCAN_LOG(3, "Receiving shutdown. SCTRL object might be destroyed.");
    return 3;
  }
  const Handler* handler = nullptr;
  size_t index = 0;
  // Linear search; the first row with a matching type wins.
  for (; index < G_N_ELEMENTS(kHandlers); ++index)
    if (kHandlers[index].code == event->type) {
      handler = &kHandlers[index];
      break;
    }
  const bool always = handler != nullptr && index < kAlwaysHandled;
  // Types outside the first five rows, including unknown ones, are refused with 3 while
  // access_index has no object.
  if (!always && m->access_index >= SCTRL_NO_INDEX) {
    lock.unlock();
    SCAN_LOG(3, "SCTRL object has NOT been initialized.");
    return 3;
  }
  // An unknown type returns 0 without any log.
  if (handler == nullptr) return 0;
  // Suspicious events come often, so they are logged at level 7.
  const int level = event->type == ZORB_EVENT_SCANENGINE_SUSPICIOUS_EVENT ? 7 : 6;
  SCAN_LOG(level, ">>Receive Event: %s", handler->name);
  int rc;
  switch (handler->lock) {
    case Lock::kHeld:
      rc = handler->run(m, nullptr, event, out_result, out_size);
      lock.unlock();
      break;
    case Lock::kReleased:
      lock.unlock();
      rc = handler->run(m, nullptr, event, out_result, out_size);
      break;
    case Lock::kNeedsObject: {
      _sctrl_obj* obj = m->objs[m->access_index];
      if (obj == nullptr) {
        lock.unlock();
        SCAN_LOG(3, "SCTRL object has NOT been initialized.");
        return 3;
      }
      // The thread count is raised under the mutex to mark the object in use while the handler
      // runs unlocked. It is lowered under the mutex again, and every waiter on sctrl_cond is
      // woken.
      obj->threads += 1;
      lock.unlock();
      rc = handler->run(m, obj, event, out_result, out_size);
      lock.lock();
      const uint32_t left = --obj->threads;
      sctrl_leave_object(m, obj);
      sctrl_cond.notify_all();
      lock.unlock();
      // This log line always names the scan event, whatever handler ran.
      SCAN_LOG(7, "<<Receive Event: ZORB_EVENT_SCANENGINE_SCAN_SYNC (%u)", left);
      break;
    }
  }
  SCAN_LOG(level, "<<Receive Event: %s", handler->name);
  return rc;
}
