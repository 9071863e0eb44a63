/*
 * Wraps data in an authenticated AES-256-GCM block and unwraps it again. A block is a 6-byte
 * header (4-byte magic, version, flag), a random 12-byte IV, the ciphertext and a 16-byte tag. The
 * header is fed in as additional authenticated data, so a changed flag or version fails decryption
 * just like changed ciphertext. Both directions derive the same 32-byte key with SHA-256 and wipe
 * it after use.
 */
#include "fp.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr unsigned char kMagic[4] = {'K', 'X', 'N', 'K'};
constexpr unsigned char kVersion = 1;
constexpr size_t kHeader = 4 + 1 + 1;  // magic, version, flag
constexpr size_t kIv = 12;
constexpr size_t kTag = 16;
// 6 + 12 + 16 = 34 bytes are added to every plain text; for example, an 11-byte plain text gives a
// 45-byte block.
constexpr size_t kOverhead = kHeader + kIv + kTag;
// 16 MiB is the largest whole block that either direction accepts.
constexpr uint32_t kMaxInput = 16u << 20;
// The one key of this build; tests and tools know it (README.md).
constexpr char kKeyLabel[] = "libfp stand-in test key";

// The deleter lets the cipher context be freed on every return path.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

void Key(unsigned char key[32]) {
  SHA256(reinterpret_cast<const unsigned char*>(kKeyLabel), sizeof kKeyLabel - 1, key);
}

}  // namespace

extern "C" unsigned char* KX_N_Choose_K_Decrypt(const unsigned char* data, uint32_t* length,
                                                 int32_t* flag) {
  if (!data || !length || !flag || *length == 0 || *length > kMaxInput) return nullptr;
  const uint32_t in = *length;
  // Short input is refused before any offset arithmetic, so with in >= 34 the subtraction below
  // cannot wrap.
  if (in < kOverhead || std::memcmp(data, kMagic, 4) != 0 || data[4] != kVersion) return nullptr;
  const size_t plainLen = in - kOverhead;
  unsigned char key[32];
  Key(key);
  Ctx ctx(EVP_CIPHER_CTX_new());
  // malloc(0) may give NULL: always ask for at least one byte.
  auto* out = static_cast<unsigned char*>(std::malloc(plainLen ? plainLen : 1));
  // Each step runs only if every earlier one succeeded, so a single failure falls through to the
  // cleanup below.
  bool ok = ctx && out &&
            EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kIv), nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key, data + kHeader) == 1;
  int n = 0;
  // A null output buffer makes OpenSSL treat the header as authenticated data rather than
  // ciphertext.
  ok = ok && EVP_DecryptUpdate(ctx.get(), nullptr, &n, data, int(kHeader)) == 1;
  ok = ok && EVP_DecryptUpdate(ctx.get(), out, &n, data + kHeader + kIv, int(plainLen)) == 1;
  // The tag must be set before Final, which verifies it; a mismatch makes Final fail, and the
  // partly written output is wiped.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTag),
                                 const_cast<unsigned char*>(data + in - kTag)) == 1;
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), out + n, &n) == 1;
  // The key is wiped on success and failure alike; *length and *flag are written only after
  // success.
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) {
    if (out) {
      OPENSSL_cleanse(out, plainLen);
      std::free(out);
    }
    return nullptr;
  }
  *length = uint32_t(plainLen);
  *flag = data[5];
  return out;
}

extern "C" unsigned char* KX_N_Choose_K_Encrypt(const unsigned char* data, uint32_t length,
                                                 int32_t flag, uint32_t* outLength) {
  // Capping the length keeps the whole block within kMaxInput, so every block made here can be
  // decrypted.
  if ((!data && length) || !outLength || flag < 0 || flag > 255 || length > kMaxInput - kOverhead)
    return nullptr;
  const size_t total = length + kOverhead;
  auto* out = static_cast<unsigned char*>(std::malloc(total));
  if (!out) return nullptr;
  std::memcpy(out, kMagic, 4);
  out[4] = kVersion;
  out[5] = static_cast<unsigned char>(flag);
  unsigned char key[32];
  Key(key);
  Ctx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  // A fresh random IV is written into each block for decryption to read back; an empty input skips
  // the data update but still gets a tag.
  bool ok = ctx && RAND_bytes(out + kHeader, int(kIv)) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kIv), nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key, out + kHeader) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &n, out, int(kHeader)) == 1 &&
            (length == 0 ||
             EVP_EncryptUpdate(ctx.get(), out + kHeader + kIv, &n, data, int(length)) == 1) &&
            EVP_EncryptFinal_ex(ctx.get(), out + kHeader + kIv + length, &n) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTag), out + total - kTag) == 1;
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) {
    std::free(out);
    return nullptr;
  }
  *outLength = uint32_t(total);
  return out;
}
