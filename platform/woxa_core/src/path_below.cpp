/*
 * Opens directories below a root descriptor one path component at a time, and removes a file below
 * a root. Symlinked components and ".." are refused, so the walk cannot leave the root through
 * them. UniqueFd closes the descriptor it owns; OpenDirBelow hands back a new one, and UnlinkBelow
 * returns an errno value.
 */
#include "woxa_core/path_below.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace WoxaCore {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) close(fd_);
    fd_ = o.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) close(fd_);
}

UniqueFd OpenDirBelow(int rootFd, const std::string& relative, bool create) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  // Works on a duplicate of rootFd so the caller's descriptor is never closed. An empty relative
  // path returns just this duplicate.
  UniqueFd at(fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
  if (!at) return {};
  size_t start = 0;
  while (start < relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    const std::string part = relative.substr(start, end - start);
    start = end + 1;
    // Doubled slashes and "." are skipped, so "a//./b" walks only a and b.
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      errno = EINVAL;
      return {};
    }
    int fd = openat(at.get(), part.c_str(), kFlags);
    if (fd < 0 && errno == ENOENT && create) {
      // EEXIST is accepted in case another process creates the directory between the open and the
      // mkdir.
      if (mkdirat(at.get(), part.c_str(), 0755) != 0 && errno != EEXIST) return {};
      fd = openat(at.get(), part.c_str(), kFlags);
    }
    if (fd < 0) return {};
    at = UniqueFd(fd);
  }
  return at;
}

// Example: "a/b/c.txt" gives parent "a/b" and leaf "c.txt". "c.txt" gives an empty parent, and
// "a/" gives an empty leaf.
void SplitParent(const std::string& relative, std::string& parent, std::string& leaf) {
  const size_t slash = relative.rfind('/');
  if (slash == std::string::npos) {
    parent.clear();
    leaf = relative;
  } else {
    parent = relative.substr(0, slash);
    leaf = relative.substr(slash + 1);
  }
}

int UnlinkBelow(const std::string& root, const std::string& relative) {
  UniqueFd rootFd(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!rootFd) return errno;
  std::string parent, leaf;
  SplitParent(relative, parent, leaf);
  if (leaf.empty() || leaf == "." || leaf == "..") return EINVAL;
  UniqueFd dir = OpenDirBelow(rootFd.get(), parent, false);
  // A missing parent directory counts as success, the same as a missing file.
  if (!dir) return errno == ENOENT ? 0 : errno;
  if (unlinkat(dir.get(), leaf.c_str(), 0) != 0 && errno != ENOENT) return errno;
  return 0;
}

}  // namespace WoxaCore
