#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuse_test_mount.h"
#include "scratch_dir.h"
#include "wait_until.h"
#include "zorb_file_settle.h"

namespace {

constexpr uint64_t kSecond = 1000000000ull;

uint64_t Tick() {
  struct timespec res {};
  clock_getres(CLOCK_REALTIME_COARSE, &res);
  return static_cast<uint64_t>(res.tv_sec) * kSecond + res.tv_nsec;
}

// The step of a file system of this host's clock: its own where its type
// says (FAT, exFAT), a whole second where the times carry no fraction, else
// a tick; never less than a tick. Network and FUSE types have none.
TEST(FileSettleTest, StepFollowsTheTypeAndTheTimes) {
  const uint64_t s = 1700000000ull * kSecond, tick = Tick();
  const struct {
    const char* type;
    uint64_t ctime_ns, mtime_ns, step;
  } rows[] = {{"vfat", s, s, 2 * kSecond},     {"msdos", s + 5, s, 2 * kSecond},
              {"exfat", s + 10000000, s, std::max<uint64_t>(10000000, tick)},
              {"ext4", s, s, kSecond},         {"ext4", s + 5, s, tick},
              {"xfs", s, s + 5, tick},         {"tmpfs", s + 5, s + 7, tick},
              {"nfs4", s + 5, s, 0},           {"cifs", s, s, 0},
              {"fuse", s + 5, s, 0},           {"fuse.sshfs", s, s, 0},
              {"9p", s, s, 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.type) + " " + std::to_string(row.ctime_ns) + " " + std::to_string(row.mtime_ns));
    EXPECT_EQ(ZorbFileClockStepNs(row.type, row.ctime_ns, row.mtime_ns), row.step);
  }
}

// A file just written on a local file system is not settled; once the
// clock has moved a step past its times it is.
TEST(FileSettleTest, ALocalFileSettlesOnceTheClockMovedAStep) {
  ScratchDir dir("file_settle_");
  const std::string path = (dir.path() / "file").string();
  const ZorbSettleClock before;
  std::ofstream(path) << "data";
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_FALSE(before.Settled(st, path.c_str())) << "changed after the clock was read";
  EXPECT_TRUE(WaitUntil([&] {
    const ZorbSettleClock clock;
    return clock.Settled(st, path.c_str());
  }));
}

}  // namespace

// A share where files are made but not removed: the first probe's file
// stays, and no further probe is made there (one a second would fill the
// folder), while other mounts come and go (as containers start and stop).
TEST(FileSettleTest, AProbeFileThatCannotBeRemovedIsTheLastProbeThere) {
  if (const std::string why = FuseMountUnavailable(); !why.empty()) GTEST_SKIP() << why;
  ScratchDir dir("file_settle_");
  FuseTestMount share(dir.path() / "m", ZORB_MEMORY_FS_PATH, {"--no-unlink"});
  ASSERT_TRUE(share.mounted()) << share.failure();
  const std::string path = (dir.path() / "m" / "file").string();
  std::ofstream(path) << "data";
  // Times an hour ahead: never settled, so a probe is due every second.
  const struct timespec ahead[2] = {{time(nullptr) + 3600, 0}, {time(nullptr) + 3600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ahead, 0), 0);
  const auto probes = [&] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path() / "m"))
      n += e.path().filename().string().rfind(".zorb-clock-probe.", 0) == 0;
    return n;
  };
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  const std::string other = (dir.path() / "other").string();
  ASSERT_TRUE(std::filesystem::create_directory(other));
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3500);
  while (std::chrono::steady_clock::now() < until) {
    const ZorbSettleClock clock;
    EXPECT_FALSE(clock.Settled(st, path.c_str()));
    ASSERT_EQ(mount("none", other.c_str(), "tmpfs", 0, nullptr), 0) << strerror(errno);
    ASSERT_EQ(umount(other.c_str()), 0) << strerror(errno);
    usleep(50000);
  }
  EXPECT_EQ(probes(), 1);
}
