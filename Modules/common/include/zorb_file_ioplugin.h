// Pieces the file-backed engine I/O plug-ins of the scanning modules share:
// opening a file to scan, finding an open file's current name, the
// attribute records of cf_GetAttrEx (the full status record from
// zorb_status_record.h), copying an engine's cleaned resource
// into a file, and removing or replacing a scanned file only while its name
// still refers to it, it holds what was scanned and no other name reaches
// it. A user links brenx.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include <cstdint>
#include <string>

#include "brenx.h"
#include "zorb_file_replace.h"
#include "zorb_log.h"
#include "zorb_status_record.h"
#include "zorb_time.h"

// Opens name (relative to dir_fd) read-only, never following a final link
// nor blocking on a FIFO; -1 (errno EINVAL) unless it is a regular file.
inline int ZorbOpenRegularFile(int dir_fd, const char* name) {
  const int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

// The current path of an open descriptor (through /proc/self/fd); 0 or -1.
inline int ZorbReadFdLink(int fd, char* out, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, out, size - 1);
  if (n < 0) {
    ZORB_LOG(5, "readlink(%s) failed: %s(%d)\n", link, strerror(errno), errno);
    return -1;
  }
  out[n] = '\0';
  return 0;
}

// cf_GetAttrEx's basic record (mask 0x1), 72 bytes at r.
inline void ZorbPutBasicRecord(uint8_t* r, const struct stat& st) {
  using namespace zorb_ioplugin_detail;
  uint64_t at, mt, ct;
  ZORBTimeStatToNs(st, at, mt, ct);
  memset(r, 0, 72);
  Put64(r + 0, 1);
  Put32(r + 8, 56);
  Put32(r + 16, st.st_mode);
  Put64(r + 24, ct);
  Put64(r + 32, mt);
  Put64(r + 40, at);
  Put64(r + 48, static_cast<uint64_t>(st.st_size));
  Put32(r + 64, st.st_uid);
  Put32(r + 68, st.st_gid);
}

constexpr int32_t kZorbCopyReadFailed = -96;
constexpr int32_t kZorbCopyWriteFailed = -97;

// Copies the resource from its current position into fd in 1024-byte
// chunks; 0, kZorbCopyReadFailed or kZorbCopyWriteFailed (logged).
inline int32_t ZorbCopyResource(VSResource* resource, int fd, uint64_t* written) {
  char buffer[1024];
  *written = 0;
  while (true) {
    uint16_t count = 0;
    const int rc = VSReadResource(resource, buffer, sizeof buffer, &count);
    if (rc < 0) {
      ZORB_LOG(3, "VSReadResource() failed: %d", rc);
      return kZorbCopyReadFailed;
    }
    if (count == 0) return 0;
    size_t done = 0;
    while (done < count) {
      const ssize_t n = write(fd, buffer + done, count - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ZORB_LOG(3, "write(%d) = %d failed: %s", fd, static_cast<int>(n), strerror(errno));
        return kZorbCopyWriteFailed;
      }
      done += static_cast<size_t>(n);
    }
    *written += count;
  }
}

constexpr int32_t kZorbReplaceRefused = -95;

// Whether the file whose attributes are now still holds what was scanned:
// the same file with the same size, modification time and change time. A
// write moves the first two; one whose modification time was set back
// still moves the change time. A rename or unlink moves the change time as
// well, so a file found under another name than the scanned one (moved)
// is judged by size and modification time alone.
inline bool ZorbSameScannedContent(const struct stat& scanned, const struct stat& now, bool moved = false) {
  return now.st_dev == scanned.st_dev && now.st_ino == scanned.st_ino && now.st_size == scanned.st_size &&
         now.st_mtim.tv_sec == scanned.st_mtim.tv_sec && now.st_mtim.tv_nsec == scanned.st_mtim.tv_nsec &&
         (moved || (now.st_ctim.tv_sec == scanned.st_ctim.tv_sec && now.st_ctim.tv_nsec == scanned.st_ctim.tv_nsec));
}

// 0 while an action named op may remove, replace or rewrite the scanned
// file at path, whose attributes are now; else kZorbReplaceRefused, logged:
// - another name reaches the file (more than one link): removing or
//   replacing one name would leave the detected bytes under the other;
// - the file changed since it was scanned (ZorbSameScannedContent): the
//   action would drop bytes nobody scanned.
inline int ZorbRefuseUnlessAsScanned(const struct stat& scanned, const struct stat& now, const char* op,
                                     const char* path, bool moved = false) {
  if (now.st_nlink > 1) {
    ZORB_LOG(3, "%s(%s) refused: the file has %lu links", op, path, static_cast<unsigned long>(now.st_nlink));
    return kZorbReplaceRefused;
  }
  if (!ZorbSameScannedContent(scanned, now, moved)) {
    ZORB_LOG(3, "%s(%s) refused: the file changed since it was scanned", op, path);
    return kZorbReplaceRefused;
  }
  return 0;
}

