// Server URLs of any shape parse without reading past them.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "nubra_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  NubraUrl url;
  NubraParseUrl(std::string(reinterpret_cast<const char*>(data), size), url);
  return 0;
}
