// Module frame: the operations table, init/start/stop/destroy and the event
// switch.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "full_scan_internal.h"
#include "zorb_dispatch.h"
#include "zorb_module.h"

namespace {

// Dispatcher events this module takes synchronously, registered under its own id once the context
// has started.
const zorb_dispatch_row kDispatchRows[] = {
    {ZORB_EVENT_DISPATCHER_QUERY_VM, 2, ZORB_DISPATCH_MODE_SYNC, 0},
    {ZORB_EVENT_DISPATCHER_VMOTION_SAVE, 2, ZORB_DISPATCH_MODE_SYNC, 0},
};

// Builds the module context from the argument string; a worker count outside
// kMinWorkers..kMaxWorkers falls back to 1 instead of failing, and only a failed context creation
// yields nullptr.
void* full_scan_init(const char* arguments) {
  int nr_worker = full_scan_parse_arguments(arguments);
  if (nr_worker < kMinWorkers || nr_worker > kMaxWorkers) {
    ZORB_LOG(2, "full_scan module: nr_worker=%d out of range, using 1", nr_worker);
    nr_worker = 1;
  }
  zorb_full_scan_ctx* ctx = nullptr;
  const int rc = zorb_full_scan_init(nr_worker, &ctx);
  if (rc != 0) {
    ZORB_LOG(2, "full_scan module initiation failed: %d", rc);
    return nullptr;
  }
  ZORB_LOG(5, "full_scan module is initialized: nr_worker=%d", nr_worker);
  return ctx;
}

void full_scan_destroy(void* instance) {
  zorb_full_scan_fini(static_cast<zorb_full_scan_ctx*>(instance));
  ZORB_LOG(6, "full_scan module is released");
}

// Starts the context before registering the dispatch rows, so a failed start returns its code with
// no dispatcher events registered.
int full_scan_start(void* instance) {
  ZORB_LOG(6, "full_scan_start() start");
  if (const int rc = zorb_full_scan_start(static_cast<zorb_full_scan_ctx*>(instance)); rc != 0) return rc;
  ZORBDispatchEventRegister(ZORB_EVENT_MANUALSCAN, sizeof kDispatchRows / sizeof kDispatchRows[0], kDispatchRows);
  return 0;
}

// Unregisters the dispatch rows before stopping the context, the reverse of the start order.
void full_scan_stop(void* instance) {
  ZORBDispatchEventUnregister(ZORB_EVENT_MANUALSCAN, 0, nullptr);
  zorb_full_scan_stop(static_cast<zorb_full_scan_ctx*>(instance));
  ZORB_LOG(6, "full_scan module is stopped\n");
}

void full_scan_notify_stop(void* instance) {
  zorb_full_scan_notify_stop(static_cast<zorb_full_scan_ctx*>(instance));
  ZORB_LOG(6, "full_scan module is notify stopped\n");
}

uint32_t full_scan_interested_event(void*) { return ZORB_EVENT_MANUALSCAN; }
uint32_t full_scan_module_id() { return ZORB_EVENT_MANUALSCAN; }

// The payload's machine id, bounded to 47 characters. A payload with fields
// after the id (`extra` > 0) must hold the whole 48-byte id and the fields; a
// payload that is the id alone may be shorter (the command handler sends the
// id's characters and its NUL) but must then hold the NUL: nothing past the
// payload's size is read.
bool payload_uuid(const _zorb_event* event, size_t extra, char* uuid) {
  if (event->data == nullptr) return false;
  const uint64_t size = event->data_size;
  // With fields after the id the payload must be at least 48 + extra bytes; for a start request
  // (extra 8) that is 56 bytes, holding the id and two 32-bit fields at offsets 48 and 52.
  if (size >= 48 + extra) {
    memcpy(uuid, event->data, 47);
    uuid[47] = '\0';
    return true;
  }
  if (extra != 0 || size == 0) return false;
  const void* nul = memchr(event->data, '\0', size);
  if (nul == nullptr) return false;
  const size_t length = static_cast<size_t>(static_cast<const char*>(nul) - static_cast<const char*>(event->data));
  memcpy(uuid, event->data, length);
  uuid[length] = '\0';
  return true;
}

// Reads an unaligned 32-bit field with no bounds check; callers only reach it after payload_uuid
// has confirmed the payload covers the offset plus four bytes.
int32_t payload_i32(const _zorb_event* event, size_t offset) {
  int32_t v;
  memcpy(&v, static_cast<const uint8_t*>(event->data) + offset, sizeof v);
  return v;
}

// Answers a machine query with the states of its scan type 2 and scan type 3 tasks as four 32-bit
// words: profile then state for each.
void answer_query(zorb_full_scan_ctx* ctx, _zorb_event* event, const char* uuid) {
  int32_t am_profile, im_profile;
  const int am_state = zorb_full_scan_query_task(ctx, uuid, 2, &am_profile);
  const int im_state = zorb_full_scan_query_task(ctx, uuid, 3, &im_profile);
  auto* result = static_cast<EventDispatchResult*>(event->result);
  // A valid query result already on the event is filled in place; otherwise a new one is created
  // for this answer.
  const bool carried = IsValidEventDispatchResult(result, ZORB_DISPATCH_RESULT_TYPE_QUERY_VM);
  if (!carried) result = EventDispatchResultCreate(ZORB_DISPATCH_RESULT_TYPE_QUERY_VM);
  if (result != nullptr) {
    auto* words = static_cast<int32_t*>(result->payload);
    words[0] = am_profile;
    words[1] = am_state;
    words[2] = im_profile;
    words[3] = im_state;
    // A created result is attached only to an event that has no result yet, with the event taking
    // over its release; if the event already holds some other result, the created one is freed.
    if (!carried && event->result == nullptr) {
      event->result = result;
      event->result_size = 32;
      event->result_free = reinterpret_cast<zorb_free_fn>(EventDispatchResultFree);
    } else if (!carried) {
      EventDispatchResultFree(result);
    }
  }
  ZORB_LOG(5, "full_scan_receive_event() - query scan: am(%d,%d),im(%d,%d)", am_state, am_profile, im_state,
           im_profile);
}

// Runs the handler for the event type and, except for the query and line outcome cases, hands back
// the handler's code as a freshly allocated 32-bit word.
int full_scan_receive_event(void* instance, _zorb_event* event, void** out_result, unsigned long* out_size) {
  auto* ctx = static_cast<zorb_full_scan_ctx*>(instance);
  if (ctx == nullptr || event == nullptr) return -1;
  char uuid[48] = {};
  int rc = 0;
  bool answer = true;
  switch (event->type) {
    case ZORB_EVENT_MANUALSCAN_START:
      rc = payload_uuid(event, 8, uuid) ? zorb_full_scan_add_task(ctx, uuid, payload_i32(event, 48), payload_i32(event, 52))
                                        : -1;
      ZORB_LOG(6, "full_scan_receive_event() - start scan");
      break;
    case ZORB_EVENT_MANUALSCAN_STOP:
      rc = payload_uuid(event, 4, uuid) ? zorb_full_scan_del_task(ctx, uuid, payload_i32(event, 48)) : -1;
      ZORB_LOG(6, "full_scan_receive_event() - stop scan");
      break;
    case ZORB_EVENT_MANUALSCAN_FINISHED:
      // The extra length makes payload_uuid demand the whole zorb_scan_state before the payload is
      // cast to one.
      if (payload_uuid(event, sizeof(zorb_scan_state) - 48, uuid))
        rc = zorb_full_scan_task_finished(ctx, uuid, static_cast<const zorb_scan_state*>(event->data));
      else rc = -1;
      ZORB_LOG(6, "full_scan_receive_event() - scan finished");
      break;
    case ZORB_EVENT_MANUALSCAN_RESTORE_TASK:
      rc = payload_uuid(event, 0, uuid) ? zorb_full_scan_restore_task(ctx, uuid, event->data, event->data_size) : -1;
      ZORB_LOG(2, "full_scan_receive_event() - restore scan = %d", rc);
      break;
    case ZORB_EVENT_MANUALSCAN_SET_WORKER: {
      int32_t n = -1;
      // A missing or short payload leaves n at -1, and that value is passed on to the worker-count
      // handler.
      if (event->data != nullptr && event->data_size >= sizeof n) memcpy(&n, event->data, sizeof n);
      rc = zorb_full_scan_handle_set_worker(ctx, n);
      ZORB_LOG(2, "full_scan_receive_event() - set worker(%d) = %d", n, rc);
      break;
    }
    case ZORB_EVENT_DISPATCHER_QUERY_VM:
    case ZORB_EVENT_COMMON_QUERY_VM:
      // A query answers through event->result and returns 0 without touching out_result; a payload
      // without a readable id gets no answer at all.
      if (payload_uuid(event, 0, uuid)) answer_query(ctx, event, uuid);
      return 0;
    case ZORB_EVENT_DISPATCHER_VMOTION_SAVE:
    case ZORB_EVENT_COMMON_VMOTION_SAVE:
      rc = payload_uuid(event, 0, uuid) ? zorb_full_scan_handle_wox_am_save(ctx, uuid) : -1;
      ZORB_LOG(2, "full_scan_receive_event() - wox_am save = %d", rc);
      break;
    case ZORB_EVENT_MANUALSCAN_LINE_OUTCOME:
      // The receipt id is read only when the payload covers a whole zorb_receipt_notice.
      if (event->data != nullptr && event->data_size >= sizeof(zorb_receipt_notice))
        journal_line_outcome(ctx, static_cast<const zorb_receipt_notice*>(event->data)->id);
      return 0;
    case ZORB_EVENT_COMMON_STOP_VM:
      rc = payload_uuid(event, 0, uuid) ? zorb_full_scan_handle_stop_vm(ctx, uuid) : -1;
      ZORB_LOG(2, "full_scan_receive_event() - stop vm = %d", rc);
      break;
    // An event type not listed here is answered with rc 0.
    default:
      break;
  }
  if (answer) {
    // The answer word is heap memory whose ownership passes to the caller through out_result; if
    // the allocation fails, out_result and out_size are left unset while rc is still returned.
    auto* word = static_cast<int32_t*>(malloc(sizeof(int32_t)));
    if (word != nullptr) {
      *word = rc;
      *out_result = word;
      *out_size = sizeof *word;
    }
  }
  return rc;
}

// Positional operations table: init, destroy, start, stop, interested event, receive, module id,
// an unset slot, then notify stop.
zorb_module_operations full_scan_module_ope = {
    full_scan_init,  full_scan_destroy,   full_scan_start, full_scan_stop, full_scan_interested_event,
    full_scan_receive_event, full_scan_module_id, nullptr, full_scan_notify_stop,
};

}  // namespace

FULL_SCAN_EXPORT zorb_module_operations* get_zorb_operations(void) { return &full_scan_module_ope; }
