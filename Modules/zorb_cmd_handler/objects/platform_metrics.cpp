/*
 * Builds the empty element tree of the Platform branch. Each constructor registers its scalar
 * fields as attributes with WOXA_ATTR and its nested elements with AddChild. The whole tree
 * therefore exists before any fill function runs, and a fill only has to set values and mark them
 * present. The thread-pool element also names its six pool children, and the Platform element
 * fixes its name attribute at construction.
 */
#include "platform_metrics.h"

namespace WoxaPluginAm {

namespace {

// This array is indexed by MetricsThreadPool value, so its order must match the enum; entry 2
// names the pool at kPoolSingle.
constexpr const char* kPoolNames[kMetricsThreadPools] = {"syncThreadPool",        "asyncThreadPool",
                                                         "singleThreadPool",      "syncProcessThreadPool",
                                                         "syncFileThreadPool",    "asyncCommonThreadPool"};

}  // namespace

// Registers the four attributes that FillOdsScan sets from record bytes 312..327.
CODScanLinuxMetricsEvent::CODScanLinuxMetricsEvent() : WoxaCore::XMLObject(false, true) {
  WOXA_ATTR(mtOdsEnabled);
  WOXA_ATTR(numOfThreadScanCount);
  WOXA_ATTR(numOfQueuedTask);
  WOXA_ATTR(numOfBypassScan);
}

CPlatformSpecifiedAMMetricsEvent::CPlatformSpecifiedAMMetricsEvent() : WoxaCore::XMLObject(false, true) {
  // The AM branch holds only the OdsScan element.
  AddChild(odsScan);
}

CPlatformSpecifiedProcessStatusMetricsEvent::CPlatformSpecifiedProcessStatusMetricsEvent()
    : WoxaCore::XMLObject(false, true) {
  // Registers all seventeen fields, including those that FillProcessStatus does not set.
  WOXA_ATTR(pid);
  WOXA_ATTR(ppid);
  WOXA_ATTR(threads);
  WOXA_ATTR(virtualMemSizeInKb);
  WOXA_ATTR(virtualMemMaxSizeInKb);
  WOXA_ATTR(physicalMemSizeInKb);
  WOXA_ATTR(physicalMemMaxSizeInKb);
  WOXA_ATTR(heapMemLimitSizeInKb);
  WOXA_ATTR(heapMemAllocatedSizeInKb);
  WOXA_ATTR(heapMemAllocatedMaxSizeInKb);
  WOXA_ATTR(heapMemAllocatedInUsedSizeInKb);
  WOXA_ATTR(heapMemFreedSizeInKb);
  WOXA_ATTR(outOfMemRestartCount);
  WOXA_ATTR(cmdThreadHangedRestartCount);
  WOXA_ATTR(threadPoolModeChangedRestartCount);
  WOXA_ATTR(fdLeaksRestartCount);
  WOXA_ATTR(cpuLabel);
}

// The name is not set here; CPlatformSpecifiedThreadPoolEvent gives it to each pool.
CPlatformSpecifiedThreadPoolObject::CPlatformSpecifiedThreadPoolObject() {
  WOXA_ATTR(minAllowedThreads);
  WOXA_ATTR(maxAllowedThreads);
  WOXA_ATTR(currentThreads);
  WOXA_ATTR(unprocessedDataCount);
  WOXA_ATTR(totalDequeueCount);
  WOXA_ATTR(totalDequeueTimeInUs);
}

CPlatformSpecifiedThreadPoolEvent::CPlatformSpecifiedThreadPoolEvent() : WoxaCore::XMLObject(false, true) {
  WOXA_ATTR(maxConcurrentEventCount);
  WOXA_ATTR(concurrentEventCount);
  WOXA_ATTR(dropEventCount);
  WOXA_ATTR(mode);
  // Each pool is named before it is added as a child, as CMetricsNamedObject requires; pool i gets
  // kPoolNames[i].
  for (size_t i = 0; i < kMetricsThreadPools; ++i) {
    pools[i].initElementName(kPoolNames[i]);
    AddChild(pools[i]);
  }
}

CPlatformSpecifiedIPCStatusEvent::CPlatformSpecifiedIPCStatusEvent() : WoxaCore::XMLObject(false, true) {
  WOXA_ATTR(numOfActiveCmdThreads);
  WOXA_ATTR(numOfActiveCmdThreadsOverTimeout);
}

CPlatformSpecifiedRealTimeHookEvent::CPlatformSpecifiedRealTimeHookEvent()
    : WoxaCore::XMLObject(false, true) {
  WOXA_ATTR(kernelVersion);
  WOXA_ATTR(realTimeHookSupported);
  WOXA_ATTR(realTimeHookEnabled);
  WOXA_ATTR(kspFound);
  WOXA_ATTR(realTimeHookInstalled);
  WOXA_ATTR(realTimeHookState);
  WOXA_ATTR(realTimeHookRegEvents);
  WOXA_ATTR(nativeHookEnabled);
  WOXA_ATTR(nativeHookFanotifySupported);
  WOXA_ATTR(nativeHookFanotifyInstalled);
  WOXA_ATTR(nativeHookFanotifyState);
  WOXA_ATTR(nativeHookFanotifyRegEvents);
  WOXA_ATTR(nativeHookEBPFRunning);
  WOXA_ATTR(nativeHookEBPFPatterns);
  WOXA_ATTR(nativeHookEBPFLoadedPatterns);
  WOXA_ATTR(driverOffline);
  WOXA_ATTR(driverFallback);
  WOXA_ATTR(drvLivepatchOvkhookStatus);
  WOXA_ATTR(sysLivepatchOvkhookStatus);
}

CPlatformSpecifiedBmMetricsEvent::CPlatformSpecifiedBmMetricsEvent() : WoxaCore::XMLObject(false, true) {
  WOXA_ATTR(metricsReport);
}

CLinuxContainerConfigMetrics::CLinuxContainerConfigMetrics() : WoxaCore::XMLObject(false, true) {
  WOXA_ATTR(containerProtection);
}

CLinuxKernelExclusion::CLinuxKernelExclusion() : WoxaCore::XMLObject(false, true) {
  WOXA_ATTR(file);
  WOXA_ATTR(dir);
  WOXA_ATTR(process);
  WOXA_ATTR(fileAll);
  WOXA_ATTR(dirAll);
  WOXA_ATTR(processAll);
}

CPlatformSpecifiedConfigMetrics::CPlatformSpecifiedConfigMetrics() : WoxaCore::XMLObject(false, true) {
  AddChild(container);
  AddChild(kernelExclusion);
}

CLinuxCpuControlSettingMetrics::CLinuxCpuControlSettingMetrics() : WoxaCore::XMLObject(false, true) {
  WOXA_ATTR(preciseControl);
  WOXA_ATTR(irixMode);
  WOXA_ATTR(limit);
  WOXA_ATTR(cgroupVersion);
  WOXA_ATTR(cgroupCpuSupported);
}

CPlatformSpecifiedResourceControlMetricsEvent::CPlatformSpecifiedResourceControlMetricsEvent()
    : WoxaCore::XMLObject(false, true) {
  AddChild(cpuControlSetting);
}

// The ten children are registered before the name attribute.
CPlatformSpecifiedMetricsEvent::CPlatformSpecifiedMetricsEvent() : WoxaCore::XMLObject(false, true) {
  AddChild(am);
  AddChild(telemetry);
  AddChild(eventProvider);
  AddChild(processStatus);
  AddChild(threadPoolEvent);
  AddChild(ipcStatus);
  AddChild(realTimeHook);
  AddChild(bm);
  AddChild(config);
  AddChild(resourceControl);
  WOXA_ATTR(name);
  // The name is a fixed text, not taken from the running system.
  name = wxString::FromUTF8("Solaris");
  // Marks name as non-null at construction, so it is output without any fill function touching it.
  SetAttributeNull(&name, false);
}

}  // namespace WoxaPluginAm
