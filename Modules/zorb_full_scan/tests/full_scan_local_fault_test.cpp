// The local-directory scan where the file system fails it: a read that
// never returns (a FUSE file system of the tests' own, tests/e2e/hang_fs.py,
// whose held file answers no read until the test aborts it), a listing, a
// directory's open and a stat that fail or never answer, and a sync that
// takes its time (injected by this executable's own readdir, fstatat,
// openat and fsync, which the module's calls reach).
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>

#include "full_scan_test_support.h"
#include "fuse_test_mount.h"
#include "zorb_hung_watch.h"

namespace {

// Inode of the directory whose listing fails after its first entries, the
// name whose stat fails and the directory name whose open fails, with the
// error they fail with; 0 / empty: nothing injected.
std::atomic<ino_t> g_failing_dir{0};
char g_failing_name[256];
std::atomic<bool> g_stat_fails{false};
std::atomic<bool> g_open_dir_fails{false};
std::atomic<int> g_error{EIO};
// Every entry listed without its type, as some file systems list.
std::atomic<bool> g_untyped{false};

// A call of the walk held as on a mount that stopped answering: the named
// call on the entry g_held_name never returns until the test lets it go.
enum class HeldCall { kNone, kStat, kOpenDir, kListing };
std::atomic<HeldCall> g_held_call{HeldCall::kNone};
char g_held_name[256];
std::mutex g_held_lock;
std::condition_variable g_held_cond;
bool g_held_released = false;  // under g_held_lock
std::atomic<int> g_held_reached{0};

// The held entry's name, this process's own: a lookup whose name is also a
// mount point elsewhere on the same mount (another test's mount called
// "held") holds its entry alone, as a directory renamed above a mount point
// would, and the rows here hold its whole file system.
std::string HeldName() { return "held-" + std::to_string(getpid()); }

void HoldIf(HeldCall call, const char* name) {
  if (g_held_call.load() != call || strcmp(name, g_held_name) != 0) return;
  g_held_reached += 1;
  std::unique_lock<std::mutex> hold(g_held_lock);
  g_held_cond.wait(hold, [] { return g_held_released; });
}

void ReleaseHeld() {
  std::lock_guard<std::mutex> hold(g_held_lock);
  g_held_released = true;
  g_held_cond.notify_all();
}

// Every fsync is held while set: a disk that takes its time.
std::atomic<bool> g_hold_fsync{false};

// The name of the directory a DIR lists.
std::string NameOf(DIR* dir) {
  char link[64], target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd(dir));
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return "";
  target[n] = '\0';
  const char* slash = strrchr(target, '/');
  return slash != nullptr ? slash + 1 : target;
}

}  // namespace

// The module's calls resolve to these first (the executable exports them).
extern "C" struct dirent* readdir(DIR* dir) {
  static auto real = reinterpret_cast<struct dirent* (*)(DIR*)>(dlsym(RTLD_NEXT, "readdir"));
  if (g_held_call.load() == HeldCall::kListing) HoldIf(HeldCall::kListing, NameOf(dir).c_str());
  struct dirent* entry = real(dir);
  const ino_t failing = g_failing_dir.load();
  struct stat st {};
  if (failing != 0 && entry != nullptr && strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0 &&
      fstat(dirfd(dir), &st) == 0 && st.st_ino == failing) {
    errno = g_error.load();
    return nullptr;
  }
  if (entry != nullptr && g_untyped.load()) entry->d_type = DT_UNKNOWN;
  return entry;
}

extern "C" int fstatat(int dir_fd, const char* name, struct stat* st, int flags) noexcept {
  static auto real = reinterpret_cast<int (*)(int, const char*, struct stat*, int)>(dlsym(RTLD_NEXT, "fstatat"));
  HoldIf(HeldCall::kStat, name);
  if (g_stat_fails.load() && strcmp(name, g_failing_name) == 0) {
    errno = g_error.load();
    return -1;
  }
  return real(dir_fd, name, st, flags);
}

extern "C" int fsync(int fd) {
  static auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
  if (g_hold_fsync.load()) {
    g_held_reached += 1;
    std::unique_lock<std::mutex> hold(g_held_lock);
    g_held_cond.wait(hold, [] { return g_held_released; });
  }
  return real(fd);
}

