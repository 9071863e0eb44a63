// Engine settings of a profile, the global extended-engine and suspicious
// event settings, and the engine's telemetry service.
#include <cstdlib>
#include <cstring>
#include <string>

#include "scanctrl_internal.h"
#include "zorb_ctx.h"

// Holds the low two bits of the scan setting that on_tolvix_config_change derives. It starts at 1,
// is forced to 0 when running on woxva, and am_engine_get_telemetry reports it.
uint32_t g_tolvix_scan_config = 1;
// Copied from the global configuration on every call to on_tolvix_config_change, and set to 0 when
// running on woxva.
uint32_t g_tolvix_white_parent_process = 0;
// on_suspicious_event_config_change changes this only when the module override is not -1 and
// differs from the current value, or sets it to 0 on woxva.
int32_t final_hypersensitive_mode_enabled = 1;
// Recomputed on every non-woxva call to on_suspicious_event_config_change. A nonzero module
// override wins over the global value.
int32_t final_suspicious_trigger_type = 0;



namespace {

// Size of each buffer handed to VSGetGenericData. Only the text before the first NUL in it is
// copied out.
constexpr size_t kGenericDataSize = 6400;
constexpr uint32_t kRuleExclusionKey = 0x1010008;
constexpr uint32_t kArchiveMatchBit = 0x1;

typedef int (*FlagSetter)(VSCTYPE, int);
// One row of a flag table: the setter to call, the bit of the profile's flags word it reads, and
// the name to log if it fails.
struct FlagStep {
  FlagSetter set;
  uint32_t bit;
  const char* name;
};
// Profile flag bits and the engine switch each one drives, in order.
const FlagStep kFlagSteps[] = {
    {VSSetActiveScanFlag, 0, "ACTIVE_SCAN"},        {VSSetBackupEncodeFlag, 1, "BACKUP_ENCODE"},
    {VSSetCleanBackupFlag, 2, "CLEAN_BACKUP"},      {VSSetCleanZipFlag, 3, "CLEAN_ZIP"},
    {VSSetDecodeFlag, 4, "DECODE"},                 {VSSetEncryptTempFileFlag, 5, "ENCRYPT_TEMP_FILE"},
    {VSSetExpandLiteFlag, 6, "EXPAND_LITE"},        {VSSetExtractAmgFlag, 7, "EXTRACT_AMG"},
    {VSSetExtractArchiveFlag, 8, "EXTRACT_ARCHIVE"}, {VSSetKeepDecompressFileFlag, 9, "KEEP_DECOMPRESS_FILE"},
    {VSSetLogFlag, 10, "LOG"},
};
// Bits 14 to 18 are applied only after the archive tables. Neither table reads bits 11 to 13.
const FlagStep kLateFlagSteps[] = {
    {VSSetRedAlertFlag, 14, "RED_ALERT"},      {VSSetScanBPFlag, 15, "SCAN_BP"},
    {VSSetScanMemoryFlag, 16, "SCAN_MEMORY"},  {VSSetSmartDecompressFlag, 17, "SMART_DECOMPRESS"},
    {VSSetPlumixFlag, 18, "PLUMIX"},
};

// Passes each step the single bit at its position, as 0 or 1. A failing setter is logged and the
// remaining steps still run. For flags 0x5, ACTIVE_SCAN gets 1, BACKUP_ENCODE gets 0 and
// CLEAN_BACKUP gets 1.
void ApplyFlags(VSCTYPE h, uint32_t flags, const FlagStep* steps, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (steps[i].set(h, (flags >> steps[i].bit) & 1u) != 0)
      SCAN_LOG(3, "am_engine_set_config() failed: %s", steps[i].name);
}

struct ConfigStep {
  uint32_t key;
  const char* name;
};

// Sets one numeric engine key. A failure is only logged.
void SetKey(VSCTYPE h, uint32_t key, const char* name, int value) {
  if (VSSetConfig(h, key, value) != 0) SCAN_LOG(3, "VSSetConfig() failed - %s", name);
}

// The engine's own default of each of its settings, from its table.
#define SCTRL_ENGINE_DEFAULT(name, lo, hi, def) constexpr int kEngineDefault##name = def;
// Expands to one constant per engine setting, such as kEngineDefaultExtractFileCountLimit, which
// Limit uses as its fallback.
BRENX_INT_SETTINGS(SCTRL_ENGINE_DEFAULT)
#undef SCTRL_ENGINE_DEFAULT

// A value the engine refuses puts the engine's default in force: the handle
// may hold an earlier profile's limit, which this profile never chose.
int Limit(int32_t option, int32_t profile, int (*set)(VSCTYPE, int), int (*get)(VSCTYPE, int*), int fallback,
          VSCTYPE h, const char* name) {
  // An option of -1 means no module override, so the profile's value is used. For example, option
  // -1 with profile 500 sets 500, while option 20 sets 20.
  const int value = option != -1 ? option : profile;
  if (set(h, value) != 0) {
    SCAN_LOG(3, "am_engine_set_config() failed: %s", name);
    set(h, fallback);
  }
  // The engine's value is read back and logged only when the module option overrode the profile.
  if (option != -1) {
    int back = 0;
    get(h, &back);
    SCAN_LOG(6, "%s = %d", name, back);
  }
  // Returns the requested value, even when the fallback is what the engine now holds.
  return value;
}

// Chooses between two archive modes: process only the listed extensions, or process every file
// except the excluded extensions.
void ApplyArchiveTables(VSCTYPE h, const _scanctrl_am_config_info* info) {
  const bool by_list = (info->extlist_match_flags & kArchiveMatchBit) != 0;
  // Include mode needs both a list and the match bit. The include table is cleared first, so
  // entries from an earlier profile do not remain. This path leaves the exclude table as it was.
  if (info->extlist_Process != nullptr && by_list) {
    SCAN_LOG(6, "Disable all files flag in compressed file.");
    VSSetProcessAllFileInArcFlag(h, 0);
    VSClearArchProcessExtNameTable(h);
    for (const char** p = info->extlist_Process; *p != nullptr; ++p) {
      const int rc = VSAddArchProcessExtName(h, *p);
      if (rc != 0) SCAN_LOG(3, "VSAddArchProcessExtName(%s) failed (%d)", *p, rc);
    }
    return;
  }
  SCAN_LOG(6, "Enable all files flag in compressed file.");
  // Every other case processes all files inside archives. The exclude table is cleared, then
  // filled only when the match bit is set and an exclude list exists.
  VSSetProcessAllFileInArcFlag(h, 1);
  VSClearArchProcessExcludeExtNameTable(h);
  if (info->extlist_ProcessExclude != nullptr && by_list)
    for (const char** p = info->extlist_ProcessExclude; *p != nullptr; ++p) VSAddArchProcessExcludeExtName(h, *p);
}

void ApplyRuleExclusions(VSCTYPE h, const zorb_am_config* c) {
  SCAN_LOG(7, "==BRENX rule exclusion enabled =%d", c->cfg_brenx_rule_exclusion_enabled);
  SCAN_LOG(7, "==BRENX rule exclusion =%s", c->cfg_brenx_rule_exclusion ? c->cfg_brenx_rule_exclusion : "");
  // Nothing is added when the feature is off or the text is null. Exclusions already on the handle
  // are not removed here.
  if (c->cfg_brenx_rule_exclusion_enabled == 0 || c->cfg_brenx_rule_exclusion == nullptr) return;
  // A limit of -1 splits at every ';'. For example, "a;;b;" yields "a", "", "b", "", and the loop
  // skips the empty pieces.
  gchar** tokens = g_strsplit(c->cfg_brenx_rule_exclusion, ";", -1);
  if (tokens == nullptr) {
    SCAN_LOG(3, "No memory allocated for adding rule exclusion setting");
    return;
  }
  for (gchar** t = tokens; *t != nullptr; ++t) {
    if (**t == '\0') continue;
    if (VSSetConfigEx(h, kRuleExclusionKey, *t, 0) == 0)
      SCAN_LOG(6, "successfull set exclusion rule %s", *t);
    else
      SCAN_LOG(3, "Add BRENX rule exclusion failed, rule_name=%s", *t);
  }
  g_strfreev(tokens);
}

}  // namespace

