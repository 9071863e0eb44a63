// Module arguments and the exported settings they fill.
#include <stdlib.h>

#include <string>

#include "full_scan_internal.h"
#include "zorb_hung_watch.h"
#include "module_settings_parse.h"

extern "C" {
FULL_SCAN_VISIBLE int full_scan_check_vm_config = 1;
FULL_SCAN_VISIBLE int full_scan_dying_timeout = 10;
FULL_SCAN_VISIBLE int full_scan_resume_retry = 6;
// The daemon's hung-call bound (zorb_hung_watch.h) as this module's
// argument sets it: 0 when not given, which leaves the daemon's as it is.
FULL_SCAN_VISIBLE int full_scan_hung_call_seconds = 0;
FULL_SCAN_VISIBLE int full_scan_pause_bound_seconds = kPauseBoundSeconds;
}

namespace {

int nr_worker_setting = 1;
std::string local_root_setting = "/tmp";

struct ArgumentRow {
  const char* key;
  int* value;
  int initial;
};

const ArgumentRow kArguments[] = {
    {"nr_worker", &nr_worker_setting, 1},
    {"check_vm_config", &full_scan_check_vm_config, 1},
    {"dying_timeout", &full_scan_dying_timeout, 10},
    {"resume_retry", &full_scan_resume_retry, 6},
    {"hung_call_seconds", &full_scan_hung_call_seconds, 0},
    {"pause_bound_seconds", &full_scan_pause_bound_seconds, kPauseBoundSeconds},
};

}  // namespace

int full_scan_parse_arguments(const char* arguments) {
  // The library may be loaded again in the same process: start from the
  // defaults each time.
  for (const ArgumentRow& row : kArguments) *row.value = row.initial;
  local_root_setting = "/tmp";
  for (const auto& [key, value] : ZorbParseModuleArguments(arguments ? arguments : "")) {
    for (const ArgumentRow& row : kArguments)
      if (key == row.key) *row.value = atoi(value.c_str());
    if (key == "local_scan_root" && value[0] == '/') local_root_setting = value;
  }
  full_scan_local_root = local_root_setting.c_str();
  // A pause that could never wait would fail every pre-emption at once; one
  // of more than an hour would hold the worker's queue as long.
  if (full_scan_pause_bound_seconds < 1) full_scan_pause_bound_seconds = kPauseBoundSeconds;
  if (full_scan_pause_bound_seconds > kPauseBoundMaxSeconds) full_scan_pause_bound_seconds = kPauseBoundMaxSeconds;
  // One bound for the whole daemon: given here, it holds for every module
  // that watches its calls.
  if (full_scan_hung_call_seconds != 0) zorb_hung_watch_set_bound_seconds(full_scan_hung_call_seconds);
  return nr_worker_setting;
}
