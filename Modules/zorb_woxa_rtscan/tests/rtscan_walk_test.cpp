// Tasks walked by the real module: the files it asks to scan equal what
// find(1) selects with the same rules, over a tree with hostile names and
// paths of any length; a too deep tree is reported once.
#include <errno.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <linux/capability.h>
#include <dirent.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/syscall.h>

#include "sanitizer_descriptors.h"
#include "command_output.h"
#include "log_capture.h"
#include "mount_namespace.h"
#include "rtscan_test_support.h"
#include "zorb_hung_watch.h"

namespace rtscan_test {
namespace {

// A file, with parents made as needed.
void Touch(const fs::path& path, const std::string& content = "x") {
  fs::create_directories(path.parent_path());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(fd);
}

// Makes root/<levels directories of 200 characters>/ holding `names`, one
// directory at a time relative to its parent's descriptor (the whole path
// may be past the system's path limit); answers the files' paths.
std::vector<std::string> MakeChain(const fs::path& root, int levels, const std::vector<std::string>& names) {
  const std::string component(200, 'p');
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string path = root.string();
  for (int i = 0; i < levels && fd >= 0; ++i) {
    if (mkdirat(fd, component.c_str(), 0755) != 0 && errno != EEXIST) ADD_FAILURE() << strerror(errno);
    const int child = openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = child;
    path += "/" + component;
  }
  EXPECT_GE(fd, 0) << strerror(errno);
  std::vector<std::string> paths;
  for (const std::string& name : names) {
    const int out = openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(out, 0) << name;
    if (out >= 0) {
      EXPECT_EQ(write(out, "x", 1), 1);
      close(out);
    }
    paths.push_back(path + "/" + name);
  }
  if (fd >= 0) close(fd);
  return paths;
}

// Removes a tree whose paths may be past the system's path limit, which
// the scratch directory's own removal cannot reach (rm(1) works relative to
// directory descriptors).
class RemovedAtEnd {
 public:
  explicit RemovedAtEnd(fs::path path) : path_(std::move(path)) {}
  ~RemovedAtEnd() { EXPECT_EQ(RunCommand("rm -rf " + ShellQuote(path_.string())).status, 0); }
  RemovedAtEnd(const RemovedAtEnd&) = delete;
  RemovedAtEnd& operator=(const RemovedAtEnd&) = delete;

