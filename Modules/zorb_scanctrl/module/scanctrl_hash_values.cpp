// MD5, SHA-1 (of the file and of its path) and SHA-256 of a scanned file,
// into the scan result.
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "scanctrl_scan.h"
#include "zorb_hash.h"

#include "zorb_ctx.h"

namespace {

constexpr uint32_t kMd5 = 0x1, kSha1 = 0x2, kSha256 = 0x4;
constexpr uint32_t kDefaultMb = 128;

struct Digests {
  uint8_t md5[16];
  uint8_t sha1[20];
  uint8_t sha256[32];
};

using Ctx = std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)>;

// Reads the file from its start through the plug-in and digests the wanted
// types; 0, or 4 when the file cannot be read.
int DigestFile(zorb_ioplugin* plugin, uint32_t wanted, Digests* out) {
  Ctx md5(EVP_MD_CTX_new(), EVP_MD_CTX_free), sha1(EVP_MD_CTX_new(), EVP_MD_CTX_free),
      sha256(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md5 || !sha1 || !sha256) return 3;
  if (((wanted & kMd5) && EVP_DigestInit_ex(md5.get(), EVP_md5(), nullptr) != 1) ||
      ((wanted & kSha1) && EVP_DigestInit_ex(sha1.get(), EVP_sha1(), nullptr) != 1) ||
      ((wanted & kSha256) && EVP_DigestInit_ex(sha256.get(), EVP_sha256(), nullptr) != 1))
    return 4;
  int32_t pos = 0;
  if (plugin->cf_Seek == nullptr || plugin->cf_Read == nullptr || plugin->cf_Seek(plugin->context, 0, &pos, 0) != 0)
    return 4;
  char buffer[65536];
  for (;;) {
    uint32_t got = 0;
    if (plugin->cf_Read(plugin->context, buffer, sizeof buffer, &got) != 0 || got > sizeof buffer) return 4;
    if (got == 0) break;
    if (wanted & kMd5) EVP_DigestUpdate(md5.get(), buffer, got);
    if (wanted & kSha1) EVP_DigestUpdate(sha1.get(), buffer, got);
    if (wanted & kSha256) EVP_DigestUpdate(sha256.get(), buffer, got);
  }
  if (wanted & kMd5) EVP_DigestFinal_ex(md5.get(), out->md5, nullptr);
  if (wanted & kSha1) EVP_DigestFinal_ex(sha1.get(), out->sha1, nullptr);
  if (wanted & kSha256) EVP_DigestFinal_ex(sha256.get(), out->sha256, nullptr);
  return 0;
}

char* Hex(const uint8_t* bytes, size_t n) {
  auto* text = static_cast<char*>(malloc(2 * n + 1));
  if (text) hash_binary_to_string(bytes, text, static_cast<int>(n), 1);
  return text;
}

uint8_t* Copy20(const uint8_t* bytes) {
  auto* block = static_cast<uint8_t*>(malloc(20));
  if (block) memcpy(block, bytes, 20);
  return block;
}

void FreeHashes(zorb_scan_result* r) {
  for (char** t : {&r->md5, &r->sha1, &r->sha256, &r->text952}) {
    free(*t);
    *t = nullptr;
  }
  for (uint8_t** d : {&r->digest960, &r->digest968}) {
    free(*d);
    *d = nullptr;
  }
  H(r).calculated &= ~(kMd5 | kSha1 | kSha256);
}

}  // namespace

