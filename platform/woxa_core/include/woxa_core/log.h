// The framework's log: one file per program (CLog2Disk) and component
// tracing switched by the settings "app.trace" and "app.trace+".
#pragma once

#include <wx/string.h>

#include <cstdarg>
#include <string>

namespace WoxaCore {

enum class LogLevel { Error, Warning, Message, Info, Verbose, Trace };

// The program's log file. Lines are "YYYY-MM-DD HH:MM:SS <Level>: text",
// appended with one write each (so processes sharing the file do not tear
// lines); a mutex orders the threads of one process.
class CLog2Disk {
 public:
  // Makes path the log file of the process (replacing the earlier one).
  // Returns false when it cannot be opened; logging then goes to stderr.
  static bool Open(const std::string& path);
  static void Close();
  static std::string Path();
  // Writes one line; to stderr while no file is open.
  static void Write(LogLevel level, const std::string& text);
};

void Log(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Log(Error) with ": <strerror(errno)>" appended.
void LogSysError(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Component tracing. The lists are comma-separated component names; "*"
// enables every component.
void SetTraceLists(const wxString& trace, const wxString& tracePlus);
bool LogTraceIsEnabled(const char* component);
void LogTrace(const char* component, const char* file, int line, const char* function,
              const std::string& text);
std::string FormatV(const char* format, va_list args);
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace WoxaCore

#define WOXA_TRACE(component, ...)                                                         \
  do {                                                                                     \
    if (WoxaCore::LogTraceIsEnabled(component))                                            \
      WoxaCore::LogTrace(component, __FILE__, __LINE__, __func__, WoxaCore::Format(__VA_ARGS__)); \
  } while (0)
