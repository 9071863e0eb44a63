/*
 * Formats log lines for the process-wide logger and times profiling scopes. Log drops lines above
 * LogLevel, formats the rest into a 512-byte buffer and hands them to the registered callback, or
 * else prints them with a local timestamp. A WOXINV_Profiling object reads the monotonic clock
 * when built and, if profiling is still on when it is destroyed, logs the elapsed time at INFO
 * through the same logger.
 */
#include "woxinv_log.h"

#include <stdarg.h>
#include <stdio.h>

bool WOXINV_LOG_BASE::LogEnable = true;
int32_t WOXINV_LOG_BASE::LogLevel = 3;

WOXINV_LOG_BASE* WOXINV_LOGGER::GetInstance() {
  static WOXINV_LOG_BASE logger;
  return &logger;
}

const char* WOXINV_LOG_BASE::LogLevelToString(uint32_t level) {
  static const char* const kNames[] = {"FATAL", "ERROR", "WARNING", "INFO", "DEBUG"};
  return level < sizeof kNames / sizeof kNames[0] ? kNames[level] : "";
}

int WOXINV_LOG_BASE::RegisterLogCallback(woxinv_log_cb callback) {
  if (callback == nullptr) return 1;
  callback_ = callback;
  return 0;
}

void WOXINV_LOG_BASE::Log(WOXINV_LOG level, uint32_t line, const char* function, const char* file,
                          const char* format, ...) {
  // Levels compare as numbers: with the default LogLevel 3, DEBUG (4) is dropped and FATAL through
  // INFO pass.
  if (!LogEnable || LogLevel < static_cast<int32_t>(level)) return;
  char message[512];
  va_list args;
  va_start(args, format);
  // vsnprintf returns the untruncated length, so the callback may get 700 while message holds only
  // 511 characters; a negative result is passed on as 0.
  const int length = vsnprintf(message, sizeof message, format, args);
  va_end(args);
  if (callback_ != nullptr) {
    callback_(level, line, function, file, message, length < 0 ? 0u : static_cast<uint32_t>(length));
    return;
  }
  char when[64];
  const time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  strftime(when, sizeof when, "%Y %m %d %X ", &local);
  printf("%s [%s] %s %s|%u|%s\n", when, LogLevelToString(level), message, file, line, function);
  fflush(stdout);
}

bool WOXINV_Profiling::EnableProfiling = false;

WOXINV_Profiling::WOXINV_Profiling(const std::string& name) : name_(name) {
  if (EnableProfiling) StartProfiling();
}

// A scope opened while profiling was off has no start time and reports nothing.
WOXINV_Profiling::~WOXINV_Profiling() {
  if (!EnableProfiling || !started_) return;
  StopProfiling();
  PrintProfilingResult();
}

void WOXINV_Profiling::StartProfiling() {
  clock_gettime(CLOCK_MONOTONIC, &start_);
  started_ = true;
}

void WOXINV_Profiling::StopProfiling() {
  clock_gettime(CLOCK_MONOTONIC, &stop_);
  elapsed_sec_ = stop_.tv_sec - start_.tv_sec;
  elapsed_ns_ = stop_.tv_nsec - start_.tv_nsec;
  // Borrow a second: a start of 1.9 s and a stop of 3.1 s give 2 s and -800000000 ns, corrected to
  // 1 s and 200000000 ns.
  if (elapsed_ns_ < 0) {
    elapsed_sec_ -= 1;
    elapsed_ns_ += 1000000000;
  }
}

void WOXINV_Profiling::PrintProfilingResult() {
  WOXINV_LOGF(WOXINV_LOG_INFO, "[PROFILING] %s used %ld (s) and %ld (ns)", name_.c_str(), elapsed_sec_,
              elapsed_ns_);
}
