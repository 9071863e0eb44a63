#include "cmd_handler_am_event_ipc.h"

#include <errno.h>
#include <poll.h>
#include <linux/sockios.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "am_event.h"
#include "cmd_gate.h"
#include "halcy_event.h"
#include "zorb_log.h"

namespace cmd {

namespace {

constexpr int kDefaultEventDeadlineSeconds = 30;
constexpr int kAttempts = 2;
// How often a wait on the agent looks at the stop flag.
constexpr int kWaitSliceMs = 100;

using Clock = std::chrono::steady_clock;

// The send mutex. Recursive: a sender may be called again from code it runs
// under the lock. Timed: a sender waits for it no longer than its own
// event's deadline. Fair: senders get it in the order they asked for it (a
// ticket each), so a thread that sends one event after another (the serial
// pool's) cannot take it back at each release ahead of a sender that has
// waited all along. A waiter that gives up leaves its ticket, which is
// passed over. (A plain mutex and a condition, which the thread sanitizer
// follows.)
class SendLock {
 public:
  bool LockUntil(Clock::time_point deadline) {
    std::unique_lock<std::mutex> guard(mutex_);
    const std::thread::id self = std::this_thread::get_id();
    if (depth_ > 0 && owner_ == self) {
      ++depth_;
      return true;
    }
    const uint64_t ticket = next_ticket_++;
    ++waiting_;
    const bool turn = free_.wait_until(guard, deadline, [&] { return depth_ == 0 && serving_ == ticket; });
    --waiting_;
    if (!turn) {
      given_up_.insert(ticket);
      return false;
    }
    owner_ = self;
    depth_ = 1;
    return true;
  }
  bool HeldByThisThread() {
    std::lock_guard<std::mutex> guard(mutex_);
    return depth_ > 0 && owner_ == std::this_thread::get_id();
  }
  void Unlock() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (--depth_ > 0) return;
    owner_ = std::thread::id();
    // A ticket at or below serving_ is served or being served, so a given-up
    // one always lies ahead.
    do ++serving_;
    while (given_up_.erase(serving_) > 0);
    free_.notify_all();
  }
  int Waiting() {
    std::lock_guard<std::mutex> guard(mutex_);
    return waiting_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable free_;
  std::thread::id owner_;
  int depth_ = 0;
  uint64_t next_ticket_ = 0;
  uint64_t serving_ = 0;
  std::set<uint64_t> given_up_;
  int waiting_ = 0;
};

// Holds the send lock for a scope once taken.
class SendLockHold {
 public:
  SendLockHold(SendLock& lock, Clock::time_point deadline) : lock_(lock), held_(lock.LockUntil(deadline)) {}
  ~SendLockHold() {
    if (held_) lock_.Unlock();
  }
  SendLockHold(const SendLockHold&) = delete;
  SendLockHold& operator=(const SendLockHold&) = delete;
  bool Held() const { return held_; }

 private:
  SendLock& lock_;
  const bool held_;
};

// One event socket, changed under the send mutex. stalled: an event passed
// its deadline on it and the agent has not been seen reading since.
// unread_after_write: what the agent had not read right after the last
// event written whole while stalled, or when an event it took none of was
// refused (-1: none on this connection); less unread later means it reads
// again. The connection, and so the mark, outlives every event the agent
// took none of: only one it took part of closes it.
struct Link {
  int fd = -1;
  bool stalled = false;
  int unread_after_write = -1;
};

struct EventSockets {
  SendLock mutex;
  Link am;
  Link ac;
  // Changed under the send mutex; read without it for the log lines.
  std::atomic<uint32_t> seq{0};
  std::atomic<int> deadline_seconds{kDefaultEventDeadlineSeconds};
  std::atomic<uint64_t> not_sent{0};

