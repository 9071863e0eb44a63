// Reaching files below a directory without following symbolic links.
#pragma once

#include <string>

namespace WoxaCore {

// Owns one file descriptor; -1 when empty.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Opens the directory `relative` below the directory rootFd, one part at a
// time with O_NOFOLLOW, so a symbolic link anywhere on the way fails the
// call (errno ELOOP or ENOTDIR) instead of leading elsewhere. Empty and "."
// parts are skipped; ".." is refused (EINVAL). With create, missing
// directories are made 0755. Returns an empty UniqueFd on failure.
UniqueFd OpenDirBelow(int rootFd, const std::string& relative, bool create);

// Splits "a/b/c" into "a/b" and "c" ("" and "c" for a plain name).
void SplitParent(const std::string& relative, std::string& parent, std::string& leaf);

// Deletes the file root/relative, reaching it without following links.
// Returns 0 when it is gone (or was never there), else an errno value.
int UnlinkBelow(const std::string& root, const std::string& relative);

}  // namespace WoxaCore
