// Module entry of the command handler (module 0x132000): the operations table
// the module manager drives.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

#include "cmd_agent_queue.h"
#include "cmd_args.h"
#include "cmd_config_convert_global.h"
#include "cmd_gate.h"
#include "cmd_handler_am_event_ipc.h"
#include "cmd_ids.h"
#include "cmd_intake.h"
#include "cmd_watchdog.h"
#include "zorb_dispatch.h"
#include "zorb_log.h"
#include "zorb_module.h"
#include "zorb_module_mgr.h"

namespace {

// How long stop waits for connection threads that are still serving.
constexpr int kConnectionDrainMs = 10000;
// How long stop waits for the events still queued for the agent. With the
// stop flag set none of them waits on the agent, so they pass quickly; the
// bound only keeps a pool thread held elsewhere from holding the exit.
constexpr int kQueueDrainMs = 3000;
constexpr size_t kInstanceSize = 32;

void* cmd_handler_module_init(const char* arguments) {
  cmd::ClearStopFlag();
  const cmd::ModuleArguments parsed = cmd::ParseModuleArguments(arguments);
  cmd::custom_ipc_conn_timeout = parsed.custom_ipc_conn_timeout;
  // Set at each load: a load without the argument has the default again.
  cmd::SetEventSendTimeout(static_cast<int>(std::min<uint32_t>(parsed.event_deadline_seconds, 3600)));
  // The global configuration sets the time-out again when it is applied; the
  // argument, when given, wins there too, so it holds from the start.
  if (cmd::custom_ipc_conn_timeout != 0)
    cmd::zorb_ipc_conn_timeout.store(static_cast<int32_t>(cmd::custom_ipc_conn_timeout));
  return malloc(kInstanceSize);
}

void cmd_handler_module_destroy(void* instance) { free(instance); }

int cmd_handler_module_start(void*) {
  printf("%s()\n", __func__);
  static const zorb_dispatch_row rows[] = {
      {static_cast<int32_t>(ZORB_EVENT_DISPATCHER_SCANENGINE_LOADED), 2, ZORB_DISPATCH_MODE_ASYNC, 0},
      {static_cast<int32_t>(ZORB_EVENT_DISPATCHER_STATE_READY), 1, ZORB_DISPATCH_MODE_ASYNC, 0},
  };
  ZORBDispatchEventRegister(ZORB_EVENT_CMD_HANDLER, 2, rows);
  // The configuration in force is this module's: a module started from now
  // on serves once a reload of it has applied that configuration.
  ModuleMgr::GetInstance()->SetConfigurationOwner(ZORB_EVENT_CMD_HANDLER, ZORB_EVENT_CMD_HANDLER_RELOAD_CONFIG);
  return 0;
}

void cmd_handler_module_stop(void*) {
  printf("%s()\n", __func__);
  ModuleMgr::GetInstance()->ClearConfigurationOwner(ZORB_EVENT_CMD_HANDLER);
  ZORBDispatchEventUnregister(ZORB_EVENT_CMD_HANDLER, 0, nullptr);
  cmd::StopServerThread(kConnectionDrainMs);
  // Events still queued for the agent (detections, scan ends) go through
  // while this module still takes them: each is written or counted. After
  // stop the core would hand them to nobody.
  if (!cmd::DrainSerialQueue(kQueueDrainMs))
    ZORB_LOG(3, "[AMEVENTIPC] events still queued for the agent at stop are not counted");
  cmd::LogEventsNotSent();
}

uint32_t cmd_handler_module_interested_event(void*) { return ZORB_EVENT_CMD_HANDLER; }

int cmd_handler_module_receive_event(void*, _zorb_event* event, void**, unsigned long*) {
  return cmd::ReceiveEvent(event);
}

uint32_t cmd_handler_module_id(void) { return ZORB_EVENT_CMD_HANDLER; }

void cmd_handler_module_notify_stop(void*) { cmd::SetStopFlag(); }

zorb_module_operations cmd_handler_module_ope = {
    cmd_handler_module_init,
    cmd_handler_module_destroy,
    cmd_handler_module_start,
    cmd_handler_module_stop,
    cmd_handler_module_interested_event,
    cmd_handler_module_receive_event,
    cmd_handler_module_id,
    nullptr,  // crash
    cmd_handler_module_notify_stop,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) zorb_module_operations* get_zorb_operations(void) {
  return &cmd_handler_module_ope;
}
