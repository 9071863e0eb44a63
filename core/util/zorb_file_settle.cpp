#include "zorb_file_settle.h"

#include <errno.h>
#include <fcntl.h>
#include <dirent.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "zorb_call_clock.h"
#include "zorb_hung_watch.h"
#include "zorb_log.h"
#include "zorb_settle_epoch.h"

namespace {

constexpr uint64_t kSecondNs = 1000000000ull;

uint64_t Ns(const struct timespec& t) { return static_cast<uint64_t>(t.tv_sec) * kSecondNs + t.tv_nsec; }

uint64_t TickNs() {
  static const uint64_t tick = [] {
    struct timespec res {};
    if (clock_getres(CLOCK_REALTIME_COARSE, &res) != 0) return kSecondNs;
    return std::clamp<uint64_t>(Ns(res), 1, kSecondNs);
  }();
  return tick;
}

// The step of a local type with no step of its own: whole seconds where
// the times carry no fraction, else one tick.
uint64_t StepByTimesNs(uint64_t ctime_ns, uint64_t mtime_ns) {
  return ctime_ns % kSecondNs == 0 && mtime_ns % kSecondNs == 0 ? kSecondNs : TickNs();
}

bool StartsWith(const char* s, const char* prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

// Types whose times another host's clock (or a user-space server) gives.
bool ForeignClock(const char* type) {
  static const char* const kForeign[] = {"nfs",    "nfs4",     "cifs",    "smb3",   "smbfs",  "ncpfs", "9p",
                                         "ceph",   "afs",      "coda",    "lustre", "gfs2",   "ocfs2", "orangefs",
                                         "pvfs2",  "virtiofs", "vboxsf",  "gpfs",   "beegfs", "panfs", "glusterfs"};
  if (StartsWith(type, "fuse")) return true;
  for (const char* f : kForeign)
    if (strcmp(type, f) == 0) return true;
  return false;
}

// Disk file systems whose times this host's clock gives, by the magic
// number statfs reports: a device the mount table does not show (a btrfs
// subvolume shows another device than its mount) is one of these far more
// often than a network share, and would otherwise never be cached.
bool LocalMagic(unsigned long magic) {
  static const unsigned long kLocal[] = {
      0x9123683Eul /* btrfs */, 0xEF53ul /* ext2-4 */,   0x58465342ul /* xfs */, 0x01021994ul /* tmpfs */,
      0x794C7630ul /* overlay */, 0xF2F52010ul /* f2fs */, 0x2FC12FC1ul /* zfs */, 0xCA451A4Eul /* bcachefs */};
  for (unsigned long m : kLocal)
    if (magic == m) return true;
  return false;
}

// Kind lookups out at a time: one per file system at most, each possibly
// held by a share that never answers.
constexpr int kMaxLookupsOut = 16;
// A lookup that found no answer (the directory gone, or on another device)
// is made again at most this often while the file system is asked about.
constexpr int64_t kLookAgainUs = 1000000;

std::atomic<int> lookups_out{0};

// What is known of one file system (by device).
struct FileSystem {
  uint64_t step_ns = 0;        // its own step; 0: not settled (another host's clock, or not yet known)
  bool whole_by_times = true;  // the step of a local type follows the file's times
  // A device the table does not show: its kind, asked in the background.
  bool foreign = false;  // found not a local disk: never asked again
  bool looking = false;
  bool told_unanswered = false;
  int64_t looked_us = 0;  // when the last lookup was started (monotonic), or 0
  std::string looked_in;  // where
  // The mount it was read from (its id and type in the table), and the
  // table's reading it was last checked against.
  long mount_id = -1;
  // This record's own number: a lookup started for another record of the
  // device (one dropped since) learns nothing for this one.
  uint64_t serial = 0;
  std::string type;
  uint64_t checked = 0;
};

// What a kind lookup found.
enum class Kind { kUnknown, kLocal, kForeign };

// Local disks the table does not show that are watched for their end: at
// most this many at a time (the watches count against the user's whole
// budget); past it such a disk is not known, and nothing there is settled.
constexpr size_t kMaxWatched = 256;

void StartLookup(uint64_t dev, uint64_t serial, const std::string& dir);

// The file systems by device, from the mount table (checked again whenever
// the kernel says it changed: a device number is reused by the next mount;
// a record whose mount is still the same keeps what it knew).
class FileSystems {
 public:
  // The step for a file on `dev` with these times; 0: never settled there
  // (or not yet known). Starts a kind lookup in the background for a device
  // the table does not show; never waits for one.
  uint64_t StepOrLookUp(uint64_t dev, uint64_t ctime_ns, uint64_t mtime_ns, const char* path) {
    std::string look_in, unanswered;
    uint64_t serial = 0;
    {
      std::lock_guard<std::mutex> hold(lock_);
      Refresh();
      ForgetEnded();
      FileSystem& fs = Of(dev);
      if (fs.step_ns != 0) {
        // Per file: no type to compare again.
        return fs.whole_by_times ? StepByTimesNs(ctime_ns, mtime_ns) : fs.step_ns;
      }
      if (!fs.type.empty() || fs.foreign) return 0;  // another host's clock
      const int64_t now = zorb_monotonic_us();
      if (fs.looking) {
        if (!fs.told_unanswered &&
            now - fs.looked_us >= static_cast<int64_t>(zorb_hung_watch_bound_seconds()) * 1000000) {
          fs.told_unanswered = true;
          unanswered = fs.looked_in;
        }
      } else if (fs.looked_us == 0 || now - fs.looked_us >= kLookAgainUs) {
        look_in = DirOf(path);
        if (!look_in.empty()) {
          fs.looking = true;
          fs.told_unanswered = false;
          fs.looked_us = now;
          fs.looked_in = look_in;
          serial = fs.serial;
        }
      }
    }
    if (!unanswered.empty())
      ZORB_LOG(3, "file system kind lookup in %s: no answer; nothing there is kept until it answers",
               unanswered.c_str());
    if (!look_in.empty()) StartLookup(dev, serial, look_in);
    return 0;
  }

  // `serial`: the record the lookup was started for; another record of the
  // device since (the table changed, or the disk was seen to end and its
  // number may be another file system's) learns nothing from it. A local
  // disk's `watch` (its end, on watches_) goes with what it found.
  void LookedUp(uint64_t dev, uint64_t serial, Kind kind, int watch = -1) {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = devices_.find(dev);
    if (it == devices_.end() || it->second.serial != serial) {
      if (watch >= 0) inotify_rm_watch(watches_fd_, watch);
      return;
    }
    FileSystem& fs = it->second;
    fs.looking = false;
    if (kind == Kind::kLocal) {
      try {
        watched_[watch] = dev;
      } catch (...) {
        inotify_rm_watch(watches_fd_, watch);  // no memory to keep the watch: not known
        return;
      }
      fs.step_ns = TickNs();  // whole_by_times: the file's times choose the step
    }
    if (kind == Kind::kForeign) fs.foreign = true;
  }

  // A watch of the directory `dir` (held open) for the end of its file
  // system, which is when its device number is freed for another: -1 when
  // none can be had. IN_UNMOUNT comes whatever the mask; the directory's
  // own removal is rare.
  int Watch(int dir) {
    int watches;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (watched_.size() >= kMaxWatched) return -1;
      if (watches_fd_ < 0) watches_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      watches = watches_fd_;  // made once, kept for the process
    }
    if (watches < 0) return -1;
    // The directory held, by its descriptor: the file system checked is
    // the one watched. Outside the lock the askers need.
    const std::string held = "/proc/self/fd/" + std::to_string(dir);
    return inotify_add_watch(watches, held.c_str(), IN_DELETE_SELF | IN_ONLYDIR);
  }

 private:
  static std::string DirOf(const char* path) {
    if (path == nullptr || path[0] != '/') return {};
    const char* slash = strrchr(path, '/');
    return std::string(path, slash == path ? 1 : static_cast<size_t>(slash - path));
  }

  // Under lock_: forgets the local disks the table does not show that have
  // ended (unmounted, their device number free for the next mount, which
  // may be a share's) or whose watched directory went: asked again. The
  // kernel queues the end before it frees the number, so a file of the
  // next file system of that number is asked about only after this sees it.
  void ForgetEnded() {
    if (watched_.empty()) return;
    alignas(struct inotify_event) char buf[4096];
    for (;;) {
      const ssize_t n = read(watches_fd_, buf, sizeof buf);
      if (n <= 0) return;
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
        const auto* e = reinterpret_cast<const struct inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
        if ((e->mask & IN_Q_OVERFLOW) != 0) {
          ForgetAll();  // ends lost: every device is asked again
          continue;
        }
        const auto w = watched_.find(e->wd);
        if (w == watched_.end()) continue;
        Forget(w->second);
        if ((e->mask & IN_IGNORED) == 0) inotify_rm_watch(watches_fd_, e->wd);
        watched_.erase(w);
      }
    }
  }

