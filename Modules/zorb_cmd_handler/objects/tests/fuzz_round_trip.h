// The fuzz targets' check: whatever parses must print, parse again and print
// the same text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

namespace am_fuzz {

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

}  // namespace am_fuzz
