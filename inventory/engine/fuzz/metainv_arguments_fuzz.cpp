// Module argument strings of the metadata inventory module.
#include <string>

#include "metainv_core.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  MetaInvArguments args;
  parse_arg(text.c_str(), args);
  return 0;
}
