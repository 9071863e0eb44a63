// The "Platform" branch of the metrics report: on-demand scan state, the
// daemon process's own status, the event thread pools, the command threads,
// and the real-time hook, behaviour monitoring, configuration and resource
// control elements that nothing fills on this platform.
#pragma once

#include <woxa_core/xml_object.h>

#include <array>

#include "am_metrics.h"
#include "metrics_named_object.h"
#include "provider_metrics.h"

namespace WoxaPluginAm {

// Filled by FillOdsScan with a flag byte and three 32-bit counters from the metrics record.
class CODScanLinuxMetricsEvent : public WoxaCore::XMLObject {
 public:
  WOXA_XML_ELEMENT("OdsScan")
  CODScanLinuxMetricsEvent();

  bool mtOdsEnabled = false;
  int numOfThreadScanCount = 0;
  int numOfQueuedTask = 0;
  int numOfBypassScan = 0;
};

class CPlatformSpecifiedAMMetricsEvent : public WoxaCore::XMLObject {
 public:
  WOXA_XML_ELEMENT("AM")
  CPlatformSpecifiedAMMetricsEvent();

  CODScanLinuxMetricsEvent odsScan;
};

// Filled by FillProcessStatus from the daemon state. threads and the four heap-allocation figures
// are always written as 0, and that function leaves fdLeaksRestartCount and cpuLabel unset.
class CPlatformSpecifiedProcessStatusMetricsEvent : public WoxaCore::XMLObject {
 public:
  WOXA_XML_ELEMENT("ProcessStatus")
  CPlatformSpecifiedProcessStatusMetricsEvent();

  int pid = 0;
  int ppid = 0;
  int threads = 0;
  int virtualMemSizeInKb = 0;
  int virtualMemMaxSizeInKb = 0;
  int physicalMemSizeInKb = 0;
  int physicalMemMaxSizeInKb = 0;
  int heapMemLimitSizeInKb = 0;
  int heapMemAllocatedSizeInKb = 0;
  int heapMemAllocatedMaxSizeInKb = 0;
  int heapMemAllocatedInUsedSizeInKb = 0;
  int heapMemFreedSizeInKb = 0;
  int outOfMemRestartCount = 0;
  int cmdThreadHangedRestartCount = 0;
  int threadPoolModeChangedRestartCount = 0;
  int fdLeaksRestartCount = 0;
  wxString cpuLabel;
};

// One event thread pool, named per instance.
class CPlatformSpecifiedThreadPoolObject : public CMetricsNamedObject {
 public:
  // The element name is not set here; the owning ThreadPoolEvent names each pool before adding it.
  CPlatformSpecifiedThreadPoolObject();

  // For the sync, async and single pools these limits are fixed numbers; for the other three pools
  // both limits are the configured thread count.
  int minAllowedThreads = 0;
  int maxAllowedThreads = 0;
  int currentThreads = 0;
  int unprocessedDataCount = 0;
  long long totalDequeueCount = 0;
  long long totalDequeueTimeInUs = 0;
};

// Pools in the order of the "ThreadPoolEvent" children.
enum MetricsThreadPool : size_t {
  // The enum values index pools, kPoolNames and the per-pool samples, so reordering the enum
  // reorders all three.
  kPoolSync,
  kPoolAsync,
  kPoolSingle,
  kPoolSyncProcess,
  kPoolSyncFile,
  kPoolAsyncCommon,
  // Pool count, 6; it sizes the pools array and kPoolNames.
  kMetricsThreadPools
};

class CPlatformSpecifiedThreadPoolEvent : public WoxaCore::XMLObject {
 public:
  WOXA_XML_ELEMENT("ThreadPoolEvent")
  CPlatformSpecifiedThreadPoolEvent();

  // Only the pools of the running mode and the single pool are filled; the others keep their
  // defaults and are not marked present.
  std::array<CPlatformSpecifiedThreadPoolObject, kMetricsThreadPools> pools;
  int maxConcurrentEventCount = 0;
  int concurrentEventCount = 0;
  int dropEventCount = 0;
  // A mode of 1 selects the sync and async pools, and any other value selects the process, file
  // and common pools. The single pool is filled in every mode.
  int mode = 0;
};

class CPlatformSpecifiedIPCStatusEvent : public WoxaCore::XMLObject {
 public:
  WOXA_XML_ELEMENT("IPCStatus")
  CPlatformSpecifiedIPCStatusEvent();

