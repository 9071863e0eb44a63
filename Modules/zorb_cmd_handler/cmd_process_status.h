// The daemon's own process figures for the metrics report: pid, memory sizes
// read from /proc/self/status (KiB) with the largest seen so far, the memory
// limit and the restart counts of the shared state block.
#pragma once

#include <stddef.h>

#include "metrics_daemon_state.h"

namespace WoxaPluginAm {
class CPlatformSpecifiedProcessStatusMetricsEvent;
}

namespace cmd {

// Virtual (VmSize) and resident (VmRSS) size in KiB from the text of a
// /proc/<pid>/status file; a size beyond an int gives INT_MAX. False unless
// both lines hold a number.
bool ParseProcStatusMemory(const char* text, size_t length, int& virtual_kb, int& resident_kb);

// Gathers the figures; sizes are 0 when /proc cannot be read (logged), the
// maxima keep what they held.
WoxaPluginAm::MetricsProcessStatus CollectProcessStatus();

// Fills the process status element (marks every filled attribute present).
void get_zorb_process_status_metrics(WoxaPluginAm::CPlatformSpecifiedProcessStatusMetricsEvent* element);

}  // namespace cmd
