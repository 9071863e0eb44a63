// Where every record and array of the rule blob lies, in writing order: one
// table that the writer and the reader both walk.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "woxc_blob.h"

namespace woxx_blob {

// The record that holds a step's pointer and count field.
enum class Rec : uint8_t { H, F, P };
enum class Count : uint8_t { None, I32, U32, I16, Fixed256 };
enum class Kind : uint8_t {
  Header,     // the header record itself (tag 1)
  Record,     // a structure record, pointer in the header
  Vector,     // count × entry bytes, pad, mark
  MagicCopy,  // the structure's first word; ends the fixed part
  Pool,       // bytes, pad, no mark
  PairBlock,  // 8-byte entries, the byte block, one pad, no mark
  Matchers,   // every non-empty descriptor's eight arrays, end to end
};

struct Step {
  Kind kind;
  Rec rec;
  uint16_t ptr_off;   // pointer field inside rec
  Count count;
  uint16_t count_off; // count field inside rec
  uint32_t entry;     // entry size, or the record's size
  bool hashed;
};

// The pair block's byte block: its length and address in the filter
// configuration structure.
constexpr uint16_t kPairBytesLenOff = 2992;
constexpr uint16_t kPairBytesPtrOff = 3000;
constexpr uint16_t kRuntimeOff = 2888;
constexpr uint16_t kMatcherCountOff = 4;
constexpr uint16_t kMatchersOff = 8;
constexpr uint32_t kMarkSize = 8;
// First scrambled byte: right after the header and its mark.
constexpr uint64_t kScrambleStart = WOXC_BLOB_HEADER_SIZE + kMarkSize;

extern const Step kSteps[];
extern const size_t kStepCount;

// The eight array sizes (bytes) of a matcher descriptor in this order:
// full rows, sparse index, branches, failure, match index, rules, 16-byte
// table, counters. All zero for a descriptor whose N is zero. 64-bit sums,
// so no count read from a blob can wrap them.
void MatcherArraySizes(const uint8_t* desc, uint64_t sizes[8]);
// Offsets of a descriptor's eight pointer fields, in the order above.
extern const uint16_t kMatcherPtrOffs[8];

inline uint64_t Align8(uint64_t v) { return (v + 7) & ~uint64_t{7}; }

template <typename T>
inline T Load(const uint8_t* p, uint64_t off) {
  T v;
  memcpy(&v, p + off, sizeof v);
  return v;
}
template <typename T>
inline void Store(uint8_t* p, uint64_t off, T v) {
  memcpy(p + off, &v, sizeof v);
}

// Count field of a step as read from its record; negative for a negative
// signed count. Fixed256 gives 256, None 1.
int64_t ReadCount(const Step& s, const uint8_t* rec);
// Zeroes a step's count field (its own width).
void ClearCount(const Step& s, uint8_t* rec);

}  // namespace woxx_blob
