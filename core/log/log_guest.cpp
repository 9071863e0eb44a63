#include "log_guest.h"

#include <errno.h>
#include <sys/stat.h>

#include "log_internal.h"

namespace {

// Whole file; an existing file that cannot be opened reads as empty.
bool ReadWhole(const std::string& path, std::string& out) {
  out.clear();
  FILE* fp = fopen(path.c_str(), "rb");
  if (!fp) return true;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, fp)) > 0) out.append(buf, n);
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
  std::string contents;
  if (!ReadWhole(m_path, contents)) {
    ZORB_LOG_NOTE(mainLog, ">> LOG: fread(%s) error %d", path, errno);
    return;
  }
  ZORB_LOG_NOTE(mainLog, ">> LOG: %s", contents.c_str());

  m_contents = std::move(contents);
  m_lines.clear();
  size_t start = 0;
  for (;;) {
    size_t end = m_contents.find('\n', start);
    m_lines.push_back(m_contents.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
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
