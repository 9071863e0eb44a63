#include "fatal_signal_note.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

// A line for every signal number, named by the C library: whichever
// signals the worker's handlers take (and the abort they end in), each has
// its line, with no second list to keep beside theirs.
constexpr size_t kCount = NSIG;
constexpr size_t kLineMax = 160;

// Written once at start-up, read by handlers only after `g_ready`.
char g_path[PATH_MAX + 64];
char g_lines[kCount][kLineMax];
size_t g_lengths[kCount];
std::atomic<bool> g_ready{false};
// A descriptor held from start-up and given up by the handler when every
// other one is taken: a daemon at its open-file limit still gets its line.
std::atomic<int> g_spare{-1};

}  // namespace

void fatal_signal_note_prepare(const char* log_dir, const char* process_name) {
  const char* dir = log_dir != nullptr && *log_dir != '\0' ? log_dir : ".";
  char cwd[PATH_MAX] = "";
  if (dir[0] != '/' && getcwd(cwd, sizeof cwd) == nullptr) return;
  const int n = snprintf(g_path, sizeof g_path, "%s%s%s/%s.log", cwd, *cwd ? "/" : "", dir,
                         process_name != nullptr ? process_name : "wox_am");
  if (n < 0 || static_cast<size_t>(n) >= sizeof g_path) return;
  const unsigned pid = static_cast<unsigned>(getpid());
  const char* process = process_name != nullptr ? process_name : "wox_am";
  for (size_t i = 1; i < kCount; ++i) {
    const char* abbrev = sigabbrev_np(static_cast<int>(i));
    const int len = abbrev == nullptr ? -1
                                      : snprintf(g_lines[i], kLineMax,
                                                 "[%s/2] | fatal signal %zu (SIG%s): the daemon ends | %X:%s\n",
                                                 process, i, abbrev, pid, "fatal_signal_note");
    g_lengths[i] = len > 0 && static_cast<size_t>(len) < kLineMax ? static_cast<size_t>(len) : 0;
  }
  if (g_spare.load() < 0) g_spare.store(open("/dev/null", O_RDONLY | O_CLOEXEC));
  g_ready.store(true, std::memory_order_release);
}

void fatal_signal_note_write(int sig) {
  if (!g_ready.load(std::memory_order_acquire)) return;
  if (sig <= 0 || static_cast<size_t>(sig) >= kCount || g_lengths[sig] == 0) return;
  // Its own descriptor: the logger's stream may be mid-rotation, and its
  // buffer is no handler's to touch.
  int fd = open(g_path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == EMFILE) {
    const int spare = g_spare.exchange(-1);
    if (spare >= 0) {
      close(spare);
      fd = open(g_path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    }
  }
  if (fd < 0) return;
  if (write(fd, g_lines[sig], g_lengths[sig]) < 0) {
    // nothing more a handler can do
  }
  close(fd);
}
