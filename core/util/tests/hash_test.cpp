/*
 * Checks the zorb_hash functions against a Python script that computes the same hashes on its own.
 * The script prints one decimal per line, and the test compares those values in order with the
 * results for plain text, process identifiers and file identifiers. Other tests cover case
 * folding, null and empty input, and hex conversion in both directions, including a round trip.
 */
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "zorb_hash.h"

namespace {

// The hash recomputed by an independent implementation (Python), which also
// does its own formatting of the identifier texts.
const char kPythonReference[] = R"PY(
M = (1 << 64) - 1
def h(text):
    v = 0
    for b in text.encode():
        if 97 <= b <= 122:
            b -= 32
        v = ((v ^ b) * 0x100000001B3) & M
    return v
def s32(v):
    v &= 0xFFFFFFFF
    return v - (1 << 32) if v & 0x80000000 else v
print(h("abc"))
print(h("ABC"))
print(h("Hello, World! 123"))
print(h("process/:%d-%s-%d-%d" % (1234, "/usr/bin/ls", 1700000000123, 42)))
print(h("process/:%d-%s-%d-%d" % (-1, "", -9, 4294967295)))
for path, a, b in [("/etc/passwd", 1, 2), ("/Opt/X y", -5, 7), ("/tmp/f", 0, 0), ("/a", 3, 1000)]:
    print(h("fileobject/:%s-%d" % (path, s32(h("permissionobject/:%d-%d" % (a, b))))))
for a, b in [(1, 2), (-5, 7), (0, 0), (3, 1000)]:
    print(s32(h("permissionobject/:%d-%d" % (a, b))))
)PY";

// Writes the script to a unique temporary file and runs it with python3. Each printed line is
// parsed into a uint64_t. If popen fails, the result is empty, and the size check in the caller
// fails.
std::vector<uint64_t> PythonHashes() {
  char path[] = "/tmp/fnv_ref_XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, kPythonReference, sizeof(kPythonReference) - 1),
            static_cast<ssize_t>(sizeof(kPythonReference) - 1));
  close(fd);
  std::string cmd = std::string("/usr/bin/python3 ") + path;
  FILE* p = popen(cmd.c_str(), "r");
  std::vector<uint64_t> out;
  char line[64];
  while (p != nullptr && fgets(line, sizeof line, p) != nullptr)
    out.push_back(line[0] == '-' ? static_cast<uint64_t>(strtoll(line, nullptr, 10))
                                 : strtoull(line, nullptr, 10));
  if (p != nullptr) {
    // A nonzero status means the script failed, so the parsed values cannot be trusted.
    EXPECT_EQ(pclose(p), 0);
  }
  unlink(path);
  return out;
}

}  // namespace

TEST(ZorbHash, MatchesIndependentComputation) {
  std::vector<uint64_t> want = PythonHashes();
  // 13 values: five single hashes, four file hashes, then the four inner values on their own.
  ASSERT_EQ(want.size(), 13u);
  EXPECT_EQ(ZORBStringToFNVhash("%s", "abc"), want[0]);
  EXPECT_EQ(ZORBStringToFNVhash("%s", "ABC"), want[1]);
  EXPECT_EQ(ZORBStringToFNVhash("Hello, %s! %d", "World", 123), want[2]);
  EXPECT_EQ(ZORBCalcFNVProcessHashId(1234, "/usr/bin/ls", 1700000000123LL, 42), want[3]);
  EXPECT_EQ(ZORBCalcFNVProcessHashId(-1, "", -9, 4294967295u), want[4]);
  EXPECT_EQ(ZORBCalcFNVFileHashId("/etc/passwd", 1, 2), want[5]);
  EXPECT_EQ(ZORBCalcFNVFileHashId("/Opt/X y", -5, 7), want[6]);
  EXPECT_EQ(ZORBCalcFNVFileHashId("/tmp/f", 0, 0), want[7]);
  EXPECT_EQ(ZORBCalcFNVFileHashId("/a", 3, 1000), want[8]);

  // The inner hashes above must cover both signs of the truncated value, or
  // the signed-decimal form would not be exercised.
  bool negative = false, positive = false;
  // Entries 9 to 12 are the inner values. Casting back to int64_t restores their sign.
  for (size_t i = 9; i < 13; ++i) {
    int64_t v = static_cast<int64_t>(want[i]);
    negative |= v < 0;
    positive |= v >= 0;
  }
  EXPECT_TRUE(negative && positive);
}

