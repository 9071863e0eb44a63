// Cache keys and the two node kinds.
#include <string.h>

#include "woxinv_cache.h"

// Copies every key field from the query input, storing a null machineId or path as an empty
// string. flags takes fileOperation, so the caller's request decides which fields operator<
// compares.
LRUCacheKey::LRUCacheKey(const metadata_input_s* in)
    : flags(in->fileOperation),
      machineId(in->machineId ? in->machineId : ""),
      path(in->path ? in->path : ""),
      size(in->size),
      mtime(in->mtime),
      deviceID(in->deviceID),
      fileID(in->fileID),
      ctime(in->ctime) {}

// Copies flags, path and the five numeric fields.
LRUCacheKey& LRUCacheKey::operator=(const LRUCacheKey& other) {
  flags = other.flags;
  path = other.path;
  size = other.size;
  mtime = other.mtime;
  deviceID = other.deviceID;
  fileID = other.fileID;
  ctime = other.ctime;
  return *this;
}

// Orders keys by the fields that this key's flags select. Path comes first when WOXINV_KEY_PATH is
// set, then size, mtime, deviceID, fileID and ctime, each only when its bit is set, and the first
// selected field that differs decides. Example: with only SIZE and MTIME set, sizes 10 and 20 give
// true at once, while equal sizes fall through to mtime.
bool LRUCacheKey::operator<(const LRUCacheKey& other) const {
  if (flags & WOXINV_KEY_PATH) {
    const int c = path.compare(other.path);
    if (c != 0) return c < 0;
  }
  // Each row pairs a flag with both values widened to 64 bits, so one loop checks the numeric
  // fields in a fixed order.
  const struct {
    uint32_t bit;
    uint64_t mine, theirs;
  } numbers[] = {{WOXINV_KEY_SIZE, size, other.size},
                 {WOXINV_KEY_MTIME, mtime, other.mtime},
                 {WOXINV_KEY_DEVICE, deviceID, other.deviceID},
                 {WOXINV_KEY_FILE, fileID, other.fileID},
                 {WOXINV_KEY_CTIME, ctime, other.ctime}};
  for (const auto& n : numbers)
    if ((flags & n.bit) && n.mine != n.theirs) return n.mine < n.theirs;
  // No selected field differs, or no bit is set at all: neither key is less, so an ordered map
  // treats the two keys as the same entry.
  return false;
}

// Compares path and the five numeric fields whatever flags and machineId hold.
bool LRUCacheKey::operator==(const LRUCacheKey& other) const {
  return path == other.path && size == other.size && mtime == other.mtime && deviceID == other.deviceID &&
         fileID == other.fileID && ctime == other.ctime;
}

void LRUCacheKey::Dump() const {
  WOXINV_LOGF(WOXINV_LOG_DEBUG, "Key: flags=0x%08x, path=%s, size=%llu, mtime=%llu, deviceID=%llu, fileID=%llu",
              flags, path.c_str(), (unsigned long long)size, (unsigned long long)mtime,
              (unsigned long long)deviceID, (unsigned long long)fileID);
}

// recordTime starts as the construction time in realtime nanoseconds and is reset by every
// SetDataToCacheNode.
LRUCacheNode::LRUCacheNode() : recordTime(WOXINVTimeGetTimeStampNS()) {}

// The node owns signers, an array from new[] or null, and frees it here.
LRUCacheNode::~LRUCacheNode() { delete[] signers; }

// Keeps the current array when the count matches and the bytes are equal, which avoids
// reallocating for an unchanged signer list. Otherwise it frees the old array and copies count
// entries of WOXINV_SIGNER_ENTRY_BYTES each.
void LRUCacheNode::ReplaceSigners(uint32_t count, const char* entries) {
  const size_t bytes = size_t(count) * WOXINV_SIGNER_ENTRY_BYTES;
  // Two zero counts match without a compare, so clearing an already empty list is a no-op even
  // with null entries.
  if (count == signerCount && (bytes == 0 || (signers && entries && memcmp(signers, entries, bytes) == 0))) return;
  delete[] signers;
  signers = nullptr;
  signerCount = 0;
  // A zero count or a null source leaves the node with no signers and signerCount 0.
  if (count == 0 || entries == nullptr) return;
  signers = new (std::nothrow) char[bytes];
  // On allocation failure the node keeps no signers and a count of 0, never a count without data.
  if (signers == nullptr) return;
  memcpy(signers, entries, bytes);
  signerCount = count;
}

