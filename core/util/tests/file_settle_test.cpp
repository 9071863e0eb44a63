#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fuse_test_mount.h"
#include "log_capture.h"
#include "scratch_dir.h"
#include "wait_until.h"
#include "zorb_file_settle.h"
#include "zorb_hung_watch.h"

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

// A local disk the mount table does not show by the file's device (a
// btrfs subvolume reports a device of its own; here a tmpfs mounted in
// another mount namespace, reached through that process's root): it takes
// the local rule, and no probe file is written into its folder (the
// folder's times stay as they were).
TEST(FileSettleTest, ALocalDiskTheTableDoesNotShowIsNeverProbed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  ScratchDir dir("file_settle_unlisted_");
  const std::string ready = (dir.path() / "ready").string();
  const std::string inner = (dir.path() / "inner").string();
  std::filesystem::create_directory(inner);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", inner.c_str(), "tmpfs", 0, nullptr) != 0)
      _exit(1);
    std::ofstream(inner + "/file") << "data";
    std::ofstream(ready) << "1";
    pause();
    _exit(0);
  }
  struct Reap {
    pid_t pid;
    ~Reap() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reap{child};
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(ready); }));
  const std::string root = "/proc/" + std::to_string(child) + "/root";
  const std::string folder = root + inner, path = folder + "/file";
  struct stat st {}, folder_before {}, folder_after {}, here {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  ASSERT_EQ(stat(inner.c_str(), &here), 0);
  ASSERT_NE(st.st_dev, here.st_dev) << "the file must lie on the other namespace's tmpfs";
  ASSERT_EQ(stat(folder.c_str(), &folder_before), 0);
  EXPECT_TRUE(WaitUntil([&] {
    const ZorbSettleClock clock;
    return clock.Settled(st, path.c_str());
  }));
  ASSERT_EQ(stat(folder.c_str(), &folder_after), 0);
  EXPECT_EQ(folder_after.st_mtim.tv_sec, folder_before.st_mtim.tv_sec);
  EXPECT_EQ(folder_after.st_mtim.tv_nsec, folder_before.st_mtim.tv_nsec) << "a probe file was made and removed there";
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
      n += e.path().filename().string().rfind(".zorb-clock-probe", 0) == 0;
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

// A share whose create never answers (a file system frozen for a snapshot,
// a cloud mount whose create waits on an upload) and whose reads do. The
// probe of its clock runs in the background: each question is answered at
// once, not settled, while the probe waits; once the probe is past the
// hung-call watch's bound, only the clock is unknown: the share is not held
// for reads, its files are still read and its directory still listed (the
// probe's create holds only a directory of its own).
TEST(FileSettleTest, AProbeWhoseCreateNeverAnswersHoldsNeitherTheAskerNorTheShare) {
  if (const std::string why = FuseMountUnavailable(); !why.empty()) GTEST_SKIP() << why;
  ScratchDir dir("file_settle_");
  std::filesystem::create_directories(dir.path() / "seed" / "d");
  std::ofstream((dir.path() / "seed" / "d" / "a.txt").string()) << "first";
  std::ofstream((dir.path() / "seed" / "d" / "b.txt").string()) << "second";
  FuseTestMount share(dir.path() / "m", ZORB_MEMORY_FS_PATH,
                      {"--held-create", "--seed", (dir.path() / "seed").string()});
  ASSERT_TRUE(share.mounted()) << share.failure();
  const int saved_bound = zorb_hung_watch_bound_seconds();
  zorb_hung_watch_set_bound_seconds(1);
  struct Restore {
    int bound;
    ~Restore() { zorb_hung_watch_set_bound_seconds(bound); }
  } restore{saved_bound};
  const std::string folder = (dir.path() / "m" / "d").string(), path = folder + "/a.txt";
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  LogCapture log;
  // Asked on a thread of its own: a question held by the probe would hold
  // this test no longer than the wait below.
  const auto ask = [&] {
    auto answer = std::async(std::launch::async, [&] {
      const ZorbSettleClock clock;
      return clock.Settled(st, path.c_str());
    });
    return answer.wait_for(std::chrono::milliseconds(500)) == std::future_status::ready && !answer.get();
  };
  ASSERT_TRUE(ask()) << "the first question waited for the probe";
  ASSERT_TRUE(WaitUntil([&] {
    EXPECT_TRUE(ask()) << "a question waited for the probe";
    return log.Contains("file clock probe in " + folder + ": no answer");
  })) << "the probe was never told unanswered";
  EXPECT_FALSE(ZorbHungDeviceHeld(st.st_dev)) << "the share is held for reads";
  EXPECT_EQ(zorb_hung_watch_place_held(path.c_str()), 0);
  std::string text;
  std::ifstream(folder + "/b.txt") >> text;
  EXPECT_EQ(text, "second");
  int listed = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder)) listed += e.path().extension() == ".txt";
  EXPECT_EQ(listed, 2);
}

