// The machine anti-malware configuration tree, root element
// "AmSecurityConfig". Conventions as in am_global_config.h.
#pragma once

#include <woxa_core/common_settings.h>
#include <woxa_core/id_objects.h>
#include <woxa_core/xml_object_list.h>
#include "am_config.h"
#include "am_shared_settings.h"

namespace WoxaPluginAm {

// Binds a scan configuration ("antiMalwareId") to a scan kind: type 0 real
// time (with a schedule id and a priority, lower wins), 1 manual, 2 scheduled.
class CAmAssignment : public WoxaCore::XMLObject {
 public:
  WOXA_XML_ELEMENT("AntiMalwareAssignment")
  CAmAssignment();

  int antiMalwareType = 0;
  int antiMalwareId = 0;
  int antiMalwareRealTimePriority = 0;
  int antiMalwareRealTimeScheduleId = 0;
};

// The three list kinds here share CIdNameItemsObject and add only an element name, so handling of
// their items lives in that base.
class CAmScanFileList : public WoxaCore::CIdNameItemsObject {
 public:
  WOXA_XML_ELEMENT("ScanFileList")
  CAmScanFileList();
};

class CAmScanFileExtList : public WoxaCore::CIdNameItemsObject {
 public:
  WOXA_XML_ELEMENT("ScanFileExtList")
  CAmScanFileExtList();
};

// Its "items" is the one its base binds: binding it again would print the
// attribute twice.
class CAmScanDirectoryList : public WoxaCore::CIdNameItemsObject {
 public:
  WOXA_XML_ELEMENT("ScanDirectoryList")
  CAmScanDirectoryList();
};

// Derives the plain CIdNameObject rather than the items variant and carries its own four fields.
class CAmScanCachePolicy : public WoxaCore::CIdNameObject {
 public:
  WOXA_XML_ELEMENT("ScanCachePolicy")
  CAmScanCachePolicy();

  bool useUSN = false;
  int expiryTimeSecs = 0;
  // includes and excludes are free text. This header puts no format on them.
  wxString includes;
  wxString excludes;
};

// The scan-cache policy id for each scan kind.
class CAmScanCachePolicyAssignment : public WoxaCore::CIdNameObject {
 public:
  WOXA_XML_ELEMENT("ScanCachePolicyAssignment")
  CAmScanCachePolicyAssignment();

  // Each of the four fields holds one policy id, and each is 0 at construction.
  int amScheduled = 0;
  int amOnDemand = 0;
  int im = 0;
  int amRealTime = 0;
};

class CAmBrenxRuleSetting : public WoxaCore::XMLObject {
 public:
  WOXA_XML_ELEMENT("BrenxRuleSetting")
  CAmBrenxRuleSetting();

  // The exclusion text sits next to the flag that switches it on. The flag starts off.
  bool ruleExclusionEnabled = false;
  wxString ruleExclusion;
};

class CAmLinkwardSetting : public WoxaCore::XMLObject {
 public:
  WOXA_XML_ELEMENT("LinkwardSetting")
  CAmLinkwardSetting();

  // Both flags start off.
  bool soDetectionEnabled = false;
  bool soSubmissionEnabled = false;
};

// A process image and command line exempted from behaviour monitoring.
class CCmdLineException : public WoxaCore::XMLObject {
 public:
  WOXA_XML_ELEMENT("CmdLineException")
  CCmdLineException();

  wxString subjectImg;
  wxString cmd;
};

// Embedded by value in CAmHalcySetting as its only child list.
class CCmdLineExceptions : public WoxaCore::XMLObjectList {
 public:
  WOXA_XML_ELEMENT("CmdLineExceptions")
  WOXA_XML_LIST_OF(CCmdLineException)
  CCmdLineExceptions() : WoxaCore::XMLObjectList(true, false) {}
};

// The element is "BehaviorMonitoringSetting", so the stored XML uses that name and not the class
// name.
class CAmHalcySetting : public WoxaCore::XMLObject {
 public:
  WOXA_XML_ELEMENT("BehaviorMonitoringSetting")
  CAmHalcySetting();

  // Embedded children, declared in construction order.
  CCmdLineExceptions cmdLineExceptions;

  bool pathExclusionEnabled = false;
  wxString pathExclusion;
  wxString pathExploitLoadRemoteLibExclusion;
  wxString customizedPolicy;
  // An int level, not a flag. It is 0 at construction.
  int sendAmDetectionToHALCYEnabledLevel = 0;
  bool halcySmbRansomSymptomForceSmbDeny = false;
  int halcySmbInplaceEncryptionMonitorAction = 0;
  int briselReportBitmaps = 0;
  bool halcyPemLocalInplaceEncryptionMonitor = false;
};

// One size cap, one master switch and one flag for each hash type. All of them start at 0 or
// false.
class CAmFileHashSetting : public WoxaCore::XMLObject {
 public:
  WOXA_XML_ELEMENT("FileHashSetting")
  CAmFileHashSetting();

