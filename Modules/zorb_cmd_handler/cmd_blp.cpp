/*
 * Sends one synchronous event to the hook module and turns its outcome into 0 or -1; request 51
 * reuses the same call.
 */
#include "cmd_blp.h"

#include "cmd_events.h"
#include "cmd_ids.h"
#include "zorb_log.h"

namespace cmd {

namespace {
}  // namespace

int32_t am_reset_blp_failure_count() {
  EventPtr event = NewEvent(ZORB_EVENT_HOOK, ZORB_EVENT_CMD_HANDLER, ZORB_EVENT_DISPATCHER_RESET_BLP_FAILURE_COUNT);
  if (!event) {
    ZORB_LOG(3, "[BLP][Reset] Allocate event failed");
    return -1;
  }
  int rc = send_zorb_event_sync(event.get());
  if (rc != 0) {
    ZORB_LOG(3, "[BLP[Reset] Send event for ZORB_EVENT_DISPATCHER_RESET_BLP_FAILURE_COUNT failed, rc=%d", rc);
    return -1;
  }
  return 0;
}

// The request and reply go unused; the request's whole result is the returned code.
int32_t do_rq_reset_blp_failure_count(const CmdRequest&, CmdReply&) { return am_reset_blp_failure_count(); }

}  // namespace cmd
