// Fuzz target: every value feeder under every value scanner, in random pieces
// and unit modes, also with the tree at 64 contexts. The first six bytes
// choose the scanner, the feeder, the mode and flags, the piece sizes and how
// often the rest is repeated; the rest is the value. The long inputs (a
// reference of 100,000 digits, base64 of 100,000 '%' escapes: far beyond any
// context's buffer, yet short enough to leave a short run its time for the
// corpus) run once at start-up, before the first input, whatever the corpus
// holds.
#include <glib.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "fuzz_setup.h"
#include "sapscan.h"
#include "sapscan_feeders.h"
#include "sapscan_value_scanners.h"
#include "value_feed_harness.h"
#include "zorb_log.h"

namespace {

constexpr size_t kMaxValue = 1u << 20;
constexpr size_t kLongBound = 64u << 10;

// No context may hold more than the value brought (plus its start size and
// what a reference or held '/' adds): nothing piles up.
void RunOne(int scanner, int feeder, int32_t arg, const std::string& value, const std::vector<uint32_t>& pieces,
            int32_t mode, uint64_t flags, uint32_t state, int fill, size_t bound = 0) {
  uint32_t out_len = 0;
  const int32_t verdict =
      value_feed_run(scanner, feeder, arg, reinterpret_cast<const uint8_t*>(value.data()), uint32_t(value.size()),
                     pieces.data(), uint32_t(pieces.size()), mode, flags, state, fill, nullptr, &out_len);
  if (verdict < 0) abort();
  if (value_feed_value_buf_size() > (bound ? bound : 2 * value.size() + 8192)) abort();
}

void LongSeeds() {
  const std::string digits = "&#" + std::string(100000, '0') + "60;";
  std::string escapes = "data:text/html;base64,";
  for (int i = 0; i < 100000; ++i) escapes += "%50";
  const std::vector<uint32_t> pieces = {4032, 17, 1, 900};
  for (int scanner = 0; scanner <= 5; ++scanner) {
    for (int fill = 0; fill <= 1; ++fill) {
      // However long the value, a context holds about one piece.
      RunOne(scanner, 1, 2, digits, pieces, 0, 0, 0, fill, kLongBound);
      RunOne(scanner, 2, 2, digits, pieces, 0, 0, 0, fill, kLongBound);
      RunOne(scanner, 1, 2, escapes, pieces, 0, 0, 0, fill, kLongBound);
    }
  }
  RunOne(0, 4, 0, escapes.substr(22), pieces, 0, 0, 0, 0, kLongBound);
}

}  // namespace

// Before the first input: libFuzzer does not time this, and the long seeds
// through every scanner take seconds on a loaded machine.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  sapscan_fuzz::Setup();
  LongSeeds();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  const int scanner = data[0] % 6;
  const int feeder = data[1] % 7;
  const int32_t mode = data[2] % 3;
  const int fill = (data[2] >> 2) & 1;
  const uint64_t flags = ((data[2] & 0x10) ? 0x800000000000ull : 0) | ((data[2] & 0x20) ? 0x2ull : 0);
  const uint32_t state = (data[2] >> 6) & 3;
  const int32_t arg = data[3] & 0x7;
  std::vector<uint32_t> pieces;
  for (int i = 0; i < 8; ++i) pieces.push_back(1 + ((data[4] * (i + 1) + data[5] * i * i) & 0xff));
  std::string value(reinterpret_cast<const char*>(data + 6), size - 6);
  // A high bit of the mode byte repeats the value into a long one.
  if ((data[3] & 0x80) && !value.empty()) {
    const size_t times = std::min<size_t>(1 + data[5] * 16u, kMaxValue / value.size());
    std::string longer;
    longer.reserve(value.size() * times);
    for (size_t i = 0; i < times; ++i) longer += value;
    value.swap(longer);
  }
  RunOne(scanner, feeder, arg, value, pieces, mode, flags, state, fill);
  return 0;
}