 private:
  fs::path path_;
};

// Newlines, bytes that are not UTF-8, blanks, FIFOs (one named like a
// script), a link loop, a link to a file, and paths of about 1,000, of
// more than 1,023 characters, and of more than the system's path limit.
void BuildHostileTree(const fs::path& root) {
  Touch(root / "a" / "plain.sh");
  Touch(root / "a" / "notes.txt");
  Touch(root / "a" / "new\nline.sh");
  Touch(root / "a" / "\xff\xfe-latin.sh");
  Touch(root / "a" / "space name.log");
  Touch(root / "a" / "UPPER.SH");
  Touch(root / "b" / "mixed.Log");
  Touch(root / "b" / "TEXT.TXT");
  Touch(root / "b" / "deep" / "run.sh");
  Touch(root / "b" / "trace.log");
  Touch(root / "b" / ".sh");
  Touch(root / "excluded" / "hidden.sh");
  Touch(root / "excluded" / "inner" / "x.txt");
  Touch(root / "excludedtoo" / "kept.sh");
  ASSERT_EQ(mkfifo((root / "a" / "pipe.sh").c_str(), 0644), 0);
  ASSERT_EQ(mkfifo((root / "fifo").c_str(), 0644), 0);
  fs::create_symlink(".", root / "b" / "loop");
  fs::create_symlink(root / "a", root / "linkdir");
  fs::create_symlink(root / "a" / "plain.sh", root / "b" / "link.sh");
  // Long paths: about 1,000 characters, just over, and past PATH_MAX.
  const size_t base = root.string().size();
  fs::path longdir = root / "long";
  while (longdir.string().size() < 800) longdir /= std::string(200, 'n');
  const std::string within = longdir.string() + "/" + std::string(1023 - longdir.string().size() - 4, 'w') + ".sh";
  const std::string beyond = longdir.string() + "/" + std::string(1030 - longdir.string().size() - 4, 'z') + ".sh";
  ASSERT_LT(base, 200u);
  Touch(within);
  Touch(beyond);
  ASSERT_EQ(within.size(), 1023u);
  fs::create_directories(root / "deeper");
  const std::vector<std::string> deep = MakeChain(root / "deeper", 25, {"far.sh", "far.txt"});
  ASSERT_GT(deep[0].size(), static_cast<size_t>(PATH_MAX));
}

// What find selects with the same rules: NUL-separated, sorted.
std::vector<std::string> Find(const std::string& arguments) {
  CommandOutput out = RunCommand("LC_ALL=C find " + arguments + " -print0");
  EXPECT_EQ(out.status, 0) << arguments;
  return Records(out.out);
}

struct FilterCase {
  const char* name;
  Filter (*filter)(const std::string& root);
  std::string (*find)(const std::string& root);
};

const FilterCase kFilterCases[] = {
    {"no filter", [](const std::string&) { return Filter{}; },
     [](const std::string& r) { return ShellQuote(r) + " -type f"; }},
    // Extensions as scan control reads them: the dot optional, case ignored.
    {"include extension without dot", [](const std::string&) { return Filter{{"sh"}, {}, {}, {}}; },
     [](const std::string& r) { return ShellQuote(r) + " -type f -iname '*.sh'"; }},
    {"include extension with dot in upper case", [](const std::string&) { return Filter{{".SH"}, {}, {}, {}}; },
     [](const std::string& r) { return ShellQuote(r) + " -type f -iname '*.sh'"; }},
    {"include wins over exclude",
     [](const std::string&) { return Filter{{".txt"}, {}, {".txt"}, {}}; },
     [](const std::string& r) { return ShellQuote(r) + " -type f -iname '*.txt'"; }},
    {"exclude extension and directory",
     [](const std::string& r) { return Filter{{}, {}, {"LOG"}, {r + "/excluded/"}}; },
     [](const std::string& r) {
       return ShellQuote(r) + " -path " + ShellQuote(r + "/excluded") + " -prune -o -type f ! -iname '*.log'";
     }},
    {"included directories",
     [](const std::string& r) { return Filter{{}, {r + "/a", r + "/b/"}, {}, {}}; },
     [](const std::string& r) { return ShellQuote(r + "/a") + " " + ShellQuote(r + "/b") + " -type f"; }},
};

class RtscanWalkTest : public RtscanModuleTest {};

TEST_F(RtscanWalkTest, ScannedFilesEqualWhatFindSelects) {
  const fs::path root = dir_ / "tree";
  RemovedAtEnd removed(root);
  BuildHostileTree(root);
  Load();
  int n = 0;
  for (const FilterCase& c : kFilterCases) {
    SCOPED_TRACE(c.name);
    fs::remove(ScanPaths());
    const std::string vm = "vm-walk-" + std::to_string(n++);
    const Filter filter = c.filter(root.string());
    ASSERT_EQ(Ods(kStart, vm, root.string(), &filter).rc, 0);
    ASSERT_TRUE(WaitFinished(static_cast<size_t>(n)));
    const std::vector<std::string> expected = Find(c.find(root.string()));
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(Scanned(), expected);
    if (n == 1) {
      // The hostile names are among them.
      const auto has = [&](const std::string& p) {
        return std::find(expected.begin(), expected.end(), p) != expected.end();
      };
      EXPECT_TRUE(has((root / "a" / "new\nline.sh").string()));
      EXPECT_TRUE(has((root / "a" / "\xff\xfe-latin.sh").string()));
      EXPECT_TRUE(std::any_of(expected.begin(), expected.end(), [](const std::string& p) { return p.size() == 1023; }));
      EXPECT_TRUE(std::any_of(expected.begin(), expected.end(), [](const std::string& p) { return p.size() > 1023; }));
      EXPECT_TRUE(
          std::any_of(expected.begin(), expected.end(), [](const std::string& p) { return p.size() > PATH_MAX; }));
      EXPECT_FALSE(has((root / "a" / "pipe.sh").string()));
    }
    const OdsAnswer stop = Ods(kStop, vm);
    EXPECT_EQ(stop.rc, 0);
    EXPECT_EQ(stop.nr_file, expected.size());
    EXPECT_EQ(stop.nr_failed, 0u);
  }
}

TEST_F(RtscanWalkTest, FinishedReportCarriesTheCounters) {
  const fs::path root = dir_ / "tree";
  for (int i = 0; i < 5; ++i) Touch(root / ("f" + std::to_string(i)));
  Load("scan_rc=2");
  ASSERT_EQ(Ods(kStart, "vm-count", root.string()).rc, 0);
  ASSERT_TRUE(WaitFinished());
  // reason 0, b 0, c 0, five files, all infected, none failed, no path.
  EXPECT_EQ(StateLines("0x00232003")[0], "0x00232003 0 0 0 5 5 0 ");
  OdsAnswer stop = Ods(kStop, "vm-count");
  EXPECT_EQ(stop.nr_infected, 5u);
}

// Where a call given up is still held (a lookup in the tree, a lookup of a
// mount point in it, or a call on a descriptor of the tree's file system),
// the walk enters nothing: what lies on the file system held counts as
// failed and unanswered at once, without a call, and the scan ends not
// complete (reason 11), naming the file system once. A held lookup of a
// mount point holds what is mounted there, not its siblings.
enum class HeldBy { kLookup, kLookupOfAMountPoint, kDescriptor };
struct HeldWalkCase {
  const char* name;
  HeldBy by;
  const char* end;
};
void PrintTo(const HeldWalkCase& c, std::ostream* os) { *os << c.name; }

class RtscanHeldWalkTest : public RtscanModuleTest, public ::testing::WithParamInterface<HeldWalkCase> {};

TEST_P(RtscanHeldWalkTest, WhatLiesOnAHeldPlaceCountsFailedWithoutACall) {
  // Its mounts are made in a private mount namespace: a kill leaves none.
  if (!InPrivateMountNamespace()) {
    if (!PrivateMountNamespacePossible()) GTEST_SKIP() << "no private mount namespace can be made here (unshare -m)";
    RerunInPrivateMountNamespace();
    return;
  }
  const fs::path root = dir_ / "tree";
  fs::create_directories(root);
  // A file system of the row's own: its device is the tree's only.
  ASSERT_EQ(mount("rtscan-held", root.c_str(), "tmpfs", 0, "size=1m"), 0) << strerror(errno);
  struct Unmount {
    fs::path at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{root};
  fs::path mounted;
  if (GetParam().by == HeldBy::kLookupOfAMountPoint) {
    fs::create_directories(root / "a");
    ASSERT_EQ(mount("rtscan-held-a", (root / "a").c_str(), "tmpfs", 0, "size=1m"), 0) << strerror(errno);
    mounted = root / "a";
  }
  struct UnmountA {
    fs::path at;
    ~UnmountA() {
      if (!at.empty()) umount2(at.c_str(), MNT_DETACH);
    }
  } unmount_a{mounted};
  for (int i = 0; i < 3; ++i) Touch(root / "a" / ("f" + std::to_string(i)));
  Touch(root / "b" / "g");
  struct stat st {};
  ASSERT_EQ(stat(root.c_str(), &st), 0);
  auto held = ZorbHungJob::Register(nullptr, {});
  ASSERT_NE(held, nullptr);
  if (GetParam().by == HeldBy::kDescriptor) held->LabelOpened((root / "a" / "f0").string(), st.st_dev);
  else held->Label(root.string(), "a", st.st_dev);
  ASSERT_TRUE(held->GiveUp());
  LogCapture log;
  Load("scan_rc=1");
  ASSERT_EQ(Ods(kStart, "vm-held", root.string()).rc, 0);
  const bool finished = WaitFinished();
  held->Finish();
  ASSERT_TRUE(finished);
  EXPECT_EQ(StateLines("0x00232003")[0], GetParam().end);
  const std::string file_system = (GetParam().by == HeldBy::kLookupOfAMountPoint ? root / "a" : root).string();
  EXPECT_TRUE(log.Contains("the file system at " + file_system +
                           " is held by a call given up that has not come back (on " +
                           (GetParam().by == HeldBy::kDescriptor ? root / "a" / "f0" : root / "a").string() + ")"));
}

INSTANTIATE_TEST_SUITE_P(
    Places, RtscanHeldWalkTest,
    // reason 11 with the unanswered count, files, infected, failed.
    ::testing::Values(HeldWalkCase{"Lookup", HeldBy::kLookup, "0x00232003 11 1 0 0 0 1 "},
                      HeldWalkCase{"LookupOfAMountPoint", HeldBy::kLookupOfAMountPoint, "0x00232003 11 1 0 1 0 1 "},
                      HeldWalkCase{"Device", HeldBy::kDescriptor, "0x00232003 11 1 0 0 0 1 "}),
    [](const auto& info) { return std::string(info.param.name); });

// A regular file met on a held place counts in the files as well as failed,
// as one handed out just before the give-up does when its pool thread finds
// its file system held: the end line's files do not depend on which came first.
TEST_F(RtscanWalkTest, AFileOnAHeldPlaceCountsInTheFiles) {
  const fs::path root = dir_ / "tree";
  for (int i = 0; i < 3; ++i) Touch(root / ("f" + std::to_string(i)));
  auto held = ZorbHungJob::Register(nullptr, {});
  ASSERT_NE(held, nullptr);
  held->Label(root.string(), "f0");
  ASSERT_TRUE(held->GiveUp());
  LogCapture log;
  Load("scan_rc=1");
  ASSERT_EQ(Ods(kStart, "vm-held-file", root.string()).rc, 0);
  const bool finished = WaitFinished();
  held->Finish();
  ASSERT_TRUE(finished);
  // reason 11, one unanswered, three files, none infected, one failed.
  EXPECT_EQ(StateLines("0x00232003")[0], "0x00232003 11 1 0 3 0 1 ");
}

// A file the engine scanned only in part (outcome 4: an archive past its
// nesting limit, a member over a limit) is a failed file, not a clean one.
TEST_F(RtscanWalkTest, FileScannedOnlyInPartCountsAsFailed) {
  const fs::path root = dir_ / "tree";
  for (int i = 0; i < 3; ++i) Touch(root / ("f" + std::to_string(i)));
  Load("scan_rc=4");
  ASSERT_EQ(Ods(kStart, "vm-part", root.string()).rc, 0);
  ASSERT_TRUE(WaitFinished());
  EXPECT_EQ(StateLines("0x00232003")[0], "0x00232003 0 0 0 3 0 3 ");
  EXPECT_EQ(Ods(kStop, "vm-part").nr_failed, 3u);
}

// A scanner's answer -> what the walk counts, over an empty file and two
// that are not: outcome 8 of a file the engine never saw (skipped for its
// size or location) is a failed file, but an empty file and a file the
// engine scanned (every detection a "PACP_" one) are scanned. A file the
// engine had no room to read whole (engine-scanned 2) is lost for want of a
// resource, never complete: failed, or infected where found so; a file the
// engine left in part for the profile's limits (outcome 4 of a whole scan)
// is only failed.
struct AnswerCase {
  const char* answer;
  const char* finished;
};
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.answer; }

class RtscanAnswerTest : public RtscanModuleTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(RtscanAnswerTest, CountsOfTheFinishedReport) {
  const fs::path root = dir_ / "tree";
  Touch(root / "empty", "");
  Touch(root / "f1");
  Touch(root / "f2");
  Load(GetParam().answer);
  ASSERT_EQ(Ods(kStart, "vm-answer", root.string()).rc, 0);
  ASSERT_TRUE(WaitFinished());
  EXPECT_EQ(StateLines("0x00232003")[0], GetParam().finished);
  EXPECT_EQ(Scanned().size(), 3u);
  EXPECT_EQ(Ods(kStop, "vm-answer").rc, 0);
}

INSTANTIATE_TEST_SUITE_P(Answers, RtscanAnswerTest,
                         ::testing::Values(AnswerCase{"scan_rc=1,engine_scanned=1", "0x00232003 0 0 0 3 0 0 "},
                                           // A scan error: failed, never scanned.
                                           AnswerCase{"scan_rc=3", "0x00232003 0 0 0 3 0 3 "},
                                           AnswerCase{"scan_rc=8", "0x00232003 0 0 0 3 0 2 "},
                                           AnswerCase{"scan_rc=8,engine_scanned=1", "0x00232003 0 0 0 3 0 0 "},
                                           AnswerCase{"scan_rc=4,engine_scanned=1", "0x00232003 0 0 0 3 0 3 "},
                                           AnswerCase{"scan_rc=4,engine_scanned=2", "0x00232003 12 3 0 3 0 3 "},
                                           AnswerCase{"scan_rc=2,engine_scanned=2", "0x00232003 12 3 0 3 3 0 "}),
                         [](const auto& info) { return testmod::ArgsName(info.param.answer); });

// Drops, for the calling thread only (capabilities are per thread), the
// capabilities that let root open any file; threads it creates inherit
// that. Restored when it goes.
class NoReadAnyFile {
 public:
  NoReadAnyFile() {
    if (syscall(SYS_capget, &head_, saved_) != 0) return;
    __user_cap_data_struct dropped[2];
    memcpy(dropped, saved_, sizeof dropped);
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) dropped[cap / 32].effective &= ~(1u << (cap % 32));
    ok_ = syscall(SYS_capset, &head_, dropped) == 0;
  }
  ~NoReadAnyFile() {
    if (ok_) syscall(SYS_capset, &head_, saved_);
  }

