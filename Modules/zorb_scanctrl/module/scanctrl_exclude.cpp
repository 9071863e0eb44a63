// Directory, file, extension, MIME and process exclusions of a profile.
#include "scanctrl_exclude.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "scanctrl_internal.h"
#include "wildar.h"
#include "zorb_actions.h"
#include "zorb_ext_list.h"
#include "zorb_exception_request.h"

namespace {

constexpr uint32_t kExtWildcardBit = 0x2;

bool IsSep(char c) { return c == '/' || c == '\\'; }

bool exclusion_matching(const char** list, const char* text) {
  if (list == nullptr) return false;
  for (const char** p = list; *p != nullptr; ++p)
    if (match_wildcard_utf8(*p, text) != 0) return true;
  return false;
}

// Entries are read as the on-demand walk reads them (zorb_ext_list.h): the
// leading dot optional, case ignored; a wildcard entry loses its dot too.
bool ExtMatches(const char** list, const char* ext, uint32_t flags) {
  if (list == nullptr) return false;
  for (const char** p = list; *p != nullptr; ++p) {
    const bool hit = (flags & kExtWildcardBit) ? match_wildcard_utf8(zorb_ext_entry_text(*p), ext) != 0
                                                : zorb_ext_entry_matches(*p, ext);
    if (hit) return true;
  }
  return false;
}

bool cmp_dir_prefix(const char* path, const char* pattern) {
  const size_t n = strlen(pattern);
  if (n == 0 || strncasecmp(path, pattern, n) != 0) return false;
  return IsSep(pattern[n - 1]) || IsSep(path[n]);
}

struct PathParts {
  long last_sep = -1;   // the last separator, -1 none
  long last_dot = -1;   // the last dot of the file name, -1 none
  size_t name_end = 0;  // where the file name ends: the stream's ':' or the end
};

// A ':' inside a directory name is part of that name, and so is every ':' of
// a path from '/': there ':' is an ordinary name character and files have no
// streams. Elsewhere the first ':' of the last component begins the file's
// stream; one before any separator is a drive letter's.
PathParts SplitPath(const char* path, size_t len) {
  PathParts parts;
  parts.name_end = len;
  for (size_t i = len; i > 0; --i) {
    if (IsSep(path[i - 1])) {
      parts.last_sep = static_cast<long>(i - 1);
      break;
    }
  }
  const size_t name_start = static_cast<size_t>(parts.last_sep + 1);
  if (path[0] != '/') {
    if (memchr(path, ':', strcspn(path, "/\\")) != nullptr) SCAN_LOG(7, "drive letter in %s", path);
    const void* colon = parts.last_sep >= 0 ? memchr(path + name_start, ':', len - name_start) : nullptr;
    if (colon != nullptr) parts.name_end = static_cast<size_t>(static_cast<const char*>(colon) - path);
  }
  for (size_t i = parts.name_end; i > name_start; --i) {
    if (path[i - 1] == '.') {
      parts.last_dot = static_cast<long>(i - 1);
      break;
    }
  }
  return parts;
}

bool KnowDrive(ExcludeTarget* t) {
  if (t->drive_name[0] != '\0') return true;
  if (t->volume_query == nullptr) return false;
  char name[3] = {0};
  if (t->volume_query(t->volume_ctx, name) != 0) return false;
  t->drive_name[0] = name[0];
  t->drive_name[1] = name[1];
  return true;
}

// Asks the exception module whether the process is excepted.
bool wildcard_process_matching(const char* process_path) {
  _zorb_event* e = zorb_event_alloc(0);
  if (e == nullptr) return false;
  // Lent for the synchronous send only.
  zorb_exception_match_request request{ZORB_EXCEPTION_MATCH_PATH, process_path};
  e->to = ZORB_EVENT_EXCEPTION;
  e->from = ZORB_EVENT_SCANENGINE;
  e->type = ZORB_EVENT_EXCEPTION_WILDCARD_MATCH;
  e->data = &request;
  send_zorb_event_sync(e);
  const bool yes = e->result != nullptr && e->result_size > 0 &&
                   static_cast<const uint8_t*>(e->result)[0] != 0;
  e->data = nullptr;
  zorb_event_release(e);
  return yes;
}

}  // namespace

int cmp_path(ExcludeTarget* t, const char* path, const char* pattern, bool prefix) {
  if (pattern[0] != '\0' && pattern[0] != '\\' && pattern[1] == ':' && t->drive_offset > 0) {
    if (t->location_kind != 0) return 1;
    if (static_cast<size_t>(t->drive_offset) > strlen(path)) return 1;
    const char* rest = path + t->drive_offset;
    const bool hit = prefix ? cmp_dir_prefix(rest, pattern + 2) : strcasecmp(rest, pattern + 2) == 0;
    if (!hit || !KnowDrive(t)) return 1;
    return strncasecmp(t->drive_name, pattern, 2) == 0 ? 0 : 1;
  }
  const bool hit = prefix ? cmp_dir_prefix(path, pattern) : strcasecmp(path, pattern) == 0;
  return hit ? 0 : 1;
}

