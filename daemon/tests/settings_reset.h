// Puts every setting the start-up code touches back to its default.
#pragma once

#include <stdlib.h>

#include "settings.h"
#include "zorb_ctx.h"
#include "zorb_log.h"
#include "zorb_logger.h"
#include "zorb_prefix.h"

inline void ResetSettings() {
  debug_level = 5;
  zorb_exit_timeout = 5;
  zorb_core_file_count = 3;
  zorb_bt_file_count = 10;
  zorb_gdb_bt_file_count = 10;
  zorb_fd_limit = 700;
  zorb_ini_file = ZORBPrefix::GetInstance()->GetConfigIni();
  zorb_mem_limit = 0x20000000;
  zorb_max_event = 5000;
  zorb_log_file_count = 5;
  zorb_log_file_MB = 10;
  zorb_log_queue_size = 10000;
  zorb_thread_pool_mode_ini = 0;
  zorb_sync_process_tp_cnt = 8;
  zorb_sync_file_tp_cnt = 8;
  zorb_async_common_tp_cnt = 16;
  zorb_running_platform = 0;
  zorb_rthook_support = 0;
  zorb_running_on_woxva = 0;
  // zorb_log_path must hold memory from malloc or be null; setting it to null afterwards lets a
  // second reset pass without freeing it twice.
  free(zorb_log_path);
  zorb_log_path = nullptr;
  // 0x1f is the mask debug level 5 maps to, which keeps the mask in step with the level set above.
  zorb_log_mask = 0x1f;
}
