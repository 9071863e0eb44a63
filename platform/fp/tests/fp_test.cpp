/*
 * Checks the block functions end to end: a round trip returns the text and flag, and null, empty,
 * bit-flipped or truncated input is refused without touching the outputs. Protect builds blocks
 * through the encrypt call, and Buffer frees every returned pointer.
 */
#include "fp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Freer {
  void operator()(unsigned char* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<unsigned char, Freer>;

// On failure the EXPECT marks the test failed and an empty vector is returned, so the caller goes
// on without crashing.
std::vector<unsigned char> Protect(const std::string& plain, int flag) {
  uint32_t n = 0;
  Buffer b(KX_N_Choose_K_Encrypt(reinterpret_cast<const unsigned char*>(plain.data()),
                                 uint32_t(plain.size()), flag, &n));
  EXPECT_TRUE(b);
  return b ? std::vector<unsigned char>(b.get(), b.get() + n) : std::vector<unsigned char>();
}

TEST(Fp, RoundTripGivesPlainLengthAndFlag) {
  for (int flag : {0, 1, 255}) {
    auto block = Protect("pass phrase", flag);
    uint32_t len = uint32_t(block.size());
    int32_t got = -1;
    Buffer plain(KX_N_Choose_K_Decrypt(block.data(), &len, &got));
    ASSERT_TRUE(plain);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(plain.get()), len), "pass phrase");
    EXPECT_EQ(got, flag);
  }
}

TEST(Fp, RefusesNullEmptyAndDamagedInput) {
  auto block = Protect("secret", 1);
  uint32_t len = uint32_t(block.size());
  int32_t flag = 9;
  EXPECT_EQ(KX_N_Choose_K_Decrypt(nullptr, &len, &flag), nullptr);
  EXPECT_EQ(KX_N_Choose_K_Decrypt(block.data(), nullptr, &flag), nullptr);
  EXPECT_EQ(KX_N_Choose_K_Decrypt(block.data(), &len, nullptr), nullptr);
  uint32_t zero = 0;
  EXPECT_EQ(KX_N_Choose_K_Decrypt(block.data(), &zero, &flag), nullptr);
  // Flipping one bit in each byte in turn covers magic, version, flag, IV, ciphertext and tag; the
  // flag byte is authenticated too, so every case must fail, with n unchanged.
  for (size_t i = 0; i < block.size(); ++i) {
    auto bad = block;
    bad[i] ^= 0x01;
    uint32_t n = uint32_t(bad.size());
    EXPECT_EQ(KX_N_Choose_K_Decrypt(bad.data(), &n, &flag), nullptr) << "byte " << i;
    EXPECT_EQ(n, bad.size());
  }
  // Dropping one byte shifts where the tag is read, so authentication fails; flag still being 9
  // shows that no failed call wrote it.
  uint32_t shorter = len - 1;
  EXPECT_EQ(KX_N_Choose_K_Decrypt(block.data(), &shorter, &flag), nullptr);
  EXPECT_EQ(flag, 9);
}

TEST(Fp, EmptyPlainTextIsAValidBlock) {
  auto block = Protect("", 0);
  uint32_t len = uint32_t(block.size());
  int32_t flag = -1;
  // Decryption must return a non-null buffer even though the plain length is zero.
  Buffer plain(KX_N_Choose_K_Decrypt(block.data(), &len, &flag));
  ASSERT_TRUE(plain);
  EXPECT_EQ(len, 0u);
}

}  // namespace
