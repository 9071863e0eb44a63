/*
 * Passes arbitrary bytes, cut at the first NUL by c_str, to ParseComponentId and runs the
 * formatters on each id it accepts.
 */
#include "component_id.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  ZUMRELAY_EntityItem e{};
  if (!update::ParseComponentId(text.c_str(), e)) {
    update::EntityToString(e);
    update::ProductToString(e);
    update::ConvertVersionFormatAU2UI(e.klass, e.type, e.major, e.minor, e.build);
  }
  return 0;
}
