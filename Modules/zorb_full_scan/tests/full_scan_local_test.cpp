// The local-directory scan task (scan type 1) over real trees: a complete
// walk, the directory depth limit, links that are not followed and tasks
// restored from a saved state.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "log_capture.h"

#include "full_scan_test_support.h"

namespace full_scan_test {
namespace {

class FullScanLocalTest : public FullScanTest {
 protected:
  void LoadLocal(const fs::path& root) { Load("nr_worker=1,local_scan_root=" + root.string()); }
  static void Touch(const fs::path& file) { std::ofstream(file) << "data"; }

  // Walks root as one local scan of vm to its end; its end report.
  std::string WalkReport(const fs::path& root, const char* vm) {
    LoadLocal(root);
    EXPECT_EQ(Start(vm, 2, 1), 0);
    EXPECT_TRUE(WaitStates(2));
    const std::vector<std::string> states = States();
    return states.size() > 1 ? states[1] : std::string();
  }
};

TEST_F(FullScanLocalTest, CompleteWalkCountsEveryRegularFile) {
  const fs::path root = dir_ / "tree";
  fs::create_directories(root / "a" / "b");
  Touch(root / "f1");
  Touch(root / "a" / "f2");
  Touch(root / "a" / "b" / "f3");
  LoadLocal(root);
  ASSERT_EQ(Start("vm-local", 2, 1), 0);
  ASSERT_TRUE(WaitStates(2));
  const std::vector<std::string> states = States();
  EXPECT_EQ(states[0], "0x00132001 0 0 1 0 0 0 ");
  // Scan control's stand-in gives no scan result: each file counts failed.
  EXPECT_EQ(states[1], "0x00132004 0 0 0 3 0 3 ");
}

// Scan control's answer -> the end report, over an empty file and two that
// are not: a file scan control never scanned (outcome 0) or skipped for its
// size or location (outcome 8 without the engine, not empty) is failed,
// never passed for scanned. One the engine had no room to read whole
// (engine-scanned 2) leaves the walk not complete (reason 12): failed, or
// infected where found so; one left in part for the profile's limits
// (outcome 4 of a whole scan) leaves it complete.
struct AnswerCase {
  const char* answer;
  const char* report;
};
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.answer; }

class FullScanAnswerTest : public FullScanLocalTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(FullScanAnswerTest, CountsOfTheEndReport) {
  const fs::path root = dir_ / "tree";
  fs::create_directories(root);
  std::ofstream(root / "empty").flush();
  Touch(root / "f1");
  Touch(root / "f2");
  Load("nr_worker=1,local_scan_root=" + root.string(), "24", std::string(",") + GetParam().answer);
  ASSERT_EQ(Start("vm-answer", 2, 1), 0);
  ASSERT_TRUE(WaitStates(2));
  EXPECT_EQ(States()[1], GetParam().report);
}

INSTANTIATE_TEST_SUITE_P(Answers, FullScanAnswerTest,
                         ::testing::Values(AnswerCase{"scan_result=1,engine_scanned=1", "0x00132004 0 0 0 3 0 0 "},
                                           AnswerCase{"scan_result=0", "0x00132004 0 0 0 3 0 3 "},
                                           AnswerCase{"scan_result=8", "0x00132004 0 0 0 3 0 2 "},
                                           AnswerCase{"scan_result=8,engine_scanned=1", "0x00132004 0 0 0 3 0 0 "},
                                           AnswerCase{"scan_result=4,engine_scanned=1", "0x00132004 0 0 0 3 0 0 "},
                                           AnswerCase{"scan_result=4,engine_scanned=2", "0x00132004 12 3 0 3 0 3 "},
                                           AnswerCase{"scan_result=2,engine_scanned=2", "0x00132004 12 3 0 3 3 0 "}),
                         [](const auto& info) { return testmod::ArgsName(info.param.answer); });

TEST_F(FullScanLocalTest, DepthLimitEndsTheTaskAsCutShort) {
  const fs::path root = dir_ / "deep";
  fs::path p = root;
  for (int level = 0; level < 33; ++level) p /= "d";
  fs::create_directories(p);
  Touch(p / "below-the-limit");
  // Reason 10 with the limit as value, not reason 0 ("scan ended").
  EXPECT_EQ(WalkReport(root, "vm-deep"), "0x00132004 10 32 0 0 0 0 ");
}

TEST_F(FullScanLocalTest, LinksAreNotFollowed) {
  const fs::path root = dir_ / "tree";
  const fs::path outside = dir_ / "outside";
  fs::create_directories(root);
  fs::create_directories(outside);
  Touch(outside / "secret1");
  Touch(outside / "secret2");
  Touch(root / "own");
  fs::create_directory_symlink(outside, root / "dirlink");
  fs::create_symlink(outside / "secret1", root / "filelink");
  fs::create_directory_symlink(root, root / "loop");
  EXPECT_EQ(WalkReport(root, "vm-links"), "0x00132004 0 0 0 1 0 1 ");
}

// Entries whose path does not fit the walk's 1,024-byte buffer cannot be
// scanned: a file there and a directory that cannot be entered count as
// failed, so the report never passes the tree for completely scanned.
TEST_F(FullScanLocalTest, EntriesTooLongToNameCountAsFailed) {
  const fs::path root = dir_ / "long";
  fs::path dir = root;
  while (dir.string().size() < 900) dir /= std::string(100, 'd');
  // A directory whose path with its trailing "/" is too long, and a file
  // whose path is.
  const fs::path inner = dir / std::string(1023 - dir.string().size() - 1, 'e') / "inner";
  fs::create_directories(inner);
  Touch(inner / "x");
  Touch(dir / std::string(1024 - dir.string().size(), 'f'));
  ASSERT_TRUE(fs::exists(inner / "x"));
  ASSERT_TRUE(fs::exists(dir / std::string(1024 - dir.string().size(), 'f')));
  EXPECT_EQ(WalkReport(root, "vm-long"), "0x00132004 0 0 0 1 0 2 ");
}

// A directory of the tree swapped for a link to elsewhere while the walk
// is inside it: the walk goes on in the directory it opened and never
// enters the link's target.
TEST_F(FullScanLocalTest, DirectorySwappedForALinkDuringTheWalkIsNotLeft) {
  const fs::path root = dir_ / "tree";
  const fs::path outside = dir_ / "outside";
  const std::vector<std::string> names = {"f0", "f1", "f2", "f3", "f4"};
  fs::create_directories(root / "a");
  for (const std::string& name : names) {
    Touch(root / "a" / name);
    // Same names outside, as directories holding a file of their own.
    fs::create_directories(outside / name);
    Touch(outside / name / "leak");
  }
  const std::string scanned = (dir_ / "scanned.bin").string();
  // Each scan takes a while, so the swap lands while the walk is in "a".
  Load("nr_worker=1,local_scan_root=" + root.string(), "24", ",sleep_us=200000,scan_paths=" + scanned);
  ASSERT_EQ(Start("vm-swap", 2, 1), 0);
  ASSERT_TRUE(WaitUntil([&] { return !ReadFile(scanned).empty(); }));
  // Moved out of the tree, so the walk cannot meet it again under a new name.
  fs::rename(root / "a", dir_ / "moved");
  fs::create_directory_symlink(outside, root / "a");
  ASSERT_TRUE(WaitStates(2));
  const std::string paths = ReadFile(scanned);
  EXPECT_EQ(paths.find("leak"), std::string::npos) << paths;
  // Every file of the directory opened is scanned, under its path then.
  EXPECT_EQ(States()[1], "0x00132004 0 0 0 5 0 5 ");
}

// A local scan restored from a saved state (5 files, 1 infected) over a
// 3-file tree: one never started walks the tree from the root and counts
// from zero; one paused or running had its walk on the other host, so it
// cannot go on and ends with reason 4, never as a complete walk (reason 0)
// of no file.
struct RestoreCase {
  int32_t state;
  std::vector<std::string> lines;
};
void PrintTo(const RestoreCase& c, std::ostream* os) { *os << "state " << c.state; }

class FullScanLocalRestoreTest : public FullScanLocalTest, public ::testing::WithParamInterface<RestoreCase> {};

TEST_P(FullScanLocalRestoreTest, EndLineTellsWhatWasWalked) {
  const fs::path root = dir_ / "tree";
  fs::create_directories(root / "a");
  Touch(root / "f1");
  Touch(root / "f2");
  Touch(root / "a" / "f3");
  LoadLocal(root);
  struct {
    char uuid[48];
    int32_t profile_type, scan_type, state;
    uint32_t queue_elapsed, pause_elapsed, run_elapsed, counters[3];
  } record{};
  static_assert(sizeof record == 84);
  strncpy(record.uuid, "vm-restored", 47);
  record.profile_type = 2;
  record.scan_type = 1;
  record.state = GetParam().state;
  record.counters[0] = 5;
  record.counters[1] = 1;
  ASSERT_EQ(Send(0x232004, &record, sizeof record), 0);
  ASSERT_TRUE(WaitStatesAs(GetParam().lines, 2));
  EXPECT_EQ(States(), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(
    SavedStates, FullScanLocalRestoreTest,
    ::testing::Values(RestoreCase{0, {"0x00132001 0 0 1 0 0 0 ", "0x00132004 0 0 0 3 0 3 "}},
                      RestoreCase{1, {"0x00132003 0 0 1 5 1 0 ", "0x00132004 4 -1 0 5 1 0 "}},
                      RestoreCase{2, {"0x00132003 0 0 1 5 1 0 ", "0x00132004 4 -1 0 5 1 0 "}}),
    [](const auto& info) { return "State" + std::to_string(info.param.state); });

// A root named through a link is scanned as what the link names, under the
// name given; links inside the tree are still not followed. A root that
// cannot be opened by its name (a link that leads nowhere, a path that is
// not there, a file where a directory is needed) ends the scan not complete
// with a line naming it.
struct LinkRootCase {
  const char* root;  // below the test's directory, as the setting gives it
  const char* report;
  std::vector<std::string> scanned;  // below the test's directory
  const char* line;                  // a default-level line, "" for none
};
void PrintTo(const LinkRootCase& c, std::ostream* os) { *os << c.root; }

class FullScanLinkRootTest : public FullScanLocalTest, public ::testing::WithParamInterface<LinkRootCase> {};

TEST_P(FullScanLinkRootTest, RootIsScannedAsWhatItNames) {
  const LinkRootCase& c = GetParam();
  fs::create_directories(dir_ / "real" / "sub");
  fs::create_directories(dir_ / "other");
  Touch(dir_ / "real" / "a");
  Touch(dir_ / "real" / "sub" / "b");
  Touch(dir_ / "other" / "c");
  fs::create_directory_symlink("../other", dir_ / "real" / "inner");
  fs::create_symlink("../other/c", dir_ / "real" / "c");
  fs::create_directory_symlink("real", dir_ / "link");
  fs::create_symlink("real/a", dir_ / "flink");
  fs::create_symlink("nowhere", dir_ / "dangling");
  fs::create_symlink("loop", dir_ / "loop");
  const std::string scanned = (dir_ / "scanned.bin").string();
  LogCapture log(0x1f);
  Load("nr_worker=1,local_scan_root=" + (dir_ / c.root).string(), "24",
       ",scan_result=1,engine_scanned=1,scan_paths=" + scanned);
  ASSERT_EQ(Start("vm-link-root", 2, 1), 0);
  ASSERT_TRUE(WaitStates(2));
  EXPECT_EQ(States()[1], c.report);
  std::vector<std::string> paths;
  const std::string bytes = ReadFile(scanned);
  for (size_t at = 0; at < bytes.size();) {
    const size_t end = bytes.find('\0', at);
    paths.push_back(bytes.substr(at, end - at));
    at = end == std::string::npos ? bytes.size() : end + 1;
  }
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> expected;
  for (const std::string& p : c.scanned) expected.push_back((dir_ / p).string());
  EXPECT_EQ(paths, expected);
  if (*c.line) {
    EXPECT_TRUE(log.Contains((dir_ / c.line).string())) << c.line;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Roots, FullScanLinkRootTest,
    ::testing::Values(LinkRootCase{"real", "0x00132004 0 0 0 2 0 0 ", {"real/a", "real/sub/b"}, ""},
                      LinkRootCase{"link", "0x00132004 0 0 0 2 0 0 ", {"link/a", "link/sub/b"}, ""},
                      LinkRootCase{"link/", "0x00132004 0 0 0 2 0 0 ", {"link/a", "link/sub/b"}, ""},
                      LinkRootCase{"flink", "0x00132004 0 0 0 1 0 0 ", {"flink"}, ""},
                      LinkRootCase{"dangling", "0x00132004 12 1 0 0 0 1 ", {}, "dangling not walked, the link"},
                      LinkRootCase{"loop", "0x00132004 12 1 0 0 0 1 ", {}, "loop not walked, the link"},
                      LinkRootCase{"missing", "0x00132004 12 1 0 0 0 1 ", {}, "missing not walked, it cannot be opened"},
                      LinkRootCase{"real/a/below", "0x00132004 12 1 0 0 0 1 ", {},
                                   "real/a/below not walked, it cannot be opened"}),
    [](const auto& info) { return testmod::ArgsName(info.param.root); });

// A root that is there but names neither a directory nor a regular file
// (a FIFO, opened by nothing) fails the start.
TEST_F(FullScanLocalTest, RootThatIsNoDirectoryOrFileFailsTheStart) {
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  LoadLocal(dir_ / "fifo");
  ASSERT_EQ(Start("vm-fifo", 2, 1), 0);
  ASSERT_TRUE(WaitStatesAs({"0x00132001 0 0 1 0 0 0 ", "0x00132004 2 -1 0 0 0 0 "}, 2));
}

}  // namespace
}  // namespace full_scan_test
