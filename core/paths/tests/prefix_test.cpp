/*
 * Checks the path singleton against the install and data roots from the build configuration. The
 * roots are normalised with a trailing slash here, the same way the code under test normalises
 * them, so each expected path is a plain concatenation. One test covers singleton identity and the
 * base directories, one compares every fixed or derived getter, and one covers how the log file
 * path is joined.
 */
#include <gtest/gtest.h>

#include <string>

#include "zorb_build_config.h"
#include "zorb_prefix.h"

namespace {

// Appends '/' only when it is missing, so a root given with or without the slash yields the same
// expected prefix.
std::string AsDir(std::string d) { return d.back() == '/' ? d : d + "/"; }
const std::string kInstall = AsDir(ZORB_BUILD_INSTALL_ROOT);
const std::string kData = AsDir(ZORB_BUILD_DATA_ROOT);

TEST(ZORBPrefixTest, BasesComeFromTheBuildConfiguration) {
  ZORBPrefix* p = ZORBPrefix::GetInstance();
  // Repeated calls must return the same object.
  EXPECT_EQ(p, ZORBPrefix::GetInstance());
  EXPECT_EQ(p->GetBinDir(), kInstall);
  EXPECT_EQ(p->GetBaseDir(), kData);
  EXPECT_EQ(p->GetRunningMode(), 0);
}

TEST(ZORBPrefixTest, DerivedValues) {
  ZORBPrefix* p = ZORBPrefix::GetInstance();
  // The work directory is the base for most per-process files below.
  const std::string work = kData + "am/";
  const struct {
    std::string got, want;
  } cases[] = {
      {p->GetAgentName(), "wox_agent"},
      {p->GetProcessName(), "wox_am"},
      {p->GetQueryName(), "woxa_query"},
      {p->GetLibDir(), kInstall + "lib/"},
      {p->GetWorkDir(), work},
      {p->GetDiagDir(), kData + "diag/"},
      {p->GetPatternDir(), kData + "patterns/"},
      {p->GetAgentVersionFilePath(), work + "wox_agent.version"},
      {p->GetAgentServiceDir(), "/etc/systemd/system/wox_agent.service.d/"},
      {p->GetAgentServiceFilePath(), "/usr/lib/systemd/system/wox_agent.service"},
      {p->GetAgentPidFilePath(), "/var/run/wox_agent.pid"},
      {p->GetLinuxSHMPath(), "/dev/shm/woxam"},
      {p->GetUnixSHMPath(), work + "wox_am.shm"},
      {p->GetConfigIni(), work + "wox_am.ini"},
      {p->GetPidFile(), work + "wox_am.pid"},
      {p->GetInitFile(), kInstall + "wox_am.init"},
      {p->GetBmhookDrivername(), ""},
      {p->GetBmhookFilename(), "bmhook.ko"},
      {p->GetOvkhookDrivername(), "ovkhook"},
      {p->GetOvkhookFilename(), "ovkhook.ko"},
      {p->GetAMCmdLine(), kInstall + "wox_am"},
      {p->GetProcExceptWildcardIni(), work + "proc_exception_wildcard.ini"},
      {p->GetExcludeProcImgIni(), work + "wox_am-exclude-process_img_path.ini"},
      {p->GetProcExceptionIni(), work + "procexcept.ini"},
      {p->GetIpv6ConfigDir(), "/proc/sys/net/ipv6/conf/"},
      {p->GetSysLivepatchConfigDir(), ""},
      {p->GetDrvLivepatchConfigDir(), ""},
      {p->GetSysCgroupV1ConfigParentDir(), ""},
      {p->GetSysCgroupV1ConfigDir(), ""},
      {p->GetSysCgroupV2ConfigParentDir(), ""},
      {p->GetSysCgroupV2ConfigDir(), ""},
      {p->GetBLPBmhookInitFilename(), ""},
      {p->GetBLPOvkhookInitFilename(), ""},
      {p->GetBLPBmLoadPatternFilename(), ""},
  };
  // All getters are read once while the table is built, then each result is compared with its
  // expected string. Entries expecting "" are members the constructor never assigns.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ZORBPrefixTest, LogFile) {
  ZORBPrefix* p = ZORBPrefix::GetInstance();
  EXPECT_EQ(p->GetLogFile("/tmp"), "/tmp/wox_am.log");
  // The separator is always inserted, so a directory ending in '/' yields a doubled slash.
  EXPECT_EQ(p->GetLogFile("/tmp/"), "/tmp//wox_am.log");
  // A null directory falls back to the work directory.
  EXPECT_EQ(p->GetLogFile(nullptr), kData + "am/wox_am.log");
}

}  // namespace
