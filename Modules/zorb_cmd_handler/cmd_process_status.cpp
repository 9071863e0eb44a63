/*
 * Builds the daemon's process status report. ReadSelfStatus reads /proc/self/status into a string,
 * and ParseProcStatusMemory picks VmSize and VmRSS out of it through FieldKb. CollectProcessStatus
 * folds those sizes into the process-wide maxima with Raise, then adds the memory limit and the
 * restart counts. The maxima are the only state kept between calls.
 * get_zorb_process_status_metrics hands the gathered figures to the report element.
 */
#include "cmd_process_status.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "metrics_fill.h"
#include "platform_metrics.h"
#include "zorb_ctx.h"
#include "zorb_log.h"
#include "zorb_states.h"

namespace cmd {

namespace {

// The largest sizes seen since start; raised without a lock, never lowered.
std::atomic<int> virtualMemMaxSizeInKb{0};
std::atomic<int> physicalMemMaxSizeInKb{0};

void Raise(std::atomic<int>& maximum, int value) {
  int seen = maximum.load();
  // compare_exchange_weak reloads seen when another thread changed it, so the loop stops once the
  // stored maximum is at least value. With 500 stored, raising to 400 does nothing and raising to
  // 600 stores 600.
  while (value > seen && !maximum.compare_exchange_weak(seen, value)) {
  }
}

// The number after "<key>:" at the start of a line, in KiB.
bool FieldKb(const char* text, size_t length, const char* key, int& out) {
  const std::string all(text, length);
  const std::string wanted = std::string(key) + ":";
  for (size_t pos = 0; pos < all.size();) {
    size_t end = all.find('\n', pos);
    if (end == std::string::npos) end = all.size();
    // A key matches only at a line start and together with its colon, so a key that merely begins
    // the same way is not taken.
    if (all.compare(pos, wanted.size(), wanted) == 0) {
      const std::string value = all.substr(pos + wanted.size(), end - pos - wanted.size());
      char* rest = nullptr;
      errno = 0;
      long n = strtol(value.c_str(), &rest, 10);
      // strtol skips the spaces after the colon and stops at the unit, so " 1234 kB" gives 1234.
      // Overflow sets ERANGE and returns LONG_MAX, which is let through to be clamped below. Any
      // other error, a value with no digits, or a negative number fails.
      if (rest == value.c_str() || n < 0 || (errno != 0 && n != LONG_MAX)) return false;
      // The report's fields are int: a larger size (address-space
      // reservations reach terabytes) shows as the largest int.
      out = n > INT_MAX ? INT_MAX : static_cast<int>(n);
      return true;
    }
    pos = end + 1;
  }
  return false;
}

// Small and bounded: the status file is a few KiB.
constexpr size_t kStatusBytes = 16384;

bool ReadSelfStatus(std::string& text) {
  int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text.resize(kStatusBytes);
  size_t used = 0;
  for (;;) {
    ssize_t n = read(fd, text.data() + used, text.size() - used);
    if (n < 0 && errno == EINTR) continue;
    // End of file or a read error ends the loop. Whatever was read still counts, and the caller's
    // parse decides whether it is usable.
    if (n <= 0) break;
    used += static_cast<size_t>(n);
    if (used == text.size()) break;
  }
  close(fd);
  text.resize(used);
  return true;
}

}  // namespace

bool ParseProcStatusMemory(const char* text, size_t length, int& virtual_kb, int& resident_kb) {
  int v = 0, r = 0;
  if (!FieldKb(text, length, "VmSize", v) || !FieldKb(text, length, "VmRSS", r)) return false;
  virtual_kb = v;
  resident_kb = r;
  return true;
}

WoxaPluginAm::MetricsProcessStatus CollectProcessStatus() {
  WoxaPluginAm::MetricsProcessStatus s;
  s.pid = getpid();
  s.ppid = getppid();
  std::string text;
  if (!ReadSelfStatus(text)) {
    ZORB_LOG(3, "[ZORB_PROC_STATUS] Execute memory metrics command failed");
  } else if (!ParseProcStatusMemory(text.data(), text.size(), s.virtualMemSizeInKb, s.physicalMemSizeInKb)) {
    ZORB_LOG(3, "[ZORB_PROC_STATUS] Convert memory metrics failed");
    s.virtualMemSizeInKb = s.physicalMemSizeInKb = 0;
  }
  Raise(virtualMemMaxSizeInKb, s.virtualMemSizeInKb);
  Raise(physicalMemMaxSizeInKb, s.physicalMemSizeInKb);
  s.virtualMemMaxSizeInKb = virtualMemMaxSizeInKb.load();
  s.physicalMemMaxSizeInKb = physicalMemMaxSizeInKb.load();
  // Shifted right by 10, that is divided by 1024 with the remainder dropped.
  s.heapMemLimitSizeInKb = zorb_mem_limit >> 10;
  zorb_restart_reason_count_t counts{};
  if (!ZORBStates::GetInstance()->GetRestartReasonCount(counts)) {
    ZORB_LOG(3, "Get restart reason count failed");
    counts = {};
  }
  // Slots 0, 1 and 2 of the shared counts are the out-of-memory, hung-command-thread and
  // thread-pool-mode restarts. A failed read leaves all three at 0.
  s.outOfMemRestartCount = static_cast<int>(counts.count[0]);
  s.cmdThreadHangedRestartCount = static_cast<int>(counts.count[1]);
  s.threadPoolModeChangedRestartCount = static_cast<int>(counts.count[2]);
  ZORB_LOG(7, "[ZORB_PROC_STATUS] %d, %d, %d, %d, %d, %d, %d, %d, %d, %d, %d, %d", s.pid, s.ppid, 0,
           s.heapMemLimitSizeInKb, s.virtualMemSizeInKb, s.virtualMemMaxSizeInKb, s.physicalMemSizeInKb,
           s.physicalMemMaxSizeInKb, s.outOfMemRestartCount, s.cmdThreadHangedRestartCount,
           s.threadPoolModeChangedRestartCount, 0);
  return s;
}

void get_zorb_process_status_metrics(WoxaPluginAm::CPlatformSpecifiedProcessStatusMetricsEvent* element) {
  if (element) WoxaPluginAm::FillProcessStatus(*element, CollectProcessStatus());
}

}  // namespace cmd
