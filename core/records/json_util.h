// cJSON helpers shared by the record sources (not exported).
#pragma once

#include <cjson/cJSON.h>
#include <stdlib.h>
#include <string.h>

namespace zorb_records {

// Unformatted text of item as a malloc-ed string (the caller frees it with
// free whatever allocator hooks cJSON uses), or NULL.
inline char* PrintUnformatted(const cJSON* item) {
  char* printed = cJSON_PrintUnformatted(item);
  if (!printed) return nullptr;
  char* text = strdup(printed);
  cJSON_free(printed);
  return text;
}

}  // namespace zorb_records
