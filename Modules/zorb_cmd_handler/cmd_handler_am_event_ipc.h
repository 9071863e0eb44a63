// The event sockets: the daemon pushes agent events to the agent over two
// AF_UNIX stream sockets that the agent listens on, "../event_socket_am" and
// "../event_socket_ac" (relative to the working directory). Each event is a
// 68-byte WoxAmEvtHdr and data_len body bytes; nothing is read back.
//
// Connections are made on first use and kept; a failed write closes the
// socket, and the event is sent once more, whole, on a new connection with a
// new sequence number. An event the agent took none of by its deadline
// leaves the connection as it was. One recursive mutex covers both sockets, the sequence
// counter (shared by both) and every send from connect to the last byte, so
// events never interleave and numbers follow the order of the writes. The
// mutex serves senders in the order they asked for it. Each
// event has one deadline for all of that, its wait for the mutex included;
// an event not sent by then is dropped, counted and logged. After that, on
// that socket, an event the agent cannot take at once fails at once
// (counted and logged, nothing of it written, the connection kept) until
// the agent is seen reading again on that connection.
//
// Every sender returns > 0 when the whole event was written (the byte count
// of the last write), 0 or negative when not (-1: no connection). Machine ids
// are read as 48 whole bytes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <chrono>

#include "cmd_wire.h"

// The event header; the same layout as the command socket's request header.
struct WoxAmEvtHdr {
  enum EvtType : uint32_t {
    kAgentEvent = 1,
    kAmEvent = 2,
    kImEvents = 3,
    kImScanComplete = 4,
    kAcEvent = 7,
    kAcScanComplete = 8,
    kRtimEvent = 15,
    kBmEvent = 17,
    kImBaselineScanCompleted = 18,
    kImScanForChangesComplete = 19,
    kImEventFq = 20,
    kImPartialBaselineScanCompleted = 21,
    kSuspiciousEvent = 22,
    kAdcEvent = 23,
  };
  static constexpr uint32_t kGlobal = 0x80000000u;  // flags: no machine

  uint32_t version;   // 1
  uint32_t seq;       // shared by both sockets, one per attempt
  uint32_t code;      // EvtType, or the caller's code
  WoxAm_VmId vm_id;   // all zero for a global event
  uint32_t data_len;  // body bytes that follow
  uint32_t flags;     // kGlobal or 0
};
static_assert(sizeof(WoxAmEvtHdr) == 68);
static_assert(offsetof(WoxAmEvtHdr, seq) == 4);
static_assert(offsetof(WoxAmEvtHdr, code) == 8);
static_assert(offsetof(WoxAmEvtHdr, vm_id) == 12);
static_assert(offsetof(WoxAmEvtHdr, data_len) == 60);
static_assert(offsetof(WoxAmEvtHdr, flags) == 64);

namespace WoxaPluginAm {
class CSqlAmEvent;
class CSqlHalcyEvent;
}  // namespace WoxaPluginAm
namespace WoxaCore {
class XMLObject;
}  // namespace WoxaCore
namespace WoxaPluginIm {
// A record of the integrity-monitoring plug-in: only printed here.
using CSqlEntity = WoxaCore::XMLObject;
}  // namespace WoxaPluginIm

#define WOXAM_EXPORT extern "C" __attribute__((visibility("default")))

WOXAM_EXPORT int32_t woxam_agentSysEvent(const char* text);
WOXAM_EXPORT int32_t woxam_agentEvent(const WoxAm_VmId vm, const char* text, const char* socket_name);
WOXAM_EXPORT int32_t woxam_suspiciousEvent(const WoxAm_VmId vm, const char* text);
WOXAM_EXPORT int32_t woxam_adcEvent(const WoxAm_VmId vm, const char* text);
WOXAM_EXPORT int32_t woxam_amEvent(const WoxAm_VmId vm, const WoxaPluginAm::CSqlAmEvent& record);
WOXAM_EXPORT int32_t woxam_bmEvent(const WoxAm_VmId vm, const WoxaPluginAm::CSqlHalcyEvent& record);
WOXAM_EXPORT int32_t woxam_imEvents(const WoxAm_VmId vm, const WoxaPluginIm::CSqlEntity& record);
WOXAM_EXPORT int32_t woxam_im_scan_complete(const WoxAm_VmId vm);
WOXAM_EXPORT int32_t woxam_ac_scan_complete(const WoxAm_VmId vm);
WOXAM_EXPORT int32_t woxam_acEvent(const WoxAm_VmId vm, const void* data, int32_t length);
WOXAM_EXPORT int32_t woxam_rtimEvent(const WoxAm_VmId vm, const void* data, int32_t length);
WOXAM_EXPORT int32_t woxam_imEvent2(const WoxAm_VmId vm, int32_t type, const void* data, int32_t length);
// vm NULL: a global event. data NULL or length 0: no body.
WOXAM_EXPORT int32_t woxam_ac_inv_report(const WoxAm_VmId vm, uint32_t type, const void* data, int32_t length);

namespace cmd {

// Sends one event (vm NULL: global) on "../event_socket_<socket_name>" ("ac"
// selects that socket, any other name the "am" one). Lengths below 0 send
// no body.
int32_t woxamipc_evt_sync(const char* vm, uint32_t type, const void* body, int32_t length, const char* socket_name);

// The same with the event's deadline given: one that has already waited for
// its turn (cmd_agent_queue.h) keeps the deadline it started with.
int32_t woxamipc_evt_sync_until(const char* vm, uint32_t type, const void* body, int32_t length,
                                const char* socket_name, std::chrono::steady_clock::time_point deadline);

// One event, both attempts included, waits on the agent (and on other
// events ahead of it) at most this many seconds; 30 by default. Once the
// stop flag is set (cmd_gate.h) no event waits on the agent: what the agent
// does not take at once is not sent. 0 or less sets the default.
void SetEventSendTimeout(int seconds);

// The deadline of an event whose sending begins now.
std::chrono::steady_clock::time_point NewEventDeadline();

// True while the calling thread holds the send mutex (it is sending).
bool SendingInThisThread();

// Senders waiting for the send mutex now (tests: a sender has joined the
// line).
int SendersWaiting();

// Counts and logs one event that never reached the sender (vm NULL:
// global), as the sender counts and logs those it could not send.
void CountEventNotSent(uint32_t type, const char* vm);

// Events that could not be sent since the library was loaded (each is also
// logged).
uint64_t EventsNotSent();

// Logs that count ("[AMEVENTIPC] <n> events not sent since start").
void LogEventsNotSent();

// Closes both sockets and puts the counter back to 0 (tests: a new agent).
void ResetEventSockets();

}  // namespace cmd
