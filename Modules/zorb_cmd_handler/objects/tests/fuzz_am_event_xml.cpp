// FromXML of the agent event lists.
#include <cstddef>
#include <cstdint>

#include "ac_event.h"
#include "adc_event.h"
#include "am_event.h"
#include "fuzz_round_trip.h"
#include "halcy_event.h"
#include "im_event.h"

// Each event-list root gets the same bytes; RoundTrip returns quietly when a root rejects them and
// aborts when parsed text fails to print, reparse or reprint identically.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace WoxaPluginAm;
  am_fuzz::RoundTrip<CSqlAmEvents>(data, size);
  am_fuzz::RoundTrip<CSqlHalcyEvents>(data, size);
  am_fuzz::RoundTrip<CSqlAdcEvents>(data, size);
  am_fuzz::RoundTrip<CSqlAcEvents>(data, size);
  am_fuzz::RoundTrip<CSqlImEvents>(data, size);
  return 0;
}
