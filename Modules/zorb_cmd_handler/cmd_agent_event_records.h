// Payloads of the daemon events that become agent events (codes
// 0x132001-0x132019), as their senders lay them out (x86_64, native order).
//
// The behaviour and clean-up reports are the core library's opaque records
// (texts and byte blocks); the views below say where this module reads each
// field. A module that sends them fills the same places.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "zorb_behavior_records.h"
#include "zorb_scan_records.h"

namespace cmd {

// Scan task state (0x132001-0x132005, 0x132009).
struct ScanStateRecord {
  char vm_id[48];
  int32_t profile_type;
  int32_t scan_type;
  int32_t reason;       // stop reason
  int32_t result_code;
  int32_t task_alive;
  uint32_t counter[5];  // A to E
  uint8_t pad[8];
  const char* dir_path;  // 0x132009 only; owned by the sender
};
static_assert(sizeof(ScanStateRecord) == 104);
static_assert(offsetof(ScanStateRecord, profile_type) == 48);
static_assert(offsetof(ScanStateRecord, counter) == 68);
static_assert(offsetof(ScanStateRecord, dir_path) == 96);

// Quarantine limit reached (0x13200a).
struct QtnFullRecord {
  char vm_id[48];
  uint32_t vm_flag;    // non-zero: the machine's own limit; 0: the appliance's
  uint32_t pad;
  uint64_t used_kb;    // A
  uint64_t limit_mb;   // B
  uint64_t file_size;  // C: bytes of the file that did not fit
};
static_assert(sizeof(QtnFullRecord) == 80);
static_assert(offsetof(QtnFullRecord, used_kb) == 56);

// Application-control inventory report (0x132010).
struct AcInvReportRecord {
  uint32_t code;
  uint32_t pad;
  int64_t a;
  int64_t b;
  int64_t c;
};
static_assert(sizeof(AcInvReportRecord) == 32);

// The state word of zorb_hc_cat_common (0x13200b) is its first u32; its
// buffer is the text. zorb_get_notifications (0x13200d): buffer1 is the
// machine id text, buffer2 a std::list<std::string>* the handler fills.

// Where a zorb_bm_report_event_t (0x132012) keeps each field.
struct BmReportView {
  enum Text {
    kMalwareName, kSectionId, kPolicyId, kFileMD5, kFileSHA1, kFileSHA256, kProcessName, kInfectedFilePath,
    kCommandLine, kTarget, kTargetMD5, kTargetSHA1, kTargetSHA256, kObjCommandLine, kObjProcessUserName, kCve,
    kMitre, kUserName, kGroupName, kProcessChainInfo, kTextCount
  };
  char* texts[22];
  char vm_id[48];
  int32_t config_id;
  int32_t action;
  int32_t scan_result_action;
  int32_t error_code;
  int32_t target_type;  // 1: a file
  int32_t target_true_type;
  int32_t target_sub_true_type;
  int32_t obj_process_pid;
  int64_t modification_time;
  int64_t obj_process_launch_time;
  int32_t detection_level;
  int32_t uid;
  int32_t gid;
  int32_t pad;
  int64_t obj_hash_id;
  char engine_version[32];
  char pattern_version[32];
};
static_assert(BmReportView::kTextCount <= 22);
static_assert(sizeof(BmReportView) == sizeof(zorb_bm_report_event_t));
static_assert(offsetof(BmReportView, vm_id) == offsetof(zorb_bm_report_event_t, data));

// Where a zorb_adc_report_event_s (0x132019) keeps each field. The cleaned
// items travel in one text, a line per item: attacking program, a tab,
// target.
struct AdcReportView {
  enum Text { kInfectedFilePath, kCommandLine, kPolicyId, kFileSHA1, kProcessChainInfo, kItems };
  char* texts[6];
  int32_t config_id;  // the report's value field
  int32_t action;
  int32_t scan_result_action;
  int32_t error_code;
  int32_t detection_level;
  uint8_t unused[21];
  char vm_id[48];
  char engine_version[24];
  char pattern_version[24];
};
static_assert(sizeof(AdcReportView) == sizeof(zorb_adc_report_event_s));
static_assert(offsetof(AdcReportView, vm_id) == offsetof(zorb_adc_report_event_s, block48));
static_assert(offsetof(AdcReportView, engine_version) == offsetof(zorb_adc_report_event_s, reserved));

inline const BmReportView& ViewOf(const zorb_bm_report_event_t& report) {
  return *reinterpret_cast<const BmReportView*>(&report);
}
inline const AdcReportView& ViewOf(const zorb_adc_report_event_s& report) {
  return *reinterpret_cast<const AdcReportView*>(&report);
}

}  // namespace cmd
