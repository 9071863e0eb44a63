// Module frame: operations table, init/start/stop/destroy and the loaded
// notification; the cloud plug-in it binds is the process's (scanctrl_nubra_binding.cpp),
// as is the state every copy shares (scanctrl_process_state.cpp).

#include <chrono>
#include <cstdlib>

#include "scanctrl_internal.h"
#include "scanctrl_temp_files.h"
#include "scanctrl_topn.h"
#include "zorb_dispatch.h"
#include "zorb_module.h"

namespace {

// A stop's drain looks again every pass and logs that it is pending once a
// second; at most 60 s whatever the manager says.
constexpr auto kDrainPass = std::chrono::milliseconds(100);
constexpr int kDrainPasses = 600;
constexpr int kDrainPassesPerNotice = 10;

const zorb_dispatch_row kDispatchRows[] = {
    {ZORB_EVENT_DISPATCHER_QUERY_VM, 2, ZORB_DISPATCH_MODE_SYNC, 0},
    {ZORB_EVENT_DISPATCHER_DELETE_VM, 2, ZORB_DISPATCH_MODE_SYNC, 0},
    {ZORB_EVENT_DISPATCHER_GLOBAL_CONFIG, 2, ZORB_DISPATCH_MODE_SYNC, 0},
    {ZORB_EVENT_DISPATCHER_VM_CONFIG, 2, ZORB_DISPATCH_MODE_SYNC, 0},
    {ZORB_EVENT_DISPATCHER_PATTERN_UPDATE, 2, ZORB_DISPATCH_MODE_SYNC, 0},
    {ZORB_EVENT_DISPATCHER_GET_METRICS, 2, ZORB_DISPATCH_MODE_SYNC, 0},
};

void FreeInstance(_sctrl_manager* m) {
  for (_sctrl_obj*& obj : m->objs) {
    if (obj == nullptr) continue;
    sctrl_do_stop(obj);
    sctrl_do_end(obj);
    obj = nullptr;
  }
  if (m->m_pvm_manager) scanctrl_am_vm_manager_delete(m->m_pvm_manager);
  if (m->m_pconfig_manager) scanctrl_am_config_manager_delete(m->m_pconfig_manager);
  sctrl_nubra_release(m);
  delete m;
}

void* scanctrl_zorb_module_init(const char* arguments) {
  // A kept copy's scans may still read the flags and options: each is
  // switched in place, never set back to a default first.
  sctrl_apply_options(arguments);
  __atomic_store_n(&sctrl_is_going_to_stop, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&sctrl_reload_leave, 0, __ATOMIC_RELAXED);
  sctrl_process_state_join();
  auto* m = new (std::nothrow) _sctrl_manager{};
  if (m == nullptr) {
    SCAN_LOG(3, "SCTRL initialization failed.");
    sctrl_process_state_leave();
    return nullptr;
  }
  m->nr_objs = static_cast<uint16_t>(sctrl_max_objs);
  m->access_index = SCTRL_NO_INDEX;
  m->m_pconfig_manager = scanctrl_am_config_manager_new();
  m->m_pvm_manager = scanctrl_am_vm_manager_new();
  sctrl_nubra_acquire(m);
  if (m->m_pconfig_manager == nullptr || m->m_pvm_manager == nullptr) {
    SCAN_LOG(3, "SCTRL initialization failed.");
    FreeInstance(m);
    sctrl_process_state_leave();
    return nullptr;
  }
  m->m_pconfig_manager->instance = m;
  m->nubra_enable = 0;
  SCAN_LOG(7, "SCTRL module has initialized.");
  return m;
}

int scanctrl_zorb_module_start(void* instance) {
  auto* m = static_cast<_sctrl_manager*>(instance);
  if (m == nullptr) {
    SCAN_LOG(3, "scanctrl_zorb_module_start(): sctrl_M is null.");
    return 3;
  }
  {
    std::lock_guard<std::mutex> lock(sctrl_mutex);
    m->stopping = 0;
  }
  __atomic_store_n(&sctrl_is_going_to_stop, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&sctrl_reload_leave, 0, __ATOMIC_RELAXED);
  // The engine's cleaned copies and rewritten archives are made here,
  // without names; what an older or killed process left named goes.
  if (g_mkdir_with_parents(ZORB_AM_PATH_TMP, 0700) != 0) SCAN_LOG(3, "mkdir(%s) failed", ZORB_AM_PATH_TMP);
  sctrl_sweep_temporaries(ZORB_AM_PATH_TMP);
  ZORBDispatchEventRegister(ZORB_EVENT_SCANENGINE, G_N_ELEMENTS(kDispatchRows), kDispatchRows);
  scanctrl_loaded();
  int rc = 0;
  sctrl_scheduler_start(&rc);
  if (rc != 0) {
    SCAN_LOG(3, "pthread_create() schedule failed: rc=%d", rc);
    return 4;
  }
  SCAN_LOG(7, "SCTRL module has started.");
  return 0;
}

void scanctrl_zorb_module_stop(void* instance) {
  auto* m = static_cast<_sctrl_manager*>(instance);
  if (m == nullptr) return;
  // A reload stops this copy once the files it asked to leave have left or
  // its bound has passed: a file still inside finishes on this copy (kept
  // for it), neither failed as at the daemon's stop nor asked to leave any
  // more, and this stop, run under the manager's lock, does not wait for it.
  const bool reload = zorb_module_reload_asked(ZORB_EVENT_SCANENGINE) != 0;
  if (reload)
    __atomic_store_n(&sctrl_reload_leave, 0, __ATOMIC_RELAXED);
  else
    __atomic_store_n(&sctrl_is_going_to_stop, 1, __ATOMIC_RELAXED);
  sctrl_scheduler_stop();
  ZORBDispatchEventUnregister(ZORB_EVENT_SCANENGINE, 0, nullptr);
  const int rc = sctrl_send_simple_event(ZORB_EVENT_RTSCAN, ZORB_EVENT_COMMON_SCANENGINE_UNLOADED, false);
  if (rc == 0)
    ZORB_LOG(5, "scanctrl - scanctrl_unloaded() ok");
  else
    ZORB_LOG(2, "scanctrl - scanctrl_unloaded() failed: %d", rc);
  {
    std::unique_lock<std::mutex> lock(sctrl_mutex);
    for (int pass = 1;; ++pass) {
      m->stopping = 1;
      for (_sctrl_obj* obj : m->objs)
        if (obj != nullptr) obj->shutdown = 1;
      const auto drained = [m] { return m->working_objs == 0 && m->retired_objs == 0; };
      if (drained()) break;
      sctrl_manager_clean(m);
      if (drained() || reload || pass >= kDrainPasses) break;
      // What is left is held by threads the hung-call watch gave up, or by
      // threads still inside at the stop's bound (an on-access scan in a read
      // no job watches): they keep their objects (destroy never frees under
      // them, and the manager keeps this instance for them), and the stop
      // does not wait for a read that may never come back.
      if (zorb_module_stop_wait_over(ZORB_EVENT_SCANENGINE) != 0) {
        SCAN_LOG(4, "SCTRL module stop leaves %u objects to scans still inside", m->retired_objs + m->working_objs);
        break;
      }
      if (pass % kDrainPassesPerNotice == 1) SCAN_LOG(7, "SCTRL module stop pending...");
      sctrl_cond.wait_for(lock, kDrainPass);
    }
  }
  if (m->nubra_ops != nullptr && m->nubra_ctx != nullptr && m->nubra_ops->stop != nullptr)
    m->nubra_ops->stop(m->nubra_ctx);
  topNScannedFiles.FlushCache();
  SCAN_LOG(7, "SCTRL module has stopped.");
}

void scanctrl_zorb_module_destroy(void* instance) {
  auto* m = static_cast<_sctrl_manager*>(instance);
  if (m == nullptr) {
    SCAN_LOG(3, "scanctrl_zorb_module_destroy(): sctrl_M is null.");
    return;
  }
  {
    // Scans still holding an object after the drain keep it, and the
    // library, alive: wait for them rather than free under them.
    std::unique_lock<std::mutex> lock(sctrl_mutex);
    m->stopping = 1;
    sctrl_cond.wait(lock, [m] {
      if (m->retired_objs != 0) return false;
      for (_sctrl_obj* obj : m->objs)
        if (obj != nullptr && obj->threads != 0) return false;
      return true;
    });
  }
  FreeInstance(m);
  sctrl_process_state_leave();
  SCAN_LOG(7, "SCTRL module has destroyed.");
}

uint32_t scanctrl_zorb_module_id(void) { return ZORB_EVENT_SCANENGINE; }
uint32_t scanctrl_zorb_module_interested_event(void*) { return ZORB_EVENT_SCANENGINE; }
// A reload's stop asks the files inside to leave and be asked again of the
// new copy; only the daemon's stop (or a feature turned off) ends them.
void scanctrl_zorb_module_notify_stop(void*) {
  if (zorb_module_reload_asked(ZORB_EVENT_SCANENGINE) != 0)
    __atomic_store_n(&sctrl_reload_leave, 1, __ATOMIC_RELAXED);
  else
    __atomic_store_n(&sctrl_is_going_to_stop, 1, __ATOMIC_RELAXED);
}

zorb_module_operations scanctrl_zorb_module_ope = {
    scanctrl_zorb_module_init,   scanctrl_zorb_module_destroy,
    scanctrl_zorb_module_start,  scanctrl_zorb_module_stop,
    scanctrl_zorb_module_interested_event, scanctrl_zorb_module_receive_event,
    scanctrl_zorb_module_id,     nullptr,
    scanctrl_zorb_module_notify_stop,
};

__attribute__((constructor)) void scanctrl_so_loaded(void) {
  ZORB_LOG(4, "*** scanctrl_so_loaded() ***\n");
}
__attribute__((destructor)) void scanctrl_so_unloading(void) {
  ZORB_LOG(4, "*** scanctrl_so_unloading() ***\n");
}

}  // namespace

extern "C" __attribute__((visibility("default"))) zorb_module_operations* get_zorb_operations(void) {
  return &scanctrl_zorb_module_ope;
}

int sctrl_send_simple_event(uint32_t to, uint32_t code, bool sync, uint32_t flags) {
  _zorb_event* e = zorb_event_alloc(0);
  if (e == nullptr) return kSimpleEventNoEvent;
  e->to = to;
  e->from = ZORB_EVENT_SCANENGINE;
  e->type = code;
  e->flags = flags;
  // The caller logs a failed send with its own text: the result is the send's.
  const int rc = sync ? send_zorb_event_sync(e) : send_zorb_event_async(e);
  zorb_event_release(e);
  return rc;
}

int scanctrl_loaded(void) {
  const int rc = sctrl_send_simple_event(ZORB_EVENT_DISPATCHER_ID, ZORB_EVENT_DISPATCHER_SCANENGINE_LOADED, false);
  if (rc == 0)
    ZORB_LOG(5, "scanctrl - scanctrl_loaded() ok");
  else
    ZORB_LOG(2, "scanctrl - scanctrl_loaded() failed: %d", rc);
  return rc;
}
