// Destructors of the small event payloads built by their senders.
#include <stdlib.h>

#include "zorb_scan_records.h"

extern "C" {

// Releases the filter through its own free function, then the target text, then the command.
void zorb_event_free_ods_cmd(zorb_event_ods_cmd* cmd) {
  if (!cmd) return;
  zorb_event_free_rtscan_filter(cmd->filter);
  free(cmd->target);
  free(cmd);
}

void zorb_event_free_ods_cmd_result(zorb_event_ods_cmd_result* result) {
  if (!result) return;
  zorb_event_free_rtscan_filter(result->filter);
  free(result);
}

// Frees each node of the chain, reading next before the node is freed. It returns the pointer it
// was given.
zorb_patterns_version* zorb_event_free_patterns_version(zorb_patterns_version* list) {
  for (zorb_patterns_version* node = list; node;) {
    zorb_patterns_version* next = node->next;
    free(node);
    node = next;
  }
  return list;
}

// Frees the owned buffer and then the record; NULL is ignored.
void zorb_event_free_hc_cat_common(zorb_hc_cat_common* cat) {
  if (!cat) return;
  free(cat->buffer);
  free(cat);
}

void zorb_event_free_nubra_connection(zorb_nubra_connection* conn) {
  if (!conn) return;
  free(conn->server);
  free(conn->error);
  free(conn);
}

void zorb_event_free_get_notifications(zorb_get_notifications* notes) {
  if (!notes) return;
  free(notes->buffer1);
  free(notes->buffer2);
  free(notes);
}

}  // extern "C"