// Merges rather than replaces. Identity fields and recordTime are always copied, but each result
// field is copied only when other's queryFlags holds its bit, and those bits are ORed in. Results
// the target already had therefore stay: a target holding MD5 and a source holding SHA1 end with
// both.
LRUCacheNode& LRUCacheNode::operator=(const LRUCacheNode& other) {
  if (this == &other) return *this;
  path = other.path;
  deviceID = other.deviceID;
  fileID = other.fileID;
  fileOperation = other.fileOperation;
  invOperation = other.invOperation;
  recordTime = other.recordTime;
  const uint32_t held = other.queryFlags;
  if (held & WOXINV_RESULT_SIZE) size = other.size;
  if (held & WOXINV_RESULT_MD5) memcpy(md5, other.md5, sizeof md5);
  if (held & WOXINV_RESULT_SHA1) memcpy(sha1, other.sha1, sizeof sha1);
  if (held & WOXINV_RESULT_SHA256) memcpy(sha256, other.sha256, sizeof sha256);
  if (held & WOXINV_RESULT_PATH_SHA1) memcpy(pathSha1, other.pathSha1, sizeof pathSha1);
  if (held & WOXINV_RESULT_SIGNERS) ReplaceSigners(other.signerCount, other.signers);
  if (held & WOXINV_RESULT_FEEDBACK) feedback = other.feedback;
  // mtime is not copied and its bit is masked out, so the target's mtime and MTIME flag stay as
  // they were.
  queryFlags |= held & ~WOXINV_RESULT_MTIME;
  return *this;
}

void LRUCacheNode::SetDataToCacheNode(const metadata_input_s* in, const metadata_output_s* out) {
  path = in->path ? in->path : "";
  fileID = in->fileID;
  deviceID = in->deviceID;
  fileOperation = in->fileOperation;
  invOperation = in->invOperation;
  valid = true;
  // A zero size or mtime counts as unknown, leaving the stored field and its flag as before.
  if (in->size != 0) {
    size = in->size;
    queryFlags |= WOXINV_RESULT_SIZE;
  }
  if (in->mtime != 0) {
    mtime = in->mtime;
    queryFlags |= WOXINV_RESULT_MTIME;
  }
  const uint32_t present = out->resultFlags;
  const struct {
    uint32_t bit;
    uint8_t* to;
    const uint8_t* from;
    size_t bytes;
  } digests[] = {{WOXINV_RESULT_MD5, md5, out->md5, sizeof md5},
                 {WOXINV_RESULT_SHA1, sha1, out->sha1, sizeof sha1},
                 {WOXINV_RESULT_SHA256, sha256, out->sha256, sizeof sha256},
                 {WOXINV_RESULT_PATH_SHA1, pathSha1, out->pathSha1, sizeof pathSha1}};
  // Each digest the output carries is copied and flagged, while digests the output lacks keep
  // their older values and flags.
  for (const auto& d : digests) {
    if (!(present & d.bit)) continue;
    memcpy(d.to, d.from, d.bytes);
    queryFlags |= d.bit;
  }
  // Signers are replaced whole. Unlike digests, signers absent from the output clear the stored
  // list and its flag.
  if (present & WOXINV_RESULT_SIGNERS) {
    ReplaceSigners(out->signerCount, out->signers);
    queryFlags |= WOXINV_RESULT_SIGNERS;
  } else {
    ReplaceSigners(0, nullptr);
    queryFlags &= ~WOXINV_RESULT_SIGNERS;
  }
  if (present & WOXINV_RESULT_FEEDBACK) {
    // Any nonzero output value becomes true.
    feedback = out->feedback != 0;
    queryFlags |= WOXINV_RESULT_FEEDBACK;
  }
  recordTime = WOXINVTimeGetTimeStampNS();
}