  int maxFileHashFileSizeMB = 0;
  bool fileHashCalculationEnabled = false;
  bool fileHashTypeMD5Enabled = false;
  bool fileHashTypeSHA1Enabled = false;
  bool fileHashTypeSHA256Enabled = false;
};

class CAmMoxelScanSetting : public WoxaCore::XMLObject {
 public:
  WOXA_XML_ELEMENT("MoxelScanSetting")
  CAmMoxelScanSetting();

  // Like maxFileHashFileSizeMB, the unit is named in megabytes, and the default is 0.
  int maxScanFileSizeMB = 0;
  bool fileSHA1ExclusionEnabled = false;
  wxString fileSHA1Exclusion;
  bool customGCLListEnabled = false;
  wxString customGCLList;
  wxString customTriggerIDList;
  bool peImportTableEnabled = false;
  bool lmParentProcInfoEnabled = false;
};

// Seven text fields, all empty at construction. No flag in this element switches them.
class CAmKernelExclusionHiddenSetting : public WoxaCore::XMLObject {
 public:
  WOXA_XML_ELEMENT("KernelExclusionHiddenSetting")
  CAmKernelExclusionHiddenSetting();

  wxString specialSeparatorExcludedScanProcessFileListForWin;
  wxString kenelExcludeFolder;
  wxString kenelExcludeFile;
  wxString excludeProcess;
  wxString excludeFolderAll;
  wxString excludeFileAll;
  wxString excludeProcessAll;
};

// Mostly on/off flags, all false at construction, plus two int modes and one text override.
class CSensorDataSetting : public WoxaCore::XMLObject {
 public:
  WOXA_XML_ELEMENT("SensorDataSetting")
  CSensorDataSetting();

  bool sensorIndicatorEnabled = false;
  bool sensorActivityEnabled = false;
  int activityDataFormat = 0;
  int activityDebugMode = 0;
  wxString filteringRulesOverride;
  bool qzUdsoEnabled = false;
  bool kelvIocEnabled = false;
  // Separate from the hyperSensitiveModeSetting child of CAmVmConfig.
  bool hyperSensitiveModeEnabled = false;
  bool fileDeleteEventEnabled = false;
  bool fileTypesAllSupported = false;
  bool calculateAllFileHashesEnabled = false;
  bool fileChmodEventEnabled = false;
};

class CAppControl : public WoxaCore::XMLObject {
 public:
  WOXA_XML_ELEMENT("AppControl")
  CAppControl();

  bool trueFileTypeCheck = false;
};

// Every field is text, the times included, so this class neither parses nor formats them.
class CProtectionLoss : public WoxaCore::XMLObject {
 public:
  WOXA_XML_ELEMENT("ProtectionLoss")
  CProtectionLoss();

  wxString version;
  wxString engineUpdateTime;
  wxString configID;
  wxString inventoryUpdateTime;
  wxString configUpdateTime;
};

// One excluded signing certificate.
class CAmExclusionCert : public WoxaCore::XMLObject {
 public:
  WOXA_XML_ELEMENT("AMExclusionCert")
  CAmExclusionCert();

  wxString sha1;
  wxString sha256;
  wxString cn;
};

// Embedded in CAmCertExclusion beside its two flags.
class CAmExclusionCerts : public WoxaCore::XMLObjectList {
 public:
  WOXA_XML_ELEMENT("AMExclusionCerts")
  WOXA_XML_LIST_OF(CAmExclusionCert)
  CAmExclusionCerts() : WoxaCore::XMLObjectList(true, false) {}
};

class CAmCertExclusion : public WoxaCore::XMLObject {
 public:
  WOXA_XML_ELEMENT("AMCertExclusion")
  CAmCertExclusion();

  // Embedded children, declared in construction order.
  CAmExclusionCerts exclusionCerts;

  // Two independent switches. Both start false.
  bool enable = false;
  bool enableOnDemandQueryCert = false;
};

class CAmAmsiExclusion : public WoxaCore::XMLObject {
 public:
  WOXA_XML_ELEMENT("AmsiExclusion")
  CAmAmsiExclusion();

  // An int mask whose bits this header does not define.
  int appNameMask = 0;
};

// Process memory scan; the numbers are -1 when not set.
class CAmProcessMemoryScanSetting : public WoxaCore::XMLObject {
 public:
  WOXA_XML_ELEMENT("ProcessMemoryScanSetting")
  CAmProcessMemoryScanSetting();

  // Plain bools with no unset state, unlike the four numbers that follow.
  bool manualProcessMemoryScanEnabled = false;
  bool realtimeProcessMemoryScanEnabled = false;
  // With -1 marking unset, 0 is a value a caller can set and is kept apart from unset.
  int processMemoryScanDeferTimeInSecond = -1;
  int brenxProcessMemoryScanTimeoutInSecond = -1;
  int processMemoryScanScanIntervalInMilliSecond = -1;
  int processMemoryScanQueueSize = -1;
};

class CAmUMHSetting : public WoxaCore::XMLObject {
 public:
  WOXA_XML_ELEMENT("UMHSetting")
  CAmUMHSetting();