  // Under lock_: drops every record, and the watches with them.
  void ForgetAll() {
    for (const auto& watched : watched_) inotify_rm_watch(watches_fd_, watched.first);
    watched_.clear();
    devices_.clear();
  }

  // Under lock_: drops the record of `dev` when it is of a device the table
  // does not show.
  void Forget(uint64_t dev) {
    const auto it = devices_.find(dev);
    if (it != devices_.end() && it->second.type.empty()) devices_.erase(it);
  }

  // Under lock_: empties the devices when the mount table changed.
  void Refresh() {
    if (table_ < 0) {
      // Not to be had now (no descriptor free): the records stay, and with
      // them each one's once-a-second lookup bound; opened later, all anew.
      const int table = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
      if (table < 0) return;
      table_ = table;
      ForgetAll();
      ++reading_;
      return;
    }
    struct pollfd p {table_, POLLPRI, 0};
    if (poll(&p, 1, 0) > 0 && (p.revents & (POLLPRI | POLLERR)) != 0) {
      ++reading_;
      if (devices_.size() > kMaxDevices) ForgetAll();
    }
  }

  // Under lock_: the device's record, its type read from the table.
  FileSystem& Of(uint64_t dev) {
    auto it = devices_.find(dev);
    if (it != devices_.end() && it->second.checked == reading_) return it->second;
    long mount_id = -1;
    const std::string type = TypeOf(dev, &mount_id);
    if (it != devices_.end() && it->second.mount_id == mount_id && it->second.type == type) {
      // The same mount by its id and type: what was known of it stays (a
      // lookup in flight, its once-a-second bound), so mounts coming and
      // going elsewhere bring no more lookups.
      it->second.checked = reading_;
      return it->second;
    }
    if (it != devices_.end()) devices_.erase(it);
    FileSystem fs;
    fs.serial = ++serials_;
    fs.mount_id = mount_id;
    fs.type = type;
    fs.checked = reading_;
    if (!type.empty() && !ForeignClock(type.c_str())) {
      fs.step_ns = ZorbFileClockStepNs(type.c_str(), 0, 0);
      fs.whole_by_times = fs.step_ns == kSecondNs;
    }
    return devices_.emplace(dev, fs).first->second;
  }

