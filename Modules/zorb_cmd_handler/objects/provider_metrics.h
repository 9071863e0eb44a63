// The "EventProvider" branch of the metrics report: per event kind and per
// consuming module, how many events the dispatcher delivered and how long
// they took, for synchronous and asynchronous delivery. The whole branch
// (531 elements) lives by value inside its parent.
#pragma once

#include <array>
#include <cstddef>

#include "metrics_item_perf.h"

namespace WoxaPluginAm {

// Consuming modules, in the order of an event kind's children.
enum ProviderConsumer : size_t {
  kConsumerAm,
  kConsumerAc,
  kConsumerIm,
  kConsumerSensor,
  kConsumerBmEngine,
  kConsumerMetaInv,
  kConsumerPlevo,
  kConsumerBrisel,
  kProviderConsumers
};

// One event kind: its own totals and one child per consumer.
class CProviderLinuxPluginMetricsEvent : public CMetricsLinuxItemPerf {
 public:
  CProviderLinuxPluginMetricsEvent();

  std::array<CMetricsLinuxItemPerf, kProviderConsumers> consumers;
};

// Totals of a section (file, process or network events); the sections name
// their elements.
class CProviderCommonMetrics : public WoxaCore::XMLObject {
 public:
  CProviderCommonMetrics();
  void SetMetrics(long long countValue, long long timeInUs);
  void SetOtherNsMetrics(long long countValue, long long timeInUs);

  long long totalCount = 0;
  long long totalTimeInUs = 0;
  long long otherNsTotalCount = 0;
  long long otherNsTotalTimeInUs = 0;

 protected:
  // Names each kind after names[i] and adds it as a child, in order.
  template <size_t N>
  void AddKinds(std::array<CProviderLinuxPluginMetricsEvent, N>& kinds, const char* const (&names)[N]) {
    for (size_t i = 0; i < N; ++i) {
      kinds[i].initElementName(names[i]);
      AddChild(kinds[i]);
    }
  }
};

class CProviderLinuxFileMetricsEvent : public CProviderCommonMetrics {
 public:
  WOXA_XML_ELEMENT("FileEvents")
  static constexpr size_t kKinds = 12;
  CProviderLinuxFileMetricsEvent();

  std::array<CProviderLinuxPluginMetricsEvent, kKinds> kinds;
};

class CProviderLinuxProcMetricsEvent : public CProviderCommonMetrics {
 public:
  WOXA_XML_ELEMENT("ProcessEvents")
  static constexpr size_t kKinds = 13;
  CProviderLinuxProcMetricsEvent();

  std::array<CProviderLinuxPluginMetricsEvent, kKinds> kinds;
};

class CProviderLinuxNetMetricsEvent : public CProviderCommonMetrics {
 public:
  WOXA_XML_ELEMENT("NetworkEvents")
  static constexpr size_t kKinds = 4;
  CProviderLinuxNetMetricsEvent();

  std::array<CProviderLinuxPluginMetricsEvent, kKinds> kinds;
};

// The three sections of one delivery mode.
class CProviderLinuxDeliveryMetrics : public WoxaCore::XMLObject {
 public:
  CProviderLinuxDeliveryMetrics();

  CProviderLinuxFileMetricsEvent fileEvents;
  CProviderLinuxProcMetricsEvent processEvents;
  CProviderLinuxNetMetricsEvent networkEvents;
};

class CProviderLinuxSyncMetrics : public CProviderLinuxDeliveryMetrics {
 public:
  WOXA_XML_ELEMENT("Sync")
};

class CProviderLinuxAsyncMetrics : public CProviderLinuxDeliveryMetrics {
 public:
  WOXA_XML_ELEMENT("Async")
};

class CPlatformSpecifiedProviderMetricsEvent : public WoxaCore::XMLObject {
 public:
  WOXA_XML_ELEMENT("EventProvider")
  CPlatformSpecifiedProviderMetricsEvent();

  CProviderLinuxSyncMetrics sync;
  CProviderLinuxAsyncMetrics async;
};

}  // namespace WoxaPluginAm
