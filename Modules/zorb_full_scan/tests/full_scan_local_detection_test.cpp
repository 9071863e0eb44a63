// The local-directory scan (scan type 1) through the real scan control and
// inventory modules: what its detection carries and what each action does
// to a file it can only read through the walk's read-only descriptor.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "command_output.h"
#include "full_scan_test_support.h"
#include "log_capture.h"
#include "scanctrl_config_support.h"
#include "scanctrl_scan_support.h"

namespace full_scan_test {
namespace {

constexpr const char* kVm = "vm-0001";
constexpr const char* kHost = "0000-0000-0000";
// The pattern type the demo set gives the test file.
constexpr int kTestVirusType = 3;
// Scan control's action codes.
constexpr uint8_t kQuarantine = 2, kClean = 3, kDelete = 4, kPass = 25;

class FullScanLocalDetectionTest : public FullScanTest {
 protected:
  void SetUp() override {
    FullScanTest::SetUp();
    fs::copy_file(ZORB_SCANCTRL_PATH, dir_ / "libzorb_scanctrl.so");
    fs::copy_file(ZORB_METAINV_PATH, dir_ / "libzorb_metainv.so");
    for (const auto& e : fs::directory_iterator(ZORB_BRENX_PATTERNS))
      fs::copy_file(e.path(), dir_ / "am" / e.path().filename());
    fs::create_directories(root_);
  }

  // Full scan, scan control and the inventory as the daemon loads them; the
  // machine's every profile takes first and second for the test file's
  // type and hashes every type.
  // tune: more of the profile, after the actions.
  void Load(const char* vm, uint8_t first, uint8_t second, const std::function<void(zorb_am_config*)>& tune = {}) {
    Configure({{0x119000, Dispatcher(), ""},
               {kCmdHandler, TestModule(kCmdHandler), "state_log=" + StateLog() + ",scan_results=" + Results()},
               {kFullScan, "libzorb_full_scan.so", "nr_worker=1,local_scan_root=" + root_.string()},
               {kRtscan, TestModule(kRtscan), "log=" + OdsLog() + ",answer=0,answer_size=24"},
               {0x419000, "libzorb_metainv.so", ""},
               {kScanCtrl, "libzorb_scanctrl.so", ""}});
    ASSERT_TRUE(ModuleMgr::GetInstance()->InitAllModules());
    ASSERT_TRUE(ModuleMgr::GetInstance()->StartAllModules());
    scantest::SendGlobalConfig([](zorb_global_config* g) {
      g->max_file_scan_size_mb = 64;
      g->max_quarantined_file_size_b = 100000;
      g->max_quarantined_space_mb = 10;
    });
    scantest::SendOneProfile(vm, [&](zorb_vm_config*, zorb_am_config* a) {
      a->type_actions_1st[kTestVirusType] = first;
      a->type_actions_2nd[kTestVirusType] = second;
      a->overwrite_cdf_act = 255;
      a->overwrite_udf_act = 255;
      a->bm_block[0] = 0xf0;  // calculate MD5, SHA-1 and SHA-256
      const uint32_t hash_mb = 128;
      memcpy(a->bm_block + 4, &hash_mb, sizeof hash_mb);
      if (tune) tune(a);
    });
  }

  std::string Results() const { return (dir_ / "scan_results.log").string(); }
  // Whether vm's quarantine store holds no file.
  bool StoreEmpty(const char* vm) const {
    const fs::path store = dir_ / "guests" / vm / "quarantined";
    return !fs::exists(store) || fs::is_empty(store);
  }

  // The first word a tool prints for path, upper-case as a result's digests.
  static std::string Digest(const std::string& tool, const fs::path& path) {
    std::string out = RunCommand(tool + " " + ShellQuote(path.string())).out;
    out = out.substr(0, out.find(' '));
    for (char& ch : out) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    return out;
  }

