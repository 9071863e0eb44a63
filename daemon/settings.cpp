#include "settings.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include "zorb_ctx.h"
#include "zorb_log.h"
#include "zorb_logger.h"
#include "zorb_prefix.h"

int32_t debug_level = 5;
int32_t zorb_exit_timeout = 5;
int32_t zorb_core_file_count = 3;
int32_t zorb_bt_file_count = 10;
int32_t zorb_gdb_bt_file_count = 10;
int32_t zorb_fd_limit = 700;
std::string zorb_ini_file = ZORBPrefix::GetInstance()->GetConfigIni();

namespace {

const SettingKey kKeys[] = {
    {"debug_level", &debug_level, SettingTreatment::DebugLevel},
    {"zorb_mem_limit", &zorb_mem_limit, SettingTreatment::Plain},
    {"zorb_max_event", &zorb_max_event, SettingTreatment::Plain},
    {"zorb_log_file_count", &zorb_log_file_count, SettingTreatment::LogFileCount},
    {"zorb_log_file_MB", &zorb_log_file_MB, SettingTreatment::LogFileMB},
    {"zorb_thread_pool_mode", &zorb_thread_pool_mode_ini, SettingTreatment::ThreadPoolMode},
    {"zorb_sync_process_tp_cnt", &zorb_sync_process_tp_cnt, SettingTreatment::Plain},
    {"zorb_sync_file_tp_cnt", &zorb_sync_file_tp_cnt, SettingTreatment::Plain},
    {"zorb_async_common_tp_cnt", &zorb_async_common_tp_cnt, SettingTreatment::Plain},
    {"zorb_exit_timeout", &zorb_exit_timeout, SettingTreatment::Plain},
    {"zorb_core_file_count", &zorb_core_file_count, SettingTreatment::Clamp0To10},
    {"zorb_bt_file_count", &zorb_bt_file_count, SettingTreatment::Clamp0To10},
    {"zorb_gdb_bt_file_count", &zorb_gdb_bt_file_count, SettingTreatment::Clamp0To10},
    {"zorb_fd_limit", &zorb_fd_limit, SettingTreatment::Atoi},
};

// Levels 0 .. debug_level-1 enabled.
const uint32_t kDebugMasks[] = {0x0, 0x1, 0x3, 0x7, 0xF, 0x1F, 0x3F, 0x7F, 0xFF};

int32_t Clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

void Apply(const SettingKey& key, const char* text) {
  int32_t value = key.treatment == SettingTreatment::Atoi ? atoi(text)
                                                          : static_cast<int32_t>(strtoul(text, nullptr, 0));
  switch (key.treatment) {
    case SettingTreatment::Plain:
    case SettingTreatment::Atoi:
      *key.value = value;
      break;
    case SettingTreatment::DebugLevel:
      *key.value = value;
      apply_debug_level();
      break;
    case SettingTreatment::LogFileCount:
      *key.value = value;
      log_count_check();
      break;
    case SettingTreatment::LogFileMB:
      *key.value = value;
      log_MB_check();
      break;
    case SettingTreatment::ThreadPoolMode:
      *key.value = zorb_thread_pool_mode_valid(value) ? value : 0;
      break;
    case SettingTreatment::Clamp0To10:
      *key.value = Clamp(value, 0, 10);
      break;
  }
}

}  // namespace

const SettingKey* setting_keys(size_t* count) {
  *count = sizeof kKeys / sizeof kKeys[0];
  return kKeys;
}

void parse_main_settings(const char* text) {
  if (!text) return;
  char copy[512];
  snprintf(copy, sizeof copy, "%s", text);
  char* items = nullptr;
  for (char* item = strtok_r(copy, ",", &items); item; item = strtok_r(nullptr, ",", &items)) {
    char* parts = nullptr;
    const char* key = strtok_r(item, "=", &parts);
    const char* value = key ? strtok_r(nullptr, "=", &parts) : nullptr;
    if (!key || !value) return;
    for (const SettingKey& k : kKeys) {
      if (strcmp(k.name, key) == 0) {
        Apply(k, value);
        break;
      }
    }
  }
}

void apply_debug_level() {
  uint32_t mask = debug_level <= 0 ? 0 : kDebugMasks[debug_level >= 8 ? 8 : debug_level];
  zorb_log_mask = mask;
  setlogmask(static_cast<int>(mask));
}

void log_count_check() {
  if (zorb_log_file_count < 2) {
    zorb_log_file_count = 2;
    ZORB_LOG(4, "zorb_log_file_count set too low or out of bounds, has been reset to the minimum log file count");
  } else if (zorb_log_file_count > 1000) {
    zorb_log_file_count = 1000;
    ZORB_LOG(4, "zorb_log_file_count set too high, has been reset to the maximum log file count");
  }
}

void log_MB_check() {
  if (zorb_log_file_MB < 1) {
    zorb_log_file_MB = 1;
    ZORB_LOG(4, "zorb_log_file_MB set too low or out of bounds, has been reset to the minimum log file MB");
  } else if (zorb_log_file_MB > 100) {
    zorb_log_file_MB = 100;
    ZORB_LOG(4, "zorb_log_file_MB set too high, has been reset to the maximum log file MB");
  }
}

bool read_settings_file(const char* path) {
  FILE* fp = fopen(path, "r");
  if (!fp) {
    fprintf(stderr, "fopen(%s) failed\n", path);
    return false;
  }
  char* line = nullptr;
  size_t capacity = 0;
  ssize_t length;
  while ((length = getline(&line, &capacity, fp)) >= 0) {
    // Lines count up to 1023 characters; the rest of a longer line is dropped
    // rather than read as a line of its own.
    if (length > 1023) line[1023] = '\0';
    char* eq = strchr(line, '=');
    if (!eq) continue;
    *eq = '\0';
    if (strcmp(line, "main") == 0 && eq[1] != '\0') parse_main_settings(eq + 1);
  }
  free(line);
  fclose(fp);
  return true;
}