  // The type the mount table gives the device, or "" when it shows none.
  std::string TypeOf(uint64_t dev, long* mount_id) const {
    if (table_ < 0) return {};
    std::string text;
    char buf[16384];
    for (off_t at = 0;;) {
      const ssize_t n = pread(table_, buf, sizeof buf, at);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
      at += n;
      if (text.size() > (64u << 20)) break;
    }
    for (size_t line = 0; line < text.size();) {
      size_t end = text.find('\n', line);
      if (end == std::string::npos) end = text.size();
      const std::string row = text.substr(line, end - line);
      line = end + 1;
      unsigned major = 0, minor = 0;
      long id = -1;
      if (sscanf(row.c_str(), "%ld %*s %u:%u", &id, &major, &minor) != 3 || makedev(major, minor) != dev) continue;
      const size_t dash = row.find(" - ");
      if (dash == std::string::npos) continue;
      const size_t from = dash + 3, to = row.find(' ', from);
      *mount_id = id;
      return row.substr(from, to == std::string::npos ? std::string::npos : to - from);
    }
    return {};
  }

  static constexpr size_t kMaxDevices = 4096;
  std::mutex lock_;
  int table_ = -1;
  uint64_t reading_ = 0;  // counts the table's changes seen
  std::unordered_map<uint64_t, FileSystem> devices_;
  uint64_t serials_ = 0;
  int watches_fd_ = -1;
  std::unordered_map<int, uint64_t> watched_;  // watch -> device
};

FileSystems& Known() {
  static FileSystems* known = new FileSystems;  // kept for the process: lookup threads held by a share use it
  return *known;
}

