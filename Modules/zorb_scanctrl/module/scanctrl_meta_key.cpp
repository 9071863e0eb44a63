#include "scanctrl_meta_key.h"

#include <sys/stat.h>

#include "zorb_file_ioplugin.h"
#include "zorb_file_settle.h"

uint64_t SctrlMetaKeyOfScannedFile(zorb_ioplugin* plugin, const zorb_scan_result* r, MetaUtilQueryOption_t* option) {
  // Before the status: the state must be settled by its file system's
  // clock for an answer to be kept or served under its times.
  const ZorbSettleClock clock;
  struct stat st {};
  if (ZorbPluginStatus(plugin, &st) == 0) {
    option->size = static_cast<uint64_t>(st.st_size);
    option->mtime = clock.Settled(st, option->path) ? ZorbTimeNs(st.st_mtim) : 0;
    option->settleEpoch = static_cast<uint32_t>(clock.Epoch());
    option->deviceID = st.st_dev;
    option->fileID = st.st_ino;
    return ZorbTimeNs(st.st_ctim);
  }
  // Nothing tells the file system the request's times come from.
  const zorb_scan_verdict& v = r->verdict;
  option->mtime = 0;
  option->deviceID = 0;
  option->fileID = 0;
  return v.ctime_ns;
}