 private:
  __user_cap_header_struct head_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2] = {};
  bool ok_ = false;
};

// A file or a directory the walk cannot open is never passed over: the
// file counts in the files and as failed, the directory as failed. So do
// the entries of a directory that can be listed but not searched, whose
// stat fails: with the directory's entry types taken as they are (no
// filter) and with an extension filter that has every entry stat'ed. The
// directories (the one that cannot be opened, the one that cannot be
// stat'ed) are subtrees never walked: the walk ends with reason 12, b = 2,
// never "complete".
TEST_F(RtscanWalkTest, WhatTheWalkCannotOpenCountsAsFailed) {
  const fs::path root = dir_ / "tree";
  Touch(root / "open.txt");
  Touch(root / "locked.txt");
  Touch(root / "closed" / "inside.txt");
  Touch(root / "listed" / "a.txt");
  Touch(root / "listed" / "b.txt");
  Touch(root / "listed" / "skipped.log");
  fs::create_directories(root / "listed" / "sub");
  fs::permissions(root / "locked.txt", fs::perms::none);
  fs::permissions(root / "closed", fs::perms::none);
  // Listed but not searched: read and write only.
  fs::permissions(root / "listed", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                       fs::perms::others_read);
  Load();
  const struct {
    const char* vm;
    Filter filter;
    uint32_t files, failed;
    const char* finished;
  } cases[] = {
      // open, locked and listed's three files; locked, closed, listed's
      // three files and its directory failed.
      {"vm-locked", Filter{}, 5, 6, "0x00232003 12 2 0 5 0 6 "},
      // Only ".txt" files: the ".log" neither counts nor fails.
      {"vm-locked-txt", Filter{{".txt"}, {}, {}, {}}, 4, 5, "0x00232003 12 2 0 4 0 5 "},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vm);
    fs::remove(ScanPaths());
    {
      // The walk thread starts from this thread, without the right to read
      // any file (a daemon running as another user).
      NoReadAnyFile as_another_user;
      ASSERT_EQ(Ods(kStart, c.vm, root.string(), &c.filter).rc, 0);
    }
    ASSERT_TRUE(WaitFinished(++n));
    EXPECT_EQ(Scanned(), std::vector<std::string>{(root / "open.txt").string()});
    EXPECT_EQ(StateLines("0x00232003").back(), c.finished);
    const OdsAnswer stop = Ods(kStop, c.vm);
    EXPECT_EQ(stop.nr_file, c.files);
    EXPECT_EQ(stop.nr_failed, c.failed);
  }
  fs::permissions(root / "closed", fs::perms::owner_all);
  fs::permissions(root / "listed", fs::perms::owner_all);
}

