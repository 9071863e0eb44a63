/*
 * Builds the anti-malware event's attribute bindings from one X-macro list and defines its
 * setters. The constructor expands that list twice: first into a count passed to
 * ReserveAttributes, then into one WOXA_ATTR per entry, so the reserved count and the number of
 * bindings come from the same entries. Two setters take wxString and store it through SetPresent;
 * the others are generated by AM_UTF8_SETTER and take UTF-8 C strings.
 */
#include "am_event.h"

#include "am_text.h"

namespace WoxaPluginAm {

// Every attribute in print order: X(member) or X(member, default). One list
// gives both the bindings and their count.
#define AM_EVENT_ATTRIBUTES(X)    \
  X(amConfigId)                   \
  X(uuid)                         \
  X(malwareName)                  \
  X(infectedFilePath)             \
  X(infectedFileInCompressedFile) \
  X(containerId)                  \
  X(scanType)                     \
  X(scanResultAction1)            \
  X(scanResultAction2)            \
  X(errorCode)                    \
  X(quarantineFileId)             \
  X(quarantineFileSizeBytes)      \
  X(scanAction1)                  \
  X(scanAction2)                  \
  X(virusMajorType, -1)           \
  X(engineType)                   \
  X(engineVersion)                \
  X(patternVersion)               \
  X(brenxDetectionLevel)          \
  X(fileSHA1)                     \
  X(quarantineType)               \
  X(creationTime)                 \
  X(modificationTime)             \
  X(detectedSHA1)                 \
  X(userSid)                      \
  X(fileMD5)                      \
  X(fileSHA256)                   \
  X(filterCRC)                    \
  X(detectionConfidence)          \
  X(relevantDetectionNames)       \
  X(processPid)                   \
  X(processImagePath)             \
  X(processChainInfo)             \
  X(infectedFileBaseName)         \
  X(infectedFileSize)             \
  X(infectedFileTrueType, -1)     \
  X(infectedFileSubTrueType, -1)  \
  X(infectedFileSignerInfoList)   \
  X(objProcessPid)                \
  X(objCommandLine)               \
  X(objProcessIntegrityLevel, -1) \
  X(objProcessUserName)           \
  X(objProcessUserDomain)         \
  X(objProcessLaunchTime)         \
  X(operation)                    \
  X(remoteAccess)                 \
  X(detectionTime)                \
  X(objHashId)                    \
  X(detectionAggressivenessLevel) \
  X(eventGuid)                    \
  X(extraInfo)                    \
  X(quarantineFilePath)           \
  X(quarantineFileSHA256)
// Expands every entry, with or without a default, to +1, so the count does not depend on the
// arguments.
#define AM_EVENT_COUNT_ONE(...) +1
// Turns X(member) or X(member, default) into a WOXA_ATTR call with the same arguments and a
// closing semicolon.
#define AM_EVENT_BIND(...) WOXA_ATTR(__VA_ARGS__);

CSqlAmEvent::CSqlAmEvent() : CAmObject() {
  // Expands to 0 followed by one +1 per entry, so the 53 entries give 0 +1 … +1 = 53, and this
  // count is passed before the first binding is made.
  ReserveAttributes(0 AM_EVENT_ATTRIBUTES(AM_EVENT_COUNT_ONE));
  // Binds the 53 entries in list order. The four entries that pass -1 (virusMajorType,
  // infectedFileTrueType, infectedFileSubTrueType and objProcessIntegrityLevel) match the header's
  // initializers.
  AM_EVENT_ATTRIBUTES(AM_EVENT_BIND)
}

#undef AM_EVENT_BIND
#undef AM_EVENT_COUNT_ONE
#undef AM_EVENT_ATTRIBUTES

// Takes a wxString as it is, with no conversion from UTF-8; SetPresent assigns the value and marks
// infectedFilePath present.
void CSqlAmEvent::SetInfectedFilePath(const wxString& value) { SetPresent(*this, infectedFilePath, value); }
void CSqlAmEvent::SetDetectedSHA1(const wxString& value) { SetPresent(*this, detectedSHA1, value); }

// Each of these sixteen lines defines one header setter that takes a UTF-8 C string and writes the
// member named last; all of these members are text members.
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
