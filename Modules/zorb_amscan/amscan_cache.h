// The AMRT cache: files that scanned clean, so an unchanged file is not
// scanned again. A key holds what the event says of the file (path, size,
// modification time) and what a stat of the module's own says: device,
// inode, and change and modification times to the nanosecond. The event's
// times are whole seconds, so without the stat a rewrite of the same size
// within one second would be served the earlier clean verdict.
#pragma once

#include <stdint.h>

#include <string>

#include "zorb_lrucache.h"

struct AMScanCacheKey {
  std::string path;
  uint64_t size = 0;
  uint64_t mtime = 0;  // as the event gives it
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint64_t ctime_ns = 0;
  uint64_t mtime_ns = 0;

  // Size, modification time, path (byte-wise), then the stat's identity.
  bool operator<(const AMScanCacheKey& other) const;

  // Writes the entry's value (the target path, at most 4095 characters).
  static void DumpAMScanCacheNode(const AMScanCacheKey& key, const std::string& value, std::string& out);
};

// Fills key for path; false when the file cannot be stat-ed (such a file is
// neither looked up nor cached).
bool GenerateCacheKey(const char* path, uint64_t size, uint64_t mtime, AMScanCacheKey& key);

using AMScanCache = ZORBLruCache<AMScanCacheKey, std::string>;

// The process-wide cache (capacity 10000, plain least recently used), alive
// while the module is loaded.
AMScanCache& AmscanCacheMap();