// Copies out each field whose bit the node holds and ORs that bit into out->resultFlags. Other
// output fields and bits are left untouched, so results an earlier cache wrote to the same output
// survive.
int LRUCacheNode::GetDataFromCacheNode(metadata_output_s* out) const {
  if (queryFlags & WOXINV_RESULT_SIZE) {
    out->size = size;
    out->resultFlags |= WOXINV_RESULT_SIZE;
  }
  const struct {
    uint32_t bit;
    uint8_t* to;
    const uint8_t* from;
    size_t bytes;
  } digests[] = {{WOXINV_RESULT_MD5, out->md5, md5, sizeof md5},
                 {WOXINV_RESULT_SHA1, out->sha1, sha1, sizeof sha1},
                 {WOXINV_RESULT_SHA256, out->sha256, sha256, sizeof sha256},
                 {WOXINV_RESULT_PATH_SHA1, out->pathSha1, pathSha1, sizeof pathSha1}};
  for (const auto& d : digests) {
    if (!(queryFlags & d.bit)) continue;
    memcpy(d.to, d.from, d.bytes);
    out->resultFlags |= d.bit;
  }
  if (queryFlags & WOXINV_RESULT_MTIME) {
    out->modificationTime = mtime;
    out->resultFlags |= WOXINV_RESULT_MTIME;
    WOXINV_LOGF(WOXINV_LOG_DEBUG, "metaOut.modificationTime=%lu", (unsigned long)mtime);
  }
  // out->signers must be null or an array from new[], since any prior array is freed. A flagged
  // but empty list yields null and count 0 with the SIGNERS bit still set.
  if (queryFlags & WOXINV_RESULT_SIGNERS) {
    delete[] out->signers;
    out->signers = nullptr;
    out->signerCount = 0;
    if (signerCount > 0 && signers != nullptr) {
      const size_t bytes = size_t(signerCount) * WOXINV_SIGNER_ENTRY_BYTES;
      out->signers = new (std::nothrow) char[bytes];
      // Returns early with the earlier fields already copied but without the SIGNERS or FEEDBACK
      // bit.
      if (out->signers == nullptr) return WOXINV_CACHE_NO_MEMORY;
      memcpy(out->signers, signers, bytes);
      out->signerCount = signerCount;
    }
    out->resultFlags |= WOXINV_RESULT_SIGNERS;
  }
  // FEEDBACK is set on every successful return, whether or not the node's queryFlags hold it.
  out->resultFlags |= WOXINV_RESULT_FEEDBACK;
  out->feedback = feedback;
  return 0;
}

void LRUCacheNode::Dump() const {
  WOXINV_LOGF(WOXINV_LOG_DEBUG,
              "Node: queryFlags=0x%08x, fileOperation=0x%08x, invOperation=0x%08x, path=%s, size=%llu, mtime=%llu, "
              "signerCount=%u, feedback=%d, recordTime=%llu",
              queryFlags, fileOperation, invOperation, path.c_str(), (unsigned long long)size,
              (unsigned long long)mtime, signerCount, feedback, (unsigned long long)recordTime);
}

// Keeps only path, mtime and the two type values. A zero mtime keeps the old one, and a missing
// FILE_TYPE bit keeps the old type.
void FileTypeCacheNode::SetDataToCacheNode(const metadata_input_s* in, const metadata_output_s* out) {
  path = in->path ? in->path : "";
  if (in->mtime != 0) {
    mtime = in->mtime;
    flags |= WOXINV_RESULT_MTIME;
  }
  if (out->resultFlags & WOXINV_RESULT_FILE_TYPE) {
    major = out->trueType;
    minor = out->subType;
    flags |= WOXINV_RESULT_FILE_TYPE;
  }
}

// Reports only what flags holds and always returns 0.
int FileTypeCacheNode::GetDataFromCacheNode(metadata_output_s* out) const {
  if (flags & WOXINV_RESULT_MTIME) {
    out->modificationTime = mtime;
    out->resultFlags |= WOXINV_RESULT_MTIME;
  }
  if (flags & WOXINV_RESULT_FILE_TYPE) {
    out->trueType = major;
    out->subType = minor;
    out->resultFlags |= WOXINV_RESULT_FILE_TYPE;
  }
  return 0;
}

void FileTypeCacheNode::Dump() const {
  WOXINV_LOGF(WOXINV_LOG_INFO, "Node: path=%s major=%d, minor=%d, mtime=%llu, queryFlag=%llu", path.c_str(), major,
              minor, (unsigned long long)mtime, (unsigned long long)flags);
}
