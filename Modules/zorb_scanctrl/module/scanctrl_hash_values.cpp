// MD5, SHA-1 (of the file and of its path) and SHA-256 of a scanned file,
// asked of the metadata inventory, which reads the file through the
// request's I/O plug-in.
#include <cstdlib>
#include <cstring>

#include "meta_inv_util.h"
#include "scanctrl_file_guard.h"
#include "scanctrl_meta_key.h"
#include "scanctrl_scan.h"
#include "zorb_ctx.h"

namespace {

constexpr uint32_t kMd5 = 0x1, kSha1 = 0x2, kSha256 = 0x4;
constexpr uint32_t kDefaultMb = 128;

template <typename T>
bool Allocate(T*& slot, size_t bytes, const char* what, const char* file) {
  if (slot != nullptr) return true;
  slot = static_cast<T*>(calloc(1, bytes));
  if (slot == nullptr) ZORB_LOG(3, "Allocate %s failed: file=%s", what, file);
  return slot != nullptr;
}

void FreeHashes(zorb_scan_result* r) {
  for (char** t : {&r->md5, &r->sha1, &r->sha256, &r->path_sha1}) {
    free(*t);
    *t = nullptr;
  }
  for (uint8_t** d : {&r->sha1_digest, &r->path_sha1_digest}) {
    free(*d);
    *d = nullptr;
  }
  H(r).calculated &= ~(kMd5 | kSha1 | kSha256);
}

// Drops the buffers of the types to do whose answer did not come: the
// detection's event and the quarantine's dedup key take a buffer they find
// as that type's digest.
void FreeUnanswered(zorb_scan_result* r, uint32_t todo) {
  const uint32_t unanswered = todo & ~H(r).calculated;
  if (unanswered & kMd5) {
    free(r->md5);
    r->md5 = nullptr;
  }
  if (unanswered & kSha1) {
    for (char** t : {&r->sha1, &r->path_sha1}) {
      free(*t);
      *t = nullptr;
    }
    for (uint8_t** d : {&r->sha1_digest, &r->path_sha1_digest}) {
      free(*d);
      *d = nullptr;
    }
  }
}

// Buffers of the types to do; 0 or 3.
int AllocateBuffers(zorb_scan_result* r, uint32_t todo, const char* file) {
  if ((todo & kMd5) && !Allocate(r->md5, 33, "MD5 hash string", file)) return 3;
  if (todo & kSha1) {
    if (!Allocate(r->sha1, 41, "file SHA1 hash string", file) ||
        !Allocate(r->path_sha1, 41, "file path SHA1 hash string", file) ||
        !Allocate(r->sha1_digest, 20, "file SHA1 hash binary", file) ||
        !Allocate(r->path_sha1_digest, 20, "file path SHA1 hash binary", file))
      return 3;
  }
  if ((todo & kSha256) && !Allocate(r->sha256, 65, "SHA256 hash string", file)) return 3;
  return 0;
}

// Reads the answer of each type to do into the result; 0 or 5.
int ReadAnswer(const MetaInvUtil& meta, zorb_scan_result* r, uint32_t todo) {
  auto failed = [](const char* getter, uint32_t rc) {
    ZORB_LOG(3, "%s() failed: mataInvUtilRc=%u", getter, rc);
    return 5;
  };
  uint32_t rc;
  if (todo & kMd5) {
    if ((rc = meta.GetFileMD5String(r->md5, 33)) != 0) return failed("GetFileMD5String", rc);
    H(r).calculated |= kMd5;
  }
  if (todo & kSha1) {
    if ((rc = meta.GetFileSHA1(r->sha1_digest, 20)) != 0) return failed("GetFileSHA1", rc);
    if ((rc = meta.GetFilePathSHA1(r->path_sha1_digest, 20)) != 0) return failed("GetFilePathSHA1", rc);
    if ((rc = meta.GetFileSHA1String(r->sha1, 41)) != 0) return failed("GetFileSHA1String", rc);
    if ((rc = meta.GetFilePathSHA1String(r->path_sha1, 41)) != 0) return failed("GetFilePathSHA1String", rc);
    H(r).calculated |= kSha1;
  }
  if (todo & kSha256) {
    if ((rc = meta.GetFileSHA256String(r->sha256, 65)) != 0) return failed("GetFileSHA256String", rc);
    H(r).calculated |= kSha256;
  }
  return 0;
}

}  // namespace

