/*
 * Routes each daemon event addressed to the command handler, by its type, through a fixed table to
 * one of five actions, and owns the thread that accepts the agent's IPC commands. ReceiveEvent
 * notes every non-null delivery, finds the type's row, logs the row's message and then acts: it
 * reloads the configuration, starts the server thread on the ready event, checks the connection
 * threads, hands the event on for the agent or writes a queued event. StartServerThread and
 * StopServerThread share one mutex-guarded record. Because of this, a running thread is never
 * started twice, and stop joins only a thread that was started.
 */
#include "cmd_intake.h"

#include <pthread.h>
#include <string.h>

#include <array>

#include "cmd_agent_queue.h"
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
#include "zorb_module_mgr.h"

namespace cmd {

namespace {

enum class Action { kReload, kStateReady, kAgentEvent, kCheckThreads, kQueuedEvent };

struct IntakeRow {
  uint32_t code;
  Action action;
  const char* message;  // logged at level 6 as "<switch>() - <message>"
};

// The declared size must equal the number of rows. A type with no row is ignored by ReceiveEvent.
const std::array<IntakeRow, 27> kIntake = {{
    {ZORB_EVENT_DISPATCHER_SCANENGINE_LOADED, Action::kReload, nullptr},
    {ZORB_EVENT_CMD_HANDLER_RELOAD_CONFIG, Action::kReload, nullptr},
    {ZORB_EVENT_COMMON_SCANENGINE_LOADED, Action::kReload, nullptr},
    {ZORB_EVENT_DISPATCHER_STATE_READY, Action::kStateReady, "get state ready event"},
    {ZORB_EVENT_CMD_HANDLER_SCAN_STARTED, Action::kAgentEvent, "scan vm started"},
    {ZORB_EVENT_CMD_HANDLER_SCAN_PAUSED, Action::kAgentEvent, "scan vm paused"},
    {ZORB_EVENT_CMD_HANDLER_SCAN_RESUMED, Action::kAgentEvent, "scan vm resumed"},
    {ZORB_EVENT_CMD_HANDLER_SCAN_STOPPED, Action::kAgentEvent, "scan vm stopped"},
    {ZORB_EVENT_CMD_HANDLER_SCAN_STALLED, Action::kAgentEvent, "scan vm stalled"},
    {ZORB_EVENT_CMD_HANDLER_SCAN_RESULT, Action::kAgentEvent, "scan vm result"},
    {ZORB_EVENT_CMD_HANDLER_SCAN_DIRECTORY_DEPTH_EXCEEDED, Action::kAgentEvent, "scan direcotory depth exceeded"},
    {ZORB_EVENT_CMD_HANDLER_QTN_FULL, Action::kAgentEvent, "scan quarantine full"},
    {ZORB_EVENT_CMD_HANDLER_HC_CATEGORY_COMMON, Action::kAgentEvent, "health check category common event"},
    {ZORB_EVENT_CMD_HANDLER_NUBRA_CONNECTION, Action::kAgentEvent, "nubra connection event"},
    {ZORB_EVENT_CMD_HANDLER_GET_NOTIFICATIONS, Action::kAgentEvent, "get notifications event"},
    {ZORB_EVENT_CMD_HANDLER_AC_NOTIFICATIONS, Action::kAgentEvent, "get ac notifications event"},
    {ZORB_EVENT_CMD_HANDLER_AC_INVENTORY_REPORT, Action::kAgentEvent, "get ac inv report event"},
    {ZORB_EVENT_CMD_HANDLER_RTIM_REPORT, Action::kAgentEvent, "get rtim report event"},
    {ZORB_EVENT_CMD_HANDLER_BM_REPORT, Action::kAgentEvent, "get bm report event"},
    {ZORB_EVENT_CMD_HANDLER_CHECK_CMD_THREAD_STATUS, Action::kCheckThreads, "get check cmd thread status event"},
    {ZORB_EVENT_CMD_HANDLER_IM_BASELINE_SCAN_COMPLETED, Action::kAgentEvent, "get ImBaselineScanCompleted event"},
    {ZORB_EVENT_CMD_HANDLER_IM_SCAN_FOR_CHANGES_COMPLETE, Action::kAgentEvent, "get ImScanForChangesComplete event"},
    {ZORB_EVENT_CMD_HANDLER_IM_EVENT_FQ, Action::kAgentEvent, "get IMEventFQ event"},
    {ZORB_EVENT_CMD_HANDLER_IM_PARTIAL_BASELINE_SCAN_COMPLETED, Action::kAgentEvent, "get ImPartialBaselineScanCompleted event"},
    {ZORB_EVENT_CMD_HANDLER_SUSPICIOUS, Action::kAgentEvent, "get suspicious event"},
    {ZORB_EVENT_CMD_HANDLER_ADC_REPORT, Action::kAgentEvent, "get adc report event"},
    {ZORB_EVENT_CMD_HANDLER_QUEUED_EVENT, Action::kQueuedEvent, nullptr},
}};

// Linear scan in table order; if a code were listed twice, only its first row would ever be used.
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

// A function-local static, so the record is built on first use and both start and stop see the
// same mutex and flag.
ServerThread& Server() {
  static ServerThread server;
  return server;
}

// Body of the server thread: builds the pattern links, then serves until am_cmd_handler returns,
// which the join in StopServerThread waits for.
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
  // A second ready event while the thread runs returns 0 and creates nothing.
  if (server.running) return 0;
  // running is set only when creation succeeds, so after a failure a later ready event can try
  // again; rc is the pthread error number, returned as is.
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
  // The flag is set before the accept loop is woken, so the woken loop finds it set and returns,
  // letting the join finish.
  SetStopFlag();
  WakeAcceptLoop();
  // The join happens while the mutex is held, so a concurrent StartServerThread waits until the
  // stop has finished.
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
  // A null event is ignored and reported as handled.
  if (event == nullptr) return 0;
  // Every non-null event is noted, including types with no row.
  NoteDelivery(event);
  const IntakeRow* row = FindIntakeRow(event->type);
  if (row == nullptr) return 0;
  if (row->message) ZORB_LOG(6, "%s() - %s", kSwitchName, row->message);
  switch (row->action) {
    case Action::kReload: {
      // A module started before this pass began serves once it ends.
      ModuleMgr::ConfigurationPass pass;
      ZORB_LOG(5, "%s() - reload all config: doing", kSwitchName);
      woxam_reload();
      ZORB_LOG(5, "%s() - reload all config: done", kSwitchName);
      return 0;
    }
    case Action::kStateReady:
      // The result is the thread creation status, unlike the other actions, which return 0.
      return StartServerThread();
    case Action::kCheckThreads:
      return handle_check_cmd_thread_status(event);
    case Action::kAgentEvent:
      HandleDaemonEventForAgent(event);
      return 0;
    case Action::kQueuedEvent:
      WriteQueuedEvent(event);
      return 0;
  }
  return 0;
}

}  // namespace cmd
