// The blob reader on arbitrary input. First byte even: the rest is a blob
// as stored. Odd: the rest is a blob's plain form, scrambled here first, so
// that changes to counts and marks reach the walk instead of the keystream.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "scrambler.h"
#include "woxc_acrun.h"
#include "woxc_blob.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool plain = data[0] & 1;
  data++;
  size--;
  std::vector<uint64_t> words(size / 8 + 1);
  auto* buf = reinterpret_cast<uint8_t*>(words.data());
  for (int mini = 0; mini < 2; mini++) {
    memcpy(buf, data, size);
    const size_t start = WOXC_BLOB_HEADER_SIZE + 8;
    if (plain && size > start + 4) {
      woxx_blob::Scrambler s;
      s.ScrambleInPlace(buf + start, size - 4 - start);
    }
    if (mini) {
      woxx_read_filters_mini(size, buf);
    } else if (woxx_read_filters(size, buf) == 0) {
      // What the reader accepts must be walkable: every byte value from the
      // root, then the input itself.
      const auto* f = reinterpret_cast<const woxc_blob_header*>(buf)->fconf;
      uint8_t bytes[256];
      for (int b = 0; b < 256; b++) bytes[b] = static_cast<uint8_t>(b);
      for (uint32_t t = 0; t < f->nmatchers; t++) {
        const uint32_t s = woxc_ac_run(&f->matchers[t], 0, bytes, sizeof bytes, [](void*, size_t, const woxc_patrule*) {}, nullptr);
        woxc_ac_run(&f->matchers[t], s, data, size, [](void*, size_t, const woxc_patrule*) {}, nullptr);
      }
    }
  }
  return 0;
}
