#include "zorb_file_settle.h"

#include <errno.h>
#include <fcntl.h>
#include <dirent.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "zorb_call_clock.h"
#include "zorb_hung_watch.h"
#include "zorb_log.h"

namespace {

constexpr uint64_t kSecondNs = 1000000000ull;
constexpr int64_t kProbeEveryUs = 1000000;

uint64_t Ns(const struct timespec& t) { return static_cast<uint64_t>(t.tv_sec) * kSecondNs + t.tv_nsec; }

uint64_t CoarseNowNs() {
  struct timespec now {};
  if (clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) clock_gettime(CLOCK_REALTIME, &now);
  return Ns(now);
}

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
// often than a network share, and a probe file there would be written into
// a local user's directory for nothing.
bool LocalMagic(unsigned long magic) {
  static const unsigned long kLocal[] = {
      0x9123683Eul /* btrfs */, 0xEF53ul /* ext2-4 */,   0x58465342ul /* xfs */, 0x01021994ul /* tmpfs */,
      0x794C7630ul /* overlay */, 0xF2F52010ul /* f2fs */, 0x2FC12FC1ul /* zfs */, 0xCA451A4Eul /* bcachefs */};
  for (unsigned long m : kLocal)
    if (magic == m) return true;
  return false;
}

// A stamp vouches for this long after its probe answered; one older than
// kProbeEveryUs is refreshed while the file system is in use, so a clock set
// back (which no file's own times can show) is seen within seconds.
constexpr int64_t kStampLifeUs = 10 * kProbeEveryUs;
// Probe threads out at a time: one per file system at most, each possibly
// held by a share that never answers.
constexpr int kMaxProbesOut = 16;

// The name of the directory a probe makes its file in, recognised by a
// later probe of the same directory (one killed leaves it behind) and by a
// start's clean-up.
constexpr char kProbeDirName[] = ".zorb-clock-probe";
constexpr char kProbeFileName[] = "probe";

std::atomic<uint64_t> clock_back_epoch{0};

// The probe directories in use now (device, inode): a walk passes over
// them, since the kernel holds one for as long as its create takes, and a
// listing of it would wait as long. Few: one per probe in flight.
std::mutex in_use_lock;
std::vector<std::pair<uint64_t, uint64_t>>* in_use = new std::vector<std::pair<uint64_t, uint64_t>>;
std::atomic<int> probes_out{0};

// What is known of one file system (by device).
struct FileSystem {
  uint64_t step_ns = 0;        // its own step; 0: another host's clock
  bool whole_by_times = true;  // the step of a local type follows the file's times
  // Another host's clock: the last probe's stamp (the times a write there
  // received) and when it answered (monotonic), or 0; when the last probe
  // was started, or 0.
  uint64_t stamp_ns = 0;
  int64_t stamp_us = 0;
  int64_t probed_us = 0;
  bool probing = false;
  bool told_unanswered = false;
  bool probe_left = false;  // a probe's file could not be removed: no more probes there
  std::string dir;          // where it is probed: the first directory asked about there
  // The mount it was read from (its id and type in the table), and the
  // table's reading it was last checked against.
  long mount_id = -1;
  std::string type;
  uint64_t checked = 0;
};

// What a probe found.
struct ProbeAnswer {
  uint64_t stamp_ns = 0;  // 0: none made
  bool left = false;      // made but not removed
  bool local = false;     // a disk of this host's clock: nothing made
  bool gone = false;      // the directory is not there, or not on that file system
};

void StartProbe(uint64_t dev, long mount_id, const std::string& dir);

// The file systems by device, from the mount table (checked again whenever
// the kernel says it changed: a device number is reused by the next mount;
// a record whose mount is still the same keeps its type, its probe bound and
// a probe file left behind, but probes again for its clock).
class FileSystems {
 public:
  // The step for a file on `dev` with these times (0: ask its own clock:
  // *settled says whether its last stamp is newer). Starts a probe in the
  // background when one is due; never waits for one.
  uint64_t StepOrProbe(uint64_t dev, uint64_t newest_ns, uint64_t ctime_ns, uint64_t mtime_ns, const char* path,
                       bool* settled) {
    std::string probe_dir, unanswered;
    long mount_id = -1;
    uint64_t step;
    {
      std::lock_guard<std::mutex> hold(lock_);
      Refresh();
      FileSystem& fs = Of(dev);
      if (fs.step_ns != 0) {
        // Per file: no type to compare again.
        return fs.whole_by_times ? StepByTimesNs(ctime_ns, mtime_ns) : fs.step_ns;
      }
      step = 0;
      const int64_t now = zorb_monotonic_us();
      const bool fresh = fs.stamp_us != 0 && now - fs.stamp_us < kStampLifeUs;
      *settled = fresh && fs.stamp_ns > newest_ns;
      if (fs.probing) {
        if (!fs.told_unanswered &&
            now - fs.probed_us >= static_cast<int64_t>(zorb_hung_watch_bound_seconds()) * kProbeEveryUs) {
          fs.told_unanswered = true;
          unanswered = fs.dir;
        }
      } else if ((!*settled || now - fs.stamp_us >= kProbeEveryUs) && !fs.probe_left &&
                 (fs.probed_us == 0 || now - fs.probed_us >= kProbeEveryUs)) {
        if (fs.dir.empty()) fs.dir = DirOf(path);
        if (!fs.dir.empty()) {
          fs.probing = true;
          fs.told_unanswered = false;
          fs.probed_us = now;
          probe_dir = fs.dir;
          mount_id = fs.mount_id;
        }
      }
    }
    if (!unanswered.empty())
      ZORB_LOG(3, "file clock probe in %s: no answer; its clock is unknown and nothing there is kept until it answers",
               unanswered.c_str());
    if (!probe_dir.empty()) StartProbe(dev, mount_id, probe_dir);
    return step;
  }

