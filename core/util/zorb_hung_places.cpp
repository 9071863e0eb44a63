// The hung-call watch's room for places: the mount table, read without a
// call into any file system it lists, and the naming of the place a call
// holds by what the kernel reached (zorb_hung_watch.h, "Places"). The
// watch's held places, jobs and sweep call it; so do the walks and restores
// through the watch's labels and questions, so every road is named alike.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "zorb_hung_watch.h"

namespace {

// One line of the mount table: which mount sits where, on which mount.
struct Mount {
  uint64_t id;
  uint64_t parent;
  std::string point;
  uint64_t device;
};

// The last name of a path ("" for "/").
std::string_view BasePart(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A mount's place on its parent mount: the parent's id and the last name
// of its mount point. The key of the index every lookup is answered from.
struct ChildKey {
  uint64_t parent;
  std::string_view name;  // into the mount's own point
};
struct ChildLess {
  bool operator()(const ChildKey& a, const ChildKey& b) const {
    return a.parent != b.parent ? a.parent < b.parent : a.name < b.name;
  }
};

// The table as last read, with its indexes, read again when the kernel
// says it changed (a poll of the open table) or when a name it gives may be
// stale (a directory above a mount point renamed since: the kernel writes
// the table's paths at each read, and no event says a rename). Opened when
// the watch starts, so a give-up made with no descriptor free still has it.
struct Table {
  std::mutex lock;
  int fd = -1;        // under lock
  bool read = false;  // under lock
  // A mount event the poll told of (telling it uses it up) whose reading
  // failed: the table is read again at its next use, not at the next event.
  bool event_unread = false;  // under lock
  std::vector<Mount> mounts;  // under lock
  // Indexes into `mounts` (keys point into its strings), under lock.
  std::map<ChildKey, std::vector<uint32_t>, ChildLess> children;
  std::unordered_map<uint64_t, uint32_t> by_id;
  std::unordered_map<uint64_t, std::vector<uint32_t>> by_device;
  std::map<std::string_view, uint32_t> by_point;  // the last mount at each point
  // A read for a stale name was made since the last mount event, at
  // read_at_us: another stale name waits for the next event or
  // kStaleRereadUs.
  bool reread_for_name = false;  // under lock
  int64_t read_at_us = 0;        // under lock
};

// A name the table gives may be stale again this long after the last
// read for one: renames are rare, entries that only look like a mount's
// name are many.
constexpr int64_t kStaleRereadUs = 1000000;

// Never destroyed: threads never joined may ask it while the process exits.
Table& TheTable() {
  alignas(Table) static unsigned char storage[sizeof(Table)];
  static Table* const table = ::new (storage) Table;
  return *table;
}

// `place` covers `path`: the same path, or one below it.
bool Covers(std::string_view place, std::string_view path) {
  if (place.empty() || path.size() < place.size() || path.compare(0, place.size(), place) != 0) return false;
  return path.size() == place.size() || place.back() == '/' || path[place.size()] == '/';
}

// The directory part of a normal path ("/" for "/a", "" for "a").
std::string_view DirPart(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

// A mount table's path: "\ooo" escapes their byte.
std::string Unescape(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3') {
      out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// Builds the indexes of `t.mounts`, in the table's order (a later mount at
// a point hides an earlier one). Under the table's lock.
void Index(Table& t) {
  t.children.clear();
  t.by_id.clear();
  t.by_device.clear();
  t.by_point.clear();
  for (uint32_t i = 0; i < t.mounts.size(); ++i) {
    const Mount& m = t.mounts[i];
    t.children[ChildKey{m.parent, BasePart(m.point)}].push_back(i);
    t.by_id[m.id] = i;
    t.by_device[m.device].push_back(i);
    t.by_point[m.point] = i;
  }
}

// Reads the table again when it changed since it was last read (a mount
// event), or always when `force`. Under the table's lock. Bounded: a table
// past kMountTableBytes is read that far. Without memory the table stays
// as it was read last. True when it was read.
bool Refresh(Table& t, bool force) {
  constexpr size_t kMountTableBytes = 8u << 20;
  if (t.fd < 0) {
    t.fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (t.fd < 0) return false;
    t.read = false;
  }
  bool changed_now = !t.read || t.event_unread;
  if (t.read && !force && !t.event_unread) {
    struct pollfd changed = {t.fd, POLLPRI, 0};
    if (poll(&changed, 1, 0) <= 0 || (changed.revents & (POLLPRI | POLLERR)) == 0) return false;
    changed_now = true;
  }
  t.event_unread = true;
  try {
    std::string text;
    char buffer[16384];
    if (lseek(t.fd, 0, SEEK_SET) != 0) return false;
    for (;;) {
      const ssize_t n = read(t.fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
      if (text.size() >= kMountTableBytes) break;
    }
    std::vector<Mount> mounts;
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      const std::string_view line(text.data() + at, end - at);
      at = end + 1;
      // id parent major:minor root mount-point ...
      std::string_view fields[5];
      size_t from = 0;
      int n = 0;
      for (; n < 5 && from <= line.size(); ++n) {
        size_t space = line.find(' ', from);
        if (space == std::string_view::npos) space = line.size();
        fields[n] = line.substr(from, space - from);
        from = space + 1;
      }
      unsigned long long id = 0, parent = 0;
      unsigned major = 0, minor = 0;
      if (n < 5 || sscanf(std::string(fields[0]).c_str(), "%llu", &id) != 1 ||
          sscanf(std::string(fields[1]).c_str(), "%llu", &parent) != 1 ||
          sscanf(std::string(fields[2]).c_str(), "%u:%u", &major, &minor) != 2)
        continue;
      mounts.push_back(Mount{id, parent, Unescape(fields[4]), static_cast<uint64_t>(makedev(major, minor))});
    }
    t.mounts.swap(mounts);
  } catch (const std::bad_alloc&) {
    return false;  // the table as it was read last
  }
  try {
    Index(t);
    t.read = true;
    t.event_unread = false;
  } catch (const std::bad_alloc&) {
    // Half-built indexes are never used: the table is read whole again at
    // its next use, and until then names a lookup's entry alone.
    t.mounts.clear();
    t.read = false;
    Index(t);
    return false;
  }
  t.read_at_us = zorb_monotonic_us();
  if (changed_now) t.reread_for_name = false;
  if (force) t.reread_for_name = true;
  return true;
}

// A name the table gives looks stale: read it again, once per mount event
// (or once more after kStaleRereadUs), never once per entry. Under the
// table's lock.
void RefreshForStaleName(Table& t) {
  if (Refresh(t, false)) return;  // a mount event: that read is the fresh one
  if (t.reread_for_name && zorb_monotonic_us() - t.read_at_us < kStaleRereadUs) return;
  Refresh(t, true);
}

// The mount at `path` (the last there hides the others), or NULL. Under
// the table's lock, the table read.
const Mount* MountedAt(const Table& t, std::string_view path) {
  const auto found = t.by_point.find(path);
  return found != t.by_point.end() ? &t.mounts[found->second] : nullptr;
}

// The mount of `device` that covers `path` (the longest, the last of
// equals: a later mount hides an earlier one), or another mount of it, or
// NULL. Under the table's lock, the table read.
const Mount* MountOf(const Table& t, std::string_view path, uint64_t device) {
  const auto of = t.by_device.find(device);
  if (of == t.by_device.end() || of->second.empty()) return nullptr;
  const Mount* best = nullptr;
  for (const uint32_t i : of->second) {
    const Mount& m = t.mounts[i];
    if (Covers(m.point, path) && (best == nullptr || m.point.size() >= best->point.size())) best = &m;
  }
  return best != nullptr ? best : &t.mounts[of->second.front()];
}

// The mounts sitting on mount `parent` whose point's last name is `name`,
// or NULL. Under the table's lock, the table read.
const std::vector<uint32_t>* ChildrenNamed(const Table& t, uint64_t parent, std::string_view name) {
  const auto found = t.children.find(ChildKey{parent, name});
  return found != t.children.end() ? &found->second : nullptr;
}

// The mount on top of `m`: a mount stacked at the same point hides it.
const Mount* TopOf(const Table& t, const Mount* m) {
  for (size_t guard = 0; guard < t.mounts.size(); ++guard) {
    const Mount* above = nullptr;
    if (const std::vector<uint32_t>* on = ChildrenNamed(t, m->id, BasePart(m->point)))
      for (const uint32_t i : *on)
        if (t.mounts[i].id != m->id && t.mounts[i].point == m->point) above = &t.mounts[i];
    if (above == nullptr) break;
    m = above;
  }
  return m;
}

const Mount* MountById(const Table& t, uint64_t id) {
  const auto found = t.by_id.find(id);
  return found != t.by_id.end() ? &t.mounts[found->second] : nullptr;
}

ZorbHungNamed ByDevice(uint64_t device, const Mount* mount) {
  ZorbHungNamed named;
  named.by_device = true;
  named.device = device;
  if (mount != nullptr) named.file_system = mount->point;
  return named;
}

ZorbHungNamed ByPath(std::string_view path) {
  ZorbHungNamed named;
  named.path.assign(path);
  return named;
}

// A lookup of the last name of `reached` in the directory of mount
// `dir_mount`: the mount sitting there when the entry is a mount point of
// that mount (matched by the table's ids, then by the directory's real
// path), else the directory's own file system. Under the table's lock.
ZorbHungNamed NameByMount(Table& t, uint64_t dir_device, uint64_t dir_mount, std::string_view reached) {
  const std::string_view entry = BasePart(reached);
  for (int pass = 0; pass < 2; ++pass) {
    const Mount* exact = nullptr;
    const std::vector<uint32_t>* named = ChildrenNamed(t, dir_mount, entry);
    if (named != nullptr)
      for (const uint32_t i : *named)
        if (t.mounts[i].id != dir_mount && t.mounts[i].point == reached) exact = &t.mounts[i];
    if (exact != nullptr) {
      const Mount* top = TopOf(t, exact);
      return ByDevice(top->device, top);
    }
    if (named == nullptr) return ByDevice(dir_device, MountById(t, dir_mount));
    // A mount of that name on the directory's mount, at another path: the
    // table may be older than a rename above it.
    if (pass == 0) RefreshForStaleName(t);
    if (!t.read) break;
  }
  // Still another path: a mount point elsewhere of the same name, or a
  // directory renamed after its path was read. Not known: the entry alone.
  return ByPath(reached);
}

// ZorbHungForeignKey under the table's lock.
std::string ForeignKey(Table& t, uint64_t dir_mount, std::string_view reached) {
  if (dir_mount == 0 || reached.empty() || !t.read || MountById(t, dir_mount) != nullptr) return {};
  RefreshForStaleName(t);
  if (!t.read || MountById(t, dir_mount) != nullptr) return {};
  return "mount " + std::to_string(dir_mount) + ":" + std::string(reached);
}

}  // namespace

std::string ZorbHungForeignKey(uint64_t dir_mount, std::string_view reached) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> hold(t.lock);
  Refresh(t, false);
  return ForeignKey(t, dir_mount, reached);
}

std::string ZorbHungNormalPath(std::string_view path) {
  std::string out;
  const bool absolute = !path.empty() && path[0] == '/';
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(at, slash - at);
    at = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      const size_t last = out.rfind('/');
      if (last != std::string::npos && out.compare(last + 1, std::string::npos, "..") != 0) {
        out.resize(last);
        continue;
      }
      if (last == std::string::npos && !out.empty() && out != "..") {
        out.clear();
        continue;
      }
      if (absolute) continue;  // above the root is the root
    }
    if (!out.empty() || absolute) out += '/';
    out += part;
  }
  if (out.empty()) return absolute ? "/" : ".";
  return out;
}

