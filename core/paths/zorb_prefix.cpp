/*
 * Builds a fixed set of install, data and system paths once, in the constructor of a
 * function-local static singleton. The install and data roots get a trailing slash, and every
 * derived path is then a plain concatenation onto them. The getters return these stored strings.
 * Only the log file path is computed per call.
 */
#include "zorb_prefix.h"

#include "zorb_build_config.h"
#include "zorb_log.h"

namespace {
// CMake drops the trailing slash of a PATH cache value; every directory value
// here ends in one, so derived paths are plain concatenations.
std::string AsDirectory(const char* dir) {
  std::string d(dir);
  if (d.empty() || d.back() != '/') d += '/';
  return d;
}
}  // namespace

ZORBPrefix* ZORBPrefix::GetInstance() {
  // Constructed on the first call; C++ guarantees one construction even if threads race to make
  // that call.
  static ZORBPrefix instance;
  return &instance;
}

// The constructor body depends on these initialised roots and names.
ZORBPrefix::ZORBPrefix()
    : m_varDir(AsDirectory(ZORB_BUILD_DATA_ROOT)),
      m_installDir(AsDirectory(ZORB_BUILD_INSTALL_ROOT)),
      m_agentName("wox_agent"),
      m_processName("wox_am"),
      m_queryName("woxa_query") {
  m_baseDir = m_varDir;
  m_binDir = m_installDir;
  m_libDir = m_installDir + "lib/";
  // The work directory must be assigned before the version, shared-memory, ini and pid paths,
  // which are built on it.
  m_workDir = m_varDir + "am/";
  m_diagDir = m_varDir + "diag/";
  m_patternDir = m_varDir + "patterns/";
  m_agentVersionFilePath = m_workDir + m_agentName + ".version";
  m_agentServiceDir = "/etc/systemd/system/wox_agent.service.d/";
  m_agentServiceFilePath = "/usr/lib/systemd/system/wox_agent.service";
  m_agentPidFilePath = "/var/run/wox_agent.pid";
  m_linuxSHMPath = "/dev/shm/woxam";
  m_unixSHMPath = m_workDir + "wox_am.shm";
  m_configIni = m_workDir + "wox_am.ini";
  m_pidFile = m_workDir + "wox_am.pid";
  // With an install root of "/opt/x", this gives "/opt/x/wox_am.init".
  m_initFile = m_installDir + m_processName + ".init";
  // m_bmhookDrivername is never assigned here and keeps its default empty value.
  m_bmhookFilename = "bmhook.ko";
  m_ovkhookDrivername = "ovkhook";
  m_ovkhookFilename = "ovkhook.ko";
  m_amCmdLine = m_installDir + "wox_am";
  m_procExceptWildcardIni = m_workDir + "proc_exception_wildcard.ini";
  m_excludeProcImgIni = m_workDir + m_processName + "-exclude-process_img_path.ini";
  m_procExceptionIni = m_workDir + "procexcept.ini";
  m_ipv6ConfigDir = "/proc/sys/net/ipv6/conf/";
  ZORB_LOG(2, "[ZORBPrefix] Mode -> ZORB_WOXA_MODE");
}

ZORBPrefix::~ZORBPrefix() = default;

// Has nothing to do, because the constructor sets every value.
void ZORBPrefix::Init() {}

std::string ZORBPrefix::GetLogFile(const char* dir) const {
  // Example: "/tmp" gives "/tmp/wox_am.log".
  if (dir) return std::string(dir) + "/" + m_processName + ".log";
  return m_workDir + m_processName + ".log";
}
