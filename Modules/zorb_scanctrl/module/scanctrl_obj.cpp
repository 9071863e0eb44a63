// Scan objects: creation over an engine manager, lookup of a machine's
// profile, the module-wide maximum scan size.
#include <ctime>
#include <cstdlib>
#include <cstring>

#include "scanctrl_internal.h"
#include "zorb_feedback_metadata.h"

namespace {
// The module-wide maximum scan size in MB, 0 until set. It is atomic, so the getter and setter
// need no lock.
std::atomic<uint32_t> g_max_file_scan_size_mb{0};
}

// Returns an object in state INIT, or nullptr after freeing whatever was made if allocation or the
// engine manager fails. The object has no manager until sctrl_do_start sets one.
_sctrl_obj* sctrl_do_init(int32_t nubra_enable, VS_NUBRA_HANDLE* handle) {
  auto* obj = new (std::nothrow) _sctrl_obj{};
  if (obj == nullptr) {
    SCAN_LOG(3, "sctrl_do_init(): malloc() failed.");
    return nullptr;
  }
  obj->nubra_enabled = nubra_enable;
  obj->engine_manager = am_engine_manager_new(nubra_enable, handle);
  if (obj->engine_manager == nullptr) {
    SCAN_LOG(3, "sctrl_do_init(): am_engine_manager_new() failed.");
    delete obj;
    return nullptr;
  }
  obj->state = SCTRL_STATE_INIT;
  return obj;
}

// The manager is stored before the engine starts, so lookups through obj->manager can find it. A
// null manager passes a null config manager to the start.
int sctrl_do_start(_sctrl_manager* m, _sctrl_obj* obj) {
  if (obj == nullptr) return 3;
  obj->manager = m;
  return am_vm_engine_manager_start(m ? m->m_pconfig_manager : nullptr, obj->engine_manager);
}

// Only detaches the engine manager. The object and its engine manager are freed later by
// sctrl_do_end, which FreeInstance calls right after this.
int sctrl_do_stop(_sctrl_obj* obj) {
  if (obj == nullptr) return 3;
  am_engine_manager_detach(obj->engine_manager);
  return 0;
}

void sctrl_do_end(_sctrl_obj* obj) {
  if (obj == nullptr) return;
  am_engine_manager_delete(obj->engine_manager);
  delete obj;
}

// The caller must hold sctrl_mutex. A realtime profile picks an hourly slot of the week: Tuesday
// (tm_wday 2) at 13:00 gives 2*24+13 = 61, within 0..167. A found info gets a reference added,
// which the caller then holds. A null slot returns nullptr with no reference taken.
_scanctrl_am_config_info* sctrl_am_lookup_locked(_sctrl_manager* m, const char* uuid,
                                                 int32_t profile_type) {
  int slot = -1;
  if (profile_type == SCTRL_PROFILE_REALTIME) {
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    slot = local.tm_wday * 24 + local.tm_hour;
  } else if (profile_type != SCTRL_PROFILE_MANUAL && profile_type != SCTRL_PROFILE_SCHEDULED) {
    SCAN_LOG(3, "sctrl_am_get_config_info_by_uuid(): unknown profile type: %d", profile_type);
    return nullptr;
  }
  // The profile type is checked before these null checks, so an unknown type is logged even when
  // the arguments are null.
  if (m == nullptr || m->m_pvm_manager == nullptr || uuid == nullptr) return nullptr;
  for (GList* l = m->m_pvm_manager->m_vmlist; l != nullptr; l = l->next) {
    auto* vm = static_cast<_scanctrl_vm*>(l->data);
    // Compares up to and including uuid's terminator, at most SCTRL_VM_ID_LEN bytes, so an id that
    // merely starts with uuid does not match.
    if (memcmp(vm->id, uuid, strnlen(uuid, SCTRL_VM_ID_LEN - 1) + 1) != 0) continue;
    _scanctrl_am_config_info* info = slot >= 0 ? vm->rts[slot]
                                     : profile_type == SCTRL_PROFILE_MANUAL ? vm->ms
                                                                            : vm->ss;
    if (info == nullptr)
      SCAN_LOG(7, "Use config_id=NULL");
    else
      am_config_info_ref_inc(info);
    return info;
  }
  SCAN_LOG(3, "%s(%.48s) can not found vm.", "ERROR sctrl_am_get_vm_by_uuid", uuid);
  return nullptr;
}

// Takes sctrl_mutex itself. Calling it with that std::mutex already held would deadlock; such
// callers use sctrl_am_lookup_locked instead.
_scanctrl_am_config_info* sctrl_am_get_config_info_by_uuid(_sctrl_obj* obj, const char* uuid,
                                                           int32_t profile_type) {
  if (obj == nullptr) {
    SCAN_LOG(3, "sctrl_am_get_config_info_by_uuid(): sctrlObj is NULL.");
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(sctrl_mutex);
  return sctrl_am_lookup_locked(obj->manager, uuid, profile_type);
}

uint32_t sctrl_get_max_file_scan_size(void) { return g_max_file_scan_size_mb.load(); }

// Returns the previous maximum.
uint32_t sctrl_set_max_file_scan_size(uint32_t mb) { return g_max_file_scan_size_mb.exchange(mb); }

// Only rejects a null result with -1; otherwise it does nothing and returns 0.
int sctrl_process_suspicious_event(zorb_scan_result* result) {
  if (result == nullptr) {
    SCAN_LOG(3, "Invalid input: sresult is NULL");
    return -1;
  }
  SCAN_LOG(4, "Function not supported on this platform");
  return 0;
}

// Returns a zero-filled record from calloc, which the caller owns and releases with free; no field
// is converted.
zorb_feedback_metadata* sctrl_convert_scan_result_to_feedback_metadata(zorb_scan_result* result) {
  if (result == nullptr) {
    SCAN_LOG(3, "Invalid input: scan result is NULL");
    return nullptr;
  }
  auto* metadata = static_cast<zorb_feedback_metadata*>(calloc(1, sizeof(zorb_feedback_metadata)));
  if (metadata == nullptr) {
    SCAN_LOG(3, "Memory allocation failed for feedback metadata");
    return nullptr;
  }
  SCAN_LOG(4, "Conversion not supported on this platform");
  return metadata;
}
