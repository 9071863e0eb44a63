// zorb_vm_config and zorb_global_config: constructors and destructors.
#include <stdlib.h>
#include <string.h>

#include "record_util.h"
#include "zorb_config_records.h"

using zorb_records::FreeTextArray;

namespace {

// Member pointers to the owned text fields; zorb_event_free_vm_config frees each through
// config->*t, so an owned text added to zorb_vm_config must be listed here or it is never freed.
constexpr char* zorb_vm_config::*kVmTexts[] = {
    &zorb_vm_config::kernel_exclude_folder,     &zorb_vm_config::kernel_exclude_file,
    &zorb_vm_config::kernel_exclude_process,    &zorb_vm_config::kernel_exclude_folder_all,
    &zorb_vm_config::kernel_exclude_file_all,   &zorb_vm_config::kernel_exclude_process_all,
};

constexpr char* zorb_global_config::*kGlobalTexts[] = {
    &zorb_global_config::nubra_global_server,   &zorb_global_config::proxy_addr,
    &zorb_global_config::proxy_auth_user,       &zorb_global_config::proxy_auth_pass,
    &zorb_global_config::woxmGUID,              &zorb_global_config::agentGUID,
    &zorb_global_config::host_guid,             &zorb_global_config::host_name,
    &zorb_global_config::tenant_guid,           &zorb_global_config::tenant_name,
    &zorb_global_config::company_id,            &zorb_global_config::plevo_server,
    &zorb_global_config::database_key,          &zorb_global_config::agent_version,
    &zorb_global_config::agent_harden_password, &zorb_global_config::fast_track_status,
    &zorb_global_config::skip_fs_types_rtscan,  &zorb_global_config::cpu_usage_text,
    &zorb_global_config::sys_root_ca,           &zorb_global_config::filter_driver_version,
    &zorb_global_config::fs_filter_driver_version, &zorb_global_config::reset_time_stamp,
};

}  // namespace

extern "C" {

// calloc zeroes the record, so every text is null and every count zero; with count 0, am_configs
// stays null, otherwise it gets count null slots, and a failed slot allocation frees the record
// and returns null.
zorb_vm_config* zorb_event_new_vm_config(const char* uuid, unsigned long count) {
  auto* c = static_cast<zorb_vm_config*>(calloc(1, sizeof(zorb_vm_config)));
  if (!c) return nullptr;
  if (count > 0) {
    c->am_configs = static_cast<zorb_am_config**>(calloc(count, sizeof(zorb_am_config*)));
    if (!c->am_configs) {
      free(c);
      return nullptr;
    }
    c->am_config_count = static_cast<int32_t>(count);
  }
  // The assignment index fields are set to all-ones bytes (255) rather than the zero that calloc
  // left.
  c->assignment.ss_idx = 255;
  c->assignment.ms_idx = 255;
  memset(c->assignment.rts_idx, 0xFF, sizeof c->assignment.rts_idx);
  // At most 47 characters: the last byte always stays NUL.
  if (uuid) memcpy(c->vm_uuid, uuid, strnlen(uuid, sizeof c->vm_uuid - 1));
  return c;
}

// Frees only the owned override text and nulls it, leaving the struct itself alone, since the vm
// config passes its embedded sensor member; returns the same pointer, or null for null.
zorb_sensor_config* zorb_event_free_sensor_config(zorb_sensor_config* sensor) {
  if (!sensor) return nullptr;
  free(sensor->filtering_rules_override);
  sensor->filtering_rules_override = nullptr;
  return sensor;
}

void zorb_event_free_vm_config(zorb_vm_config* config) {
  if (!config) return;
  if (config->am_configs) {
    // Entries are released before the slot array that holds them; the loop runs to
    // am_config_count, the slot count set by the constructor.
    for (int32_t i = 0; i < config->am_config_count; ++i) zorb_event_free_am_config(config->am_configs[i]);
    free(config->am_configs);
  }
  zorb_event_free_sensor_config(&config->sensor);
  for (auto t : kVmTexts) free(config->*t);
  free(config);
}

zorb_global_config* zorb_event_new_global_config(unsigned long count) {
  auto* c = static_cast<zorb_global_config*>(calloc(1, sizeof(zorb_global_config)));
  if (!c) return nullptr;
  if (count > 0) {
    c->nubra_servers = static_cast<char**>(calloc(count, sizeof(char*)));
    if (!c->nubra_servers) {
      free(c);
      return nullptr;
    }
    c->n_nubra_server = static_cast<int32_t>(count);
  }
  return c;
}

// Clears an embedded proxy: the three texts are freed and nulled but the struct is not freed, so a
// second call frees nothing.
void zorb_event_free_proxy_config(zorb_proxy_config* proxy) {
  if (!proxy) return;
  free(proxy->host);
  free(proxy->user);
  free(proxy->password);
  proxy->host = proxy->user = proxy->password = nullptr;
}

void zorb_event_free_global_config(zorb_global_config* config) {
  if (!config) return;
  // A negative n_nubra_server is treated as zero, so no slot is read.
  FreeTextArray(config->nubra_servers, config->n_nubra_server > 0 ? config->n_nubra_server : 0);
  for (auto t : kGlobalTexts) free(config->*t);
  // cloud_backend is a fixed array, so every element is passed to free, and null entries are
  // ignored.
  for (char* s : config->cloud_backend) free(s);
  zorb_event_free_proxy_config(&config->plevo_proxy);
  zorb_event_free_proxy_config(&config->woxm_proxy);
  free(config->driver_reset);
  free(config);
}

}  // extern "C"
