// The on-access scan module in front of the real scan control module: a
// provider's file event carries a plug-in over a real file, scan control
// scans it with the engine and its verdict comes back to the provider.
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include "amscan_events.h"
#include "amscan_metrics_support.h"
#include "amscan_preread_support.h"
#include "clock_step.h"
#include "command_output.h"
#include "dispatcher_test_support.h"
#include "empty_event.h"
#include "fuse_test_mount.h"
#include "log_capture.h"
#include "scanctrl_config_support.h"
#include "scanctrl_scan_support.h"
#include "task_limit.h"
#include "testmod_support.h"
#include "wait_until.h"
#include "zorb_file_ioplugin.h"
#include "zorb_hung_watch.h"

namespace {

namespace fs = std::filesystem;
using namespace scantest;

constexpr const char* kVm = "vm-0001";
constexpr int kTestVirusType = 3;  // the demo pattern set's type of the test file

class AmscanScanTest : public testmod::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    saved_platform_ = zorb_running_platform;
    zorb_running_platform = 1;
    fs::copy_file(ZORB_SCANCTRL_PATH, dir_ / "libzorb_scanctrl.so");
    fs::copy_file(ZORB_METAINV_PATH, dir_ / "libzorb_metainv.so");
    fs::copy_file(ZORB_AMSCAN_PATH, dir_ / "libzorb_amscan.so");
    for (const auto& e : fs::directory_iterator(ZORB_BRENX_PATTERNS)) fs::copy_file(e.path(), dir_ / e.path().filename());
  }
  void TearDown() override {
    ModuleTest::TearDown();
    zorb_running_platform = saved_platform_;
    unsetenv("TZ");
    tzset();
  }

  // tune: more of the machine's one profile, after the test file's deny.
  void Load(const std::function<void(zorb_am_config*)>& tune = {}) {
    Configure({{0x119000, Dispatcher(), ""},
               {0x132000, TestModule(0x132000), "scan_results=" + Results()},
               {0x332000, TestModule(0x332000), ""},
               {0x419000, "libzorb_metainv.so", ""},
               {0x47d000, "libzorb_scanctrl.so", ""},
               {ZORB_EVENT_AMSCAN, "libzorb_amscan.so", ""}});
    ASSERT_TRUE(ModuleMgr::GetInstance()->InitAllModules());
    ASSERT_TRUE(ModuleMgr::GetInstance()->StartAllModules());
    scantest::SendGlobalConfig([](zorb_global_config* g) {
      g->max_file_scan_size_mb = 64;
      g->feature_mask = 0x4000;  // anti-malware on
      g->cpu_level = 1;
    });
    // One profile for every hour: real-time scanning always on; deny the test file.
    scantest::SendOneProfile(kVm, [&](zorb_vm_config*, zorb_am_config* a) {
      a->type_actions_1st[kTestVirusType] = 0;
      a->type_actions_2nd[kTestVirusType] = 25;
      if (tune) tune(a);
    });
  }

  // A provider's plug-in over path: the engine's I/O slots and the full
  // status record of its descriptor (as OpenPlugin makes it).
  static VSIOPlugIn* ProviderPlugin(const std::string& path) { return OpenPlugin(path); }

  // A real-time request for path from this machine, as a provider sends it.
  static zorb_scan_request* Request(const std::string& path, uint64_t size) {
    return amscantest::ProviderRequest(kVm, path, size);
  }

  // A pre-read of path from a provider (amscan_preread_support.h).
  static std::pair<uint32_t, int32_t> PreRead(const std::string& path, VSIOPlugIn* opened = nullptr) {
    return amscantest::PreRead(kVm, path, opened);
  }

  std::string File(const std::string& name, const std::string& content) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  std::string Results() const { return (dir_ / "scan_results.log").string(); }

  // Waits until the file system's clock has moved a whole step past the
  // file's times (a second where they are whole seconds, else a tick of
  // the coarse clock file times are taken from), so a verdict of it may be
  // kept.
  static void WaitSettled(const std::string& path) {
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    const auto ns = [](const struct timespec& t) { return static_cast<uint64_t>(t.tv_sec) * 1000000000ull + t.tv_nsec; };
    const uint64_t newest = std::max(ns(st.st_ctim), ns(st.st_mtim));
    struct timespec res {};
    clock_getres(CLOCK_REALTIME_COARSE, &res);
    const bool whole = st.st_ctim.tv_nsec == 0 && st.st_mtim.tv_nsec == 0;
    const uint64_t step = whole ? 1000000000ull : ns(res);
    ASSERT_TRUE(WaitUntil([&] {
      struct timespec now {};
      clock_gettime(CLOCK_REALTIME_COARSE, &now);
      return ns(now) > newest + step;
    }));
  }

  static int SlotNow() {
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    return local.tm_wday * 24 + local.tm_hour;
  }

  int32_t saved_platform_ = 0;
};

TEST_F(AmscanScanTest, TestVirusInAProviderEventIsDeniedAndACleanFileIsCached) {
  Load();
  const std::string test_file = File("test_file.com", TestVirusText());
  EXPECT_EQ(PreRead(test_file), std::make_pair(3u, 2)) << "denied, infected";
  ASSERT_TRUE(WaitUntil([&] { return !ReadLines(Results()).empty(); }));
  EXPECT_NE(ReadLines(Results())[0].find(" name=Eicar_test_file "), std::string::npos);

  const std::string clean = File("clean.txt", "nothing to see\n");
  WaitSettled(clean);
  LogCapture log;
  EXPECT_EQ(PreRead(clean).first, 1u);
  EXPECT_FALSE(log.Contains("[AMSCAN] Hit AMRT cache"));
  EXPECT_EQ(PreRead(clean).first, 1u);
  EXPECT_TRUE(log.Contains("[AMSCAN] Hit AMRT cache, skip scanning, target=" + clean));
  EXPECT_EQ(PreRead(test_file).first, 3u) << "an infected file is never cached";
}

// A file the engine cannot scan whole (a ZIP member above the profile's
// 1 MiB) met on access: the unscannable-file action is taken, and whatever
// it did to the file is told to the command handler as a detection is,
// naming the file and the action; pass lets the file through in silence.
// The verdicts are the table's: deny answers 3, the others allow. So for a
// file the engine had no room to read whole (a member above its memory
// bound, with no folder to spill it to): the same action on the same
// unscannable outcome, never a failed scan let through.
struct UnscannableCase {
  const char* name;
  uint8_t action;  // the profile's action for unscannable files
  uint32_t verdict;
  bool reported, kept;
  bool no_room = false;  // the member passes the engine's room, not the profile's limit
};
void PrintTo(const UnscannableCase& c, std::ostream* os) { *os << c.name; }

class AmscanUnscannableTest : public AmscanScanTest, public ::testing::WithParamInterface<UnscannableCase> {};

