#include "cmd_server.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "cmd_gate.h"
#include "cmd_watchdog.h"
#include "cmd_wire.h"
#include "zorb_lock.h"
#include "zorb_log.h"

namespace cmd {

namespace {

// The listening socket while the accept loop runs; -1 otherwise. The mutex
// keeps a wake-up from reaching a descriptor number already closed and reused.
LockMutex listening_mutex;
int listening_fd = -1;

std::atomic<void (*)()> accept_hook{nullptr};

// The accept loop's back-off waits here; WakeAcceptLoop ends the wait.
std::mutex backoff_mutex;
std::condition_variable backoff_wake;

// A run of failed accepts. A connection that cannot be taken (no descriptor,
// no memory) stays in the backlog and keeps the socket readable: retrying at
// once would spin and write a line per attempt. The loop waits between
// attempts, longer each time up to kAcceptWaitMs, and logs the first failure
// of a run (and each change of its reason) and, once, its end.
class AcceptFailures {
 public:
  void Failed(int error) {
    ++count_;
    if (error != logged_error_) {
      ZORB_LOG(3, "[AMCMDIPC] Invalid fd=-1 from accept(), %s(%d)", strerror(error), error);
      logged_error_ = error;
    }
    wait_ms_ = wait_ms_ == 0 ? kFirstWaitMs : std::min(wait_ms_ * 2, kAcceptWaitMs);
    std::unique_lock<std::mutex> lock(backoff_mutex);
    backoff_wake.wait_for(lock, std::chrono::milliseconds(wait_ms_),
                          [] { return am_cmd_handler_stop.load() != 0; });
  }
  void Succeeded() {
    if (count_ == 0) return;
    ZORB_LOG(3, "[AMCMDIPC] accept() works again after %llu failed attempts",
             static_cast<unsigned long long>(count_));
    count_ = 0;
    logged_error_ = 0;
    wait_ms_ = 0;
  }

 private:
  static constexpr int kFirstWaitMs = 10;
  uint64_t count_ = 0;
  int logged_error_ = 0;
  int wait_ms_ = 0;
};

void SetListeningFd(int fd) {
  ScopeLock guard(&listening_mutex);
  listening_fd = fd;
}

// Only root and the daemon's own user may drive the daemon. peer receives
// the peer's process id.
bool PeerAllowed(int fd, pid_t& peer) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  peer = cred.pid;
  return cred.uid == 0 || cred.uid == geteuid();
}

// What the accept loop hands a connection thread.
struct ConnectionCell {
  int fd;
  uint64_t serial;
  pid_t peer;
};

void* processRequest(void* cell) {
  ConnectionCell connection = *static_cast<ConnectionCell*>(cell);
  free(cell);
  ServeConnection(connection.fd, connection.serial, connection.peer);
  return nullptr;
}

// Answers a connection that will not be served with a reply of seq 0 (no
// request has been read) and result -1, and closes it. A peer that does not
// read does not hold the accept loop (non-blocking send).
void Refuse(int fd) {
  const WoxAmCmdRsp refused{0, -1, 0};
  ssize_t sent = send(fd, &refused, sizeof(refused), MSG_DONTWAIT | MSG_NOSIGNAL);
  (void)sent;
  close(fd);
}

// Hands the connection to a new joinable thread; refuses it when that fails.
void StartConnectionThread(int fd, pid_t peer) {
  if (!ReserveConnectionSlot(peer)) {
    // The peer learns it was refused instead of seeing a bare close.
    ZORB_LOG(3, "[AMCMDIPC] too many connections, fd=%d of pid %d closed", fd, static_cast<int>(peer));
    Refuse(fd);
    return;
  }
  auto* cell = static_cast<ConnectionCell*>(malloc(sizeof(ConnectionCell)));
  pthread_attr_t attr;
  bool started = false;
  if (cell != nullptr && pthread_attr_init(&attr) == 0) {
    *cell = ConnectionCell{fd, NextConnectionSerial(), peer};
    const uint64_t serial = cell->serial;  // the cell is the thread's once it runs
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, processRequest, cell);
    pthread_attr_destroy(&attr);
    started = rc == 0;
    if (started) TrackCmdThread(thread, serial);
    if (!started) ZORB_LOG(3, "[AMCMDIPC] Can not create thread for fd=%d: %s(%d)", fd, strerror(rc), rc);
  }
  if (!started) {
    // No thread to be had (a task limit): the peer is answered as when the
    // connections are all taken.
    free(cell);
    ReleaseConnectionSlot(peer);
    Refuse(fd);
  }
}

