#include "am_event.h"

#include "am_text.h"

namespace WoxaPluginAm {

CSqlAmEvent::CSqlAmEvent() : CAmObject() {
  ReserveAttributes(53);
  WOXA_ATTR(amConfigId);
  WOXA_ATTR(uuid);
  WOXA_ATTR(malwareName);
  WOXA_ATTR(infectedFilePath);
  WOXA_ATTR(infectedFileInCompressedFile);
  WOXA_ATTR(containerId);
  WOXA_ATTR(scanType);
  WOXA_ATTR(scanResultAction1);
  WOXA_ATTR(scanResultAction2);
  WOXA_ATTR(errorCode);
  WOXA_ATTR(quarantineFileId);
  WOXA_ATTR(quarantineFileSizeBytes);
  WOXA_ATTR(scanAction1);
  WOXA_ATTR(scanAction2);
  WOXA_ATTR(virusMajorType, -1);
  WOXA_ATTR(engineType);
  WOXA_ATTR(engineVersion);
  WOXA_ATTR(patternVersion);
  WOXA_ATTR(brenxDetectionLevel);
  WOXA_ATTR(fileSHA1);
  WOXA_ATTR(quarantineType);
  WOXA_ATTR(creationTime);
  WOXA_ATTR(modificationTime);
  WOXA_ATTR(detectedSHA1);
  WOXA_ATTR(userSid);
  WOXA_ATTR(fileMD5);
  WOXA_ATTR(fileSHA256);
  WOXA_ATTR(filterCRC);
  WOXA_ATTR(detectionConfidence);
  WOXA_ATTR(relevantDetectionNames);
  WOXA_ATTR(processPid);
  WOXA_ATTR(processImagePath);
  WOXA_ATTR(processChainInfo);
  WOXA_ATTR(infectedFileBaseName);
  WOXA_ATTR(infectedFileSize);
  WOXA_ATTR(infectedFileTrueType, -1);
  WOXA_ATTR(infectedFileSubTrueType, -1);
  WOXA_ATTR(infectedFileSignerInfoList);
  WOXA_ATTR(objProcessPid);
  WOXA_ATTR(objCommandLine);
  WOXA_ATTR(objProcessIntegrityLevel, -1);
  WOXA_ATTR(objProcessUserName);
  WOXA_ATTR(objProcessUserDomain);
  WOXA_ATTR(objProcessLaunchTime);
  WOXA_ATTR(operation);
  WOXA_ATTR(remoteAccess);
  WOXA_ATTR(detectionTime);
  WOXA_ATTR(objHashId);
  WOXA_ATTR(detectionAggressivenessLevel);
  WOXA_ATTR(eventGuid);
  WOXA_ATTR(extraInfo);
  WOXA_ATTR(quarantineFilePath);
  WOXA_ATTR(quarantineFileSHA256);
}

void CSqlAmEvent::SetInfectedFilePath(const wxString& value) { SetPresent(*this, infectedFilePath, value); }
void CSqlAmEvent::SetDetectedSHA1(const wxString& value) { SetPresent(*this, detectedSHA1, value); }

AM_UTF8_SETTER(CSqlAmEvent, SetMalwareName, malwareName)
AM_UTF8_SETTER(CSqlAmEvent, SetContainerId, containerId)
AM_UTF8_SETTER(CSqlAmEvent, SetQuarantineFileId, quarantineFileId)
AM_UTF8_SETTER(CSqlAmEvent, SetQuarantineFileSHA256, quarantineFileSHA256)
AM_UTF8_SETTER(CSqlAmEvent, SetQuarantineFilePath, quarantineFilePath)
AM_UTF8_SETTER(CSqlAmEvent, SetFileSHA1, fileSHA1)
AM_UTF8_SETTER(CSqlAmEvent, SetFileSHA256, fileSHA256)
AM_UTF8_SETTER(CSqlAmEvent, SetDetectionAggressivenessLevel, detectionAggressivenessLevel)
AM_UTF8_SETTER(CSqlAmEvent, SetProcessChainInfo, processChainInfo)
AM_UTF8_SETTER(CSqlAmEvent, SetProcessImagePath, processImagePath)
AM_UTF8_SETTER(CSqlAmEvent, SetEngineVersion, engineVersion)
AM_UTF8_SETTER(CSqlAmEvent, SetInfectedFileBaseName, infectedFileBaseName)
AM_UTF8_SETTER(CSqlAmEvent, SetPatternVersion, patternVersion)
AM_UTF8_SETTER(CSqlAmEvent, SetOperation, operation)
AM_UTF8_SETTER(CSqlAmEvent, SetObjHashId, objHashId)
AM_UTF8_SETTER(CSqlAmEvent, SetFileMD5, fileMD5)

}  // namespace WoxaPluginAm
