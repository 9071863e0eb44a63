#include "db_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <hs/hs.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "digest.h"
#include "file_util.h"

namespace brenx {
namespace {

constexpr char kMagic[16] = "BRENX-HSDB 1\n";  // padded with NULs to 16 bytes
constexpr size_t kHeaderBytes = sizeof kMagic + 32 + 32 + 8 + 8;

bool BlobDigest(std::string_view stream, std::string_view block, uint8_t* out) {
  Digest d(EVP_sha256());
  d.Update(stream.data(), stream.size());
  d.Update(block.data(), block.size());
  return d.Final(out);
}

// Files here were written by us or by root: the directory belongs to one of
// them and nobody else may add, remove or rename entries in it.
int OpenOwnersOnlyDir(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || (st.st_uid != geteuid() && st.st_uid != 0) || (st.st_mode & (S_IWGRP | S_IWOTH))) {
    close(fd);
    return -1;
  }
  return fd;
}

// Temporary files of earlier writes of this entry that never reached their
// rename (the writer died): ".<name>.<16 hex digits>". A writer running now
// whose file goes this way only loses its write.
void SweepTemporaries(int dir_fd, const std::string& name) {
  int fd = dup(dir_fd);
  if (fd < 0) return;
  DIR* d = fdopendir(fd);
  if (!d) {
    close(fd);
    return;
  }
  const std::string prefix = "." + name + ".";
  while (dirent* ent = readdir(d)) {
    std::string_view n = ent->d_name;
    if (n.size() != prefix.size() + 16 || n.substr(0, prefix.size()) != prefix) continue;
    struct stat st;
    if (fstatat(dir_fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid())
      unlinkat(dir_fd, ent->d_name, 0);
  }
  closedir(d);
}

}  // namespace

CacheKey CompileKey(const std::vector<Signature>& sigs) {
  Digest d(EVP_sha256());
  d.Update(kMagic, sizeof kMagic);
  const char* version = hs_version();
  d.Update(version, strlen(version) + 1);
  hs_platform_info_t platform{};
  if (hs_populate_platform(&platform) == HS_SUCCESS) {
    d.Update(&platform.tune, sizeof platform.tune);
    d.Update(&platform.cpu_features, sizeof platform.cpu_features);
  }
  for (const auto& s : sigs) d.Update(s.regex.c_str(), s.regex.size() + 1);
  CacheKey key{};
  if (!d.Final(key.data())) key.fill(0);
  return key;
}

std::string CacheFileName(const std::string& family) { return family + "hsdb"; }

std::string EncodeCacheEntry(const CacheKey& key, const CachedBlobs& blobs) {
  uint8_t digest[32];
  if (!BlobDigest(blobs.stream, blobs.block, digest)) return {};
  std::string out;
  out.reserve(kHeaderBytes + blobs.stream.size() + blobs.block.size());
  out.append(kMagic, sizeof kMagic);
  out.append(reinterpret_cast<const char*>(key.data()), key.size());
  out.append(reinterpret_cast<const char*>(digest), sizeof digest);
  uint64_t lens[2] = {blobs.stream.size(), blobs.block.size()};
  out.append(reinterpret_cast<const char*>(lens), sizeof lens);
  out += blobs.stream;
  out += blobs.block;
  return out;
}

bool DecodeCacheEntry(std::string_view image, const CacheKey& key, std::string_view* stream,
                      std::string_view* block) {
  if (image.size() < kHeaderBytes || memcmp(image.data(), kMagic, sizeof kMagic) != 0) return false;
  const char* p = image.data() + sizeof kMagic;
  if (memcmp(p, key.data(), key.size()) != 0) return false;
  uint8_t want[32];
  memcpy(want, p + 32, sizeof want);
  uint64_t lens[2];
  memcpy(lens, p + 64, sizeof lens);
  size_t body = image.size() - kHeaderBytes;
  if (lens[0] > body || lens[1] != body - lens[0]) return false;
  std::string_view s = image.substr(kHeaderBytes, lens[0]), b = image.substr(kHeaderBytes + lens[0]);
  uint8_t got[32];
  if (!BlobDigest(s, b, got) || memcmp(got, want, sizeof got) != 0) return false;
  *stream = s;
  *block = b;
  return true;
}

CacheEntry::~CacheEntry() {
  if (map_) munmap(map_, len_);
}

bool ReadCacheEntry(const std::string& dir, const std::string& family, const CacheKey& key, CacheEntry* out) {
  Fd d(OpenOwnersOnlyDir(dir));
  if (d.get() < 0) return false;
  Fd f(openat(d.get(), CacheFileName(family).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (f.get() < 0) return false;
  // Ours alone: a file another user made, or one that can be changed by
  // others or reached under a second name, is not read.
  struct stat st;
  if (fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) ||
      st.st_nlink != 1 || st.st_size <= 0 || static_cast<uint64_t>(st.st_size) > kMaxCacheEntryBytes)
    return false;
  // Entries are replaced by rename, never rewritten in place, so the mapped
  // bytes stay those that were checked.
  size_t len = static_cast<size_t>(st.st_size);
  void* map = mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_POPULATE, f.get(), 0);
  if (map == MAP_FAILED) return false;
  if (out->map_) munmap(out->map_, out->len_);
  out->map_ = map;
  out->len_ = len;
  return DecodeCacheEntry(std::string_view(static_cast<const char*>(map), len), key, &out->stream, &out->block);
}

void WriteCacheEntry(const std::string& dir, const std::string& family, const CacheKey& key,
                     const CachedBlobs& blobs) {
  if (blobs.stream.size() + blobs.block.size() + kHeaderBytes > kMaxCacheEntryBytes) return;
  Fd d(OpenOwnersOnlyDir(dir));
  if (d.get() < 0) return;
  std::string image = EncodeCacheEntry(key, blobs);
  if (image.empty()) return;
  std::string name = CacheFileName(family);
  SweepTemporaries(d.get(), name);
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    uint64_t r = 0;
    if (getrandom(&r, sizeof r, 0) != sizeof r) return;
    tmp = "." + name + "." + ToHex(reinterpret_cast<const uint8_t*>(&r), sizeof r);
    fd = openat(d.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  if (fd < 0) return;
  bool ok = WriteAll(fd, image.data(), image.size()) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok || renameat(d.get(), tmp.c_str(), d.get(), name.c_str()) != 0) unlinkat(d.get(), tmp.c_str(), 0);
}

}  // namespace brenx
