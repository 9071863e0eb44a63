/*
 * Registers the attributes of the per-instance-named performance elements and gives each element a
 * setter that stores its values and marks them present. Each constructor registers its own fields
 * with WOXA_ATTR. The element name itself comes from CMetricsNamedObject and is set by the parent.
 */
#include "metrics_item_perf.h"

#include "am_text.h"

namespace WoxaPluginAm {

CMetricsItemPerf::CMetricsItemPerf() {
  WOXA_ATTR(count);
  WOXA_ATTR(totalTimeInUs);
}

// Both values are stored as given; no average or rate is derived here.
void CMetricsItemPerf::SetMetrics(long long countValue, long long timeInUs) {
  SetPresent(*this, count, countValue);
  SetPresent(*this, totalTimeInUs, timeInUs);
}

// The base constructor has already registered count and totalTimeInUs, so the two other-namespace
// attributes are registered after them.
CMetricsLinuxItemPerf::CMetricsLinuxItemPerf() {
  WOXA_ATTR(otherNsCount);
  WOXA_ATTR(otherNsTotalTimeInUs);
}

// This setter touches only the other-namespace pair, so count and totalTimeInUs keep whatever
// SetMetrics stored.
void CMetricsLinuxItemPerf::SetOtherNsMetrics(long long countValue, long long timeInUs) {
  SetPresent(*this, otherNsCount, countValue);
  SetPresent(*this, otherNsTotalTimeInUs, timeInUs);
}

CMetricsCacheItemPerf::CMetricsCacheItemPerf() {
  WOXA_ATTR(count);
  WOXA_ATTR(totalSizeInBytes);
  WOXA_ATTR(numOfCacheHit);
  WOXA_ATTR(numOfCacheCheck);
  WOXA_ATTR(numOfCacheDroppedItem);
  WOXA_ATTR(cacheHitRate);
}

// hitRate is stored as passed; the rate is not computed here from hits and checks.
void CMetricsCacheItemPerf::SetMetrics(long long countValue, long long totalSize, long long hits,
                                       long long checks, long long droppedItems, long long hitRate) {
  SetPresent(*this, count, countValue);
  SetPresent(*this, totalSizeInBytes, totalSize);
  SetPresent(*this, numOfCacheHit, hits);
  SetPresent(*this, numOfCacheCheck, checks);
  SetPresent(*this, numOfCacheDroppedItem, droppedItems);
  SetPresent(*this, cacheHitRate, hitRate);
}

CMetricsFilteringItemPerf::CMetricsFilteringItemPerf() {
  WOXA_ATTR(activeFilteringCount);
  WOXA_ATTR(totalFilteredCount);
  WOXA_ATTR(processActTotalFilteredCount);
  WOXA_ATTR(fileActTotalFilteredCount);
  WOXA_ATTR(registryActTotalFilteredCount);
  WOXA_ATTR(connectionActTotalFilteredCount);
  WOXA_ATTR(dnsQueryActTotalFilteredCount);
  WOXA_ATTR(portlistenActTotalFilteredCount);
  WOXA_ATTR(userAccountActTotalFilteredCount);
}

// The arguments map one-to-one, in order, to the nine attributes, so swapping two arguments at a
// call site silently swaps their figures.
void CMetricsFilteringItemPerf::SetMetrics(long long active, long long total, long long process,
                                           long long file, long long registry, long long connection,
                                           long long dnsQuery, long long portListen, long long userAccount) {
  SetPresent(*this, activeFilteringCount, active);
  SetPresent(*this, totalFilteredCount, total);
  SetPresent(*this, processActTotalFilteredCount, process);
  SetPresent(*this, fileActTotalFilteredCount, file);
  SetPresent(*this, registryActTotalFilteredCount, registry);
  SetPresent(*this, connectionActTotalFilteredCount, connection);
  SetPresent(*this, dnsQueryActTotalFilteredCount, dnsQuery);
  SetPresent(*this, portlistenActTotalFilteredCount, portListen);
  SetPresent(*this, userAccountActTotalFilteredCount, userAccount);
}

}  // namespace WoxaPluginAm
