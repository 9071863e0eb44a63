// File digests for the hash cache: MD5 (not in FIPS mode), SHA-1 and SHA-256
// of the content in one pass, and SHA-1 of the path text.
#include <errno.h>
#include <openssl/evp.h>
#include <string.h>

#include <atomic>
#include <memory>

#include "meta_inv_util.h"
#include "metainv_helpers.h"
#include "zorb_ctx.h"
#include "zorb_file_ioplugin.h"
#include "zorb_log.h"

namespace {

constexpr uint32_t kDigestBits = WOXINV_RESULT_SHA1 | WOXINV_RESULT_SHA256 | WOXINV_RESULT_MD5 | WOXINV_RESULT_PATH_SHA1;
constexpr uint32_t kBlock = 4096;

std::atomic<bool> g_cancelled{false};

struct MdFree {
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
struct CtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

struct FileDigest {
  const char* name;  // as the log lines call it
  const char* algorithm;
  uint8_t* field;
  uint32_t bit;
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx;
};

bool Rewind(VSIOPlugIn* plugin, int32_t* rc) {
  int32_t position = 0;
  *rc = plugin->cf_Seek ? plugin->cf_Seek(plugin->context, 0, &position, 0) : -1;
  return *rc == 0;
}

// Sets up the contexts; false (logged) when one cannot be made.
bool StartDigests(FileDigest* digests, size_t count, OSSL_LIB_CTX* libctx) {
  for (size_t i = 0; i < count; ++i) {
    FileDigest& d = digests[i];
    std::unique_ptr<EVP_MD, MdFree> md(EVP_MD_fetch(libctx, d.algorithm, nullptr));
    d.ctx.reset(EVP_MD_CTX_new());
    if (!md || !d.ctx || EVP_DigestInit_ex(d.ctx.get(), md.get(), nullptr) != 1) {
      ZORB_LOG(3, "[HashValues] EVP_MD_CTX_new(%s) failed: unable to allocate memory", d.name);
      return false;
    }
  }
  return true;
}

void LogDigests(const metadata_output_s* out, const char* path) {
  if (!ZORB_LOG_ENABLED(7)) return;
  char text[65];
  if (out->resultFlags & WOXINV_RESULT_MD5) {
    DigestToUpperHex(out->md5, text, 16);
    ZORB_LOG(7, "MD5: %s, target=%s", text, path);
  }
  if (out->resultFlags & WOXINV_RESULT_SHA1) {
    DigestToUpperHex(out->sha1, text, 20);
    ZORB_LOG(7, "SHA1: %s, target=%s", text, path);
  }
  if (out->resultFlags & WOXINV_RESULT_SHA256) {
    DigestToUpperHex(out->sha256, text, 32);
    ZORB_LOG(7, "SHA256: %s, target=%s", text, path);
  }
  if (out->resultFlags & WOXINV_RESULT_PATH_SHA1) {
    DigestToUpperHex(out->pathSha1, text, 20);
    ZORB_LOG(7, "SHA1 PATH: %s, target=%s", text, path);
  }
}

// Whether the file read through the plug-in is still in the state the pass
// began with: the same size, modification time and change time, to the
// nanosecond, from its descriptor's status. A write in place of the same
// size moves the times; one whose modification time was set back still
// moves the change time.
bool SameState(const struct stat& began, const struct stat& now) {
  return now.st_size == began.st_size && now.st_mtim.tv_sec == began.st_mtim.tv_sec &&
         now.st_mtim.tv_nsec == began.st_mtim.tv_nsec && now.st_ctim.tv_sec == began.st_ctim.tv_sec &&
         now.st_ctim.tv_nsec == began.st_ctim.tv_nsec;
}

// SHA-1 of the path text into the output; false when no context can be made.
bool PathDigest(const char* path, metadata_output_s* out, OSSL_LIB_CTX* libctx) {
  std::unique_ptr<EVP_MD, MdFree> md(EVP_MD_fetch(libctx, "SHA1", nullptr));
  unsigned int length = 0;
  if (!md || EVP_Digest(path, strlen(path), out->pathSha1, &length, md.get(), nullptr) != 1) return false;
  out->resultFlags |= WOXINV_RESULT_PATH_SHA1;
  ZORB_LOG(5, "[HASH] Calculate file path SHA1: %s (%lu)", path, (unsigned long)strlen(path));
  return true;
}

}  // namespace

void MetaInvSetHashingCancelled(bool cancelled) { g_cancelled.store(cancelled); }
bool MetaInvHashingCancelled() { return g_cancelled.load(); }

void DigestToUpperHex(const uint8_t* bytes, char* text, uint32_t length) {
  static const char kHex[] = "0123456789ABCDEF";
  for (uint32_t i = 0; i < length; ++i) {
    text[2 * i] = kHex[bytes[i] >> 4];
    text[2 * i + 1] = kHex[bytes[i] & 0xf];
  }
  text[2 * length] = '\0';
}

// Every failure restores resultFlags and is reported: a digest that could
// not be made is never passed off as computed.
int32_t ComputeFileDigests(VSIOPlugIn* plugin, metadata_input_s* in, metadata_output_s* out, uint32_t needed,
                           OSSL_LIB_CTX* libctx) {
  const char* path = in->path ? in->path : "";
  const uint32_t saved = out->resultFlags;
  FileDigest all[] = {{"md5", "MD5", out->md5, WOXINV_RESULT_MD5, nullptr},
                      {"sha1", "SHA1", out->sha1, WOXINV_RESULT_SHA1, nullptr},
                      {"sha256", "SHA256", out->sha256, WOXINV_RESULT_SHA256, nullptr}};
  FileDigest* digests = zorb_fips_mode_on ? all + 1 : all;
  const size_t count = zorb_fips_mode_on ? 2 : 3;
  if (!StartDigests(digests, count, libctx)) {
    out->resultFlags = saved;
    return METAINV_HELPER_NO_MEMORY;
  }
  // The digests are the file's only when it was in one state from the
  // first byte read to the last: bytes written meanwhile give the digest of
  // no state the file ever had, which the cache would hand out for the key.
  // A plug-in that cannot tell its file's status gives no digests.
  struct stat began {};
  if (ZorbPluginStatus(plugin, &began) != 0) {
    ZORB_LOG(3, "[HASH] Digests dropped: the file's status cannot be read, file=%s", path);
    out->resultFlags = saved;
    return METAINV_HELPER_IO_FAILED;
  }
  int32_t rc = 0;
  if (!Rewind(plugin, &rc)) {
    ZORB_LOG(3, "[HASH] File seek failed: rc=%d, file=%s", rc, path);
    out->resultFlags = saved;
    return METAINV_HELPER_IO_FAILED;
  }
  std::unique_ptr<char[]> block(new (std::nothrow) char[kBlock]);
  if (!block) {
    out->resultFlags = saved;
    return METAINV_HELPER_NO_MEMORY;
  }
  // The digests are the file's only when exactly the key's size was hashed:
  // a read cut short, or a file that grew, gives the digest of no file the
  // key names, and the cache would hand it out for that key.
  const uint64_t expected = in->size;
  uint64_t hashed = 0;
  for (;;) {
    if (g_cancelled.load()) {
      ZORB_LOG(4, "[HASH] Hash calculation cancelled by stop: file=%s", path);
      out->resultFlags = saved;
      return METAINV_HELPER_IO_FAILED;
    }
    uint32_t got = 0;
    rc = plugin->cf_Read ? plugin->cf_Read(plugin->context, block.get(), kBlock, &got) : -1;
    if (rc != 0 || got > kBlock) {
      ZORB_LOG(3, "[HashValues] Read file content failed: rc=%d, file=%s", rc, path);
      out->resultFlags = saved;
      return METAINV_HELPER_IO_FAILED;
    }
    if (got == 0) break;
    hashed += got;
    if (hashed > expected) break;  // read no further than one block past the key's size
    for (size_t i = 0; i < count; ++i) {
      const int updated = EVP_DigestUpdate(digests[i].ctx.get(), block.get(), got);
      if (updated <= 0) {
        ZORB_LOG(3, "[HashValues] EVP_DigestUpdate(%s) failed - rc=%d(%s), file=%s", digests[i].name, updated,
                 strerror(errno), path);
        out->resultFlags = saved;
        return METAINV_HELPER_IO_FAILED;
      }
    }
  }
  if (hashed != expected) {
    ZORB_LOG(3, "[HASH] Digests dropped: %ju bytes read where the query names %ju, file=%s",
             static_cast<uintmax_t>(hashed), static_cast<uintmax_t>(expected), path);
    out->resultFlags = saved;
    return METAINV_HELPER_IO_FAILED;
  }
  struct stat ended {};
  if (ZorbPluginStatus(plugin, &ended) != 0 || !SameState(began, ended)) {
    ZORB_LOG(3, "[HASH] Digests dropped: the file changed while it was read, file=%s", path);
    out->resultFlags = saved;
    return METAINV_HELPER_IO_FAILED;
  }
  for (size_t i = 0; i < count; ++i) {
    const int finished = EVP_DigestFinal_ex(digests[i].ctx.get(), digests[i].field, nullptr);
    if (finished <= 0) {
      ZORB_LOG(3, "[HashValues] EVP_DigestFinal_ex(%s) failed - rc=%d(%s), file=%s", digests[i].name, finished,
               strerror(errno), path);
      out->resultFlags = saved;
      return METAINV_HELPER_IO_FAILED;
    }
    out->resultFlags |= digests[i].bit;
  }
  if ((needed & WOXINV_RESULT_PATH_SHA1) && !PathDigest(path, out, libctx)) {
    ZORB_LOG(3, "[HashValues] EVP_MD_CTX_new(%s) failed: unable to allocate memory", "sha1");
    out->resultFlags = saved;
    return METAINV_HELPER_NO_MEMORY;
  }
  if (!Rewind(plugin, &rc)) {
    ZORB_LOG(3, "[HASH] File seek failed: rc=%d, file=%s", rc, path);
    out->resultFlags = saved;
    return METAINV_HELPER_IO_FAILED;
  }
  LogDigests(out, path);
  return METAINV_HELPER_OK;
}

int32_t HashHelper(metadata_input_s* in, metadata_output_s* out, void* user) {
  const uint32_t needed = in->queryFlags & ~out->resultFlags;
  if (!(needed & kDigestBits)) return METAINV_HELPER_OK;
  if (user == nullptr) return METAINV_HELPER_INVALID;
  auto* plugin = static_cast<VSIOPlugIn*>(static_cast<MetaUtilUserData_t*>(user)->ioPlugin);
  VSIOPlugIn* owned = nullptr;
  if (plugin == nullptr && !zorb_running_on_woxva) plugin = owned = CreateMetaInvIOPlugin(in->path);
  if (plugin == nullptr) {
    ZORB_LOG(3, "Invalid IOPlugin for Hash calculation");
    return METAINV_HELPER_INVALID;
  }
  ZORB_LOG(7, "[HASH] metaIn->queryFlags=0x%08x, metaOut->resultFlags=0x%08x, neededFlags=0x%08x\n", in->queryFlags,
           out->resultFlags, needed);
  const int32_t result = ComputeFileDigests(plugin, in, out, needed, nullptr);
  int32_t rc = 0;
  if (!Rewind(plugin, &rc)) ZORB_LOG(3, "[HashValues] File seek failed: rc=%d, file=%s", rc, in->path ? in->path : "");
  FreeMetaInvIOPlugin(owned);
  return result;
}