  // `mount_id`: the mount the probe was started for; another mount of the
  // device since (the same number handed out again) learns nothing from it.
  void Probed(uint64_t dev, long mount_id, const ProbeAnswer& a) {
    bool back = false;
    {
      std::lock_guard<std::mutex> hold(lock_);
      auto it = devices_.find(dev);
      if (it == devices_.end() || it->second.mount_id != mount_id) return;  // the table changed meanwhile
      FileSystem& fs = it->second;
      fs.probing = false;
      if (a.local) fs.step_ns = TickNs();  // whole_by_times: the file's times choose the step
      fs.probe_left = fs.probe_left || a.left;
      if (a.gone) fs.dir.clear();
      if (a.stamp_ns == 0) return;
      // The latest stamp, never the greatest: one older than the last means
      // the clock went back, and what the later one settled is not settled.
      back = a.stamp_ns < fs.stamp_ns;
      fs.stamp_ns = a.stamp_ns;
      fs.stamp_us = zorb_monotonic_us();
    }
    if (back) {
      clock_back_epoch.fetch_add(1, std::memory_order_relaxed);
      ZORB_LOG(3, "file clock of device %u:%u went back: what it settled is dropped", major(dev), minor(dev));
    }
  }

 private:
  static std::string DirOf(const char* path) {
    if (path == nullptr || path[0] != '/') return {};
    const char* slash = strrchr(path, '/');
    return std::string(path, slash == path ? 1 : static_cast<size_t>(slash - path));
  }

  // Under lock_: empties the devices when the mount table changed.
  void Refresh() {
    if (table_ < 0) {
      // Not to be had now (no descriptor free): the records stay, and with
      // them each one's once-a-second probe bound; opened later, all anew.
      const int table = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
      if (table < 0) return;
      table_ = table;
      devices_.clear();
      ++reading_;
      return;
    }
    struct pollfd p {table_, POLLPRI, 0};
    if (poll(&p, 1, 0) > 0 && (p.revents & (POLLPRI | POLLERR)) != 0) {
      ++reading_;
      if (devices_.size() > kMaxDevices) devices_.clear();
    }
  }

