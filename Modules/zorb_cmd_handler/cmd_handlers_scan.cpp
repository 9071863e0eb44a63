// Scan jobs at the full-scan queue and machine lifecycle events.
#include <stdlib.h>
#include <string.h>

#include "cmd_config_store.h"
#include "cmd_events.h"
#include "cmd_handlers.h"
#include "cmd_ids.h"
#include "zorb_log.h"

namespace cmd {

namespace {

struct ScanStartPayload {
  char vm_id[48];
  uint32_t scan_type;
  uint32_t origin;
  uint8_t reserved[8];
};
static_assert(sizeof(ScanStartPayload) == 64);
static_assert(offsetof(ScanStartPayload, scan_type) == 48);
static_assert(offsetof(ScanStartPayload, origin) == 52);

struct ScanStopPayload {
  char vm_id[48];
  uint32_t reason;
};
static_assert(sizeof(ScanStopPayload) == 52);

void CopyVmId(char (&out)[48], const char* vm_id) {
  size_t n = strnlen(vm_id, sizeof(out) - 1);
  memcpy(out, vm_id, n);
  out[n] = '\0';
}

// Sends a copy of the machine id from the main loop's id; 0, or -1 when the
// copy or the event cannot be allocated.
int32_t SendVmEvent(const char* name, uint32_t to, uint32_t code, const char* vm_id) {
  ZORB_LOG(5, "cmd_handler - %s(%s) doing", name, vm_id);
  char* copy = CopyText(vm_id, 47);
  if (copy == nullptr) return -1;
  if (!SendSync(to, ZORB_MAIN_LOOP_ID, code, copy, strlen(copy) + 1)) return -1;
  ZORB_LOG(5, "cmd_handler - %s(%s) done", name, vm_id);
  return 0;
}

}  // namespace

int32_t start_am_scan(const char* vm_id, uint32_t scan_type, uint32_t origin) {
  auto* payload = static_cast<ScanStartPayload*>(calloc(1, sizeof(ScanStartPayload)));
  if (payload == nullptr) return -1;
  CopyVmId(payload->vm_id, vm_id);
  payload->scan_type = scan_type;
  payload->origin = origin;
  EventPtr event = SendSync(ZORB_EVENT_MANUALSCAN, ZORB_EVENT_CMD_HANDLER, ZORB_EVENT_MANUALSCAN_START, payload, sizeof(*payload));
  if (!event) return -1;
  int32_t answer = FirstAnswer(event.get()).value_or(0);
  if (answer != 0) {
    ZORB_LOG(5, "cmd_handler - %s(%s) failed: %d", scan_type == 2 ? "manual" : "scheduled", vm_id, answer);
    return answer;
  }
  return 0;
}

int32_t am_scan_enqueue_scheduled(const CmdRequest& rq, CmdReply&) { return start_am_scan(rq.VmId(), 3, 2); }
int32_t am_scan_enqueue_manual(const CmdRequest& rq, CmdReply&) { return start_am_scan(rq.VmId(), 2, 2); }
int32_t im_scan_enqueue_baseline(const CmdRequest& rq, CmdReply&) { return start_am_scan(rq.VmId(), 4, 3); }
int32_t im_scan_enqueue_incremental(const CmdRequest& rq, CmdReply&) { return start_am_scan(rq.VmId(), 5, 3); }

int32_t am_scan_cancel(const CmdRequest& rq, CmdReply&) {
  auto* payload = static_cast<ScanStopPayload*>(calloc(1, sizeof(ScanStopPayload)));
  if (payload == nullptr) return -1;
  CopyVmId(payload->vm_id, rq.VmId());
  payload->reason = 2;
  EventPtr event = SendSync(ZORB_EVENT_MANUALSCAN, ZORB_EVENT_CMD_HANDLER, ZORB_EVENT_MANUALSCAN_STOP, payload, sizeof(*payload));
  if (!event) return -1;
  int32_t answer = FirstAnswer(event.get()).value_or(0);
  if (answer != 0) ZORB_LOG(2, "cmd_handler - %s() failed: %d", "stop_am_scan", answer);
  return answer;
}

int32_t am_delete_vm(const CmdRequest& rq, CmdReply&) {
  EraseNotifications(rq.VmId());
  // The stored file goes first: a reload after it no longer brings the
  // machine back, one before it is undone by the delete below. The store
  // lock is not held over the delete, which may wait for the machine's scans.
  if (!forget_stored_vm_config(rq.VmId())) return -1;
  return SendVmEvent(__func__, ZORB_EVENT_DISPATCHER_ID, ZORB_EVENT_DISPATCHER_DELETE_VM, rq.VmId());
}

int32_t am_stop_vm(const CmdRequest& rq, CmdReply&) {
  return SendVmEvent(__func__, ZORB_EVENT_MANUALSCAN, ZORB_EVENT_COMMON_STOP_VM, rq.VmId());
}

// Answered with the full-scan module's answer: a scan state that could not
// be written is not reported as saved.
int32_t am_vmotion_save(const CmdRequest& rq, CmdReply&) {
  char* copy = CopyText(rq.VmId(), 47);
  if (copy == nullptr) return -1;
  EventPtr event =
      SendSync(ZORB_EVENT_DISPATCHER_ID, ZORB_MAIN_LOOP_ID, ZORB_EVENT_DISPATCHER_VMOTION_SAVE, copy, strlen(copy) + 1);
  if (!event) return -1;
  const int32_t answer = FirstAnswer(event.get()).value_or(0);
  if (answer != 0) ZORB_LOG(2, "cmd_handler - %s(%s) failed: %d", __func__, rq.VmId(), answer);
  return answer;
}

int32_t am_vmotion_restore(const CmdRequest& rq, CmdReply&) {
  return SendVmEvent(__func__, ZORB_EVENT_RTSCAN, ZORB_EVENT_COMMON_VMOTION_RESTORE, rq.VmId());
}

}  // namespace cmd
