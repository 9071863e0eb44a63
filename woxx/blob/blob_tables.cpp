#include "blob_tables.h"

#include <string.h>

#include <vector>

#include "woxc_bpreg.h"

namespace woxx_blob {

bool MatcherCountsAgree(const woxc_matcher& m) {
  const uint32_t n = m.nstates;
  const uint32_t nfull = m.nfull[0];
  if (m.nstates2 != n || m.nfull[1] != nfull || m.nfull[2] != nfull) return false;
  if (n == 0) return nfull == 0;
  // The root is a full state; branch entries hold 18-bit state numbers.
  if (nfull == 0 || nfull > n || n > WOXC_AC_MAX_STATES) return false;
  return m.ncounters >= 0 && m.counters_used >= 0 && m.counters_used <= m.ncounters;
}

namespace {

// A target and its "sparse" bit: the walker picks the table by the state
// number, the driver may pick it by the bit, so both must say the same.
bool TargetFits(const woxc_matcher& m, uint32_t target, bool sparse) {
  return target < m.nstates && sparse == (target >= m.nfull[0]);
}

// Every sparse state's failure chain reaches a full state: a chain that
// loops among sparse states would keep the walker on one byte for ever.
bool FailureChainsEnd(const woxc_matcher& m) {
  enum : uint8_t { kUnseen, kOnPath, kEnds };
  const uint32_t nfull = m.nfull[0];
  std::vector<uint8_t> mark(m.nstates - nfull, kUnseen);
  std::vector<uint32_t> path;
  for (uint32_t start = nfull; start < m.nstates; start++) {
    path.clear();
    uint32_t s = start;
    while (s >= nfull && mark[s - nfull] == kUnseen) {
      mark[s - nfull] = kOnPath;
      path.push_back(s);
      s = m.failure[s] >> 1;
    }
    if (s >= nfull && mark[s - nfull] == kOnPath) return false;
    for (uint32_t p : path) mark[p - nfull] = kEnds;
  }
  return true;
}

}  // namespace

bool MatcherTablesSound(const woxc_matcher& m) {
  const uint32_t n = m.nstates;
  const uint32_t nfull = m.nfull[0];
  const uint64_t nrules = uint64_t{m.naccept} + m.reserve + 1;

  for (uint32_t s = 0; s < nfull; s++) {
    for (int c = 0; c < 256; c++) {
      const uint32_t e = m.full[s][c];
      if (!TargetFits(m, e >> 2, e & 2)) return false;
    }
  }

  // Branch lists: an entry is a byte with its target, or the list's end.
  uint64_t ends_after = 0;  // one past the last end entry
  for (uint32_t b = 0; b < m.nbranches; b++) {
    const uint32_t e = m.branches[b];
    const uint32_t byte = e & 0x1ff;
    if (byte == WOXC_BR_END) {
      ends_after = uint64_t{b} + 1;
      continue;
    }
    if (byte > 0xff || !TargetFits(m, e >> WOXC_BR_SHIFT, e & WOXC_BR_SPARSE)) return false;
  }
  for (uint32_t s = nfull; s < n; s++)
    if (m.sparse_index[s] >= ends_after) return false;

  for (uint32_t s = 0; s < n; s++)
    if (!TargetFits(m, m.failure[s] >> 1, m.failure[s] & 1)) return false;
  if (!FailureChainsEnd(m)) return false;

  // A rule list runs to its LISTEND entry, so one must follow every start.
  uint64_t lists_end_after = 0;
  for (uint64_t k = 0; k < nrules; k++)
    if (m.rules[k].flags & WOXC_PR_LISTEND) lists_end_after = k + 1;
  for (uint32_t s = 0; s < n; s++)
    if (m.match_index[s] >= lists_end_after && m.match_index[s] != 0) return false;

  for (int64_t c = 0; c <= m.ncounters; c++)
    if (m.counters[c] >= nrules) return false;
  return true;
}

bool SearchRecordsSound(const woxc_fconf& f) {
  if (f.ntl1036 <= 0) return true;
  const auto* pool = reinterpret_cast<const uint8_t*>(f.strpool);
  for (int32_t i = 0; i < f.ntl1036; i++) {
    woxc_hptab t;
    memcpy(&t, static_cast<const uint8_t*>(f.tl1036) + sizeof t * static_cast<size_t>(i), sizeof t);
    if (t.nocase > 1 || t.m > 255) return false;
    if (uint64_t{t.pool_offset} + 1 + t.m > f.strpool_len || pool[t.pool_offset] != t.m) return false;
    // A zero shift would keep the scan in place; one past the pattern's
    // length would skip a match.
    for (uint32_t s : t.shift)
      if (t.m > 0 && (s == 0 || s > t.m)) return false;
  }
  return true;
}

}  // namespace woxx_blob
