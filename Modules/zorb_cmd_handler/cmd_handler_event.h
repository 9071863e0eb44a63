// Daemon events for the agent (codes 0x132001-0x132019 but 0x13200e and
// 0x132013): each handler turns the event's payload into agent events on the
// event sockets (cmd_handler_am_event_ipc.h) or passes the event on. No
// handler stores a result in the event; results are 0 unless stated.
#pragma once

#include <stdint.h>

#include "cmd_handler_am_event_ipc.h"

struct _zorb_event;
struct zorb_scan_result;

namespace cmd {

// Calls the handler of the event's code. Returns its result (0 for a code
// without one). For 0x13200c it releases the reference its sender handed
// over with the event.
int32_t HandleDaemonEventForAgent(_zorb_event* event);

// Sends an event from 0x132000 synchronously with the given payload (the
// new event owns it) and returns the first i32 of the answer, 0 without one,
// -1 when the send fails or no event can be had (the payload is then freed
// with free, its destructor not run).
int32_t send_agent_event_to_module(uint32_t to, uint32_t code, void* data, uint64_t size, void (*data_free)(void*));

}  // namespace cmd

WOXAM_EXPORT int32_t handle_agent_event(_zorb_event* event);
WOXAM_EXPORT int32_t handle_am_event(_zorb_event* event);
WOXAM_EXPORT int32_t handle_qtn_full_event(_zorb_event* event);
WOXAM_EXPORT int32_t handle_hc_cat_common_event(_zorb_event* event);
WOXAM_EXPORT int32_t handle_nubra_connection_event(_zorb_event* event);
WOXAM_EXPORT int32_t handle_woxam_get_notification_event(_zorb_event* event);
WOXAM_EXPORT int32_t handle_ac_event(_zorb_event* event);
WOXAM_EXPORT int32_t handle_ac_inv_report(_zorb_event* event);
WOXAM_EXPORT int32_t handle_rtim_report(_zorb_event* event);
WOXAM_EXPORT int32_t handle_bm_report(_zorb_event* event);
WOXAM_EXPORT int32_t handle_im_event(_zorb_event* event, int32_t type);
WOXAM_EXPORT int32_t handle_suspicious_event(_zorb_event* event);
WOXAM_EXPORT int32_t handle_adc_report(_zorb_event* event);

// Agent texts. The machine id is copied (at most 47 characters); the text
// is in the current locale's encoding and sent as UTF-8.
WOXAM_EXPORT int32_t issue_agent_event(const char* vm_id, const char* text);
WOXAM_EXPORT int32_t issue_agent_event_nubra_server_connected(const char* server);
WOXAM_EXPORT int32_t issue_agent_event_nubra_server_disconnected(const char* server, const char* error);
WOXAM_EXPORT int32_t issue_agent_event_hc_cat_common(int code, const char* text);
// record: a quarantine-full record (cmd_agent_event_records.h).
WOXAM_EXPORT int32_t issue_agent_event_vm_qtn_full(const void* record, uint64_t a, uint64_t b, uint64_t c);
WOXAM_EXPORT int32_t issue_agent_event_sys_qtn_full(const void* record, uint64_t a, uint64_t b, uint64_t c);
