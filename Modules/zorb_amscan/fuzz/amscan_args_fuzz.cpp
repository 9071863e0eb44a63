// The module's argument string and the comma-separated lists of an agent's
// machine configuration, from arbitrary bytes.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "amscan_args.h"
#include "amscan_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  AmscanArgs args;
  AmscanParseArgs(text.c_str(), args);
  uint32_t count = 0;
  char** list = AmscanConfigCopyStringList(text.c_str(), &count);
  AmscanConfigFreeStringList(list, count);
  return 0;
}
