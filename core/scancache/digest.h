// SHA-256 over several pieces, and hexadecimal forms for the trace lines.
#pragma once

#include <openssl/evp.h>
#include <stddef.h>
#include <stdint.h>

#include <string>

namespace zorb_scancache {

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { ok_ = ctx_ && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1; }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(const void* data, size_t len) {
    if (ok_ && len) ok_ = EVP_DigestUpdate(ctx_, data, len) == 1;
  }
  // False when any step failed.
  bool Final(uint8_t out[32]) {
    unsigned int n = 0;
    return ok_ && EVP_DigestFinal_ex(ctx_, out, &n) == 1 && n == 32;
  }

 private:
  EVP_MD_CTX* ctx_;
  bool ok_;
};

// "0a1b..." or, with spaced, "0a 1b ... " (each byte followed by a blank).
inline std::string HexBytes(const void* data, size_t len, bool spaced) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < len; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 15];
    if (spaced) out += ' ';
  }
  return out;
}

}  // namespace zorb_scancache
