// The request handlers, grouped by the module they talk to. Each takes the
// decoded request and fills the reply; the request table (cmd_request_table.h)
// has already applied the stop gate and the row's body and machine-id checks.
#pragma once

#include <stdint.h>

#include <list>
#include <string>

#include "cmd_request.h"

namespace cmd {

// Full-scan queue and machine lifecycle (cmd_handlers_scan.cpp).
int32_t am_scan_enqueue_scheduled(const CmdRequest& rq, CmdReply& reply);   // 3
int32_t am_scan_enqueue_manual(const CmdRequest& rq, CmdReply& reply);      // 4
int32_t am_scan_cancel(const CmdRequest& rq, CmdReply& reply);              // 6
int32_t am_delete_vm(const CmdRequest& rq, CmdReply& reply);                // 11
int32_t am_stop_vm(const CmdRequest& rq, CmdReply& reply);                  // 12
int32_t am_vmotion_save(const CmdRequest& rq, CmdReply& reply);             // 13
int32_t am_vmotion_restore(const CmdRequest& rq, CmdReply& reply);          // 14
int32_t im_scan_enqueue_baseline(const CmdRequest& rq, CmdReply& reply);    // 15
int32_t im_scan_enqueue_incremental(const CmdRequest& rq, CmdReply& reply); // 16
// Sends ZORB_EVENT_MANUALSCAN_START; the module's non-zero answer, else 0;
// -1 when the payload or event cannot be allocated.
int32_t start_am_scan(const char* vm_id, uint32_t scan_type, uint32_t origin);

// Quarantine, at the scan control module (cmd_handlers_quarantine.cpp).
int32_t am_quarantine_file_restore(const CmdRequest& rq, CmdReply& reply);  // 17
int32_t am_quarantine_file_delete(const CmdRequest& rq, CmdReply& reply);   // 49

// Synchronous manual scan at the on-access scan module (cmd_handlers_sync_scan.cpp).
int32_t am_scan_sync_manual(const CmdRequest& rq, CmdReply& reply);         // 5

// Updates and control (cmd_handlers_update.cpp).
int32_t am_update_engine(const CmdRequest& rq, CmdReply& reply);            // 8
int32_t am_update_pattern(const CmdRequest& rq, CmdReply& reply);           // 9
int32_t am_set_sapscan_ability(const CmdRequest& rq, CmdReply& reply);      // 20
int32_t am_rts_schedule_check(const CmdRequest& rq, CmdReply& reply);       // 23
int32_t am_ipc_hang_test(const CmdRequest& rq, CmdReply& reply);            // 39
int32_t am_set_self_protection(const CmdRequest& rq, CmdReply& reply);      // 41
int32_t am_stop_process_request(const CmdRequest& rq, CmdReply& reply);     // 33

// Relays to application control, integrity monitoring, sensor and
// recommendation scan (cmd_handlers_relay.cpp).
int32_t am_recommendation_scan(const CmdRequest& rq, CmdReply& reply);      // 18
int32_t ac_build_inventory(const CmdRequest& rq, CmdReply& reply);          // 24
int32_t ac_get_inventory(const CmdRequest& rq, CmdReply& reply);            // 25
int32_t ac_set_rulesets(const CmdRequest& rq, CmdReply& reply);             // 26
int32_t ac_set_config(const CmdRequest& rq, CmdReply& reply);               // 27
int32_t ac_get_status(const CmdRequest& rq, CmdReply& reply);               // 28
int32_t ac_get_metrics(const CmdRequest& rq, CmdReply& reply);              // 29
int32_t ac_check_running_process_status(const CmdRequest& rq, CmdReply& reply);  // 30
int32_t am_get_sensor_indicator(const CmdRequest& rq, CmdReply& reply);     // 31
int32_t am_get_sensor_activity(const CmdRequest& rq, CmdReply& reply);      // 32
int32_t rtim_set_config(const CmdRequest& rq, CmdReply& reply);             // 34
int32_t sensor_set_xdr_config(const CmdRequest& rq, CmdReply& reply);       // 35
int32_t sensor_handle_command(const CmdRequest& rq, CmdReply& reply);       // 40
int32_t im_build_baseline(const CmdRequest& rq, CmdReply& reply);           // 42
int32_t im_scan_for_changes(const CmdRequest& rq, CmdReply& reply);         // 43
int32_t im_set_ruleset(const CmdRequest& rq, CmdReply& reply);              // 44
int32_t im_get_status(const CmdRequest& rq, CmdReply& reply);               // 45
int32_t im_migrate_baseline(const CmdRequest& rq, CmdReply& reply);         // 46
int32_t im_get_baseline(const CmdRequest& rq, CmdReply& reply);             // 47

// Notification store (cmd_notifications.cpp).
int32_t am_notify(const CmdRequest& rq, CmdReply& reply);                   // 19
// Moves the machine's stored notifications, in order, to the end of out; 0,
// or -1 when refused by the stop gate.
int32_t woxam_get_notifications(const char* vm_id, std::list<std::string>& out);
// Drops the machine's stored notifications.
void EraseNotifications(const char* vm_id);
// A machine keeps at most this many notifications.
constexpr size_t kMaxNotificationsPerVm = 100;
// All machines' notifications together take at most this many bytes, each
// text counted with kNotificationOverhead for its bookkeeping and each
// machine's entry with kNotificationEntryOverhead (its map node and the
// list's first block, about 800 bytes however short its texts); a
// notification that does not fit is refused (-1) and the store stays as it
// was.
constexpr size_t kMaxNotificationBytes = 16u << 20;
constexpr size_t kNotificationOverhead = 64;
constexpr size_t kNotificationEntryOverhead = 1024;
// What the store holds now: machines with at least one text, and bytes
// counted as above.
struct NotificationStoreUse {
  size_t machines;
  size_t bytes;
};
NotificationStoreUse NotificationStoreNow();

// Time-out in seconds handed to recommendation scans; 570 until a global
// configuration sets it.
extern int32_t timeoutEpsecScanRequest;

}  // namespace cmd
