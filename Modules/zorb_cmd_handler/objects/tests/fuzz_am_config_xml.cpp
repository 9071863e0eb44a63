// FromXML of the global and machine configuration trees.
#include <cstddef>
#include <cstdint>

#include "am_global_config.h"
#include "am_vm_config.h"
#include "fuzz_round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  am_fuzz::RoundTrip<WoxaPluginAm::CAmGlobalConfig>(data, size);
  am_fuzz::RoundTrip<WoxaPluginAm::CAmVmConfig>(data, size);
  return 0;
}