TEST_F(RtscanWalkTest, TooDeepTreeIsReportedOnceWithItsWholePath) {
  const fs::path root = dir_ / "deep";
  fs::create_directories(root);
  // 520 levels below the root, made relative to stay within PATH_MAX.
  std::string rel;
  for (int i = 0; i < 520; ++i) rel += (i ? "/d" : "d");
  ASSERT_EQ(RunCommand("cd " + ShellQuote(root.string()) + " && mkdir -p " + rel + " && touch " + rel + "/leaf").status, 0);
  Touch(root / "d" / "top");
  Load();
  ASSERT_EQ(Ods(kStart, "vm-deep", root.string()).rc, 0);
  ASSERT_TRUE(WaitFinished());
  const std::vector<std::string> depth = StateLines("0x00132009");
  ASSERT_EQ(depth.size(), 1u);
  // The root is depth 1: the directory at depth 512 is 511 levels below it,
  // named by its whole path.
  std::string path = root.string();
  for (int i = 0; i < 511; ++i) path += "/d";
  // reason 10, b 0, c 1; the file beside the tree may be counted already.
  EXPECT_EQ(depth[0].rfind("0x00132009 10 0 1 ", 0), 0u) << depth[0];
  ASSERT_GT(depth[0].size(), path.size());
  EXPECT_EQ(depth[0].substr(depth[0].size() - path.size() - 1), " " + path);
  EXPECT_EQ(Scanned(), std::vector<std::string>{(root / "d" / "top").string()});
  Ods(kStop, "vm-deep");
}


// Takes every descriptor the process may still open (under a soft limit
// lowered to a little above the highest one open, or to `limit`), so that
// any open fails with EMFILE, until it goes. A descriptor at or above the
// limit that is closed meanwhile frees no room.
class AllDescriptorsTaken {
 public:
  explicit AllDescriptorsTaken(int limit = -1) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    if (DIR* fds = opendir("/proc/self/fd")) {
      while (const struct dirent* e = readdir(fds)) highest = std::max(highest, atoi(e->d_name));
      closedir(fds);
    }
    struct rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, static_cast<rlim_t>(limit >= 0 ? limit : highest + 32));
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    for (;;) {
      const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      taken_.push_back(fd);
    }
    EXPECT_EQ(errno, EMFILE);
  }
  ~AllDescriptorsTaken() {
    for (int fd : taken_) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  AllDescriptorsTaken(const AllDescriptorsTaken&) = delete;
  AllDescriptorsTaken& operator=(const AllDescriptorsTaken&) = delete;

 private:
  struct rlimit saved_ {};
  std::vector<int> taken_;
};

