// EventDispatchResult: creation, validation and release of the typed answer
// buffers, and the notify record.
#include <stdlib.h>

#include "zorb_dispatch.h"

namespace {

// Frees each of the eleven owned strings of a metrics answer, then the record itself; any of them
// may be null, since free ignores null.
void FreeMetrics(void* payload) {
  auto* m = static_cast<EventDispatchResultMetrics*>(payload);
  if (m == nullptr) return;
  char* owned[] = {m->im_engine,          m->sensor_report,     m->ac_engine,
                   m->spare_text1,   m->spare_text2,  m->topn_scanned_files,
                   m->topn_busy_process,  m->topn_dir_path,     m->spare_text3,
                   m->engine_metrics,     m->engine_telemetry};
  for (char* text : owned) free(text);
  free(m);
}

void FreeBlpDriverStatus(void* payload) {
  auto* s = static_cast<EventDispatchResultBlpDriverStatus*>(payload);
  if (s == nullptr) return;
  free(s->status_text);
  free(s->detail_text);
  free(s);
}

// Maps an answer type to the byte size of its payload and the routine that releases that payload.
struct TypedPayload {
  uint32_t type;
  uint32_t size;
  void (*payload_free)(void*);
};

constexpr TypedPayload kPayloads[] = {
    {ZORB_DISPATCH_RESULT_TYPE_SCAN, sizeof(EventDispatchResultScan), free},
    {ZORB_DISPATCH_RESULT_TYPE_QUERY_VM, sizeof(EventDispatchResultQueryVm), free},
    {ZORB_DISPATCH_RESULT_TYPE_METRICS, sizeof(EventDispatchResultMetrics), FreeMetrics},
    {ZORB_DISPATCH_RESULT_TYPE_GET_BLP_DRIVER_STATUS, sizeof(EventDispatchResultBlpDriverStatus),
     FreeBlpDriverStatus},
};

// Linear search over kPayloads; a type with no entry gets null, so it carries no payload.
const TypedPayload* PayloadOf(uint32_t type) {
  for (const TypedPayload& p : kPayloads)
    if (p.type == type) return &p;
  return nullptr;
}

}  // namespace

extern "C" {

// The record is zeroed, so a type without an entry keeps a null payload, size 0 and no release
// routine.
EventDispatchResult* EventDispatchResultCreate(uint32_t type) {
  auto* result = static_cast<EventDispatchResult*>(calloc(1, sizeof(EventDispatchResult)));
  if (result == nullptr) return nullptr;
  result->type = type;
  if (const TypedPayload* p = PayloadOf(type)) {
    result->payload = calloc(1, p->size);
    // If the payload cannot be allocated, the record is freed too, so the caller gets null and
    // nothing leaks.
    if (result->payload == nullptr) {
      free(result);
      return nullptr;
    }
    result->size = p->size;
    result->payload_free = p->payload_free;
  }
  return result;
}

void EventDispatchResultFree(void* data) {
  auto* result = static_cast<EventDispatchResult*>(data);
  if (result == nullptr) return;
  // Uses the payload's own release routine, or plain free when none was set.
  if (result->payload != nullptr) (result->payload_free ? result->payload_free : free)(result->payload);
  free(result);
}

// For a typed answer, the payload must exist and its recorded size must match the table. For
// example, a metrics answer whose size differs from sizeof(EventDispatchResultMetrics) is
// rejected.
bool IsValidEventDispatchResult(const EventDispatchResult* result, uint32_t expected_type) {
  if (result == nullptr || result->type != expected_type ||
      result->type > ZORB_DISPATCH_RESULT_TYPE_MAX)
    return false;
  if (const TypedPayload* p = PayloadOf(result->type))
    return result->payload != nullptr && result->size == p->size;
  return true;
}

EventDispatchNotifyData* EventDispatchNotifyDataAlloc(void) {
  return static_cast<EventDispatchNotifyData*>(calloc(1, sizeof(EventDispatchNotifyData)));
}

// Frees the items buffer and then the notify record; a null record is ignored.
void EventDispatchNotifyDataFree(void* data) {
  auto* notify = static_cast<EventDispatchNotifyData*>(data);
  if (notify == nullptr) return;
  free(notify->items);
  free(notify);
}

}  // extern "C"
