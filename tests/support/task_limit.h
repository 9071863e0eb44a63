// Test helpers: a host at its task limit, for the calling thread only
// (ThisThreadAtTaskLimit) or for the whole test process
// (ThisProcessAtTaskLimit, at the end of this file).
//
// A control group of the pids controller with room for the calling thread
// and `room` more takes that thread alone: every thread it then starts
// beyond `room` is refused with EAGAIN, as at a reached task limit, while
// the rest of the test process is not limited. RLIMIT_NPROC would not do:
// it does not bind root.
//
// - cgroup v1 (/sys/fs/cgroup/pids): a group's "tasks" file moves one
//   thread, not the process.
// - cgroup v2 (where the root hands the pids controller to its children):
//   a thread may leave its process's group only inside a threaded subtree.
//   The process moves whole into a group of its own, without a limit, whose
//   threaded child has the limit and takes the thread; at the end the
//   process goes back whole to the group it came from, with every thread
//   started meanwhile, and both groups go.
//
// Needs root and one of the two; available() is false otherwise and the
// test skips.
#pragma once

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace task_limit {

inline constexpr const char* kV1 = "/sys/fs/cgroup/pids";
inline constexpr const char* kV2Roots[] = {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"};

// Makes dir and keeps its name in made (for the removal) once it exists.
inline bool MakeGroup(const std::string& dir, std::string& made) {
  if (::mkdir(dir.c_str(), 0700) != 0) return false;
  made = dir;
  return true;
}
// The group path after `tag` on its line of a /proc cgroup file ("" for
// the root, also when the line is missing).
inline std::string GroupOf(const char* file, const std::string& tag) {
  std::ifstream f(file);
  for (std::string line; std::getline(f, line);) {
    const size_t at = line.find(tag);
    if (at != std::string::npos && (tag != "0::" || at == 0)) {
      const std::string path = line.substr(at + tag.size());
      return path == "/" ? "" : path;
    }
  }
  return "";
}
inline bool HasWord(const std::string& path, const std::string& word) {
  std::ifstream f(path);
  for (std::string w; f >> w;)
    if (w == word) return true;
  return false;
}
inline bool IsFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
inline long Tid() { return syscall(SYS_gettid); }
inline bool Write(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  f.flush();
  return static_cast<bool>(f);
}

}  // namespace task_limit

class ThisThreadAtTaskLimit {
 public:
  explicit ThisThreadAtTaskLimit(int room = 0) {
    if (geteuid() != 0) return;
    const std::string name = "zorb_test_" + std::to_string(getpid()) + "_" + std::to_string(task_limit::Tid());
    const std::string limit = std::to_string(1 + room);
    if (task_limit::IsFile(std::string(task_limit::kV1) + "/tasks")) {
      available_ = EnterV1(name, limit);
      return;
    }
    for (const char* root : task_limit::kV2Roots) {
      if (task_limit::HasWord(std::string(root) + "/cgroup.subtree_control", "pids")) {
        available_ = EnterV2(root, name, limit);
        return;
      }
    }
  }
  ~ThisThreadAtTaskLimit() {
    Leave();
    if (!domain_.empty()) task_limit::Write(home_ + "/cgroup.procs", std::to_string(getpid()));
    if (!limited_.empty()) ::rmdir(limited_.c_str());
    if (!domain_.empty()) ::rmdir(domain_.c_str());
  }
  ThisThreadAtTaskLimit(const ThisThreadAtTaskLimit&) = delete;
  ThisThreadAtTaskLimit& operator=(const ThisThreadAtTaskLimit&) = delete;

  bool available() const { return available_; }
  // Out of the limited group: threads can be had again. Called on the
  // thread that made it.
  void Leave() {
    if (!entered_) return;
    entered_ = false;
    available_ = false;
    if (domain_.empty()) task_limit::Write(home_ + "/tasks", std::to_string(task_limit::Tid()));
    else task_limit::Write(domain_ + "/cgroup.threads", std::to_string(task_limit::Tid()));
  }

 private:
  bool EnterV1(const std::string& name, const std::string& limit) {
    home_ = std::string(task_limit::kV1) + task_limit::GroupOf("/proc/thread-self/cgroup", ":pids:");
    if (!task_limit::MakeGroup(std::string(task_limit::kV1) + "/" + name, limited_)) return false;
    if (!task_limit::Write(limited_ + "/pids.max", limit)) return false;
    return entered_ = task_limit::Write(limited_ + "/tasks", std::to_string(task_limit::Tid()));
  }

  bool EnterV2(const std::string& root, const std::string& name, const std::string& limit) {
    home_ = root + task_limit::GroupOf("/proc/self/cgroup", "0::");
    if (!task_limit::MakeGroup(root + "/" + name, domain_)) return false;
    if (!task_limit::Write(domain_ + "/cgroup.subtree_control", "+pids")) return false;
    if (!task_limit::MakeGroup(domain_ + "/limited", limited_)) return false;
    if (!task_limit::Write(limited_ + "/cgroup.type", "threaded") || !task_limit::Write(limited_ + "/pids.max", limit))
      return false;
    if (!task_limit::Write(domain_ + "/cgroup.procs", std::to_string(getpid()))) return false;
    return entered_ = task_limit::Write(limited_ + "/cgroup.threads", std::to_string(task_limit::Tid()));
  }

  std::string home_;     // the group the thread (v1) or process (v2) came from
  std::string domain_;   // v2: the process's group of its own
  std::string limited_;  // the group with the limit
  bool entered_ = false;
  bool available_ = false;
};

// The whole test process at its task limit: in a control group of the pids
// controller of its own whose limit is the number of tasks it has, so no
// thread of it can start another until Lift(). At the end the process goes
// back to the group it came from and the group goes. cgroup v1 (a group's
// "cgroup.procs" moves the whole process) or v2 (where the root hands the
// pids controller to its children). Needs root; available() is false
// otherwise.
class ThisProcessAtTaskLimit {
 public:
  ThisProcessAtTaskLimit() {
    if (geteuid() != 0) return;
    const std::string name = "zorb_test_" + std::to_string(getpid()) + "_process";
    std::string base;
    if (task_limit::IsFile(std::string(task_limit::kV1) + "/tasks")) {
      base = task_limit::kV1;
      home_ = base + task_limit::GroupOf("/proc/self/cgroup", ":pids:");
    } else {
      for (const char* root : task_limit::kV2Roots) {
        if (task_limit::HasWord(std::string(root) + "/cgroup.subtree_control", "pids")) {
          base = root;
          home_ = base + task_limit::GroupOf("/proc/self/cgroup", "0::");
          break;
        }
      }
    }
    if (base.empty() || !task_limit::MakeGroup(base + "/" + name, group_)) return;
    if (!task_limit::Write(group_ + "/cgroup.procs", std::to_string(getpid()))) return;
    moved_ = true;
    std::ifstream current(group_ + "/pids.current");
    std::string count;
    available_ = static_cast<bool>(current >> count) && task_limit::Write(group_ + "/pids.max", count);
  }
  ~ThisProcessAtTaskLimit() {
    Lift();
    if (moved_) task_limit::Write(home_ + "/cgroup.procs", std::to_string(getpid()));
    if (!group_.empty()) ::rmdir(group_.c_str());
  }
  ThisProcessAtTaskLimit(const ThisProcessAtTaskLimit&) = delete;
  ThisProcessAtTaskLimit& operator=(const ThisProcessAtTaskLimit&) = delete;

  bool available() const { return available_; }
  // Threads can be had again.
  void Lift() {
    if (!group_.empty()) task_limit::Write(group_ + "/pids.max", "max");
  }

 private:
  std::string home_;   // the group the process came from
  std::string group_;  // the group with the limit
  bool moved_ = false;
  bool available_ = false;
};