// A directory that cannot be opened for want of a descriptor is waited
// for, never taken as unreadable: one still lost after its wait counts as
// failed and the walk ends with reason 12 (b = such directories), not
// "complete"; one whose descriptor comes during its wait is walked.
TEST_F(RtscanWalkTest, DirectoryLostToDescriptorsIsWaitedForAndNeverComplete) {
  SKIP_WHERE_THE_SANITIZER_NEEDS_DESCRIPTORS();
  const fs::path lost = dir_ / "lost";
  const fs::path later = dir_ / "later";
  Touch(lost / "a");
  Touch(later / "b");
  Load();
  LogCapture log;
  const Filter roots{{}, {lost.string(), later.string()}, {}, {}};
  {
    AllDescriptorsTaken taken;
    ASSERT_EQ(Ods(kStart, "vm-emfile", lost.string(), &roots).rc, 0);
    // The first root is given up after its wait, and the walk waits at the
    // second: the descriptors come back during that wait.
    ASSERT_TRUE(WaitUntil([&] {
      return log.Contains("Directory " + lost.string() + " not walked for want of a resource") &&
             log.Contains("Open " + later.string() + ": Too many open files");
    }));
  }
  ASSERT_TRUE(WaitFinished());
  // reason 12, one directory; one file scanned (clean), the lost root failed.
  EXPECT_EQ(StateLines("0x00232003")[0], "0x00232003 12 1 0 1 0 1 ");
  EXPECT_EQ(Scanned(), std::vector<std::string>{(later / "b").string()});
  EXPECT_EQ(Ods(kStop, "vm-emfile").rc, 0);
}

// The descriptor of this process open on `path`, or -1.
int DescriptorOf(const std::string& path) {
  int found = -1;
  if (DIR* fds = opendir("/proc/self/fd")) {
    while (const struct dirent* e = readdir(fds)) {
      char target[PATH_MAX];
      const std::string link = std::string("/proc/self/fd/") + e->d_name;
      const ssize_t n = readlink(link.c_str(), target, sizeof target);
      if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) found = atoi(e->d_name);
    }
    closedir(fds);
  }
  return found;
}

// A file that cannot be opened for want of a descriptor is waited for as a
// directory is, never taken as unreadable: one still lost after its wait
// counts as failed, named at the default level, and the walk ends with
// reason 12 (b = such files), not "complete"; one whose descriptor comes
// during its wait is scanned.
TEST_F(RtscanWalkTest, FileLostToDescriptorsIsWaitedForAndNeverComplete) {
  SKIP_WHERE_THE_SANITIZER_NEEDS_DESCRIPTORS();
  const fs::path root = dir_ / "files";
  for (const char* name : {"f1", "f2", "f3"}) Touch(root / name);
  const std::string reached = (dir_ / "hold_reached").string();
  const std::string release = (dir_ / "hold_release").string();
  // Made now and renamed into place later: a rename needs no descriptor.
  const std::string ready = (dir_ / "release_ready").string();
  Touch(ready);
  Load("scan_rc=1,hold=1,hold_reached=" + reached + ",hold_release=" + release);
  LogCapture log;
  ASSERT_EQ(Ods(kStart, "vm-file-emfile", root.string()).rc, 0);
  // The first file is held in its scan; the walk waits for it to end
  // before it opens the next.
  ASSERT_TRUE(WaitUntil([&] { return Slurp(reached).find('\n') != std::string::npos; }));
  const std::string held = Slurp(reached).substr(0, Slurp(reached).find('\n'));
  const int held_fd = DescriptorOf(held);
  ASSERT_GE(held_fd, 0) << held;
  const auto lost = [&] { return log.Matching("not scanned for want of a resource: Too many open files"); };
  const auto waits = [&] { return log.Matching(": Too many open files, waiting for the resource").size(); };
  {
    // Every descriptor below the held file's is taken: its close once its
    // scan ends gives the walk none.
    AllDescriptorsTaken taken(held_fd);
    ASSERT_EQ(rename(ready.c_str(), release.c_str()), 0) << strerror(errno);
    // The next file is given up after its wait, and the walk waits at the
    // last one: the descriptors come back during that wait. A file counted
    // as unreadable at once ends the wait too.
    ASSERT_TRUE(WaitUntil([&] { return !lost().empty() || log.Contains("open file failed"); }));
    ASSERT_EQ(lost().size(), 1u) << "a file taken as unreadable for want of a descriptor";
    EXPECT_NE(lost()[0].find("[wox_am/3]"), std::string::npos) << lost()[0];
    ASSERT_GE(waits(), 1u) << "a file is lost only after a wait for a descriptor";
    ASSERT_TRUE(WaitUntil([&] { return waits() >= 2; }));
  }
  ASSERT_TRUE(WaitFinished());
  // reason 12, one file lost; three files, the lost one failed.
  EXPECT_EQ(StateLines("0x00232003")[0], "0x00232003 12 1 0 3 0 1 ");
  EXPECT_EQ(Scanned().size(), 2u);
  EXPECT_EQ(Ods(kStop, "vm-file-emfile").rc, 0);
}

// Makes `levels` nested directories named "c" under `top`, the last
// holding files "f1" and "f2".
void MakeNarrowChain(const fs::path& top, int levels) {
  fs::path dir = top;
  for (int i = 0; i < levels; ++i) dir /= "c";
  Touch(dir / "f1");
  Touch(dir / "f2");
}

// What becomes of the tree while the walk is held below m: m renamed away
// and replaced by a tree of planted files, or the other chains under m
// removed. Either is a live tree changing, not a directory the walk could
// not read: the walk ends complete.
struct ChangeCase {
  const char* what;
  void (*change)(const fs::path& root, const fs::path& middle, const std::string& held);
  uint32_t failed;
  const char* finished;
};
void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.what; }

const ChangeCase kChangeCases[] = {
    // m's other entries count as one failed directory.
    {"replaced",
     [](const fs::path& root, const fs::path& middle, const std::string&) {
       fs::rename(middle, root / "moved");
       for (int i = 0; i < 10; ++i) Touch(middle / ("d" + std::to_string(i)) / "planted");
     },
     1, "0x00232003 0 0 0 2 0 1 "},
    // The nine chains gone after m's listing was read: gone entries count
    // nowhere, as files removed do.
    {"removed",
     [](const fs::path&, const fs::path& middle, const std::string& held) {
       for (int i = 0; i < 10; ++i) {
         const fs::path chain = middle / ("d" + std::to_string(i));
         if (held.rfind(chain.string() + "/", 0) != 0) fs::remove_all(chain);
       }
     },
     0, "0x00232003 0 0 0 2 0 0 "},
};

