// The global anti-malware configuration tree, root element "AmGlobalConfig".
//
// Every class binds its attributes with their defaults and its embedded
// children in print order; members are read and written directly, and a
// member written directly is marked present with SetAttributeNull(member,
// false) so that it is printed.
#pragma once

#include <woxa_core/common_settings.h>
#include <woxa_core/id_objects.h>
#include <woxa_core/xml_object_list.h>
#include "am_shared_settings.h"

namespace WoxaPluginAm {

// The cloud scan service and its proxy.
class CAmNUBRASetting : public WoxaCore::XMLObject {
 public:
  WOXA_XML_ELEMENT("NubraSetting")
  CAmNUBRASetting();

  bool swiftorEnabled = false;
  wxString swiftorServers;
  bool useGlobalScanServer = false;
  wxString globalScanServer;
  bool disableVerifyPeer = false;
  int swiftorProxyIDForGlobal = 0;
  bool swiftorAllowFallbackToGlobal = false;
  int swiftorServerCheckTimes = 1;
  wxString proxyHost;
  bool proxyEnable = false;
  wxString proxyUser;
  wxString proxyPasswd;
  bool proxyAuth = false;
  int proxyPort = 0;
};

class CAmQuarantineSetting : public WoxaCore::XMLObject {
 public:
  WOXA_XML_ELEMENT("QuarantineSetting")
  CAmQuarantineSetting();

  int maxQuarantinedSpaceMB = 0;
  int maxGuestQuarantinedSpaceMB = 0;
  int maxQuarantinedFileSizeBytes = 0;
  bool enableAutoPurgeQuarantinedFolder = false;
};

class CAmAntiSpywareSetting : public WoxaCore::XMLObject {
 public:
  WOXA_XML_ELEMENT("AntiSpywareSetting")
  CAmAntiSpywareSetting();

  bool approvedListEnabled = false;
  wxString approvedSpywares;
};

class CAmScanLimitationSetting : public WoxaCore::XMLObject {
 public:
  WOXA_XML_ELEMENT("ScanLimitationSetting")
  CAmScanLimitationSetting();

  int maxFileScanSize = 0;
  bool multiThreadScan = false;
  int multiThreadScanCount = 0;
};

class CAmScanOptionSetting : public WoxaCore::XMLObject {
 public:
  WOXA_XML_ELEMENT("ScanOptionSetting")
  CAmScanOptionSetting();
  // Stores a UTF-8 text in "skipFileSystemTypeListForOnDemandScan" (empty
  // for NULL or invalid UTF-8) and marks it present.
  void SetSkipODSFileSystemType(const char* utf8);

  bool enableKivraRTSWriteEventDeferredScan = false;
  bool enableWriteDeferredScan = false;
  wxString skipFileSystemTypeListForOnDemandScan;
  wxString skipFileSystemTypeListForRTScan;
  wxString disabledWindowsEyesEventIDList;
  bool eventDenyListEnabled = false;
  int tolviRationalScanMode = 0;
  bool enableDeleteActionBackup = true;
};

class CAmTolviXSetting : public WoxaCore::XMLObject {
 public:
  WOXA_XML_ELEMENT("TolviXSetting")
  CAmTolviXSetting();

  bool scanEnabled = false;
  bool fetchPatternWithNewAuid = false;
  bool whiteParentProcessEnabled = false;
  bool enableTolvixAssessmentMode = false;
};

// The anti-malware settings shared by the global configuration.
class CAmSetting : public WoxaCore::XMLObject {
 public:
  WOXA_XML_ELEMENT("AntiMalwareSetting")
  CAmSetting();

  // Embedded children, declared in construction order.
  CAmNUBRASetting nubraSetting;
  CAmQuarantineSetting quarantineSetting;
  CAmAntiSpywareSetting antiSpywareSetting;
  CAmScanLimitationSetting scanLimitationSetting;
  CAmScanOptionSetting scanOptionSetting;
  CAmTolviXSetting tolviXSetting;
};

// Feedback to the cloud reputation network.
class CKRNFeedbackConfiguration : public WoxaCore::XMLObject {
 public:
  WOXA_XML_ELEMENT("KRNFeedbackSetting")
  CKRNFeedbackConfiguration();

