/*
 * Horspool search for one fixed pattern, optionally ignoring ASCII case. hp_prep builds the
 * bad-byte shift table and, in caseless mode, lowers the pattern in place, so hp_scan must be
 * given the same prepared bytes. hp_scan compares right to left and returns the offset just past
 * the first match, or -1.
 */
#include "woxc_bpreg.h"

namespace {

uint8_t lower(uint8_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }
uint8_t upper(uint8_t c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }

}  // namespace

extern "C" void hp_prep(uint8_t* pat, int m, woxc_hptab* t, int nocase) {
  if (m < 0) m = 0;
  for (uint32_t& s : t->shift) s = static_cast<uint32_t>(m);
  // The last byte is left out so no shift is 0; later bytes overwrite earlier ones, e.g. "abca"
  // gives a=3, b=2, c=1 and every other byte 4.
  for (int k = 0; k + 1 < m; k++) {
    const uint32_t n = static_cast<uint32_t>(m - 1 - k);
    if (nocase) {
      pat[k] = lower(pat[k]);
      // The table is indexed by the raw text byte, so both cases need the shift.
      t->shift[upper(pat[k])] = n;
    }
    t->shift[pat[k]] = n;
  }
  // The scan compares lowered text with the stored pattern, its last byte too.
  if (nocase && m > 0) pat[m - 1] = lower(pat[m - 1]);
  t->m = static_cast<uint32_t>(m);
  t->nocase = nocase ? 1 : 0;
}

extern "C" int hp_scan(const woxc_hptab* t, const uint8_t* pat, const uint8_t* text, int n, int start) {
  const int m = static_cast<int>(t->m);
  long b = start < 0 ? 0 : start;
  while (static_cast<long>(n) - m >= b) {
    // An empty pattern matches at the start offset.
    if (m == 0) return static_cast<int>(b);
    int j = m - 1;
    for (; j >= 0; j--) {
      const uint8_t c = t->nocase ? lower(text[b + j]) : text[b + j];
      if (c != pat[j]) break;
    }
    if (j < 0) return static_cast<int>(b + m);
    b += t->shift[text[b + m - 1]];
  }
  return -1;
}
