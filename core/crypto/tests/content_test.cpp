/*
 * Checks the content cipher of ContentMgr: in-memory round trips of many sizes, byte-for-byte
 * agreement with the openssl command-line tool in AES-256-CTR mode, that only the first twelve IV
 * bytes change the output, that damaged input deciphers without error, and how the file helpers
 * and the ZORB_CONTENT_CRYPT tool report success and failure. Each test works in its own
 * ScratchDir, and external tools run through system() with their error output discarded.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "content_cipher.h"
#include "file_text.h"
#include "scratch_dir.h"
#include "zorb_content.h"

namespace fs = std::filesystem;

namespace {

// The key and the 12 IV bytes GCM uses, followed by GCM's first counter
// value: without a tag the form is plain AES-256-CTR from there.
const char* kKeyHex = "7c3e19a5d2b84f60e1c97a3b5d08f4e26b1d93c7a5e02f8b4d6c1a9e3f70b258";
const char* kCtrIvHex = "a4d19e7b3c5f2086e1b7d04c00000002";

// The temporary stream is closed at the end of the statement, so the file is complete before the
// next line reads or enciphers it.
void WriteFile(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

// Same seed, same bytes, so each test input is reproducible; the cast keeps the low byte of each
// generator output.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::string Transform(bool encrypt, const std::string& in) {
  // One spare byte keeps the buffer non-empty, so out.data() points at storage even for an empty
  // input; only len bytes are returned.
  std::vector<unsigned char> out(in.size() + 1);
  int len = 0;
  auto* src = reinterpret_cast<const unsigned char*>(in.data());
  bool ok = encrypt ? ContentMgr::GetInstance()->EncryptContentAES256GCM(src, static_cast<int>(in.size()), out.data(), len)
                    : ContentMgr::GetInstance()->DecryptContentAES256GCM(src, static_cast<int>(in.size()), out.data(), len);
  EXPECT_TRUE(ok);
  return std::string(reinterpret_cast<char*>(out.data()), static_cast<size_t>(len));
}

class ContentTest : public ::testing::Test {
 protected:
  // system() returns the wait status, so an exit code of n shows as n << 8, which is why
  // FileToFileFailures compares against 2 << 8 and 1 << 8.
  int Run(const std::string& cmd) { return system((cmd + " 2>/dev/null").c_str()); }
  std::string OpensslCtr(const fs::path& in, const fs::path& out) {
    EXPECT_EQ(Run(std::string("openssl enc -aes-256-ctr -K ") + kKeyHex + " -iv " + kCtrIvHex + " -in " +
                  in.string() + " -out " + out.string()),
              0);
    return ReadFile(out);
  }

  // Declared before dir_, so it is constructed first; dir_ is initialised from its path and would
  // read an unbuilt member in the other order.
  ScratchDir scratch_{"zorb_content_test."};
  const fs::path dir_ = scratch_.path();
};

TEST_F(ContentTest, RoundTripKeepsLengthForEverySize) {
  // Sizes on both sides of the 16-byte AES block, plus one just past 65536; each size is also its
  // own seed.
  for (size_t n : {0, 1, 15, 16, 17, 31, 1000, 65537}) {
    SCOPED_TRACE(n);
    const std::string plain = RandomBytes(n, static_cast<unsigned>(n));
    const std::string cipher = Transform(true, plain);
    EXPECT_EQ(cipher.size(), n);
    // A shorter cipher can equal its plain text by chance (a single byte does so once in 256), so
    // inequality is checked only from one block up.
    if (n >= 16) {
      EXPECT_NE(cipher, plain);
    }
    EXPECT_EQ(Transform(false, cipher), plain);
  }
}

TEST_F(ContentTest, MatchesTheOpensslTool) {
  const std::string plain = RandomBytes(4099, 7);
  WriteFile(dir_ / "plain", plain);
  ASSERT_TRUE(ContentMgr::GetInstance()->EncryptFile((dir_ / "plain").c_str(), (dir_ / "ours").c_str()));
  EXPECT_EQ(ReadFile(dir_ / "ours"), OpensslCtr(dir_ / "plain", dir_ / "theirs"));
  // What openssl enciphers, we decipher.
  char* buffer = nullptr;
  int length = -1;
  ASSERT_TRUE(ContentMgr::GetInstance()->DecryptFileToBuffer((dir_ / "theirs").c_str(), buffer, length));
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(length)), plain);
  // The buffer from DecryptFileToBuffer is the caller's to release with free().
  free(buffer);
  // And the command-line tool gives the same bytes both ways.
  ASSERT_EQ(Run(std::string(ZORB_CONTENT_CRYPT) + " encrypt " + (dir_ / "plain").string() + " " +
                (dir_ / "tool").string()),
            0);
  EXPECT_EQ(ReadFile(dir_ / "tool"), ReadFile(dir_ / "theirs"));
  ASSERT_EQ(Run(std::string(ZORB_CONTENT_CRYPT) + " decrypt " + (dir_ / "tool").string() + " " +
                (dir_ / "back").string()),
            0);
  EXPECT_EQ(ReadFile(dir_ / "back"), plain);
}

TEST_F(ContentTest, OnlyTwelveIvBytesTakePart) {
  unsigned char iv[kContentIvSize];
  memcpy(iv, kContentIv, sizeof iv);
  // Bytes 12 to 15 of the copy are flipped; the test expects the same output, and a different one
  // once byte 11 also changes.
  for (size_t i = 12; i < 16; ++i) iv[i] ^= 0xff;
  const std::string plain = RandomBytes(100, 3);
  std::vector<unsigned char> a(100), b(100);
  int la = 0, lb = 0;
  auto* src = reinterpret_cast<const unsigned char*>(plain.data());
  ASSERT_TRUE(ContentCipher(true, kContentKey, kContentIv, src, 100, a.data(), la));
  ASSERT_TRUE(ContentCipher(true, kContentKey, iv, src, 100, b.data(), lb));
  EXPECT_EQ(a, b);
  iv[11] ^= 1;
  ASSERT_TRUE(ContentCipher(true, kContentKey, iv, src, 100, b.data(), lb));
  EXPECT_NE(a, b);
}

TEST_F(ContentTest, NothingIsVerified) {
  // No tag: a damaged file deciphers without error to damaged plain bytes;
  // the reader of the content must reject it (the mapping parser does).
  const std::string plain = "<FeatureSetMapping>feature list</FeatureSetMapping>";
  const std::string intact = Transform(true, plain);
  std::string cipher = intact;
  // In CTR each cipher byte masks one plain byte, so flipping bit 0x20 of byte 5 flips the same
  // bit of plain byte 5 and leaves every other byte intact.
  cipher[5] ^= 0x20;
  std::string damaged = Transform(false, cipher);
  EXPECT_EQ(damaged.size(), plain.size());
  EXPECT_NE(damaged[5], plain[5]);
  EXPECT_EQ(damaged.substr(6), plain.substr(6));
  // A truncated cipher deciphers to the same-length prefix of the plain text, since the key stream
  // depends only on position.
  EXPECT_EQ(Transform(false, intact.substr(0, 10)), plain.substr(0, 10));
}

TEST_F(ContentTest, FileToBuffer) {
  ContentMgr* mgr = ContentMgr::GetInstance();
  const struct {
    const char* what;
    std::string content;  // enciphered into the file; empty name = no file
    bool make;
  } cases[] = {
      {"empty file", "", true},
      {"some content", "plain text\nwith lines", true},
      {"missing file", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path plain = dir_ / "p", enc = dir_ / "e";
    // Removed every round so the missing-file case cannot find the previous round's output.
    fs::remove(enc);
    if (c.make) {
      WriteFile(plain, c.content);
      ASSERT_TRUE(mgr->EncryptFile(plain.c_str(), enc.c_str()));
      // No tag and no header: the file is exactly as long as its content, zero bytes for the empty
      // file.
      EXPECT_EQ(fs::file_size(enc), c.content.size());
    }
    // Sentinel values: a failed call must leave both outputs as they were.
    char* buffer = reinterpret_cast<char*>(0x1);
    int length = -7;
    bool ok = mgr->DecryptFileToBuffer(enc.c_str(), buffer, length);
    EXPECT_EQ(ok, c.make);
    if (ok) {
      EXPECT_EQ(std::string(buffer, static_cast<size_t>(length)), c.content);
      free(buffer);
    } else {
      EXPECT_EQ(buffer, reinterpret_cast<char*>(0x1));
      EXPECT_EQ(length, -7);
    }
  }
  // Not a regular file.
  char* buffer = nullptr;
  int length = 0;
  // The scratch directory itself is passed; the call must fail and leave buffer null.
  EXPECT_FALSE(mgr->DecryptFileToBuffer(dir_.c_str(), buffer, length));
  EXPECT_EQ(buffer, nullptr);
}

TEST_F(ContentTest, FileToFileFailures) {
  ContentMgr* mgr = ContentMgr::GetInstance();
  WriteFile(dir_ / "in", "abc");
  EXPECT_FALSE(mgr->EncryptFile((dir_ / "missing").c_str(), (dir_ / "out").c_str()));
  EXPECT_FALSE(mgr->DecryptFile((dir_ / "in").c_str(), (dir_ / "no" / "out").c_str()));
  // An unknown command is a usage error with exit 2; a missing input is a failure with exit 1.
  EXPECT_EQ(Run(std::string(ZORB_CONTENT_CRYPT) + " rot13 a b"), 2 << 8);
  EXPECT_EQ(Run(std::string(ZORB_CONTENT_CRYPT) + " decrypt " + (dir_ / "missing").string() + " x"), 1 << 8);
}

}  // namespace
