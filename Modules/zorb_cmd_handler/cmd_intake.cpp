#include "cmd_intake.h"

#include <pthread.h>
#include <string.h>

#include <array>

#include "cmd_config_store.h"
#include "cmd_gate.h"
#include "cmd_ids.h"
#include "cmd_pattern_links.h"
#include "cmd_handler_event.h"
#include "cmd_server.h"
#include "cmd_watchdog.h"
#include "zorb_event.h"
#include "zorb_lock.h"
#include "zorb_log.h"

namespace cmd {

namespace {

enum class Action { kReload, kStateReady, kAgentEvent, kCheckThreads };

struct IntakeRow {
  uint32_t code;
  Action action;
  const char* message;  // logged at level 6 as "<switch>() - <message>"
};

const std::array<IntakeRow, 26> kIntake = {{
    {kEvScanEngineLoadedDispatched, Action::kReload, nullptr},
    {kEvReloadConfig, Action::kReload, nullptr},
    {kEvCommonScanEngineLoaded, Action::kReload, nullptr},
    {kEvStateReady, Action::kStateReady, "get state ready event"},
    {kEvScanStarted, Action::kAgentEvent, "scan vm started"},
    {kEvScanPaused, Action::kAgentEvent, "scan vm paused"},
    {kEvScanResumed, Action::kAgentEvent, "scan vm resumed"},
    {kEvScanStopped, Action::kAgentEvent, "scan vm stopped"},
    {kEvScanStalled, Action::kAgentEvent, "scan vm stalled"},
    {kEvScanResult, Action::kAgentEvent, "scan vm result"},
    {kEvScanDirDepthExceeded, Action::kAgentEvent, "scan direcotory depth exceeded"},
    {kEvQtnFull, Action::kAgentEvent, "scan quarantine full"},
    {kEvHcCategoryCommon, Action::kAgentEvent, "health check category common event"},
    {kEvNubraConnection, Action::kAgentEvent, "nubra connection event"},
    {kEvGetNotifications, Action::kAgentEvent, "get notifications event"},
    {kEvAcNotifications, Action::kAgentEvent, "get ac notifications event"},
    {kEvAcInventoryReport, Action::kAgentEvent, "get ac inv report event"},
    {kEvRtimReport, Action::kAgentEvent, "get rtim report event"},
    {kEvBmReport, Action::kAgentEvent, "get bm report event"},
    {kEvCheckCmdThreadStatus, Action::kCheckThreads, "get check cmd thread status event"},
    {kEvImBaselineScanCompleted, Action::kAgentEvent, "get ImBaselineScanCompleted event"},
    {kEvImScanForChangesComplete, Action::kAgentEvent, "get ImScanForChangesComplete event"},
    {kEvImEventFq, Action::kAgentEvent, "get IMEventFQ event"},
    {kEvImPartialBaselineScanCompleted, Action::kAgentEvent, "get ImPartialBaselineScanCompleted event"},
    {kEvSuspicious, Action::kAgentEvent, "get suspicious event"},
    {kEvAdcReport, Action::kAgentEvent, "get adc report event"},
}};

const IntakeRow* FindIntakeRow(uint32_t code) {
  for (const IntakeRow& row : kIntake)
    if (row.code == code) return &row;
  return nullptr;
}

const char* const kSwitchName = "cmd_handler_module_receive_event";

// The server thread, when running.
struct ServerThread {
  LockMutex mutex;
  bool running = false;
  pthread_t th_cmd_handler{};
};

ServerThread& Server() {
  static ServerThread server;
  return server;
}

void* cmd_handler_main_thread(void*) {
  ZORB_LOG(6, "%s()\n", __func__);
  build_pattern_softlinks();
  am_cmd_handler();
  return nullptr;
}

}  // namespace

int StartServerThread() {
  ServerThread& server = Server();
  ScopeLock guard(&server.mutex);
  if (server.running) return 0;
  int rc = pthread_create(&server.th_cmd_handler, nullptr, cmd_handler_main_thread, nullptr);
  if (rc == 0) {
    server.running = true;
    ZORB_LOG(2, "Create cmd_handler_main_thread to accept IPC commands");
  } else {
    ZORB_LOG(2, "Can not create cmd_handler_main_thread");
  }
  return rc;
}

void StopServerThread(int wait_ms) {
  ServerThread& server = Server();
  ScopeLock guard(&server.mutex);
  if (!server.running) return;
  SetStopFlag();
  WakeAcceptLoop();
  pthread_join(server.th_cmd_handler, nullptr);
  server.running = false;
  // Connection threads run this library's code: they must be gone before it
  // is unloaded.
  if (!ShutdownCmdThreads(wait_ms)) {
    ZORB_LOG(3, "[AMCMDIPC] %d connection threads still running at stop", ActiveConnectionSlots());
    // They return into this library once whatever holds them lets go.
    KeepThisLibraryLoaded();
  }
}

int ReceiveEvent(_zorb_event* event) {
  if (event == nullptr) return 0;
  const IntakeRow* row = FindIntakeRow(event->type);
  if (row == nullptr) return 0;
  if (row->message) ZORB_LOG(6, "%s() - %s", kSwitchName, row->message);
  switch (row->action) {
    case Action::kReload:
      ZORB_LOG(5, "%s() - reload all config: doing", kSwitchName);
      woxam_reload();
      ZORB_LOG(5, "%s() - reload all config: done", kSwitchName);
      return 0;
    case Action::kStateReady:
      return StartServerThread();
    case Action::kCheckThreads:
      return handle_check_cmd_thread_status(event);
    case Action::kAgentEvent:
      HandleDaemonEventForAgent(event);
      return 0;
  }
  return 0;
}

}  // namespace cmd