// Any null argument leaves the handle untouched. The order is: early flags, the non-archive
// tables, the archive tables, late flags, then layers, limits, keys and paths, with rule
// exclusions last.
void am_engine_set_config(_scanctrl_am_config_info* info, scanctrl_am_engine_t* engine) {
  if (info == nullptr || info->am_config == nullptr || engine == nullptr) return;
  zorb_am_config* c = info->am_config;
  const VSCTYPE h = engine->handle;
  ApplyFlags(h, c->flags, kFlagSteps, G_N_ELEMENTS(kFlagSteps));
  // Outside archives, all files are always processed and the exclude table is emptied, so no
  // extension filter applies there.
  if (VSSetProcessAllFileFlag(h, 1) != 0) SCAN_LOG(3, "am_engine_set_config() failed: PROCESS_ALL_FILE");
  VSClearProcessExcludeExtNameTable(h);
  ApplyArchiveTables(h, info);
  ApplyFlags(h, c->flags, kLateFlagSteps, G_N_ELEMENTS(kLateFlagSteps));
  if (VSSetDecompressLayer(h, c->scanlayer_decompress) != 0)
    SCAN_LOG(3, "am_engine_set_config(): VSSetDecompressLayer() failed. (It should be 1~20) value: %d",
             c->scanlayer_decompress);
  if (VSSetOleEmbedScanLayer(h, c->scanlayer_ole) != 0) SCAN_LOG(3, "am_engine_set_config() failed: OLE_EMBED_LAYER");
  Limit(sctrl_extract_file_count, c->extract_file_count, VSSetExtractFileCountLimit, VSGetExtractFileCountLimit,
        kEngineDefaultExtractFileCountLimit, h, "EXTRACT_FILE_COUNT_LIMIT");
  Limit(sctrl_extract_file_ratio, c->extract_file_ratio, VSSetExtractFileRatioLimit, VSGetExtractFileRatioLimit,
        kEngineDefaultExtractFileRatioLimit, h, "EXTRACT_FILE_RATIO_LIMIT");
  Limit(sctrl_extract_file_size, c->extract_file_size, VSSetExtractFileSizeLimit, VSGetExtractFileSizeLimit,
        kEngineDefaultExtractFileSizeLimit, h, "EXTRACT_FILE_SIZE_LIMIT");
  // A nonzero spyware setting maps to 255, otherwise 0. The same value is written back into
  // cfg_greyarea, so the profile records what the engine was given.
  const int grey = c->cfg_spyware != 0 ? 255 : 0;
  SetKey(h, VSCFG_GREY_FLAG, "VSCFG_GREY_FLAG", grey);
  c->cfg_greyarea = grey;
  SetKey(h, VSCFG_PRODUCT_ID, "VSCFG_PRODUCT_ID", c->cfg_product_id);
  SetKey(h, VSCFG_PETRAP_SENSITIVITY, "VSCFG_PETRAP_SENSITIVITY", c->cfg_PETrapSensitivity);
  SetKey(h, VSCFG_PTN_OPTION_FLAG, "VSCFG_PTN_OPTION_FLAG", c->cfg_ScriptPatternOption);
  SetKey(h, VSCFG_MAILTRAP_FLAG, "VSCFG_MAILTRAP_FLAG", c->cfg_MailTrap);
  SetKey(h, VSCFG_AGGRESSIVE_FLAG, "VSCFG_AGGRESSIVE_FLAG", c->cfg_aggressive);
  SetKey(h, VSCFG_POLICY_CATEGORY_FLAG, "VSCFG_POLICY_CATEGORY_FLAG", 1);
  // Each path is set only when present; otherwise the handle keeps any path set earlier.
  if (c->path_hospital && VSSetVirusHospitalPath(h, c->path_hospital) != 0)
    SCAN_LOG(3, "am_engine_set_config() failed: VIRUS_HOSPITAL_PATH");
  if (c->path_tmp && VSSetTempPath(h, c->path_tmp) != 0) SCAN_LOG(3, "am_engine_set_config() failed: TEMP_PATH");
  if (VSSetHeuristicLevel(h, c->heuristic_level) != 0) SCAN_LOG(3, "am_engine_set_config() failed: HEURISTIC_LEVEL");
  if (VSSetMemoryDecompressSize(h, static_cast<int>(c->memory_decompress_size)) != 0)
    SCAN_LOG(3, "am_engine_set_config() failed: MEMORY_DECOMPRESS_SIZE");
  if (VSSetVSVerboseLevel(h, c->verbose_level) != 0) SCAN_LOG(3, "am_engine_set_config() failed: VERBOSE_LEVEL");
  // The strip-macro byte follows cfg_aggressive.
  if (VSSetStripMacroFlag(h, c->spare ? 1 : 0) != 0) SCAN_LOG(3, "am_engine_set_config() failed: STRIP_MACRO");
  // The keep flag is read back only for the log.
  int keep = 0;
  VSGetKeepDecompressFileFlag(h, &keep);
  SCAN_LOG(7, "KeepDecompressFileFlag = %d", keep);
  // scan_mode is kept on the engine record, not on the engine handle.
  engine->scan_mode = static_cast<uint32_t>(c->scan_mode);
  if (VSSetScanMacroFlag(h, c->cfg_scanole ? 1 : 0) != 0) SCAN_LOG(3, "am_engine_set_config() failed: SCAN_MACRO");
  // This key is only ever set to 1 here, never back to 0.
  if (c->soDetectionEnabled != 0) SetKey(h, VSCFG_WARDLYN_FLAG, "VSCFG_WARDLYN_FLAG", 1);
  // Multi-detection is always on, and the AFI event key always gets 25, whatever the profile says.
  SetKey(h, VSCFG_ENABLE_MULTI_DETECTION_FLAG, "VSCFG_ENABLE_MULTI_DETECTION_FLAG", 1);
  SetKey(h, VSCFG_BRENX_AGGRESSIVE_LEVEL, "VSCFG_BRENX_AGGRESSIVE_LEVEL", c->cfg_brenx_aggressive_level);
  SetKey(h, VSCFG_AFI_EVENT_ENABLE, "VSCFG_AFI_EVENT_ENABLE", 25);
  ApplyRuleExclusions(h, c);
}

