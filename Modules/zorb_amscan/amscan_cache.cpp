#include "amscan_cache.h"

#include <sys/stat.h>

#include <tuple>

bool AMScanCacheKey::operator<(const AMScanCacheKey& other) const {
  if (size != other.size) return size < other.size;
  if (mtime != other.mtime) return mtime < other.mtime;
  const int by_path = path.compare(other.path);
  if (by_path != 0) return by_path < 0;
  return std::tie(dev, ino, ctime_ns, mtime_ns) < std::tie(other.dev, other.ino, other.ctime_ns, other.mtime_ns);
}

void AMScanCacheKey::DumpAMScanCacheNode(const AMScanCacheKey&, const std::string& value, std::string& out) {
  out = value.substr(0, 4095);
}

bool GenerateCacheKey(const char* path, uint64_t size, uint64_t mtime, AMScanCacheKey& key) {
  if (path == nullptr) return false;
  struct stat st;
  if (stat(path, &st) != 0) return false;
  key.path = path;
  key.size = size;
  key.mtime = mtime;
  key.dev = st.st_dev;
  key.ino = st.st_ino;
  key.ctime_ns = static_cast<uint64_t>(st.st_ctim.tv_sec) * 1000000000ull + static_cast<uint64_t>(st.st_ctim.tv_nsec);
  key.mtime_ns = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ull + static_cast<uint64_t>(st.st_mtim.tv_nsec);
  return true;
}

namespace {
AMScanCache cache_map(10000);
}

AMScanCache& AmscanCacheMap() { return cache_map; }
