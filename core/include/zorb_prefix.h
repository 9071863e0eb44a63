// ZORBPrefix: the agent's fixed install locations and file names.
//
// Every part of the daemon asks this table instead of building paths itself.
// The two base locations (install root, variable-data root) are the values the
// build was configured with (zorb_build_config.h); nothing is read from the
// environment or a file. Every value is fixed when the instance is built and
// only read afterwards, from any thread. Directory values end in "/".
#pragma once

#include <string>

class ZORBPrefix {
 public:
  // The single instance, built on first use (thread-safe static
  // initialisation), destroyed at process exit.
  static ZORBPrefix* GetInstance();

  virtual ~ZORBPrefix();
  ZORBPrefix(const ZORBPrefix&) = delete;
  ZORBPrefix& operator=(const ZORBPrefix&) = delete;

  // Kept for callers that initialise every singleton; does nothing.
  void Init();
  int GetRunningMode() const { return m_runningMode; }

  // dir given: dir + "/" + process name + ".log" (one slash added even when dir
  // ends in one); NULL: work directory + process name + ".log".
  std::string GetLogFile(const char* dir) const;

  std::string GetAgentName() const { return m_agentName; }
  std::string GetProcessName() const { return m_processName; }
  std::string GetQueryName() const { return m_queryName; }
  std::string GetBaseDir() const { return m_baseDir; }     // variable-data root
  std::string GetBinDir() const { return m_binDir; }       // install root
  std::string GetLibDir() const { return m_libDir; }       // module libraries
  std::string GetWorkDir() const { return m_workDir; }     // the daemon's working directory
  std::string GetDiagDir() const { return m_diagDir; }
  std::string GetPatternDir() const { return m_patternDir; }
  std::string GetAgentVersionFilePath() const { return m_agentVersionFilePath; }
  std::string GetAgentServiceDir() const { return m_agentServiceDir; }
  std::string GetAgentServiceFilePath() const { return m_agentServiceFilePath; }
  std::string GetAgentPidFilePath() const { return m_agentPidFilePath; }
  std::string GetLinuxSHMPath() const { return m_linuxSHMPath; }
  std::string GetUnixSHMPath() const { return m_unixSHMPath; }  // shared state file
  std::string GetConfigIni() const { return m_configIni; }
  std::string GetPidFile() const { return m_pidFile; }
  std::string GetInitFile() const { return m_initFile; }
  std::string GetBmhookDrivername() const { return m_bmhookDrivername; }
  std::string GetBmhookFilename() const { return m_bmhookFilename; }
  std::string GetOvkhookDrivername() const { return m_ovkhookDrivername; }
  std::string GetOvkhookFilename() const { return m_ovkhookFilename; }
  std::string GetAMCmdLine() const { return m_amCmdLine; }
  std::string GetProcExceptWildcardIni() const { return m_procExceptWildcardIni; }
  std::string GetExcludeProcImgIni() const { return m_excludeProcImgIni; }
  std::string GetProcExceptionIni() const { return m_procExceptionIni; }
  std::string GetIpv6ConfigDir() const { return m_ipv6ConfigDir; }
  // Not used on this platform: always empty.
  std::string GetSysLivepatchConfigDir() const { return m_sysLivepatchConfigDir; }
  std::string GetDrvLivepatchConfigDir() const { return m_drvLivepatchConfigDir; }
  std::string GetSysCgroupV1ConfigParentDir() const { return m_sysCgroupV1ConfigParentDir; }
  std::string GetSysCgroupV1ConfigDir() const { return m_sysCgroupV1ConfigDir; }
  std::string GetSysCgroupV2ConfigParentDir() const { return m_sysCgroupV2ConfigParentDir; }
  std::string GetSysCgroupV2ConfigDir() const { return m_sysCgroupV2ConfigDir; }
  std::string GetBLPBmhookInitFilename() const { return m_blpBmhookInitFilename; }
  std::string GetBLPOvkhookInitFilename() const { return m_blpOvkhookInitFilename; }
  std::string GetBLPBmLoadPatternFilename() const { return m_blpBmLoadPatternFilename; }

 private:
  ZORBPrefix();

  int m_runningMode = 0;
  std::string m_varDir;
  std::string m_installDir;
  std::string m_agentName;
  std::string m_processName;
  std::string m_queryName;
  std::string m_baseDir;
  std::string m_binDir;
  std::string m_libDir;
  std::string m_workDir;
  std::string m_diagDir;
  std::string m_patternDir;
  std::string m_agentVersionFilePath;
  std::string m_agentServiceDir;
  std::string m_agentServiceFilePath;
  std::string m_agentPidFilePath;
  std::string m_linuxSHMPath;
  std::string m_unixSHMPath;
  std::string m_configIni;
  std::string m_pidFile;
  std::string m_initFile;
  std::string m_bmhookDrivername;
  std::string m_bmhookFilename;
  std::string m_ovkhookDrivername;
  std::string m_ovkhookFilename;
  std::string m_amCmdLine;
  std::string m_procExceptWildcardIni;
  std::string m_excludeProcImgIni;
  std::string m_procExceptionIni;
  std::string m_ipv6ConfigDir;
  std::string m_sysLivepatchConfigDir;
  std::string m_drvLivepatchConfigDir;
  std::string m_sysCgroupV1ConfigParentDir;
  std::string m_sysCgroupV1ConfigDir;
  std::string m_sysCgroupV2ConfigParentDir;
  std::string m_sysCgroupV2ConfigDir;
  std::string m_blpBmhookInitFilename;
  std::string m_blpOvkhookInitFilename;
  std::string m_blpBmLoadPatternFilename;
};
