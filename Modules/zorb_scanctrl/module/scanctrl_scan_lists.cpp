// The three lists a scan result keeps: detections, objects, errors.
#include <cstdlib>
#include <cstring>
#include <string>

#include "scanctrl_datatype.h"
#include "scanctrl_scan.h"

namespace {

char* DupOrNull(const char* text) { return text ? strdup(text) : nullptr; }

// ";ext;" inside a ";a;b;" list: ext is one whole entry, so one holding a
// ';' is none.
bool ListHas(const char* list, const std::string& ext) {
  if (list == nullptr) return false;
  if (ext.empty()) return strstr(list, ";;") != nullptr;
  if (ext.find(';') != std::string::npos) return false;
  const size_t n = ext.size();
  for (const char* at = strstr(list, ext.c_str()); at != nullptr; at = strstr(at + 1, ext.c_str())) {
    if (at > list && at[-1] == ';' && at[n] == ';') return true;
  }
  return false;
}

// A file of a type whose row takes any extension mismatches when other
// types claim its extension and no row of its own type does.
uint32_t ClaimedByOtherTypes(const std::string& ext, int32_t type, int32_t subtype) {
  const std::vector<DataTypePair>* claims = RowsAcceptingExtension(ext);
  if (claims == nullptr) return 0;
  for (const DataTypePair& claim : *claims)
    if (claim.type == type && (claim.subtype == subtype || claim.subtype == -1)) return 0;
  return 1;
}

// Entries one result keeps in each list, whatever the options say: a file
// of a thousand bytes can hold a million detections, each a node held until
// the file ends and an event to the agent. What lies past it is counted.
constexpr int32_t kMaxListed = 4096;

int32_t Bound(int32_t option) { return option < kMaxListed ? option : kMaxListed; }

}  // namespace

int sctrl_scan_add_virus_info(zorb_scan_result* r, const char* detail, const char* name, uint32_t kind,
                              uint32_t type) {
  if (r == nullptr) return -1;
  if (r->virus_count >= Bound(sctrl_virus_info_count)) {
    if (V(r).nr_unlisted++ == 0)
      ZORB_LOG(4, "[SCAN/%X] %s: more than %d detections, the rest are counted only", V(r).scan_id,
               r->target_path ? r->target_path : "", r->virus_count);
    return -1;
  }
  auto* node = static_cast<zorb_scan_virus_info*>(calloc(1, sizeof(zorb_scan_virus_info)));
  if (node == nullptr) return -1;
  if (name) g_strlcpy(node->name, name, sizeof node->name);
  node->compressed_path = DupOrNull(detail);
  node->reserved72 = static_cast<int32_t>(kind);
  node->virus_major_type = static_cast<int32_t>(type);
  node->file_ctime_ns = V(r).ctime_ns;
  node->file_mtime_ns = V(r).mtime_ns;
  node->sha1 = DupOrNull(r->detected_sha1);
  if ((detail && !node->compressed_path) || (r->detected_sha1 && !node->sha1)) {
    free(node->compressed_path);
    free(node->sha1);
    free(node);
    return -1;
  }
  if (r->virus_tail)
    r->virus_tail->next = node;
  else
    r->virus_head = node;
  r->virus_tail = node;
  r->virus_count++;
  return 0;
}

zorb_scan_result_note* sctrl_scan_add_error_info(zorb_scan_result* r, const char* detail, int32_t code) {
  if (r == nullptr || r->note_count >= Bound(sctrl_error_info_count)) return nullptr;
  auto* node = static_cast<zorb_scan_result_note*>(calloc(1, sizeof(zorb_scan_result_note)));
  if (node == nullptr) return nullptr;
  node->text = DupOrNull(detail);
  node->value = static_cast<uint64_t>(static_cast<int64_t>(code));
  zorb_scan_result_note** tail = &r->note_head;
  while (*tail) tail = &(*tail)->next;
  *tail = node;
  r->note_count++;
  return node;
}

zorb_scan_result_item* sctrl_scan_add_object_info(zorb_scan_result* r, const char* name, const char* ext,
                                                  int32_t type, int32_t subtype, uint32_t* mismatch) {
  if (r == nullptr || r->item_count >= Bound(sctrl_object_info_count)) return nullptr;
  auto* node = static_cast<zorb_scan_result_item*>(calloc(1, sizeof(zorb_scan_result_item)));
  if (node == nullptr) return nullptr;
  if (name) node->text1 = strdup(("(" + std::string(name) + ")").c_str());
  node->value1 = static_cast<uint32_t>(type) | (static_cast<uint64_t>(static_cast<uint32_t>(subtype)) << 32);
  const DataTypeRow* row = FindDataTypeRow(type, subtype);
  if (row == nullptr) row = DataTypeFirstRow();
  if (row) node->text2 = DupOrNull(row->mime);
  uint32_t mis = 0;
  if (ext && *ext && row) {
    std::string lower(ext);
    for (char& c : lower) c = static_cast<char>(g_ascii_tolower(c));
    node->text3 = strdup(lower.c_str());
    if (row->extensions && row->extensions[0] == '*') {
      mis = ClaimedByOtherTypes(lower, type, subtype);
    } else if (!ListHas(row->extensions, lower)) {
      mis = 1;
    }
  } else if (ext && *ext) {
    node->text3 = strdup(ext);
  }
  node->value2 = mis;
  if (mismatch) *mismatch = mis;
  // item_extra holds the tail while the scan runs, so long archives append
  // in constant time; the request side clears it before the result leaves.
  auto* tail = reinterpret_cast<zorb_scan_result_item*>(r->item_extra);
  if (tail == nullptr) {
    tail = r->item_head;
    while (tail && tail->next) tail = tail->next;
  }
  if (tail)
    tail->next = node;
  else
    r->item_head = node;
  r->item_extra = reinterpret_cast<uint64_t>(node);
  r->item_count++;
  return node;
}

int sctrl_scan_set_action_result(zorb_scan_result* r, int when, int action, int status) {
  if (r == nullptr || r->virus_tail == nullptr) return -1;
  if (when == 2) {
    r->virus_tail->act_1st = static_cast<uint8_t>(action);
    r->virus_tail->act_1st_result = status;
  } else if (when == 3) {
    r->virus_tail->act_2nd = static_cast<uint8_t>(action);
    r->virus_tail->act_2nd_result = status;
  } else {
    return -1;
  }
  return 0;
}
