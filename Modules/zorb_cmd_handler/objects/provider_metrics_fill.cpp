/*
 * Copies the dispatcher's counters into the EventProvider tree. FillProviderMetrics sends the sync
 * and async records each through FillDelivery, which fills the file, process and network sections.
 * FillSection writes the section totals, then for every kind it writes each consumer slot into its
 * child and the total slot into the kind itself. Slots go through kSlotConsumer, because the
 * dispatcher's slot order differs from the child order.
 */
#include "metrics_fill.h"

namespace WoxaPluginAm {

namespace {

// Consumer slots of a block run in the dispatcher's order, which swaps the
// metadata inventory and behaviour monitoring against the element's children.
constexpr ProviderConsumer kSlotConsumer[kProviderConsumers] = {
    kConsumerAm,      kConsumerAc,       kConsumerIm,    kConsumerSensor,
    kConsumerMetaInv, kConsumerBmEngine, kConsumerPlevo, kConsumerBrisel};
// Fails the build if the dispatcher's slot numbering moves away from this mapping, or if the total
// slot stops sitting right after the eight consumer slots.
static_assert(ZORB_PROVIDER_SLOT_METAINV == 4 && ZORB_PROVIDER_SLOT_BM == 5 &&
              ZORB_PROVIDER_SLOT_TOTAL == kProviderConsumers);

// Writes the counts and times for the own namespace and for other namespaces.
void SetCounters(CMetricsLinuxItemPerf& item, const zorb_provider_counters& c) {
  item.SetMetrics(c.count, c.time_us);
  item.SetOtherNsMetrics(c.other_ns_count, c.other_ns_time_us);
}

template <class Section, size_t N>
void FillSection(Section& element, const zorb_provider_counters& total, const zorb_provider_block (&blocks)[N]) {
  // Ties the dispatcher's kind count to the element's kind count, so a kind added on only one side
  // fails to compile.
  static_assert(N == Section::kKinds);
  element.SetMetrics(total.count, total.time_us);
  element.SetOtherNsMetrics(total.other_ns_count, total.other_ns_time_us);
  for (size_t kind = 0; kind < N; ++kind) {
    CProviderLinuxPluginMetricsEvent& target = element.kinds[kind];
    // For example, slot 4 holds the metadata inventory and goes to consumers[kConsumerMetaInv],
    // which is index 5 and named "MetaInv"; slot 5 goes to index 4, named "BmEngine".
    for (size_t slot = 0; slot < kProviderConsumers; ++slot)
      SetCounters(target.consumers[kSlotConsumer[slot]], blocks[kind].slot[slot]);
    // The kind's own totals come from the total slot, not from summing the consumers.
    SetCounters(target, blocks[kind].slot[ZORB_PROVIDER_SLOT_TOTAL]);
  }
}

void FillDelivery(CProviderLinuxDeliveryMetrics& element, const zorb_provider_metrics& counters) {
  FillSection(element.fileEvents, counters.file.total, counters.file.kind);
  FillSection(element.processEvents, counters.proc.total, counters.proc.kind);
  FillSection(element.networkEvents, counters.net.total, counters.net.kind);
}

}  // namespace

// Takes sync_provider into Sync and async_provider into Async.
void FillProviderMetrics(CPlatformSpecifiedProviderMetricsEvent& element,
                         const EventDispatchResultMetrics& record) {
  FillDelivery(element.sync, record.sync_provider);
  FillDelivery(element.async, record.async_provider);
}

}  // namespace WoxaPluginAm
