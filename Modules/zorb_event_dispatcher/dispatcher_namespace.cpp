#include "dispatcher_namespace.h"

#include <stddef.h>

#include "zorb_behavior_records.h"
#include "zorb_scan_records.h"

namespace {

// Both ends are inclusive.
bool InRange(uint32_t code, uint32_t first, uint32_t last) { return code >= first && code <= last; }

bool IsFileCode(uint32_t code) { return InRange(code, ZORB_EVENT_PROVIDER_FILE_FIRST, ZORB_EVENT_PROVIDER_FILE_LAST); }

bool IsSubjectCode(uint32_t code) {
  return InRange(code, ZORB_EVENT_PROVIDER_PROCESS_PRE_CREATE, ZORB_EVENT_PROVIDER_PROCESS_POST_CREATE_EX) ||
         InRange(code, ZORB_EVENT_PROVIDER_PROCESS_PRE_TERMINATE, ZORB_EVENT_PROVIDER_PROCESS_9) ||
         InRange(code, ZORB_EVENT_PROVIDER_NETWORK_FIRST, ZORB_EVENT_PROVIDER_NETWORK_LAST);
}

// Every process and network payload, like the file one, has its subject
// process right after the common header.
static_assert(offsetof(zorb_file_common_t, subject) == offsetof(zorb_process_exec_pre_t, subject));
static_assert(offsetof(zorb_file_common_t, subject) == offsetof(zorb_process_clone_t, subject));
static_assert(offsetof(zorb_file_common_t, subject) == offsetof(zorb_process_mmap_t, subject));
static_assert(offsetof(zorb_file_common_t, subject) == offsetof(zorb_network_event_t, subject));
static_assert(offsetof(zorb_file_common_t, subject) == offsetof(zorb_dnsquery_event_t, subject));

// end is the byte offset just past the last field read; a null payload or one shorter than end
// fails.
bool Holds(const _zorb_event* event, size_t end) {
  return event->data != nullptr && event->data_size >= end;
}

}  // namespace

bool DispatcherIsOtherNamespace(const _zorb_event* event) {
  if (IsFileCode(event->type)) {
    // Only the request pointer itself must lie in the payload; the request it points to is read
    // through that pointer.
    if (!Holds(event, offsetof(zorb_file_common_t, request) + sizeof(void*))) return false;
    const auto* file = static_cast<const zorb_file_common_t*>(event->data);
    return file->request != nullptr && (file->request->flags & ZORB_SCAN_REQ_NS_OTHER) != 0;
  }
  if (IsSubjectCode(event->type)) {
    if (!Holds(event, offsetof(zorb_file_common_t, subject) + sizeof(void*))) return false;
    const auto* subject = static_cast<const zorb_file_common_t*>(event->data)->subject;
    // An empty container id counts as the same namespace.
    return subject != nullptr && subject->cid[0] != '\0';
  }
  return false;
}
