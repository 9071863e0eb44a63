// The walk's chain of directories within a descriptor budget; see
// rtscan_dir_chain.h for the scheme.
#include "rtscan_dir_chain.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <thread>

#include "zorb_logger.h"

namespace {

// Network file systems by super-block magic (statfs gives no type name).
constexpr long kNfsMagic = 0x6969;
constexpr long kSmbMagic = 0x517B;
constexpr long kCifsMagic = static_cast<long>(0xFF534D42);
constexpr long kSmb2Magic = static_cast<long>(0xFE534D42);
constexpr long kUsbDevMagic = 0x9fa2;
constexpr int kResourceStepMs = 100;

constexpr int kDirOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool Dot(const char* name) { return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')); }

// What an allocation of n bytes holds of the heap: the allocator's chunk,
// its 8-byte header and 16-byte rounding included.
size_t AllocationBytes(size_t n) { return n == 0 ? 0 : (n + 8 + 15) & ~static_cast<size_t>(15); }

// What a saved name holds beyond its slot in the list: its own storage once
// it is too long for the string's inline buffer.
size_t NameBytes(const std::string& name) {
  static const size_t kInline = std::string().capacity();
  return name.capacity() > kInline ? AllocationBytes(name.capacity() + 1) : 0;
}

template <typename Saved>
size_t ListBytes(size_t capacity) {
  return AllocationBytes(capacity * sizeof(Saved));
}

// The first room of a level's read-ahead, in names; it doubles from there.
constexpr size_t kFirstNames = 64;

}  // namespace

bool woxa_resource_error(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

bool woxa_wait_for_resource(woxa_rtscan_task* task, int error, int* waited_ms, const char* what, const char* path) {
  if (!woxa_resource_error(error)) return false;
  const int32_t state = task->state.load();
  if (*waited_ms >= kWoxaResourceWaitMs || task->resource_waited_ms >= kWoxaTaskResourceWaitMs ||
      state == WOXA_TASK_STOP || state == WOXA_TASK_ERROR)
    return false;
  if (*waited_ms == 0) ZORB_LOG(3, "[RTSCAN]%s %s: %s, waiting for the resource", what, path, strerror(error));
  std::this_thread::sleep_for(std::chrono::milliseconds(kResourceStepMs));
  *waited_ms += kResourceStepMs;
  task->resource_waited_ms += kResourceStepMs;
  return true;
}

WoxaDirChain::~WoxaDirChain() {
  while (!levels_.empty()) Pop();
}

bool WoxaDirChain::Reached(const std::string& path, std::string* out) const {
  if (reached_base_.empty() || path.size() < named_len_) return false;
  size_t rest = named_len_;
  while (rest < path.size() && path[rest] == '/') ++rest;
  *out = reached_base_;
  if (rest < path.size()) {
    if (out->back() != '/') *out += '/';
    out->append(path, rest, std::string::npos);
  }
  return true;
}

int WoxaDirChain::TopFd() const { return levels_.empty() ? base_fd_ : dirfd(levels_.back().ref->stream); }

int WoxaDirChain::OpenWaiting(int parent, const ZorbHungDir& parent_dir, const char* name, const std::string& path) {
  int waited_ms = 0;
  for (;;) {
    int fd;
    {
      WoxaWalkCall call(task_, path, {}, parent_dir, name);
      fd = openat(parent, name, kDirOpenFlags);
    }
    if (fd >= 0) return fd;
    const int error = errno;
    if (!woxa_wait_for_resource(task_, error, &waited_ms, "Open", path.c_str())) {
      ZORB_LOG(3, "[RTSCAN]Open current dir %s failed: %s", path.c_str(), strerror(error));
      errno = error;
      return -1;
    }
  }
}

WoxaDirOpen WoxaDirChain::Adopt(Level& level, int fd, const std::string& path) {
  // Read without a call into its file system: its calls are labelled by it.
  ZorbHungDir dir;
  ZorbHungDirOf(fd, &dir);
  struct stat st {};
  int stat_rc;
  {
    WoxaWalkCall call(task_, path, WoxaOpened{dir.device});
    stat_rc = fstat(fd, &st);
  }
  if (stat_rc != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return woxa_resource_error(error) ? WoxaDirOpen::kLost : WoxaDirOpen::kFailed;
  }
  if (!level.known) {
    level.known = true;
    level.dev = st.st_dev;
    level.ino = st.st_ino;
  } else if (st.st_dev != level.dev || st.st_ino != level.ino) {
    close(fd);
    errno = ESTALE;
    return WoxaDirOpen::kFailed;
  }
  level.dir = std::move(dir);
  DIR* stream = fdopendir(fd);
  if (stream == nullptr) {
    const int error = errno;
    ZORB_LOG(3, "[RTSCAN]Retrieve DIR point of current dir %s failed: %s", path.c_str(), strerror(error));
    close(fd);
    errno = error;
    return woxa_resource_error(error) ? WoxaDirOpen::kLost : WoxaDirOpen::kFailed;
  }
  auto* ref = new (std::nothrow) woxa_dir_ref;
  if (ref == nullptr) {
    ZORB_LOG(3, "[RTSCAN]Memory allocation failed: %s", path.c_str());
    closedir(stream);
    errno = ENOMEM;
    return WoxaDirOpen::kLost;
  }
  ref->stream = stream;
  struct statfs fs {};
  int statfs_rc;
  {
    WoxaWalkCall call(task_, path, WoxaOpened{static_cast<uint64_t>(st.st_dev)});
    statfs_rc = fstatfs(fd, &fs);
  }
  if (statfs_rc == 0) {
    const long type = static_cast<long>(fs.f_type);
    if (type == kNfsMagic || type == kSmbMagic || type == kCifsMagic || type == kSmb2Magic) ref->remote = 2;
    if (type == kUsbDevMagic) ZORB_LOG(6, "USB: %s", path.c_str());
  }
  level.ref = ref;
  return WoxaDirOpen::kOpened;
}

WoxaDirOpen WoxaDirChain::Push(const char* name, const std::string& path) {
  // What the level needs of memory is had before its directory is opened,
  // so the push itself cannot fail half-way.
  Level level;
  int waited_ms = 0;
  if (!woxa_with_memory(task_, &waited_ms, path.c_str(), [&] {
        if (levels_.size() == levels_.capacity()) levels_.reserve(std::max<size_t>(16, 2 * levels_.capacity()));
        level.name = name;
        level.path = path;
      }))
    return WoxaDirOpen::kLost;
  const int fd = OpenWaiting(TopFd(), TopDir(), name, path);
  if (fd < 0) return woxa_resource_error(errno) ? WoxaDirOpen::kLost : WoxaDirOpen::kFailed;
  const WoxaDirOpen opened = Adopt(level, fd, path);
  if (opened != WoxaDirOpen::kOpened) return opened;
  // Room reserved above: no allocation.
  levels_.push_back(std::move(level));
  KeepWindow(levels_.size() - 1);
  return WoxaDirOpen::kOpened;
}

// The level's next entry other than "." and "..", or null once its stream
// is read to the end. A failed read is not the listing's end: it is kept in
// list_error for the caller to hear of.
const struct dirent* WoxaDirChain::ReadEntry(Level& level) {
  while (!level.listed) {
    const struct dirent* entry;
    {
      WoxaWalkCall call(task_, level.path, WoxaOpened{static_cast<uint64_t>(level.dev)});
      errno = 0;
      entry = readdir(level.ref->stream);
    }
    if (entry == nullptr) {
      level.list_error = errno;
      level.listed = true;
      break;
    }
    if (!Dot(entry->d_name)) return entry;
  }
  return nullptr;
}

void WoxaDirChain::CutListing(Level& level) {
  level.list_error = ENOMEM;
  level.listed = true;
}

void WoxaDirChain::Held(Level& level, size_t now) {
  saved_bytes_ = saved_bytes_ - level.held + now;
  level.held = now;
}

// Reads the level's listing to its end into `rest`, within the walk's
// budget of what the names hold. False when the budget is spent or the
// list cannot grow: the level keeps its stream, and nothing read is
// dropped, since the room for a name is had before its entry is read. A
// name read whose own storage cannot be had, after the wait for memory,
// ends the listing there (CutListing): true, the level is then let go and
// the walk counts it lost once it has walked what was kept.
bool WoxaDirChain::ReadAhead(Level& level) {
  int waited_ms = 0;
  while (!level.listed) {
    if (level.rest.size() == level.rest.capacity()) {
      const size_t had = level.rest.capacity();
      const size_t grown = std::max(kFirstNames, 2 * had);
      // The grown list is had while the old one is still held.
      if (saved_bytes_ + ListBytes<Saved>(grown) > kWoxaSavedNameBytes) return false;
      // No wait: nothing is lost by keeping the stream.
      try {
        level.rest.reserve(grown);
      } catch (const std::bad_alloc&) {
        return false;
      }
      Held(level, level.held - ListBytes<Saved>(had) + ListBytes<Saved>(grown));
    }
    // Room for the longest name, so the budget is never passed.
    if (saved_bytes_ + AllocationBytes(NAME_MAX + 1) > kWoxaSavedNameBytes) return false;
    const struct dirent* entry = ReadEntry(level);
    if (entry == nullptr) break;
    Saved saved;
    saved.type = entry->d_type;
    if (!woxa_with_memory(task_, &waited_ms, level.name.c_str(), [&] { saved.name.assign(entry->d_name); })) {
      ZORB_LOG(3, "[RTSCAN]Listing of %s cut: no memory for the name of an entry", level.name.c_str());
      CutListing(level);
      break;
    }
    Held(level, level.held + NameBytes(saved.name));
    // Room reserved above, and a move: no allocation.
    level.rest.push_back(std::move(saved));
  }
  return true;
}

void WoxaDirChain::LetGo(Level& level) {
  if (level.ref == nullptr || !ReadAhead(level)) return;
  // Files of it still queued keep their own count of the reference.
  woxa_dir_ref_drop(level.ref, task_->uuid);
  level.ref = nullptr;
}

// Lets the shallowest open levels go while more than the window are open;
// the levels from `keep_from` down are in use and stay.
void WoxaDirChain::KeepWindow(size_t keep_from) {
  size_t open = 0;
  for (const Level& level : levels_)
    if (level.ref != nullptr) ++open;
  for (size_t i = 0; i < keep_from && open > kWoxaOpenLevels; ++i) {
    Level& level = levels_[i];
    if (level.ref == nullptr) continue;
    LetGo(level);
    if (level.ref == nullptr) --open;
  }
}

bool WoxaDirChain::Next(std::string* name, unsigned char* type) {
  Level& level = levels_.back();
  if (level.next < level.rest.size()) {
    Saved& saved = level.rest[level.next++];
    Held(level, level.held - NameBytes(saved.name));
    *name = std::move(saved.name);
    *type = saved.type;
    if (level.next == level.rest.size()) {
      std::vector<Saved>().swap(level.rest);
      level.next = 0;
      Held(level, 0);
    }
    return true;
  }
  const struct dirent* entry = ReadEntry(level);
  if (entry == nullptr) return false;
  int waited_ms = 0;
  if (!woxa_with_memory(task_, &waited_ms, level.name.c_str(), [&] { name->assign(entry->d_name); })) {
    CutListing(level);
    return false;
  }
  *type = entry->d_type;
  return true;
}

WoxaDirOpen WoxaDirChain::Resume(const std::string& path) {
  const Level& top = levels_.back();
  if (top.ref != nullptr) return WoxaDirOpen::kOpened;
  // Nothing of it left to walk: it is not opened again (a chain of single
  // directories climbs back without a single open).
  if (top.listed && top.next >= top.rest.size()) return WoxaDirOpen::kOpened;
  // The nearest level still open; the ones below it are opened again one
  // name at a time, each checked to be the directory it was.
  size_t first = levels_.size() - 1;
  while (first > 0 && levels_[first - 1].ref == nullptr) --first;
  for (size_t i = first; i < levels_.size(); ++i) {
    const int parent = i == 0 ? base_fd_ : dirfd(levels_[i - 1].ref->stream);
    const ZorbHungDir& parent_dir = i == 0 ? base_dir_ : levels_[i - 1].dir;
    const int fd = OpenWaiting(parent, parent_dir, levels_[i].name.c_str(), path);
    if (fd < 0) return woxa_resource_error(errno) ? WoxaDirOpen::kLost : WoxaDirOpen::kFailed;
    const WoxaDirOpen opened = Adopt(levels_[i], fd, path);
    if (opened != WoxaDirOpen::kOpened) return opened;
    // Its listing is in `rest` already: the new stream is never read.
    levels_[i].listed = true;
    KeepWindow(i);
  }
  return WoxaDirOpen::kOpened;
}

void WoxaDirChain::Pop() {
  Level& level = levels_.back();
  saved_bytes_ -= level.held;
  if (level.ref != nullptr) woxa_dir_ref_drop(level.ref, task_->uuid);
  levels_.pop_back();
}
