// The state every copy of this module shares with the others: a copy kept
// for a delivery still inside it and the copy loaded after it are one image
// of the library, so its process-wide state is set up by the first copy,
// shared by the copies after it and released by the last one destroyed (a
// kept copy is never destroyed, so never by one a thread may still be in).
#include <mutex>

#include "sapscan.h"
#include "scanctrl_datatype.h"
#include "scanctrl_internal.h"
#include "scanctrl_quarantine.h"

namespace {

std::mutex copies_mutex;
int copies = 0;  // copies initialised and not destroyed

}  // namespace

void sctrl_process_state_join(void) {
  std::lock_guard<std::mutex> lock(copies_mutex);
  const bool first = copies++ == 0;
  // Started once; a later copy's call only applies its telemetry switch.
  am_engine_start_telemetry_service(sctrl_tolvix_telemetry_thread_count, sctrl_tolvix_telemetry_enable);
  // This copy's "./dt.ini" is built beside the table in force and replaces it
  // in one step; the table a kept copy's scan reads stays.
  InitDataTypeTable("./dt.ini");
  if (sctrl_debug_ovkdt != 0) DumpDataTypeTable("./dt_ovkdt.dbg");
  if (!first) {
    SCAN_LOG(5, "SCTRL process state shared with %d other copies of this module", copies - 1);
    return;
  }
  am_engine_sap_init();
  // The store's limits, usage and reservations are the process's, and its
  // sweep of what a killed process left is for the process's start: a later
  // copy's would take reservations from quarantines still running in a kept
  // copy, and wait for their directories' locks.
  quarantine_init();
  sctrl_retire_pool_start();
}

void sctrl_process_state_leave(void) {
  std::lock_guard<std::mutex> lock(copies_mutex);
  if (copies == 0 || --copies != 0) return;
  am_engine_stop_telemetry_service(sctrl_tolvix_telemetry_stop_timeout);
  sctrl_retire_pool_stop();
  am_engine_sap_fini();
  ResetDataTypeTable();
}