  bool compatInitRoutineEnabled = false;
};

// Scan cache capacities with the number of concurrent scans; no tree embeds it.
class CAmScanSetting : public WoxaCore::XMLObject {
 public:
  // The element name is the plural "ScanSettings", while the class name is singular.
  WOXA_XML_ELEMENT("ScanSettings")
  CAmScanSetting();

  // Embedded children, declared in construction order.
  CAmScanCacheSetting scanCacheSettings;

  int maxConcurrentScans = 0;
};

// Every list in this file passes true as the first base flag. The event lists in other files pass
// false.
class CAmAssignments : public WoxaCore::XMLObjectList {
 public:
  WOXA_XML_ELEMENT("AntiMalwareAssignments")
  WOXA_XML_LIST_OF(CAmAssignment)
  CAmAssignments() : WoxaCore::XMLObjectList(true, false) {}
};

class CAmConfigs : public WoxaCore::XMLObjectList {
 public:
  WOXA_XML_ELEMENT("AntiMalwares")
  WOXA_XML_LIST_OF(CAmConfig)
  CAmConfigs() : WoxaCore::XMLObjectList(true, false) {}
  // A configuration item binds some 75 attributes (about 20 kB): a machine
  // has a handful, so a thousand bounds a hostile list near 20 MB.
  static constexpr size_t kMaxConfigs = 1000;
  // This is the only list in this file that overrides the base item limit. It returns kMaxConfigs,
  // so changing that constant changes the bound.
  size_t MaxItems() const override { return kMaxConfigs; }
};

class CAmScanFileLists : public WoxaCore::XMLObjectList {
 public:
  WOXA_XML_ELEMENT("ScanFileLists")
  WOXA_XML_LIST_OF(CAmScanFileList)
  CAmScanFileLists() : WoxaCore::XMLObjectList(true, false) {}
};

class CAmScanFileExtLists : public WoxaCore::XMLObjectList {
 public:
  WOXA_XML_ELEMENT("ScanFileExtLists")
  WOXA_XML_LIST_OF(CAmScanFileExtList)
  CAmScanFileExtLists() : WoxaCore::XMLObjectList(true, false) {}
};

class CAmScanDirectoryLists : public WoxaCore::XMLObjectList {
 public:
  WOXA_XML_ELEMENT("ScanDirectoryLists")
  WOXA_XML_LIST_OF(CAmScanDirectoryList)
  CAmScanDirectoryLists() : WoxaCore::XMLObjectList(true, false) {}
};

// The element string uses the same spelling as the class. Changing it changes the element name
// that is read and written.
class CAmScanCachePolicys : public WoxaCore::XMLObjectList {
 public:
  WOXA_XML_ELEMENT("ScanCachePolicys")
  WOXA_XML_LIST_OF(CAmScanCachePolicy)
  CAmScanCachePolicys() : WoxaCore::XMLObjectList(true, false) {}
};

// The anti-malware configuration of one protected machine, root of
// guests/<machine id>/amvmcfg.xml.
class CAmVmConfig : public WoxaCore::XMLObject {
 public:
  // The root element. Every section below is a by-value member, so one CAmVmConfig owns the whole
  // tree.
  WOXA_XML_ELEMENT("AmSecurityConfig")
  CAmVmConfig();

  // Embedded children, declared in construction order.
  CAmConfigs amConfigs;
  CAmScanFileLists scanFileLists;
  CAmScanFileExtLists scanFileExtLists;
  CAmScanDirectoryLists scanDirectoryLists;
  // The one child type taken from the core library rather than this module.
  WoxaCore::CSchedules schedules;
  CAmAssignments amAssignments;
  CAmScanCachePolicys scanCachePolicys;
  CAmScanCachePolicyAssignment scanCachePolicyAssignment;
  CAmBrenxRuleSetting brenxRuleSetting;
  CAmLinkwardSetting linkwardSetting;
  CAmHalcySetting halcySetting;
  CAmFileHashSetting fileHashSetting;
  CAmMoxelScanSetting moxelScanSetting;
  CAmKernelExclusionHiddenSetting kernelExclusionHiddenSetting;
  CSensorDataSetting sensorDataSetting;
  CAppControl appControl;
  CProtectionLoss protectionLoss;
  CAmCertExclusion certExclusion;
  CAmAmsiExclusion amsiExclusion;
  CAmProcessMemoryScanSetting processMemoryScanSetting;
  CAmUMHSetting umhSetting;
  // Comes from am_shared_settings.h and is apart from the flag of the same meaning in
  // CSensorDataSetting.
  CAmHypersensitiveModeSetting hyperSensitiveModeSetting;

  // Root attributes that sit beside the child sections. All start at 0 or false.
  int tenantId = 0;
  bool asyncFeedbackEnabled = false;
  // An int level rather than a bool, 0 at construction.
  int xdrWaveFieldsEnabledLevel = 0;
  int processChainInfoSizeThresholdInKb = 0;
  bool queryDomainAccountEnabled = false;
  bool slowSpywareCleanEnabled = false;
  bool slowSpywareCleanTimeoutDenyEnabled = false;
};

}  // namespace WoxaPluginAm
