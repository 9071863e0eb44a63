/*
 * Maps the event-provider codes of three contiguous ranges (file, process, network) onto one flat
 * array of per-code entries and keeps per-consumer counters in them. DispatcherMetricsIndex turns
 * a code into an entry index and DispatcherConsumerSlot turns a module id into a slot.
 * DispatcherMetricsAdd bumps them with atomic adds, while DispatcherMetricsCopy and
 * DispatcherMetricsDump read them back with atomic reads for reports and logs. The ranges lie end
 * to end in the array: file at index 0, process right after the file entries, network after both.
 */
#include "dispatcher_metrics.h"

#include "zorb_atomic.h"
#include "zorb_log.h"

namespace {

// Code first + i maps to entry base + i, for i below count.
struct CodeRange {
  uint32_t first;
  int count;
  int base;  // index of first in a set
};

constexpr CodeRange kFileCodes{ZORB_EVENT_PROVIDER_FILE_FIRST, kFileEntries, 0};
constexpr CodeRange kProcCodes{ZORB_EVENT_PROVIDER_PROCESS_FIRST, kProcEntries, kFileEntries};
// With 12 file and 15 process entries, network codes start at index 27, so the second network code
// lands at 28.
constexpr CodeRange kNetCodes{ZORB_EVENT_PROVIDER_NETWORK_FIRST, kNetEntries, kFileEntries + kProcEntries};
constexpr CodeRange kRanges[] = {kFileCodes, kProcCodes, kNetCodes};

// Process codes the report has no place for; still counted, and summed into
// the process section's header.
constexpr uint32_t kUnreportedProc[] = {ZORB_EVENT_PROVIDER_PROCESS_5, ZORB_EVENT_PROVIDER_PROCESS_6};

struct Consumer {
  uint32_t module_id;
  const char* label;  // NULL: not dumped
};

// A module's position here is its consumer slot, so reordering rows changes which counters each
// module fills.
constexpr Consumer kConsumers[ZORB_PROVIDER_SLOTS - 1] = {
    {ZORB_EVENT_AMSCAN, "AM"},
    {ZORB_EVENT_AC, "AC"},
    {ZORB_EVENT_IM, "IM"},
    {ZORB_EVENT_RUVO, "SENSOR"},
    {ZORB_EVENT_METAINV, "METAINV"},
    {ZORB_EVENT_BM, "BM"},
    {ZORB_EVENT_PLEVO, nullptr},
    {ZORB_EVENT_BRISEL, "BRISEL"},
};

uint64_t Read(const volatile uint64_t& counter) {
  // The cast drops const only because the atomic read takes a non-const pointer; nothing is
  // written.
  return zorb_atomic_read_u64(const_cast<volatile uint64_t*>(&counter));
}

void CopyCounters(const DispatcherMetricsEntry& entry, int slot, zorb_provider_counters& out) {
  // The four columns are count, time in us, other-namespace count and other-namespace time in us.
  out.count = static_cast<int64_t>(Read(entry.slot[slot][0]));
  out.time_us = static_cast<int64_t>(Read(entry.slot[slot][1]));
  out.other_ns_count = static_cast<int64_t>(Read(entry.slot[slot][2]));
  out.other_ns_time_us = static_cast<int64_t>(Read(entry.slot[slot][3]));
}

void AddTotal(const DispatcherMetricsEntry& entry, zorb_provider_counters& sum) {
  zorb_provider_counters one;
  CopyCounters(entry, ZORB_PROVIDER_SLOT_TOTAL, one);
  sum.count += one.count;
  sum.time_us += one.time_us;
  sum.other_ns_count += one.other_ns_count;
  sum.other_ns_time_us += one.other_ns_time_us;
}

bool Reported(uint32_t code) {
  for (uint32_t skip : kUnreportedProc)
    if (code == skip) return false;
  return true;
}

// Copies one range into header + blocks; returns the blocks written.
int CopySection(const DispatcherMetricsSet& set, const CodeRange& range,
                zorb_provider_counters& header, zorb_provider_block* blocks) {
  // AddTotal accumulates, so the header must start at zero.
  header = zorb_provider_counters{};
  int written = 0;
  for (int i = 0; i < range.count; ++i) {
    const DispatcherMetricsEntry& entry = set.entry[range.base + i];
    AddTotal(entry, header);
    // Unreported codes still add to the header but get no block, so blocks stay packed: each
    // skipped code moves the later ones down by one.
    if (!Reported(range.first + static_cast<uint32_t>(i))) continue;
    for (int s = 0; s < ZORB_PROVIDER_SLOTS; ++s) CopyCounters(entry, s, blocks[written].slot[s]);
    ++written;
  }
  return written;
}

void DumpRange(const DispatcherMetricsSet& set, const CodeRange& range, const char* kind) {
  for (int i = 0; i < range.count; ++i) {
    const DispatcherMetricsEntry& entry = set.entry[range.base + i];
    for (int s = 0; s < ZORB_PROVIDER_SLOTS; ++s) {
      // The Total slot is always logged; a consumer whose label is null is skipped.
      const char* label = s == ZORB_PROVIDER_SLOT_TOTAL ? "Total" : kConsumers[s].label;
      if (label == nullptr) continue;
      ZORB_LOG(7, "[EVTDISPATCHER] %s %s[%d]: (%llu, %llu)", label, kind, i,
               static_cast<unsigned long long>(Read(entry.slot[s][0])),
               static_cast<unsigned long long>(Read(entry.slot[s][1])));
    }
  }
}

}  // namespace

int DispatcherMetricsIndex(uint32_t code) {
  for (const CodeRange& r : kRanges)
    if (code >= r.first && code < r.first + static_cast<uint32_t>(r.count))
      return r.base + static_cast<int>(code - r.first);
  return -1;
}

int DispatcherConsumerSlot(uint32_t module_id) {
  // Linear search over the table; -1 tells callers to leave the event uncounted for that module.
  for (int s = 0; s < ZORB_PROVIDER_SLOTS - 1; ++s)
    if (kConsumers[s].module_id == module_id) return s;
  return -1;
}

void DispatcherMetricsAdd(DispatcherMetricsEntry& entry, int slot, uint64_t time_us,
                          bool other_namespace) {
  // Columns 0 and 1 are always bumped and columns 2 and 3 only for other-namespace events, so the
  // latter never exceed the former; the atomic adds keep concurrent dispatches from losing counts.
  zorb_atomic_increment_u64(&entry.slot[slot][0]);
  zorb_atomic_add_u64(&entry.slot[slot][1], time_us);
  if (!other_namespace) return;
  zorb_atomic_increment_u64(&entry.slot[slot][2]);
  zorb_atomic_add_u64(&entry.slot[slot][3], time_us);
}

void DispatcherMetricsCopy(const DispatcherMetricsSet& set, ProviderSection section,
                           zorb_provider_metrics& out) {
  switch (section) {
    // The number of blocks written is not used; each section fills only its own part of out.
    case ProviderSection::kFile: CopySection(set, kFileCodes, out.file.total, out.file.kind); break;
    case ProviderSection::kProc: CopySection(set, kProcCodes, out.proc.total, out.proc.kind); break;
    case ProviderSection::kNet: CopySection(set, kNetCodes, out.net.total, out.net.kind); break;
  }
}

void DispatcherMetricsDump(const DispatcherMetricsSet& set) {
  DumpRange(set, kFileCodes, "FILE");
  DumpRange(set, kProcCodes, "PROC");
  DumpRange(set, kNetCodes, "NET");
}
