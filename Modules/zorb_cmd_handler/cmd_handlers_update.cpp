// Engine and pattern updates, switches relayed to the active-content scanner
// and the kernel hook, the schedule re-check, the hang test and the stop
// request.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "cmd_blp.h"
#include "cmd_events.h"
#include "cmd_gate.h"
#include "cmd_handlers.h"
#include "cmd_ids.h"
#include "cmd_pattern_links.h"
#include "zorb_log.h"

namespace cmd {

namespace {

// The "%#p" form of a pointer (glibc prints it as "%p" does).
std::string PointerText(const void* p) {
  char text[32];
  snprintf(text, sizeof(text), "%p", p);
  return text;
}

int32_t BodyInt32(const CmdRequest& rq) {
  int32_t value;
  memcpy(&value, rq.body, sizeof(value));
  return value;
}

// Relays the request's i32 switch value to a module as a 4-byte payload,
// logged under the handler's name, the request's and the value's: the send
// status (0), or -14 when the payload cannot be allocated.
int32_t RelaySwitch(const char* name, const CmdRequest& rq, const char* request, const char* value_name, uint32_t to,
                    uint32_t code) {
  const int32_t enable = BodyInt32(rq);
  ZORB_LOG(3, "[AMCMDIPC] do_rq(%s) -- set enable to (valid:%s), (enable:%d)", request, PointerText(rq.body).c_str(),
           enable);
  ZORB_LOG(6, "cmd_handler - %s() sending %s (%d) to module", name, value_name, enable);
  auto* value = static_cast<int32_t*>(malloc(sizeof(int32_t)));
  if (value == nullptr) {
    ZORB_LOG(2, "cmd_handler - %s() send data failed: %d", name, -14);
    return -14;
  }
  *value = enable;
  return SendSync(to, ZORB_EVENT_CMD_HANDLER, code, value, sizeof(int32_t)) ? 0 : -1;
}

}  // namespace

int32_t am_update_engine(const CmdRequest&, CmdReply&) {
  ZORB_LOG(7, "[BLP] Reset BLP when Engine Updates");
  am_reset_blp_failure_count();
  // Scan control switches to a new engine generation in place, as for a
  // pattern update; reloading the module would re-initialise it under the
  // scans in flight. Sent apart: the agent's answer waits for no load.
  EventPtr event = NewEvent(ZORB_EVENT_SCANENGINE, ZORB_EVENT_CMD_HANDLER, ZORB_EVENT_SCANENGINE_ENGINE_UPDATE);
  if (!event) return -1;
  send_zorb_event_async(event.get());
  return 0;
}

int32_t am_update_pattern(const CmdRequest&, CmdReply&) {
  ZORB_LOG(7, "[BLP] Reset BLP when Pattern Updates");
  am_reset_blp_failure_count();
  build_pattern_softlinks();
  return SendSync(ZORB_EVENT_DISPATCHER_ID, ZORB_MAIN_LOOP_ID, ZORB_EVENT_DISPATCHER_PATTERN_UPDATE, nullptr, 0) ? 0 : -1;
}

int32_t am_set_sapscan_ability(const CmdRequest& rq, CmdReply&) {
  return RelaySwitch(__func__, rq, "SAPSCAN_ABILITY", "enableSapscan", ZORB_EVENT_SAP, ZORB_EVENT_SAP_SET_SAPSCAN_ABILITY);
}

int32_t am_set_self_protection(const CmdRequest& rq, CmdReply&) {
  return RelaySwitch(__func__, rq, "SELF_PROTECTION", "enableSelfprotection", ZORB_EVENT_HOOK, ZORB_EVENT_HOOK_SET_SELF_PROTECTION);
}

int32_t am_rts_schedule_check(const CmdRequest&, CmdReply&) {
  ZORB_LOG(6, "am_rts_schedule_check");
  if (!SendSync(ZORB_EVENT_DISPATCHER_ID, ZORB_EVENT_CMD_HANDLER, ZORB_EVENT_DISPATCHER_RTS_SCHEDULE_CHECK, nullptr, 0)) {
    ZORB_LOG(3, "am_rts_schedule_check zorb_event_alloc() failed");
    return -1;
  }
  return 0;
}

int32_t am_ipc_hang_test(const CmdRequest&, CmdReply&) {
  ZORB_LOG(5, "cmd_handler - %s() doing", __func__);
  SendSync(ZORB_EVENT_IPC_TEST, ZORB_MAIN_LOOP_ID, ZORB_EVENT_IPC_HANG_TEST, nullptr, 0);
  ZORB_LOG(5, "cmd_handler - %s() done", __func__);
  return 0;
}

int32_t am_stop_process_request(const CmdRequest&, CmdReply&) { return am_stop_process(); }

}  // namespace cmd
