// Receipts: the outcome of one line handed on to be written, given back to
// its sender (zorb_receipt.h).
#include "zorb_receipt.h"

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "zorb_log.h"

// references owns the memory, and holders counts the parties that may still write the line; when
// the last holder lets go before settling, the receipt settles with -1. settled and result change
// only once, under mutex.
struct zorb_receipt {
  std::mutex mutex;
  std::condition_variable settled_cv;
  int references = 1;
  int holders = 0;
  bool settled = false;
  int32_t result = -1;
  const uint32_t notify_module;
  const uint32_t notify_code;
  const uint64_t id;
  zorb_receipt(uint32_t module, uint32_t code, uint64_t sender_id)
      : notify_module(module), notify_code(code), id(sender_id) {}
};

namespace {

// Installed as an event's result_free: it marks the event's result as a receipt, and it lets the
// receipt go when the event frees that result.
void ReleaseFromEvent(void* receipt) { zorb_receipt_let_go(static_cast<zorb_receipt*>(receipt)); }

// The sender hears of the outcome on a pool of its own, never in the
// writer's thread: the writer goes on with the next line at once.
void SendNotice(const zorb_receipt* receipt, int32_t result) {
  // Module 0 means the sender asked for no notice.
  if (receipt->notify_module == 0) return;
  _zorb_event* event = zorb_event_alloc(sizeof(zorb_receipt_notice));
  if (event == nullptr) {
    ZORB_LOG(2, "no memory for the notice of a line's outcome (id %llu, result %d): its sender finds it at its stop",
             static_cast<unsigned long long>(receipt->id), result);
    return;
  }
  auto* notice = static_cast<zorb_receipt_notice*>(event->data);
  notice->id = receipt->id;
  notice->result = result;
  event->to = receipt->notify_module;
  event->from = receipt->notify_module;
  event->type = receipt->notify_code;
  send_zorb_event_async(event);  // not droppable
  zorb_event_release(event);
}

}  // namespace

extern "C" {

zorb_receipt* zorb_receipt_new(uint32_t notify_module, uint32_t notify_code, uint64_t id) {
  return new (std::nothrow) zorb_receipt(notify_module, notify_code, id);
}

// retain adds an owner without making it a holder, so releasing it never causes a -1 settle.
void zorb_receipt_retain(zorb_receipt* receipt) {
  std::lock_guard<std::mutex> hold(receipt->mutex);
  receipt->references += 1;
}

void zorb_receipt_release(zorb_receipt* receipt) {
  if (receipt == nullptr) return;
  bool last;
  {
    std::lock_guard<std::mutex> hold(receipt->mutex);
    last = --receipt->references == 0;
  }
  if (last) delete receipt;
}

int zorb_event_attach_receipt(_zorb_event* event, zorb_receipt* receipt) {
  // An event carries at most one receipt and must not already have a result.
  if (event == nullptr || receipt == nullptr || event->result != nullptr) return -1;
  // hold rather than retain: the event becomes a holder, so an event freed unsent settles the
  // receipt with -1.
  zorb_receipt_hold(receipt);
  event->result = receipt;
  event->result_size = 0;  // no answer of the receiver's: nobody reads it as one
  event->result_free = ReleaseFromEvent;
  return 0;
}

zorb_receipt* zorb_event_receipt(const _zorb_event* event) {
  // The result_free pointer tells a receipt apart from any other result the event may carry.
  if (event == nullptr || event->result_free != ReleaseFromEvent) return nullptr;
  return static_cast<zorb_receipt*>(event->result);
}

void zorb_receipt_hold(zorb_receipt* receipt) {
  std::lock_guard<std::mutex> hold(receipt->mutex);
  receipt->references += 1;
  receipt->holders += 1;
}

void zorb_receipt_let_go(zorb_receipt* receipt) {
  if (receipt == nullptr) return;
  bool unsettled;
  {
    std::lock_guard<std::mutex> hold(receipt->mutex);
    unsettled = --receipt->holders == 0 && !receipt->settled;
  }
  // Nobody can write the line any more: it was not sent.
  if (unsettled) zorb_receipt_settle(receipt, -1);
  // Drops the reference that hold added.
  zorb_receipt_release(receipt);
}

void zorb_receipt_settle(zorb_receipt* receipt, int32_t result) {
  if (receipt == nullptr) return;
  {
    std::lock_guard<std::mutex> hold(receipt->mutex);
    // Only the first settle counts; later results are ignored and send no second notice.
    if (receipt->settled) return;
    receipt->settled = true;
    receipt->result = result;
  }
  // Waiters are woken and the notice is sent after the mutex is released.
  receipt->settled_cv.notify_all();
  SendNotice(receipt, result);
}

int zorb_receipt_wait(zorb_receipt* receipt, int wait_ms, int32_t* result) {
  std::unique_lock<std::mutex> hold(receipt->mutex);
  // A negative wait checks once without blocking; returns 1 with the result when settled, 0 on
  // timeout.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms < 0 ? 0 : wait_ms);
  if (!receipt->settled_cv.wait_until(hold, deadline, [receipt] { return receipt->settled; })) return 0;
  if (result != nullptr) *result = receipt->result;
  return 1;
}

}  // extern "C"
