#include "backup_target.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "brenx.h"

namespace brenx {

namespace {

constexpr int kTempAttempts = 16;

bool RandomTempName(std::string* name) {
  static const char kAlnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char r[6];
  if (RAND_bytes(r, sizeof r) != 1) return false;
  *name = ".brenx.";
  for (unsigned char c : r) *name += kAlnum[c % (sizeof kAlnum - 1)];
  return true;
}

}  // namespace

bool TrustedDirectory(int fd, uint32_t owner) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != 0 && st.st_uid != owner) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

int OpenTargetDirectory(const std::string& path, uint32_t owner, std::string* name, int* dir_fd) {
  const size_t slash = path.rfind('/');
  *name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name->empty() || *name == "." || *name == "..") return VS_RC_BAD_ARGUMENT;
  int cur = open(!path.empty() && path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (cur < 0) return VS_RC_NOT_FOUND;
  const std::string dirs = slash == std::string::npos ? std::string() : path.substr(0, slash);
  size_t at = 0;
  int rc = TrustedDirectory(cur, owner) ? 0 : VS_RC_UNSAFE_PATH;
  while (rc == 0 && at < dirs.size()) {
    size_t end = dirs.find('/', at);
    if (end == std::string::npos) end = dirs.size();
    const std::string part = dirs.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      rc = VS_RC_UNSAFE_PATH;
      break;
    }
    const int next = openat(cur, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      rc = errno == ENOENT ? VS_RC_NOT_FOUND : VS_RC_UNSAFE_PATH;
      break;
    }
    close(cur);
    cur = next;
    if (!TrustedDirectory(cur, owner)) rc = VS_RC_UNSAFE_PATH;
  }
  if (rc != 0) {
    close(cur);
    return rc;
  }
  *dir_fd = cur;
  return 0;
}

NewFileAt::NewFileAt(int dir_fd) : dir_fd_(dir_fd) {
  fd_ = openat(dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ >= 0) return;
  for (int attempt = 0; attempt < kTempAttempts && fd_ < 0; ++attempt) {
    if (!RandomTempName(&temp_)) break;
    fd_ = openat(dir_fd, temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0 && errno != EEXIST) break;
  }
  if (fd_ < 0) temp_.clear();
}

NewFileAt::~NewFileAt() {
  if (fd_ >= 0) close(fd_);
  if (!temp_.empty()) unlinkat(dir_fd_, temp_.c_str(), 0);
}

int NewFileAt::LinkAs(const char* name) {
  if (fd_ < 0 || linked_ || fsync(fd_) != 0) return VS_RC_WRITE_ERROR;
  int rc;
  if (temp_.empty()) {
    // Naming an unnamed file: through its descriptor (needs a capability),
    // else through its /proc link.
    rc = linkat(fd_, "", dir_fd_, name, AT_EMPTY_PATH);
    if (rc != 0 && errno != EEXIST) {
      char proc[64];
      snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd_);
      rc = linkat(AT_FDCWD, proc, dir_fd_, name, AT_SYMLINK_FOLLOW);
    }
  } else {
    rc = linkat(dir_fd_, temp_.c_str(), dir_fd_, name, 0);
  }
  if (rc != 0) return errno == EEXIST ? VS_RC_EXISTS : VS_RC_WRITE_ERROR;
  linked_ = true;
  const int sync = openat(dir_fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (sync >= 0) {
    fsync(sync);
    close(sync);
  }
  return 0;
}

}  // namespace brenx
