// Server URLs of any shape normalise without reading past them.
#include <glib.h>
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "zorb_nubra.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  g_free(nubra_normalize_url(text.c_str()));
  wchar_t wide[8];
  nubra_utf8_to_wchar(wide, text.c_str(), 8);
  return 0;
}
