// Unnamed temporaries and the start-up sweep of named leftovers.
#include "scanctrl_temp_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "scanctrl_quarantine_files.h"
#include "zorb_log.h"

namespace {

using qtn::Fd;

constexpr char kCopyPrefix[] = "clean_virus.";
constexpr char kEnginePrefix[] = ".brenx.";
// Only the length and the prefix are checked: a matching name is exactly the prefix plus six
// characters, so "clean_virus." (12 characters) matches names of 18 and ".brenx." (7) names of 13.
constexpr size_t kRandomPart = 6;  // mkstemp's XXXXXX

// The six trailing characters are not checked against mkstemp's alphabet; any name of the right
// length with either prefix counts as one of these temporaries.
bool IsOwnName(const char* name) {
  const size_t n = strlen(name);
  for (const char* prefix : {kCopyPrefix, kEnginePrefix}) {
    const size_t p = strlen(prefix);
    if (n == p + kRandomPart && strncmp(name, prefix, p) == 0) return true;
  }
  return false;
}

}  // namespace

int sctrl_open_private_temp(const char* dir) {
  // An unnamed file is tried first; the named fallback below is used only when this open fails.
  int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string name = std::string(dir) + "/" + kCopyPrefix + "XXXXXX";
  fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  // A sweep that took the name first has already done the unlink.
  if (flock(fd, LOCK_EX) != 0 || (unlink(name.c_str()) != 0 && errno != ENOENT)) {
    // errno is saved because the cleanup unlink and close may overwrite it, and the caller must
    // see the error of the step that failed.
    const int saved = errno;
    unlink(name.c_str());
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

void sctrl_sweep_temporaries(const char* dir) {
  // Every later lookup goes through this descriptor (openat, fstatat, unlinkat), so each one
  // resolves against the same directory that was listed.
  Fd dir_fd(open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir_fd.get() < 0) return;
  std::vector<std::string> names;
  {
    // fdopendir hands its descriptor to the DIR and closedir closes it, so a duplicate is listed
    // and dir_fd stays open for the removals.
    const int list_fd = dup(dir_fd.get());
    DIR* d = list_fd >= 0 ? fdopendir(list_fd) : nullptr;
    if (d == nullptr) {
      if (list_fd >= 0) close(list_fd);
      return;
    }
    // Names are collected before anything is removed, so no entry is unlinked while readdir is
    // still walking the directory.
    while (const dirent* e = readdir(d))
      if (IsOwnName(e->d_name)) names.push_back(e->d_name);
    closedir(d);
  }
  for (const std::string& name : names) {
    // O_NONBLOCK keeps a FIFO that carries a matching name from blocking the open; the S_ISREG
    // test then skips it.
    Fd file(openat(dir_fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat held {}, now {};
    if (file.get() < 0 || fstat(file.get(), &held) != 0 || !S_ISREG(held.st_mode)) continue;
    if (flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;  // its maker is alive
    // The name is looked up again and must still be the file that was locked (same device and
    // inode); if it was replaced after the open, it is left alone.
    if (fstatat(dir_fd.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != held.st_dev ||
        now.st_ino != held.st_ino)
      continue;
    if (unlinkat(dir_fd.get(), name.c_str(), 0) == 0)
      ZORB_LOG(4, "[SCAN] removed the leftover temporary file %s/%s", dir, name.c_str());
  }
}
