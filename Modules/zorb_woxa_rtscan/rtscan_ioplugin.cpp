// The I/O plug-in callbacks over one walked file. Every open refuses to
// follow a final symbolic link and never blocks on a FIFO, and checks that
// what it opened is a regular file: an entry swapped after the walk looked
// at it is refused rather than read or rewritten, and a delete or clean
// acts on a name only while it still refers to the scanned descriptor, the
// file holds what was scanned and no other name reaches it.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "brenx.h"
#include "rtscan_internal.h"
#include "zorb_file_ioplugin.h"
#include "zorb_time.h"

namespace {

constexpr int32_t kReplaceRefused = -95;
constexpr int32_t kReplaceNoSource = -72;

woxa_scan_priv* Priv(void* context, const char* function) {
  if (context == nullptr) ZORB_LOG(3, "[RTSCAN]%s priv == NULL", function);
  return static_cast<woxa_scan_priv*>(context);
}

// A thread given up in its file's scan changes the file no more: that scan
// has ended without it and counted the file as failed. Asked again right
// before each change, as the calls before it may be where it was held.
bool GivenUp(const woxa_scan_priv* priv, const char* function) {
  if (zorb_hung_watch_self_given_up() == 0) return false;
  ZORB_LOG(3, "[RTSCAN]%s(%s) refused: its scan thread was given up", function, priv->path ? priv->path : "");
  return true;
}

// The lazy open of the read callbacks. The attributes of the open are the
// scanned state the actions compare with, so they are taken before the
// first read.
bool EnsureOpen(woxa_scan_priv* priv) {
  if (priv->fd >= 0) {
    if (!priv->st_valid) priv->st_valid = fstat(priv->fd, &priv->st) == 0;
    return true;
  }
  priv->fd = priv->dir_fd >= 0 && priv->name ? woxa_open_regular(priv->dir_fd, priv->name, &priv->st)
                                             : woxa_open_regular(AT_FDCWD, priv->path, &priv->st);
  priv->st_valid = priv->fd >= 0;
  priv->pos = 0;
  if (priv->fd < 0) {
    ZORB_LOG(3, "[RTSCAN]ERROR open(%s) %d (%s)", priv->path, errno, strerror(errno));
    return false;
  }
  return true;
}

// The directory and entry name a rewrite works in: the walk's directory
// descriptor, else the directory part of the path opened here (*owned set).
bool ResolveDir(const woxa_scan_priv* priv, int* dir_fd, std::string* name, bool* owned) {
  *owned = false;
  if (priv->dir_fd >= 0 && priv->name != nullptr) {
    *dir_fd = priv->dir_fd;
    *name = priv->name;
    return true;
  }
  std::string dir;
  ZorbSplitPath(priv->path, &dir, name);
  *dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (*dir_fd < 0) return false;
  *owned = true;
  return true;
}

// The file's attributes for a size, attribute or copy question. While the
// scan reads the file they are those of its open: the one stat of the read
// pass, which the actions also hold the file to (a file written since is
// refused there). Once an action has begun, the file as it is now: a size
// asked for a copy made after the scan is the size at that time.
int CurrentStat(const woxa_scan_priv* priv, struct stat* st) {
  if (!priv->acting && priv->st_valid) {
    *st = priv->st;
    return 0;
  }
  return fstat(priv->fd, st);
}

// Files up to this size are read whole once; the scan's readers (data
// type, engine, checks) each read them from the start.
constexpr int64_t kWholeFileMax = 64 * 1024;

// An action's first callback ends the read pass.
void StartAction(woxa_scan_priv* priv) { priv->acting = true; }

void DropWhole(woxa_scan_priv* priv) {
  if (priv->whole != priv->room) free(priv->whole);
  priv->whole = nullptr;
  priv->whole_len = 0;
  priv->whole_tried = false;
}

// The plug-in changes the file: its content is read again.
void Changed(woxa_scan_priv* priv) {
  StartAction(priv);
  DropWhole(priv);
}

// At the first read of a small file: one pread of all of it. Kept only when
// it ended within the size the attributes gave (a file that grew is read as
// it comes).
void ReadWhole(woxa_scan_priv* priv) {
  priv->whole_tried = true;
  struct stat st {};
  if (CurrentStat(priv, &st) != 0 || st.st_size <= 0 || st.st_size > kWholeFileMax) return;
  const size_t want = static_cast<size_t>(st.st_size) + 1;
  char* buf = want <= priv->room_size ? priv->room : static_cast<char*>(malloc(want));
  if (buf == nullptr) return;
  ssize_t n;
  do n = pread(priv->fd, buf, want, 0);
  while (n < 0 && errno == EINTR);
  if (n < 0 || static_cast<size_t>(n) == want) {
    if (buf != priv->room) free(buf);
    return;
  }
  priv->whole = buf;
  priv->whole_len = static_cast<uint32_t>(n);
  priv->whole_st = st;
}

// The whole-file copy serves a read only while the file keeps the
// attributes it had when the copy was read; a file written since is read
// from the descriptor from then on.
bool WholeStillCurrent(woxa_scan_priv* priv) {
  if (priv->whole == nullptr) return false;
  struct stat now {};
  if (CurrentStat(priv, &now) == 0 && ZorbSameScannedContent(priv->whole_st, now)) return true;
  DropWhole(priv);
  priv->whole_tried = true;
  return false;
}

int StatFor(woxa_scan_priv* priv, struct stat* st, bool full) {
  if (woxa_is_hook_file(priv) || (!full && priv->source == 1)) {
    if (woxa_rtscan_hook_getattr(priv, st) != 0) {
      ZORB_LOG(5, "woxa_rtscan_hook_getattr(%d) failed: %s(%d)\n", priv->fd, strerror(errno), errno);
      return -1;
    }
    return 0;
  }
  if (!EnsureOpen(priv) || CurrentStat(priv, st) != 0) {
    ZORB_LOG(5, "fstat(%d) failed: %s(%d)\n", priv->fd, strerror(errno), errno);
    return -1;
  }
  return 0;
}

// Removes the scanned file (the open descriptor fd, attributes scanned
// when opened) by its name, and only while the name still refers to it, it
// holds what was scanned and no other name reaches it: a file renamed over
// it, created in its place, a link swapped in, a file written since or one
// with another hard link stays, and the delete answers kReplaceRefused. A
// name that is gone falls back to the descriptor's current name when there
// is no walk directory.
int woxa_rtscan_local_unlink(int dir_fd, int fd, const struct stat& scanned, const char* path, const char* name) {
  int rc;
  if (dir_fd >= 0 && name != nullptr) {
    rc = ZorbUnlinkIfSame(dir_fd, name, scanned, path);
    if (rc != 0 && rc != kReplaceRefused) ZORB_LOG(5, "unlink(%s) failed: %s(%d)", path, strerror(errno), errno);
    return rc;
  }
  rc = ZorbUnlinkPathIfSame(path, scanned);
  if (rc == -2) {
    char real[1024];
    if (ZorbReadFdLink(fd, real, sizeof real) == 0) {
      rc = ZorbUnlinkPathIfSame(real, scanned, true);
      if (rc != 0 && rc != kReplaceRefused)
        ZORB_LOG(5, "unlink(%s(org_path=%s)) failed: %s(%d)", real, path, strerror(errno), errno);
      return rc;
    }
  }
  if (rc != 0 && rc != kReplaceRefused) ZORB_LOG(5, "unlink(%s) failed: %s(%d)", path, strerror(errno), errno);
  return rc;
}

// Writes the cleaned copy beside the original under a fresh name, gives it
// the original's owner and mode, syncs it and renames it over the original.
// The original is never unlinked first: any failure leaves it as it was.
// rename() replaces a directory entry and never follows a link planted in
// its place.
int32_t replace_local_file(woxa_scan_priv* priv, VSResource* resource) {
  if (!EnsureOpen(priv)) ZORB_LOG(3, "[RTSCAN]ERROR open(%s) %d (%s)", priv->path, errno, strerror(errno));
  if (priv->flags & kPrivNoUnlink) {
    ZORB_LOG(6, "replace_local_file(%s) failed: can't be unlinked", priv->path);
    return kReplaceRefused;
  }
  int rc = VSLseekResource(resource, 0, 0);
  if (rc < 0) {
    ZORB_LOG(6, "VSLseekResource() failed: %d", rc);
    return kReplaceNoSource;
  }
  // The attributes of the scan's open: the cleaned copy is made from what
  // was scanned, and replaces nothing else.
  if (priv->fd < 0 || !priv->st_valid) {
    ZORB_LOG(6, "fstat(%d) failed: %s", priv->fd, strerror(errno));
    return kReplaceNoSource;
  }
  const struct stat original = priv->st;
  int dir_fd = -1;
  std::string name;
  bool owned_dir = false;
  if (!ResolveDir(priv, &dir_fd, &name, &owned_dir)) {
    ZORB_LOG(3, "open(%s) failed: %s", priv->path, strerror(errno));
    return kReplaceRefused;
  }
  if (GivenUp(priv, __func__)) {
    if (owned_dir) close(dir_fd);
    return kReplaceRefused;
  }
  const int32_t result = ZorbReplaceFileAt(dir_fd, name.c_str(), original, resource, priv->path);
  if (owned_dir) close(dir_fd);
  return result;
}

// Without the hook (rtscan_hook_mode other than 0) a hook file is cleaned
// like any other: written beside and renamed over it, so a failed copy
// never leaves it cut short. Only a descriptor the hook itself hands out is
// rewritten in place, and cut to the new length only once all of it is in.
int32_t modify_local_file(woxa_scan_priv* priv, VSResource* resource) {
  if (rtscan_hook_mode != 0) return replace_local_file(priv, resource);
  int rc = VSLseekResource(resource, 0, 0);
  if (rc < 0) {
    ZORB_LOG(6, "VSLseekResource() failed: %d", rc);
    return kReplaceNoSource;
  }
  const int fd = woxa_rtscan_hook_reopen(priv, O_WRONLY);
  if (fd <= 0) {
    // The empty hook gives no descriptor to write through.
    ZORB_LOG(3, "open(%s) failed: %s", priv->path, fd < 0 ? strerror(errno) : "no descriptor");
    return kReplaceRefused;
  }
  int32_t result;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ZORB_LOG(3, "open(%s) failed: %s", priv->path, "not a regular file");
    result = kReplaceRefused;
  } else if ((result = static_cast<int32_t>(lseek(fd, 0, SEEK_SET))) != 0) {
    ZORB_LOG(3, "lseek(%s(%d),0,0) failed: %s(%d)", priv->path, fd, strerror(errno), errno);
  } else if (GivenUp(priv, __func__)) {
    result = kReplaceRefused;
  } else {
    uint64_t written = 0;
    result = ZorbCopyResource(resource, fd, &written);
    if (result == 0 && (result = ftruncate(fd, static_cast<off_t>(written))) != 0)
      ZORB_LOG(3, "ftruncate(%s(%d),0) failed: %s(%d)", priv->path, fd, strerror(errno), errno);
  }
  close(fd);
  return result;
}

