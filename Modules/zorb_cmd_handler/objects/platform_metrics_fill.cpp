/*
 * Fills the daemon-state branches of the Platform element: process status, event thread pools and
 * command-thread counts. The thread pools are table-driven. Each row of kPoolLimits says in which
 * mode its pool runs and where its thread limits come from. FillThreadPools fills only the rows
 * whose pool runs in the current mode.
 */
#include "am_text.h"
#include "metrics_fill.h"

namespace WoxaPluginAm {

namespace {

// Says in which thread-pool mode a pool runs; mode 1 is the only value that is tested.
enum class PoolFilled { kAlways, kInModeOne, kInOtherModes };

// Limits of each pool: fixed, or both the configured thread count.
struct PoolLimits {
  MetricsThreadPool pool;
  PoolFilled filled;
  int minThreads;
  int maxThreads;
  // When set, both limits are this configured count in MetricsThreadPools; when null, the fixed
  // minThreads and maxThreads are used.
  int MetricsThreadPools::*configured;
};

// For example, in mode 1 the sync pool reports 8..64 threads, while in mode 2 the sync-process
// pool reports min and max both equal to p.syncProcessThreads.
constexpr PoolLimits kPoolLimits[] = {
    {kPoolSync, PoolFilled::kInModeOne, 8, 64, nullptr},
    {kPoolAsync, PoolFilled::kInModeOne, 8, 32, nullptr},
    {kPoolSingle, PoolFilled::kAlways, 1, 1, nullptr},
    {kPoolSyncProcess, PoolFilled::kInOtherModes, 0, 0, &MetricsThreadPools::syncProcessThreads},
    {kPoolSyncFile, PoolFilled::kInOtherModes, 0, 0, &MetricsThreadPools::syncFileThreads},
    {kPoolAsyncCommon, PoolFilled::kInOtherModes, 0, 0, &MetricsThreadPools::asyncCommonThreads},
};

bool PoolRunsIn(PoolFilled filled, int mode) {
  switch (filled) {
    case PoolFilled::kAlways: return true;
    case PoolFilled::kInModeOne: return mode == 1;
    case PoolFilled::kInOtherModes: return mode != 1;
  }
  // Reached only for a value outside the three enumerators, and such a pool is never filled.
  return false;
}

}  // namespace

void FillProcessStatus(CPlatformSpecifiedProcessStatusMetricsEvent& e, const MetricsProcessStatus& s) {
  SetPresent(e, e.pid, s.pid);
  SetPresent(e, e.ppid, s.ppid);
  // The thread count is always written as 0, not taken from the state.
  SetPresent(e, e.threads, 0);
  SetPresent(e, e.virtualMemSizeInKb, s.virtualMemSizeInKb);
  SetPresent(e, e.virtualMemMaxSizeInKb, s.virtualMemMaxSizeInKb);
  SetPresent(e, e.physicalMemSizeInKb, s.physicalMemSizeInKb);
  SetPresent(e, e.physicalMemMaxSizeInKb, s.physicalMemMaxSizeInKb);
  SetPresent(e, e.heapMemLimitSizeInKb, s.heapMemLimitSizeInKb);
  SetPresent(e, e.heapMemAllocatedSizeInKb, 0);
  SetPresent(e, e.heapMemAllocatedMaxSizeInKb, 0);
  SetPresent(e, e.heapMemAllocatedInUsedSizeInKb, 0);
  SetPresent(e, e.heapMemFreedSizeInKb, 0);
  SetPresent(e, e.outOfMemRestartCount, s.outOfMemRestartCount);
  SetPresent(e, e.cmdThreadHangedRestartCount, s.cmdThreadHangedRestartCount);
  SetPresent(e, e.threadPoolModeChangedRestartCount, s.threadPoolModeChangedRestartCount);
}

void FillThreadPools(CPlatformSpecifiedThreadPoolEvent& e, const MetricsThreadPools& p) {
  SetPresent(e, e.maxConcurrentEventCount, p.maxConcurrentEventCount);
  SetPresent(e, e.concurrentEventCount, p.concurrentEventCount);
  SetPresent(e, e.dropEventCount, p.dropEventCount);
  SetPresent(e, e.mode, p.mode);
  for (const PoolLimits& limits : kPoolLimits) {
    // Skipped pools keep their constructor defaults and are not marked present.
    if (!PoolRunsIn(limits.filled, p.mode)) continue;
    // Pools are addressed by the row's enum value, so the table order need not match the order of
    // the pools array.
    CPlatformSpecifiedThreadPoolObject& pool = e.pools[limits.pool];
    const MetricsThreadPoolSample& sample = p.pools[limits.pool];
    SetPresent(pool, pool.minAllowedThreads, limits.configured ? p.*limits.configured : limits.minThreads);
    SetPresent(pool, pool.maxAllowedThreads, limits.configured ? p.*limits.configured : limits.maxThreads);
    SetPresent(pool, pool.currentThreads, sample.currentThreads);
    SetPresent(pool, pool.unprocessedDataCount, sample.unprocessedDataCount);
    SetPresent(pool, pool.totalDequeueCount, sample.totalDequeueCount);
    SetPresent(pool, pool.totalDequeueTimeInUs, sample.totalDequeueTimeInUs);
  }
}

void FillIpcStatus(CPlatformSpecifiedIPCStatusEvent& e, const MetricsIpcStatus& ipc) {
  SetPresent(e, e.numOfActiveCmdThreads, ipc.numOfActiveCmdThreads);
  SetPresent(e, e.numOfActiveCmdThreadsOverTimeout, ipc.numOfActiveCmdThreadsOverTimeout);
}

}  // namespace WoxaPluginAm
