// Module arguments and the exported settings they fill.
#include <stdlib.h>

#include <string>

#include "module_settings_parse.h"
#include "rtscan_internal.h"

extern "C" {
RTSCAN_VISIBLE uint32_t rtscan_hook_enable = 0;
RTSCAN_VISIBLE uint32_t rtscan_hook_mode = 0;
RTSCAN_VISIBLE uint32_t rtscan_hook_kern_method = 0;
RTSCAN_VISIBLE uint32_t rtscan_hook_user_method = 0;
RTSCAN_VISIBLE uint32_t rtscan_hook_max_fcount = 0;
RTSCAN_VISIBLE uint32_t rtscan_hook_fallback = 0;
RTSCAN_VISIBLE uint32_t rtscan_hook_exclude_wox_agent = 0;
RTSCAN_VISIBLE uint32_t rtscan_hook_exclude_sap = 0;
RTSCAN_VISIBLE uint32_t rtscan_hook_scan_other_ns = 0;
RTSCAN_VISIBLE uint32_t rtscan_hook_dump_file_event = 0;
RTSCAN_VISIBLE uint32_t rtscan_hook_exclude_docker_untar = 0;
RTSCAN_VISIBLE uint32_t rtscan_async_queue_thread = 1;
RTSCAN_VISIBLE uint32_t rtscan_driver_timeout = 120;
RTSCAN_VISIBLE uint32_t rtscan_wox_am_timeout = 30;
RTSCAN_VISIBLE uint32_t rtscan_wox_am_debug = 0;
RTSCAN_VISIBLE uint32_t rtscan_hook_started = 0;
RTSCAN_VISIBLE void* rtscan_hook = nullptr;
RTSCAN_VISIBLE uint32_t rtscan_hook_reg_events[14] = {};
RTSCAN_VISIBLE uint32_t rtscan_engine_status = 0;
RTSCAN_VISIBLE uint32_t woxa_check_engine = 0;
// The daemon's hung-call bound and cap (zorb_hung_watch.h), as this
// module's arguments set them: 0 when the argument is not given, which
// leaves the daemon's value as it is.
RTSCAN_VISIBLE uint32_t rtscan_hung_call_seconds = 0;
RTSCAN_VISIBLE uint32_t rtscan_hung_threads_max = 0;
RTSCAN_VISIBLE pthread_mutex_t woxa_rtscan_mutex = PTHREAD_MUTEX_INITIALIZER;
}

namespace {

struct ArgumentRow {
  const char* key;
  uint32_t* value;
  uint32_t initial;
};

const ArgumentRow kArguments[] = {
    {"rtscan_hook_enable", &rtscan_hook_enable, 0},
    {"rtscan_hook_mode", &rtscan_hook_mode, 0},
    {"rtscan_hook_kern_method", &rtscan_hook_kern_method, 0},
    {"rtscan_hook_user_method", &rtscan_hook_user_method, 0},
    {"rtscan_hook_max_fcount", &rtscan_hook_max_fcount, 0},
    {"rtscan_hook_fallback", &rtscan_hook_fallback, 0},
    {"rtscan_hook_exclude_wox_agent", &rtscan_hook_exclude_wox_agent, 0},
    {"rtscan_hook_exclude_sap", &rtscan_hook_exclude_sap, 0},
    {"rtscan_hook_scan_other_ns", &rtscan_hook_scan_other_ns, 0},
    {"rtscan_hook_dump_file_event", &rtscan_hook_dump_file_event, 0},
    {"rtscan_hook_exclude_docker_untar", &rtscan_hook_exclude_docker_untar, 0},
    {"rtscan_async_queue_thread", &rtscan_async_queue_thread, 1},
    {"rtscan_hung_call_seconds", &rtscan_hung_call_seconds, 0},
    {"rtscan_hung_threads_max", &rtscan_hung_threads_max, 0},
};

}  // namespace

void rtscan_parse_arguments(const char* arguments) {
  // The library may be loaded again in the same process: start from the
  // defaults each time.
  for (const ArgumentRow& row : kArguments) *row.value = row.initial;
  for (const auto& [key, value] : ZorbParseModuleArguments(arguments ? arguments : "")) {
    for (const ArgumentRow& row : kArguments)
      if (key == row.key) *row.value = static_cast<uint32_t>(strtoul(value.c_str(), nullptr, 0));
  }
  // One bound and one cap for the whole daemon: given here, they hold for
  // every module that watches its calls.
  if (rtscan_hung_call_seconds != 0) zorb_hung_watch_set_bound_seconds(static_cast<int>(rtscan_hung_call_seconds));
  if (rtscan_hung_threads_max != 0) zorb_hung_watch_set_cap(static_cast<int>(rtscan_hung_threads_max));
  for (const ArgumentRow& row : kArguments) ZORB_LOG(5, "%s=%d", row.key, static_cast<int>(*row.value));
}
