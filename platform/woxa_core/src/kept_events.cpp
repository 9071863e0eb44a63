#include "kept_events.h"

#include "woxa_core/dom.h"
#include "woxa_core/hex.h"
#include "woxa_core/path_below.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace WoxaCore {
namespace KeptEvents {
namespace {

// First line; the events follow one a line:
// "<number> <severity> <seconds> <millis> <hex text> <hex xml>".
constexpr char kHeader[] = "woxa kept agent events 1";
constexpr char kTmpName[] = "wox_agent.events.kept.tmp";

std::string Line(const AgentDb::EventRow& row) {
  char numbers[96];
  snprintf(numbers, sizeof numbers, "%d %d %lld %lld ", row.eventNumber, row.severity,
           (long long)row.timeSeconds, (long long)row.timeMillis);
  return numbers + toHexString(row.text).utf8_string() + " " + toHexString(row.xml).utf8_string() + "\n";
}

bool ParseNumber(const std::string& text, long long min, long long max, long long& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  out = strtoll(text.c_str(), &end, 10);
  return errno == 0 && *end == '\0' && out >= min && out <= max;
}

bool ParseLine(const std::string& line, AgentDb::EventRow& row) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t space; (space = line.find(' ', start)) != std::string::npos; start = space + 1)
    fields.push_back(line.substr(start, space - start));
  fields.push_back(line.substr(start));
  long long number, severity, seconds, millis;
  if (fields.size() != 6 || !ParseNumber(fields[0], INT_MIN, INT_MAX, number) ||
      !ParseNumber(fields[1], INT_MIN, INT_MAX, severity) ||
      !ParseNumber(fields[2], LLONG_MIN, LLONG_MAX, seconds) ||
      !ParseNumber(fields[3], LLONG_MIN, LLONG_MAX, millis) ||
      !fromHexString(wxString::FromAscii(fields[4].c_str()), row.text) ||
      !fromHexString(wxString::FromAscii(fields[5].c_str()), row.xml))
    return false;
  row.eventNumber = int(number);
  row.severity = int(severity);
  row.timeSeconds = seconds;
  row.timeMillis = millis;
  return true;
}

bool WriteAll(int fd, const std::string& bytes) {
  for (size_t off = 0; off < bytes.size();) {
    const ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

}  // namespace

std::vector<AgentDb::EventRow> Load(int dirFd, uint64_t& unreadable) {
  std::vector<AgentDb::EventRow> rows;
  UniqueFd fd(openat(dirFd, kFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return rows;
  std::string bytes;
  char buf[65536];
  while (bytes.size() < kMaxBytes) {
    const ssize_t n = read(fd.get(), buf, std::min(sizeof buf, kMaxBytes - bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buf, size_t(n));
  }
  size_t start = bytes.find('\n');
  if (start == std::string::npos || bytes.compare(0, start, kHeader) != 0) {
    if (!bytes.empty()) ++unreadable;
    return rows;
  }
  for (++start; start < bytes.size() && rows.size() < CDom::kMaxUndeliveredEvents;) {
    const size_t end = bytes.find('\n', start);
    AgentDb::EventRow row{};
    if (end == std::string::npos || !ParseLine(bytes.substr(start, end - start), row)) ++unreadable;
    else rows.push_back(std::move(row));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return rows;
}

size_t Excess(const std::vector<AgentDb::EventRow>& rows, size_t maxCount) {
  size_t bytes = sizeof kHeader, kept = 0;
  for (auto it = rows.rbegin(); it != rows.rend() && kept < maxCount; ++it, ++kept) {
    // The hex digits, four numbers and their separators.
    const size_t line = 2 * (it->text.size() + it->xml.size()) + 96;
    if (line > kMaxBytes - bytes) break;
    bytes += line;
  }
  return rows.size() - kept;
}

bool Save(int dirFd, const std::vector<AgentDb::EventRow>& rows, std::string& error) {
  std::string bytes = std::string(kHeader) + "\n";
  for (const auto& row : rows) bytes += Line(row);
  // Under the caller's lock no other writer is in flight: a temporary file
  // still there is the leftover of a crash.
  unlinkat(dirFd, kTmpName, 0);
  UniqueFd fd(openat(dirFd, kTmpName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  bool ok = fd && WriteAll(fd.get(), bytes) && fdatasync(fd.get()) == 0;
  if (ok) ok = close(fd.release()) == 0;
  if (ok) ok = renameat(dirFd, kTmpName, dirFd, kFileName) == 0;
  if (!ok) {
    error = strerror(errno);
    fd = UniqueFd();
    unlinkat(dirFd, kTmpName, 0);
  }
  return ok;
}

bool Remove(int dirFd, std::string& error) {
  if (unlinkat(dirFd, kFileName, 0) == 0 || errno == ENOENT) return true;
  error = strerror(errno);
  return false;
}

}  // namespace KeptEvents
}  // namespace WoxaCore