TEST_P(AmscanUnscannableTest, WhatTheActionDidIsReportedAndPassIsSilent) {
  const UnscannableCase& c = GetParam();
  Load([&](zorb_am_config* a) {
    a->flags |= SFLAG_EXTRACT_ARCHIVE;
    a->extract_file_size = c.no_room ? 1 << 30 : 1 << 20;
    a->scanlayer_decompress = 2;
    a->action_other = c.action;
    if (c.no_room) a->path_tmp = "/nonexistent/spill";
  });
  const std::string archive = (dir_ / "big_member.zip").string();
  ASSERT_TRUE(c.no_room ? scantest::WriteZipOfZeros(archive, 129 << 20) : scantest::WriteZipWithA2MiBMember(archive));
  const std::string before = ReadFile(archive);
  EXPECT_EQ(PreRead(archive), std::make_pair(c.verdict, 4)) << "unscannable";
  EXPECT_EQ(fs::exists(archive), c.kept);
  if (c.kept) {
    EXPECT_EQ(ReadFile(archive), before);
  }
  // Findings reach the command handler in the order they were sent: once
  // the test file read after it is reported, the archive's finding, had
  // one been sent, is there before it.
  const std::string test_file = File("test_file.com", TestVirusText());
  EXPECT_EQ(PreRead(test_file), std::make_pair(3u, 2));
  ASSERT_TRUE(WaitUntil([&] {
    const std::vector<std::string> lines = ReadLines(Results());
    return !lines.empty() && lines.back().rfind("path=" + test_file + " ", 0) == 0;
  }));
  const std::vector<std::string> lines = ReadLines(Results());
  ASSERT_EQ(lines.size(), c.reported ? 2u : 1u);
  if (!c.reported) return;
  EXPECT_EQ(lines[0].rfind("path=" + archive + " ", 0), 0u) << lines[0];
  EXPECT_EQ(scantest::ResultField(lines[0], "act1"), std::to_string(c.action)) << lines[0];
  EXPECT_EQ(scantest::ResultField(lines[0], "result1"), "0") << lines[0];
  // The unscannable file's node says the same.
  EXPECT_EQ(scantest::ResultField(lines[0], "each"), "4:" + std::to_string(c.action) + "/0/25/0") << lines[0];
}

INSTANTIATE_TEST_SUITE_P(Actions, AmscanUnscannableTest,
                         ::testing::Values(UnscannableCase{"Pass", 25, 1, false, true},
                                           UnscannableCase{"Delete", 4, 1, true, false},
                                           UnscannableCase{"Deny", 0, 3, true, true},
                                           UnscannableCase{"PassWithoutRoom", 25, 1, false, true, true},
                                           UnscannableCase{"DenyWithoutRoom", 0, 3, true, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The verdict a provider gets is the scan of the descriptor it opened; the
// cache keeps it for that file only. A file of the same size renamed over
// the name before the event is sent, or after, is scanned at its next read.
TEST_F(AmscanScanTest, AFileRenamedOverTheOpenedNameIsNeverAnsweredFromTheOpenedFilesVerdict) {
  Load();
  const std::string virus = TestVirusText();
  const struct {
    const char* name;
    bool renamed_before_the_event;
  } rows[] = {{"renamed_before.com", true}, {"renamed_after.com", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = File(row.name, std::string(virus.size(), 'c'));
    const std::string incoming = File(std::string("incoming_") + row.name, virus);
    VSIOPlugIn* opened = ProviderPlugin(path);
    if (row.renamed_before_the_event) {
      ASSERT_EQ(rename(incoming.c_str(), path.c_str()), 0);
    }
    EXPECT_EQ(PreRead(path, opened).first, 1u) << "the opened descriptor holds the clean bytes";
    if (!row.renamed_before_the_event) {
      ASSERT_EQ(rename(incoming.c_str(), path.c_str()), 0);
    }
    for (int read = 0; read < 2; ++read) EXPECT_EQ(PreRead(path).first, 3u) << "read " << read;
  }
}

// A pattern update adding a signature for a file the cache holds as clean.
// The update flushes the cache when its event arrives, but the engine object
// that loads the new patterns is made later, in a pool thread: a read in
// between is scanned by the old engine. Here the update's event reaches the
// on-access module first and scan control only after that read has begun,
// the worst order the pool can give. The old engine's verdict is never
// served once the new engine serves, whether its read ends before the new
// engine serves or sits in the old engine until after.
struct BetweenCase {
  const char* name;
  bool inside_the_old_engine_across_the_switch;
};

class AmscanEngineSwitchTest : public AmscanScanTest, public ::testing::WithParamInterface<BetweenCase> {
 protected:
  // The pattern update's event, delivered to one of its listeners.
  static void PatternUpdateTo(uint32_t module) {
    SendEmptyEvent(module, ZORB_EVENT_DISPATCHER_ID, ZORB_EVENT_DISPATCHER_PATTERN_UPDATE, true);
  }
};

TEST_P(AmscanEngineSwitchTest, AVerdictOfTheEngineBeforeAPatternUpdateIsNeverServedAfterIt) {
  Load();
  const std::string dropper = File("dropper.bin", "has othersignature inside");
  WaitSettled(dropper);
  EXPECT_EQ(PreRead(dropper).first, 1u);
  LogCapture log;
  EXPECT_EQ(PreRead(dropper).first, 1u);
  ASSERT_TRUE(log.Contains("[AMSCAN] Hit AMRT cache, skip scanning, target=" + dropper)) << "cached as clean";
  ASSERT_EQ(RunCommand(std::string("python3 ") + ZORB_MAKE_PATTERN + " . 'brx$vpn.' 100200 --type '2 25 Test_Virus' --sig "
                       "'Other_sig 0 0 - 6f746865727369676e6174757265'")
                .status,
            0);
  PatternUpdateTo(ZORB_EVENT_AMSCAN);
  VSIOPlugIn* opened = ProviderPlugin(dropper);
  auto* ctx = static_cast<FileContext*>(opened->context);
  std::pair<uint32_t, int32_t> between{};
  std::thread read;
  if (GetParam().inside_the_old_engine_across_the_switch) {
    ctx->gate_closed = true;
    read = std::thread([&] { between = PreRead(dropper, opened); });
    std::unique_lock<std::mutex> lock(ctx->m);
    ASSERT_TRUE(ctx->cv.wait_for(lock, std::chrono::seconds(60), [&] { return ctx->waiting; }));
  } else {
    between = PreRead(dropper, opened);
    EXPECT_EQ(between.first, 1u) << "scanned by the old engine";
  }
  // Scan control's restart is posted to the pool; once it has run, the new
  // engine serves.
  PatternUpdateTo(ZORB_EVENT_SCANENGINE);
  ASSERT_TRUE(WaitUntil([&] { return log.Contains("<--scanctrl_restart_sctrl()"); }));
  ASSERT_NE(ReadFile("pattern.info").find("brx$vpn.002"), std::string::npos);
  if (read.joinable()) {
    {
      std::lock_guard<std::mutex> lock(ctx->m);
      ctx->gate_closed = false;
    }
    ctx->cv.notify_all();
    read.join();
    EXPECT_EQ(between.first, 1u) << "the old engine finishes its scan";
  }
  for (int again = 0; again < 2; ++again) EXPECT_EQ(PreRead(dropper).first, 3u) << "read " << again;
}

INSTANTIATE_TEST_SUITE_P(Reads, AmscanEngineSwitchTest,
                         ::testing::Values(BetweenCase{"EndsBeforeTheNewEngineServes", false},
                                           BetweenCase{"SitsInTheOldEngineUntilAfter", true}),
                         [](const auto& info) { return std::string(info.param.name); });

uint64_t StatNs(const struct timespec& t) { return static_cast<uint64_t>(t.tv_sec) * 1000000000ull + t.tv_nsec; }

uint64_t CoarseNowNs() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return StatNs(now);
}

// The memory file system of the tests (a FUSE stand-in) mounted with the
// row's options.
template <typename Case>
class AmscanMemoryFsTest : public AmscanScanTest, public ::testing::WithParamInterface<Case> {
 protected:
  void TearDown() override {
    mount_.reset();
    AmscanScanTest::TearDown();
  }
  ::testing::AssertionResult Mount() {
    mount_ = std::make_unique<FuseTestMount>(root_, ZORB_MEMORY_FS_PATH, this->GetParam().options);
    if (!mount_->mounted()) return ::testing::AssertionFailure() << mount_->failure();
    return ::testing::AssertionSuccess();
  }
  const fs::path root_ = dir_ / "mem";
  std::unique_ptr<FuseTestMount> mount_;
};

// A clean file read once (scanned), then rewritten with the test file of
// the same size within the same step of its file system's clock, in place
// or truncated and written: same inode, same change and modification times.
// The file systems: whole-second times and times from the coarse clock (a
// change time that moves once per tick, as a kernel's own file systems
// without fine-grained times), both on this host's clock; and stand-ins
// whose step is not this host's: FAT (2-s steps, the change time is the
// modification time), exFAT (10-ms steps), and whole seconds from a server
// whose clock is 1 s or 3 s behind this host's. On those the read comes
// once this host's clock is a second (whole-second times) or a tick past
// the file's times. Every read after the rewrite is scanned and denied,
// four tries each; a try whose rewrite landed in the next step shows
// nothing and is made again with a new file.
struct RewriteCase {
  const char* name;
  std::vector<std::string> options;  // the memory file system's
  bool truncate;
  bool past_host_step;  // read once this host's clock is a step past the times
};
void PrintTo(const RewriteCase& c, std::ostream* os) { *os << c.name; }

using AmscanSameStepRewriteTest = AmscanMemoryFsTest<RewriteCase>;

TEST_P(AmscanSameStepRewriteTest, ARewriteWithinTheStepIsScannedAgainAndDenied) {
  if (const std::string why = FuseMountUnavailable(); !why.empty()) GTEST_SKIP() << why;
  Load();
  ASSERT_TRUE(Mount());
  const std::string virus = TestVirusText();
  struct timespec res {};
  clock_getres(CLOCK_REALTIME_COARSE, &res);
  const uint64_t tick = StatNs(res);
  int tries = 0;
  for (int attempt = 0; attempt < 1000 && tries < 4; ++attempt) {
    const std::string path = (root_ / ("f" + std::to_string(attempt) + ".com")).string();
    std::ofstream(path, std::ios::binary) << std::string(virus.size(), 'c');
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    if (GetParam().past_host_step) {
      const uint64_t newest = std::max(StatNs(before.st_ctim), StatNs(before.st_mtim));
      const uint64_t host_step = newest % 1000000000ull == 0 ? 1000000000ull : tick;
      ASSERT_TRUE(WaitUntil([&] { return CoarseNowNs() >= newest + host_step; }, std::chrono::seconds(10)));
    }
    ASSERT_EQ(PreRead(path), std::make_pair(1u, 1)) << "scanned, clean";
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | (GetParam().truncate ? O_TRUNC : 0));
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, virus.data(), virus.size(), 0), static_cast<ssize_t>(virus.size()));
    close(fd);
    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    ASSERT_EQ(after.st_ino, before.st_ino);
    ASSERT_EQ(after.st_size, before.st_size);
    if (StatNs(after.st_ctim) != StatNs(before.st_ctim) || StatNs(after.st_mtim) != StatNs(before.st_mtim)) continue;
    ++tries;
    for (int read = 0; read < 2; ++read)
      EXPECT_EQ(PreRead(path), std::make_pair(3u, 2)) << "try " << tries << ", read " << read;
  }
  EXPECT_EQ(tries, 4) << "too few rewrites kept the times of the file's first state";
}

