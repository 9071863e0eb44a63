// FromXML of the agent event lists. Whatever parses must print, parse again
// and print the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>

#include "ac_event.h"
#include "adc_event.h"
#include "am_event.h"
#include "halcy_event.h"
#include "im_event.h"

namespace {

template <class Root>
void RoundTrip(const uint8_t* data, size_t size) {
  Root first;
  if (first.FromXML(reinterpret_cast<const char*>(data), size) != 0) return;
  std::ostringstream printed;
  if (!first.ToXML(printed)) abort();  // parsed text is always printable
  const std::string text = printed.str();
  Root second;
  if (second.FromXML(text.data(), text.size()) != 0) abort();
  std::ostringstream again;
  if (!second.ToXML(again) || again.str() != text) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace WoxaPluginAm;
  RoundTrip<CSqlAmEvents>(data, size);
  RoundTrip<CSqlHalcyEvents>(data, size);
  RoundTrip<CSqlAdcEvents>(data, size);
  RoundTrip<CSqlAcEvents>(data, size);
  RoundTrip<CSqlImEvents>(data, size);
  return 0;
}
