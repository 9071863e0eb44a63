// Allocation and reference counting of events.
#include "zorb_event.h"

#include <stdlib.h>

#include "zorb_atomic.h"

namespace {

// A null pointer is skipped. Otherwise the event's own destructor runs when set; without one,
// plain free is used, so such memory must come from the malloc family.
void FreeOwned(zorb_free_fn destructor, void* ptr) {
  if (ptr == nullptr) return;
  if (destructor != nullptr) destructor(ptr);
  else free(ptr);
}

}  // namespace

extern "C" {

// A size of 0 gives an event with no data buffer and a data_size of 0. A failed payload allocation
// frees the event and returns null. The caller holds the single reference.
_zorb_event* zorb_event_alloc(unsigned long size) {
  _zorb_event* event = static_cast<_zorb_event*>(calloc(1, sizeof(_zorb_event)));
  if (event == nullptr) return nullptr;
  if (size != 0) {
    event->data = calloc(1, size);
    if (event->data == nullptr) {
      free(event);
      return nullptr;
    }
    event->data_size = size;
  }
  event->ref_count = 1;
  return event;
}

void zorb_event_retain(_zorb_event* event) { zorb_atomic_increment_32(&event->ref_count); }

int zorb_event_release(_zorb_event* event) {
  if (event == nullptr) return 0;  // like free(NULL): nothing left to hold
  // Only the last release frees the payload and the result, each with its destructor, and then the
  // event itself.
  if (zorb_atomic_decrement_32(&event->ref_count) != 0) return 1;
  FreeOwned(event->data_free, event->data);
  FreeOwned(event->result_free, event->result);
  free(event);
  return 0;
}

}  // extern "C"
