// Set-up shared by the script scanner's fuzz targets: the tables built once,
// and every trace line formatted but none printed. Called from
// LLVMFuzzerInitialize, which libFuzzer does not time: inside the first input
// a loaded machine could take it past the per-input time limit.
#pragma once

#include <glib.h>

#include "sapscan.h"
#include "zorb_log.h"

namespace sapscan_fuzz {

inline void DropLine(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

inline void Setup() {
  zorb_log_mask = 0xff;
  g_log_set_default_handler(DropLine, nullptr);
  am_engine_sap_init();
}

}  // namespace sapscan_fuzz
