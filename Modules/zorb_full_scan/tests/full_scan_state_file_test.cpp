// The task state file under links and other things planted on its path:
// the save request writes nothing outside the machine's directory and
// answers the failure, and the clean-up removes nothing outside it.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "file_text.h"
#include "full_scan_test_support.h"
#include "log_capture.h"
#include "mount_namespace.h"

namespace full_scan_test {
namespace {

constexpr const char* kVm = "vm-planted";
constexpr const char* kKept = "kept\n";

// What lies on the state file's path before the save; `outside`, a
// directory beside the machines' one, holds "am/wox_am.vmotion" and
// "wox_am.vmotion" with kKept, each where a followed link would lead.
struct PlantCase {
  const char* name;
  void (*plant)(const fs::path& guests, const fs::path& outside);
};
void PrintTo(const PlantCase& c, std::ostream* os) { *os << c.name; }

class FullScanStateFileTest : public FullScanTest {
 protected:
  // The save request as the dispatcher hands it on; the module's answer.
  static int32_t Save(const char* vm) {
    char uuid[48] = {};
    strncpy(uuid, vm, 47);
    _zorb_event* e = SendToDispatcher(0x11900b, true, uuid, sizeof uuid);
    int32_t answer = -99;
    if (e->result != nullptr && e->result_size == sizeof answer) memcpy(&answer, e->result, sizeof answer);
    zorb_event_release(e);
    return answer;
  }
  // Every entry below dir with a regular file's content, in name order.
  static std::vector<std::string> Listing(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      std::string line = fs::relative(entry.path(), dir).string();
      if (entry.is_regular_file()) line += ": " + ReadFile(entry.path().string());
      out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

class FullScanPlantTest : public FullScanStateFileTest, public ::testing::WithParamInterface<PlantCase> {};

TEST_P(FullScanPlantTest, SaveWritesNothingOutsideAndAnswersTheFailure) {
  const fs::path guests = dir_ / "guests";
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside / "am");
  std::ofstream(outside / "am" / "wox_am.vmotion") << kKept;
  std::ofstream(outside / "wox_am.vmotion") << kKept;
  GetParam().plant(guests, outside);
  const std::vector<std::string> before = Listing(outside);
  Load("nr_worker=1");
  ASSERT_EQ(Start(kVm, 2, 2), 0);
  ASSERT_TRUE(WaitStates(1));
  const int32_t answer = Save(kVm);
  EXPECT_LT(answer, 0) << "a save that wrote nothing is answered as failed";
  // The clean-up of the ended task removes the state file: not one outside.
  ASSERT_EQ(Finished(kVm, 0, 1), 0);
  ASSERT_TRUE(WaitStates(2));
  EXPECT_EQ(Listing(outside), before) << "nothing made, written or removed outside";
}

INSTANTIATE_TEST_SUITE_P(
    Plants, FullScanPlantTest,
    ::testing::Values(
        PlantCase{"GuestsIsALink",
                  [](const fs::path& guests, const fs::path& outside) {
                    fs::create_directories(outside / kVm / "am");
                    std::ofstream(outside / kVm / "am" / "wox_am.vmotion") << kKept;
                    fs::create_directory_symlink(outside, guests);
                  }},
        PlantCase{"MachineDirectoryIsALink",
                  [](const fs::path& guests, const fs::path& outside) {
                    fs::create_directories(guests);
                    fs::create_directory_symlink(outside, guests / kVm);
                  }},
        PlantCase{"AmDirectoryIsALink",
                  [](const fs::path& guests, const fs::path& outside) {
                    fs::create_directories(guests / kVm);
                    fs::create_directory_symlink(outside, guests / kVm / "am");
                  }},
        PlantCase{"StateFileIsALink",
                  [](const fs::path& guests, const fs::path& outside) {
                    fs::create_directories(guests / kVm / "am");
                    fs::create_symlink(outside / "wox_am.vmotion", guests / kVm / "am" / "wox_am.vmotion");
                  }},
        PlantCase{"StateFileIsADirectory",
                  [](const fs::path& guests, const fs::path&) {
                    fs::create_directories(guests / kVm / "am" / "wox_am.vmotion");
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

// A moved task is kept for the move (reason 7, silent) only while its state
// file is in place. Here the machine's directory is swapped for a link
// after the move's save: a later save request writes nothing through it,
// answers the failure and leaves the task to the grace time, whose end
// reports it (reason 6); the clean-up removes nothing through the link.
TEST_F(FullScanStateFileTest, MovedTaskWhoseStateIsNotInPlaceIsNotEndedAsKept) {
  const fs::path machine = dir_ / "guests" / kVm;
  const fs::path outside = dir_ / "outside";
  Load("nr_worker=1,dying_timeout=2");
  ASSERT_EQ(Start(kVm, 2, 2), 0);
  ASSERT_TRUE(WaitStates(1));
  // The move's save and the move into the grace list are one step.
  ASSERT_EQ(Finished(kVm, 6, 4), 0);
  ASSERT_TRUE(WaitUntil([&] { return testmod::ReadLines((machine / "am" / "wox_am.vmotion").string()).size() >= 7; }));
  fs::rename(machine, outside);
  fs::create_directory_symlink(outside, machine);
  const std::vector<std::string> before = Listing(outside);
  // A save that answers 0 has ended the task as kept, silently: no end
  // line is to be waited for then.
  ASSERT_LT(Save(kVm), 0) << "no state is in place for the move";
  ASSERT_TRUE(WaitStatesAs({"0x00132001 0 0 1 0 0 0 ", "0x00132004 6 0 0 4 0 0 "}, 2));
  EXPECT_EQ(Listing(outside), before) << "nothing made, written or removed outside";
}

// Only a whole state file keeps a moved task: one cut after the move's save
// (by another writer, by hand) keeps nothing, and the grace time's end
// reports the task (reason 6).
TEST_F(FullScanStateFileTest, MovedTaskWhoseStateFileIsCutIsNotEndedAsKept) {
  const fs::path state = dir_ / "guests" / kVm / "am" / "wox_am.vmotion";
  Load("nr_worker=1,dying_timeout=2");
  ASSERT_EQ(Start(kVm, 2, 2), 0);
  ASSERT_TRUE(WaitStates(1));
  ASSERT_EQ(Finished(kVm, 6, 4), 0);
  ASSERT_TRUE(WaitUntil([&] { return testmod::ReadLines(state.string()).size() >= 7; }));
  fs::resize_file(state, 20);  // inside the second line
  ASSERT_LT(Save(kVm), 0) << "no whole state is in place for the move";
  EXPECT_TRUE(WaitStatesAs({"0x00132001 0 0 1 0 0 0 ", "0x00132004 6 0 0 4 0 0 "}, 2));
}

// A save on a full disk leaves no state file, not even an empty one, and
// answers the failure; the move's save fails the same way, so the task is
// not kept for the move: the save request after it fails, and the grace
// time's end reports the task (reason 6). Run in a private mount namespace.
TEST_F(FullScanStateFileTest, SaveOnAFullDiskLeavesNoFileAndTheMovedTaskIsNotKept) {
  if (!RunsInPrivateMountNamespace()) return;
  // A small file system under the machines' directory, filled up.
  const fs::path guests = dir_ / "guests";
  fs::create_directories(guests);
  SmallTmpfs tmpfs(guests);
  ASSERT_TRUE(tmpfs.Mounted());
  const fs::path am = guests / kVm / "am";
  fs::create_directories(am);
  FillUp(guests / "filler");
  const fs::path state = am / "wox_am.vmotion";
  Load("nr_worker=1,dying_timeout=2");
  ASSERT_EQ(Start(kVm, 2, 2), 0);
  ASSERT_TRUE(WaitStates(1));
  LogCapture log;
  const std::string failed = std::string("save_task_state(") + kVm + ") failed: -28";
  EXPECT_EQ(Save(kVm), -ENOSPC);
  EXPECT_FALSE(fs::exists(fs::symlink_status(state))) << "a failed save left a state file";
  // The move: its save fails on the full disk as well, and then the task
  // waits in the grace list.
  ASSERT_EQ(Finished(kVm, 6, 4), 0);
  ASSERT_TRUE(WaitUntil([&] { return log.Matching(failed).size() >= 2; })) << "the move's save was not made";
  EXPECT_FALSE(fs::exists(fs::symlink_status(state))) << "a failed save left a state file";
  EXPECT_LT(Save(kVm), 0) << "no state is in place for the move";
  ASSERT_TRUE(WaitStatesAs({"0x00132001 0 0 1 0 0 0 ", "0x00132004 6 0 0 4 0 0 "}, 2));
  EXPECT_EQ(Listing(guests / kVm), std::vector<std::string>{"am"}) << "no state file and no temporary left";
}

}  // namespace
}  // namespace full_scan_test
