// The size of the file behind an engine I/O plug-in record.
#include "scanctrl_scan.h"

bool sctrl_plugin_size(zorb_ioplugin* plugin, uint64_t* size) {
  if (plugin == nullptr) return false;
  if (plugin->header >= sizeof(VSIOPlugIn) && plugin->GetSizeEx != nullptr) {
    const int rc = plugin->GetSizeEx(plugin->context, size);
    if (rc != 0) SCAN_LOG(3, "[%s] %s (%d) error!", "GetSizeEx", "", rc);
    return rc == 0;
  }
  if (plugin->cf_GetSize == nullptr) return false;
  int32_t small = 0;
  const int rc = plugin->cf_GetSize(plugin->context, &small);
  if (rc != 0) {
    SCAN_LOG(3, "[%s] %s (%d) error!", "No GetSizeEx function", "", rc);
    return false;
  }
  // A file of 2 GiB or more wraps the 32-bit size: it is over every limit.
  *size = small < 0 ? UINT64_MAX : static_cast<uint64_t>(small);
  return true;
}
