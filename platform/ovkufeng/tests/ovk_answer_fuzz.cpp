// Service answers of any shape: the parser stays within the data.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "ovk_http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body;
  OvkParseAnswer(reinterpret_cast<const char*>(data), size, body);
  return 0;
}
