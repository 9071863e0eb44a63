/*
 * Constructs the per-machine anti-malware configuration tree. Every class binds its scalar members
 * with WOXA_ATTR and registers nested objects with AddChild. At the root, CAmVmConfig registers
 * twenty-two children and then seven attributes of its own. The three scan list classes bind
 * nothing here; their constructors only build the CIdNameItemsObject base with true.
 */
#include "am_vm_config.h"

namespace WoxaPluginAm {

CAmAssignment::CAmAssignment() : WoxaCore::XMLObject(false, true) {
  WOXA_ATTR(antiMalwareId);
  WOXA_ATTR(antiMalwareType);
  WOXA_ATTR(antiMalwareRealTimePriority);
  WOXA_ATTR(antiMalwareRealTimeScheduleId);
}

CAmScanFileList::CAmScanFileList() : WoxaCore::CIdNameItemsObject(true) {
}

CAmScanFileExtList::CAmScanFileExtList() : WoxaCore::CIdNameItemsObject(true) {
}

CAmScanDirectoryList::CAmScanDirectoryList() : WoxaCore::CIdNameItemsObject(true) {
}

// The four policy attributes are bound on top of a CIdNameObject base, which is built with true
// like the other id-name classes in this file.
CAmScanCachePolicy::CAmScanCachePolicy() : WoxaCore::CIdNameObject(true) {
  WOXA_ATTR(useUSN);
  WOXA_ATTR(expiryTimeSecs);
  WOXA_ATTR(includes);
  WOXA_ATTR(excludes);
}

CAmScanCachePolicyAssignment::CAmScanCachePolicyAssignment() : WoxaCore::CIdNameObject(true) {
  WOXA_ATTR(amScheduled);
  WOXA_ATTR(amOnDemand);
  WOXA_ATTR(im);
  WOXA_ATTR(amRealTime);
}

CAmBrenxRuleSetting::CAmBrenxRuleSetting() : WoxaCore::XMLObject(false, true) {
  WOXA_ATTR(ruleExclusionEnabled);
  WOXA_ATTR(ruleExclusion);
}

CAmLinkwardSetting::CAmLinkwardSetting() : WoxaCore::XMLObject(false, true) {
  WOXA_ATTR(soDetectionEnabled);
  WOXA_ATTR(soSubmissionEnabled);
}

CCmdLineException::CCmdLineException() : WoxaCore::XMLObject(false, true) {
  WOXA_ATTR(subjectImg);
  WOXA_ATTR(cmd);
}

// The command-line exception list is registered before the nine path and policy attributes. Every
// constructor in this file that has children registers them before its attributes.
CAmHalcySetting::CAmHalcySetting() : WoxaCore::XMLObject(false, true) {
  AddChild(cmdLineExceptions);
  WOXA_ATTR(pathExclusionEnabled);
  WOXA_ATTR(pathExclusion);
  WOXA_ATTR(pathExploitLoadRemoteLibExclusion);
  WOXA_ATTR(customizedPolicy);
  WOXA_ATTR(sendAmDetectionToHALCYEnabledLevel);
  WOXA_ATTR(halcySmbRansomSymptomForceSmbDeny);
  WOXA_ATTR(halcySmbInplaceEncryptionMonitorAction);
  WOXA_ATTR(briselReportBitmaps);
  WOXA_ATTR(halcyPemLocalInplaceEncryptionMonitor);
}

CAmFileHashSetting::CAmFileHashSetting() : WoxaCore::XMLObject(false, true) {
  WOXA_ATTR(maxFileHashFileSizeMB);
  WOXA_ATTR(fileHashCalculationEnabled);
  WOXA_ATTR(fileHashTypeMD5Enabled);
  WOXA_ATTR(fileHashTypeSHA1Enabled);
  WOXA_ATTR(fileHashTypeSHA256Enabled);
}

CAmMoxelScanSetting::CAmMoxelScanSetting() : WoxaCore::XMLObject(false, true) {
  WOXA_ATTR(maxScanFileSizeMB);
  WOXA_ATTR(fileSHA1ExclusionEnabled);
  WOXA_ATTR(fileSHA1Exclusion);
  WOXA_ATTR(customGCLListEnabled);
  WOXA_ATTR(customGCLList);
  WOXA_ATTR(customTriggerIDList);
  WOXA_ATTR(peImportTableEnabled);
  WOXA_ATTR(lmParentProcInfoEnabled);
}

CAmKernelExclusionHiddenSetting::CAmKernelExclusionHiddenSetting() : WoxaCore::XMLObject(false, true) {
  WOXA_ATTR(specialSeparatorExcludedScanProcessFileListForWin);
  WOXA_ATTR(kenelExcludeFolder);
  WOXA_ATTR(kenelExcludeFile);
  WOXA_ATTR(excludeProcess);
  WOXA_ATTR(excludeFolderAll);
  WOXA_ATTR(excludeFileAll);
  WOXA_ATTR(excludeProcessAll);
}

// Binds twelve sensor switches and options. This hyperSensitiveModeEnabled is a different field
// from the member of the same name in CAmHypersensitiveModeSetting.
CSensorDataSetting::CSensorDataSetting() : WoxaCore::XMLObject(false, true) {
  WOXA_ATTR(sensorIndicatorEnabled);
  WOXA_ATTR(sensorActivityEnabled);
  WOXA_ATTR(activityDataFormat);
  WOXA_ATTR(activityDebugMode);
  WOXA_ATTR(filteringRulesOverride);
  WOXA_ATTR(qzUdsoEnabled);
  WOXA_ATTR(kelvIocEnabled);
  WOXA_ATTR(hyperSensitiveModeEnabled);
  WOXA_ATTR(fileDeleteEventEnabled);
  WOXA_ATTR(fileTypesAllSupported);
  WOXA_ATTR(calculateAllFileHashesEnabled);
  WOXA_ATTR(fileChmodEventEnabled);
}

CAppControl::CAppControl() : WoxaCore::XMLObject(false, true) {
  WOXA_ATTR(trueFileTypeCheck);
}

CProtectionLoss::CProtectionLoss() : WoxaCore::XMLObject(false, true) {
  WOXA_ATTR(version);
  WOXA_ATTR(engineUpdateTime);
  WOXA_ATTR(configID);
  WOXA_ATTR(inventoryUpdateTime);
  WOXA_ATTR(configUpdateTime);
}

CAmExclusionCert::CAmExclusionCert() : WoxaCore::XMLObject(false, true) {
  WOXA_ATTR(sha1);
  WOXA_ATTR(sha256);
  WOXA_ATTR(cn);
}

// The certificate list child is registered first. enable and enableOnDemandQueryCert are the
// section's own switches.
CAmCertExclusion::CAmCertExclusion() : WoxaCore::XMLObject(false, true) {
  AddChild(exclusionCerts);
  WOXA_ATTR(enable);
  WOXA_ATTR(enableOnDemandQueryCert);
}

CAmAmsiExclusion::CAmAmsiExclusion() : WoxaCore::XMLObject(false, true) {
  WOXA_ATTR(appNameMask);
}

CAmProcessMemoryScanSetting::CAmProcessMemoryScanSetting() : WoxaCore::XMLObject(false, true) {
  WOXA_ATTR(manualProcessMemoryScanEnabled);
  WOXA_ATTR(realtimeProcessMemoryScanEnabled);
  // These four timing and queue attributes are bound with -1 as the second argument. The two
  // enable switches above are bound with no second argument.
  WOXA_ATTR(processMemoryScanDeferTimeInSecond, -1);
  WOXA_ATTR(brenxProcessMemoryScanTimeoutInSecond, -1);
  WOXA_ATTR(processMemoryScanScanIntervalInMilliSecond, -1);
  WOXA_ATTR(processMemoryScanQueueSize, -1);
}

CAmUMHSetting::CAmUMHSetting() : WoxaCore::XMLObject(false, true) {
  WOXA_ATTR(compatInitRoutineEnabled);
}

// This maxConcurrentScans belongs to CAmScanSetting itself and is bound after the
// scanCacheSettings child.
CAmScanSetting::CAmScanSetting() : WoxaCore::XMLObject(false, true) {
  AddChild(scanCacheSettings);
  WOXA_ATTR(maxConcurrentScans);
}

// Members are constructed before this body runs, so each AddChild receives an already built
// object. All twenty-two registrations come before the seven root attributes.
CAmVmConfig::CAmVmConfig() : WoxaCore::XMLObject(false, true) {
  AddChild(schedules);
  AddChild(amAssignments);
  AddChild(amConfigs);
  AddChild(scanFileLists);
  AddChild(scanFileExtLists);
  AddChild(scanDirectoryLists);
  AddChild(scanCachePolicyAssignment);
  AddChild(scanCachePolicys);
  AddChild(brenxRuleSetting);
  AddChild(linkwardSetting);
  AddChild(halcySetting);
  AddChild(fileHashSetting);
  AddChild(moxelScanSetting);
  AddChild(kernelExclusionHiddenSetting);
  AddChild(sensorDataSetting);
  AddChild(appControl);
  AddChild(protectionLoss);
  AddChild(certExclusion);
  AddChild(amsiExclusion);
  AddChild(processMemoryScanSetting);
  AddChild(umhSetting);
  AddChild(hyperSensitiveModeSetting);
  // This tenantId is the machine configuration's own field, separate from the one in
  // CAmGlobalConfig.
  WOXA_ATTR(tenantId);
  WOXA_ATTR(asyncFeedbackEnabled);
  WOXA_ATTR(xdrWaveFieldsEnabledLevel);
  WOXA_ATTR(processChainInfoSizeThresholdInKb);
  WOXA_ATTR(queryDomainAccountEnabled);
  WOXA_ATTR(slowSpywareCleanEnabled);
  WOXA_ATTR(slowSpywareCleanTimeoutDenyEnabled);
}

}  // namespace WoxaPluginAm
