// A mount whose server stopped answering, made on purpose: the FUSE file
// system of tests/e2e/hang_fs.py, whose lookups of one name (not listed) in
// its root are left unanswered until released. The mount goes with the object
// (detached, its server ended, which aborts any request still waiting). The
// test checks first that the machine can mount (FuseMountUnavailable).
#pragma once

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fuse_test_mount.h"

class HeldLookupMount {
 public:
  HeldLookupMount(const std::filesystem::path& mountpoint, const std::string& held_name)
      : reached_(mountpoint.string() + ".reached"),
        server_(mountpoint, ZORB_HANG_FS_PATH, {reached_, "--held-names", held_name}) {}
  ~HeldLookupMount() { Release(); }

  bool mounted() const { return server_.mounted(); }
  const std::string& why() const { return server_.failure(); }
  // Lookups of the held name that have come (answered or not).
  int HeldLookups() const {
    std::ifstream in(reached_);
    int n = 0;
    for (std::string line; std::getline(in, line);) n += !line.empty();
    return n;
  }
  // Answers the held lookups, and every later one, "no such file".
  void Release() const { server_.Signal(SIGUSR1); }

 private:
  std::string reached_;
  FuseTestMount server_;
};
