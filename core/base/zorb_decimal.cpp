#include "zorb_decimal.h"

namespace {

// UINT64_MAX has twenty digits: a longer run of digits is past any bound.
constexpr size_t kMaxDigits = 20;

}  // namespace

bool zorb_read_decimal(std::string_view text, uint64_t max, uint64_t* value) {
  if (text.empty() || text.size() > kMaxDigits) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // v * 10 + digit > max, asked without overflowing.
    if (digit > max || v > (max - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *value = v;
  return true;
}