  bool enableFeedback = false;
  bool forceDisablePlevoFeedback = false;
  int industryType = 0;
  bool enableSuspiciusFileFeedback = false;
  int feedbackIntevalByMinutes = 0;
  int feedbackIntevalByThreats = 0;
  int bandwidthLimitation = 0;
  wxString parentGuid;
  int proxyId = 0;
};

// One suspicious-object rule.
class CAmSuspiciousObject : public WoxaCore::CIdNameObject {
 public:
  WOXA_XML_ELEMENT("SuspiciousObject")
  CAmSuspiciousObject();

  wxString ruleName;
  wxString filterCRC;
  wxString sha1;
  int detectedAction = 0;
  int sourceType = 0;
  long long expireTime = 0;
};

class CAmSuspiciousObjects : public WoxaCore::XMLObjectList {
 public:
  WOXA_XML_ELEMENT("SuspiciousObjects")
  WOXA_XML_LIST_OF(CAmSuspiciousObject)
  CAmSuspiciousObjects() : WoxaCore::XMLObjectList(true, false) {}
};

// Servers of the machine-learning scan service.
class CAmMoxelSetting : public WoxaCore::XMLObject {
 public:
  WOXA_XML_ELEMENT("MoxelSetting")
  CAmMoxelSetting();

  wxString moxelServer;
  wxString moxelBehaviorServer;
  int moxelProxyIDForGlobal = 0;
};

class CFastTrackSetting : public WoxaCore::XMLObject {
 public:
  WOXA_XML_ELEMENT("FastTrackSetting")
  CFastTrackSetting();

  wxString status;
  long long durationSecond = 0;
  long long uploadIntervalSecond = 0;
  long long startTime = 0;
};

class CAmDynamicIntelligenceModeSetting : public WoxaCore::XMLObject {
 public:
  WOXA_XML_ELEMENT("DynamicIntelligenceModeSetting")
  CAmDynamicIntelligenceModeSetting();

  bool enabled = false;
};

// One driver watched by loop prevention.
class CAmBlpDriver : public WoxaCore::XMLObject {
 public:
  WOXA_XML_ELEMENT("Driver")
  CAmBlpDriver();

  wxString name;
  bool enabled = false;
  int threshold = 100;
  int autoResetSecond = 1200;
};

class CAmBlpDrivers : public WoxaCore::XMLObjectList {
 public:
  WOXA_XML_ELEMENT("Drivers")
  WOXA_XML_LIST_OF(CAmBlpDriver)
  CAmBlpDrivers() : WoxaCore::XMLObjectList(true, false) {}
};

// Loop prevention for drivers that keep failing.
class CAmBlpSetting : public WoxaCore::XMLObject {
 public:
  WOXA_XML_ELEMENT("BSODLoopPreventionSetting")
  CAmBlpSetting();

  // Embedded children, declared in construction order.
  CAmBlpDrivers drivers;

  bool enabled = false;
  wxString resetTimestamp;
  int autoResetSecond = 1200;
};

class CCpuControlSetting : public WoxaCore::XMLObject {
 public:
  WOXA_XML_ELEMENT("CPUControlSetting")
  CCpuControlSetting();

  bool preciseControlEnabled = false;
  bool irixModeEnabled = false;
  int limit = 0;
};

class CResourceControlSetting : public WoxaCore::XMLObject {
 public:
  WOXA_XML_ELEMENT("ResourceControlSetting")
  CResourceControlSetting();

