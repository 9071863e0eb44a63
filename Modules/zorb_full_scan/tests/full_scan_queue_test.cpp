// The task queue under the real module manager: preemption of a scheduled
// scan by a manual one, repeated and parked starts, the worker count range,
// stop requests, the machine query and the task state file.
#include <gtest/gtest.h>

#include "file_text.h"
#include "full_scan_test_support.h"

namespace full_scan_test {
namespace {

class FullScanQueueTest : public FullScanTest {};

TEST_F(FullScanQueueTest, ManualScanPreemptsScheduledScanOnTheOnlyWorker) {
  const std::vector<std::string> expected = {
      "0x00132001 0 0 1 0 0 0 ",   // STARTED (scheduled)
      "0x00132002 0 0 1 0 0 0 ",   // PAUSED (scheduled)
      "0x00132001 0 0 1 0 0 0 ",   // STARTED (manual)
      "0x00132004 0 0 0 11 0 0 ",  // STOPPED (manual, 0)
      "0x00132003 0 0 1 0 0 0 ",   // RESUMED (scheduled)
      "0x00132004 0 0 0 22 0 0 ",  // STOPPED (scheduled, 0)
  };
  Load("nr_worker=1");
  ASSERT_EQ(Start("vm-scheduled", 3, 2), 0);
  ASSERT_TRUE(WaitStatesAs(expected, 1));  // the scheduled scan walks
  ASSERT_EQ(Start("vm-manual", 2, 2), 0);
  ASSERT_TRUE(WaitStatesAs(expected, 3));  // paused, then the manual one started
  ASSERT_EQ(Finished("vm-manual", 0, 11), 0);
  ASSERT_TRUE(WaitStatesAs(expected, 5));  // manual stopped, scheduled resumed
  ASSERT_EQ(Finished("vm-scheduled", 0, 22), 0);
  ASSERT_TRUE(WaitStatesAs(expected, 6));
  EXPECT_EQ(States(), expected);
  // The on-demand scan module saw the pause and the resume of the walk.
  const std::string ods = ReadFile(OdsLog());
  EXPECT_NE(ods.find("receive 0x0ffffc0a"), std::string::npos);
  EXPECT_NE(ods.find("receive 0x0ffffc0b"), std::string::npos);
}

TEST_F(FullScanQueueTest, RepeatedStartIsRefusedAndAnotherScanTypeWaitsItsTurn) {
  // One worker: the parked task is queued during the first one's clean-up,
  // before its stopped report, and must not overtake that report.
  Load("nr_worker=1");
  ASSERT_EQ(Start("vm-a", 2, 2), 0);
  EXPECT_EQ(Start("vm-a", 2, 2), -16);
  EXPECT_EQ(Start("vm-a", 3, 2), -16) << "same machine and scan type, whatever the profile";
  ASSERT_TRUE(WaitStates(1));
  EXPECT_EQ(Start("vm-a", 2, 4), -16) << "a priority scan while the machine's task runs";
  // Another scan type of the same machine is parked until the first ends.
  // Its target module (integrity, 0x532000) is not loaded here, so once
  // taken it ends at its start for want of a filter.
  ASSERT_EQ(Start("vm-a", 5, 3), 0);
  EXPECT_EQ(States().size(), 1u);
  ASSERT_EQ(Finished("vm-a", 0, 3), 0);
  ASSERT_TRUE(WaitStates(4));
  EXPECT_EQ(States()[1], "0x00132004 0 0 0 3 0 0 ");
  EXPECT_EQ(States()[2], "0x00132001 0 0 1 0 0 0 ");
  EXPECT_EQ(States()[3], "0x00132004 2 -12 0 0 0 0 ");
  EXPECT_EQ(Stop("vm-a", 3), -2) << "no such task any more";
}

TEST_F(FullScanQueueTest, WorkerCountOutsideOneToSixtyFourIsRefused) {
  Load("nr_worker=1");
  const struct {
    int32_t n, answer;
  } cases[] = {{0, -1}, {-1, -1}, {65, -1}, {1024, -1}, {1, 0}, {64, 0}, {3, 0}};
  for (const auto& c : cases) EXPECT_EQ(SetWorker(c.n), c.answer) << c.n;
  // The queue still takes work after the refused values.
  ASSERT_EQ(Start("vm-w", 2, 2), 0);
  EXPECT_TRUE(WaitStates(1));
}

TEST_F(FullScanQueueTest, StopOfAQueuedTaskReportsAtOnce) {
  Load("nr_worker=1");
  ASSERT_EQ(Start("vm-1", 2, 2), 0);
  ASSERT_TRUE(WaitStates(1));
  ASSERT_EQ(Start("vm-2", 2, 2), 0);  // same class: queued, no preemption
  EXPECT_EQ(Stop("vm-2", 2), 0);
  ASSERT_TRUE(WaitStates(2));
  EXPECT_EQ(States()[1], "0x00132004 1 0 0 0 0 0 ");
  EXPECT_EQ(Stop("vm-1", 2), 0);
  ASSERT_TRUE(WaitStates(3));
  EXPECT_EQ(States()[2], "0x00132004 1 0 0 0 0 0 ");
}

// The start line goes out before the walk is asked to start, so the agent
// hears of the scan before anything the walk finds: the command handler's
// stand-in and the on-demand module's write one log, in the order they are
// reached.
TEST_F(FullScanQueueTest, TheStartLineGoesOutBeforeTheWalkStarts) {
  Configure({{0x119000, Dispatcher(), ""},
             {kCmdHandler, TestModule(kCmdHandler), "state_log=" + OdsLog()},
             {kFullScan, "libzorb_full_scan.so", "nr_worker=1"},
             {kRtscan, TestModule(kRtscan), "log=" + OdsLog() + ",answer=0,answer_size=24"},
             {kScanCtrl, TestModule(kScanCtrl), "answer=0,answer_size=88"}});
  ASSERT_TRUE(ModuleMgr::GetInstance()->InitAllModules());
  ASSERT_TRUE(ModuleMgr::GetInstance()->StartAllModules());
  ASSERT_EQ(Start("vm-first", 2, 2), 0);
  std::string log;
  ASSERT_TRUE(WaitUntil([&] {
    log = ReadFile(OdsLog());
    return log.find("receive 0x0ffffc09") != std::string::npos;
  }));
  const size_t started = log.find("0x00132001 0 0 1 0 0 0 ");
  ASSERT_NE(started, std::string::npos) << log;
  EXPECT_LT(started, log.find("receive 0x0ffffc09")) << log;
}

// A start that fails ends the scan its start line announced: the stopped
// report (reason 2) is its end line.
TEST_F(FullScanQueueTest, StartWithoutAnAnswerOfTheOnDemandModuleEndsWithReasonTwo) {
  Load("nr_worker=1", "0");  // the on-demand stand-in gives no answer
  ASSERT_EQ(Start("vm-x", 2, 2), 0);
  ASSERT_TRUE(WaitStatesAs({"0x00132001 0 0 1 0 0 0 ", "0x00132004 2 -12 0 0 0 0 "}, 2));
}

TEST_F(FullScanQueueTest, ScanTypeWhoseTargetGivesNoFilterFailsToStart) {
  Load("nr_worker=1");
  // Scan type 5 addresses a module that is not there: no filter comes back.
  ASSERT_EQ(Start("vm-ac", 4, 5), 0);
  ASSERT_TRUE(WaitStatesAs({"0x00132001 0 0 1 0 0 0 ", "0x00132004 2 -12 0 0 0 0 "}, 2));
  EXPECT_EQ(ReadFile(OdsLog()).find("receive 0x0ffffc09"), std::string::npos) << "no unfiltered walk was started";
}

TEST_F(FullScanQueueTest, MachineQueryAnswersStateAndProfile) {
  Load("nr_worker=1");
  auto query = [](const std::string& vm) {
    char uuid[48] = {};
    strncpy(uuid, vm.c_str(), 47);
    EventDispatchResult* r = EventDispatchResultCreate(ZORB_DISPATCH_RESULT_TYPE_QUERY_VM);
    _zorb_event* e = SendToDispatcher(0x119009, true, uuid, sizeof uuid, r, sizeof *r);
    std::vector<int32_t> words(static_cast<int32_t*>(r->payload), static_cast<int32_t*>(r->payload) + 4);
    zorb_event_release(e);
    return words;
  };
  EXPECT_EQ(query("vm-none"), (std::vector<int32_t>{1, 4, 1, 4}));
  ASSERT_EQ(Start("vm-q", 3, 2), 0);
  ASSERT_TRUE(WaitStates(1));
  EXPECT_EQ(query("vm-q"), (std::vector<int32_t>{3, 1, 1, 4}));
}

TEST_F(FullScanQueueTest, TwoSavesAppendTwoBlocksAndCleanUpRemovesTheFile) {
  Load("nr_worker=1");
  ASSERT_EQ(Start("vm-save", 2, 2), 0);
  ASSERT_TRUE(WaitStates(1));
  char uuid[48] = "vm-save";
  zorb_event_release(SendToDispatcher(0x11900b, true, uuid, sizeof uuid));
  zorb_event_release(SendToDispatcher(0x11900b, true, uuid, sizeof uuid));
  const fs::path file = dir_ / "guests" / "vm-save" / "am" / "wox_am.vmotion";
  const std::vector<std::string> lines = testmod::ReadLines(file.string());
  ASSERT_EQ(lines.size(), 14u);
  const char* keys[] = {"profile_type=2", "scan_type=2", "state=1", "queue_elapsed=", "pause_elapsed=",
                        "run_elapsed=", "record_time="};
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind(keys[i % 7], 0), 0u) << lines[i];
  const long recorded = std::stol(lines[13].substr(strlen("record_time=")));
  EXPECT_LE(std::abs(recorded - static_cast<long>(time(nullptr))), 60);
  ASSERT_EQ(Finished("vm-save", 0, 1), 0);
  ASSERT_TRUE(WaitStates(2));
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(FullScanQueueTest, MovedMachineKeepsItsFileWhenSavedAndIsReportedWhenTheGraceEnds) {
  Load("nr_worker=1,dying_timeout=1");
  auto query = [](const char* vm) {
    char uuid[48] = {};
    strncpy(uuid, vm, 47);
    EventDispatchResult* r = EventDispatchResultCreate(ZORB_DISPATCH_RESULT_TYPE_QUERY_VM);
    _zorb_event* e = SendToDispatcher(0x119009, true, uuid, sizeof uuid, r, sizeof *r);
    const int32_t state = static_cast<int32_t*>(r->payload)[1];
    zorb_event_release(e);
    return state;
  };
  const fs::path kept = dir_ / "guests" / "vm-kept" / "am" / "wox_am.vmotion";
  const fs::path gone = dir_ / "guests" / "vm-gone" / "am" / "wox_am.vmotion";
  ASSERT_EQ(Start("vm-kept", 2, 2), 0);
  ASSERT_TRUE(WaitStates(1));
  // The machine moved away: the task is saved and kept for the grace time.
  ASSERT_EQ(Finished("vm-kept", 6, 5), 0);
  ASSERT_TRUE(WaitUntil([&] { return testmod::ReadLines(kept.string()).size() >= 7; }));
  EXPECT_EQ(testmod::ReadLines(kept.string()).size(), 7u);
  // A save request for a kept task ends it with reason 7: file kept, no report.
  char uuid[48] = "vm-kept";
  zorb_event_release(SendToDispatcher(0x11900b, true, uuid, sizeof uuid));
  EXPECT_EQ(query("vm-kept"), 4) << "the task is gone";
  EXPECT_EQ(testmod::ReadLines(kept.string()).size(), 7u);
  // Without a save request the grace time ends in a stopped report with
  // reason 6 and the file goes.
  ASSERT_EQ(Start("vm-gone", 2, 2), 0);
  ASSERT_TRUE(WaitStates(2));
  ASSERT_EQ(Finished("vm-gone", 6, 4), 0);
  ASSERT_TRUE(WaitStates(3));
  EXPECT_EQ(States()[2], "0x00132004 6 0 0 4 0 0 ");
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_EQ(States().size(), 3u) << "the task saved for the move was never reported";
}

TEST_F(FullScanQueueTest, RestoreReplacesAKeptTaskSilentlyAndRefusesALiveOne) {
  Load("nr_worker=1,dying_timeout=60");
  struct Restore {
    char uuid[48];
    int32_t profile_type, scan_type, state;
    uint32_t queue_elapsed, pause_elapsed, run_elapsed, counters[3];
  };
  static_assert(sizeof(Restore) == 84);
  Restore r{};
  strncpy(r.uuid, "vm-back", 47);
  r.profile_type = 2;
  r.scan_type = 2;
  r.state = 2;
  r.counters[0] = 9;
  const fs::path file = dir_ / "guests" / "vm-back" / "am" / "wox_am.vmotion";
  ASSERT_EQ(Start("vm-back", 2, 2), 0);
  ASSERT_TRUE(WaitStates(1));
  ASSERT_EQ(Finished("vm-back", 6, 0), 0);
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(file); }));
  // The kept task is replaced without a report; the restored one, paused
  // before the move, is resumed.
  ASSERT_EQ(Send(0x232004, &r, sizeof r), 0);
  ASSERT_TRUE(WaitStates(2));
  EXPECT_EQ(States()[1], "0x00132003 0 0 1 9 0 0 ");
  EXPECT_EQ(Send(0x232004, &r, sizeof r), -16) << "the machine's task of that scan type runs";
  EXPECT_EQ(Send(0x232004, &r, 40), -1) << "a short record";
}

TEST_F(FullScanQueueTest, MachineIdsThatAreNotPlainNamesWriteNoFile) {
  Load("nr_worker=1");
  ASSERT_EQ(Start("../../escape", 2, 2), 0);
  ASSERT_TRUE(WaitStates(1));
  char uuid[48] = "../../escape";
  zorb_event_release(SendToDispatcher(0x11900b, true, uuid, sizeof uuid));
  EXPECT_FALSE(fs::exists(dir_.parent_path() / "escape"));
  EXPECT_FALSE(fs::exists(dir_ / "guests"));
}

}  // namespace
}  // namespace full_scan_test
