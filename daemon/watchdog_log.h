// Lines of the watchdog and of the start-up code that runs before the worker
// exists. Each line opens zorb_watchdog_log_path for appending, is written
// with zorb_log_log as "[wox_am-M/<pid>] | <message> | <file>:<line>:<function>"
// and closes the file again; nothing is written while the path is NULL, the
// file cannot be opened, or bit `level` of zorb_log_mask is clear.
#pragma once

#include "zorb_log.h"

void watchdog_log_write(int level, const char* file, int line, const char* function, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));

#define WD_LOG(level, fmt, ...) watchdog_log_write(level, __FILE_NAME__, __LINE__, __func__, fmt, ##__VA_ARGS__)
