// On-demand synchronous scan request, response and their answer pair.
#include <stdlib.h>

#include "record_util.h"
#include "zorb_scan_records.h"

using zorb_records::FreeOwningList;
using zorb_records::FreeTextArray;

extern "C" {

// Zeroed, so the free function can run on a partly filled request.
zorb_ods_sync_request* zorb_event_new_ods_sync_request(void) {
  return static_cast<zorb_ods_sync_request*>(calloc(1, sizeof(zorb_ods_sync_request)));
}

void zorb_event_free_ods_sync_request(zorb_ods_sync_request* request) {
  if (!request) return;
  free(request->text);
  // A negative target_count is treated as 0, so only the array itself is freed.
  FreeTextArray(request->targets, request->target_count > 0 ? request->target_count : 0);
  free(request);
}

zorb_ods_sync_response* zorb_event_new_ods_sync_response(void) {
  return static_cast<zorb_ods_sync_response*>(calloc(1, sizeof(zorb_ods_sync_response)));
}

zorb_ods_sync_infected_file* zorb_event_new_ods_sync_infected_file(void) {
  return static_cast<zorb_ods_sync_infected_file*>(calloc(1, sizeof(zorb_ods_sync_infected_file)));
}

// Frees the whole chain with the three texts of each node. It always returns NULL, so a caller can
// clear its pointer with the result.
zorb_ods_sync_infected_file* zorb_event_free_ods_sync_infected_files(zorb_ods_sync_infected_file* node) {
  FreeOwningList(node, &zorb_ods_sync_infected_file::text1, &zorb_ods_sync_infected_file::text2,
                 &zorb_ods_sync_infected_file::text3);
  return nullptr;
}

void zorb_event_free_ods_sync_response(zorb_ods_sync_response* response) {
  if (!response) return;
  free(response->text);
  // The infected list is owned by the response.
  zorb_event_free_ods_sync_infected_files(response->infected);
  free(response);
}

zorb_convert_ods_sync_result* zorb_event_new_convert_ods_sync_result(void) {
  return static_cast<zorb_convert_ods_sync_result*>(calloc(1, sizeof(zorb_convert_ods_sync_result)));
}

// The pair owns both halves, and either may be NULL.
void zorb_event_free_convert_ods_sync_result(zorb_convert_ods_sync_result* pair) {
  if (!pair) return;
  zorb_event_free_ods_sync_request(pair->request);
  zorb_event_free_ods_sync_response(pair->response);
  free(pair);
}

}  // extern "C"
