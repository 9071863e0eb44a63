// Module entry of the event dispatcher (module 0x119000).
#include <new>

#include "event_dispatcher.h"
#include "zorb_module.h"

namespace {

// Casts the opaque instance handed back by event_dispatcher_init.
EventDispatcher* Self(void* instance) { return static_cast<EventDispatcher*>(instance); }

}  // namespace

extern "C" {

// The argument string is ignored.
void* event_dispatcher_init(const char* /*arguments*/) { return new (std::nothrow) EventDispatcher; }

void event_dispatcher_destroy(void* instance) { delete Self(instance); }

// Always reports success.
int event_dispatcher_start(void* instance) {
  Self(instance)->SetState(EventDispatcher::kStarted);
  return 0;
}

// Dispatching goes on after stop: modules stopping later still unregister.
void event_dispatcher_stop(void* instance) { Self(instance)->SetState(EventDispatcher::kStopped); }

// Returns the same id as event_dispatcher_module_id.
uint32_t event_dispatcher_interested_event(void* /*instance*/) { return ZORB_EVENT_DISPATCHER_ID; }

// The out parameters are unused; ReceiveEvent's return value is passed straight back.
int event_dispatcher_receive_event(void* instance, _zorb_event* event, void** /*out_result*/,
                                   unsigned long* /*out_size*/) {
  return Self(instance)->ReceiveEvent(event);
}

uint32_t event_dispatcher_module_id(void) { return ZORB_EVENT_DISPATCHER_ID; }

// The crash hook does nothing.
void event_dispatcher_crash(void* /*instance*/) {}

// Has the same effect as stop.
void event_dispatcher_notify_stop(void* instance) {
  Self(instance)->SetState(EventDispatcher::kStopped);
}

// Aggregate initialization is positional, so this order must match the field order of
// zorb_module_operations.
static zorb_module_operations event_dispatcher_module_ope = {
    event_dispatcher_init,           event_dispatcher_destroy,
    event_dispatcher_start,          event_dispatcher_stop,
    event_dispatcher_interested_event, event_dispatcher_receive_event,
    event_dispatcher_module_id,      event_dispatcher_crash,
    event_dispatcher_notify_stop,
};

// Default visibility keeps this entry point exported from the shared object even when symbols are
// hidden by default.
__attribute__((visibility("default"))) zorb_module_operations* get_zorb_operations(void) {
  return &event_dispatcher_module_ope;
}

}  // extern "C"