// The listening socket, or -1 with the reason logged when quiet is false.
int OpenListeningSocket(bool quiet) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (!quiet) ZORB_LOG(3, "[AMCMDIPC] Error on socket creation: %s", strerror(errno));
    return -1;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, kCmdSocketName, sizeof(addr.sun_path) - 1);
  unlink(kCmdSocketName);
  // Not yet listening while the mode is narrowed, so nobody connects through
  // the wider mode bind gave the file.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || chmod(kCmdSocketName, 0600) != 0 ||
      listen(fd, 5) != 0) {
    if (!quiet) ZORB_LOG(3, "[AMCMDIPC] Error on socket bind: %s", strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

// Without its socket the daemon cannot be reached at all: the set-up is
// retried (something in the way, a directory say, may be removed) until it
// works or the handler is stopped. Only the first failure is logged.
int OpenListeningSocketPatiently() {
  int listener = OpenListeningSocket(false);
  for (int retries = 1; listener < 0; ++retries) {
    if (am_cmd_handler_stop.load() != 0) return -1;
    poll(nullptr, 0, kAcceptWaitMs);
    if (am_cmd_handler_stop.load() != 0) return -1;
    listener = OpenListeningSocket(true);
    if (listener >= 0) ZORB_LOG(4, "[AMCMDIPC] command socket ready after %d retries", retries);
  }
  return listener;
}

}  // namespace

int am_cmd_handler() {
  int listener = OpenListeningSocketPatiently();
  if (listener < 0) return 0;
  SetListeningFd(listener);
  AcceptFailures failures;
  int rc = 0;
  while (am_cmd_handler_stop.load() == 0) {
    pollfd p{listener, POLLIN, 0};
    int ready = poll(&p, 1, kAcceptWaitMs);
    ReapCmdThreads();
    if (ready < 0) {
      if (errno == EINTR) continue;
      ZORB_LOG(3, "[AMCMDIPC] wait on command socket failed: %s(%d)", strerror(errno), errno);
      rc = -1;
      break;
    }
    if (ready == 0) continue;
    if (void (*hook)() = accept_hook.load()) hook();
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0 && am_cmd_handler_stop.load() != 0) break;  // woken for stop
    if (fd < 0) {
      if (errno != EINTR) failures.Failed(errno);
      continue;
    }
    failures.Succeeded();
    pid_t peer = 0;
    if (!PeerAllowed(fd, peer)) {
      ZORB_LOG(3, "[AMCMDIPC] refused a peer of another user, fd=%d", fd);
      close(fd);
      continue;
    }
    timeval tv{kReceiveTimeoutMs / 1000, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0)
      ZORB_LOG(3, "[AMCMDIPC] Set socket option (SO_RCVTIMEO) for fd=%d failed: %s(%d)", fd, strerror(errno), errno);
    // A peer that stops reading must not hold a reply write, and its thread,
    // for ever.
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    StartConnectionThread(fd, peer);
  }
  SetListeningFd(-1);
  close(listener);
  return rc;
}

void internal_set_accept_hook_for_test(void (*hook)()) { accept_hook.store(hook); }

void WakeAcceptLoop() {
  {
    ScopeLock guard(&listening_mutex);
    // Only wakes the wait; the loop itself closes the socket.
    if (listening_fd >= 0) shutdown(listening_fd, SHUT_RDWR);
  }
  {
    // Taken so that a back-off that has just checked the stop flag is
    // already waiting when the notification comes.
    std::lock_guard<std::mutex> lock(backoff_mutex);
  }
  backoff_wake.notify_all();
}

}  // namespace cmd
