// sctrl_do_scan: profile, event filter, size limit, network directory and
// exclusions, then the engine; every "not scanned" outcome becomes its
// detection or error record.
#include <cstring>

#include "scanctrl_exclude.h"
#include "scanctrl_scan.h"

namespace {

// Limit in bytes used whenever the configured size is outside 1 to 2047 MB.
constexpr uint64_t kNoLimit = 0x7fffffffull;

// Converts the setting from MB to bytes: 10 gives 10 * 1048576 = 10485760. A setting of 0 or of
// 2048 and above gives kNoLimit.
uint64_t SizeLimit() {
  const uint32_t mb = sctrl_get_max_file_scan_size();
  if (mb >= 1 && mb <= 2047) return static_cast<uint64_t>(mb) * 1048576ull;
  return kNoLimit;
}

// Copies the profile's action settings into the verdict; it runs only on the path that reaches the
// engine.
void CopySettings(const zorb_am_config* c, zorb_scan_result* r) {
  zorb_scan_verdict& v = V(r);
  v.active_action_enable = static_cast<uint8_t>(c->active_action_enable);
  v.act_1st = static_cast<uint8_t>(c->action_1st);
  v.act_2nd = static_cast<uint8_t>(c->action_2nd);
  v.action_other = static_cast<uint8_t>(c->action_other);
  v.action_generic = static_cast<uint8_t>(c->action_generic);
  memcpy(v.type_act_1st, c->type_actions_1st, sizeof v.type_act_1st);
  memcpy(v.type_act_2nd, c->type_actions_2nd, sizeof v.type_act_2nd);
  memcpy(v.level_act_1st, c->action_brenx_aggressive_level, sizeof v.level_act_1st);
  memcpy(v.level_act_2nd, c->action_further_level, sizeof v.level_act_2nd);
  v.overwrite_cdf_act = c->overwrite_cdf_act;
  v.overwrite_udf_act = c->overwrite_udf_act;
  v.soSubmissionEnabled = c->soSubmissionEnabled;
  SctrlHashSetConfig(c, r);
}

// Detections recorded for the outcomes that skip or block a file.
struct OutcomeRecord {
  int32_t outcome;
  const char* name;
};
const OutcomeRecord kOutcomeRecords[] = {
    {5, "OVK_EXCLUDED_EXTENSION"},
    {9, "OVK_BLOCKED_EXTENSION"},
    {10, "OVK_EXCLUDED_MIME_TYPE"},
    {11, "OVK_BLOCKED_MIME_TYPE"},
};

// Runs after every path. Outcomes 5, 9, 10 and 11 each add one named detection, and NOT_SCANNED
// adds error -89 and sets the scan-error count to 1.
void AddOutcomeRecords(zorb_scan_result* r) {
  zorb_scan_verdict& v = V(r);
  for (const OutcomeRecord& row : kOutcomeRecords)
    if (row.outcome == v.virus_found) sctrl_scan_add_virus_info(r, nullptr, row.name, row.outcome, 9);
  if (v.virus_found == ZORB_SCAN_OUTCOME_NOT_SCANNED) {
    sctrl_scan_add_error_info(r, nullptr, -89);
    v.nr_scan_error = 1;
  }
}

// Pattern versions are split into groups of digits: 1234567 gives 12 (1234567 / 100000), 345
// (12345 % 1000) and 67, so "12.345.67". The pattern family is chosen by nubra_flag. With no
// engine, only engine_type is set.
void FillVersions(const _scanctrl_am_config_info* info, zorb_scan_result* r) {
  zorb_scan_verdict& v = V(r);
  v.engine_type = 0x48000228;
  if (info->engine == nullptr) return;
  uint32_t pv = 0;
  const char* family = v.nubra_flag ? "nubra$oth." : "brx$vpn.";
  const int rc = VSGetPatternProperty(info->engine->handle, VSPP_VERSION, family, &pv, sizeof pv);
  if (rc < 0) {
    SCAN_LOG(3, "VSGetPatternProperty() failed =0X%X", static_cast<unsigned>(rc));
    v.pattern_version[0] = '\0';
  } else {
    snprintf(v.pattern_version, sizeof v.pattern_version, "%ld.%03d.%02d", static_cast<long>(pv / 100000),
             static_cast<int>(pv / 100 % 1000), static_cast<int>(pv % 100));
  }
  uint32_t a = 0, b = 0, c = 0, d = 0;
  VSGetVersion(&a, &b, &c, &d);
  snprintf(v.engine_version, sizeof v.engine_version, "%u.%u.%u.%u", a, b, c, d);
}

}  // namespace

