// Module 0x419000: the daemon's entry points into MetaInvCore.
#include <new>

#include "meta_inv_util.h"
#include "metainv_core.h"
#include "zorb_dispatch.h"
#include "zorb_log.h"
#include "zorb_module.h"

namespace {

// Registered for ZORB_EVENT_METAINV on each start and removed on stop; every row asks for
// synchronous dispatch.
const zorb_dispatch_row kRows[] = {
    {ZORB_EVENT_DISPATCHER_GLOBAL_CONFIG, 2, ZORB_DISPATCH_MODE_SYNC, 0},
    {ZORB_EVENT_DISPATCHER_VM_CONFIG, 2, ZORB_DISPATCH_MODE_SYNC, 0},
    {ZORB_EVENT_DISPATCHER_GET_METRICS, 2, ZORB_DISPATCH_MODE_SYNC, 0},
};

// Logs a null context but still returns it; each caller checks the result itself.
MetaInvCore* Core(void* context) {
  if (context == nullptr) ZORB_LOG(3, "[METAINV] Can not find module ctx");
  return static_cast<MetaInvCore*>(context);
}

void* metainv_init(const char* arguments) {
  auto* core = new (std::nothrow) MetaInvCore();
  if (core == nullptr) return nullptr;
  // A failed Init deletes the core, so the daemon receives null rather than a half-set-up context.
  if (core->Init(arguments) != 0) {
    delete core;
    return nullptr;
  }
  return core;
}

void metainv_destroy(void* context) { delete static_cast<MetaInvCore*>(context); }

int metainv_start(void* context) {
  MetaInvCore* core = Core(context);
  if (core == nullptr) return -1;
  const int rc = core->Start();
  // Registration follows Start whatever its result code, which is passed back unchanged.
  ZORBDispatchEventRegister(ZORB_EVENT_METAINV, sizeof kRows / sizeof kRows[0], kRows);
  return rc;
}

void metainv_stop(void* context) {
  MetaInvCore* core = Core(context);
  if (core == nullptr) return;
  // Unregistering first stops new dispatched events before the core itself is stopped.
  ZORBDispatchEventUnregister(ZORB_EVENT_METAINV, 0, nullptr);
  core->Stop();
}

uint32_t metainv_interested_event(void*) { return ZORB_EVENT_METAINV; }

int metainv_receive_event(void* context, _zorb_event* event, void**, unsigned long*) {
  MetaInvCore* core = Core(context);
  if (core == nullptr || event == nullptr) return -1;
  return core->ReceiveEvent(event);
}

uint32_t metainv_module_id(void) { return ZORB_EVENT_METAINV; }

void metainv_crash(void*) {}

void metainv_notify_stop(void* context) {
  MetaInvCore* core = Core(context);
  // Stops the core without unregistering the dispatch rows; metainv_stop does both.
  if (core != nullptr) core->Stop();
}

// Positional initialisation: the entries must stay in the order of zorb_module_operations'
// members.
zorb_module_operations metainv_module_ope = {metainv_init,          metainv_destroy,   metainv_start,
                                             metainv_stop,          metainv_interested_event,
                                             metainv_receive_event, metainv_module_id, metainv_crash,
                                             metainv_notify_stop};

}  // namespace

// Default visibility exports the symbol from the module library; the table has static storage, so
// the returned pointer stays valid while the library is loaded.
extern "C" __attribute__((visibility("default"))) zorb_module_operations* get_zorb_operations(void) {
  return &metainv_module_ope;
}
