/*
 * Lays out the rule blob as one ordered table of steps that the reader walks to find each record
 * and array, plus helpers for the variable-sized parts. Each step names the record holding its
 * pointer (header, filter configuration F or packet filter P), the pointer and count offsets, the
 * count's width and the entry size. ReadCount turns a step's count field into a length, and
 * ClearCount zeroes it when a mini read stops after the fixed part. MatcherArraySizes gives the
 * byte sizes of a descriptor's eight arrays, which the reader lays end to end.
 */
#include "blob_layout.h"

namespace woxx_blob {

namespace {
// Every Vector step is hashed and marked; the count is a signed 32-bit field unless given
// otherwise.
constexpr Step V(Rec r, uint16_t ptr, uint16_t cnt, uint32_t entry, Count c = Count::I32) {
  return Step{Kind::Vector, r, ptr, c, cnt, entry, true};
}
}  // namespace

// Writing order; marks carry tags 1 to 32 in the order of the marked steps.
const Step kSteps[] = {
    {Kind::Header, Rec::H, 0, Count::None, 0, WOXC_BLOB_HEADER_SIZE, true},
    V(Rec::H, 4288, 4152, WOXC_MICRO_ENTRY),
    V(Rec::H, 4296, 4152, WOXC_MICRO_ENTRY),
    V(Rec::H, 4304, 4312, WOXC_LOGRULE_ENTRY),
    // The structures hold pointers, so they stay out of the digest.
    {Kind::Record, Rec::H, 4328, Count::None, 0, WOXC_BLOB_FCONF_SIZE, false},
    {Kind::Record, Rec::H, 4320, Count::None, 0, WOXC_BLOB_PFILTER_SIZE, false},
    V(Rec::F, 1808, 1800, 4),
    V(Rec::F, 1816, 1800, 4),
    V(Rec::F, 1824, 1800, 4),
    V(Rec::F, 1840, 1832, 4),
    V(Rec::F, 1856, 1848, 36),
    V(Rec::F, 2904, 2896, 4),
    V(Rec::P, 0, 8, WOXC_IFCONF_ENTRY),
    V(Rec::P, 16, 24, WOXC_PKTRULE_ENTRY),
    V(Rec::P, 32, 40, 24),
    V(Rec::P, 48, 56, 10),
    V(Rec::P, 112, 120, 4),
    V(Rec::P, 128, 136, 36),
    V(Rec::P, 144, 152, 36),
    V(Rec::F, 3120, 3116, 40),
    V(Rec::F, 3128, 0, WOXC_TAB256_ENTRY, Count::Fixed256),
    V(Rec::F, 3136, 0, WOXC_TAB256_ENTRY, Count::Fixed256),
    {Kind::MagicCopy, Rec::F, 0, Count::None, 0, 4, true},
    {Kind::Pool, Rec::P, 64, Count::U32, 72, 1, true},
    V(Rec::P, 80, 88, 16),
    V(Rec::P, 96, 104, 8),
    {Kind::Pool, Rec::F, 2928, Count::U32, 2936, 1, true},
    {Kind::PairBlock, Rec::F, 2984, Count::I16, 2976, 8, true},
    V(Rec::F, 3008, 3016, 4),
    V(Rec::F, 3024, 3032, 44),
    V(Rec::F, 3056, 3064, WOXC_INSN_ENTRY),
    V(Rec::F, 3040, 3048, WOXC_TYPEPROG_ENTRY),
    V(Rec::F, 3072, 3080, 256),
    V(Rec::F, 3088, 3096, 1052),
    V(Rec::F, 3104, 3112, 1036),
    V(Rec::F, 2920, 2912, WOXC_FILTERDEF_ENTRY),
    {Kind::Matchers, Rec::F, 0, Count::None, 0, 0, true},
};
const size_t kStepCount = sizeof kSteps / sizeof kSteps[0];

const uint16_t kMatcherPtrOffs[8] = {0, 8, 16, 32, 48, 56, 64, 72};

void MatcherArraySizes(const uint8_t* d, uint64_t sizes[8]) {
  // A descriptor with N zero owns no arrays, so the reader stores null pointers for it.
  const uint64_t n = Load<uint32_t>(d, 40);
  if (n == 0) {
    for (int i = 0; i < 8; i++) sizes[i] = 0;
    return;
  }
  // Counts 3 and 4 give 8 rules, so the rules array takes 352 bytes and the 16-byte table 128.
  const uint64_t rules = uint64_t{Load<uint32_t>(d, 84)} + Load<uint32_t>(d, 88) + 1;
  sizes[0] = 1024 * uint64_t{Load<uint32_t>(d, 108)};
  sizes[1] = 4 * uint64_t{Load<uint32_t>(d, 96)};
  sizes[2] = 4 * uint64_t{Load<uint32_t>(d, 24)};
  sizes[3] = 4 * n;
  sizes[4] = 4 * n;
  sizes[5] = 44 * rules;
  sizes[6] = 16 * rules;
  sizes[7] = 4 * (uint64_t{Load<uint32_t>(d, 80)} + 1);
}

int64_t ReadCount(const Step& s, const uint8_t* rec) {
  switch (s.count) {
    case Count::None: return 1;
    case Count::Fixed256: return 256;
    case Count::I32: return Load<int32_t>(rec, s.count_off);
    case Count::U32: return Load<uint32_t>(rec, s.count_off);
    case Count::I16: return Load<int16_t>(rec, s.count_off);
  }
  // An unknown Count value gives -1, which the Vector reader rejects as negative.
  return -1;
}

// None and Fixed256 have no field to clear; I16 writes only two bytes, leaving neighbouring fields
// intact.
void ClearCount(const Step& s, uint8_t* rec) {
  switch (s.count) {
    case Count::I32:
    case Count::U32: Store<uint32_t>(rec, s.count_off, 0); break;
    case Count::I16: Store<uint16_t>(rec, s.count_off, 0); break;
    default: break;
  }
}

}  // namespace woxx_blob
