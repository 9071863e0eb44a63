#include "amscan_cache.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <tuple>

#include "amscan_config.h"
#include "zorb_file_ioplugin.h"
#include "zorb_file_settle.h"

bool AMScanCacheKey::operator<(const AMScanCacheKey& other) const {
  if (size != other.size) return size < other.size;
  if (mtime != other.mtime) return mtime < other.mtime;
  const int by_path = path.compare(other.path);
  if (by_path != 0) return by_path < 0;
  return std::tie(dev, ino, ctime_ns, mtime_ns, profile) <
         std::tie(other.dev, other.ino, other.ctime_ns, other.mtime_ns, other.profile);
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

bool GenerateCacheKey(const char* path, uint64_t size, uint64_t mtime, zorb_ioplugin* scanned, int32_t profile,
                      AMScanCacheKey& key, bool ask_settled) {
  if (path == nullptr) return false;
  // Before the status: whatever changes the file after it was read carries
  // times no older than this.
  const ZorbSettleClock clock;
  struct stat st {};
  if (scanned != nullptr ? ZorbPluginStatus(scanned, &st) != 0 : stat(path, &st) != 0) return false;
  key.path = path;
  key.size = size;
  key.mtime = mtime;
  key.profile = profile;
  key.file_size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  SetStatus(st, key);
  key.settled = ask_settled && clock.Settled(st, path);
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

AMScanCache::AMScanCache(uint32_t capacity) : settle_epoch_(ZorbSettleEpoch()), entries_(capacity) {}

void AMScanCache::FlushIfAClockWentBack() {
  const uint64_t epoch = ZorbSettleEpoch();
  if (epoch == settle_epoch_.load(std::memory_order_relaxed)) return;
  ScopeLock lock(&mutex_);
  if (epoch == settle_epoch_.load(std::memory_order_relaxed)) return;
  settle_epoch_.store(epoch, std::memory_order_relaxed);
  ++generation_;
  entries_.FlushCache();
}

bool AMScanCache::AddUnlessFlushedSince(uint64_t generation, const AMScanCacheKey& key, const std::string& value) {
  FlushIfAClockWentBack();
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

// Each slot on its own: a machine configuration that rewrites them flushes
// the cache once they are in place, so a verdict keyed by a slot read
// half-way is dropped by the generation check.
struct Schedule {
  Schedule() {
    for (auto& s : slots) s.store(-1);
  }
  std::array<std::atomic<int32_t>, amscan::kScheduleSlots> slots;
} schedule;
}  // namespace

AMScanCache& AmscanCacheMap() { return cache_map; }

void AmscanSetSchedule(const int32_t* slots, size_t count) {
  for (size_t i = 0; i < schedule.slots.size(); ++i) schedule.slots[i].store(slots != nullptr && i < count ? slots[i] : -1);
}

namespace {

// The hour slot in force, read from the calendar once per slot: the second
// the slot ends, the time zone it was read in and the slot, in one word, so
// no reader pairs one slot's end with another's index.
std::atomic<uint64_t> slot_in_force{0};

// What tzset() changes when the time zone does (24 bits).
uint64_t TimeZoneKey() {
  uint64_t k = static_cast<uint64_t>(timezone) * 0x9e3779b97f4a7c15ull;
  k ^= reinterpret_cast<uintptr_t>(tzname[0]) ^ (reinterpret_cast<uintptr_t>(tzname[1]) << 7) ^
       static_cast<uint64_t>(daylight);
  return (k ^ (k >> 24) ^ (k >> 48)) & 0xffffff;
}

int CurrentSlot() {
  const time_t now = time(nullptr);
  const uint64_t zone = TimeZoneKey();
  const uint64_t seen = slot_in_force.load(std::memory_order_relaxed);
  // A slot lasts at most an hour: a clock set back before it reads the calendar again.
  if (now >= 0 && static_cast<uint64_t>(now) < (seen >> 32) && (seen >> 32) - static_cast<uint64_t>(now) <= 3600 &&
      ((seen >> 8) & 0xffffff) == zone)
    return static_cast<int>(seen & 0xff);
  struct tm local;
  if (localtime_r(&now, &local) == nullptr) return -1;
  const int slot = local.tm_wday * 24 + local.tm_hour;
  if (slot < 0 || slot > 0xff) return -1;
  // Time zones change their offset at the turn of a local hour.
  const uint64_t until = static_cast<uint64_t>(now) + 3600 - (local.tm_min * 60 + std::min(local.tm_sec, 59));
  if (until <= 0xffffffffull) slot_in_force.store(until << 32 | zone << 8 | static_cast<uint64_t>(slot));
  return slot;
}

}  // namespace

int32_t AmscanProfileInForce() {
  const int slot = CurrentSlot();
  if (slot < 0 || slot >= static_cast<int>(schedule.slots.size())) return -1;
  return schedule.slots[slot].load();
}
