// ContentMgr: the content cipher of the daemon's shipped files.
//
// Whole buffers and files are enciphered with AES-256-GCM under a key and IV
// built into the library. The enciphered form is the bare ciphertext: same
// length as the plain bytes, no header, no tag, no padding, and nothing is
// verified when deciphering (foreign or damaged content deciphers to garbage
// without error; the caller finds out when it parses the result). Only the
// first 12 of the 16 stored IV bytes take part (OpenSSL's default GCM IV
// length), so the form equals AES-256-CTR with the counter block
// IV[0..11] || 00000002.
//
// Failures are logged at level 3 and reported as false. Calls from several
// threads are safe (no shared state beyond the constant key and IV).
#pragma once

class ContentMgr {
 public:
  // The single instance, built on first use, destroyed at process exit.
  static ContentMgr* GetInstance();
  virtual ~ContentMgr();
  ContentMgr(const ContentMgr&) = delete;
  ContentMgr& operator=(const ContentMgr&) = delete;

  // length input bytes -> output (the caller provides at least length
  // bytes). outputLength must be 0 on entry and holds the bytes written
  // (== length) on success.
  bool EncryptContentAES256GCM(const unsigned char* input, int length, unsigned char* output, int& outputLength);
  bool DecryptContentAES256GCM(const unsigned char* input, int length, unsigned char* output, int& outputLength);

  // Deciphers the whole file at path into a new malloc'ed buffer (file size
  // + 32 bytes, not NUL-terminated) that the caller frees with free();
  // length receives the number of plain bytes (0 for an empty file). On
  // failure buffer and length are left unchanged.
  bool DecryptFileToBuffer(const char* path, char*& buffer, int& length);

  // Reads the whole input file, transforms it and writes the result to the
  // output file (created or truncated).
  bool DecryptFile(const char* inputPath, const char* outputPath);
  bool EncryptFile(const char* inputPath, const char* outputPath);

 private:
  ContentMgr() = default;
};
