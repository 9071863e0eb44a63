/*
 * Turns a machine configuration into the module's real-time scan configuration and frees or logs
 * it. The indices are sign-extended from bytes, any scheduled hour or sensor setting turns on a
 * feature bit, and the uuid is copied with a forced terminator. Each anti-malware configuration
 * becomes one filter whose five lists are split from comma-separated text by a table shared with
 * the free and dump code. Every allocation comes from calloc or strndup and belongs to the
 * returned configuration; any failure releases what was built and returns NULL.
 */
#include "amscan_config.h"

#include <glib.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "amscan_log.h"

using RtConfig = amscan::zorb_rtscan_config;

namespace {

// Filter list and the configuration field it comes from, in filter order.
struct ListField {
  zorb_string_array zorb_rtscan_filter::*list;
  char* zorb_am_config::*field;
  const char* dump_name;
};

const ListField kListFields[] = {
    {&zorb_rtscan_filter::include_exts, &zorb_am_config::extlist_Process, "include_exts"},
    {&zorb_rtscan_filter::include_dirs, &zorb_am_config::scan_dir_list, "include_dirs"},
    {&zorb_rtscan_filter::exclude_exts, &zorb_am_config::extlist_ProcessExclude, "exclude_exts"},
    {&zorb_rtscan_filter::exclude_dirs, &zorb_am_config::exception_dir_list, "exclude_dirs"},
    {&zorb_rtscan_filter::exclude_procs, &zorb_am_config::exception_proc_list, "exclude_procs"},
};

// A byte index turns negative past 127: 0xff becomes -1 and 0x80 becomes -128, which marks an off
// entry.
int32_t SignExtended(uint8_t index) { return static_cast<int8_t>(index); }

}  // namespace

// Works in two passes, first counting the items and then copying them. "a,,b," gives 2 items, "a"
// and "b". Count is cleared first, so every NULL return leaves it at 0.
char** AmscanConfigCopyStringList(const char* text, uint32_t* count) {
  if (count) *count = 0;
  if (text == nullptr || count == nullptr) return nullptr;
  uint32_t items = 0;
  for (const char* p = text; *p;) {
    while (*p == ',') ++p;
    if (*p == '\0') break;
    ++items;
    while (*p && *p != ',') ++p;
  }
  // Empty or all-comma text gives NULL, which AmscanConfigGenerateFilter treats as a failure for a
  // field that is set.
  if (items == 0) return nullptr;
  auto** list = static_cast<char**>(calloc(items, sizeof(char*)));
  if (list == nullptr) return nullptr;
  uint32_t n = 0;
  for (const char* p = text; *p;) {
    while (*p == ',') ++p;
    if (*p == '\0') break;
    const char* end = strchr(p, ',');
    const size_t length = end ? static_cast<size_t>(end - p) : strlen(p);
    list[n] = strndup(p, length);
    if (list[n] == nullptr) {
      AmscanConfigFreeStringList(list, n);
      return nullptr;
    }
    ++n;
    // This leaves p on the comma or the terminator; the loop head skips the commas.
    p += length;
  }
  *count = n;
  return list;
}

void AmscanConfigFreeStringList(char** list, uint32_t count) {
  if (list == nullptr || count == 0) return;
  for (uint32_t i = 0; i < count; ++i) free(list[i]);
  free(list);
}

// Lists that were never filled are still zero from calloc, so freeing them does nothing.
void AmscanConfigFreeFilter(zorb_rtscan_filter* filter) {
  if (filter == nullptr) return;
  for (const ListField& f : kListFields)
    AmscanConfigFreeStringList((filter->*f.list).items, (filter->*f.list).count);
  free(filter);
}

zorb_rtscan_filter* AmscanConfigGenerateFilter(const zorb_am_config* am) {
  if (am == nullptr) return nullptr;
  auto* filter = static_cast<zorb_rtscan_filter*>(calloc(1, sizeof(zorb_rtscan_filter)));
  if (filter == nullptr) return nullptr;
  // A null field leaves its list empty, but a set field that yields no items fails the whole
  // filter.
  for (const ListField& f : kListFields) {
    const char* text = am->*f.field;
    if (text == nullptr) continue;
    zorb_string_array& list = filter->*f.list;
    list.items = AmscanConfigCopyStringList(text, &list.count);
    if (list.items == nullptr) {
      AmscanConfigFreeFilter(filter);
      return nullptr;
    }
  }
  // Inverts the flag: a network setting of 0 gives 1 here, and any nonzero setting gives 0.
  filter->cfg_not_scan_network_directory = am->cfg_scan_network_directory == 0 ? 1 : 0;
  return filter;
}