  // Both counts are copied from the daemon's IPC state by FillIpcStatus.
  int numOfActiveCmdThreads = 0;
  int numOfActiveCmdThreadsOverTimeout = 0;
};

class CPlatformSpecifiedRealTimeHookEvent : public WoxaCore::XMLObject {
 public:
  WOXA_XML_ELEMENT("RealTimeHook")
  CPlatformSpecifiedRealTimeHookEvent();

  // These fields are registered as attributes, but none of the fill functions here sets them.
  wxString kernelVersion;
  int realTimeHookSupported = 0;
  int realTimeHookEnabled = 0;
  int kspFound = 0;
  int realTimeHookInstalled = 0;
  int realTimeHookState = 0;
  wxString realTimeHookRegEvents;
  int nativeHookEnabled = 0;
  int nativeHookFanotifySupported = 0;
  int nativeHookFanotifyInstalled = 0;
  int nativeHookFanotifyState = 0;
  wxString nativeHookFanotifyRegEvents;
  int nativeHookEBPFRunning = 0;
  int nativeHookEBPFPatterns = 0;
  int nativeHookEBPFLoadedPatterns = 0;
  int driverOffline = 0;
  int driverFallback = 0;
  wxString drvLivepatchOvkhookStatus;
  wxString sysLivepatchOvkhookStatus;
};

class CPlatformSpecifiedBmMetricsEvent : public WoxaCore::XMLObject {
 public:
  WOXA_XML_ELEMENT("Bm")
  CPlatformSpecifiedBmMetricsEvent();

  wxString metricsReport;
};

class CLinuxContainerConfigMetrics : public WoxaCore::XMLObject {
 public:
  WOXA_XML_ELEMENT("Container")
  CLinuxContainerConfigMetrics();

  int containerProtection = 0;
};

class CLinuxKernelExclusion : public WoxaCore::XMLObject {
 public:
  WOXA_XML_ELEMENT("KernelExclusion")
  CLinuxKernelExclusion();

  wxString file;
  wxString dir;
  wxString process;
  wxString fileAll;
  wxString dirAll;
  wxString processAll;
};

class CPlatformSpecifiedConfigMetrics : public WoxaCore::XMLObject {
 public:
  WOXA_XML_ELEMENT("Config")
  CPlatformSpecifiedConfigMetrics();

  CLinuxContainerConfigMetrics container;
  CLinuxKernelExclusion kernelExclusion;
};

class CLinuxCpuControlSettingMetrics : public WoxaCore::XMLObject {
 public:
  WOXA_XML_ELEMENT("CpuControlSetting")
  CLinuxCpuControlSettingMetrics();

  bool preciseControl = false;
  bool irixMode = false;
  int limit = 0;
  int cgroupVersion = 0;
  int cgroupCpuSupported = 0;
};

class CPlatformSpecifiedResourceControlMetricsEvent : public WoxaCore::XMLObject {
 public:
  WOXA_XML_ELEMENT("ResourceControl")
  CPlatformSpecifiedResourceControlMetricsEvent();

  CLinuxCpuControlSettingMetrics cpuControlSetting;
};

class CPlatformSpecifiedMetricsEvent : public WoxaCore::XMLObject {
 public:
  WOXA_XML_ELEMENT("Platform")
  // name is "Solaris", present from construction on.
  CPlatformSpecifiedMetricsEvent();

  // The constructor registers the children in this order, am first and resourceControl last, with
  // name added after them as an attribute.
  CPlatformSpecifiedAMMetricsEvent am;
  CTelemetryMetricsEvent telemetry;
  CPlatformSpecifiedProviderMetricsEvent eventProvider;
  CPlatformSpecifiedProcessStatusMetricsEvent processStatus;
  CPlatformSpecifiedThreadPoolEvent threadPoolEvent;
  CPlatformSpecifiedIPCStatusEvent ipcStatus;
  CPlatformSpecifiedRealTimeHookEvent realTimeHook;
  CPlatformSpecifiedBmMetricsEvent bm;
  CPlatformSpecifiedConfigMetrics config;
  CPlatformSpecifiedResourceControlMetricsEvent resourceControl;
  // Always "Solaris" and present, as set by the constructor.
  wxString name;
};

}  // namespace WoxaPluginAm
