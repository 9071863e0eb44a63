/*
 * Seals and opens byte buffers with AES-256-GCM under a key tied to a numbered slot. A sealed
 * buffer is a two-byte header (format version, slot), a 12-byte random IV, the ciphertext and a
 * 16-byte tag. The header is fed to GCM as authenticated data, so altering it, like altering any
 * other byte, makes opening fail. Crypt_SymmKeyOp chooses the direction, hex-encodes sealed output
 * or hex-decodes sealed input on request, and writes the result to a stream; the _and_Cleanse
 * variant then wipes the caller's input. Keys and recovered plaintext are wiped with
 * OPENSSL_cleanse once used.
 */
#include "woxa_core/crypt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "woxa_core/hex.h"

namespace WoxaCore {
namespace {

constexpr unsigned char kFormatVersion = 1;
constexpr size_t kHeaderBytes = 2;
constexpr size_t kIvBytes = 12;
constexpr size_t kTagBytes = 16;
constexpr size_t kKeyBytes = 32;

// The keys are derived from labels built into the library: they keep secrets
// out of plain sight in stored files, not from someone who holds this
// library. Installations that need more provision their own build.
bool SlotKey(int slot, unsigned char key[kKeyBytes]) {
  // Only these two slots have a key; any other slot makes sealing and opening fail.
  if (slot != kCryptSlotAgent && slot != kCryptSlotConfigSecrets) return false;
  const std::string label = "woxa_core secret key, slot " + std::to_string(slot) +
                            ", 6f1c9a7e2b5d4830a9e7c1f2d3b4a596";
  unsigned int size = 0;
  // SHA-256 yields exactly kKeyBytes bytes; the size check confirms that before the key is used.
  return EVP_Digest(label.data(), label.size(), key, &size, EVP_sha256(), nullptr) == 1 &&
         size == kKeyBytes;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// A buffer wiped before it is released.
struct SecureBytes : std::vector<unsigned char> {
  using std::vector<unsigned char>::vector;
  ~SecureBytes() {
    if (!empty()) OPENSSL_cleanse(data(), size());
  }
};

bool Encipher(const unsigned char* plain, size_t length, int slot, std::string& sealed) {
  unsigned char key[kKeyBytes];
  // Keeps length valid for the int casts below, with room to spare.
  if (length > INT_MAX - 64 || !SlotKey(slot, key)) return false;
  const unsigned char header[kHeaderBytes] = {kFormatVersion, static_cast<unsigned char>(slot)};
  unsigned char iv[kIvBytes];
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // GCM output is as long as its input, so the ciphertext fills the first length bytes and the tag
  // is written right after. A 5-byte plaintext seals to 2 + 12 + 5 + 16 = 35 bytes.
  std::vector<unsigned char> body(length + kTagBytes);
  int n = 0, tail = 0;
  const bool ok =
      ctx && RAND_bytes(iv, sizeof iv) == 1 &&
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, iv) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, header, sizeof header) == 1 &&
      EVP_EncryptUpdate(ctx.get(), body.data(), &n, plain, static_cast<int>(length)) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), body.data() + n, &tail) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, body.data() + length) == 1;
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) return false;
  sealed.assign(reinterpret_cast<const char*>(header), sizeof header);
  sealed.append(reinterpret_cast<const char*>(iv), sizeof iv);
  sealed.append(reinterpret_cast<const char*>(body.data()), body.size());
  return true;
}

bool Decipher(const unsigned char* sealed, size_t length, int slot, SecureBytes& plain) {
  unsigned char key[kKeyBytes];
  // 30 bytes is the smallest sealed buffer, the seal of an empty plaintext.
  if (length < kHeaderBytes + kIvBytes + kTagBytes || length > INT_MAX) return false;
  // The stored slot byte must equal the requested slot, so data sealed under one slot is never
  // opened with another slot's key.
  if (sealed[0] != kFormatVersion || sealed[1] != slot || !SlotKey(slot, key)) return false;
  const unsigned char* iv = sealed + kHeaderBytes;
  const unsigned char* body = iv + kIvBytes;
  const size_t bodyLength = length - kHeaderBytes - kIvBytes - kTagBytes;
  unsigned char tag[kTagBytes];
  std::copy(body + bodyLength, body + bodyLength + kTagBytes, tag);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  SecureBytes out(bodyLength + 1);  // +1: never a zero-sized buffer
  int n = 0, tail = 0;
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, iv) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, sealed, kHeaderBytes) == 1 &&
      EVP_DecryptUpdate(ctx.get(), out.data(), &n, body, static_cast<int>(bodyLength)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &tail) == 1;
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) return false;
  out.resize(bodyLength);
  // Swapping hands the plaintext over without a copy; the previous contents of plain end up in out
  // and are wiped when out is destroyed.
  plain.swap(out);
  return true;
}

}  // namespace

bool Crypt_SymmKeyOp(const void* data, size_t length, std::ostream& out, bool encrypt,
                     bool hexText, int keySlot) {
  // A null pointer is accepted only with length zero; it is replaced by a one-byte dummy so that
  // OpenSSL always gets a real address.
  if (!data && length) return false;
  const auto* bytes = static_cast<const unsigned char*>(data);
  static const unsigned char empty = 0;
  if (!bytes) bytes = &empty;
  if (encrypt) {
    std::string sealed;
    if (!Encipher(bytes, length, keySlot, sealed)) return false;
    if (hexText) sealed = toHexString(sealed).utf8_string();
    out.write(sealed.data(), static_cast<std::streamsize>(sealed.size()));
    // The result reflects the stream's state after the write, so a failed write returns false even
    // when sealing worked.
    return static_cast<bool>(out);
  }
  std::string decoded;
  if (hexText) {
    // Invalid hex fails before any decryption is tried.
    if (!fromHexString(wxString::FromUTF8(reinterpret_cast<const char*>(bytes), length), decoded))
      return false;
    bytes = reinterpret_cast<const unsigned char*>(decoded.data());
    length = decoded.size();
  }
  SecureBytes plain;
  if (!Decipher(bytes, length, keySlot, plain)) return false;
  out.write(reinterpret_cast<const char*>(plain.data()), static_cast<std::streamsize>(plain.size()));
  return static_cast<bool>(out);
}

bool Crypt_SymmKeyOp_and_Cleanse(void* data, size_t length, std::ostream& out, bool encrypt,
                                 bool hexText, int keySlot) {
  const bool ok = Crypt_SymmKeyOp(data, length, out, encrypt, hexText, keySlot);
  // The input is wiped whether the operation succeeded or not.
  if (data && length) OPENSSL_cleanse(data, length);
  return ok;
}

}  // namespace WoxaCore
