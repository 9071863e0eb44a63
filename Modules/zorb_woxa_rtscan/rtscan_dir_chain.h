// The directories one walk is inside, from the root it was given down to the
// one it reads, within a fixed budget of descriptors.
//
// Only the deepest kWoxaOpenLevels levels keep a descriptor. A level that
// falls out of that window first reads the rest of its listing into memory
// (so its place in the listing is kept by the names, never by a stream
// offset), then lets its descriptor go. When the walk comes back up to it,
// it is opened again from the nearest level that is still open (or from the
// walk's base), one name at a time with O_NOFOLLOW|O_DIRECTORY, and each
// directory so opened must be the device and inode it was when first
// opened: a directory renamed, replaced or swapped for a link meanwhile is
// never read as if it were the one left, and the walk never climbs by "..".
//
// A descriptor or memory that cannot be had (EMFILE, ENFILE, ENOMEM, or a
// std::bad_alloc of the chain's own names and levels) is waited for, in
// 100 ms steps, up to kWoxaResourceWaitMs per directory and
// kWoxaTaskResourceWaitMs per task while the task runs; a directory still
// lost after that is kLost (or, for a listing read into memory, a listing
// that ends with ENOMEM: ListError), never an unreadable one. A read-ahead
// list that cannot grow is not waited for: its level keeps its descriptor,
// as past the budget, and loses nothing. Nothing of the chain throws.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <sys/types.h>

#include <new>
#include <string>
#include <utility>
#include <vector>

#include "rtscan_internal.h"

constexpr size_t kWoxaOpenLevels = 8;
constexpr int kWoxaResourceWaitMs = 5000;
constexpr int kWoxaTaskResourceWaitMs = 60000;
// Memory held by the names read ahead for levels that let their
// descriptor go, per walk: the lists' whole capacity and the names' own
// storage. Past it a level keeps its descriptor (only a tree of huge
// directories many levels deep gets there).
constexpr size_t kWoxaSavedNameBytes = 64u << 20;

enum class WoxaDirOpen { kOpened, kFailed, kLost };

// True for the errors that say the process is short of a resource, not that
// the directory cannot be read.
bool woxa_resource_error(int error);

// After a failure with `error`: for a resource error, while the task runs
// and within the per-entry (*waited_ms) and per-task bounds, waits one step
// and answers true (try again); false otherwise. The first wait of an entry
// is logged as "<what> <path>: <error>, waiting for the resource".
bool woxa_wait_for_resource(woxa_rtscan_task* task, int error, int* waited_ms, const char* what,
                            const char* path);

// Runs `fn` (allocations of the walk) until it does not throw
// std::bad_alloc, waiting for memory between tries as for any resource
// (woxa_wait_for_resource). False, with errno ENOMEM, once the wait is over.
template <typename Fn>
bool woxa_with_memory(woxa_rtscan_task* task, int* waited_ms, const char* path, Fn&& fn) {
  for (;;) {
    try {
      fn();
      return true;
    } catch (const std::bad_alloc&) {
      if (!woxa_wait_for_resource(task, ENOMEM, waited_ms, "Memory for", path)) {
        errno = ENOMEM;
        return false;
      }
    }
  }
}

class WoxaDirChain {
 public:
  // base_fd: what the first level's name is relative to (AT_FDCWD or a
  // descriptor the caller keeps open for the chain's life).
  WoxaDirChain(woxa_rtscan_task* task, int base_fd) : task_(task), base_fd_(base_fd) {
    if (base_fd >= 0) ZorbHungDirOf(base_fd, &base_dir_);
  }
  ~WoxaDirChain();
  WoxaDirChain(const WoxaDirChain&) = delete;
  WoxaDirChain& operator=(const WoxaDirChain&) = delete;

  // The descriptor the next name is relative to: the deepest level's, or
  // the base while the chain is empty. Valid until the next Push or Resume.
  int TopFd() const;
  // The device of the deepest level (kZorbHungNoDevice while the chain is
  // empty): what the walk's held-place questions and call labels name.
  uint64_t TopDev() const { return levels_.empty() ? kZorbHungNoDevice : static_cast<uint64_t>(levels_.back().dev); }
  // The deepest level's directory as its descriptor gives it (its device,
  // mount and real path: what its lookups are labelled and asked with), the
  // base's while the chain is empty.
  const ZorbHungDir& TopDir() const { return levels_.empty() ? base_dir_ : levels_.back().dir; }
  // The deepest level's reference (the walk's count), for its files.
  woxa_dir_ref* TopRef() const { return levels_.back().ref; }
  // Levels pushed and not popped.
  size_t Depth() const { return levels_.size(); }
  // The base's real path (as its descriptor names it) when the walk names
  // it otherwise (a root named through a link), and the length of the
  // walk's own name for it, which begins every path below it.
  void SetReachedBase(std::string real, size_t named_len) {
    reached_base_ = std::move(real);
    named_len_ = named_len;
  }
  // The real path of `path` (a walk path below the base) in *out, for what
  // records where a file was taken from; false when the walk's path is it.
  bool Reached(const std::string& path, std::string* out) const;
  // What the read-ahead holds now, as counted against kWoxaSavedNameBytes.
  size_t SavedBytes() const { return saved_bytes_; }

  // Opens `name` under the deepest level as the new deepest one. On failure
  // nothing is pushed and errno holds the cause; `path` only names it in
  // the log.
  WoxaDirOpen Push(const char* name, const std::string& path);
  // The next entry of the deepest level ("." and ".." left out). False at
  // its end, or when its listing failed: ListError() then says why (ENOMEM:
  // an entry read that could not be kept, after the wait for memory).
  bool Next(std::string* name, unsigned char* type);
  int ListError() const { return levels_.back().list_error; }
  // Makes the deepest level usable again after a deeper one was popped:
  // opened again if it let its descriptor go and has entries left (with
  // none left, Next answers false and TopFd must not be asked). On failure errno holds the
  // cause (ESTALE: it is no longer the directory it was).
  WoxaDirOpen Resume(const std::string& path);
  void Pop();

 private:
  struct Saved {
    std::string name;
    unsigned char type;
  };
  struct Level {
    std::string name;  // in its parent (in the base for the first)
    std::string path;  // the walk's path of it: what its listing's calls are labelled with
    bool known = false;  // dev and ino are set
    dev_t dev = 0;
    ino_t ino = 0;
    ZorbHungDir dir;  // as its descriptor gives it, read at each open
    woxa_dir_ref* ref = nullptr;  // null while its descriptor is let go
    bool listed = false;          // the stream is read to its end
    int list_error = 0;
    std::vector<Saved> rest;  // read ahead, not yet walked
    size_t next = 0;
    size_t held = 0;  // bytes of `rest` counted in saved_bytes_
  };

  // fd becomes the level's reference (taken even on failure); `path` names
  // the directory in the log.
  WoxaDirOpen Adopt(Level& level, int fd, const std::string& path);
  const struct dirent* ReadEntry(Level& level);
  bool ReadAhead(Level& level);
  // Ends the level's listing for want of memory: what it holds is walked,
  // the rest never seen.
  static void CutListing(Level& level);
  // Counts the change of what the level's read-ahead holds.
  void Held(Level& level, size_t now);
  void LetGo(Level& level);
  void KeepWindow(size_t keep_from);
  int OpenWaiting(int parent, const ZorbHungDir& parent_dir, const char* name, const std::string& path);

  woxa_rtscan_task* task_;
  int base_fd_;
  ZorbHungDir base_dir_;
  std::string reached_base_;
  size_t named_len_ = 0;
  std::vector<Level> levels_;
  size_t saved_bytes_ = 0;
};
