// The blob's rolling XOR: one keystream runs through the whole scrambled
// region, so the state carries over between calls.
#pragma once

#include <emmintrin.h>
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
  // The keystream of Scramble, 16 bytes at a time. Only k's low byte
  // reaches the output, and it is a running sum: with u = key byte + plain
  // byte summed up to and including a byte, t = k + u - plain (mod 256).
  void ScrambleBlock(const uint8_t* in, uint8_t* out, size_t n) {
    size_t i = 0;
    if (n >= 16) {
      const Phases& ph = PhaseTable();
      uint32_t keys = 0;
      __m128i plain = _mm_setzero_si128();
      __m128i k = _mm_set1_epi8(static_cast<char>(k_));
      for (; i + 16 <= n; i += 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        __m128i u = _mm_add_epi8(b, ph.key_bytes[kix_]);
        u = _mm_add_epi8(u, _mm_slli_si128(u, 1));
        u = _mm_add_epi8(u, _mm_slli_si128(u, 2));
        u = _mm_add_epi8(u, _mm_slli_si128(u, 4));
        u = _mm_add_epi8(u, _mm_slli_si128(u, 8));
        u = _mm_add_epi8(u, k);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_xor_si128(_mm_sub_epi8(u, b), b));
        plain = _mm_add_epi64(plain, _mm_sad_epu8(b, _mm_setzero_si128()));
        keys += ph.key_sum[kix_];
        // The last byte's k, in every lane.
        k = _mm_srli_si128(u, 15);
        k = _mm_unpacklo_epi8(k, k);
        k = _mm_shuffle_epi32(_mm_shufflelo_epi16(k, 0), 0);
        kix_ = ph.next[kix_];
      }
      // k itself, all 32 bits: the keys and the plain bytes added up.
      k_ += keys + static_cast<uint32_t>(_mm_cvtsi128_si64(plain)) +
            static_cast<uint32_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(plain, plain)));
    }
    for (; i < n; i++) out[i] = Scramble(in[i]);
  }

 private:
  // Per key index a block starts at: the next 16 key bytes, the sum of
  // those 16 keys, and the index after them.
  struct Phases {
    __m128i key_bytes[9];
    uint32_t key_sum[9];
    unsigned next[9];
  };
  static const Phases& PhaseTable() {
    static const Phases table = [] {
      Phases t{};
      for (unsigned p = 0; p < 9; p++) {
        alignas(16) uint8_t bytes[16];
        uint32_t sum = 0;
        for (unsigned j = 0; j < 16; j++) {
          bytes[j] = static_cast<uint8_t>(WOXC_BLOB_KEY[(p + j) % 9]);
          sum += WOXC_BLOB_KEY[(p + j) % 9];
        }
        t.key_bytes[p] = _mm_load_si128(reinterpret_cast<const __m128i*>(bytes));
        t.key_sum[p] = sum;
        t.next[p] = (p + 16) % 9;
      }
      return t;
    }();
    return table;
  }
  uint32_t Next() {
    const uint32_t t = k_ + WOXC_BLOB_KEY[kix_];
    kix_ = (kix_ + 1) % 9;
    return t;
  }
  uint32_t k_ = 0;
  unsigned kix_ = 0;
};

}  // namespace woxx_blob
