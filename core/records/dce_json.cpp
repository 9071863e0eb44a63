// Damage clean-up: request parsing and the artifact report in JSON.
#include <cjson/cJSON.h>
#include <stdlib.h>
#include <string.h>

#include "json_util.h"
#include "zorb_dce_records.h"
#include "zorb_log.h"

namespace {

// Prefix comparison: only the known word's length is compared.
bool StartsWith(const char* text, const char* word) { return strncmp(text, word, strlen(word)) == 0; }

// Maps one accepted action word to its flag bit.
struct ActionWord {
  const char* word;
  uint32_t bit;  // 0: accepted without effect
};

// Matched by prefix in table order, so "file_backup_x" counts as file_backup. Reordering matters
// only if one word becomes a prefix of another.
constexpr ActionWord kActionWords[] = {
    {"file_backup", ZORB_DCE_ACTION_FILE_BACKUP},
    {"folder_backup", ZORB_DCE_ACTION_FOLDER_BACKUP},
    {"subject_process_dump", 0},
    {"object_process_dump", 0},
};

// Bits of the action array; an unknown word clears them and ends the array.
uint32_t ParseActions(const cJSON* array) {
  uint32_t bits = 0;
  const cJSON* item;
  cJSON_ArrayForEach(item, array) {
    // A non-string array item gives NULL here and is then treated as unknown.
    const char* word = cJSON_GetStringValue(item);
    const ActionWord* known = nullptr;
    for (const ActionWord& a : kActionWords)
      if (word && StartsWith(word, a.word)) {
        known = &a;
        break;
      }
    if (!known) {
      ZORB_LOG(3, "[DCE] Unknown dceArtifactAction type %s", word ? word : "(null)");
      // Discards the bits gathered so far: ["file_backup", "zip"] gives 0, not FILE_BACKUP.
      return 0;
    }
    // Dump words are accepted but add no bit, so ["subject_process_dump"] also gives 0.
    bits |= known->bit;
  }
  return bits;
}

// "file" gives 1. "proc", "url" and any other word give 0, but only the other words are logged;
// NULL gives 0 silently.
uint32_t ParseObjectType(const char* type) {
  if (!type) return 0;
  if (!strcmp(type, "file")) return 1;
  if (strcmp(type, "proc") && strcmp(type, "url")) ZORB_LOG(3, "[DCE] Unknown object type %s", type);
  return 0;
}

// Copies a string member; false only when a present string cannot be copied.
bool CopyString(const cJSON* object, const char* key, char** out, const char* failure) {
  // A missing or non-string member gives NULL, leaves *out untouched and counts as success.
  const char* value = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(object, key));
  if (!value) return true;
  *out = strdup(value);
  if (!*out) ZORB_LOG(3, "%s", failure);
  return *out != nullptr;
}

int32_t NumberOf(const cJSON* object, const char* key) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
  // A missing or non-number member gives 0; otherwise cJSON's integer form of the number is used.
  return cJSON_IsNumber(item) ? item->valueint : 0;
}

const char* ActionName(uint32_t action) {
  // Any value other than FILE_BACKUP is named folder_backup.
  return action == ZORB_DCE_ACTION_FILE_BACKUP ? "file_backup" : "folder_backup";
}

void AddTextOrNull(cJSON* object, const char* key, const char* value) {
  if (value)
    cJSON_AddStringToObject(object, key, value);
  else
    cJSON_AddNullToObject(object, key);
}

// Builds one dceArtifactInfo element, or returns NULL if the object cannot be created. NULL texts
// become JSON null, and failures of the individual adds are not checked.
cJSON* ArtifactEntry(const zorb_dce_artifact_t& a) {
  cJSON* entry = cJSON_CreateObject();
  if (!entry) return nullptr;
  AddTextOrNull(entry, "dceArtifactFileName", a.dceArtifactFileName);
  cJSON_AddStringToObject(entry, "action", ActionName(a.action));
  cJSON_AddNumberToObject(entry, "status", a.status);
  AddTextOrNull(entry, "oriFileCreationTime", a.oriFileCreationTime);
  AddTextOrNull(entry, "oriFileLastAccessTime", a.oriFileLastAccessTime);
  AddTextOrNull(entry, "oriFileLastWriteTime", a.oriFileLastWriteTime);
  AddTextOrNull(entry, "oriFilePath", a.oriFilePath);
  AddTextOrNull(entry, "oriFileHash", a.oriFileHash);
  return entry;
}

}  // namespace

