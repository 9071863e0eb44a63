#include "cmd_agent_queue.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "cmd_events.h"
#include "cmd_gate.h"
#include "cmd_handler_am_event_ipc.h"
#include "cmd_ids.h"
#include "zorb_event.h"
#include "zorb_log.h"
#include "zorb_receipt.h"

namespace cmd {

namespace {

using Clock = std::chrono::steady_clock;

// How often a wait for the queue looks at the stop flag, as the waits on
// the agent do.
constexpr auto kWaitSlice = std::chrono::milliseconds(100);

// Set in the serial pool's own thread once it has delivered here: the queue
// runs there, so everything queued before its current event is done. In the
// static TLS block (one byte of the room the loader keeps for opened
// libraries), not in a block allocated per thread on first use: the address
// sanitizer's leak check misreads such a block when the allocator happens to
// place it 16 bytes into a page, and then dies at the daemon's exit.
__attribute__((tls_model("initial-exec"))) thread_local bool t_serial_thread = false;

// A place in the queue. It has passed once the pool is done with its event
// and releases the payload: whichever module took the event, or none, so a
// wait for it never depends on this module still taking events. An agent
// event's place passes with the sender's result.
struct Mark {
  std::mutex mutex;
  std::condition_variable cv;
  bool passed = false;
  int32_t result = -1;
};
using MarkRef = std::shared_ptr<Mark>;

void Pass(Mark& mark, int32_t result) {
  {
    std::lock_guard<std::mutex> hold(mark.mutex);
    mark.passed = true;
    mark.result = result;
  }
  mark.cv.notify_all();
}

void MarkPassed(void* payload) {
  auto* ref = static_cast<MarkRef*>(payload);
  Pass(**ref, 0);
  delete ref;
}

// An agent event waiting for its turn.
struct QueuedEvent {
  bool global = false;
  WoxAm_VmId vm = {};
  uint32_t type = 0;
  std::string socket_name;
  std::string body;
  std::atomic<bool> handed_over{false};  // the sender has it: it writes or counts it
  int32_t result = -1;                   // the sender's, once handed over
  MarkRef place = std::make_shared<Mark>();
  zorb_receipt* receipt = nullptr;  // held: settled with the sender's result
};

// An event that never reached the sender (the module no longer took events
// when its turn came) was not sent all the same.
void ReleaseQueued(void* payload) {
  auto* queued = static_cast<QueuedEvent*>(payload);
  if (!queued->handed_over.load()) CountEventNotSent(queued->type, queued->global ? nullptr : queued->vm);
  // Settled by the sender, or else not sent.
  zorb_receipt_let_go(queued->receipt);
  Pass(*queued->place, queued->result);
  delete queued;
}

// Puts payload on the serial pool, addressed to this module; the event owns
// it from then on. False, the payload still the caller's, when no event can
// be had.
bool SendToQueue(uint32_t code, void* payload, uint64_t size, zorb_free_fn release) {
  EventPtr event = NewEvent(ZORB_EVENT_CMD_HANDLER, ZORB_EVENT_CMD_HANDLER, code);
  if (!event) return false;
  GivePayload(event.get(), payload, size, release);
  // Not droppable: a place in the queue must stay in it.
  event->flags = ZORB_EVENT_FLAG_SERIAL;
  send_zorb_event_async(event.get());
  return true;
}

// Empty when no event can be had.
MarkRef SendMark() {
  auto mark = std::make_shared<Mark>();
  auto* ref = new MarkRef(mark);
  if (SendToQueue(ZORB_EVENT_CMD_HANDLER_QUEUE_MARK, ref, sizeof *ref, MarkPassed)) return mark;
  delete ref;
  return nullptr;
}

// The daemon's stop ends the waits before it stops any module: a line sent
// from a module's stop (a queued scan's end) keeps its place but nobody
// waits for it, whether this module has been told to stop yet or not.
bool Stopping() { return am_cmd_handler_stop.load() != 0 || zorb_event_waits_stopped() != 0; }

bool WaitPassed(Mark& mark, Clock::time_point deadline, bool stop_ends_wait) {
  std::unique_lock<std::mutex> hold(mark.mutex);
  while (!mark.passed) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline || (stop_ends_wait && Stopping())) return false;
    mark.cv.wait_until(hold, std::min(deadline, now + kWaitSlice));
  }
  return true;
}

