/*
 * Refreshes the working directory's links into ../patterns. RemoveStaleLinks first drops every
 * link that points there, then build_pattern_softlinks makes one link per current entry. A pattern
 * removed from ../patterns therefore loses its link, and a kept one is linked afresh instead of
 * clashing with its old link.
 */
#include "cmd_pattern_links.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "zorb_lock.h"
#include "zorb_log.h"

namespace cmd {

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

bool IsDotEntry(const char* name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0; }

void RemoveStaleLinks() {
  DirPtr dir(opendir("."));
  if (!dir) return;
  while (dirent* entry = readdir(dir.get())) {
    if (IsDotEntry(entry->d_name)) continue;
    char path[128];
    // A name whose path would not fit the 128-byte buffer is skipped rather than checked under a
    // cut name.
    if (snprintf(path, sizeof(path), "%s/%s", ".", entry->d_name) >= static_cast<int>(sizeof(path))) continue;
    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    char target[128] = {};
    ssize_t n = readlink(path, target, sizeof(target) - 1);
    // Only links whose target starts with ../patterns are removed; other links and regular files
    // stay. A target too long for the buffer is read cut short, which still keeps its prefix for
    // this test.
    if (n <= 0 || strncmp(target, "../patterns", strlen("../patterns")) != 0) continue;
    ZORB_LOG(7, "remove existing symbolic link=%s", path);
    unlink(path);
  }
}

}  // namespace

int build_pattern_softlinks() {
  // Refreshes from several request threads (and the server thread) would
  // remove each other's fresh links and fail on each other's new ones.
  static LockMutex refresh_mutex;
  ScopeLock guard(&refresh_mutex);
  RemoveStaleLinks();
  DirPtr dir(opendir("../patterns"));
  if (!dir) return 0;
  while (dirent* entry = readdir(dir.get())) {
    if (IsDotEntry(entry->d_name)) continue;
    char oldpath[128];
    char newpath[128];
    int a = snprintf(oldpath, sizeof(oldpath), "%s/%s", "../patterns", entry->d_name);
    int b = snprintf(newpath, sizeof(newpath), "%s/%s", ".", entry->d_name);
    int rc = 0;
    if (a >= static_cast<int>(sizeof(oldpath)) || b >= static_cast<int>(sizeof(newpath))) {
      errno = ENAMETOOLONG;  // a cut name would link the wrong file
      rc = -1;
    } else {
      rc = symlink(oldpath, newpath);
    }
    if (rc != 0) {
      int err = errno;
      ZORB_LOG(3, "%s(%d), oldpath=%s, newpath=%s symlink() failed, rc=%d", strerror(err), err, oldpath, newpath, rc);
      // The first failing entry ends the refresh, so later entries stay unlinked until the next
      // call. The result is the -1 from symlink or from the length check, and the reason appears
      // only in the log.
      return rc;
    }
    ZORB_LOG(7, "oldpath=%s, newpath=%s symlink() succeeded", oldpath, newpath);
  }
  return 0;
}

}  // namespace cmd
