// zorb_feedback_metadata: release and the agent's JSON form.
#include <cjson/cJSON.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "json_util.h"
#include "zorb_ctx.h"
#include "zorb_feedback_metadata.h"
#include "zorb_log.h"

namespace {

using Text = char* zorb_feedback_metadata::*;
using Number = uint32_t zorb_feedback_metadata::*;

// Every owned text member, each freed by zorb_event_free_feedback_metadata. The static_assert
// turns any change in the list length into a compile error.
constexpr Text kTexts[] = {
    &zorb_feedback_metadata::eventGUID,         &zorb_feedback_metadata::infectedFilePath,
    &zorb_feedback_metadata::policyId,          &zorb_feedback_metadata::sectionId,
    &zorb_feedback_metadata::target,            &zorb_feedback_metadata::fileSha1,
    &zorb_feedback_metadata::fileSha256,        &zorb_feedback_metadata::fileMd5,
    &zorb_feedback_metadata::commandLine,       &zorb_feedback_metadata::objFileBaseName,
    &zorb_feedback_metadata::objFilePath,       &zorb_feedback_metadata::objFileSize,
    &zorb_feedback_metadata::objFileSHA1,       &zorb_feedback_metadata::objFileSHA256,
    &zorb_feedback_metadata::objFileMD5,        &zorb_feedback_metadata::objFileModificationTime,
    &zorb_feedback_metadata::objCommandLine,    &zorb_feedback_metadata::objProcessUserName,
    &zorb_feedback_metadata::objProcessLaunchTime, &zorb_feedback_metadata::operation,
    &zorb_feedback_metadata::detectionTime,
};
static_assert(sizeof kTexts / sizeof kTexts[0] == 21);

// How one root key is produced.
enum class Rule { Text, NumberIfSet, Special };

// One output key with its rule. Only the member pointer the rule uses is set; the other is
// nullptr.
struct KeyRow {
  const char* key;
  Rule rule;
  Text text;
  Number number;
};

// The key is the stringified member name, so each JSON key equals its field name.
#define TEXT(m) {#m, Rule::Text, &zorb_feedback_metadata::m, nullptr}
#define NUM(m) {#m, Rule::NumberIfSet, nullptr, &zorb_feedback_metadata::m}
#define SPECIAL(k) {k, Rule::Special, nullptr, nullptr}

// Root keys in the order the agent receives them.
constexpr KeyRow kKeys[] = {
    SPECIAL("eventType"),     TEXT(eventGUID),          SPECIAL("suspiciousLogEventGUID"),
    TEXT(infectedFilePath),   SPECIAL("scanType"),      TEXT(policyId),
    TEXT(sectionId),          TEXT(target),             NUM(targetType),
    TEXT(fileSha1),           TEXT(fileSha256),         TEXT(fileMd5),
    TEXT(commandLine),        NUM(plevoMaturityValue),  NUM(plevoPrevalenceValue),
    TEXT(objFileBaseName),    TEXT(objFilePath),        TEXT(objFileSize),
    TEXT(objFileSHA1),        TEXT(objFileSHA256),      TEXT(objFileMD5),
    NUM(objFileTrueType),     NUM(objFileSubTrueType),  TEXT(objFileModificationTime),
    NUM(objProcessPid),       TEXT(objCommandLine),     TEXT(objProcessUserName),
    TEXT(objProcessLaunchTime), SPECIAL("objFileRemoteAccess"), TEXT(operation),
    TEXT(detectionTime),      SPECIAL("logDate"),       SPECIAL("objHashId"),
};

// Parsed JSON text, or an empty object when the text is missing or not JSON.
cJSON* ParsedOrEmpty(const char* text) {
  // Missing or malformed text silently becomes {}.
  cJSON* item = text ? cJSON_Parse(text) : nullptr;
  return item ? item : cJSON_CreateObject();
}

// The additionalData object printed unformatted; NULL on failure.
char* PrintAdditionalData(const zorb_feedback_metadata* d) {
  cJSON* extra = cJSON_CreateObject();
  if (!extra) {
    ZORB_LOG(3, "[SuspEvt] Failed to create extraInfo object");
    return nullptr;
  }
  // brenx and dce hold JSON text and are embedded as objects, not as strings.
  cJSON_AddItemToObject(extra, "brenx", ParsedOrEmpty(d->brenx));
  cJSON_AddItemToObject(extra, "dce", ParsedOrEmpty(d->dce));
  cJSON* additional = cJSON_CreateObject();
  if (!additional) {
    ZORB_LOG(3, "[SuspEvt] Failed to create additionalData object");
    cJSON_Delete(extra);
    return nullptr;
  }
  if (d->process_chain_info)
    cJSON_AddItemToObject(additional, "process_chain_info", cJSON_Duplicate(d->process_chain_info, 1));
  cJSON_AddItemToObject(additional, "extra_info", extra);
  char* printed = cJSON_PrintUnformatted(additional);
  cJSON_Delete(additional);
  return printed;
}

// Values that the special keys need beyond the record itself.
struct Context {
  const zorb_feedback_metadata* data;
  const char* guid;
  const char* log_date;
};

void AddSpecial(cJSON* root, const char* key, const Context& ctx) {
  const zorb_feedback_metadata* d = ctx.data;
  if (!strcmp(key, "eventType")) {
    cJSON_AddStringToObject(root, key, "SuspiciousLogEvent");
  } else if (!strcmp(key, "suspiciousLogEventGUID")) {
    // The key is omitted when no GUID was generated.
    if (ctx.guid) cJSON_AddStringToObject(root, key, ctx.guid);
  } else if (!strcmp(key, "scanType")) {
    // A damage clean-up report carries its own scan context.
    if (!d->dce) cJSON_AddNumberToObject(root, key, d->scanType);
  } else if (!strcmp(key, "objFileRemoteAccess")) {
    // Any nonzero value becomes true.
    cJSON_AddBoolToObject(root, key, d->objFileRemoteAccess != 0);
  } else if (!strcmp(key, "logDate")) {
    // The decimal count of seconds from time(), formatted by the caller.
    cJSON_AddStringToObject(root, key, ctx.log_date);
  } else if (!strcmp(key, "objHashId")) {
    // 24 bytes fit any int64 in decimal: the longest, -9223372036854775808, is 20 characters plus
    // the NUL.
    char hash[24];
    snprintf(hash, sizeof hash, "%" PRId64, d->objHashId);
    cJSON_AddStringToObject(root, key, hash);
  }
}

// A freeable "" that is returned instead of NULL on the failure paths; it is NULL only if calloc
// fails.
char* EmptyText() { return static_cast<char*>(calloc(1, 1)); }

}  // namespace

