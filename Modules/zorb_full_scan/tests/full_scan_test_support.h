// Fixture of the full-scan module tests: the module under the real module
// manager, beside the dispatcher and copies of the test module playing the
// command handler (recording the scan-state records), scan control and the
// on-demand scan module.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>

#include <string>
#include <vector>

#include "dispatcher_test_support.h"
#include "file_text.h"
#include "testmod_support.h"
#include "wait_until.h"
#include "zorb_config_records.h"
#include "zorb_dispatch.h"
#include "zorb_scan_records.h"

namespace full_scan_test {

namespace fs = std::filesystem;

constexpr uint32_t kFullScan = 0x232000;
constexpr uint32_t kCmdHandler = 0x132000;
constexpr uint32_t kScanCtrl = 0x47d000;
constexpr uint32_t kRtscan = 0x319000;
constexpr uint32_t kStartScan = 0x232001, kStopScan = 0x232002, kFinished = 0x232003, kSetWorker = 0x232005;

// A small tmpfs (64 KiB) mounted at `at` while it lives, detached at its
// end; made inside a private mount namespace (mount_namespace.h).
class SmallTmpfs {
 public:
  explicit SmallTmpfs(const fs::path& at) : at_(at) {
    mounted_ = mount("tmpfs", at.c_str(), "tmpfs", 0, "size=64k") == 0;
    error_ = mounted_ ? 0 : errno;
  }
  ~SmallTmpfs() {
    if (mounted_) umount2(at_.c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;
  ::testing::AssertionResult Mounted() const {
    if (mounted_) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "tmpfs at " << at_ << ": " << strerror(error_);
  }

 private:
  fs::path at_;
  bool mounted_ = false;
  int error_ = 0;
};

// Writes `file` until its file system has no block left.
inline void FillUp(const fs::path& file) {
  FILE* filler = fopen(file.c_str(), "w");
  ASSERT_NE(filler, nullptr);
  setvbuf(filler, nullptr, _IONBF, 0);
  const std::string block(4096, 'f');
  while (fwrite(block.data(), 1, block.size(), filler) == block.size()) {
  }
  fclose(filler);
}

class FullScanTest : public testmod::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    fs::copy_file(ZORB_FULL_SCAN_PATH, dir_ / "libzorb_full_scan.so", fs::copy_options::overwrite_existing);
    // The daemon's working directory: machine directories lie beside it.
    fs::create_directories(dir_ / "am");
    cwd_am_ = std::make_unique<ScopedCwd>(dir_ / "am");
  }
  void TearDown() override {
    ModuleTest::TearDown();
    cwd_am_.reset();
  }

  std::string StateLog() const { return (dir_ / "states.log").string(); }
  std::string OdsLog() const { return (dir_ / "ods.log").string(); }

  // Scan control answers a zeroed filter (and configuration id 0); the
  // on-demand scan module answers result 0 with zero counters.
  // scanctrl_args: extra arguments of scan control's stand-in.
  void Load(const std::string& full_scan_args, const std::string& rtscan_answer_size = "24",
            const std::string& scanctrl_args = "") {
    Configure({{0x119000, Dispatcher(), ""},
               {kCmdHandler, TestModule(kCmdHandler), "state_log=" + StateLog()},
               {kFullScan, "libzorb_full_scan.so", full_scan_args},
               {kRtscan, TestModule(kRtscan), "log=" + OdsLog() + ",answer=0,answer_size=" + rtscan_answer_size},
               {kScanCtrl, TestModule(kScanCtrl), "answer=0,answer_size=88" + scanctrl_args}});
    ASSERT_TRUE(ModuleMgr::GetInstance()->InitAllModules());
    ASSERT_TRUE(ModuleMgr::GetInstance()->StartAllModules());
  }

