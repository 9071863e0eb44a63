#include "zorb_file_replace.h"

#include <dirent.h>
#include <stdio.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Name collisions (a planted name, a temporary left by a killed run) are
// stepped over by drawing again; this many draws in a row all taken means
// something is filling the directory on purpose.
constexpr int kNameDraws = 32;

constexpr std::string_view kTmpMark = ".tmp.";
constexpr size_t kSuffixLength = 6;
// A directory listed for temporaries is read this far at the most.
constexpr size_t kMaxListed = 100000;

bool WriteAll(int fd, const void* data, size_t length) {
  const auto* p = static_cast<const char*>(data);
  while (length > 0) {
    const ssize_t n = write(fd, p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool RandomSuffix(std::string* out) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char r[kSuffixLength];
  if (getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) return false;
  out->clear();
  for (unsigned char c : r) out->push_back(kChars[c % (sizeof kChars - 1)]);
  return true;
}

// A fresh temporary name for target: ".<target>.tmp.<suffix>".
bool DrawName(const std::string& target, std::string* out) {
  std::string suffix;
  if (!RandomSuffix(&suffix)) return false;
  *out = "." + target + std::string(kTmpMark) + suffix;
  return true;
}

// Opens the directory of path; *name receives the last component.
int OpenDirOf(const std::string& path, std::string* name) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  *name = slash == std::string::npos ? path : path.substr(slash + 1);
  return open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

ZorbPendingReplace::ZorbPendingReplace(int dir_fd, const std::string& name, mode_t mode, ZorbReplaceMode rule,
                                       const ZorbReplaceWriter& write, ZorbReplaceTemp temp)
    : name_(name) {
  dir_ = dir_fd == AT_FDCWD ? open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dir_ < 0) Fail(ZorbReplaceOutcome::kCreateFailed, errno);
  else Write(mode, rule, write, temp);
}

ZorbPendingReplace::ZorbPendingReplace(const std::string& path, mode_t mode, ZorbReplaceMode rule,
                                       const ZorbReplaceWriter& write, ZorbReplaceTemp temp) {
  dir_ = OpenDirOf(path, &name_);
  if (dir_ < 0) Fail(ZorbReplaceOutcome::kCreateFailed, errno);
  else Write(mode, rule, write, temp);
}

ZorbPendingReplace::~ZorbPendingReplace() {
  if (!committed_ && tmp_held_) unlinkat(dir_, tmp_.c_str(), 0);
  if (unnamed_ >= 0) close(unnamed_);
  if (dir_ >= 0) close(dir_);
}

void ZorbPendingReplace::Fail(ZorbReplaceOutcome outcome, int error) {
  if (tmp_held_) unlinkat(dir_, tmp_.c_str(), 0);
  tmp_held_ = false;
  if (unnamed_ >= 0) close(unnamed_);
  unnamed_ = -1;
  outcome_ = outcome;
  error_ = error;
}

void ZorbPendingReplace::Write(mode_t mode, ZorbReplaceMode rule, const ZorbReplaceWriter& write,
                               ZorbReplaceTemp temp) {
  if (name_.empty() || name_ == "." || name_ == ".." || name_.find('/') != std::string::npos)
    return Fail(ZorbReplaceOutcome::kCreateFailed, EINVAL);
  // Made 0600 when the exact mode is set afterwards: nobody else may open
  // it in between.
  const mode_t create_mode = rule == ZorbReplaceMode::kExact ? 0600 : mode;
  int fd = temp == ZorbReplaceTemp::kUnnamed ? openat(dir_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, create_mode) : -1;
  std::string tmp;
  for (int draw = 0; fd < 0 && draw < kNameDraws; ++draw) {
    if (!DrawName(name_, &tmp)) return Fail(ZorbReplaceOutcome::kCreateFailed, errno);
    fd = openat(dir_, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create_mode);
    if (fd >= 0) {
      tmp_ = tmp;
      tmp_held_ = true;
    }
    else if (errno != EEXIST) return Fail(ZorbReplaceOutcome::kCreateFailed, errno);
  }
  if (fd < 0) return Fail(ZorbReplaceOutcome::kCreateFailed, EEXIST);
  bool ok = rule != ZorbReplaceMode::kExact || fchmod(fd, mode) == 0;
  ok = ok && write(fd) && fsync(fd) == 0;
  int error = ok ? 0 : errno;
  if (ok && !tmp_held_) {
    unnamed_ = fd;  // closed, it would be gone
    return;
  }
  if (close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (!ok) Fail(ZorbReplaceOutcome::kWriteFailed, error);
}

// Gives the unnamed file a fresh temporary name: through its descriptor
// (which needs a capability), else through its /proc link.
bool ZorbPendingReplace::NameUnnamed() {
  std::string tmp;
  for (int draw = 0; draw < kNameDraws; ++draw) {
    if (!DrawName(name_, &tmp)) return false;
    int rc = linkat(unnamed_, "", dir_, tmp.c_str(), AT_EMPTY_PATH);
    if (rc != 0 && errno != EEXIST) {
      char proc[64];
      snprintf(proc, sizeof proc, "/proc/self/fd/%d", unnamed_);
      rc = linkat(AT_FDCWD, proc, dir_, tmp.c_str(), AT_SYMLINK_FOLLOW);
    }
    if (rc == 0) {
      tmp_ = tmp;
      tmp_held_ = true;
      close(unnamed_);
      unnamed_ = -1;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  errno = EEXIST;
  return false;
}

ZorbReplaceOutcome ZorbPendingReplace::Commit() {
  if (committed_ || !Written()) return outcome_;
  if (unnamed_ >= 0 && !NameUnnamed()) {
    Fail(ZorbReplaceOutcome::kRenameFailed, errno);
    return outcome_;
  }
  if (renameat(dir_, tmp_.c_str(), dir_, name_.c_str()) != 0) {
    Fail(ZorbReplaceOutcome::kRenameFailed, errno);
    return outcome_;
  }
  committed_ = true;
  // The rename reaches the disk with the directory; the new content is in
  // place whatever this answers.
  fsync(dir_);
  return outcome_;
}

ZorbReplaceOutcome zorb_replace_file_at(int dir_fd, const std::string& name, const void* data, size_t length,
                                        mode_t mode, ZorbReplaceMode rule, int* error) {
  ZorbPendingReplace pending(dir_fd, name, mode, rule, zorb_replace_bytes(data, length));
  const ZorbReplaceOutcome outcome = pending.Commit();
  if (error) *error = pending.Error();
  return outcome;
}

ZorbReplaceOutcome zorb_replace_file(const std::string& path, const void* data, size_t length, mode_t mode,
                                     ZorbReplaceMode rule, int* error) {
  ZorbPendingReplace pending(path, mode, rule, zorb_replace_bytes(data, length));
  const ZorbReplaceOutcome outcome = pending.Commit();
  if (error) *error = pending.Error();
  return outcome;
}

ZorbReplaceWriter zorb_replace_bytes(const void* data, size_t length) {
  return [data, length](int fd) { return WriteAll(fd, data, length); };
}

bool zorb_replace_temporary_of(std::string_view entry, std::string* target) {
  if (entry.size() < 1 + 1 + kTmpMark.size() + kSuffixLength || entry[0] != '.') return false;
  const size_t mark = entry.size() - kSuffixLength - kTmpMark.size();
  if (entry.substr(mark, kTmpMark.size()) != kTmpMark) return false;
  for (char c : entry.substr(mark + kTmpMark.size()))
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  if (target) target->assign(entry.substr(1, mark - 1));
  return true;
}

void zorb_remove_replace_temporaries(int dir_fd, const std::string& name) {
  const int list_fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return;
  DIR* dir = fdopendir(list_fd);
  if (dir == nullptr) {
    close(list_fd);
    return;
  }
  std::string target;
  size_t seen = 0;
  while (dirent* e = readdir(dir)) {
    if (++seen > kMaxListed) break;
    if (zorb_replace_temporary_of(e->d_name, &target) && target == name) unlinkat(dirfd(dir), e->d_name, 0);
  }
  closedir(dir);
}

void zorb_remove_replace_temporaries(const std::string& path) {
  std::string name;
  const int dir = OpenDirOf(path, &name);
  if (dir < 0) return;
  zorb_remove_replace_temporaries(dir, name);
  close(dir);
}
