// Pattern sources and configuration transitions of the exception module,
// driven through ExceptionConfigHandler on the real singleton.
#include <gtest/gtest.h>

#include <fstream>

#include "exception_config.h"
#include "log_capture.h"
#include "scratch_dir.h"

namespace {

using Items = std::vector<std::string>;

class ExceptionConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { Proc()->Reset(); }
  void TearDown() override { Proc()->Reset(); }
  static ExceptionInfoProc* Proc() { return ExceptionInfoProc::GetInstance(); }

  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = scratch_.file(name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // Global configuration: exception feature on, SAP as given, policy flag.
  static zorb_global_config Global(bool sap, uint32_t policy) {
    zorb_global_config g{};
    g.feature_mask = static_cast<uint16_t>(0x4000 | (sap ? 0x0080 : 0));
    g.wildcard_exclusion = policy;
    return g;
  }

  // A machine configuration whose one profile serves slot 3.
  struct Vm {
    explicit Vm(std::string process_list = "/opt/*/bin/x,/usr/bin/plain") : list(std::move(process_list)) {
      am.exception_proc_list = list.data();
      am.exception_proc_wildcard_enabled = 1;
      configs[0] = &am;
      vm.am_config_count = 1;
      vm.am_configs = configs;
      memset(vm.assignment.rts_idx, 0xff, sizeof vm.assignment.rts_idx);
      vm.assignment.rts_idx[3] = 0;
    }
    std::string list;
    zorb_am_config am{};
    zorb_am_config* configs[1];
    zorb_vm_config vm{};
  };

  ScratchDir scratch_{"zorb_except_"};
};

TEST_F(ExceptionConfigTest, ArgumentsTable) {
  struct Case {
    const char* args;
    int32_t ini;
    uint32_t capacity;
  } cases[] = {
      {"wildcard_exception_enable=1,proc_exception_cache_capacity=7", 1, 7},
      {"wildcard_exception_enable=0", 0, 1024},
      {"wildcard_exception_enable=2", -1, 1024},
      {"", -1, 1024},
  };
  for (const Case& c : cases) {
    Proc()->Reset();
    ExceptionConfigHandler h;
    h.ParseArg(c.args);
    EXPECT_EQ(ExceptionInfoBase::wildcard_exception_ini_enabled, c.ini) << c.args;
    EXPECT_EQ(Proc()->cache_capacity, c.capacity) << c.args;
  }
}

TEST_F(ExceptionConfigTest, PatternFileLinesAreCutAndFiltered) {
  const std::string path = Write("p.ini", "/usr/bin/plain\n/opt/*/a \t\r\n/opt/*/b\r\n/opt/*/a \n/opt/?x\n/last/*");
  Proc()->LoadExceptionIni(path);
  EXPECT_EQ(Proc()->ini_list, (Items{"/opt/*/a", "/opt/*/b", "/opt/*/a", "/last/*"}));
}

// A line too long for the line buffer is dropped whole: none of its pieces,
// not even a lone "*", becomes a pattern.
TEST_F(ExceptionConfigTest, OverLongLineIsDroppedWithALogLine) {
  LogCapture log;
  const std::string kept(kExceptionLineMax - 1, 'k');
  const std::string path = Write("p.ini", "/a/*\n" + std::string(5000, 'x') + "*\n" + kept + "*\n/b/*\n");
  Proc()->LoadExceptionIni(path);
  EXPECT_EQ(Proc()->ini_list, (Items{"/a/*", kept + "*", "/b/*"}));
  EXPECT_TRUE(log.Contains("[Except] Drop over-long line 2 of " + path));
}

TEST_F(ExceptionConfigTest, MissingFileIsLoggedAndTheOtherRead) {
  LogCapture log;
  const std::string path = Write("p.ini", "/b/*\n");
  Proc()->LoadExceptionIni(scratch_.file("missing.ini").string());
  Proc()->LoadExceptionIni(path);
  EXPECT_TRUE(log.Contains("path " + scratch_.file("missing.ini").string() + " doesn't exist. No such file or directory(2)"));
  EXPECT_EQ(Proc()->ini_list, Items{"/b/*"});
}

TEST_F(ExceptionConfigTest, KernelPiecesJoinOnce) {
  Proc()->LoadKernelExceptionAll("/k/*|/k/*||/j/*");
  EXPECT_EQ(Proc()->match_list, (Items{"/k/*", "/j/*"}));
}

// The match list holds the administrator's entries only: the built-in
// server entries are matched on their own, under their own switch.
TEST_F(ExceptionConfigTest, MachineConfigurationBuildsTheMatchListInOrder) {
  ExceptionConfigHandler h;
  Proc()->ini_list = {"/ini/*", "/ini/*"};
  zorb_global_config g = Global(true, 0);
  ASSERT_EQ(h.UpdateGlobalConfig(&g), 0);
  Vm v;
  char kernel[] = "/k/*|/ini/*|/usr/sap/*/*/exe/jlaunch";
  v.vm.kernel_exclude_process = kernel;
  ASSERT_EQ(h.UpdateVMConfig(&v.vm), 0);
  EXPECT_EQ(Proc()->match_list, (Items{"/ini/*", "/k/*", "/usr/sap/*/*/exe/jlaunch", "/opt/*/bin/x"}));
  EXPECT_EQ(Proc()->policy_list, (Items{"/opt/*/bin/x", "/usr/bin/plain"}));
  // The same configurations again change nothing.
  EXPECT_EQ(h.UpdateGlobalConfig(&g), 1);
  EXPECT_EQ(h.UpdateVMConfig(&v.vm), 1);
}

TEST_F(ExceptionConfigTest, PolicyOffKeepsNoWildcardEntries) {
  ExceptionConfigHandler h;
  Proc()->ini_list = {"/ini/*"};
  zorb_global_config g = Global(true, 0);
  h.UpdateGlobalConfig(&g);
  Vm v;
  v.am.exception_proc_wildcard_enabled = 0;
  ASSERT_EQ(h.UpdateVMConfig(&v.vm), 0);
  EXPECT_TRUE(Proc()->match_list.empty());
  EXPECT_FALSE(Proc()->IsWildcardExceptEnabledAll());
  EXPECT_EQ(h.UpdateVMConfig(&v.vm), 1);
  v.am.exception_proc_wildcard_enabled = 1;
  EXPECT_EQ(h.UpdateVMConfig(&v.vm), 0);
  EXPECT_EQ(Proc()->match_list, (Items{"/ini/*", "/opt/*/bin/x"}));
}

// A global configuration alone switches the machine's entries on or off at
// once; the same machine configuration after it then changes nothing.
TEST_F(ExceptionConfigTest, GlobalSwitchRebuildsTheListFromTheMachineLists) {
  ExceptionConfigHandler h;
  Proc()->ini_list = {"/ini/*"};
  zorb_global_config off = Global(false, 0);
  h.UpdateGlobalConfig(&off);
  Vm v;
  v.am.exception_proc_wildcard_enabled = 0;
  char kernel[] = "/k/*";
  v.vm.kernel_exclude_process = kernel;
  ASSERT_EQ(h.UpdateVMConfig(&v.vm), 0);
  EXPECT_TRUE(Proc()->match_list.empty());
  zorb_global_config on = Global(false, 1);
  ASSERT_EQ(h.UpdateGlobalConfig(&on), 0);
  EXPECT_EQ(Proc()->match_list, (Items{"/ini/*", "/k/*", "/opt/*/bin/x"}));
  EXPECT_EQ(h.UpdateVMConfig(&v.vm), 1);
  // The server switch leaves the list alone.
  zorb_global_config sap = Global(true, 1);
  ASSERT_EQ(h.UpdateGlobalConfig(&sap), 0);
  EXPECT_EQ(Proc()->match_list, (Items{"/ini/*", "/k/*", "/opt/*/bin/x"}));
  EXPECT_EQ(h.UpdateVMConfig(&v.vm), 1);
  ASSERT_EQ(h.UpdateGlobalConfig(&off), 0);
  EXPECT_TRUE(Proc()->match_list.empty());
}

// The process exception list is read by the one list rule of every
// module: an entry of any path's length is kept, and one above the entry
// bound is dropped alone, with a line naming it.
TEST_F(ExceptionConfigTest, ProcessListEntriesAreKeptOrDroppedAlone) {
  const std::string long_entry = "/l/" + std::string(1100, 'l') + "/*";
  const std::string huge_entry = "/h" + std::string(70000, 'h') + "/*";
  const struct {
    const char* what;
    std::string list;
    Items want;
    std::string dropped;  // the line naming a dropped entry holds this
  } cases[] = {
      {"entry over 1023 characters", "/a/*," + long_entry + ",/b/*", {"/a/*", long_entry, "/b/*"}, ""},
      {"entry over the bound", "/a/*," + huge_entry + ",/b/*", {"/a/*", "/b/*"},
       "[Except] list entry 2 dropped: 70004 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Proc()->Reset();
    LogCapture log;
    ExceptionConfigHandler h;
    zorb_global_config g = Global(false, 1);
    h.UpdateGlobalConfig(&g);
    Vm v(c.list);
    ASSERT_EQ(h.UpdateVMConfig(&v.vm), 0);
    EXPECT_EQ(Proc()->match_list, c.want);
    EXPECT_EQ(Proc()->policy_list, c.want);
    if (!c.dropped.empty()) {
      EXPECT_TRUE(log.Contains(c.dropped));
    }
  }
}

TEST_F(ExceptionConfigTest, SwitchesFollowTheTable) {
  ExceptionInfoBase::enabled_features = kExceptFeatureBit2;
  EXPECT_TRUE(Proc()->IsFeatureOn());
  EXPECT_FALSE(Proc()->IsSapOn());
  ExceptionInfoBase::wildcard_exception_policy_enabled[0] = 0;
  ExceptionInfoBase::wildcard_exception_policy_enabled[1] = 1;
  EXPECT_TRUE(Proc()->IsWildcardExceptEnabledAll());
  ExceptionInfoBase::wildcard_exception_ini_enabled = 0;
  EXPECT_FALSE(Proc()->IsWildcardExceptEnabledAll());
  ExceptionInfoBase::wildcard_exception_ini_enabled = 1;
  ExceptionInfoBase::wildcard_exception_policy_enabled[1] = 0;
  EXPECT_TRUE(Proc()->IsWildcardExceptEnabledAll());
}

}  // namespace
