// The anti-malware detection of one file ("AntiMalwareEvent") and its list.
// Builders assign numbers directly and mark them present; texts from daemon
// data go through the setters, which mark them present themselves.
#pragma once

#include <woxa_core/xml_object_list.h>

#include "am_event_object.h"

namespace WoxaPluginAm {

// Has 53 members, in the same order as the attribute list in the constructor, so a new member
// needs an entry at the same position there.
class CSqlAmEvent : public CAmObject {
 public:
  WOXA_XML_ELEMENT("AntiMalwareEvent")
  CSqlAmEvent();

  // Numbers start at 0 except four that start at -1: virusMajorType, infectedFileTrueType,
  // infectedFileSubTrueType and objProcessIntegrityLevel.
  int amConfigId = 0;
  // Several text members, such as uuid, userSid, filterCRC, objCommandLine, eventGuid and
  // extraInfo, have no setter in this class.
  wxString uuid;
  wxString malwareName;
  wxString infectedFilePath;
  wxString infectedFileInCompressedFile;
  wxString containerId;
  int scanType = 0;
  int scanResultAction1 = 0;
  int scanResultAction2 = 0;
  int errorCode = 0;
  wxString quarantineFileId;
  long long quarantineFileSizeBytes = 0;
  int scanAction1 = 0;
  int scanAction2 = 0;
  int virusMajorType = -1;
  // engineType is long long, while the other type codes are int.
  long long engineType = 0;
  wxString engineVersion;
  wxString patternVersion;
  int brenxDetectionLevel = 0;
  wxString fileSHA1;
  int quarantineType = 0;
  long long creationTime = 0;
  long long modificationTime = 0;
  wxString detectedSHA1;
  wxString userSid;
  wxString fileMD5;
  wxString fileSHA256;
  wxString filterCRC;
  int detectionConfidence = 0;
  wxString relevantDetectionNames;
  int processPid = 0;
  wxString processImagePath;
  wxString processChainInfo;
  wxString infectedFileBaseName;
  long long infectedFileSize = 0;
  int infectedFileTrueType = -1;
  int infectedFileSubTrueType = -1;
  wxString infectedFileSignerInfoList;
  int objProcessPid = 0;
  wxString objCommandLine;
  int objProcessIntegrityLevel = -1;
  wxString objProcessUserName;
  wxString objProcessUserDomain;
  long long objProcessLaunchTime = 0;
  wxString operation;
  // remoteAccess is the record's only bool.
  bool remoteAccess = false;
  long long detectionTime = 0;
  wxString objHashId;
  wxString detectionAggressivenessLevel;
  wxString eventGuid;
  wxString extraInfo;
  wxString quarantineFilePath;
  wxString quarantineFileSHA256;

  // These two take wxString, store the value as given and mark the member present.
  void SetInfectedFilePath(const wxString& value);
  void SetDetectedSHA1(const wxString& value);
  // UTF-8 C strings: NULL or invalid UTF-8 stores the empty text.
  void SetMalwareName(const char* value);
  // Each of these setters writes the member whose name matches the setter name.
  void SetContainerId(const char* value);
  void SetQuarantineFileId(const char* value);
  void SetQuarantineFileSHA256(const char* value);
  void SetQuarantineFilePath(const char* value);
  void SetFileSHA1(const char* value);
  void SetFileSHA256(const char* value);
  void SetDetectionAggressivenessLevel(const char* value);
  void SetProcessChainInfo(const char* value);
  void SetProcessImagePath(const char* value);
  void SetEngineVersion(const char* value);
  void SetInfectedFileBaseName(const char* value);
  void SetPatternVersion(const char* value);
  void SetOperation(const char* value);
  void SetObjHashId(const char* value);
  void SetFileMD5(const char* value);
};

// Holds CSqlAmEvent records under the element name AntiMalwareEvents.
class CSqlAmEvents : public WoxaCore::XMLObjectList {
 public:
  WOXA_XML_ELEMENT("AntiMalwareEvents")
  WOXA_XML_LIST_OF(CSqlAmEvent)
  CSqlAmEvents() : WoxaCore::XMLObjectList(false, false) {}
};

}  // namespace WoxaPluginAm
