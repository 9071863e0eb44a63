// Test helper: one thread of this process held stopped, as a thread the
// scheduler has not run yet: a helper process traces it and stops it
// (ptrace), so what wakes it (a descriptor it waits on) finds it unable to
// run until Release() or the end of the scope. The helper ends with this
// process at the latest, and its end lets the thread run on. Needs the right
// to trace this process (root); held() is false otherwise.
#pragma once

#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

class HeldThread {
 public:
  explicit HeldThread(pid_t tid) {
    int to[2], from[2];
    if (pipe2(to, O_CLOEXEC) != 0) return;
    if (pipe2(from, O_CLOEXEC) != 0) {
      close(to[0]);
      close(to[1]);
      return;
    }
    helper_ = fork();
    if (helper_ == 0) {
      // Only calls safe in a child of a process with threads.
      close(to[1]);
      close(from[0]);
      char word = 'n';
      int status = 0;
      if (ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) == 0 && ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) == 0 &&
          waitpid(tid, &status, __WALL) == tid && WIFSTOPPED(status))
        word = 'h';
      if (write(from[1], &word, 1) != 1) _exit(1);
      char go = 0;
      (void)!read(to[0], &go, 1);  // a word or the end of the test process
      ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
      _exit(0);
    }
    close(to[0]);
    close(from[1]);
    to_ = to[1];
    char word = 0;
    held_ = helper_ > 0 && read(from[0], &word, 1) == 1 && word == 'h';
    close(from[0]);
    if (!held_) Release();
  }
  ~HeldThread() { Release(); }
  HeldThread(const HeldThread&) = delete;
  HeldThread& operator=(const HeldThread&) = delete;

  bool held() const { return held_; }
  // The thread runs on.
  void Release() {
    held_ = false;
    if (to_ >= 0) close(to_);
    to_ = -1;
    if (helper_ > 0) waitpid(helper_, nullptr, 0);
    helper_ = -1;
  }

  // Whether the thread waits in the kernel in system call `nr` (as its
  // /proc syscall file tells): held there, it holds no lock of this process
  // (the allocator's, a sanitizer's), so a fork() or a malloc() of the
  // test's own cannot wait on it. A thread held at a point the test did not
  // choose (its start, say) may hold one.
  static bool WaitsInSystemCall(pid_t tid, long nr) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long got = -1;
    return static_cast<bool>(file >> got) && got == nr;
  }

  // The id of this process's thread named `name` (its comm), or 0.
  static pid_t Named(const std::string& name) {
    std::error_code failed;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", failed)) {
      std::ifstream comm(task.path() / "comm");
      std::string got;
      if (std::getline(comm, got) && got == name) return static_cast<pid_t>(std::stol(task.path().filename().string()));
    }
    return 0;
  }

 private:
  pid_t helper_ = -1;
  int to_ = -1;
  bool held_ = false;
};
