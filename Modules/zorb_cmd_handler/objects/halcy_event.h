// The behaviour-monitoring detection ("AntiMalwareHalcyEvent") and its list;
// also the base of the damage clean-up record.
#pragma once

#include <woxa_core/xml_object_list.h>

#include "am_event_object.h"

namespace WoxaPluginAm {

// Most fields are wxString or int. engineType, targetFileSize, modificationTime,
// objProcessLaunchTime and detectionTime are long long. The constructor in halcy_event.cpp binds
// all of them.
class CSqlHalcyEvent : public CAmObject {
 public:
  WOXA_XML_ELEMENT("AntiMalwareHalcyEvent")
  CSqlHalcyEvent();

  int amConfigId = 0;
  wxString malwareName;
  wxString infectedFilePath;
  int scanType = 0;
  int scanAction = 0;
  int scanResultAction = 0;
  int errorCode = 0;
  // A 64-bit integer, unlike the int scan codes around it.
  long long engineType = 0;
  wxString engineVersion;
  wxString patternVersion;
  wxString target;
  int targetType = 0;
  wxString sectionId;
  wxString policyId;
  wxString userSid;
  wxString fileSHA1;
  wxString fileMD5;
  wxString fileSHA256;
  wxString processName;
  wxString commandLine;
  wxString userName;
  wxString groupName;
  wxString groupId;
  wxString cve;
  wxString mitre;
  wxString processChainInfo;
  wxString targetFileBaseName;
  long long targetFileSize = 0;
  // The four fields that start at -1 are targetFileTrueType, targetFileSubTrueType,
  // objProcessIntegrityLevel and virusMajorType. A 0 in them is a set value and does not mean
  // unset.
  int targetFileTrueType = -1;
  int targetFileSubTrueType = -1;
  wxString targetFileSignerInfoList;
  long long modificationTime = 0;
  int objProcessPid = 0;
  wxString objCommandLine;
  int objProcessIntegrityLevel = -1;
  wxString objProcessUserName;
  wxString objProcessUserDomain;
  long long objProcessLaunchTime = 0;
  wxString operation;
  // The only bool in the record.
  bool remoteAccess = false;
  long long detectionTime = 0;
  wxString targetSHA1;
  wxString targetMD5;
  wxString targetSHA256;
  int virusMajorType = -1;
  wxString objHashId;
  wxString detectionAggressivenessLevel;
  wxString eventGuid;
  wxString extraInfo;

  // UTF-8 C strings: NULL or invalid UTF-8 stores the empty text.
  void SetMalwareName(const char* value);
  // Each setter writes only the field its name gives. Strings that have no setter are assigned as
  // wxString directly.
  void SetTarget(const char* value);
  void SetFileSHA1(const char* value);
  void SetDetectionAggressivenessLevel(const char* value);
  void SetSectionId(const char* value);
  void SetPolicyId(const char* value);
  void SetPatternVersion(const char* value);
  void SetEngineVersion(const char* value);
  void SetFileMD5(const char* value);
  void SetFileSHA256(const char* value);
  void SetProcessName(const char* value);
  void SetInfectedFilePath(const char* value);
  void SetCommandLine(const char* value);
  void SetTargetMD5(const char* value);
  void SetTargetSHA1(const char* value);
  void SetTargetSHA256(const char* value);
  void SetTargetFileBaseName(const char* value);
  void SetObjCommandLine(const char* value);
  void SetObjProcessUserName(const char* value);
  void SetCVE(const char* value);
  void SetMITRE(const char* value);
  void SetUserSid(const char* value);
  // The name spells ID in capitals but writes groupId, and SetCVE and SetMITRE likewise write cve
  // and mitre.
  void SetGroupID(const char* value);  // groupId
  void SetUserName(const char* value);
  void SetGroupName(const char* value);
  void SetProcessChainInfo(const char* value);
  void SetObjHashId(const char* value);
};

// Passes false as the first base flag, where the configuration lists in am_vm_config.h pass true.
class CSqlHalcyEvents : public WoxaCore::XMLObjectList {
 public:
  WOXA_XML_ELEMENT("AntiMalwareHalcyEvents")
  WOXA_XML_LIST_OF(CSqlHalcyEvent)
  CSqlHalcyEvents() : WoxaCore::XMLObjectList(false, false) {}
};

}  // namespace WoxaPluginAm
