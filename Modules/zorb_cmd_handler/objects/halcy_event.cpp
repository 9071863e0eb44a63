/*
 * Maps every field of the behaviour-monitoring detection record to an XML attribute and defines
 * its UTF-8 string setters. The constructor registers each field that the header declares, in
 * declaration order, with WOXA_ATTR. The AM_UTF8_SETTER lines expand into the Set methods declared
 * in the header. String fields that have no setter, and all numeric fields, are assigned directly
 * by the code that fills the record.
 */
#include "halcy_event.h"

#include "am_text.h"

namespace WoxaPluginAm {

// Every member declared in the header is bound here, in the same order, so a new field needs both
// a declaration and a line in this list. Fields of the CAmObject base are left to its own
// constructor, which runs first.
CSqlHalcyEvent::CSqlHalcyEvent() : CAmObject() {
  WOXA_ATTR(amConfigId);
  WOXA_ATTR(malwareName);
  WOXA_ATTR(infectedFilePath);
  WOXA_ATTR(scanType);
  WOXA_ATTR(scanAction);
  WOXA_ATTR(scanResultAction);
  WOXA_ATTR(errorCode);
  WOXA_ATTR(engineType);
  WOXA_ATTR(engineVersion);
  WOXA_ATTR(patternVersion);
  WOXA_ATTR(target);
  WOXA_ATTR(targetType);
  WOXA_ATTR(sectionId);
  WOXA_ATTR(policyId);
  WOXA_ATTR(userSid);
  WOXA_ATTR(fileSHA1);
  WOXA_ATTR(fileMD5);
  WOXA_ATTR(fileSHA256);
  WOXA_ATTR(processName);
  WOXA_ATTR(commandLine);
  WOXA_ATTR(userName);
  WOXA_ATTR(groupName);
  WOXA_ATTR(groupId);
  WOXA_ATTR(cve);
  WOXA_ATTR(mitre);
  WOXA_ATTR(processChainInfo);
  WOXA_ATTR(targetFileBaseName);
  WOXA_ATTR(targetFileSize);
  // The -1 given to these two matches their -1 initializers in the header, so both places must
  // change together.
  WOXA_ATTR(targetFileTrueType, -1);
  WOXA_ATTR(targetFileSubTrueType, -1);
  WOXA_ATTR(targetFileSignerInfoList);
  WOXA_ATTR(modificationTime);
  WOXA_ATTR(objProcessPid);
  WOXA_ATTR(objCommandLine);
  // Same pairing with the header's -1 initializer as the two true-type fields above.
  WOXA_ATTR(objProcessIntegrityLevel, -1);
  WOXA_ATTR(objProcessUserName);
  WOXA_ATTR(objProcessUserDomain);
  WOXA_ATTR(objProcessLaunchTime);
  WOXA_ATTR(operation);
  WOXA_ATTR(remoteAccess);
  WOXA_ATTR(detectionTime);
  WOXA_ATTR(targetSHA1);
  WOXA_ATTR(targetMD5);
  WOXA_ATTR(targetSHA256);
  // The fourth and last field with a -1 argument. The other numbers start at 0 or false.
  WOXA_ATTR(virusMajorType, -1);
  WOXA_ATTR(objHashId);
  WOXA_ATTR(detectionAggressivenessLevel);
  WOXA_ATTR(eventGuid);
  WOXA_ATTR(extraInfo);
}

// Each line defines one setter of the field it names. targetFileSignerInfoList,
// objProcessUserDomain, operation, eventGuid and extraInfo have no setter here.
AM_UTF8_SETTER(CSqlHalcyEvent, SetMalwareName, malwareName)
AM_UTF8_SETTER(CSqlHalcyEvent, SetTarget, target)
AM_UTF8_SETTER(CSqlHalcyEvent, SetFileSHA1, fileSHA1)
AM_UTF8_SETTER(CSqlHalcyEvent, SetDetectionAggressivenessLevel, detectionAggressivenessLevel)
AM_UTF8_SETTER(CSqlHalcyEvent, SetSectionId, sectionId)
AM_UTF8_SETTER(CSqlHalcyEvent, SetPolicyId, policyId)
AM_UTF8_SETTER(CSqlHalcyEvent, SetPatternVersion, patternVersion)
AM_UTF8_SETTER(CSqlHalcyEvent, SetEngineVersion, engineVersion)
AM_UTF8_SETTER(CSqlHalcyEvent, SetFileMD5, fileMD5)
AM_UTF8_SETTER(CSqlHalcyEvent, SetFileSHA256, fileSHA256)
AM_UTF8_SETTER(CSqlHalcyEvent, SetProcessName, processName)
AM_UTF8_SETTER(CSqlHalcyEvent, SetInfectedFilePath, infectedFilePath)
AM_UTF8_SETTER(CSqlHalcyEvent, SetCommandLine, commandLine)
AM_UTF8_SETTER(CSqlHalcyEvent, SetTargetMD5, targetMD5)
AM_UTF8_SETTER(CSqlHalcyEvent, SetTargetSHA1, targetSHA1)
AM_UTF8_SETTER(CSqlHalcyEvent, SetTargetSHA256, targetSHA256)
AM_UTF8_SETTER(CSqlHalcyEvent, SetTargetFileBaseName, targetFileBaseName)
AM_UTF8_SETTER(CSqlHalcyEvent, SetObjCommandLine, objCommandLine)
AM_UTF8_SETTER(CSqlHalcyEvent, SetObjProcessUserName, objProcessUserName)
AM_UTF8_SETTER(CSqlHalcyEvent, SetCVE, cve)
AM_UTF8_SETTER(CSqlHalcyEvent, SetMITRE, mitre)
AM_UTF8_SETTER(CSqlHalcyEvent, SetUserSid, userSid)
AM_UTF8_SETTER(CSqlHalcyEvent, SetGroupID, groupId)
AM_UTF8_SETTER(CSqlHalcyEvent, SetUserName, userName)
AM_UTF8_SETTER(CSqlHalcyEvent, SetGroupName, groupName)
AM_UTF8_SETTER(CSqlHalcyEvent, SetProcessChainInfo, processChainInfo)
AM_UTF8_SETTER(CSqlHalcyEvent, SetObjHashId, objHashId)

}  // namespace WoxaPluginAm
