// How often a restore syncs the file it copies. A caller bounds each call
// of a restore (VSRestoreFileAsStepped), and one sync of a file whose
// writes went to the page cache (a disk or share slower than memory) waits
// for everything written since the last: synced only at the end, a large
// copy's last call carries the whole file and outlasts the bound, though
// every write answered. Synced as it goes, each sync carries what the disk
// writes in about a quarter of a second, measured on the syncs before it:
// few syncs on a fast disk, small ones on a slow one.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>

namespace brenx {

class SyncPace {
 public:
  static constexpr uint64_t kLeast = 64 << 10;  // one write
  // Before anything is measured: one write, for a disk may write less than
  // a megabyte in a whole bound while each of its writes answers.
  static constexpr uint64_t kFirst = kLeast;
  static constexpr uint64_t kMost = 8 << 20;
  static constexpr std::chrono::milliseconds kAim{250};

  // True when `unsynced` bytes written since the last sync call for one.
  bool Due(uint64_t unsynced) const { return unsynced >= every_; }

  // Writes what fd has not written to its disk yet and waits for it; the
  // time it took sets how much the next one carries. False on a write
  // error (errno set).
  bool Sync(int fd, uint64_t unsynced) {
    const auto start = std::chrono::steady_clock::now();
    // The file system's own data sync, not a range write of the page
    // cache: a share's client that keeps writes until a sync (a network
    // or user-space file system) sends them only then.
    if (fdatasync(fd) != 0) return false;
    Took(unsynced, std::chrono::steady_clock::now() - start);
    return true;
  }

  // A sync of `bytes` took `took`.
  void Took(uint64_t bytes, std::chrono::steady_clock::duration took) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
    const auto aim = std::chrono::duration_cast<std::chrono::nanoseconds>(kAim).count();
    // bytes * aim / ns, in floating point: a fast sync of megabytes would
    // overflow the product.
    const double next = ns <= 0 ? static_cast<double>(kMost)
                                : static_cast<double>(bytes) * static_cast<double>(aim) / static_cast<double>(ns);
    every_ = static_cast<uint64_t>(std::clamp(next, static_cast<double>(kLeast), static_cast<double>(kMost)));
  }

  uint64_t every() const { return every_; }

 private:
  uint64_t every_ = kFirst;
};

}  // namespace brenx
