// Global configuration, per-machine configuration and machine removal. All
// three run with sctrl_mutex held by the event entry.
#include <strings.h>

#include <cstring>

#include "scanctrl_internal.h"
#include "scanctrl_quarantine.h"

// Effective setting the assignment handler derives from the local override and each machine's
// configuration.
int32_t final_xdr_wave_fields_enabled = 0;
// Stays 128 until a local override or a configuration supplies a nonzero value.
int32_t final_process_chain_info_size_threshold_kb = 128;
int32_t sctrl_sap_enable = 0;

namespace {

// Upper bound on profiles in one assignment and the size of the per-thread lookup table.
constexpr int kMaxProfiles = 1024;
// Must agree with the sap entry of kFeatures.
constexpr uint16_t kSapFeatureBit = 0x0080;

// Feature bits of the global configuration's feature mask, in log order.
struct FeatureName {
  const char* name;
  uint16_t bit;
};
const FeatureName kFeatures[] = {{"ac", 0x8000},  {"am", 0x4000},    {"dpi", 0x2000}, {"fw", 0x1000},
                                 {"icap", 0x0800}, {"im", 0x0400},    {"li", 0x0200},  {"relay", 0x0100},
                                 {"sap", 0x0080},  {"urv", 0x0040},   {"sensor", 0x0020}};

// Unknown names read as 0.
int Bit(const zorb_global_config* g, const char* name) {
  for (const FeatureName& f : kFeatures)
    if (strcmp(f.name, name) == 0) return (g->feature_mask & f.bit) ? 1 : 0;
  return 0;
}

void dump_global_config(const zorb_global_config* g) {
  // Logged only when bit 0x80 of the log mask is set; the proxy password is shown masked.
  if ((zorb_log_mask & 0x80u) == 0) return;
  SCAN_LOG(7, "conf_from_agent: %d", g->conf_from_agent);
  SCAN_LOG(7, "[NUBRA Setting]");
  SCAN_LOG(7, "nubra_enable = %u", g->nubra_enable);
  SCAN_LOG(7, "global_server_enable = %u", g->global_server_enable);
  SCAN_LOG(7, "nubra_global_server = %s", g->nubra_global_server ? g->nubra_global_server : "");
  SCAN_LOG(7, "n_nubra_server = %d", g->n_nubra_server);
  for (int i = 0; i < g->n_nubra_server && g->nubra_servers != nullptr; ++i)
    SCAN_LOG(7, "nubra_servers[%d] = %s", i, g->nubra_servers[i] ? g->nubra_servers[i] : "");
  SCAN_LOG(7, "proxy_enable = %d", g->proxy_enable);
  SCAN_LOG(7, "proxy_addr = %s", g->proxy_addr ? g->proxy_addr : "");
  SCAN_LOG(7, "proxy_port = %u", g->proxy_port);
  SCAN_LOG(7, "proxy_auth_enable = %d", g->proxy_auth_enable);
  SCAN_LOG(7, "proxy_auth_user = %s", g->proxy_auth_user ? g->proxy_auth_user : "");
  SCAN_LOG(7, "proxy_auth_pass = %s", g->proxy_auth_pass ? "******" : "");
  SCAN_LOG(7, "[Quarantine Setting]");
  SCAN_LOG(7, "max_quarantined_space_mb = %u", g->max_quarantined_space_mb);
  SCAN_LOG(7, "max_guest_quarantined_space_mb = %u", g->max_guest_quarantined_space_mb);
  SCAN_LOG(7, "max_quarantined_file_size_b = %u", g->max_quarantined_file_size_b);
  SCAN_LOG(7, "enable_auto_purge_quarantined_folder = %u", g->auto_purge_quarantine);
  SCAN_LOG(7, "[Scan Setting]");
  SCAN_LOG(7, "max_file_scan_size_mb = %u", g->max_file_scan_size_mb);
  SCAN_LOG(7,
           "[Enabled Features]: ac=%d, am=%d, dpi=%d, fw=%d, icap=%d, im=%d, li=%d, relay=%d, sap=%d, "
           "urv=%d, sensor=%d",
           Bit(g, "ac"), Bit(g, "am"), Bit(g, "dpi"), Bit(g, "fw"), Bit(g, "icap"), Bit(g, "im"),
           Bit(g, "li"), Bit(g, "relay"), Bit(g, "sap"), Bit(g, "urv"), Bit(g, "sensor"));
}

// Profile index of an assignment byte: -1 for none.
int Index(uint8_t raw) { return raw == 0xff ? -1 : raw; }

}  // namespace