TEST(ZorbHash, CaseInsensitiveAndEmptyCases) {
  EXPECT_EQ(ZORBStringToFNVhash("%s", "abc"), ZORBStringToFNVhash("%s", "ABC"));
  EXPECT_NE(ZORBStringToFNVhash("%s", "abc"), ZORBStringToFNVhash("%s", "abd"));
  // Both a null format and an empty text hash to 0, the value the script's loop starts from.
  EXPECT_EQ(ZORBStringToFNVhash(nullptr), 0u);
  EXPECT_EQ(ZORBStringToFNVhash("%s", ""), 0u);
  // A text longer than any fixed buffer is hashed whole.
  std::string longText(10000, 'x');
  std::string longer = longText + "y";
  EXPECT_NE(ZORBStringToFNVhash("%s", longText.c_str()), ZORBStringToFNVhash("%s", longer.c_str()));
}

TEST(ZorbHash, BinaryToStringTable) {
  const unsigned char bytes[] = {0xAB, 0x01, 0x00, 0xFF};
  struct Row {
    unsigned long len, lower;
    const char* want;
  } rows[] = {
      {2, 1, "ab01"}, {2, 0, "AB01"}, {4, 1, "ab0100ff"}, {4, 0, "AB0100FF"}, {0, 1, ""},
  };
  for (const Row& r : rows) {
    char out[16];
    // The '#' fill makes any digit or terminator that is not written show up in the comparison.
    memset(out, '#', sizeof out);
    // len counts input bytes, and the output holds 2*len digits plus a NUL. A nonzero lower
    // selects lowercase; the {0,1,""} row writes only the NUL.
    hash_binary_to_string(bytes, out, r.len, r.lower);
    EXPECT_STREQ(out, r.want);
  }
}

TEST(ZorbHash, StringToBinary) {
  struct Row {
    const char* hex;
    unsigned long len;
    // 0 on success, -1 on failure. Bytes decoded before the failure stay in out, as the {0xAB}
    // rows check.
    int rc;
    std::vector<unsigned char> want;
  } rows[] = {
      {"ab01FF00", 4, 0, {0xAB, 0x01, 0xFF, 0x00}},
      {"ab01FF00", 2, 0, {0xAB, 0x01}},   // trailing digits beyond len are not read
      {"ab0", 2, -1, {0xAB}},             // odd digit count: missing digit
      {"ab", 2, -1, {0xAB}},              // stops at the terminating NUL
      {"zz", 1, -1, {}},                  // not hexadecimal
      {" a", 1, -1, {}},                  // no skipping of blanks
  };
  for (const Row& r : rows) {
    // out is zeroed so that a row expecting no bytes cannot pass on leftover data.
    unsigned char out[8] = {};
    EXPECT_EQ(hash_string_to_binary(r.hex, out, r.len), r.rc) << r.hex;
    for (size_t i = 0; i < r.want.size(); ++i) EXPECT_EQ(out[i], r.want[i]) << r.hex << " " << i;
  }

  // Round trip through both forms.
  unsigned char digest[32], back[32];
  // The product wraps modulo 256; for example, i = 7 gives 264, which is stored as 8.
  for (int i = 0; i < 32; ++i) digest[i] = static_cast<unsigned char>(i * 37 + 5);
  char hex[65];
  // The uppercase form is fed back in, so parsing must accept uppercase. The first row already
  // checks mixed case. hex holds 64 digits and the NUL.
  hash_binary_to_string(digest, hex, 32, 0);
  ASSERT_EQ(hash_string_to_binary(hex, back, 32), 0);
  EXPECT_EQ(memcmp(digest, back, 32), 0);
}
