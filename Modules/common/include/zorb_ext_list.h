// Extension lists of a profile (extensions to scan, to exclude, to block),
// read one way by every module that selects files by them: the on-demand
// walk picks the files it hands over, scan control decides again on each
// one, and both must agree on which files an entry names.
//
// - An entry may be written with or without its leading dot: ".com" and
//   "com" are the same entry.
// - A file's extension is the text after the last dot of its last path
//   component ("" when that component has no dot), without a dot.
// - Entries and extensions are compared without regard to ASCII case.
#pragma once

#include <string.h>
#include <strings.h>

// The entry as compared: the text after one leading dot, or the entry
// itself. Points into the entry.
inline const char* zorb_ext_entry_text(const char* entry) {
  if (entry == nullptr) return "";
  return entry[0] == '.' ? entry + 1 : entry;
}

// The extension of a path's last component ('/' or '\\' separated), without
// its dot; points into the path, "" when there is none.
inline const char* zorb_ext_of_path(const char* path) {
  if (path == nullptr) return "";
  // The path's last dot, unless a separator follows it: then the last
  // component has none. Asked once for every file a walk meets, so the path
  // is searched by the C library's word-wide searches, not byte by byte.
  const char* dot = strrchr(path, '.');
  if (dot == nullptr || strpbrk(dot + 1, "/\\") != nullptr) return "";
  return dot + 1;
}

// Whether the list entry names the extension. An empty entry (a blank list
// item, or "." alone) names files without an extension.
inline bool zorb_ext_entry_matches(const char* entry, const char* extension) {
  return strcasecmp(zorb_ext_entry_text(entry), extension != nullptr ? extension : "") == 0;
}
