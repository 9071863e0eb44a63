#include "backup_target.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <vector>

#include "brenx.h"
#include "file_util.h"

namespace brenx {

bool RandomTempName(std::string* name) {
  static const char kAlnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char r[6];
  if (RAND_bytes(r, sizeof r) != 1) return false;
  *name = ".brenx.";
  for (unsigned char c : r) *name += kAlnum[c % (sizeof kAlnum - 1)];
  return true;
}

bool TrustedDirectory(int fd, uint32_t owner, uint64_t* device) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (device != nullptr) *device = st.st_dev;
  if (st.st_uid != 0 && st.st_uid != owner) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

namespace {

// As the kernel's bound on links within one lookup (ELOOP past it).
constexpr int kMaxLinks = 40;

// Who decided where a link leads, if it may be followed at all.
enum class LinkAuthor { kUntrusted, kRoot, kOwner };

// A link counts only where no one but root and the file's owner could have
// put it: its directory must be theirs and writable by nobody else, sticky
// or not (in a sticky directory anyone may still add a hard link to one of
// root's links). When the owner could have made or moved it (the link or
// its directory is theirs), it is the owner's say where it leads.
LinkAuthor AuthorOfLink(int dir_fd, int link_fd, uint32_t owner) {
  struct stat dir, link;
  if (fstat(dir_fd, &dir) != 0 || fstat(link_fd, &link) != 0 || !S_ISLNK(link.st_mode)) return LinkAuthor::kUntrusted;
  if ((dir.st_mode & (S_IWGRP | S_IWOTH)) != 0) return LinkAuthor::kUntrusted;
  if ((dir.st_uid != 0 && dir.st_uid != owner) || (link.st_uid != 0 && link.st_uid != owner))
    return LinkAuthor::kUntrusted;
  return dir.st_uid == 0 && link.st_uid == 0 ? LinkAuthor::kRoot : LinkAuthor::kOwner;
}

// A path component still to walk. ".." is taken only from a link's target:
// a recorded path names its directories plainly.
struct Step {
  std::string name;
  bool from_link;
};

// Pushes the components of path so that the first one is walked next.
void PushComponents(const std::string& path, bool from_link, std::vector<Step>* todo) {
  size_t end = path.size();
  while (end > 0) {
    const size_t slash = path.rfind('/', end - 1);
    const size_t begin = slash == std::string::npos ? 0 : slash + 1;
    if (end > begin) todo->push_back({path.substr(begin, end - begin), from_link});
    if (slash == std::string::npos) break;
    end = slash;
  }
}

int OpenTrustedRoot(bool absolute, uint32_t owner, const RestoreSteps& steps, Fd* cur, uint64_t* device) {
  const char* root = absolute ? "/" : ".";
  if (!steps.Tell(VS_RESTORE_LOOKUP, AT_FDCWD, root, VS_NO_DEVICE)) return VS_RC_STOPPED;
  cur->reset(open(root, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (cur->get() < 0) return VS_RC_NOT_FOUND;
  return TrustedDirectory(cur->get(), owner, device) ? 0 : VS_RC_UNSAFE_PATH;
}

// The link's target, read from the link's own descriptor (the inode whose
// owner was checked). Empty when unreadable or longer than a path may be.
std::string ReadLink(int link_fd) {
  char buf[PATH_MAX];
  const ssize_t n = readlinkat(link_fd, "", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

int OpenTargetDirectory(const std::string& path, uint32_t owner, const RestoreSteps& steps, std::string* name,
                        int* dir_fd, uint64_t* dir_device) {
  const size_t slash = path.rfind('/');
  *name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name->empty() || *name == "." || *name == "..") return VS_RC_BAD_ARGUMENT;
  Fd cur;
  uint64_t device = VS_NO_DEVICE;  // of cur
  if (int rc = OpenTrustedRoot(!path.empty() && path[0] == '/', owner, steps, &cur, &device)) return rc;
  std::vector<Step> todo;
  if (slash != std::string::npos) PushComponents(path.substr(0, slash), false, &todo);
  int links = 0;
  bool owners_link = false;
  while (!todo.empty()) {
    const Step step = std::move(todo.back());
    todo.pop_back();
    if (step.name == ".") continue;
    if (step.name == ".." && !step.from_link) return VS_RC_UNSAFE_PATH;
    // Every call below is about this entry of cur: its lookup, its
    // attributes, a link's target.
    if (!steps.Tell(VS_RESTORE_LOOKUP, cur.get(), step.name.c_str(), device)) return VS_RC_STOPPED;
    // Never a link itself: O_PATH|O_NOFOLLOW opens a link as the link.
    Fd next(openat(cur.get(), step.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return errno == ENOENT ? VS_RC_NOT_FOUND : VS_RC_UNSAFE_PATH;
    struct stat st;
    if (fstat(next.get(), &st) != 0) return VS_RC_UNSAFE_PATH;
    if (S_ISDIR(st.st_mode)) {
      if (!TrustedDirectory(next.get(), owner)) return VS_RC_UNSAFE_PATH;
      cur.reset(next.release());
      device = st.st_dev;
      continue;
    }
    if (!S_ISLNK(st.st_mode) || ++links > kMaxLinks) return VS_RC_UNSAFE_PATH;
    const LinkAuthor author = AuthorOfLink(cur.get(), next.get(), owner);
    if (author == LinkAuthor::kUntrusted) return VS_RC_UNSAFE_PATH;
    owners_link = owners_link || author == LinkAuthor::kOwner;
    const std::string target = ReadLink(next.get());
    if (target.empty()) return VS_RC_UNSAFE_PATH;
    // A link of /proc (a process's root, working directory, open files)
    // leads where the kernel goes, not where its text says: the root of a
    // process in another mount namespace reads "/", while the kernel goes
    // into that process's root. Followed by the kernel's own lookup, told
    // as the target's whole name: held, it holds that road alone.
    if (struct statfs fs {}; fstatfs(cur.get(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC) {
      if (!steps.Tell(VS_RESTORE_LOOKUP, AT_FDCWD, path.c_str(), VS_NO_DEVICE)) return VS_RC_STOPPED;
      Fd through(openat(cur.get(), step.name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (through.get() < 0) return errno == ENOENT ? VS_RC_NOT_FOUND : VS_RC_UNSAFE_PATH;
      uint64_t reached = VS_NO_DEVICE;
      if (!TrustedDirectory(through.get(), owner, &reached)) return VS_RC_UNSAFE_PATH;
      cur.reset(through.release());
      device = reached;
      continue;
    }
    if (target[0] == '/') {
      if (int rc = OpenTrustedRoot(true, owner, steps, &cur, &device)) return rc;
    }
    PushComponents(target, true, &todo);
  }
  // A link of the owner's may lead only where the owner could have put the
  // file: else restoring would place a user's file in a directory only root
  // may write in.
  struct stat st;
  if (owners_link && (fstat(cur.get(), &st) != 0 || st.st_uid != owner)) return VS_RC_UNSAFE_PATH;
  *dir_fd = cur.release();
  *dir_device = device;
  return 0;
}

}  // namespace brenx
