// Filling the metrics report from the answer to the get-metrics event and
// from the daemon's own state.
#pragma once

#include "metrics_daemon_state.h"
#include "metrics_event.h"
#include "zorb_dispatch.h"

namespace WoxaPluginAm {

// Fills report from result's metrics record and from state, marking every
// filled attribute present. Returns false, leaving report untouched, unless
// result is a valid metrics result (IsValidEventDispatchResult(result, 6)).
// Logs whether the record carried a sensor report.
bool FillMetricsEvent(CMetricsEvent& report, const EventDispatchResult* result,
                      const MetricsDaemonState& state);

// The branches that come from the daemon's state, also on their own.
void FillProcessStatus(CPlatformSpecifiedProcessStatusMetricsEvent& element,
                       const MetricsProcessStatus& status);
// The four pool-event figures, the pools of the running mode and the single
// pool; the pools of the other mode stay unset.
void FillThreadPools(CPlatformSpecifiedThreadPoolEvent& element, const MetricsThreadPools& pools);
void FillIpcStatus(CPlatformSpecifiedIPCStatusEvent& element, const MetricsIpcStatus& ipc);

// The event-provider branch from the dispatcher's counters in record.
void FillProviderMetrics(CPlatformSpecifiedProviderMetricsEvent& element,
                         const EventDispatchResultMetrics& record);

}  // namespace WoxaPluginAm