int scanctrl_zorb_module_handle_global_config_event(_sctrl_manager* m, _zorb_event* event) {
  // Held for the whole handler, except while waiting on a restart.
  std::unique_lock<std::mutex> lock(sctrl_mutex);
  const int32_t old = m->nubra_enable;
  auto* g = static_cast<zorb_global_config*>(event->data);
  if (g == nullptr) {
    SCAN_LOG(3, "NULL == pglobal_config");
    SCAN_LOG(3, "scanctrl_zorb_module_handle_global_config_event");
    return 0;
  }
  dump_global_config(g);
  // Once an agent configuration is in force, a configuration from another origin is dropped; the
  // reverse direction is applied.
  if (g->conf_from_agent == 0 && m->conf_from_agent == 1) {
    SCAN_LOG(2, "global conf (%d -> %d) is configured by agent, so skip the configuration", 1, 0);
    return 0;
  }
  SCAN_LOG(4, "working_objs:%d - global conf (%d -> %d) is configuring...", m->working_objs,
           m->conf_from_agent, g->conf_from_agent);
  // A set_config failure returns before any quarantine, feature or size setting changes; with no
  // NUBRA interface, NUBRA is simply turned off.
  if (m->nubra_ops != nullptr) {
    const int rc = m->nubra_ops->set_config ? m->nubra_ops->set_config(m->nubra_ctx, g) : 0;
    if (rc != 0) {
      SCAN_LOG(3, "scanctrl_zorb_module_handle_global_config_event");
      return rc;
    }
    m->nubra_enable = static_cast<int32_t>(g->nubra_enable);
  } else {
    m->nubra_enable = 0;
    SCAN_LOG(5, "NUBRA is not available. Turn off NUBRA");
  }
  quarantine_set_config(g);
  // A nonzero low byte from either hook asks for a restart below.
  const int a = on_tolvix_config_change(g);
  const int b = on_suspicious_event_config_change(g);
  SCAN_LOG(5, "final_hypersensitive_mode_enabled=%d final_suspicious_trigger_type=%d",
           final_hypersensitive_mode_enabled, final_suspicious_trigger_type);
  sctrl_sap_enable = (g->feature_mask & kSapFeatureBit) ? 1 : 0;
  const uint32_t old_size = m->max_file_scan_size_mb;
  m->max_file_scan_size_mb = g->max_file_scan_size_mb;
  sctrl_set_max_file_scan_size(g->max_file_scan_size_mb);
  SCAN_LOG(6, "max file scan size: old[%d] MB -> now[%d] MB", static_cast<int>(old_size),
           static_cast<int>(g->max_file_scan_size_mb));
  SCAN_LOG(7, "%s[%d] now[%d]", "last", old, m->nubra_enable);
  int answer = 0;
  // A restart an earlier configuration asked for and that failed is asked
  // again: the same configuration sent again is how it is put in force.
  if (m->working_objs == 0 || m->nubra_enable != old || ((a | b) & 0xff) != 0 || sctrl_config_restart_owed()) {
    sctrl_ask_config_restart();
    if ((event->flags & ZORB_EVENT_FLAG_RESTART_APART) == 0) {
      // The new set loads with the lock let go; what serves meanwhile is the
      // object before it.
      lock.unlock();
      answer = sctrl_wait_config_restart(m);
      lock.lock();
    }
    // Otherwise its sender waits for it once it holds no lock of its own,
    // so no request of another waits behind this restart or the one in flight.
  }
  // The origin is adopted only when the restart, if any, succeeded, so a failed one leaves the
  // earlier origin in force.
  if (answer == 0) m->conf_from_agent = g->conf_from_agent;
  sctrl_follow_cloud_check(m);
  SCAN_LOG(5, "%sold[%d] new[%d].", "NUBRA enable change ", old, m->nubra_enable);
  return answer;
}

