#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <new>

#include "aho_impl.h"
#include "woxc_diag.h"

using woxc::AcState;
using woxc::kNil;
using woxc::RuleNode;

namespace {

// Rule ids follow insertion order across all tags of a run.
uint32_t g_rid = 1;

uint8_t fold(uint8_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

[[noreturn]] void out_of_memory() {
  fputs("addpatern: memory allocation failed\n", stderr);
  exit(1);
}

uint32_t child(const woxc_pset_impl& p, uint32_t s, uint8_t c) {
  if (s == 0) return p.root_child[c];
  if (!p.optimized) return p.children.Find(s, c);
  for (uint32_t k = p.states[s].first_child; k != kNil; k = p.states[k].next_sibling) {
    if (p.states[k].byte == c) return k;
    if (p.states[k].byte > c) break;
  }
  return kNil;
}

uint32_t new_child(woxc_pset_impl& p, uint32_t parent, uint8_t c) {
  const uint32_t id = static_cast<uint32_t>(p.states.size());
  try {
    AcState s;
    s.parent = parent;
    s.depth = p.states[parent].depth + 1;
    s.byte = c;
    p.states.push_back(s);
  } catch (const std::bad_alloc&) {
    out_of_memory();
  }
  // Keep siblings sorted by byte.
  uint32_t* link = &p.states[parent].first_child;
  while (*link != kNil && p.states[*link].byte < c) link = &p.states[*link].next_sibling;
  p.states[id].next_sibling = *link;
  *link = id;
  p.states[parent].children++;
  try {
    if (parent == 0)
      p.root_child[c] = id;
    else if (!p.optimized)
      p.children.Insert(parent, c, id);
  } catch (const std::bad_alloc&) {
    out_of_memory();
  }
  return id;
}

uint32_t new_node(woxc_pset_impl& p, uint32_t rid, const woxc_patrule* rule, uint32_t next) {
  try {
    p.nodes.push_back(RuleNode{rid, next, rule});
  } catch (const std::bad_alloc&) {
    out_of_memory();
  }
  return static_cast<uint32_t>(p.nodes.size() - 1);
}

// Inserts into a state's sorted list; returns false for an id already there.
bool insert_rule(woxc_pset_impl& p, uint32_t s, uint32_t rid, const woxc_patrule* rule) {
  uint32_t prev = kNil;
  uint32_t k = p.states[s].rules;
  while (k != kNil && p.nodes[k].rid < rid) {
    prev = k;
    k = p.nodes[k].next;
  }
  if (k != kNil && p.nodes[k].rid == rid) return false;
  const uint32_t n = new_node(p, rid, rule, k);
  if (prev == kNil)
    p.states[s].rules = n;
  else
    p.nodes[prev].next = n;
  p.states[s].accepting++;
  return true;
}

// Merges the target's sorted list into the state's in one pass.
void merge_rules(woxc_pset_impl& p, uint32_t s, uint32_t target) {
  uint32_t prev = kNil;
  uint32_t k = p.states[s].rules;
  for (uint32_t t = p.states[target].rules; t != kNil; t = p.nodes[t].next) {
    const uint32_t rid = p.nodes[t].rid;
    while (k != kNil && p.nodes[k].rid < rid) {
      prev = k;
      k = p.nodes[k].next;
    }
    if (k != kNil && p.nodes[k].rid == rid) continue;
    if (p.nodes.size() >= WOXC_AC_MAX_ENTRIES) {
      p.too_many_entries = true;
      return;
    }
    const uint32_t n = new_node(p, rid, p.nodes[t].rule, k);
    if (prev == kNil)
      p.states[s].rules = n;
    else
      p.nodes[prev].next = n;
    prev = n;
    p.states[s].accepting++;
  }
}

woxc_pset_impl& impl_of(woxc_pset* ps) {
  if (!ps->impl) {
    ps->impl = new (std::nothrow) woxc_pset_impl();
    if (!ps->impl) out_of_memory();
    std::fill(std::begin(ps->impl->root_child), std::end(ps->impl->root_child), kNil);
    try {
      ps->impl->states.reserve(4);
      ps->impl->states.emplace_back();
    } catch (const std::bad_alloc&) {
      out_of_memory();
    }
  }
  return *ps->impl;
}

}  // namespace

void* woxc::alloc_big(size_t bytes) {
  constexpr size_t kHuge = size_t{2} << 20;
  if (bytes >= kHuge) {
    const size_t rounded = (bytes + kHuge - 1) / kHuge * kHuge;
    if (void* rows = aligned_alloc(kHuge, rounded)) {
      madvise(rows, rounded, MADV_HUGEPAGE);  // only advice: small pages work as well
      return rows;
    }
  }
  return malloc(bytes);
}

extern "C" void initpattern(woxc_pset* ps) { ps->impl = nullptr; }

extern "C" void woxc_pset_reserve(woxc_pset* ps, uint32_t patterns, uint64_t bytes) {
  woxc_pset_impl& p = impl_of(ps);
  // A trie has at most one state per pattern byte, plus the root.
  const size_t states = static_cast<size_t>(std::min<uint64_t>(bytes, uint64_t{64} << 20)) + 1;
  try {
    p.states.reserve(states);
    p.nodes.reserve(patterns);
    p.children.Reserve(states);
  } catch (const std::bad_alloc&) {
    // Only room asked ahead: the vectors grow as patterns come.
  }
}

extern "C" int addpattern1(woxc_pset* ps, const uint8_t* text, int len, const woxc_patrule* rule) {
  woxc_pset_impl& p = impl_of(ps);
  uint32_t s = 0;
  int i = 0;
  for (; i < len; i++) {
    const uint32_t k = child(p, s, fold(text[i]));
    if (k == kNil) break;
    s = k;
  }
  for (; i < len; i++) s = new_child(p, s, fold(text[i]));
  const uint32_t rid = g_rid++;
  insert_rule(p, s, rid, rule);
  return static_cast<int>(rid);
}

extern "C" void add_faillinks(woxc_pset* ps) {
  if (!ps->impl) return;  // no pattern: nothing to link
  woxc_pset_impl& p = *ps->impl;
  const uint32_t n = static_cast<uint32_t>(p.states.size());
  // Counting sort by depth keeps creation order within a depth.
  uint32_t max_depth = 0;
  for (const AcState& s : p.states) max_depth = std::max(max_depth, s.depth);
  std::vector<uint32_t> first(max_depth + 2, 0);
  for (const AcState& s : p.states) first[s.depth + 1]++;
  for (uint32_t d = 1; d < first.size(); d++) first[d] += first[d - 1];
  p.depth_order.assign(n, 0);
  for (uint32_t id = 0; id < n; id++) p.depth_order[first[p.states[id].depth]++] = id;

  for (uint32_t id : p.depth_order) {
    AcState& s = p.states[id];
    if (s.depth <= 1) {
      s.fail = 0;
      continue;
    }
    uint32_t f = p.states[s.parent].fail;
    while (f != 0 && child(p, f, s.byte) == kNil) f = p.states[f].fail;
    const uint32_t t = child(p, f, s.byte);
    s.fail = t == kNil ? 0 : t;
    if (s.fail != 0) p.states[s.fail].fail_target = 1;
  }
  // Shallower states first, so each list gathers its whole failure chain.
  for (uint32_t id : p.depth_order) {
    if (p.too_many_entries) break;
    if (id != 0 && p.states[p.states[id].fail].accepting) merge_rules(p, id, p.states[id].fail);
  }
}

extern "C" void optimizepattern(woxc_pset* ps) {
  if (!ps->impl) return;
  woxc_pset_impl& p = *ps->impl;
  if (p.optimized) return;
  if (p.depth_order.size() != p.states.size()) add_faillinks(ps);
  // Full states: the upper levels and busy branch points.
  p.nfull = 0;
  for (AcState& s : p.states) {
    s.row = (s.depth < 4 || s.children > 4) ? p.nfull++ : kNil;
  }
  p.rows.reset(static_cast<uint32_t(*)[256]>(woxc::alloc_rows(p.nfull)));
  if (!p.rows && p.nfull) out_of_memory();
  // States are marked sparse only when the set is compiled; a set that is
  // rebuilt after that reports taking one.
  bool any_sparse = false;
  for (const AcState& s : p.states) any_sparse = any_sparse || s.sparse;

  // A full state's row is its complete transition function: its own
  // children first, then those of the sparse states on its failure chain,
  // nearest first, then the first full state there (whose row is complete
  // already: it is shallower) or the root. Built the other way round, each
  // later source overwriting: the full row or the root's children, the
  // chain's sparse states farthest first, the state's own children last.
  std::vector<uint32_t> chain;
  for (uint32_t id : p.depth_order) {
    AcState& s = p.states[id];
    if (s.row == kNil) continue;
    uint32_t* row = p.rows[s.row];
    chain.clear();
    uint32_t f = s.fail;
    while (f != 0 && p.states[f].row == kNil) {
      chain.push_back(f);
      f = p.states[f].fail;
    }
    if (f != 0) {
      const uint32_t* frow = p.rows[p.states[f].row];
      std::copy(frow, frow + 256, row);
      if (any_sparse) {
        for (int c = 0; c < 256; c++)
          if (p.states[frow[c]].sparse && child(p, id, static_cast<uint8_t>(c)) == kNil)
            fputs("oops...failing to dead node\n", stderr);
      }
    } else {
      for (int c = 0; c < 256; c++) row[c] = p.root_child[c] == kNil ? 0 : p.root_child[c];
    }
    // Bytes answered by the state itself or its chain's sparse states.
    uint64_t answered[4] = {};
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      for (uint32_t k = p.states[*it].first_child; k != kNil; k = p.states[k].next_sibling) {
        const uint8_t c = p.states[k].byte;
        row[c] = k;
        answered[c >> 6] |= uint64_t{1} << (c & 63);
      }
    }
    for (uint32_t k = s.first_child; k != kNil; k = p.states[k].next_sibling) {
      const uint8_t c = p.states[k].byte;
      row[c] = k;
      answered[c >> 6] |= uint64_t{1} << (c & 63);
    }
    // A full state on the chain answers every byte; the root's answers are
    // not counted as children.
    const int known = __builtin_popcountll(answered[0]) + __builtin_popcountll(answered[1]) +
                      __builtin_popcountll(answered[2]) + __builtin_popcountll(answered[3]);
    s.children = static_cast<uint16_t>(f != 0 ? 256 : known);
  }
  p.optimized = true;
  p.children.Clear();  // from here on the sibling lists answer
}

extern "C" void freepattern(woxc_pset* ps) {
  delete ps->impl;
  ps->impl = nullptr;
}

extern "C" uint32_t woxc_pset_states(const woxc_pset* ps) {
  return ps->impl ? static_cast<uint32_t>(ps->impl->states.size()) : 0;
}

extern "C" size_t woxc_pset_working_bytes(const woxc_pset* ps) {
  if (!ps->impl) return 0;
  const woxc_pset_impl& p = *ps->impl;
  return sizeof p + p.children.Bytes() + p.states.capacity() * sizeof(AcState) + p.nodes.capacity() * sizeof(RuleNode) +
         p.depth_order.capacity() * sizeof(uint32_t) + (p.rows ? p.nfull * sizeof(uint32_t[256]) : 0);
}
