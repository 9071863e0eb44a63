/*
 * Turns a machine's security configuration into a zorb_vm_config record. convert_am_config fills
 * one zorb_am_config through helper steps that share a single ok flag, so a failed text copy in
 * any step frees the whole record and returns NULL. convert_vm_config converts every scan
 * configuration first, then maps each assignment to one-byte slots by the configuration's position
 * in amConfigs, with the lowest priority winning each real-time hour, and registers scan-cache
 * settings along the way. It then drops configurations that no slot names, before filling the
 * sensor and kernel-exclusion fields. String fields are heap copies made by DupText/SetText and
 * released by the record's free routine.
 */
#include "cmd_config_convert_vm.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <iterator>
#include <vector>

#include "cmd_config_convert_global.h"
#include "cmd_config_lists.h"
#include "zorb_actions.h"
#include "zorb_log.h"
#include "zorb_scancache.h"

namespace cmd {

namespace {

using WoxaPluginAm::CAmConfig;
using WoxaPluginAm::CAmVmConfig;

// Slot value meaning no configuration. Because a slot is one byte, only positions 0 to 254 can be
// named.
constexpr uint8_t kNoSlot = 255;
// This bit and the next are always set or cleared together, as the opposite of
// SFLAG_PROCESS_ALL_FILE.
constexpr uint32_t kSflagScanAll = 0x1;
constexpr uint32_t kSflagExtListOnly = 0x20000;

// Activities 2 and 3 pass through unchanged; every other value, 0 included, becomes mode 1.
int ScanMode(int activity) { return activity == 2 || activity == 3 ? activity : 1; }

// A named list's items into *slot; an id without a list leaves it empty.
bool CopyList(int id, const WoxaCore::XMLObjectList& lists, char** slot) {
  std::string items;
  if (!find_items(id, lists, items)) return true;
  // The old text is freed before the copy, so on failure the slot holds NULL rather than a freed
  // pointer.
  free(*slot);
  *slot = DupText(items);
  if (*slot == nullptr) {
    ZORB_LOG(3, "strdup() failed\n");
    return false;
  }
  return true;
}

bool CopyNonEmpty(const wxString& text, char** slot) {
  // An empty text keeps whatever the slot already holds; only a failed copy reports false.
  if (text.empty()) return true;
  if (SetText(slot, text)) return true;
  ZORB_LOG(2, "strdup() failed\n");
  return false;
}

void ConvertFileSelection(const CAmVmConfig& vm, const CAmConfig& am, zorb_am_config* c, bool& ok) {
  // Values 1 and 3 set SFLAG_PROCESS_ALL_FILE and clear the other two bits, and only 3 also loads
  // the extension list into extlist_Process. Every other value, 0 included, does the reverse and
  // leaves extlist_Process untouched.
  if (am.filesToScan == 1 || am.filesToScan == 3) {
    c->flags &= ~(kSflagScanAll | kSflagExtListOnly);
    c->flags |= SFLAG_PROCESS_ALL_FILE;
    if (am.filesToScan == 3) ok = ok && CopyList(am.scanFileExtList, vm.scanFileExtLists, &c->extlist_Process);
  } else {
    c->flags |= kSflagScanAll | kSflagExtListOnly;
    c->flags &= ~SFLAG_PROCESS_ALL_FILE;
  }
  c->scan_mode = ScanMode(am.scanFilesActivity);
  if (am.scanCompressed)
    c->flags |= SFLAG_EXTRACT_ARCHIVE;
  else
    c->flags &= ~SFLAG_EXTRACT_ARCHIVE;
  // Megabytes to bytes, held within the field's range.
  int64_t size = static_cast<int64_t>(am.scanCompressedSmaller) * 1048576;
  // The multiplication is done in 64 bits so it cannot overflow. For example, 3000 MB gives
  // 3,145,728,000 bytes, which is above INT32_MAX, so 2147483647 is stored.
  c->extract_file_size = static_cast<int32_t>(std::clamp<int64_t>(size, INT32_MIN, INT32_MAX));
  // A count of 0 means the default of 10 files, a negative count becomes 0, and a positive count
  // passes through.
  c->extract_file_count = am.scanCompressedNumberOfFiles == 0  ? 10
                          : am.scanCompressedNumberOfFiles < 0 ? 0
                                                               : am.scanCompressedNumberOfFiles;
  c->scanlayer_decompress = am.scanCompressedLayer;
  // Each copy is chained with ok &&, so once any copy has failed (here or in an earlier step), the
  // later copies are skipped. ok is never set back to true.
  ok = ok && CopyList(am.scanDirList, vm.scanDirectoryLists, &c->scan_dir_list) &&
       CopyList(am.excludedScanDirList, vm.scanDirectoryLists, &c->exception_dir_list) &&
       CopyList(am.excludedScanFileList, vm.scanFileLists, &c->exception_file_list) &&
       CopyList(am.excludedScanProcessFileList, vm.scanFileLists, &c->exception_proc_list) &&
       CopyList(am.excludedScanFileExtList, vm.scanFileExtLists, &c->extlist_ProcessExclude);
  c->exception_proc_wildcard_enabled = am.processWildcardExclusionEnabled;
}

void ConvertActions(const CAmConfig& am, zorb_am_config* c) {
  if (am.scanAction == 2) {  // custom actions
    c->active_action_enable = 0;
    c->action_1st = map_action(am.scanCustomAction1);
    c->action_2nd = map_action(am.scanCustomAction2);
    // A final first action leaves no second action, whatever scanCustomAction2 held.
    if (zorb_action_is_final(c->action_1st)) c->action_2nd = SE_ACT_UNDEFINED;
    memset(c->type_actions_1st, SE_ACT_UNDEFINED, sizeof(c->type_actions_1st));
    memset(c->type_actions_2nd, SE_ACT_UNDEFINED, sizeof(c->type_actions_2nd));
    // Two pairs of entries share one action: 0 and 7 take the other-threat action, and 2 and 3
    // take the virus action. The remaining entries stay undefined from the memset above.
    uint8_t* first = c->type_actions_1st;
    first[0] = first[7] = map_action(am.scanCustomActionForOtherThreat);
    first[1] = map_action(am.scanCustomActionForTrojan);
    first[2] = first[3] = map_action(am.scanCustomActionForVirus);
    first[4] = map_action(am.scanCustomActionForSpyware);
    first[5] = map_action(am.scanCustomActionForPacker);
    first[6] = map_action(am.scanCustomActionForGeneric);
    // Only in the custom branch does an undefined generic action fall back to bypass.
    if (first[6] == SE_ACT_UNDEFINED) first[6] = SE_ACT_BYPASS;
    // Every entry's second action is derived from its first action and from its current second
    // action (undefined after the memset), including entries that were never given a first action.
    for (size_t i = 0; i < sizeof(c->type_actions_2nd); ++i)
      c->type_actions_2nd[i] = zorb_second_action(first[i], c->type_actions_2nd[i]);
    const int levels[4] = {am.scanCustomActionForBrenxLevel1, am.scanCustomActionForBrenxLevel2,
                           am.scanCustomActionForBrenxLevel3, am.scanCustomActionForBrenxLevel4};
    for (int i = 0; i < 4; ++i) {
      c->action_brenx_aggressive_level[i] = map_action(levels[i]);
      c->action_further_level[i] = zorb_second_action(c->action_brenx_aggressive_level[i], c->action_further_level[i]);
    }
  } else {
    // Without custom actions, only entry 6 of the type arrays is written here; the other entries
    // keep whatever the record already held.
    c->active_action_enable = 1;
    c->action_1st = SE_ACT_BYPASS;
    c->action_2nd = SE_ACT_BYPASS;
    c->type_actions_1st[6] = map_action(am.scanCustomActionForGeneric);
    c->type_actions_2nd[6] = zorb_second_action(c->type_actions_1st[6], c->type_actions_2nd[6]);
    const uint8_t levels[4] = {SE_ACT_QUARANTINE, SE_ACT_BYPASS, SE_ACT_BYPASS, SE_ACT_BYPASS};
    memcpy(c->action_brenx_aggressive_level, levels, sizeof(levels));
    memset(c->action_further_level, SE_ACT_UNDEFINED, sizeof(c->action_further_level));
  }
  // Entry 16 is written in both branches and after the custom branch's memset, so it is never
  // wiped back to undefined.
  c->type_actions_1st[16] = map_action(am.scanCustomActionForTolvixPattern);
  c->action_other = map_action(am.unScannableFileAction);
  c->action_generic = map_action(am.scanCustomActionForGeneric);
}

void ConvertCpuAndOptions(const CAmConfig& am, zorb_am_config* c) {
  // cpuUsage 1 and 2 pass through; every other value becomes level 3, so kDefaultLimit[0] is never
  // chosen.
  c->cpu_usage_level = am.cpuUsage == 1 ? 1 : am.cpuUsage == 2 ? 2 : 3;
  static const int kDefaultLimit[4] = {0, 20, 50, 100};
  // A cpuLimit of 0 takes the level's default, so level 2 gives 50. A given limit is clamped to
  // 0..255, so 300 becomes 255.
  int limit = am.cpuLimit == 0 ? kDefaultLimit[c->cpu_usage_level] : am.cpuLimit;
  c->cpu_limit = static_cast<uint8_t>(std::clamp(limit, 0, 255));
  c->cfg_scanole = am.scanOle;
  c->cfg_scanole_exploit = am.scanOleExploit;
  c->scanlayer_ole = am.scanOleLayer;
  c->cfg_scan_network_directory = am.scanNetworkDirectory;
  c->cfg_MailTrap = am.enableSnarvel;
  c->cfg_spyware = am.enableSpywareScan;
}

void ConvertDetectionLevels(const CAmVmConfig& vm, const CAmConfig& am, zorb_am_config* c, bool& ok) {
  // Disabled detection gives level 0. Levels 1 to 4 pass through, and anything else becomes 2 with
  // a log.
  if (!am.enableBrenxDetection) {
    c->cfg_brenx_aggressive_level = 0;
  } else if (am.brenxDetectionLevel >= 1 && am.brenxDetectionLevel <= 4) {
    c->cfg_brenx_aggressive_level = am.brenxDetectionLevel;
  } else {
    c->cfg_brenx_aggressive_level = 2;
    ZORB_LOG(4, "GetBRENXDetectionLevel out of valid range, set to default %d", 2);
  }
  c->soDetectionEnabled = vm.linkwardSetting.soDetectionEnabled;
  c->soSubmissionEnabled = vm.linkwardSetting.soSubmissionEnabled;
  c->cfg_brenx_rule_exclusion_enabled = vm.brenxRuleSetting.ruleExclusionEnabled;
  ok = ok && CopyNonEmpty(vm.brenxRuleSetting.ruleExclusion, &c->cfg_brenx_rule_exclusion);
  if (am.detectionLevel >= 1 && am.detectionLevel <= 4) {
    c->cfg_brenx_detection_level = am.detectionLevel;
  } else {
    c->cfg_brenx_detection_level = 2;
    ZORB_LOG(4, "GetDetectionLevel out of valid range, set to default %d", 2);
  }
  // Prevention must lie between 1 and the detection level just set. For example, detection 3 with
  // prevention 4 falls back to 2.
  if (am.preventionLevel >= 1 && am.preventionLevel <= c->cfg_brenx_detection_level) {
    c->cfg_brenx_prevention_level = am.preventionLevel;
  } else {
    c->cfg_brenx_prevention_level = 2;
    ZORB_LOG(4, "GetPreventionLevel out of valid range, set to default %d", 2);
  }
}

void ConvertBehaviour(const CAmVmConfig& vm, const CAmConfig& am, zorb_am_config* c, bool& ok) {
  // Built zero-initialised, so the reserved bytes are 0; they sit in the first 8 bytes that take
  // part in the record's equality check. The block is then copied byte for byte into bm_block.
  am_bm_block bm{};
  const auto& hash = vm.fileHashSetting;
  bm.file_hash_flags = FileHashFlags(hash);
  bm.max_file_hash_mb = hash.maxFileHashFileSizeMB;
  bm.enabled = am.sellanEnabled;
  ZORB_LOG(7, "[BM] CpuLabel=%s, am_config->config_id=%d, am_config->bmConfig.enabled=%d", CpuLabel().c_str(),
           c->config_id, bm.enabled);
  bm.report_enabled = am.sellanReportEnabled;
  bm.action = map_action(am.scanCustomActionForBehaviorMonitor);
  bm.action_valid = bm.action != SE_ACT_UNDEFINED;
  bm.path_exclusion_enabled = vm.halcySetting.pathExclusionEnabled;
  memcpy(c->bm_block, &bm, sizeof(bm));
  // Detection outside 1..4 becomes 2, without a log. Prevention must be strictly below detection,
  // otherwise it equals detection: detection 3 with prevention 3 or 0 gives 3, and with prevention
  // 1 gives 1.
  c->bm_detection_level = am.bmDetectionLevel >= 1 && am.bmDetectionLevel <= 4 ? am.bmDetectionLevel : 2;
  c->bm_prevention_level = am.bmPreventionLevel > 0 && am.bmPreventionLevel < c->bm_detection_level
                               ? am.bmPreventionLevel
                               : c->bm_detection_level;
  // The same rule-exclusion text as cfg_brenx_rule_exclusion is copied again, so each field owns a
  // separate allocation.
  ok = ok && CopyNonEmpty(vm.brenxRuleSetting.ruleExclusion, &c->bm_rule_exclusion) &&
       CopyNonEmpty(vm.halcySetting.pathExclusion, &c->bm_path_exclusion);
  c->ransomware_detection = am.ransomwareDetection;
  c->report_bitmaps = vm.halcySetting.briselReportBitmaps;
}

// Scan-cache type and policy of an assignment's scan kind.
void CacheSlot(const CAmVmConfig& vm, int kind, int& type, int& policy) {
  const auto& p = vm.scanCachePolicyAssignment;
  switch (kind) {
    case 0: type = 2; policy = p.amRealTime; return;
    case 1: type = 0; policy = p.amOnDemand; return;
    case 2: type = 1; policy = p.amScheduled; return;
    // Kinds other than 0 to 2 get cache type 4 and policy 0, the same values the caller starts
    // with.
    default: type = 4; policy = 0; return;
  }
}

}  // namespace

uint8_t FileHashFlags(const WoxaPluginAm::CAmFileHashSetting& hash) {
  // For example, calculation plus SHA-256 gives 0x90.
  return static_cast<uint8_t>((hash.fileHashCalculationEnabled ? 0x80 : 0) | (hash.fileHashTypeMD5Enabled ? 0x40 : 0) |
                              (hash.fileHashTypeSHA1Enabled ? 0x20 : 0) | (hash.fileHashTypeSHA256Enabled ? 0x10 : 0));
}

std::string normalise_am_config(const CAmConfig& am) {
  // Works on a copy, so the caller's configuration is not changed when the listed members are
  // marked null before serialising.
  CAmConfig copy;
  copy.CopyFrom(am);
  const void* dropped[] = {
      &copy.name, &copy.id, &copy.scanFileExtList, &copy.scanNetworkDirectory, &copy.scanFilesActivity,
      &copy.scanDirList, &copy.excludedScanDirList, &copy.excludedScanFileList, &copy.excludedScanFileExtList,
      &copy.excludedScanProcessFileList, &copy.scanAction, &copy.scanCustomAction1, &copy.scanCustomAction2,
      &copy.unScannableFileAction, &copy.scanCustomActionForVirus, &copy.scanCustomActionForTrojan,
      &copy.scanCustomActionForPacker, &copy.scanCustomActionForSpyware, &copy.scanCustomActionForGeneric,
      &copy.scanCustomActionForCookie, &copy.scanCustomActionForOtherThreat, &copy.cpuUsage,
  };
  for (const void* member : dropped) copy.SetAttributeNull(member, true);
  return copy.toString(false).utf8_string();
}

zorb_am_config* convert_am_config(const CAmVmConfig& vm, const CAmConfig& am) {
  zorb_am_config* c = zorb_event_new_am_config();
  if (c == nullptr) {
    ZORB_LOG(2, "zorb_event_new_am_config() failed\n");
    return nullptr;
  }
  // config_id is set before the steps because ConvertBehaviour logs it. Steps that cannot fail run
  // even after ok turns false; only the final check frees the record, along with any text already
  // copied.
  c->config_id = am.id;
  bool ok = true;
  ConvertFileSelection(vm, am, c, ok);
  ConvertActions(am, c);
  ConvertCpuAndOptions(am, c);
  ConvertDetectionLevels(vm, am, c, ok);
  ConvertBehaviour(vm, am, c, ok);
  if (!ok) {
    zorb_event_free_am_config(c);
    return nullptr;
  }
  return c;
}

bool get_hour_of_week(int schedule_id, const WoxaCore::CSchedules& schedules, std::string& mask) {
  // The dynamic_cast also rejects an object that has the id but is not a schedule.
  auto* schedule = dynamic_cast<WoxaCore::CSchedule*>(find_idobject(schedule_id, schedules));
  if (schedule == nullptr) return false;
  mask = schedule->hourOfWeek.utf8_string();
  // Pads a short mask with '0' (off) or cuts a long one, so the text always has exactly
  // kHoursPerWeek characters.
  mask.resize(WoxaCore::CSchedule::kHoursPerWeek, '0');
  return true;
}

int convert_am_assignment(const CAmVmConfig& vm, const WoxaPluginAm::CAmAssignment& a, uint8_t index,
                          zorb_am_assignment& slots, int priorities[168]) {
  // Types 2 and 1 only record their configuration's index, and a later assignment of the same type
  // overwrites an earlier one. Type 0 fills real-time hours. Other types are ignored but still
  // return 0.
  switch (a.antiMalwareType) {
    case 2: slots.ss_idx = index; return 0;
    case 1: slots.ms_idx = index; return 0;
    case 0: break;
    default: return 0;
  }
  std::string mask;
  if (!get_hour_of_week(a.antiMalwareRealTimeScheduleId, vm.schedules, mask)) {
    ZORB_LOG(2, "get_hour_of_week() failed\n");
    return -1;
  }
  for (size_t h = 0; h < 168; ++h) {
    if (mask[h] == '0') continue;
    // A strictly lower priority wins, so on a tie the earlier assignment keeps the hour. Since
    // hours start at kNoRealTimePriority (127), priority 127 or more never takes an hour.
    if (a.antiMalwareRealTimePriority < priorities[h]) {
      slots.rts_idx[h] = index;
      priorities[h] = a.antiMalwareRealTimePriority;
    }
  }
  return 0;
}

// Counts how often each configuration is named, frees the unnamed ones, slides the rest down in
// order and rewrites every slot through an old-to-new table. For example, with three
// configurations where only 0 and 2 are named, 1 is freed, 2 moves to position 1, and slots
// holding 2 become 1.
int compact_vm_config(zorb_vm_config* r) {
  const int count = r->am_config_count;
  std::vector<int> uses(count > 0 ? count : 0, 0);
  zorb_am_assignment& s = r->assignment;
  // Only 255 means "none": every other slot value names a configuration.
  auto count_slot = [&](uint8_t slot) {
    // Slots at or beyond count are not counted here; the rewrite below turns them into kNoSlot.
    if (slot != kNoSlot && slot < count) ++uses[slot];
  };
  count_slot(s.ss_idx);
  count_slot(s.ms_idx);
  for (uint8_t slot : s.rts_idx) count_slot(slot);
  std::vector<uint8_t> renumber(count > 0 ? count : 0, kNoSlot);
  int kept = 0;
  for (int i = 0; i < count; ++i) {
    if (uses[i] == 0) {
      zorb_event_free_am_config(r->am_configs[i]);
      r->am_configs[i] = nullptr;
      continue;
    }
    r->am_configs[kept] = r->am_configs[i];
    // Clearing the old position means each moved pointer is held once, so it cannot be freed
    // twice.
    if (kept != i) r->am_configs[i] = nullptr;
    renumber[i] = static_cast<uint8_t>(kept++);
  }
  r->am_config_count = kept;
  auto rewrite = [&](uint8_t& slot) {
    if (slot != kNoSlot) slot = slot < count ? renumber[slot] : kNoSlot;
  };
  rewrite(s.ss_idx);
  rewrite(s.ms_idx);
  for (uint8_t& slot : s.rts_idx) rewrite(slot);
  return 0;
}

zorb_vm_config* convert_vm_config(const char* vm_id, const CAmVmConfig& vm, int32_t origin) {
  const auto configs = vm.amConfigs.ChildrenAs<CAmConfig>();
  const int count = static_cast<int>(configs.size());
  // Every configuration is converted before any assignment is read, because the assignments check
  // that their target exists.
  zorb_vm_config* r = zorb_event_new_vm_config(vm_id, configs.size());
  if (r == nullptr) {
    ZORB_LOG(2, "zorb_event_new_vm_config() failed\n");
    return nullptr;
  }
  r->origin = origin;
  for (int i = 0; i < count; ++i) {
    r->am_configs[i] = convert_am_config(vm, *configs[i]);
    if (r->am_configs[i] == nullptr) {
      ZORB_LOG(2, "convert_am_config() failed\n");
      zorb_event_free_vm_config(r);
      return nullptr;
    }
  }
  int priorities[168];
  // Every hour starts at the weakest priority, so the first assignment with a lower priority takes
  // it.
  std::fill(std::begin(priorities), std::end(priorities), kNoRealTimePriority);
  const uint32_t tenant = static_cast<uint32_t>(vm.tenantId);
  for (const auto* a : vm.amAssignments.ChildrenAs<WoxaPluginAm::CAmAssignment>()) {
    // The configuration's position among amConfigs becomes the slot value; this is why slots
    // beyond 254 cannot be stored.
    int ix = get_idobject_index(a->antiMalwareId, vm.amConfigs);
    if (ix < 0) {
      ZORB_LOG(2, "Get object index failed: GetAntiMalwareId=%d, ix=%d, count=%d\n", a->antiMalwareId, ix, count);
      zorb_event_free_vm_config(r);
      return nullptr;
    }
    // A slot is one byte and 255 means none: later configurations cannot be named.
    if (ix >= count || ix >= kNoSlot || r->am_configs[ix] == nullptr) {
      ZORB_LOG(2, "Invalid AmConfig found, ix=%d, count=%d\n", ix, count);
      zorb_event_free_vm_config(r);
      return nullptr;
    }
    int rc = convert_am_assignment(vm, *a, static_cast<uint8_t>(ix), r->assignment, priorities);
    if (rc != 0) {
      ZORB_LOG(2, "convert_am_assignment() failed: %d\n", rc);
      zorb_event_free_vm_config(r);
      return nullptr;
    }
    int type = 4, policy = 0;
    CacheSlot(vm, a->antiMalwareType, type, policy);
    // configs[ix] is still the unconverted list, so the later compaction does not affect this.
    // Configurations that differ only in the dropped attributes give equal normalised text.
    scancache_vm_cfg_set(r->vm_uuid, type, static_cast<uint32_t>(policy), tenant,
                         normalise_am_config(*configs[ix]).c_str());
  }
  for (const auto* p : vm.scanCachePolicys.ChildrenAs<WoxaPluginAm::CAmScanCachePolicy>())
    scancache_policy_set(tenant, static_cast<uint32_t>(p->id), static_cast<uint32_t>(p->expiryTimeSecs), p->useUSN,
                         p->includes.utf8_string().c_str(), p->excludes.utf8_string().c_str());
  // Type 3 is registered once per machine, with the im policy and an empty configuration text.
  scancache_vm_cfg_set(r->vm_uuid, 3, static_cast<uint32_t>(vm.scanCachePolicyAssignment.im), tenant, "");
  // Runs after all assignments so every slot is known; am_config_count may shrink here.
  compact_vm_config(r);

  const auto& sd = vm.sensorDataSetting;
  r->sensor.indicator_enabled = sd.sensorIndicatorEnabled;
  r->sensor.activity_enabled = sd.sensorActivityEnabled;
  r->sensor.calculate_all_file_hashes = sd.calculateAllFileHashesEnabled;
  r->sensor.activity_data_format = sd.activityDataFormat;
  r->sensor.activity_debug_mode = sd.activityDebugMode;
  bool ok = SetText(&r->sensor.filtering_rules_override, sd.filteringRulesOverride);
  r->udso_enabled = sd.qzUdsoEnabled;
  r->ioc_enabled = sd.kelvIocEnabled;
  r->file_chmod_event = sd.fileChmodEventEnabled;
  r->file_delete_event = sd.fileDeleteEventEnabled;
  r->all_file_types_supported = sd.fileTypesAllSupported;

  const auto& k = vm.kernelExclusionHiddenSetting;
  struct KernelText {
    const wxString* text;
    char** slot;
    const char* label;  // logged as "<label>: <text>"
  };
  const KernelText kernel[] = {
      {&k.kenelExcludeFolder, &r->kernel_exclude_folder, "folder kernel_exclusion"},
      {&k.kenelExcludeFile, &r->kernel_exclude_file, "file kernel_exclusion"},
      {&k.excludeProcess, &r->kernel_exclude_process, "process kernel_exclusion"},
      {&k.excludeFolderAll, &r->kernel_exclude_folder_all, "folder kernel_exclusion for all"},
      {&k.excludeFileAll, &r->kernel_exclude_file_all, "file kernel_exclusion for all"},
      {&k.excludeProcessAll, &r->kernel_exclude_process_all, "process kernel_exclusion for all"},
  };
  for (const KernelText& t : kernel) {
    if (k.IsAttributeNull(t.text)) continue;
    // ok && skips the remaining copies after the first failure. Null attributes are skipped
    // entirely and keep their slot as it was.
    ok = ok && SetText(t.slot, *t.text);
    if (*t.slot) ZORB_LOG(6, "%s: %s", t.label, *t.slot);
  }
  r->xdr_wave_level = vm.xdrWaveFieldsEnabledLevel;
  r->process_chain_size_threshold_kb = vm.processChainInfoSizeThresholdInKb;
  // A failed copy is only acted on here, after all the plain fields have been set, and the partly
  // filled record is freed.
  if (!ok) {
    ZORB_LOG(2, "strdup() failed\n");
    zorb_event_free_vm_config(r);
    return nullptr;
  }
  return r;
}

}  // namespace cmd
