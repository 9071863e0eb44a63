/*
 * Sends a bare event from the main loop to destination, synchronously or not, then releases it and
 * logs the result; rc stays -1 when zorb_event_alloc fails, so that is logged as a failure.
 */
#include "main_events.h"
#include "zorb_event.h"
#include "zorb_log.h"

int zorb_main_send_event(uint32_t code, uint32_t destination, int sync) {
  int rc = -1;
  if (_zorb_event* event = zorb_event_alloc(0)) {
    event->to = destination;
    event->from = ZORB_MAIN_LOOP_ID;
    event->type = code;
    rc = sync ? send_zorb_event_sync(event) : send_zorb_event_async(event);
    zorb_event_release(event);
  }
  if (rc != 0)
    ZORB_LOG(2, "[MAIN] send event 0x%.08x to 0x%.08x failed: %d", code, destination, rc);
  else
    ZORB_LOG(5, "[MAIN] send event 0x%.08x to 0x%.08x ok", code, destination);
  return rc;
}
