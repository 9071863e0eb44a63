#include "nubra_pattern_dir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace {

constexpr char kPrefix[] = "nubra_bloom.";

std::string NameOf(uint32_t version) { return kPrefix + std::to_string(version); }

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

}  // namespace

PatternDir::PatternDir(const std::string& path) {
  fd_ = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

PatternDir::~PatternDir() {
  if (fd_ >= 0) close(fd_);
}

bool PatternDir::VersionOf(const char* name, uint32_t& version) {
  const size_t prefix = sizeof kPrefix - 1;
  if (strncmp(name, kPrefix, prefix) != 0) return false;
  const char* digits = name + prefix;
  const size_t n = strlen(digits);
  if (n == 0 || n > 10 || (n > 1 && digits[0] == '0')) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (digits[i] < '0' || digits[i] > '9') return false;
    v = v * 10 + static_cast<uint64_t>(digits[i] - '0');
  }
  if (v > UINT32_MAX) return false;
  version = static_cast<uint32_t>(v);
  return true;
}

bool PatternDir::Put(uint32_t version, const std::string& body) const {
  if (fd_ < 0) return false;
  const std::string name = NameOf(version);
  const std::string tmp = name + ".tmp";
  const int out = openat(fd_, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out < 0) return false;
  size_t written = 0;
  while (written < body.size()) {
    const ssize_t n = write(out, body.data() + written, body.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  const bool whole = written == body.size() && fsync(out) == 0;
  if (close(out) != 0 || !whole || renameat(fd_, tmp.c_str(), fd_, name.c_str()) != 0) {
    unlinkat(fd_, tmp.c_str(), 0);
    return false;
  }
  return true;
}

void PatternDir::RemoveAllBut(uint32_t version) const {
  if (fd_ < 0) return;
  // A descriptor of its own for the listing: closedir closes it.
  const int list_fd = openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return;
  std::unique_ptr<DIR, DirCloser> dir(fdopendir(list_fd));
  if (!dir) {
    close(list_fd);
    return;
  }
  std::vector<std::string> old;
  // Bounded: a directory of endless names cannot hold the update.
  constexpr size_t kMaxEntries = 100000;
  size_t seen = 0;
  while (dirent* e = readdir(dir.get())) {
    if (++seen > kMaxEntries) break;
    uint32_t v = 0;
    if (VersionOf(e->d_name, v) && v != version) old.emplace_back(e->d_name);
  }
  for (const std::string& name : old) {
    struct stat st;
    if (fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      unlinkat(fd_, name.c_str(), 0);
  }
}
