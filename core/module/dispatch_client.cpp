// Registration, unregistration and dump requests to the event dispatcher.
#include <string.h>

#include "zorb_dispatch.h"
#include "zorb_event.h"
#include "zorb_log.h"

namespace {

// A payload-less event to the dispatcher.
_zorb_event* NewDispatcherEvent(uint32_t from, uint32_t type, unsigned long size = 0) {
  // size is the payload room the event gets; the default 0 is for events whose payload SendLent
  // lends or that carry none.
  _zorb_event* event = zorb_event_alloc(size);
  if (event == nullptr) return nullptr;
  // Every event built here is addressed to the dispatcher; only from and type vary.
  event->to = ZORB_EVENT_DISPATCHER_ID;
  event->from = from;
  event->type = type;
  return event;
}

// Sends a payload that lives on the caller's stack: lent for the send only.
int SendLent(_zorb_event* event, void* payload, unsigned long size) {
  event->data = payload;
  event->data_size = size;
  int rc = send_zorb_event_sync(event);
  // The pointer and size are cleared before release, so the released event no longer refers to the
  // caller's stack.
  event->data = nullptr;
  event->data_size = 0;
  zorb_event_release(event);
  return rc;
}

}  // namespace

extern "C" {

int ZORBDispatchEventRegister(uint32_t module_id, uint32_t count, const zorb_dispatch_row* rows) {
  // A count of 0 and null rows are rejected here, so the dispatcher gets at least one row.
  if (module_id == 0 || count == 0 || rows == nullptr) {
    ZORB_LOG(3, "Invalid parameter, moduleID=0x%.08x", module_id);
    return -1;
  }
  _zorb_event* event = NewDispatcherEvent(module_id, ZORB_EVENT_DISPATCHER_REGISTER_EX);
  if (event == nullptr) {
    ZORB_LOG(3, "Unable to create register event to Event Dispatcher");
    return -1;
  }
  // The payload holds the caller's rows pointer, not a copy of the rows.
  zorb_dispatch_register_data data{module_id, count, rows};
  int rc = SendLent(event, &data, sizeof data);
  // rc is passed back unchanged, 0 on success; failure is logged at level 3 and success at level
  // 7.
  if (rc != 0)
    ZORB_LOG(3, "Send register event to Event Dispatcher failed: moduleID=0x%.08x", module_id);
  else
    ZORB_LOG(7, "Send register event to Event Dispatcher successfully: moduleID=0x%.08x", module_id);
  return rc;
}

int ZORBDispatchEventUnregister(uint32_t module_id, uint32_t count, const uint32_t* event_ids) {
  // Only module_id is checked; count and event_ids go to the dispatcher as given, including 0 or
  // null.
  if (module_id == 0) {
    ZORB_LOG(3, "Invalid parameter, moduleID=0x%.08x", module_id);
    return -1;
  }
  _zorb_event* event = NewDispatcherEvent(module_id, ZORB_EVENT_DISPATCHER_UNREGISTER_EX);
  if (event == nullptr) {
    ZORB_LOG(3, "Unable to create unregister event to Event Dispatcher");
    return -1;
  }
  zorb_dispatch_unregister_data data{module_id, count, event_ids};
  int rc = SendLent(event, &data, sizeof data);
  if (rc != 0)
    ZORB_LOG(3, "Send unregister event to Event Dispatcher failed: moduleID=0x%.08x", module_id);
  else
    ZORB_LOG(7, "Send unregister event to Event Dispatcher successfully: moduleID=0x%.08x",
             module_id);
  return rc;
}

int EventDispatchRegister(ZORB_MODULE_ID module_id, ZORB_EVENT_ID event_id,
                          ZORB_DISPATCH_PRIORITY priority, ZORB_DISPATCH_MODE mode,
                          ZORB_DISPATCH_FLAG flag) {
  // This event gets room for one zorb_dispatch_register_one, which the memcpy below fills, instead
  // of a lent payload.
  _zorb_event* event = NewDispatcherEvent(module_id, ZORB_EVENT_DISPATCHER_REGISTER,
                                          sizeof(zorb_dispatch_register_one));
  if (event == nullptr) {
    ZORB_LOG(3,
             "Unable to create register event to Event Dispatcher: moduleID=0x%.08x, "
             "eventID=0x%.08x, priority=%d, mode=%d, flag=%d",
             module_id, event_id, priority, mode, flag);
    return -1;
  }
  zorb_dispatch_register_one one{event_id, module_id, priority, mode, flag};
  memcpy(event->data, &one, sizeof one);
  int rc = send_zorb_event_sync(event);
  // The event is released after the send, whatever the result.
  zorb_event_release(event);
  if (rc != 0)
    ZORB_LOG(3,
             "Send register event to Event Dispatcher failed: moduleID=0x%.08x, eventID=0x%.08x, "
             "priority=%d, mode=%d, flag=%d, rc=%d",
             module_id, event_id, priority, mode, flag, rc);
  else
    ZORB_LOG(7,
             "Send register event to Event Dispatcher successfully: moduleID=0x%.08x, "
             "eventID=0x%.08x, priority=%d, mode=%d, flag=%d",
             module_id, event_id, priority, mode, flag);
  return rc;
}

int EventDispatchUnregister(ZORB_MODULE_ID module_id) {
  _zorb_event* event =
      NewDispatcherEvent(module_id, ZORB_EVENT_DISPATCHER_UNREGISTER, sizeof(uint32_t));
  if (event == nullptr) {
    ZORB_LOG(3, "Unable to create unregister event to Event Dispatcher: moduleID=0x%.08x",
             module_id);
    return -1;
  }
  // The payload is the module id alone.
  memcpy(event->data, &module_id, sizeof module_id);
  int rc = send_zorb_event_sync(event);
  zorb_event_release(event);
  if (rc != 0)
    ZORB_LOG(3, "Send unregister event to Event Dispatcher failed: moduleID=0x%.08x, rc=%d",
             module_id, rc);
  else
    ZORB_LOG(3, "Send unregister event to Event Dispatcher successfully: moduleID=0x%.08x",
             module_id);
  return rc;
}

void EventDispatchDump(void) {
  // The dump request is sent as coming from the main loop, not from a module.
  _zorb_event* event = NewDispatcherEvent(ZORB_MAIN_LOOP_ID, ZORB_EVENT_DISPATCHER_DUMP);
  if (event == nullptr) {
    ZORB_LOG(3, "Can out allocate event to dump event dispatcher");
    return;
  }
  // Sent asynchronously; any failure is neither logged nor returned.
  send_zorb_event_async(event);
  zorb_event_release(event);
}

}  // extern "C"
