// Server texts of any shape split without reading past them.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "plevo_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string host;
  int port = 0;
  SplitServerHost(std::string(reinterpret_cast<const char*>(data), size), host, port);
  return 0;
}
