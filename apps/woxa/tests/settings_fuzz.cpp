/*
 * Feeds arbitrary bytes to ParseSettings; only crashes or hangs matter.
 */
#include "agent_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  woxa::SettingsFile s;
  woxa::ParseSettings(std::string(reinterpret_cast<const char*>(data), size), s);
  return 0;
}
