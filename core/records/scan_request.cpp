// zorb_scan_request and its I/O plug-in record.
#include <stdlib.h>

#include "zorb_scan_records.h"

extern "C" {

void zorb_ioplugin_release(VSIOPlugIn* plugin) {
  if (!plugin) return;
  if (plugin->cf_Release)
    plugin->cf_Release(plugin);
  else
    free(plugin);
}

zorb_scan_request* zorb_event_new_scan_request(void) {
  return static_cast<zorb_scan_request*>(calloc(1, sizeof(zorb_scan_request)));
}

void zorb_event_free_scan_request(zorb_scan_request* request) {
  if (!request) return;
  free(request->target_path);
  free(request->alt_target_path);
  free(request->text);
  zorb_ioplugin_release(request->ioplugin);
  // Normally handed over to the scan result; still ours when no result was
  // built, so it must go with the request.
  free(request->hook_attr_text);
  free(request->process_image_path);
  free(request->extra_text1);
  free(request->extra_text2);
  free(request);
}

}  // extern "C"