// The daemon's record of where it probed: what a probe of an earlier run
// left in a recorded directory (a daemon killed during a probe) is removed
// at start, a line that names nothing or no absolute path is passed over,
// and a directory probed from then on is recorded.
TEST(FileSettleTest, WhatAProbeOfAnEarlierRunLeftIsRemovedAtStart) {
  if (const std::string why = FuseMountUnavailable(); !why.empty()) GTEST_SKIP() << why;
  ScratchDir dir("file_settle_");
  const std::filesystem::path earlier = dir.path() / "earlier";
  std::filesystem::create_directories(earlier / ".zorb-clock-probe");
  std::ofstream((earlier / ".zorb-clock-probe" / "probe").string()) << "x";
  std::ofstream((earlier / "kept.txt").string()) << "the user's";
  // A user's directories of that name (one holding a file named as a
  // probe's and another file, one only a file named so), and a leftover
  // reached only through a link: none is ours to remove.
  const std::filesystem::path users = dir.path() / "users", users_only = dir.path() / "users_only",
                              beyond = dir.path() / "beyond", link = dir.path() / "link";
  for (const auto& d : {users, users_only, beyond}) std::filesystem::create_directories(d / ".zorb-clock-probe");
  std::ofstream((users / ".zorb-clock-probe" / "probe").string()) << "my own words";
  std::ofstream((users / ".zorb-clock-probe" / "notes.txt").string()) << "notes";
  std::ofstream((users_only / ".zorb-clock-probe" / "probe").string()) << "my own words";
  std::ofstream((beyond / ".zorb-clock-probe" / "probe").string()) << "x";
  std::filesystem::create_directory_symlink(beyond, link);
  LogCapture log;
  const std::string record = (dir.path() / "clock_probe_dirs").string();
  std::ofstream(record) << "relative/dir\n\n"
                        << (dir.path() / "gone").string() << "\n"
                        << users.string() << "\n"
                        << users_only.string() << "\n"
                        << link.string() << "\n"
                        << earlier.string() << "\n";
  // A temporary left at the record's temporary name, a hard link to
  // another file: never written through.
  const std::filesystem::path precious = dir.path() / "precious";
  std::ofstream(precious.string()) << "precious";
  std::filesystem::create_hard_link(precious, record + ".tmp");
  ZorbSettleKeepProbeRecord(record.c_str());
  std::string kept;
  std::getline(std::ifstream(precious.string()), kept);
  EXPECT_EQ(kept, "precious");
  EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists(earlier / ".zorb-clock-probe"); }));
  EXPECT_TRUE(std::filesystem::exists(earlier / "kept.txt"));
  for (const auto& d : {users, users_only}) {
    EXPECT_TRUE(WaitUntil([&] {
      return log.Contains(d.string() + "/.zorb-clock-probe left by an earlier run could not be removed") ||
             !std::filesystem::exists(d / ".zorb-clock-probe" / "probe");
    }));
    std::string text;
    std::getline(std::ifstream((d / ".zorb-clock-probe" / "probe").string()), text);
    EXPECT_EQ(text, "my own words") << d;
  }
  EXPECT_TRUE(std::filesystem::exists(users / ".zorb-clock-probe" / "notes.txt"));
  EXPECT_TRUE(std::filesystem::exists(beyond / ".zorb-clock-probe" / "probe")) << "a link was followed";

  FuseTestMount share(dir.path() / "m", ZORB_MEMORY_FS_PATH, {"--whole-seconds"});
  ASSERT_TRUE(share.mounted()) << share.failure();
  std::filesystem::create_directory(dir.path() / "m" / "sub");
  const std::string path = (dir.path() / "m" / "sub" / "file").string();
  std::ofstream(path) << "data";
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(WaitUntil([&] {
    const ZorbSettleClock clock;
    return clock.Settled(st, path.c_str());
  }));
  std::ifstream in(record);
  std::string line, lines;
  while (std::getline(in, line)) lines += line + ";";
  EXPECT_EQ(lines, (dir.path() / "m" / "sub").string() + ";");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "m" / "sub" / ".zorb-clock-probe"));
}

