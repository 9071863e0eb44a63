#include "zorb_file_replace.h"

#include <dirent.h>
#include <stdio.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <memory>

#include "zorb_new_file.h"

namespace {

constexpr std::string_view kTmpMark = ".tmp.";
constexpr size_t kSuffixLength = 6;
// The longest name a directory entry may have (NAME_MAX on the file
// systems we write to), so the most of a target a temporary's name holds.
constexpr size_t kMaxName = 255;
constexpr size_t kMaxPart = kMaxName - 1 - kTmpMark.size() - kSuffixLength;
// A longer target keeps its head and gains a digest of the whole name, so
// two long names alike in their first bytes still have temporaries apart.
constexpr size_t kDigestPart = 1 + 16;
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

// What of target a temporary's name holds: all of it when the name stays
// within kMaxName, else its head, cut between two UTF-8 characters, then
// "~" and a 64-bit FNV-1a digest of the whole target in hex.
std::string TargetPart(std::string_view target) {
  if (target.size() <= kMaxPart) return std::string(target);
  size_t cut = kMaxPart - kDigestPart;
  while (cut > 0 && (static_cast<unsigned char>(target[cut]) & 0xc0) == 0x80) --cut;
  uint64_t digest = 14695981039346656037ull;
  for (unsigned char c : target) {
    digest ^= c;
    digest *= 1099511628211ull;
  }
  char hex[kDigestPart + 1];
  snprintf(hex, sizeof hex, "~%016llx", static_cast<unsigned long long>(digest));
  return std::string(target.substr(0, cut)) + hex;
}

// A fresh temporary name for target: ".<target part>.tmp.<suffix>".
bool DrawName(const std::string& target, std::string* out) {
  std::string suffix;
  if (!RandomSuffix(&suffix)) return false;
  *out = "." + TargetPart(target) + std::string(kTmpMark) + suffix;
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

ZorbPendingReplace::ZorbPendingReplace(ZorbLentDir dir, const std::string& name, mode_t mode, ZorbReplaceMode rule,
                                       const ZorbReplaceWriter& write, ZorbReplaceTemp temp)
    : dir_(dir.fd), owns_dir_(false), name_(name) {
  if (dir_ < 0) Fail(ZorbReplaceOutcome::kCreateFailed, EBADF);
  else Write(mode, rule, write, temp);
}

ZorbPendingReplace::ZorbPendingReplace(const std::string& path, mode_t mode, ZorbReplaceMode rule,
                                       const ZorbReplaceWriter& write, ZorbReplaceTemp temp) {
  dir_ = OpenDirOf(path, &name_);
  if (dir_ < 0) Fail(ZorbReplaceOutcome::kCreateFailed, errno);
  else Write(mode, rule, write, temp);
}

ZorbPendingReplace::~ZorbPendingReplace() {
  file_.reset();  // removes an uncommitted temporary through dir_
  if (dir_ >= 0 && owns_dir_) close(dir_);
}

void ZorbPendingReplace::Fail(ZorbReplaceOutcome outcome, int error) {
  file_.reset();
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
  file_ = std::make_unique<ZorbNewFile>(
      dir_, temp == ZorbReplaceTemp::kUnnamed ? ZorbNewFile::Kind::kUnnamed : ZorbNewFile::Kind::kNamed, O_WRONLY,
      create_mode, [this](std::string* out) { return DrawName(name_, out); });
  if (!file_->ok()) return Fail(ZorbReplaceOutcome::kCreateFailed, file_->error());
  tmp_ = file_->temp_name();
  const int fd = file_->fd();
  bool ok = rule != ZorbReplaceMode::kExact || fchmod(fd, mode) == 0;
  ok = ok && write(fd) && fsync(fd) == 0;
  int error = ok ? 0 : errno;
  // A named temporary is closed now, so that a write error reported only at
  // close is seen; an unnamed one stays open (closed, it would be gone).
  if (ok && !file_->CloseNamed()) {
    ok = false;
    error = errno;
  }
  if (!ok) Fail(ZorbReplaceOutcome::kWriteFailed, error);
}

bool ZorbPendingReplace::Written() const {
  return outcome_ == ZorbReplaceOutcome::kDone && file_ != nullptr && file_->ok();
}

ZorbReplaceOutcome ZorbPendingReplace::Commit() {
  if (committed_ || !Written()) return outcome_;
  const bool placed = file_->ReplaceAs(name_);
  const int error = errno;
  tmp_ = file_->temp_name();
  if (!placed) {
    Fail(ZorbReplaceOutcome::kRenameFailed, error);
    return outcome_;
  }
  committed_ = true;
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

bool zorb_replace_is_temporary_of(std::string_view entry, std::string_view name) {
  std::string part;
  return zorb_replace_temporary_of(entry, &part) && part == TargetPart(name);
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
  size_t seen = 0;
  while (dirent* e = readdir(dir)) {
    if (++seen > kMaxListed) break;
    if (zorb_replace_is_temporary_of(e->d_name, name)) unlinkat(dirfd(dir), e->d_name, 0);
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
