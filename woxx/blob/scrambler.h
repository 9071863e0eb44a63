// The blob's rolling XOR: one keystream runs through the whole scrambled
// region, so the state carries over between calls.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "woxc_blob.h"

namespace woxx_blob {

class Scrambler {
 public:
  void Restart() {
    k_ = 0;
    kix_ = 0;
  }
  uint8_t Scramble(uint8_t plain) {
    const uint32_t t = Next();
    k_ = t + plain;
    return static_cast<uint8_t>(t ^ plain);
  }
  uint8_t Unscramble(uint8_t scrambled) {
    const uint32_t t = Next();
    const uint8_t plain = static_cast<uint8_t>(t ^ scrambled);
    k_ = t + plain;
    return plain;
  }
  void UnscrambleInPlace(uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i++) p[i] = Unscramble(p[i]);
  }
  void ScrambleInPlace(uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i++) p[i] = Scramble(p[i]);
  }

 private:
  uint32_t Next() {
    const uint32_t t = k_ + WOXC_BLOB_KEY[kix_];
    kix_ = (kix_ + 1) % 9;
    return t;
  }
  uint32_t k_ = 0;
  unsigned kix_ = 0;
};

}  // namespace woxx_blob
