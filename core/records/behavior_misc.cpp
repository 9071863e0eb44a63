// Reference-counted buffer, behaviour-monitoring configuration pairs, report
// records and operation names.
#include <stdlib.h>

#include <new>

#include "zorb_atomic.h"
#include "zorb_behavior_records.h"
#include "zorb_ids.h"

namespace {

// Compare-and-swap step on a plain i32 counter shared with C callers.
bool CasCount(int32_t* counter, int32_t expected, int32_t desired) {
  // A strong compare-and-swap, so a false result always means another thread changed the counter.
  // The updated expected value is local and discarded, and the caller reloads.
  return __atomic_compare_exchange_n(counter, &expected, desired, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

struct OperationName {
  int code;
  const char* name;
};

// Several codes share one name. Lookup is linear and returns the first match.
constexpr OperationName kOperationNames[] = {
    {ZORB_EVENT_RT_FILE_PRE_READ, "FILE_PRE_READ"},
    {ZORB_EVENT_PROVIDER_FILE_PRE_READ, "FILE_PRE_READ"},
    {ZORB_EVENT_FILE_EX_PRE_READ, "FILE_PRE_READ"},
    {ZORB_EVENT_RT_FILE_POST_READ, "FILE_POST_READ"},
    {ZORB_EVENT_FILE_EX_POST_READ, "FILE_POST_READ"},
    {ZORB_EVENT_RT_FILE_PRE_CLOSE, "FILE_PRE_CLOSE"},
    {ZORB_EVENT_RT_FILE_POST_CLOSE, "FILE_POST_CLOSE"},
    {ZORB_EVENT_RT_FILE_PRE_DELETE, "FILE_PRE_DELETE"},
    {ZORB_EVENT_PROVIDER_FILE_PRE_DELETE, "FILE_PRE_DELETE"},
    {ZORB_EVENT_RT_FILE_POST_DELETE, "FILE_POST_DELETE"},
    {ZORB_EVENT_PROVIDER_FILE_POST_DELETE, "FILE_POST_DELETE"},
    {ZORB_EVENT_RT_FILE_PRE_RENAME, "FILE_PRE_RENAME"},
    {ZORB_EVENT_PROVIDER_FILE_PRE_RENAME, "FILE_PRE_RENAME"},
    {ZORB_EVENT_RT_FILE_POST_RENAME, "FILE_POST_RENAME"},
    {ZORB_EVENT_PROVIDER_FILE_POST_RENAME, "FILE_POST_RENAME"},
    {ZORB_EVENT_RT_FILE_PRE_CHOWN, "FILE_PRE_SET_SECURITY"},
    {ZORB_EVENT_RT_FILE_PRE_CHMOD, "FILE_PRE_SET_SECURITY"},
    {ZORB_EVENT_PROVIDER_FILE_PRE_SET_SECURITY, "FILE_PRE_SET_SECURITY"},
    {ZORB_EVENT_PROVIDER_FILE_PRE_SET_SECURITY_EX, "FILE_PRE_SET_SECURITY"},
    {ZORB_EVENT_RT_FILE_POST_CHOWN, "FILE_POST_SET_SECURITY"},
    {ZORB_EVENT_RT_FILE_POST_CHMOD, "FILE_POST_SET_SECURITY"},
    {ZORB_EVENT_PROVIDER_FILE_POST_SET_SECURITY, "FILE_POST_SET_SECURITY"},
    {ZORB_EVENT_PROVIDER_FILE_POST_SET_SECURITY_EX, "FILE_POST_SET_SECURITY"},
    {ZORB_EVENT_PROVIDER_FILE_POST_CREATE, "FILE_POST_CREATE"},
    {ZORB_EVENT_FILE_EX_POST_CREATE, "FILE_POST_CREATE"},
    {ZORB_EVENT_PROVIDER_FILE_POST_MODIFY, "FILE_POST_MODIFY"},
    {ZORB_EVENT_FILE_EX_POST_MODIFY, "FILE_POST_MODIFY"},
    {ZORB_EVENT_PROVIDER_PROCESS_PRE_CREATE, "PROCESS_PRE_CREATEPROCESS"},
    {ZORB_EVENT_PROVIDER_PROCESS_PRE_CREATE_EX, "PROCESS_PRE_CREATEPROCESS"},
    {ZORB_EVENT_PROVIDER_PROCESS_POST_CREATE, "PROCESS_POST_CREATEPROCESS"},
    {ZORB_EVENT_PROVIDER_PROCESS_POST_CREATE_EX, "PROCESS_POST_CREATEPROCESS"},
    {ZORB_EVENT_PROVIDER_PROCESS_PRE_TERMINATE, "PROCESS_PRE_TERMINATEPROCESS"},
    {ZORB_EVENT_PROVIDER_PROCESS_POST_TERMINATE, "PROCESS_POST_TERMINATEPROCESS"},
};

}  // namespace

extern "C" {

// The count starts at 0 because calloc zeroes it. At least one addref is needed before release can
// free anything.
zorb_buffer* zorb_buffer_alloc(void* data) {
  auto* buffer = static_cast<zorb_buffer*>(calloc(1, sizeof(zorb_buffer)));
  if (buffer) buffer->data = data;
  return buffer;
}

zorb_buffer* zorb_buffer_addref(zorb_buffer* buffer) {
  if (!buffer) return nullptr;
  zorb_atomic_increment_32(&buffer->refcount);
  return buffer;
}

void zorb_buffer_release(zorb_buffer* buffer) {
  if (!buffer) return;
  int32_t count;
  // If another thread changes the count between the load and the swap, the swap fails and the loop
  // reloads.
  do {
    count = __atomic_load_n(&buffer->refcount, __ATOMIC_ACQUIRE);
    // Never referenced (or already released): nothing to drop.
    if (count <= 0) return;
  } while (!CasCount(&buffer->refcount, count, count - 1));
  // count is the value before the decrement, so 1 means the last reference was just dropped. data
  // is then released with free and must come from the malloc family.
  if (count == 1) {
    free(buffer->data);
    free(buffer);
  }
}

zorb_bm_report_event_t* zorb_event_bm_report_new(void) {
  // Every member starts as 0 or null.
  return static_cast<zorb_bm_report_event_t*>(calloc(1, sizeof(zorb_bm_report_event_t)));
}

void zorb_event_bm_report_free(zorb_bm_report_event_t* report) {
  if (!report) return;
  // Each text is freed; null entries are harmless.
  for (char* text : report->texts) free(text);
  free(report);
}

// Codes not in the table get "UNKNOWN_OPERATION".
const char* ZORBConvertOperationName(int code) {
  for (const OperationName& row : kOperationNames)
    if (row.code == code) return row.name;
  return "UNKNOWN_OPERATION";
}

}  // extern "C"

bool zorb_bm_config_init(zorb_bmengine_config* config) {
  if (!config) return false;
  *config = zorb_bmengine_config{};
  return true;
}

bool zorb_brisel_config_init(zorb_brisel_config* config) {
  if (!config) return false;
  *config = zorb_brisel_config{};
  // After the reset, flags[2] is set to 1 and both levels to 2, the same levels
  // zorb_event_new_am_config gives the brenx detection and prevention members.
  config->flags[2] = 1;
  config->detection_level = 2;
  config->prevention_level = 2;
  return true;
}

bool zorb_bm_config_copy(const zorb_bmengine_config* from, zorb_bmengine_config* to) {
  if (!from || !to) return false;
  *to = *from;
  return true;
}

bool zorb_brisel_config_copy(const zorb_brisel_config* from, zorb_brisel_config* to) {
  if (!from || !to) return false;
  *to = *from;
  return true;
}

// The destructor frees each text, so deleting the report releases them too.
zorb_adc_report_event_s::~zorb_adc_report_event_s() {
  for (char* text : texts) free(text);
}

// With nothrow new, allocation failure returns null instead of throwing.
zorb_adc_report_event_s* zorb_event_adc_report_new() { return new (std::nothrow) zorb_adc_report_event_s(); }

// Deleting null does nothing.
void zorb_event_adc_report_free(zorb_adc_report_event_s* report) { delete report; }
