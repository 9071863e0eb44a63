// SHA-1 over several pieces (OpenSSL); a failed step sticks.
#pragma once

#include <openssl/evp.h>
#include <stddef.h>
#include <stdint.h>

namespace woxx_blob {

class Sha1 {
 public:
  Sha1() : ctx_(EVP_MD_CTX_new()) { ok_ = ctx_ && EVP_DigestInit_ex(ctx_, EVP_sha1(), nullptr) == 1; }
  ~Sha1() { EVP_MD_CTX_free(ctx_); }
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;

  // False when the digest could not be started.
  bool Started() const { return ok_; }
  void Update(const void* data, size_t len) {
    if (ok_ && len) ok_ = EVP_DigestUpdate(ctx_, data, len) == 1;
  }
  // False when any step failed; out is then untouched.
  bool Final(uint8_t out[20]) {
    uint8_t md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_, md, &n) != 1 || n != 20) return false;
    for (int i = 0; i < 20; i++) out[i] = md[i];
    return true;
  }

 private:
  EVP_MD_CTX* ctx_;
  bool ok_;
};

}  // namespace woxx_blob