void AmscanConfigFree(RtConfig* config) {
  if (config == nullptr) return;
  if (config->filters != nullptr)
    for (int32_t i = 0; i < config->nr_config; ++i) AmscanConfigFreeFilter(config->filters[i]);
  free(config->filters);
  free(config);
}

RtConfig* AmscanConfigGenerateFromVMConfig(const zorb_vm_config* vm) {
  // A negative configuration count is rejected before anything is allocated.
  if (vm == nullptr || vm->am_config_count < 0) return nullptr;
  auto* config = static_cast<RtConfig*>(calloc(1, sizeof(RtConfig)));
  if (config == nullptr) return nullptr;
  config->ms_idx = SignExtended(vm->assignment.ms_idx);
  config->ss_idx = SignExtended(vm->assignment.ss_idx);
  for (int slot = 0; slot < amscan::kScheduleSlots; ++slot) {
    config->rts_idx[slot] = SignExtended(vm->assignment.rts_idx[slot]);
    // A single non-negative hour slot is enough to turn on real-time scanning.
    if (config->rts_idx[slot] >= 0) config->rtFeaturesOn |= amscan::kRtFeatureRealtime;
  }
  // A sensor configuration counts as present when any of its settings is.
  const zorb_sensor_config& s = vm->sensor;
  if (s.indicator_enabled || s.activity_enabled || s.calculate_all_file_hashes || s.activity_data_format ||
      s.activity_debug_mode || s.filtering_rules_override)
    config->rtFeaturesOn |= amscan::kRtFeatureSensor;
  memcpy(config->uuid, vm->vm_uuid, sizeof config->uuid);
  // Forces termination even when the source fills the whole field.
  config->uuid[sizeof config->uuid - 1] = '\0';
  // With no anti-malware configurations, the result has nr_config 0 and no filter array.
  if (vm->am_config_count == 0) return config;
  if (vm->am_configs == nullptr) {
    free(config);
    return nullptr;
  }
  config->filters = static_cast<zorb_rtscan_filter**>(calloc(vm->am_config_count, sizeof(zorb_rtscan_filter*)));
  if (config->filters == nullptr) {
    free(config);
    return nullptr;
  }
  // nr_config is set before the loop, and calloc leaves unbuilt entries NULL, so AmscanConfigFree
  // can release a half-built array, since the filter free skips NULL.
  config->nr_config = vm->am_config_count;
  for (int32_t i = 0; i < vm->am_config_count; ++i) {
    config->filters[i] = AmscanConfigGenerateFilter(vm->am_configs[i]);
    if (config->filters[i] == nullptr) {
      AmscanConfigFree(config);
      return nullptr;
    }
  }
  return config;
}

void AmscanConfigDump(const RtConfig* config) {
  // Returns before any formatting unless level 7 is enabled.
  if (config == nullptr || !ZORB_LOG_ENABLED(7)) return;
  ZORB_LOG(7, ">>> %s() uuid=%s nr_config=%d, ms_idx=%d, ss_idx=%d, rtFeaturesOn=0x%08x", "AmscanConfigDump",
           config->uuid, config->nr_config, config->ms_idx, config->ss_idx, config->rtFeaturesOn);
  for (int32_t i = 0; i < config->nr_config && config->filters; ++i) {
    const zorb_rtscan_filter* f = config->filters[i];
    if (f == nullptr) continue;
    ZORB_LOG(7,
             "  dump filter %d: nr_include_ext=%d, nr_include_dir=%d, nr_exclude_ext=%d, nr_exclude_dir=%d, "
             "nr_exclude_proc=%d, cfg_not_scan_network_directory=%d",
             i, f->include_exts.count, f->include_dirs.count, f->exclude_exts.count, f->exclude_dirs.count,
             f->exclude_procs.count, f->cfg_not_scan_network_directory);
    for (const ListField& lf : kListFields) {
      const zorb_string_array& list = f->*lf.list;
      for (uint32_t j = 0; j < list.count; ++j)
        ZORB_LOG(7, "    %s[%d]=%s", lf.dump_name, j, list.items[j] ? list.items[j] : "");
    }
  }
  char schedule[amscan::kScheduleSlots + 1];
  for (int slot = 0; slot < amscan::kScheduleSlots; ++slot) {
    const int32_t index = config->rts_idx[slot];
    // "0" plus the index: one character per hour, as the schedule has always been shown.
    schedule[slot] = index < 0 ? '*' : static_cast<char>('0' + index);
  }
  schedule[amscan::kScheduleSlots] = '\0';
  ZORB_LOG(7, "  rts_idx: %s", schedule);
  ZORB_LOG(7, "<<< %s()", "AmscanConfigDump");
}