// Returns 1 only when the value derived from the global configuration differs from the stored one.
// The woxva path and the override path return 0 even when they change the stored value.
int on_tolvix_config_change(const zorb_global_config* g) {
  if (zorb_running_on_woxva != 0) {
    g_tolvix_scan_config = 0;
    g_tolvix_white_parent_process = 0;
    return 0;
  }
  g_tolvix_white_parent_process = g->white_parent_process;
  if (sctrl_tolvix_enable != -1) {
    // The override is masked to two bits; for example, 7 becomes 3.
    g_tolvix_scan_config = static_cast<uint32_t>(sctrl_tolvix_enable) & 3u;
    return 0;
  }
  uint32_t value = g->scan_enabled;
  // Bit 1 is added only when bit 0 is set and assessment mode is on. For example, scan_enabled 1
  // with assessment mode gives 3, and scan_enabled 6 gives 2.
  if ((value & 1u) && g->assessment_mode != 0) value |= 2u;
  value &= 3u;
  const bool changed = value != g_tolvix_scan_config;
  g_tolvix_scan_config = value;
  return changed ? 1 : 0;
}

// Returns 1 only when the hypersensitive override changes the stored value. A new trigger type is
// stored without counting as a change.
int on_suspicious_event_config_change(const zorb_global_config* g) {
  if (zorb_running_on_woxva != 0) {
    final_hypersensitive_mode_enabled = 0;
    final_suspicious_trigger_type = 0;
    return 0;
  }
  int changed = 0;
  if (sctrl_hypersensitive_mode_enabled != -1 &&
      sctrl_hypersensitive_mode_enabled != final_hypersensitive_mode_enabled) {
    final_hypersensitive_mode_enabled = sctrl_hypersensitive_mode_enabled;
    changed = 1;
  }
  final_suspicious_trigger_type =
      sctrl_suspicious_trigger_type != 0 ? sctrl_suspicious_trigger_type : g->suspicious_trigger_type;
  return changed;
}

