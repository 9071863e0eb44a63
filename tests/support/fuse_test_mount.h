// A FUSE file system of the tests' own (a server program under tests/e2e,
// run with python3, e.g. hang_fs.py) mounted for one test. Started as the
// Python tests start it (tests/e2e/fuse_server.py): the starter's pid in
// FUSE_TEST_PARENT, so the server leaves when the starting thread ends, and
// the server's own watcher detaches the mount however the server ends. The
// object's end aborts the connection (every request still waiting fails),
// detaches the mount and ends the server.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

// Why this machine cannot mount such a file system, or "" when it can. A
// test checks it before it starts and skips only then; once the machine can,
// a mount that fails is the test's failure.
inline std::string FuseMountUnavailable() {
  if (geteuid() != 0) return "mounting a FUSE file system with mount(2) needs root";
  const int fuse = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fuse < 0) return std::string("/dev/fuse cannot be opened: ") + strerror(errno);
  close(fuse);
  return "";
}

class FuseTestMount {
 public:
  // Makes the mountpoint directory, runs `python3 program mountpoint
  // args...` and waits (bounded) for its "ready" line.
  FuseTestMount(const std::filesystem::path& mountpoint, const std::string& program,
                const std::vector<std::string>& args)
      : mountpoint_(mountpoint) {
    std::error_code made;
    std::filesystem::create_directories(mountpoint_, made);
    std::vector<std::string> argv = {"/usr/bin/python3", program, mountpoint.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = {"FUSE_TEST_PARENT=" + std::to_string(getpid())};
    for (char** e = environ; *e != nullptr; ++e)
      if (strncmp(*e, "FUSE_TEST_PARENT=", 17) != 0) env.emplace_back(*e);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
      failure_ = std::string("no pipe: ") + strerror(errno);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const int rc = posix_spawn(&server_, argv[0].c_str(), &actions, nullptr, Pointers(argv).data(),
                               Pointers(env).data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
      server_ = 0;
      close(out[0]);
      failure_ = std::string("cannot run the file system's server: ") + strerror(rc);
      return;
    }
    const std::string line = FirstLine(out[0]);
    close(out[0]);
    if (line != "ready") {
      failure_ = "the file system did not mount: " + (line.empty() ? std::string("no answer") : line);
      Close();
      return;
    }
    struct stat st {};
    if (stat(mountpoint_.c_str(), &st) == 0) connection_ = minor(st.st_dev);
  }
  FuseTestMount(const FuseTestMount&) = delete;
  FuseTestMount& operator=(const FuseTestMount&) = delete;
  ~FuseTestMount() { Close(); }

  bool mounted() const { return failure_.empty(); }
  // What went wrong when it did not mount.
  const std::string& failure() const { return failure_; }
  void Signal(int sig) const {
    if (server_ > 0) kill(server_, sig);
  }
  // Aborts the connection, detaches the mount and ends the server; again
  // is harmless.
  void Close() {
    if (server_ <= 0) return;
    if (connection_ >= 0) {
      std::ofstream("/sys/fs/fuse/connections/" + std::to_string(connection_) + "/abort") << "1";
    }
    umount2(mountpoint_.c_str(), MNT_DETACH);
    kill(server_, SIGKILL);
    waitpid(server_, nullptr, 0);
    server_ = 0;
  }

 private:
  static std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
  }

  // The server's first line, without its end; "" when it ended without one
  // or said nothing within a minute (a mount takes milliseconds).
  static std::string FirstLine(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    std::string line;
    char c;
    while (line.size() < 256) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      struct pollfd p = {fd, POLLIN, 0};
      const int ready = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return "";
      if (read(fd, &c, 1) != 1 || c == '\n') break;
      line += c;
    }
    return line;
  }

  std::filesystem::path mountpoint_;
  std::string failure_;
  pid_t server_ = 0;
  long connection_ = -1;
};