extern "C" int openat(int dir_fd, const char* name, int flags, ...) {
  static auto real = reinterpret_cast<int (*)(int, const char*, int, ...)>(dlsym(RTLD_NEXT, "openat"));
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  if ((flags & O_DIRECTORY) != 0) HoldIf(HeldCall::kOpenDir, name);
  if (g_open_dir_fails.load() && (flags & O_DIRECTORY) != 0 && strcmp(name, g_failing_name) == 0) {
    errno = g_error.load();
    return -1;
  }
  return real(dir_fd, name, flags, mode);
}

namespace full_scan_test {
namespace {

constexpr const char* kHeld = "a-held.com";
// How long an end that is due at once, or at a bound of a second or two,
// may take on a loaded machine or under a sanitizer; a missed one fails
// then rather than at the end of a long wait.
constexpr auto kEndWithinBound = std::chrono::seconds(10);
// The end line of a walk on a file system held once a read on it was given
// up at the bound, with `entries` files on it: each counts as failed, the
// walk passes over what lies there. The walk's last listing call on that
// file system may still be under way when the watch next looks: then it is
// given up with the held place (no thread more) and the walk counts one more
// failed. Which comes first is the machine's timing; both are true answers.
::testing::Matcher<std::string> HeldWalkEnd(int entries) {
  const auto line = [](int failed, int files) {
    return "0x00132004 11 " + std::to_string(failed) + " 0 " + std::to_string(files) + " 0 " +
           std::to_string(failed) + " ";
  };
  return ::testing::AnyOf(line(entries, entries), line(entries + 1, entries));
}
// The daemon's bound, which a row's argument changes for the process.
constexpr int kDefaultBoundSeconds = 30;
constexpr int kDefaultCap = 32;

class FullScanLocalFaultTest : public FullScanTest {
 protected:
  void TearDown() override {
    g_failing_dir = 0;
    g_stat_fails = false;
    g_open_dir_fails = false;
    g_untyped = false;
    g_error = EIO;
    Unmount();
    g_hold_fsync = false;
    ReleaseHeld();
    // A scan thread given up in a held call comes back once the call fails
    // or is let go.
    EXPECT_TRUE(WaitUntil([] { return zorb_hung_watch_given_up() == 0; })) << "scan threads still held";
    FullScanTest::TearDown();
    g_held_call = HeldCall::kNone;
    {
      std::lock_guard<std::mutex> hold(g_held_lock);
      g_held_released = false;
    }
    g_held_reached = 0;
    zorb_hung_watch_set_bound_seconds(kDefaultBoundSeconds);
    zorb_hung_watch_set_cap(kDefaultCap);
  }

  // scan control's stand-in reads each file through the plug-in and
  // answers "not infected" from the engine.
  void LoadLocal(const fs::path& root, const std::string& extra = "", const std::string& scanctrl_extra = "") {
    Configure({{0x119000, Dispatcher(), ""},
               {kCmdHandler, TestModule(kCmdHandler), "state_log=" + StateLog() + ",state_uuid=1"},
               {kFullScan, "libzorb_full_scan.so", "nr_worker=1,local_scan_root=" + root.string() + extra},
               {kRtscan, TestModule(kRtscan), "log=" + OdsLog() + ",answer=0,answer_size=24"},
               {kScanCtrl, TestModule(kScanCtrl), "answer=0,answer_size=88,scan_read=1,scan_result=1,engine_scanned=1" + scanctrl_extra}});
    ASSERT_TRUE(ModuleMgr::GetInstance()->InitAllModules());
    ASSERT_TRUE(ModuleMgr::GetInstance()->StartAllModules());
  }

  // Mounts the hanging file system (a held file and a plain one) at
  // dir_/hung. The test has checked that the machine can
  // (FuseMountUnavailable): a mount that fails fails the test.
  ::testing::AssertionResult MountHung(const std::string& files = std::string(kHeld) + ":4096,b.com:100",
                                       const std::string& held = kHeld) {
    mount_ = dir_ / "hung";
    reached_ = dir_ / "hung.reached";
    hung_ = std::make_unique<FuseTestMount>(
        mount_, ZORB_HANG_FS_PATH, std::vector<std::string>{reached_.string(), "--files", files, "--held", held});
    if (!hung_->mounted()) return ::testing::AssertionFailure() << hung_->failure();
    return ::testing::AssertionSuccess();
  }