// Looks at the entry name of dir_fd, without following a link, for an
// action op on the scanned file: 0 when it is the scanned file (device and
// inode of scanned) and ZorbRefuseUnlessAsScanned lets the action go on
// (moved: the name is where the file was found after the scanned one was
// gone); -2 (errno ENOENT) when the name is gone; kZorbReplaceRefused
// (logged with path) when it holds something else or the file may not be
// acted on; -1 when the look fails otherwise.
inline int ZorbCheckScannedEntry(int dir_fd, const char* name, const struct stat& scanned, const char* op,
                                 const char* path, bool moved = false) {
  struct stat now {};
  if (fstatat(dir_fd, name, &now, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? -2 : -1;
  if (now.st_dev != scanned.st_dev || now.st_ino != scanned.st_ino) {
    ZORB_LOG(3, "%s(%s) refused: the name no longer refers to the scanned file", op, path);
    errno = EEXIST;
    return kZorbReplaceRefused;
  }
  if (ZorbRefuseUnlessAsScanned(scanned, now, op, path, moved) != 0) {
    errno = EEXIST;
    return kZorbReplaceRefused;
  }
  return 0;
}

// Replaces the entry name of dir_fd with the cleaned resource
// (zorb_file_replace.h): a new file beside it, without a name while it is
// written (a process killed then leaves nothing beside the user's file),
// given the original's owner and then mode, synced, named and renamed over
// the entry. original is the
// scanned file's attributes: before the copy and again right before the
// rename the entry must be that file, holding what was scanned, with no
// other name (ZorbCheckScannedEntry). The original is never unlinked first:
// any failure leaves it as it was, and rename() replaces a link planted
// under the name instead of following it.
// 0, kZorbReplaceRefused, kZorbCopyReadFailed or kZorbCopyWriteFailed.
inline int32_t ZorbReplaceFileAt(int dir_fd, const char* name, const struct stat& original, VSResource* resource,
                                 const char* path) {
  auto still_scanned = [&] {
    const int rc = ZorbCheckScannedEntry(dir_fd, name, original, "rename", path);
    if (rc == -2 || rc == -1) ZORB_LOG(3, "rename(%s) refused: %s", path, strerror(errno));
    return rc == 0;
  };
  if (!still_scanned()) return kZorbReplaceRefused;
  int32_t result = 0;
  int out_fd = -1;
  ZorbPendingReplace out(dir_fd, name, 0600, ZorbReplaceMode::kLessUmask, [&](int fd) {
    out_fd = fd;
    uint64_t written = 0;
    result = ZorbCopyResource(resource, fd, &written);
    if (result != 0) return false;
    // Owner first: a change of owner clears the set-ID bits of the mode.
    if (fchown(fd, original.st_uid, original.st_gid) != 0 || fchmod(fd, original.st_mode & 07777) != 0) {
      ZORB_LOG(3, "write(%d) = %d failed: %s", fd, -1, strerror(errno));
      result = kZorbCopyWriteFailed;
      return false;
    }
    return true;
  }, ZorbReplaceTemp::kUnnamed);
  if (out.Outcome() == ZorbReplaceOutcome::kCreateFailed) {
    ZORB_LOG(3, "open(%s) failed: %s", path, strerror(out.Error()));
    return kZorbReplaceRefused;
  }
  if (!out.Written()) {
    if (result == 0) {  // the sync or the close
      ZORB_LOG(3, "write(%d) = %d failed: %s", out_fd, -1, strerror(out.Error()));
      result = kZorbCopyWriteFailed;
    }
    return result;
  }
  if (!still_scanned()) return kZorbReplaceRefused;
  if (out.Commit() != ZorbReplaceOutcome::kDone) {
    ZORB_LOG(3, "write(%d) = %d failed: %s", out_fd, -1, strerror(out.Error()));
    return kZorbCopyWriteFailed;
  }
  return 0;
}

// Directory part and entry name of a path ("." and the path when it has no
// slash).
inline void ZorbSplitPath(const char* path, std::string* dir, std::string* name) {
  const std::string text = path;
  const size_t slash = text.rfind('/');
  *dir = slash == std::string::npos ? "." : slash == 0 ? "/" : text.substr(0, slash);
  *name = slash == std::string::npos ? text : text.substr(slash + 1);
}

// Removes the entry name of dir_fd only while it still is the scanned file
// (attributes scanned), holding what was scanned and reached by no other
// name: a file renamed over it, created in its place, a link planted there,
// a file written since the scan or one with another hard link is left
// alone. moved: name is the file's current name found after the scanned
// one was gone. 0; -2 (errno ENOENT) when the name is gone;
// kZorbReplaceRefused (logged with path) when it may not be removed; -1 when
// a call fails otherwise.
inline int ZorbUnlinkIfSame(int dir_fd, const char* name, const struct stat& scanned, const char* path,
                            bool moved = false) {
  const int rc = ZorbCheckScannedEntry(dir_fd, name, scanned, "unlink", path, moved);
  if (rc != 0) return rc;
  if (unlinkat(dir_fd, name, 0) != 0) return errno == ENOENT ? -2 : -1;
  return 0;
}

// As ZorbUnlinkIfSame for a path. Its directory is opened by name, which
// may follow a link swapped in for a parent: the identity check still
// removes nothing but the scanned file.
inline int ZorbUnlinkPathIfSame(const char* path, const struct stat& scanned, bool moved = false) {
  std::string dir, name;
  ZorbSplitPath(path, &dir, &name);
  const int dir_fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return errno == ENOENT ? -2 : -1;
  const int rc = ZorbUnlinkIfSame(dir_fd, name.c_str(), scanned, path, moved);
  const int saved = errno;
  close(dir_fd);
  errno = saved;
  return rc;
}