  // Under lock_: the device's record, its type read from the table.
  FileSystem& Of(uint64_t dev) {
    auto it = devices_.find(dev);
    if (it != devices_.end() && it->second.checked == reading_) return it->second;
    long mount_id = -1;
    const std::string type = TypeOf(dev, &mount_id);
    if (it != devices_.end() && it->second.mount_id == mount_id && it->second.type == type) {
      // Mount ids and device numbers are both handed out again at once: a
      // share mounted anew in its place (its server's clock another) looks
      // the same here, so what earlier probes found vouches for nothing
      // now. Their once-a-second bound, a probe in flight and a probe file
      // left behind stay, and so does the last stamp, vouching for nothing
      // but still the one a clock gone back is told by.
      it->second.checked = reading_;
      it->second.stamp_us = 0;
      return it->second;
    }
    if (it != devices_.end()) devices_.erase(it);
    FileSystem fs;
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
};

FileSystems& Known() {
  static FileSystems* known = new FileSystems;  // kept for the process: probe threads held by a share use it
  return *known;
}

// The record of the directories probed (the daemon's, under its working
// directory): a probe killed with the daemon leaves its directory there,
// removed at the next start. Rewritten whole through a temporary, under
// record_lock; at most kMaxRecorded, the oldest dropped.
constexpr size_t kMaxRecorded = 32;
std::mutex record_lock;
std::string* record_path = nullptr;          // under record_lock; NULL: nothing recorded
std::vector<std::string>* recorded = nullptr;  // under record_lock

void WriteRecordLocked() {
  std::string text;
  for (const std::string& dir : *recorded) text += dir + "\n";
  const std::string temp = *record_path + ".tmp";
  // Made anew: whatever stands at that name (a link to another file) is
  // never written through.
  unlink(temp.c_str());
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  if (!written || rename(temp.c_str(), record_path->c_str()) != 0) unlink(temp.c_str());
}

void RecordProbeDir(const std::string& dir) {
  std::lock_guard<std::mutex> hold(record_lock);
  if (record_path == nullptr || std::find(recorded->begin(), recorded->end(), dir) != recorded->end()) return;
  recorded->push_back(dir);
  if (recorded->size() > kMaxRecorded) recorded->erase(recorded->begin());
  WriteRecordLocked();
}

// True when the directory `pd` is one a probe of this system made: this
// process's owner's, holding nothing but a probe's file (of this owner, at
// most the one byte a probe writes) or nothing at all. A user's directory of
// the same name is none of ours: nothing in it is touched.
bool OwnProbeDir(int pd) {
  struct stat st {};
  if (fstat(pd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
  const int listing = dup(pd);
  if (listing < 0) return false;
  DIR* d = fdopendir(listing);
  if (d == nullptr) {
    close(listing);
    return false;
  }
  bool own = true;
  int entries = 0;
  while (const dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    struct stat f {};
    if (++entries > 1 || strcmp(e->d_name, kProbeFileName) != 0 ||
        fstatat(pd, kProbeFileName, &f, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(f.st_mode) || f.st_uid != geteuid() ||
        f.st_size > 1 || f.st_nlink != 1) {
      own = false;
      break;
    }
  }
  closedir(d);
  return own;
}

// Removes a probe's file and directory from `dir`, when they are a probe's
// (OwnProbeDir): 0, or the errno of a removal refused (EEXIST: a directory
// of that name that is not a probe's).
int RemoveProbe(int dir) {
  const int pd = openat(dir, kProbeDirName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (pd < 0) return errno == ENOENT ? 0 : errno == ENOTDIR || errno == ELOOP ? EEXIST : errno;
  int refused = 0;
  if (!OwnProbeDir(pd))
    refused = EEXIST;
  else if (unlinkat(pd, kProbeFileName, 0) != 0 && errno != ENOENT)
    refused = errno;
  close(pd);
  if (refused == 0 && unlinkat(dir, kProbeDirName, AT_REMOVEDIR) != 0 && errno != ENOENT) refused = errno;
  return refused;
}

// The times a write to a file made now in `dir_path` (on `dev`) receives:
// with a write-back cache the kernel stamps them with this host's clock,
// without one the file system's server does; a file's creation is stamped
// by the server either way, so it tells nothing of a write's times. The
// file is made in a directory of its own, so that a create that does not
// answer holds only that directory (the kernel locks the directory a file is
// created in), never the user's.
ProbeAnswer MakeProbe(const std::string& dir_path, uint64_t dev) {
  ProbeAnswer a;
  const int dir = open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    a.gone = true;
    return a;
  }
  struct stat in {};
  struct statfs sf {};
  if (fstat(dir, &in) != 0 || in.st_dev != dev) {
    a.gone = true;
    close(dir);
    return a;
  }
  if (fstatfs(dir, &sf) == 0 && LocalMagic(static_cast<unsigned long>(sf.f_type))) {
    a.local = true;
    close(dir);
    return a;
  }
  RecordProbeDir(dir_path);
  // EEXIST: one a probe killed meanwhile left, used again; or a user's of
  // that name, never written into (OwnProbeDir).
  if (mkdirat(dir, kProbeDirName, 0700) == 0 || errno == EEXIST) {
    const int pd = openat(dir, kProbeDirName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat pst {};
    if (pd >= 0 && OwnProbeDir(pd) && fstat(pd, &pst) == 0 && pst.st_dev == dev) {
      const std::pair<uint64_t, uint64_t> id{pst.st_dev, pst.st_ino};
      bool listed = false;
      try {
        std::lock_guard<std::mutex> hold(in_use_lock);
        in_use->push_back(id);
        listed = true;
      } catch (...) {
      }
      // Never written into whatever stands there: removed and made anew.
      unlinkat(pd, kProbeFileName, 0);
      const int fd = openat(pd, kProbeFileName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      struct stat made {};
      if (fd >= 0) {
        if (write(fd, "", 1) == 1 && fstat(fd, &made) == 0) a.stamp_ns = std::max(Ns(made.st_ctim), Ns(made.st_mtim));
        close(fd);
      }
      if (listed) {
        std::lock_guard<std::mutex> hold(in_use_lock);
        in_use->erase(std::find(in_use->begin(), in_use->end(), id));
      }
    }
    if (pd >= 0) close(pd);
    if (const int refused = RemoveProbe(dir); refused == EEXIST) {
      a.left = true;
      ZORB_LOG(3, "file clock probe: %s/%s is not a probe's and is left as it is: no probes on that file system",
               dir_path.c_str(), kProbeDirName);
    } else if (refused != 0) {
      a.left = true;
      ZORB_LOG(3, "file clock probe %s/%s could not be removed (%s): no more probes on that file system",
               dir_path.c_str(), kProbeDirName, strerror(refused));
    }
  }
  close(dir);
  return a;
}

// A probe on a thread of its own, never waited for: a share whose create
// does not answer holds that thread in the kernel (nothing can end it), and
// its file system's clock stays unknown until it comes back; no read there
// is held for it. The thread runs only this library's code, which stays
// loaded for the process.
void StartProbe(uint64_t dev, long mount_id, const std::string& dir) {
  ProbeAnswer none;
  if (ZorbHungDeviceHeld(dev)) {
    Known().Probed(dev, mount_id, none);
    return;
  }
  if (probes_out.fetch_add(1) >= kMaxProbesOut) {
    probes_out.fetch_sub(1);
    Known().Probed(dev, mount_id, none);
    return;
  }
  try {
    std::thread([dev, mount_id, dir] {
      ProbeAnswer a;
      try {
        a = MakeProbe(dir, dev);
      } catch (...) {
      }
      probes_out.fetch_sub(1);
      try {
        Known().Probed(dev, mount_id, a);
      } catch (...) {
      }
    }).detach();
  } catch (...) {
    probes_out.fetch_sub(1);
    Known().Probed(dev, mount_id, none);
  }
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

ZorbSettleClock::ZorbSettleClock() : taken_ns_(CoarseNowNs()) {}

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
  bool settled = false;
  uint64_t step = Known().StepOrProbe(st.st_dev, newest, ctime, mtime, path, &settled);
  if (step == 0) {
    // Another host's clock: settled by it (its last stamp newer), and by
    // this host's too, which stamps a write where the kernel keeps a
    // write-back cache.
    if (!settled) return false;
    step = StepByTimesNs(ctime, mtime);
  }
  return newest <= taken_ns_ && taken_ns_ - newest >= step;
}

void ZorbSettleKeepProbeRecord(const char* file) {
  std::vector<std::string> left;
  try {
    std::lock_guard<std::mutex> hold(record_lock);
    if (record_path != nullptr || file == nullptr) return;
    // Read whole, bounded: one absolute path a line.
    std::string text;
    const int fd = open(file, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      char buf[4096];
      ssize_t n;
      while (text.size() < kMaxRecorded * 4096 && (n = read(fd, buf, sizeof buf)) > 0) text.append(buf, n);
      close(fd);
    }
    for (size_t at = 0; at < text.size() && left.size() < kMaxRecorded;) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      if (end > at && text[at] == '/') left.emplace_back(text, at, end - at);
      at = end + 1;
    }
    record_path = new std::string(file);  // kept for the process, as the probes that use it
    recorded = new std::vector<std::string>;
    if (fd >= 0) WriteRecordLocked();  // emptied: what it named is being cleared now
  } catch (...) {
    return;  // no memory: nothing is recorded
  }
  // Each on a thread of its own, never waited for: a share that no longer
  // answers holds only its own.
  for (const std::string& dir : left) {
    try {
      std::thread([dir] {
        // Reached with no link followed: a line of the record is only ever
        // a directory a probe was made in, never where a link leads now.
        struct open_how how {};
        how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
        how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        const int d = static_cast<int>(syscall(SYS_openat2, AT_FDCWD, dir.c_str(), &how, sizeof how));
        if (d < 0) return;
        if (const int refused = RemoveProbe(d); refused != 0)
          ZORB_LOG(3, "file clock probe %s/%s left by an earlier run could not be removed (%s)", dir.c_str(),
                   kProbeDirName, strerror(refused));
        close(d);
      }).detach();
    } catch (...) {
    }
  }
}

bool ZorbSettleProbeDirInUse(uint64_t dev, uint64_t ino, const char* name) noexcept {
  if (name == nullptr || name[0] != '.' || strcmp(name, kProbeDirName) != 0) return false;
  std::lock_guard<std::mutex> hold(in_use_lock);
  return std::find(in_use->begin(), in_use->end(), std::make_pair(dev, ino)) != in_use->end();
}

uint64_t ZorbSettleEpoch() { return clock_back_epoch.load(std::memory_order_relaxed); }
