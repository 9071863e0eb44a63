// The cipher step of ContentMgr, with the key material passed in so tests
// can vary it.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

constexpr size_t kContentKeySize = 32;
constexpr size_t kContentIvSize = 16;  // stored size; GCM uses the first 12

extern const unsigned char kContentKey[kContentKeySize];
extern const unsigned char kContentIv[kContentIvSize];

// AES-256-GCM without tag over length bytes, in 16-byte pieces. outLength
// starts at 0 and ends at length on success. Logs OpenSSL failures.
bool ContentCipher(bool encrypt, const unsigned char* key, const unsigned char* iv, const unsigned char* input,
                   int length, unsigned char* output, int& outLength);

// Outcome of reading a whole regular file.
enum class ContentRead { kOk, kOpenFailed, kTooLarge, kShortRead };

// Reads the whole file; a symbolic link, FIFO or device under the name is an
// open failure (never waited on). Its length is taken from the open descriptor, and
// only that many bytes are accepted: a file that shrinks meanwhile is a
// short read, one that grows is read up to its former size.
ContentRead ContentReadFile(const char* path, std::vector<unsigned char>& data, long& expected, long& got);
