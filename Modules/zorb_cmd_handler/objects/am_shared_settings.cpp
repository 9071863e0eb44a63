/*
 * Binds the scan-cache capacities and concurrency limit, and the hypersensitive-mode switch with
 * its trigger type, as attributes.
 */
#include "am_shared_settings.h"

namespace WoxaPluginAm {

CAmScanCacheSetting::CAmScanCacheSetting() : WoxaCore::XMLObject(false, true) {
  WOXA_ATTR(maxEntriesAM);
  WOXA_ATTR(maxEntriesAMRT);
  WOXA_ATTR(maxEntriesIM);
  WOXA_ATTR(maxConcurrentScans);
}

CAmHypersensitiveModeSetting::CAmHypersensitiveModeSetting() : WoxaCore::XMLObject(false, true) {
  WOXA_ATTR(hyperSensitiveModeEnabled);
  WOXA_ATTR(suspiciousTriggerType);
}

}  // namespace WoxaPluginAm
