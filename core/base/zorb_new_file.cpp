#include "zorb_new_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace {

// Name collisions (a planted name, a temporary left by a killed run) are
// stepped over by drawing again; this many draws in a row all taken means
// something is filling the directory on purpose.
constexpr int kNameDraws = 32;

}  // namespace

ZorbNewFile::ZorbNewFile(int dir_fd, Kind kind, int access, mode_t mode, const DrawName& draw)
    : dir_fd_(dir_fd), draw_(draw) {
  if (kind == Kind::kUnnamed) {
    fd_ = openat(dir_fd_, ".", O_TMPFILE | access | O_CLOEXEC, mode);
    if (fd_ >= 0) return;
  }
  std::string name;
  for (int draw_no = 0; draw_no < kNameDraws; ++draw_no) {
    if (!draw_ || !draw_(&name)) {
      error_ = draw_ ? errno : EINVAL;
      return;
    }
    fd_ = openat(dir_fd_, name.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd_ >= 0) {
      temp_ = name;
      temp_held_ = true;
      return;
    }
    if (errno != EEXIST) {
      error_ = errno;
      return;
    }
  }
  error_ = EEXIST;
}

ZorbNewFile::~ZorbNewFile() {
  if (fd_ >= 0) close(fd_);
  if (temp_held_) unlinkat(dir_fd_, temp_.c_str(), 0);
}

bool ZorbNewFile::CloseNamed() {
  if (!temp_held_ || fd_ < 0) return true;
  const int fd = fd_;
  fd_ = -1;
  return close(fd) == 0;
}

bool ZorbNewFile::LinkFdAs(const std::string& name) {
  int rc = linkat(fd_, "", dir_fd_, name.c_str(), AT_EMPTY_PATH);
  if (rc != 0 && errno != EEXIST) {
    char proc[64];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd_);
    rc = linkat(AT_FDCWD, proc, dir_fd_, name.c_str(), AT_SYMLINK_FOLLOW);
  }
  return rc == 0;
}

// Gives an unnamed file a fresh temporary name.
bool ZorbNewFile::TakeTempName() {
  std::string name;
  for (int draw_no = 0; draw_no < kNameDraws; ++draw_no) {
    if (!draw_ || !draw_(&name)) {
      if (!draw_) errno = EINVAL;
      return false;
    }
    if (LinkFdAs(name)) {
      temp_ = name;
      temp_held_ = true;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  errno = EEXIST;
  return false;
}

void ZorbNewFile::SyncDir() {
  // The new name reaches the disk with the directory; the file is in place
  // whatever this answers. dir_fd_ may be O_PATH, which cannot be synced.
  const int dir = openat(dir_fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  fsync(dir);
  close(dir);
}

bool ZorbNewFile::ReplaceAs(const std::string& name) {
  if (placed_ || !ok()) {
    errno = placed_ ? EALREADY : EBADF;
    return false;
  }
  if (!temp_held_ && !TakeTempName()) return false;
  if (renameat(dir_fd_, temp_.c_str(), dir_fd_, name.c_str()) != 0) return false;
  temp_held_ = false;
  placed_ = true;
  SyncDir();
  return true;
}

// A hard link where the file system has them; where it refuses them (vfat,
// exFAT, many network shares and user-space file systems answer EPERM or
// EOPNOTSUPP) a rename that never replaces does the same in one call.
bool ZorbNewFile::NameTempWithoutReplacing(const std::string& name) {
  if (linkat(dir_fd_, temp_.c_str(), dir_fd_, name.c_str(), 0) == 0) {
    unlinkat(dir_fd_, temp_.c_str(), 0);
    temp_held_ = false;
    return true;
  }
  if (errno != EPERM && errno != EOPNOTSUPP) return false;
  const int refused = errno;
  if (renameat2(dir_fd_, temp_.c_str(), dir_fd_, name.c_str(), RENAME_NOREPLACE) == 0) {
    temp_held_ = false;
    return true;
  }
  // EINVAL or ENOSYS: no rename that never replaces here either, so the
  // file cannot be named without risking what is there.
  if (errno == EINVAL || errno == ENOSYS) errno = refused;
  return false;
}

bool ZorbNewFile::LinkAs(const std::string& name) {
  if (placed_ || !ok()) {
    errno = placed_ ? EALREADY : EBADF;
    return false;
  }
  if (temp_held_ ? !NameTempWithoutReplacing(name) : !LinkFdAs(name)) return false;
  placed_ = true;
  SyncDir();
  return true;
}
