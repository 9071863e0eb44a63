/*
 * Maps each request code to its handler and its checks, and dispatches one request through that
 * map. kRequestTable must stay sorted by code because FindRequestRow binary-searches it. do_rq
 * sets the log tag, finds the row, applies the stop gate, then applies the row's id and body rules
 * through RowRefusal. Only after all that does it call the handler, and it passes the handler's
 * result back unchanged.
 */
#include "cmd_request_table.h"

#include <algorithm>
#include <array>

#include "cmd_blp.h"
#include "cmd_config_store.h"
#include "cmd_gate.h"
#include "cmd_handlers.h"
#include "cmd_handlers_status.h"
#include "cmd_names.h"
#include "zorb_log.h"
#include "zorb_logger.h"

namespace cmd {

namespace {

// Short names keep each table row on one line; ungated rows write false literally.
constexpr BodyRule kAny = BodyRule::kAny;
constexpr BodyRule kInt32 = BodyRule::kInt32;
constexpr BodyRule kFile = BodyRule::kFileName;
constexpr bool kVm = true;
constexpr bool kNoVm = false;
constexpr bool kGated = true;

// code, name, handler, body, machine id needed, gated.
const std::array<CmdRequestRow, 50> kRequestTable = {{
    {1, "am_set_global_config", do_rq_set_global_config, kAny, kNoVm, kGated},
    {2, "am_set_vm_config", do_rq_set_vm_config, kAny, kVm, kGated},
    {3, "am_scan_enqueue_scheduled", am_scan_enqueue_scheduled, kAny, kVm, kGated},
    {4, "am_scan_enqueue_manual", am_scan_enqueue_manual, kAny, kVm, kGated},
    // Answers a refused request with its own report, so the gate is its own.
    {5, "am_scan_sync_manual", am_scan_sync_manual, kAny, kNoVm, false},
    {6, "am_scan_cancel", am_scan_cancel, kAny, kVm, kGated},
    {7, "am_scan_get_status", do_rq_scan_get_status, kAny, kVm, kGated},
    {8, "am_update_engine", am_update_engine, kAny, kNoVm, kGated},
    {9, "am_update_pattern", am_update_pattern, kAny, kNoVm, kGated},
    {10, "am_get_woxva_status", do_rq_get_woxva_status, kAny, kNoVm, kGated},
    {11, "am_delete_vm", am_delete_vm, kAny, kVm, kGated},
    {12, "am_stop_vm", am_stop_vm, kAny, kVm, kGated},
    {13, "am_vmotion_save", am_vmotion_save, kAny, kVm, kGated},
    {14, "am_vmotion_restore", am_vmotion_restore, kAny, kVm, kGated},
    {15, "im_scan_enqueue_baseline", im_scan_enqueue_baseline, kAny, kVm, kGated},
    {16, "im_scan_enqueue_incremental", im_scan_enqueue_incremental, kAny, kVm, kGated},
    {17, "am_quarantine_file_restore", am_quarantine_file_restore, kFile, kVm, kGated},
    {18, "am_recommendation_scan", am_recommendation_scan, kAny, kVm, kGated},
    {19, "am_notify", am_notify, kAny, kVm, kGated},
    {20, "am_set_sapscan_ability", am_set_sapscan_ability, kInt32, kNoVm, kGated},
    {22, "am_get_metrics", do_rq_get_metrics, kAny, kNoVm, kGated},
    {23, "am_rts_schedule_check", am_rts_schedule_check, kAny, kNoVm, kGated},
    {24, "ac_build_inventory", ac_build_inventory, kAny, kNoVm, kGated},
    {25, "ac_get_inventory", ac_get_inventory, kAny, kNoVm, kGated},
    {26, "ac_set_rulesets", ac_set_rulesets, kAny, kNoVm, kGated},
    {27, "ac_set_config", ac_set_config, kAny, kNoVm, kGated},
    {28, "ac_get_status", ac_get_status, kAny, kNoVm, kGated},
    {29, "ac_get_metrics", ac_get_metrics, kAny, kNoVm, kGated},
    {30, "ac_check_running_process_status", ac_check_running_process_status, kAny, kNoVm, kGated},
    {31, "am_get_sensor_indicator", am_get_sensor_indicator, kAny, kNoVm, kGated},
    {32, "am_get_sensor_activity", am_get_sensor_activity, kAny, kNoVm, kGated},
    {33, "am_stop_process", am_stop_process_request, kAny, kNoVm, false},  // gates itself
    {34, "rtim_set_config", rtim_set_config, kAny, kNoVm, kGated},
    {35, "sensor_set_xdr_config", sensor_set_xdr_config, kAny, kNoVm, kGated},
    {36, "am_get_rts_topn_scanned_files", am_get_rts_topn_scanned_files, kAny, kNoVm, kGated},
    {37, "am_get_rts_topn_busy_process", am_get_rts_topn_busy_process, kAny, kNoVm, kGated},
    {38, "am_get_rts_topn_dir_path", am_get_rts_topn_dir_path, kAny, kNoVm, kGated},
    {39, "am_ipc_hang_test", am_ipc_hang_test, kAny, kNoVm, kGated},
    {40, "sensor_handle_command", sensor_handle_command, kAny, kNoVm, kGated},
    {41, "am_set_self_protection", am_set_self_protection, kInt32, kNoVm, kGated},
    {42, "im_build_baseline", im_build_baseline, kAny, kNoVm, kGated},
    {43, "im_scan_for_changes", im_scan_for_changes, kAny, kNoVm, kGated},
    {44, "im_set_ruleset", im_set_ruleset, kAny, kNoVm, kGated},
    {45, "im_get_status", im_get_status, kAny, kNoVm, kGated},
    {46, "im_migrate_baseline", im_migrate_baseline, kAny, kNoVm, kGated},
    {47, "im_get_baseline", im_get_baseline, kAny, kNoVm, kGated},
    {48, "sap_get_status", do_rq_sap_get_status, kAny, kNoVm, kGated},
    {49, "am_quarantine_file_delete", am_quarantine_file_delete, kFile, kVm, kGated},
    {50, "am_get_blp_driver_status", do_rq_get_blp_driver_status, kAny, kNoVm, kGated},
    {51, "am_reset_blp_failure_count", do_rq_reset_blp_failure_count, kAny, kNoVm, kGated},
}};

// Set on a request thread whose request carries no id the log can use, so
// its lines are tagged with no machine (an empty id would draw the logger's
// "BUG" notice on every line).
constexpr const char* kNoLogTag = "(none)";

// Every request sets the thread's log id: a connection serves requests of
// several machines in turn, and the previous request's id must not stay.
void SetRequestLogId(const char* vm_id) { zorb_log_set_uuid(IsLogTagId(vm_id) ? vm_id : kNoLogTag); }

// Why the row refuses the request; NULL when it passes.
const char* RowRefusal(const CmdRequestRow& row, const CmdRequest& rq) {
  // Every request must carry a harmless id, including one whose row needs no id; rows that do need
  // an id also require IsValidVmId. A 48-byte id with no NUL is refused before any check reads it.
  if (!rq.vm_id_fits || !IsHarmlessVmId(rq.VmId()) || (row.needs_vm_id && !IsValidVmId(rq.VmId()))) return "machine id";
  switch (row.body) {
    case BodyRule::kAny: return nullptr;
    // This is only a minimum: a longer body passes, and the handler reads its first four bytes.
    case BodyRule::kInt32: return rq.length >= sizeof(int32_t) ? nullptr : "body shorter than 4 bytes";
    // The body length is passed in, so a name with an embedded NUL, or a body with no terminator,
    // is judged on all its bytes.
    case BodyRule::kFileName: return IsPlainFileName(rq.BodyText(), rq.length) ? nullptr : "file name";
  }
  // Reached only for a value outside the three rules, which is then refused.
  return "body";
}

}  // namespace

// The array converts to a span over all 50 rows without copying them.
std::span<const CmdRequestRow> RequestTable() { return kRequestTable; }

const CmdRequestRow* FindRequestRow(uint32_t code) {
  // Example: code 21 has no row. lower_bound stops at row 22, whose code differs, so the result is
  // NULL. A code above 51 gives end().
  auto it = std::lower_bound(kRequestTable.begin(), kRequestTable.end(), code,
                             [](const CmdRequestRow& row, uint32_t c) { return row.code < c; });
  return (it != kRequestTable.end() && it->code == code) ? &*it : nullptr;
}

int32_t do_rq(const CmdRequest& rq, CmdReply& reply) {
  // Set before any check, so the refusal lines below carry this request's id and not the previous
  // request's.
  SetRequestLogId(rq.VmId());
  const CmdRequestRow* row = FindRequestRow(rq.header.code);
  if (row == nullptr) {
    ZORB_LOG(3, "[AMCMDIPC] unexpected type code %d", (int)rq.header.code);
    return -1;
  }
  // The gate is asked before the row's own checks, so once it is closed every gated code is
  // refused, whatever its id or body.
  if (row->gated && !should_execute_ipc_command(row->name)) return -1;
  if (const char* why = RowRefusal(*row, rq)) {
    ZORB_LOG(3, "[AMCMDIPC] %s() refused: invalid %s", row->name, why);
    return -1;
  }
  // The handler's result goes back as it is; a reply body is sent only when that result is 0.
  return row->handler(rq, reply);
}

}  // namespace cmd
