// The quarantine fields of a scan result and the SHA-256 of a ".qtn".
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "scanctrl_quarantine_files.h"
#include "zorb_hash.h"
#include "zorb_log.h"

using namespace qtn;

// Frees the three heap strings and sets them to null, so a second clear or a later update never
// frees them twice. Size and type go back to 0. A null context is only logged.
void quarantine_context_clear(zorb_scan_result* context) {
  if (context == nullptr) {
    ZORB_LOG(5, "quarantine_ctx_destroy() ctx is NULL");
    return;
  }
  free(context->qtn_file_id);
  free(context->qtn_file_path);
  free(context->qtn_file_sha256);
  context->qtn_file_id = nullptr;
  context->qtn_file_path = nullptr;
  context->qtn_file_sha256 = nullptr;
  context->qtn_file_size = 0;
  context->qtn_type = 0;
}

zorb_scan_result* quarantine_context_update(zorb_scan_result* context, const char* id, int64_t size, int32_t type,
                                            const char* qtn_path) {
  // Bad input leaves the context as it was and hands it back. A negative size is refused before
  // the cast below, where -1 would become 2^64-1.
  if (context == nullptr || id == nullptr || size < 0) {
    ZORB_LOG(3, "quarantine_context_update() invalid parameters");
    return context;
  }
  // Clearing first frees the strings of an earlier update before they are replaced.
  quarantine_context_clear(context);
  context->qtn_file_id = strdup(id);
  context->qtn_file_size = static_cast<uint64_t>(size);
  context->qtn_type = type;
  if (qtn_path != nullptr) {
    // With a null buffer, realpath allocates the result, and a later clear frees it with free. If
    // realpath fails, the path and digest stay null while the id, size and type are kept.
    char* resolved = realpath(qtn_path, nullptr);
    if (resolved == nullptr) {
      ZORB_LOG(3, "realpath() failed for %s: %s", qtn_path, strerror(errno));
    } else {
      context->qtn_file_path = resolved;
      context->qtn_file_sha256 = get_file_sha256(resolved);
    }
  }
  return context;
}

// Returns a malloc-ed text that the caller frees, or null on any failure: a null path, a stat,
// open or read error, a file that is not regular, or a digest error.
char* get_file_sha256(const char* path) {
  if (path == nullptr) return nullptr;
  struct stat st;
  if (stat(path, &st) != 0) {
    ZORB_LOG(3, "stat() failed for %s: %s (%d)", path, strerror(errno), errno);
    return nullptr;
  }
  // O_NONBLOCK keeps the open from blocking on a FIFO. fstat then refills st from the opened
  // descriptor, so the size checked later belongs to the file actually read.
  Fd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return nullptr;
  char buffer[65536];
  uint64_t hashed = 0;
  for (;;) {
    const ssize_t got = read(fd.get(), buffer, sizeof buffer);
    // A read cut short by a signal is retried. Any other read error drops the digest.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return nullptr;
    if (got == 0) break;
    if (EVP_DigestUpdate(md.get(), buffer, static_cast<size_t>(got)) != 1) return nullptr;
    hashed += static_cast<uint64_t>(got);
  }
  // The digest names the whole item: one of a part of it names nothing.
  if (hashed != static_cast<uint64_t>(st.st_size)) {
    ZORB_LOG(3, "digest of %s dropped: %llu bytes read where it holds %lld", path,
             static_cast<unsigned long long>(hashed), static_cast<long long>(st.st_size));
    return nullptr;
  }
  unsigned char digest[32];
  unsigned int length = 0;
  // SHA-256 must yield exactly 32 bytes. Any other length is treated as a failure.
  if (EVP_DigestFinal_ex(md.get(), digest, &length) != 1 || length != sizeof digest) return nullptr;
  auto* text = static_cast<char*>(malloc(65));
  // If malloc fails, text is null and is returned like any other failure.
  if (text != nullptr) hash_binary_to_string(digest, text, sizeof digest, 1);
  return text;
}
