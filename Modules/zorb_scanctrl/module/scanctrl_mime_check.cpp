// The file's data type for the content checks: from the file-type cache or
// from the engine.
#include "meta_inv_util.h"
#include "scanctrl_meta_key.h"
#include "scanctrl_scan.h"

// Asks the metadata inventory for the file's data type and writes it through type and subtype.
// Returns 0 on success, else the nonzero code of QueryMeta or GetFileType; if QueryMeta fails,
// type and subtype are not touched here.
int am_engine_metainv_filetype_query(VSCTYPE handle, zorb_ioplugin* plugin, zorb_scan_result* r, const char* path,
                                     uint32_t mode, int32_t* type, int32_t* subtype) {
  MetaInvUtil meta;
  MetaUtilQueryOption_t option{};
  option.queryFlags = 0x100;
  option.invOperation = mode;
  option.machineId = r->vm_uuid;
  option.path = path;
  option.size = r->file_size;
  // The key must be filled after option.size is set: when the plug-in gives no status, the
  // caller's size stays in the key. The change time it returns goes to SetQueryOption with the
  // option.
  const uint64_t ctime = SctrlMetaKeyOfScannedFile(plugin, r, &option);
  meta.SetQueryOption(option, ctime);
  // This holds the address of this function's own copy of handle, so it is valid only while this
  // call runs.
  meta.SetPrivateUserData(MetaUtilUserData_t{plugin, &handle});
  uint32_t rc = meta.QueryMeta();
  if (rc != 0) {
    SCAN_LOG(3, "QueryMeta failed: %u path=%s", rc, path ? path : "");
    return static_cast<int>(rc);
  }
  rc = meta.GetFileType(*type, *subtype);
  if (rc != 0) {
    SCAN_LOG(3, "GetFileType failed: %u path=%s", rc, path ? path : "");
    return static_cast<int>(rc);
  }
  return 0;
}

int am_engine_check_mime_type(VSCTYPE handle, zorb_ioplugin* plugin, zorb_scan_result* r, VSResource* res) {
  zorb_scan_verdict& v = V(r);
  // -2 stays in the verdict whenever the chosen lookup fails, so callers see the same values for
  // "unknown" from either path.
  v.dt_type = -2;
  v.dt_subtype = -2;
  if (sctrl_filetype_cache_enable) {
    int32_t type = -2, subtype = -2;
    if (am_engine_metainv_filetype_query(handle, plugin, r, r->target_path, 1, &type, &subtype) == 0) {
      v.dt_type = type;
      v.dt_subtype = subtype;
    }
  } else {
    VSDataType dt{-2, -2};
    // With a resource, the type is read from it; otherwise from the plug-in, passed as an I/O
    // plug-in resource. A negative rc leaves both fields at -2.
    const int rc = res != nullptr ? VSResourceDataType(handle, res, 0, 0, 0, &dt)
                                  : VSResourceDataType(handle, plugin, VS_RT_IOPLUGIN, 0, 0, &dt);
    if (rc < 0) {
      ZORB_LOG(5, "VSResourceDataType() failed: %d\n", rc);
    } else {
      v.dt_type = dt.type;
      v.dt_subtype = dt.subtype;
    }
  }
  ZORB_LOG(5, "am_engine_check_dtype() doing: dt_type(%d,%d) path[%s]\n", v.dt_type, v.dt_subtype,
           r->target_path ? r->target_path : "");
  // When bit 0x80 of scan_flags is set, sctrl_sap_check_dtype gets both fields by address and may
  // change them, and its result replaces the 0 return.
  if (v.scan_flags & 0x80) return sctrl_sap_check_dtype(plugin, r->file_ext, &v.dt_type, &v.dt_subtype);
  return 0;
}
