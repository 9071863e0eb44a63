// The local scan's walk, on its walker: the directories it opens and lists,
// the entries it stats, and the places it does not enter because a call
// given up is still held there. Each call on the tree is marked on the
// walker's call clock; a walker given up comes back (if ever) to find its
// call cancelled, and leaves without touching the walk again.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "full_scan_internal.h"
#include "full_scan_local.h"
#include "zorb_hung_watch.h"
#include "zorb_watched_call.h"

namespace {

constexpr int kMaxDepth = kLocalMaxDepth;
constexpr size_t kPathSize = kLocalPathSize;

// A call of the walk on the tree, marked on the walker's clock and named
// for the watch's lines and its held places ("dir/name", never a trailing
// "/": a place covers what lies under it): a lookup of `name` in a
// directory on `dir_device`, or (Opened) a call on the descriptor of the
// directory `what` on `device`, which a give-up then holds whole.
class WalkCallMark : public ZorbCallClockMark {
 public:
  WalkCallMark(std::string_view what, std::string_view name, uint64_t dir_device)
      : ZorbCallClockMark(ZorbHungJob::Bound() != nullptr ? ZorbHungJob::Bound()->clock() : nullptr) {
    if (ZorbHungJob* job = ZorbHungJob::Bound(); job != nullptr) job->Label(what, name, dir_device);
  }
  // A lookup of `entry` (`name` when not given) in `dir` as its descriptor
  // gives it: held, it holds what the kernel reached there.
  WalkCallMark(std::string_view what, std::string_view name, const ZorbHungDir& dir, std::string_view entry = {})
      : ZorbCallClockMark(ZorbHungJob::Bound() != nullptr ? ZorbHungJob::Bound()->clock() : nullptr) {
    if (ZorbHungJob* job = ZorbHungJob::Bound(); job != nullptr) job->LabelLookup(what, name, dir, entry);
  }
  struct Opened {
    uint64_t device;
  };
  WalkCallMark(std::string_view what, Opened on)
      : ZorbCallClockMark(ZorbHungJob::Bound() != nullptr ? ZorbHungJob::Bound()->clock() : nullptr) {
    if (ZorbHungJob* job = ZorbHungJob::Bound(); job != nullptr) job->LabelOpened(what, on.device);
  }
};

// The device of the directory being walked.
uint64_t DirDev(const LocalWalk* w) { return w->depth > 0 ? w->devs[w->depth - 1] : kZorbHungNoDevice; }

// The directory being walked as its descriptor gives it.
const ZorbHungDir& DirId(const LocalWalk* w) {
  static const ZorbHungDir kNone;
  return w->depth > 0 ? w->dir_ids[w->depth - 1] : kNone;
}

// The directory being walked, without its trailing "/" (the root "/" as is).
std::string_view DirOf(const LocalWalk* w) {
  return std::string_view(w->path, w->path_len > 1 ? static_cast<size_t>(w->path_len) - 1 : w->path_len);
}

// A directory whose listing cannot be had (an I/O error, no permission, no
// descriptor) leaves its subtree unscanned: the walk goes on, but its end
// says it is not complete. One gone meanwhile (ENOENT), or swapped for
// something that is no directory, was no longer part of the tree.
bool leaves_walk_incomplete(int error) { return error != ENOENT && error != ELOOP && error != ENOTDIR; }

// True when `name` in the directory being walked lies under a place a call
// given up is held on: it counts as failed and given up (in the files when
// the listing names it a file), without a call and without a thread.
bool CountHeld(LocalWalk* w, const ZorbHungPlace& place, bool file) {
  if (file) w->counters[0] += 1;
  w->counters[2] += 1;
  w->given_up += 1;
  // Named once a scan (the file system passed over and the call holding
  // it); later ones at a finer level.
  ZORB_LOG(w->places_told.fetch_add(1) == 0 ? 2 : 3, "local scan: %s", ZorbHungPlaceTold(place).c_str());
  return true;
}

// True when `name` in the directory being walked lies under a place a call
// given up is held on, or the directory's file system is held by one.
bool UnderHeldPlace(LocalWalk* w, std::string_view name, unsigned char type) {
  ZorbHungPlace place;
  return ZorbHungPlaceHeld(DirOf(w), name, DirId(w), &place) && CountHeld(w, place, type == DT_REG);
}

// 0, -ENAMETOOLONG when the path does not fit, or -errno of the open. -EINTR
// when the walker was given up meanwhile (nothing of the walk is touched).
// The root (depth 0) is opened as "." of `root_fd`, what its name led to
// (`root_dir` as its descriptor gives it).
int push_dir(LocalWalk* w, const char* name, int root_fd = -1, const ZorbHungDir* root_dir = nullptr) {
  if (w->path_len > static_cast<int32_t>(kPathSize) - 1) return -ENAMETOOLONG;
  const int32_t old = w->path_len;
  const int n = snprintf(w->path + old, kPathSize - static_cast<size_t>(old), "%s/", name);
  if (n < 0 || static_cast<size_t>(n) >= kPathSize - static_cast<size_t>(old)) {
    w->path[old] = '\0';
    return -ENAMETOOLONG;
  }
  // Directories are opened without following a link swapped in after the
  // entry was seen, below the root relative to the directory being read:
  // a parent renamed and replaced by a link meanwhile is never entered.
  const int parent = w->depth > 0 ? dirfd(w->dirs[w->depth - 1]) : root_fd;
  static const ZorbHungDir kNone;
  const ZorbHungDir& parent_dir = w->depth > 0 ? DirId(w) : root_dir != nullptr ? *root_dir : kNone;
  DIR* dir = nullptr;
  int error = 0;
  struct stat st {};
  ZorbHungDir id;
  int fd;
  {
    WalkCallMark mark(std::string_view(w->path, old), name, parent_dir, w->depth > 0 ? name : ".");
    fd = openat(parent, w->depth > 0 ? name : ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    error = errno;
  }
  if (fd >= 0) {
    // Read without a call into its file system; it names the listing's
    // calls and the held-place questions and lookups of its entries.
    ZorbHungDirOf(fd, &id);
    WalkCallMark mark(std::string_view(w->path, std::max<size_t>(1, static_cast<size_t>(old + n) - 1)),
                      WalkCallMark::Opened{id.device});
    dir = fstat(fd, &st) == 0 ? fdopendir(fd) : nullptr;
    if (dir == nullptr) {
      error = errno;
      close(fd);
    }
  }
  if (zorb_watched_call_given_up() != 0) {
    if (dir != nullptr) closedir(dir);
    return -EINTR;
  }
  if (dir == nullptr) {
    w->path[old] = '\0';
    return -error;
  }
  w->dirs[w->depth] = dir;
  w->devs[w->depth] = static_cast<uint64_t>(st.st_dev);
  w->dir_ids[w->depth] = std::move(id);
  w->seg_len[w->depth] = n;
  w->path_len = old + n;
  w->depth += 1;
  return 0;
}

enum class Step { kOn, kEnd, kLeft };

// One entry of the walk.
Step walk_one_entry(LocalWalk* w) {
  if (w->depth < 1) return Step::kEnd;
  errno = 0;
  struct dirent* entry;
  {
    WalkCallMark mark(DirOf(w), WalkCallMark::Opened{DirDev(w)});
    entry = readdir(w->dirs[w->depth - 1]);
  }
  if (zorb_watched_call_given_up() != 0) return Step::kLeft;
  if (entry == nullptr) {
    // An error is no end of the listing: the entries after it go unseen, so
    // the directory counts as failed and unwalked, and the walk goes on.
    if (errno != 0) {
      ZORB_LOG(3, "local_scan_run() readdir(%s) failed: %s", w->path, strerror(errno));
      w->counters[2] += 1;
      w->lost += 1;
    }
    w->depth -= 1;
    closedir(w->dirs[w->depth]);
    w->path_len -= w->seg_len[w->depth];
    w->path[w->path_len] = '\0';
    return w->depth == 0 ? Step::kEnd : Step::kOn;
  }
  if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) return Step::kOn;
  if (UnderHeldPlace(w, entry->d_name, entry->d_type)) return Step::kOn;
  char full[kPathSize];
  const int n = snprintf(full, sizeof full, "%s%s", w->path, entry->d_name);
  const bool fits = n >= 0 && static_cast<size_t>(n) < sizeof full;
  struct stat st;
  // Links are never followed: a link to a directory would loop or leave
  // the tree.
  const int dir_fd = dirfd(w->dirs[w->depth - 1]);
  int stat_rc;
  {
    WalkCallMark mark(DirOf(w), entry->d_name, DirId(w));
    stat_rc = fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW);
  }
  if (zorb_watched_call_given_up() != 0) return Step::kLeft;
  if (stat_rc != 0) {
    // Never scanned, unless it is gone: counted as failed (a file the
    // directory names so also in the files), never passed over in silence.
    // One the listing names a directory, or gives no type (as network and
    // user-space file systems may), is a subtree possibly never walked: the
    // walk is not complete either.
    const int error = errno;
    if (error != ENOENT) {
      ZORB_LOG(3, "local_scan_run() stat(%s) failed: %s", full, strerror(error));
      if (entry->d_type == DT_REG) w->counters[0] += 1;
      w->counters[2] += 1;
      const bool maybe_dir = entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN;
      if (maybe_dir && leaves_walk_incomplete(error)) w->lost += 1;
    }
    return Step::kOn;
  }
  if (!fits) {
    // Too long to name, so never scanned: counted as failed rather than
    // passed over in silence.
    if (S_ISREG(st.st_mode)) w->counters[0] += 1;
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) w->counters[2] += 1;
    return Step::kOn;
  }
  if (S_ISDIR(st.st_mode)) {
    // A mount point of a file system a call given up holds is not entered.
    if (ZorbHungPlace place; ZorbHungDeviceHeld(st.st_dev, &place)) {
      CountHeld(w, place, false);
      return Step::kOn;
    }
    if (w->depth >= kMaxDepth) {
      // The walk is cut short: say so instead of reporting a complete scan.
      w->depth_limited = true;
      return Step::kEnd;
    }
    const int rc = push_dir(w, entry->d_name);
    if (rc == -EINTR) return Step::kLeft;
    if (rc != 0) {
      ZORB_LOG(3, "local_scan_run() opendir(%s) failed: %s", full, strerror(-rc));
      // Its files go unscanned: the report must not call the walk clean.
      w->counters[2] += 1;
      if (rc != -ENAMETOOLONG && leaves_walk_incomplete(-rc)) w->lost += 1;
    }
    return Step::kOn;
  }
  if (S_ISREG(st.st_mode)) {
    ZORB_LOG(6, "local_scan_run() file: %s", full);
    w->counters[0] += 1;
    if (!full_scan_local_scan_file(w, dir_fd, &DirId(w), entry->d_name, full))
      return zorb_watched_call_given_up() != 0 ? Step::kLeft : Step::kEnd;
  }
  return Step::kOn;
}