class RtscanTreeChangeTest : public RtscanModuleTest, public ::testing::WithParamInterface<ChangeCase> {};

// A walk deeper than its few open descriptors takes each directory up
// again by name when it climbs back, and only if it is still the directory
// it left: a directory renamed away and replaced meanwhile is never read as
// the one left (its other entries count as one failed directory); entries
// read ahead and removed since are gone, as files removed are.
TEST_P(RtscanTreeChangeTest, DirectoryChangedWhileTheWalkIsBelowItIsNotReadAsTheOneLeft) {
  const ChangeCase& c = GetParam();
  const fs::path root = dir_ / "tree";
  const fs::path middle = root / "m";
  // Ten chains deeper than the window under m: whichever is walked first,
  // nine are left in m's listing when the walk is at its bottom.
  for (int i = 0; i < 10; ++i) MakeNarrowChain(middle / ("d" + std::to_string(i)), 12);
  const std::string reached = (dir_ / "hold_reached").string();
  const std::string release = (dir_ / "hold_release").string();
  Load("scan_rc=1,hold=1,hold_reached=" + reached + ",hold_release=" + release);
  ASSERT_EQ(Ods(kStart, "vm-swap", root.string()).rc, 0);
  // Its first file is held, so the walk waits at the bottom of a chain.
  ASSERT_TRUE(WaitUntil([&] { return Slurp(reached).find("/f") != std::string::npos; }));
  const std::string held = Slurp(reached);
  c.change(root, middle, held);
  Touch(release);
  ASSERT_TRUE(WaitFinished());
  std::vector<std::string> scanned = Scanned();
  for (const std::string& path : scanned) EXPECT_EQ(path.find("planted"), std::string::npos) << path;
  // The held chain's two files.
  ASSERT_EQ(scanned.size(), 2u);
  EXPECT_EQ(held.substr(0, held.size() - 2), scanned[0].substr(0, scanned[0].size() - 1));
  EXPECT_EQ(StateLines("0x00232003")[0], c.finished);
  const OdsAnswer stop = Ods(kStop, "vm-swap");
  EXPECT_EQ(stop.nr_failed, c.failed);
  EXPECT_EQ(stop.nr_file, 2u);
}

INSTANTIATE_TEST_SUITE_P(Changes, RtscanTreeChangeTest, ::testing::ValuesIn(kChangeCases),
                         [](const auto& info) { return std::string(info.param.what); });

// Directories with entries left at every level of a tree far deeper than
// the walk's open descriptors: every file is found, as find finds them.
TEST_F(RtscanWalkTest, WalkDeeperThanItsDescriptorsReachesEveryFile) {
  const fs::path root = dir_ / "wide";
  fs::path dir = root;
  for (int i = 0; i < 40; ++i) {
    for (int f = 0; f < 4; ++f) Touch(dir / ("f" + std::to_string(f)));
    fs::create_directories(dir / "side");
    Touch(dir / "side" / "s");
    dir /= "n";
  }
  Touch(dir / "bottom");
  Load();
  ASSERT_EQ(Ods(kStart, "vm-wide", root.string()).rc, 0);
  ASSERT_TRUE(WaitFinished());
  EXPECT_EQ(Scanned(), Find(ShellQuote(root.string()) + " -type f"));
  const OdsAnswer stop = Ods(kStop, "vm-wide");
  EXPECT_EQ(stop.nr_failed, 0u);
}

}  // namespace
}  // namespace rtscan_test

