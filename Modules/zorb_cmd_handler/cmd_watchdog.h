// The registry of connection threads and the request-thread watchdog.
//
// Each connection thread registers one cmd_thread_info (kept on its own stack)
// under its kernel thread id for its whole life. The record's request stamp is
// taken when a request header arrives and cleared, with the code, when the
// reply is written: the watchdog measures how long the request being served
// has run, so an idle connection never counts as hung.
//
// Lock: procCmdThreadMutex guards the map and the slot count. A thread writes
// its own record's code and stamp without it (atomics); the scan reads them
// under it.
#pragma once

#include <pthread.h>

#include <stdint.h>
#include <sys/types.h>

#include <atomic>

namespace cmd {

struct cmd_thread_info {
  std::atomic<uint32_t> code{0};              // request being served; 0 while idle
  std::atomic<uint64_t> request_start_ns{0};  // when its header arrived; 0 while idle
  uint64_t thread_id = 0;                     // kernel thread id
  uint64_t start_ns = 0;                      // when the thread started
  int fd = -1;                                // the connection
  uint64_t serial = 0;                        // the accept loop's number for it; 0: not tracked
  pid_t peer = 0;                             // the peer's process (SO_PEERCRED); 0: not counted per peer
  char name[16] = {};                         // "CMDFD_%.05d"
};

struct cmd_handler_ipc_info_t {
  int64_t numOfActiveCmdThreads = 0;
  int64_t numOfActiveCmdThreadsOverTimeout = 0;
  int32_t shouldRestart = 0;
};

// The request-thread time-out in seconds (600 by default). Module init sets it
// from the custom_ipc_conn_timeout argument when that is non-zero; each
// applied global configuration sets it again (cmd_config_convert_global.h).
extern std::atomic<int32_t> zorb_ipc_conn_timeout;

// At most this many connection threads run at once; further connections are
// closed at accept.
constexpr int kMaxConnectionThreads = 64;
// At most this many of them serve one peer process, so that one local peer
// (a stuck or hostile one) cannot take every slot and lock the agent out.
constexpr int kMaxConnectionsPerPeer = 16;

// Reserves a slot for a new connection thread of peer (0: a peer not
// counted on its own); false when all are taken, or the peer's share is.
bool ReserveConnectionSlot(pid_t peer = 0);
// Gives back a slot whose thread could not be started.
void ReleaseConnectionSlot(pid_t peer = 0);

// A new number for a connection thread about to start (never 0, never
// reused). Thread handles are reused once joined, so the registry matches a
// finished thread to its handle by this number too.
uint64_t NextConnectionSerial();
// Hands a started (joinable) connection thread, started with serial, to the
// registry, which joins it once it has finished (ReapCmdThreads) or at
// shutdown.
void TrackCmdThread(pthread_t thread, uint64_t serial);
// Joins the connection threads that have finished; the server loop calls it.
void ReapCmdThreads();

// Registers the calling thread's record (thread id and start time are filled
// here; serial 0 for a thread nobody tracks; peer as reserved) and removes it
// again; Unregister also frees the thread's slot.
void RegisterCmdThread(cmd_thread_info& info, int fd, uint64_t serial = 0, pid_t peer = 0);
void UnregisterCmdThread(cmd_thread_info& info);

// Stamps the start of a request with its code / marks the thread idle.
void BeginRequest(cmd_thread_info& info, uint32_t code);
void EndRequest(cmd_thread_info& info);

// Shuts down every registered connection so its thread leaves its read, then
// joins every connection thread, waiting up to wait_ms in all. True when none
// is left (the library may then be unloaded).
bool ShutdownCmdThreads(int wait_ms);
// Number of connection slots in use (threads running or starting).
int ActiveConnectionSlots();
// Keeps the library holding this code mapped for the rest of the process,
// whatever unloads it later, and logs that it does: for connection threads
// that stop could not wait for. False when that cannot be arranged.
bool KeepThisLibraryLoaded();

// The watchdog scan (get_zorb_ipc_cmd_thread_info) with the clock at now_ns;
// the no-argument form takes the wall clock.
void ScanCmdThreads(cmd_handler_ipc_info_t& info, uint64_t now_ns);
void get_zorb_ipc_cmd_thread_info(cmd_handler_ipc_info_t& info);

}  // namespace cmd

struct _zorb_event;
// Answers ZORB_EVENT_CMD_HANDLER_CHECK_CMD_THREAD_STATUS: writes shouldRestart
// into the event's 4-byte result buffer and returns 0; -1 without an event or
// without that buffer.
int handle_check_cmd_thread_status(_zorb_event* event);