namespace {

// Deleting the machine releases the references taken for the slots assigned so far.
int AssignmentError(const char* what, int index, int n, _scanctrl_vm* vm) {
  SCAN_LOG(3, "%sindex[%d] [%d]", what, index, n);
  scanctrl_am_vm_delete(vm);
  return -1;
}

int ApplyAssignment(_sctrl_manager* m, const zorb_vm_config* c) {
  const int n = c->am_config_count;
  // Counts outside 0 to kMaxProfiles are refused before anything is added.
  if (n < 0 || n > kMaxProfiles) return -1;
  // Entry i holds the registry's record for the i-th profile of this configuration.
  static thread_local _scanctrl_am_config_info* infos[kMaxProfiles];
  for (int i = 0; i < n; ++i) {
    infos[i] = scanctrl_am_config_add(m->m_pconfig_manager, c->am_configs ? c->am_configs[i] : nullptr);
    if (infos[i] == nullptr) {
      SCAN_LOG(3, "zorb_am_config_t_add() ERROR.");
      return -1;
    }
  }
  _scanctrl_vm* vm = scanctrl_am_vm_new();
  if (vm == nullptr) return -1;
  memcpy(vm->id, c->vm_uuid, SCTRL_VM_ID_LEN);
  vm->conf_from_agent = c->origin;
  const int ms = Index(c->assignment.ms_idx);
  const int ss = Index(c->assignment.ss_idx);
  // Each index is checked against the count before use; e.g. with 2 profiles, an index of 2 fails,
  // while 0xff leaves the slot empty.
  if (ms >= n) return AssignmentError("ERROR manual_scan_index >= pset_am_vm_config->n_am_config ", ms, n, vm);
  if (ms >= 0) vm->ms = infos[ms];
  // Each assigned slot takes one reference of its own.
  if (vm->ms) am_config_info_ref_inc(vm->ms);
  if (ss >= n) return AssignmentError("ERROR schedule_scan_index >= pset_am_vm_config->n_am_config ", ss, n, vm);
  if (ss >= 0) vm->ss = infos[ss];
  if (vm->ss) am_config_info_ref_inc(vm->ss);
  for (int slot = 0; slot < SCTRL_RT_SLOTS; ++slot) {
    const int rt = Index(c->assignment.rts_idx[slot]);
    if (rt >= n) return AssignmentError("ERROR realtime_scan_index >= pset_am_vm_config->n_am_config", rt, n, vm);
    if (rt < 0) continue;
    vm->rts[slot] = infos[rt];
    am_config_info_ref_inc(vm->rts[slot]);
  }
  // A matching id makes the existing entry take vm's contents; vm is then deleted, dropping the
  // extra references the merge gave it.
  _scanctrl_vm* kept = scanctrl_am_vm_add(m->m_pvm_manager, vm);
  if (kept == nullptr) {
    scanctrl_am_vm_delete(vm);
    return -1;
  }
  if (kept != vm) scanctrl_am_vm_delete(vm);
  scanctrl_am_config_drop_unused(m);
  return 0;
}

}  // namespace

