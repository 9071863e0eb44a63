#include "amscan_cache.h"

#include <sys/stat.h>

#include <tuple>

#include "zorb_file_ioplugin.h"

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

namespace {

void SetStatus(const struct stat& st, AMScanCacheKey& key) {
  key.dev = st.st_dev;
  key.ino = st.st_ino;
  key.ctime_ns = ZorbTimeNs(st.st_ctim);
  key.mtime_ns = ZorbTimeNs(st.st_mtim);
}

}  // namespace

bool GenerateCacheKey(const char* path, uint64_t size, uint64_t mtime, zorb_ioplugin* scanned, AMScanCacheKey& key) {
  if (path == nullptr) return false;
  struct stat st {};
  if (scanned != nullptr ? ZorbPluginStatus(scanned, &st) != 0 : stat(path, &st) != 0) return false;
  key.path = path;
  key.size = size;
  key.mtime = mtime;
  SetStatus(st, key);
  return true;
}

bool NameStillRefersTo(const AMScanCacheKey& key) {
  struct stat st {};
  if (stat(key.path.c_str(), &st) != 0) return false;
  AMScanCacheKey now;
  SetStatus(st, now);
  return std::tie(now.dev, now.ino, now.ctime_ns, now.mtime_ns) ==
         std::tie(key.dev, key.ino, key.ctime_ns, key.mtime_ns);
}

uint64_t AMScanCache::Generation() const {
  ScopeLock lock(&mutex_);
  return generation_;
}

bool AMScanCache::AddUnlessFlushedSince(uint64_t generation, const AMScanCacheKey& key, const std::string& value) {
  ScopeLock lock(&mutex_);
  if (generation != generation_) return false;
  return entries_.AddCacheNode(key, value, AMScanCacheKey::DumpAMScanCacheNode, nullptr, 0);
}

void AMScanCache::FlushCache() {
  ScopeLock lock(&mutex_);
  ++generation_;
  entries_.FlushCache();
}

namespace {
AMScanCache cache_map(10000);
}

AMScanCache& AmscanCacheMap() { return cache_map; }
