// Reference-counted buffer, behaviour-monitoring configuration pairs, report
// records and operation names.
#include <stdlib.h>

#include <new>

#include "zorb_atomic.h"
#include "zorb_behavior_records.h"

namespace {

// Compare-and-swap step on a plain i32 counter shared with C callers.
bool CasCount(int32_t* counter, int32_t expected, int32_t desired) {
  return __atomic_compare_exchange_n(counter, &expected, desired, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

struct OperationName {
  int code;
  const char* name;
};

constexpr OperationName kOperationNames[] = {
    {0x119080, "FILE_PRE_READ"},          {0x11908D, "FILE_PRE_READ"},
    {0x1191C0, "FILE_PRE_READ"},          {0x119081, "FILE_POST_READ"},
    {0x1191C3, "FILE_POST_READ"},         {0x119082, "FILE_PRE_CLOSE"},
    {0x119083, "FILE_POST_CLOSE"},        {0x119084, "FILE_PRE_DELETE"},
    {0x119090, "FILE_PRE_DELETE"},        {0x119085, "FILE_POST_DELETE"},
    {0x119091, "FILE_POST_DELETE"},       {0x119086, "FILE_PRE_RENAME"},
    {0x119096, "FILE_PRE_RENAME"},        {0x119087, "FILE_POST_RENAME"},
    {0x119097, "FILE_POST_RENAME"},       {0x119088, "FILE_PRE_SET_SECURITY"},
    {0x11908A, "FILE_PRE_SET_SECURITY"},  {0x119092, "FILE_PRE_SET_SECURITY"},
    {0x119094, "FILE_PRE_SET_SECURITY"},  {0x119089, "FILE_POST_SET_SECURITY"},
    {0x11908B, "FILE_POST_SET_SECURITY"}, {0x119093, "FILE_POST_SET_SECURITY"},
    {0x119095, "FILE_POST_SET_SECURITY"}, {0x11908C, "FILE_POST_CREATE"},
    {0x1191C2, "FILE_POST_CREATE"},       {0x11908F, "FILE_POST_MODIFY"},
    {0x1191C1, "FILE_POST_MODIFY"},       {0x119101, "PROCESS_PRE_CREATEPROCESS"},
    {0x119103, "PROCESS_PRE_CREATEPROCESS"}, {0x119102, "PROCESS_POST_CREATEPROCESS"},
    {0x119104, "PROCESS_POST_CREATEPROCESS"}, {0x119107, "PROCESS_PRE_TERMINATEPROCESS"},
    {0x119108, "PROCESS_POST_TERMINATEPROCESS"},
};

}  // namespace

extern "C" {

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
  do {
    count = __atomic_load_n(&buffer->refcount, __ATOMIC_ACQUIRE);
    // Never referenced (or already released): nothing to drop.
    if (count <= 0) return;
  } while (!CasCount(&buffer->refcount, count, count - 1));
  if (count == 1) {
    free(buffer->data);
    free(buffer);
  }
}

zorb_bm_report_event_t* zorb_event_bm_report_new(void) {
  return static_cast<zorb_bm_report_event_t*>(calloc(1, sizeof(zorb_bm_report_event_t)));
}

void zorb_event_bm_report_free(zorb_bm_report_event_t* report) {
  if (!report) return;
  for (char* text : report->texts) free(text);
  free(report);
}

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

zorb_adc_report_event_s::~zorb_adc_report_event_s() {
  for (char* text : texts) free(text);
}

zorb_adc_report_event_s* zorb_event_adc_report_new() { return new (std::nothrow) zorb_adc_report_event_s(); }

void zorb_event_adc_report_free(zorb_adc_report_event_s* report) { delete report; }