// The kind of the file system of `dir_path` (on `dev`), by the magic number
// statfs reports. Reached with O_PATH: nothing in the directory is opened
// or listed, and nothing anywhere is written. A local disk is known only
// while watched for its end (*watch).
Kind LookUpKind(const std::string& dir_path, uint64_t dev, int* watch) {
  *watch = -1;
  const int dir = open(dir_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return Kind::kUnknown;
  struct stat in {};
  struct statfs sf {};
  Kind kind = Kind::kUnknown;
  if (fstat(dir, &in) == 0 && in.st_dev == dev && fstatfs(dir, &sf) == 0)
    kind = LocalMagic(static_cast<unsigned long>(sf.f_type)) ? Kind::kLocal : Kind::kForeign;
  if (kind == Kind::kLocal && (*watch = Known().Watch(dir)) < 0) kind = Kind::kUnknown;
  close(dir);
  return kind;
}

// A lookup on a thread of its own, never waited for: a share that does not
// answer holds that thread in the kernel (nothing can end it), and its file
// system stays unknown (nothing settled) until it comes back; no read there
// is held for it. The thread runs only this library's code, which stays
// loaded for the process.
void StartLookup(uint64_t dev, uint64_t serial, const std::string& dir) {
  if (ZorbHungDeviceHeld(dev)) {
    Known().LookedUp(dev, serial, Kind::kUnknown);
    return;
  }
  if (lookups_out.fetch_add(1) >= kMaxLookupsOut) {
    lookups_out.fetch_sub(1);
    Known().LookedUp(dev, serial, Kind::kUnknown);
    return;
  }
  try {
    std::thread([dev, serial, dir] {
      Kind kind = Kind::kUnknown;
      int watch = -1;
      try {
        kind = LookUpKind(dir, dev, &watch);
      } catch (...) {
      }
      lookups_out.fetch_sub(1);
      try {
        Known().LookedUp(dev, serial, kind, watch);
      } catch (...) {
      }
    }).detach();
  } catch (...) {
    lookups_out.fetch_sub(1);
    Known().LookedUp(dev, serial, Kind::kUnknown);
  }
}

// What the clock probes of an earlier version of the daemon left: in a
// directory they were made in, a directory of this name holding at most a
// file of that name, of at most the one zero byte a probe wrote.
constexpr char kProbeDirName[] = ".zorb-clock-probe";
constexpr char kProbeFileName[] = "probe";
// The record held at most this many directories, one absolute path a line.
constexpr size_t kMaxRecorded = 32;
constexpr size_t kMaxRecordBytes = kMaxRecorded * 4096;

// True when the directory `pd` is positively a probe's leftover: nothing in
// it but, at most, a regular file "probe" of one link and at most one byte,
// a zero byte (*file: its status; st_ino 0 when there is none). Its owner
// tells nothing: a share that reports a fixed owner for every file (mounted
// with a fixed user, or mapping every user to one) reports it for a
// probe's too.
bool ProbesLeftover(int pd, struct stat* file) {
  *file = {};
  const int listing = dup(pd);
  if (listing < 0) return false;
  DIR* d = fdopendir(listing);
  if (d == nullptr) {
    close(listing);
    return false;
  }
  bool probes = true;
  while (const dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (file->st_ino != 0 || strcmp(e->d_name, kProbeFileName) != 0) {
      probes = false;
      break;
    }
    // Reached without opening it (never a link's end), and opened for
    // reading only through that descriptor once it is a regular file: a
    // device put at the name is never opened, nor a FIFO waited on.
    struct stat named {};
    const int path_fd = openat(pd, kProbeFileName, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    int fd = -1;
    if (path_fd >= 0 && fstat(path_fd, &named) == 0 && S_ISREG(named.st_mode)) {
      char held[64];
      snprintf(held, sizeof held, "/proc/self/fd/%d", path_fd);
      fd = open(held, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }
    if (path_fd >= 0) close(path_fd);
    unsigned char byte = 1;
    probes = fd >= 0 && fstat(fd, file) == 0 && file->st_dev == named.st_dev && file->st_ino == named.st_ino &&
             S_ISREG(file->st_mode) && file->st_nlink == 1 && file->st_size <= 1 &&
             (file->st_size == 0 || (pread(fd, &byte, 1, 0) == 1 && byte == 0));
    if (fd >= 0) close(fd);
    if (!probes || file->st_ino == 0) {
      probes = false;
      break;
    }
  }
  closedir(d);
  return probes;
}

// True when `name` in `dir` is still the file `was` (no link followed).
bool StillThere(int dir, const char* name, const struct stat& was) {
  struct stat now {};
  return fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == was.st_dev && now.st_ino == was.st_ino;
}

// Removes the probe's leftover from the directory `dir` (named `dir_path`),
// when there is one and it is positively a probe's; logs what it did.
void RemoveLeftover(int dir, const std::string& dir_path) {
  const int pd = openat(dir, kProbeDirName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (pd < 0 && errno == ENOENT) return;
  struct stat held {}, file {};
  const bool probes = pd >= 0 && fstat(pd, &held) == 0 && ProbesLeftover(pd, &file);
  if (!probes) {
    if (pd >= 0) close(pd);
    ZORB_LOG(3, "file clock probe %s/%s left by an earlier run is not a probe's: left as it is", dir_path.c_str(),
             kProbeDirName);
    return;
  }
  // Each name removed only while it is still the one checked; a directory
  // something was put in since is not empty, and stays.
  int refused = 0;
  errno = 0;
  if (file.st_ino != 0 && (!StillThere(pd, kProbeFileName, file) || unlinkat(pd, kProbeFileName, 0) != 0))
    refused = errno != 0 ? errno : ESTALE;
  close(pd);
  errno = 0;
  if (refused == 0 && (!StillThere(dir, kProbeDirName, held) || unlinkat(dir, kProbeDirName, AT_REMOVEDIR) != 0))
    refused = errno != 0 ? errno : ESTALE;
  if (refused != 0)
    ZORB_LOG(3, "file clock probe %s/%s left by an earlier run could not be removed (%s)", dir_path.c_str(),
             kProbeDirName, strerror(refused));
  else
    ZORB_LOG(3, "file clock probe %s/%s left by an earlier run removed", dir_path.c_str(), kProbeDirName);
}

// The record's lines, read whole and bounded, that name absolute paths.
std::vector<std::string> RecordedDirs(const char* record) {
  std::vector<std::string> dirs;
  const int fd = open(record, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return dirs;
  struct stat st {};
  std::string text;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char buf[4096];
    ssize_t n;
    while (text.size() < kMaxRecordBytes && (n = read(fd, buf, sizeof buf)) > 0) text.append(buf, n);
  }
  close(fd);
  for (size_t at = 0; at < text.size() && dirs.size() < kMaxRecorded;) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (end > at && text[at] == '/') dirs.emplace_back(text, at, end - at);
    at = end + 1;
  }
  return dirs;
}

}  // namespace

uint64_t ZorbFileClockStepNs(const char* fs_type, uint64_t ctime_ns, uint64_t mtime_ns) {
  if (fs_type == nullptr) fs_type = "";
  if (ForeignClock(fs_type)) return 0;
  uint64_t step;
  if (strcmp(fs_type, "vfat") == 0 || strcmp(fs_type, "msdos") == 0 || strcmp(fs_type, "umsdos") == 0)
    step = 2 * kSecondNs;
  else if (strcmp(fs_type, "exfat") == 0)
    step = 10000000ull;
  else
    return StepByTimesNs(ctime_ns, mtime_ns);
  return std::max(step, TickNs());
}

ZorbSettleClock::ZorbSettleClock() : epoch_(0), taken_ns_(0) { epoch_ = ZorbSettleEpochAndClock(&taken_ns_); }

bool ZorbSettleClock::Settled(const struct stat& st, const char* path) const noexcept {
  try {
    return Judge(st, path);
  } catch (...) {
    return false;  // no memory for the table or a record: nothing is cached
  }
}

bool ZorbSettleClock::Judge(const struct stat& st, const char* path) const {
  const uint64_t ctime = Ns(st.st_ctim), mtime = Ns(st.st_mtim);
  const uint64_t newest = std::max(ctime, mtime);
  const uint64_t step = Known().StepOrLookUp(st.st_dev, ctime, mtime, path);
  return step != 0 && newest <= taken_ns_ && taken_ns_ - newest >= step;
}

void ZorbSettleRemoveEarlierProbes(const char* record) {
  if (record == nullptr) return;
  std::vector<std::string> dirs;
  try {
    dirs = RecordedDirs(record);
  } catch (...) {
    return;  // no memory: the record stays for the next start
  }
  // Each on a thread of its own, never waited for: a share that no longer
  // answers holds only its own.
  bool all_started = true;
  for (const std::string& dir : dirs) {
    try {
      std::thread([dir] {
        // Reached with no link followed: a line of the record is only ever
        // a directory a probe was made in, never where a link leads now.
        struct open_how how {};
        how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
        how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        const int d = static_cast<int>(syscall(SYS_openat2, AT_FDCWD, dir.c_str(), &how, sizeof how));
        if (d < 0) return;
        try {
          RemoveLeftover(d, dir);
        } catch (...) {
        }
        close(d);
      }).detach();
    } catch (...) {
      all_started = false;  // no thread to be had now: the record stays for the next start
    }
  }
  // Gone once every directory it names was taken up, with a temporary an
  // earlier run's rewrite left: nothing records again, and each directory
  // is tried once.
  if (!all_started) return;
  unlink(record);
  try {
    unlink((std::string(record) + ".tmp").c_str());
  } catch (...) {
  }
}