  Link& Slot(const char* name) { return strcmp(name, "ac") == 0 ? ac : am; }
};

EventSockets& Sockets() {
  static EventSockets sockets;
  return sockets;
}

// Once the daemon stops, nobody waits on the agent any more: what it does
// not take at once is not sent, so a stalled agent cannot hold the shutdown.
bool Stopping() { return am_cmd_handler_stop.load() != 0; }

int MsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, kWaitSliceMs));
}

void CloseSlot(int& slot) {
  if (slot >= 0) close(slot);
  slot = -1;
}

int Fail(int& slot) {
  int err = errno;
  ZORB_LOG(3, "[AMEVENTIPC] amsocket connect failed errno=%d %s", err, strerror(err));
  CloseSlot(slot);
  errno = err;  // the caller tells a stall from a refusal by it
  return -1;
}

// Called with the send mutex held. The descriptor stays non-blocking: every
// wait on the agent is a poll bounded by the event's deadline.
int woxam_evt_connect(const char* name, Clock::time_point event_deadline) {
  EventSockets& s = Sockets();
  Link& link = s.Slot(name);
  int& slot = link.fd;
  if (slot >= 0) return slot;
  const std::string path = std::string("../") + "event_socket_" + name;
  link.unread_after_write = -1;
  slot = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (slot < 0) return Fail(slot);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return Fail(slot);
  }
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const Clock::time_point deadline = std::min(event_deadline, Clock::now() + std::chrono::seconds(1));
  for (;;) {
    // A retried connect may find the first one completed meanwhile.
    if (connect(slot, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 || errno == EISCONN) {
      ZORB_LOG(3, "[AMEVENTIPC] 2 connect to amsocket fd=%d on %s", slot, path.c_str());
      return slot;
    }
    if (errno == ECONNREFUSED || errno == ENOENT) return Fail(slot);
    const int wait_ms = MsLeft(deadline);
    if (Stopping()) return Fail(slot);
    if (wait_ms == 0) {
      errno = ETIMEDOUT;  // an agent that does not accept: a stall, as one that does not read
      return Fail(slot);
    }
    const auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    ZORB_LOG(3, "[AMEVENTIPC] retry connect to amsocket %ld seconds left", static_cast<long>((left_ms + 999) / 1000));
    poll(nullptr, 0, wait_ms);
  }
}

// Writes the whole event, header and body in one gather, before the
// deadline: a small event goes into the socket whole or not at all, so one
// the agent cannot take leaves the stream clean. written: the bytes of the
// event that went out. send() rather than write(): a peer that went away
// must fail the write, not raise SIGPIPE in whatever process loaded us. The
// deadline covers the whole event, so an agent that reads a byte at a time
// cannot stretch it.
ssize_t do_write(int fd, iovec (&parts)[2], Clock::time_point deadline, size_t& written) {
  written = 0;
  size_t left = parts[0].iov_len + parts[1].iov_len;
  int first = parts[0].iov_len > 0 ? 0 : 1;
  ssize_t last = 0;
  bool short_logged = false;
  while (left > 0) {
    msghdr message{};
    message.msg_iov = parts + first;
    message.msg_iovlen = static_cast<size_t>(2 - first);
    last = sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (last < 0 && errno == EINTR) continue;
    if (last < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const int wait_ms = MsLeft(deadline);
      if (wait_ms == 0 || Stopping()) {
        errno = ETIMEDOUT;
        return -1;
      }
      pollfd out{fd, POLLOUT, 0};
      poll(&out, 1, wait_ms);
      continue;
    }
    if (last <= 0) return last;
    // Once per event: a slow reader makes many short writes.
    if (static_cast<size_t>(last) < left && !short_logged) {
      ZORB_LOG(3, "[AMEVENTIPC] evt_sync() write: %d <= %d", (int)last, (int)left);
      short_logged = true;
    }
    written += static_cast<size_t>(last);
    left -= static_cast<size_t>(last);
    for (size_t done = static_cast<size_t>(last); done > 0;) {
      const size_t step = std::min(done, parts[first].iov_len);
      parts[first].iov_base = static_cast<uint8_t*>(parts[first].iov_base) + step;
      parts[first].iov_len -= step;
      done -= step;
      if (parts[first].iov_len == 0 && first == 0) first = 1;
    }
  }
  return last;
}

