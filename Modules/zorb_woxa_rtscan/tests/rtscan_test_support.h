// Fixture of the module tests: the on-demand scan module under the real
// module manager, beside the dispatcher and copies of the test module
// playing the on-access module (the listener of the per-file scan event),
// the full-scan module and the command handler.
#pragma once

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dispatcher_test_support.h"
#include "testmod_support.h"
#include "wait_until.h"
#include "zorb_config_records.h"
#include "zorb_dispatch.h"
#include "zorb_scan_records.h"

namespace rtscan_test {

namespace fs = std::filesystem;

// Module ids used both as the ids in Load's configuration and as the event's to and from fields in
// Ods.
constexpr uint32_t kRtscan = 0x319000;
constexpr uint32_t kOnAccess = 0x500400;
constexpr uint32_t kFullScan = 0x232000;
constexpr uint32_t kCmdHandler = 0x132000;
// Command codes that Ods sends as the event type to the scan module.
constexpr uint32_t kStart = 0x0ffffc09;
constexpr uint32_t kPause = 0x0ffffc0a;
constexpr uint32_t kResume = 0x0ffffc0b;
constexpr uint32_t kStop = 0x0ffffc0c;

// Ods copies the module's answer into this struct only when result_size equals its size, so the
// field order and widths have to match the module's answer layout exactly.
struct OdsAnswer {
  int32_t rc;
  uint32_t nr_file, nr_infected, nr_failed, reserved[2];
};

struct Filter {
  std::vector<std::string> include_exts, include_dirs, exclude_exts, exclude_dirs;
};

// Each string is duplicated onto the heap and handed over with the command built in Ods. An empty
// vector gives count 0 and null items, with no allocation.
inline zorb_string_array Strings(const std::vector<std::string>& items) {
  zorb_string_array a{static_cast<uint32_t>(items.size()), nullptr};
  if (!items.empty()) {
    a.items = static_cast<char**>(calloc(items.size(), sizeof(char*)));
    for (size_t i = 0; i < items.size(); ++i) a.items[i] = strdup(items[i].c_str());
  }
  return a;
}

// Splits NUL-terminated records.
inline std::vector<std::string> Records(const std::string& bytes) {
  std::vector<std::string> out;
  size_t pos = 0;
  // Tracing "b\0a\0": records "b" and "a", with pos ending at 4. The loop stops at the size, so a
  // trailing NUL adds no empty record, while a last record without a NUL is still kept.
  while (pos < bytes.size()) {
    size_t end = bytes.find('\0', pos);
    if (end == std::string::npos) end = bytes.size();
    out.push_back(bytes.substr(pos, end - pos));
    pos = end + 1;
  }
  // Sorted so that tests compare scanned paths without depending on the order in which files were
  // scanned.
  std::sort(out.begin(), out.end());
  return out;
}

inline std::string Slurp(const std::string& file) {
  std::string bytes;
  int fd = open(file.c_str(), O_RDONLY);
  // A file that is missing or cannot be opened yields an empty string, so Scanned() is empty
  // before anything has been scanned.
  if (fd < 0) return bytes;
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<size_t>(n));
  close(fd);
  return bytes;
}

