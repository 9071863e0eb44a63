#include "zorb_file_settle.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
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
#include <unordered_map>

#include "zorb_call_clock.h"
#include "zorb_hung_watch.h"
#include "zorb_log.h"
#include "zorb_watched_call.h"
#include "zorb_work_stop.h"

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

// What is known of one file system (by device).
struct FileSystem {
  uint64_t step_ns = 0;        // its own step; 0: another host's clock
  bool whole_by_times = true;  // the step of a local type follows the file's times
  // Another host's clock: the newest time a probe file received there, and
  // when the last probe was started (monotonic), or 0.
  uint64_t probe_stamp_ns = 0;
  int64_t probed_us = 0;
  bool probing = false;
  bool probe_left = false;  // a probe file could not be removed: no more probes there
  // The mount it was read from (its id and type in the table), and the
  // table's reading it was last checked against.
  long mount_id = -1;
  std::string type;
  uint64_t checked = 0;
};

// The file systems by device, from the mount table (checked again whenever
// the kernel says it changed: a device number is reused by the next mount;
// a record whose mount is still the same keeps its type, its probe bound and
// a probe file left behind, but probes again for its clock).
class FileSystems {
 public:
  // The step for a file on `dev` with these times (0: ask its own clock).
  // Starts a probe's turn when one is due: *probe true, the caller probes.
  uint64_t StepOrProbe(uint64_t dev, uint64_t newest_ns, uint64_t ctime_ns, uint64_t mtime_ns, bool* settled,
                       bool* probe) {
    *probe = false;
    std::lock_guard<std::mutex> hold(lock_);
    Refresh();
    FileSystem& fs = Of(dev);
    if (fs.step_ns != 0) {
      // Per file: no type to compare again.
      if (fs.whole_by_times) return StepByTimesNs(ctime_ns, mtime_ns);
      return fs.step_ns;
    }
    *settled = fs.probe_stamp_ns > newest_ns;
    if (*settled || fs.probing || fs.probe_left) return 0;
    const int64_t now = zorb_monotonic_us();
    if (fs.probed_us != 0 && now - fs.probed_us < kProbeEveryUs) return 0;
    fs.probing = true;
    fs.probed_us = now;
    *probe = true;
    return 0;
  }

  void Probed(uint64_t dev, uint64_t stamp_ns, bool left, bool local) {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = devices_.find(dev);
    if (it == devices_.end()) return;  // the table changed meanwhile
    it->second.probing = false;
    if (local) it->second.step_ns = TickNs();  // whole_by_times: the file's times choose the step
    it->second.probe_left = it->second.probe_left || left;
    it->second.probe_stamp_ns = std::max(it->second.probe_stamp_ns, stamp_ns);
  }

 private:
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
      // now. Their once-a-second bound and a probe file left behind stay.
      it->second.checked = reading_;
      it->second.probe_stamp_ns = 0;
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
  static FileSystems* known = new FileSystems;  // kept for the process: threads given up may still use it
  return *known;
}

// What a probe found, shared with its watched thread.
struct Probe {
  std::string dir;
  uint64_t dev = 0;
  std::atomic<uint64_t> stamp_ns{0};
  std::atomic<bool> left{false};  // made but not removed
  std::atomic<bool> local{false};  // a disk of this host's clock: nothing made
};

std::atomic<uint64_t> probe_serial{0};

void MakeProbe(Probe* p) {
  ZorbHungJob* job = ZorbHungJob::Bound();
  std::atomic<int64_t>* clock = job != nullptr ? job->clock() : nullptr;
  if (job != nullptr) job->Label(p->dir, {}, p->dev);
  int dir;
  {
    ZorbCallClockMark mark(clock);
    dir = open(p->dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (dir < 0) return;
  if (job != nullptr) job->LabelOpened(p->dir, p->dev);
  const std::string name = ".zorb-clock-probe." + std::to_string(getpid()) + "." + std::to_string(++probe_serial);
  struct stat in {}, made {};
  {
    ZorbCallClockMark mark(clock);
    struct statfs sf {};
    const bool same = fstat(dir, &in) == 0 && in.st_dev == p->dev;
    if (same && fstatfs(dir, &sf) == 0 && LocalMagic(static_cast<unsigned long>(sf.f_type))) {
      p->local = true;
    } else if (same) {
      const int fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
        if (fstat(fd, &made) == 0) p->stamp_ns = std::max(Ns(made.st_ctim), Ns(made.st_mtim));
        close(fd);
        if (unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
          p->left = true;
          ZORB_LOG(3, "file clock probe %s/%s could not be removed (%s): no more probes on that file system",
                   p->dir.c_str(), name.c_str(), strerror(errno));
        }
      }
    }
    close(dir);
  }
}

// The times a file made now in `path`'s directory receives, 0 when none
// could be made; *left when the file made could not be removed, *local
// when the directory is on a disk of this host's clock (nothing is made).
uint64_t ProbeClock(const char* path, uint64_t dev, bool* left, bool* local) {
  if (path == nullptr || path[0] != '/' || ZorbHungDeviceHeld(dev)) return 0;
  std::shared_ptr<Probe> p;
  try {
    p = std::make_shared<Probe>();
    const char* slash = strrchr(path, '/');
    p->dir.assign(path, slash == path ? 1 : static_cast<size_t>(slash - path));
    p->dev = dev;
  } catch (...) {
    return 0;
  }
  ZorbHungJob::Hooks hooks;
  hooks.given_up = [](const ZorbHungCall&) {};
  const ZorbWatchedEnd end = ZorbWatchedCall::Run(
      reinterpret_cast<const void*>(&ProbeClock), [p] { MakeProbe(p.get()); }, std::move(hooks),
      [] { return zorb_work_stop_asked() != 0; });  // a stop or a cancelled task does not wait for it
  if (end != ZorbWatchedEnd::kDone) {
    ZORB_LOG(5, "file clock probe in %s: no answer", p->dir.c_str());
    return 0;
  }
  *left = p->left;
  *local = p->local;
  return p->stamp_ns;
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
  const uint64_t dev = st.st_dev;
  bool settled = false, probe = false;
  const uint64_t step = Known().StepOrProbe(dev, newest, ctime, mtime, &settled, &probe);
  if (step != 0) return newest <= taken_ns_ && taken_ns_ - newest >= step;
  if (settled || !probe) return settled;
  // Made after the status was read but before the content is: a change
  // from the probe on carries its times or later ones, so the content read
  // next is the state's last whenever the probe's times are newer.
  bool left = false, local = false;
  const uint64_t stamp = ProbeClock(path, dev, &left, &local);
  Known().Probed(dev, stamp, left, local);
  if (local) {
    const uint64_t own = ZorbFileClockStepNs("", ctime, mtime);
    return newest <= taken_ns_ && taken_ns_ - newest >= own;
  }
  return stamp > newest;
}
