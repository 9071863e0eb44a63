// Process-wide settings of the core library, set by the daemon program from
// its options and ini file before the context exists.
#include "zorb_ctx.h"

extern "C" {
int32_t zorb_thread_pool_mode = 1;
int32_t zorb_thread_pool_mode_ini = 0;
int32_t zorb_sync_process_tp_cnt = 8;
int32_t zorb_sync_file_tp_cnt = 8;
int32_t zorb_async_common_tp_cnt = 16;
int32_t zorb_max_event = 5000;
int32_t zorb_mem_limit = 0x20000000;  // 512 MiB
int32_t zorb_running_platform = 0;
uint8_t zorb_rthook_support = 0;
int32_t zorb_is_daemon = 0;
int32_t zorb_fips_mode_on = 0;
int32_t zorb_running_on_woxva = 0;
uint64_t zorb_started_time_us = 0;
uint64_t zorb_moxel_aggressive_mode_expire_time = 0;
int32_t zorb_fanotify_hook_fd = -1;
int32_t zorb_bm_hook_fd = -1;
int32_t zorb_rtscan_hook_fd = -1;
}
