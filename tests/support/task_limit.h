// Test helper: a host at its task limit, for the calling thread only.
//
// A control group of the pids controller (cgroup v1, /sys/fs/cgroup/pids)
// with room for the calling thread and `room` more takes that thread alone (a v1 group's
// "tasks" file moves one thread, not the process): every thread it then
// starts beyond `room` is refused with EAGAIN, as at a reached task limit, while the rest
// of the test process is not limited. RLIMIT_NPROC would not do: it does
// not bind root. Needs root and the v1 pids hierarchy; available() is false
// otherwise and the test skips.
#pragma once

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>

class ThisThreadAtTaskLimit {
 public:
  explicit ThisThreadAtTaskLimit(int room = 0) {
    if (geteuid() != 0) return;
    dir_ = std::string(kRoot) + "/zorb_test_" + std::to_string(getpid()) + "_" + std::to_string(Tid());
    if (::mkdir(dir_.c_str(), 0700) != 0) {
      dir_.clear();
      return;
    }
    available_ = Write(dir_ + "/pids.max", std::to_string(1 + room)) && Write(dir_ + "/tasks", std::to_string(Tid()));
  }
  ~ThisThreadAtTaskLimit() {
    Leave();
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  ThisThreadAtTaskLimit(const ThisThreadAtTaskLimit&) = delete;
  ThisThreadAtTaskLimit& operator=(const ThisThreadAtTaskLimit&) = delete;

  bool available() const { return available_; }
  // Back to the root group: threads can be had again. Called on the thread
  // that made it.
  void Leave() {
    if (available_) Write(std::string(kRoot) + "/tasks", std::to_string(Tid()));
    available_ = false;
  }

 private:
  static constexpr const char* kRoot = "/sys/fs/cgroup/pids";
  static long Tid() { return syscall(SYS_gettid); }
  static bool Write(const std::string& path, const std::string& text) {
    std::ofstream f(path);
    f << text;
    f.flush();
    return static_cast<bool>(f);
  }
  std::string dir_;
  bool available_ = false;
};