extern "C" {

char* zorb_event_convert_feedback_metadata_to_json_string(zorb_feedback_metadata* data) {
  if (!data) {
    ZORB_LOG(3, "[SuspEvt] Input data is NULL!");
    return EmptyText();
  }
  cJSON* root = cJSON_CreateObject();
  if (!root) {
    ZORB_LOG(3, "[SuspEvt] JSON object creation failed!");
    return EmptyText();
  }
  // Holds the current time as decimal seconds for logDate.
  char log_date[26];
  int n = snprintf(log_date, sizeof log_date, "%llu", (unsigned long long)time(nullptr));
  if (n < 0 || n > 25) ZORB_LOG(3, "Error formatting time string");
  // Heap GUID. The root copies it when adding, so it is freed once the text is printed.
  char* guid = zorb_gen_guid();
  Context ctx{data, guid, log_date};

  // Output key order follows kKeys.
  for (const KeyRow& row : kKeys) {
    switch (row.rule) {
      case Rule::Text:
        if (data->*row.text) cJSON_AddStringToObject(root, row.key, data->*row.text);
        break;
      case Rule::NumberIfSet:
        // Zero means unset, so a real value of 0 is never sent.
        if (data->*row.number) cJSON_AddNumberToObject(root, row.key, data->*row.number);
        break;
      case Rule::Special:
        AddSpecial(root, row.key, ctx);
        break;
    }
  }

  // additionalData goes in as one string holding printed JSON, not as a nested object.
  char* additional = PrintAdditionalData(data);
  if (!additional || !cJSON_AddStringToObject(root, "additionalData", additional))
    ZORB_LOG(3, "[SuspEvt] Failed to convert additionalData to string");
  cJSON_free(additional);

  char* text = zorb_records::PrintUnformatted(root);
  cJSON_Delete(root);
  free(guid);
  // Printing failure also yields "" rather than NULL.
  if (!text) return EmptyText();
  ZORB_LOG(7, "[SuspEvt] Generated JSON -> %s", text);
  return text;
}

void zorb_event_free_feedback_metadata(zorb_feedback_metadata* data) {
  if (!data) {
    ZORB_LOG(3, "[SuspEvt] Received NULL data pointer");
    return;
  }
  for (Text t : kTexts) free(data->*t);
  // These three are owned outside kTexts and need their own release: a cJSON tree and two texts.
  cJSON_Delete(data->process_chain_info);
  free(data->brenx);
  free(data->dce);
  free(data);
}

}  // extern "C"