bool ZorbHungDirOf(int fd, ZorbHungDir* dir) noexcept {
  if (dir == nullptr) return false;
  dir->device = kZorbHungNoDevice;
  dir->mount_id = 0;
  try {
    dir->real.clear();
    // Cached attributes only: a file system that stopped answering is
    // never asked, and the device and mount are the kernel's own.
    struct statx sx {};
    if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &sx) == 0) {
      dir->device = static_cast<uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
      if ((sx.stx_mask & STATX_MNT_ID) != 0) dir->mount_id = sx.stx_mnt_id;
    }
    // Its path as the kernel names the descriptor now (procfs: no call
    // into its file system).
    char link[64];
    if (fd == AT_FDCWD) snprintf(link, sizeof link, "/proc/self/cwd");
    else snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char real[PATH_MAX];
    const ssize_t n = readlink(link, real, sizeof real);
    if (n > 0 && static_cast<size_t>(n) < sizeof real && real[0] == '/') dir->real.assign(real, static_cast<size_t>(n));
  } catch (...) {
    dir->real.clear();  // without memory: the device and mount still name it
  }
  return dir->device != kZorbHungNoDevice || dir->mount_id != 0 || !dir->real.empty();
}

ZorbHungNamed ZorbHungNameLookup(uint64_t dir_device, uint64_t dir_mount, std::string_view reached,
                                 std::string_view text) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> hold(t.lock);
  Refresh(t, false);
  if (!reached.empty() && dir_mount != 0 && t.read) {
    if (std::string foreign = ForeignKey(t, dir_mount, reached); !foreign.empty()) return ByPath(foreign);
    return NameByMount(t, dir_device, dir_mount, reached);
  }
  // By the path the kernel names the directory by, else by the road's own
  // name (a caller that knows only its directory's device). A table that
  // could not be read cannot say the entry is no mount point: the entry
  // alone, never the directory's whole file system.
  const std::string_view where = reached.empty() ? text : reached;
  if (dir_device == kZorbHungNoDevice || where.empty() || where[0] != '/' || !t.read) return ByPath(where);
  if (const Mount* mounted = MountedAt(t, where)) return ByDevice(mounted->device, mounted);
  // A real path not in the table while its directory's mount is not known:
  // a directory renamed after the table was read may hide a mount point.
  return ByDevice(dir_device, MountOf(t, DirPart(where), dir_device));
}

