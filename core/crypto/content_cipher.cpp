/*
 * Runs AES-256-GCM over a caller's buffer through OpenSSL's EVP interface, in the direction a flag
 * picks, without producing or checking a tag. It also reads a whole regular file into a vector for
 * that cipher. ContentCipher sets up a context, feeds the input piece by piece, then closes the
 * stream. ContentReadFile opens the file, takes its size from the open descriptor, and reads
 * exactly that many bytes, reporting which step fell short.
 */
#include "content_cipher.h"

#include <fcntl.h>
#include <limits.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "zorb_file.h"
#include "zorb_log.h"

const unsigned char kContentKey[kContentKeySize] = {
    0x7c, 0x3e, 0x19, 0xa5, 0xd2, 0xb8, 0x4f, 0x60, 0xe1, 0xc9, 0x7a, 0x3b, 0x5d, 0x08, 0xf4, 0xe2,
    0x6b, 0x1d, 0x93, 0xc7, 0xa5, 0xe0, 0x2f, 0x8b, 0x4d, 0x6c, 0x1a, 0x9e, 0x3f, 0x70, 0xb2, 0x58};
const unsigned char kContentIv[kContentIvSize] = {0xa4, 0xd1, 0x9e, 0x7b, 0x3c, 0x5f, 0x20, 0x86,
                                                  0xe1, 0xb7, 0xd0, 0x4c, 0x9a, 0x3f, 0x6e, 0x12};

namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

const char* OsslError() { return ERR_error_string(ERR_get_error(), nullptr); }

constexpr int kPiece = 16;

}  // namespace

bool ContentCipher(bool encrypt, const unsigned char* key, const unsigned char* iv, const unsigned char* input,
                   int length, unsigned char* output, int& outLength) {
  outLength = 0;
  // A zero length is accepted with null pointers. The loop then never runs, the stream is still
  // finished, and the call returns true with outLength 0.
  if (length < 0 || (length > 0 && (!input || !output))) return false;
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) {
    ZORB_LOG(3, "EVP_CIPHER_CTX_new() failed: %s", OsslError());
    return false;
  }
  int rc = encrypt ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, iv)
                   : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, iv);
  if (rc != 1) {
    if (encrypt)
      ZORB_LOG(3, "EVP_EncryptInit_ex() failed: %s", OsslError());
    else
      ZORB_LOG(3, "EVP_DecryptInit_ex() failed: %s", OsslError());
    return false;
  }
  // GCM writes as many bytes as each update reads, so every piece lands at output + offset. For
  // length 40, the pieces are 16, 16 and 8 at offsets 0, 16 and 32.
  for (int offset = 0; offset < length; offset += kPiece) {
    int piece = length - offset < kPiece ? length - offset : kPiece;
    int written = 0;
    rc = encrypt ? EVP_EncryptUpdate(ctx.get(), output + offset, &written, input + offset, piece)
                 : EVP_DecryptUpdate(ctx.get(), output + offset, &written, input + offset, piece);
    if (rc != 1) {
      if (encrypt)
        ZORB_LOG(3, "EVP_EncryptUpdate() failed: %s", OsslError());
      else
        ZORB_LOG(3, "EVP_DecryptUpdate() failed: %s", OsslError());
      outLength = 0;
      return false;
    }
    outLength += written;
  }
  // The form carries no tag: finishing only closes the stream. Its verdict
  // (a decrypt cannot verify anything) is ignored and its error discarded.
  ERR_set_mark();
  int ignored = 0;
  // Finishing GCM writes nothing here. The buffer only gives the call somewhere to point.
  unsigned char tail[kPiece];
  if (encrypt)
    EVP_EncryptFinal_ex(ctx.get(), tail, &ignored);
  else
    EVP_DecryptFinal_ex(ctx.get(), tail, &ignored);
  // Drops any error the finish queued, so a later OsslError reports nothing left over from it.
  ERR_pop_to_mark();
  return true;
}

ContentRead ContentReadFile(const char* path, std::vector<unsigned char>& data, long& expected, long& got) {
  // Both counts are zeroed first, so a caller that logs them after an open failure sees 0 and 0.
  expected = got = 0;
  FILE* fp = zorb_fopen_regular(path);
  if (!fp) return ContentRead::kOpenFailed;
  std::unique_ptr<FILE, int (*)(FILE*)> closer(fp, fclose);
  struct stat st;
  // Only a regular file is accepted here.
  if (fstat(fileno(fp), &st) != 0 || !S_ISREG(st.st_mode)) return ContentRead::kOpenFailed;
  // Lengths travel as int, with room for the 32 spare bytes of the output.
  if (st.st_size > INT_MAX - 32) return ContentRead::kTooLarge;
  expected = static_cast<long>(st.st_size);
  // An empty file gives an empty vector; the read of 0 bytes then counts as complete.
  data.resize(static_cast<size_t>(expected));
  got = static_cast<long>(fread(data.data(), 1, data.size(), fp));
  // For example, a file of 100 bytes that shrinks to 60 gives got 60 and kShortRead. The vector
  // stays at 100 bytes.
  if (got != expected) return ContentRead::kShortRead;
  return ContentRead::kOk;
}
