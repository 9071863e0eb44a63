// Named views of the scan result's opaque blocks.
//
// zorb_scan_result keeps the scan outcome in fixed blocks; the command
// handler reads some members at fixed offsets (ZORB_SR_OFF_*), the rest is
// this module's working state. The views below give every member a name and
// pin the shared ones to their offsets.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "zorb_scan_records.h"

// Bytes 168..575: actions, outcome, counters, versions, data type.
struct ScanVerdict {
  uint8_t active_action_enable;  // 168
  uint8_t act_1st;               // 169
  uint8_t act_2nd;               // 170
  uint8_t action_other;
  uint8_t action_generic;
  uint8_t type_act_1st[17];  // 173
  uint8_t type_act_2nd[17];  // 190
  uint8_t nubra_flag;        // 207
  uint8_t engine_scanned;
  uint8_t report;
  uint8_t is_scanLargeFile;
  int8_t cpu_limit;                // 211
  int32_t virus_found;             // 212
  int32_t error_code;              // 216
  int32_t act_1st_error_code;      // 220
  int32_t act_2nd_error_code;      // 224
  uint8_t level_act_1st[4];        // 228: levels 1..4
  uint8_t level_act_2nd[4];        // 232
  uint8_t overwrite_cdf_act;       // 236
  uint8_t overwrite_udf_act;       // 237
  uint16_t file_event;             // 238
  uint32_t max_compressed_layer;   // 240
  uint32_t nr_unscanable;
  uint32_t nr_scan_error;
  uint32_t nr_clean;
  uint32_t nr_virus;
  uint32_t nr_error;
  uint32_t nr_virus_handled;
  uint32_t nr_action_deny;
  uint32_t nr_action_quarantine;
  uint32_t nr_virus_in_compressed_file;
  uint32_t nr_pacp;                // 280
  int32_t config_id;               // 284
  uint32_t scan_id;                // 288
  uint32_t scan_flags;             // 292
  int32_t corrupted_pe;            // 296
  uint32_t engine_type;            // 300
  char engine_version[64];         // 304
  char pattern_version[64];        // 368
  int32_t detection_recorded;      // 432
  int32_t top_action_status;
  int32_t soSubmissionEnabled;
  uint16_t scan_type;              // 444: 1 for on-demand and full-scan tasks
  uint16_t second_kind;     // the request's second kind word
  uint64_t context;                // 448
  uint64_t mtime_ns;
  uint64_t ctime_ns;
  uint64_t slot_object;            // identity of the object the detection slots describe
  struct am_time_info* time_info;  // the scan's timing record while it runs (audit_performance)
  uint8_t spare[76];
  int32_t dt_type;                 // 564
  int32_t dt_subtype;              // 568
  uint32_t outer_layers;           // 572
};
static_assert(sizeof(ScanVerdict) == sizeof(zorb_scan_result::verdict));
static_assert(offsetof(ScanVerdict, act_1st) + 168 == ZORB_SR_OFF_ACT_1ST);
static_assert(offsetof(ScanVerdict, act_2nd) + 168 == ZORB_SR_OFF_ACT_2ND);
static_assert(offsetof(ScanVerdict, virus_found) + 168 == ZORB_SR_OFF_ACTION_STATUS);
static_assert(offsetof(ScanVerdict, error_code) + 168 == ZORB_SR_OFF_ERROR_CODE);
static_assert(offsetof(ScanVerdict, act_1st_error_code) + 168 == ZORB_SR_OFF_ACT_1ST_RESULT);
static_assert(offsetof(ScanVerdict, act_2nd_error_code) + 168 == ZORB_SR_OFF_ACT_2ND_RESULT);
static_assert(offsetof(ScanVerdict, max_compressed_layer) + 168 == ZORB_SR_OFF_OVERRIDE1);
static_assert(offsetof(ScanVerdict, config_id) + 168 == ZORB_SR_OFF_CONFIG_ID);
static_assert(offsetof(ScanVerdict, engine_type) + 168 == ZORB_SR_OFF_ENGINE_TYPE);
static_assert(offsetof(ScanVerdict, engine_version) + 168 == ZORB_SR_OFF_ENGINE_VERSION);
static_assert(offsetof(ScanVerdict, pattern_version) + 168 == ZORB_SR_OFF_PATTERN_VERSION);
static_assert(offsetof(ScanVerdict, dt_type) + 168 == ZORB_SR_OFF_TRUE_TYPE);
static_assert(offsetof(ScanVerdict, dt_subtype) + 168 == ZORB_SR_OFF_SUB_TRUE_TYPE);

