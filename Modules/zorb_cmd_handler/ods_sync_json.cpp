/*
 * Turns the on-demand scan's JSON request into a zorb_ods_sync_request, and a result code plus
 * request and response into a JSON report. The records carry their fields at fixed byte offsets or
 * packed into 64-bit halves, so small accessors read and write those places, and both converters
 * go through them. convert_ods_sync_request first empties the request, then type-checks the parsed
 * object before copying anything. convert_ods_sync_report builds a cJSON tree owned by JsonPtr, so
 * each early return frees it, and yields an empty string on any failed add.
 */
#include "ods_sync_json.h"

#include <cjson/cJSON.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "cmd_names.h"

namespace cmd {

namespace {

// Lets std::unique_ptr free the whole cJSON tree, children included, on every return path.
struct JsonDeleter {
  void operator()(cJSON* json) const { cJSON_Delete(json); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

// memcpy reads four bytes at any alignment in host byte order, as WriteI32 writes them.
int32_t ReadI32(const uint8_t* at) {
  int32_t v;
  memcpy(&v, at, sizeof(v));
  return v;
}

void WriteI32(uint8_t* at, int32_t v) { memcpy(at, &v, sizeof(v)); }

// which 0 is the low 32 bits and 1 the high; for word 0x0000000400000003, Half(word, 0) is 3 and
// Half(word, 1) is 4.
int32_t Half(uint64_t word, int which) { return static_cast<int32_t>(static_cast<uint32_t>(word >> (32 * which))); }

// Frees what an earlier call left, so a failed parse leaves no stale batch id, trace id, action or
// paths; target_count bounds the loop, so only filled slots are freed.
void ResetRequest(zorb_ods_sync_request& request) {
  free(request.text);
  request.text = nullptr;
  for (int i = 0; i < request.target_count; ++i) free(request.targets[i]);
  free(request.targets);
  request.targets = nullptr;
  request.target_count = 0;
  memset(request.settings, 0, sizeof(request.settings));
}

// A text that is not UTF-8 (a file or archive member named in another
// encoding) is added with U+FFFD for each bad byte: the report must stay
// UTF-8, and a report that is not goes to the agent as no report at all.
bool AddString(cJSON* object, const char* name, const char* value) {
  return cJSON_AddStringToObject(object, name, Utf8Repaired(value).c_str()) != nullptr;
}

bool AddNumber(cJSON* object, const char* name, double value) {
  return cJSON_AddNumberToObject(object, name, value) != nullptr;
}

// The item joins the array before it is filled, so if a later add fails it is freed with the root
// instead of leaking.
bool AddDetection(cJSON* list, const zorb_ods_sync_infected_file& file) {
  cJSON* item = cJSON_CreateObject();
  if (item == nullptr) return false;
  cJSON_AddItemToArray(list, item);
  if (!AddString(item, "eventType", "am")) return false;
  cJSON* event = cJSON_AddObjectToObject(item, "event");
  if (event == nullptr) return false;
  // An empty id names no quarantined file, as a missing one does.
  std::string quarantine_id = (file.text3 && file.text3[0]) ? std::string(file.text3) + ".qtn" : std::string();
  // An error code of 2 is reported as 0; every other code passes through unchanged.
  int32_t error_code = OdsErrorCode(file);
  return AddString(event, "path", file.text1) && AddString(event, "virusName", file.text2) &&
         AddNumber(event, "virusMajorType", OdsVirusMajorType(file)) &&
         AddNumber(event, "action", OdsAgentActionFromEngine(OdsEngineAction(file))) &&
         AddString(event, "quarantineID", quarantine_id.c_str()) &&
         AddNumber(event, "errorCode", error_code == 2 ? 0 : error_code);
}

// The length of the longest prefix of text, at most limit bytes, that does
// not end inside a UTF-8 sequence.
size_t Utf8PrefixLength(const char* text, size_t limit) {
  // Asking strnlen for limit + 1 bytes tells whether the text is longer than limit without
  // scanning the rest of it.
  size_t n = strnlen(text, limit + 1);
  if (n <= limit) return n;
  n = limit;
  // Back over continuation bytes to the lead byte of the cut sequence.
  size_t lead = n;
  while (lead > 0 && (static_cast<unsigned char>(text[lead]) & 0xc0) == 0x80) --lead;
  // With limit 47 and text of 46 ASCII bytes followed by the two bytes of "é", text[47] is a
  // continuation byte, so lead steps back to 46 and the whole character is left out.
  return lead;
}

// True when a string of the JSON text holds U+0000 (raw or as the escape):
// the parsed C string would silently end there, and a cut path names
// another file.
bool HasNulInString(const char* text, size_t length) {
  // A raw NUL anywhere is refused outright; the loop below only has to find the escaped form
  // inside strings.
  if (memchr(text, '\0', length) != nullptr) return true;
  bool in_string = false;
  for (size_t i = 0; i < length; ++i) {
    char c = text[i];
    if (!in_string) {
      in_string = c == '"';
      continue;
    }
    if (c == '"') {
      in_string = false;
    } else if (c == '\\' && i + 1 < length) {
      if (text[i + 1] == 'u' && i + 5 < length && memcmp(text + i + 2, "0000", 4) == 0) return true;
      ++i;  // the escaped character, whatever it is, is not the string's end
    }
  }
  return false;
}

}  // namespace

// The double is compared exactly, so 1.5 or any unlisted value gives 255.
uint8_t OdsEngineActionFromAgent(double agent_action) {
  if (agent_action == 1) return 25;
  if (agent_action == 2) return 4;
  if (agent_action == 3) return 2;
  if (agent_action == 4) return 3;
  if (agent_action == 5) return 0;
  return 255;
}

// This is not the inverse of the agent-to-engine table: 0 and 25 both give 1, and 5 gives 6.
int OdsAgentActionFromEngine(int32_t engine_action) {
  switch (engine_action) {
    case 0: return 1;
    case 2: return 3;
    case 3: return 4;
    case 4: return 2;
    case 5: return 6;
    case 25: return 1;
    default: return 0;
  }
}

std::string OdsTraceId(const zorb_ods_sync_request& request) {
  // strnlen bounded by the field size stops even when all 48 bytes are non-NUL.
  const char* id = reinterpret_cast<const char*>(request.settings + kOdsTraceIdOffset);
  return std::string(id, strnlen(id, kOdsTraceIdSize));
}
uint8_t OdsAction(const zorb_ods_sync_request& request) { return request.settings[kOdsActionOffset]; }
uint8_t OdsLargeFile(const zorb_ods_sync_request& request) { return request.settings[kOdsLargeFileOffset]; }
uint32_t OdsFilesScanned(const zorb_ods_sync_response& response) {
  return static_cast<uint32_t>(ReadI32(response.results + kOdsScannedOffset));
}
uint32_t OdsFilesInfected(const zorb_ods_sync_response& response) {
  return static_cast<uint32_t>(ReadI32(response.results + kOdsInfectedOffset));
}
void OdsSetCounts(zorb_ods_sync_response& response, uint32_t scanned, uint32_t infected) {
  WriteI32(response.results + kOdsScannedOffset, static_cast<int32_t>(scanned));
  WriteI32(response.results + kOdsInfectedOffset, static_cast<int32_t>(infected));
}
int32_t OdsVirusMajorType(const zorb_ods_sync_infected_file& file) { return Half(file.value1, 0); }
int32_t OdsEngineAction(const zorb_ods_sync_infected_file& file) { return Half(file.value1, 1); }
int32_t OdsErrorCode(const zorb_ods_sync_infected_file& file) { return Half(file.value2, 0); }
void OdsSetDetection(zorb_ods_sync_infected_file& file, int32_t virus_major_type, int32_t engine_action,
                     int32_t error_code) {
  // Going through uint32_t keeps a negative virus type from sign-extending over the high half; -1
  // becomes low half 0xffffffff with the engine action untouched.
  file.value1 = (static_cast<uint64_t>(static_cast<uint32_t>(engine_action)) << 32) |
                static_cast<uint32_t>(virus_major_type);
  file.value2 = static_cast<uint32_t>(error_code);
}

int convert_ods_sync_request(zorb_ods_sync_request* request, const char* text, size_t length) {
  if (request == nullptr) return -1;
  // The reset happens before any check, so a rejected request is also left empty.
  ResetRequest(*request);
  // The check runs before parsing because the parsed strings are used as NUL-terminated C strings.
  if (text == nullptr || HasNulInString(text, length)) return -1;
  JsonPtr root(cJSON_ParseWithLength(text, length));
  if (!root || !cJSON_IsObject(root.get())) return -1;

  const cJSON* batch = cJSON_GetObjectItemCaseSensitive(root.get(), "batchID");
  const cJSON* trace = cJSON_GetObjectItemCaseSensitive(root.get(), "traceID");
  const cJSON* action = cJSON_GetObjectItemCaseSensitive(root.get(), "action");
  const cJSON* large = cJSON_GetObjectItemCaseSensitive(root.get(), "scanLargeFile");
  const cJSON* files = cJSON_GetObjectItemCaseSensitive(root.get(), "fileLists");
  if (!cJSON_IsString(batch) || !cJSON_IsString(trace) || !cJSON_IsNumber(action) || !cJSON_IsArray(files))
    return -1;
  if (large != nullptr && !cJSON_IsNumber(large)) return -1;

  request->text = strdup(batch->valuestring);
  if (request->text == nullptr) return -1;
  char* trace_id = reinterpret_cast<char*>(request->settings + kOdsTraceIdOffset);
  // One byte less than the field leaves room for the terminator written just below.
  size_t trace_length = Utf8PrefixLength(trace->valuestring, kOdsTraceIdSize - 1);
  memcpy(trace_id, trace->valuestring, trace_length);
  trace_id[trace_length] = '\0';
  request->settings[kOdsActionOffset] = OdsEngineActionFromAgent(action->valuedouble);
  // Any non-zero number counts as set; a missing member counts as 0.
  request->settings[kOdsLargeFileOffset] = (large != nullptr && large->valuedouble != 0) ? 1 : 0;

  int count = cJSON_GetArraySize(files);
  // An empty list leaves targets null and target_count 0.
  if (count == 0) return 0;
  request->targets = static_cast<char**>(calloc(static_cast<size_t>(count), sizeof(char*)));
  if (request->targets == nullptr) return -1;
  const cJSON* path = nullptr;
  cJSON_ArrayForEach(path, files) {
    if (!cJSON_IsString(path) || strlen(path->valuestring) >= kOdsMaxPathLength) return -1;
    char* copy = strdup(path->valuestring);
    if (copy == nullptr) return -1;
    // target_count grows only after a successful copy, so the next ResetRequest frees exactly the
    // paths stored before a rejected one.
    request->targets[request->target_count++] = copy;
  }
  return 0;
}

std::string convert_ods_sync_report(int32_t code, const zorb_ods_sync_request* request,
                                    const zorb_ods_sync_response* response) {
  JsonPtr root(cJSON_CreateObject());
  if (!root) return std::string();
  cJSON* object = root.get();
  // Once ok is false, the && chain skips every later add.
  bool ok = AddNumber(object, "errorCode", code);
  if (request != nullptr) {
    ok = ok && AddString(object, "batchID", request->text) &&
         AddString(object, "traceID", OdsTraceId(*request).c_str());
  }
  // A null response reports zero counts and an empty infectedFiles array.
  ok = ok && AddNumber(object, "numOfFileScanned", response ? OdsFilesScanned(*response) : 0) &&
       AddNumber(object, "numOfFileInfected", response ? OdsFilesInfected(*response) : 0);
  cJSON* list = ok ? cJSON_AddArrayToObject(object, "infectedFiles") : nullptr;
  if (list == nullptr) return std::string();
  for (const zorb_ods_sync_infected_file* file = response ? response->infected : nullptr; file; file = file->next) {
    if (!AddDetection(list, *file)) return std::string();
  }
  // Printed text comes from cJSON's allocator and is released with cJSON_free once it has been
  // copied.
  char* printed = cJSON_PrintUnformatted(object);
  if (printed == nullptr) return std::string();
  std::string report(printed);
  cJSON_free(printed);
  return report;
}

}  // namespace cmd
