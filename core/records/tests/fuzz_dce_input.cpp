// Clean-up requests arrive as JSON from the agent: parse arbitrary bytes.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "zorb_dce_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);  // NUL-terminated copy
  zorb_event_free_dce_input_t(zorb_event_parse_json_to_dce_input_t(text.c_str()));
  return 0;
}
