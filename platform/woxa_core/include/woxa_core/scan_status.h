// The status of a plug-in's scans, element "ScanStatus": "scanStatus",
// "scanType" and "driverOffline" (the real-time driver is not serving).
// Plug-ins derive their status replies from it.
#pragma once

#include "woxa_core/xml_object.h"

namespace WoxaCore {

class CScanStatus : public XMLObject {
 public:
  WOXA_XML_ELEMENT("ScanStatus")
  CScanStatus();
  int scanStatus = 0;
  int scanType = 0;
  bool driverOffline = false;
};

}  // namespace WoxaCore
