/*
 * Builds the global anti-malware configuration tree. Each constructor binds its own scalar members
 * as attributes with WOXA_ATTR and registers its embedded settings objects with AddChild, so one
 * CAmGlobalConfig carries every nested section. CAmGlobalConfig derives from CAmSetting, whose
 * constructor runs first and registers the six scan-related sections. The global constructor then
 * adds its own twelve sections and, after them, its attributes. The setters at the end assign a
 * secret-bearing text and clear its null flag in one call, so callers do not have to mark the
 * attribute themselves.
 */
#include "am_global_config.h"

namespace WoxaPluginAm {

// The cloud scan service and its proxy share this one element. Every attribute except
// swiftorServerCheckTimes is bound without an explicit second argument.
CAmNUBRASetting::CAmNUBRASetting() : WoxaCore::XMLObject(false, true) {
  WOXA_ATTR(swiftorEnabled);
  WOXA_ATTR(swiftorServers);
  WOXA_ATTR(useGlobalScanServer);
  WOXA_ATTR(globalScanServer);
  WOXA_ATTR(disableVerifyPeer);
  WOXA_ATTR(swiftorProxyIDForGlobal);
  WOXA_ATTR(swiftorAllowFallbackToGlobal);
  // The 1 matches the member's in-class initializer in the header, so the two values should stay
  // in step.
  WOXA_ATTR(swiftorServerCheckTimes, 1);
  WOXA_ATTR(proxyHost);
  WOXA_ATTR(proxyEnable);
  WOXA_ATTR(proxyUser);
  WOXA_ATTR(proxyPasswd);
  WOXA_ATTR(proxyAuth);
  WOXA_ATTR(proxyPort);
}

CAmQuarantineSetting::CAmQuarantineSetting() : WoxaCore::XMLObject(false, true) {
  WOXA_ATTR(maxQuarantinedSpaceMB);
  WOXA_ATTR(maxGuestQuarantinedSpaceMB);
  WOXA_ATTR(maxQuarantinedFileSizeBytes);
  WOXA_ATTR(enableAutoPurgeQuarantinedFolder);
}

CAmAntiSpywareSetting::CAmAntiSpywareSetting() : WoxaCore::XMLObject(false, true) {
  WOXA_ATTR(approvedListEnabled);
  WOXA_ATTR(approvedSpywares);
}

CAmScanLimitationSetting::CAmScanLimitationSetting() : WoxaCore::XMLObject(false, true) {
  WOXA_ATTR(maxFileScanSize);
  WOXA_ATTR(multiThreadScan);
  WOXA_ATTR(multiThreadScanCount);
}

CAmScanOptionSetting::CAmScanOptionSetting() : WoxaCore::XMLObject(false, true) {
  WOXA_ATTR(enableKivraRTSWriteEventDeferredScan);
  WOXA_ATTR(enableWriteDeferredScan);
  WOXA_ATTR(skipFileSystemTypeListForOnDemandScan);
  WOXA_ATTR(skipFileSystemTypeListForRTScan);
  WOXA_ATTR(disabledWindowsEyesEventIDList);
  WOXA_ATTR(eventDenyListEnabled);
  WOXA_ATTR(tolviRationalScanMode);
  // enableDeleteActionBackup is the only attribute in this section bound with true, which matches
  // its initializer. The section's other members start as false, 0 or empty.
  WOXA_ATTR(enableDeleteActionBackup, true);
}

CAmTolviXSetting::CAmTolviXSetting() : WoxaCore::XMLObject(false, true) {
  WOXA_ATTR(scanEnabled);
  WOXA_ATTR(fetchPatternWithNewAuid);
  WOXA_ATTR(whiteParentProcessEnabled);
  WOXA_ATTR(enableTolvixAssessmentMode);
}

// Registers the six sections in the order the header declares them. A class deriving from
// CAmSetting gets these before any child of its own, because this body finishes before the derived
// constructor's body starts.
CAmSetting::CAmSetting() : WoxaCore::XMLObject(false, true) {
  AddChild(nubraSetting);
  AddChild(quarantineSetting);
  AddChild(antiSpywareSetting);
  AddChild(scanLimitationSetting);
  AddChild(scanOptionSetting);
  AddChild(tolviXSetting);
}

CKRNFeedbackConfiguration::CKRNFeedbackConfiguration() : WoxaCore::XMLObject(false, true) {
  WOXA_ATTR(enableFeedback);
  WOXA_ATTR(forceDisablePlevoFeedback);
  WOXA_ATTR(industryType);
  WOXA_ATTR(enableSuspiciusFileFeedback);
  WOXA_ATTR(feedbackIntevalByMinutes);
  WOXA_ATTR(feedbackIntevalByThreats);
  WOXA_ATTR(bandwidthLimitation);
  WOXA_ATTR(parentGuid);
  WOXA_ATTR(proxyId);
}

// The base is CIdNameObject built with true rather than XMLObject(false, true), and only the six
// rule fields are bound here.
CAmSuspiciousObject::CAmSuspiciousObject() : WoxaCore::CIdNameObject(true) {
  WOXA_ATTR(ruleName);
  WOXA_ATTR(filterCRC);
  WOXA_ATTR(sha1);
  WOXA_ATTR(detectedAction);
  WOXA_ATTR(sourceType);
  WOXA_ATTR(expireTime);
}

CAmMoxelSetting::CAmMoxelSetting() : WoxaCore::XMLObject(false, true) {
  WOXA_ATTR(moxelServer);
  WOXA_ATTR(moxelBehaviorServer);
  WOXA_ATTR(moxelProxyIDForGlobal);
}

CFastTrackSetting::CFastTrackSetting() : WoxaCore::XMLObject(false, true) {
  WOXA_ATTR(status);
  WOXA_ATTR(durationSecond);
  WOXA_ATTR(uploadIntervalSecond);
  WOXA_ATTR(startTime);
}

CAmDynamicIntelligenceModeSetting::CAmDynamicIntelligenceModeSetting() : WoxaCore::XMLObject(false, true) {
  WOXA_ATTR(enabled);
}

CAmBlpDriver::CAmBlpDriver() : WoxaCore::XMLObject(false, true) {
  WOXA_ATTR(name);
  WOXA_ATTR(enabled);
  // A driver starts with a threshold of 100 and an auto-reset of 1200 seconds. Both match the
  // header's initializers.
  WOXA_ATTR(threshold, 100);
  WOXA_ATTR(autoResetSecond, 1200);
}

CAmBlpSetting::CAmBlpSetting() : WoxaCore::XMLObject(false, true) {
  // The driver list is registered before the section's own attributes. Its entries are
  // CAmBlpDriver objects, as the list class declares.
  AddChild(drivers);
  WOXA_ATTR(enabled);
  WOXA_ATTR(resetTimestamp);
  // This autoResetSecond belongs to the section and has the same 1200 default as each driver's.
  // They are separate fields, so writing one leaves the other unchanged.
  WOXA_ATTR(autoResetSecond, 1200);
}

CCpuControlSetting::CCpuControlSetting() : WoxaCore::XMLObject(false, true) {
  WOXA_ATTR(preciseControlEnabled);
  WOXA_ATTR(irixModeEnabled);
  WOXA_ATTR(limit);
}

CResourceControlSetting::CResourceControlSetting() : WoxaCore::XMLObject(false, true) {
  // CPU limits sit one level deeper, under this resource control section, which binds no
  // attributes of its own.
  AddChild(cpuControlSetting);
}

// By the time this body runs, the CAmSetting base constructor has already registered its six
// sections. These twelve follow them, and the attributes bound below come after all eighteen
// children.
CAmGlobalConfig::CAmGlobalConfig() : CAmSetting() {
  AddChild(notificationConfiguration);
  AddChild(krnFeedbackSetting);
  AddChild(proxyConfigurations);
  AddChild(scanCacheSettings);
  AddChild(suspiciousObjects);
  AddChild(moxelSetting);
  AddChild(features);
  AddChild(fastTrackSetting);
  AddChild(hyperSensitiveModeSetting);
  AddChild(dynamicIntelligenceModeSetting);
  AddChild(blpSetting);
  AddChild(resourceControlSetting);
  WOXA_ATTR(agentHardening);
  // agentHardenPassword, databaseKey and the yelt key members further down are bound like any
  // other text. The Set... methods at the end of this file are the ones that write them and mark
  // them present.
  WOXA_ATTR(agentHardenPassword);
  WOXA_ATTR(woxmGUID);
  WOXA_ATTR(agentGUID);
  WOXA_ATTR(timeoutEpsecScanRequest);
  WOXA_ATTR(timeoutWoxamCommandChannel);
  WOXA_ATTR(enablePlevoQuery);
  WOXA_ATTR(plevoUseGlobalServer);
  WOXA_ATTR(plevoServer);
  WOXA_ATTR(plevoProxyIDForGlobal);
  WOXA_ATTR(woxmProxyIDForGlobal);
  WOXA_ATTR(enableGridQuery);
  WOXA_ATTR(gridUseGlobalServer);
  WOXA_ATTR(gridServer);
  WOXA_ATTR(gridProxyIDForGlobal);
  WOXA_ATTR(enableKivraRealtimeScanSystemClean);
  WOXA_ATTR(disableKivraCommonScanCache);
  WOXA_ATTR(enableSparseFileKivraScan);
  WOXA_ATTR(additionalPlevoSafetyNetErrCode);
  WOXA_ATTR(enableEngineUpdate);
  WOXA_ATTR(databaseKey);
  WOXA_ATTR(maxSelfExtractRTScanSizeMB);
  WOXA_ATTR(enableOVKSignedProcessExclusion);
  WOXA_ATTR(enableWildcardExclusion);
  WOXA_ATTR(disableKivraFileCopyCache);
  WOXA_ATTR(disableKivraRemoteNonPEFileScan);
  WOXA_ATTR(agentVersion);
  WOXA_ATTR(hostId);
  WOXA_ATTR(hostGuid);
  WOXA_ATTR(hostName);
  WOXA_ATTR(tenantId);
  WOXA_ATTR(tenantGuid);
  WOXA_ATTR(tenantName);
  WOXA_ATTR(enableWindowsAMSIEventProvider);
  WOXA_ATTR(enableWindowsResumeThreadsForDriverUnload);
  WOXA_ATTR(companyId);
  WOXA_ATTR(enableImRealtime);
  WOXA_ATTR(threadPoolMode);
  WOXA_ATTR(enableContainerFileOnAccessScan);
  WOXA_ATTR(enableDriverFallback);
  WOXA_ATTR(deviceControlConfig);
  WOXA_ATTR(enableCleanScanTempFilesOnPatternUpdate);
  WOXA_ATTR(enableAmRtsAsyncScanAction);
  WOXA_ATTR(enableWindowsNotifierAMPPL);
  WOXA_ATTR(yeltHostGUID);
  WOXA_ATTR(yeltTenantGUID);
  WOXA_ATTR(yeltInvUrl);
  WOXA_ATTR(yeltHardcodeDeviceKey);
  WOXA_ATTR(yeltDeviceKey);
  WOXA_ATTR(yeltBackendUrl);
  WOXA_ATTR(yeltDeviceID);
  WOXA_ATTR(yeltServerKey);
  WOXA_ATTR(patternRingID);
  WOXA_ATTR(patternRingPaused);
  WOXA_ATTR(cpuUsage);
  WOXA_ATTR(smartSleepLevel);
  WOXA_ATTR(eventSourceMode);
  WOXA_ATTR(enableQueryUserSid);
  WOXA_ATTR(yeltIsSPC);
  WOXA_ATTR(sysRootCA);
  WOXA_ATTR(filterDriverVer);
  WOXA_ATTR(vfsFilterDriverVer);
  WOXA_ATTR(useRustAC);
}

namespace {

// Assigns and marks present; assigning a member to itself only marks it.
void SetPresent(WoxaCore::XMLObject& owner, wxString& member, const wxString& value) {
  // Comparing addresses skips the copy when a caller passes the member itself, as in
  // SetDatabaseKey(databaseKey). Any other value, including an empty one, replaces the text.
  if (&value != &member) member = value;
  // The null flag is cleared on both paths. After any setter call the attribute counts as present,
  // even when its text is empty.
  owner.SetAttributeNull(&member, false);
}

}  // namespace

// A NULL pointer stores an empty text and is never dereferenced.
void CAmScanOptionSetting::SetSkipODSFileSystemType(const char* utf8) {
  // FromUTF8 yields an empty text for invalid UTF-8.
  skipFileSystemTypeListForOnDemandScan = utf8 ? wxString::FromUTF8(utf8) : wxString();
  // The attribute is marked after the assignment, whatever the input was, so a NULL call still
  // leaves an empty attribute that is present.
  SetAttributeNull(&skipFileSystemTypeListForOnDemandScan, false);
}

// Each of these five setters forwards to SetPresent with its own member. They differ only in the
// field they write.
void CAmGlobalConfig::SetAgentHardenPassword(const wxString& value) {
  SetPresent(*this, agentHardenPassword, value);
}
void CAmGlobalConfig::SetDatabaseKey(const wxString& value) { SetPresent(*this, databaseKey, value); }
void CAmGlobalConfig::SetYELTHardcodeDeviceKey(const wxString& value) {
  SetPresent(*this, yeltHardcodeDeviceKey, value);
}
void CAmGlobalConfig::SetYELTDeviceKey(const wxString& value) {
  SetPresent(*this, yeltDeviceKey, value);
}
void CAmGlobalConfig::SetYELTServerKey(const wxString& value) {
  SetPresent(*this, yeltServerKey, value);
}

}  // namespace WoxaPluginAm
