/*
 * These tests cover `AmscanConfigCopyStringList` splitting, filters and schedule indices built by
 * `AmscanConfigGenerateFromVMConfig`, and the `AmscanConfigDump` lines read back through
 * `LogCapture`. `VmConfig` builds a machine configuration with the given number of empty AM
 * configurations for each test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "amscan_config.h"
#include "log_capture.h"

namespace {

// `count` starts at 99 so that a null list must also reset it to 0. The items are copied before
// the list is freed.
std::vector<std::string> Items(const char* text) {
  uint32_t count = 99;
  char** list = AmscanConfigCopyStringList(text, &count);
  std::vector<std::string> items;
  for (uint32_t i = 0; i < count; ++i) items.emplace_back(list[i]);
  AmscanConfigFreeStringList(list, count);
  if (list == nullptr) {
    EXPECT_EQ(count, 0u);
  }
  return items;
}

TEST(AmscanConfigTest, StringListTable) {
  struct Case {
    const char* text;
    std::vector<std::string> items;
  };
  // Empty items between separators are dropped, while surrounding spaces are kept. Text with no
  // item gives an empty list.
  const std::vector<Case> cases = {
      {",a,,b,", {"a", "b"}},
      {"exe,com", {"exe", "com"}},
      {"one", {"one"}},
      {",,,", {}},
      {"", {}},
      {" a , b", {" a ", " b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Items(c.text), c.items) << c.text;
}

struct VmConfig {
  // Creates one empty AM configuration per slot and sets the count to match.
  explicit VmConfig(int configs) : vm(zorb_event_new_vm_config("vm-1", configs)) {
    for (int i = 0; i < configs; ++i) vm->am_configs[i] = zorb_event_new_am_config();
    vm->am_config_count = configs;
  }
  ~VmConfig() { zorb_event_free_vm_config(vm); }
  zorb_vm_config* vm;
};

// Checks the mappings `AmscanConfigGenerateFromVMConfig` applies. An `ss_idx` of 255 becomes -1,
// and an hour with no assignment reads -1. The network flag is inverted: a
// `cfg_scan_network_directory` of 0 gives `cfg_not_scan_network_directory` 1. One assigned hour
// sets only the real-time feature bit.
TEST(AmscanConfigTest, FiltersFollowTheConfigurations) {
  VmConfig c(2);
  c.vm->am_configs[0]->extlist_Process = strdup(",exe,,com,");
  c.vm->am_configs[0]->scan_dir_list = strdup("/home");
  c.vm->am_configs[0]->exception_proc_list = strdup("/bin/a,/bin/b");
  c.vm->am_configs[0]->cfg_scan_network_directory = 0;
  c.vm->am_configs[1]->cfg_scan_network_directory = 1;
  c.vm->assignment.ms_idx = 1;
  c.vm->assignment.ss_idx = 255;
  c.vm->assignment.rts_idx[5] = 0;
  amscan::zorb_rtscan_config* config = AmscanConfigGenerateFromVMConfig(c.vm);
  ASSERT_NE(config, nullptr);
  EXPECT_STREQ(config->uuid, "vm-1");
  EXPECT_EQ(config->nr_config, 2);
  EXPECT_EQ(config->ms_idx, 1);
  EXPECT_EQ(config->ss_idx, -1);
  EXPECT_EQ(config->rts_idx[5], 0);
  EXPECT_EQ(config->rts_idx[6], -1);
  EXPECT_EQ(config->rtFeaturesOn, amscan::kRtFeatureRealtime);
  const zorb_rtscan_filter* f = config->filters[0];
  ASSERT_EQ(f->include_exts.count, 2u);
  EXPECT_STREQ(f->include_exts.items[1], "com");
  EXPECT_EQ(f->include_dirs.count, 1u);
  EXPECT_EQ(f->exclude_exts.count, 0u);
  EXPECT_EQ(f->exclude_procs.count, 2u);
  EXPECT_EQ(f->cfg_not_scan_network_directory, 1);
  EXPECT_EQ(config->filters[1]->cfg_not_scan_network_directory, 0);
  AmscanConfigFree(config);
}

// A list of only commas fails the filter that holds it, and with it the whole configuration,
// although the same text gives an empty list in the string-list table.
TEST(AmscanConfigTest, ListOfOnlyCommasFailsTheWholeConfiguration) {
  VmConfig c(2);
  c.vm->am_configs[1]->exception_dir_list = strdup(",,");
  EXPECT_EQ(AmscanConfigGenerateFromVMConfig(c.vm), nullptr);
  EXPECT_EQ(AmscanConfigGenerateFilter(c.vm->am_configs[1]), nullptr);
}

// With no configurations, `filters` is null and only the sensor bit is set. The dump prints one
// '*' for each of the 168 hour slots with no index.
TEST(AmscanConfigTest, EmptyScheduleDumpsAsStars) {
  VmConfig c(0);
  c.vm->sensor.activity_enabled = 1;
  amscan::zorb_rtscan_config* config = AmscanConfigGenerateFromVMConfig(c.vm);
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->nr_config, 0);
  EXPECT_EQ(config->filters, nullptr);
  EXPECT_EQ(config->rtFeaturesOn, amscan::kRtFeatureSensor) << "no hour on, sensor present";
  LogCapture log;
  AmscanConfigDump(config);
  EXPECT_TRUE(log.Contains("  rts_idx: " + std::string(168, '*') + " |"));
  EXPECT_TRUE(log.Contains(">>> AmscanConfigDump() uuid=vm-1 nr_config=0, ms_idx=-1, ss_idx=-1, rtFeaturesOn=0x00000004"));
  AmscanConfigFree(config);
}

// An assigned slot prints its index in place of the star: slot 0 prints "0", then 167 stars
// follow. Both free functions accept null.
TEST(AmscanConfigTest, DumpShowsIndicesAndItems) {
  VmConfig c(1);
  c.vm->am_configs[0]->extlist_ProcessExclude = strdup("tmp");
  c.vm->assignment.rts_idx[0] = 0;
  amscan::zorb_rtscan_config* config = AmscanConfigGenerateFromVMConfig(c.vm);
  ASSERT_NE(config, nullptr);
  LogCapture log;
  AmscanConfigDump(config);
  EXPECT_TRUE(log.Contains("  rts_idx: 0" + std::string(167, '*') + " |"));
  EXPECT_TRUE(log.Contains("    exclude_exts[0]=tmp"));
  EXPECT_TRUE(log.Contains("<<< AmscanConfigDump()"));
  AmscanConfigFree(config);
  AmscanConfigFree(nullptr);
  AmscanConfigFreeFilter(nullptr);
}

}  // namespace