const std::vector<std::string> kWhole = {"--whole-seconds"};
const std::vector<std::string> kTick = {"--tick-times"};
const std::vector<std::string> kFat = {"--step-ms", "2000", "--ctime-is-mtime"};
const std::vector<std::string> kExfat = {"--step-ms", "10"};
const std::vector<std::string> kBehind1 = {"--whole-seconds", "--clock-offset-ms", "-1000"};
const std::vector<std::string> kBehind3 = {"--whole-seconds", "--clock-offset-ms", "-3000"};
// The kernel's write-back cache: a write's times are this host's clock's,
// whatever the server's (3 s ahead, behind or the same), in whole seconds
// or in ticks.
const std::vector<std::string> kBackAheadWhole = {"--writeback-cache", "--whole-seconds", "--clock-offset-ms", "3000"};
const std::vector<std::string> kBackBehindWhole = {"--writeback-cache", "--whole-seconds", "--clock-offset-ms",
                                                   "-3000"};
const std::vector<std::string> kBackSameWhole = {"--writeback-cache", "--whole-seconds"};
const std::vector<std::string> kBackAheadNs = {"--writeback-cache", "--clock-offset-ms", "3000"};
const std::vector<std::string> kBackBehindNs = {"--writeback-cache", "--clock-offset-ms", "-3000"};
const std::vector<std::string> kBackSameNs = {"--writeback-cache"};