  // Aborts the connection (every held read fails) and detaches the mount.
  void Unmount() { hung_.reset(); }

  bool HeldReadCame() const { return fs::exists(reached_) && fs::file_size(reached_) > 0; }
  // The held requests that reached the server, one line each.
  size_t HeldCallsCame() const {
    std::ifstream in(reached_);
    size_t lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
  }

  std::vector<std::string> LinesOf(const std::string& vm) const {
    std::vector<std::string> lines;
    for (const std::string& line : States())
      if (line.rfind(vm + " ", 0) == 0) lines.push_back(line.substr(vm.size() + 1));
    return lines;
  }
  ::testing::AssertionResult WaitLinesOf(const std::string& vm, size_t count,
                                         std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
    std::vector<std::string> seen;
    WaitUntil([&] { return (seen = LinesOf(vm)).size() >= count; }, deadline);
    if (seen.size() >= count) return ::testing::AssertionSuccess();
    return Seen(::testing::AssertionFailure() << vm << ": waiting for state " << count << ", seen:", States());
  }

  fs::path mount_, reached_;
  std::unique_ptr<FuseTestMount> hung_;
};

// What ends the wait for the held file, and what the local scan's end line
// says then: a cancel (stopped, the held file failed), or the bound of one
// read (not complete: one call given up; the held file failed, and the
// plain one with it, unread: it lies on the file system the read holds;
// HeldWalkEnd).
struct HungCase {
  const char* name;
  bool cancel;
  const char* end;
};
void PrintTo(const HungCase& c, std::ostream* os) { *os << c.name; }

class FullScanLocalHungTest : public FullScanLocalFaultTest, public ::testing::WithParamInterface<HungCase> {};

TEST_P(FullScanLocalHungTest, AHeldReadCostsTheScanItsFileOnly) {
  if (const std::string why = FuseMountUnavailable(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(MountHung());
  // A cancel comes long before the bound; without one, the bound is a second.
  LoadLocal(mount_, GetParam().cancel ? "" : ",hung_call_seconds=1");
  ASSERT_EQ(Start("vm-hung", 2, 1), 0);
  ASSERT_TRUE(WaitUntil([&] { return HeldReadCame(); })) << "the scan never read the held file";
  if (GetParam().cancel) {
    ASSERT_EQ(Stop("vm-hung", 1), 0);
  }
  // The end comes at once after a cancel, or a second after the held read
  // began; one that has not come many times that long after was missed, and
  // only the wait's end would otherwise show it.
  ASSERT_TRUE(WaitLinesOf("vm-hung", 2, kEndWithinBound));
  if (GetParam().cancel)
    EXPECT_EQ(LinesOf("vm-hung")[1], GetParam().end);
  else
    EXPECT_THAT(LinesOf("vm-hung")[1], HeldWalkEnd(2));
}

INSTANTIATE_TEST_SUITE_P(
    Ends, FullScanLocalHungTest,
    ::testing::Values(HungCase{"Cancel", true, "0x00132004 1 0 0 1 0 1 "},
                      HungCase{"Bound", false, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// A root whose lookup never answers (a share that stopped) holds the scan
// inside its start. What stops it there says the end line's reason, as it
// would once the walk runs: the agent's cancel a cancel (1), the module's
// stop terminated (13), never a start that failed (2); the root it held
// counts as failed.
struct HeldStartCase {
  const char* name;
  bool cancel;
  const char* end;
};
void PrintTo(const HeldStartCase& c, std::ostream* os) { *os << c.name; }

class FullScanLocalHeldStartTest : public FullScanLocalFaultTest,
                                   public ::testing::WithParamInterface<HeldStartCase> {};

TEST_P(FullScanLocalHeldStartTest, AStopDuringAHeldStartKeepsItsReason) {
  if (const std::string why = FuseMountUnavailable(); !why.empty()) GTEST_SKIP() << why;
  mount_ = dir_ / "hung";
  reached_ = dir_ / "hung.reached";
  hung_ = std::make_unique<FuseTestMount>(mount_, ZORB_HANG_FS_PATH,
                                          std::vector<std::string>{reached_.string(), "--held-names", "gone"});
  ASSERT_TRUE(hung_->mounted()) << hung_->failure();
  // Far off: only the stop ends the held start.
  LoadLocal(mount_ / "gone", ",hung_call_seconds=600");
  ASSERT_EQ(Start("vm-root", 2, 1), 0);
  ASSERT_TRUE(WaitUntil([&] { return HeldReadCame(); })) << "the start never looked the root up";
  if (GetParam().cancel) ASSERT_EQ(Stop("vm-root", 1), 0);
  else ModuleMgr::GetInstance()->StopAllModules();
  ASSERT_TRUE(WaitLinesOf("vm-root", 2, kEndWithinBound));
  EXPECT_EQ(LinesOf("vm-root")[1], GetParam().end);
}

INSTANTIATE_TEST_SUITE_P(Stops, FullScanLocalHeldStartTest,
                         ::testing::Values(HeldStartCase{"Cancel", true, "0x00132004 1 0 0 0 0 1 "},
                                           HeldStartCase{"ModuleStop", false, "0x00132004 13 0 0 0 0 1 "}),
                         [](const auto& info) { return std::string(info.param.name); });

// The same tree scanned again while its held file's thread is still given
// up: the file system the held read is on is not entered again (its root
// is refused at the start, without a call or a thread), and the worker
// goes on to another machine's scan. With the watch's cap reached, a local
// scan is refused at its start with its own code (-16) rather than queue
// behind held threads.
TEST_F(FullScanLocalFaultTest, TheSameTreeAgainEndsAtOnceAndPastTheCapIsRefused) {
  if (const std::string why = FuseMountUnavailable(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(MountHung());
  LoadLocal(mount_, ",hung_call_seconds=1");
  ASSERT_EQ(Start("vm-a", 2, 1), 0);
  ASSERT_TRUE(WaitLinesOf("vm-a", 2, kEndWithinBound));
  EXPECT_THAT(LinesOf("vm-a")[1], HeldWalkEnd(2));
  // The bound is far off now: only a scan that does not enter the held
  // file again ends within the wait.
  zorb_hung_watch_set_bound_seconds(600);
  ASSERT_EQ(Start("vm-b", 2, 1), 0);
  ASSERT_TRUE(WaitLinesOf("vm-b", 2, kEndWithinBound));
  EXPECT_EQ(LinesOf("vm-b")[1], "0x00132004 2 -110 0 0 0 0 ");
  ASSERT_EQ(Start("vm-other", 2, 2), 0);
  ASSERT_TRUE(WaitLinesOf("vm-other", 1, kEndWithinBound));
  ASSERT_EQ(Stop("vm-other", 2), 0);
  ASSERT_TRUE(WaitLinesOf("vm-other", 2, kEndWithinBound));
  // One thread is given up, however often the place is met; at a cap of
  // one no second is had.
  ASSERT_EQ(zorb_hung_watch_given_up(), 1);
  zorb_hung_watch_set_cap(1);
  ASSERT_EQ(Start("vm-c", 2, 1), 0);
  ASSERT_TRUE(WaitLinesOf("vm-c", 2, kEndWithinBound));
  EXPECT_EQ(LinesOf("vm-c")[1], "0x00132004 2 -16 0 0 0 0 ");
}

// A file system whose reads never answer (its listing does) costs one
// thread, whatever its number of files: once the first read is given up,
// the other files lie on a held file system and count as failed at once.
TEST_F(FullScanLocalFaultTest, AFileSystemWhoseReadsNeverAnswerCostsOneThread) {
  if (const std::string why = FuseMountUnavailable(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(MountHung("a.com:4096,b.com:4096,c.com:4096", "a.com,b.com,c.com"));
  LoadLocal(mount_, ",hung_call_seconds=1");
  ASSERT_EQ(Start("vm-dead", 2, 1), 0);
  ASSERT_TRUE(WaitLinesOf("vm-dead", 2, kEndWithinBound));
  EXPECT_THAT(LinesOf("vm-dead")[1], HeldWalkEnd(3));
  EXPECT_EQ(zorb_hung_watch_given_up(), 1);
  EXPECT_EQ(HeldCallsCame(), 1u) << "a held file was read after the first was given up";
}

// A file's thread given up at the bound comes back (its held read fails
// once the connection is aborted) while scan control still has its
// request: scan control, which runs on that thread, learns it was given
// up, so it neither acts on the file nor reports it after the end line.
TEST_F(FullScanLocalFaultTest, AGivenUpFilesScanLearnsItWasGivenUp) {
  if (const std::string why = FuseMountUnavailable(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(MountHung());
  const fs::path told = dir_ / "given_up.log";
  LoadLocal(mount_, ",hung_call_seconds=1", ",scan_given_up=" + told.string());
  ASSERT_EQ(Start("vm-late", 2, 1), 0);
  ASSERT_TRUE(WaitLinesOf("vm-late", 2, kEndWithinBound));
  EXPECT_THAT(LinesOf("vm-late")[1], HeldWalkEnd(2));
  Unmount();
  const std::string held = (mount_ / kHeld).string();
  std::string line;
  ASSERT_TRUE(WaitUntil([&] {
    std::ifstream in(told);
    for (std::string l; std::getline(in, l);)
      if (l.rfind(held + " ", 0) == 0) line = l;
    return !line.empty();
  })) << "the held file's request never came back";
  EXPECT_EQ(line, held + " 1");
}

TEST_F(FullScanLocalFaultTest, APreemptingScanRunsBehindAHeldRead) {
  if (const std::string why = FuseMountUnavailable(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(MountHung());
  LoadLocal(mount_, ",hung_call_seconds=5");
  // A scheduled local scan, held in its first read; a manual scan of another
  // machine pre-empts it once the held file is given up.
  ASSERT_EQ(Start("vm-hung", 3, 1), 0);
  ASSERT_TRUE(WaitUntil([&] { return HeldReadCame(); })) << "the scan never read the held file";
  ASSERT_EQ(Start("vm-other", 2, 2), 0);
  ASSERT_TRUE(WaitLinesOf("vm-other", 1));
  EXPECT_EQ(LinesOf("vm-other")[0], "0x00132001 0 0 1 0 0 0 ");
  EXPECT_TRUE(WaitLinesOf("vm-hung", 2));
  // Paused with the held file counted in the files and as failed.
  EXPECT_EQ(LinesOf("vm-hung")[1], "0x00132002 0 0 1 1 0 1 ");
  // A cancel ends the paused scan with its end line.
  ASSERT_EQ(Stop("vm-hung", 1), 0);
  ASSERT_TRUE(WaitLinesOf("vm-hung", 3));
  EXPECT_EQ(LinesOf("vm-hung")[2].substr(0, 13), "0x00132004 1 ");
}

// A listing that fails, an entry that cannot be stat'ed and a directory
// that cannot be opened. A file that cannot be had counts as failed (and in
// the files); a directory whose listing cannot be had also leaves the walk
// not complete (reason 12, value: how many), while one gone meanwhile
// (ENOENT) is no part of the tree any more.
enum class Fault { kListing, kStat, kOpenDir };
struct FaultCase {
  const char* name;
  Fault fault;
  const char* target;  // relative to the root ("" the root itself)
  int error;
  const char* end;
  bool untyped = false;  // the listing gives no entry's type
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class FullScanLocalWalkFaultTest : public FullScanLocalFaultTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FullScanLocalWalkFaultTest, EndLineSaysWhatWasWalked) {
  const FaultCase& c = GetParam();
  const fs::path root = dir_ / "tree";
  fs::create_directories(root / "bad");
  for (const char* name : {"f1", "f2", "bad/x1", "bad/x2", "bad/x3"}) std::ofstream(root / name) << "data";
  g_error = c.error;
  g_untyped = c.untyped;
  if (c.fault == Fault::kListing) {
    struct stat st {};
    ASSERT_EQ(::stat((root / c.target).c_str(), &st), 0);
    g_failing_dir = st.st_ino;
  } else {
    snprintf(g_failing_name, sizeof g_failing_name, "%s", c.target);
    (c.fault == Fault::kStat ? g_stat_fails : g_open_dir_fails) = true;
  }
  LoadLocal(root);
  ASSERT_EQ(Start("vm-fault", 2, 1), 0);
  ASSERT_TRUE(WaitLinesOf("vm-fault", 2));
  EXPECT_EQ(LinesOf("vm-fault")[1], c.end);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FullScanLocalWalkFaultTest,
    ::testing::Values(
        // bad/ lists nothing: f1, f2 scanned, bad/ failed and unwalked.
        FaultCase{"Listing", Fault::kListing, "bad", EIO, "0x00132004 12 1 0 2 0 1 "},
        // The root lists nothing: no file, the root failed and unwalked.
        FaultCase{"RootListing", Fault::kListing, "", EIO, "0x00132004 12 1 0 0 0 1 "},
        FaultCase{"OpenDir", Fault::kOpenDir, "bad", EIO, "0x00132004 12 1 0 2 0 1 "},
        FaultCase{"OpenDirRefused", Fault::kOpenDir, "bad", EACCES, "0x00132004 12 1 0 2 0 1 "},
        // bad/ went away between its listing and its open: complete.
        FaultCase{"OpenDirGone", Fault::kOpenDir, "bad", ENOENT, "0x00132004 0 0 0 2 0 1 "},
        // f2 cannot be stat'ed: f1 and bad/'s three scanned, f2 in the
        // files and failed; the walk itself is complete.
        FaultCase{"Stat", Fault::kStat, "f2", EIO, "0x00132004 0 0 0 5 0 1 "},
        // f2 went away after the listing: counted nowhere.
        FaultCase{"StatGone", Fault::kStat, "f2", ENOENT, "0x00132004 0 0 0 4 0 0 "},
        // bad/ cannot be stat'ed, its listing names it a directory or gives
        // no type: a subtree never walked, failed and unwalked.
        FaultCase{"StatDir", Fault::kStat, "bad", EIO, "0x00132004 12 1 0 2 0 1 "},
        FaultCase{"StatUntyped", Fault::kStat, "bad", EIO, "0x00132004 12 1 0 2 0 1 ", true},
        // Gone after the listing: counted nowhere.
        FaultCase{"StatUntypedGone", Fault::kStat, "bad", ENOENT, "0x00132004 0 0 0 2 0 0 ", true}),
    [](const auto& info) { return std::string(info.param.name); });

// A call of the walk itself (the stat of an entry, the open of a
// directory, its listing) that never answers, as on a hard network mount
// that stopped: at the bound the walk is given up and the scan ends not
// complete (reason 11, one call; the entry it held failed), or, cancelled
// first, ends stopped; either way the only worker is free again at once
// and another machine's scan starts.
struct HeldWalkCase {
  const char* name;
  HeldCall call;
  bool cancel;
  const char* end;
  bool slow_hook = false;  // the module's given-up hook is held a while before it counts
};

// Holds the thread that logs the walk's give-up for a while, inside the
// module's given-up hook and before it counts the failed entry: the scan's
// end must still carry that count.
class SlowGiveUpHook {
 public:
  SlowGiveUpHook() { previous_ = g_log_set_default_handler(Handle, &previous_); }
  ~SlowGiveUpHook() { g_log_set_default_handler(previous_, nullptr); }
  SlowGiveUpHook(const SlowGiveUpHook&) = delete;
  SlowGiveUpHook& operator=(const SlowGiveUpHook&) = delete;

 private:
  static void Handle(const gchar* domain, GLogLevelFlags level, const gchar* text, gpointer data) {
    if (strstr(text, "counted as failed, the walk is given up") != nullptr)
      std::this_thread::sleep_for(std::chrono::milliseconds(500));  // several of the waiter's slices
    // A line logged while the handler is being set finds no previous one yet.
    const GLogFunc previous = *static_cast<GLogFunc*>(data);
    (previous != nullptr ? previous : g_log_default_handler)(domain, level, text, nullptr);
  }
  GLogFunc previous_ = nullptr;
};
void PrintTo(const HeldWalkCase& c, std::ostream* os) { *os << c.name; }

class FullScanLocalHeldWalkTest : public FullScanLocalFaultTest,
                                  public ::testing::WithParamInterface<HeldWalkCase> {};

TEST_P(FullScanLocalHeldWalkTest, AHeldWalkEndsTheScanAndFreesTheWorker) {
  const HeldWalkCase& c = GetParam();
  const fs::path root = dir_ / "tree";
  fs::create_directories(root / HeldName());
  // It is the only entry: the walk meets it first, with nothing scanned.
  std::ofstream(root / HeldName() / "x") << "data";
  snprintf(g_held_name, sizeof g_held_name, "%s", HeldName().c_str());
  g_held_call = c.call;
  LoadLocal(root, ",hung_call_seconds=2");
  std::unique_ptr<SlowGiveUpHook> slow;
  if (c.slow_hook) slow = std::make_unique<SlowGiveUpHook>();
  ASSERT_EQ(Start("vm-held", 2, 1), 0);
  ASSERT_TRUE(WaitUntil([] { return g_held_reached.load() > 0; })) << "the walk never reached the held call";
  if (c.cancel) {
    ASSERT_EQ(Stop("vm-held", 1), 0);
  }
  ASSERT_TRUE(WaitLinesOf("vm-held", 2, kEndWithinBound));
  EXPECT_EQ(LinesOf("vm-held")[1], c.end);
  // The worker is free: an on-demand scan of another machine starts.
  ASSERT_EQ(Start("vm-other", 2, 2), 0);
  ASSERT_TRUE(WaitLinesOf("vm-other", 1, kEndWithinBound));
  EXPECT_EQ(LinesOf("vm-other")[0], "0x00132001 0 0 1 0 0 0 ");
}

INSTANTIATE_TEST_SUITE_P(
    HeldCalls, FullScanLocalHeldWalkTest,
    ::testing::Values(HeldWalkCase{"Stat", HeldCall::kStat, false, "0x00132004 11 1 0 0 0 1 "},
                      HeldWalkCase{"OpenDir", HeldCall::kOpenDir, false, "0x00132004 11 1 0 0 0 1 "},
                      HeldWalkCase{"Listing", HeldCall::kListing, false, "0x00132004 11 1 0 0 0 1 "},
                      HeldWalkCase{"StatCancelled", HeldCall::kStat, true, "0x00132004 1 0 0 0 0 1 "},
                      HeldWalkCase{"ListingCancelled", HeldCall::kListing, true, "0x00132004 1 0 0 0 0 1 "},
                      // The end is told only once the give-up was counted.
                      HeldWalkCase{"StatSlowHook", HeldCall::kStat, false, "0x00132004 11 1 0 0 0 1 ", true},
                      HeldWalkCase{"OpenDirSlowHook", HeldCall::kOpenDir, false, "0x00132004 11 1 0 0 0 1 ", true},
                      HeldWalkCase{"ListingSlowHook", HeldCall::kListing, false, "0x00132004 11 1 0 0 0 1 ", true}),
    [](const auto& info) { return std::string(info.param.name); });

// The same tree scanned again while a call of its walk is still held: the
// held directory is a place the walk does not enter again. Its second scan
// ends at once, not complete (reason 11, the place failed), without a new
// call there and without a second thread given up, whatever the bound. A
// held listing holds the directory's whole file system, and so does a held
// lookup (a stat, an open) hold the file system of the directory it was
// made in, the tree's root with it: the second scan is refused at its root.
class FullScanLocalHeldPlaceTest : public FullScanLocalFaultTest, public ::testing::WithParamInterface<HeldCall> {};

TEST_P(FullScanLocalHeldPlaceTest, AHeldDirectoryIsNotEnteredAgain) {
  const fs::path root = dir_ / "tree";
  fs::create_directories(root / HeldName());
  std::ofstream(root / HeldName() / "x") << "data";
  snprintf(g_held_name, sizeof g_held_name, "%s", HeldName().c_str());
  g_held_call = GetParam();
  LoadLocal(root, ",hung_call_seconds=1");
  ASSERT_EQ(Start("vm-first", 2, 1), 0);
  ASSERT_TRUE(WaitLinesOf("vm-first", 2, kEndWithinBound));
  EXPECT_EQ(LinesOf("vm-first")[1], "0x00132004 11 1 0 0 0 1 ");
  ASSERT_EQ(zorb_hung_watch_given_up(), 1);
  // Far off: only a walk that does not meet the held call again ends in time.
  zorb_hung_watch_set_bound_seconds(600);
  ASSERT_EQ(Start("vm-again", 2, 1), 0);
  ASSERT_TRUE(WaitLinesOf("vm-again", 2, kEndWithinBound));
  EXPECT_EQ(LinesOf("vm-again")[1], "0x00132004 2 -110 0 0 0 0 ");
  EXPECT_EQ(g_held_reached.load(), 1);
  EXPECT_EQ(zorb_hung_watch_given_up(), 1);
}

INSTANTIATE_TEST_SUITE_P(HeldCalls, FullScanLocalHeldPlaceTest,
                         ::testing::Values(HeldCall::kStat, HeldCall::kOpenDir, HeldCall::kListing),
                         [](const auto& info) {
                           switch (info.param) {
                             case HeldCall::kStat: return std::string("Stat");
                             case HeldCall::kOpenDir: return std::string("OpenDir");
                             default: return std::string("Listing");
                           }
                         });

// The watch's cap filled by other modules' threads while a walk runs: the
// next file it reaches is refused before a thread is started for it (its
// scan could only wait behind calls that never return) and the scan ends
// not complete, instead of scanning on as if nothing were held.
TEST_F(FullScanLocalFaultTest, AFileReachedWithTheCapFullIsRefused) {
  const fs::path root = dir_ / "tree";
  fs::create_directories(root / HeldName());
  std::ofstream(root / HeldName() / "f1") << "data";
  std::ofstream(root / HeldName() / "f2") << "data";
  snprintf(g_held_name, sizeof g_held_name, "%s", HeldName().c_str());
  g_held_call = HeldCall::kOpenDir;
  // The open held here is never given up: the bound is far off.
  LoadLocal(root, ",hung_call_seconds=600");
  ASSERT_EQ(Start("vm-cap", 2, 1), 0);
  ASSERT_TRUE(WaitUntil([] { return g_held_reached.load() > 0; })) << "the walk never reached the held call";
  // Another thread, long held, takes the only slot.
  zorb_hung_watch_set_cap(1);
  auto other = ZorbHungJob::Register(nullptr, {});
  ASSERT_NE(other, nullptr);
  other->clock()->store(zorb_monotonic_us() - 700LL * 1000000);
  ASSERT_TRUE(WaitUntil([] { return zorb_hung_watch_full() != 0; }));
  ReleaseHeld();
  ASSERT_TRUE(WaitLinesOf("vm-cap", 2, kEndWithinBound));
  EXPECT_EQ(LinesOf("vm-cap")[1], "0x00132004 11 1 0 1 0 1 ");
  EXPECT_EQ(other->Finish(), ZorbHungEnd::kGivenUp);
}

// A state-file save whose sync takes its time (a slow or failing disk)
// holds its own request only: another request of the module, which takes
// the module's lock, answers meanwhile.
TEST_F(FullScanLocalFaultTest, ASaveWaitingForItsDiskHoldsNoOtherRequest) {
  LoadLocal(dir_ / "tree");
  ASSERT_EQ(Start("vm-save", 2, 2), 0);
  ASSERT_TRUE(WaitLinesOf("vm-save", 1));
  g_hold_fsync = true;
  auto save = std::async(std::launch::async, [] {
    char uuid[48] = "vm-save";
    zorb_event_release(SendToDispatcher(0x11900b, true, uuid, sizeof uuid));
  });
  ASSERT_TRUE(WaitUntil([] { return g_held_reached.load() > 0; })) << "the save never synced";
  auto other = std::async(std::launch::async, [] { return Stop("vm-none", 2); });
  // Milliseconds when the lock is free; the sync is held until let go.
  const bool answered = other.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  g_hold_fsync = false;
  ReleaseHeld();
  save.wait();
  ASSERT_TRUE(answered) << "a request of the module waited for a save's sync";
  EXPECT_EQ(other.get(), -2);
}

}  // namespace
}  // namespace full_scan_test
