// Suspicious-object feedback record and its JSON form for the agent.
//
// Ownership: the record is calloc-ed; zorb_event_free_feedback_metadata frees
// its 21 texts, its cJSON tree, its two JSON texts and the record.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct cJSON;

// 232 bytes. Texts are owned heap strings (NULL: not set); each member is
// named after the JSON key it becomes.
typedef struct zorb_feedback_metadata {
  char* eventGUID;
  char* infectedFilePath;
  char* policyId;
  char* sectionId;
  char* target;
  char* fileSha1;
  char* fileSha256;
  char* fileMd5;
  char* commandLine;
  char* objFileBaseName;
  char* objFilePath;
  char* objFileSize;
  char* objFileSHA1;
  char* objFileSHA256;
  char* objFileMD5;
  char* objFileModificationTime;
  char* objCommandLine;
  char* objProcessUserName;
  char* objProcessLaunchTime;
  char* operation;
  char* detectionTime;
  uint32_t scanType;
  uint32_t targetType;
  uint32_t plevoMaturityValue;
  uint32_t plevoPrevalenceValue;
  uint32_t objFileTrueType;
  uint32_t objFileSubTrueType;
  uint32_t objProcessPid;
  uint8_t objFileRemoteAccess;
  int64_t objHashId;
  struct cJSON* process_chain_info;  // owned tree
  char* brenx;  // owned JSON text
  char* dce;  // owned JSON text (damage clean-up)
} zorb_feedback_metadata;

// The agent's JSON text for the record (malloc-ed, caller frees). Never NULL:
// an empty text on failure.
char* zorb_event_convert_feedback_metadata_to_json_string(zorb_feedback_metadata* data);
void zorb_event_free_feedback_metadata(zorb_feedback_metadata* data);

#ifdef __cplusplus
}

#include <stddef.h>
static_assert(sizeof(zorb_feedback_metadata) == 232);
static_assert(offsetof(zorb_feedback_metadata, scanType) == 168);
static_assert(offsetof(zorb_feedback_metadata, objFileRemoteAccess) == 196);
static_assert(offsetof(zorb_feedback_metadata, objHashId) == 200);
static_assert(offsetof(zorb_feedback_metadata, process_chain_info) == 208);
static_assert(offsetof(zorb_feedback_metadata, dce) == 224);
#endif
