/*
 * Wires up the metrics report objects. The AM element nests scanConfiguration (real-time scan
 * settings with behavior monitor and machine learning, plus pattern versions) and tolvi (the
 * engine state), while Telemetry and the named scan totals stand on their own. The text setters
 * come from AM_UTF8_CHAINED_SETTER, so each one runs SetUtf8Attribute and returns its object for
 * chaining.
 */
#include "am_metrics.h"

#include "am_text.h"

namespace WoxaPluginAm {

CBMConfigurationMetrics::CBMConfigurationMetrics() : WoxaCore::XMLObject(false, true) {
  WOXA_ATTR(sellanEnabled);
  WOXA_ATTR(sellanReportEnabled);
}

CMLConfigurationMetrics::CMLConfigurationMetrics() : WoxaCore::XMLObject(false, true) {
  WOXA_ATTR(moxelFileScanEnabled);
}

CRTScanConfigurationMetrics::CRTScanConfigurationMetrics() : WoxaCore::XMLObject(false, true) {
  WOXA_ATTR(scanEnabled);
  WOXA_ATTR(scanSchedule);
  AddChild(behaviorMonitor);
  AddChild(machineLearning);
}

// Expands to SetScanSchedule(const char*). It stores the decoded text (empty for NULL or invalid
// UTF-8), marks it present and returns *this.
AM_UTF8_CHAINED_SETTER(CRTScanConfigurationMetrics, SetScanSchedule, scanSchedule)

CPatternVersionMetrics::CPatternVersionMetrics() : WoxaCore::XMLObject(false, true) {
  WOXA_ATTR(ovkcprVer);
  WOXA_ATTR(ovkbmlopVer);
  WOXA_ATTR(ovkrdctVer);
  WOXA_ATTR(ovkbmfLocalVer);
}

// Only two of the four version attributes get a UTF-8 setter. Calls can be chained, as in
// SetOvkcprVer(a).SetOvkbmfLocalVer(b).
AM_UTF8_CHAINED_SETTER(CPatternVersionMetrics, SetOvkcprVer, ovkcprVer)

AM_UTF8_CHAINED_SETTER(CPatternVersionMetrics, SetOvkbmfLocalVer, ovkbmfLocalVer)

CScanConfigurationMetrics::CScanConfigurationMetrics() : WoxaCore::XMLObject(false, true) {
  // realtimeScan is registered before patternVersion, although the header declares them the other
  // way round. Both members are constructed before this body runs, so either registration order is
  // valid.
  AddChild(realtimeScan);
  AddChild(patternVersion);
}

CTolviEngineMetrics::CTolviEngineMetrics() : WoxaCore::XMLObject(false, true) {
  WOXA_ATTR(scanFlag);
  WOXA_ATTR(disableReason);
  WOXA_ATTR(telemetryEnable);
  WOXA_ATTR(metrics);
  WOXA_ATTR(telemetry);
  WOXA_ATTR(psmetric);
}

AM_UTF8_CHAINED_SETTER(CTolviEngineMetrics, SetMetrics, metrics)

AM_UTF8_CHAINED_SETTER(CTolviEngineMetrics, SetTelemetry, telemetry)

CCommonTolviMetrics::CCommonTolviMetrics() : WoxaCore::XMLObject(false, true) { AddChild(tolviEngine); }

CAmMetricsEvent::CAmMetricsEvent() : WoxaCore::XMLObject(false, true) {
  AddChild(scanConfiguration);
  AddChild(tolvi);
}

CTelemetryMetricsEvent::CTelemetryMetricsEvent() : WoxaCore::XMLObject(false, true) {
  WOXA_ATTR(topNScannedFiles);
  WOXA_ATTR(topNBusyProcess);
  WOXA_ATTR(topNDirPath);
}

AM_UTF8_CHAINED_SETTER(CTelemetryMetricsEvent, SetTopNScannedFiles, topNScannedFiles)

AM_UTF8_CHAINED_SETTER(CTelemetryMetricsEvent, SetTopNBusyProcess, topNBusyProcess)

AM_UTF8_CHAINED_SETTER(CTelemetryMetricsEvent, SetTopNDirPath, topNDirPath)

CScanCommonMetrics::CScanCommonMetrics() {
  WOXA_ATTR(totalFileScanCount);
  WOXA_ATTR(totalFileScanTimeInUs);
}

// Writes the count and its time as a pair and marks both present, so callers set the two totals
// together.
void CScanCommonMetrics::SetMetrics(long long count, long long timeInUs) {
  SetPresent(*this, totalFileScanCount, count);
  SetPresent(*this, totalFileScanTimeInUs, timeInUs);
}

}  // namespace WoxaPluginAm
