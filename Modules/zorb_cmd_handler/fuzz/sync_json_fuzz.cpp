// The sync scan's JSON request parser, and a report of what it read.
#include <stddef.h>
#include <stdint.h>

#include "ods_sync_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorb_ods_sync_request* request = zorb_event_new_ods_sync_request();
  if (request == nullptr) return 0;
  cmd::convert_ods_sync_request(request, reinterpret_cast<const char*>(data), size);
  (void)cmd::convert_ods_sync_report(0, request, nullptr);
  zorb_event_free_ods_sync_request(request);
  return 0;
}
