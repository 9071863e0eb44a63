// Sending a module an event with no payload, as its peers do, from a test:
// sync waits for the delivery; async returns once it is queued.
#pragma once

#include <stdint.h>

#include "zorb_event.h"

inline void SendEmptyEvent(uint32_t to, uint32_t from, uint32_t code, bool sync) {
  _zorb_event* e = zorb_event_alloc(0);
  e->to = to;
  e->from = from;
  e->type = code;
  if (sync)
    send_zorb_event_sync(e);
  else
    send_zorb_event_async(e);
  zorb_event_release(e);
}
