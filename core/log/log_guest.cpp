#include "log_guest.h"

#include <errno.h>
#include <sys/stat.h>

#include "log_internal.h"
#include "zorb_file.h"

namespace {

// The file lists machine ids; these bounds keep a huge or endless file (a
// device planted under its name) from filling the logger's memory.
constexpr size_t kMaxLineLength = 1023;
constexpr size_t kMaxLines = 1024;

// The file's lines; a missing or non-regular file reads as empty. False on
// a read error.
bool ReadLines(const std::string& path, std::vector<std::string>& lines) {
  lines.clear();
  FILE* fp = zorb_fopen_regular(path.c_str());
  if (!fp) return true;
  std::string line;
  while (lines.size() < kMaxLines && zorb_read_line(fp, line, kMaxLineLength)) lines.push_back(line);
  bool ok = !ferror(fp);
  fclose(fp);
  return ok;
}

}  // namespace

void LogGuestSettings::Check(FILE* mainLog) {
  struct stat st;
  if (stat(m_path.c_str(), &st) != 0) {
    if (m_held) {
      m_held = false;
      m_contents.clear();
      m_lines.clear();
      m_mtime = 0;
    }
    return;
  }
  if (m_held && st.st_mtime == m_mtime) return;

  const char* path = m_path.c_str();
  ZORB_LOG_NOTE(mainLog, ">> LOG: %s modifytime changed! %d -> %d", path, static_cast<int>(m_mtime),
                static_cast<int>(st.st_mtime));
  std::vector<std::string> lines;
  if (!ReadLines(m_path, lines)) {
    ZORB_LOG_NOTE(mainLog, ">> LOG: fread(%s) error %d", path, errno);
    return;
  }
  std::string contents;
  for (size_t i = 0; i < lines.size(); ++i) contents += (i ? "\n" : "") + lines[i];
  ZORB_LOG_NOTE(mainLog, ">> LOG: %s", contents.c_str());

  m_contents = std::move(contents);
  m_lines = std::move(lines);
  ZORB_LOG_NOTE(mainLog, ">> LOG: %s modifytime changed! %d -> %d done", path, static_cast<int>(m_mtime),
                static_cast<int>(st.st_mtime));
  m_held = true;
  m_mtime = st.st_mtime;
}

bool LogGuestSettings::Lists(const char* id) const {
  for (const auto& line : m_lines)
    if (line == id) return true;
  return false;
}
