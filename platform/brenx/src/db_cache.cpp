#include "db_cache.h"

#include <fcntl.h>
#include <hs/hs.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "digest.h"
#include "file_util.h"
#include "zorb_file_replace.h"

namespace brenx {
namespace {

constexpr char kMagic[16] = "BRENX-HSDB 2\n";  // padded with NULs to 16 bytes
constexpr size_t kNonceBytes = 16;
constexpr size_t kHeaderBytes = sizeof kMagic + 32 + 32 + kNonceBytes + 8 + 8;

// The databases hold every plain literal of the signatures as it is, so a
// scan of this directory would find the cache infected. Their bytes are
// stored masked by an AES-128-CTR keystream under this fixed key and the
// entry's own random nonce: not a secret, only no signature byte in the
// clear. The digest is over the unmasked databases.
constexpr uint8_t kMaskKey[16] = {0x62, 0x72, 0x65, 0x6e, 0x78, 0x2d, 0x68, 0x73,
                                  0x64, 0x62, 0x2d, 0x6d, 0x61, 0x73, 0x6b, 0x32};

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// XORs n bytes at in with the entry's keystream into out (in == out allowed).
bool Mask(const uint8_t* nonce, const char* in, char* out, size_t n) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ctr(), nullptr, kMaskKey, nonce) != 1) return false;
  constexpr size_t kStep = size_t{1} << 26;  // EVP counts in int
  for (size_t at = 0; at < n; at += kStep) {
    const int len = static_cast<int>(std::min(kStep, n - at));
    int done = 0;
    if (EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out + at), &done,
                          reinterpret_cast<const unsigned char*>(in + at), len) != 1 ||
        done != len)
      return false;
  }
  return true;
}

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
  uint8_t nonce[kNonceBytes];
  if (getrandom(nonce, sizeof nonce, 0) != static_cast<ssize_t>(sizeof nonce)) return {};
  std::string out;
  out.reserve(kHeaderBytes + blobs.stream.size() + blobs.block.size());
  out.append(kMagic, sizeof kMagic);
  out.append(reinterpret_cast<const char*>(key.data()), key.size());
  out.append(reinterpret_cast<const char*>(digest), sizeof digest);
  out.append(reinterpret_cast<const char*>(nonce), sizeof nonce);
  uint64_t lens[2] = {blobs.stream.size(), blobs.block.size()};
  out.append(reinterpret_cast<const char*>(lens), sizeof lens);
  out += blobs.stream;
  out += blobs.block;
  char* body = out.data() + kHeaderBytes;
  if (!Mask(nonce, body, body, out.size() - kHeaderBytes)) return {};
  return out;
}

bool DecodeCacheEntry(char* image, size_t size, const CacheKey& key, std::string_view* stream,
                      std::string_view* block) {
  if (size < kHeaderBytes || memcmp(image, kMagic, sizeof kMagic) != 0) return false;
  const char* p = image + sizeof kMagic;
  if (memcmp(p, key.data(), key.size()) != 0) return false;
  uint8_t want[32], nonce[kNonceBytes];
  memcpy(want, p + 32, sizeof want);
  memcpy(nonce, p + 64, sizeof nonce);
  uint64_t lens[2];
  memcpy(lens, p + 64 + kNonceBytes, sizeof lens);
  size_t body = size - kHeaderBytes;
  if (lens[0] > body || lens[1] != body - lens[0]) return false;
  if (!Mask(nonce, image + kHeaderBytes, image + kHeaderBytes, body)) return false;
  std::string_view s(image + kHeaderBytes, lens[0]), b(image + kHeaderBytes + lens[0], lens[1]);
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
  // A private mapping: the body is unmasked in it, which gives every page
  // its own copy, so the bytes checked are those used whatever happens to
  // the file.
  size_t len = static_cast<size_t>(st.st_size);
  void* map = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_POPULATE, f.get(), 0);
  if (map == MAP_FAILED) return false;
  if (out->map_) munmap(out->map_, out->len_);
  out->map_ = map;
  out->len_ = len;
  return DecodeCacheEntry(static_cast<char*>(map), len, key, &out->stream, &out->block);
}

void WriteCacheEntry(const std::string& dir, const std::string& family, const CacheKey& key,
                     const CachedBlobs& blobs) {
  if (blobs.stream.size() + blobs.block.size() + kHeaderBytes > kMaxCacheEntryBytes) return;
  Fd d(OpenOwnersOnlyDir(dir));
  if (d.get() < 0) return;
  std::string image = EncodeCacheEntry(key, blobs);
  if (image.empty()) return;
  const std::string name = CacheFileName(family);
  // Temporaries of earlier writes that never reached their rename (the
  // writer died); a writer running now whose temporary goes this way only
  // loses its write.
  zorb_remove_replace_temporaries(d.get(), name);
  zorb_replace_file_at(d.get(), name, image.data(), image.size(), 0600, ZorbReplaceMode::kLessUmask);
}

}  // namespace brenx
