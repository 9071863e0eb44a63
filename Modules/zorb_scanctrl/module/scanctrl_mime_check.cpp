// The file's data type for the content checks: from the file-type cache or
// from the engine.
#include "scanctrl_scan.h"

int am_engine_check_mime_type(VSCTYPE handle, zorb_ioplugin* plugin, zorb_scan_result* r) {
  ScanVerdict& v = V(r);
  v.dt_type = -2;
  v.dt_subtype = -2;
  if (sctrl_filetype_cache_enable) {
    // The file-type cache is served by the metadata inventory, which this
    // build does not reach yet: the engine's own answer stands in.
    SCAN_LOG(6, "file type cache not available, asking the engine");
  }
  VSDataType dt{-2, -2};
  const int rc = VSResourceDataType(handle, plugin, VS_RT_IOPLUGIN, 0, 0, &dt);
  if (rc < 0) {
    ZORB_LOG(5, "VSResourceDataType() failed: %d\n", rc);
  } else {
    v.dt_type = dt.type;
    v.dt_subtype = dt.subtype;
  }
  ZORB_LOG(5, "am_engine_check_dtype() doing: dt_type(%d,%d) path[%s]\n", v.dt_type, v.dt_subtype,
           r->target_path ? r->target_path : "");
  if (v.scan_flags & 0x80) return sctrl_sap_check_dtype(plugin, r->text584, &v.dt_type, &v.dt_subtype);
  return 0;
}
