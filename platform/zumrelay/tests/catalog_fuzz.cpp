/*
 * Fuzzes the catalogue parser: any text it accepts must parse again once formatted, or the process
 * traps.
 */
#include "catalog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zumrelay::Catalog cat;
  if (zumrelay::ParseCatalog(std::string(reinterpret_cast<const char*>(data), size), cat)) {
    zumrelay::Catalog again;
    if (!zumrelay::ParseCatalog(zumrelay::FormatCatalog(cat), again)) __builtin_trap();
  }
  return 0;
}
