// Module 0x44b000: rates files by their hashes through the prevalence engine.
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <mutex>

#include "plevo_engine.h"
#include "plevo_records.h"
#include "zorb_dispatch.h"
#include "zorb_log.h"
#include "zorb_module.h"

namespace {

// The same id is returned as the module's id and as its interested-event value.
constexpr uint32_t kModuleId = ZORB_EVENT_PLEVO;

// stopped is cleared by start and set by a failed start, stop and notify_stop; receive refuses
// every event once it is 1. destroyed is set under the module lock just before the context is
// freed.
struct PlevoContext {
  int32_t stopped;
  int32_t destroyed;
};
static_assert(sizeof(PlevoContext) == 8);

// Registered only after the engine starts. Only the global-configuration row has a case in
// receive; the two realtime events fall to its default branch and are answered -48.
const zorb_dispatch_row kRows[] = {
    {ZORB_EVENT_DISPATCHER_GLOBAL_CONFIG, 2, ZORB_DISPATCH_MODE_SYNC, 0},
    {ZORB_EVENT_DISPATCHER_AM_REALTIME_ENABLED, 2, ZORB_DISPATCH_MODE_ASYNC, 0},
    {ZORB_EVENT_DISPATCHER_AM_REALTIME_DISABLED, 2, ZORB_DISPATCH_MODE_ASYNC, 0},
};

std::mutex g_module_mutex;  // guards the check of the context's words in receive
PlevoContext* g_context = nullptr;

__attribute__((constructor)) void zorb_plevo_so_loaded() {
  ZORB_LOG(4, "[PLEVO] *** %s()***", __func__);
}
__attribute__((destructor)) void zorb_plevo_so_unloading() {
  ZORB_LOG(4, "[PLEVO] *** %s() ***", __func__);
}

// Hands text to the event as its result, when the sender left none.
int SetTextResult(_zorb_event* event, const char* text, size_t length) {
  // One extra byte holds a terminator, so readers that stop at NUL or at result_size both see the
  // whole text.
  char* copy = static_cast<char*>(malloc(length + 1));
  if (copy == nullptr) return -1;
  memcpy(copy, text, length);
  copy[length] = '\0';
  // Any earlier result is released with its own freer if it has one, else with free(); the new
  // copy then belongs to the event, to be released with free().
  if (event->result != nullptr && event->result_free != nullptr) event->result_free(event->result);
  else free(event->result);
  event->result = copy;
  event->result_free = free;
  // The size counts the terminator: a version "1.2.3" gives result_size 6.
  event->result_size = length + 1;
  return 0;
}

int HandleRateFile(_zorb_event* event) {
  const auto* request = static_cast<const zorb_plevo_rate_request*>(event->data);
  // The size check makes sure all 84 bytes of guid and hashes are present before any is read; a
  // short payload is logged with the same text as a null one.
  if (request == nullptr || event->data_size < sizeof(zorb_plevo_rate_request)) {
    ZORB_LOG(3, "[PLEVO] NULL == file_rating");
    return -1;
  }
  PlevoEngine* engine = PlevoEngine::GetInstance();
  // While failed open every rating is refused without touching the engine, and SendSignal wakes
  // the monitor so it can re-probe the service.
  if (engine->monitor.IsFailOpened()) {
    engine->monitor.SendSignal();
    ZORB_LOG(3, "[PLEVO] fail opened");
    return -1;
  }
  // The identity is read within its field: an unterminated one is refused.
  if (memchr(request->guid, '\0', sizeof request->guid) == nullptr) {
    // The log line reuses the engine-failure text with rc -1.
    ZORB_LOG(3, "[PLEVO] GetFileRating() failed, rc=%d", -1);
    return -1;
  }
  auto rate = std::make_unique<tagOVK_CS_RATE_DATA>();
  const int rc = engine->GetFileRating(*rate, request->guid, request->sha1, request->md5);
  // Only 1 is success; the engine's own codes and -1 for bad parameters are both answered -1 with
  // no result.
  if (rc != 1) {
    ZORB_LOG(3, "[PLEVO] GetFileRating() failed, rc=%d", rc);
    return -1;
  }
  // The rating may fill its field with no terminator, so strnlen bounds the length to the field.
  return SetTextResult(event, rate->rating, strnlen(rate->rating, sizeof rate->rating));
}

int HandleGlobalConfig(_zorb_event* event) {
  if (event->data == nullptr) {
    ZORB_LOG(3, "[PLEVO] NULL == pglobal_config");
    return -1;
  }
  // A configuration the engine refuses is answered -1, which receive logs as "rc=-1".
  return PlevoEngine::GetInstance()->UpdateEngineGlobalConfig(static_cast<const zorb_global_config*>(event->data))
             ? 0
             : -1;
}

void* plevo_module_init(const char*) {
  // calloc zeroes both words, so a fresh context starts as not stopped.
  auto* ctx = static_cast<PlevoContext*>(calloc(1, sizeof(PlevoContext)));
  if (ctx == nullptr) {
    ZORB_LOG(3, "[PLEVO] plevo_module_init(): allocate ctx failed");
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(g_module_mutex);
    g_context = ctx;
  }
  ZORB_LOG(4, "[PLEVO] plevo_module_init() done.");
  return ctx;
}

void plevo_module_destroy(void* context) {
  auto* ctx = static_cast<PlevoContext*>(context);
  if (ctx == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(g_module_mutex);
    // Both writes happen under the lock that receive takes to read stopped, so they cannot
    // interleave with that check.
    ctx->destroyed = 1;
    if (g_context == ctx) g_context = nullptr;
  }
  free(ctx);
  ZORB_LOG(4, "[PLEVO] plevo_module_destroy() done");
}

int plevo_module_start(void* context) {
  ZORB_LOG(2, "[PLEVO] plevo_module_start() >>");
  auto* ctx = static_cast<PlevoContext*>(context);
  if (ctx == nullptr) {
    ZORB_LOG(2, "[PLEVO] plevo_module_start() failed: ctx == NULL\n");
    return -1;
  }
  {
    std::lock_guard<std::mutex> lock(g_module_mutex);
    // Cleared before the engine starts; if the start fails the word is set back to 1 and no events
    // are registered, so receive keeps refusing with -143.
    ctx->stopped = 0;
  }
  if (!PlevoEngine::GetInstance()->StartEngine()) {
    ZORB_LOG(3, "[PLEVO] plevo_module_start(): Init Plevo engine failed");
    ZORB_LOG(3, "[PLEVO] plevo_module_start() encounter error, apply clean up.");
    std::lock_guard<std::mutex> lock(g_module_mutex);
    ctx->stopped = 1;
    return -1;
  }
  // Registration comes after a successful start, so no dispatched event reaches an engine that is
  // not running.
  ZORBDispatchEventRegister(kModuleId, sizeof kRows / sizeof kRows[0], kRows);
  ZORB_LOG(2, "[PLEVO] plevo_module_start() <<\n");
  return 0;
}

void plevo_module_stop(void* context) {
  ZORB_LOG(5, "[PLEVO] plevo_module_stop() >>");
  // Events are unregistered first and the context marked stopped before the engine stops, so new
  // events are either not dispatched or refused with -143 while the engine shuts down.
  ZORBDispatchEventUnregister(kModuleId, 0, nullptr);
  if (auto* ctx = static_cast<PlevoContext*>(context)) {
    std::lock_guard<std::mutex> lock(g_module_mutex);
    ctx->stopped = 1;
  }
  PlevoEngine::GetInstance()->StopEngine();
  ZORB_LOG(4, "[PLEVO] plevo_module_stop() <<");
}

uint32_t plevo_module_interested_event(void*) { return kModuleId; }

// Checks run in order: null context and null event give -22, a stopped context -143, then the
// event type chooses the handler and any other type gives -48.
int plevo_module_receive_event(void* context, _zorb_event* event, void**, unsigned long*) {
  auto* ctx = static_cast<PlevoContext*>(context);
  if (ctx == nullptr) {
    ZORB_LOG(3, "[PLEVO] module not init!");
    return -22;
  }
  if (event == nullptr) {
    ZORB_LOG(3, "[PLEVO] receive NULL event!");
    return -22;
  }
  {
    std::lock_guard<std::mutex> lock(g_module_mutex);
    if (ctx->stopped == 1) {
      ZORB_LOG(3, "[PLEVO] Receive shutdown. PLEVO object might be destroyed.");
      return -143;
    }
  }
  ZORB_LOG(6, "[PLEVO] plevo_module_receive_event( %u ) >>", event->type);
  ZORB_LOG(6, "[PLEVO] >> ZORB_EVENT %d <<", static_cast<int>(event->type));
  int rc;
  switch (event->type) {
    case ZORB_EVENT_PLEVO_GET_ENGINE_VERSION: {
      // The version text is copied into the event's result, so the temporary string can go when
      // this case ends.
      const std::string version = PlevoEngine::GetInstance()->EngineVersion();
      rc = SetTextResult(event, version.c_str(), version.size());
      break;
    }
    case ZORB_EVENT_PLEVO_RATE_FILE:
      rc = HandleRateFile(event);
      break;
    case ZORB_EVENT_DISPATCHER_GLOBAL_CONFIG:
      rc = HandleGlobalConfig(event);
      break;
    default:
      ZORB_LOG(6, "[PLEVO] The event type(%d) is not supported", static_cast<int>(event->type));
      rc = -48;
  }
  ZORB_LOG(6, "[PLEVO] plevo_module_receive_event(), rc=%d <<", rc);
  return rc;
}

uint32_t plevo_module_id(void) { return kModuleId; }

// Only marks the context stopped so later events are refused; the engine keeps running until
// plevo_module_stop.
void plevo_module_notify_stop(void* context) {
  ZORB_LOG(5, "[PLEVO] plevo_module_notify_stop() >>");
  if (auto* ctx = static_cast<PlevoContext*>(context)) {
    std::lock_guard<std::mutex> lock(g_module_mutex);
    ctx->stopped = 1;
  }
  ZORB_LOG(5, "[PLEVO] plevo_module_notify_stop() <<");
}

// The eighth slot is left null; the module test reads it as ops->crash and expects nullptr.
zorb_module_operations plevo_module_ope = {
    plevo_module_init,          plevo_module_destroy, plevo_module_start,
    plevo_module_stop,          plevo_module_interested_event, plevo_module_receive_event,
    plevo_module_id,            nullptr,              plevo_module_notify_stop};

}  // namespace

// Exported with default visibility so the module manager can find it by name; every call returns
// the address of the same static table.
extern "C" __attribute__((visibility("default"))) zorb_module_operations* get_zorb_operations(void) {
  return &plevo_module_ope;
}
