/*
 * Gives ContentMgr its encryption and decryption entry points, all going through ContentCipher
 * with the built-in key and IV. The file forms first read the whole input through ContentReadFile,
 * then cipher it into a buffer 32 bytes larger than the input. That buffer is either written to an
 * output file or handed to the caller as a malloc'ed block. ReadInput turns each read outcome into
 * its own log line.
 */
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <vector>

#include "content_cipher.h"
#include "zorb_content.h"
#include "zorb_log.h"

namespace {

// Reads a whole input file, logging why it could not.
bool ReadInput(const char* path, std::vector<unsigned char>& data) {
  long expected = 0, got = 0;
  switch (ContentReadFile(path, data, expected, got)) {
    case ContentRead::kOk:
      return true;
    case ContentRead::kOpenFailed:
      ZORB_LOG(3, "Open input file %s failed", path);
      return false;
    case ContentRead::kTooLarge:
      ZORB_LOG(3, "Can not allocate memory for input file buffer");
      return false;
    case ContentRead::kShortRead:
      ZORB_LOG(3, "Read input file incompletely: (%d, %d)", static_cast<int>(got), static_cast<int>(expected));
      return false;
  }
  // Reached only for a value outside the four listed.
  return false;
}

bool FileToFile(bool encrypt, const char* inputPath, const char* outputPath) {
  std::vector<unsigned char> input;
  if (!ReadInput(inputPath, input)) return false;
  // Opened only after the input was read, so a missing input leaves the output path untouched.
  // "wb" truncates an existing file here, before any content is ciphered.
  std::unique_ptr<FILE, int (*)(FILE*)> out(fopen(outputPath, "wb"), fclose);
  if (!out) {
    ZORB_LOG(3, "Open output file %s failed", outputPath);
    return false;
  }
  // The size fits in int, by ContentReadFile's limit on input length.
  std::vector<unsigned char> output(input.size() + 32);
  int written = 0;
  if (!ContentCipher(encrypt, kContentKey, kContentIv, input.data(), static_cast<int>(input.size()), output.data(),
                     written)) {
    if (encrypt)
      ZORB_LOG(3, "Encrypt file content failed");
    else
      ZORB_LOG(3, "Decrypt file content failed");
    return false;
  }
  if (fwrite(output.data(), 1, static_cast<size_t>(written), out.get()) != static_cast<size_t>(written) ||
      fflush(out.get()) != 0) {
    ZORB_LOG(3, "Write output file %s faield", outputPath);
    return false;
  }
  return true;
}

}  // namespace

ContentMgr* ContentMgr::GetInstance() {
  // A function-local static is built on the first call; the language makes that happen once, even
  // with concurrent first calls.
  static ContentMgr instance;
  return &instance;
}

ContentMgr::~ContentMgr() = default;

bool ContentMgr::EncryptContentAES256GCM(const unsigned char* input, int length, unsigned char* output,
                                         int& outputLength) {
  return ContentCipher(true, kContentKey, kContentIv, input, length, output, outputLength);
}

bool ContentMgr::DecryptContentAES256GCM(const unsigned char* input, int length, unsigned char* output,
                                         int& outputLength) {
  return ContentCipher(false, kContentKey, kContentIv, input, length, output, outputLength);
}

bool ContentMgr::DecryptFileToBuffer(const char* path, char*& buffer, int& length) {
  std::vector<unsigned char> input;
  if (!ReadInput(path, input)) return false;
  // malloc, so the caller releases the block with free. An empty input still asks for the 32 spare
  // bytes.
  std::unique_ptr<unsigned char, void (*)(void*)> output(static_cast<unsigned char*>(malloc(input.size() + 32)), free);
  if (!output) {
    ZORB_LOG(3, "Can not allocate memory for output file buffer");
    return false;
  }
  int written = 0;
  if (!DecryptContentAES256GCM(input.data(), static_cast<int>(input.size()), output.get(), written)) {
    ZORB_LOG(3, "Decrypt file content failed");
    return false;
  }
  // Ownership passes to the caller only on success. On any failure, buffer and length stay as they
  // were.
  buffer = reinterpret_cast<char*>(output.release());
  length = written;
  return true;
}

bool ContentMgr::DecryptFile(const char* inputPath, const char* outputPath) {
  return FileToFile(false, inputPath, outputPath);
}

bool ContentMgr::EncryptFile(const char* inputPath, const char* outputPath) {
  return FileToFile(true, inputPath, outputPath);
}