const char* LogId(const char* vm) { return vm ? vm : "global"; }

void LogNotSentTotal(uint64_t total) {
  ZORB_LOG(3, "[AMEVENTIPC] %llu events not sent since start", static_cast<unsigned long long>(total));
}

// Bytes written to the link's connection that the agent has not read yet;
// -1 when that cannot be told.
int Unread(const Link& link) {
  int unread = 0;
  return link.fd >= 0 && ioctl(link.fd, SIOCOUTQ, &unread) == 0 ? unread : -1;
}

// Whether the socket's buffer has room for the whole event now. An event
// the buffer cannot hold is refused before any of it is written: one split
// across a refusal would cost the connection, and with it the mark that
// tells when the agent reads again. Unread counts the kernel's bookkeeping
// too, so this errs on the side of refusing.
bool RoomForWhole(const Link& link, size_t length) {
  int buffer = 0;
  socklen_t size = sizeof buffer;
  if (getsockopt(link.fd, SOL_SOCKET, SO_SNDBUF, &buffer, &size) != 0) return true;  // the write decides
  const int unread = Unread(link);
  return unread < 0 || static_cast<uint64_t>(unread) + length <= static_cast<uint64_t>(buffer);
}

bool AgentReadsAgain(const Link& link) {
  if (link.unread_after_write < 0) return false;
  const int unread = Unread(link);
  return unread >= 0 && unread < link.unread_after_write;
}

// An event passed its deadline on the agent: from now on an event that the
// agent cannot take at once fails at once (counted and logged like any
// other), so the senders behind it, a scan's findings among them, do not
// each wait a whole deadline on an agent that stopped reading. A fresh
// connection's empty buffer is no sign of reading; less unread data on a
// connection is.
void MarkStalled(Link& link) {
  if (link.stalled) return;
  link.stalled = true;
  ZORB_LOG(3, "[AMEVENTIPC] the agent took no event within its deadline: until it reads again, an event it cannot "
              "take at once is not sent");
}

void NoteWrittenWhole(Link& link) {
  if (link.stalled) link.unread_after_write = Unread(link);
}

void CountNotSent(uint32_t type, const char* id) {
  EventSockets& s = Sockets();
  const uint64_t total = ++s.not_sent;
  ZORB_LOG(3, "[AMEVENTIPC] Could not send event - event_code: %d, seq: %d, uuid: %s", (int)type, (int)s.seq.load(),
           LogId(id));
  LogNotSentTotal(total);
}

}  // namespace

int32_t woxamipc_evt_sync(const char* vm, uint32_t type, const void* body, int32_t length, const char* socket_name) {
  return woxamipc_evt_sync_until(vm, type, body, length, socket_name, NewEventDeadline());
}

