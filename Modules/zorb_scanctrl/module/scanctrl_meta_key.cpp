#include "scanctrl_meta_key.h"

#include <sys/stat.h>

#include "zorb_file_ioplugin.h"

uint64_t SctrlMetaKeyOfScannedFile(zorb_ioplugin* plugin, const zorb_scan_result* r, MetaUtilQueryOption_t* option) {
  struct stat st {};
  if (ZorbPluginStatus(plugin, &st) == 0) {
    option->size = static_cast<uint64_t>(st.st_size);
    option->mtime = ZorbTimeNs(st.st_mtim);
    option->deviceID = st.st_dev;
    option->fileID = st.st_ino;
    return ZorbTimeNs(st.st_ctim);
  }
  const zorb_scan_verdict& v = r->verdict;
  option->mtime = v.ctime_ns != 0 ? v.mtime_ns : 0;
  option->deviceID = 0;
  option->fileID = 0;
  return v.ctime_ns;
}
