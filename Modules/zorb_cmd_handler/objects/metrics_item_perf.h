// Performance-counter elements with a per-instance element name: counts and
// times of one consumer or one event kind, cache and filtering figures.
#pragma once

#include "metrics_named_object.h"

namespace WoxaPluginAm {

class CMetricsItemPerf : public CMetricsNamedObject {
 public:
  CMetricsItemPerf();
  void SetMetrics(long long countValue, long long timeInUs);

  long long count = 0;
  long long totalTimeInUs = 0;
};

// Adds the figures of events from other namespaces.
class CMetricsLinuxItemPerf : public CMetricsItemPerf {
 public:
  CMetricsLinuxItemPerf();
  void SetOtherNsMetrics(long long countValue, long long timeInUs);

  long long otherNsCount = 0;
  long long otherNsTotalTimeInUs = 0;
};

class CMetricsCacheItemPerf : public CMetricsNamedObject {
 public:
  CMetricsCacheItemPerf();
  // The six values in attribute order.
  void SetMetrics(long long countValue, long long totalSize, long long hits, long long checks,
                  long long droppedItems, long long hitRate);

  long long count = 0;
  long long totalSizeInBytes = 0;
  long long numOfCacheHit = 0;
  long long numOfCacheCheck = 0;
  long long numOfCacheDroppedItem = 0;
  long long cacheHitRate = 0;
};

class CMetricsFilteringItemPerf : public CMetricsNamedObject {
 public:
  CMetricsFilteringItemPerf();
  // The nine values in attribute order.
  void SetMetrics(long long active, long long total, long long process, long long file, long long registry,
                  long long connection, long long dnsQuery, long long portListen, long long userAccount);

  long long activeFilteringCount = 0;
  long long totalFilteredCount = 0;
  long long processActTotalFilteredCount = 0;
  long long fileActTotalFilteredCount = 0;
  long long registryActTotalFilteredCount = 0;
  long long connectionActTotalFilteredCount = 0;
  long long dnsQueryActTotalFilteredCount = 0;
  long long portlistenActTotalFilteredCount = 0;
  long long userAccountActTotalFilteredCount = 0;
};

}  // namespace WoxaPluginAm