int32_t woxamipc_evt_sync_until(const char* vm, uint32_t type, const void* body, int32_t length,
                                const char* socket_name, Clock::time_point deadline) {
  WoxAmEvtHdr header{};
  char vm_text[sizeof header.vm_id] = {};
  if (vm) {
    memcpy(header.vm_id, vm, sizeof header.vm_id);
    memcpy(vm_text, vm, sizeof vm_text - 1);
  } else {
    header.flags = WoxAmEvtHdr::kGlobal;
  }
  const char* id = vm ? vm_text : nullptr;
  const int32_t body_length = (body && length > 0) ? length : 0;
  EventSockets& s = Sockets();
  // One deadline for the whole event: the wait for the mutex, the connects,
  // and every byte of both attempts.
  SendLockHold lock(s.mutex, deadline);
  if (!lock.Held()) {
    ZORB_LOG(3, "[AMEVENTIPC] evt_sync() another event holds the agent past this one's deadline");
    CountNotSent(type, id);
    return -1;
  }
  Link& link = s.Slot(socket_name);
  if (link.stalled && AgentReadsAgain(link)) {
    link.stalled = false;
    ZORB_LOG(3, "[AMEVENTIPC] the agent reads again");
  }
  if (link.stalled) deadline = std::min(deadline, Clock::now());
  ssize_t result = -1;
  bool timed_out = false;
  for (int attempts = kAttempts; attempts > 0 && (attempts == kAttempts || MsLeft(deadline) > 0); --attempts) {
    const int fd = woxam_evt_connect(socket_name, deadline);
    if (fd < 0) {
      if (errno == ETIMEDOUT) MarkStalled(link);
      CountNotSent(type, id);
      return -1;
    }
    header.version = 1;
    header.code = type;
    header.seq = s.seq.fetch_add(1);
    header.data_len = static_cast<uint32_t>(body_length);
    iovec parts[2] = {{&header, sizeof header}, {const_cast<void*>(body), static_cast<size_t>(body_length)}};
    size_t written = 0;
    if (link.stalled && !RoomForWhole(link, sizeof header + static_cast<size_t>(body_length))) {
      errno = ETIMEDOUT;  // the agent cannot take it at once
      result = -1;
    } else {
      result = do_write(fd, parts, deadline, written);
    }
    if (result > 0) {
      NoteWrittenWhole(link);
      return static_cast<int32_t>(result);
    }
    int err = errno;
    timed_out = result < 0 && err == ETIMEDOUT;
    if (written < sizeof header) {
      ZORB_LOG(3, "[AMEVENTIPC] evt_sync() write evt_hdr failed: seq=%d,errno=%d(%s)", (int)s.seq.load(), err,
               strerror(err));
    } else {
      ZORB_LOG(3, "[AMEVENTIPC] evt_sync() write evt_body failed: seq=%d, errno=%d(%s)", (int)s.seq.load(), err,
               strerror(err));
    }
    if (timed_out && written == 0 && !Stopping()) {
      // The agent took none of it: the stream is clean, and the connection
      // keeps what it holds for the agent and the mark that tells when the
      // agent reads it. A new one would start with neither, and filling it
      // ahead of an agent still busy with this one would never show it
      // reading. (At the stop, when no later reading matters, a new
      // connection's empty buffer still takes the events after it.)
      if (link.unread_after_write < 0) link.unread_after_write = Unread(link);
      break;
    }
    // The stream may stand inside this event: only a new connection starts
    // clean.
    CloseSlot(link.fd);
  }
  if (timed_out && !Stopping()) MarkStalled(link);
  CountNotSent(type, id);
  return static_cast<int32_t>(result);
}

void SetEventSendTimeout(int seconds) {
  Sockets().deadline_seconds.store(seconds > 0 ? seconds : kDefaultEventDeadlineSeconds);
}

Clock::time_point NewEventDeadline() {
  return Clock::now() + std::chrono::seconds(Sockets().deadline_seconds.load());
}

bool SendingInThisThread() { return Sockets().mutex.HeldByThisThread(); }

int SendersWaiting() { return Sockets().mutex.Waiting(); }

void CountEventNotSent(uint32_t type, const char* vm) {
  char vm_text[sizeof(WoxAm_VmId)] = {};
  if (vm) memcpy(vm_text, vm, sizeof vm_text - 1);
  CountNotSent(type, vm ? vm_text : nullptr);
}

uint64_t EventsNotSent() { return Sockets().not_sent.load(); }

void LogEventsNotSent() { LogNotSentTotal(EventsNotSent()); }

