/*
 * Copies the core library's timing and thread-pool figures into the metrics structures.
 * CollectMetricsTimes records the daemon's start time and the current time, both in microseconds.
 * CollectThreadPools reads the global pool settings and the pending and dropped counters. For each
 * pool it then reads the GLib pool sizes and the dequeue statistics from ctx. A table links each
 * report slot to its statistics index and to the context member that holds the pool, so one loop
 * handles all six pools alike.
 */
#include "metrics_daemon_state.h"

#include "zorb_atomic.h"
#include "zorb_ctx.h"
#include "zorb_time.h"

namespace WoxaPluginAm {

namespace {

// One row per pool: the report slot it fills, its index into ctx.stats, and a pointer to the
// _zorb_ctx member that holds its GThreadPool. A new pool needs a row in kPoolSources.
struct PoolSource {
  MetricsThreadPool element;
  zorb_pool_index stats;
  GThreadPool* _zorb_ctx::*pool;
};

// Each of the six MetricsThreadPool slots appears once, so the loop fills every entry of
// out.pools.
constexpr PoolSource kPoolSources[] = {
    {kPoolSync, ZORB_POOL_SYNC, &_zorb_ctx::sync_pool},
    {kPoolAsync, ZORB_POOL_ASYNC, &_zorb_ctx::async_pool},
    {kPoolSingle, ZORB_POOL_SINGLE, &_zorb_ctx::single_pool},
    {kPoolSyncProcess, ZORB_POOL_SYNC_PROCESS, &_zorb_ctx::sync_process_pool},
    {kPoolSyncFile, ZORB_POOL_SYNC_FILE, &_zorb_ctx::sync_file_pool},
    {kPoolAsyncCommon, ZORB_POOL_ASYNC_COMMON, &_zorb_ctx::async_common_pool},
};

}  // namespace

void CollectMetricsTimes(MetricsDaemonState& state) {
  state.startTimeInUs = static_cast<long long>(zorb_started_time_us);
  // The core time stamp is in nanoseconds and is converted to microseconds, the same unit as the
  // start time.
  state.currentTimeInUs = static_cast<long long>(ZORBTimeNsToUs(ZORBTimeGetTimeStampNS()));
}

MetricsThreadPools CollectThreadPools(_zorb_ctx& ctx) {
  MetricsThreadPools out;
  out.maxConcurrentEventCount = zorb_max_event;
  // The pending count is guarded by the counter lock for writers; a report
  // takes a snapshot without it.
  out.concurrentEventCount = __atomic_load_n(&ctx.pending, __ATOMIC_RELAXED);
  // Read atomically, like the per-pool statistics below.
  out.dropEventCount = zorb_atomic_read_32(&ctx.dropped);
  out.mode = zorb_thread_pool_mode;
  out.syncProcessThreads = zorb_sync_process_tp_cnt;
  out.syncFileThreads = zorb_sync_file_tp_cnt;
  out.asyncCommonThreads = zorb_async_common_tp_cnt;
  for (const PoolSource& source : kPoolSources) {
    MetricsThreadPoolSample& sample = out.pools[source.element];
    // A pool that was never created is a null member. Its currentThreads and unprocessedDataCount
    // then stay 0, while its dequeue totals are still read.
    if (GThreadPool* pool = ctx.*source.pool) {
      sample.currentThreads = g_thread_pool_get_max_threads(pool);
      // g_thread_pool_unprocessed returns an unsigned count, which is narrowed to int.
      sample.unprocessedDataCount = static_cast<int>(g_thread_pool_unprocessed(pool));
    }
    zorb_pool_stat& stat = ctx.stats[source.stats];
    sample.totalDequeueCount = static_cast<long long>(zorb_atomic_read_u64(&stat.count));
    // Together with the dequeue count this gives the mean dequeue time. For example, a sum of 5000
    // us over 100 dequeues is 50 us each.
    sample.totalDequeueTimeInUs = static_cast<long long>(zorb_atomic_read_u64(&stat.sum_us));
  }
  return out;
}

}  // namespace WoxaPluginAm
