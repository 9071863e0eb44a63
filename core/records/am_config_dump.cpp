// dump_am_config: one trace line per member, driven by a table.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "zorb_config_records.h"
#include "zorb_log.h"

namespace {

// Kind picks the width read at the row's offset and the format of the line.
enum class Kind { I32, U8, U16, U32, Hex32, ProductHex, Text, FlagBit };

struct DumpRow {
  const char* label;
  Kind kind;
  size_t offset;
  uint32_t bit;  // FlagBit rows only
};

// The label is the member name turned into a string, and the offset comes from offsetof on the
// record.
#define ROW(member, kind) {#member, Kind::kind, offsetof(zorb_am_config, member), 0}
// Reads one byte of an array member. Index 3, for example, reads the fourth byte.
#define LEVEL_ROW(label, member, index) \
  {label, Kind::U8, offsetof(zorb_am_config, member) + (index), 0}
// The label is the flag macro's name, and the mask is tested against the flags word.
#define FLAG_ROW(bit) {#bit, Kind::FlagBit, offsetof(zorb_am_config, flags), bit}

// Lines are written in table order. Each row's Kind must match its member's real width, or the
// read takes in neighbouring bytes.
constexpr DumpRow kRows[] = {
    ROW(config_id, I32),
    ROW(list_allow_blank_item, U8),
    ROW(scan_dir_list, Text),
    ROW(extlist_ArchProcessExclude, Text),
    ROW(extlist_ArchProcessBlock, Text),
    ROW(extlist_ArchProcess, Text),
    ROW(extlist_ProcessExclude, Text),
    ROW(extlist_ProcessBlock, Text),
    ROW(extlist_Process, Text),
    ROW(mime_typelist_ProcessExclude, Text),
    ROW(mime_typelist_ProcessBlock, Text),
    ROW(mime_typelist_Process, Text),
    ROW(exception_file_list, Text),
    ROW(exception_dir_list, Text),
    ROW(exception_proc_list, Text),
    ROW(exception_proc_wildcard_enabled, I32),
    ROW(flags, Hex32),
    FLAG_ROW(SFLAG_ACTIVE_SCAN),
    FLAG_ROW(SFLAG_EXPAND_LITE),
    FLAG_ROW(SFLAG_EXTRACT_ARCHIVE),
    FLAG_ROW(SFLAG_PROCESS_ALL_FILE),
    ROW(scanlayer_decompress, I32),
    ROW(scanlayer_msg, I32),
    ROW(scanlayer_ole, I32),
    ROW(scanlayer_rtf, I32),
    ROW(extract_file_count, I32),
    ROW(extract_file_ratio, I32),
    ROW(extract_file_size, I32),
    ROW(cfg_spyware, I32),
    ROW(cfg_greyarea, I32),
    ROW(cfg_product_id, ProductHex),
    ROW(cfg_PETrapSensitivity, I32),
    ROW(cfg_ScriptPatternOption, U8),
    ROW(cfg_MailTrap, U8),
    ROW(cfg_aggressive, U8),
    ROW(cfg_brenx_detection_level, I32),
    ROW(cfg_brenx_prevention_level, I32),
    ROW(cfg_brenx_rule_exclusion_enabled, I32),
    ROW(cfg_brenx_rule_exclusion, Text),
    ROW(cfg_brenx_aggressive_level, I32),
    ROW(soDetectionEnabled, I32),
    ROW(soSubmissionEnabled, I32),
    ROW(path_hospital, Text),
    ROW(path_tmp, Text),
    ROW(path_log, Text),
    ROW(heuristic_level, U16),
    ROW(memory_decompress_size, U32),
    ROW(verbose_level, I32),
    ROW(active_action_enable, U16),
    ROW(action_1st, U16),
    ROW(action_2nd, U16),
    ROW(action_other, U16),
    ROW(action_generic, U16),
    LEVEL_ROW("action_brenx_aggressive_level_1", action_brenx_aggressive_level, 0),
    LEVEL_ROW("action_brenx_aggressive_level_2", action_brenx_aggressive_level, 1),
    LEVEL_ROW("action_brenx_aggressive_level_3", action_brenx_aggressive_level, 2),
    LEVEL_ROW("action_brenx_aggressive_level_4", action_brenx_aggressive_level, 3),
    ROW(overwrite_cdf_act, U8),
    ROW(overwrite_udf_act, U8),
    ROW(scan_mode, I32),
};

// A null text prints as "(null)".
const char* OrNull(const char* s) { return s ? s : "(null)"; }

template <typename T>
T Read(const zorb_am_config* c, size_t offset) {
  T v;
  memcpy(&v, reinterpret_cast<const char*>(c) + offset, sizeof v);
  return v;
}

void DumpRowLine(const zorb_am_config* c, const DumpRow& r) {
  switch (r.kind) {
    case Kind::I32: ZORB_LOG(7, "[AmConfig] %s %d", r.label, Read<int32_t>(c, r.offset)); break;
    case Kind::U8: ZORB_LOG(7, "[AmConfig] %s %d", r.label, Read<uint8_t>(c, r.offset)); break;
    case Kind::U16: ZORB_LOG(7, "[AmConfig] %s %d", r.label, Read<uint16_t>(c, r.offset)); break;
    // The value is cast to int for %d, so values above the int32 range print as negative. Example:
    // 0x80000000 prints -2147483648.
    case Kind::U32: ZORB_LOG(7, "[AmConfig] %s %d", r.label, (int)Read<uint32_t>(c, r.offset)); break;
    // Hex32 and ProductHex differ only in spacing: Hex32 puts two spaces before the value.
    case Kind::Hex32: ZORB_LOG(7, "[AmConfig] %s  %08X", r.label, Read<uint32_t>(c, r.offset)); break;
    case Kind::ProductHex: ZORB_LOG(7, "[AmConfig] %s %08X", r.label, Read<uint32_t>(c, r.offset)); break;
    case Kind::FlagBit:
      // Prints 1 if any bit of the row's mask is set in flags, otherwise 0.
      ZORB_LOG(7, "[AmConfig] %s  %d", r.label, (Read<uint32_t>(c, r.offset) & r.bit) ? 1 : 0);
      break;
    case Kind::Text:
      // Text rows read the pointer stored at the offset and print what it points to.
      ZORB_LOG(7, "[AmConfig] %s %s", r.label, OrNull(Read<const char*>(c, r.offset)));
      break;
  }
}

}  // namespace

