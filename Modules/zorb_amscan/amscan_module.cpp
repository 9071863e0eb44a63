// libzorb_amscan.so: the module manager's side of the on-access scan module.
#include <new>

#include "amscan_core.h"
#include "amscan_events.h"
#include "amscan_log.h"
#include "zorb_dispatch.h"
#include "zorb_module.h"

namespace {

const zorb_dispatch_row kStartRows[] = {
    {0x11900d, 2, 0, 0}, {0x11900e, 2, 0, 0}, {0x119010, 2, 0, 0},
    {0x119005, 2, 0, 0}, {0x11900f, 2, 0, 0}, {0x119011, 2, 0, 0},
};

AmscanCore* Core(void* instance) { return static_cast<AmscanCore*>(instance); }

}  // namespace

extern "C" {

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

static int amscan_start(void* instance) {
  if (instance == nullptr) {
    ZORB_LOG(3, AMSCAN_TAG " Cannot find module context");
    return -1;
  }
  ZORBDispatchEventRegister(AMSCAN_MODULE_ID, sizeof kStartRows / sizeof kStartRows[0], kStartRows);
  return 0;
}

static void amscan_stop(void*) { ZORB_LOG(7, AMSCAN_TAG " AMSCAN stopped"); }

static uint32_t amscan_interested_event(void*) { return AMSCAN_MODULE_ID; }

static int amscan_receive_event(void* instance, _zorb_event* event, void**, unsigned long*) {
  if (instance == nullptr) return -1;
  return Core(instance)->RecvEvent(event);
}

static uint32_t amscan_module_id(void) { return AMSCAN_MODULE_ID; }

static void amscan_crash(void*) { ZORB_LOG(3, AMSCAN_TAG " AMSCAN is crashed"); }

static void amscan_notify_stop(void* instance) {
  ZORB_LOG(7, AMSCAN_TAG " Stopping AMSCAN");
  ZORBDispatchEventUnregister(AMSCAN_MODULE_ID, 0, nullptr);
  if (instance != nullptr) Core(instance)->StopDeferScan();
}

static zorb_module_operations amscan_module_ops = {
    amscan_init,         amscan_destroy,          amscan_start,
    amscan_stop,         amscan_interested_event, amscan_receive_event,
    amscan_module_id,    amscan_crash,            amscan_notify_stop,
};

__attribute__((visibility("default"))) zorb_module_operations* get_zorb_operations(void) {
  return &amscan_module_ops;
}

}  // extern "C"
