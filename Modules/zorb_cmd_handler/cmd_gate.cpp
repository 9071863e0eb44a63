/*
 * Guards request handling with a stop flag that is set, cleared and tested under one mutex. It
 * also carries out the agent's shutdown request by posting an exit event to the main loop before
 * setting the flag.
 */
#include "cmd_gate.h"

#include "cmd_events.h"
#include "cmd_ids.h"
#include "zorb_lock.h"
#include "zorb_log.h"

namespace cmd {

std::atomic<int32_t> am_cmd_handler_stop{0};

namespace {
LockMutex& StopFlagMutex() {
  // A function-local static, built on first use, so it exists whatever the order of static
  // initialisation.
  static LockMutex mutex;
  return mutex;
}
}  // namespace

void SetStopFlag() {
  ScopeLock guard(&StopFlagMutex());
  am_cmd_handler_stop.store(1);
}

void ClearStopFlag() {
  ScopeLock guard(&StopFlagMutex());
  am_cmd_handler_stop.store(0);
}

bool should_execute_ipc_command(const char* caller) {
  ScopeLock guard(&StopFlagMutex());
  if (am_cmd_handler_stop.load() != 0) {
    ZORB_LOG(4, "cmd_handler - Ingore %s() since ZORB is not at ready state", caller);
    return false;
  }
  return true;
}

int32_t am_stop_process() {
  if (!should_execute_ipc_command(__func__)) return -1;
  ZORB_LOG(7, "Receive shutdown notifitcation from agent");
  EventPtr event = NewEvent(ZORB_MAIN_LOOP_ID, ZORB_EVENT_CMD_HANDLER, ZORB_EVENT_MAIN_EXIT);
  if (!event) {
    ZORB_LOG(3, "Failed to allocate event to shutdown process");
    return -1;
  }
  int rc = send_zorb_event_async(event.get());
  // Drops this side's reference right after the asynchronous send. The flag is set whatever rc the
  // send returned.
  event.reset();
  SetStopFlag();
  ZORB_LOG(2, "[CmdHandler] Stop IPC channel, ZORB is going to shutdown");
  ZORB_LOG(5, "cmd_handler - %s() done (rc=%d)", __func__, rc);
  return rc;
}

}  // namespace cmd