  // Embedded children, declared in construction order.
  CCpuControlSetting cpuControlSetting;
};

// The host-wide anti-malware configuration, root of amgblcfg.xml.
// Secrets ("agentHardenPassword", "databaseKey", "yeltHardcodeDeviceKey",
// "yeltDeviceKey", "yeltServerKey" and each proxy's "psw") hold either the plain
// value or its stored form "$crypto$" + hex; the object never converts them.
class CAmGlobalConfig : public CAmSetting {
 public:
  WOXA_XML_ELEMENT("AmGlobalConfig")
  CAmGlobalConfig();
  // Each assigns the text (nothing when given the member itself) and marks
  // the attribute present.
  void SetAgentHardenPassword(const wxString& value);
  void SetDatabaseKey(const wxString& value);
  void SetYELTHardcodeDeviceKey(const wxString& value);
  void SetYELTDeviceKey(const wxString& value);
  void SetYELTServerKey(const wxString& value);

  // Embedded children, declared in construction order.
  WoxaCore::CNotificationConfiguration notificationConfiguration;
  CKRNFeedbackConfiguration krnFeedbackSetting;
  WoxaCore::CProxyConfigurations proxyConfigurations;
  CAmScanCacheSetting scanCacheSettings;
  CAmSuspiciousObjects suspiciousObjects;
  CAmMoxelSetting moxelSetting;
  WoxaCore::CFeatures features;
  CFastTrackSetting fastTrackSetting;
  CAmHypersensitiveModeSetting hyperSensitiveModeSetting;
  CAmDynamicIntelligenceModeSetting dynamicIntelligenceModeSetting;
  CAmBlpSetting blpSetting;
  CResourceControlSetting resourceControlSetting;

  bool agentHardening = false;
  wxString agentHardenPassword;
  wxString woxmGUID;
  wxString agentGUID;
  int timeoutEpsecScanRequest = 0;
  int timeoutWoxamCommandChannel = 0;
  bool enablePlevoQuery = false;
  bool plevoUseGlobalServer = false;
  wxString plevoServer;
  int plevoProxyIDForGlobal = 0;
  int woxmProxyIDForGlobal = 0;
  bool enableGridQuery = false;
  bool gridUseGlobalServer = false;
  wxString gridServer;
  int gridProxyIDForGlobal = 0;
  bool enableKivraRealtimeScanSystemClean = false;
  bool disableKivraCommonScanCache = false;
  bool enableSparseFileKivraScan = false;
  wxString additionalPlevoSafetyNetErrCode;
  bool enableEngineUpdate = false;
  wxString databaseKey;
  int maxSelfExtractRTScanSizeMB = 0;
  bool enableOVKSignedProcessExclusion = false;
  bool enableWildcardExclusion = false;
  bool disableKivraFileCopyCache = false;
  bool disableKivraRemoteNonPEFileScan = false;
  wxString agentVersion;
  int hostId = 0;
  wxString hostGuid;
  wxString hostName;
  int tenantId = 0;
  wxString tenantGuid;
  wxString tenantName;
  bool enableWindowsAMSIEventProvider = false;
  bool enableWindowsResumeThreadsForDriverUnload = false;
  wxString companyId;
  bool enableImRealtime = false;
  int threadPoolMode = 0;
  bool enableContainerFileOnAccessScan = false;
  bool enableDriverFallback = false;
  wxString deviceControlConfig;
  bool enableCleanScanTempFilesOnPatternUpdate = false;
  bool enableAmRtsAsyncScanAction = false;
  bool enableWindowsNotifierAMPPL = false;
  wxString yeltHostGUID;
  wxString yeltTenantGUID;
  wxString yeltInvUrl;
  wxString yeltHardcodeDeviceKey;
  wxString yeltDeviceKey;
  wxString yeltBackendUrl;
  wxString yeltDeviceID;
  wxString yeltServerKey;
  int patternRingID = 0;
  bool patternRingPaused = false;
  wxString cpuUsage;
  int smartSleepLevel = 0;
  int eventSourceMode = 0;
  bool enableQueryUserSid = false;
  bool yeltIsSPC = false;
  wxString sysRootCA;
  wxString filterDriverVer;
  wxString vfsFilterDriverVer;
  bool useRustAC = false;
};

}  // namespace WoxaPluginAm