int scanctrl_exclude_decide(ExcludeTarget* t, const _scanctrl_am_config_info* info) {
  if (t->path == nullptr) return 0;
  // 1. Split the path into its directory, extension and stream. Paths of any
  // length are split and matched: a walk reaches files past PATH_MAX, and
  // their exclusions hold like any other.
  const size_t len = strlen(t->path);
  const PathParts parts = SplitPath(t->path, len);
  // The directory part, in place (every file of a scan passes here).
  std::string_view dir;
  if (parts.last_sep == 0)
    dir = std::string_view(t->path, 1);
  else if (parts.last_sep < 0)
    dir = "\\";
  else
    dir = std::string_view(t->path, static_cast<size_t>(parts.last_sep));
  std::string& ext = t->extension;
  ext.clear();
  if (parts.last_dot >= 0)
    ext.assign(t->path + parts.last_dot + 1, parts.name_end - static_cast<size_t>(parts.last_dot) - 1);
  const bool has_stream = parts.name_end < len;

  if (info == nullptr) {
    SCAN_LOG(3, "pam_config_info == NULL");
    return 0;
  }
  // 4. Directories to scan.
  if (!(t->scan_type == 1 && (t->profile_type == 2 || t->profile_type == 3)) &&
      info->scan_dir_array != nullptr) {
    bool tried = false, inside = false;
    for (const char** p = info->scan_dir_array; *p != nullptr && !inside; ++p) {
      if (strchr(*p, '*') != nullptr) continue;
      tried = true;
      inside = cmp_path(t, t->path, *p, true) == 0;
    }
    if (tried && !inside) {
      SCAN_LOG(7, "Not in the scan_dir_array");
      return 6;
    }
  }
  // 5. Excluded, then blocked extensions.
  if (!has_stream) {
    if (ExtMatches(info->extlist_ProcessExclude, ext.c_str(), info->extlist_match_flags)) return 5;
    if (ExtMatches(info->extlist_ProcessBlock, ext.c_str(), info->extlist_match_flags)) return 9;
  }
  // 6. Wildcard exclusions.
  if (t->location_kind == 0 || t->location_kind == 2) {
    // The directory and its separator.
    std::string text(dir);
    size_t from = 0;
    if (text[0] == '/') {
      text.push_back('/');
    } else if (KnowDrive(t)) {
      text.push_back('\\');
      if (t->drive_offset >= 2 && static_cast<size_t>(t->drive_offset) <= text.size()) {
        from = static_cast<size_t>(t->drive_offset - 2);
        text[from] = t->drive_name[0];
        text[from + 1] = t->drive_name[1];
      }
    }
    if (exclusion_matching(info->exception_dir_list, text.c_str() + from)) return 6;
    const char* name;
    if (t->path[0] == '/') {
      name = strrchr(t->path, '/') + 1;
    } else {
      const char* b = strrchr(t->path, '\\');
      const char* s = strrchr(t->path, '/');
      name = b ? b + 1 : s ? s + 1 : t->path;
    }
    if (exclusion_matching(info->exception_file_list, name)) return 7;
    if (t->process_path != nullptr && t->process_path[0] != '\0' &&
        wildcard_process_matching(t->process_path))
      return 15;
  }
  // 7. Exact exclusions.
  if (info->exception_file_list != nullptr)
    for (const char** p = info->exception_file_list; *p != nullptr; ++p)
      if (cmp_path(t, t->path, *p, false) == 0) return 7;
  if (info->exception_dir_list != nullptr)
    for (const char** p = info->exception_dir_list; *p != nullptr; ++p)
      if (cmp_path(t, t->path, *p, true) == 0) return 6;
  // 8. Extensions to scan.
  if (!has_stream && info->extlist_Process != nullptr)
    return ExtMatches(info->extlist_Process, ext.c_str(), info->extlist_match_flags) ? 0 : 5;
  return 0;
}

int file_in_exclude_table(void*, _scanctrl_am_config_info* info, zorb_scan_result* result) {
  if (result == nullptr) return 0;
  ExcludeTarget t;
  t.path = result->target_path;
  t.location_kind = result->remote_access;
  t.scan_type = result->kind2;
  t.profile_type = result->scan_kind;
  t.drive_offset = result->skip_offset;
  t.drive_name[0] = result->path_prefix[0];
  t.drive_name[1] = result->path_prefix[0] ? result->path_prefix[1] : '\0';
  t.process_path = result->process_image_path;
  const int outcome = scanctrl_exclude_decide(&t, info);
  // The content checks read the extension from the result.
  if (!t.extension.empty()) {
    free(result->file_ext);
    result->file_ext = strdup(t.extension.c_str());
  }
  return outcome;
}

int scanctrl_mime_type_matching(const char* mime, const char** patterns) {
  if (mime == nullptr) return 0;
  return exclusion_matching(patterns, mime) ? 1 : 0;
}

int scanctrl_mime_list_outcome(const _scanctrl_am_config_info* info, const char* mime) {
  // No type known (the file's type record could not be kept): the lists
  // cannot judge it, and a file no list judged is scanned, never left out.
  if (info == nullptr || mime == nullptr) return 0;
  int outcome = 0;
  if (info->mime_typelist_Process != nullptr && !scanctrl_mime_type_matching(mime, info->mime_typelist_Process))
    outcome = ZORB_SCAN_OUTCOME_EXCLUDED_MIME_TYPE;
  if (scanctrl_mime_type_matching(mime, info->mime_typelist_ProcessExclude)) outcome = ZORB_SCAN_OUTCOME_EXCLUDED_MIME_TYPE;
  if (scanctrl_mime_type_matching(mime, info->mime_typelist_ProcessBlock)) outcome = ZORB_SCAN_OUTCOME_BLOCKED_MIME_TYPE;
  return outcome;
}

const char* scanctrl_get_fname_offset(const char* path, int32_t* sep, int32_t* dot, int32_t* colon) {
  if (path == nullptr) return path;
  for (int32_t i = 0; path[i] != '\0'; ++i) {
    if (IsSep(path[i]) && sep) *sep = i + 1;
    if (path[i] == '.' && dot) *dot = i + 1;
    if (path[i] == ':' && colon) *colon = i + 1;
  }
  return path;
}
