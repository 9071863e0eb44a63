// The command socket's wire format and the reading and writing of one
// request and one reply on a connected stream socket.
//
// Every word is a 32-bit integer in the host's byte order (the agent runs on
// the same host). A request is a 68-byte header and data_len body bytes; a
// reply is a 12-byte header and, when its result is 0, len body bytes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

// A machine id as it travels: NUL-terminated text in 48 bytes.
typedef char WoxAm_VmId[48];

struct WoxAmCmdHdr {
  uint32_t version;   // the agent sends 1; only logged
  uint32_t seq;       // echoed in the reply
  uint32_t code;      // request code
  WoxAm_VmId vm_id;   // machine id; "0000-0000-0000" is the host
  uint32_t data_len;  // body length
  uint32_t flags;     // bit 31: is_global; not acted on
};
static_assert(sizeof(WoxAmCmdHdr) == 68);
static_assert(offsetof(WoxAmCmdHdr, seq) == 4);
static_assert(offsetof(WoxAmCmdHdr, code) == 8);
static_assert(offsetof(WoxAmCmdHdr, vm_id) == 12);
static_assert(offsetof(WoxAmCmdHdr, data_len) == 60);
static_assert(offsetof(WoxAmCmdHdr, flags) == 64);

struct WoxAmCmdRsp {
  uint32_t seq;
  int32_t result;  // 0 success, negative failure, positive: a module's answer
  uint32_t len;    // body length
};
static_assert(sizeof(WoxAmCmdRsp) == 12);

namespace cmd {

// A request body may be no longer than this; a larger data_len ends the
// connection before anything is allocated.
constexpr uint32_t kMaxBodyLength = 64u << 20;
// The body arrives in reads of at most this many bytes.
constexpr size_t kBodyChunk = 4096;
// A body must keep pace from its first byte: `received` bytes must be in
// within the per-read time-out plus their length at this rate (the whole of
// 64 MiB: about 67 s). The pace follows what arrived, not what the header
// announced, so a peer that announces a large body and trickles it loses its
// connection after about one time-out instead of holding a slot for a
// minute.
constexpr uint32_t kMinBodyBytesPerSecond = 1u << 20;

// The time, in milliseconds from the start of the body, by which `received`
// bytes must have arrived.
int64_t BodyDeadlineMs(uint32_t received, int timeout_ms);

enum class ReadStatus {
  kOk,         // header (and body) complete
  kClosed,     // the peer closed before the first header byte
  kTruncated,  // end of input inside the header or body
  kTimeout,    // the receive time-out passed
  kError,      // read error
  kTooLarge,   // data_len above kMaxBodyLength; nothing allocated
  kNoMemory,   // the body's buffer could not be had; the rest is unread
};

const char* ReadStatusName(ReadStatus status);

// Reads exactly 68 header bytes, looping over short reads. The whole header
// must arrive within timeout_ms of the call (a negative value waits without
// limit). vm_id is forced NUL-terminated; vm_id_fits, when given, is set
// false when the 48 bytes held no NUL (the id did not fit, and the field as
// cut to 47 would name another machine).
ReadStatus ReadRequestHeader(int fd, int timeout_ms, WoxAmCmdHdr& header, bool* vm_id_fits = nullptr);

// Reads data_len body bytes in chunks of at most kBodyChunk. Each read must
// make progress within timeout_ms, and the whole body arrive within
// the pace of BodyDeadlineMs (kTimeout otherwise); a negative timeout_ms waits without
// limit. The buffer grows with what arrives, so a
// peer that announces a large body and sends nothing costs little memory;
// memory that cannot be had ends the read with kNoMemory (never a throw).
ReadStatus ReadRequestBody(int fd, int timeout_ms, uint32_t data_len, std::vector<uint8_t>& body);

// Writes all bytes, looping over short writes; never raises SIGPIPE. False
// when the peer is gone or a write fails.
bool WriteAll(int fd, const void* data, size_t length);

}  // namespace cmd
