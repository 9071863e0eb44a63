// The walk's chain of directories within a descriptor budget; see
// rtscan_dir_chain.h for the scheme.
#include "rtscan_dir_chain.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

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

// What a saved name costs against the budget, roughly.
size_t SavedCost(const std::string& name) { return name.size() + 40; }

// After a failure with `error`: for a resource error, while the task runs
// and within the per-directory (*waited_ms) and per-task bounds, waits one
// step and answers true (try again); false otherwise.
bool WaitForResource(woxa_rtscan_task* task, int error, int* waited_ms, const char* path) {
  if (!woxa_resource_error(error)) return false;
  const int32_t state = task->state.load();
  if (*waited_ms >= kWoxaResourceWaitMs || task->resource_waited_ms >= kWoxaTaskResourceWaitMs ||
      state == WOXA_TASK_STOP || state == WOXA_TASK_ERROR)
    return false;
  if (*waited_ms == 0) ZORB_LOG(3, "[RTSCAN]Open %s: %s, waiting for the resource", path, strerror(error));
  std::this_thread::sleep_for(std::chrono::milliseconds(kResourceStepMs));
  *waited_ms += kResourceStepMs;
  task->resource_waited_ms += kResourceStepMs;
  return true;
}

}  // namespace

bool woxa_resource_error(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

WoxaDirChain::~WoxaDirChain() {
  while (!levels_.empty()) Pop();
}

int WoxaDirChain::TopFd() const { return levels_.empty() ? base_fd_ : dirfd(levels_.back().ref->stream); }

int WoxaDirChain::OpenWaiting(int parent, const char* name, const std::string& path) {
  int waited_ms = 0;
  for (;;) {
    int fd;
    {
      WoxaWalkCall call(task_, path);
      fd = openat(parent, name, kDirOpenFlags);
    }
    if (fd >= 0) return fd;
    const int error = errno;
    if (!WaitForResource(task_, error, &waited_ms, path.c_str())) {
      ZORB_LOG(3, "[RTSCAN]Open current dir %s failed: %s", path.c_str(), strerror(error));
      errno = error;
      return -1;
    }
  }
}

WoxaDirOpen WoxaDirChain::Adopt(Level& level, int fd, const std::string& path) {
  struct stat st {};
  int stat_rc;
  {
    WoxaWalkCall call(task_, path);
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
    WoxaWalkCall call(task_, path);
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
  const int fd = OpenWaiting(TopFd(), name, path);
  if (fd < 0) return woxa_resource_error(errno) ? WoxaDirOpen::kLost : WoxaDirOpen::kFailed;
  Level level;
  level.name = name;
  const WoxaDirOpen opened = Adopt(level, fd, path);
  if (opened != WoxaDirOpen::kOpened) return opened;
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
      WoxaWalkCall call(task_, level.name);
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

// Reads the level's listing to its end into `rest`, within the walk's
// budget. False when the budget is spent: the level keeps its stream.
bool WoxaDirChain::ReadAhead(Level& level) {
  while (const struct dirent* entry = ReadEntry(level)) {
    Saved saved{entry->d_name, entry->d_type};
    if (saved_bytes_ + SavedCost(saved.name) > kWoxaSavedNameBytes) {
      // Kept in order: it is walked before the rest of the stream.
      level.rest.push_back(std::move(saved));
      saved_bytes_ += SavedCost(level.rest.back().name);
      return false;
    }
    saved_bytes_ += SavedCost(saved.name);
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
    saved_bytes_ -= SavedCost(saved.name);
    name->swap(saved.name);
    *type = saved.type;
    if (level.next == level.rest.size()) {
      level.rest.clear();
      level.rest.shrink_to_fit();
      level.next = 0;
    }
    return true;
  }
  const struct dirent* entry = ReadEntry(level);
  if (entry == nullptr) return false;
  name->assign(entry->d_name);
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
    const int fd = OpenWaiting(parent, levels_[i].name.c_str(), path);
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
  for (size_t i = level.next; i < level.rest.size(); ++i) saved_bytes_ -= SavedCost(level.rest[i].name);
  if (level.ref != nullptr) woxa_dir_ref_drop(level.ref, task_->uuid);
  levels_.pop_back();
}
