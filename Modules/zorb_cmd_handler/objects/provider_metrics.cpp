/*
 * Builds the fixed element tree of the event-provider metrics report. Each constructor names its
 * children from the static name tables and adds them in order, so the order of each table must
 * match the index order that the fill code writes into. CProviderCommonMetrics registers the four
 * total attributes, and the three section classes inherit them. Each section then adds one child
 * per event kind, and each kind adds one child per consumer. The tree is complete once
 * construction ends, and later setters only change values.
 */
#include "provider_metrics.h"

#include "am_text.h"

namespace WoxaPluginAm {

namespace {

// Follows the ProviderConsumer enum order. A table with fewer names than its declared size would
// leave null pointers in the trailing entries, and one with more names fails to compile.
constexpr const char* kConsumerNames[kProviderConsumers] = {"Am",      "Ac",       "Im",    "Sensor",
                                                             "BmEngine", "MetaInv", "Plevo", "Brisel"};

// Index i names kinds[i] of the file section, and the fill code writes dispatcher kind i into that
// child.
constexpr const char* kFileKindNames[CProviderLinuxFileMetricsEvent::kKinds] = {
    "fileCreated",  "fileTryOpen", "fileOpened",   "fileModified", "fileTryDelete", "fileDeleted",
    "fileTryChmod", "fileChmoded", "fileTryChown", "fileChowned",  "fileTryRename", "fileRenamed"};

constexpr const char* kProcKindNames[CProviderLinuxProcMetricsEvent::kKinds] = {
    "procCommon",        "procCreatePre",  "procCreatePost",   "procClonePre",      "procClonePost",
    "procTerminatePre",  "procTerminatePost", "procMmapPre",   "procMmapPost",      "procModifyPre",
    "procModifyMemPre",  "procModifyRegsPre", "procModifyProcPre"};

constexpr const char* kNetKindNames[CProviderLinuxNetMetricsEvent::kKinds] = {
    "netDnsQueryPre", "netConnectPre", "netListenPost", "netAcceptPost"};

}  // namespace

// Gives each of the eight consumer children its name and adds it in enum order, which is the order
// in which consumers sit under a kind.
CProviderLinuxPluginMetricsEvent::CProviderLinuxPluginMetricsEvent() {
  for (size_t i = 0; i < kProviderConsumers; ++i) {
    consumers[i].initElementName(kConsumerNames[i]);
    AddChild(consumers[i]);
  }
}

// Registers the section totals in this order, then the counts and times for other namespaces.
CProviderCommonMetrics::CProviderCommonMetrics() : WoxaCore::XMLObject(false, true) {
  WOXA_ATTR(totalCount);
  WOXA_ATTR(totalTimeInUs);
  WOXA_ATTR(otherNsTotalCount);
  WOXA_ATTR(otherNsTotalTimeInUs);
}

// FillSection calls this with a section's total counters; both values go through SetPresent.
void CProviderCommonMetrics::SetMetrics(long long countValue, long long timeInUs) {
  SetPresent(*this, totalCount, countValue);
  SetPresent(*this, totalTimeInUs, timeInUs);
}

void CProviderCommonMetrics::SetOtherNsMetrics(long long countValue, long long timeInUs) {
  SetPresent(*this, otherNsTotalCount, countValue);
  SetPresent(*this, otherNsTotalTimeInUs, timeInUs);
}

// AddKinds deduces N from both the array and the name table, and both are sized by kKinds, so a
// count mismatch cannot compile.
CProviderLinuxFileMetricsEvent::CProviderLinuxFileMetricsEvent() { AddKinds(kinds, kFileKindNames); }
CProviderLinuxProcMetricsEvent::CProviderLinuxProcMetricsEvent() { AddKinds(kinds, kProcKindNames); }
CProviderLinuxNetMetricsEvent::CProviderLinuxNetMetricsEvent() { AddKinds(kinds, kNetKindNames); }

// Children are added in the order file, process, network.
CProviderLinuxDeliveryMetrics::CProviderLinuxDeliveryMetrics() : WoxaCore::XMLObject(false, true) {
  AddChild(fileEvents);
  AddChild(processEvents);
  AddChild(networkEvents);
}

// Sync is added before Async.
CPlatformSpecifiedProviderMetricsEvent::CPlatformSpecifiedProviderMetricsEvent()
    : WoxaCore::XMLObject(false, true) {
  AddChild(sync);
  AddChild(async);
}

}  // namespace WoxaPluginAm