INSTANTIATE_TEST_SUITE_P(Rewrites, AmscanSameStepRewriteTest,
                         ::testing::Values(RewriteCase{"WholeSecondsInPlace", kWhole, false, false},
                                           RewriteCase{"WholeSecondsTruncated", kWhole, true, false},
                                           RewriteCase{"TickInPlace", kTick, false, false},
                                           RewriteCase{"TickTruncated", kTick, true, false},
                                           RewriteCase{"FatInPlace", kFat, false, true},
                                           RewriteCase{"FatTruncated", kFat, true, true},
                                           RewriteCase{"ExfatInPlace", kExfat, false, true},
                                           RewriteCase{"ExfatTruncated", kExfat, true, true},
                                           RewriteCase{"Behind1sInPlace", kBehind1, false, true},
                                           RewriteCase{"Behind1sTruncated", kBehind1, true, true},
                                           RewriteCase{"Behind3sInPlace", kBehind3, false, true},
                                           RewriteCase{"Behind3sTruncated", kBehind3, true, true},
                                           RewriteCase{"WriteBackAhead3sWholeInPlace", kBackAheadWhole, false, false},
                                           RewriteCase{"WriteBackAhead3sWholeTruncated", kBackAheadWhole, true, false},
                                           RewriteCase{"WriteBackBehind3sWholeInPlace", kBackBehindWhole, false, false},
                                           RewriteCase{"WriteBackBehind3sWholeTruncated", kBackBehindWhole, true, false},
                                           RewriteCase{"WriteBackSameWholeInPlace", kBackSameWhole, false, false},
                                           RewriteCase{"WriteBackSameWholeTruncated", kBackSameWhole, true, false},
                                           RewriteCase{"WriteBackAhead3sNsInPlace", kBackAheadNs, false, false},
                                           RewriteCase{"WriteBackAhead3sNsTruncated", kBackAheadNs, true, false},
                                           RewriteCase{"WriteBackBehind3sNsInPlace", kBackBehindNs, false, false},
                                           RewriteCase{"WriteBackBehind3sNsTruncated", kBackBehindNs, true, false},
                                           RewriteCase{"WriteBackSameNsInPlace", kBackSameNs, false, false},
                                           RewriteCase{"WriteBackSameNsTruncated", kBackSameNs, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Shares whose clock is this host's (FAT and exFAT steps, whole seconds,
// the kernel's write-back cache), and one whose every create and mkdir
// never answers and which reports every file as another user's: clean
// files and the test file read twice, 2 s after they were written. Nothing
// read there shows where the share's clock is now, so every read is
// scanned (none served from the cache, the test file denied each time),
// each is answered without waiting on the share, and nothing is asked of
// the share that would change it. All mounted at once: one wait for all.
TEST_F(AmscanScanTest, EveryReadOnAShareIsScannedAndNothingIsAskedOfIt) {
  if (const std::string why = FuseMountUnavailable(); !why.empty()) GTEST_SKIP() << why;
  Load();
  const struct {
    const char* name;
    std::vector<std::string> options;
  } rows[] = {{"fat", kFat},
              {"exfat", kExfat},
              {"whole", kWhole},
              {"writeback-whole", kBackSameWhole},
              {"writeback-ns", kBackSameNs},
              {"held-other-owner", {"--held-create", "--held-mkdir", "--owner", "4242"}}};
  constexpr int kFiles = 10;
  fs::create_directories(dir_ / "seed" / "in");
  for (int i = 0; i < kFiles; ++i) File("seed/in/c" + std::to_string(i) + ".txt", "clean file " + std::to_string(i) + "\n");
  File("seed/in/test.com", TestVirusText());
  std::vector<std::unique_ptr<FuseTestMount>> mounts;
  for (const auto& row : rows) {
    std::vector<std::string> options = row.options;
    options.insert(options.end(), {"--changes-log", (dir_ / (std::string(row.name) + "-changes")).string(), "--seed",
                                   (dir_ / "seed").string()});
    mounts.push_back(std::make_unique<FuseTestMount>(dir_ / row.name, ZORB_MEMORY_FS_PATH, options));
    ASSERT_TRUE(mounts.back()->mounted()) << row.name << ": " << mounts.back()->failure();
  }
  const auto mounted = std::chrono::steady_clock::now();
  WaitUntil([&] { return std::chrono::steady_clock::now() - mounted >= std::chrono::seconds(2); },
            std::chrono::seconds(10));
  for (size_t r = 0; r < mounts.size(); ++r) {
    SCOPED_TRACE(rows[r].name);
    const fs::path folder = dir_ / rows[r].name / "in";
    const std::string changes = (dir_ / (std::string(rows[r].name) + "-changes")).string();
    struct stat folder_before {};
    ASSERT_EQ(stat(folder.c_str(), &folder_before), 0);
    LogCapture log;
    // On a thread of its own: a read held in the kernel behind a call that
    // locks its folder fails the row once the share was asked to change,
    // when the connection is aborted, instead of holding it.
    std::atomic<bool> done{false};
    std::vector<std::pair<uint32_t, int32_t>> answers;
    std::thread reader([&] {
      try {
        for (int read = 0; read < 2; ++read) {
          for (int i = 0; i < kFiles; ++i) answers.push_back(PreRead((folder / ("c" + std::to_string(i) + ".txt")).string()));
          answers.push_back(PreRead((folder / "test.com").string()));
        }
        done = true;
      } catch (const std::exception&) {
        // The connection aborted under a held read: told below.
      }
    });
    const auto asked = [&] { return fs::exists(changes) && fs::file_size(changes) > 0; };
    WaitUntil([&] { return done.load() || asked(); });
    EXPECT_FALSE(asked()) << ReadLines(changes)[0];
    if (!done) mounts[r]->Close();
    reader.join();
    ASSERT_TRUE(done) << "a read was held";
    ASSERT_EQ(answers.size(), 2u * (kFiles + 1));
    for (size_t i = 0; i < answers.size(); ++i)
      EXPECT_EQ(answers[i], (i % (kFiles + 1)) == kFiles ? std::make_pair(3u, 2) : std::make_pair(1u, 1)) << i;
    EXPECT_FALSE(log.Contains("Hit AMRT cache")) << "a state on a share was served from the cache";
    struct stat folder_after {};
    ASSERT_EQ(stat(folder.c_str(), &folder_after), 0);
    EXPECT_EQ(StatNs(folder_after.st_mtim), StatNs(folder_before.st_mtim));
    EXPECT_FALSE(ZorbHungDeviceHeld(folder_after.st_dev)) << "the share is held for reads";
  }
}

// A share whose server's clock is set back an hour (an NTP step, a NAS
// started with a wrong clock): every file written there from then on
// carries times older than those it gave before. Rewrites within the same
// second, made right after the step, are each scanned and denied.
TEST_F(AmscanScanTest, NoStateRewrittenAfterTheServersClockWentBackIsServed) {
  if (const std::string why = FuseMountUnavailable(); !why.empty()) GTEST_SKIP() << why;
  Load();
  const fs::path root = dir_ / "mem";
  FuseTestMount mount(root, ZORB_MEMORY_FS_PATH, kWhole);
  ASSERT_TRUE(mount.mounted()) << mount.failure();
  const std::string virus = TestVirusText();
  mount.Signal(SIGUSR2);
  // Written, read once (scanned) and rewritten with the test file within the
  // same second; the rewritten files, read later.
  std::vector<std::string> kept;
  for (int attempt = 0; attempt < 1000 && kept.size() < 4; ++attempt) {
    const std::string path = (root / ("f" + std::to_string(attempt) + ".com")).string();
    std::ofstream(path, std::ios::binary) << std::string(virus.size(), 'c');
    struct stat first {}, rewritten {};
    ASSERT_EQ(stat(path.c_str(), &first), 0);
    ASSERT_EQ(PreRead(path), std::make_pair(1u, 1)) << "scanned, clean";
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, virus.data(), virus.size(), 0), static_cast<ssize_t>(virus.size()));
    close(fd);
    ASSERT_EQ(stat(path.c_str(), &rewritten), 0);
    if (StatNs(rewritten.st_ctim) == StatNs(first.st_ctim) && StatNs(rewritten.st_mtim) == StatNs(first.st_mtim))
      kept.push_back(path);
  }
  EXPECT_EQ(kept.size(), 4u) << "too few rewrites kept the times of the file's first state";
  for (const std::string& path : kept) EXPECT_EQ(PreRead(path), std::make_pair(3u, 2)) << path;
}

// This host's clock set back (an NTP step, an operator's date) a
// millisecond, once a clean local file's verdict was kept: a later write
// may carry the times of a state that clock had settled, so what was kept
// is dropped and the next read is scanned again. Whether the clock is
// still back at that read, or was already put right (a millisecond past
// where it would have been) before anything looked at it. At the end the
// clock is put where it would have been.
struct ClockBackCase {
  const char* name;
  bool put_right_before_the_read;
};
void PrintTo(const ClockBackCase& c, std::ostream* os) { *os << c.name; }

class AmscanClockBackTest : public AmscanScanTest, public ::testing::WithParamInterface<ClockBackCase> {};

TEST_P(AmscanClockBackTest, WhatThisHostsClockSettledIsDroppedWhenItIsSetBack) {
  if (geteuid() != 0) GTEST_SKIP() << "setting the clock needs root";
  Load();
  const std::string clean = File("clean.txt", "nothing to see\n");
  WaitSettled(clean);
  LogCapture log;
  EXPECT_EQ(PreRead(clean).first, 1u);
  EXPECT_EQ(PreRead(clean).first, 1u);
  ASSERT_EQ(log.Matching("[AMSCAN] Hit AMRT cache, skip scanning, target=" + clean).size(), 1u) << "kept";
  ClockSetBack back = ClockSetBack::By(1000000);
  if (!back.ok()) GTEST_SKIP() << "the clock cannot be set here: " << strerror(errno);
  if (GetParam().put_right_before_the_read) back.Forward(1000000);
  EXPECT_EQ(PreRead(clean).first, 1u);
  EXPECT_EQ(log.Matching("[AMSCAN] Hit AMRT cache, skip scanning, target=" + clean).size(), 1u)
      << "served after the clock went back";
  EXPECT_TRUE(log.Contains("this host's clock"));
}

INSTANTIATE_TEST_SUITE_P(Reads, AmscanClockBackTest,
                         ::testing::Values(ClockBackCase{"WhileBack", false},
                                           ClockBackCase{"PutRightBeforeTheRead", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A plug-in that answers end of file at once for the 68-byte test file:
// the engine judges no byte and answers clean. That verdict covers nothing
// of the file and is not kept: the next healthy read is scanned and denied.
TEST_F(AmscanScanTest, AReadThatEndsBeforeTheFilesSizeIsNotCached) {
  Load();
  const std::string test_file = File("short.com", TestVirusText());
  WaitSettled(test_file);
  VSIOPlugIn* opened = ProviderPlugin(test_file);
  opened->cf_Read = [](void*, char*, uint32_t, uint32_t* got) -> int32_t {
    *got = 0;
    return 0;
  };
  EXPECT_EQ(PreRead(test_file, opened), std::make_pair(1u, 1)) << "the engine saw no byte";
  for (int read = 0; read < 2; ++read) EXPECT_EQ(PreRead(test_file), std::make_pair(3u, 2)) << "read " << read;
}

// Two real-time profiles: the current hour slot has the first, every other
// slot the second. A file seen in the first profile's hour is scanned again
// in the next hour under the second: a verdict let through by a pass action
// is never kept, and one kept under a profile that does not open archives
// is not served under one that does.
struct SlotCase {
  const char* name;
  bool archive;  // the file: a zip holding the test file deflated; else the test file itself
  void (*first)(zorb_am_config*);
  std::pair<uint32_t, int32_t> under_first;
  bool kept_under_first;
};
void PrintTo(const SlotCase& c, std::ostream* os) { *os << c.name; }

void Deny(zorb_am_config* a) {
  a->type_actions_1st[kTestVirusType] = 0;
  a->type_actions_2nd[kTestVirusType] = 25;
  a->flags |= SFLAG_EXTRACT_ARCHIVE;
}
void Pass(zorb_am_config* a) {
  Deny(a);
  a->type_actions_1st[kTestVirusType] = 25;
}
void DenyWithoutArchives(zorb_am_config* a) {
  Deny(a);
  a->flags &= ~SFLAG_EXTRACT_ARCHIVE;
}

class AmscanHourSlotTest : public AmscanScanTest, public ::testing::WithParamInterface<SlotCase> {
 protected:
  // first in hour slot `slot`, Deny in every other.
  static void SendTwoProfiles(void (*first)(zorb_am_config*), int slot) {
    zorb_vm_config* c = zorb_event_new_vm_config(kVm, 2);
    c->origin = 1;
    void (*tunes[2])(zorb_am_config*) = {first, Deny};
    for (int i = 0; i < 2; ++i) {
      zorb_am_config* a = zorb_event_new_am_config();
      a->config_id = 7 + i;
      a->active_action_enable = 0;
      tunes[i](a);
      c->am_configs[i] = a;
    }
    c->assignment.ms_idx = 1;
    c->assignment.ss_idx = 1;
    memset(c->assignment.rts_idx, 1, sizeof c->assignment.rts_idx);
    c->assignment.rts_idx[slot] = 0;
    zorb_event_release(SendToDispatcher(0x11900e, true, c, sizeof *c));
    zorb_event_free_vm_config(c);
  }
};

TEST_P(AmscanHourSlotTest, AFileSeenUnderOneHoursProfileIsScannedUnderTheNext) {
  setenv("TZ", "UTC0", 1);
  tzset();
  Load();
  std::string path;
  if (GetParam().archive) {
    const std::string member = File("member.com", TestVirusText());
    path = (dir_ / "packed.zip").string();
    ASSERT_EQ(RunCommand("python3 -c 'import sys,zipfile; z=zipfile.ZipFile(sys.argv[1],\"w\",zipfile.ZIP_DEFLATED); "
                         "z.write(sys.argv[2],\"test_file.com\"); z.close()' " +
                         ShellQuote(path) + " " + ShellQuote(member))
                  .status,
              0);
  } else {
    path = File("seen.com", TestVirusText());
  }
  WaitSettled(path);
  int slot = -1;
  bool kept = false;
  // Made again when the hour turned meanwhile.
  for (int attempt = 0; attempt < 3 && slot != SlotNow(); ++attempt) {
    slot = SlotNow();
    SendTwoProfiles(GetParam().first, slot);
    EXPECT_EQ(PreRead(path), GetParam().under_first);
    LogCapture log;
    EXPECT_EQ(PreRead(path).first, GetParam().under_first.first);
    kept = log.Contains("[AMSCAN] Hit AMRT cache, skip scanning, target=" + path);
  }
  ASSERT_EQ(slot, SlotNow());
  EXPECT_EQ(kept, GetParam().kept_under_first);
  // The next hour: the second profile is in force.
  setenv("TZ", "<+01>-1", 1);
  tzset();
  ASSERT_NE(SlotNow(), slot);
  for (int read = 0; read < 2; ++read) EXPECT_EQ(PreRead(path), std::make_pair(3u, 2)) << "read " << read;
}

INSTANTIATE_TEST_SUITE_P(Profiles, AmscanHourSlotTest,
                         ::testing::Values(SlotCase{"PassThenDeny", false, Pass, {1u, 2}, false},
                                           SlotCase{"NoArchivesThenArchives", true, DenyWithoutArchives, {1u, 1}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The deferred scan with its one worker held in a read that never answers
// (a FUSE file system of the tests' own whose read of held.com is kept
// unanswered until the end). The daemon's watch gives that read up at its
// bound (a second here), so the files written meanwhile on another file
// system are scanned; and a configuration never waits for the held worker.
class AmscanDeferredHeldTest : public AmscanScanTest {
 protected:
  void SetUp() override {
    AmscanScanTest::SetUp();
    saved_bound_ = zorb_hung_watch_bound_seconds();
    saved_cap_ = zorb_hung_watch_cap();
    zorb_hung_watch_set_bound_seconds(1);
  }
  void TearDown() override {
    // Every held read fails now; the scan that was given up comes back and
    // leaves scan control's code before the modules go.
    hung_.reset();
    if (log_ != nullptr && (log_->Contains("[AMSCAN] deferred scan: no answer from ") ||
                            log_->Contains("its worker is left to end by itself"))) {
      EXPECT_TRUE(WaitUntil([&] { return log_->Contains("[AMSCAN] deferred scan: late answer"); }));
    }
    log_.reset();
    AmscanScanTest::TearDown();
    zorb_hung_watch_set_bound_seconds(saved_bound_);
    zorb_hung_watch_set_cap(saved_cap_);
  }

  void LoadDeferred() {
    fs::copy_file(ZORB_RTSCAN_PATH, dir_ / "libzorb_woxa_rtscan.so");
    log_ = std::make_unique<LogCapture>();
    Configure({{0x119000, Dispatcher(), ""},
               {0x132000, TestModule(0x132000), "scan_results=" + Results()},
               {0x332000, TestModule(0x332000), ""},
               {0x319000, "libzorb_woxa_rtscan.so", ""},
               {0x419000, "libzorb_metainv.so", ""},
               {0x47d000, "libzorb_scanctrl.so", ""},
               {ZORB_EVENT_AMSCAN, "libzorb_amscan.so",
                "_deferred_scan_pause_interval=1000,_deferred_scan_rest_interval=1000"}});
    ASSERT_TRUE(ModuleMgr::GetInstance()->InitAllModules());
    ASSERT_TRUE(ModuleMgr::GetInstance()->StartAllModules());
    SendGlobal([](zorb_global_config*) {});
    scantest::SendOneProfile(kVm, [](zorb_vm_config*, zorb_am_config* a) { Deny(a); });
  }

  // Anti-malware and deferred scanning on, unless tune says otherwise.
  static void SendGlobal(void (*tune)(zorb_global_config*)) {
    scantest::SendGlobalConfig([tune](zorb_global_config* g) {
      g->max_file_scan_size_mb = 64;
      g->feature_mask = 0x4000;
      g->cpu_level = 1;
      g->write_deferred_scan = 1;
      tune(g);
    });
  }

  ::testing::AssertionResult MountHung() {
    reached_ = dir_ / "hung.reached";
    hung_ = std::make_unique<FuseTestMount>(dir_ / "hung", ZORB_HANG_FS_PATH,
                                            std::vector<std::string>{reached_.string(), "--files", "held.com:68",
                                                                     "--held", "held.com"});
    if (!hung_->mounted()) return ::testing::AssertionFailure() << hung_->failure();
    return ::testing::AssertionSuccess();
  }
  bool HeldReadCame() const { return fs::exists(reached_) && fs::file_size(reached_) > 0; }

  // A provider's post-modify event for path (no plug-in: the worker opens
  // the file itself); its verdict.
  static uint32_t PostModify(const std::string& path) {
    zorb_scan_request* q = Request(path, 68);
    zorb_provider_file_event record{};
    record.request = q;
    EventDispatchResult* result = EventDispatchResultCreate(ZORB_DISPATCH_RESULT_TYPE_SCAN);
    _zorb_event* e = SendToDispatcher(ZORB_EVENT_PROVIDER_FILE_POST_MODIFY, true, &record, sizeof record, result,
                                      sizeof *result);
    const uint32_t verdict = static_cast<EventDispatchResult*>(e->result)->verdict;
    zorb_event_release(e);
    zorb_event_free_scan_request(q);
    return verdict;
  }

  size_t Detections() const {
    size_t n = 0;
    for (const std::string& line : ReadLines(Results()))
      if (line.find(" name=Eicar_test_file ") != std::string::npos) ++n;
    return n;
  }

  static long MsSince(std::chrono::steady_clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  }

  // Writes count files of the test virus and sends a post-modify event for
  // each; every one is answered at once.
  void WriteAndQueue(const std::string& prefix, int count) {
    const std::string virus = TestVirusText();
    for (int i = 0; i < count; ++i)
      EXPECT_EQ(PostModify(File(prefix + std::to_string(i) + ".com", virus)), 2u) << "file " << i;
  }

  // Waits until `count` files are detected (or, for a broken queue, the
  // deadline) and says how long it took.
  bool DetectedWithin(size_t count, std::chrono::seconds deadline) const {
    const auto start = std::chrono::steady_clock::now();
    const bool all = WaitUntil([&] { return Detections() >= count; }, deadline);
    std::cout << Detections() << " of " << count << " files detected " << MsSince(start) << " ms after they were queued"
              << std::endl;
    return all;
  }

  int saved_bound_ = 30;
  int saved_cap_ = 32;
  fs::path reached_;
  std::unique_ptr<FuseTestMount> hung_;
  std::unique_ptr<LogCapture> log_;
};

// The held read is given up at the bound and its worker is replaced; with
// the watch's cap at 1 the give-up takes the only slot, and the files go on
// being scanned all the same, by the worker that took its place.
struct HeldCapCase {
  const char* name;
  int cap;  // 0: the default
};
void PrintTo(const HeldCapCase& c, std::ostream* os) { *os << c.name; }

class AmscanDeferredHeldCapTest : public AmscanDeferredHeldTest, public ::testing::WithParamInterface<HeldCapCase> {};

TEST_P(AmscanDeferredHeldCapTest, FilesWrittenElsewhereAreDetectedWhileAReadIsHeld) {
  if (const std::string why = FuseMountUnavailable(); !why.empty()) GTEST_SKIP() << why;
  if (GetParam().cap > 0) zorb_hung_watch_set_cap(GetParam().cap);
  ASSERT_TRUE(MountHung());
  LoadDeferred();
  EXPECT_EQ(PostModify((dir_ / "hung" / "held.com").string()), 2u) << "answered at once, queued";
  ASSERT_TRUE(WaitUntil([&] { return HeldReadCame(); })) << "the worker never read the held file";
  if (GetParam().cap > 0) {
    ASSERT_TRUE(WaitUntil([] { return zorb_hung_watch_full() != 0; })) << "the held read was never given up";
  }
  WriteAndQueue("written", 20);
  EXPECT_TRUE(DetectedWithin(20, std::chrono::seconds(10))) << "while the read is held";
  EXPECT_TRUE(log_->Contains("[AMSCAN] deferred scan: no answer from "));
  // The held file system costs no second thread: a file queued on it again
  // fails at once, unread.
  EXPECT_EQ(PostModify((dir_ / "hung" / "held.com").string()), 2u);
  EXPECT_TRUE(WaitUntil([&] { return log_->Contains("a read given up is still held on, not scanned"); }));
  std::ifstream reached(reached_);
  size_t reads = 0;
  for (std::string line; std::getline(reached, line);) ++reads;
  EXPECT_EQ(reads, 1u) << "one held read";
}

INSTANTIATE_TEST_SUITE_P(Caps, AmscanDeferredHeldCapTest,
                         ::testing::Values(HeldCapCase{"DefaultCap", 0}, HeldCapCase{"CapOfOne", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// The whole process at its task limit while 20 files are queued: no thread
// can be had, the workers started with the deferred scan scan them all the
// same, and once the limit is lifted every one is detected and counted as
// sent to scan; none is dropped.
TEST_F(AmscanDeferredHeldTest, FilesQueuedAtTheTaskLimitAreAllDetected) {
  LoadDeferred();
  {
    ThisProcessAtTaskLimit limit;
    ASSERT_TRUE(limit.available()) << "no pids control group here (needs root and the pids controller)";
    WriteAndQueue("limited", 20);
    // The workers take the files while no thread can be had.
    WaitUntil([] { return AmscanDeferredMetrics()[3] == 0; }, std::chrono::seconds(5));
  }
  EXPECT_TRUE(DetectedWithin(20, std::chrono::seconds(10))) << "once a thread can be had";
  EXPECT_TRUE(WaitUntil([] { return AmscanDeferredMetrics()[4] >= 20; }, std::chrono::seconds(10)));
  EXPECT_EQ(AmscanDeferredMetrics(), (std::vector<uint64_t>{0, 0, 0, 0, 20})) << "every file sent to scan";
}

// A global configuration that switches deferred scanning off (or the
// anti-malware feature off) while the worker is held, and a machine
// configuration sent meanwhile: each answers at once (well within a second
// here), not when the read comes back.
struct SwitchCase {
  const char* name;
  void (*tune)(zorb_global_config*);
};
void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.name; }

class AmscanDeferredSwitchTest : public AmscanDeferredHeldTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(AmscanDeferredSwitchTest, ConfigurationsAnswerWhileTheWorkersReadIsHeld) {
  if (const std::string why = FuseMountUnavailable(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(MountHung());
  LoadDeferred();
  EXPECT_EQ(PostModify((dir_ / "hung" / "held.com").string()), 2u);
  ASSERT_TRUE(WaitUntil([&] { return HeldReadCame(); })) << "the worker never read the held file";
  LogCapture during;
  const auto start = std::chrono::steady_clock::now();
  std::atomic<long> global_ms{-1}, machine_ms{-1};
  std::thread global([&] {
    SendGlobal(GetParam().tune);
    global_ms = MsSince(start);
  });
  // Sent once the global configuration is being handled.
  std::thread machine([&] {
    WaitUntil([&] { return during.Contains("HandleGlobalConfig, Deferred Scan = "); }, std::chrono::seconds(10));
    scantest::SendOneProfile(kVm, [](zorb_vm_config*, zorb_am_config* a) { Deny(a); });
    machine_ms = MsSince(start);
  });
  const bool answered = WaitUntil([&] { return global_ms >= 0 && machine_ms >= 0; }, std::chrono::seconds(5));
  std::cout << "global configuration answered after " << global_ms << " ms, machine configuration after "
            << machine_ms << " ms" << std::endl;
  // Whatever happened, the held read is let go so both senders end.
  hung_.reset();
  global.join();
  machine.join();
  EXPECT_TRUE(answered) << "a configuration waited for the held worker";
}

// The module reloaded while its worker is held: the reload does not wait
// for the read, the new module's workers scan the files written elsewhere,
// and the old worker, let go afterwards, comes back through the module's
// code, kept mapped, and drops its late answer.
TEST_F(AmscanDeferredHeldTest, ModuleReloadedWhileTheWorkersReadIsHeld) {
  if (const std::string why = FuseMountUnavailable(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(MountHung());
  LoadDeferred();
  EXPECT_EQ(PostModify((dir_ / "hung" / "held.com").string()), 2u);
  ASSERT_TRUE(WaitUntil([&] { return HeldReadCame(); })) << "the worker never read the held file";
  std::atomic<bool> reloaded{false};
  std::thread reload([&] {
    EXPECT_TRUE(ModuleMgr::GetInstance()->ReloadModule(ZORB_EVENT_AMSCAN));
    reloaded = true;
  });
  const bool in_time = WaitUntil([&] { return reloaded.load(); }, std::chrono::seconds(10));
  if (!in_time) hung_.reset();
  reload.join();
  ASSERT_TRUE(in_time) << "the reload waited for the held read";
  SendGlobal([](zorb_global_config*) {});
  scantest::SendOneProfile(kVm, [](zorb_vm_config*, zorb_am_config* a) { Deny(a); });
  WriteAndQueue("reloaded", 5);
  EXPECT_TRUE(DetectedWithin(5, std::chrono::seconds(10))) << "by the reloaded module's workers";
  hung_.reset();
  EXPECT_TRUE(WaitUntil([&] { return log_->Contains("[AMSCAN] deferred scan: late answer"); }));
}

// Deferred scanning switched off and on again, twenty times, while the
// worker is held: the switches answer at once, the process's threads do
// not grow with them (the held worker alone outlives its deferred scan),
// and the deferred scan in force at the end scans the files written
// elsewhere.
TEST_F(AmscanDeferredHeldTest, SwitchedOffAndOnAgainAndAgainWhileTheWorkerIsHeld) {
  if (const std::string why = FuseMountUnavailable(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(MountHung());
  LoadDeferred();
  EXPECT_EQ(PostModify((dir_ / "hung" / "held.com").string()), 2u);
  ASSERT_TRUE(WaitUntil([&] { return HeldReadCame(); })) << "the worker never read the held file";
  const auto threads = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  const size_t before = threads();
  std::atomic<bool> switched{false};
  std::thread switches([&] {
    for (int i = 0; i < 20; ++i) {
      SendGlobal([](zorb_global_config* g) { g->write_deferred_scan = 0; });
      SendGlobal([](zorb_global_config*) {});
    }
    switched = true;
  });
  const bool in_time = WaitUntil([&] { return switched.load(); }, std::chrono::seconds(20));
  if (!in_time) hung_.reset();
  switches.join();
  ASSERT_TRUE(in_time) << "a switch waited for the held worker";
  const size_t after = threads();
  EXPECT_LE(after, before + 3) << before << " threads before the switches, " << after << " after";
  WriteAndQueue("switched", 5);
  EXPECT_TRUE(DetectedWithin(5, std::chrono::seconds(10))) << "by the deferred scan switched on last";
}

INSTANTIATE_TEST_SUITE_P(Switches, AmscanDeferredSwitchTest,
                         ::testing::Values(SwitchCase{"DeferredScanOff",
                                                      [](zorb_global_config* g) { g->write_deferred_scan = 0; }},
                                           SwitchCase{"AntiMalwareOff",
                                                      [](zorb_global_config* g) { g->feature_mask = 0; }}),
                         [](const auto& info) { return std::string(info.param.name); });


// An engine update as the agent's request 8 asks it: scan control's
// engine-update event, sent apart. Scan control builds the new engine
// beside the one serving and switches in place: an open or a write-time
// scan is answered by the engine it began on or by the new one, never by
// no engine, and a scan held on a dead share holds no update.
class AmscanEngineUpdateTest : public AmscanDeferredHeldTest {
 protected:
  static void EngineUpdate() {
    SendEmptyEvent(ZORB_EVENT_SCANENGINE, ZORB_EVENT_CMD_HANDLER, ZORB_EVENT_SCANENGINE_ENGINE_UPDATE, false);
  }
  size_t Generations() const { return log_->Matching(kInForce).size(); }
  // The update, and then its engine in force.
  ::testing::AssertionResult UpdatedWithin(std::chrono::seconds bound) {
    const size_t before = Generations();
    EngineUpdate();
    if (WaitUntil([&] { return Generations() > before; }, bound)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no new engine in force within " << bound.count() << " s";
  }
  // A share of one file that answers each read late: a scan of it takes a while.
  ::testing::AssertionResult MountSlow() {
    const fs::path bytes = dir_ / "slow.bytes";
    std::ofstream(bytes, std::ios::binary) << std::string(256 << 10, 'p');
    slow_ = std::make_unique<FuseTestMount>(dir_ / "slow", ZORB_HANG_FS_PATH,
                                            std::vector<std::string>{(dir_ / "slow.reached").string(), "--contents",
                                                                     "slow.bin:" + bytes.string(), "--slow",
                                                                     "slow.bin:100"});
    if (!slow_->mounted()) return ::testing::AssertionFailure() << slow_->failure();
    return ::testing::AssertionSuccess();
  }
  void TearDown() override {
    slow_.reset();
    AmscanDeferredHeldTest::TearDown();
  }

  // The written files detected: their names begin with prefix.
  size_t WrittenDetected(const std::string& prefix) const {
    std::set<std::string> paths;
    const std::string head = "path=" + (dir_ / prefix).string();
    for (const std::string& line : ReadLines(Results()))
      if (line.rfind(head, 0) == 0 && line.find(" name=Eicar_test_file ") != std::string::npos)
        paths.insert(line.substr(0, line.find(' ')));
    return paths.size();
  }

  static constexpr const char* kInForce = "A new SCTRL object serves: its engine and patterns are in force";
  std::unique_ptr<FuseTestMount> slow_;
};

// Twenty updates while a provider opens the test file over and over and
// five copies of it are written behind a slow write-time scan at each:
// every open is denied and every written file is detected.
TEST_F(AmscanEngineUpdateTest, EveryOpenIsDeniedAndEveryWrittenFileDetectedAcrossUpdates) {
  if (const std::string why = FuseMountUnavailable(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(MountSlow());
  LoadDeferred();
  const std::string virus = File("opened.com", TestVirusText());
  std::atomic<bool> done{false};
  std::atomic<size_t> opens{0}, undenied{0};
  std::thread opener([&] {
    while (!done.load()) {
      if (PreRead(virus).first != 3u) ++undenied;
      ++opens;
    }
  });
  constexpr int kUpdates = 20, kWritten = 5;
  for (int update = 0; update < kUpdates; ++update) {
    EXPECT_EQ(PostModify((dir_ / "slow" / "slow.bin").string()), 2u);
    WriteAndQueue("u" + std::to_string(update) + "_", kWritten);
    ASSERT_TRUE(UpdatedWithin(std::chrono::seconds(30))) << "update " << update;
  }
  done = true;
  opener.join();
  EXPECT_EQ(undenied.load(), 0u) << "of " << opens.load() << " opens";
  EXPECT_TRUE(WaitUntil([&] { return WrittenDetected("u") >= kUpdates * kWritten; }, std::chrono::seconds(30)))
      << WrittenDetected("u") << " of " << kUpdates * kWritten << " written files detected";
}

// An open held on a dead share (on the provider's thread, which no
// hung-call job watches) and a write-time scan held there (given up at the
// bound): the update builds the new engine beside them and it serves, a
// signature only the new set has detected, within the bound.
struct HeldUpdateCase {
  const char* name;
  bool on_access;
};
void PrintTo(const HeldUpdateCase& c, std::ostream* os) { *os << c.name; }

class AmscanEngineUpdateHeldTest : public AmscanEngineUpdateTest, public ::testing::WithParamInterface<HeldUpdateCase> {};

TEST_P(AmscanEngineUpdateHeldTest, TheNewEngineServesWithinTheBound) {
  if (const std::string why = FuseMountUnavailable(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(MountHung());
  LoadDeferred();
  const std::string held = (dir_ / "hung" / "held.com").string();
  const std::string dropper = File("dropper.bin", "has othersignature inside");
  EXPECT_EQ(PreRead(dropper).first, 1u) << "clean under the shipped set";
  std::thread open;
  if (GetParam().on_access)
    open = std::thread([&] { PreRead(held); });
  else
    EXPECT_EQ(PostModify(held), 2u);
  ASSERT_TRUE(WaitUntil([&] { return HeldReadCame(); })) << "the scan never read the held file";
  ASSERT_EQ(RunCommand(std::string("python3 ") + ZORB_MAKE_PATTERN + " . 'brx$vpn.' 100200 --type '2 25 Test_Virus' --sig "
                       "'Other_sig 0 0 - 6f746865727369676e6174757265'")
                .status,
            0);
  const bool updated = UpdatedWithin(std::chrono::seconds(10));
  const bool detected = updated && WaitUntil([&] { return PreRead(dropper).first == 3u; }, std::chrono::seconds(10));
  // The held open comes back once the share answers; the modules then stop.
  hung_.reset();
  if (open.joinable()) open.join();
  EXPECT_TRUE(updated) << "the update waited for the held scan";
  EXPECT_TRUE(detected) << "the new engine does not serve";
}

INSTANTIATE_TEST_SUITE_P(Held, AmscanEngineUpdateHeldTest,
                         ::testing::Values(HeldUpdateCase{"OnAccess", true}, HeldUpdateCase{"WriteTime", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
