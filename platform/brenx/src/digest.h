// Incremental SHA-1 / SHA-256 over OpenSSL's EVP, owned as RAII objects.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace brenx {

class Digest {
 public:
  explicit Digest(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()) {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), md, nullptr) == 1;
  }
  bool ok() const { return ok_; }
  void Update(const void* data, size_t len) {
    if (ok_ && len) ok_ = EVP_DigestUpdate(ctx_.get(), data, len) == 1;
  }
  // Digest bytes into out (32 bytes room); false on failure.
  bool Final(uint8_t* out) {
    unsigned int n = 0;
    return ok_ && EVP_DigestFinal_ex(ctx_.get(), out, &n) == 1;
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
  bool ok_ = false;
};

// SHA-1 fetched once. Given the built-in EVP_sha1(), OpenSSL 3 looks the
// algorithm up again (and allocates for it) at every init of every scan.
inline const EVP_MD* Sha1Md() {
  static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return fetched != nullptr ? fetched : EVP_sha1();
}

inline std::string ToHex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

inline std::string Sha256Hex(std::string_view data) {
  Digest d(EVP_sha256());
  d.Update(data.data(), data.size());
  uint8_t out[32];
  if (!d.Final(out)) return {};
  return ToHex(out, sizeof out);
}

}  // namespace brenx