// A VSStartService result below 1 is a failure and is returned unchanged. On success, telemetry is
// switched on or off through handle 0, and the function returns 0.
int am_engine_start_telemetry_service(int thread_count, int enable) {
  const int rc = VSStartService(thread_count);
  if (rc < 1) {
    SCAN_LOG(3, "am_engine_start_telemetry_service(): VSStartService() failed. Telemetry data might be missing!");
    return rc;
  }
  SCAN_LOG(6, "telemetry threads %d", thread_count);
  const int set = VSSetConfig(0, VSCFG_ENGINE_TLM_CFG, enable ? 1 : 0);
  if (set != 0) {
    SCAN_LOG(3, "[TOLVIX] VSSetConfig() failed - VSCFG_ENGINE_TLM_CFG - %s",
             enable ? "TOLVIX_SCAN_TELEMETRY_ENABLE" : "TOLVIX_SCAN_TELEMETRY_DISABLE");
    return set;
  }
  return 0;
}

int am_engine_stop_telemetry_service(int timeout) {
  const int rc = VSStopService(timeout);
  if (rc != 0) SCAN_LOG(3, "VSStopService() failed. Error: %d.", rc);
  return rc;
}

// Every output it cannot fill sets its own bit on top of the high bit. For example, a null metrics
// pointer plus a telemetry read failure gives 0x80000006. The reason is always 0. The returned
// strings are strdup copies that the caller frees.
int am_engine_get_telemetry(uint32_t* scan_config, uint32_t* reason, bool* enabled, char** metrics,
                            char** telemetry) {
  int result = 0;
  if (scan_config) *scan_config = g_tolvix_scan_config;
  if (reason) *reason = 0;
  int flag = 0;
  if (enabled == nullptr || VSGetConfig(0, VSCFG_ENGINE_TLM_CFG, &flag) != 0)
    result |= static_cast<int>(0x80000001u);
  else
    *enabled = flag != 0;
  // The buffer starts zeroed, so c_str() ends at the first NUL the engine left.
  std::string buffer(kGenericDataSize, '\0');
  if (metrics == nullptr || VSGetGenericData(0, VS_GENERIC_METRICS, buffer.data(), kGenericDataSize) != 0) {
    result |= static_cast<int>(0x80000002u);
  } else {
    *metrics = strdup(buffer.c_str());
  }
  // Zeroed again so the telemetry text cannot pick up the tail of the metrics text.
  std::fill(buffer.begin(), buffer.end(), '\0');
  if (telemetry == nullptr || VSGetGenericData(0, VS_GENERIC_TELEMETRY, buffer.data(), kGenericDataSize) != 0) {
    result |= static_cast<int>(0x80000004u);
  } else {
    *telemetry = strdup(buffer.c_str());
  }
  return result;
}