  // Sends a payload to the module as its peers do; the i32 answer or -99.
  static int32_t Send(uint32_t code, const void* payload, size_t size) {
    _zorb_event* e = zorb_event_alloc(0);
    e->to = kFullScan;
    e->from = kCmdHandler;
    e->type = code;
    e->data = malloc(size);
    memcpy(e->data, payload, size);
    e->data_size = size;
    send_zorb_event_sync(e);
    int32_t answer = -99;
    if (e->result != nullptr && e->result_size == sizeof answer) memcpy(&answer, e->result, sizeof answer);
    zorb_event_release(e);
    return answer;
  }

  static int32_t Start(const std::string& vm, int32_t profile, int32_t scan_type) {
    struct {
      char uuid[48];
      int32_t profile, scan_type;
    } p{};
    strncpy(p.uuid, vm.c_str(), 47);
    p.profile = profile;
    p.scan_type = scan_type;
    return Send(kStartScan, &p, sizeof p);
  }
  static int32_t Stop(const std::string& vm, int32_t scan_type) {
    struct {
      char uuid[48];
      int32_t scan_type;
    } p{};
    strncpy(p.uuid, vm.c_str(), 47);
    p.scan_type = scan_type;
    return Send(kStopScan, &p, sizeof p);
  }
  // The on-demand scan module's end-of-walk report.
  static int32_t Finished(const std::string& vm, int32_t reason, uint32_t files) {
    zorb_scan_state s{};
    strncpy(s.uuid, vm.c_str(), 47);
    s.scan_type = 2;
    s.reason = reason;
    s.counters[0] = files;
    return Send(kFinished, &s, sizeof s);
  }
  static int32_t SetWorker(int32_t n) { return Send(kSetWorker, &n, sizeof n); }

  // Scan-state lines: "0x<code> <reason> <b> <c> <files> <infected> <failed> ".
  std::vector<std::string> States() const { return testmod::ReadLines(StateLog()); }
  // Both waits end at once when a walk started unannounced: the start line
  // goes out before the walk is asked to start, so one missing then never
  // comes in its place.
  ::testing::AssertionResult WaitStates(size_t count) {
    std::vector<std::string> seen;
    WaitUntil([&] {
      seen = States();
      return seen.size() >= count || WalkStartedUnannounced();
    });
    if (seen.size() >= count) return ::testing::AssertionSuccess();
    return Seen(::testing::AssertionFailure() << "waiting for state " << count << ", seen:", seen);
  }
  // Waits for the first `count` states of `expected`, at most `deadline`;
  // ends at once when the states so far already differ from it.
  ::testing::AssertionResult WaitStatesAs(const std::vector<std::string>& expected, size_t count,
                                          std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
    std::vector<std::string> seen;
    auto differs = [&] {
      for (size_t i = 0; i < seen.size(); ++i)
        if (i >= expected.size() || seen[i] != expected[i]) return true;
      return false;
    };
    WaitUntil([&] {
      seen = States();
      return seen.size() >= count || differs() || WalkStartedUnannounced();
    }, deadline);
    if (seen.size() >= count && !differs()) return ::testing::AssertionSuccess();
    return Seen(::testing::AssertionFailure() << "waiting for state " << count << " of the expected ones, seen:",
                seen);
  }
  // The on-demand module was asked to start more walks than start lines
  // went out before. (Its log is read first: a start line is written before
  // the walk it announces is asked to start.)
  bool WalkStartedUnannounced() const {
    const std::string ods = ReadFile(OdsLog());
    size_t walks = 0;
    for (size_t at = ods.find(kWalkStart); at != std::string::npos; at = ods.find(kWalkStart, at + 1)) ++walks;
    size_t announced = 0;
    for (const std::string& line : States())
      announced += line.find(kStartLine) != std::string::npos;  // some logs lead with the machine
    return walks > announced;
  }
  static ::testing::AssertionResult Seen(::testing::AssertionResult failure, const std::vector<std::string>& seen) {
    for (const std::string& line : seen) failure << "\n  " << line;
    return failure;
  }
  static constexpr const char* kWalkStart = "receive 0x0ffffc09";
  static constexpr const char* kStartLine = "0x00132001 ";

  std::unique_ptr<ScopedCwd> cwd_am_;
};

}  // namespace full_scan_test