  const fs::path root_ = dir_ / "tree";
};

struct ActionCase {
  const char* name;
  const char* vm;
  uint8_t first, second;
  bool refused;  // the first action cannot be done through the walk's descriptor
};
void PrintTo(const ActionCase& c, std::ostream* os) { *os << c.name; }

class FullScanLocalActionTest : public FullScanLocalDetectionTest, public ::testing::WithParamInterface<ActionCase> {};

// One detected file in the walked tree. Its detection carries the digests
// of its bytes (as the hashing tools give them), and an action that would
// remove or rewrite it is told as failed: the file keeps its bytes and the
// quarantine store keeps no item of it.
TEST_P(FullScanLocalActionTest, DetectionCarriesTheFilesDigestsAndTheFileStays) {
  const ActionCase& c = GetParam();
  const fs::path file = root_ / "dropped.com";
  const std::string content = scantest::TestVirusText() + "\nlocal " + c.name + "\n";
  std::ofstream(file, std::ios::binary) << content;
  Load(c.vm, c.first, c.second);
  ASSERT_EQ(Start(c.vm, 2, 1), 0);
  ASSERT_TRUE(WaitStates(2));
  EXPECT_EQ(States()[1], "0x00132004 0 0 0 1 1 0 ");
  ASSERT_TRUE(WaitUntil([&] { return !ReadLines(Results()).empty(); }));
  const std::vector<std::string> lines = ReadLines(Results());
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  EXPECT_EQ(line.rfind("path=" + file.string() + " ", 0), 0u) << line;
  EXPECT_EQ(scantest::ResultField(line, "md5"), Digest("md5sum", file)) << line;
  EXPECT_EQ(scantest::ResultField(line, "sha1"), Digest("sha1sum", file)) << line;
  EXPECT_EQ(scantest::ResultField(line, "sha256"), Digest("openssl dgst -sha256 -r", file)) << line;
  if (c.refused) {
    EXPECT_LT(std::stoi(scantest::ResultField(line, "result1")), 0) << line;
  } else {
    EXPECT_EQ(scantest::ResultField(line, "result1"), "0") << line;
  }
  EXPECT_EQ(scantest::ResultField(line, "qid"), "-") << line;
  EXPECT_EQ(ReadFile(file), content);
  EXPECT_TRUE(StoreEmpty(c.vm)) << "an item kept for a file that stays";
}

INSTANTIATE_TEST_SUITE_P(
    Actions, FullScanLocalActionTest,
    ::testing::Values(ActionCase{"Pass", kVm, kPass, kPass, false},
                      ActionCase{"QuarantineThenPass", kVm, kQuarantine, kPass, true},
                      // A host file's item would also carry its ".inf".
                      ActionCase{"HostQuarantineThenPass", kHost, kQuarantine, kPass, true},
                      ActionCase{"DeleteThenPass", kVm, kDelete, kPass, true},
                      ActionCase{"CleanThenPass", kVm, kClean, kPass, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A ZIP whose member is larger than the profile's 1 MiB is unscannable: the
// local scan tells whatever its unscannable-file action did, or failed to do
// through the read-only descriptor, as a detection is, and stays silent for
// pass. The file stays in every case.
struct UnscannableCase {
  const char* name;
  uint8_t action;
  bool reported, refused;
};
void PrintTo(const UnscannableCase& c, std::ostream* os) { *os << c.name; }

class FullScanLocalUnscannableTest : public FullScanLocalDetectionTest,
                                     public ::testing::WithParamInterface<UnscannableCase> {};

TEST_P(FullScanLocalUnscannableTest, WhatTheActionDidIsReportedAndPassIsSilent) {
  const UnscannableCase& c = GetParam();
  const fs::path archive = root_ / "big_member.zip";
  ASSERT_TRUE(scantest::WriteZipWithA2MiBMember(archive.string()));
  const std::string before = ReadFile(archive);
  Load(kVm, kPass, kPass, [&](zorb_am_config* a) {
    a->flags |= SFLAG_EXTRACT_ARCHIVE;
    a->extract_file_size = 1 << 20;
    a->scanlayer_decompress = 2;
    a->action_other = c.action;
  });
  ASSERT_EQ(Start(kVm, 2, 1), 0);
  ASSERT_TRUE(WaitStates(2));
  // One file scanned, none infected.
  EXPECT_EQ(States()[1], "0x00132004 0 0 0 1 0 0 ");
  EXPECT_EQ(ReadFile(archive), before);
  if (!c.reported) {
    // A finding is relayed before the end: none was.
    EXPECT_TRUE(ReadLines(Results()).empty());
    return;
  }
  // Relayed ahead of the end: a few seconds is room enough.
  ASSERT_TRUE(WaitUntil([&] { return !ReadLines(Results()).empty(); }, std::chrono::seconds(5)));
  const std::vector<std::string> lines = ReadLines(Results());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("path=" + archive.string() + " ", 0), 0u) << lines[0];
  EXPECT_EQ(scantest::ResultField(lines[0], "act1"), std::to_string(c.action)) << lines[0];
  if (c.refused) {
    EXPECT_LT(std::stoi(scantest::ResultField(lines[0], "result1")), 0) << lines[0];
  } else {
    EXPECT_EQ(scantest::ResultField(lines[0], "result1"), "0") << lines[0];
  }
}

INSTANTIATE_TEST_SUITE_P(Actions, FullScanLocalUnscannableTest,
                         ::testing::Values(UnscannableCase{"Pass", kPass, false, false},
                                           UnscannableCase{"Deny", 0, true, false},
                                           UnscannableCase{"Delete", kDelete, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A stop while the engine is deep in an archive whose first member is the
// test file: the file is left unfinished and counts as failed, never as
// infected, but the detection already found is told once, untreated
// (action codes not set, results 0), and the archive stays as it was.
TEST_F(FullScanLocalDetectionTest, AStoppedFilesDetectionIsToldUntreated) {
  const fs::path archive = root_ / "headed.zip";
  ASSERT_EQ(RunCommand("python3 " + ShellQuote(ZORB_MAKE_NEST_PATH) + " " + ShellQuote(archive.string()) +
                       " headed " + std::to_string(700 << 20))
                .status,
            0);
  // Its identity and times: a rewrite or a replacement would change them
  // (the file is small, but not read whole here either).
  struct stat before {};
  ASSERT_EQ(stat(archive.c_str(), &before), 0);
  Load(kVm, kDelete, kPass, [](zorb_am_config* a) {
    a->flags |= SFLAG_EXTRACT_ARCHIVE;
    a->extract_file_size = 1024 << 20;
    a->scanlayer_decompress = 2;
  });
  LogCapture log;
  ASSERT_EQ(Start(kVm, 2, 1), 0);
  ASSERT_TRUE(WaitUntil([&] { return log.Contains("[Virus Found]"); }));
  ASSERT_EQ(Stop(kVm, 1), 0);
  ASSERT_TRUE(WaitStates(2));
  ASSERT_TRUE(log.Contains("left unfinished")) << "the archive's scan was never stopped";
  // Relayed ahead of the end, written by the agent's stand-in a little later.
  ASSERT_TRUE(WaitUntil([&] { return !ReadLines(Results()).empty(); }, std::chrono::seconds(10)))
      << "the detection found before the stop was not told";
  const std::vector<std::string> lines = ReadLines(Results());
  ASSERT_EQ(lines.size(), 1u) << "the detection was told more than once";
  const std::string& line = lines[0];
  EXPECT_EQ(line.rfind("path=" + archive.string() + " ", 0), 0u) << line;
  for (const char* field : {"act1", "act2"}) EXPECT_EQ(scantest::ResultField(line, field), "255") << line;
  for (const char* field : {"result1", "result2"}) EXPECT_EQ(scantest::ResultField(line, field), "0") << line;
  // One file, none infected, one failed.
  EXPECT_TRUE(States()[1].ends_with(" 1 0 1 ")) << States()[1];
  struct stat after {};
  ASSERT_EQ(stat(archive.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

}  // namespace
}  // namespace full_scan_test
