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

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fuse_test_mount.h"
#include "log_capture.h"
#include "scratch_dir.h"
#include "task_limit.h"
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
// another mount namespace, reached through that process's root): asked its
// kind, it takes the local rule, and nothing is written into its folder
// (the folder's times stay as they were).
TEST(FileSettleTest, ALocalDiskTheTableDoesNotShowTakesTheLocalRule) {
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
  EXPECT_EQ(folder_after.st_mtim.tv_nsec, folder_before.st_mtim.tv_nsec) << "something was made and removed there";
}

uint64_t CoarseNowNs() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return static_cast<uint64_t>(now.tv_sec) * kSecond + now.tv_nsec;
}

uint64_t NewestNs(const struct stat& st) {
  return std::max(static_cast<uint64_t>(st.st_ctim.tv_sec) * kSecond + st.st_ctim.tv_nsec,
                  static_cast<uint64_t>(st.st_mtim.tv_sec) * kSecond + st.st_mtim.tv_nsec);
}

std::string FileText(const std::filesystem::path& path) {
  std::ifstream in(path.string(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The memory file system (a FUSE stand-in for a share) with the row's
// options, seeded with a folder "d" holding one file; what is asked of it
// that would change its tree is written down beside it.
struct Share {
  Share(const std::filesystem::path& dir, const std::string& name, std::vector<std::string> options)
      : changes(dir / (name + "-changes")), folder(dir / name / "d"), path((folder / "a.txt").string()) {
    const std::filesystem::path seed = dir / (name + "-seed");
    std::filesystem::create_directories(seed / "d");
    std::ofstream((seed / "d" / "a.txt").string()) << "first";
    options.insert(options.end(), {"--changes-log", changes.string(), "--seed", seed.string()});
    mount = std::make_unique<FuseTestMount>(dir / name, ZORB_MEMORY_FS_PATH, options);
  }
  const std::filesystem::path changes, folder;
  const std::string path;
  std::unique_ptr<FuseTestMount> mount;
};

}  // namespace

// Shares, each of another host's clock: the same clock as this host's, an
// hour behind, the kernel's write-back cache (a write stamped by this
// host's clock), and one whose every create and mkdir never answers (a
// share frozen for a snapshot) and which reports every file as another
// user's. A state there is never settled, however far this host's clock
// has moved past its times, and each question answers without asking the
// share to change anything: nothing is made, written or removed there, and
// the folder's times and listing are what they were.
TEST(FileSettleTest, AStateOnAShareIsNeverSettledAndNothingIsAskedOfTheShare) {
  if (const std::string why = FuseMountUnavailable(); !why.empty()) GTEST_SKIP() << why;
  ScratchDir dir("file_settle_");
  const struct {
    const char* name;
    std::vector<std::string> options;
  } rows[] = {{"same", {}},
              {"behind", {"--whole-seconds", "--clock-offset-ms", "-3600000"}},
              {"writeback", {"--writeback-cache", "--whole-seconds"}},
              {"held", {"--held-create", "--held-mkdir", "--owner", "4242"}}};
  // Mounted together and asked together: one wait for all.
  std::vector<std::unique_ptr<Share>> shares;
  for (const auto& row : rows) {
    shares.push_back(std::make_unique<Share>(dir.path(), row.name, row.options));
    ASSERT_TRUE(shares.back()->mount->mounted()) << row.name << ": " << shares.back()->mount->failure();
  }
  std::vector<struct stat> files(shares.size()), folders(shares.size());
  uint64_t newest = 0;
  for (size_t i = 0; i < shares.size(); ++i) {
    ASSERT_EQ(stat(shares[i]->path.c_str(), &files[i]), 0);
    ASSERT_EQ(stat(shares[i]->folder.c_str(), &folders[i]), 0);
    newest = std::max(newest, NewestNs(files[i]));
  }
  // Asked until this host's clock is two seconds past the newest of the
  // files' times (a whole-second step and more).
  for (int asked = 0; asked < 2 || CoarseNowNs() < newest + 2 * kSecond; ++asked) {
    for (size_t i = 0; i < shares.size(); ++i) {
      SCOPED_TRACE(rows[i].name);
      const ZorbSettleClock clock;
      ASSERT_FALSE(clock.Settled(files[i], shares[i]->path.c_str()));
      ASSERT_EQ(FileText(shares[i]->changes), "") << "asked of the share";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (size_t i = 0; i < shares.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    std::vector<std::string> listed;
    for (const auto& e : std::filesystem::directory_iterator(shares[i]->folder))
      listed.push_back(e.path().filename().string());
    EXPECT_EQ(listed, std::vector<std::string>{"a.txt"});
    struct stat now {};
    ASSERT_EQ(stat(shares[i]->folder.c_str(), &now), 0);
    EXPECT_EQ(now.st_mtim.tv_sec, folders[i].st_mtim.tv_sec);
    EXPECT_EQ(now.st_mtim.tv_nsec, folders[i].st_mtim.tv_nsec);
  }
}

// The daemon's start: what clock probes of an earlier version left in the
// directories their record names is removed when it is positively a
// probe's (its directory empty, or holding only its file "probe" of at
// most its one zero byte), whoever the file system says owns it (a share
// that reports every file as another user's); a user's directory of that
// name (holding other files, or a "probe" of their own words), one reached
// only through a link, and a line that names nothing or no absolute path
// are left alone. The record goes, and no record is made again.
TEST(FileSettleTest, WhatAProbeOfAnEarlierRunLeftIsRemovedAtStart) {
  if (const std::string why = FuseMountUnavailable(); !why.empty()) GTEST_SKIP() << why;
  ScratchDir dir("file_settle_");
  constexpr char kLeft[] = ".zorb-clock-probe";
  const std::string zero(1, '\0');
  // Seeded into a share that reports every file as user 4242's.
  const std::filesystem::path seed = dir.path() / "seed";
  std::filesystem::create_directories(seed / "old" / kLeft);
  std::ofstream((seed / "old" / kLeft / "probe").string(), std::ios::binary) << zero;
  std::ofstream((seed / "old" / "kept.txt").string()) << "the user's";
  std::filesystem::create_directories(seed / "mine" / kLeft);
  std::ofstream((seed / "mine" / kLeft / "probe").string()) << "my own words";
  FuseTestMount share(dir.path() / "share", ZORB_MEMORY_FS_PATH, {"--owner", "4242", "--seed", seed.string()});
  ASSERT_TRUE(share.mounted()) << share.failure();
  const std::filesystem::path theirs = dir.path() / "share" / "old", mine_there = dir.path() / "share" / "mine";
  struct stat reported {};
  ASSERT_EQ(stat((theirs / kLeft).c_str(), &reported), 0);
  ASSERT_EQ(reported.st_uid, 4242u);
  // On this host's disk: left with its byte, left empty; a user's (with
  // another file, with only a file named so), one beyond a link.
  const std::filesystem::path earlier = dir.path() / "earlier", empty = dir.path() / "empty",
                              users = dir.path() / "users", users_only = dir.path() / "users_only",
                              beyond = dir.path() / "beyond", link = dir.path() / "link";
  for (const auto& d : {earlier, empty, users, users_only, beyond}) std::filesystem::create_directories(d / kLeft);
  std::ofstream((earlier / kLeft / "probe").string(), std::ios::binary) << zero;
  std::ofstream((earlier / "kept.txt").string()) << "the user's";
  std::ofstream((users / kLeft / "probe").string()) << "my own words";
  std::ofstream((users / kLeft / "notes.txt").string()) << "notes";
  std::ofstream((users_only / kLeft / "probe").string()) << "x";
  // A FIFO at the file's name: not a probe's file, left as it is.
  const std::filesystem::path fifo_dir = dir.path() / "fifo";
  std::filesystem::create_directories(fifo_dir / kLeft);
  ASSERT_EQ(mkfifo((fifo_dir / kLeft / "probe").c_str(), 0600), 0);
  std::ofstream((beyond / kLeft / "probe").string(), std::ios::binary) << zero;
  std::filesystem::create_directory_symlink(beyond, link);
  const std::string record = (dir.path() / "clock_probe_dirs").string();
  std::ofstream(record) << "relative/dir\n\n"
                        << (dir.path() / "gone").string() << "\n"
                        << users.string() << "\n"
                        << users_only.string() << "\n"
                        << fifo_dir.string() << "\n"
                        << mine_there.string() << "\n"
                        << link.string() << "\n"
                        << empty.string() << "\n"
                        << theirs.string() << "\n"
                        << earlier.string() << "\n";
  // A temporary an earlier rewrite left at the record's temporary name, a
  // hard link to another file: that file is never touched.
  const std::filesystem::path precious = dir.path() / "precious";
  std::ofstream(precious.string()) << "precious";
  std::filesystem::create_hard_link(precious, record + ".tmp");
  LogCapture log;
  ZorbSettleRemoveEarlierProbes(record.c_str());
  ASSERT_FALSE(std::filesystem::exists(record));
  ASSERT_FALSE(std::filesystem::exists(record + ".tmp"));
  EXPECT_EQ(FileText(precious), "precious");
  for (const auto& d : {earlier, empty, theirs}) {
    SCOPED_TRACE(d.string());
    EXPECT_TRUE(WaitUntil([&] {
      return log.Contains(d.string() + "/" + kLeft + " left by an earlier run");
    }));
    EXPECT_FALSE(std::filesystem::exists(d / kLeft));
  }
  EXPECT_TRUE(std::filesystem::exists(earlier / "kept.txt"));
  EXPECT_TRUE(std::filesystem::exists(theirs / "kept.txt"));
  for (const auto& d : {users, users_only, mine_there}) {
    SCOPED_TRACE(d.string());
    EXPECT_TRUE(WaitUntil([&] { return log.Contains(d.string() + "/" + kLeft + " left by an earlier run"); }));
    EXPECT_EQ(FileText(d / kLeft / "probe"), d == users_only ? "x" : "my own words");
  }
  EXPECT_TRUE(std::filesystem::exists(users / kLeft / "notes.txt"));
  EXPECT_TRUE(WaitUntil([&] { return log.Contains(fifo_dir.string() + "/" + kLeft + " left by an earlier run"); }));
  EXPECT_TRUE(std::filesystem::is_fifo(fifo_dir / kLeft / "probe"));
  EXPECT_EQ(FileText(beyond / kLeft / "probe"), zero) << "a link was followed";

  // Files asked about from then on record nothing.
  const std::string path = (theirs / "kept.txt").string();
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  const ZorbSettleClock clock;
  EXPECT_FALSE(clock.Settled(st, path.c_str()));
  EXPECT_FALSE(std::filesystem::exists(record));
}

// A start where no thread can be had (the host at its task limit): no
// directory the record names is dropped; the record stays, and the next
// start removes what it names.
TEST(FileSettleTest, AStartWithoutThreadsKeepsTheRecordForTheNext) {
  ScratchDir dir("file_settle_");
  const std::filesystem::path earlier = dir.path() / "earlier";
  std::filesystem::create_directories(earlier / ".zorb-clock-probe");
  const std::string record = (dir.path() / "clock_probe_dirs").string();
  std::ofstream(record) << earlier.string() << "\n";
  {
    ThisThreadAtTaskLimit limit(0);
    if (!limit.available()) GTEST_SKIP() << "no pids control group here (needs root and the pids controller)";
    ZorbSettleRemoveEarlierProbes(record.c_str());
    limit.Leave();
  }
  ASSERT_TRUE(std::filesystem::exists(record)) << "a directory it named was dropped";
  EXPECT_TRUE(std::filesystem::exists(earlier / ".zorb-clock-probe"));
  ZorbSettleRemoveEarlierProbes(record.c_str());
  EXPECT_FALSE(std::filesystem::exists(record));
  EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists(earlier / ".zorb-clock-probe"); }));
}

// A device the mount table does not show (here: mounts of another mount
// namespace, reached through its process's root), first a local disk
// (tmpfs) whose file settled, then unmounted there, and its device number
// handed to a share mounted in its place (the kernel hands the lowest free
// number out again at once; a try that got another number is made again).
// The share's file is never judged by the disk's rule: never settled.
TEST(FileSettleTest, ADeviceNumberHandedToAShareIsNotJudgedByTheDiskThatHadIt) {
  if (const std::string why = FuseMountUnavailable(); !why.empty()) GTEST_SKIP() << why;
  ScratchDir dir("file_settle_reused_");
  const std::string inner = (dir.path() / "inner").string();
  const std::filesystem::path seed = dir.path() / "seed";
  std::filesystem::create_directories(seed);
  std::filesystem::create_directory(inner);
  std::ofstream((seed / "a.txt").string()) << "share";
  int to_child[2], from_child[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(from_child), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Each try: the disk with a file, then the share in its place; a word
    // to the parent after each, a word back before the next step.
    close(to_child[1]);
    close(from_child[0]);
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(1);
    char go = 0;
    do {
      if (mount("none", inner.c_str(), "tmpfs", 0, nullptr) != 0) _exit(2);
      std::ofstream(inner + "/a.txt") << "disk";
      if (write(from_child[1], "d", 1) != 1 || read(to_child[0], &go, 1) != 1) _exit(3);
      umount2(inner.c_str(), 0);
      FuseTestMount share(inner, ZORB_MEMORY_FS_PATH, {"--seed", seed.string()});
      if (!share.mounted() || write(from_child[1], "s", 1) != 1 || read(to_child[0], &go, 1) != 1) _exit(4);
    } while (go == 'a');
    _exit(0);
  }
  close(to_child[0]);
  close(from_child[1]);
  struct Reap {
    pid_t pid;
    int to, from;
    ~Reap() {
      close(to);
      close(from);
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reap{child, to_child[1], from_child[0]};
  const std::string path = "/proc/" + std::to_string(child) + "/root" + inner + "/a.txt";
  struct stat here {};
  ASSERT_EQ(stat(inner.c_str(), &here), 0);
  bool reused = false;
  for (int attempt = 0; attempt < 20 && !reused; ++attempt) {
    char word = 0;
    ASSERT_EQ(read(from_child[0], &word, 1), 1);
    ASSERT_EQ(word, 'd') << "the child could not mount its disk";
    struct stat disk {}, share {};
    ASSERT_EQ(stat(path.c_str(), &disk), 0);
    ASSERT_NE(disk.st_dev, here.st_dev);
    ASSERT_TRUE(WaitUntil([&] { return ZorbSettleClock().Settled(disk, path.c_str()); }));
    ASSERT_EQ(write(to_child[1], "n", 1), 1);
    ASSERT_EQ(read(from_child[0], &word, 1), 1);
    ASSERT_EQ(word, 's') << "the child could not mount the share";
    ASSERT_EQ(stat(path.c_str(), &share), 0);
    reused = share.st_dev == disk.st_dev;
    if (reused) {
      // Asked until this host's clock is well past a tick beyond its times.
      const uint64_t until = NewestNs(share) + 20 * Tick();
      for (int asked = 0; asked < 2 || CoarseNowNs() < until; ++asked) {
        ASSERT_FALSE(ZorbSettleClock().Settled(share, path.c_str())) << "judged by the disk's rule";
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    ASSERT_EQ(write(to_child[1], reused ? "e" : "a", 1), 1);
  }
  EXPECT_TRUE(reused) << "the share never got the disk's device number";
}