void SctrlHashSetConfig(const zorb_am_config* config, zorb_scan_result* r) {
  // The profile's hash word as the agent configuration lays it out: its flag
  // byte (0x80 calculate, 0x40 MD5, 0x20 SHA-1, 0x10 SHA-256) first, then the
  // size limit in MB.
  const uint8_t flags = config->bm_block[0];
  uint32_t mb = 0;
  memcpy(&mb, config->bm_block + 4, sizeof mb);
  ScanHashSettings& h = H(r);
  h.hashValueCalEnabled = (flags & 0x80) ? 1 : 0;
  h.wantedHashTypes = ((flags & 0x40) && !zorb_fips_mode_on ? kMd5 : 0) | ((flags & 0x20) ? kSha1 : 0) |
                      ((flags & 0x10) ? kSha256 : 0);
  if (mb < 64 || mb > 512) {
    ZORB_LOG(4, "[HashValues] Invalid am config maxHashFileSizeMB(%u), use HASH_VALUE_FILE_DEFAULT_SIZE_MB(%u) instead",
             mb, kDefaultMb);
    mb = kDefaultMb;
  }
  h.maxHashFileSizeBytes = mb * 1048576u;
  ZORB_LOG(7, "[HashValues] set config: FIPSMode=%d, hashValueCalEnabled=%u, wantedHashTypes=0x%.2X, maxHashFileSizeMB=%u",
           zorb_fips_mode_on, h.hashValueCalEnabled, h.wantedHashTypes, mb);
}

int _SctrlCalculateFileHashes(zorb_ioplugin* plugin, zorb_scan_result* r, uint32_t wanted) {
  if (plugin == nullptr || r == nullptr) {
    ZORB_LOG(3, "Invalid parameter for hash calculation");
    return 1;
  }
  const char* file = r->target_path ? r->target_path : "";
  uint64_t size = r->file_size;
  if (size == 0) sctrl_plugin_size(plugin, &size);
  if (size > H(r).maxHashFileSizeBytes) {
    ZORB_LOG(4, "Skip calculating hashes: file size (%llu) > maxHashFileSizeBytes(%u), file=%s",
             static_cast<unsigned long long>(size), H(r).maxHashFileSizeBytes, file);
    return 2;
  }
  const uint32_t todo = wanted & ~H(r).calculated;
  ZORB_LOG(7, "Hash type caled=0x%08X, wanted=0x%08X, toBeCaled=0x%08X", H(r).calculated, wanted, todo);
  if (todo == 0) return 0;
  Digests d{};
  int rc = DigestFile(plugin, todo, &d);
  if (rc != 0) {
    ZORB_LOG(3, "QueryMeta() failed: mataInvUtilRc=%d", rc);
  } else {
    if (todo & kMd5) {
      r->md5 = Hex(d.md5, 16);
      if (r->md5 == nullptr) {
        ZORB_LOG(3, "Allocate MD5 hash string failed: file=%s", file);
        rc = 3;
      } else {
        H(r).calculated |= kMd5;
      }
    }
    if (rc == 0 && (todo & kSha1)) {
      uint8_t path_sha1[20];
      EVP_Digest(file, strlen(file), path_sha1, nullptr, EVP_sha1(), nullptr);
      r->sha1 = Hex(d.sha1, 20);
      r->text952 = Hex(path_sha1, 20);
      r->digest960 = Copy20(d.sha1);
      r->digest968 = Copy20(path_sha1);
      if (!r->sha1 || !r->text952 || !r->digest960 || !r->digest968) {
        ZORB_LOG(3, "Allocate file SHA1 hash string failed: file=%s", file);
        rc = 3;
      } else {
        H(r).calculated |= kSha1;
      }
    }
    if (rc == 0 && (todo & kSha256)) {
      r->sha256 = Hex(d.sha256, 32);
      if (r->sha256 == nullptr) {
        ZORB_LOG(3, "Allocate SHA256 hash string failed: file=%s", file);
        rc = 3;
      } else {
        H(r).calculated |= kSha256;
      }
    }
  }
  if (rc != 0 && (todo & kSha256)) FreeHashes(r);
  return rc;
}

int SctrlCalculateFileHashes(zorb_ioplugin* plugin, zorb_scan_result* r) {
  return _SctrlCalculateFileHashes(plugin, r, r ? H(r).wantedHashTypes : 0);
}

int SctrlCalculateFileSHA1Hash(zorb_ioplugin* plugin, zorb_scan_result* r) {
  return _SctrlCalculateFileHashes(plugin, r, kSha1);
}
