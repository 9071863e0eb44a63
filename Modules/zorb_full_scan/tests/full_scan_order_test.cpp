// The order in which one worker serves the queues, with the machine id in
// every recorded scan state: a priority scan pre-empts a manual one, a
// paused task resumes before later tasks of its class, a busy resume is
// retried, notify-stop ends queued tasks of every queue; and machine ids of
// their own length (the command handler sends the characters and the NUL).
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "file_text.h"
#include "full_scan_internal.h"
#include "full_scan_test_support.h"
#include "zorb_event_route.h"

namespace full_scan_test {
namespace {

constexpr uint32_t kPriorityTarget = 0x54b000;

class FullScanOrderTest : public FullScanTest {
 protected:
  // One worker; the command handler's stand-in records "<machine> 0x<code>
  // <reason> <b> <c> <files> <infected> <failed> "; the target module of
  // priority scans answers a filter as scan control does.
  void LoadOrdered(const std::string& full_scan_args, const std::string& rtscan_args = "") {
    Configure({{0x119000, Dispatcher(), ""},
               {kCmdHandler, TestModule(kCmdHandler), "state_log=" + StateLog() + ",state_uuid=1"},
               {kFullScan, "libzorb_full_scan.so", full_scan_args},
               {kRtscan, TestModule(kRtscan), "log=" + OdsLog() + ",answer=0,answer_size=24" + rtscan_args},
               {kScanCtrl, TestModule(kScanCtrl), "answer=0,answer_size=88"},
               {kPriorityTarget, TestModule(kPriorityTarget), "answer=0,answer_size=88"}});
    ASSERT_TRUE(ModuleMgr::GetInstance()->InitAllModules());
    ASSERT_TRUE(ModuleMgr::GetInstance()->StartAllModules());
  }
  // The on-demand module's end report for the machine's task of any scan type.
  static int32_t End(const std::string& vm, uint32_t files) {
    zorb_scan_state s{};
    strncpy(s.uuid, vm.c_str(), 47);
    s.counters[0] = files;
    return Send(kFinished, &s, sizeof s);
  }
  static std::string Line(const std::string& vm, const char* rest) { return vm + " " + rest; }
  size_t Count(const std::string& text) const {
    const std::string log = ReadFile(OdsLog());
    size_t n = 0;
    for (size_t pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1)) ++n;
    return n;
  }
};

constexpr const char* kStarted = "0x00132001 0 0 1 0 0 0 ";
constexpr const char* kPaused = "0x00132002 0 0 1 0 0 0 ";
constexpr const char* kResumed = "0x00132003 0 0 1 0 0 0 ";

TEST_F(FullScanOrderTest, PriorityPreemptsManualAndPausedTasksResumeFirst) {
  const std::vector<std::string> expected = {
      Line("vm-s1", kStarted),
      Line("vm-s1", kPaused),
      Line("vm-m", kStarted),
      Line("vm-m", kPaused),
      Line("vm-p", kStarted),
      Line("vm-p", "0x00132004 0 0 0 1 0 0 "),
      Line("vm-m", kResumed),
      Line("vm-m", "0x00132004 0 0 0 2 0 0 "),
      // The paused task goes back to the head of its queue, before vm-s2.
      Line("vm-s1", kResumed),
      Line("vm-s1", "0x00132004 0 0 0 3 0 0 "),
      Line("vm-s2", kStarted),
      Line("vm-s2", "0x00132004 0 0 0 4 0 0 "),
  };
  LoadOrdered("nr_worker=1");
  ASSERT_EQ(Start("vm-s1", 3, 2), 0);
  ASSERT_TRUE(WaitStatesAs(expected, 1));
  ASSERT_EQ(Start("vm-s2", 3, 2), 0);  // same class: waits behind vm-s1
  ASSERT_EQ(Start("vm-m", 2, 2), 0);   // pre-empts the scheduled vm-s1
  ASSERT_TRUE(WaitStatesAs(expected, 3));
  ASSERT_EQ(Start("vm-p", 2, 4), 0);   // pre-empts the manual vm-m
  ASSERT_TRUE(WaitStatesAs(expected, 5));
  ASSERT_EQ(End("vm-p", 1), 0);
  ASSERT_TRUE(WaitStatesAs(expected, 7));
  ASSERT_EQ(End("vm-m", 2), 0);
  ASSERT_TRUE(WaitStatesAs(expected, 9));
  ASSERT_EQ(End("vm-s1", 3), 0);
  ASSERT_TRUE(WaitStatesAs(expected, 11));
  ASSERT_EQ(End("vm-s2", 4), 0);
  ASSERT_TRUE(WaitStatesAs(expected, 12));
  EXPECT_EQ(States(), expected);
}

// Resume answers -11 (busy) three times: with resume_retry=2 the first
// resumed task ends with reason 4 after three calls, its resumed line
// already sent; the next resume is answered 0 and the task runs on.
TEST_F(FullScanOrderTest, BusyResumeIsRetriedThenGivenUp) {
  const std::vector<std::string> expected = {
      Line("vm-s1", kStarted),
      Line("vm-s1", kPaused),
      Line("vm-m1", kStarted),
      Line("vm-m1", "0x00132004 0 0 0 1 0 0 "),
      Line("vm-s1", kResumed),
      Line("vm-s1", "0x00132004 4 -11 0 0 0 0 "),
      Line("vm-s2", kStarted),
      Line("vm-s2", kPaused),
      Line("vm-m2", kStarted),
      Line("vm-m2", "0x00132004 0 0 0 1 0 0 "),
      Line("vm-s2", kResumed),
  };
  LoadOrdered("nr_worker=1,resume_retry=2", ",code_answer=0x0ffffc0b/-11/3");
  ASSERT_EQ(Start("vm-s1", 3, 2), 0);
  ASSERT_TRUE(WaitStatesAs(expected, 1));
  ASSERT_EQ(Start("vm-s2", 3, 2), 0);
  ASSERT_EQ(Start("vm-m1", 2, 2), 0);
  ASSERT_TRUE(WaitStatesAs(expected, 3));
  ASSERT_EQ(End("vm-m1", 1), 0);
  ASSERT_TRUE(WaitStatesAs(expected, 7));  // vm-m1 stopped, vm-s1 given up, vm-s2 started
  ASSERT_EQ(Start("vm-m2", 2, 2), 0);
  ASSERT_TRUE(WaitStatesAs(expected, 9));
  ASSERT_EQ(End("vm-m2", 1), 0);
  ASSERT_TRUE(WaitStatesAs(expected, 11));
  EXPECT_EQ(States(), expected);
  EXPECT_EQ(Count("receive 0x0ffffc0b"), 4u) << "three calls for vm-s1, one for vm-s2";
}

// The on-demand module answers every pause -11 (a file of the task still
// under way, as behind a read that never returns). A cancel while the
// worker asks again ends the task with reason 1 at once, and the worker
// takes the pre-empting task.
TEST_F(FullScanOrderTest, ACancelEndsATaskWaitingForItsPause) {
  const std::vector<std::string> expected = {
      Line("vm-s1", kStarted),
      Line("vm-s1", "0x00132004 1 0 0 0 0 0 "),
      Line("vm-m", kStarted),
  };
  // A short bound of its own: what is checked is that the bound ends it.
  LoadOrdered("nr_worker=1,pause_bound_seconds=2", ",code_answer=0x0ffffc0a/-11/1000000");
  ASSERT_EQ(Start("vm-s1", 3, 2), 0);
  ASSERT_TRUE(WaitStatesAs(expected, 1));
  ASSERT_EQ(Start("vm-m", 2, 2), 0);  // pre-empts vm-s1, whose pause never gets quiet
  ASSERT_TRUE(WaitUntil([&] { return Count("receive 0x0ffffc0a") >= 2; })) << "the pause was not asked again";
  const size_t asked = Count("receive 0x0ffffc0a");
  ASSERT_EQ(Stop("vm-s1", 2), 0);
  // A worker that missed the cancel would still end the task the same way,
  // only at the pause bound; it shows at once by asking the pause again
  // after the one under way and the one it may have been about to send.
  bool asked_again = false;
  WaitUntil([&] { return States().size() >= expected.size() || (asked_again = Count("receive 0x0ffffc0a") > asked + 1); });
  ASSERT_FALSE(asked_again) << "the pause was asked again after the cancel";
  ASSERT_TRUE(WaitStatesAs(expected, 3));
  EXPECT_EQ(States(), expected);
}

// Nor does a pause that never gets quiet hold the worker: at its bound it
// fails (-110), the task ends with reason 3 and the pre-empting task starts.
TEST_F(FullScanOrderTest, APauseThatNeverGetsQuietFailsAtItsBound) {
  const std::vector<std::string> expected = {
      Line("vm-s1", kStarted),
      Line("vm-s1", "0x00132004 3 -110 0 0 0 0 "),
      Line("vm-m", kStarted),
  };
  // A short bound of its own: what is checked is that the bound ends it.
  LoadOrdered("nr_worker=1,pause_bound_seconds=2", ",code_answer=0x0ffffc0a/-11/1000000");
  ASSERT_EQ(Start("vm-s1", 3, 2), 0);
  ASSERT_TRUE(WaitStatesAs(expected, 1));
  ASSERT_EQ(Start("vm-m", 2, 2), 0);
  ASSERT_TRUE(WaitStatesAs(expected, 3));
  EXPECT_EQ(States(), expected);
}

TEST_F(FullScanOrderTest, NotifyStopEndsQueuedTasksOfEveryQueue) {
  LoadOrdered("nr_worker=1");
  ASSERT_EQ(Start("vm-p1", 2, 4), 0);
  ASSERT_TRUE(WaitStates(1));
  ASSERT_EQ(Start("vm-p2", 2, 4), 0);  // priority queue: nothing to pre-empt
  ASSERT_EQ(Start("vm-m", 2, 2), 0);   // manual queue
  ASSERT_EQ(Start("vm-s", 3, 2), 0);   // scheduled queue
  ModuleMgr::GetInstance()->StopAllModules();
  // Terminated by the module's stop (reason 13), not cancelled: no agent
  // asked for it.
  const std::vector<std::string> expected = {
      Line("vm-p1", kStarted),
      Line("vm-m", "0x00132004 13 0 0 0 0 0 "),
      Line("vm-s", "0x00132004 13 0 0 0 0 0 "),
      Line("vm-p2", "0x00132004 13 0 0 0 0 0 "),
      Line("vm-p1", "0x00132004 13 0 0 0 0 0 "),
  };
  EXPECT_EQ(States(), expected);
}

// Requests 7, 12 and 13 carry the machine id alone, as many bytes as it
// has plus its NUL; an id without a NUL inside the payload is refused and
// nothing past the payload is read.
TEST_F(FullScanOrderTest, MachineIdAsLongAsItsTextReachesTheRunningTask) {
  LoadOrdered("nr_worker=1");
  const std::string vm = "4b4c2d0e-5f6a-4b7c-8d9e-0f1a2b3c4d5e";
  ASSERT_EQ(vm.size(), 36u);
  ASSERT_EQ(Start(vm, 2, 2), 0);
  ASSERT_TRUE(WaitStates(1));
  auto query = [](const void* id, size_t size) {
    EventDispatchResult* r = EventDispatchResultCreate(ZORB_DISPATCH_RESULT_TYPE_QUERY_VM);
    static_cast<int32_t*>(r->payload)[1] = -7;
    _zorb_event* e = SendToDispatcher(0x119009, true, const_cast<void*>(id), size, r, sizeof *r);
    const int32_t state = static_cast<int32_t*>(r->payload)[1];
    zorb_event_release(e);
    return state;
  };
  EXPECT_EQ(query(vm.c_str(), vm.size() + 1), 1) << "request 7: the task runs";
  EXPECT_EQ(query(vm.data(), vm.size()), -7) << "no NUL inside the payload: not answered";
  // Request 13 saves the running task's state.
  zorb_event_release(SendToDispatcher(0x11900b, true, const_cast<char*>(vm.c_str()), vm.size() + 1));
  EXPECT_TRUE(fs::exists(dir_ / "guests" / vm / "am" / "wox_am.vmotion"));
  // Request 12 for a machine without tasks answers 0 after one pass; a
  // stop request, whose scan type follows the 48-byte id, still needs it.
  const std::string other = "5b4c2d0e-5f6a-4b7c-8d9e-0f1a2b3c4d5e";
  EXPECT_EQ(Send(0x0ffffc06, other.c_str(), other.size() + 1), 0);
  EXPECT_EQ(Send(0x232002, vm.c_str(), vm.size() + 1), -1);
}

// The command handler played in-process: its start line waits until let go,
// as behind an agent that does not read; every state line it gets is kept
// as "0x<code> <reason> <files>".
class HeldStartLine {
 public:
  HeldStartLine() { zorb_event_route_test_register(kCmdHandler, &Receive, this, 1); }
  ~HeldStartLine() {
    LetGo();
    zorb_event_route_test_register(kCmdHandler, nullptr, nullptr, 0);
  }
  HeldStartLine(const HeldStartLine&) = delete;
  HeldStartLine& operator=(const HeldStartLine&) = delete;

