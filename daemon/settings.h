// The daemon's numeric settings and the settings file "wox_am.ini".
//
// Settings come from the command line (options.h), the "main" line of the
// settings file and -o; both of the latter go through parse_main_settings.
// The settings exported by the core library (zorb_ctx.h, zorb_logger.h,
// zorb_log.h) keep their defaults there; the program's own are below.
//
// Threads: start-up only (single thread), except debug_level, which the
// signal thread changes at run time (SIGUSR1/SIGUSR2).
#pragma once

#include <stdint.h>

#include <string>

// Program settings (defaults in brackets).
extern int32_t debug_level;             // [5] mapped to zorb_log_mask by apply_debug_level
extern int32_t zorb_exit_timeout;       // [5] seconds the shutdown may take
extern int32_t zorb_core_file_count;    // [3] 0..10, for the clean-up script
extern int32_t zorb_bt_file_count;      // [10] 0..10, same
extern int32_t zorb_gdb_bt_file_count;  // [10] 0..10, same
extern int32_t zorb_fd_limit;           // [700] stored only
// The settings file; ZORBPrefix::GetConfigIni() until -f names another.
extern std::string zorb_ini_file;

// One key of a settings text: its name, the value it sets and how.
enum class SettingTreatment {
  Plain,           // stored as read
  DebugLevel,      // stored, then apply_debug_level
  LogFileCount,    // stored, then log_count_check
  LogFileMB,       // stored, then log_MB_check
  ThreadPoolMode,  // stored when zorb_thread_pool_mode_valid, else 0
  Clamp0To10,      // stored, clamped to 0..10
  Atoi,            // read with atoi instead of strtoul
};

struct SettingKey {
  const char* name;
  int32_t* value;
  SettingTreatment treatment;
};

// The 14 keys a settings text knows, in their documented order.
const SettingKey* setting_keys(size_t* count);

// Applies a settings text "key=value,key=value...": the first 511 characters,
// items cut at ",", each item's key and value are its first two "="-separated
// tokens (empty tokens are skipped, as strtok does). The first item lacking a
// key or a value ends the text; unknown keys (case matters) are skipped.
// Numbers: strtoul base 0 stored in 32 bits (non-numbers read as 0). NULL is
// ignored.
void parse_main_settings(const char* text);

// zorb_log_mask from debug_level: <= 0 gives 0, n (1..7) gives the n low
// bits, >= 8 gives 0xFF; then setlogmask with the same value.
void apply_debug_level();
// Clamp zorb_log_file_count to 2..1000 and zorb_log_file_MB to 1..100,
// logging (level 4) when they change.
void log_count_check();
void log_MB_check();

// Reads the settings file: each line (up to 1023 characters) whose part
// before its first "=" is exactly "main" and that has something after the
// "=" is applied with parse_main_settings. Other lines are skipped. A file
// that cannot be opened writes "fopen(%s) failed\n" to standard error and
// changes nothing. Returns false in that case.
bool read_settings_file(const char* path);
