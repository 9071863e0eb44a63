// The "AM" branch of the metrics report (scan configuration in force, pattern
// versions, the scan engine's state and texts), the "Telemetry" element with
// the top-N texts, and the scan-totals element for report builders.
#pragma once

#include <woxa_core/xml_object.h>

#include "metrics_named_object.h"

namespace WoxaPluginAm {

class CBMConfigurationMetrics : public WoxaCore::XMLObject {
 public:
  WOXA_XML_ELEMENT("behaviorMonitor")
  CBMConfigurationMetrics();

  bool sellanEnabled = false;
  bool sellanReportEnabled = false;
};

class CMLConfigurationMetrics : public WoxaCore::XMLObject {
 public:
  WOXA_XML_ELEMENT("machineLearning")
  CMLConfigurationMetrics();

  bool moxelFileScanEnabled = false;
};

class CRTScanConfigurationMetrics : public WoxaCore::XMLObject {
 public:
  WOXA_XML_ELEMENT("realtimeScan")
  CRTScanConfigurationMetrics();
  CRTScanConfigurationMetrics& SetScanSchedule(const char* utf8);

  CBMConfigurationMetrics behaviorMonitor;
  CMLConfigurationMetrics machineLearning;
  bool scanEnabled = false;
  wxString scanSchedule;
};

class CPatternVersionMetrics : public WoxaCore::XMLObject {
 public:
  WOXA_XML_ELEMENT("patternVersion")
  CPatternVersionMetrics();
  CPatternVersionMetrics& SetOvkcprVer(const char* utf8);
  CPatternVersionMetrics& SetOvkbmfLocalVer(const char* utf8);

  wxString ovkcprVer;
  wxString ovkbmlopVer;
  wxString ovkrdctVer;
  wxString ovkbmfLocalVer;
};

class CScanConfigurationMetrics : public WoxaCore::XMLObject {
 public:
  WOXA_XML_ELEMENT("scanConfiguration")
  CScanConfigurationMetrics();

  // Declared in this order; printed real-time scan first.
  CPatternVersionMetrics patternVersion;
  CRTScanConfigurationMetrics realtimeScan;
};

// The scan engine's state as the scan control module reports it.
class CTolviEngineMetrics : public WoxaCore::XMLObject {
 public:
  WOXA_XML_ELEMENT("tolviEngine")
  CTolviEngineMetrics();
  CTolviEngineMetrics& SetMetrics(const char* utf8);
  CTolviEngineMetrics& SetTelemetry(const char* utf8);

  int scanFlag = 0;
  int disableReason = 0;
  int telemetryEnable = 0;
  wxString metrics;
  wxString telemetry;
  wxString psmetric;
};

class CCommonTolviMetrics : public WoxaCore::XMLObject {
 public:
  WOXA_XML_ELEMENT("tolvi")
  CCommonTolviMetrics();

  CTolviEngineMetrics tolviEngine;
};

class CAmMetricsEvent : public WoxaCore::XMLObject {
 public:
  WOXA_XML_ELEMENT("AM")
  CAmMetricsEvent();

  CScanConfigurationMetrics scanConfiguration;
  CCommonTolviMetrics tolvi;
};

// Top-N lists as texts (under "Platform").
class CTelemetryMetricsEvent : public WoxaCore::XMLObject {
 public:
  WOXA_XML_ELEMENT("Telemetry")
  CTelemetryMetricsEvent();
  CTelemetryMetricsEvent& SetTopNScannedFiles(const char* utf8);
  CTelemetryMetricsEvent& SetTopNBusyProcess(const char* utf8);
  CTelemetryMetricsEvent& SetTopNDirPath(const char* utf8);

  wxString topNScannedFiles;
  wxString topNBusyProcess;
  wxString topNDirPath;
};

// Scan totals under a per-instance name; the report itself holds none.
class CScanCommonMetrics : public CMetricsNamedObject {
 public:
  CScanCommonMetrics();
  void SetMetrics(long long count, long long timeInUs);

  long long totalFileScanCount = 0;
  long long totalFileScanTimeInUs = 0;
};

}  // namespace WoxaPluginAm
