// A machine configuration ("AmSecurityConfig") turned into the record the
// modules take (zorb_vm_config with its zorb_am_config array), registering
// the machine's scan-cache settings on the way.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "am_vm_config.h"
#include "zorb_config_records.h"

namespace cmd {

// Layout of zorb_am_config::bm_block (the first 8 bytes take part in the
// record's equality check).
struct am_bm_block {
  uint8_t file_hash_flags;  // 0x80 calculate, 0x40 MD5, 0x20 SHA-1, 0x10 SHA-256
  uint8_t reserved[3];
  int32_t max_file_hash_mb;
  int32_t enabled;
  int32_t report_enabled;
  int32_t action;
  int32_t action_valid;
  int32_t path_exclusion_enabled;
};
static_assert(sizeof(am_bm_block) == 28 && sizeof(am_bm_block) <= sizeof(zorb_am_config::bm_block));
static_assert(offsetof(am_bm_block, max_file_hash_mb) == 4 && offsetof(am_bm_block, enabled) == 8);

// The four file-hash switches as one byte: 0x80 calculate, 0x40 MD5,
// 0x20 SHA-1, 0x10 SHA-256.
uint8_t FileHashFlags(const WoxaPluginAm::CAmFileHashSetting& hash);

// Priority a real-time hour starts with: any assignment beats it.
constexpr int kNoRealTimePriority = 127;

// A new record for the machine, or NULL (logged). origin: 1 from the agent, 0
// reloaded from disk.
zorb_vm_config* convert_vm_config(const char* vm_id, const WoxaPluginAm::CAmVmConfig& config, int32_t origin);

// One scan configuration of config; NULL when memory is short.
zorb_am_config* convert_am_config(const WoxaPluginAm::CAmVmConfig& config, const WoxaPluginAm::CAmConfig& am);

// The scan configuration's XML without its identity, list and action
// attributes: equal scan settings give equal texts and so share cache entries.
std::string normalise_am_config(const WoxaPluginAm::CAmConfig& am);

// Fills the slot(s) of one assignment whose configuration sits at index.
// priorities holds the winning priority of each real-time hour. 0, or -1 when
// the real-time schedule is missing.
int convert_am_assignment(const WoxaPluginAm::CAmVmConfig& config, const WoxaPluginAm::CAmAssignment& assignment,
                          uint8_t index, zorb_am_assignment& slots, int priorities[168]);

// The schedule's hour mask, one character per hour of the week ('0' off;
// missing hours count as off), or false when no schedule has that id.
bool get_hour_of_week(int schedule_id, const WoxaCore::CSchedules& schedules, std::string& mask);

// Drops the scan configurations that no slot names and renumbers the slots.
// Returns 0.
int compact_vm_config(zorb_vm_config* record);

}  // namespace cmd
