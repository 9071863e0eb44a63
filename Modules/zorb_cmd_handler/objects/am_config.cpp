/*
 * Binds all 76 members of the anti-malware configuration as XML attributes, in the header's member
 * order. A binding passes a second argument exactly where the member's initializer is not zero or
 * false: 1 for scanCustomActionForAmsiScriptScan, true for processMemoryScan and -1 for each of
 * the ten level members, in each case equal to that initializer.
 */
#include "am_config.h"

namespace WoxaPluginAm {

// Only the members below are bound here; anything belonging to the CIdNameObject base is set up by
// its constructor, which runs first.
CAmConfig::CAmConfig() : WoxaCore::CIdNameObject(true) {
  WOXA_ATTR(filesToScan);
  WOXA_ATTR(scanFileExtList);
  WOXA_ATTR(scanNetworkDirectory);
  WOXA_ATTR(scanFilesActivity);
  WOXA_ATTR(scanCompressed);
  WOXA_ATTR(scanCompressedSmaller);
  WOXA_ATTR(scanCompressedNumberOfFiles);
  WOXA_ATTR(scanCompressedLayer);
  WOXA_ATTR(scanOle);
  WOXA_ATTR(scanOleExploit);
  WOXA_ATTR(scanOleLayer);
  // The ids from scanDirList through excludedScanProcessFileList are ints, so they are bound as
  // numbers and not as the contents of the lists.
  WOXA_ATTR(scanDirList);
  WOXA_ATTR(excludedScanDirList);
  WOXA_ATTR(excludedScanFileList);
  WOXA_ATTR(excludedScanFileExtList);
  WOXA_ATTR(excludedScanProcessFileList);
  WOXA_ATTR(processWildcardExclusionEnabled);
  WOXA_ATTR(scanAction);
  WOXA_ATTR(scanCustomAction1);
  WOXA_ATTR(scanCustomAction2);
  WOXA_ATTR(unScannableFileAction);
  WOXA_ATTR(scanCustomActionForVirus);
  WOXA_ATTR(scanCustomActionForTrojan);
  WOXA_ATTR(scanCustomActionForPacker);
  WOXA_ATTR(scanCustomActionForSpyware);
  WOXA_ATTR(scanCustomActionForGeneric);
  WOXA_ATTR(scanCustomActionForTolvixPattern);
  WOXA_ATTR(scanCustomActionForCookie);
  WOXA_ATTR(scanCustomActionForOtherThreat);
  WOXA_ATTR(enableSnarvel);
  WOXA_ATTR(enableSpywareScan);
  WOXA_ATTR(cpuUsage);
  WOXA_ATTR(cpuLimit);
  WOXA_ATTR(scanCustomActionForBrenxLevel1);
  WOXA_ATTR(scanCustomActionForBrenxLevel2);
  WOXA_ATTR(scanCustomActionForBrenxLevel3);
  WOXA_ATTR(scanCustomActionForBrenxLevel4);
  WOXA_ATTR(enableBrenxDetection);
  WOXA_ATTR(brenxDetectionLevel);
  WOXA_ATTR(correlativeScan);
  WOXA_ATTR(suspiciousActivityDetection);
  WOXA_ATTR(ransomwareDetection);
  WOXA_ATTR(documentRecovery);
  WOXA_ATTR(realtimeMemoryScan);
  WOXA_ATTR(antiExploit);
  WOXA_ATTR(suspiciousBehaviorEnabled);
  WOXA_ATTR(moxelScanEnabled);
  WOXA_ATTR(scanCustomActionForMoxel);
  WOXA_ATTR(moxelBehaviorEnabled);
  WOXA_ATTR(halcyUrgentDetectionEnabled);
  WOXA_ATTR(sellanEnabled);
  WOXA_ATTR(amsiScriptScanEnabled);
  // This 1 equals the header's initializer, so keep the two equal when changing either one.
  WOXA_ATTR(scanCustomActionForAmsiScriptScan, 1);
  WOXA_ATTR(amsiFileScanEnabled);
  WOXA_ATTR(scanCustomActionForBehaviorMonitor);
  WOXA_ATTR(sellanReportEnabled);
  WOXA_ATTR(normalObjectEnabled);
  WOXA_ATTR(greyDetectionEnabled);
  WOXA_ATTR(greyProtectionEnabled);
  WOXA_ATTR(forceGreyProtectionEnabled);
  // This true matches the header, and it is the one bool here whose default is not false.
  WOXA_ATTR(processMemoryScan, true);
  WOXA_ATTR(processMemoryScanAction);
  WOXA_ATTR(syncSensorSection);
  WOXA_ATTR(asyncSensorSection);
  WOXA_ATTR(nonCriticalThreatDetection);
  WOXA_ATTR(nonCriticalAggressiveDetection);
  // Each of the ten level bindings from here to pmsPreventionLevel passes -1, matching the
  // header's initializers.
  WOXA_ATTR(detectionLevel, -1);
  WOXA_ATTR(preventionLevel, -1);
  WOXA_ATTR(mlDetectionLevel, -1);
  WOXA_ATTR(mlPreventionLevel, -1);
  WOXA_ATTR(bmDetectionLevel, -1);
  WOXA_ATTR(bmPreventionLevel, -1);
  WOXA_ATTR(amsiDetectionLevel, -1);
  WOXA_ATTR(amsiPreventionLevel, -1);
  WOXA_ATTR(pmsDetectionLevel, -1);
  WOXA_ATTR(pmsPreventionLevel, -1);
}

}  // namespace WoxaPluginAm
