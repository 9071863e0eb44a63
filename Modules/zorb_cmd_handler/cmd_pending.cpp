#include "cmd_pending.h"

#include "cmd_handlers.h"
#include "cmd_ids.h"
#include "zorb_event.h"
#include "zorb_log.h"

namespace cmd {

int32_t timeoutEpsecScanRequest = 570;

int32_t HandleDaemonEventForAgent(_zorb_event* event) {
  ZORB_LOG(6, "%s() - event 0x%x is not passed to the agent by this build", __func__, event->type);
  // The cloud client hands its own reference over with this event.
  if (event->type == kEvNubraConnection) zorb_event_release(event);
  return 0;
}

int32_t PendingRequest(const CmdRequest& rq, CmdReply&) {
  ZORB_LOG(3, "[AMCMDIPC] request code %u is not served by this build", rq.header.code);
  return -1;
}

}  // namespace cmd
