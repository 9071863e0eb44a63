// The top-N scanned-files cache and its two reports.
#include "scanctrl_topn.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "zorb_agent_text.h"
#include "zorb_log.h"

ZORBTopNScannedFilesCache topNScannedFiles(1000, 1);

// A line longer than 4095 characters, such as one with a very long path, is cut short by snprintf.
void ZORBTopNScannedFilesValue::Dump(const std::string&, const ZORBTopNScannedFilesValue& value, std::string& out) {
  char text[4096];
  snprintf(text, sizeof text, "file[%s] size[%jd] openCount[%jd] closeCount[%jd]", value.file.c_str(),
           static_cast<intmax_t>(value.size), static_cast<intmax_t>(value.openCount),
           static_cast<intmax_t>(value.closeCount));
  out = text;
}

// For a known path, file and size take the newest values, openCount and closeCount are summed (2
// then 3 gives 5), hit_count goes up by one, and extra is replaced, so mode 2 ranks by the last
// scan's duration only. The node then moves to the end of the list. The result is true on both
// paths.
bool ZORBTopNScannedFilesCache::AddCacheNode(const std::string& key, const ZORBTopNScannedFilesValue& value,
                                             DumpFunc dump, FreeFunc free, uint64_t duration) {
  ScopeLock lock(&mutex_);
  if (Node* node = Find(key)) {
    node->value.file = value.file;
    node->value.size = value.size;
    node->value.openCount += value.openCount;
    node->value.closeCount += value.closeCount;
    node->hit_count++;
    node->extra = duration;
    node->dump = dump;
    node->free = free;
    list_.MoveToLast(node);
    return true;
  }
  // The lock is already held here, which is why the locked variant of insert is used.
  InsertLocked(key, value, dump, free, duration);
  return true;
}

// *out is set to null first, so it stays null when the array cannot be made; a failed item ends
// the loop and the rows made so far are still printed.
void ZORBTopNScannedFilesCache::GetTopNMetrics(char** out, int32_t n, bool with_time) const {
  if (out == nullptr) return;
  *out = nullptr;
  std::unique_ptr<cJSON, void (*)(cJSON*)> array(cJSON_CreateArray(), cJSON_Delete);
  if (!array) return;
  // Rows gives nothing in mode 0 or when n is not positive, so the report is then an empty array.
  for (const auto& row : Rows(n)) {
    cJSON* item = cJSON_CreateObject();
    if (item == nullptr) break;
    // The agent reads the report as UTF-8: other names as escapes of their bytes.
    cJSON_AddStringToObject(item, "item", zorb_agent_text(row.value.file.c_str()).c_str());
    cJSON_AddNumberToObject(item, "count", static_cast<double>(row.count));
    if (with_time) cJSON_AddNumberToObject(item, "timeInUs", static_cast<double>(row.duration));
    cJSON_AddNumberToObject(item, "size", static_cast<double>(row.value.size));
    cJSON_AddNumberToObject(item, "openCount", static_cast<double>(row.value.openCount));
    cJSON_AddNumberToObject(item, "closeCount", static_cast<double>(row.value.closeCount));
    cJSON_AddItemToArray(array.get(), item);
  }
  *out = cJSON_PrintUnformatted(array.get());
}

void ZORBTopNScannedFilesCache::DumpTopNToFile(const char* path) const {
  // The size is logged even when no path is given.
  ZORB_LOG(7, "[TOPN %s Cache] type=%d, size=%u", "Scanned File", static_cast<int>(mode_), Size());
  if (path == nullptr) return;
  FILE* f = fopen(path, "w");
  if (f == nullptr) return;
  int i = 1;
  // At most 10 rows, ranked the same way as the JSON report; each row gets its own heading,
  // numbered from 1.
  for (const auto& row : Rows(10)) {
    fprintf(f, "Top %d %s [%d]:\n", 10, "Scanned File", i++);
    fprintf(f, " Name                 = %s\n", zorb_agent_text(row.value.file.c_str()).c_str());
    fprintf(f, " Count                = %ju\n", static_cast<uintmax_t>(row.count));
    fprintf(f, " LastScanDuration(us) = %ju\n", static_cast<uintmax_t>(row.duration));
    fprintf(f, " Size                 = %jd\n", static_cast<intmax_t>(row.value.size));
    fprintf(f, " OpenCount            = %jd\n", static_cast<intmax_t>(row.value.openCount));
    fprintf(f, " CloseCount           = %jd\n", static_cast<intmax_t>(row.value.closeCount));
  }
  fclose(f);
}
