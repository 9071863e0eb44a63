/*
 * Holds the program's settings globals and applies "key=value" texts to them through the kKeys
 * table. Each key's treatment picks how the value is parsed and which check or clamp follows the
 * store. read_settings_file sends the "main" line of the settings file down the same path.
 * apply_debug_level and the log bound checks then derive or clamp values after a store.
 */
#include "settings.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include "zorb_ctx.h"
#include "zorb_file.h"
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

// Lookup takes the first row with the name; only zorb_fd_limit reads with atoi, so "0x10" stores 0
// there but 16 for any other key.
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
  // strtok_r writes into the text it splits, so the splitting works on a bounded local copy.
  snprintf(copy, sizeof copy, "%s", text);
  char* items = nullptr;
  // Separate save pointers let the inner "=" split run without disturbing the walk over the ","
  // items.
  for (char* item = strtok_r(copy, ",", &items); item; item = strtok_r(nullptr, ",", &items)) {
    char* parts = nullptr;
    const char* key = strtok_r(item, "=", &parts);
    const char* value = key ? strtok_r(nullptr, "=", &parts) : nullptr;
    // Returns rather than skipping: "debug_level=3,bogus,zorb_fd_limit=9" sets debug_level, then
    // stops at "bogus", leaving zorb_fd_limit untouched.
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
  // Indexes above 8 are read as 8, which keeps them within the 9-entry table; e.g. the default 5
  // gives 0x1F.
  uint32_t mask = debug_level <= 0 ? 0 : kDebugMasks[debug_level >= 8 ? 8 : debug_level];
  zorb_log_mask = mask;
  // Since syslog's LOG_MASK(p) is 1 << p, the same bits let syslog priorities 0 up to
  // debug_level-1 through.
  setlogmask(static_cast<int>(mask));
}

namespace {

// A bounded log setting and what is logged (level 4) when it is moved back.
struct LogBound {
  int32_t* value;
  int32_t min, max;
  const char* too_low;
  const char* too_high;
};

// Out-of-range values move to the nearest bound with one log line; in-range values change nothing
// and log nothing.
void ApplyBound(const LogBound& b) {
  if (*b.value < b.min) {
    *b.value = b.min;
    ZORB_LOG(4, "%s", b.too_low);
  } else if (*b.value > b.max) {
    *b.value = b.max;
    ZORB_LOG(4, "%s", b.too_high);
  }
}

}  // namespace

void log_count_check() {
  // e.g. a count of 1 becomes 2 and 5000 becomes 1000.
  ApplyBound({&zorb_log_file_count, 2, 1000,
              "zorb_log_file_count set too low or out of bounds, has been reset to the minimum log file count",
              "zorb_log_file_count set too high, has been reset to the maximum log file count"});
}

void log_MB_check() {
  ApplyBound({&zorb_log_file_MB, 1, 100,
              "zorb_log_file_MB set too low or out of bounds, has been reset to the minimum log file MB",
              "zorb_log_file_MB set too high, has been reset to the maximum log file MB"});
}

bool read_settings_file(const char* path) {
  // Never blocks on a FIFO nor reads a device planted under the file's name.
  FILE* fp = zorb_fopen_regular(path);
  if (!fp) {
    fprintf(stderr, "fopen(%s) failed\n", path);
    return false;
  }
  // Lines count up to 1023 characters; the rest of a longer line is dropped
  // while reading rather than read as a line of its own.
  std::string line;
  while (zorb_read_line(fp, line, 1023)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // compare(0, eq, "main") needs the key part to be exactly "main", so " main=..." or
    // "mainx=..." are skipped; several "main" lines apply in order, and the last value given for a
    // key wins.
    if (line.compare(0, eq, "main") == 0 && eq + 1 < line.size()) parse_main_settings(line.c_str() + eq + 1);
  }
  fclose(fp);
  return true;
}