extern "C" int dump_am_config(zorb_am_config* config) {
  // Always returns 0. Nothing is written for a null record or while level 7 is off.
  if (!config || !ZORB_LOG_ENABLED(7)) return 0;
  ZORB_LOG(7, "[AmConfig] %s(%p)", "-->dump_am_config", (void*)config);
  for (const DumpRow& row : kRows) {
    // The level is checked again before every line, so the dump stops as soon as level 7 is turned
    // off.
    if (!ZORB_LOG_ENABLED(7)) return 0;
    DumpRowLine(config, row);
  }
  // The tail lines have their own historic wording.
  if (!ZORB_LOG_ENABLED(7)) return 0;
  // These members are printed after the table and have their own wording.
  ZORB_LOG(7, "[AmConfig] ==cpu_usage_level = %d", config->cpu_usage_level);
  if (!ZORB_LOG_ENABLED(7)) return 0;
  ZORB_LOG(7, "[AmConfig] ==cpu_limit = %d", config->cpu_limit);
  if (!ZORB_LOG_ENABLED(7)) return 0;
  ZORB_LOG(7, "[AmConfig] ==config->cfg_scanole = %d", config->cfg_scanole);
  if (!ZORB_LOG_ENABLED(7)) return 0;
  ZORB_LOG(7, "[AmConfig] ==cfg_scanole_exploit = %d", config->cfg_scanole_exploit);
  if (!ZORB_LOG_ENABLED(7)) return 0;
  ZORB_LOG(7, "[AmConfig] ==BM path exclusion = %s", OrNull(config->bm_path_exclusion));
  if (!ZORB_LOG_ENABLED(7)) return 0;
  ZORB_LOG(7, "[AmConfig] %s(%p)", "<--dump_am_config", (void*)config);
  return 0;
}
