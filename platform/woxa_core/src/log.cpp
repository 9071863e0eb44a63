/*
 * Writes log lines to one file descriptor shared by the process, or to stderr when no file is
 * open. It also keeps a set of component names whose trace output is enabled. Every shared global
 * is read and changed only under g_mutex. FormatV builds the message text that Log, LogSysError
 * and LogTrace hand to CLog2Disk::Write.
 */
#include "woxa_core/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <sstream>

namespace WoxaCore {
namespace {

std::mutex g_mutex;
int g_fd = -1;
std::string g_path;
std::set<std::string> g_traced;
bool g_traceAll = false;

const char* LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "Error";
    case LogLevel::Warning: return "Warning";
    case LogLevel::Message: return "Message";
    case LogLevel::Info: return "Info";
    case LogLevel::Verbose: return "Verbose";
    case LogLevel::Trace: return "Trace";
  }
  return "?";
}

// Splits on commas and trims spaces and tabs from each name, so " a , b,," adds "a" and "b". A
// name that is all blanks is trimmed to empty and skipped.
void AddList(const wxString& list) {
  std::istringstream in(list.utf8_string());
  for (std::string name; std::getline(in, name, ',');) {
    name.erase(0, name.find_first_not_of(" \t"));
    name.erase(name.find_last_not_of(" \t") + 1);
    if (name == "*") g_traceAll = true;
    else if (!name.empty()) g_traced.insert(name);
  }
}

}  // namespace

// vsnprintf consumes a va_list, so the size query runs on a copy. Example: "%d" with 42 gives n =
// 2, a 3-byte buffer for the terminating NUL, and a resize to 2. A negative n (an error) and an
// empty result both return "".
std::string FormatV(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return std::string();
  std::string out(size_t(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, args);
  out.resize(size_t(n));
  return out;
}

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string s = FormatV(format, args);
  va_end(args);
  return s;
}

bool CLog2Disk::Open(const std::string& path) {
  // The open happens outside the lock, and the old descriptor is swapped out under it. If this
  // open fails, the previous log is still closed, and later lines go to stderr.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_fd >= 0) close(g_fd);
  g_fd = fd;
  g_path = fd >= 0 ? path : std::string();
  return fd >= 0;
}

void CLog2Disk::Close() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_fd >= 0) close(g_fd);
  g_fd = -1;
  g_path.clear();
}

std::string CLog2Disk::Path() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_path;
}

void CLog2Disk::Write(LogLevel level, const std::string& text) {
  char stamp[32];
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::string line = std::string(stamp) + " " + LevelName(level) + ": " + text + "\n";
  std::lock_guard<std::mutex> lock(g_mutex);
  // Writing under the lock keeps lines from different threads whole and in order.
  int fd = g_fd >= 0 ? g_fd : STDERR_FILENO;
  // One write per line; a short write on a full disk is dropped, not retried.
  ssize_t rc = write(fd, line.data(), line.size());
  (void)rc;
}

void Log(LogLevel level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatV(format, args);
  va_end(args);
  CLog2Disk::Write(level, text);
}

void LogSysError(const char* format, ...) {
  // errno is read before formatting because formatting may change it.
  int err = errno;
  va_list args;
  va_start(args, format);
  std::string text = FormatV(format, args);
  va_end(args);
  CLog2Disk::Write(LogLevel::Error, text + ": " + std::strerror(err));
}

// Both lists are combined into one set, and "*" in either list enables tracing for every
// component.
void SetTraceLists(const wxString& trace, const wxString& tracePlus) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_traced.clear();
  g_traceAll = false;
  AddList(trace);
  AddList(tracePlus);
}

bool LogTraceIsEnabled(const char* component) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_traceAll || g_traced.count(component) > 0;
}

void LogTrace(const char* component, const char* file, int line, const char* function,
              const std::string& text) {
  (void)file;
  (void)line;
  (void)function;
  // file, line and function are not written.
  CLog2Disk::Write(LogLevel::Trace, std::string("[") + component + "] " + text);
}

}  // namespace WoxaCore
