// libzorb_amscan.so: the module manager's side of the on-access scan module.
#include <new>

#include "amscan_core.h"
#include "amscan_events.h"
#include "amscan_log.h"
#include "zorb_dispatch.h"
#include "zorb_module.h"

namespace {

// The six dispatcher events this module registers for when it starts. `amscan_start` passes them
// all in one call, with the count taken from the array's size.
const zorb_dispatch_row kStartRows[] = {
    {ZORB_EVENT_DISPATCHER_GLOBAL_CONFIG, 2, 0, 0},
    {ZORB_EVENT_DISPATCHER_VM_CONFIG, 2, 0, 0},
    {ZORB_EVENT_DISPATCHER_GET_METRICS, 2, 0, 0},
    {ZORB_EVENT_DISPATCHER_SCAN_SYNC, 2, 0, 0},
    {ZORB_EVENT_DISPATCHER_PATTERN_UPDATE, 2, 0, 0},
    {ZORB_EVENT_DISPATCHER_RTS_SCHEDULE_CHECK, 2, 0, 0},
};

// Turns the opaque instance that the module manager hands back into the `AmscanCore` that
// `amscan_init` returned.
AmscanCore* Core(void* instance) { return static_cast<AmscanCore*>(instance); }

}  // namespace

extern "C" {

// Allocates with nothrow, so a failed allocation logs and returns null instead of throwing across
// the C boundary. `args` goes to `ParseArg` before the core is handed out.
static void* amscan_init(const char* args) {
  auto* core = new (std::nothrow) AmscanCore;
  if (core == nullptr) {
    ZORB_LOG(3, AMSCAN_TAG " Failed to init AMSCAN");
    return nullptr;
  }
  core->ParseArg(args);
  ZORB_LOG(3, AMSCAN_TAG " AMSCAN is inited");
  return core;
}

static void amscan_destroy(void* instance) { delete Core(instance); }

// Returns -1 only when there is no instance. The result of the registration itself is not checked,
// so 0 does not mean the rows were accepted.
static int amscan_start(void* instance) {
  if (instance == nullptr) {
    ZORB_LOG(3, AMSCAN_TAG " Cannot find module context");
    return -1;
  }
  ZORBDispatchEventRegister(ZORB_EVENT_AMSCAN, sizeof kStartRows / sizeof kStartRows[0], kStartRows);
  return 0;
}

static void amscan_stop(void*) { ZORB_LOG(7, AMSCAN_TAG " AMSCAN stopped"); }

static uint32_t amscan_interested_event(void*) { return ZORB_EVENT_AMSCAN; }

// Only the event is forwarded. The two output parameters are left untouched.
static int amscan_receive_event(void* instance, _zorb_event* event, void**, unsigned long*) {
  if (instance == nullptr) return -1;
  return Core(instance)->RecvEvent(event);
}

static uint32_t amscan_module_id(void) { return ZORB_EVENT_AMSCAN; }

static void amscan_crash(void*) { ZORB_LOG(3, AMSCAN_TAG " AMSCAN is crashed"); }

// Unregisters with a count of 0 and no code list before stopping the deferred scan. A null
// instance still gets the unregister call.
static void amscan_notify_stop(void* instance) {
  ZORB_LOG(7, AMSCAN_TAG " Stopping AMSCAN");
  ZORBDispatchEventUnregister(ZORB_EVENT_AMSCAN, 0, nullptr);
  if (instance != nullptr) Core(instance)->StopDeferScan();
}

// Positional initialisation: the order here has to match the member order of
// `zorb_module_operations`.
static zorb_module_operations amscan_module_ops = {
    amscan_init,         amscan_destroy,          amscan_start,
    amscan_stop,         amscan_interested_event, amscan_receive_event,
    amscan_module_id,    amscan_crash,            amscan_notify_stop,
};

// The one exported symbol, kept at default visibility so it can be looked up in the shared object
// by name.
__attribute__((visibility("default"))) zorb_module_operations* get_zorb_operations(void) {
  return &amscan_module_ops;
}

}  // extern "C"
