// The agent's queue: the core's one-thread serial pool, on which detections
// reach this module in the order they were reported. A scan's state lines
// come synchronously from the scanning modules' threads and would overtake
// the detections still queued there, so the agent could read a scan's end
// before its findings. Such an event is written only once everything queued
// before it has been through this module; when waiting for that would pass
// its deadline, or the daemon is stopping, it is queued behind them instead
// and written (or counted as not sent) in its turn.
#pragma once

#include <stdint.h>

struct _zorb_event;

namespace cmd {

// Sends one event as woxamipc_evt_sync does (vm NULL: global), after every
// event queued on the serial pool before the call. > 0 when it was written,
// 0 when it was queued behind them, < 0 when it was not sent (counted).
int32_t SendInQueueOrder(const char* vm, uint32_t type, const void* body, int32_t length, const char* socket_name);

// Waits up to wait_ms until every event queued on the serial pool before the
// call has been delivered (module stop: while the module still takes them,
// so each is written or counted). False at the bound.
bool DrainSerialQueue(int wait_ms);

// The intake's part: notes the thread of a serial delivery (the pool's own,
// which never waits for itself), and writes the events queued here.
void NoteDelivery(const _zorb_event* event);
void WriteQueuedEvent(_zorb_event* event);

}  // namespace cmd
