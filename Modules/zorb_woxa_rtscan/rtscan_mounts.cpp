// The mount table a task reads at creation, and the module-wide list of file
// system types whose mounts the walk leaves alone.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "rtscan_internal.h"

namespace {

// Guards g_skip_filesystems: each function here that reads or replaces the list takes this lock
// first.
std::mutex g_skip_lock;
std::vector<std::string> g_skip_filesystems;

// Used in place of a caller's list when woxa_rtscan_set_skip_filesystems is given null.
const char* const kDefaultSkipped[] = {"nfs",   "nfs4",      "smb",       "smbfs",         "cifs",
                                       "glusterfs", "fuse.nfs", "fuse.cifs", "fuse.glusterfs"};

// Splits on runs of spaces and tabs and keeps at most five fields, ignoring the rest of the line;
// a blank line yields no fields.
std::vector<std::string> SplitFields(const std::string& line) {
  std::vector<std::string> fields;
  size_t pos = 0;
  while (pos < line.size() && fields.size() < 5) {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    if (pos >= line.size()) break;
    size_t end = pos;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
    fields.push_back(line.substr(pos, end - pos));
    pos = end;
  }
  return fields;
}

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

}  // namespace

std::string woxa_mount_unescape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a backslash followed by three octal digits is decoded, so "\040" becomes 4*8+0 = 32, a
    // space.
    if (text[i] == '\\' && i + 3 < text.size() && IsOctal(text[i + 1]) && IsOctal(text[i + 2]) &&
        IsOctal(text[i + 3])) {
      int value = (text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0');
      // "\000" stays as its four literal characters, and so does any value of 256 or more, such as
      // "\777" (511).
      if (value > 0 && value < 256) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::vector<woxa_mount_entry> woxa_mount_fs_init(const char* table_path) {
  std::vector<woxa_mount_entry> mounts;
  // "e" opens the file close-on-exec; if the open fails, the caller gets an empty table.
  FILE* table = fopen(table_path, "re");
  if (table == nullptr) {
    ZORB_LOG(3, "[RTSCAN]fopen(%s) failed: %s\n", table_path, strerror(errno));
    return mounts;
  }
  std::set<std::string> seen;
  char line[1024];
  while (fgets(line, sizeof line, table) != nullptr) {
    size_t len = strlen(line);
    // If no newline was read, the buffer filled before the line ended.
    const bool whole = len > 0 && line[len - 1] == '\n';
    if (whole) line[--len] = '\0';
    if (!whole && !feof(table)) {
      // A line longer than the buffer: skip its rest rather than read it
      // as further entries.
      int c;
      while ((c = fgetc(table)) != EOF && c != '\n') {
      }
    }
    std::vector<std::string> f = SplitFields(line);
    // Entries with fewer than four fields are dropped, and reading goes on with the next line.
    if (f.size() < 4) {
      ZORB_LOG(3, "[RTSCAN]Skip an invalid woxa_mount_fs entry...");
      ZORB_LOG(3, "[RTSCAN]woxa_mount_fs_init() failed.");
      continue;
    }
    woxa_mount_entry entry;
    entry.special = woxa_mount_unescape(f[0]);
    entry.mount_point = woxa_mount_unescape(f[1]);
    entry.fstype = f[2];
    entry.options = f[3];
    // Mount points are compared after unescaping; the first entry for a point is kept and any
    // later ones are dropped.
    if (!seen.insert(entry.mount_point).second) continue;
    mounts.push_back(std::move(entry));
  }
  fclose(table);
  // Byte-wise order by mount point, so "/" sorts before "/home".
  std::sort(mounts.begin(), mounts.end(),
            [](const woxa_mount_entry& a, const woxa_mount_entry& b) { return a.mount_point < b.mount_point; });
  for (const woxa_mount_entry& m : mounts)
    if (woxa_rtscan_fs_is_remote(m.fstype.c_str()))
      ZORB_LOG(6, "[RTSCAN]Remote file system:%s [%s]", m.mount_point.c_str(), m.fstype.c_str());
  return mounts;
}

// Exact, case-sensitive match against the current list; a null type is never remote.
bool woxa_rtscan_fs_is_remote(const char* fstype) {
  if (fstype == nullptr) return false;
  std::lock_guard<std::mutex> hold(g_skip_lock);
  for (const std::string& entry : g_skip_filesystems) {
    if (entry == fstype) {
      ZORB_LOG(6, "[RTSCAN]HIT Linux filesystem:[%s] [%s]", fstype, entry.c_str());
      return true;
    }
  }
  return false;
}

// Pieces are split on ':' and empty ones are kept: "nfs::cifs" gives "nfs", "", "cifs", and ""
// gives one empty entry.
void woxa_rtscan_set_skip_filesystems(const char* text) {
  std::vector<std::string> list;
  if (text != nullptr) {
    std::string rest = text;
    size_t pos = 0;
    while (true) {
      size_t end = rest.find(':', pos);
      list.push_back(rest.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
      if (end == std::string::npos) break;
      pos = end + 1;
    }
  } else {
    list.assign(std::begin(kDefaultSkipped), std::end(kDefaultSkipped));
  }
  // The list is built without the lock and swapped in, so a reader sees either the whole old list
  // or the whole new one.
  std::lock_guard<std::mutex> hold(g_skip_lock);
  g_skip_filesystems.swap(list);
  if (g_skip_filesystems.empty()) ZORB_LOG(5, "[RTSCAN]g_skip_filesystem_list is empty");
  int i = 0;
  for (const std::string& entry : g_skip_filesystems) ZORB_LOG(5, "[RTSCAN] %d:[%s]", i++, entry.c_str());
}

// Once cleared, woxa_rtscan_fs_is_remote returns false for every type.
void woxa_rtscan_clear_skip_filesystems() {
  std::lock_guard<std::mutex> hold(g_skip_lock);
  g_skip_filesystems.clear();
}

// The callback runs with g_skip_lock held, so it must not call the other functions here that take
// that lock.
RTSCAN_EXPORT void woxa_rtscan_foreach_skip_filesystems(void (*callback)(const char*, void*), void* data) {
  if (callback == nullptr) return;
  std::lock_guard<std::mutex> hold(g_skip_lock);
  for (const std::string& entry : g_skip_filesystems) callback(entry.c_str(), data);
}