extern "C" {

// Returns a caller-owned record, released with zorb_event_free_dce_input_t. It returns NULL for
// NULL text, unparsable JSON, allocation failure or a failed string copy.
zorb_dce_input_t* zorb_event_parse_json_to_dce_input_t(const char* json) {
  if (!json) {
    ZORB_LOG(3, "[DCE] ctx is NULL!");
    return nullptr;
  }
  cJSON* root = cJSON_Parse(json);
  if (!root) {
    ZORB_LOG(3, "[DCE] JSON parsing failed!");
    const char* where = cJSON_GetErrorPtr();
    // Only a short excerpt: the text came from outside.
    if (where) ZORB_LOG(7, "[DCE] Error before %.32s", where);
    return nullptr;
  }
  auto* input = static_cast<zorb_dce_input_t*>(calloc(1, sizeof(zorb_dce_input_t)));
  if (!input) {
    ZORB_LOG(3, "[DCE] Memory allocation failed!");
    cJSON_Delete(root);
    return nullptr;
  }
  bool ok = CopyString(root, "triggerer", &input->triggerer, "[DCE] Failed to allocate memory for triggerer");
  const char* trigger_time = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(root, "eventTriggerTime"));
  // Only a string value is read, in base 10: "1700" gives 1700, text that is not a number gives 0,
  // and a JSON number is ignored.
  if (trigger_time) input->eventTriggerTime = strtoull(trigger_time, nullptr, 10);
  input->subjectPID = NumberOf(root, "subjectPID");
  input->objectType =
      ParseObjectType(cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(root, "objectType")));
  const cJSON* actions = cJSON_GetObjectItemCaseSensitive(root, "dceArtifactActions");
  if (cJSON_IsArray(actions)) input->dceArtifactActions = ParseActions(actions);
  const cJSON* info = cJSON_GetObjectItemCaseSensitive(root, "objectInfo");
  if (cJSON_IsObject(info)) {
    // The && chain short-circuits, so once a copy fails the later copies are skipped; objectPID is
    // still read.
    ok = ok &&
         CopyString(info, "objectFilepath", &input->objectFilepath,
                    "[DCE] Failed to allocate memory for objectFilepath") &&
         CopyString(info, "objectUrl", &input->objectUrl, "[DCE] Failed to allocate memory for objectUrl");
    input->objectPID = NumberOf(info, "objectPID");
  }
  // Every kept string was copied out, so the tree can go before returning.
  cJSON_Delete(root);
  if (!ok) {
    // Frees whatever was copied. eventGuid is never set here and stays NULL from calloc.
    zorb_event_free_dce_input_t(input);
    return nullptr;
  }
  return input;
}

void zorb_event_free_dce_input_t(zorb_dce_input_t* input) {
  if (!input) return;
  free(input->triggerer);
  free(input->eventGuid);
  free(input->objectUrl);
  free(input->objectFilepath);
  free(input);
}

// Returns the report as a caller-owned string for free(), or NULL on failure.
char* zorb_event_convert_dce_artifact_info_to_json_char(const zorb_dce_feedback_t* feedback) {
  if (!feedback || !feedback->input) {
    ZORB_LOG(3, "[DCE] Invalid input data");
    return nullptr;
  }
  const zorb_dce_input_t* input = feedback->input;
  cJSON* root = cJSON_CreateObject();
  if (!root) {
    ZORB_LOG(3, "[DCE] Failed to create JSON object");
    return nullptr;
  }
  const char* failure = nullptr;
  // Required strings are added in order; the first failed add picks the log message and stops the
  // remaining adds.
  if (!cJSON_AddStringToObject(root, "eventGuid", input->eventGuid)) {
    failure = "[DCE] Failed to add eventGuid";
  } else if (!cJSON_AddStringToObject(root, "triggerer", input->triggerer)) {
    failure = "[DCE] Failed to add triggerer";
  } else {
    // dctPtn is optional and appears as JSON null when absent.
    AddTextOrNull(root, "dctPtn", feedback->dctPtn);
    if (!cJSON_AddStringToObject(root, "dceArtifactFolder", feedback->dceArtifactFolder))
      failure = "[DCE] Failed to add dceArtifactFolder";
    else if (!cJSON_AddStringToObject(root, "dceVer", feedback->dceVer))
      failure = "[DCE] Failed to add dceVer";
  }
  // The array is always present, but gets an entry only when the action bits equal exactly one
  // backup flag; both flags set together leave it empty.
  cJSON* actions = failure ? nullptr : cJSON_AddArrayToObject(root, "dceArtifactActions");
  if (!failure && !actions) failure = "[DCE] Failed to create JSON object";
  if (!failure && (input->dceArtifactActions == ZORB_DCE_ACTION_FILE_BACKUP ||
                   input->dceArtifactActions == ZORB_DCE_ACTION_FOLDER_BACKUP)) {
    bool file = input->dceArtifactActions == ZORB_DCE_ACTION_FILE_BACKUP;
    cJSON* word = cJSON_CreateString(ActionName(input->dceArtifactActions));
    if (!word || !cJSON_AddItemToArray(actions, word)) {
      // A word that failed to join the array is not owned by the tree, so it is deleted here;
      // deleting NULL does nothing.
      cJSON_Delete(word);
      failure = file ? "[DCE] Failed to add file_backup to array" : "[DCE] Failed to add folder_backup to array";
    }
  }
  cJSON* infos = failure ? nullptr : cJSON_AddArrayToObject(root, "dceArtifactInfo");
  if (!failure && !infos) failure = "[DCE] Failed to create dceArtifactInfo array";
  if (failure) {
    ZORB_LOG(3, "%s", failure);
    cJSON_Delete(root);
    return nullptr;
  }
  // NULL artifacts give an empty array. An entry that cannot be added is logged and skipped, and
  // the report is still produced.
  for (uint32_t i = 0; feedback->artifacts && i < feedback->count; ++i) {
    cJSON* entry = ArtifactEntry(feedback->artifacts[i]);
    if (!entry || !cJSON_AddItemToArray(infos, entry)) {
      ZORB_LOG(3, "[DCE] Failed to add artifact entry %u", i);
      cJSON_Delete(entry);
    }
  }
  // The copy is made with strdup, so the caller frees it with free().
  char* text = zorb_records::PrintUnformatted(root);
  cJSON_Delete(root);
  return text;
}

// Only logs why nothing is done and returns 0; json is never modified.
int zorb_event_dce_construct_feedback_metadata(char* json, const char* eventGuid) {
  if (!json)
    ZORB_LOG(3, "[DCE] json is NULL!");
  else if (!eventGuid)
    ZORB_LOG(3, "[DCE] eventGuid is NULL!");
  else
    ZORB_LOG(3, "[DCE] Unsupported platform");
  return 0;
}

}  // extern "C"
