// Test helper: running one test again inside a private mount namespace, so
// that it may mount (a tiny tmpfs, say) without touching the host's mounts.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

// Whether this process is the re-run inside the namespace.
inline bool InPrivateMountNamespace() { return getenv("ZORB_TEST_IN_MOUNT_NAMESPACE") != nullptr; }

// Whether such a namespace can be made here (unshare -m).
inline bool PrivateMountNamespacePossible() {
  return system("unshare -m --propagation private true >/dev/null 2>&1") == 0;
}

// Runs the current test again, alone, in a new private mount namespace, and
// fails when it fails there.
inline void RerunInPrivateMountNamespace() {
  const ::testing::TestInfo* me = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(me->test_suite_name()) + "." + me->name();
  const std::string command = "unshare -m --propagation private env ZORB_TEST_IN_MOUNT_NAMESPACE=1 /proc/" +
                              std::to_string(getpid()) + "/exe --gtest_filter=" + name + " 2>&1";
  FILE* run = popen(command.c_str(), "r");
  if (run == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return;
  }
  std::string output;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, run)) > 0;) output.append(buf, n);
  const int status = pclose(run);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
}

// Where the test's body must run in a private mount namespace: true in the
// re-run there (go on); false in the test's own run, which this re-runs it
// (or skips it where no namespace can be made), so its caller returns.
inline bool RunsInPrivateMountNamespace() {
  if (InPrivateMountNamespace()) return true;
  if (!PrivateMountNamespacePossible()) {
    [] { GTEST_SKIP() << "no private mount namespace can be made here (unshare -m)"; }();
    return false;
  }
  RerunInPrivateMountNamespace();
  return false;
}