// The descriptor is read-only: truncate through a writable reopen of the
// same (possibly unlinked) file.
int TruncateOpenFile(int fd) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  int wfd = open(link, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (wfd < 0) return -1;
  struct stat a {}, b {};
  int rc = -1;
  if (fstat(fd, &a) == 0 && fstat(wfd, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino && S_ISREG(b.st_mode))
    rc = ftruncate(wfd, 0);
  close(wfd);
  return rc;
}

int32_t delete_local_file(woxa_scan_priv* priv) {
  if (!EnsureOpen(priv)) return -1;
  if (priv->flags & kPrivNoUnlink) {
    ZORB_LOG(6, "delete_local_file(%s) failed: can't be unlinked", priv->path);
    return kReplaceRefused;
  }
  const bool hook = woxa_is_hook_file(priv);
  if (!hook && !priv->st_valid) {
    ZORB_LOG(3, "unlink(%s) refused: the scanned file is not open", priv->path);
    return kReplaceRefused;
  }
  if (GivenUp(priv, __func__)) return kReplaceRefused;
  int rc = hook ? woxa_rtscan_hook_unlink(priv)
                : woxa_rtscan_local_unlink(priv->dir_fd, priv->fd, priv->st, priv->path, priv->name);
  if (rc != -2) return rc;
  // Gone under every name: cut to nothing, but only the scanned bytes.
  struct stat now {};
  if (!hook &&
      (fstat(priv->fd, &now) != 0 || ZorbRefuseUnlessAsScanned(priv->st, now, "ftruncate", priv->path, true) != 0))
    return kReplaceRefused;
  int t = hook ? woxa_rtscan_hook_truncate(priv, 0) : TruncateOpenFile(priv->fd);
  if (t != 0) ZORB_LOG(5, "ftruncate(%s, 0) failed: %s(%d)", priv->path, strerror(errno), errno);
  return 0;
}

}  // namespace