// Returns 3 for a null object and 12 when no profile matches; the profile reference taken by the
// look-up is released once the scan returns.
int sctrl_do_scan(zorb_ioplugin* plugin, _sctrl_obj* obj, char*, zorb_scan_result* r) {
  if (obj == nullptr) {
    SCAN_LOG(3, "sctrl_do_scan(): sctrlObj is NULL.");
    return 3;
  }
  _scanctrl_am_config_info* info = sctrl_am_get_config_info_by_uuid(obj, r->vm_uuid, r->scan_kind);
  if (info == nullptr) {
    if (r->scan_kind != SCTRL_PROFILE_REALTIME)
      SCAN_LOG(3, "sctrl_do_scan(): sctrl_am_get_config_info_by_uuid() return NULL.");
    return 12;
  }
  const int rc = sctrl_do_scan_with(plugin, info, r);
  am_config_info_ref_dec(info);
  return rc;
}

// The checks run in order (event filter, size, network directory, exclusions), and the first one
// that decides the outcome stops the rest, including the engine call.
int sctrl_do_scan_with(zorb_ioplugin* plugin, _scanctrl_am_config_info* info, zorb_scan_result* r) {
  zorb_scan_verdict& v = V(r);
  const zorb_am_config* c = info->am_config;
  v.cpu_limit = r->scan_kind == SCTRL_PROFILE_REALTIME ? 0 : static_cast<int8_t>(c->cpu_limit);
  v.config_id = c->config_id;
  int rc = 0;
  bool decided = false;
  if (r->scan_kind == SCTRL_PROFILE_REALTIME) {
    const uint16_t ev = v.file_event;
    // Events 1 and 4 need bit 0x1 of scan_mode, and event 2 needs bit 0x2. Event 3 is scanned
    // without that bit and is only logged.
    if ((ev == 1 || ev == 4) && !(c->scan_mode & 0x1)) {
      v.virus_found = ZORB_SCAN_OUTCOME_EVENT_SKIPPED;
      decided = true;
    } else if (ev == 2 && !(c->scan_mode & 0x2)) {
      v.virus_found = ZORB_SCAN_OUTCOME_EVENT_SKIPPED;
      decided = true;
    } else if (ev == 3 && !(c->scan_mode & 0x2)) {
      SCAN_LOG(6, "write mode - scanning on file dirty open event");
    }
  }
  if (!decided) {
    // A config_id of -2 marks the command-line tool; only that tool, with its large-file flag set,
    // scans past the size limit.
    const bool command_line = v.config_id == -2;
    const bool lifted = command_line && v.is_scanLargeFile;
    if (lifted) ZORB_LOG(6, "[SCAN/%X] ODS by CommandLine Tool", v.scan_id);
    const uint64_t limit = SizeLimit();
    uint64_t size = r->file_size;
    // A zero size is asked of the plugin, except for command-line scans, where it stays zero and
    // the file is skipped.
    if (size == 0 && !command_line) {
      uint64_t asked = 0;
      if (sctrl_plugin_size(plugin, &asked)) size = asked;
    }
    // A zero size is skipped even when the limit is lifted.
    if (size == 0 || (!lifted && size > limit)) {
      ZORB_LOG(6, "[SCAN/%X] (size %llu, limit %llu) skip %s", v.scan_id, static_cast<unsigned long long>(size),
               static_cast<unsigned long long>(limit), r->target_path ? r->target_path : "");
      v.virus_found = ZORB_SCAN_OUTCOME_NOT_SCANNED;
      decided = true;
    } else if (r->file_size == 0 && size != UINT64_MAX) {
      r->file_size = size;
    }
  }
  // A remote_access of 2 is skipped unless scanning of network directories is enabled.
  if (!decided && c->cfg_scan_network_directory == 0 && r->remote_access == 2) {
    ZORB_LOG(6, "[SCAN/%X] (Network Directory) skip %s", v.scan_id, r->target_path ? r->target_path : "");
    v.virus_found = ZORB_SCAN_OUTCOME_NOT_SCANNED;
    decided = true;
  }
  if (!decided) {
    // A non-zero return is itself stored as the outcome, for example an excluded-extension code.
    const int excluded = file_in_exclude_table(plugin ? plugin->context : nullptr, info, r);
    if (excluded != 0) {
      ZORB_LOG(6, "[SCAN/%X] (Exclude table) skip %s", v.scan_id, r->target_path ? r->target_path : "");
      v.virus_found = excluded;
      decided = true;
    }
  }
  if (!decided) {
    CopySettings(c, r);
    rc = am_engine_scanfile_local(plugin, info->engine, r->target_path, r);
  }
  AddOutcomeRecords(r);
  ZORB_LOG(7, "[SCAN/%X] virus_found=%d, error_code=%d, nr_virus=%d, nr_error=%d", v.scan_id, v.virus_found,
           v.error_code, r->virus_count, r->note_count);
  // Versions are filled only when at least one detection record exists.
  if (r->virus_head != nullptr) FillVersions(info, r);
  return rc;
}
