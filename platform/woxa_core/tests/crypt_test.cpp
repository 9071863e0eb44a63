/*
 * Tests a slot-keyed secret cipher and the hex helpers it relies on. Seal encrypts into a string
 * stream. Decipher decrypts into a RecordingBuf, so each check can see both the recovered
 * plaintext and whether the output was touched at all. The cases cover round trips, a fresh result
 * per call, wiping of the input, refusal of wrong slots and of altered, truncated or non-hex
 * input, silence on standard output and error, and a table of hex encodings.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <woxa_core/crypt.h>
#include <woxa_core/hex.h>

using namespace WoxaCore;

namespace {

// The slot whose key seals and opens in most cases; kCryptSlotAgent, 7 and 99 stand as slots that
// must not open or seal it.
constexpr int kSlot = kCryptSlotConfigSecrets;

// plain is taken by value, so the cleansing call wipes only this copy and the caller's string
// stays readable for later comparison.
std::string Seal(std::string plain, int slot = kSlot) {
  std::ostringstream out;
  // true selects encryption and false selects raw binary output rather than hex text, matching the
  // flag order used elsewhere in the tests.
  EXPECT_TRUE(Crypt_SymmKeyOp_and_Cleanse(plain.data(), plain.size(), out, true, false, slot));
  return out.str();
}

// An output that remembers every write made to it, even one of no bytes:
// a refused input must not reach the output at all, so a check for "nothing
// written" must see a write of an empty result too.
class RecordingBuf : public std::streambuf {
 public:
  // Counts calls to overflow and xsputn, so a zero-length xsputn still shows up as a write.
  int writes = 0;
  std::string data;

 protected:
  int overflow(int c) override {
    ++writes;
    // An eof argument counts as a write but adds no byte.
    if (c != traits_type::eof()) data.push_back(static_cast<char>(c));
    // Reports success even for eof, so the stream never enters a failed state and hides a later
    // write.
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    ++writes;
    data.append(s, static_cast<size_t>(n));
    // Claims all n bytes, so the ostream keeps accepting data.
    return n;
  }
};

// Deciphers into a recording output: *plain gets what was written, *writes
// (when given) how many writes were made.
bool Decipher(const std::string& sealed, bool hexText, std::string* plain, int* writes, int slot) {
  RecordingBuf buf;
  std::ostream out(&buf);
  // false selects decryption; hexText says whether sealed is hex text or raw bytes.
  const bool ok = Crypt_SymmKeyOp(sealed.data(), sealed.size(), out, false, hexText, slot);
  *plain = buf.data;
  if (writes) *writes = buf.writes;
  return ok;
}

// Opens the raw binary form; writes stays untouched when null.
bool Open(const std::string& sealed, std::string* plain, int slot = kSlot, int* writes = nullptr) {
  return Decipher(sealed, false, plain, writes, slot);
}

TEST(SecretCipher, RoundTripsSecretsOfAnyLength) {
  // Includes the empty secret and 100000 NUL bytes to check both edge lengths.
  for (const std::string& secret :
       {std::string(), std::string("p"), std::string("pa$$w0rd \xc3\xa9"), std::string(100000, '\0')}) {
    const std::string sealed = Seal(secret);
    // Overhead is fixed at 30 bytes: a two-byte header (byte 1 holds the slot, as used below) plus
    // 12 and 16 more, so "p" seals to 31 bytes and the long secret to 100030.
    EXPECT_EQ(sealed.size(), secret.size() + 2 + 12 + 16);
    // Only the third secret contains this text; its plain form must not show through in the sealed
    // bytes.
    EXPECT_EQ(sealed.find("pa$$w0rd"), std::string::npos);
    std::string plain;
    ASSERT_TRUE(Open(sealed, &plain)) << secret.size();
    EXPECT_EQ(plain, secret);
  }
}

// Equal inputs must seal differently, so each call draws new random material.
TEST(SecretCipher, EachCallUsesAFreshIv) { EXPECT_NE(Seal("same"), Seal("same")); }

TEST(SecretCipher, WipesThePlainInputButOnlyWhenAskedTo) {
  std::string plain = "wipe me";
  std::ostringstream out;
  ASSERT_TRUE(Crypt_SymmKeyOp(plain.data(), plain.size(), out, true, false, kSlot));
  // The plain call leaves its input as it was.
  EXPECT_EQ(plain, "wipe me");
  ASSERT_TRUE(Crypt_SymmKeyOp_and_Cleanse(plain.data(), plain.size(), out, true, false, kSlot));
  // The cleansing call zeroes all 7 bytes of the input after success.
  EXPECT_EQ(plain, std::string(7, '\0'));

  std::string refused = "also wiped";
  // Slot 99 is refused, yet the input is still wiped.
  EXPECT_FALSE(Crypt_SymmKeyOp_and_Cleanse(refused.data(), refused.size(), out, true, false, 99));
  EXPECT_EQ(refused, std::string(10, '\0'));
}

TEST(SecretCipher, RefusesWrongKeyAndAnyChangedByte) {
  const std::string sealed = Seal("the database key");
  std::string plain;
  int writes = -1;
  EXPECT_FALSE(Open(sealed, &plain, kCryptSlotAgent, &writes));
  EXPECT_EQ(writes, 0) << "nothing written on failure";
  EXPECT_FALSE(Open(sealed, &plain, 7, &writes));
  EXPECT_EQ(writes, 0);
  ASSERT_TRUE(Open(sealed, &plain, kSlot, &writes));
  // Proves the recording output does register a successful write, so the zero counts above mean
  // something.
  EXPECT_GT(writes, 0) << "the recording output sees a success";

  // Relabelling the slot byte does not help: the key differs and the header
  // is authenticated.
  std::string relabelled = sealed;
  // Byte 1 is the slot byte; changing it alone must not let the other slot's key open the data.
  relabelled[1] = static_cast<char>(kCryptSlotAgent);
  EXPECT_FALSE(Open(relabelled, &plain, kCryptSlotAgent));

  for (size_t i = 0; i < sealed.size(); ++i) {
    std::string tampered = sealed;
    // Flips the low bit of every byte in turn, header included; each change must be refused with
    // no write.
    tampered[i] ^= 0x01;
    EXPECT_FALSE(Open(tampered, &plain, kSlot, &writes)) << "byte " << i;
    EXPECT_EQ(writes, 0) << "byte " << i;
  }
  // One byte short, one byte extra, and empty input.
  for (const std::string& cut : {sealed.substr(0, sealed.size() - 1), sealed + "x", std::string()}) {
    EXPECT_FALSE(Open(cut, &plain, kSlot, &writes)) << cut.size();
    EXPECT_EQ(writes, 0) << cut.size();
  }
}

TEST(SecretCipher, HexTextFormMatchesRawForm) {
  std::string secret = "key";
  std::ostringstream hexOut;
  ASSERT_TRUE(Crypt_SymmKeyOp(secret.data(), secret.size(), hexOut, true, true, kSlot));
  std::string raw;
  // The hex output decodes to exactly the raw sealed form that Open accepts.
  ASSERT_TRUE(fromHexString(wxString::FromUTF8(hexOut.str()), raw));
  std::string plain;
  ASSERT_TRUE(Open(raw, &plain));
  EXPECT_EQ(plain, "key");

  std::ostringstream back;
  // With the hex flag set, decryption reads the hex text directly.
  ASSERT_TRUE(Crypt_SymmKeyOp(hexOut.str().data(), hexOut.str().size(), back, false, true, kSlot));
  EXPECT_EQ(back.str(), "key");
  const std::string notHex = "zz" + hexOut.str().substr(2);
  // "zz" replaces the first two digits, which are not hex, so decoding must fail.
  EXPECT_FALSE(Crypt_SymmKeyOp(notHex.data(), notHex.size(), back, false, true, kSlot));
}

bool OpenHex(const std::string& hex, std::string* plain, int* writes = nullptr) {
  return Decipher(hex, true, plain, writes, kSlot);
}

TEST(SecretCipher, HexFormRefusesTamperedTruncatedAndNonHexText) {
  std::string secret = "hex sealed secret";
  std::ostringstream sealedOut;
  ASSERT_TRUE(Crypt_SymmKeyOp(secret.data(), secret.size(), sealedOut, true, true, kSlot));
  const std::string hex = sealedOut.str();
  std::string plain;
  ASSERT_TRUE(OpenHex(hex, &plain));
  EXPECT_EQ(plain, secret);

  std::string upper = hex;
  // Upper-cases every digit to check that decoding ignores case.
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(OpenHex(upper, &plain)) << "either case of hex digits";

  // "header only" keeps 4 digits, which is just the two header bytes; the odd-length, blank, 0x,
  // NUL and non-ASCII cases must fail at hex decoding.
  std::vector<std::pair<const char*, std::string>> bad = {
      {"one digit cut", hex.substr(0, hex.size() - 1)},
      {"one byte cut", hex.substr(0, hex.size() - 2)},
      {"header only", hex.substr(0, 4)},
      {"empty", ""},
      {"one byte more", hex + "00"},
      {"blank inside", hex.substr(0, 10) + " " + hex.substr(11)},
      {"non-hex letter", hex.substr(0, hex.size() - 1) + "g"},
      {"0x prefix", "0x" + hex.substr(2)},
      {"NUL inside", hex.substr(0, 20) + std::string(1, '\0') + hex.substr(21)},
      {"non-ASCII", hex.substr(0, 30) + "\xc3\xa9" + hex.substr(32)},
  };
  for (size_t i = 0; i < hex.size(); i += 7) {
    std::string flipped = hex;
    // The new digit always differs from the old one ('0' becomes '1', anything else becomes '0'),
    // so each entry really changes the text.
    flipped[i] = flipped[i] == '0' ? '1' : '0';
    bad.emplace_back("digit changed", flipped);
  }
  for (const auto& [what, text] : bad) {
    int writes = -1;
    EXPECT_FALSE(OpenHex(text, &plain, &writes)) << what;
    // No bad form may reach the output, even with an empty write.
    EXPECT_EQ(writes, 0) << what;
  }
}

// Whatever the cipher does, a plain secret never reaches the process's
// standard output or error (the agent's logs are made from them).
TEST(SecretCipher, PlainSecretsAreNeverWrittenOut) {
  const std::string secret = "Sup3r-Secret-Pl4in";
  // Captures both streams around every call below, including the refused ones.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  std::string copy = secret;
  std::ostringstream sealed, opened;
  RecordingBuf refusedBuf;
  std::ostream refused(&refusedBuf);
  EXPECT_TRUE(Crypt_SymmKeyOp_and_Cleanse(copy.data(), copy.size(), sealed, true, true, kSlot));
  EXPECT_TRUE(Crypt_SymmKeyOp(sealed.str().data(), sealed.str().size(), opened, false, true, kSlot));
  std::string tampered = sealed.str();
  // Flipping the last digit alters the final sealed byte, so this decryption is refused.
  tampered[tampered.size() - 1] = tampered.back() == '0' ? '1' : '0';
  EXPECT_FALSE(Crypt_SymmKeyOp(tampered.data(), tampered.size(), refused, false, true, kSlot));
  copy = secret;
  EXPECT_FALSE(Crypt_SymmKeyOp_and_Cleanse(copy.data(), copy.size(), refused, true, true, 99));
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(opened.str(), secret);
  EXPECT_EQ(refusedBuf.writes, 0);
  // The hex of the secret must not appear in the sealed hex text, so sealing did not just pass the
  // plaintext through.
  EXPECT_EQ(sealed.str().find(toHexString(secret).utf8_string()), std::string::npos);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
}

TEST(HexText, EncodesAndDecodesTable) {
  const struct {
    std::string bytes;
    const char* lower;
    const char* upper;
  } cases[] = {
      {"", "", ""},
      {std::string("\x00", 1), "00", "00"},
      {"\x01\xab\xff", "01abff", "01ABFF"},
      {"Zorb", "5a6f7262", "5A6F7262"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toHexString(c.bytes), c.lower);
    EXPECT_EQ(toHexString(c.bytes.data(), c.bytes.size(), true), c.upper);
    // Pre-filled with "junk" to show that decoding replaces the target's content rather than
    // appending to it.
    std::string decoded = "junk";
    ASSERT_TRUE(fromHexString(c.upper, decoded)) << c.upper;
    EXPECT_EQ(decoded, c.bytes);
    ASSERT_TRUE(fromHexString(c.lower, decoded));
    EXPECT_EQ(decoded, c.bytes);
    EXPECT_EQ(toHexBytes(c.bytes), c.lower);
    EXPECT_EQ(toHexBytes(c.bytes, true), c.upper);
    // Each pointer is copied into a std::string so that data() and size() are available.
    for (const std::string hex : {c.lower, c.upper}) {
      decoded = "junk";
      ASSERT_TRUE(fromHexBytes(hex.data(), hex.size(), decoded)) << hex;
      EXPECT_EQ(decoded, c.bytes);
    }
  }
  // Odd length, non-hex characters, blanks, a 0x prefix and non-ASCII bytes must all fail, and the
  // target must be emptied on failure.
  for (const char* bad : {"0", "abc", "0g", "0 ", " 00", "0x00", "\xc3\xa9" "00"}) {
    std::string decoded = "junk";
    EXPECT_FALSE(fromHexString(wxString::FromUTF8(bad), decoded)) << bad;
    EXPECT_TRUE(decoded.empty());
    decoded = "junk";
    EXPECT_FALSE(fromHexBytes(bad, strlen(bad), decoded)) << bad;
    EXPECT_TRUE(decoded.empty());
  }
}

}  // namespace
