// Sending to the dispatcher in its tests.
#pragma once

#include <glib.h>

#include "zorb_dispatch.h"
#include "zorb_event.h"

// Sends code to the dispatcher, synchronously or asynchronously (then waits
// until delivered), with a lent payload and an owned EventDispatchResult (or
// any malloc'ed result) attached. Returns the event with data set back to
// NULL; the caller releases it.
inline _zorb_event* SendToDispatcher(uint32_t code, bool sync, void* data = nullptr,
                                     unsigned long data_size = 0, void* result = nullptr,
                                     unsigned long result_size = 0) {
  _zorb_event* e = zorb_event_alloc(0);
  e->to = ZORB_EVENT_DISPATCHER_ID;
  e->from = 0x999000;
  e->type = code;
  e->data = data;
  e->data_size = data_size;
  e->result = result;
  e->result_size = result_size;
  if (result != nullptr && result_size == sizeof(EventDispatchResult))
    e->result_free = EventDispatchResultFree;
  if (sync) {
    send_zorb_event_sync(e);
  } else {
    e->flags = ZORB_EVENT_FLAG_ASYNC;
    send_zorb_event_async(e);
    while (e->ref_count > 1) g_usleep(200);
  }
  e->data = nullptr;
  e->data_size = 0;
  return e;
}
