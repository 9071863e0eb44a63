/*
 * Keeps a directory descriptor opened once by the constructor and does every later file operation
 * relative to it through the *at calls. Put writes one pattern file with zorb_replace_file_at, and
 * RemoveAllBut lists the directory and unlinks stale pattern files and leftover temporaries.
 * VersionOf is the single name test both rely on to tell pattern files from anything else. If the
 * open fails, fd_ stays -1 and both methods do nothing.
 */
#include "nubra_pattern_dir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string_view>
#include <vector>

#include "zorb_decimal.h"
#include "zorb_file_replace.h"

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
  const std::string_view digits(name + prefix);
  // One name a version: "07" is not version 7's file.
  if (digits.size() > 1 && digits[0] == '0') return false;
  uint64_t v = 0;
  if (!zorb_read_decimal(digits, UINT32_MAX, &v)) return false;
  version = static_cast<uint32_t>(v);
  return true;
}

bool PatternDir::Put(uint32_t version, const std::string& body) const {
  if (fd_ < 0) return false;
  return zorb_replace_file_at(fd_, NameOf(version), body.data(), body.size(), 0644, ZorbReplaceMode::kLessUmask) ==
         ZorbReplaceOutcome::kDone;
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
    std::string target;
    // What a killed download left is cleared with the old versions.
    const bool left = zorb_replace_temporary_of(e->d_name, &target) && VersionOf(target.c_str(), v);
    // A temporary goes whatever version it was written for, the kept one included; a pattern file
    // stays only when its own version equals version.
    if ((VersionOf(e->d_name, v) && v != version) || left) old.emplace_back(e->d_name);
  }
  for (const std::string& name : old) {
    struct stat st;
    // Only regular files are unlinked, so a directory or symlink carrying a pattern name stays;
    // AT_SYMLINK_NOFOLLOW makes a link be judged itself, not its target.
    if (fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      unlinkat(fd_, name.c_str(), 0);
  }
}
