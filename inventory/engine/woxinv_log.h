// The engine's logger, its configuration file "woxinveng.ini" and its
// profiling scopes.
#pragma once

#include <stdint.h>
#include <time.h>

#include <map>
#include <string>

#include "woxinv.h"

enum WOXINV_LOG : uint32_t {
  WOXINV_LOG_FATAL = 0,
  WOXINV_LOG_ERROR = 1,
  WOXINV_LOG_WARNING = 2,
  WOXINV_LOG_INFO = 3,
  WOXINV_LOG_DEBUG = 4,
};

// Lines go to the registered callback, else to standard output. The switch,
// level and callback are plain words meant to be set before queries start.
class WOXINV_LOG_BASE {
 public:
  virtual ~WOXINV_LOG_BASE() = default;
  virtual void Log(WOXINV_LOG level, uint32_t line, const char* function, const char* file, const char* format,
                   ...) __attribute__((format(printf, 6, 7)));
  virtual int ReadConfig(const char*) { return 0; }
  // NULL gives 1 and keeps the old callback.
  int RegisterLogCallback(woxinv_log_cb callback);
  static const char* LogLevelToString(uint32_t level);

  static bool LogEnable;
  static int32_t LogLevel;

 private:
  woxinv_log_cb callback_ = nullptr;
};

class WOXINV_LOGGER {
 public:
  static WOXINV_LOG_BASE* GetInstance();
};

#define WOXINV_LOGF(level, fmt, ...) \
  WOXINV_LOGGER::GetInstance()->Log(level, __LINE__, __func__, __FILE_NAME__, fmt, ##__VA_ARGS__)

enum { WOXINV_CONFIG_OPEN_FAILED = 7, WOXINV_CONFIG_ABSENT = 600, WOXINV_CONFIG_INVALID = 601 };

// "key = value" lines; the last line for a key wins.
class WOXINV_Config {
 public:
  virtual ~WOXINV_Config() = default;
  int ReadConfig(const std::string& path);
  void ParseLine(char* line);
  int GetConfigString(const std::string& key, std::string& value) const;
  int GetConfigInteger(const std::string& key, uint32_t& value) const;
  int GetConfigBool(const std::string& key, bool& value) const;
  int SetConfig();
  void Dump() const;

  static std::string ConfigFilePath;

 private:
  std::map<std::string, std::string> entries_;
};

// Logs how long the scope took, when profiling is on at both ends.
class WOXINV_Profiling {
 public:
  WOXINV_Profiling() : WOXINV_Profiling("Default") {}
  explicit WOXINV_Profiling(const std::string& name);
  virtual ~WOXINV_Profiling();
  void StartProfiling();
  void StopProfiling();
  void PrintProfilingResult();

  static bool EnableProfiling;

 private:
  struct timespec start_ {};
  struct timespec stop_ {};
  bool started_ = false;
  int64_t elapsed_sec_ = 0;
  int64_t elapsed_ns_ = 0;
  std::string name_;
};