// A user's own directory named as a probe's, in a share probed for its
// clock: never written into, emptied, removed or passed over by a walk; the
// share is probed no more (nothing there is settled), and it is said once.
TEST(FileSettleTest, AUsersDirectoryNamedAsAProbesIsLeftAsItIs) {
  if (const std::string why = FuseMountUnavailable(); !why.empty()) GTEST_SKIP() << why;
  // Holding a file named as a probe's and another; only the file named so.
  // Both shares mounted at once: one unmounted hands its device number and
  // mount id to the next.
  ScratchDir dir("file_settle_");
  std::vector<std::unique_ptr<FuseTestMount>> shares;
  for (const bool alone : {false, true}) {
    const std::filesystem::path seed = dir.path() / ("seed" + std::to_string(alone)),
                                mine = seed / "d" / ".zorb-clock-probe";
    std::filesystem::create_directories(mine);
    std::ofstream((mine / "probe").string()) << "my own words";
    if (!alone) std::ofstream((mine / "notes.txt").string()) << "notes";
    std::ofstream((seed / "d" / "a.txt").string()) << "first";
    shares.push_back(std::make_unique<FuseTestMount>(dir.path() / ("m" + std::to_string(alone)), ZORB_MEMORY_FS_PATH,
                                                     std::vector<std::string>{"--seed", seed.string()}));
    ASSERT_TRUE(shares.back()->mounted()) << shares.back()->failure();
  }
  for (const bool alone : {false, true}) {
    SCOPED_TRACE(alone ? "only a file named as a probe's" : "with another file");
    const std::filesystem::path folder = dir.path() / ("m" + std::to_string(alone)) / "d",
                                theirs = folder / ".zorb-clock-probe";
    const std::string path = (folder / "a.txt").string();
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    LogCapture log;
    const auto text = [&] {
      std::string line;
      std::getline(std::ifstream((theirs / "probe").string()), line);
      return line;
    };
    EXPECT_TRUE(WaitUntil([&] {
      const ZorbSettleClock clock;
      EXPECT_FALSE(clock.Settled(st, path.c_str()));
      return log.Contains(theirs.string() + " is not a probe's") || text() != "my own words";
    }));
    EXPECT_EQ(text(), "my own words");
    EXPECT_EQ(std::filesystem::exists(theirs / "notes.txt"), !alone);
    struct stat in {};
    ASSERT_EQ(stat(theirs.c_str(), &in), 0);
    EXPECT_FALSE(ZorbSettleProbeDirInUse(in.st_dev, in.st_ino, ".zorb-clock-probe"));
  }
}