// Bytes 648..719: the process.
struct ScanProcess {
  uint64_t create_time;
  uint64_t exec_id;
  uint8_t spare[32];
  int32_t pid;  // 696
  uint8_t tail[20];
};
static_assert(sizeof(ScanProcess) == sizeof(zorb_scan_result::process_block));
static_assert(offsetof(ScanProcess, pid) + 648 == ZORB_SR_OFF_PROCESS_ID);

// Bytes 736..767: detection levels.
struct ScanLevels {
  int32_t rule_detection_level;  // 736
  int32_t rule_detection_kind;   // 2 for every scan
  int32_t prevention_level;
  int32_t spare;
  int32_t brenx_detection_level;  // 752
  uint8_t tail[12];
};
static_assert(sizeof(ScanLevels) == sizeof(zorb_scan_result::engine_block));
static_assert(offsetof(ScanLevels, rule_detection_level) + 736 == ZORB_SR_OFF_DETECTION_AGGRESSIVENESS);
static_assert(offsetof(ScanLevels, brenx_detection_level) + 736 == ZORB_SR_OFF_ENGINE_AGGRESSIVE_LEVEL);

// Bytes 912..927: hash settings and what was calculated.
struct ScanHashSettings {
  uint32_t hashValueCalEnabled;
  uint32_t maxHashFileSizeBytes;
  uint32_t wantedHashTypes;  // 0x1 MD5, 0x2 SHA-1 (file and path), 0x4 SHA-256
  uint32_t calculated;
};
static_assert(sizeof(ScanHashSettings) == sizeof(zorb_scan_result::block912));

// Bytes 984..1031.
struct ScanTail {
  uint8_t head[12];
  uint32_t nr_action_error;  // 996
  uint8_t tail[32];
};
static_assert(sizeof(ScanTail) == sizeof(zorb_scan_result::block984));
static_assert(offsetof(ScanTail, nr_action_error) + 984 == ZORB_SR_OFF_OVERRIDE2);

// A detection slot (UDF, CDF, GLOBAL) in zorb_scan_result::groups: texts are
// virus name, rule name and malware type name; the SHA-1 text lives in the
// group's digest pointer (owned, NUL-terminated).
struct ScanSlotValues {
  uint16_t act_1st;
  uint16_t act_2nd;
  int32_t type_index;
  int32_t level;
  int32_t filled;
};
static_assert(sizeof(ScanSlotValues) == sizeof(zorb_scan_result_group::data));
enum { SLOT_UDF = 0, SLOT_CDF = 1, SLOT_GLOBAL = 2 };

inline ScanVerdict& V(zorb_scan_result* r) { return *reinterpret_cast<ScanVerdict*>(r->verdict); }
inline ScanProcess& P(zorb_scan_result* r) { return *reinterpret_cast<ScanProcess*>(r->process_block); }
inline ScanLevels& L(zorb_scan_result* r) { return *reinterpret_cast<ScanLevels*>(r->engine_block); }
inline ScanHashSettings& H(zorb_scan_result* r) { return *reinterpret_cast<ScanHashSettings*>(r->block912); }
inline ScanTail& T(zorb_scan_result* r) { return *reinterpret_cast<ScanTail*>(r->block984); }
inline ScanSlotValues& SlotValues(zorb_scan_result* r, int slot) {
  return *reinterpret_cast<ScanSlotValues*>(r->groups[slot].data);
}

// Other members by meaning:
//   text576 mime_type, text584 file_ext, text952 path SHA-1 text,
//   text1032 detectedSHA1, digest960 file SHA-1 digest, digest968 path
//   SHA-1 digest; item list = object information {text1 name, value1 data
//   type (low 32) and subtype (high 32), text2 MIME type, text3 extension,
//   value2 mismatch}; note list = error information {text detail, value
//   code}; virus node reserved72 = kind, compressed_path = detail text.