namespace {

// The profile's hash word as the agent configuration lays it out: its flag
// byte (0x80 calculate, 0x40 MD5, 0x20 SHA-1, 0x10 SHA-256) first, then the
// size limit in MB.
uint32_t ConfiguredMb(const zorb_am_config* config) {
  uint32_t mb = 0;
  memcpy(&mb, config->bm_block + 4, sizeof mb);
  return mb;
}

bool LimitValid(uint32_t mb) { return mb >= 64 && mb <= 512; }

}  // namespace

void SctrlHashLogConfig(const zorb_am_config* config) {
  if (config == nullptr) return;
  const uint32_t mb = ConfiguredMb(config);
  if (!LimitValid(mb))
    ZORB_LOG(4, "[HashValues] Invalid am config maxHashFileSizeMB(%u), use HASH_VALUE_FILE_DEFAULT_SIZE_MB(%u) instead",
             mb, kDefaultMb);
}

// Runs for every scan: the fallback limit is applied silently here, the
// configuration having been reported once when it was taken in.
void SctrlHashSetConfig(const zorb_am_config* config, zorb_scan_result* r) {
  const uint8_t flags = config->bm_block[0];
  uint32_t mb = ConfiguredMb(config);
  zorb_scan_hash_settings& h = H(r);
  h.hashValueCalEnabled = (flags & 0x80) ? 1 : 0;
  h.wantedHashTypes = ((flags & 0x40) && !zorb_fips_mode_on ? kMd5 : 0) | ((flags & 0x20) ? kSha1 : 0) |
                      ((flags & 0x10) ? kSha256 : 0);
  if (!LimitValid(mb)) mb = kDefaultMb;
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
  int rc = AllocateBuffers(r, todo, file);
  if (rc == 0) {
    MetaInvUtil meta;
    MetaUtilQueryOption_t option{};
    option.queryFlags = MetaInvUtil::AMHashFlagToMetaInvHashFlag(todo);
    option.invOperation = 3;
    option.machineId = r->vm_uuid;
    option.path = file;
    option.size = size;
    const uint64_t ctime = SctrlMetaKeyOfScannedFile(plugin, r, &option);
    meta.SetQueryOption(option, ctime);
    meta.SetPrivateUserData(MetaUtilUserData_t{plugin, nullptr});
    const uint32_t query = meta.QueryMeta();
    if (query != 0) {
      ZORB_LOG(3, "QueryMeta() failed: mataInvUtilRc=%u", query);
      rc = 4;
    } else {
      rc = ReadAnswer(meta, r, todo);
    }
  }
  if (rc != 0 && (todo & kSha256)) FreeHashes(r);
  else if (rc != 0) FreeUnanswered(r, todo);
  return rc;
}

int SctrlCalculateFileHashes(zorb_ioplugin* plugin, zorb_scan_result* r) {
  return _SctrlCalculateFileHashes(plugin, r, r ? H(r).wantedHashTypes : 0);
}

int SctrlCalculateFileSHA1Hash(zorb_ioplugin* plugin, zorb_scan_result* r) {
  return _SctrlCalculateFileHashes(plugin, r, kSha1);
}

int SctrlCalculateScannedFileHashes(zorb_ioplugin* plugin, zorb_scan_result* r, const SctrlFileGuard& scanned) {
  const int rc = SctrlCalculateFileHashes(plugin, r);
  if (r == nullptr || scanned.Check() == 0) return rc;
  FreeHashes(r);
  return 6;
}

void SctrlFreeFileHashes(zorb_scan_result* r) {
  if (r != nullptr) FreeHashes(r);
}