// A root that names a regular file: scanned once, under the root's name,
// and the walk has ended. The descriptor is the walker's from here, so a
// walker that takes over after a give-up in its scan finds nothing to do.
int ScanRootFile(LocalWalk* w) {
  const int fd = w->root_file;
  w->root_file = -1;
  ZORB_LOG(6, "local_scan_run() file: %s", w->path);
  w->counters[0] += 1;
  full_scan_local_scan_file(w, fd, nullptr, nullptr, w->path);
  close(fd);
  return kWalkEnded;
}

}  // namespace

LocalWalk::~LocalWalk() {
  while (depth > 0) closedir(dirs[--depth]);
  if (root_file >= 0) close(root_file);
}

int full_scan_local_open_root(LocalWalk* w, const char* root) {
  // The root itself may be a place held by a call given up.
  if (ZorbHungPlace place; ZorbHungPlaceHeld(root, {}, &place)) {
    ZORB_LOG(2, "local scan: %s is not entered: %s", root, ZorbHungPlaceTold(place).c_str());
    return -ETIMEDOUT;
  }
  // Opened once, following a link the root is named by (O_PATH: nothing of
  // a device or FIFO is opened), and walked from that descriptor: links met
  // inside the tree are never followed, the one the administrator named is.
  struct stat st {};
  int fd;
  int error = 0;
  bool link = false;
  {
    WalkCallMark mark(root, {}, kZorbHungNoDevice);
    fd = open(root, O_PATH | O_CLOEXEC);
    if (fd >= 0 && fstat(fd, &st) != 0) {
      error = errno;
      close(fd);
      fd = -1;
    } else if (fd < 0) {
      error = errno;
    }
    struct stat own {};
    if (fd < 0 && (error == ENOENT || error == ELOOP)) link = lstat(root, &own) == 0 && S_ISLNK(own.st_mode);
  }
  if (zorb_watched_call_given_up() != 0) {
    if (fd >= 0) close(fd);
    return 0;
  }
  if (fd < 0) {
    // A root that cannot be had by the name given (not there, a file where
    // a directory is needed on its way, no permission, a link that leads
    // nowhere): never walked, so the scan is not complete (reason 12), and
    // the line says why. A mistyped or removed root is never reported as an
    // empty tree completely scanned.
    ZORB_LOG(2, "local scan: root %s not walked, %s: %s", root,
             link || error == ELOOP ? "the link it is named by leads nowhere" : "it cannot be opened", strerror(error));
    w->counters[2] += 1;
    w->lost += 1;
    return 0;
  }
  if (S_ISREG(st.st_mode)) {
    const int n = snprintf(w->path, kPathSize, "%s", root);
    if (n < 0 || static_cast<size_t>(n) >= kPathSize) {
      close(fd);
      return -ENAMETOOLONG;
    }
    w->path_len = n;
    w->root_file = fd;
    return 0;
  }
  ZorbHungDir root_dir;
  if (S_ISDIR(st.st_mode)) ZorbHungDirOf(fd, &root_dir);
  const int rc = S_ISDIR(st.st_mode) ? push_dir(w, strcmp(root, "/") == 0 ? "" : root, fd, &root_dir) : -ENOTDIR;
  close(fd);
  return rc == -EINTR ? 0 : rc;
}

int full_scan_local_walk(LocalWalk* w) {
  for (;;) {
    if (zorb_watched_call_cancelled() != 0 || w->yield.load()) return kWalkGoesOn;
    if (w->root_file >= 0) return ScanRootFile(w);
    if (zorb_watched_call_cancelled() != 0 || w->yield.load()) return kWalkGoesOn;
    switch (walk_one_entry(w)) {
      case Step::kOn:
        break;
      case Step::kEnd:
        return kWalkEnded;
      case Step::kLeft:
        return kWalkGoesOn;
    }
  }
}
