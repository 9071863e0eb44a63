/*
 * Tests for the settings code: the key table, parse_main_settings on a comma-separated text, the
 * debug-level-to-mask rule and read_settings_file. Snapshot reads every value the key table points
 * at, plus the log mask. Each check compares the whole snapshot with the defaults overlaid by the
 * row's expected changes. A key that changes without being listed therefore fails the test just as
 * a wrong value does.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "settings.h"
#include "settings_reset.h"

namespace {

using Values = std::map<std::string, int64_t>;

// Every value a settings text can change, by key name, plus the log mask.
Values Snapshot() {
  Values v;
  size_t n = 0;
  // setting_keys returns the table and writes its length into n; each entry pairs a name with a
  // pointer to the live global.
  const SettingKey* keys = setting_keys(&n);
  for (size_t i = 0; i < n; ++i) v[keys[i].name] = *keys[i].value;
  v["mask"] = zorb_log_mask;
  return v;
}

// base is taken by value, so the caller's defaults stay untouched and a fresh map with the
// overrides is returned.
Values With(Values base, const Values& changes) {
  for (const auto& [k, val] : changes) base[k] = val;
  return base;
}

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSettings();
    // The defaults are snapshotted right after the reset, so they are the reset values, not
    // whatever an earlier test left behind.
    defaults_ = Snapshot();
  }
  void TearDown() override { ResetSettings(); }
  Values defaults_;
};

TEST_F(SettingsTest, KeyTableHasTheFourteenKeys) {
  size_t n = 0;
  const SettingKey* keys = setting_keys(&n);
  const std::vector<std::string> want = {
      "debug_level", "zorb_mem_limit", "zorb_max_event", "zorb_log_file_count", "zorb_log_file_MB",
      "zorb_thread_pool_mode", "zorb_sync_process_tp_cnt", "zorb_sync_file_tp_cnt", "zorb_async_common_tp_cnt",
      "zorb_exit_timeout", "zorb_core_file_count", "zorb_bt_file_count", "zorb_gdb_bt_file_count",
      "zorb_fd_limit"};
  // Both the count and the order of the names are checked.
  ASSERT_EQ(n, want.size());
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(keys[i].name, want[i]);
}

TEST_F(SettingsTest, ParseMainSettingsTable) {
  // The copy holds 511 characters: "debug_level=78" is cut to "debug_level=7".
  const std::string cut = std::string(495, 'x') + "=1," + "debug_level=78";
  // Rows show the rules. zorb_log_file_count is kept within 2..1000, and 0xffffffff reads as -1
  // and is raised to 2. zorb_log_file_MB is kept within 1..100. Negative core counts become 0, a
  // bt count of 99 comes out as 10, and a thread pool mode outside 0..2 becomes 0. An entry
  // without '=' or with an empty value stops the parse, while an unknown key is skipped and the
  // rest is applied. Keys must match exactly, without capitals or spaces. In the cut row, the 495
  // x's plus "=1," take 498 characters, leaving 13 of 511 for "debug_level=7".
  const struct {
    std::string text;
    Values changes;
  } cases[] = {
      {"debug_level=6,zorb_log_file_MB=20", {{"debug_level", 6}, {"mask", 0x3f}, {"zorb_log_file_MB", 20}}},
      {"debug_level=6,zorb_log_file_MB=20\n", {{"debug_level", 6}, {"mask", 0x3f}, {"zorb_log_file_MB", 20}}},
      {"zorb_log_file_count=1", {{"zorb_log_file_count", 2}}},
      {"zorb_log_file_count=5000", {{"zorb_log_file_count", 1000}}},
      {"zorb_log_file_count=0xffffffff", {{"zorb_log_file_count", 2}}},  // -1 as signed
      {"zorb_log_file_MB=500", {{"zorb_log_file_MB", 100}}},
      {"zorb_log_file_MB=0", {{"zorb_log_file_MB", 1}}},
      {"zorb_core_file_count=-4", {{"zorb_core_file_count", 0}}},
      {"zorb_bt_file_count=99", {{"zorb_bt_file_count", 10}}},
      {"zorb_gdb_bt_file_count=7", {{"zorb_gdb_bt_file_count", 7}}},
      {"zorb_thread_pool_mode=5", {{"zorb_thread_pool_mode", 0}}},
      {"zorb_thread_pool_mode=2", {{"zorb_thread_pool_mode", 2}}},
      {"zorb_thread_pool_mode=-1", {{"zorb_thread_pool_mode", 0}}},
      {"debug_level=3,junk,zorb_log_file_MB=20", {{"debug_level", 3}, {"mask", 0x7}}},
      {"debug_level=3,zorb_log_file_MB=", {{"debug_level", 3}, {"mask", 0x7}}},
      {"unknown=1,zorb_max_event=0x10", {{"zorb_max_event", 16}}},
      {"zorb_mem_limit=010", {{"zorb_mem_limit", 8}}},
      {"zorb_mem_limit=0xffffffff", {{"zorb_mem_limit", -1}}},
      {"zorb_mem_limit=0x1ffffffff", {{"zorb_mem_limit", -1}}},  // cut to 32 bits
      {"zorb_exit_timeout=abc", {{"zorb_exit_timeout", 0}}},
      {"zorb_exit_timeout=12s", {{"zorb_exit_timeout", 12}}},
      {"zorb_fd_limit=12abc", {{"zorb_fd_limit", 12}}},
      {"zorb_fd_limit=0x10", {{"zorb_fd_limit", 0}}},  // atoi: no base prefix
      {"zorb_sync_process_tp_cnt=4,zorb_sync_file_tp_cnt=5,zorb_async_common_tp_cnt=6",
       {{"zorb_sync_process_tp_cnt", 4}, {"zorb_sync_file_tp_cnt", 5}, {"zorb_async_common_tp_cnt", 6}}},
      {",,debug_level=2", {{"debug_level", 2}, {"mask", 0x3}}},
      {"debug_level==4", {{"debug_level", 4}, {"mask", 0xf}}},
      {"debug_level=8=9", {{"debug_level", 8}, {"mask", 0xff}}},
      {"Debug_level=7", {}},
      {"debug_level =7", {}},
      {"", {}},
      {"=5", {}},
      {"debug_level=", {}},
      {"\n", {}},
      {cut, {{"debug_level", 7}, {"mask", 0x7f}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("text: " + c.text);
    ResetSettings();
    parse_main_settings(c.text.c_str());
    EXPECT_EQ(Snapshot(), With(defaults_, c.changes));
  }
  ResetSettings();
  // A null text changes nothing.
  parse_main_settings(nullptr);
  EXPECT_EQ(Snapshot(), defaults_);
}

// Levels 0 to 8 give (1 << level) - 1, for example 3 gives 0x7 and 8 gives 0xff. Above 8 the mask
// stays 0xff, and negative levels give 0.
TEST_F(SettingsTest, DebugLevelToMask) {
  const struct {
    int32_t level;
    uint32_t mask;
  } cases[] = {{-5, 0}, {0, 0}, {1, 0x1}, {2, 0x3}, {3, 0x7}, {4, 0xf},
               {5, 0x1f}, {6, 0x3f}, {7, 0x7f}, {8, 0xff}, {9, 0xff}, {12, 0xff}};
  for (const auto& c : cases) {
    debug_level = c.level;
    apply_debug_level();
    EXPECT_EQ(zorb_log_mask, c.mask) << c.level;
  }
}

class SettingsFileTest : public SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    // mkstemp makes a unique file and returns it open; the descriptor is closed at once, since
    // Write reopens the file by its path.
    char tmpl[] = "/tmp/wox_am_ini.XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = tmpl;
  }
  void TearDown() override {
    unlink(path_.c_str());
    SettingsTest::TearDown();
  }
  void Write(const std::string& text) { std::ofstream(path_, std::ios::trunc) << text; }
  std::string path_;
};

// Only a line whose key is exactly "main" is applied. "Main", "mainx" and other keys are ignored,
// and "main=" and a bare "main" change nothing, so only the debug_level 3 line counts.
TEST_F(SettingsFileTest, OnlyTheMainLineCounts) {
  Write(
      "# comment without equals\n"
      "/opt/wox_agent/lib/libzorb_scanctrl.so=debug_level=1\n"
      "Main=debug_level=2\n"
      "main=\n"
      "main\n"
      "main=debug_level=3,zorb_log_file_MB=20\n"
      "mainx=zorb_log_file_count=9\n");
  EXPECT_TRUE(read_settings_file(path_.c_str()));
  EXPECT_EQ(Snapshot(), With(defaults_, {{"debug_level", 3}, {"mask", 0x7}, {"zorb_log_file_MB", 20}}));
}

TEST_F(SettingsFileTest, LaterMainLinesApplyOnTopAndLastLineNeedsNoNewline) {
  // The second line is applied over the first, so the count of 7 survives while the level becomes
  // 6; the last line has no newline and is still read.
  Write("main=debug_level=3,zorb_log_file_count=7\nmain=debug_level=6");
  EXPECT_TRUE(read_settings_file(path_.c_str()));
  EXPECT_EQ(Snapshot(), With(defaults_, {{"debug_level", 6}, {"mask", 0x3f}, {"zorb_log_file_count", 7}}));
}

// The tail of an over-long line must not be read as a line of its own.
TEST_F(SettingsFileTest, TailOfALongLineIsNoLine) {
  // "x=" plus 1021 a's puts 1023 characters before "main=debug_level=1" on the same line;
  // debug_level must stay at its default.
  Write("x=" + std::string(1021, 'a') + "main=debug_level=1\nmain=zorb_log_file_MB=30\n");
  EXPECT_TRUE(read_settings_file(path_.c_str()));
  EXPECT_EQ(Snapshot(), With(defaults_, {{"zorb_log_file_MB", 30}}));
}

TEST_F(SettingsFileTest, MissingFileIsReportedAndChangesNothing) {
  unlink(path_.c_str());
  testing::internal::CaptureStderr();
  EXPECT_FALSE(read_settings_file(path_.c_str()));
  // A missing file returns false and reports the failed fopen on standard error.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "fopen(" + path_ + ") failed\n");
  EXPECT_EQ(Snapshot(), defaults_);
}

TEST_F(SettingsFileTest, BinaryGarbageIsHarmless) {
  std::string junk;
  // The byte pattern walks through all 256 values, NUL and newline included, before the real main
  // line.
  for (int i = 0; i < 4096; ++i) junk += static_cast<char>((i * 131 + 7) & 0xff);
  Write(junk + "\nmain=debug_level=2\n");
  EXPECT_TRUE(read_settings_file(path_.c_str()));
  EXPECT_EQ(Snapshot()["debug_level"], 2);
}

}  // namespace
