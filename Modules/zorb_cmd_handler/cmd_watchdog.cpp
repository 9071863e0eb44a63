#include "cmd_watchdog.h"

#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <vector>

#include "zorb_event.h"
#include "zorb_lock.h"
#include "zorb_log.h"
#include "zorb_time.h"

namespace cmd {

std::atomic<int32_t> zorb_ipc_conn_timeout{600};

namespace {

struct TrackedThread {
  pthread_t thread;
  uint64_t serial;
  bool operator==(const TrackedThread& o) const { return serial == o.serial && pthread_equal(thread, o.thread); }
};

std::atomic<uint64_t> last_serial{0};

struct Registry {
  LockMutex procCmdThreadMutex;
  std::map<uint64_t, cmd_thread_info*> activeCmdThreadMap;
  int slots_in_use = 0;
  std::map<pid_t, int> slots_of_peer;  // peers with slots in use
  // Connection threads are joinable: their code lives in this library, so
  // the module may only be unloaded once each has really ended. A thread is
  // joined once it is both tracked (by its creator) and finished (by itself).
  std::vector<TrackedThread> live_threads;
  std::vector<TrackedThread> finished_threads;
};

// Owns the registry. It goes with the library, unless stop gave up on a
// connection thread: the library then stays loaded and the registry stays
// too, since that thread may still unregister while the process runs its
// exit handlers.
struct RegistryHolder {
  Registry* const registry = new Registry;
  std::atomic<bool> keep{false};
  RegistryHolder() = default;
  RegistryHolder(const RegistryHolder&) = delete;
  RegistryHolder& operator=(const RegistryHolder&) = delete;
  ~RegistryHolder() {
    if (!keep.load()) delete registry;
  }
};

RegistryHolder& Holder() {
  static RegistryHolder holder;
  return holder;
}

Registry& Threads() { return *Holder().registry; }

}  // namespace

bool ReserveConnectionSlot(pid_t peer) {
  Registry& r = Threads();
  ScopeLock guard(&r.procCmdThreadMutex);
  if (r.slots_in_use >= kMaxConnectionThreads) return false;
  if (peer != 0 && r.slots_of_peer[peer] >= kMaxConnectionsPerPeer) return false;
  if (peer != 0) ++r.slots_of_peer[peer];
  ++r.slots_in_use;
  return true;
}

namespace {

// Called with procCmdThreadMutex held.
void FreeSlot(Registry& r, pid_t peer) {
  --r.slots_in_use;
  if (peer == 0) return;
  auto it = r.slots_of_peer.find(peer);
  if (it != r.slots_of_peer.end() && --it->second <= 0) r.slots_of_peer.erase(it);
}

}  // namespace

void ReleaseConnectionSlot(pid_t peer) {
  Registry& r = Threads();
  ScopeLock guard(&r.procCmdThreadMutex);
  FreeSlot(r, peer);
}

uint64_t NextConnectionSerial() { return ++last_serial; }

void RegisterCmdThread(cmd_thread_info& info, int fd, uint64_t serial, pid_t peer) {
  info.serial = serial;
  info.peer = peer;
  info.thread_id = static_cast<uint64_t>(gettid());
  info.start_ns = ZORBTimeGetTimeStampNS();
  info.fd = fd;
  snprintf(info.name, sizeof(info.name), "CMDFD_%.05d", fd);
  Registry& r = Threads();
  ScopeLock guard(&r.procCmdThreadMutex);
  r.activeCmdThreadMap[info.thread_id] = &info;
}

void TrackCmdThread(pthread_t thread, uint64_t serial) {
  Registry& r = Threads();
  ScopeLock guard(&r.procCmdThreadMutex);
  r.live_threads.push_back(TrackedThread{thread, serial});
}

void ReapCmdThreads() {
  Registry& r = Threads();
  std::vector<pthread_t> ended;
  {
    ScopeLock guard(&r.procCmdThreadMutex);
    auto& live = r.live_threads;
    auto& finished = r.finished_threads;
    for (auto it = finished.begin(); it != finished.end();) {
      auto tracked = std::find(live.begin(), live.end(), *it);
      if (tracked == live.end()) {
        ++it;  // its creator has not tracked it yet
        continue;
      }
      ended.push_back(it->thread);
      live.erase(tracked);
      it = finished.erase(it);
    }
  }
  // Each of these has left its loop and is returning: the join is short.
  for (pthread_t t : ended) pthread_join(t, nullptr);
}

void UnregisterCmdThread(cmd_thread_info& info) {
  Registry& r = Threads();
  ScopeLock guard(&r.procCmdThreadMutex);
  if (info.serial != 0) r.finished_threads.push_back(TrackedThread{pthread_self(), info.serial});
  r.activeCmdThreadMap.erase(info.thread_id);
  FreeSlot(r, info.peer);
}

void BeginRequest(cmd_thread_info& info, uint32_t code) {
  info.request_start_ns.store(ZORBTimeGetTimeStampNS());
  info.code.store(code);
}

void EndRequest(cmd_thread_info& info) {
  info.code.store(0);
  info.request_start_ns.store(0);
}

int ActiveConnectionSlots() {
  Registry& r = Threads();
  ScopeLock guard(&r.procCmdThreadMutex);
  return r.slots_in_use;
}

bool ShutdownCmdThreads(int wait_ms) {
  Registry& r = Threads();
  timespec deadline{};
  clock_gettime(CLOCK_REALTIME, &deadline);
  ZORBTimeAddUsToTimespec(deadline, ZORBTimeMsToUs(static_cast<uint64_t>(wait_ms)));
  std::vector<TrackedThread> threads;
  {
    ScopeLock guard(&r.procCmdThreadMutex);
    // Only the reading side: an idle connection sees end of input at once,
    // while a request being served still writes its reply (the stop request's
    // own among them) before its thread ends.
    for (auto& [tid, info] : r.activeCmdThreadMap) shutdown(info->fd, SHUT_RD);
    threads.swap(r.live_threads);
    r.finished_threads.clear();
  }
  // A thread that unregistered may still be running its last instructions in
  // this library: join every one of them, not just wait for the slots.
  int left = 0;
  for (const TrackedThread& t : threads) {
    if (pthread_timedjoin_np(t.thread, nullptr, &deadline) != 0) {
      pthread_detach(t.thread);
      ++left;
    }
  }
  {
    // What these threads reported on their way out is settled now. (One given
    // up on may still report later; its serial never matches a new thread.)
    ScopeLock guard(&r.procCmdThreadMutex);
    auto& finished = r.finished_threads;
    finished.erase(std::remove_if(finished.begin(), finished.end(),
                                  [&threads](const TrackedThread& f) {
                                    return std::find(threads.begin(), threads.end(), f) != threads.end();
                                  }),
                   finished.end());
  }
  return left == 0 && ActiveConnectionSlots() == 0;
}

bool KeepThisLibraryLoaded() {
  Dl_info self{};
  if (dladdr(reinterpret_cast<void*>(&KeepThisLibraryLoaded), &self) == 0 || self.dli_fname == nullptr) return false;
  // RTLD_NODELETE on a library already loaded marks it for good: the module
  // manager's dlclose then leaves its code mapped. The handle is kept, never
  // closed, on purpose.
  void* handle = dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  if (handle == nullptr) return false;
  Holder().keep.store(true);
  ZORB_LOG(3, "[AMCMDIPC] %s stays loaded: %d connection threads still run its code", self.dli_fname,
           ActiveConnectionSlots());
  return true;
}

void ScanCmdThreads(cmd_handler_ipc_info_t& info, uint64_t now_ns) {
  const int32_t timeout = zorb_ipc_conn_timeout.load();
  const uint64_t limit_ns = ZORBTimeSecToNs(timeout > 0 ? static_cast<uint64_t>(timeout) : 0);
  info = cmd_handler_ipc_info_t{};
  Registry& r = Threads();
  ScopeLock guard(&r.procCmdThreadMutex);
  info.numOfActiveCmdThreads = static_cast<int64_t>(r.activeCmdThreadMap.size());
  int summary_level = 5;
  for (auto& [tid, record] : r.activeCmdThreadMap) {
    uint32_t code = record->code.load();
    uint64_t stamp = record->request_start_ns.load();
    uint64_t live = 0;
    if (code != 0 && stamp != 0) {
      if (stamp >= now_ns) {
        uint64_t again = ZORBTimeGetTimeStampNS();
        ZORB_LOG(4, "Warning: Get a new currentTime. %ju (ns) -> %ju (ns)", (uintmax_t)now_ns, (uintmax_t)again);
        now_ns = again;
      }
      live = now_ns > stamp ? now_ns - stamp : 0;
    }
    bool over = live > limit_ns;
    bool restart = over && code != 18 && code != 30;
    int level = over ? (restart ? 2 : 4) : 7;
    if (over) {
      ++info.numOfActiveCmdThreadsOverTimeout;
      summary_level = level;
    }
    if (restart) info.shouldRestart = 1;
    ZORB_LOG(level,
             "[CmdHandler] Cmd processing thread[0x%X] name=%s, code=%d, createdTime=%ju (ns), liveTime=%ju (ns), "
             "timedout=%d, shouldRestart=%d",
             (unsigned)tid, record->name, (int)code, (uintmax_t)stamp, (uintmax_t)live, over, restart);
  }
  if (!r.activeCmdThreadMap.empty()) {
    ZORB_LOG(summary_level,
             "[CmdHandler] IPC info summary: conn_timeout=%d, numOfActiveCmdThreads=%jd, "
             "numOfActiveCmdThreadsOverTimeout=%jd, shouldRestart=%d",
             timeout, (intmax_t)info.numOfActiveCmdThreads, (intmax_t)info.numOfActiveCmdThreadsOverTimeout,
             info.shouldRestart);
  }
}

void get_zorb_ipc_cmd_thread_info(cmd_handler_ipc_info_t& info) { ScanCmdThreads(info, ZORBTimeGetTimeStampNS()); }

}  // namespace cmd

int handle_check_cmd_thread_status(_zorb_event* event) {
  if (event == nullptr || event->result == nullptr || event->result_size < sizeof(int32_t)) return -1;
  cmd::cmd_handler_ipc_info_t info;
  cmd::get_zorb_ipc_cmd_thread_info(info);
  memcpy(event->result, &info.shouldRestart, sizeof(int32_t));
  if (info.shouldRestart == 1) ZORB_LOG(2, "[CmdHandler] Forced to restart ZORB since one of IPC thread is over timeout.");
  return 0;
}
