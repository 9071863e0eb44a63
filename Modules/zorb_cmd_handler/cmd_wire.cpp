#include "cmd_wire.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <stdexcept>

namespace cmd {

namespace {

int64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits until fd is readable within wait_ms (negative: no limit).
ReadStatus WaitReadable(int fd, int wait_ms) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int rc = poll(&p, 1, wait_ms);
    if (rc > 0) return ReadStatus::kOk;
    if (rc == 0) return ReadStatus::kTimeout;
    if (errno != EINTR) return ReadStatus::kError;
  }
}

// One read of at most length bytes after fd became readable; loops on EINTR.
// Returns bytes read, 0 at end of input, -1 on error (EAGAIN included: the
// socket's own receive time-out).
ssize_t ReadSome(int fd, void* data, size_t length) {
  for (;;) {
    ssize_t n = recv(fd, data, length, 0);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Makes room for `want` bytes, doubling as a vector would but never past
// the announced `whole`; false when the memory cannot be had (an
// address-space limit, a loaded host), so that the request fails instead of
// the connection thread throwing.
bool Grow(std::vector<uint8_t>& body, size_t want, size_t whole) {
  if (want <= body.capacity()) return true;
  try {
    body.reserve(std::max(want, std::min(body.capacity() * 2, whole)));
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

}  // namespace

const char* ReadStatusName(ReadStatus status) {
  switch (status) {
    case ReadStatus::kOk: return "ok";
    case ReadStatus::kClosed: return "closed";
    case ReadStatus::kTruncated: return "truncated";
    case ReadStatus::kTimeout: return "timeout";
    case ReadStatus::kError: return "error";
    case ReadStatus::kTooLarge: return "too large";
    case ReadStatus::kNoMemory: return "no memory";
  }
  return "?";
}

ReadStatus ReadRequestHeader(int fd, int timeout_ms, WoxAmCmdHdr& header, bool* vm_id_fits) {
  auto* out = reinterpret_cast<uint8_t*>(&header);
  size_t have = 0;
  const int64_t deadline = timeout_ms < 0 ? 0 : MonotonicMs() + timeout_ms;
  while (have < sizeof(header)) {
    int wait_ms = -1;
    if (timeout_ms >= 0) {
      int64_t left = deadline - MonotonicMs();
      if (left <= 0) return ReadStatus::kTimeout;
      wait_ms = static_cast<int>(left);
    }
    ReadStatus ready = WaitReadable(fd, wait_ms);
    if (ready != ReadStatus::kOk) return ready;
    ssize_t n = ReadSome(fd, out + have, sizeof(header) - have);
    if (n == 0) return have == 0 ? ReadStatus::kClosed : ReadStatus::kTruncated;
    if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? ReadStatus::kTimeout : ReadStatus::kError;
    have += static_cast<size_t>(n);
  }
  if (vm_id_fits) *vm_id_fits = memchr(header.vm_id, '\0', sizeof(header.vm_id)) != nullptr;
  header.vm_id[sizeof(header.vm_id) - 1] = '\0';
  return header.data_len > kMaxBodyLength ? ReadStatus::kTooLarge : ReadStatus::kOk;
}

int64_t BodyDeadlineMs(uint32_t received, int timeout_ms) {
  return static_cast<int64_t>(timeout_ms) + static_cast<int64_t>(received) * 1000 / kMinBodyBytesPerSecond;
}

ReadStatus ReadRequestBody(int fd, int timeout_ms, uint32_t data_len, std::vector<uint8_t>& body) {
  body.clear();
  if (data_len > kMaxBodyLength) return ReadStatus::kTooLarge;
  if (!Grow(body, std::min<size_t>(data_len, 1u << 20), data_len)) return ReadStatus::kNoMemory;
  const int64_t start = MonotonicMs();
  uint8_t chunk[kBodyChunk];
  while (body.size() < data_len) {
    int wait_ms = -1;
    if (timeout_ms >= 0) {
      // More is due by the pace of what has arrived so far.
      const int64_t deadline = start + BodyDeadlineMs(static_cast<uint32_t>(body.size()), timeout_ms);
      const int64_t left = deadline - MonotonicMs();
      if (left <= 0) return ReadStatus::kTimeout;
      wait_ms = static_cast<int>(std::min<int64_t>(timeout_ms, left));
    }
    ReadStatus ready = WaitReadable(fd, wait_ms);
    if (ready != ReadStatus::kOk) return ready;
    size_t want = std::min(sizeof(chunk), data_len - body.size());
    ssize_t n = ReadSome(fd, chunk, want);
    if (n == 0) return ReadStatus::kTruncated;
    if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? ReadStatus::kTimeout : ReadStatus::kError;
    if (!Grow(body, body.size() + static_cast<size_t>(n), data_len)) return ReadStatus::kNoMemory;
    body.insert(body.end(), chunk, chunk + n);  // within capacity: cannot throw
  }
  return ReadStatus::kOk;
}

bool WriteAll(int fd, const void* data, size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (length > 0) {
    ssize_t n = send(fd, p, length, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace cmd
