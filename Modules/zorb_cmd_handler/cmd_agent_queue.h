// The agent's queue: the core's one-thread serial pool, on which detections
// reach this module in the order they were reported. A scan's state lines
// come synchronously from the scanning modules' threads; written from there
// they would race the pool for the agent, and a line could come after events
// queued behind it, or before the detections queued ahead of it. So such an
// event joins the queue too and the pool writes it in its turn; its sender
// waits for that within the event's deadline (not once the daemon stops),
// and past it the event stays in its place and is written (or counted as
// not sent) all the same.
#pragma once

#include <stdint.h>

struct _zorb_event;
struct zorb_receipt;

namespace cmd {

// Sends one event as woxamipc_evt_sync does (vm NULL: global), after every
// event queued on the serial pool before the call and before every event
// queued after it. > 0 when it was written, 0 when it is still in its place
// at the deadline or the stop, < 0 when it was not sent (counted).
// receipt (may be NULL): settled with the sender's result for this very
// event whenever that comes, past the deadline too (zorb_receipt.h).
int32_t SendInQueueOrder(const char* vm, uint32_t type, const void* body, int32_t length, const char* socket_name,
                         zorb_receipt* receipt = nullptr);

// Waits up to wait_ms until every event queued on the serial pool before the
// call has been delivered (module stop: while the module still takes them,
// so each is written or counted). False at the bound.
bool DrainSerialQueue(int wait_ms);

// The intake's part: notes the thread of a serial delivery (the pool's own,
// which never waits for itself), and writes the events queued here.
void NoteDelivery(const _zorb_event* event);
void WriteQueuedEvent(_zorb_event* event);

}  // namespace cmd
