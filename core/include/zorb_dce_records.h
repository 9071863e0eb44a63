// Damage clean-up records: the request parsed from the agent's JSON and the
// artifact report turned back into JSON.
//
// Ownership: texts are malloc-ed and owned by their record;
// zorb_event_free_dce_input_t frees an input with its texts. JSON results are
// malloc-ed and freed by the caller with free.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZORB_DCE_ACTION_FILE_BACKUP 1u
#define ZORB_DCE_ACTION_FOLDER_BACKUP 2u

typedef struct zorb_dce_input_t {
  char* triggerer;
  char* eventGuid;
  uint64_t eventTriggerTime;
  uint32_t dceArtifactActions;  // ZORB_DCE_ACTION_* bits
  int32_t subjectPID;
  uint32_t objectType;  // 1 file, 0 other
  char* objectUrl;
  char* objectFilepath;
  int32_t objectPID;
} zorb_dce_input_t;

typedef struct zorb_dce_artifact_t {
  const char* dceArtifactFileName;
  uint32_t action;  // 1 file backup, else folder backup
  int32_t status;
  const char* oriFileCreationTime;
  const char* oriFileLastAccessTime;
  const char* oriFileLastWriteTime;
  const char* oriFilePath;
  const char* oriFileHash;
} zorb_dce_artifact_t;

typedef struct zorb_dce_feedback_t {
  const zorb_dce_input_t* input;  // eventGuid, triggerer and actions are read from it
  const char* dctPtn;
  const char* dceArtifactFolder;
  const char* dceVer;
  uint32_t count;
  const zorb_dce_artifact_t* artifacts;  // count entries
} zorb_dce_feedback_t;

// Parsed clean-up request, or NULL on a NULL argument, bad JSON or no memory.
zorb_dce_input_t* zorb_event_parse_json_to_dce_input_t(const char* json);
void zorb_event_free_dce_input_t(zorb_dce_input_t* input);
// The artifact report as unformatted JSON, or NULL.
char* zorb_event_convert_dce_artifact_info_to_json_char(const zorb_dce_feedback_t* feedback);
// Not supported on this platform: logs and returns 0.
int zorb_event_dce_construct_feedback_metadata(char* json, const char* eventGuid);

#ifdef __cplusplus
}

#include <stddef.h>
static_assert(sizeof(zorb_dce_input_t) == 64);
#endif
