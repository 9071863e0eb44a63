/*
 * Binds the status replies and the scan request form. CAmStatus builds on CAmScanStatus, which
 * builds on CScanStatus, so each layer adds its attributes after those of the layer below.
 * CAmRequest registers its Targets and ProcessMemoryScan children before its cmd attribute.
 */
#include "am_status.h"

namespace WoxaPluginAm {

CAmScanStatus::CAmScanStatus() : WoxaCore::CScanStatus() {
  WOXA_ATTR(moduleStatus);
}

CAmStatus::CAmStatus() : CAmScanStatus() {
  WOXA_ATTR(imScanStatus);
  WOXA_ATTR(imScanType);
  WOXA_ATTR(rcScanStatus);
  WOXA_ATTR(sapAdapterOutOfDate);
  WOXA_ATTR(driverOfflineReason);
  WOXA_ATTR(driverFallback);
}

CWoxvaStatus::CWoxvaStatus() : WoxaCore::XMLObject(false, true) {
  WOXA_ATTR(woxamModulesReady);
}

CAmSpecifiedScanDirectoryList::CAmSpecifiedScanDirectoryList() : WoxaCore::XMLObject(false, true) {
  WOXA_ATTR(pathlist);
  WOXA_ATTR(is_shell_scan);
  WOXA_ATTR(include_system_scan);
}

CAmSpecifiedScanProcessList::CAmSpecifiedScanProcessList() : WoxaCore::XMLObject(false, true) {
  WOXA_ATTR(scanAll);
}

CAmRequest::CAmRequest() : WoxaCore::XMLObject(false, true) {
  AddChild(targets);
  AddChild(processMemoryScan);
  WOXA_ATTR(cmd);
}

}  // namespace WoxaPluginAm