ZorbHungNamed ZorbHungNameOpened(uint64_t device, std::string_view where) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> hold(t.lock);
  Refresh(t, false);
  return ByDevice(device, MountOf(t, where, device));
}

uint64_t ZorbHungDeviceMountedAt(std::string_view path) {
  if (path.empty() || path[0] != '/') return kZorbHungNoDevice;
  Table& t = TheTable();
  std::lock_guard<std::mutex> hold(t.lock);
  Refresh(t, false);
  const Mount* mounted = MountedAt(t, path);
  return mounted != nullptr ? mounted->device : kZorbHungNoDevice;
}

uint64_t ZorbHungDeviceOfPath(std::string_view path) noexcept {
  try {
    const std::string normal = ZorbHungNormalPath(path);
    if (normal.empty() || normal[0] != '/') return kZorbHungNoDevice;
    Table& t = TheTable();
    std::lock_guard<std::mutex> hold(t.lock);
    Refresh(t, false);
    // The longest mount point covering it: the path and each directory
    // above it, looked up in the index (the last mount there hides others).
    std::string_view at = normal;
    for (;;) {
      if (const Mount* mounted = MountedAt(t, at)) return mounted->device;
      if (at == "/" || at.empty()) return kZorbHungNoDevice;
      at = DirPart(at);
    }
  } catch (...) {
    return kZorbHungNoDevice;
  }
}

bool ZorbHungCovers(std::string_view place, std::string_view path) noexcept { return Covers(place, path); }

void ZorbHungPlacesOpen() noexcept {
  Table& t = TheTable();
  std::lock_guard<std::mutex> hold(t.lock);
  Refresh(t, false);
}