namespace rtscan_test {
namespace {

// Roots the administrator names through links, given as the target and as
// scan-list entries: each scanned as what it names, under the name given.
// Roots that cannot be opened by the names given (a link that leads
// nowhere, not there, below a file), alone or beside one that can: never
// walked, so the walk ends not complete (reason 12) with a default-level
// line naming each, while a root that is there is walked as ever.
struct LinkRootCase {
  const char* name;
  std::vector<std::string> roots;    // below the test's tree; several make a scan list
  bool listed;                       // a scan-list entry, not the target
  std::vector<std::string> scanned;  // below the tree, under the given name
  const char* finished;              // "" for the real directory's own line
  std::vector<std::string> lines;    // default-level lines, below the tree
};

const LinkRootCase kLinkRootCases[] = {
    {"real directory", {"real"}, false, {"real/a.sh", "real/sub/b.sh"}, "", {}},
    {"link to it", {"link"}, false, {"link/a.sh", "link/sub/b.sh"}, "", {}},
    {"link to it in the list", {"link"}, true, {"link/a.sh", "link/sub/b.sh"}, "", {}},
    {"link to it in the list with its slash", {"link/"}, true, {"link/a.sh", "link/sub/b.sh"}, "", {}},
    {"link to a file", {"flink"}, true, {"flink"}, "0x00232003 0 0 0 1 0 0 ", {}},
    {"a file", {"real/a.sh"}, false, {"real/a.sh"}, "0x00232003 0 0 0 1 0 0 ", {}},
    {"dangling link", {"dangling"}, true, {}, "0x00232003 12 1 0 0 0 1 ", {"dangling not walked, the link"}},
    {"link loop", {"loop"}, false, {}, "0x00232003 12 1 0 0 0 1 ", {"loop not walked, the link"}},
    {"missing", {"missing"}, false, {}, "0x00232003 12 1 0 0 0 1 ", {"missing not walked, it cannot be opened"}},
    {"below a file", {"real/a.sh/below"}, true, {}, "0x00232003 12 1 0 0 0 1 ",
     {"real/a.sh/below not walked, it cannot be opened"}},
    {"pattern under a missing directory", {"missing/*.sh"}, true, {}, "0x00232003 12 1 0 0 0 1 ",
     {"missing not walked, it cannot be opened"}},
    {"missing beside a real one", {"missing", "real", "gone"}, true, {"real/a.sh", "real/sub/b.sh"},
     "0x00232003 12 2 0 2 0 2 ", {"missing not walked, it cannot be opened", "gone not walked, it cannot be opened"}},
};

TEST_F(RtscanWalkTest, RootNamedThroughALinkIsScannedAsWhatItNames) {
  const fs::path top = dir_ / "links";
  RemovedAtEnd removed(top);
  Touch(top / "real" / "a.sh");
  Touch(top / "real" / "sub" / "b.sh");
  Touch(top / "other" / "c.sh");
  // Inside the tree a link is never followed, to a directory or a file.
  fs::create_directory_symlink("../other", top / "real" / "inner");
  fs::create_symlink("../other/c.sh", top / "real" / "c.sh");
  fs::create_directory_symlink("real", top / "link");
  fs::create_symlink("real/a.sh", top / "flink");
  fs::create_symlink("nowhere", top / "dangling");
  fs::create_symlink("loop", top / "loop");
  Load();
  std::string real_line;
  size_t n = 0;
  for (const LinkRootCase& c : kLinkRootCases) {
    SCOPED_TRACE(c.name);
    fs::remove(ScanPaths());
    LogCapture log(0x1f);
    const std::string vm = "vm-link-" + std::to_string(n);
    Filter filter;
    for (const std::string& root : c.roots) filter.include_dirs.push_back((top / root).string());
    ASSERT_EQ(Ods(kStart, vm, c.listed ? "/nonexistent" : filter.include_dirs[0], c.listed ? &filter : nullptr).rc,
              0);
    ASSERT_TRUE(WaitFinished(++n));
    std::vector<std::string> expected;
    for (const std::string& p : c.scanned) expected.push_back((top / p).string());
    EXPECT_EQ(Scanned(), expected);
    const std::string finished = StateLines("0x00232003").back();
    if (n == 1) real_line = finished;
    EXPECT_EQ(finished, *c.finished ? std::string(c.finished) : real_line);
    for (const std::string& line : c.lines) EXPECT_TRUE(log.Contains(top.string() + "/" + line)) << line;
    Ods(kStop, vm);
  }
  EXPECT_EQ(real_line, "0x00232003 0 0 0 2 0 0 ");
}

}  // namespace
}  // namespace rtscan_test


namespace rtscan_test {
namespace {

// A process in a mount namespace of its own, whose tmpfs lies over top/data
// (c.sh, sub/c2.sh, rel -> sub, abs -> <top>/data/sub) and whose top/bound
// is a bind mount of that sub; its working directory is data/sub, its
// descriptor 3 data and its descriptor 4 data/c.sh. The host's top/data
// and top/bound hold other files under the same names.
class NamespaceHolder {
 public:
  explicit NamespaceHolder(const fs::path& top) {
    const std::string script =
        "mount -t tmpfs rtscan-holder \"$1\" && mkdir \"$1/sub\" && printf x >\"$1/c.sh\" && "
        "printf x >\"$1/sub/c2.sh\" && ln -s sub \"$1/rel\" && ln -s \"$1/sub\" \"$1/abs\" && "
        "mount --bind \"$1/sub\" \"$2\" && cd \"$1/sub\" && "
        "exec 3<\"$1\" 4<\"$1/c.sh\" && echo $$ && exec sleep 600";
    out_ = popen(("exec unshare -m --propagation private sh -c " + ShellQuote(script) + " holder " +
                  ShellQuote((top / "data").string()) + " " + ShellQuote((top / "bound").string()))
                     .c_str(),
                 "r");
    char line[64] = {};
    if (out_ != nullptr && fgets(line, sizeof line, out_) != nullptr) pid_ = atoi(line);
  }
  ~NamespaceHolder() {
    if (pid_ > 0) kill(pid_, SIGKILL);
    if (out_ != nullptr) pclose(out_);
  }
  NamespaceHolder(const NamespaceHolder&) = delete;
  NamespaceHolder& operator=(const NamespaceHolder&) = delete;
  pid_t pid() const { return pid_; }

 private:
  FILE* out_ = nullptr;
  pid_t pid_ = 0;
};

// Roots named through another mount namespace's places under /proc: each
// is what the kernel reaches there (that process's files), never the
// host's directory its link's text names; the host's own directory named
// directly still gives its own files. On a held file system of that
// namespace, its roots are counted held at once without a call.
struct ProcRootCase {
  const char* name;
  std::vector<std::string> roots;    // {T}: the test's tree, {P}: /proc/<holder>
  std::vector<std::string> scanned;  // relative to the first root
  const char* finished;
  bool held = false;  // the namespace's tmpfs is held by a call given up
};

const ProcRootCase kProcRootCases[] = {
    {"its root", {"{P}/root{T}/data"}, {"c.sh", "sub/c2.sh"}, "0x00232003 0 0 0 2 0 0 "},
    {"its working directory", {"{P}/cwd"}, {"c2.sh"}, "0x00232003 0 0 0 1 0 0 "},
    {"its open directory", {"{P}/fd/3"}, {"c.sh", "sub/c2.sh"}, "0x00232003 0 0 0 2 0 0 "},
    {"up from its working directory", {"{P}/cwd/.."}, {"c.sh", "sub/c2.sh"}, "0x00232003 0 0 0 2 0 0 "},
    {"an absolute link through its root", {"{T}/abs"}, {"c2.sh"}, "0x00232003 0 0 0 1 0 0 "},
    {"a relative link in its tree", {"{P}/root{T}/data/rel"}, {"c2.sh"}, "0x00232003 0 0 0 1 0 0 "},
    // An absolute link's text is looked up from this process's own root,
    // as the kernel's lookup of the whole name does: the host's sub.
    {"an absolute link in its tree", {"{P}/root{T}/data/abs"}, {"h2.sh"}, "0x00232003 0 0 0 1 0 0 "},
    {"up from an absolute link in its tree", {"{P}/root{T}/data/abs/.."}, {"h.sh", "sub/h2.sh"},
     "0x00232003 0 0 0 2 0 0 "},
    {"a bind mount in its tree", {"{P}/root{T}/bound"}, {"c2.sh"}, "0x00232003 0 0 0 1 0 0 "},
    {"a file in its tree", {"{P}/root{T}/data/c.sh"}, {""}, "0x00232003 0 0 0 1 0 0 "},
    {"a file it holds open", {"{P}/fd/4"}, {""}, "0x00232003 0 0 0 1 0 0 "},
    {"the host's own directory", {"{T}/data"}, {"h.sh", "sub/h2.sh"}, "0x00232003 0 0 0 2 0 0 "},
    {"its tree held", {"{P}/root{T}/data/sub", "{P}/cwd", "{T}/abs"}, {}, "0x00232003 11 3 0 0 0 3 ", true},
};

std::string Expand(std::string text, const std::string& top, pid_t pid) {
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"{T}", top},
                                 std::pair<std::string, std::string>{"{P}", "/proc/" + std::to_string(pid)}})
    for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
  return text;
}

