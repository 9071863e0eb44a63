// The engine's log path: "[PLEVO] <text> [<file>:<line>:<function>]" at a
// daemon level, for the engine's own lines and the rating engine's.
#pragma once

void plevo_write_log(int level, const char* function, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

#define PLEVO_LOG(level, ...) plevo_write_log((level), __func__, __FILE_NAME__, __LINE__, __VA_ARGS__)
