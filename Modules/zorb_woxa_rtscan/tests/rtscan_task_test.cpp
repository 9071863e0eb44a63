// Task commands against the real module: pause, resume and stop with the
// answers and reports they give; a task leaves the list once; machine ids;
// the worker pool setting and the metrics.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include "rtscan_test_support.h"
#include "zorb_ctx.h"
#include "zorb_event_route.h"
#include "zorb_hung_watch.h"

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
  // A pause answers "not quiet yet, ask again" while a file is under way: it
  // is asked again until it says quiet, as its caller does.
  constexpr int kNotQuietYet = -11;
  int paused = kNotQuietYet;
  ASSERT_TRUE(WaitUntil([&] { return (paused = Ods(kPause, "vm-stop").rc) != kNotQuietYet; }));
  ASSERT_EQ(paused, 0);
  const OdsAnswer stopped = Ods(kStop, "vm-stop");
  EXPECT_EQ(stopped.rc, 0);
  // The stop returns after the walk ended, so its report is already there.
  const std::vector<std::string> finished = StateLines("0x00232003");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_LT(stopped.nr_file, 60u);
  // Reason 1: a stopped walk is never reported complete.
  EXPECT_EQ(finished[0].rfind("0x00232003 1 0 0 " + std::to_string(stopped.nr_file) + " ", 0), 0u) << finished[0];
}

// The walker held by the test just before its last step (after its walk,
// before it leaves the module), on a thread the test tells apart by its id.
std::atomic<bool> g_walker_in_hook{false};
std::atomic<bool> g_walker_release{false};
std::atomic<pid_t> g_walker_tid{0};