class RtscanModuleTest : public testmod::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    fs::copy_file(ZORB_RTSCAN_PATH, dir_ / "libzorb_woxa_rtscan.so", fs::copy_options::overwrite_existing);
    // The daemon's working directory: the machine's quarantine directory
    // lies beside it ("../guests").
    fs::create_directories(dir_ / "am");
    fs::create_directories(dir_ / "guests");
    // The working directory moves to am only after both am and guests exist, so guests already
    // sits at ../guests from the new working directory.
    cwd_am_ = std::make_unique<ScopedCwd>(dir_ / "am");
  }
  void TearDown() override {
    ModuleTest::TearDown();
    // Restored only after the base teardown, so everything that teardown does still runs with am
    // as the working directory.
    cwd_am_.reset();
  }

  std::string ScanPaths() const { return (dir_ / "scanned.bin").string(); }
  std::string StateLog() const { return (dir_ / "states.log").string(); }

  // listener_args: extra arguments of the on-access stand-in.
  void Load(const std::string& listener_args = "scan_rc=1", const std::string& rtscan_args = "") {
    // The on-access copy writes the paths it scans to ScanPaths and behaves as listener_args tells
    // it (scan_rc=1 by default). The command-handler and full-scan copies append state lines to
    // StateLog.
    Configure({{0x119000, Dispatcher(), ""},
               {kCmdHandler, TestModule(kCmdHandler), "state_log=" + StateLog()},
               {kFullScan, TestModule(kFullScan), "state_log=" + StateLog()},
               {kRtscan, "libzorb_woxa_rtscan.so", rtscan_args},
               {kOnAccess, TestModule(kOnAccess),
                "register=0x119005/2/0,scan_paths=" + ScanPaths() + "," + listener_args}});
    // ASSERT in a void helper only returns from Load, so a caller needs to check for a fatal
    // failure before going on.
    ASSERT_TRUE(ModuleMgr::GetInstance()->InitAllModules());
    ASSERT_TRUE(ModuleMgr::GetInstance()->StartAllModules());
  }

  static OdsAnswer Ods(uint32_t code, const std::string& vm, const std::string& target = "",
                       const Filter* filter = nullptr) {
    auto* cmd = static_cast<zorb_event_ods_cmd*>(calloc(1, sizeof(zorb_event_ods_cmd)));
    strncpy(cmd->vm_uuid, vm.c_str(), sizeof cmd->vm_uuid - 1);
    cmd->profile_type = 2;
    cmd->scan_type = 2;
    if (!target.empty()) cmd->target = strdup(target.c_str());
    if (filter != nullptr) {
      cmd->filter = static_cast<zorb_rtscan_filter*>(calloc(1, sizeof(zorb_rtscan_filter)));
      cmd->filter->include_exts = Strings(filter->include_exts);
      cmd->filter->include_dirs = Strings(filter->include_dirs);
      cmd->filter->exclude_exts = Strings(filter->exclude_exts);
      cmd->filter->exclude_dirs = Strings(filter->exclude_dirs);
    }
    _zorb_event* e = zorb_event_alloc(0);
    e->to = kRtscan;
    e->from = kFullScan;
    e->type = code;
    e->data = cmd;
    e->data_size = sizeof *cmd;
    e->data_free = reinterpret_cast<zorb_free_fn>(zorb_event_free_ods_cmd);
    send_zorb_event_sync(e);
    // If no result comes back, or one of another size, the answer stays at rc -99 with zero
    // counters. This lets a test tell "no answer" apart from a module rc such as -1.
    OdsAnswer answer{-99, 0, 0, 0, {0, 0}};
    if (e->result != nullptr && e->result_size == sizeof answer) memcpy(&answer, e->result, sizeof answer);
    zorb_event_release(e);
    return answer;
  }

  std::vector<std::string> StateLines(const std::string& code) const {
    std::vector<std::string> lines;
    for (const std::string& line : testmod::ReadLines(StateLog()))
      if (line.rfind(code, 0) == 0) lines.push_back(line);
    return lines;
  }
  bool WaitFinished(size_t count = 1) {
    // Returns false if the log never reaches count matching lines within WaitUntil's limit.
    return WaitUntil([&] { return StateLines("0x00232003").size() >= count; });
  }
  std::vector<std::string> Scanned() const { return Records(Slurp(ScanPaths())); }

  static void GlobalConfig(bool multi, uint32_t count) {
    zorb_global_config* g = zorb_event_new_global_config(0);
    g->multiThreadScan = multi ? 1 : 0;
    g->multiThreadScanCount = count;
    // The event returned by the synchronous send is released first, then the config is freed here
    // by the test.
    zorb_event_release(SendToDispatcher(0x11900d, true, g, sizeof *g));
    zorb_event_free_global_config(g);
  }

  // Holds the working directory at am from SetUp until TearDown resets it.
  std::unique_ptr<ScopedCwd> cwd_am_;
};

}  // namespace rtscan_test