int scanctrl_zorb_module_handle_am_assignment_event(_sctrl_manager* m, _zorb_event* event) {
  auto* c = static_cast<zorb_vm_config*>(event->data);
  if (c == nullptr) {
    SCAN_LOG(3, "ERROR scanctrl_zorb_module_handle_am_assignment_event()");
    return -1;
  }
  char id[SCTRL_VM_ID_LEN + 1] = {0};
  memcpy(id, c->vm_uuid, SCTRL_VM_ID_LEN);
  SCAN_LOG(6, "vm [%s] conf_from_agent:%d.", id, c->origin);
  // A configuration of origin 0 is skipped for a known machine set by the agent; an unknown
  // machine, or any agent configuration, is applied.
  if (c->origin == 0) {
    for (GList* l = m->m_pvm_manager->m_vmlist; l != nullptr; l = l->next) {
      auto* vm = static_cast<_scanctrl_vm*>(l->data);
      if (strncasecmp(vm->id, id, SCTRL_VM_ID_LEN + 1) != 0) continue;
      if (vm->conf_from_agent != 0) {
        SCAN_LOG(2, "vm [%s] is configured by agent, so skip the configuration", id);
        return 0;
      }
      SCAN_LOG(6, "vm [%s] is not configured by agent.", id);
      break;
    }
  } else {
    SCAN_LOG(6, "vm [%s] is configuring by agent.", id);
  }
  if (ApplyAssignment(m, c) != 0) {
    SCAN_LOG(3, "ERROR scanctrl_zorb_module_handle_am_assignment_event()");
    return -1;
  }
  // A local value other than -1 overrides the level the configuration carries.
  final_xdr_wave_fields_enabled =
      sctrl_xdr_wave_fields_enabled != -1 ? sctrl_xdr_wave_fields_enabled : c->xdr_wave_level;
  // The local threshold comes first, then the configuration's; when both are 0, the previous value
  // stays.
  if (sctrl_process_chain_info_size_threshold_kb != 0)
    final_process_chain_info_size_threshold_kb = sctrl_process_chain_info_size_threshold_kb;
  else if (c->process_chain_size_threshold_kb != 0)
    final_process_chain_info_size_threshold_kb = c->process_chain_size_threshold_kb;
  SCAN_LOG(5, "final_xdr_wave_fields_enabled=%d final_process_chain_info_size_threshold_kb=%d",
           final_xdr_wave_fields_enabled, final_process_chain_info_size_threshold_kb);
  return 0;
}

int scanctrl_zorb_module_handle_delete_vm_config_event(_sctrl_manager* m, _zorb_event* event) {
  if (m->m_pvm_manager == nullptr) {
    SCAN_LOG(3, "NULL == sctrl_M->m_pvm_manager");
    SCAN_LOG(3, "scanctrl_zorb_module_handle_delete_vm_config_event");
    return 0;
  }
  const auto* id = static_cast<const char*>(event->data);
  if (id == nullptr) {
    SCAN_LOG(3, "%s[%s]", "vm not found ", "NULL");
    SCAN_LOG(3, "scanctrl_zorb_module_handle_delete_vm_config_event");
    return 0;
  }
  // The payload may be a bare 48-byte id: never read past it.
  char wanted[SCTRL_VM_ID_LEN + 1] = {0};
  // A data_size from 1 to SCTRL_VM_ID_LEN - 1 bounds the read, e.g. 36 reads at most 36 bytes; any
  // other size reads at most SCTRL_VM_ID_LEN.
  const size_t avail = event->data_size > 0 && event->data_size < SCTRL_VM_ID_LEN
                           ? static_cast<size_t>(event->data_size)
                           : SCTRL_VM_ID_LEN;
  memcpy(wanted, id, strnlen(id, avail));
  // Only the first entry with a matching id is unlinked and deleted; an unknown id is logged and
  // still returns 0.
  for (GList* l = m->m_pvm_manager->m_vmlist; l != nullptr; l = l->next) {
    auto* vm = static_cast<_scanctrl_vm*>(l->data);
    if (strncasecmp(vm->id, wanted, SCTRL_VM_ID_LEN) != 0) continue;
    SCAN_LOG(7, "%s[%s]", "vm found, and delete", wanted);
    m->m_pvm_manager->m_vmlist = g_list_delete_link(m->m_pvm_manager->m_vmlist, l);
    scanctrl_am_vm_delete(vm);
    return 0;
  }
  SCAN_LOG(3, "%s[%s]", "vm not found ", wanted);
  SCAN_LOG(3, "scanctrl_zorb_module_handle_delete_vm_config_event");
  return 0;
}
