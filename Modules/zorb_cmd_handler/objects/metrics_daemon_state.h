// What the metrics report takes from the daemon itself rather than from the
// metrics record: its times, its process status, its event thread pools and
// its command threads. The request handler gathers it (the collectors below
// read what the core library keeps) and hands it to FillMetricsEvent.
#pragma once

#include <array>
#include <optional>

#include "platform_metrics.h"

struct _zorb_ctx;

namespace WoxaPluginAm {

struct MetricsProcessStatus {
  int pid = 0;
  int ppid = 0;
  int virtualMemSizeInKb = 0;
  int virtualMemMaxSizeInKb = 0;
  int physicalMemSizeInKb = 0;
  int physicalMemMaxSizeInKb = 0;
  int heapMemLimitSizeInKb = 0;
  // The first three restart-reason counts of the shared state block.
  int outOfMemRestartCount = 0;
  int cmdThreadHangedRestartCount = 0;
  int threadPoolModeChangedRestartCount = 0;
};

struct MetricsThreadPoolSample {
  int currentThreads = 0;        // the pool's maximum thread count
  int unprocessedDataCount = 0;  // items waiting in the pool
  long long totalDequeueCount = 0;
  long long totalDequeueTimeInUs = 0;
};

struct MetricsThreadPools {
  int maxConcurrentEventCount = 0;  // the pending limit
  int concurrentEventCount = 0;     // sent, not yet delivered or dropped
  int dropEventCount = 0;
  int mode = 0;                     // 1: sync/async pools; else the three class pools
  // Configured thread counts of the class pools.
  int syncProcessThreads = 0;
  int syncFileThreads = 0;
  int asyncCommonThreads = 0;
  // Indexed by MetricsThreadPool.
  std::array<MetricsThreadPoolSample, kMetricsThreadPools> pools{};
};

struct MetricsIpcStatus {
  int numOfActiveCmdThreads = 0;
  int numOfActiveCmdThreadsOverTimeout = 0;
};

struct MetricsDaemonState {
  long long startTimeInUs = 0;
  long long currentTimeInUs = 0;
  MetricsProcessStatus process;
  // Empty when the daemon has no shared context: "ThreadPoolEvent" stays unset.
  std::optional<MetricsThreadPools> threadPools;
  MetricsIpcStatus ipc;
};

// The daemon's start time and the current time, microseconds since the epoch.
void CollectMetricsTimes(MetricsDaemonState& state);
// The pool figures of ctx and the core's pool settings, read without a lock
// (atomic reads) while the pools run.
MetricsThreadPools CollectThreadPools(_zorb_ctx& ctx);

}  // namespace WoxaPluginAm
