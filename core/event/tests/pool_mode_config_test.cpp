/*
 * Tests how the thread pool mode is chosen. zorb_thread_pool_mode_get_from_config reads
 * threadPoolMode from ./amgblcfg.xml, and zorb_thread_pool_mode_set_default weighs that value
 * against the ini override. Helper functions decide which values are valid or mean a change. Each
 * PoolModeConfig case works in its own scratch directory and restores the two mode globals
 * afterwards.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

#include "event_test_support.h"
#include "scratch_dir.h"

namespace {

// Runs each case in a scratch working directory, where "./amgblcfg.xml" is
// looked for, and restores the settings it touches.
class PoolModeConfig : public ::testing::Test {
 protected:
  // Cases overwrite both mode globals; restoring them in TearDown keeps Settings.Defaults seeing
  // the start values.
  void SetUp() override {
    saved_mode_ = zorb_thread_pool_mode;
    saved_ini_ = zorb_thread_pool_mode_ini;
  }
  void TearDown() override {
    zorb_thread_pool_mode = saved_mode_;
    zorb_thread_pool_mode_ini = saved_ini_;
  }
  void WriteConfig(const std::optional<std::string>& xml) {
    // Removed first so that a row without a document really has no file, rather than the previous
    // row's.
    unlink("amgblcfg.xml");
    if (xml) std::ofstream("amgblcfg.xml") << *xml;
  }

 private:
  // Members are built in declaration order, so the directory exists before cwd_ takes its path,
  // and they are torn down in reverse.
  ScratchDir scratch_{"poolmode_"};
  ScopedCwd cwd_{scratch_.path()};
  int32_t saved_mode_ = 1, saved_ini_ = 0;
};

// For example Doc("threadPoolMode=\"2\"") gives an XML declaration and then <AmGlobalConfig
// threadPoolMode="2"/>.
std::string Doc(const char* attrs) {
  return std::string("<?xml version=\"1.0\"?>\n<AmGlobalConfig ") + attrs + "/>\n";
}

}  // namespace

// A valid ini value (1 or 2) wins. Otherwise a file value of 1 or 2 is used, and anything else
// gives 1. Only top-level elements count, and the first one whose name begins with AmGlobalConfig
// decides, even when it has no attribute.
TEST_F(PoolModeConfig, ModeFromIniConfigOrDefault) {
  struct Row {
    const char* what;
    int32_t ini;
    std::optional<std::string> xml;  // none: no file
    int32_t from_config, mode;
  } rows[] = {
      {"ini 2 beats file 1", 2, Doc("threadPoolMode=\"1\""), 1, 2},
      {"ini 1 beats file 2", 1, Doc("threadPoolMode=\"2\""), 2, 1},
      {"no ini, file 2", 0, Doc("threadPoolMode=\"2\""), 2, 2},
      {"invalid ini 3, file 2", 3, Doc("threadPoolMode=\"2\""), 2, 2},
      {"no file, no ini", 0, std::nullopt, 0, 1},
      {"file 0", 0, Doc("threadPoolMode=\"0\""), 0, 1},
      {"file 3 is invalid", 0, Doc("threadPoolMode=\"3\""), 0, 1},
      {"file -1 is invalid", 0, Doc("threadPoolMode=\"-1\""), 0, 1},
      {"not a number", 0, Doc("threadPoolMode=\"two\""), 0, 1},
      {"attribute missing", 0, Doc("other=\"2\""), 0, 1},
      {"not XML", 0, "<AmGlobalConfig threadPoolMode=\"2\"", 0, 1},
      {"empty file", 0, "", 0, 1},
      {"name only has to begin with AmGlobalConfig", 0,
       "<AmGlobalConfigV2 threadPoolMode=\"2\"/>", 2, 2},
      {"earlier other elements are skipped", 0,
       "<?xml version=\"1.0\"?><!-- c --><Other threadPoolMode=\"1\"/>"
       "<AmGlobalConfig threadPoolMode=\"2\"/>",
       2, 2},
      {"only the first AmGlobalConfig counts", 0,
       "<AmGlobalConfig/><AmGlobalConfig threadPoolMode=\"2\"/>", 0, 1},
      {"nested element does not count", 0,
       "<Root><AmGlobalConfig threadPoolMode=\"2\"/></Root>", 0, 1},
  };
  for (const Row& r : rows) {
    WriteConfig(r.xml);
    EXPECT_EQ(zorb_thread_pool_mode_get_from_config(), r.from_config) << r.what;
    zorb_thread_pool_mode_ini = r.ini;
    // 7 is not a mode, so the check below proves that set_default wrote the global.
    zorb_thread_pool_mode = 7;
    int marker = 0;
    // set_default hands back the pointer it is given unchanged.
    EXPECT_EQ(zorb_thread_pool_mode_set_default(&marker), &marker);
    EXPECT_EQ(zorb_thread_pool_mode, r.mode) << r.what;
  }
}

// A missing file logs nothing; a broken file and a mode that was found each log one line with the
// tags shown.
TEST_F(PoolModeConfig, LogLines) {
  {
    LogCapture log;
    WriteConfig(std::nullopt);
    zorb_thread_pool_mode_get_from_config();
    EXPECT_FALSE(log.Contains("amgblcfg"));
    EXPECT_FALSE(log.Contains("Thread pool mode"));
  }
  {
    LogCapture log;
    WriteConfig("<broken");
    zorb_thread_pool_mode_get_from_config();
    EXPECT_TRUE(log.Contains("[wox_am/3] | Failed to load ./amgblcfg.xml | "));
  }
  {
    LogCapture log;
    WriteConfig(Doc("threadPoolMode=\"2\""));
    zorb_thread_pool_mode_get_from_config();
    EXPECT_TRUE(log.Contains("[wox_am/2] | Thread pool mode from config is 2 | "));
  }
}

TEST(PoolModeHelpers, Tables) {
  struct ValidRow {
    int32_t v;
    int pool_valid, pool_set, source_valid;
  } valid[] = {{-2, 0, 0, 0}, {-1, 0, 0, 1}, {0, 1, 0, 1}, {1, 1, 1, 1}, {2, 1, 1, 1}, {3, 0, 0, 0}};
  // Pool modes 0 to 2 are valid but only 1 and 2 can be set; the source mode also accepts -1.
  for (const ValidRow& r : valid) {
    EXPECT_EQ(!!zorb_thread_pool_mode_valid(r.v), !!r.pool_valid) << r.v;
    EXPECT_EQ(!!zorb_thread_pool_mode_set(r.v), !!r.pool_set) << r.v;
    EXPECT_EQ(!!zorb_event_source_mode_valid(r.v), !!r.source_valid) << r.v;
  }

  const int32_t saved_mode = zorb_thread_pool_mode, saved_ini = zorb_thread_pool_mode_ini;
  // changed is true only when v is 1 or 2, differs from the running mode and has no valid ini
  // override. For example, ini 3, running 1 and v 2 gives true.
  struct ChangedRow {
    int32_t ini, running, v;
    bool changed;
  } changed[] = {
      {2, 1, 2, false},  // the ini override holds
      {1, 1, 2, false},
      {0, 2, 2, false},  // already running in that mode
      {0, 1, 2, true},
      {3, 1, 2, true},   // an invalid override is no override
      {0, 1, 0, false},  // 0 and 3 are not modes to switch to
      {0, 2, 3, false},
      {0, 2, 1, true},
  };
  for (const ChangedRow& r : changed) {
    zorb_thread_pool_mode_ini = r.ini;
    zorb_thread_pool_mode = r.running;
    EXPECT_EQ(!!zorb_thread_pool_mode_changed(r.v), r.changed) << r.ini << r.running << r.v;
  }
  zorb_thread_pool_mode = saved_mode;
  zorb_thread_pool_mode_ini = saved_ini;
}

// These are the start values of the settings, and they hold only while nothing in this executable
// has left them changed.
TEST(Settings, Defaults) {
  EXPECT_EQ(zorb_thread_pool_mode, 1);
  EXPECT_EQ(zorb_thread_pool_mode_ini, 0);
  EXPECT_EQ(zorb_sync_process_tp_cnt, 8);
  EXPECT_EQ(zorb_sync_file_tp_cnt, 8);
  EXPECT_EQ(zorb_async_common_tp_cnt, 16);
  EXPECT_EQ(zorb_max_event, 5000);
  EXPECT_EQ(zorb_mem_limit, 0x20000000);
  EXPECT_EQ(zorb_running_platform, 0);
  EXPECT_EQ(zorb_rthook_support, 0);
  EXPECT_EQ(zorb_is_daemon, 0);
  EXPECT_EQ(zorb_fips_mode_on, 0);
  EXPECT_EQ(zorb_running_on_woxva, 0);
  EXPECT_EQ(zorb_started_time_us, 0u);
  EXPECT_EQ(zorb_moxel_aggressive_mode_expire_time, 0u);
  EXPECT_EQ(zorb_fanotify_hook_fd, -1);
  EXPECT_EQ(zorb_bm_hook_fd, -1);
  EXPECT_EQ(zorb_rtscan_hook_fd, -1);
}