  bool Reached() {
    std::lock_guard<std::mutex> hold(lock_);
    return reached_;
  }
  void LetGo() {
    std::lock_guard<std::mutex> hold(lock_);
    let_go_ = true;
    cond_.notify_all();
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> hold(lock_);
    return lines_;
  }

 private:
  static int Receive(void* instance, _zorb_event* event, void**, unsigned long*) {
    auto* self = static_cast<HeldStartLine*>(instance);
    const auto* state = static_cast<const zorb_scan_state*>(event->data);
    if (state == nullptr || event->data_size != sizeof *state) return 0;
    char line[64];
    snprintf(line, sizeof line, "0x%.08x %d %u", event->type, state->reason, state->counters[0]);
    std::unique_lock<std::mutex> hold(self->lock_);
    self->lines_.push_back(line);
    if (event->type != 0x132001) return 0;
    self->reached_ = true;
    self->cond_.wait(hold, [self] { return self->let_go_; });
    return 0;
  }

  std::mutex lock_;
  std::condition_variable cond_;
  bool reached_ = false, let_go_ = false;
  std::vector<std::string> lines_;
};

// A stop that comes while the scan's start line waits for its place ends
// the scan before its walk begins: the on-demand module is never asked to
// start one, and the end line reports no files.
TEST_F(FullScanOrderTest, AStopWhileTheStartLineWaitsEndsTheScanBeforeItsWalk) {
  Load("nr_worker=1");
  HeldStartLine handler;
  ASSERT_EQ(Start("vm-c", 2, 2), 0);
  ASSERT_TRUE(WaitUntil([&] { return handler.Reached(); }));
  ASSERT_EQ(Stop("vm-c", 2), 0);
  handler.LetGo();
  ASSERT_TRUE(WaitUntil([&] { return handler.Lines().size() >= 2; }));
  EXPECT_EQ(handler.Lines(), (std::vector<std::string>{"0x00132001 0 0", "0x00132004 1 0"}));
  EXPECT_EQ(Count("receive 0x0ffffc09"), 0u) << "no walk was started";
}

}  // namespace
}  // namespace full_scan_test
