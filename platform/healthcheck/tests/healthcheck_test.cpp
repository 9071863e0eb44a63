#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "replace_leftovers.h"
#include "scratch_dir.h"
#include "zorb_healthcheck.h"

namespace {

std::map<std::string, std::string> ReadState(const std::string& dir) {
  std::map<std::string, std::string> kv;
  std::ifstream in(dir + "/" ZORB_HC_STATE_FILE);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return kv;
}

class HealthCheckTest : public ::testing::Test {
 protected:
  void TearDown() override {
    FiniHCEngine();
    chmod(dir_.c_str(), 0700);
  }
  ScratchDir scratch_{"hc_test."};
  ScopedCwd cwd_{scratch_.path()};
  const std::string dir_ = scratch_.path().string();
};

TEST_F(HealthCheckTest, LifecycleIsRecordedInTheStateFile) {
  EXPECT_EQ(DoHealthCheck(), -1);  // not running
  ASSERT_EQ(InitHCEngine(), 0);
  auto kv = ReadState(dir_);
  EXPECT_EQ(kv["state"], "running");
  EXPECT_EQ(kv["pid"], std::to_string(getpid()));
  EXPECT_EQ(kv["check_count"], "0");
  EXPECT_EQ(kv["last_result"], "none");
  EXPECT_EQ(InitHCEngine(), -1);  // already running

  EXPECT_EQ(DoHealthCheck(), 0);
  EXPECT_EQ(DoHealthCheck(), 0);
  kv = ReadState(dir_);
  EXPECT_EQ(kv["check_count"], "2");
  EXPECT_EQ(kv["last_result"], "ok");
  EXPECT_NE(kv["last_check"], "0");

  FiniHCEngine();
  kv = ReadState(dir_);
  EXPECT_EQ(kv["state"], "stopped");
  EXPECT_EQ(kv["check_count"], "2");
  EXPECT_EQ(DoHealthCheck(), -1);
  FiniHCEngine();  // twice is harmless
}

// What a kill left of the state file's replacement is cleared at the next
// start; other files beside it stay.
TEST_F(HealthCheckTest, StartClearsWhatAKillLeftOfTheStateFile) {
  const PlantedLeftovers planted(dir_, ZORB_HC_STATE_FILE);
  ASSERT_EQ(InitHCEngine(), 0);
  EXPECT_EQ(planted.LeftoversStill(), std::vector<std::string>{});
  EXPECT_EQ(planted.BystandersGone(), std::vector<std::string>{});
  EXPECT_EQ(ReadState(dir_)["state"], "running");
}

// Root writes everywhere: as root the start runs in a child that gives up
// root for an unprivileged user first, so the row runs on every machine.
TEST_F(HealthCheckTest, UnwritableDirectoryFailsStartAndCheck) {
  ASSERT_EQ(chmod(dir_.c_str(), 0500), 0);
  if (geteuid() != 0) {
    EXPECT_EQ(InitHCEngine(), -1);
    EXPECT_EQ(DoHealthCheck(), -1);
    return;
  }
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    constexpr uid_t kNobody = 65534;
    if (setresgid(kNobody, kNobody, kNobody) != 0 || setresuid(kNobody, kNobody, kNobody) != 0) _exit(3);
    if (InitHCEngine() != -1) _exit(1);
    _exit(DoHealthCheck() == -1 ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the start wrote; 2: the check answered; 3: root could not be given up";
}

// The directory check sees a working directory that went away.
TEST_F(HealthCheckTest, CheckFailsWhenTheDirectoryIsGone) {
  ASSERT_EQ(InitHCEngine(), 0);
  std::string moved = dir_ + ".moved";
  ASSERT_EQ(rename(dir_.c_str(), moved.c_str()), 0);
  EXPECT_EQ(DoHealthCheck(), 1);
  ASSERT_EQ(rename(moved.c_str(), dir_.c_str()), 0);
  EXPECT_EQ(DoHealthCheck(), 0);
  EXPECT_EQ(ReadState(dir_)["last_result"], "ok");
}

}  // namespace
