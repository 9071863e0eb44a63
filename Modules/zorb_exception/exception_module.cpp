// libzorb_exception.so: the module manager's side of the process exception
// module.
#include <new>

#include "exception_core.h"
#include "zorb_dispatch.h"
#include "zorb_module.h"

namespace {

// Event types the module registers for at start: the global and the machine configuration.
const zorb_dispatch_row kStartRows[] = {
    {ZORB_EVENT_DISPATCHER_GLOBAL_CONFIG, 2, 0, 0},
    {ZORB_EVENT_DISPATCHER_VM_CONFIG, 2, 0, 0},
};

ExceptionCore* Core(void* instance) { return static_cast<ExceptionCore*>(instance); }

}  // namespace

extern "C" {

static void* exception_init(const char* args) {
  // Built without throwing; a NULL return signals failure, and every other entry point checks for
  // a NULL instance.
  auto* core = new (std::nothrow) ExceptionCore;
  if (core == nullptr) {
    ZORB_LOG(3, EXCEPT_TAG " Failed to init Exeption module");
    return nullptr;
  }
  // Arguments are applied before the instance is returned, so before any match.
  core->ParseArg(args);
  ZORB_LOG(3, EXCEPT_TAG " ExceptionCore is inited");
  return core;
}

// Deleting the core disables its wait sets and flushes its caches.
static void exception_destroy(void* instance) { delete Core(instance); }

static int exception_start(void* instance) {
  if (instance == nullptr) {
    ZORB_LOG(3, EXCEPT_TAG " Cannot find module context");
    return -1;
  }
  ZORBDispatchEventRegister(ZORB_EVENT_EXCEPTION, sizeof kStartRows / sizeof kStartRows[0], kStartRows);
  return 0;
}

static void exception_stop(void* instance) {
  if (instance == nullptr) {
    ZORB_LOG(3, EXCEPT_TAG " Can not find module ctx");
    return;
  }
  // Stops configuration delivery, then Stop waits for queued exclusion payloads.
  ZORBDispatchEventUnregister(ZORB_EVENT_EXCEPTION, 0, nullptr);
  Core(instance)->Stop();
}

// Both this and exception_module_id report ZORB_EVENT_EXCEPTION.
static uint32_t exception_interested_event(void*) { return ZORB_EVENT_EXCEPTION; }

static int exception_receive_event(void* instance, _zorb_event* event, void**, unsigned long*) {
  if (instance == nullptr) {
    ZORB_LOG(3, EXCEPT_TAG " Can not find module ctx");
    return -1;
  }
  return Core(instance)->RecvEvent(event);
}

static uint32_t exception_module_id(void) { return ZORB_EVENT_EXCEPTION; }

static void exception_crash(void*) { ZORB_LOG(3, EXCEPT_TAG " ExceptionCore crashed"); }

static void exception_notify_stop(void* instance) {
  if (instance == nullptr) {
    ZORB_LOG(3, EXCEPT_TAG " Can not find module ctx");
    return;
  }
  // The same Stop, without an unregister of its own.
  Core(instance)->Stop();
}

// Positional initialisation: the order must follow the fields of zorb_module_operations.
static zorb_module_operations exception_module_ope = {
    exception_init,      exception_destroy,          exception_start,
    exception_stop,      exception_interested_event, exception_receive_event,
    exception_module_id, exception_crash,            exception_notify_stop,
};

// The library's exported entry; returns a static table that lives as long as the library.
__attribute__((visibility("default"))) zorb_module_operations* get_zorb_operations(void) {
  return &exception_module_ope;
}

}  // extern "C"