void HoldWalkerBeforeItsLastStep() {
  g_walker_tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
  g_walker_in_hook.store(true);
  while (!g_walker_release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A task that ends by itself while its walker has not left the module yet:
// the stop and the unload that follow it leave no thread to come back into
// unmapped code (here the walker returns into the module after the unload).
TEST_F(RtscanTaskTest, AStopAndUnloadWithTheWalkerHeldBeforeItsLastStepLeavesNoThreadInTheModule) {
  const fs::path root = dir_ / "tree";
  MakeFiles(root, 2);
  Load("scan_rc=1");
  zorb_hung_watch_set_bound_seconds(1);
  void* handle = dlopen((dir_ / "libzorb_woxa_rtscan.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr);
  auto* hook = static_cast<void (*volatile*)(void)>(dlsym(handle, "rtscan_walker_leaving_hook"));
  dlclose(handle);
  ASSERT_NE(hook, nullptr);
  g_walker_in_hook.store(false);
  g_walker_release.store(false);
  *hook = HoldWalkerBeforeItsLastStep;
  ASSERT_EQ(Ods(kStart, "vm-unload", root.string()).rc, 0);
  ASSERT_TRUE(WaitUntil([] { return g_walker_in_hook.load(); }));
  *hook = nullptr;
  EXPECT_EQ(Ods(kStop, "vm-unload").rc, 0);
  Reset();  // stops and unloads every module
  g_walker_release.store(true);
  const std::string task = "/proc/self/task/" + std::to_string(g_walker_tid.load());
  EXPECT_TRUE(WaitUntil([&] { return access(task.c_str(), F_OK) != 0; })) << "the walker never left";
  zorb_hung_watch_set_bound_seconds(30);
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

// With the daemon's given-up threads at their cap (a thread of any module),
// a task is refused before anything of it is queued, with a code of its own.
TEST_F(RtscanTaskTest, ATaskIsRefusedWithItsOwnCodeWhileGivenUpThreadsAreAtTheCap) {
  const fs::path root = dir_ / "tree";
  MakeFiles(root, 2);
  Load("scan_rc=1");
  zorb_hung_watch_set_cap(1);
  std::shared_ptr<ZorbHungJob> held = ZorbHungJob::Register(nullptr, {});
  ASSERT_NE(held, nullptr);
  held->clock()->store(zorb_monotonic_us() - 3600LL * 1000000);  // past any bound
  ASSERT_TRUE(WaitUntil([&] { return held->given_up(); }));
  EXPECT_EQ(Ods(kStart, "vm-refused", root.string()).rc, ZORB_ODS_REFUSED_HELD);
  // Its thread back, the slot is free and tasks are taken again.
  EXPECT_EQ(held->Finish(), ZorbHungEnd::kGivenUp);
  zorb_hung_watch_set_cap(32);
  ASSERT_EQ(Ods(kStart, "vm-refused", root.string()).rc, 0);
  ASSERT_TRUE(WaitFinished(1));
  EXPECT_EQ(Ods(kStop, "vm-refused").rc, 0);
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

// An agent that does not read, and scans that each find something: the
// on-access stand-in's scan requests are taken in-process and each sends a
// finding (never dropped, in order) to a receiver that holds its deliveries
// until let go. With the room bound at one event, the first of them fills
// the queue, and every finding of a scan waits for room.
class StalledFindings {
 public:
  static constexpr uint32_t kAgent = 0x600300;

  StalledFindings() : saved_max_(zorb_max_event) {
    __atomic_store_n(&zorb_max_event, 1, __ATOMIC_RELAXED);
    zorb_event_route_test_register(kAgent, &Agent, this, 1);
    zorb_event_route_test_register(kOnAccess, &Scan, this, 1);
    _zorb_event* first = Finding();
    send_zorb_event_async(first);
    zorb_event_release(first);
  }
  ~StalledFindings() {
    LetGo();
    WaitUntil([] { return zorb_event_async_queued() == 0; });
    zorb_event_route_test_register(kOnAccess, nullptr, nullptr, 0);
    zorb_event_route_test_register(kAgent, nullptr, nullptr, 0);
    __atomic_store_n(&zorb_max_event, saved_max_, __ATOMIC_RELAXED);
  }
  StalledFindings(const StalledFindings&) = delete;
  StalledFindings& operator=(const StalledFindings&) = delete;

  void LetGo() {
    std::lock_guard<std::mutex> hold(lock_);
    let_go_ = true;
    cond_.notify_all();
  }
  // Scan requests that reached the scanner, and their findings queued.
  int64_t Reached() const { return reached_.load(); }
  int64_t Queued() const { return queued_.load(); }

 private:
  static _zorb_event* Finding() {
    _zorb_event* e = zorb_event_alloc(0);
    e->to = kAgent;
    e->from = 0x47d000;
    e->type = 0x132006;
    e->flags = ZORB_EVENT_FLAG_SERIAL;
    return e;
  }
  static int Scan(void* instance, _zorb_event* event, void**, unsigned long*) {
    auto* self = static_cast<StalledFindings*>(instance);
    self->reached_.fetch_add(1);
    _zorb_event* finding = Finding();
    send_zorb_event_async_wait(finding);
    zorb_event_release(finding);
    self->queued_.fetch_add(1);
    auto* result = static_cast<EventDispatchResult*>(event->result);
    if (IsValidEventDispatchResult(result, ZORB_DISPATCH_RESULT_TYPE_SCAN)) {
      static_cast<EventDispatchResultScan*>(result->payload)->scan_rc = 2;
      result->verdict = 1;
    }
    return 0;
  }
  static int Agent(void* instance, _zorb_event*, void**, unsigned long*) {
    auto* self = static_cast<StalledFindings*>(instance);
    std::unique_lock<std::mutex> hold(self->lock_);
    self->cond_.wait(hold, [self] { return self->let_go_; });
    return 0;
  }

  const int32_t saved_max_;
  std::atomic<int64_t> reached_{0}, queued_{0};
  std::mutex lock_;
  std::condition_variable cond_;
  bool let_go_ = false;
};

// A stop while a finding waits for room: the finding goes out beyond the
// bound while the walk waits for its files, so it is queued before the
// stop returns and the walk's end is reported.
TEST_F(RtscanTaskTest, AStopSendsTheFindingsWaitingForRoomBeforeTheEnd) {
  const fs::path root = dir_ / "tree";
  MakeFiles(root, 20);
  Load();
  StalledFindings stalled;
  ASSERT_EQ(Ods(kStart, "vm-stall", root.string()).rc, 0);
  ASSERT_TRUE(WaitUntil([] { return zorb_event_room_waiters() > 0; }));
  EXPECT_EQ(Ods(kStop, "vm-stall").rc, 0);
  EXPECT_EQ(zorb_event_room_waiters(), 0);
  EXPECT_EQ(stalled.Queued(), stalled.Reached()) << "a finding went out after the walk's end";
  ASSERT_EQ(StateLines("0x00232003").size(), 1u);
  EXPECT_EQ(StateLines("0x00232003")[0].rfind("0x00232003 1 ", 0), 0u) << StateLines("0x00232003")[0];
}

// A pause while a finding waits for room returns once the walk is quiet,
// the findings of its files under way queued; after the resume the task's
// findings wait for room again.
TEST_F(RtscanTaskTest, APauseReturnsOnceTheWalkIsQuietAndItsFindingsWentOut) {
  const fs::path root = dir_ / "tree";
  MakeFiles(root, 20);
  Load();
  StalledFindings stalled;
  ASSERT_EQ(Ods(kStart, "vm-quiet", root.string()).rc, 0);
  ASSERT_TRUE(WaitUntil([] { return zorb_event_room_waiters() > 0; }));
  EXPECT_EQ(Ods(kPause, "vm-quiet").rc, 0);
  EXPECT_EQ(zorb_event_room_waiters(), 0);
  EXPECT_EQ(stalled.Queued(), stalled.Reached()) << "a finding went out after the pause";
  const int64_t before_resume = stalled.Reached();
  ASSERT_EQ(Ods(kResume, "vm-quiet").rc, 0);
  ASSERT_TRUE(WaitUntil([] { return zorb_event_room_waiters() > 0; }));
  EXPECT_GT(stalled.Reached(), before_resume);
  EXPECT_EQ(Ods(kStop, "vm-quiet").rc, 0);
  EXPECT_EQ(zorb_event_room_waiters(), 0);
  EXPECT_EQ(stalled.Queued(), stalled.Reached());
}

// A file whose scan never returns (its read hangs on a dead mount; here the
// scanner holds it): a pause answers -11 after its slice instead of waiting
// for it, asked again too, and the task stays paused; a stop then ends the
// walk with its report while the file is still held. With five files the
// walk waits for room behind the held one; with one, the walk has ended and
// only the file in the pool is under way: still not quiet.
class RtscanHeldPauseTest : public RtscanModuleTest, public ::testing::WithParamInterface<int> {};

TEST_P(RtscanHeldPauseTest, APauseBehindAFileThatNeverEndsAnswersNotQuietAndAStopEndsTheTask) {
  const fs::path root = dir_ / "tree";
  MakeFiles(root, GetParam());
  const fs::path reached = dir_ / "hold_reached", release = dir_ / "hold_release";
  auto let_go = [&] { std::ofstream(release.string()).put('\n'); };
  Load("scan_rc=1,hold=1,hold_reached=" + reached.string() + ",hold_release=" + release.string());
  ASSERT_EQ(Ods(kStart, "vm-held", root.string()).rc, 0);
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(reached); }));
  // On a thread of its own, so a pause that waits for the file fails the
  // test instead of hanging it.
  auto pause = std::async(std::launch::async, [] { return Ods(kPause, "vm-held"); });
  const bool answered = pause.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!answered) let_go();
  ASSERT_TRUE(answered) << "the pause waited for the held file";
  EXPECT_EQ(pause.get().rc, -11);
  EXPECT_EQ(Ods(kPause, "vm-held").rc, -11);
  EXPECT_EQ(Ods(kStop, "vm-held").rc, 0);
  const std::vector<std::string> finished = StateLines("0x00232003");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].rfind("0x00232003 1 ", 0), 0u) << finished[0];
  let_go();
}

INSTANTIATE_TEST_SUITE_P(Files, RtscanHeldPauseTest, ::testing::Values(1, 5),
                         [](const auto& info) { return std::to_string(info.param) + "_files"; });

}  // namespace
}  // namespace rtscan_test
