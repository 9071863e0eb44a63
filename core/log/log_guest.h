// The per-guest settings file: which machine ids get a log of their own.
// Used only by the logger thread.
#pragma once

#include <stdio.h>
#include <time.h>

#include <string>
#include <vector>

class LogGuestSettings {
 public:
  explicit LogGuestSettings(std::string path) : m_path(std::move(path)) {}

  // Re-reads the file when its modification time changed; notices go to
  // mainLog (may be NULL). A vanished file ends guest logging.
  void Check(FILE* mainLog);

  // True when id is one of the file's lines.
  bool Lists(const char* id) const;

 private:
  std::string m_path;
  bool m_held = false;         // contents were read at least once
  std::string m_contents;
  std::vector<std::string> m_lines;
  time_t m_mtime = 0;
};
