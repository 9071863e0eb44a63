// A mount whose server stopped answering, made on purpose: the FUSE file
// system of tests/e2e/hang_fs.py, whose lookups of one name (not listed) in
// its root are left unanswered until released. The mount goes with the object
// (detached, its server ended, which aborts any request still waiting).
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "background_process.h"

class HeldLookupMount {
 public:
  HeldLookupMount(const std::filesystem::path& mountpoint, const std::string& held_name)
      : mountpoint_(mountpoint), reached_(mountpoint.string() + ".reached") {
    if (geteuid() != 0) {
      why_ = "mounting a FUSE file system with mount(2) needs root";
      return;
    }
    const int fuse = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse < 0) {
      why_ = "/dev/fuse cannot be opened";
      return;
    }
    close(fuse);
    std::filesystem::create_directories(mountpoint_);
    // The server mounts only for the process that started it (it leaves
    // when that one is gone), told by this variable, inherited.
    setenv("FUSE_TEST_PARENT", std::to_string(getpid()).c_str(), 1);
    server_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{
        "/usr/bin/python3", ZORB_HANG_FS_PATH, mountpoint_.string(), reached_, "--held-names", held_name});
    if (server_->FirstLine() != "ready") why_ = "the file system did not mount: " + server_->FirstLine();
  }
  HeldLookupMount(const HeldLookupMount&) = delete;
  HeldLookupMount& operator=(const HeldLookupMount&) = delete;
  ~HeldLookupMount() {
    if (server_ == nullptr) return;
    Release();
    umount2(mountpoint_.c_str(), MNT_DETACH);
    server_->Stop();
  }

  bool mounted() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  // Lookups of the held name that have come (answered or not).
  int HeldLookups() const {
    std::ifstream in(reached_);
    int n = 0;
    for (std::string line; std::getline(in, line);) n += !line.empty();
    return n;
  }
  // Answers the held lookups, and every later one, "no such file".
  void Release() const {
    if (server_ != nullptr) server_->Signal(SIGUSR1);
  }

 private:
  std::filesystem::path mountpoint_;
  std::string reached_;
  std::string why_;
  std::unique_ptr<BackgroundProcess> server_;
};
