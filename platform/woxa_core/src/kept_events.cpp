/*
 * Keeps agent events in a text file inside a directory given by descriptor. The file has a header
 * line followed by one line per event, with numbers in decimal and the text and xml fields in hex.
 * Load reads and parses the file within fixed limits. Excess decides how many old rows to drop so
 * the rest fit. Save rewrites the whole file, while Append adds lines to its end and cuts the file
 * back if that fails.
 */
#include "kept_events.h"

#include "woxa_core/dom.h"
#include "woxa_core/hex.h"
#include "woxa_core/path_below.h"
#include "zorb_file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace WoxaCore {
namespace KeptEvents {
namespace {

// First line; the events follow one a line:
// "<number> <severity> <seconds> <millis> <hex text> <hex xml>".
constexpr char kHeader[] = "woxa kept agent events 1\n";
// The four numbers and five separators of a line at their longest.
constexpr size_t kMaxNumbersBytes = 11 + 11 + 20 + 20 + 5;

// Writes rows from index first to the end, so first == rows.size() gives an empty string. Hex
// encoding means the text and xml fields never contain a space or a newline.
std::string Lines(const std::vector<AgentDb::EventRow>& rows, size_t first) {
  std::string out;
  for (size_t i = first; i < rows.size(); ++i) {
    const AgentDb::EventRow& row = rows[i];
    char numbers[kMaxNumbersBytes + 1];
    snprintf(numbers, sizeof numbers, "%d %d %lld %lld ", row.eventNumber, row.severity,
             (long long)row.timeSeconds, (long long)row.timeMillis);
    out += numbers;
    out += toHexBytes(row.text);
    out += ' ';
    out += toHexBytes(row.xml);
    out += '\n';
  }
  return out;
}

// strtoll sets errno on overflow, and *end being nonzero catches trailing characters, so "12x"
// fails and so does a value outside [min, max].
bool ParseNumber(std::string_view text, long long min, long long max, long long& out) {
  const std::string digits(text);
  if (digits.empty()) return false;
  char* end = nullptr;
  errno = 0;
  out = strtoll(digits.c_str(), &end, 10);
  return errno == 0 && *end == '\0' && out >= min && out <= max;
}

bool ParseLine(std::string_view line, AgentDb::EventRow& row) {
  std::string_view fields[6];
  size_t n = 0;
  for (size_t start = 0;; ++n) {
    const size_t space = line.find(' ', start);
    // Fields 0 to 4 must each end at a space, and the sixth must reach the end of the line, so a
    // line has exactly five spaces. An empty hex field such as "1 2 3 4  " is accepted and decodes
    // to empty text and xml.
    if (n == 5 ? space != std::string_view::npos : space == std::string_view::npos) return false;
    fields[n] = line.substr(start, space == std::string_view::npos ? space : space - start);
    if (n == 5) break;
    start = space + 1;
  }
  long long number, severity, seconds, millis;
  // ParseNumber rejects empty numeric fields, so a doubled space between numbers makes the line
  // unreadable.
  if (!ParseNumber(fields[0], INT_MIN, INT_MAX, number) || !ParseNumber(fields[1], INT_MIN, INT_MAX, severity) ||
      !ParseNumber(fields[2], LLONG_MIN, LLONG_MAX, seconds) ||
      !ParseNumber(fields[3], LLONG_MIN, LLONG_MAX, millis) ||
      !fromHexBytes(fields[4].data(), fields[4].size(), row.text) ||
      !fromHexBytes(fields[5].data(), fields[5].size(), row.xml))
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
    // An interrupted write is retried, while a write that stores nothing counts as a failure so
    // the loop cannot spin.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

}  // namespace

Loaded Load(int dirFd) {
  Loaded loaded;
  // O_NONBLOCK stops the open from blocking if a FIFO stands where the file should be; fstat then
  // rejects anything that is not a regular file.
  UniqueFd fd(openat(dirFd, kFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return loaded;
  loaded.exists = true;
  std::string bytes;
  char buf[65536];
  // Reads at most kMaxBytes, and anything past that limit is ignored.
  while (bytes.size() < kMaxBytes) {
    const ssize_t n = read(fd.get(), buf, std::min(sizeof buf, kMaxBytes - bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buf, size_t(n));
  }
  const std::string_view text(bytes);
  const size_t header = sizeof kHeader - 1;
  // A file that is empty or too short for the header counts as no rows with nothing unreadable;
  // any other header mismatch counts as one unreadable.
  if (text.substr(0, header) != kHeader) {
    if (!text.empty()) ++loaded.unreadable;
    return loaded;
  }
  // Parsing stops once kMaxUndeliveredEvents rows are held, even if more lines follow.
  for (size_t start = header; start < text.size() && loaded.rows.size() < CDom::kMaxUndeliveredEvents;) {
    const size_t end = text.find('\n', start);
    AgentDb::EventRow row{};
    // A last line with no newline is counted as unreadable and ends the loop.
    if (end == std::string_view::npos || !ParseLine(text.substr(start, end - start), row)) ++loaded.unreadable;
    else loaded.rows.push_back(std::move(row));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return loaded;
}

// Walks from the newest row back, charging each line at its longest: 2*(text+xml) hex bytes plus
// kMaxNumbersBytes plus the newline. Example: with three rows and maxCount 2, the two newest are
// kept if they fit, and 1 is returned.
size_t Excess(const std::vector<AgentDb::EventRow>& rows, size_t maxCount) {
  size_t bytes = sizeof kHeader, kept = 0;
  for (auto it = rows.rbegin(); it != rows.rend() && kept < maxCount; ++it, ++kept) {
    const size_t line = 2 * (it->text.size() + it->xml.size()) + kMaxNumbersBytes + 1;
    // Written as a subtraction so the running byte count cannot overflow.
    if (line > kMaxBytes - bytes) break;
    bytes += line;
  }
  return rows.size() - kept;
}

bool Save(int dirFd, const std::vector<AgentDb::EventRow>& rows, size_t first, std::string& error) {
  const std::string bytes = kHeader + Lines(rows, first);
  // Under the caller's lock no other writer is in flight: a temporary file
  // still there is the leftover of a crash.
  zorb_remove_replace_temporaries(dirFd, kFileName);
  int failed = 0;
  if (zorb_replace_file_at(dirFd, kFileName, bytes.data(), bytes.size(), 0600, ZorbReplaceMode::kLessUmask,
                           &failed) == ZorbReplaceOutcome::kDone)
    return true;
  error = strerror(failed);
  return false;
}

bool Append(int dirFd, const std::vector<AgentDb::EventRow>& rows, size_t first, std::string& error) {
  UniqueFd fd(openat(dirFd, kFileName, O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    error = fd ? "not a regular file" : strerror(errno);
    return false;
  }
  if (WriteAll(fd.get(), Lines(rows, first)) && fdatasync(fd.get()) == 0) return true;
  error = strerror(errno);
  // A cut line would take the next one appended with it.
  if (ftruncate(fd.get(), st.st_size) != 0 || fdatasync(fd.get()) != 0)
    error += " (and it cannot be cut back)";
  return false;
}

bool Remove(int dirFd, std::string& error) {
  // A file that is already missing counts as removed.
  if (unlinkat(dirFd, kFileName, 0) == 0 || errno == ENOENT) return true;
  error = strerror(errno);
  return false;
}

}  // namespace KeptEvents
}  // namespace WoxaCore
