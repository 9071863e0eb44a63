// Settings that both the global and the machine configuration embed.
#pragma once

#include <woxa_core/xml_object.h>

namespace WoxaPluginAm {

// Capacities of the scan-result caches and the number of concurrent scans.
class CAmScanCacheSetting : public WoxaCore::XMLObject {
 public:
  WOXA_XML_ELEMENT("ScanCacheSettings")
  CAmScanCacheSetting();

  int maxEntriesAM = 0;
  int maxEntriesAMRT = 0;
  int maxEntriesIM = 0;
  int maxConcurrentScans = 0;
};

class CAmHypersensitiveModeSetting : public WoxaCore::XMLObject {
 public:
  WOXA_XML_ELEMENT("HyperSensitiveModeSetting")
  CAmHypersensitiveModeSetting();

  bool hyperSensitiveModeEnabled = false;
  int suspiciousTriggerType = 0;
};

}  // namespace WoxaPluginAm
