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

CRTScanConfigurationMetrics& CRTScanConfigurationMetrics::SetScanSchedule(const char* utf8) {
  SetUtf8Attribute(*this, scanSchedule, utf8);
  return *this;
}

CPatternVersionMetrics::CPatternVersionMetrics() : WoxaCore::XMLObject(false, true) {
  WOXA_ATTR(ovkcprVer);
  WOXA_ATTR(ovkbmlopVer);
  WOXA_ATTR(ovkrdctVer);
  WOXA_ATTR(ovkbmfLocalVer);
}

CPatternVersionMetrics& CPatternVersionMetrics::SetOvkcprVer(const char* utf8) {
  SetUtf8Attribute(*this, ovkcprVer, utf8);
  return *this;
}

CPatternVersionMetrics& CPatternVersionMetrics::SetOvkbmfLocalVer(const char* utf8) {
  SetUtf8Attribute(*this, ovkbmfLocalVer, utf8);
  return *this;
}

CScanConfigurationMetrics::CScanConfigurationMetrics() : WoxaCore::XMLObject(false, true) {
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

CTolviEngineMetrics& CTolviEngineMetrics::SetMetrics(const char* utf8) {
  SetUtf8Attribute(*this, metrics, utf8);
  return *this;
}

CTolviEngineMetrics& CTolviEngineMetrics::SetTelemetry(const char* utf8) {
  SetUtf8Attribute(*this, telemetry, utf8);
  return *this;
}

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

CTelemetryMetricsEvent& CTelemetryMetricsEvent::SetTopNScannedFiles(const char* utf8) {
  SetUtf8Attribute(*this, topNScannedFiles, utf8);
  return *this;
}

CTelemetryMetricsEvent& CTelemetryMetricsEvent::SetTopNBusyProcess(const char* utf8) {
  SetUtf8Attribute(*this, topNBusyProcess, utf8);
  return *this;
}

CTelemetryMetricsEvent& CTelemetryMetricsEvent::SetTopNDirPath(const char* utf8) {
  SetUtf8Attribute(*this, topNDirPath, utf8);
  return *this;
}

CScanCommonMetrics::CScanCommonMetrics() {
  WOXA_ATTR(totalFileScanCount);
  WOXA_ATTR(totalFileScanTimeInUs);
}

void CScanCommonMetrics::SetMetrics(long long count, long long timeInUs) {
  SetPresent(*this, totalFileScanCount, count);
  SetPresent(*this, totalFileScanTimeInUs, timeInUs);
}

}  // namespace WoxaPluginAm
