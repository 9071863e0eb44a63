/*
 * Writes new file content to a unique temporary file and flushes it, then renames it over the
 * target and flushes the directory, so the replacement is all or nothing. PendingReplacement
 * carries the state between the two steps, and ReplaceFile runs both in one call.
 */
#include "cmd_file_replace.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace cmd {

namespace {

bool WriteAll(int fd, const void* data, size_t length) {
  const auto* p = static_cast<const char*>(data);
  while (length > 0) {
    ssize_t n = write(fd, p, length);
    // EINTR is retried and a short write continues from where it stopped. A zero count ends with
    // failure, so the loop cannot spin.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// The rename itself must reach the disk too.
void SyncDirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  // "file" gives ".", "/file" gives "/", and "a/b/file" gives "a/b". Failures to open or sync the
  // directory are ignored.
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

PendingReplacement::PendingReplacement(const std::string& path, const std::string& tmp_prefix, const void* data,
                                       size_t length, mode_t mode)
    : path_(path) {
  std::vector<char> name(tmp_prefix.begin(), tmp_prefix.end());
  for (char c : std::string(".XXXXXX")) name.push_back(c);
  name.push_back('\0');
  int fd = mkostemp(name.data(), O_CLOEXEC);
  // tmp_name_ is set even when mkostemp fails; it then holds the template with its XXXXXX.
  tmp_name_ = name.data();
  if (fd < 0) return;
  // mkostemp creates the file with mode 0600, so fchmod runs only for other modes. close is
  // checked even when an earlier step failed, and any failure removes the temporary file.
  bool ok = (mode == 0600 || fchmod(fd, mode) == 0) && WriteAll(fd, data, length) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok) {
    unlink(tmp_name_.c_str());
    return;
  }
  written_ = true;
}

PendingReplacement::~PendingReplacement() {
  if (written_ && !committed_) unlink(tmp_name_.c_str());
}

bool PendingReplacement::Commit() {
  // A second Commit returns true without renaming again; a Commit after a failure returns false.
  if (!written_ || committed_) return committed_;
  if (rename(tmp_name_.c_str(), path_.c_str()) != 0) {
    unlink(tmp_name_.c_str());
    written_ = false;
    return false;
  }
  committed_ = true;
  SyncDirectoryOf(path_);
  return true;
}

ReplaceResult ReplaceFile(const std::string& path, const std::string& tmp_prefix, const void* data, size_t length,
                          std::string& tmp_name, mode_t mode) {
  PendingReplacement pending(path, tmp_prefix, data, length, mode);
  tmp_name = pending.TmpName();
  if (!pending.Written()) return ReplaceResult::kWriteFailed;
  return pending.Commit() ? ReplaceResult::kDone : ReplaceResult::kRenameFailed;
}

}  // namespace cmd
