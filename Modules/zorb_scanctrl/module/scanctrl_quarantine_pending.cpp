// Until the quarantine store is part of the module, quarantining (and the
// suspicious-file backup) fails the way a store that cannot take the file
// does.
#include "scanctrl_scan.h"

int quarantine_file(zorb_ioplugin*, zorb_scan_result* r, int qtype) {
  SCAN_LOG(3, "[QTN] quarantine_file(%d) failed: no quarantine store, target=%s", qtype,
           r && r->target_path ? r->target_path : "");
  return -95;  // the quarantine copy could not be made
}