namespace {

int OpenRegularAt(int dir_fd, const char* name, int follow, struct stat* st) {
  const int fd = openat(dir_fd, name, O_RDONLY | follow | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat own {};
  struct stat* out = st != nullptr ? st : &own;
  if (fstat(fd, out) != 0 || !S_ISREG(out->st_mode)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

}  // namespace

int woxa_open_regular(int dir_fd, const char* name, struct stat* st) {
  return OpenRegularAt(dir_fd, name, O_NOFOLLOW, st);
}

int woxa_reopen_regular(int path_fd, struct stat* st) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", path_fd);
  return OpenRegularAt(AT_FDCWD, link, 0, st);
}

size_t woxa_whole_room(int64_t size) {
  return size > 0 && size <= kWholeFileMax ? static_cast<size_t>(size) + 1 : 0;
}

woxa_scan_priv* woxa_scan_priv_new(const char* path, const char* name, int dir_fd, int fd, size_t room,
                                   const char* reached) {
  const size_t path_len = strlen(path) + 1;
  const size_t name_len = name ? strlen(name) + 1 : 0;
  const size_t reached_len = reached ? strlen(reached) + 1 : 0;
  if (room > static_cast<size_t>(kWholeFileMax) + 1) room = 0;
  void* block = malloc(sizeof(woxa_scan_priv) + path_len + name_len + reached_len + room);
  if (block == nullptr) return nullptr;
  auto* priv = new (block) woxa_scan_priv;
  char* tail = static_cast<char*>(block) + sizeof(woxa_scan_priv);
  priv->path = static_cast<char*>(memcpy(tail, path, path_len));
  tail += path_len;
  if (name != nullptr) {
    priv->name = static_cast<char*>(memcpy(tail, name, name_len));
    tail += name_len;
  }
  if (reached != nullptr) {
    priv->reached = static_cast<char*>(memcpy(tail, reached, reached_len));
    tail += reached_len;
  }
  if (room > 0) {
    priv->room = tail;
    priv->room_size = static_cast<uint32_t>(room);
  }
  priv->dir_fd = dir_fd;
  priv->fd = fd;
  return priv;
}

void woxa_scan_priv_free(woxa_scan_priv* priv) {
  if (priv == nullptr) return;
  if (priv->fd >= 0) close(priv->fd);
  DropWhole(priv);
  priv->~woxa_scan_priv();
  free(priv);
}

extern "C" {

int32_t woxa_rtscan_local_getsize_ex(void* context, uint64_t* size) {
  woxa_scan_priv* priv = Priv(context, __func__);
  WoxaCallWatch watch(priv);
  if (priv == nullptr || size == nullptr) return -1;
  struct stat st {};
  int rc;
  if (woxa_is_hook_file(priv)) {
    rc = woxa_rtscan_hook_getattr(priv, &st);
    if (rc != 0) ZORB_LOG(2, "woxa_rtscan_hook_getattr(%d) = %d %s", priv->fd, rc, strerror(errno));
  } else if (priv->fd == -1) {
    ZORB_LOG(7, "woxa_priv->fd == -1");
    rc = lstat(priv->path, &st);
    if (rc != 0) ZORB_LOG(2, "lstat(%s) = %d %s", priv->path, rc, strerror(errno));
  } else {
    rc = CurrentStat(priv, &st);
    if (rc != 0) ZORB_LOG(2, "fstat(%d) = %d %s", priv->fd, rc, strerror(errno));
  }
  if (rc != 0) {
    ZORB_LOG(3, "[RTSCAN]ERROR %s", __func__);
    return -1;
  }
  *size = static_cast<uint64_t>(st.st_size);
  return 0;
}

int32_t woxa_rtscan_local_getsize(void* context, int32_t* size) {
  uint64_t full = 0;
  if (size == nullptr || woxa_rtscan_local_getsize_ex(context, &full) != 0) return -1;
  // A reader of the 32-bit slot never sees a wrapped (negative or small)
  // size for a file of 2 GiB or more; the 64-bit slot has the real one.
  *size = full > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(full);
  return 0;
}

int32_t woxa_rtscan_local_seek(void* context, int32_t offset, int32_t* new_pos, int32_t whence) {
  woxa_scan_priv* priv = Priv(context, __func__);
  WoxaCallWatch watch(priv);
  if (priv == nullptr || !EnsureOpen(priv)) return -1;
  // Only the plug-in's own position moves: reads and writes name it.
  int64_t pos = -1;
  struct stat st {};
  if (whence == SEEK_SET) pos = offset;
  else if (whence == SEEK_CUR) pos = priv->pos + offset;
  else if (whence == SEEK_END && CurrentStat(priv, &st) == 0) pos = st.st_size + offset;
  if (pos < 0) {
    ZORB_LOG(2, "lseek() = %d\n", -1);
    errno = EINVAL;
    return -1;
  }
  priv->pos = pos;
  if (new_pos) *new_pos = static_cast<int32_t>(pos);
  return 0;
}

int32_t woxa_rtscan_local_read(void* context, char* buf, uint32_t len, uint32_t* read_count) {
  woxa_scan_priv* priv = Priv(context, __func__);
  WoxaCallWatch watch(priv);
  if (priv == nullptr || !EnsureOpen(priv)) return -1;
  if (!priv->whole_tried) ReadWhole(priv);
  if (WholeStillCurrent(priv)) {
    const int64_t left = priv->pos < priv->whole_len ? priv->whole_len - priv->pos : 0;
    const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(left, len));
    if (n > 0) memcpy(buf, priv->whole + priv->pos, n);
    priv->pos += n;
    if (read_count) *read_count = n;
    return 0;
  }
  ssize_t n;
  do n = pread(priv->fd, buf, len, static_cast<off_t>(priv->pos));
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    ZORB_LOG(2, "read(%d) failed(%d): %s(%d)\n", priv->fd, static_cast<int>(n), strerror(errno), errno);
    return -1;
  }
  priv->pos += n;
  if (read_count) *read_count = static_cast<uint32_t>(n);
  return 0;
}

int32_t woxa_rtscan_local_write(void* context, char* buf, uint32_t len, uint32_t* written) {
  woxa_scan_priv* priv = Priv(context, __func__);
  WoxaCallWatch watch(priv);
  if (priv == nullptr || !EnsureOpen(priv) || GivenUp(priv, __func__)) return -1;
  ssize_t n = pwrite(priv->fd, buf, len, static_cast<off_t>(priv->pos));
  if (n > 0) {
    priv->pos += n;
    Changed(priv);
  }
  if (n < 0) {
    ZORB_LOG(2, "read() = %d\n", static_cast<int>(n));
    ZORB_LOG(3, "[RTSCAN]ERROR %s", __func__);
    return -1;
  }
  if (written) *written = static_cast<uint32_t>(n);
  return 0;
}

int32_t woxa_rtscan_local_setsize(void* context, int32_t size) {
  woxa_scan_priv* priv = Priv(context, __func__);
  WoxaCallWatch watch(priv);
  if (priv == nullptr) return -1;
  if (woxa_is_hook_file(priv)) return GivenUp(priv, __func__) ? -1 : woxa_rtscan_hook_truncate(priv, size);
  if (!EnsureOpen(priv) || GivenUp(priv, __func__)) return -1;
  Changed(priv);
  int rc = ftruncate(priv->fd, size);
  if (rc != 0) {
    ZORB_LOG(2, "ftruncate() = %d\n", rc);
    return -1;
  }
  return 0;
}

int32_t woxa_rtscan_local_replace(void* context, void* resource) {
  woxa_scan_priv* priv = Priv(context, __func__);
  WoxaCallWatch watch(priv);
  if (priv == nullptr) return -1;
  if (GivenUp(priv, __func__)) return kReplaceRefused;
  Changed(priv);
  int32_t rc;
  if (resource != nullptr && priv->source == 1) {
    ZORB_LOG(5, "woxa_rtscan_local_replace() - modify_local_file(): doing");
    rc = modify_local_file(priv, static_cast<VSResource*>(resource));
    ZORB_LOG(5, "woxa_rtscan_local_replace() - modify_local_file(): done = %d", rc);
  } else if (resource != nullptr) {
    ZORB_LOG(5, "woxa_rtscan_local_replace() - replace_local_file(): doing");
    rc = replace_local_file(priv, static_cast<VSResource*>(resource));
    ZORB_LOG(5, "woxa_rtscan_local_replace() - replace_local_file(): done = %d", rc);
  } else {
    ZORB_LOG(5, "woxa_rtscan_local_replace() - delete_local_file(): doing");
    rc = delete_local_file(priv);
    ZORB_LOG(5, "woxa_rtscan_local_replace() - delete_local_file(): done = %d", rc);
  }
  return rc;
}

int32_t woxa_rtscan_local_getattr_ex(void* context, uint64_t mask, void* buf, int32_t* size) {
  woxa_scan_priv* priv = Priv(context, __func__);
  WoxaCallWatch watch(priv);
  if (priv == nullptr || size == nullptr || (buf == nullptr && *size > 0)) return -1;
  auto* out = static_cast<uint8_t*>(buf);
  const int32_t capacity = *size;
  int32_t used = 0;
  auto too_small = [&](int32_t need) {
    ZORB_LOG(5, "woxa_rtscan_local_getattr_ex(%d) failed: buffer too small(%d<%d)\n", priv->fd, capacity - used,
             need);
    return -1;
  };
  if (mask & 0x1000) {
    if (capacity - used < 104) return too_small(104);
    // The first one asked before the file's first read is the scan's own:
    // what its digests and a submission copy will be held to. It is the
    // open's attributes, the state the reads that follow are held to, and
    // the read pass goes on. Any other is what an action's guard holds the
    // file to: it and everything after it see the file as it is.
    if (!woxa_is_hook_file(priv)) {
      if (!priv->acting && !priv->whole_tried && !priv->pre_read_status_told) priv->pre_read_status_told = true;
      else StartAction(priv);
    }
    struct stat st {};
    if (StatFor(priv, &st, true) != 0) return -1;
    ZorbPutStatusRecord(out + used, st);
    used += 104;
  }
  if (mask & 0x1) {
    if (capacity - used < 72) return too_small(72);
    struct stat st {};
    if (StatFor(priv, &st, false) != 0) return -1;
    ZorbPutBasicRecord(out + used, st);
    used += 72;
  }
  if (mask & 0x8) {
    if (capacity - used < 1048) {
      ZORB_LOG(5, "rtscan_epsec_getattr_ex() failed: buffer too small");
      return -28;
    }
    if (!woxa_is_hook_file(priv)) return -54;
    // The empty hook fills nothing.
    used += 24;
  }
  *size = used;
  return 0;
}

// Header 72, slots 2 to 7 and 9; the release slot stays empty so records
// are freed with free(). The 64-bit size slot carries sizes the 32-bit one
// cannot.
const zorb_ioplugin woxa_rtscan_local_ioplugin = {
    72,
    0,
    nullptr,
    woxa_rtscan_local_getsize,
    woxa_rtscan_local_seek,
    woxa_rtscan_local_read,
    woxa_rtscan_local_write,
    woxa_rtscan_local_setsize,
    woxa_rtscan_local_replace,
    nullptr,
    woxa_rtscan_local_getattr_ex,
    nullptr,
    nullptr,
    woxa_rtscan_local_getsize_ex,
};

}  // extern "C"