TEST_F(RtscanWalkTest, RootThroughAnotherMountNamespaceIsWhatTheKernelReachesThere) {
  const fs::path top = dir_ / "ns";
  Touch(top / "data" / "h.sh");
  Touch(top / "data" / "sub" / "h2.sh");
  Touch(top / "bound" / "hb.sh");
  fs::create_directory_symlink("sub", top / "data" / "rel");
  NamespaceHolder holder(top);
  ASSERT_GT(holder.pid(), 0);
  const std::string proc_data = Expand("{P}/root{T}/data", top.string(), holder.pid());
  fs::create_directory_symlink(Expand("{P}/root{T}/data/sub", top.string(), holder.pid()), top / "abs");
  struct stat own {};
  ASSERT_EQ(stat(proc_data.c_str(), &own), 0);
  ASSERT_TRUE(fs::exists(proc_data + "/c.sh"));
  Load();
  size_t n = 0;
  for (const ProcRootCase& c : kProcRootCases) {
    SCOPED_TRACE(c.name);
    fs::remove(ScanPaths());
    Filter filter;
    for (const std::string& root : c.roots) filter.include_dirs.push_back(Expand(root, top.string(), holder.pid()));
    struct Finished {
      std::shared_ptr<ZorbHungJob> job;
      ~Finished() {
        if (job != nullptr) job->Finish();
      }
    } held;
    if (c.held) {
      held.job = ZorbHungJob::Register(nullptr, {});
      ASSERT_NE(held.job, nullptr);
      held.job->LabelOpened(proc_data + "/c.sh", own.st_dev);
      ASSERT_TRUE(held.job->GiveUp());
    }
    const std::string vm = "vm-proc-" + std::to_string(n);
    ASSERT_EQ(Ods(kStart, vm, "/nonexistent", &filter).rc, 0);
    ASSERT_TRUE(WaitFinished(++n));
    std::vector<std::string> expected;
    for (const std::string& p : c.scanned) expected.push_back(filter.include_dirs[0] + (p.empty() ? "" : "/" + p));
    std::vector<std::string> scanned = Scanned();
    std::sort(scanned.begin(), scanned.end());
    EXPECT_EQ(scanned, expected);
    EXPECT_EQ(StateLines("0x00232003").back(), c.finished);
    Ods(kStop, vm);
  }
}

// A lookup given up inside another mount namespace, on an entry that is a
// mount point there alone (this process's mount table cannot say so), holds
// that road alone: never the host's file system its directory lies on, so
// the host's folder of the same name is still scanned, while the road is
// counted held without a call.
TEST_F(RtscanWalkTest, ALookupHeldInAnotherMountNamespaceHoldsNoHostFileSystem) {
  const fs::path top = dir_ / "ns";
  Touch(top / "data" / "h.sh");
  Touch(top / "data" / "sub" / "h2.sh");
  Touch(top / "bound" / "hb.sh");
  NamespaceHolder holder(top);
  ASSERT_GT(holder.pid(), 0);
  const std::string their_top = Expand("{P}/root{T}", top.string(), holder.pid());
  const int top_fd = open(their_top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(top_fd, 0);
  ZorbHungDir in;
  ASSERT_TRUE(ZorbHungDirOf(top_fd, &in));
  close(top_fd);
  std::shared_ptr<ZorbHungJob> job = ZorbHungJob::Register(nullptr, {});
  ASSERT_NE(job, nullptr);
  job->LabelLookup(their_top + "/data", {}, in, "data");
  ASSERT_TRUE(job->GiveUp());
  Load();
  const struct {
    std::string root;
    std::vector<std::string> scanned;
    const char* finished;
  } rows[] = {{(top / "data").string(), {"h.sh", "sub/h2.sh"}, "0x00232003 0 0 0 2 0 0 "},
              {their_top + "/data", {}, "0x00232003 11 1 0 0 0 1 "}};
  size_t n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.root);
    fs::remove(ScanPaths());
    Filter filter;
    filter.include_dirs.push_back(row.root);
    const std::string vm = "vm-held-ns-" + std::to_string(n);
    ASSERT_EQ(Ods(kStart, vm, "/nonexistent", &filter).rc, 0);
    ASSERT_TRUE(WaitFinished(++n));
    std::vector<std::string> expected;
    for (const std::string& p : row.scanned) expected.push_back(row.root + "/" + p);
    std::vector<std::string> scanned = Scanned();
    std::sort(scanned.begin(), scanned.end());
    EXPECT_EQ(scanned, expected);
    EXPECT_EQ(StateLines("0x00232003").back(), row.finished);
    Ods(kStop, vm);
  }
  job->Finish();
}

}  // namespace
}  // namespace rtscan_test
