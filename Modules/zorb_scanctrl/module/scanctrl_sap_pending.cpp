// Script-scanner hooks of the scan path. The data-type correction and the
// active-content scan answer "nothing found" until the script scanner's
// entry points are wired in here.
#include "scanctrl_scan.h"

int sctrl_sap_check_dtype(zorb_ioplugin*, const char*, int32_t*, int32_t*) { return 0; }

int am_engine_scan_active_content(VSCTYPE, zorb_ioplugin*, zorb_scan_result*) { return 0; }