// The event's place in the queue, passed once it has been written or
// counted as not sent; empty (counted) when it cannot be queued.
MarkRef Queue(const char* vm, uint32_t type, const void* body, int32_t length, const char* socket_name,
              zorb_receipt* receipt) {
  auto* queued = new QueuedEvent;
  queued->global = vm == nullptr;
  if (vm) memcpy(queued->vm, vm, sizeof queued->vm);
  queued->type = type;
  queued->socket_name = socket_name;
  if (body && length > 0) queued->body.assign(static_cast<const char*>(body), static_cast<size_t>(length));
  // Held by the queued event: the hold of the event that asked for it ends
  // when its sender lets it go, which may be long before this one's turn.
  if (receipt != nullptr) {
    zorb_receipt_hold(receipt);
    queued->receipt = receipt;
  }
  MarkRef place = queued->place;
  if (!SendToQueue(ZORB_EVENT_CMD_HANDLER_QUEUED_EVENT, queued, sizeof *queued, ReleaseQueued)) {
    zorb_receipt_let_go(queued->receipt);  // not sent
    delete queued;
    CountEventNotSent(type, vm);
    return nullptr;
  }
  ZORB_LOG(6, "[AMEVENTIPC] event_code: %d queued behind the events ahead of it", (int)type);
  return place;
}

}  // namespace

int32_t SendInQueueOrder(const char* vm, uint32_t type, const void* body, int32_t length, const char* socket_name,
                         zorb_receipt* receipt) {
  const Clock::time_point deadline = NewEventDeadline();
  // The pool's own thread has nothing ahead of it; a thread inside a send
  // holds the send mutex, which the pool needs to get on.
  if (t_serial_thread || SendingInThisThread()) {
    const int32_t result = woxamipc_evt_sync_until(vm, type, body, length, socket_name, deadline);
    zorb_receipt_settle(receipt, result);
    return result;
  }
  // Written by the pool in its turn, so nothing queued after it gets to the
  // agent first; the caller waits for that within the event's deadline.
  MarkRef place = Queue(vm, type, body, length, socket_name, receipt);
  if (!place) return -1;
  if (!WaitPassed(*place, deadline, true)) return 0;
  std::lock_guard<std::mutex> hold(place->mutex);
  return place->result;
}

bool DrainSerialQueue(int wait_ms) {
  if (t_serial_thread) return true;
  MarkRef mark = SendMark();
  return mark && WaitPassed(*mark, Clock::now() + std::chrono::milliseconds(wait_ms), false);
}

void NoteDelivery(const _zorb_event* event) {
  // Only the one-thread pool runs events with the serial flag, in both modes.
  if (event->sync == 0 && (event->flags & ZORB_EVENT_FLAG_SERIAL)) t_serial_thread = true;
}

void WriteQueuedEvent(_zorb_event* event) {
  // Only what this module queued: its release function is the proof.
  if (event->from != ZORB_EVENT_CMD_HANDLER || event->data == nullptr || event->data_free != ReleaseQueued) return;
  auto* queued = static_cast<QueuedEvent*>(event->data);
  queued->handed_over.store(true);
  queued->result = woxamipc_evt_sync(queued->global ? nullptr : queued->vm, queued->type, queued->body.data(),
                                     static_cast<int32_t>(queued->body.size()), queued->socket_name.c_str());
  zorb_receipt_settle(queued->receipt, queued->result);
}

}  // namespace cmd
