// The AMRT cache: files that scanned clean, so an unchanged file is not
// scanned again. A key holds what the event says of the file (path, size,
// modification time), the status of the file the scan reads (device,
// inode, and change and modification times to the nanosecond) and the
// real-time profile in force. The status is that of the scanned descriptor,
// never of the name: the name may already refer to another file than the
// one the event's descriptor holds open.
//
// A key is kept only for a file whose state is settled by its file
// system's clock (zorb_file_settle.h): a rewrite within one step of that
// clock keeps both times, so only a state that clock has left behind is
// told apart from every later one.
#pragma once

#include <stdint.h>

#include <atomic>
#include <string>

#include "zorb_lock.h"
#include "zorb_lrucache.h"
#include "zorb_vsio.h"

struct AMScanCacheKey {
  std::string path;
  uint64_t size = 0;
  uint64_t mtime = 0;  // as the event gives it
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint64_t ctime_ns = 0;
  uint64_t mtime_ns = 0;
  // The hour slot's real-time profile (its schedule entry) the scan runs
  // under, or -1 without a schedule: a verdict under one profile (a
  // monitor action, no archive scanning) says nothing of another.
  int32_t profile = -1;
  // Not part of the order. The descriptor's size: a scan's reads must reach
  // it for a verdict to cover the file.
  uint64_t file_size = 0;
  // The state was settled by its file system's clock when the key was
  // taken (zorb_file_settle.h): only then may the key be kept.
  bool settled = false;

  // Size, modification time, path (byte-wise), then the stat's identity.
  bool operator<(const AMScanCacheKey& other) const;

  // Writes the entry's value (the target path, at most 4095 characters).
  static void DumpAMScanCacheNode(const AMScanCacheKey& key, const std::string& value, std::string& out);
};

// Fills key for path as a scan through scanned reads it: the status of
// scanned's descriptor (its full status record), or, without a plug-in, a
// stat of path (the scan then opens the name itself), under `profile`.
// With ask_settled, whether the state is settled (asked before the scan
// reads the file; a lookup needs no answer: only settled states are kept).
// False when the status cannot be read (such a file is neither looked up
// nor cached).
bool GenerateCacheKey(const char* path, uint64_t size, uint64_t mtime, zorb_ioplugin* scanned, int32_t profile,
                      AMScanCacheKey& key, bool ask_settled = true);

// The real-time schedule the machine configuration gives (the profile
// index of each hour slot of the week, negative: off), process-wide like
// the cache. NULL clears it.
void AmscanSetSchedule(const int32_t* slots, size_t count);
// The profile index of the current local hour slot, or -1. The calendar
// is read once per slot (and again when tzset() changed the time zone);
// within it the slot is reused.
int32_t AmscanProfileInForce();

// Whether key's path still refers to key's file in the state key holds (a
// fresh stat of the name: same device, inode, change and modification
// times). A verdict is kept only then: never for the name of a file that
// was renamed over the scanned one, nor for a file changed meanwhile.
bool NameStillRefersTo(const AMScanCacheKey& key);

// The AMRT cache and its flush generation. Every flush (pattern update,
// configuration, module end) starts a new generation, and a verdict is kept
// only under the generation read before its scan began: a scan still in
// flight when the cache is flushed judged the file with the patterns and
// profile of before, and its verdict is dropped.
class AMScanCache {
 public:
  explicit AMScanCache(uint32_t capacity);
  AMScanCache(const AMScanCache&) = delete;
  AMScanCache& operator=(const AMScanCache&) = delete;

  // Read before a scan starts; handed back with its verdict.
  uint64_t Generation() const;
  // True when present; the entry becomes the most recently used.
  bool IsCacheExist(const AMScanCacheKey& key) {
    FlushIfAClockWentBack();
    return entries_.IsCacheExist(key);
  }
  // Keeps key (value: the target path) unless the cache was flushed since
  // generation was read; false when it was.
  bool AddUnlessFlushedSince(uint64_t generation, const AMScanCacheKey& key, const std::string& value);
  // Drops key's entry (a close after a write of its file); false when absent.
  bool Drop(const AMScanCacheKey& key) { return entries_.EraseCacheNode(key); }
  void FlushCache();
  uint32_t Size() const { return entries_.Size(); }

 private:
  // This host's clock set (the settle rule's epoch moved): after a set
  // back, what was kept may have been settled by the time it went back
  // from, so all goes, as at a flush. Two atomic loads and three coarse
  // clock reads when nothing changed.
  void FlushIfAClockWentBack();
  std::atomic<uint64_t> settle_epoch_;

  // Orders keeping against flushing: a verdict that found its generation
  // current is in the entries before the next flush empties them.
  mutable LockMutex mutex_;
  uint64_t generation_ = 0;
  ZORBLruCache<AMScanCacheKey, std::string> entries_;
};

// The process-wide cache (capacity 10000, plain least recently used), alive
// while the module is loaded.
AMScanCache& AmscanCacheMap();
