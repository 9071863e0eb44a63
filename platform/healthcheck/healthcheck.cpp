/*
 * Runs the process-wide health-check engine behind the C entry points, keeping its run state and
 * counters in one Engine reached through TheEngine. InitHCEngine records the working directory,
 * clears leftover temporaries of the state file and writes that file. DoHealthCheck tests the
 * directory's writability and the descriptor use, then records the result. FiniHCEngine marks the
 * engine stopped. Each entry point holds the engine mutex for its whole run, and each state change
 * ends in WriteState, which replaces the whole file, so two writes never interleave.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <mutex>
#include <string>

#include "zorb_file_replace.h"
#include "zorb_healthcheck.h"

namespace {

struct Engine {
  std::mutex mutex;
  bool running = false;
  std::string dir;  // working directory at start, where the state file lives
  // Counts successful starts only: a start whose state write fails takes its increment back.
  unsigned long init_count = 0;
  unsigned long check_count = 0;
  long long last_check = 0;
  // Points only at string literals ("none", "ok", "failed"), so nothing is freed.
  const char* last_result = "none";
};

Engine& TheEngine() {
  // A function-local static, built once on first use with thread-safe initialisation.
  static Engine engine;
  return engine;
}

// Replaced whole (zorb_file_replace.h): a reader never sees half a file.
bool WriteState(const Engine& e) {
  char text[512];
  const int n = snprintf(text, sizeof text,
                         "state=%s\npid=%d\ninit_count=%lu\ncheck_count=%lu\nlast_check=%lld\nlast_result=%s\n",
                         e.running ? "running" : "stopped", static_cast<int>(getpid()), e.init_count,
                         e.check_count, e.last_check, e.last_result);
  // snprintf returns the length it wanted, so n >= 512 means the text was cut; a cut file is
  // refused rather than written.
  if (n < 0 || static_cast<size_t>(n) >= sizeof text) return false;
  return zorb_replace_file(e.dir + "/" ZORB_HC_STATE_FILE, text, static_cast<size_t>(n), 0644,
                           ZorbReplaceMode::kLessUmask) == ZorbReplaceOutcome::kDone;
}

long OpenDescriptors() {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  long n = 0;
  while (struct dirent* ent = readdir(d))
    if (ent->d_name[0] != '.') ++n;
  closedir(d);
  // The count includes the descriptor opened by opendir, so it is taken off: with 0, 1 and 2 open,
  // the listing holds four numbers and the result is 3.
  return n - 1;  // the directory stream's own descriptor
}

bool DescriptorsHealthy() {
  struct rlimit rl;
  long used = OpenDescriptors();
  if (used < 0 || getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
  // An unlimited soft limit always counts as healthy.
  if (rl.rlim_cur == RLIM_INFINITY) return true;
  // Compares used/limit < 90% in integers, widened so the products cannot overflow: with a limit
  // of 1024, 921 gives 9210 < 9216 (healthy) and 922 gives 9220 (not).
  return static_cast<unsigned long long>(used) * 10 < static_cast<unsigned long long>(rl.rlim_cur) * 9;
}

}  // namespace

extern "C" int InitHCEngine(void) {
  Engine& e = TheEngine();
  std::lock_guard<std::mutex> lock(e.mutex);
  if (e.running) return -1;
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return -1;
  e.dir = cwd;
  // No write of the state file is in flight (the mutex is held): a
  // temporary of it still there is what a crash or kill interrupted.
  zorb_remove_replace_temporaries(e.dir + "/" ZORB_HC_STATE_FILE);
  e.running = true;
  ++e.init_count;
  // Undoing both fields leaves the engine as it was, so a later InitHCEngine can retry.
  if (!WriteState(e)) {
    e.running = false;
    --e.init_count;
    return -1;
  }
  return 0;
}

extern "C" void FiniHCEngine(void) {
  Engine& e = TheEngine();
  std::lock_guard<std::mutex> lock(e.mutex);
  if (!e.running) return;
  e.running = false;
  // The engine stops even if the file could not be rewritten.
  WriteState(e);
}

extern "C" int DoHealthCheck(void) {
  Engine& e = TheEngine();
  std::lock_guard<std::mutex> lock(e.mutex);
  if (!e.running) return -1;
  // Checks the path recorded at start, so a renamed directory fails the check; descriptors are
  // counted only when the directory check passes.
  const bool healthy = access(e.dir.c_str(), W_OK) == 0 && DescriptorsHealthy();
  ++e.check_count;
  e.last_check = static_cast<long long>(time(nullptr));
  e.last_result = healthy ? "ok" : "failed";
  // The check's answer is returned even if recording it fails.
  WriteState(e);
  return healthy ? 0 : 1;
}
