// The scan control module's hold on the script scanner: started by its
// first copy's init, stopped by its last copy's destroy.
#include "sapscan.h"

extern "C" {

void am_engine_sap_init(void) { sapscan_scan_init(); }

void am_engine_sap_fini(void) { sapscan_scan_fini(); }

}  // extern "C"
