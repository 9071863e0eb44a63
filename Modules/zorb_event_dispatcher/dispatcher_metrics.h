// Per-consumer counts and times of the event-provider codes, kept by the
// dispatcher for synchronously and asynchronously sent events.
#pragma once

#include <stdint.h>

#include "zorb_dispatch.h"

// One code's counters: nine slots (eight consumers, then the whole
// dispatch) of {count, time us, other-namespace count, other-namespace time
// us}. Updated with the atomic 64-bit add, read without a lock.
struct DispatcherMetricsEntry {
  volatile uint64_t slot[ZORB_PROVIDER_SLOTS][4];
};

constexpr int kFileEntries = 12;  // 0x11908c..0x119097
constexpr int kProcEntries = 15;  // 0x119100..0x11910e
constexpr int kNetEntries = 4;    // 0x119140..0x119143
constexpr int kMetricsEntries = kFileEntries + kProcEntries + kNetEntries;

struct DispatcherMetricsSet {
  DispatcherMetricsEntry entry[kMetricsEntries];
};

// Index of code in a metrics set, -1 for codes that are not counted.
int DispatcherMetricsIndex(uint32_t code);
// Consumer slot of module_id, -1 for modules that are not counted.
int DispatcherConsumerSlot(uint32_t module_id);
// Adds one event taking time_us to a slot, and to its other-namespace pair.
void DispatcherMetricsAdd(DispatcherMetricsEntry& entry, int slot, uint64_t time_us,
                          bool other_namespace);
enum class ProviderSection { kFile, kProc, kNet };
// Copies one section of a set into a metrics record's provider counters:
// the blocks in code order (the process section without 0x119105 and
// 0x119106), the header the sums of the Total slot over all the section's
// codes.
void DispatcherMetricsCopy(const DispatcherMetricsSet& set, ProviderSection section,
                           zorb_provider_metrics& out);
// Logs the count and time of every slot but the 0x44b000 one, at level 7.
void DispatcherMetricsDump(const DispatcherMetricsSet& set);