void ResetEventSockets() {
  EventSockets& s = Sockets();
  SendLockHold lock(s.mutex, Clock::now() + std::chrono::hours(24));
  CloseSlot(s.am.fd);
  CloseSlot(s.ac.fd);
  s.am = Link{};
  s.ac = Link{};
  s.seq.store(0);
}

}  // namespace cmd

namespace {

int32_t SendText(const char* vm, uint32_t type, const char* text, const char* socket_name) {
  return cmd::woxamipc_evt_sync(vm, type, text, text ? static_cast<int32_t>(strlen(text)) : 0, socket_name);
}

int32_t SendRecord(const char* vm, uint32_t type, const WoxaCore::XMLObject& record) {
  const std::string xml = record.ToUtf8(false);
  // The writer escapes what XML cannot carry, so only a failed print (no
  // memory) leaves no document; an empty body would only tell the agent
  // nothing. Counted as every event not sent is.
  if (xml.empty()) {
    ZORB_LOG(3, "[AMEVENTIPC] event_code: %d: the record cannot be printed as XML, not sent", (int)type);
    cmd::CountEventNotSent(type, vm);
    return -1;
  }
  return cmd::woxamipc_evt_sync(vm, type, xml.data(), static_cast<int32_t>(xml.size()), "am");
}

}  // namespace

int32_t woxam_agentSysEvent(const char* text) { return SendText(nullptr, WoxAmEvtHdr::kAgentEvent, text, "am"); }

int32_t woxam_agentEvent(const WoxAm_VmId vm, const char* text, const char* socket_name) {
  return SendText(vm, WoxAmEvtHdr::kAgentEvent, text, socket_name ? socket_name : "am");
}

int32_t woxam_suspiciousEvent(const WoxAm_VmId vm, const char* text) {
  return SendText(vm, WoxAmEvtHdr::kSuspiciousEvent, text, "am");
}

int32_t woxam_adcEvent(const WoxAm_VmId vm, const char* text) {
  return SendText(vm, WoxAmEvtHdr::kAdcEvent, text, "am");
}

int32_t woxam_amEvent(const WoxAm_VmId vm, const WoxaPluginAm::CSqlAmEvent& record) {
  return SendRecord(vm, WoxAmEvtHdr::kAmEvent, record);
}

int32_t woxam_bmEvent(const WoxAm_VmId vm, const WoxaPluginAm::CSqlHalcyEvent& record) {
  return SendRecord(vm, WoxAmEvtHdr::kBmEvent, record);
}

int32_t woxam_imEvents(const WoxAm_VmId vm, const WoxaPluginIm::CSqlEntity& record) {
  return SendRecord(vm, WoxAmEvtHdr::kImEvents, record);
}

int32_t woxam_im_scan_complete(const WoxAm_VmId vm) {
  return cmd::woxamipc_evt_sync(vm, WoxAmEvtHdr::kImScanComplete, nullptr, 0, "am");
}

int32_t woxam_ac_scan_complete(const WoxAm_VmId vm) {
  return cmd::woxamipc_evt_sync(vm, WoxAmEvtHdr::kAcScanComplete, nullptr, 0, "ac");
}

int32_t woxam_acEvent(const WoxAm_VmId vm, const void* data, int32_t length) {
  return cmd::woxamipc_evt_sync(vm, WoxAmEvtHdr::kAcEvent, data, length, "ac");
}

int32_t woxam_rtimEvent(const WoxAm_VmId vm, const void* data, int32_t length) {
  return cmd::woxamipc_evt_sync(vm, WoxAmEvtHdr::kRtimEvent, data, length, "am");
}

int32_t woxam_imEvent2(const WoxAm_VmId vm, int32_t type, const void* data, int32_t length) {
  return cmd::woxamipc_evt_sync(vm, static_cast<uint32_t>(type), data, length, "am");
}

int32_t woxam_ac_inv_report(const WoxAm_VmId vm, uint32_t type, const void* data, int32_t length) {
  return cmd::woxamipc_evt_sync(vm, type, data, length, "am");
}
