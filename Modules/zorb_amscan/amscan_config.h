// The host's real-time scan configuration: one filter per anti-malware
// configuration of a machine configuration, the weekly real-time schedule and
// the manual and scheduled indices. The core library's zorb_rtscan_config
// keeps byte-wide indices; this module keeps its own 752-byte form with signed
// 32-bit entries, so it lives in the module's namespace.
#pragma once

#include <stdint.h>

#include "zorb_config_records.h"

namespace amscan {

constexpr int kScheduleSlots = 168;  // weekday (0 = Sunday) * 24 + hour
constexpr uint32_t kRtFeatureRealtime = 0x1;
constexpr uint32_t kRtFeatureSensor = 0x4;

struct zorb_rtscan_config {
  char uuid[48];
  int32_t nr_config;
  zorb_rtscan_filter** filters;  // nr_config owned entries
  int32_t rts_idx[kScheduleSlots];  // configuration index per hour, negative: off
  int32_t ms_idx;
  int32_t ss_idx;
  uint32_t rtFeaturesOn;
};
static_assert(sizeof(zorb_rtscan_config) == 752);
static_assert(offsetof(zorb_rtscan_config, filters) == 56);
static_assert(offsetof(zorb_rtscan_config, rts_idx) == 64);
static_assert(offsetof(zorb_rtscan_config, ms_idx) == 736);
static_assert(offsetof(zorb_rtscan_config, rtFeaturesOn) == 744);

}  // namespace amscan

// A new configuration built from vm (NULL on any allocation or filter
// failure, with nothing left allocated). The caller frees it with
// AmscanConfigFree.
amscan::zorb_rtscan_config* AmscanConfigGenerateFromVMConfig(const zorb_vm_config* vm);
// A filter of the five lists of am; a list that is set but holds no item
// fails the filter (NULL).
zorb_rtscan_filter* AmscanConfigGenerateFilter(const zorb_am_config* am);
// The comma-separated items of text (empty items skipped) as owned copies;
// NULL with count 0 when there is none or memory is short.
char** AmscanConfigCopyStringList(const char* text, uint32_t* count);
void AmscanConfigDump(const amscan::zorb_rtscan_config* config);
void AmscanConfigFree(amscan::zorb_rtscan_config* config);
void AmscanConfigFreeFilter(zorb_rtscan_filter* filter);
void AmscanConfigFreeStringList(char** list, uint32_t count);
