#include "cmd_handler_am_event_ipc.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "am_event.h"
#include "halcy_event.h"
#include "zorb_log.h"

namespace cmd {

namespace {

constexpr int kDefaultSendTimeoutSeconds = 30;
constexpr int kAttempts = 2;

struct EventSockets {
  // Recursive: a sender may be called again from code it runs under the lock.
  std::recursive_mutex mutex;
  int am = -1;
  int ac = -1;
  uint32_t seq = 0;
  std::atomic<int> send_timeout{kDefaultSendTimeoutSeconds};

  int& Slot(const char* name) { return strcmp(name, "ac") == 0 ? ac : am; }
};

EventSockets& Sockets() {
  static EventSockets sockets;
  return sockets;
}

time_t NowSeconds() { return time(nullptr); }

void CloseSlot(int& slot) {
  if (slot >= 0) close(slot);
  slot = -1;
}

void SetTimeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
    ZORB_LOG(3, "[AMEVENTIPC] setsockopt() SO_RCVTIMEO failed: %s", strerror(errno));
  if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
    ZORB_LOG(3, "[AMEVENTIPC] setsockopt() SO_SNDTIMEO failed: %s", strerror(errno));
}

int Fail(int& slot) {
  int err = errno;
  ZORB_LOG(3, "[AMEVENTIPC] amsocket connect failed errno=%d %s", err, strerror(err));
  CloseSlot(slot);
  return -1;
}

// Called with the send mutex held.
int woxam_evt_connect(const char* name) {
  EventSockets& s = Sockets();
  int& slot = s.Slot(name);
  if (slot >= 0) return slot;
  const std::string path = std::string("../") + "event_socket_" + name;
  slot = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (slot < 0) return Fail(slot);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return Fail(slot);
  }
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int flags = fcntl(slot, F_GETFL);
  fcntl(slot, F_SETFL, flags | O_NONBLOCK);
  const time_t deadline = NowSeconds() + 1;
  for (;;) {
    // A retried connect may find the first one completed meanwhile.
    if (connect(slot, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 || errno == EISCONN) {
      fcntl(slot, F_SETFL, flags);
      SetTimeouts(slot, s.send_timeout.load());
      ZORB_LOG(3, "[AMEVENTIPC] 2 connect to amsocket fd=%d on %s", slot, path.c_str());
      return slot;
    }
    if (errno == ECONNREFUSED || errno == ENOENT) return Fail(slot);
    const time_t now = NowSeconds();
    if (now > deadline) return Fail(slot);
    ZORB_LOG(3, "[AMEVENTIPC] retry connect to amsocket %ld seconds left", static_cast<long>(deadline - now));
    timeval wait{deadline - now, 100000};
    select(0, nullptr, nullptr, nullptr, &wait);
  }
}

// Writes the whole buffer. send() rather than write(): a peer that went away
// must fail the write, not raise SIGPIPE in whatever process loaded us.
ssize_t do_write(int fd, const void* buffer, ssize_t length) {
  if (length <= 0) return 0;
  const auto* p = static_cast<const uint8_t*>(buffer);
  ssize_t left = length;
  ssize_t last = 0;
  while (left > 0) {
    last = send(fd, p, static_cast<size_t>(left), MSG_NOSIGNAL);
    if (last < 0 && errno == EINTR) continue;
    if (last <= 0) return last;
    if (last < left) ZORB_LOG(3, "[AMEVENTIPC] evt_sync() write: %d <= %d", (int)last, (int)left);
    p += last;
    left -= last;
  }
  return last;
}

const char* LogId(const char* vm) { return vm ? vm : "global"; }

}  // namespace

int32_t woxamipc_evt_sync(const char* vm, uint32_t type, const void* body, int32_t length, const char* socket_name) {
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
  ssize_t result = -1;
  for (int attempts = kAttempts; attempts > 0; --attempts) {
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    const int fd = woxam_evt_connect(socket_name);
    if (fd < 0) {
      ZORB_LOG(3, "[AMEVENTIPC] Could not send event - event_code: %d, seq: %d, uuid: %s", (int)type, (int)s.seq,
               LogId(id));
      return -1;
    }
    header.version = 1;
    header.code = type;
    header.seq = s.seq++;
    header.data_len = static_cast<uint32_t>(body_length);
    result = do_write(fd, &header, sizeof header);
    if (result <= 0) {
      int err = errno;
      ZORB_LOG(3, "[AMEVENTIPC] evt_sync() write evt_hdr failed: seq=%d,errno=%d(%s)", (int)s.seq, err, strerror(err));
    } else if (body_length == 0) {
      return static_cast<int32_t>(result);
    } else {
      result = do_write(fd, body, body_length);
      if (result > 0) return static_cast<int32_t>(result);
      int err = errno;
      ZORB_LOG(3, "[AMEVENTIPC] evt_sync() write evt_body failed: seq=%d, errno=%d(%s)", (int)s.seq, err,
               strerror(err));
    }
    CloseSlot(s.Slot(socket_name));
  }
  ZORB_LOG(3, "[AMEVENTIPC] Could not send event - event_code: %d, seq: %d, uuid: %s", (int)type, (int)s.seq,
           LogId(id));
  return static_cast<int32_t>(result);
}

void SetEventSendTimeout(int seconds) { Sockets().send_timeout.store(seconds); }

void ResetEventSockets() {
  EventSockets& s = Sockets();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  CloseSlot(s.am);
  CloseSlot(s.ac);
  s.seq = 0;
}

}  // namespace cmd

namespace {

int32_t SendText(const char* vm, uint32_t type, const char* text, const char* socket_name) {
  return cmd::woxamipc_evt_sync(vm, type, text, text ? static_cast<int32_t>(strlen(text)) : 0, socket_name);
}

int32_t SendRecord(const char* vm, uint32_t type, const WoxaCore::XMLObject& record) {
  const std::string xml = record.toString(false).utf8_string();
  // A text holding a character XML cannot carry leaves no document; an
  // empty body would only tell the agent nothing.
  if (xml.empty()) {
    ZORB_LOG(3, "[AMEVENTIPC] event_code: %d: the record cannot be printed as XML, not sent", (int)type);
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
