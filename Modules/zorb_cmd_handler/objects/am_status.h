// Status replies and the scan request form: "AmStatus", "WoxvaStatus",
// "Request". Handlers set members directly, mark them present with
// SetAttributeNull(member, false) and print the object.
#pragma once

#include <woxa_core/scan_status.h>
#include <woxa_core/xml_object.h>

namespace WoxaPluginAm {

class CAmScanStatus : public WoxaCore::CScanStatus {
 public:
  WOXA_XML_ELEMENT("AmScanStatus")
  CAmScanStatus();

  int moduleStatus = 0;
};

// Reply to the scan status request of one machine.
class CAmStatus : public CAmScanStatus {
 public:
  WOXA_XML_ELEMENT("AmStatus")
  CAmStatus();

  int imScanStatus = 0;
  int imScanType = 0;
  int rcScanStatus = 0;
  bool sapAdapterOutOfDate = false;
  int driverOfflineReason = 0;
  bool driverFallback = false;
};

// Reply to the appliance status request: whether every active module is ready.
class CWoxvaStatus : public WoxaCore::XMLObject {
 public:
  WOXA_XML_ELEMENT("WoxvaStatus")
  CWoxvaStatus();

  bool woxamModulesReady = false;
};

// The paths a scan request names.
class CAmSpecifiedScanDirectoryList : public WoxaCore::XMLObject {
 public:
  WOXA_XML_ELEMENT("Targets")
  CAmSpecifiedScanDirectoryList();

  wxString pathlist;
  bool is_shell_scan = false;
  bool include_system_scan = false;
};

// Whether a scan request scans the memory of all processes.
class CAmSpecifiedScanProcessList : public WoxaCore::XMLObject {
 public:
  WOXA_XML_ELEMENT("ProcessMemoryScan")
  CAmSpecifiedScanProcessList();

  bool scanAll = false;
};

// The XML form of a scan request with its targets.
class CAmRequest : public WoxaCore::XMLObject {
 public:
  WOXA_XML_ELEMENT("Request")
  CAmRequest();

  // Embedded children, declared in construction order.
  CAmSpecifiedScanDirectoryList targets;
  CAmSpecifiedScanProcessList processMemoryScan;

  wxString cmd;
};

}  // namespace WoxaPluginAm
