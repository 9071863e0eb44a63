// Hex digests come from configuration and peers: any text must be read
// safely and, when accepted, round-trip exactly.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "zorb_hash.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string hex(reinterpret_cast<const char*>(data), size);  // NUL-terminated copy
  unsigned long len = hex.size() / 2 + 1;  // asks for one pair more than the text can hold
  std::vector<unsigned char> bin(len);
  if (hash_string_to_binary(hex.c_str(), bin.data(), len) == 0) __builtin_trap();
  len = strlen(hex.c_str()) / 2;
  if (hash_string_to_binary(hex.c_str(), bin.data(), len) == 0) {
    std::vector<char> back(2 * len + 1);
    hash_binary_to_string(bin.data(), back.data(), len, 1);
    for (unsigned long i = 0; i < 2 * len; ++i)
      if (back[i] != (hex[i] | 0x20)) __builtin_trap();  // digits already have bit 0x20
  }
  return 0;
}
