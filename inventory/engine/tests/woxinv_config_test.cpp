/*
 * Tests the engine's configuration reader. Single lines go through ParseLine and are read back
 * with the typed getters. A whole file goes through ReadConfig and SetConfig, whose effects land
 * in the global logging, profiling and cache settings; Defaults puts those settings back.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "scratch_dir.h"
#include "woxinv_cache.h"
#include "woxinv_log.h"

namespace {

// Restores the globals that SetConfig changes, from its destructor, so they are reset even when an
// ASSERT leaves the test early.
struct Defaults {
  ~Defaults() {
    WOXINV_LOG_BASE::LogEnable = true;
    WOXINV_LOG_BASE::LogLevel = 3;
    WOXINV_Profiling::EnableProfiling = false;
    WOXINV_Singleton<LRUCache>::GetInstance()->SetCapacity(4096);
  }
};

TEST(WoxinvConfigTest, LinesTable) {
  const struct {
    const char* line;
    const char* key;
    const char* value;  // nullptr: not stored
  } cases[] = {
      {"LogLevel=4", "LogLevel", "4"},
      {"LogLevel = 4", "LogLevel", "4"},
      {"LogLevel  =  4  # comment", "LogLevel", "4"},
      {"LogLevel 4", "LogLevel", nullptr},  // no "="
      {"# LogLevel=4", "LogLevel", nullptr},
      {"LogLevel=4 5", "LogLevel", nullptr},  // a value with a blank
      {"LogLevel=", "LogLevel", nullptr},
      {"LogLevel=1\r", "LogLevel", "1\r"},  // kept, then refused as a number
      {"A==B", "A", "B"},
  };
  // Each case uses a fresh config, so no key carries over from the one before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    WOXINV_Config config;
    std::string line = c.line;
    config.ParseLine(line.data());
    std::string value;
    if (c.value == nullptr) {
      EXPECT_EQ(config.GetConfigString(c.key, value), WOXINV_CONFIG_ABSENT);
    } else {
      EXPECT_EQ(config.GetConfigString(c.key, value), 0);
      EXPECT_EQ(value, c.value);
    }
  }
  WOXINV_Config config;
  // These values are stored as strings but refused by the typed getters: a negative integer, a
  // word for a bool, and a value with a trailing carriage return.
  std::string a = "LogLevel=-1", b = "ProfilingEnable=true", c = "LogEnable=1\r";
  config.ParseLine(a.data());
  config.ParseLine(b.data());
  config.ParseLine(c.data());
  uint32_t number = 9;
  bool flag = false;
  EXPECT_EQ(config.GetConfigInteger("LogLevel", number), WOXINV_CONFIG_INVALID);
  EXPECT_EQ(config.GetConfigBool("ProfilingEnable", flag), WOXINV_CONFIG_INVALID);
  EXPECT_EQ(config.GetConfigBool("LogEnable", flag), WOXINV_CONFIG_INVALID);
  // A refused value leaves the output variable as it was.
  EXPECT_EQ(number, 9u);
}

// The 300-character key line ends the reading, so LogLevel=2 after it is never applied. The
// capacity also stays at 4096 although the file names 5000.
TEST(WoxinvConfigTest, FileAppliesItsKeysAndALongLineEndsTheReading) {
  Defaults restore;
  ScratchDir dir("woxinv_config.");
  const auto file = dir.file("woxinveng.ini");
  std::ofstream(file) << "LogEnable=0\nLogEnable=1\nLogLevel=4\nCacheCapacity=5000\nProfilingEnable=1\n"
                      << std::string(300, 'x') << "=1\nLogLevel=2\n";
  WOXINV_Config config;
  ASSERT_EQ(config.ReadConfig(file.string()), 0);
  config.SetConfig();
  EXPECT_TRUE(WOXINV_LOG_BASE::LogEnable) << "the last line for a key wins";
  EXPECT_EQ(WOXINV_LOG_BASE::LogLevel, 4) << "keys after the long line keep their value";
  EXPECT_TRUE(WOXINV_Profiling::EnableProfiling);
  EXPECT_EQ(WOXINV_Singleton<LRUCache>::GetInstance()->Capacity(), 4096u);
  // A missing file gives OPEN_FAILED rather than an empty configuration.
  EXPECT_EQ(config.ReadConfig(dir.file("missing").string()), WOXINV_CONFIG_OPEN_FAILED);
}

}  // namespace
