// Module argument strings come from the feature mapping and the settings
// file.
#include <stddef.h>
#include <stdint.h>

#include "module_settings_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string args(reinterpret_cast<const char*>(data), size);
  for (const auto& [key, value] : ZorbParseModuleArguments(args)) {
    if (key.empty() || value.empty() || key.find(',') != std::string::npos ||
        value.find('=') != std::string::npos)
      __builtin_trap();
  }
  return 0;
}
