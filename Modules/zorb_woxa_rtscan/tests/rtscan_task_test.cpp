// Task commands against the real module: pause, resume and stop with the
// answers and reports they give; a task leaves the list once; machine ids;
// the worker pool setting and the metrics.
#include <gtest/gtest.h>

#include "rtscan_test_support.h"

namespace rtscan_test {
namespace {

void MakeFiles(const fs::path& root, int count) {
  fs::create_directories(root);
  for (int i = 0; i < count; ++i) {
    int fd = open((root / ("f" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
}

struct OdsMetrics {
  uint8_t enabled;
  int32_t threads, queued, bypass;
};

OdsMetrics Metrics() {
  EventDispatchResult* r = EventDispatchResultCreate(ZORB_DISPATCH_RESULT_TYPE_METRICS);
  _zorb_event* e = SendToDispatcher(0x119010, true, nullptr, 0, r, sizeof *r);
  const auto* bytes = static_cast<const uint8_t*>(r->payload);
  OdsMetrics m{};
  m.enabled = bytes[312];
  memcpy(&m.threads, bytes + 316, 4);
  memcpy(&m.queued, bytes + 320, 4);
  memcpy(&m.bypass, bytes + 324, 4);
  zorb_event_release(e);
  return m;
}

class RtscanTaskTest : public RtscanModuleTest {};

TEST_F(RtscanTaskTest, PauseHoldsResumeContinuesAndTheEndIsReported) {
  const fs::path root = dir_ / "tree";
  MakeFiles(root, 60);
  // Each scan takes a while, so the walk is still busy when paused.
  Load("scan_rc=1,sleep_us=20000");
  ASSERT_EQ(Ods(kStart, "vm-pause", root.string()).rc, 0);
  ASSERT_TRUE(WaitUntil([&] { return Scanned().size() >= 3; }));
  const OdsAnswer paused = Ods(kPause, "vm-pause");
  ASSERT_EQ(paused.rc, 0);
  // Every file handed to the workers gets scanned; the walk then hands no
  // more while paused (at most the one it was handing at the pause).
  ASSERT_TRUE(WaitUntil([&] { return Scanned().size() >= paused.nr_file; }));
  const OdsAnswer again = Ods(kPause, "vm-pause");
  EXPECT_LE(again.nr_file, paused.nr_file + 1);
  EXPECT_LT(again.nr_file, 60u);
  EXPECT_TRUE(StateLines("0x00232003").empty());
  ASSERT_EQ(Ods(kResume, "vm-pause").rc, 0);
  ASSERT_TRUE(WaitFinished());
  EXPECT_EQ(StateLines("0x00232003")[0], "0x00232003 0 0 0 60 0 0 ");
  EXPECT_EQ(Scanned().size(), 60u);
  EXPECT_EQ(Ods(kStop, "vm-pause").rc, 0);
}

TEST_F(RtscanTaskTest, StopWhilePausedEndsTheWalk) {
  const fs::path root = dir_ / "tree";
  MakeFiles(root, 60);
  Load("scan_rc=1,sleep_us=20000");
  ASSERT_EQ(Ods(kStart, "vm-stop", root.string()).rc, 0);
  ASSERT_TRUE(WaitUntil([&] { return Scanned().size() >= 2; }));
  ASSERT_EQ(Ods(kPause, "vm-stop").rc, 0);
  const OdsAnswer stopped = Ods(kStop, "vm-stop");
  EXPECT_EQ(stopped.rc, 0);
  // The stop returns after the walk ended, so its report is already there.
  const std::vector<std::string> finished = StateLines("0x00232003");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_LT(stopped.nr_file, 60u);
  // Reason 1: a stopped walk is never reported complete.
  EXPECT_EQ(finished[0].rfind("0x00232003 1 0 0 " + std::to_string(stopped.nr_file) + " ", 0), 0u) << finished[0];
}

// Field "files infected failed" of a finished line "0x00232003 r b c f i x ".
std::vector<long> Fields(const std::string& line) {
  std::vector<long> out;
  size_t pos = line.find(' ');
  while (pos != std::string::npos && pos + 1 < line.size()) {
    size_t end = line.find(' ', pos + 1);
    out.push_back(std::stol(line.substr(pos + 1, end - pos - 1)));
    pos = end;
  }
  return out;  // reason, b, c, files, infected, failed
}

// No scanner answers (scan control stopping or reloading), or the answer is
// that of a scan that never ran (outcome 0: scan control without the
// machine's configuration): the request is sent again while the task runs,
// and a file still unanswered at the stop is a failed file, never a clean
// one. One file, so nothing but it can count.
class RtscanUnansweredTest : public RtscanModuleTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(RtscanUnansweredTest, RequestIsRetriedAndCountsAsFailed) {
  const fs::path root = dir_ / "tree";
  MakeFiles(root, 1);
  Load(GetParam());
  ASSERT_EQ(Ods(kStart, "vm-silent", root.string()).rc, 0);
  ASSERT_TRUE(WaitUntil([&] { return Scanned().size() >= 3 || !StateLines("0x00232003").empty(); }));
  ASSERT_TRUE(StateLines("0x00232003").empty()) << "counted without a scan: " << StateLines("0x00232003")[0];
  const std::vector<std::string> sent = Scanned();
  EXPECT_EQ(sent[0], sent[1]) << "the same file asked again";
  const OdsAnswer stopped = Ods(kStop, "vm-silent");
  ASSERT_EQ(stopped.rc, 0);
  EXPECT_EQ(stopped.nr_file, 1u);
  EXPECT_EQ(stopped.nr_failed, 1u);
  EXPECT_EQ(stopped.nr_infected, 0u);
  // Stopped, not complete: the file, none infected, the file failed.
  EXPECT_EQ(StateLines("0x00232003"), std::vector<std::string>{"0x00232003 1 0 0 1 0 1 "});
}

INSTANTIATE_TEST_SUITE_P(Answers, RtscanUnansweredTest,
                         ::testing::Values("scan_rc=1,unanswered=1000000", "scan_rc=0"),
                         [](const auto& info) { return testmod::ArgsName(info.param); });

// A scanner that is away for two requests (scan control reloading its
// engine) and then answers: every file is scanned, every detection counted,
// and the walk is complete.
TEST_F(RtscanTaskTest, FilesWaitForAScannerThatComesBack) {
  const fs::path root = dir_ / "tree";
  MakeFiles(root, 3);
  Load("scan_rc=2,unanswered=2");
  ASSERT_EQ(Ods(kStart, "vm-back", root.string()).rc, 0);
  ASSERT_TRUE(WaitFinished());
  EXPECT_EQ(StateLines("0x00232003")[0], "0x00232003 0 0 0 3 3 0 ");
  EXPECT_EQ(Scanned().size(), 5u) << "three files, two of the requests sent again";
  EXPECT_EQ(Ods(kStop, "vm-back").rc, 0);
}

// The daemon's stop notifies the module before the stop of scan control
// and of the full-scan module: the running task ends there, and its owner
// gets the end report of a stopped walk with the counters as they stood.
TEST_F(RtscanTaskTest, NotifyStopEndsTheRunningTaskWithItsCounters) {
  const fs::path root = dir_ / "tree";
  MakeFiles(root, 60);
  Load("scan_rc=2,sleep_us=20000");
  ASSERT_EQ(Ods(kStart, "vm-term", root.string()).rc, 0);
  ASSERT_TRUE(WaitUntil([&] { return Scanned().size() >= 3; }));
  ModuleMgr::GetInstance()->StopAllModules();
  const std::vector<std::string> finished = StateLines("0x00232003");
  ASSERT_EQ(finished.size(), 1u);
  const std::vector<long> f = Fields(finished[0]);
  ASSERT_EQ(f.size(), 6u) << finished[0];
  EXPECT_EQ(f[0], 1) << finished[0];
  EXPECT_GE(f[3], 3);
  EXPECT_LT(f[3], 60);
  // Every file handed out is infected or failed: none passed as scanned clean.
  EXPECT_EQ(f[4] + f[5], f[3]) << finished[0];
}

// A scan that outlasts the walk's own end (longer than its 5-second grace)
// is still in the end report: a detection found by the last worker is not
// lost from the counters.
TEST_F(RtscanTaskTest, EndReportWaitsForTheLastSlowScan) {
  const fs::path root = dir_ / "tree";
  MakeFiles(root, 1);
  Load("scan_rc=2,sleep_us=6000000");
  ASSERT_EQ(Ods(kStart, "vm-slow", root.string()).rc, 0);
  ASSERT_TRUE(WaitFinished());
  EXPECT_EQ(StateLines("0x00232003")[0], "0x00232003 0 0 0 1 1 0 ");
  EXPECT_EQ(Ods(kStop, "vm-slow").rc, 0);
}

TEST_F(RtscanTaskTest, TaskLeavesTheListOnceAndDuplicatesAreRefused) {
  const fs::path root = dir_ / "tree";
  MakeFiles(root, 20);
  Load("scan_rc=1,sleep_us=20000");
  ASSERT_EQ(Ods(kStart, "vm-once", root.string()).rc, 0);
  // A second start leaves the running task alone.
  EXPECT_EQ(Ods(kStart, "vm-once", root.string()).rc, -1);
  ASSERT_TRUE(WaitUntil([&] { return !Scanned().empty(); }));
  // Stopped while a worker still holds a file: answered, counted as a
  // bypass, and the task is gone for a second stop (which must neither join
  // nor free it again).
  const OdsAnswer first = Ods(kStop, "vm-once");
  EXPECT_EQ(first.rc, 0);
  const OdsAnswer second = Ods(kStop, "vm-once");
  EXPECT_EQ(second.rc, -1);
  EXPECT_EQ(second.nr_file, 0u);
  EXPECT_EQ(Ods(kPause, "vm-once").rc, -1);
  EXPECT_EQ(Ods(kResume, "vm-none").rc, -1);
  // The same machine may start again at once.
  ASSERT_EQ(Ods(kStart, "vm-once", root.string()).rc, 0);
  ASSERT_TRUE(WaitFinished(2));
  EXPECT_EQ(Ods(kStop, "vm-once").rc, 0);
}

TEST_F(RtscanTaskTest, OnlyMachineIdsNameATask) {
  Load();
  for (const char* id : {"../../escape", "a/b", "", "vm id", ".."}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(Ods(kStart, id, dir_.string()).rc, -1);
  }
  EXPECT_FALSE(fs::exists(dir_ / "escape"));
  fs::create_directories(dir_ / "guests" / "vm-Ok-01");
  ASSERT_EQ(Ods(kStart, "vm-Ok-01", (dir_ / "guests").string()).rc, 0);
  ASSERT_TRUE(WaitFinished());
  EXPECT_TRUE(fs::is_directory(dir_ / "guests" / "vm-Ok-01" / "quarantined"));
  EXPECT_EQ(Ods(kStop, "vm-Ok-01").rc, 0);
}

TEST_F(RtscanTaskTest, WorkerPoolFollowsTheGlobalConfiguration) {
  Load();
  struct Case {
    bool multi;
    uint32_t count;
    uint8_t enabled;
    int32_t threads;
  };
  const Case cases[] = {{true, 0, 1, 2}, {true, 100, 1, 32}, {true, 5, 1, 5}, {false, 8, 0, 1}};
  for (const Case& c : cases) {
    GlobalConfig(c.multi, c.count);
    const OdsMetrics m = Metrics();
    EXPECT_EQ(m.enabled, c.enabled) << c.count;
    EXPECT_EQ(m.threads, c.threads) << c.count;
    EXPECT_EQ(m.bypass, 0);
  }
}

TEST_F(RtscanTaskTest, MultiThreadedPoolScansEveryFileOnce) {
  const fs::path root = dir_ / "tree";
  MakeFiles(root, 300);
  Load();
  GlobalConfig(true, 4);
  ASSERT_EQ(Ods(kStart, "vm-mt", root.string()).rc, 0);
  ASSERT_TRUE(WaitFinished());
  const std::vector<std::string> scanned = Scanned();
  EXPECT_EQ(scanned.size(), 300u);
  EXPECT_EQ(std::adjacent_find(scanned.begin(), scanned.end()), scanned.end());
  EXPECT_EQ(Ods(kStop, "vm-mt").rc, 0);
}

}  // namespace
}  // namespace rtscan_test
