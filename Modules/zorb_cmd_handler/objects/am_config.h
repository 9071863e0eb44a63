// One anti-malware scan configuration, element "AntiMalware".
#pragma once

#include <woxa_core/id_objects.h>

namespace WoxaPluginAm {

// One anti-malware scan configuration of a protected machine. The *List
// attributes hold ids of the machine configuration's named lists; the action
// attributes hold the agent's action codes; the levels are -1 when not set.
class CAmConfig : public WoxaCore::CIdNameObject {
 public:
  // The 76 members below are bound by the constructor in this same order.
  WOXA_XML_ELEMENT("AntiMalware")
  CAmConfig();

  // All settings here are bool switches or int values; none of them holds text.
  int filesToScan = 0;
  int scanFileExtList = 0;
  bool scanNetworkDirectory = false;
  int scanFilesActivity = 0;
  bool scanCompressed = false;
  int scanCompressedSmaller = 0;
  int scanCompressedNumberOfFiles = 0;
  int scanCompressedLayer = 0;
  bool scanOle = false;
  bool scanOleExploit = false;
  int scanOleLayer = 0;
  // These five list ids, from scanDirList to excludedScanProcessFileList, start at 0, as
  // scanFileExtList does.
  int scanDirList = 0;
  int excludedScanDirList = 0;
  int excludedScanFileList = 0;
  int excludedScanFileExtList = 0;
  int excludedScanProcessFileList = 0;
  bool processWildcardExclusionEnabled = false;
  // The action codes all start at 0 except scanCustomActionForAmsiScriptScan, which starts at 1.
  int scanAction = 0;
  int scanCustomAction1 = 0;
  int scanCustomAction2 = 0;
  int unScannableFileAction = 0;
  int scanCustomActionForVirus = 0;
  int scanCustomActionForTrojan = 0;
  int scanCustomActionForPacker = 0;
  int scanCustomActionForSpyware = 0;
  int scanCustomActionForGeneric = 0;
  int scanCustomActionForTolvixPattern = 0;
  int scanCustomActionForCookie = 0;
  int scanCustomActionForOtherThreat = 0;
  bool enableSnarvel = false;
  bool enableSpywareScan = false;
  // cpuUsage and cpuLimit are plain ints, and this class applies no range check to them.
  int cpuUsage = 0;
  int cpuLimit = 0;
  int scanCustomActionForBrenxLevel1 = 0;
  int scanCustomActionForBrenxLevel2 = 0;
  int scanCustomActionForBrenxLevel3 = 0;
  int scanCustomActionForBrenxLevel4 = 0;
  bool enableBrenxDetection = false;
  int brenxDetectionLevel = 0;
  bool correlativeScan = false;
  bool suspiciousActivityDetection = false;
  bool ransomwareDetection = false;
  bool documentRecovery = false;
  bool realtimeMemoryScan = false;
  bool antiExploit = false;
  bool suspiciousBehaviorEnabled = false;
  // moxelScanEnabled and moxelBehaviorEnabled are separate switches, with scanCustomActionForMoxel
  // between them.
  bool moxelScanEnabled = false;
  int scanCustomActionForMoxel = 0;
  bool moxelBehaviorEnabled = false;
  bool halcyUrgentDetectionEnabled = false;
  bool sellanEnabled = false;
  bool amsiScriptScanEnabled = false;
  // Starts at 1 rather than 0, and the constructor's binding passes the same 1.
  int scanCustomActionForAmsiScriptScan = 1;
  bool amsiFileScanEnabled = false;
  int scanCustomActionForBehaviorMonitor = 0;
  bool sellanReportEnabled = false;
  bool normalObjectEnabled = false;
  bool greyDetectionEnabled = false;
  bool greyProtectionEnabled = false;
  bool forceGreyProtectionEnabled = false;
  // This is the only bool that starts true, and its binding repeats true.
  bool processMemoryScan = true;
  int processMemoryScanAction = 0;
  bool syncSensorSection = false;
  bool asyncSensorSection = false;
  bool nonCriticalThreatDetection = false;
  bool nonCriticalAggressiveDetection = false;
  // The ten level members all start at -1, and so do their bindings: a detection and prevention
  // pair for the general, ml, bm, amsi and pms levels.
  int detectionLevel = -1;
  int preventionLevel = -1;
  int mlDetectionLevel = -1;
  int mlPreventionLevel = -1;
  int bmDetectionLevel = -1;
  int bmPreventionLevel = -1;
  int amsiDetectionLevel = -1;
  int amsiPreventionLevel = -1;
  int pmsDetectionLevel = -1;
  int pmsPreventionLevel = -1;
};

}  // namespace WoxaPluginAm
