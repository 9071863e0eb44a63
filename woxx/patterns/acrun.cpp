/*
 * Runs a compiled matcher over n bytes from `state` and returns the state it ends in, so a caller
 * can carry it into the next buffer; each accepting step calls `hit` once per rule of the reached
 * state's list, with the end offset i + 1.
 */
#include "woxc_acrun.h"

extern "C" uint32_t woxc_ac_run(const woxc_matcher* m, uint32_t state, const uint8_t* data, size_t n,
                                woxc_ac_hit hit, void* arg) {
  if (m->nstates == 0) return 0;
  const uint32_t nfull = m->nfull[0];
  uint32_t s = state;
  for (size_t i = 0; i < n; i++) {
    const uint8_t c = data[i];
    const uint32_t folded = c >= 'A' && c <= 'Z' ? c + 32u : c;
    bool accepts;
    for (;;) {
      // Numbers below nfull are full states, whose rows hold upper-case entries copied from lower
      // case, so the raw byte indexes them.
      if (s < nfull) {
        const uint32_t e = m->full[s][c];
        s = e >> 2;
        accepts = e & 1;
        break;
      }
      // Sparse: own branches, else on along the failure chain.
      const uint32_t* b = m->branches + m->sparse_index[s];
      for (; (*b & 0x1ff) != WOXC_BR_END; b++) {
        if ((*b & 0x1ff) == folded) break;
      }
      if ((*b & 0x1ff) != WOXC_BR_END) {
        s = *b >> WOXC_BR_SHIFT;
        accepts = *b & WOXC_BR_ACCEPT;
        break;
      }
      // Failure entries are number * 2 + sparse bit.
      s = m->failure[s] >> 1;
    }
    if (!accepts || !hit) continue;
    for (uint32_t k = m->match_index[s]; k; k++) {
      hit(arg, i + 1, &m->rules[k]);
      if (m->rules[k].flags & WOXC_PR_LISTEND) break;
    }
  }
  return s;
}
