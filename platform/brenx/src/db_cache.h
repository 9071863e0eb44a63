// Compiled signature databases kept beside the pattern files, so that a load
// of unchanged patterns costs a read instead of a compile. An entry is keyed
// by everything the compile depends on and is only ever trusted when it sits
// in a directory that nobody but the engine's owner (or root) can write.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pattern_file.h"

namespace brenx {

using CacheKey = std::array<uint8_t, 32>;

// The key of a family's compiled databases: the cache format, the Hyperscan
// version, this host's platform and every signature's expression in order.
CacheKey CompileKey(const std::vector<Signature>& sigs);

// "<family>hsdb", e.g. "brx$vpn.hsdb".
std::string CacheFileName(const std::string& family);

// The two serialized databases of one entry.
struct CachedBlobs {
  std::string stream, block;
};

// File image of an entry (its blobs masked under a fresh nonce; empty on
// failure), and its reading: false unless the magic, the key, the lengths
// and, once the blobs are unmasked in place, their digest all match; the
// blobs are views into image, which is changed whenever the header fits.
std::string EncodeCacheEntry(const CacheKey& key, const CachedBlobs& blobs);
bool DecodeCacheEntry(char* image, size_t size, const CacheKey& key, std::string_view* stream,
                      std::string_view* block);

// Entries bigger than this are neither written nor read.
inline constexpr size_t kMaxCacheEntryBytes = size_t{1} << 30;

// An entry read from its file into a private mapping, where it is unmasked.
class CacheEntry {
 public:
  CacheEntry() = default;
  ~CacheEntry();
  CacheEntry(const CacheEntry&) = delete;
  CacheEntry& operator=(const CacheEntry&) = delete;
  std::string_view stream, block;

 private:
  friend bool ReadCacheEntry(const std::string&, const std::string&, const CacheKey&, CacheEntry*);
  void* map_ = nullptr;
  size_t len_ = 0;
};

// Reads the family's entry from dir; false when the directory or the file
// may be written by someone else, or the entry is missing, too big or does
// not match the key.
bool ReadCacheEntry(const std::string& dir, const std::string& family, const CacheKey& key, CacheEntry* out);

// Writes the entry through a temporary file renamed into place; nothing when
// the directory is not one only the owner writes. Best effort: a failure
// only costs the next load a compile.
void WriteCacheEntry(const std::string& dir, const std::string& family, const CacheKey& key, const CachedBlobs& blobs);

}  // namespace brenx
